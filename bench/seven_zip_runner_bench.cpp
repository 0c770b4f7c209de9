// The 7zz runner's own cost: starting the child in its job, the pipes, reading and parsing its
// output line by line, the reservation, against the same 7zz command started directly
// (posix_spawn in a session of its own, output to /dev/null), measured in the same run, round after round and alternating,
// so that both see the same machine. Goal: within 5 %.
//
//   (a) "t" of a 7z archive of 400 small files and 4 MiB of random data (no writes);
//   (b) "x" of the same archive into a fresh folder.
//
// A plain program rather than a Google Benchmark: the figure that matters is the ratio of two
// medians. Run from a Release build:
//   build/rel/bench/seven_zip_runner_bench [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engines/engine_paths.h"
#include "engines/seven_zip_runner.h"
#include "peer_run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "seven_zip_runner_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_file(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    fail("cannot write " + path.string());
  }
  ::close(fd);
}

// The environment the runner gives 7zz: ours with LC_ALL=C.UTF-8.
std::vector<char*> child_environment() {
  static std::vector<std::string> entries;
  if (entries.empty()) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string(*entry).starts_with("LC_ALL=")) entries.emplace_back(*entry);
    }
    entries.emplace_back("LC_ALL=C.UTF-8");
  }
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return envp;
}

// 7zz started directly with the arguments and environment the runner gives it, its output thrown
// away.
double direct_run(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> envp = child_environment();
  std::vector<std::string> command{program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return bench::run_quiet(command, 1, envp.data()).wall;
}

double runner_run(const std::string& program, const orvanta::SevenZipArgs& args,
                  std::vector<fs::path> reserve) {
  uint32_t items = 0;
  const auto start = Clock::now();
  auto result = orvanta::run_sevenzip(
      program, args, std::move(reserve), [&](uint8_t, uint32_t n) { items = n; }, {}, {});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result) fail("runner failed: " + result.error().failure.message());
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  auto engine = orvanta::engine_path_7z();
  if (!engine) fail("no 7zz");
  const std::string seven_zip = *engine;

  char pattern[] = "/tmp/orvanta-7zbench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("no temporary folder");
  const fs::path base = pattern;
  fs::create_directories(base / "src");
  std::mt19937 random(42);
  for (int i = 0; i < 400; ++i) {
    write_file(base / "src" / ("small" + std::to_string(i) + ".txt"),
               "file " + std::to_string(i) + "\n");
  }
  for (int i = 0; i < 4; ++i) {
    std::string data(1 << 20, '\0');
    for (char& c : data) c = static_cast<char>(random());
    write_file(base / "src" / ("big" + std::to_string(i) + ".bin"), data);
  }
  const std::string archive = (base / "bench.7z").string();
  if (!orvanta::run_sevenzip(seven_zip,
                             orvanta::SevenZipArgs{"a", "-t7z", "-mx=1", "--", archive,
                                                   (base / "src").string()},
                             {}, {}, {}, {})) {
    fail("cannot create the archive");
  }

  struct Mode {
    const char* name;
    bool extract;
  };
  for (const Mode mode : {Mode{"test", false}, Mode{"extract", true}}) {
    std::vector<double> direct, runner;
    for (int round = 0; round < rounds; ++round) {
      const fs::path out_direct = base / ("d" + std::to_string(round));
      const fs::path out_runner = base / ("r" + std::to_string(round));
      auto list = [&](const fs::path& out) {
        orvanta::SevenZipArgs args =
            mode.extract ? orvanta::SevenZipArgs{"x", "-o" + out.string(), "-sccUTF-8", "-aoa",
                                                 "--", archive}
                         : orvanta::SevenZipArgs{"t", "-sccUTF-8", "--", archive};
        return args;
      };
      // The direct run gets exactly what the runner hands to 7zz.
      auto direct_command =
          orvanta::build_sevenzip_command(seven_zip, orvanta::add_progress_switches(list(out_direct)));
      if (!direct_command) fail(direct_command.error().message());
      const std::vector<fs::path> reserve =
          mode.extract ? std::vector<fs::path>{out_runner} : std::vector<fs::path>{};
      if (round % 2 == 0) {
        direct.push_back(direct_run(seven_zip, direct_command->arguments));
        runner.push_back(runner_run(seven_zip, list(out_runner), reserve));
      } else {
        runner.push_back(runner_run(seven_zip, list(out_runner), reserve));
        direct.push_back(direct_run(seven_zip, direct_command->arguments));
      }
      fs::remove_all(out_direct);
      fs::remove_all(out_runner);
    }
    const double d = median(direct), r = median(runner);
    std::printf("%-8s 7zz direct %.2f ms, through the runner %.2f ms, ratio %.3f (goal <= 1.05)\n",
                mode.name, d * 1000, r * 1000, r / d);
  }
  fs::remove_all(base);
  return 0;
}
