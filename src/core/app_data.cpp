#include "core/app_data.h"

#include <cstdlib>

#include "json/utf8.h"
#include "platform/private_files.h"

namespace orvanta {

namespace {

__extension__ typedef unsigned __int128 Uint128;

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Set, absolute and valid UTF-8. Environment values are bytes here; a path that is not valid
// UTF-8 could not be shown or stored as text, so such a value counts as unset.
bool usable_absolute(const std::optional<std::string>& value) {
  return value && !value->empty() && (*value)[0] == '/' && json::is_valid_utf8(*value);
}

}  // namespace

std::filesystem::path app_data_path_for(std::optional<std::string_view> appdata,
                                        std::string_view name) {
  std::filesystem::path path(appdata ? std::string(*appdata) : std::string("."));
  path /= std::string(kAppDataFolderName);
  path /= std::string(name);
  return path;
}

AppDataEnvironment read_app_data_environment() {
  return AppDataEnvironment{environment_value("APPDATA"), environment_value("XDG_STATE_HOME"),
                            environment_value("HOME")};
}

std::optional<std::string> app_data_base(const AppDataEnvironment& env) {
  if (usable_absolute(env.appdata)) return env.appdata;
  if (usable_absolute(env.xdg_state_home)) return env.xdg_state_home;
  if (usable_absolute(env.home)) {
    return (std::filesystem::path(*env.home) / ".local" / "state").string();
  }
  return std::nullopt;
}

std::filesystem::path app_data_path(std::string_view name) {
  const std::optional<std::string> base = app_data_base(read_app_data_environment());
  return app_data_path_for(base ? std::optional<std::string_view>(*base) : std::nullopt, name);
}

std::expected<AppDataFolder, platform::OsError> open_app_data_folder() {
  const std::optional<std::string> base = app_data_base(read_app_data_environment());
  std::filesystem::path path(base.value_or("."));
  path /= std::string(kAppDataFolderName);
  auto folder = platform::open_checked_dir(path.string(), /*create=*/true);
  if (!folder) return std::unexpected(folder.error());
  return AppDataFolder{std::move(path), *std::move(folder)};
}

std::string clock_domain_for(int64_t unix_seconds, uint32_t nanoseconds) {
  if (unix_seconds < 0) return "clock-0";
  Uint128 nanos = static_cast<Uint128>(static_cast<uint64_t>(unix_seconds)) * 1'000'000'000u +
                  nanoseconds;
  if (nanos == 0) return "clock-0";
  std::string digits;
  while (nanos != 0) {
    digits.insert(digits.begin(), "0123456789abcdef"[static_cast<unsigned>(nanos & 0xF)]);
    nanos >>= 4;
  }
  return "clock-" + digits;
}

const ProcessClock& ProcessClock::instance() {
  // A function-local static is initialised exactly once, also under concurrent first use.
  static const ProcessClock clock = [] {
    using namespace std::chrono;
    const nanoseconds wall = system_clock::now().time_since_epoch();
    const seconds whole = floor<seconds>(wall);
    const auto fraction = static_cast<uint32_t>((wall - whole).count());
    std::string domain = clock_domain_for(whole.count(), fraction);
    // The origin is read after the wall clock.
    return ProcessClock(std::move(domain), steady_clock::now());
  }();
  return clock;
}

double ProcessClock::now_ms() const {
  using namespace std::chrono;
  const nanoseconds elapsed = steady_clock::now() - origin_;
  const seconds whole = floor<seconds>(elapsed);
  const auto fraction = (elapsed - whole).count();
  return (static_cast<double>(whole.count()) + static_cast<double>(fraction) / 1e9) * 1000.0;
}

std::string process_clock_domain() { return ProcessClock::instance().clock_domain(); }

double process_now_ms() { return ProcessClock::instance().now_ms(); }

}  // namespace orvanta
