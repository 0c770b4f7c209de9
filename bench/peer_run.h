// What the benchmarks that time a peer program in the same run share: starting the peer, timing
// it, and the median of the rounds.
#pragma once

#include <spawn.h>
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
