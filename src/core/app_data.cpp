/*
 * Builds the paths of the program's stores under the "Orvanta" folder of the application-data
 * base, and opens that folder. Each call reads the base afresh from platform::app_data_base, so a
 * changed environment is picked up.
 */
#include "core/app_data.h"

#include "platform/environment.h"
#include "platform/private_files.h"

namespace orvanta {

// For example, a base of "/base" with name "settings.json" gives "/base/Orvanta/settings.json".
std::filesystem::path app_data_path_for(std::optional<std::string_view> appdata,
                                        std::string_view name) {
  std::filesystem::path path(appdata ? std::string(*appdata) : std::string("."));
  path /= std::string(kAppDataFolderName);
  path /= std::string(name);
  return path;
}

std::filesystem::path app_data_path(std::string_view name) {
  const std::optional<std::string> base = platform::app_data_base();
  // The string_view points into `base`, which stays alive until app_data_path_for returns.
  return app_data_path_for(base ? std::optional<std::string_view>(*base) : std::nullopt, name);
}

std::expected<AppDataFolder, platform::OsError> open_app_data_folder() {
  const std::optional<std::string> base = platform::app_data_base();
  // This repeats the "." fallback of app_data_path_for rather than calling it, so a change to the
  // path rule has to be made in both places.
  std::filesystem::path path(base.value_or("."));
  path /= std::string(kAppDataFolderName);
  auto folder = platform::open_checked_dir(path.string(), platform::MissingDir::kCreate);
  if (!folder) return std::unexpected(folder.error());
  return AppDataFolder{std::move(path), *std::move(folder)};
}

}  // namespace orvanta
