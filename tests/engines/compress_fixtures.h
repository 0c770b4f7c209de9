// What the compress tests share: the real 7zz runner of the compress roads, and small helpers.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/compress_output.h"
#include "engines/compress_run.h"

// posix_spawn is handed this process's environment, so the spawned program sees the same variables
// as the test.
extern char** environ;

namespace orvanta::testing {

namespace fs = std::filesystem;

inline constexpr const char* k7zz = "/usr/bin/7zz";

// Runs a program quietly; its exit code, or -1.
inline int run_program(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  // The pointers point into the by-value `arguments`, which outlives the spawn and the wait;
  // data() gives the writable char* that argv needs.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout and stderr go to /dev/null; stdin is still inherited from the test.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so the first argument must be a full path such as k7zz.
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  // A failed wait and a death by signal both give -1, the same as a failed start: a 7zz killed by
  // SIGKILL yields -1, not 137.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The compress roads' real 7zz runner.
inline std::expected<SevenZipCompressRunResult, EngineFailure> run_7zz(
    const fs::path& program, const CompressArgs& args, const platform::SecretBuffer* password,
    const std::vector<fs::path>& reserve, const ProgressCallback& progress, const FinishStep& finish) {
  // Forwards everything unchanged; tests pass this function to compress_archive as its runner.
  return run_sevenzip_compress(program, args, password, reserve, progress, finish);
}

inline std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Only direct entries are listed, hidden ".reserve" names included. They are sorted so
  // comparisons against expected lists do not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvanta::testing
