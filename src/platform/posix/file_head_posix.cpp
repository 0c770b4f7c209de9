/*
 * Reads the start of a regular file into buffer with one read and returns the count, which may be
 * smaller than the buffer.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_head.h"
#include "platform/unique_fd.h"

namespace orvanta::platform {

std::expected<size_t, OsError> read_file_head(const std::string& path, std::span<uint8_t> buffer) {
  // open would stop at an embedded NUL and use a shorter path.
  if (path.find('\0') != std::string::npos) return std::unexpected(OsError::from_errno(EINVAL));
  // O_NONBLOCK keeps open from waiting on a FIFO; fstat then rejects it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(OsError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OsError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError::from_errno(EINVAL));
  // Comes after the type check, so an empty buffer still rejects non-regular files.
  if (buffer.empty()) return size_t{0};
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(OsError::last());
  return static_cast<size_t>(n);
}

}  // namespace orvanta::platform
