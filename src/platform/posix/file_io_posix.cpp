/*
 * Holds POSIX file helpers for the platform layer. They open regular files for blocking reads and
 * fill or write whole spans at given offsets. They copy byte ranges between descriptors, look up
 * the current folder and create a private temporary folder. They also count the CPUs the process
 * may use. Every read, write or copy loop retries after EINTR and turns any other failure into an
 * OsError.
 */
#include "platform/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace orvanta::platform {

std::expected<UniqueFd, OsError> open_regular_for_reading(const std::string& path) {
  // O_NONBLOCK keeps open from hanging on a FIFO; once the file is known to be regular it is
  // cleared, so later reads block normally.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(OsError::last());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OsError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError::from_errno(EINVAL));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(OsError::last());
  }
  return fd;
}

// Returns less than buffer.size() only at end of file; a 10-byte file read into 16 bytes gives 10.
std::expected<size_t, OsError> read_full(int fd, std::span<uint8_t> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

std::expected<size_t, OsError> read_full_at(int fd, uint64_t offset, std::span<uint8_t> buffer) {
  size_t total = 0;
  while (total < buffer.size()) {
    // pread leaves the descriptor's file offset alone, so the position comes only from offset +
    // total.
    const ssize_t n = ::pread(fd, buffer.data() + total, buffer.size() - total,
                              static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

std::expected<void, OsError> write_fully_at(int fd, uint64_t offset,
                                            std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    // A write of zero bytes would loop forever, so it is reported as EIO.
    if (n == 0) return std::unexpected(OsError::from_errno(EIO));
    data = data.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

namespace {

// The part of copy_file_span that copy_file_range cannot do (another kind of volume, a file system
// that offers no such copy): through a buffer of our own.
std::expected<void, OsError> copy_by_buffer(int in, uint64_t in_offset, int out,
                                            uint64_t out_offset, uint64_t length) {
  // At most 1 MiB; copying 3 MiB takes three rounds, and length 0 makes an empty buffer and no
  // round.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, 1U << 20)));
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    const ssize_t n = ::pread(in, buffer.data(), want, static_cast<off_t>(in_offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    // The source ended before length bytes, so the copy cannot be completed.
    if (n == 0) return std::unexpected(OsError::from_errno(EIO));
    const auto read = static_cast<size_t>(n);
    if (auto written = write_fully_at(out, out_offset, std::span(buffer.data(), read)); !written) {
      return written;
    }
    in_offset += read;
    out_offset += read;
    length -= read;
  }
  return {};
}

}  // namespace

std::expected<void, OsError> copy_file_span(int in, uint64_t in_offset, int out, uint64_t out_offset,
                                            uint64_t length) {
  while (length > 0) {
    // Copies, because copy_file_range advances from and to itself; the loop moves its own offsets
    // by n instead.
    auto from = static_cast<loff_t>(in_offset);
    auto to = static_cast<loff_t>(out_offset);
    // Each call is capped at 1 GiB (1 << 30) of the remaining length.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, 1U << 30));
    const ssize_t n = ::copy_file_range(in, &from, out, &to, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These mean the kernel cannot copy between these files; only the rest, from the current
      // offsets, goes through the buffer, so nothing already copied is redone.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        return copy_by_buffer(in, in_offset, out, out_offset, length);
      }
      return std::unexpected(OsError::last());
    }
    // Zero means the source ended before length bytes were copied.
    if (n == 0) return std::unexpected(OsError::from_errno(EIO));
    in_offset += static_cast<uint64_t>(n);
    out_offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return {};
}

std::expected<std::string, OsError> current_folder() {
  // Starts at 4096 bytes and doubles on each ERANGE.
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      // getcwd writes a NUL-terminated path, so the string is cut at the first NUL.
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return std::unexpected(OsError::last());
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::string, OsError> make_private_temp_folder(const std::string& parent,
                                                             const std::string& prefix) {
  // mkdtemp replaces the six X's in place and creates the folder with owner-only permissions;
  // parent "/tmp" and prefix "job-" give "/tmp/job-" plus six characters.
  std::string path = parent + "/" + prefix + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return std::unexpected(OsError::last());
  return path;
}

std::optional<uint32_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the CPUs this process may run on, which can be fewer than those
  // online. The online count is used when the mask cannot be read or is empty, and nullopt when
  // both fail.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint32_t>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<uint32_t>(online);
  return std::nullopt;
}

}  // namespace orvanta::platform
