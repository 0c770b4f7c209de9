// The process environment: the one place the program reads it.
//
// Application data: the base of the program's "Orvanta" folder is `APPDATA` when it is set,
// non-empty and absolute, else `$XDG_STATE_HOME` when absolute, else `$HOME/.local/state` (HOME
// absolute; an unset HOME is the account's home folder in the password database); none when none
// of them is usable. A value that is not valid UTF-8 is not usable: such a path could not be shown
// or stored as text. The environment is read afresh on every call, so a change of it is seen by
// later calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvanta::platform {

// The value of an environment variable; nothing when it is not set.
std::optional<std::string> environment_value(std::string_view name);

// The environment values the base folder is chosen from (nothing = not set).
struct AppDataEnvironment {
  std::optional<std::string> appdata;
  std::optional<std::string> xdg_state_home;
  std::optional<std::string> home;
};

// The home folder of the effective user's account in the password database (getpwuid_r); nothing
// when the account has no entry or the entry names no folder.
std::optional<std::string> account_home_folder();

// The current process environment; `home` is account_home_folder() when HOME is not set, so that
// an unset HOME never puts the folder into the current one.
AppDataEnvironment read_app_data_environment();

// The base folder chosen from `env` by the order above, or nothing when none is usable.
std::optional<std::string> app_data_base(const AppDataEnvironment& env);
// The base folder chosen from the current process environment.
std::optional<std::string> app_data_base();

}  // namespace orvanta::platform
