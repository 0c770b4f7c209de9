#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/fs.h"

#include "platform/fault_injection.h"

namespace orvanta::platform {

namespace {

std::expected<UniqueFd, OsError> fd_or_error(int fd) {
  if (fd < 0) return std::unexpected(OsError::last());
  return UniqueFd(fd);
}

// Nanoseconds since 1970, held at the ends of the 64-bit range (about 1677 and 2262): NTFS keeps
// times back to 1601, and 7zz gives an extracted file a time it lacks as that year.
int64_t to_ns(const timespec& ts) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(ts.tv_sec), int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(ts.tv_nsec), &ns)) {
    return ts.tv_sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

FileStatus from_stat(const struct stat& st) {
  FileStatus s;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.links = static_cast<uint64_t>(st.st_nlink);
  s.mode = static_cast<uint32_t>(st.st_mode);
  if (fault_injection::modes_read_as_open()) s.mode = (s.mode & S_IFMT) | 0777;
  s.uid = static_cast<uint32_t>(st.st_uid);
  s.gid = static_cast<uint32_t>(st.st_gid);
  s.size = static_cast<int64_t>(st.st_size);
  s.access_time_ns = to_ns(st.st_atim);
  s.write_time_ns = to_ns(st.st_mtim);
  s.change_time_ns = to_ns(st.st_ctim);
  return s;
}

}  // namespace

bool FileStatus::is_directory() const { return S_ISDIR(mode); }
bool FileStatus::is_regular() const { return S_ISREG(mode); }
bool FileStatus::is_symlink() const { return S_ISLNK(mode); }
uint32_t FileStatus::permissions() const { return mode & 07777; }

std::expected<UniqueFd, OsError> open_path_at(int dir_fd, const std::string& leaf) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  return fd_or_error(::openat(dir_fd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

std::expected<UniqueFd, OsError> open_path(const std::string& path) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  return fd_or_error(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

std::expected<UniqueFd, OsError> open_directory_path(const std::string& path) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  return fd_or_error(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::expected<UniqueFd, OsError> open_directory_for_listing(const std::string& path) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  // O_DIRECTORY refuses a FIFO before it is opened; O_NONBLOCK guards the open all the same.
  return fd_or_error(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

std::expected<UniqueFd, OsError> create_exclusive_at(int dir_fd, const std::string& leaf,
                                                     uint32_t mode) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  return fd_or_error(::openat(dir_fd, leaf.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              static_cast<mode_t>(mode)));
}

std::expected<UniqueFd, OsError> create_unnamed_file_at(int dir_fd, uint32_t mode) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  if (fault_injection::unnamed_files_refused()) {
    return std::unexpected(OsError::from_errno(EOPNOTSUPP));
  }
  return fd_or_error(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode)));
}

std::expected<UniqueFd, OsError> reopen_fd(int fd, Reopen access) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
  // Opening the magic link of a symbolic link would reach the link's target.
  if (S_ISLNK(st.st_mode)) return std::unexpected(OsError::from_errno(ELOOP));
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const int read_write = access == Reopen::kReadWrite ? O_RDWR : O_RDONLY;
  return fd_or_error(::open(link.c_str(), read_write | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

std::expected<UniqueFd, OsError> duplicate_fd(int fd) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  return fd_or_error(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

std::expected<FileStatus, OsError> stat_fd(int fd) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
  if (st.st_nlink == 0 && fault_injection::unlinked_forgotten()) {
    // An open file lives on under a hidden name of the volume's own until it is closed.
    if ((::fcntl(fd, F_GETFL) & O_PATH) == 0 && S_ISREG(st.st_mode)) {
      st.st_nlink = 1;
    } else {
      return std::unexpected(OsError::from_errno(ENOENT));
    }
  }
  return from_stat(st);
}

std::expected<FileStatus, OsError> stat_at(int dir_fd, const std::string& leaf, Symlinks links) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  struct stat st{};
  const int flags = links == Symlinks::kFollow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(dir_fd, leaf.c_str(), &st, flags) != 0) {
    return std::unexpected(OsError::last());
  }
  return from_stat(st);
}

std::expected<FileStatus, OsError> stat_path(const std::string& path, Symlinks links) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  return stat_at(AT_FDCWD, path, links);
}

std::expected<FileHandleId, OsError> query_file_handle_id(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
  return query_file_handle_id_on(fd, static_cast<uint64_t>(st.st_dev));
}

std::expected<FileHandleId, OsError> query_file_handle_id_on(int fd, uint64_t device) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(fd, "", handle, &mount_id, AT_EMPTY_PATH) != 0) {
    return std::unexpected(OsError::last());
  }
  const size_t size = handle->handle_bytes <= MAX_HANDLE_SZ ? handle->handle_bytes : MAX_HANDLE_SZ;
  FileHandleId id;
  id.device = device;
  id.id = fold_file_handle(handle->handle_type,
                           std::span<const uint8_t>(storage + sizeof(file_handle), size));
  return id;
}

bool handles_follow_names(int fd) {
  constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;
  struct statfs volume{};
  return ::fstatfs(fd, &volume) == 0 && volume.f_type == kFuseMagic;
}

bool is_local_volume_with_own_modes(int fd) {
  // The f_type values of linux/magic.h (and ZFS's own), spelled out: some are missing from older
  // headers. Each keeps the owner and mode bits that stat shows and checks them in the kernel.
  static constexpr decltype(statfs::f_type) kOwnModes[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0xF2F52010,  // f2fs
      0x01021994,  // tmpfs (and devtmpfs)
      0x858458F6,  // ramfs
      0x3153464A,  // jfs
      0x52654973,  // reiserfs
      0x3434,      // nilfs2
      0xCA451A4E,  // bcachefs
      0x2FC12FC1,  // zfs
  };
  struct statfs volume{};
  if (::fstatfs(fd, &volume) != 0) return false;
  return std::ranges::find(kOwnModes, volume.f_type) != std::end(kOwnModes);
}

std::array<uint8_t, 16> fold_file_handle(int handle_type, std::span<const uint8_t> bytes) {
  std::array<uint8_t, 16> out{};
  if (bytes.size() <= out.size()) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
  __extension__ typedef unsigned __int128 u128;
  const u128 prime = (static_cast<u128>(0x0000000001000000ULL) << 64) | 0x000000000000013BULL;
  u128 hash = (static_cast<u128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
  const auto mix = [&](uint8_t byte) {
    hash ^= byte;
    hash *= prime;
  };
  const uint32_t type = static_cast<uint32_t>(handle_type);
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(type >> (8 * i)));
  for (uint8_t b : bytes) mix(b);
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(hash >> (8 * (15 - i)));
  return out;
}

namespace {

// linkat(2) without following a link: the new name fails with EEXIST when it is taken, by anything.
std::expected<void, OsError> link_at(int src_dir_fd, const std::string& src_leaf, int dst_dir_fd,
                                     const std::string& dst_leaf) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  if (fault_injection::links_refused()) return std::unexpected(OsError::from_errno(EPERM));
  if (::linkat(src_dir_fd, src_leaf.c_str(), dst_dir_fd, dst_leaf.c_str(), 0) != 0) {
    return std::unexpected(OsError::last());
  }
  return {};
}

// A plain renameat(2): replaces an empty folder, never a file or a folder that holds anything
// when the item moved is a folder.
std::expected<void, OsError> rename_folder_at(int src_dir_fd, const std::string& src_leaf,
                                              int dst_dir_fd, const std::string& dst_leaf) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  if (::renameat(src_dir_fd, src_leaf.c_str(), dst_dir_fd, dst_leaf.c_str()) != 0) {
    return std::unexpected(OsError::last());
  }
  return {};
}

// What linkat answers on a volume that has no hard links (vfat, exFAT, some FUSE volumes).
bool refuses_links(const OsError& error) {
  const int number = error.errno_value();
  return number == EPERM || number == EOPNOTSUPP || number == ENOSYS || number == EINVAL ||
         number == EMLINK;
}

// The no-replace move of a file system that refuses renameat2's flags, made of calls that never
// replace: an item that is not a folder gets the target name by linkat and then loses its source
// name; a folder is renamed only after its target name was found free, so that the rename can
// replace nothing but an empty folder made in that instant. The item stands under both names
// between linkat and unlinkat; when the unlink fails, the new name is taken back. A volume without
// hard links gets `refusal`, the answer of renameat2, back.
std::expected<void, OsError> move_without_rename_flags(int src_dir_fd, const std::string& src_leaf,
                                                       int dst_dir_fd, const std::string& dst_leaf,
                                                       int refusal) {
  const auto source = stat_at(src_dir_fd, src_leaf, Symlinks::kNoFollow);
  if (!source) return std::unexpected(source.error());
  if (source->is_directory()) {
    const auto target = stat_at(dst_dir_fd, dst_leaf, Symlinks::kNoFollow);
    if (target) return std::unexpected(OsError::from_errno(EEXIST));
    if (target.error().errno_value() != ENOENT) return std::unexpected(target.error());
    return rename_folder_at(src_dir_fd, src_leaf, dst_dir_fd, dst_leaf);
  }
  if (auto linked = link_at(src_dir_fd, src_leaf, dst_dir_fd, dst_leaf); !linked) {
    if (refuses_links(linked.error())) return std::unexpected(OsError::from_errno(refusal));
    return std::unexpected(linked.error());
  }
  if (auto unlinked = unlink_at(src_dir_fd, src_leaf, Unlink::kFile); !unlinked) {
    const auto target = stat_at(dst_dir_fd, dst_leaf, Symlinks::kNoFollow);
    if (target && target->same_inode(*source)) (void)unlink_at(dst_dir_fd, dst_leaf, Unlink::kFile);
    return std::unexpected(unlinked.error());
  }
  return {};
}

}  // namespace

std::expected<void, OsError> rename_at_no_replace(int src_dir_fd, const std::string& src_leaf,
                                                  int dst_dir_fd, const std::string& dst_leaf) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  int refusal = fault_injection::no_replace_refused();
  if (refusal == 0) {
    if (::renameat2(src_dir_fd, src_leaf.c_str(), dst_dir_fd, dst_leaf.c_str(),
                    RENAME_NOREPLACE) == 0) {
      return {};
    }
    refusal = errno;
    // FUSE volumes (ntfs-3g, fuse2fs) refuse the flag with EINVAL, old kernels with ENOSYS.
    if (refusal != EINVAL && refusal != ENOSYS) return std::unexpected(OsError::from_errno(refusal));
  }
  return move_without_rename_flags(src_dir_fd, src_leaf, dst_dir_fd, dst_leaf, refusal);
}

std::expected<void, OsError> exchange_at(int first_dir_fd, const std::string& first_leaf,
                                         int second_dir_fd, const std::string& second_leaf) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  if (fault_injection::exchange_refused()) return std::unexpected(OsError::from_errno(EINVAL));
  if (::renameat2(first_dir_fd, first_leaf.c_str(), second_dir_fd, second_leaf.c_str(),
                  RENAME_EXCHANGE) != 0) {
    return std::unexpected(OsError::last());
  }
  return {};
}

std::expected<void, OsError> unlink_at(int dir_fd, const std::string& leaf, Unlink kind) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  if (::unlinkat(dir_fd, leaf.c_str(), kind == Unlink::kFolder ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(OsError::last());
  }
  return {};
}

std::expected<void, OsError> make_directory_at(int dir_fd, const std::string& leaf,
                                               uint32_t mode) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  if (::mkdirat(dir_fd, leaf.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(OsError::last());
  }
  return {};
}

std::expected<std::string, OsError> read_link_at(int dir_fd, const std::string& leaf) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(dir_fd, leaf.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(OsError::last());
    if (static_cast<size_t>(length) < target.size()) {
      target.resize(static_cast<size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::expected<void, OsError> make_symlink_at(const std::string& target, int dir_fd,
                                             const std::string& leaf) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  if (::symlinkat(target.c_str(), dir_fd, leaf.c_str()) != 0) return std::unexpected(OsError::last());
  return {};
}

std::expected<void, OsError> set_times_at(int dir_fd, const std::string& leaf, int64_t access_ns,
                                          int64_t write_ns) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  const auto spec = [](int64_t ns) {
    constexpr int64_t kBillion = 1'000'000'000;
    int64_t seconds = ns / kBillion;
    int64_t rest = ns % kBillion;
    if (rest < 0) {
      rest += kBillion;
      --seconds;
    }
    return timespec{static_cast<time_t>(seconds), static_cast<long>(rest)};
  };
  const timespec times[2] = {spec(access_ns), spec(write_ns)};
  if (::utimensat(dir_fd, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(OsError::last());
  }
  return {};
}

std::expected<std::optional<uint64_t>, OsError> mount_id_of(const std::string& path) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &st) != 0) {
    return std::unexpected(OsError::last());
  }
  if ((st.stx_mask & STATX_MNT_ID) == 0) return std::optional<uint64_t>{};
  return std::optional<uint64_t>{st.stx_mnt_id};
}

std::expected<void, OsError> check_may_add_names(const std::string& path) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(OsError::last());
  }
  return {};
}

namespace {

// A stream of the names of the folder opened (read-only) as `fd`, which it takes over.
std::expected<DIR*, OsError> names_stream(int fd) {
  if (fd < 0) return std::unexpected(OsError::last());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const OsError error = OsError::last();
    ::close(fd);
    return std::unexpected(error);
  }
  return dir;
}

}  // namespace

std::expected<void, OsError> check_may_list_names(const std::string& path) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
    return std::unexpected(OsError::last());
  }
  const auto stream = names_stream(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!stream) return std::unexpected(stream.error());
  DIR* dir = *stream;
  errno = 0;
  const bool listed = ::readdir(dir) != nullptr || errno == 0;
  const int e = errno;
  ::closedir(dir);
  if (!listed) return std::unexpected(OsError::from_errno(e));
  return {};
}

std::string held_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::expected<std::string, OsError> fd_final_path(int fd) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(OsError::last());
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);  // possibly cut: try again with more room
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (buffer.ends_with(kDeleted)) buffer.resize(buffer.size() - kDeleted.size());
  return buffer;
}

std::expected<std::vector<std::string>, OsError> list_directory_at(int dir_fd) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  const auto stream =
      names_stream(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!stream) return std::unexpected(stream.error());
  DIR* dir = *stream;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int e = errno;
      ::closedir(dir);
      if (e != 0) return std::unexpected(OsError::from_errno(e));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

std::expected<std::vector<std::string>, OsError> list_directory(const std::string& path) {
  auto fd = open_directory_for_listing(path);
  if (!fd) return std::unexpected(fd.error());
  return list_directory_at(fd->get());
}

namespace {

// The attributes of an O_PATH descriptor are reached through its /proc/self/fd entry: flistxattr
// refuses such a descriptor with EBADF, and so does listxattrat with AT_EMPTY_PATH. Kernels with
// listxattrat (Linux 6.13 and later) look the entry up in the process's fd folder, held open once,
// instead of walking "/proc/self/fd/N" from the root per call; older kernels take that walk. Both
// follow the entry's magic link to the held inode, never a name.
constexpr long kListxattratCall = 465;  // one number on every architecture, as for all calls since 424

constexpr int kNotOpened = -1;
std::atomic<int> g_fd_folder{kNotOpened};
std::atomic<bool> g_no_listxattrat{false};

// A child made by fork has another fd table: the folder held would name the parent's.
void forget_fd_folder_in_child() {
  const int held = g_fd_folder.exchange(kNotOpened);
  if (held >= 0) ::close(held);
}

// The process's /proc/self/fd folder, opened at the first call; -1 when it cannot be opened now.
int fd_folder() {
  const int held = g_fd_folder.load(std::memory_order_acquire);
  if (held != kNotOpened) return held;
  static const bool fork_guard = ::pthread_atfork(nullptr, nullptr, &forget_fd_folder_in_child) == 0;
  if (!fork_guard) return kNotOpened;
  const int opened = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return kNotOpened;
  int expected = kNotOpened;
  if (g_fd_folder.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) return opened;
  ::close(opened);  // another thread opened it first
  return expected;
}

// Lists the attributes of the item behind `fd` (its number as text in `number`) into `buffer`:
// the size, or -1 with errno set.
ssize_t list_xattrs(const std::string& number, char* buffer, size_t size) {
  if (!g_no_listxattrat.load(std::memory_order_relaxed) && !fault_injection::old_kernel_roads()) {
    if (const int folder = fd_folder(); folder >= 0) {
      const long got = ::syscall(kListxattratCall, folder, number.c_str(), 0U, buffer, size);
      // ENOSYS: a kernel without the call; EPERM: a system-call filter that does not know it.
      if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<ssize_t>(got);
      g_no_listxattrat.store(true, std::memory_order_relaxed);
    }
  }
  const std::string link = "/proc/self/fd/" + number;
  return ::listxattr(link.c_str(), buffer, size);
}

// The names of a NUL-separated attribute list.
std::vector<std::string> xattr_names_of(std::string_view list) {
  std::vector<std::string> names;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find('\0', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) names.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace

std::expected<std::vector<std::string>, OsError> list_item_xattr_names(int fd) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  const std::string number = std::to_string(fd);
  // Most items carry no attributes or a few short ones: try a buffer on the stack first, and ask
  // for the size only when it is too small.
  char small[1024];
  ssize_t size = list_xattrs(number, small, sizeof small);
  if (size >= 0) return xattr_names_of(std::string_view(small, static_cast<size_t>(size)));
  std::string buffer;
  while (size < 0 && errno == ERANGE) {
    size = list_xattrs(number, nullptr, 0);
    if (size < 0) break;
    buffer.assign(static_cast<size_t>(size), '\0');
    // Attributes added between the two calls give ERANGE again, and another round.
    size = size > 0 ? list_xattrs(number, buffer.data(), buffer.size()) : 0;
  }
  if (size < 0) {
    if (errno == ENOTSUP) return std::vector<std::string>{};
    return std::unexpected(OsError::last());
  }
  buffer.resize(static_cast<size_t>(size));
  return xattr_names_of(buffer);
}

namespace {

constexpr char kDefaultAclAttribute[] = "system.posix_acl_default";

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::expected<std::optional<std::string>, OsError> default_acl_of(int fd) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  const std::string link = fd_link(fd);
  // A list holds a few entries of 8 bytes each; a longer one asks for its size.
  std::string value(256, '\0');
  ssize_t size = ::getxattr(link.c_str(), kDefaultAclAttribute, value.data(), value.size());
  while (size < 0 && errno == ERANGE) {
    size = ::getxattr(link.c_str(), kDefaultAclAttribute, nullptr, 0);
    if (size < 0) break;
    value.assign(static_cast<size_t>(size), '\0');
    size = ::getxattr(link.c_str(), kDefaultAclAttribute, value.data(), value.size());
  }
  if (size < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::string>{};
    return std::unexpected(OsError::last());
  }
  value.resize(static_cast<size_t>(size));
  return std::optional<std::string>{std::move(value)};
}

namespace {

constexpr char kAccessAclAttribute[] = "system.posix_acl_access";

std::expected<void, OsError> set_acl_attribute(int fd, const char* attribute,
                                               const std::optional<std::string>& acl) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  const std::string link = fd_link(fd);
  if (acl) {
    if (::setxattr(link.c_str(), attribute, acl->data(), acl->size(), 0) != 0) {
      return std::unexpected(OsError::last());
    }
    return {};
  }
  if (::removexattr(link.c_str(), attribute) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return std::unexpected(OsError::last());
  }
  return {};
}

}  // namespace

std::expected<void, OsError> set_default_acl(int fd, const std::optional<std::string>& acl) {
  return set_acl_attribute(fd, kDefaultAclAttribute, acl);
}

std::expected<void, OsError> set_access_acl(int fd, const std::optional<std::string>& acl) {
  return set_acl_attribute(fd, kAccessAclAttribute, acl);
}

std::expected<void, OsError> set_permissions(int fd, uint32_t mode) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  const mode_t bits = static_cast<mode_t>(mode & 07777);
  if (::fchmod(fd, bits) == 0) return {};
  if (errno != EBADF) return std::unexpected(OsError::last());
  if (::chmod(fd_link(fd).c_str(), bits) != 0) return std::unexpected(OsError::last());
  return {};
}

std::expected<void, OsError> set_group(int fd, uint32_t gid) {
  if (auto injected = fault_injection::take()) return std::unexpected(std::move(*injected));
  if (::fchownat(fd, "", static_cast<uid_t>(-1), static_cast<gid_t>(gid),
                 AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(OsError::last());
  }
  return {};
}

std::expected<uint32_t, OsError> process_umask() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::last());
  UniqueFd status(fd);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(status.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  constexpr std::string_view kKey = "\nUmask:";
  const size_t at = text.find(kKey);
  if (at == std::string::npos) return std::unexpected(OsError::from_errno(ENOTSUP));
  uint32_t mask = 0;
  bool digits = false;
  for (size_t i = at + kKey.size(); i < text.size() && text[i] != '\n'; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      if (digits) break;
      continue;
    }
    if (c < '0' || c > '7') return std::unexpected(OsError::from_errno(EINVAL));
    mask = mask * 8 + static_cast<uint32_t>(c - '0');
    digits = true;
    if (mask > 0777) return std::unexpected(OsError::from_errno(EINVAL));
  }
  if (!digits) return std::unexpected(OsError::from_errno(EINVAL));
  return mask;
}

size_t open_file_limit() {
  constexpr size_t kNoLimit = 65536;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > kNoLimit) {
    return kNoLimit;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

uint32_t effective_user_id() { return static_cast<uint32_t>(::geteuid()); }

uint32_t effective_group_id() { return static_cast<uint32_t>(::getegid()); }

}  // namespace orvanta::platform
