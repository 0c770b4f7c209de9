/*
 * Implements the file operations for the program's private stores on POSIX. Folders and files are
 * opened with O_NOFOLLOW and then checked with fstat on the descriptor itself, for type, owner
 * and, in the checked variants, group and other write bits, so each check applies to exactly the
 * object that was opened. Later work goes through that folder descriptor with openat, mkdirat and
 * renameat. lock_private_file opens a lock file with open_private_file and polls
 * try_lock_first_byte; HeldFileLock releases the lock again through unlock_first_byte.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/private_files.h"

#include "platform/clock.h"
#include "platform/fault_injection.h"

namespace orvanta::platform {

namespace {

// The whole S_IFMT field is compared, so a socket or FIFO fails an S_IFDIR or S_IFREG test. A
// wrong type and a foreign owner both give EPERM.
std::expected<void, OsError> check_owned(int fd, mode_t type) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(OsError::last());
  if ((st.st_mode & S_IFMT) != type) return std::unexpected(OsError::from_errno(EPERM));
  if (st.st_uid != geteuid()) return std::unexpected(OsError::from_errno(EPERM));
  return {};
}

// An earlier failure passes through unchanged, so this can wrap the open functions directly.
std::expected<UniqueFd, OsError> without_shared_write(std::expected<UniqueFd, OsError> fd) {
  if (!fd) return fd;
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return std::unexpected(OsError::last());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(OsError::from_errno(EPERM));
  return fd;
}

// The search for '/' starts one past the previous hit, so a leading '/' never produces an empty or
// root prefix. "/a/b" makes "/a" and then "/a/b"; "a/b/" ends with "a/b/", which mkdir answers
// with EEXIST.
std::expected<void, OsError> make_dirs(const std::string& path) {
  if (path.empty()) return std::unexpected(OsError::from_errno(ENOENT));
  // Walk the components; an existing component (even a link to a folder, e.g. a home folder
  // behind a link) is used as it is, a missing one is created private.
  size_t pos = 0;
  while (true) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    // EEXIST is accepted whatever the existing item is; open_private_dir's type and owner check
    // catches a non-folder.
    if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(OsError::last());
    }
    if (pos == std::string::npos) return {};
  }
}

}  // namespace

// Only the last component is opened with O_NOFOLLOW, so links in earlier components are still
// followed.
std::expected<UniqueFd, OsError> open_private_dir(const std::string& path, MissingDir missing) {
  if (missing == MissingDir::kCreate) {
    if (auto made = make_dirs(path); !made) return std::unexpected(made.error());
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(OsError::last());
  if (auto owned = check_owned(fd.get(), S_IFDIR); !owned) return std::unexpected(owned.error());
  return fd;
}

std::expected<UniqueFd, OsError> open_private_file(int dir_fd, std::string_view name,
                                                   FileOpen mode) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which check_owned then rejects as not
  // regular.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  switch (mode) {
    case FileOpen::kReadOnly: flags |= O_RDONLY; break;
    case FileOpen::kReadWrite: flags |= O_RDWR; break;
    case FileOpen::kReadWriteCreate: flags |= O_RDWR | O_CREAT; break;
    case FileOpen::kAppendCreate: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
  }
  const std::string leaf(name);
  // The 0600 mode applies only when O_CREAT actually creates the file, and the umask can narrow it
  // further.
  UniqueFd fd(openat(dir_fd, leaf.c_str(), flags, 0600));
  if (!fd) return std::unexpected(OsError::last());
  if (auto owned = check_owned(fd.get(), S_IFREG); !owned) return std::unexpected(owned.error());
  // O_NONBLOCK only guarded the open against a FIFO; regular files ignore it, but clear it anyway.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// F_OFD_SETLK never waits; a conflicting lock makes it fail at once. The lock belongs to the open
// file description, so a second open of the same file conflicts even inside this process.
std::expected<void, OsError> try_lock_first_byte(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) return std::unexpected(OsError::last());
  return {};
}

// The result is ignored; closing the descriptor releases the lock in any case.
void unlock_first_byte(int fd) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  fcntl(fd, F_OFD_SETLK, &lock);
}

std::expected<HeldFileLock, OsError> lock_private_file(int dir_fd, std::string_view name,
                                                       uint64_t wait_ms, uint64_t poll_ms) {
  auto fd = open_private_file(dir_fd, name, FileOpen::kReadWriteCreate);
  if (!fd) return std::unexpected(fd.error());
  // The clock is monotonic, and the lock is tried at least once even when wait_ms is 0. With
  // wait_ms 1000 and poll_ms 50 there are about twenty tries, and the last sleep can run past the
  // deadline by up to poll_ms.
  const uint64_t deadline = monotonic_ms() + wait_ms;
  // Every failed try leads to another one whatever its errno; only the deadline ends the loop,
  // with ETIMEDOUT.
  while (!try_lock_first_byte(fd->get())) {
    if (monotonic_ms() >= deadline) return std::unexpected(OsError::from_errno(ETIMEDOUT));
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return HeldFileLock(*std::move(fd));
}

std::expected<std::string, OsError> read_all(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(OsError::last());
  // One buffer of the file's size, filled in place; one byte more shows whether the file grew.
  std::string content;
  // A 10-byte file gets an 11-byte buffer, and a read that stops at 10 proves the end of the file.
  // If all 11 bytes fill, the file has grown, so the capacity doubles to 22 and reading goes on
  // from offset 11.
  size_t capacity = static_cast<size_t>(st.st_size) + 1;
  size_t filled = 0;
  while (true) {
    std::optional<OsError> error;
    // The string's size becomes the returned `filled`. A later, larger resize_and_overwrite keeps
    // those bytes, so pread continues at offset `filled` without rereading.
    content.resize_and_overwrite(capacity, [&](char* data, size_t) {
      while (filled < capacity) {
        const ssize_t n = pread(fd, data + filled, capacity - filled, static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        // The lambda cannot return an error, so it records the error and stops; the error is
        // reported after the call.
        if (n < 0) error = OsError::last();
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
      }
      return filled;
    });
    if (error) return std::unexpected(*error);
    // Stopping short of the buffer means end of file.
    if (filled < capacity) return content;
    capacity *= 2;
  }
}

std::expected<uint64_t, OsError> file_size(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(OsError::last());
  return static_cast<uint64_t>(st.st_size);
}

// A write that returns 0 becomes EIO so the loop cannot spin forever.
std::expected<void, OsError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (n == 0) return std::unexpected(OsError::from_errno(EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The offset advances with each partial write, so a retry continues where the last write stopped.
std::expected<void, OsError> write_all_at(int fd, uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (n == 0) return std::unexpected(OsError::from_errno(EIO));
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

std::expected<void, OsError> sync_file(int fd) {
  if (fsync(fd) != 0) return std::unexpected(OsError::last());
  return {};
}

std::expected<void, OsError> truncate_file(int fd, uint64_t size) {
  // When the fault injector hands out an error, that error is returned instead of truncating.
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return std::unexpected(OsError::last());
  return {};
}

std::expected<UniqueFd, OsError> open_private_dir_at(int dir_fd, std::string_view name,
                                                     MissingDir missing) {
  const std::string leaf(name);
  // Only the leaf is created, since dir_fd is already open.
  if (missing == MissingDir::kCreate && mkdirat(dir_fd, leaf.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(OsError::last());
  }
  UniqueFd fd(openat(dir_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(OsError::last());
  if (auto owned = check_owned(fd.get(), S_IFDIR); !owned) return std::unexpected(owned.error());
  return fd;
}

bool dir_is_private(int dir_fd) {
  struct stat st {};
  if (fstat(dir_fd, &st) != 0) return false;
  // Mask 077 covers every group and other bit, read and execute included, which is stricter than
  // the write-only test in without_shared_write.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::expected<std::string, OsError> read_up_to(int fd, uint64_t limit) {
  std::string content;
  char buffer[65536];
  off_t offset = 0;
  // Reading stops at end of file or once limit + 1 bytes are held. With limit 10 the first pread
  // asks for 11 bytes, and an 11th byte shows the caller the file was too long.
  while (content.size() <= limit) {
    const uint64_t wanted = std::min<uint64_t>(sizeof buffer, limit + 1 - content.size());
    const ssize_t n = pread(fd, buffer, static_cast<size_t>(wanted), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return content;
}

std::expected<void, OsError> replace_file_at(int dir_fd, std::string_view from,
                                             std::string_view to) {
  const std::string from_leaf(from);
  const std::string to_leaf(to);
  // Both names are resolved in the same folder descriptor, and renameat swaps an existing `to` in
  // one step.
  if (renameat(dir_fd, from_leaf.c_str(), dir_fd, to_leaf.c_str()) != 0) {
    return std::unexpected(OsError::last());
  }
  return {};
}

std::expected<UniqueFd, OsError> open_checked_dir(const std::string& path, MissingDir missing) {
  // The full private open runs first (owner, type, no link); only then is the group and other
  // write check added.
  return without_shared_write(open_private_dir(path, missing));
}

std::expected<UniqueFd, OsError> open_checked_dir_at(int dir_fd, std::string_view name,
                                                     MissingDir missing) {
  return without_shared_write(open_private_dir_at(dir_fd, name, missing));
}

}  // namespace orvanta::platform
