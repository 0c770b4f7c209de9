// The first bytes of a file, read to tell its format.
//
// Sniffing opens archives the user named, which may be anything: the open never blocks (a FIFO
// swapped in for an archive must not hang the program), links are followed as for any input path,
// and only a regular file is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/os_error.h"

namespace orvanta::platform {

// Opens `path` read-only, non-blocking and close-on-exec, requires a regular file (anything else
// fails with EINVAL), issues one read of up to `buffer.size()` bytes and closes the file again.
// Returns the number of bytes that read returned; a short read is not repeated.
std::expected<size_t, OsError> read_file_head(const std::string& path, std::span<uint8_t> buffer);

}  // namespace orvanta::platform
