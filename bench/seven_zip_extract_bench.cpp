// The extraction entry against the same `7zz x` started directly, measured in the same run,
// alternating round by round:
//   (a) into a new destination (7zz writes in place; the entry adds the router, the folder it
//       creates, the '~' probe and the mode walk); goal at most 1.10x;
//   (b) into an existing, empty destination (the staging road: staging folder, scan and commit).
//
// The archive is a zip of a generated tree of 8,000 files of 15 kB (120 MB; /usr/include holds
// names that differ only in case, which the staging road refuses). 7zz's output goes to /dev/null
// on the direct run, which starts in a session of its own as the runner starts 7zz. Run from a
// Release build:
//   build/rel/bench/seven_zip_extract_bench [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engines/engine_paths.h"
#include "engines/seven_zip_extract.h"
#include "engines/seven_zip_runner.h"
#include "peer_run.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kName = "seven_zip_extract_bench";

void fill_tree(const fs::path& root) {
  fs::create_directories(root);
  std::mt19937 random(3);
  for (int d = 0; d < 80; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 100; ++f) {
      std::string data(15000, '\0');
      for (char& c : data) c = static_cast<char>('a' + random() % 26);
      FILE* file = std::fopen((folder / ("f" + std::to_string(f) + ".h")).c_str(), "wb");
      if (file == nullptr) bench::fail(kName, "cannot write the tree");
      std::fwrite(data.data(), 1, data.size(), file);
      std::fclose(file);
    }
  }
}

double time_entry(const std::string& seven_zip, const std::string& archive, const fs::path& out) {
  const auto start = bench::Clock::now();
  const orvanta::ExtractOutcome outcome =
      orvanta::engine_extract({.seven_zip = seven_zip,
                               .archive = archive,
                               .destination = out.string(),
                               .policy = orvanta::ExtractionConflictPolicy::kOverwrite,
                               .password = std::nullopt,
                               .encoding = std::nullopt,
                               .progress = {},
                               .zone = std::nullopt});
  const double seconds = bench::seconds_since(start);
  if (const auto* failed = std::get_if<orvanta::ExtractFailed>(&outcome)) {
    bench::fail(kName, "extraction failed: " + failed->failure.message());
  }
  return seconds;
}

double time_direct(const std::string& seven_zip, const std::string& archive, const fs::path& out) {
  return bench::run_quiet({seven_zip, "x", "-y", "-o" + out.string(), "-sccUTF-8", "-aoa", "-bsp1",
                           "-bb1", "--", archive},
                          1)
      .wall;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 7;
  auto engine = orvanta::engine_path_7z();
  if (!engine) bench::fail(kName, "no 7zz");
  const std::string seven_zip = *engine;
  char pattern[] = "/tmp/orvanta-extract-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) bench::fail(kName, "no temporary folder");
  const fs::path base = pattern;
  fill_tree(base / "tree");
  const std::string archive = (base / "tree.zip").string();
  bench::run_command({seven_zip, "a", "-y", "-tzip", "-mx=1", "-bso0", "-bsp0", "--", archive,
                      (base / "tree").string()});
  fs::remove_all(base / "tree");
  std::printf("archive: %.1f MB\n", static_cast<double>(fs::file_size(archive)) / 1e6);

  for (const bool existing : {false, true}) {
    std::vector<double> direct, entry;
    for (int round = 0; round < rounds; ++round) {
      const fs::path out_direct = base / ("d" + std::to_string(round));
      const fs::path out_entry = base / ("e" + std::to_string(round));
      if (existing) {
        fs::create_directory(out_direct);
        fs::create_directory(out_entry);
      }
      if (round % 2 == 0) {
        direct.push_back(time_direct(seven_zip, archive, out_direct));
        entry.push_back(time_entry(seven_zip, archive, out_entry));
      } else {
        entry.push_back(time_entry(seven_zip, archive, out_entry));
        direct.push_back(time_direct(seven_zip, archive, out_direct));
      }
      fs::remove_all(out_direct);
      fs::remove_all(out_entry);
    }
    const double d = bench::median(direct), e = bench::median(entry);
    std::printf("%-22s 7zz x direct %.1f ms, engine_extract %.1f ms, ratio %.3f%s\n",
                existing ? "existing (staging)" : "new (in place)", d * 1000, e * 1000, e / d,
                existing ? "" : " (goal <= 1.10)");
  }
  fs::remove_all(base);
  return 0;
}
