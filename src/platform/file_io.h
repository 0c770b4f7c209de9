// Plain reads and writes of open files, and the machine's parallelism.
//
// For the writers and readers of whole files (the native ZIP writer, the compress sampling): a
// regular file opened for reading that can never block (a FIFO or a device is refused before a
// byte is read), reads that fill a buffer, and positioned writes. Every descriptor is
// close-on-exec. Failures are OsError values carrying errno. Thread-safe; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace orvanta::platform {

// Opens `path` for reading, following links. The open never blocks (O_NONBLOCK, cleared once the
// item is known); anything but a regular file is refused with EINVAL after the open.
std::expected<UniqueFd, OsError> open_regular_for_reading(const std::string& path);

// Reads until `buffer` is full or the file ends (EINTR retried); returns the bytes read, fewer
// than the buffer's size only at the end of the file.
std::expected<size_t, OsError> read_full(int fd, std::span<uint8_t> buffer);

// read_full at `offset`, leaving the file position alone.
std::expected<size_t, OsError> read_full_at(int fd, uint64_t offset, std::span<uint8_t> buffer);

// Writes all of `data` at `offset`, leaving the file position alone.
std::expected<void, OsError> write_fully_at(int fd, uint64_t offset, std::span<const uint8_t> data);

// Copies `length` bytes of `in` from `in_offset` to `out` at `out_offset`, leaving both file
// positions alone: in the kernel (copy_file_range) where the two volumes allow it, else by reads and
// writes. An end of `in` before `length` bytes is EIO.
std::expected<void, OsError> copy_file_span(int in, uint64_t in_offset, int out, uint64_t out_offset,
                                            uint64_t length);

// The process's current folder (getcwd); a folder deleted meanwhile fails.
std::expected<std::string, OsError> current_folder();

// A new private folder (0700, from mkdtemp) named `prefix` and six random characters inside
// `parent`.
std::expected<std::string, OsError> make_private_temp_folder(const std::string& parent,
                                                             const std::string& prefix);

// The number of processors this process may run on; nothing when the system cannot tell.
std::optional<uint32_t> available_parallelism();

}  // namespace orvanta::platform
