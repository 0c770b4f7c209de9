// Folders the program keeps for itself among the user's folders (the application-data folder).
//
// The stores of the program (receipt log, timing snapshots) live in one folder of the user's. It
// is created private (mode 0700) and is accepted only when it is a real folder, not a symbolic
// link, owned by the effective user and not writable by anyone else, so no other local user can
// plant or swap the files in it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace orvanta::platform {

// Opens the folder at `path` ("." when empty), first creating it and every missing folder above
// it with mode 0700. Existing folders are left as they are, and links on the way are followed:
// the user may have linked a folder of his own there.
std::expected<UniqueFd, OsError> create_and_open_folder(const std::filesystem::path& path);

// Opens the folder `leaf` inside the open folder `parent`, creating it with mode 0700 when it is
// missing. Refuses a symbolic link at `leaf` (ELOOP), an item that is not a folder (ENOTDIR), and
// a folder owned by another user or writable by group or others (EACCES).
std::expected<UniqueFd, OsError> open_owned_folder(const UniqueFd& parent, const std::string& leaf);

}  // namespace orvanta::platform
