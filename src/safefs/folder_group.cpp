#include "safefs/folder_group.h"

#include <cerrno>
#include <cstddef>
#include <utility>

namespace orvanta {

namespace {

// The kernel's form of an access list: a 4-byte version, then entries of a 2-byte tag, 2-byte
// permissions and 4-byte id, every number little-endian.
constexpr size_t kAclHeaderSize = 4;
constexpr size_t kAclEntrySize = 8;
constexpr uint16_t kAclUserObj = 0x01;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclOther = 0x20;

// The umask taken where the process's cannot be read: it keeps items private.
constexpr uint32_t kPrivateUmask = 077;

bool well_formed(const std::string& acl) {
  return acl.size() >= kAclHeaderSize && (acl.size() - kAclHeaderSize) % kAclEntrySize == 0;
}

uint16_t tag_at(const std::string& acl, size_t entry) {
  const size_t at = kAclHeaderSize + entry * kAclEntrySize;
  return static_cast<uint16_t>(static_cast<unsigned char>(acl[at]) |
                               static_cast<unsigned char>(acl[at + 1]) << 8);
}

uint32_t perm_at(const std::string& acl, size_t entry) {
  return static_cast<unsigned char>(acl[kAclHeaderSize + entry * kAclEntrySize + 2]) & 07u;
}

void set_perm_at(std::string& acl, size_t entry, uint32_t perm) {
  const size_t at = kAclHeaderSize + entry * kAclEntrySize + 2;
  acl[at] = static_cast<char>(perm & 07u);
  acl[at + 1] = 0;
}

size_t entries_of(const std::string& acl) { return (acl.size() - kAclHeaderSize) / kAclEntrySize; }

bool has_mask(const std::string& acl) {
  for (size_t k = 0; k < entries_of(acl); ++k) {
    if (tag_at(acl, k) == kAclMask) return true;
  }
  return false;
}

// Which three bits of a mode (as a shift) bound the entry `tag`; none for a named entry, which
// only the mask bounds. The owning group's entry stands for the group bits where there is no mask.
std::optional<unsigned> bounding_shift(uint16_t tag, bool masked) {
  if (tag == kAclUserObj) return 6;
  if (tag == kAclMask || (tag == kAclGroupObj && !masked)) return 3;
  if (tag == kAclOther) return 0;
  return std::nullopt;
}

// Gives the folder behind `fd` the default access list `acl` (none: takes its own away), written
// only where its own differs: a folder made in one with a list took that list.
std::expected<void, platform::OsError> give_default_acl(int fd,
                                                        const std::optional<std::string>& acl) {
  const auto own = platform::default_acl_of(fd);
  if (!own) return std::unexpected(own.error());
  if (*own == acl) return {};
  return platform::set_default_acl(fd, acl);
}

}  // namespace

std::expected<HandDown, platform::OsError> hand_down_of(int fd,
                                                        const platform::FileStatus& status) {
  auto acl = platform::default_acl_of(fd);
  if (!acl) return std::unexpected(acl.error());
  return HandDown{handed_down_group(status), std::move(*acl)};
}

std::optional<uint32_t> handed_down_group(const platform::FileStatus& folder) {
  if (!folder.is_directory() || (folder.permissions() & kSetGroupBit) == 0) return std::nullopt;
  return folder.gid;
}

uint32_t group_made_in(const platform::FileStatus& folder) {
  return handed_down_group(folder).value_or(platform::effective_group_id());
}

uint32_t group_made_under(const HandDown& handed_down) {
  return handed_down.group.value_or(platform::effective_group_id());
}

uint32_t permissions_made_under(const HandDown& handed_down, uint32_t umask) {
  // The umask always applies: whoever makes the item (bsdtar, 7zz, our codecs) takes it from the
  // mode asked for, and the kernel then bounds what is left by the list, where there is one.
  uint32_t allowed = 0777 & ~umask;
  if (!handed_down.default_acl || !well_formed(*handed_down.default_acl)) return allowed;
  // A list with no entry for some class leaves that class's bits as they come.
  const std::string& acl = *handed_down.default_acl;
  const bool masked = has_mask(acl);
  for (size_t k = 0; k < entries_of(acl); ++k) {
    if (const auto shift = bounding_shift(tag_at(acl, k), masked)) {
      allowed &= ~(07u << *shift) | (perm_at(acl, k) << *shift);
    }
  }
  return allowed;
}

uint32_t permissions_made_under(const HandDown& handed_down) {
  return permissions_made_under(handed_down, platform::process_umask().value_or(kPrivateUmask));
}

std::optional<std::string> access_acl_made_under(const std::optional<std::string>& default_acl,
                                                 uint32_t permissions) {
  if (!default_acl || !well_formed(*default_acl)) return std::nullopt;
  std::string acl = *default_acl;
  const bool masked = has_mask(acl);
  for (size_t k = 0; k < entries_of(acl); ++k) {
    if (const auto shift = bounding_shift(tag_at(acl, k), masked)) {
      set_perm_at(acl, k, perm_at(acl, k) & (permissions >> *shift));
    }
  }
  return acl;
}

std::expected<uint32_t, platform::OsError> take_handed_down_group(
    int fd, const platform::FileStatus& status, uint32_t permissions,
    std::optional<uint32_t> group) {
  if (!group) return permissions;
  if (status.gid != *group) {
    if (auto given = platform::set_group(fd, *group); !given) {
      // Refused where the user is not a member of the group: the item keeps its own.
      if (given.error().errno_value() == EPERM) return permissions;
      return std::unexpected(given.error());
    }
  }
  return status.is_directory() ? permissions | kSetGroupBit : permissions;
}

std::expected<HandDown, platform::OsError> hand_down_like(int fd, const platform::FileStatus& made,
                                                          int landing_fd,
                                                          const platform::FileStatus& landing) {
  auto acl = platform::default_acl_of(landing_fd);
  if (!acl) return std::unexpected(acl.error());
  if (auto given = give_default_acl(fd, *acl); !given) return std::unexpected(given.error());
  HandDown handed_down{std::nullopt, std::move(*acl)};

  uint32_t wanted = made.permissions() & ~kSetGroupBit;
  if (const std::optional<uint32_t> group = handed_down_group(landing)) {
    const auto taken = made.gid == *group ? std::expected<void, platform::OsError>{}
                                          : platform::set_group(fd, *group);
    if (taken) {
      wanted |= kSetGroupBit;
      handed_down.group = *group;
    } else if (taken.error().errno_value() != EPERM) {
      // EPERM: not a member of the group, so items made inside keep the user's own.
      return std::unexpected(taken.error());
    }
  }
  if (wanted != made.permissions()) {
    if (auto set = platform::set_permissions(fd, wanted); !set) return std::unexpected(set.error());
  }
  return handed_down;
}

std::expected<void, platform::OsError> restore_hand_down(int fd, const platform::FileStatus& status,
                                                         const HandDown& handed_down) {
  if (handed_down.group && status.gid != *handed_down.group) {
    if (auto given = platform::set_group(fd, *handed_down.group); !given) return given;
  }
  if (auto given = give_default_acl(fd, handed_down.default_acl); !given) return given;
  const uint32_t wanted = 0700 | (handed_down.group ? kSetGroupBit : 0);
  if (status.permissions() == wanted) return {};
  return platform::set_permissions(fd, wanted);
}

}  // namespace orvanta
