#include "safefs/rename_rights.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace orvanta {

namespace {

using platform::FileStatus;
using platform::UniqueFd;

constexpr uint32_t kGroupOrOthersWrite = 0022;
constexpr uint32_t kSticky = 01000;

// Whether nobody but `user` and root may rename or replace a name in the folder `fd`: it is a
// folder of root's or the user's that lends write to neither its group nor others, or carries the
// sticky bit, which leaves each name in it to the name's owner, the folder's and root; and its
// volume checks that itself.
bool keeps_names_to(int fd, const FileStatus& status, uint32_t user) {
  if (!status.is_directory() || (status.uid != 0 && status.uid != user)) return false;
  const uint32_t mode = status.permissions();
  if ((mode & kGroupOrOthersWrite) != 0 && (mode & kSticky) == 0) return false;
  return platform::is_local_volume_with_own_modes(fd);
}

// The status of the folder `fd`, if it keeps its names to `user` (keeps_names_to).
std::optional<FileStatus> kept_folder(int fd, uint32_t user) {
  const auto status = platform::stat_fd(fd);
  if (!status || !keeps_names_to(fd, *status, user)) return std::nullopt;
  return *status;
}

}  // namespace

bool only_user_renames_along(const StagingArea& area) {
  if (!area.hold || area.hold->items_holder || area.hold->name.empty()) return false;
  const StagingHold& hold = *area.hold;
  const std::filesystem::path parent = area.path.parent_path();
  if (!parent.is_absolute() || area.path.filename() != hold.name) return false;
  const uint32_t user = platform::effective_user_id();

  auto folder = platform::open_path("/");
  if (!folder) return false;
  std::optional<FileStatus> status = kept_folder(folder->get(), user);
  for (const auto& part : parent.relative_path()) {
    if (!status) return false;
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing or doubled '/'
    if (name == "." || name == "..") return false;
    auto next = platform::open_path_at(folder->get(), name);
    if (!next) return false;
    folder = std::move(*next);
    status = kept_folder(folder->get(), user);
  }
  if (!status) return false;
  // The walk must end at the folder the private folder was made in, and its name there must lead
  // to the folder made.
  const auto made_in = platform::stat_fd(hold.parent.get());
  if (!made_in || !made_in->same_inode(*status)) return false;
  const auto named = platform::stat_at(folder->get(), hold.name, platform::Symlinks::kNoFollow);
  const std::optional<FileStatus> held = kept_folder(hold.folder.get(), user);
  return named && held && named->same_inode(*held);
}

}  // namespace orvanta
