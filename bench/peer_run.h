// What the benchmarks that time a peer program in the same run share: starting the peer, timing
// it, and the median of the rounds.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kBsdtar = "/usr/bin/bsdtar";

[[noreturn]] inline void fail(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the program (an absolute path) and waits; any failure ends the benchmark.
inline void run_command(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    fail("bench", "cannot start " + arguments[0]);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("bench", arguments[0] + " failed");
  }
}

struct QuietRun {
  double wall = 0;  // seconds
  double cpu = 0;   // user and system seconds of the program and the children it waited for
};

// Runs the program (an absolute path) with its three standard streams on /dev/null, in a session
// of its own as the 7zz runner starts its children (a new session is also a scheduling group of
// its own, which on a busy machine changes the figures by itself), and times it. An exit code
// above `worst_success` ends the benchmark. `envp`: the program's environment (this process's by
// default).
inline QuietRun run_quiet(const std::vector<std::string>& arguments, int worst_success,
                          char* const* envp = environ) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp) != 0) {
    fail("bench", "cannot start " + arguments[0]);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) > worst_success) {
    fail("bench", arguments[0] + " failed");
  }
  const double seconds = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return QuietRun{seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime)};
}

// `bsdtar -xf archive -C out` into a new, empty folder.
inline double time_bsdtar(const std::filesystem::path& archive, const std::filesystem::path& out) {
  std::filesystem::create_directory(out);
  const auto start = Clock::now();
  run_command({kBsdtar, "-xf", archive.string(), "-C", out.string()});
  return seconds_since(start);
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace bench
