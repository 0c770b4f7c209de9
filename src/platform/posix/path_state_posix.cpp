/*
 * Queries file-system items by path on Linux. item_state stats a path, following a final link or
 * not, and turns the result into an ItemState. resolve_final_path opens a path and reads the
 * absolute name the kernel holds for that descriptor under /proc/self/fd. walk_folder_chain
 * descends from the root one name at a time through descriptors and reports where and why the
 * chain stops. Text containing a NUL byte is refused with EINVAL, since the C calls would cut it
 * short at that byte.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/path_state.h"
#include "platform/unique_fd.h"

namespace orvanta::platform {

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

ItemState state_of(const struct stat& st) {
  ItemState state;
  if (S_ISREG(st.st_mode)) {
    state.type = ItemType::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    state.type = ItemType::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    state.type = ItemType::kSymlink;
  } else {
    state.type = ItemType::kOther;
  }
  // A folder reports size 0 whatever st_size holds, and a negative size is also taken as 0.
  state.size = state.type == ItemType::kDirectory || st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  // A time before the epoch leaves modified_ns as ItemState set it. Otherwise seconds and
  // nanoseconds are joined in 128 bits, so 2 s and 500 ns give 2000000500.
  if (st.st_mtim.tv_sec >= 0) {
    state.modified_ns = static_cast<Uint128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                        static_cast<Uint128>(st.st_mtim.tv_nsec);
  }
  return state;
}

}  // namespace

std::expected<ItemState, OsError> item_state(const std::string& path, LinkMode mode) {
  if (has_nul(path)) return std::unexpected(OsError::from_errno(EINVAL));
  struct stat st {};
  // kFollow describes the item a link points to; the other mode describes the link itself, which
  // state_of reports as kSymlink.
  const int rc = mode == LinkMode::kFollow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(OsError::last());
  return state_of(st);
}

std::expected<std::string, OsError> resolve_final_path(const std::string& path) {
  if (has_nul(path)) return std::unexpected(OsError::from_errno(EINVAL));
  // O_PATH opens anything, a FIFO included, without reading or blocking.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return std::unexpected(OsError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OsError::last());
  // Removed since it was opened: the kernel would report the old name with " (deleted)" after it.
  if (st.st_nlink == 0) return std::unexpected(OsError::from_errno(ENOENT));

  // The target of this link is the kernel's current name for the open descriptor.
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  std::string target(256, '\0');
  // readlink cuts a long name short without reporting it, so a result that fills the buffer may be
  // incomplete. The buffer then doubles (256, 512, …) until a read leaves at least one byte spare.
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(OsError::last());
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  // Items without a path of their own get a name that does not start with '/', and those are
  // reported as missing.
  if (target.empty() || target.front() != '/') return std::unexpected(OsError::from_errno(ENOENT));
  return target;
}

// Each element must be one non-empty name without '/'. Every step is made relative to the previous
// folder's descriptor, so renaming a folder higher up cannot redirect later steps. walk.index is
// the element at which the walk stopped and equals the element count on kComplete. walk.error is
// set only for kUnreadable.
ChainWalk walk_folder_chain(std::span<const std::string> elements) {
  ChainWalk walk;
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    walk.stop = ChainStop::kUnreadable;
    walk.error = OsError::last();
    return walk;
  }
  for (size_t i = 0; i < elements.size(); ++i) {
    walk.index = i;
    const std::string& element = elements[i];
    if (element.empty() || has_nul(element) || element.find('/') != std::string::npos) {
      walk.stop = ChainStop::kUnreadable;
      walk.error = OsError::from_errno(EINVAL);
      return walk;
    }
    struct stat st {};
    if (::fstatat(folder.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      // A missing element is an expected answer and carries no error; any other failure keeps its
      // errno.
      walk.stop = error == ENOENT ? ChainStop::kMissing : ChainStop::kUnreadable;
      if (error != ENOENT) walk.error = OsError::from_errno(error);
      return walk;
    }
    if (S_ISLNK(st.st_mode)) {
      walk.stop = ChainStop::kLink;
      return walk;
    }
    if (!S_ISDIR(st.st_mode)) {
      walk.stop = ChainStop::kNotFolder;
      return walk;
    }
    // The last element only needs checking, so it is not opened.
    if (i + 1 == elements.size()) break;
    // O_NOFOLLOW | O_DIRECTORY: if the folder was swapped for a link or a file since fstatat, the
    // open fails instead of passing through it.
    UniqueFd next(::openat(folder.get(), element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      walk.stop = ChainStop::kUnreadable;
      walk.error = OsError::last();
      return walk;
    }
    folder = std::move(next);
  }
  walk.stop = ChainStop::kComplete;
  walk.index = elements.size();
  return walk;
}

}  // namespace orvanta::platform
