// The file-system calls of the safe file layer, relative to folder descriptors.
//
// The layer above works on pinned items: an item is opened once without following a final symbolic
// link (an O_PATH descriptor, which never reads data, so a FIFO cannot block the open), and every
// later rename or delete names it by (folder descriptor, leaf) and re-checks that the leaf still
// names the same inode. While a descriptor is held the inode cannot be freed, so its number cannot
// be handed to another file: (device, inode) read against a held descriptor is a sound comparison.
//
// Every descriptor returned is close-on-exec. Failures are OsError values carrying errno. All
// functions are thread-safe and keep no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace orvanta::platform {

// What stat reports of one item.
struct FileStatus {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;
  uint32_t mode = 0;  // type and permission bits, as st_mode
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t size = 0;
  int64_t access_time_ns = 0;  // nanoseconds since 1970, may be negative
  int64_t write_time_ns = 0;
  int64_t change_time_ns = 0;

  bool is_directory() const;
  bool is_regular() const;
  bool is_symlink() const;
  // Permission bits only (mode & 07777).
  uint32_t permissions() const;
  // Same device and inode.
  bool same_inode(const FileStatus& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The id of the mount an item is reached through (statx's STATX_MNT_ID), the last name not
// followed: two bind mounts of one file system share a device but never a mount id. None where the
// kernel gives no mount id.
std::expected<std::optional<uint64_t>, OsError> mount_id_of(const std::string& path);

// The kernel's persistent id of an item: the file handle (inode and generation on ext4) folded
// into 16 bytes, and the device it lives on.
struct FileHandleId {
  uint64_t device = 0;
  std::array<uint8_t, 16> id{};
};

// --- Opening -------------------------------------------------------------------------------

// openat(dir_fd, leaf, O_PATH | O_NOFOLLOW): the item itself, a symbolic link as the link.
std::expected<UniqueFd, OsError> open_path_at(int dir_fd, const std::string& leaf);
// The same for a whole path (only the last component is not followed).
std::expected<UniqueFd, OsError> open_path(const std::string& path);
// A folder as an O_PATH descriptor for *at calls; symbolic links in the path are followed.
std::expected<UniqueFd, OsError> open_directory_path(const std::string& path);
// A folder opened for reading its entries; links are followed. Never blocks on a FIFO.
std::expected<UniqueFd, OsError> open_directory_for_listing(const std::string& path);
// Creates a new regular file: O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW with `mode` (before umask).
// An existing name of any kind fails with EEXIST.
std::expected<UniqueFd, OsError> create_exclusive_at(int dir_fd, const std::string& leaf,
                                                     uint32_t mode);
// Creates a regular file without a name in the folder `dir_fd`: O_TMPFILE | O_RDWR with `mode`
// (before umask). No other process can reach it, and it goes with its last descriptor. EOPNOTSUPP
// (EISDIR on kernels before 3.11) where the volume cannot make one (FUSE, vfat).
std::expected<UniqueFd, OsError> create_unnamed_file_at(int dir_fd, uint32_t mode);
// Opens the item behind `fd` (an O_PATH descriptor, say) once more, through /proc/self/fd and so
// not by name: the same inode, whatever its name now leads to. Read-only or read-write,
// non-blocking (a FIFO cannot block the open). A symbolic link cannot be reopened (ELOOP).
enum class Reopen { kReadOnly, kReadWrite };
std::expected<UniqueFd, OsError> reopen_fd(int fd, Reopen access);
// A second descriptor of the same open item.
std::expected<UniqueFd, OsError> duplicate_fd(int fd);

// --- Metadata ------------------------------------------------------------------------------

std::expected<FileStatus, OsError> stat_fd(int fd);
// What a look-up does with a symbolic link in the last place: follow it, or report the link.
enum class Symlinks { kFollow, kNoFollow };
// fstatat(dir_fd, leaf); with kNoFollow a symbolic link reports itself.
std::expected<FileStatus, OsError> stat_at(int dir_fd, const std::string& leaf, Symlinks links);
std::expected<FileStatus, OsError> stat_path(const std::string& path, Symlinks links);

// name_to_handle_at(fd, "", AT_EMPTY_PATH) plus the device. EOPNOTSUPP or ENOSYS when the volume
// offers no file handles.
std::expected<FileHandleId, OsError> query_file_handle_id(int fd);
// The same, with the device already read from this descriptor (`stat_fd(fd).device`): one call.
std::expected<FileHandleId, OsError> query_file_handle_id_on(int fd, uint64_t device);
// Whether the volume of `fd` is a FUSE volume, whose file handles name the kernel's node of an
// item: a FUSE file system may make a node per name (libfuse's high-level interface does).
bool handles_follow_names(int fd);
// Whether the volume of `fd` (any descriptor, an O_PATH one included) is a local file system whose
// owners and modes are its own and which the kernel enforces: ext2/3/4, xfs, btrfs, f2fs, tmpfs
// and the like, where an access list that grants write shows in the group bits. False for FUSE,
// network file systems (NFS, CIFS/SMB and the like), overlay and union mounts, any kind not known,
// and a volume that cannot be examined.
bool is_local_volume_with_own_modes(int fd);
// A handle of at most 16 bytes, zero-padded; a longer one folded with 128-bit FNV-1a over the
// handle type (4 bytes, little-endian) and the bytes, stored most significant byte first.
std::array<uint8_t, 16> fold_file_handle(int handle_type, std::span<const uint8_t> bytes);

// --- Names ---------------------------------------------------------------------------------

// renameat2(..., RENAME_NOREPLACE). EEXIST when the target name is taken. Where the file system
// refuses the flag (FUSE volumes: EINVAL; old kernels: ENOSYS), a file is linked to the target
// name and unlinked from the source name, and a folder renamed once its target name was found
// free; a file system without hard links as well gives renameat2's EINVAL or ENOSYS back.
std::expected<void, OsError> rename_at_no_replace(int src_dir_fd, const std::string& src_leaf,
                                                  int dst_dir_fd, const std::string& dst_leaf);
// renameat2(..., RENAME_EXCHANGE): the two names swap their items in one step, so that neither
// name stands empty at any moment. Both must exist (ENOENT otherwise); EINVAL or ENOSYS when the
// kernel or the file system cannot swap.
std::expected<void, OsError> exchange_at(int first_dir_fd, const std::string& first_leaf,
                                         int second_dir_fd, const std::string& second_leaf);
// What an unlink removes: a name of anything but a folder, or an empty folder.
enum class Unlink { kFile, kFolder };
// unlinkat(dir_fd, leaf, kFolder ? AT_REMOVEDIR : 0).
std::expected<void, OsError> unlink_at(int dir_fd, const std::string& leaf, Unlink kind);
// mkdirat(dir_fd, leaf, mode).
std::expected<void, OsError> make_directory_at(int dir_fd, const std::string& leaf, uint32_t mode);
// The target of the symbolic link `leaf` in the folder `dir_fd`.
std::expected<std::string, OsError> read_link_at(int dir_fd, const std::string& leaf);
// Makes `leaf` in the folder `dir_fd` a symbolic link to `target`; an existing name fails.
std::expected<void, OsError> make_symlink_at(const std::string& target, int dir_fd,
                                             const std::string& leaf);
// Gives `leaf` in the folder `dir_fd` (itself, never what a link leads to) the access and
// modification times `access_ns` and `write_ns` (nanoseconds since 1970).
std::expected<void, OsError> set_times_at(int dir_fd, const std::string& leaf, int64_t access_ns,
                                          int64_t write_ns);
// Whether this process may add names to the folder at `path`: faccessat(W_OK | X_OK, AT_EACCESS),
// which weighs the effective user, its groups, access lists and capabilities. EACCES or EPERM when
// it may not, EROFS on a volume mounted read-only.
std::expected<void, OsError> check_may_add_names(const std::string& path);
// Whether this process may read the names in the folder at `path`: faccessat(R_OK, AT_EACCESS),
// which a FUSE volume that checks permissions itself answers on its own (fuse2fs without
// default_permissions lets such a folder be read all the same), and then a first read of its names
// through a descriptor opened on it, as a listing starts. EACCES or EPERM when it may not; a final
// link is not followed.
std::expected<void, OsError> check_may_list_names(const std::string& path);
// A path that reaches the folder held by `fd` through that descriptor, never by a name
// (/proc/self/fd/N): the names below it are looked up in the folder itself, whatever was renamed
// above it. For names below the folder only: the path itself names a link of /proc, which an open
// that does not follow a final link takes as that link. Valid while `fd` stays open.
std::string held_path(int fd);
// The path the kernel currently knows for an open item (/proc/self/fd/N), without the
// " (deleted)" the kernel appends to an unlinked item.
std::expected<std::string, OsError> fd_final_path(int fd);
// The names in a folder (without "." and ".."), in the order the system returns them.
std::expected<std::vector<std::string>, OsError> list_directory_at(int dir_fd);
std::expected<std::vector<std::string>, OsError> list_directory(const std::string& path);

// Sets the permission bits (mode & 07777) of the item behind `fd`: any descriptor of a file or
// folder, an O_PATH one included, which is reached through its /proc/self/fd link and so never by
// name. Only the owner (or root) may change them.
std::expected<void, OsError> set_permissions(int fd, uint32_t mode);

// Gives the item behind `fd` (any descriptor of a file or folder, an O_PATH one included) the
// group `gid`, its owner unchanged: fchownat(fd, "", -1, gid, AT_EMPTY_PATH). An owner may give only
// a group it belongs to (EPERM otherwise); the kernel takes the setuid and setgid bits off a file
// whose group changes.
std::expected<void, OsError> set_group(int fd, uint32_t gid);

// --- Extended attributes and the process ------------------------------------------------------

// The names of the item's extended attributes (every namespace the caller may see). Works on any
// descriptor of a file or folder, an O_PATH one included: that one is read through /proc/self/fd,
// which reaches the held inode, never a name. Not for symbolic links. A file system without
// extended attributes gives an empty list.
std::expected<std::vector<std::string>, OsError> list_item_xattr_names(int fd);

// The default access list of the folder behind `fd` (any descriptor, an O_PATH one included, read
// through /proc/self/fd), which the kernel hands down to every item made in it: the value of its
// "system.posix_acl_default" attribute as the kernel gives it. None where the folder has none or
// its volume keeps no access lists.
std::expected<std::optional<std::string>, OsError> default_acl_of(int fd);

// Gives the folder behind `fd` (as above; only its owner or root may) the default access list
// `acl`, a value default_acl_of read on the same system, or takes its own away where `acl` is
// none. Taking away a list that is not there, or on a volume without access lists, succeeds.
std::expected<void, OsError> set_default_acl(int fd, const std::optional<std::string>& acl);

// Gives the item behind `fd` (as above; only its owner or root may) the access list `acl`, in the
// form default_acl_of reads, or takes its own away where `acl` is none. The kernel sets the item's
// permission bits from the list (its group bits from the mask). Taking away a list that is not
// there, or on a volume without access lists, succeeds.
std::expected<void, OsError> set_access_acl(int fd, const std::optional<std::string>& acl);

// The process's file-mode creation mask, read from the "Umask:" line of /proc/self/status, so
// that it is never changed, not even for a moment (umask(2) can only read it by setting it).
std::expected<uint32_t, OsError> process_umask();

// How many descriptors the process may hold open at once (its soft limit; 65,536 when there is
// none or it cannot be read).
size_t open_file_limit();

// The calling process's id, its effective user id, and its effective group id: the group a new
// item takes in a folder that hands none down.
uint32_t current_process_id();
uint32_t effective_user_id();
uint32_t effective_group_id();

}  // namespace orvanta::platform
