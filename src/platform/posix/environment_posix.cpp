/*
 * Picks the base folder for application data from APPDATA, then XDG_STATE_HOME, then HOME with
 * ".local/state" appended. Each must be set, absolute and valid UTF-8. An unset HOME falls back to
 * the home folder in the effective user's account entry. Gathering the values is kept apart from
 * choosing among them, so app_data_base(env) can decide from values the caller supplies.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/utf8.h"

namespace orvanta::platform {

namespace {

// Set, absolute and valid UTF-8.
bool usable_absolute(const std::optional<std::string>& value) {
  // The empty check comes first, so indexing [0] only happens on a non-empty string.
  return value && !value->empty() && (*value)[0] == '/' && is_valid_utf8(*value);
}

}  // namespace

std::optional<std::string> environment_value(std::string_view name) {
  // getenv needs a NUL-terminated name, which a string_view does not promise.
  const std::string variable(name);
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> account_home_folder() {
  // sysconf returns -1 when the size is indeterminate, so 1024 bytes is the start then.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. From 1024 it doubles to 1048576 (1 << 20); an ERANGE
    // at that size fails the size test and falls through to nullopt.
    if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // No entry for the id, a lookup error and an empty home folder all give nullopt.
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::string(entry.pw_dir);
  }
}

AppDataEnvironment read_app_data_environment() {
  std::optional<std::string> home = environment_value("HOME");
  if (!home) home = account_home_folder();
  return AppDataEnvironment{environment_value("APPDATA"), environment_value("XDG_STATE_HOME"),
                            std::move(home)};
}

std::optional<std::string> app_data_base(const AppDataEnvironment& env) {
  if (usable_absolute(env.appdata)) return env.appdata;
  if (usable_absolute(env.xdg_state_home)) return env.xdg_state_home;
  if (usable_absolute(env.home)) {
    // HOME "/home/u" gives "/home/u/.local/state".
    return (std::filesystem::path(*env.home) / ".local" / "state").string();
  }
  return std::nullopt;
}

std::optional<std::string> app_data_base() { return app_data_base(read_app_data_environment()); }

}  // namespace orvanta::platform
