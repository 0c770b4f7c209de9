#include "safefs/folder_group.h"

namespace orvanta {

std::optional<uint32_t> handed_down_group(const platform::FileStatus& folder) {
  if (!folder.is_directory() || (folder.permissions() & kSetGroupBit) == 0) return std::nullopt;
  return folder.gid;
}

uint32_t take_handed_down_group(int fd, const platform::FileStatus& status, uint32_t permissions,
                                std::optional<uint32_t> group) {
  if (!group) return permissions;
  // Refused where the user is not a member of the group: the item keeps its own.
  if (status.gid != *group && !platform::set_group(fd, *group)) return permissions;
  return status.is_directory() ? permissions | kSetGroupBit : permissions;
}

void hand_down_like(int fd, const platform::FileStatus& made, const platform::FileStatus& landing) {
  const uint32_t own = made.permissions() & ~kSetGroupBit;
  const uint32_t wanted = take_handed_down_group(fd, made, own, handed_down_group(landing));
  // The folder is ours: a mode that cannot be set leaves its items the group they are made with.
  if (wanted != made.permissions()) (void)platform::set_permissions(fd, wanted);
}

}  // namespace orvanta
