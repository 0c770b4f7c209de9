// Plain reading and writing of files for the native codecs: the archive read front to back, the
// files written into staging, the folders made one component at a time without following a link.
//
// All descriptors are close-on-exec. Failures are OsError values carrying errno. Thread-safe, no
// state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace orvanta::platform {

// Opens a file for reading front to back. The open never blocks (a FIFO reads as an error later).
std::expected<UniqueFd, OsError> open_for_reading(const std::string& path);
// Reads up to buffer.size() bytes; 0 at the end of the file. Interrupted reads are retried.
std::expected<size_t, OsError> read_some(int fd, std::span<uint8_t> buffer);
// Writes all the bytes, retrying short writes.
std::expected<void, OsError> write_all_bytes(int fd, std::span<const uint8_t> data);
// Opens the folder `leaf` inside `dir_fd` for *at calls and listing, without following a link:
// a symbolic link fails with ELOOP, anything but a folder with ENOTDIR.
std::expected<UniqueFd, OsError> open_folder_at(int dir_fd, const std::string& leaf);
// The same for a whole path: only its last component is not followed.
std::expected<UniqueFd, OsError> open_folder(const std::string& path);
// Sets the last-write time of the open file (seconds since 1970, may be negative, and nanoseconds
// below 10^9); the access time is left as it is.
std::expected<void, OsError> set_write_time(int fd, int64_t seconds, uint32_t nanos);
// The user's temporary folder: TMPDIR when it is set to an absolute path, else "/tmp".
std::string temporary_folder();

}  // namespace orvanta::platform
