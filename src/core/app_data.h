// The application-data folder.
//
// Every persistent store of the program lives in the folder "Orvanta" of the user's
// application-data folder, whose base the environment gives (platform/environment.h), and "."
// only when it gives none. Paths are computed afresh on every call, so a change of the environment
// is seen by later calls.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace orvanta {

inline constexpr std::string_view kAppDataFolderName = "Orvanta";

// The path rule itself: `appdata` (nothing when unset), then "Orvanta", then `name`. A set value
// is used unaltered, an empty one included (giving the relative "Orvanta/<name>"); an unset one
// stands as ".". Creates nothing and cannot fail.
std::filesystem::path app_data_path_for(std::optional<std::string_view> appdata,
                                        std::string_view name);

// app_data_path_for(app_data_base(environment), name): where a store named `name` lives
// ("receipts", "settings.json").
std::filesystem::path app_data_path(std::string_view name);

// The folder "Orvanta" itself, open; the stores create their own folders inside it. Missing
// folders up to and including "Orvanta" are created with mode 0700. "Orvanta" is refused when it
// is a symbolic link (never followed: ENOTDIR or ELOOP), not a folder, owned by another user or
// writable by group or others (EPERM): platform::open_checked_dir.
struct AppDataFolder {
  std::filesystem::path path;
  platform::UniqueFd fd;
};
std::expected<AppDataFolder, platform::OsError> open_app_data_folder();

}  // namespace orvanta
