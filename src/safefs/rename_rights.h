// Who may rename along the path of a private folder: whether nobody but the user and root may.
//
// A private folder is the user's alone, but the folders above it need not be: in a team folder
// without the sticky bit, or in a sticky folder a teammate owns, another may rename the private
// folder away and put anything under its name, and a process told the folder by its path would
// then follow whatever stands there. Where nobody but the user and root may rename anything along
// the path, the path leads to the folder made for as long as the user leaves it so, and telling it
// by its path is as safe as handing down its descriptor.
#pragma once

#include "safefs/staging_area.h"

namespace orvanta {

// Whether nobody but the effective user and root may rename anything along `area`'s path, and that
// path still leads to the folder held. Decided from the folders held and a walk from "/" that
// holds each folder on the way and looks up the next name in it without following a link: every
// folder from "/" down to the one the private folder was made in, and the private folder itself,
// must be a folder (a symbolic link anywhere means no), owned by root or the user, lending write
// to neither its group nor others or carrying the sticky bit (an access list that grants write
// shows in the group bits), on a local volume whose modes are its own
// (platform::is_local_volume_with_own_modes: FUSE, network and overlay mounts are not); the walk
// must end at the held folder the private folder was made in, and the private folder's name there
// must lead to the held private folder. A path that is not absolute or names "." or "..", an area
// without a hold, whose `items` lies elsewhere than in the private folder, and any call that
// fails, mean no. Keeps nothing open.
bool only_user_renames_along(const StagingArea& area);

}  // namespace orvanta
