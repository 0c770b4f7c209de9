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

#include "platform/fs.h"

namespace orvanta {

// The setgid bit of a mode.
inline constexpr uint32_t kSetGroupBit = 02000;

// The group that a folder with status `folder` hands down: its own where it carries the setgid
// bit; none otherwise (a new item takes the process's own group).
std::optional<uint32_t> handed_down_group(const platform::FileStatus& folder);

// The group an item made in the folder with status `folder` takes: the folder's own where it
// carries the setgid bit, the process's own otherwise.
uint32_t group_made_in(const platform::FileStatus& folder);

// Gives the item behind `fd` (any descriptor; `status` as read through it) the group `group`
// where it has another, and returns the permission bits it should carry: `permissions` (which hold
// no setuid, setgid or sticky bit), plus the setgid bit for a folder that now has that group.
// Without a group, `permissions` as they are.
uint32_t take_handed_down_group(int fd, const platform::FileStatus& status, uint32_t permissions,
                                std::optional<uint32_t> group);

// Makes the folder behind `fd` (`made`, as read through it), one the program has just made, hand
// down what the folder behind `landing_fd` (`landing`, as read through it) hands down, so that
// every item made inside it takes what an item made in `landing` would: `landing`'s group and the
// setgid bit, or the process's own group and no bit (where the user may not give `landing`'s
// group, also the process's own and no bit), and `landing`'s default access list or none. Its
// other permission bits stay, and so does its own access. Fails where it cannot be made so.
std::expected<void, platform::OsError> hand_down_like(int fd, const platform::FileStatus& made,
                                                      int landing_fd,
                                                      const platform::FileStatus& landing);

}  // namespace orvanta
