// The application-data folder and the process clock.
//
// Application data: every persistent store of the program lives in the folder "Orvanta" of the
// user's application-data folder. On Linux that base is `APPDATA` when it is set, non-empty and
// absolute, else `$XDG_STATE_HOME` when absolute, else `$HOME/.local/state` (HOME absolute), and
// "." only when none of them is usable; a value that is not valid UTF-8 is not usable. Paths are
// computed afresh on every call, so a change of the environment is seen by later calls.
//
// Process clock: one monotonic origin per process, created on first use (also when several threads
// get there at once) and named by `clock_domain`, "clock-" followed by the Unix time of creation
// in nanoseconds in lower-case hexadecimal, so timings of different processes can be told apart.
#pragma once

#include <chrono>
#include <cstdint>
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

// The environment values the base folder is chosen from (nothing = not set).
struct AppDataEnvironment {
  std::optional<std::string> appdata;
  std::optional<std::string> xdg_state_home;
  std::optional<std::string> home;
};

// The current process environment.
AppDataEnvironment read_app_data_environment();

// The base folder chosen from `env` by the order above, or nothing when none is usable.
std::optional<std::string> app_data_base(const AppDataEnvironment& env);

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

// ---- Process clock -----------------------------------------------------------------------------

// "clock-" and seconds * 1e9 + nanoseconds as an unsigned 128-bit number in lower-case hex without
// leading zeros; a time before 1970 (negative seconds) gives "clock-0".
std::string clock_domain_for(int64_t unix_seconds, uint32_t nanoseconds);

class ProcessClock {
 public:
  // The process-wide clock, created on first use.
  static const ProcessClock& instance();

  ProcessClock(std::string clock_domain, std::chrono::steady_clock::time_point origin)
      : clock_domain_(std::move(clock_domain)), origin_(origin) {}

  const std::string& clock_domain() const { return clock_domain_; }
  // Milliseconds since the origin: (whole seconds + nanoseconds / 1e9) * 1000. Never decreases.
  double now_ms() const;

 private:
  std::string clock_domain_;
  std::chrono::steady_clock::time_point origin_;
};

// Shorthands for the process-wide clock.
std::string process_clock_domain();
double process_now_ms();

}  // namespace orvanta
