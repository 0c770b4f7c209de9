/*
 * Creates and opens folders through POSIX descriptors. create_and_open_folder makes every missing
 * component of a path in turn with mode 0700 and then opens the whole path as a directory.
 * open_owned_folder creates a single leaf under a folder that is already open. It keeps that leaf
 * only if it is a real folder owned by the effective user that neither group nor others can write.
 * Both return the descriptor in a UniqueFd, or the errno as an OsError.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/owned_folder.h"

namespace orvanta::platform {

namespace {

constexpr mode_t kPrivateMode = 0700;

// An existing entry counts as made, whatever its type; a non-folder shows up later, when the open
// with O_DIRECTORY fails.
bool make_folder(const char* path) { return ::mkdir(path, kPrivateMode) == 0 || errno == EEXIST; }

}  // namespace

std::expected<UniqueFd, OsError> create_and_open_folder(const std::filesystem::path& path) {
  // An empty path means the current folder, so nothing is created and "." is opened.
  const std::filesystem::path target = path.empty() ? std::filesystem::path(".") : path;
  std::filesystem::path prefix;
  // Components are joined one at a time so that mkdir runs on each prefix: "a/b/c" makes "a",
  // "a/b", then "a/b/c". The root, "." and ".." are only appended.
  for (const std::filesystem::path& component : target) {
    prefix /= component;
    const bool nothing_to_make =
        component.empty() || component == "/" || component == "." || component == "..";
    if (nothing_to_make) continue;
    if (!make_folder(prefix.c_str())) return std::unexpected(OsError::last());
  }
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::last());
  return UniqueFd(fd);
}

std::expected<UniqueFd, OsError> open_owned_folder(const UniqueFd& parent,
                                                   const std::string& leaf) {
  if (::mkdirat(parent.get(), leaf.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
    return std::unexpected(OsError::last());
  }
  // O_NOFOLLOW: a link planted at `leaf` fails with ELOOP instead of being followed.
  UniqueFd folder(
      ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::unexpected(OsError::last());
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return std::unexpected(OsError::last());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(OsError::from_errno(ENOTDIR));
  // The leaf may have existed before this call, so ownership and write bits are checked on the
  // opened descriptor rather than assumed from mkdirat.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(OsError::from_errno(EACCES));
  }
  return folder;
}

}  // namespace orvanta::platform
