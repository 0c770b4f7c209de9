// Files the program keeps for itself (the receipt log, the timing store): private folders and
// regular files owned by the user, never reached through a symbolic link.
//
// Folders are created 0700 and files 0600. Opening refuses a symbolic link at the last component,
// anything that is not a regular file (or folder), and items owned by another user, so that another
// local user cannot make the program write to a file of their choosing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace orvanta::platform {

// What the opening of a private folder does when the folder is missing: fail, or create it.
enum class MissingDir { kFail, kCreate };

// Creates the folder and any missing parents (new ones 0700) under kCreate, then opens the folder
// itself without following a link; it must be a folder owned by the effective user.
std::expected<UniqueFd, OsError> open_private_dir(const std::string& path, MissingDir missing);

// open_private_dir, and the folder must also grant no write to group or others (EPERM): nobody
// else may rename or replace what lies inside it. The opening of the folders the program keeps
// its stores in.
std::expected<UniqueFd, OsError> open_checked_dir(const std::string& path, MissingDir missing);
// The same for the folder `name` inside `dir_fd` (open_private_dir_at plus the write check).
std::expected<UniqueFd, OsError> open_checked_dir_at(int dir_fd, std::string_view name,
                                                     MissingDir missing);

enum class FileOpen { kReadOnly, kReadWrite, kReadWriteCreate, kAppendCreate };

// Opens `name` in `dir_fd` (created 0600 where the mode says so); refuses links, non-regular files
// and files of other users (EPERM).
std::expected<UniqueFd, OsError> open_private_file(int dir_fd, std::string_view name, FileOpen mode);

// Tries once to lock the first byte of the file exclusively (an open-file-description lock).
std::expected<void, OsError> try_lock_first_byte(int fd);
void unlock_first_byte(int fd);

// The exclusive lock on the first byte of a lock file, released (and the file closed) when the
// holder goes away.
class HeldFileLock {
 public:
  explicit HeldFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  HeldFileLock(HeldFileLock&&) noexcept = default;
  HeldFileLock& operator=(HeldFileLock&&) = delete;
  ~HeldFileLock() {
    if (fd_) unlock_first_byte(fd_.get());
  }

 int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Opens the lock file `name` in `dir_fd` (open_private_file, created 0600 and never through a
// link) and locks its first byte, trying again every `poll_ms` until `wait_ms` have passed
// (then ETIMEDOUT). Locks of other open files conflict, in this process as in any other.
std::expected<HeldFileLock, OsError> lock_private_file(int dir_fd, std::string_view name,
                                                       uint64_t wait_ms, uint64_t poll_ms);

// The whole content of an open file, read into a buffer of the file's size (and on, should the
// file have grown since).
std::expected<std::string, OsError> read_all(int fd);
// The size of an open file.
std::expected<uint64_t, OsError> file_size(int fd);
// Writes all of `data` at the end of a file opened for appending (retrying short writes).
std::expected<void, OsError> write_all(int fd, std::string_view data);
// Writes all of `data` at `offset` of a file opened for writing, not for appending.
std::expected<void, OsError> write_all_at(int fd, uint64_t offset, std::string_view data);
// Flushes the file's data to the disk.
std::expected<void, OsError> sync_file(int fd);
// Cuts the file back to `size` bytes. Counted by the fault injector (platform/fault_injection.h).
std::expected<void, OsError> truncate_file(int fd, uint64_t size);

// Opens (creating it 0700 under kCreate when missing) the folder `name` inside `dir_fd`, without
// following a link; it must be a folder owned by the effective user.
std::expected<UniqueFd, OsError> open_private_dir_at(int dir_fd, std::string_view name,
                                                     MissingDir missing);
// True when the open folder is owned by the effective user and grants nothing to group or others.
bool dir_is_private(int dir_fd);
// Reads from the start of an open file until its end or until more than `limit` bytes were read
// (at most limit + 1 bytes are returned, so a caller sees that the file was too long).
std::expected<std::string, OsError> read_up_to(int fd, uint64_t limit);

// Renames `from` to `to` inside one folder, replacing an existing `to` in one step, so that `to`
// names either the old or the new file at every moment. Only for names in a folder the program
// keeps for itself; everywhere else a rename must not replace (platform/fs.h).
std::expected<void, OsError> replace_file_at(int dir_fd, std::string_view from, std::string_view to);

}  // namespace orvanta::platform
