// Reading a technical listing against producing it: how long parse_slt_listing and
// sevenzip_listing_to_properties take over the `7zz l -slt` output of an archive of 20,000 small
// files, compared with the time 7zz itself takes to print that listing, measured in the same run,
// round after round. The engine pays both on every list and inspect; the readers should cost a
// small fraction of the listing run.
//
// A plain program rather than a Google Benchmark: the result that matters is a ratio of two
// timings. Run from a Release build:
//   build/rel/bench/seven_zip_listing_bench [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/seven_zip_listing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr const char* kSevenZip = "/usr/bin/7zz";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "seven_zip_listing_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs 7zz with `arguments` in `cwd` and returns its standard output.
std::string run_7zz(const std::vector<std::string>& arguments, const fs::path& cwd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> all{kSevenZip};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, kSevenZip, &actions, nullptr, argv.data(), environ) != 0) fail("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) fail("7zz failed");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/orvanta-listing-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
  const fs::path base = pattern;
  const fs::path tree = base / "tree";
  for (int d = 0; d < kFolders; ++d) {
    fs::create_directories(tree / ("dir" + std::to_string(d)));
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const fs::path file = tree / ("dir" + std::to_string(d)) / ("file " + std::to_string(f) + ".txt");
      std::FILE* out = std::fopen(file.c_str(), "w");
      if (out == nullptr) fail("cannot write " + file.string());
      std::fprintf(out, "%d/%d\n", d, f);
      std::fclose(out);
    }
  }
  run_7zz({"a", "-y", "-bso0", "-bsp0", "-mx=1", "--", "bench.7z", "tree"}, base);

  std::vector<double> lister;
  std::vector<double> reader;
  size_t entries = 0;
  size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    const Clock::time_point listed = Clock::now();
    const std::string text = run_7zz({"l", "-slt", "-sccUTF-8", "--", "bench.7z"}, base);
    lister.push_back(seconds_since(listed));
    const Clock::time_point read = Clock::now();
    const auto records = orvanta::parse_slt_listing(text);
    const auto properties = orvanta::sevenzip_listing_to_properties(text);
    reader.push_back(seconds_since(read));
    entries = records.size();
    bytes = text.size();
    if (properties.file_count != static_cast<uint64_t>(kFolders) * kFilesPerFolder) {
      fail("unexpected file count");
    }
  }
  std::sort(lister.begin(), lister.end());
  std::sort(reader.begin(), reader.end());
  const double lister_median = lister[lister.size() / 2];
  const double reader_median = reader[reader.size() / 2];
  std::printf("listing of %zu entries, %zu bytes, %d rounds (medians)\n", entries, bytes, rounds);
  std::printf("  7zz l -slt:          %8.1f ms\n", lister_median * 1000);
  std::printf("  both readers:        %8.1f ms\n", reader_median * 1000);
  std::printf("  readers / 7zz:       %8.3f\n", reader_median / lister_median);
  fs::remove_all(base);
  return 0;
}
