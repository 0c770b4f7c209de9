#include "safefs/folder_group.h"

#include <cerrno>

namespace orvanta {

std::optional<uint32_t> handed_down_group(const platform::FileStatus& folder) {
  if (!folder.is_directory() || (folder.permissions() & kSetGroupBit) == 0) return std::nullopt;
  return folder.gid;
}

uint32_t group_made_in(const platform::FileStatus& folder) {
  return handed_down_group(folder).value_or(platform::effective_group_id());
}

uint32_t take_handed_down_group(int fd, const platform::FileStatus& status, uint32_t permissions,
                                std::optional<uint32_t> group) {
  if (!group) return permissions;
  // Refused where the user is not a member of the group: the item keeps its own.
  if (status.gid != *group && !platform::set_group(fd, *group)) return permissions;
  return status.is_directory() ? permissions | kSetGroupBit : permissions;
}

std::expected<void, platform::OsError> hand_down_like(int fd, const platform::FileStatus& made,
                                                      int landing_fd,
                                                      const platform::FileStatus& landing) {
  // Written only where it differs: a folder made in one with a list took that list.
  const auto acl = platform::default_acl_of(landing_fd);
  if (!acl) return std::unexpected(acl.error());
  const auto own_acl = platform::default_acl_of(fd);
  if (!own_acl) return std::unexpected(own_acl.error());
  if (*own_acl != *acl) {
    if (auto given = platform::set_default_acl(fd, *acl); !given) return given;
  }

  uint32_t wanted = made.permissions() & ~kSetGroupBit;
  if (const std::optional<uint32_t> group = handed_down_group(landing)) {
    const auto taken = made.gid == *group ? std::expected<void, platform::OsError>{}
                                          : platform::set_group(fd, *group);
    if (taken) {
      wanted |= kSetGroupBit;
    } else if (taken.error().errno_value() != EPERM) {
      // EPERM: not a member of the group, so items made inside keep the user's own.
      return std::unexpected(taken.error());
    }
  }
  if (wanted == made.permissions()) return {};
  return platform::set_permissions(fd, wanted);
}

}  // namespace orvanta
