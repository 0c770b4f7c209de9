// The staging commit against a plain extraction: how long committing 10,000 small files in 500
// folders takes, compared with the time bsdtar takes to extract a plain tar of the same tree into
// an empty folder, measured in the same run, round after round, so that both see the same machine.
//
//   (a) into a destination that does not exist (one move of the whole staging folder);
//   (b) into an existing, empty destination (the item-by-item apply);
//   (c) into a destination where every name exists, policy rename-new;
//   (d) into a destination where every name exists, policy overwrite (each old file swapped into
//       the backup area, then the area deleted).
//
// A plain program rather than a Google Benchmark: every round needs a fresh staging tree and the
// result that matters is a ratio of two timings. Run from a Release build:
//   build/rel/bench/staging_commit_bench [rounds]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "observe/observer_state.h"
#include "observe/operation_observer.h"
#include "observe/timing_documents.h"
#include "peer_run.h"
#include "safefs/staging_area.h"
#include "safefs/staging_commit.h"

namespace {

namespace fs = std::filesystem;
using orvanta::ExtractionConflictPolicy;
using bench::Clock;
using bench::kBsdtar;
using bench::median;
using bench::run_command;
using bench::seconds_since;
using bench::time_bsdtar;

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 20;

[[noreturn]] void fail(const std::string& what) { bench::fail("staging_commit_bench", what); }

void write_small_file(const fs::path& path, int folder, int file) {
  const std::string content =
      "folder " + std::to_string(folder) + " file " + std::to_string(file) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    fail("cannot write " + path.string());
  }
  ::close(fd);
}

// The benchmark tree: kFolders folders of kFilesPerFolder small files each.
void fill_tree(const fs::path& base) {
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = base / ("dir" + std::to_string(d));
    if (::mkdir(folder.c_str(), 0755) != 0) fail("cannot create " + folder.string());
    for (int f = 0; f < kFilesPerFolder; ++f) {
      write_small_file(folder / ("file" + std::to_string(f) + ".txt"), d, f);
    }
  }
}

// A filled staging folder beside `destination`.
orvanta::StagingArea make_staging(const fs::path& destination) {
  auto area = orvanta::create_engine_staging(destination.string());
  if (!area) fail(area.error().failure.message());
  fill_tree(area->items);
  return std::move(*area);
}

// `every_name_exists`: the destination holds the tree already, so every file meets the policy.
double time_commit(const orvanta::StagingArea& staging, const fs::path& destination,
                   ExtractionConflictPolicy policy, bool every_name_exists) {
  const bool existed = fs::exists(destination);
  const auto start = Clock::now();
  const orvanta::CommitOutcome outcome =
      orvanta::commit_staging(staging, destination, policy, existed, std::nullopt);
  const double elapsed = seconds_since(start);
  if (!outcome) fail(outcome.error().message());
  const uint64_t files = kFolders * kFilesPerFolder;
  const uint64_t met = every_name_exists ? files : 0;
  if (outcome->entries.size() != (every_name_exists ? files : files + kFolders) ||
      outcome->renamed != (policy == ExtractionConflictPolicy::kRenameNew ? met : 0) ||
      outcome->overwritten != (policy == ExtractionConflictPolicy::kOverwrite ? met : 0)) {
    fail("unexpected commit report");
  }
  return elapsed;
}

// One more commit of each case with diagnostic timing on, and the commit summary's slots: where
// the time goes (the timing itself adds a little to every slot).
void print_slots(const char* label, const orvanta::observe::CommitSummary& s) {
  const auto slot = [](const char* name, const orvanta::observe::CommitCallMeasurement& m) {
    std::printf("  %-18s %8llu calls %10.1f ms %8.2f us/call\n", name,
                static_cast<unsigned long long>(m.calls), m.elapsed_us / 1000.0,
                m.calls ? static_cast<double>(m.elapsed_us) / static_cast<double>(m.calls) : 0.0);
  };
  std::printf("%s: total %.1f ms, unattributed %.1f ms\n", label, s.total_us / 1000.0,
              s.unattributed_us / 1000.0);
  slot("scan", s.scan);
  slot("preflight", s.preflight);
  slot("source_revalidate", s.source_revalidate);
  slot("target_ancestor", s.target_ancestor);
  slot("file_move", s.file_move);
  slot("handle_release", s.handle_release);
  slot("backup_cleanup", s.backup_cleanup);
  slot("staging_cleanup", s.staging_cleanup);
  slot("zone_mark", s.zone_mark);
}

void timed_commit_slots(const char* label, const orvanta::StagingArea& staging,
                        const fs::path& destination, ExtractionConflictPolicy policy) {
  namespace observe = orvanta::observe;
  observe::OperationGuard guard = observe::begin_operation_now(0);
  const bool existed = fs::exists(destination);
  const auto outcome = orvanta::commit_staging(staging, destination, policy, existed, std::nullopt);
  if (!outcome) fail(outcome.error().message());
  for (const observe::TimingRun& run : observe::copy_held_runs(guard.operation->operation_id)) {
    for (const observe::TimingEvent& event : run.events) {
      if (event.stage != observe::TimingStage(observe::Stage::kCommitSummary)) continue;
      if (const auto* meta = std::get_if<observe::CommitSummaryMetadata>(&*event.metadata)) {
        print_slots(label, meta->summary);
      }
    }
  }
  observe::end_operation_scope(std::move(guard));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (::access(kBsdtar, X_OK) != 0) fail("bsdtar not found (package libarchive-tools)");

  const char* tmp = std::getenv("TMPDIR");
  std::string base_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/staging-commit-bench-XXXXXX";
  if (::mkdtemp(base_template.data()) == nullptr) fail("mkdtemp");
  const fs::path base = fs::canonical(base_template);

  // The same tree as a plain tar.
  const fs::path source = base / "source";
  fs::create_directory(source);
  fill_tree(source);
  const fs::path archive = base / "tree.tar";
  run_command({kBsdtar, "-cf", archive.string(), "-C", source.string(), "."});

  std::vector<double> tar_times, new_times, empty_times, rename_times, overwrite_times;
  for (int round = 0; round < rounds; ++round) {
    const fs::path work = base / ("round" + std::to_string(round));
    fs::create_directory(work);

    tar_times.push_back(time_bsdtar(archive, work / "tar"));

    const fs::path fresh = work / "fresh";
    new_times.push_back(
        time_commit(make_staging(fresh), fresh, ExtractionConflictPolicy::kOverwrite, false));

    const fs::path empty = work / "empty";
    fs::create_directory(empty);
    empty_times.push_back(
        time_commit(make_staging(empty), empty, ExtractionConflictPolicy::kOverwrite, false));

    const fs::path full = work / "full";
    fs::create_directory(full);
    fill_tree(full);
    rename_times.push_back(
        time_commit(make_staging(full), full, ExtractionConflictPolicy::kRenameNew, true));

    const fs::path older = work / "older";
    fs::create_directory(older);
    fill_tree(older);
    overwrite_times.push_back(
        time_commit(make_staging(older), older, ExtractionConflictPolicy::kOverwrite, true));

    fs::remove_all(work);
  }
  if (orvanta::observe::set_timing_persistence()) {
    const fs::path work = base / "slots";
    fs::create_directory(work);
    const fs::path fresh = work / "fresh";
    timed_commit_slots("(a) slots", make_staging(fresh), fresh, ExtractionConflictPolicy::kOverwrite);
    const fs::path empty = work / "empty";
    fs::create_directory(empty);
    timed_commit_slots("(b) slots", make_staging(empty), empty, ExtractionConflictPolicy::kOverwrite);
    const fs::path full = work / "full";
    fs::create_directory(full);
    fill_tree(full);
    timed_commit_slots("(c) slots", make_staging(full), full, ExtractionConflictPolicy::kRenameNew);
    const fs::path older = work / "older";
    fs::create_directory(older);
    fill_tree(older);
    timed_commit_slots("(d) slots", make_staging(older), older, ExtractionConflictPolicy::kOverwrite);
  }
  fs::remove_all(base);

  const double tar = median(tar_times);
  std::printf("%d files in %d folders, %d rounds, medians\n", kFolders * kFilesPerFolder, kFolders,
              rounds);
  std::printf("%-44s %10s %8s\n", "case", "seconds", "ratio");
  std::printf("%-44s %10.4f %8.3f\n", "bsdtar -xf into an empty folder", tar, 1.0);
  std::printf("%-44s %10.4f %8.3f\n", "(a) commit, new destination", median(new_times),
              median(new_times) / tar);
  std::printf("%-44s %10.4f %8.3f\n", "(b) commit, existing empty destination", median(empty_times),
              median(empty_times) / tar);
  std::printf("%-44s %10.4f %8.3f\n", "(c) commit, every name exists (rename-new)",
              median(rename_times), median(rename_times) / tar);
  std::printf("%-44s %10.4f %8.3f\n", "(d) commit, every name exists (overwrite)",
              median(overwrite_times), median(overwrite_times) / tar);
  return 0;
}
