// Native extraction against bsdtar: tree.tar.gz and tree.tar.lz4 of a copy of /usr/include (about
// 8,000 files, 120 MB) extracted through the native runner, with the safe commit into a new
// destination, against `bsdtar -xf` of the same archive into an empty folder, in the same run,
// round after round, so that both see the same machine.
//
// A plain program rather than a Google Benchmark: every round needs fresh destinations and the
// result that matters is a ratio of two timings. Run from a Release build:
//   build/rel/bench/native_extract_bench [rounds] [source folder]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/native_runners.h"
#include "peer_run.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::kBsdtar;
using bench::median;
using bench::run_command;
using bench::seconds_since;
using bench::time_bsdtar;

[[noreturn]] void fail(const std::string& what) { bench::fail("native_extract_bench", what); }

// Regular files and folders of `from` (links left out: the native reader refuses them).
std::pair<uint64_t, uint64_t> copy_tree(const fs::path& from, const fs::path& to) {
  uint64_t files = 0, bytes = 0;
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path target = to / fs::relative(it->path(), from);
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      fs::create_directories(target);
    } else if (it->is_regular_file()) {
      fs::copy_file(it->path(), target);
      ++files;
      bytes += it->file_size();
    }
  }
  return {files, bytes};
}

double time_native(const fs::path& archive, const fs::path& out) {
  const auto start = Clock::now();
  const orvanta::ExtractOutcome outcome =
      orvanta::native_extract(archive, out, orvanta::ExtractionConflictPolicy::kSkip, {}, std::nullopt);
  const double elapsed = seconds_since(start);
  if (const auto* failed = std::get_if<orvanta::ExtractFailed>(&outcome)) fail(failed->failure.message());
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path from = argc > 2 ? fs::path(argv[2]) : fs::path("/usr/include");
  if (::access(kBsdtar, X_OK) != 0) fail("bsdtar not found (package libarchive-tools)");

  const char* tmp = std::getenv("TMPDIR");
  std::string base_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/native-extract-bench-XXXXXX";
  if (::mkdtemp(base_template.data()) == nullptr) fail("mkdtemp");
  const fs::path base = fs::canonical(base_template);

  const auto [files, bytes] = copy_tree(from, base / "source" / "tree");
  const fs::path gz = base / "tree.tar.gz";
  const fs::path lz4 = base / "tree.tar.lz4";
  run_command({kBsdtar, "-czf", gz.string(), "-C", (base / "source").string(), "tree"});
  run_command({kBsdtar, "--lz4", "-cf", lz4.string(), "-C", (base / "source").string(), "tree"});

  std::vector<double> tar_gz, native_gz, tar_lz4, native_lz4;
  for (int round = 0; round < rounds; ++round) {
    const fs::path work = base / ("round" + std::to_string(round));
    fs::create_directory(work);
    tar_gz.push_back(time_bsdtar(gz, work / "bsdtar-gz"));
    native_gz.push_back(time_native(gz, work / "native-gz"));
    tar_lz4.push_back(time_bsdtar(lz4, work / "bsdtar-lz4"));
    native_lz4.push_back(time_native(lz4, work / "native-lz4"));
    fs::remove_all(work);
  }
  fs::remove_all(base);

  std::printf("%llu files, %.1f MB, %d rounds, medians\n", static_cast<unsigned long long>(files),
              static_cast<double>(bytes) / 1e6, rounds);
  std::printf("%-46s %10s %8s\n", "case", "seconds", "ratio");
  std::printf("%-46s %10.4f %8.3f\n", "bsdtar -xf tree.tar.gz", median(tar_gz), 1.0);
  std::printf("%-46s %10.4f %8.3f\n", "native extract tree.tar.gz, new destination", median(native_gz),
              median(native_gz) / median(tar_gz));
  std::printf("%-46s %10.4f %8.3f\n", "bsdtar -xf tree.tar.lz4", median(tar_lz4), 1.0);
  std::printf("%-46s %10.4f %8.3f\n", "native extract tree.tar.lz4, new destination", median(native_lz4),
              median(native_lz4) / median(tar_lz4));
  return 0;
}
