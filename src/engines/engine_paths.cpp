/*
 * Locates the external engine programs: an engine is taken beside the running executable when an
 * executable file is there, else from the fixed folder. engine_path derives that folder from
 * own_executable_path and fails only when the folder is unknown and the fixed path is not an
 * executable file.
 */
#include "engines/engine_paths.h"

#include "orvan/archive_common.h"
#include "platform/child_process.h"

namespace orvanta {
namespace {

std::string joined(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // Exactly one '/' separates folder and name, even when the folder already ends with one, such as
  // "/".
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

std::expected<std::string, FailureRecord> engine_path(std::string_view name) {
  std::optional<std::string> own_folder;
  if (auto own = platform::own_executable_path()) {
    if (const size_t slash = own->rfind('/'); slash != std::string::npos) {
      // A slash at index 0 keeps "/" as the folder: "/prog" gives "/", while "/opt/a/prog" gives
      // "/opt/a".
      own_folder = own->substr(0, slash == 0 ? 1 : slash);
    }
  }
  std::string path = engine_path_in(own_folder, name);
  if (!own_folder && !platform::is_executable_file(path)) {
    return std::unexpected(
        builtin_failure(kEngineUnavailableCode, FailureCategory::kEngine, true));
  }
  return path;
}

}  // namespace

std::string engine_path_in(std::optional<std::string_view> own_folder, std::string_view name) {
  if (own_folder) {
    std::string beside = joined(*own_folder, name);
    if (platform::is_executable_file(beside)) return beside;
  }
  return joined(platform::kEngineFixedFolder, name);
}

std::expected<std::string, FailureRecord> engine_path_7z() {
  return engine_path(platform::kEngine7zName);
}

}  // namespace orvanta
