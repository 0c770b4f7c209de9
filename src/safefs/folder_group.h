// The group a folder hands down to the items made in it.
//
// On Linux a folder that carries the setgid bit gives every item made in it the folder's group,
// and every folder made in it the bit too: that is how a team shares a folder. The program makes
// its items in a private folder elsewhere and renames them in, and engines set the modes of the
// folders they make, which takes the bit away; so the program hands the group down itself, as the
// kernel would have. An owner may give an item only a group it belongs to: an item whose group it
// may not give keeps its own, and nothing fails for it. Files never get the setgid bit.
// Every function may run on any thread and keeps no state.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/fs.h"

namespace orvanta {

// The setgid bit of a mode.
inline constexpr uint32_t kSetGroupBit = 02000;

// The group that a folder with status `folder` hands down: its own where it carries the setgid
// bit; none otherwise (a new item takes the process's own group).
std::optional<uint32_t> handed_down_group(const platform::FileStatus& folder);

// Gives the item behind `fd` (any descriptor; `status` as read through it) the group `group`
// where it has another, and returns the permission bits it should carry: `permissions` (which hold
// no setuid, setgid or sticky bit), plus the setgid bit for a folder that now has that group.
// Without a group, `permissions` as they are.
uint32_t take_handed_down_group(int fd, const platform::FileStatus& status, uint32_t permissions,
                                std::optional<uint32_t> group);

// Makes the folder behind `fd` (`made`, as read through it), one the program has just made, hand
// down what the folder `landing` hands down, so that every item made inside it takes the group
// an item made in `landing` would: `landing`'s group and the setgid bit, or the process's own
// group and no bit. Its other permission bits stay.
void hand_down_like(int fd, const platform::FileStatus& made, const platform::FileStatus& landing);

}  // namespace orvanta
