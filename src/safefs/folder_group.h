// What a folder hands down to the items made in it: its group, and its default access list.
//
// On Linux a folder that carries the setgid bit gives every item made in it the folder's group,
// and every folder made in it the bit too; a folder with a default access list gives every item
// made in it that list. That is how a team shares a folder. The program makes its items in a
// private folder elsewhere and renames them in, and engines set the modes of the folders they
// make, which takes the bit away; so the program hands the group down itself, as the kernel would
// have, and makes its private folder hand down the access list. An owner may give an item only a
// group it belongs to: an item whose group it may not give keeps its own, and nothing fails for
// it. Files never get the setgid bit.
// Every function may run on any thread and keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/fs.h"

namespace orvanta {

// The setgid bit of a mode.
inline constexpr uint32_t kSetGroupBit = 02000;

// What a folder hands down to the items made in it. The program reads it once, where it makes the
// folder: an engine may later give the folder the modes of an archive's own entry for it ("./"),
// which must not change what the items brought in take.
struct HandDown {
  // Its group, where it carries the setgid bit.
  std::optional<uint32_t> group;
  // Its default access list, as platform::default_acl_of reads it.
  std::optional<std::string> default_acl;

  bool operator==(const HandDown&) const = default;
};

// What the folder behind `fd` (`status`, as read through it) hands down.
std::expected<HandDown, platform::OsError> hand_down_of(int fd, const platform::FileStatus& status);

// The group that a folder with status `folder` hands down: its own where it carries the setgid
// bit; none otherwise (a new item takes the process's own group).
std::optional<uint32_t> handed_down_group(const platform::FileStatus& folder);

// The group an item made in the folder with status `folder` takes: the folder's own where it
// carries the setgid bit, the process's own otherwise.
uint32_t group_made_in(const platform::FileStatus& folder);
// The same for a folder that hands down `handed_down`.
uint32_t group_made_under(const HandDown& handed_down);

// The permission bits (of 0777) an item made where `handed_down` holds may carry: those the umask
// `umask` leaves, as a program that makes the item takes them away from the mode it asks for, then
// bounded as the kernel bounds a new item's, by the default access list's owner, mask (its owning
// group's entry where it has no mask) and other entries, where there is a list.
uint32_t permissions_made_under(const HandDown& handed_down, uint32_t umask);
// The same with the process's umask (077 where it cannot be read, so that nothing becomes more
// open than it was).
uint32_t permissions_made_under(const HandDown& handed_down);

// The access list that an item with the permission bits `permissions` takes when it is made in a
// folder with the default access list `default_acl`: the list with its owner, mask (or owning
// group) and other entries bounded by those bits, as the kernel gives it. None without a list.
std::optional<std::string> access_acl_made_under(const std::optional<std::string>& default_acl,
                                                 uint32_t permissions);

// Gives the item behind `fd` (any descriptor; `status` as read through it) the group `group`
// where it has another, and returns the permission bits it should carry: `permissions` (which hold
// no setuid, setgid or sticky bit), plus the setgid bit for a folder that now has that group.
// Without a group, `permissions` as they are. An item whose group the user may not give (EPERM:
// not a member) keeps its own; any other failure is returned.
std::expected<uint32_t, platform::OsError> take_handed_down_group(
    int fd, const platform::FileStatus& status, uint32_t permissions,
    std::optional<uint32_t> group);

// Makes the folder behind `fd` (`made`, as read through it), one the program has just made, hand
// down what the folder behind `landing_fd` (`landing`, as read through it) hands down, so that
// every item made inside it takes what an item made in `landing` would: `landing`'s group and the
// setgid bit, or the process's own group and no bit (where the user may not give `landing`'s
// group, also the process's own and no bit), and `landing`'s default access list or none. Its
// other permission bits stay, and so does its own access. Returns what the folder now hands down;
// fails where it cannot be made so.
std::expected<HandDown, platform::OsError> hand_down_like(int fd, const platform::FileStatus& made,
                                                          int landing_fd,
                                                          const platform::FileStatus& landing);

// Gives the private folder behind `fd` (`status`, as read through it), made to hand down
// `handed_down`, back what an engine may have taken from it since (7zz gives its output folder the
// modes of an archive's own "./" entry): owner-only access, and the group, setgid bit and default
// access list it hands down. Writes only what differs.
std::expected<void, platform::OsError> restore_hand_down(int fd, const platform::FileStatus& status,
                                                         const HandDown& handed_down);

}  // namespace orvanta
