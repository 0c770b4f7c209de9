// The walk that looks for FIFOs, sockets and devices in the inputs of a compression, against the
// compression itself: a copy of /usr/include compressed to zip by the engine (walk included) and
// by 7zz alone, and the walk alone, round after round in the same run, so that all see the same
// machine. The figure that matters is the walk's share of the compression.
//
// A plain program rather than a Google Benchmark: every round needs a fresh output. Run from a
// Release build:
//   build/release/bench/compress_input_walk_bench [rounds]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/compress_checks.h"
#include "engines/compress_entry.h"
#include "engines/compress_run.h"
#include "peer_run.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::run_command;
using bench::seconds_since;

constexpr const char* k7zz = "/usr/bin/7zz";

[[noreturn]] void fail(const std::string& what) { bench::fail("compress_input_walk_bench", what); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path base = fs::temp_directory_path() / ("orvanta-walk-bench-" + std::to_string(::getpid()));
  fs::create_directories(base);
  const fs::path tree = base / "include";
  run_command({"/bin/cp", "-r", "/usr/include", tree.string()});
  // Links the copy left dangling would make 7zz end with warnings.
  run_command({"/usr/bin/find", tree.string(), "-xtype", "l", "-delete"});
  size_t items = 0;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) ++items;

  std::vector<double> walk, engine, peer;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    if (!orvanta::check_compress_input_kinds({tree})) fail("the walk refused the tree");
    walk.push_back(seconds_since(start));

    const fs::path ours = base / ("ours-" + std::to_string(round) + ".zip");
    orvanta::CompressRequest request;
    request.program = k7zz;
    request.output = ours;
    request.inputs = {tree};
    request.format = "zip";
    start = Clock::now();
    const orvanta::CompressResult result =
        orvanta::engine_compress(request, std::nullopt, orvanta::run_sevenzip_compress);
    engine.push_back(seconds_since(start));
    if (const auto* failed = std::get_if<orvanta::CompressFailed>(&result)) fail(failed->failure.message());

    const fs::path theirs = base / ("peer-" + std::to_string(round) + ".zip");
    start = Clock::now();
    run_command({k7zz, "a", "-tzip", "-sccUTF-8", "-mcu", "-bso0", "-bsp0", theirs.string(), tree.string()});
    peer.push_back(seconds_since(start));
    fs::remove(ours);
    fs::remove(theirs);
  }
  fs::remove_all(base);

  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::pair(v.front(), v.back());
  };
  std::printf("tree: %zu items; %d rounds (median, min..max)\n", items, rounds);
  std::printf("walk alone      %8.4f s  (%.4f..%.4f)\n", median(walk), spread(walk).first, spread(walk).second);
  std::printf("engine, zip     %8.4f s  (%.4f..%.4f)\n", median(engine), spread(engine).first, spread(engine).second);
  std::printf("7zz alone, zip  %8.4f s  (%.4f..%.4f)\n", median(peer), spread(peer).first, spread(peer).second);
  std::printf("walk / 7zz      %8.4f\n", median(walk) / median(peer));
  std::printf("engine / 7zz    %8.4f\n", median(engine) / median(peer));
  return 0;
}
