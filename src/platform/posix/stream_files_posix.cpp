/*
 * Descriptor helpers for streaming work: opening a file to read it once from front to back,
 * reading and writing with retries on EINTR, opening folders without following a final link,
 * setting only a file's modification time, and choosing a temporary folder. Every failure is
 * turned into an OsError from errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/stream_files.h"

namespace orvanta::platform {

std::expected<UniqueFd, OsError> open_for_reading(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and it stays set on the returned descriptor.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(OsError::last());
  // The archive is read once from front to back; tell the kernel to read ahead generously.
  (void)posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

std::expected<size_t, OsError> read_some(int fd, std::span<uint8_t> buffer) {
  while (true) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    // A return of 0 means end of file; only EINTR leads to another try.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
}

std::expected<void, OsError> write_all_bytes(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    // A write that returns 0 becomes EIO so the loop cannot spin forever.
    if (n == 0) return std::unexpected(OsError::from_errno(EIO));
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::expected<UniqueFd, OsError> open_folder_at(int dir_fd, const std::string& leaf) {
  UniqueFd fd(openat(dir_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(OsError::last());
  return fd;
}

// A relative path is resolved against the current working directory, and a link at its last
// component fails.
std::expected<UniqueFd, OsError> open_folder(const std::string& path) {
  return open_folder_at(AT_FDCWD, path);
}

std::expected<void, OsError> set_write_time(int fd, int64_t seconds, uint32_t nanos) {
  // UTIME_OMIT in the first slot leaves the access time unchanged; only the modification time is
  // set.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanos)}};
  if (futimens(fd, times) != 0) return std::unexpected(OsError::last());
  return {};
}

std::string temporary_folder() {
  const char* value = std::getenv("TMPDIR");
  // Only an absolute TMPDIR is used; an unset, empty or relative value falls back to /tmp.
  if (value != nullptr && value[0] == '/') return value;
  return "/tmp";
}

}  // namespace orvanta::platform
