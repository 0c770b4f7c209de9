// Cost of the per-item calls of a commit: an identity read by path, a no-replace rename with its
// checks, and a case-insensitive look-up in a cached folder listing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "safefs/file_identity.h"
#include "safefs/name_alias.h"
#include "safefs/rename_no_replace.h"

namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the trailing XXXXXX inside templ's own buffer, so the returned string names the
// folder it created; a failure aborts the run rather than timing calls in a missing folder.
fs::path make_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "orvanta-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

void BM_PathIdentity(benchmark::State& state) {
  const fs::path dir = make_temp_dir();
  std::ofstream(dir / "f") << "x";
  // The file is made once before the loop, so each iteration times one identity read of an
  // existing path, plus building dir / "f".
  for (auto _ : state) benchmark::DoNotOptimize(orvanta::path_identity(dir / "f"));
  fs::remove_all(dir);
}
BENCHMARK(BM_PathIdentity);

void BM_RenameNoReplace(benchmark::State& state) {
  const fs::path dir = make_temp_dir();
  std::ofstream(dir / "a") << "x";
  // The identity is read once and reused both ways: the one file moves back and forth between a
  // and b, and at_a tracks which name it has now.
  const orvanta::FileIdentity identity = *orvanta::path_identity(dir / "a");
  bool at_a = true;
  for (auto _ : state) {
    auto moved = at_a ? orvanta::rename_no_replace(dir / "a", dir / "b", identity)
                      : orvanta::rename_no_replace(dir / "b", dir / "a", identity);
    if (!moved) state.SkipWithError("rename failed");
    at_a = !at_a;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_RenameNoReplace);

void BM_FindIgnoringCase(benchmark::State& state) {
  const fs::path dir = make_temp_dir();
  // Arg(1000) makes File-0 to File-999, and each look-up asks for FILE-n, which differs only in
  // case; i modulo the count asks for every name in turn, through one cache kept across all
  // iterations.
  for (int i = 0; i < state.range(0); ++i) std::ofstream(dir / ("File-" + std::to_string(i)));
  orvanta::FolderListingCache cache;
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        cache.find_ignoring_case(dir, "FILE-" + std::to_string(i++ % state.range(0))));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_FindIgnoringCase)->Arg(1000);

}  // namespace
