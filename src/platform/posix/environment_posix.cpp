#include <cstdlib>
#include <filesystem>

#include "platform/environment.h"
#include "platform/utf8.h"

namespace orvanta::platform {

namespace {

// Set, absolute and valid UTF-8.
bool usable_absolute(const std::optional<std::string>& value) {
  return value && !value->empty() && (*value)[0] == '/' && is_valid_utf8(*value);
}

}  // namespace

std::optional<std::string> environment_value(std::string_view name) {
  const std::string variable(name);
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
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

std::optional<std::string> app_data_base() { return app_data_base(read_app_data_environment()); }

}  // namespace orvanta::platform
