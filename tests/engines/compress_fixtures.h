// What the compress tests share: 7zz run as the compress roads expect, and small helpers.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_common/active_child.h"
#include "engines/compress_output.h"

extern char** environ;

namespace orvanta::testing {

namespace fs = std::filesystem;

inline constexpr const char* k7zz = "/usr/bin/7zz";

// Runs a program quietly; its exit code, or -1.
inline int run_program(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// 7zz run as the compress roads expect: the output reserved, the finishing step called before the
// reservation is released, exit codes 0 and 1 success.
inline std::expected<SevenZipCompressRunResult, std::string> run_7zz(
    const fs::path& program, const CompressArgs& args, const platform::SecretBuffer* password,
    const std::vector<fs::path>& reserve, const ProgressCallback&, const FinishStep& finish) {
  auto guard = acquire_reservation(reserve);
  if (!guard) return std::unexpected(guard.error());
  std::vector<std::string> argv = {program.string(), "-y"};
  for (const std::string& arg : args) {
    // A test may put the password on the command line; the program never does.
    argv.push_back(arg == kPasswordSwitchPlaceholder && password != nullptr
                       ? "-p" + std::string(password->text())
                       : arg);
  }
  const int code = run_program(argv);
  finish(code < 0 || code >= 2);
  drop_reservation_guard(*guard);
  if (code < 0 || code >= 2) return std::unexpected(std::string("Orvanta: 7zz failed [QV:ERR_ENGINE_FAILED]"));
  return SevenZipCompressRunResult{code};
}

inline std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvanta::testing
