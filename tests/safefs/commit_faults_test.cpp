// An overwrite commit with each of its file-system calls failing in turn: whatever call fails, no
// user file is lost or altered, what the outcome reports matches what the destination holds, and a
// backup area that stays says whose each backup is. Every road of an overwrite is taken: the swap
// of two names, the two renames of a file system that cannot swap, and the links and unlinks of a
// FUSE volume, which can neither swap nor rename without replacing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "commit_fixtures.h"
#include "platform/fault_injection.h"
#include "safefs/backup_record.h"
#include "safefs/staging_area.h"
#include "safefs/staging_commit.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
namespace faults = platform::fault_injection;
using testing::kFolder;
using testing::private_folders;
using testing::TempDir;
using testing::Tree;
using testing::tree_of;

const Tree kBefore = {{"keep.txt", "mine"}, {"a.txt", "old a"}, {"d", kFolder}, {"d/b.txt", "old b"}};
const Tree kStaged = {{"a.txt", "new a"}, {"d", kFolder},        {"d/b.txt", "new b"},
                      {"d/c.txt", "new c"}, {"n", kFolder},      {"n/x.txt", "x"}};
const Tree kAfter = {{"keep.txt", "mine"}, {"a.txt", "new a"}, {"d", kFolder}, {"d/b.txt", "new b"},
                     {"d/c.txt", "new c"}, {"n", kFolder},     {"n/x.txt", "x"}};

// One commit with call number `fail_at` failing (kNever: none); the number of calls it made.
struct FaultRun {
  fs::path dest;
  CommitOutcome outcome;
  uint64_t calls = 0;
};

// Where the failing calls of a commit begin: at its start, or once d/c.txt is in, where the
// staged n/x.txt also changes, so that the apply fails there and the rest of the apply and the
// rollback meet the failing call.
enum class FaultsFrom { kStart, kFailedApply };

// How the file system moves an item without replacing another.
enum class Road { kSwap, kTwoRenames, kLinks };

// One overwrite of kBefore by kStaged in which call number `fail_at` fails (from `from` on).
FaultRun run_commit(const fs::path& base, uint64_t fail_at, Road road,
                    FaultsFrom from = FaultsFrom::kStart) {
  FaultRun run{base / "dest", CommitOutcome{}, 0};
  testing::make_tree(run.dest, kBefore);
  auto area = create_engine_staging(run.dest.string());
  EXPECT_TRUE(area.has_value());
  testing::make_tree(area->items, kStaged);
  CommitEnvironment environment;
  if (from == FaultsFrom::kFailedApply) {
    environment.item_applied = [&](const CommitPlanItem& item) {
      if (item.relative_path != "d/c.txt") return;
      fs::remove(area->items / "n/x.txt");
      testing::write_file(area->items / "n/x.txt", "x");
      faults::arm(fail_at, EIO);
    };
  }
  std::optional<testing::FuseLikeVolume> fuse;
  if (road == Road::kLinks) fuse.emplace(EINVAL);
  faults::refuse_exchange(road != Road::kSwap);
  if (from == FaultsFrom::kStart) faults::arm(fail_at, EIO);
  run.outcome = commit_staging(*area, run.dest, ExtractionConflictPolicy::kOverwrite, true, {},
                               environment);
  run.calls = faults::disarm();
  faults::refuse_exchange(false);
  return run;
}

// The contents of the backups in the backup areas beside the destination.
std::multiset<std::string> backed_up(const fs::path& base) {
  std::multiset<std::string> contents;
  for (const fs::path& area : private_folders(base, "backup")) {
    for (const auto& entry : fs::directory_iterator(area)) {
      if (entry.is_regular_file() && entry.path().extension() == ".bak") {
        contents.insert(testing::read_file(entry.path()));
      }
    }
  }
  return contents;
}

// The destination that a report of everything applied describes: kBefore with each entry in place
// (a name that could not be examined is given a new one, which the entry tells).
Tree reported_tree(const std::vector<CommitEntryRecord>& entries) {
  Tree tree = kBefore;
  for (const CommitEntryRecord& entry : entries) {
    const std::string path = entry.path.text();
    switch (entry.outcome.kind) {
      case CommitEntryOutcome::Kind::kCommitted:
      case CommitEntryOutcome::Kind::kOverwritten:
        tree[path] = kStaged.at(path);
        break;
      case CommitEntryOutcome::Kind::kRenamed:
        tree[(fs::path(path).parent_path() / entry.outcome.new_name).string()] = kStaged.at(path);
        break;
      case CommitEntryOutcome::Kind::kSkipped:
        break;
    }
  }
  return tree;
}

// Every "{n}.bak" kept in a backup area beside `base`'s destination is named by the area's record,
// with the relative path whose old or new content it holds. The number of backups kept.
size_t expect_backups_named(const fs::path& base) {
  size_t kept = 0;
  for (const fs::path& area : private_folders(base, "backup")) {
    std::map<std::string, std::string> record;  // backup name to relative path
    std::istringstream lines(fs::exists(area / kBackupRecordName)
                                 ? testing::read_file(area / kBackupRecordName)
                                 : std::string());
    for (std::string line; std::getline(lines, line);) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) record[line.substr(0, tab)] = line.substr(tab + 1);
    }
    for (const auto& entry : fs::directory_iterator(area)) {
      if (entry.path().extension() != ".bak") continue;
      ++kept;
      const std::string name = entry.path().filename().string();
      const auto named = record.find(name);
      if (named == record.end()) {
        ADD_FAILURE() << name << " is kept in " << area << " without its record";
        continue;
      }
      const std::string content = testing::read_file(entry.path());
      EXPECT_TRUE(kBefore.at(named->second) == content || kStaged.at(named->second) == content)
          << name << " is not " << named->second;
    }
  }
  return kept;
}

class CommitFaults : public ::testing::TestWithParam<Road> {};

TEST_P(CommitFaults, EveryFailedCallLeavesTheUserFilesAndATrueReport) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const Road road = GetParam();
  const FaultRun clean = run_commit(root / "clean", faults::kNever, road);
  ASSERT_TRUE(clean.outcome.has_value()) << clean.outcome.error().message();
  ASSERT_EQ(tree_of(clean.dest), kAfter);
  ASSERT_GT(clean.calls, 20u);

  for (uint64_t k = 0; k < clean.calls; ++k) {
    SCOPED_TRACE("call " + std::to_string(k));
    const fs::path base = root / std::to_string(k);
    const FaultRun run = run_commit(base, k, road);
    const Tree now = tree_of(run.dest);
    if (run.outcome.has_value()) {
      EXPECT_EQ(now, reported_tree(run.outcome->entries));
      continue;
    }
    const CommitFailure& failure = run.outcome.error();
    EXPECT_FALSE(failure.message().empty());
    expect_backups_named(base);
    if (failure.applied) {
      // Everything is in place; only a private folder stayed.
      EXPECT_EQ(now, reported_tree(failure.applied->entries)) << failure.message();
      continue;
    }
    // What the rollback could not undo is named, by its relative path or as a residual.
    std::set<fs::path> named;
    for (const CommitEntryRecord& record : failure.rollback.restore_failures) {
      named.insert(record.path.text());
    }
    for (const ResidualPath& residual : failure.residuals) {
      std::error_code ignored;
      named.insert(fs::relative(residual.path, run.dest, ignored));
    }
    const std::multiset<std::string> kept_aside = backed_up(base);
    for (const auto& [path, content] : kBefore) {
      const auto found = now.find(path);
      if (found != now.end() && found->second == content) continue;
      // Not in place: named, and its content kept in the backup area.
      EXPECT_TRUE(named.contains(path)) << path << ": " << failure.message();
      if (content) {
        EXPECT_TRUE(kept_aside.contains(*content)) << path << " lost";
      }
    }
    for (const auto& [path, content] : now) {
      if (kBefore.contains(path) && kBefore.at(path) == content) continue;
      EXPECT_TRUE(named.contains(path)) << path << " is there unreported: " << failure.message();
    }
  }
}

// A rollback that fails keeps the backup area; on every road of an overwrite the area then says
// where each backup belongs.
TEST_P(CommitFaults, AFailedRollbackKeepsTheBackupAreaWithItsRecord) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const Road road = GetParam();
  const FaultRun clean =
      run_commit(root / "clean", faults::kNever, road, FaultsFrom::kFailedApply);
  ASSERT_FALSE(clean.outcome.has_value());
  ASSERT_EQ(clean.outcome.error().rollback, RollbackOutcome::rolled_back());
  ASSERT_GT(clean.calls, 10u);

  size_t failed_rollbacks = 0;
  for (uint64_t k = 0; k < clean.calls; ++k) {
    SCOPED_TRACE("call " + std::to_string(k) + " after d/c.txt");
    const fs::path base = root / std::to_string(k);
    const FaultRun run = run_commit(base, k, road, FaultsFrom::kFailedApply);
    ASSERT_FALSE(run.outcome.has_value());
    const size_t kept = expect_backups_named(base);
    if (run.outcome.error().rollback.kind == RollbackOutcome::Kind::kRollbackFailed && kept > 0) {
      ++failed_rollbacks;
    }
  }
  EXPECT_GT(failed_rollbacks, 0u);
}

// A file that lands in a folder which hands down another group than the staging folder took from
// a team destination is given that folder's group; where that cannot be read or given (each call
// failed in turn), the commit fails whole and leaves the destination as it was. It never succeeds
// with a file in the team's group inside the user's own folder.
TEST(CommitFaultsInATeamFolder, AFileThatCannotTakeItsFoldersGroupFailsTheWholeCommit) {
  constexpr gid_t kTeam = 4322;
  const Tree before = {{"plain", kFolder}, {"plain/old.txt", "old"}};
  const Tree staged = {{"t.txt", "top"}, {"plain", kFolder}, {"plain/notes.txt", "notes"}};
  Tree after = before;
  after.insert(staged.begin(), staged.end());
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // The destination is a team folder; "plain", the user's own inside it, hands nothing down.
  const auto commit = [&](const fs::path& base, uint64_t fail_at) {
    FaultRun run{base / "dest", CommitOutcome{}, 0};
    fs::create_directories(run.dest);
    EXPECT_EQ(::chown(run.dest.c_str(), ::geteuid(), kTeam), 0);
    EXPECT_EQ(::chmod(run.dest.c_str(), 02775), 0);
    testing::make_tree(run.dest, before);
    EXPECT_EQ(::chown((run.dest / "plain").c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(::chmod((run.dest / "plain").c_str(), 0711), 0);
    auto area = create_engine_staging(run.dest.string());
    EXPECT_TRUE(area.has_value());
    EXPECT_EQ(area->handed_down.group, std::optional<uint32_t>(kTeam));
    testing::make_tree(area->items, staged);
    faults::arm(fail_at, EIO);
    run.outcome = commit_staging(*area, run.dest, ExtractionConflictPolicy::kOverwrite, true, {});
    run.calls = faults::disarm();
    return run;
  };
  const auto group_of = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
  };
  const FaultRun clean = commit(root / "clean", faults::kNever);
  ASSERT_TRUE(clean.outcome.has_value()) << clean.outcome.error().message();
  ASSERT_EQ(tree_of(clean.dest), after);
  ASSERT_EQ(group_of(clean.dest / "plain" / "notes.txt"), ::getegid());
  ASSERT_EQ(group_of(clean.dest / "t.txt"), kTeam);

  for (uint64_t k = 0; k < clean.calls; ++k) {
    SCOPED_TRACE("call " + std::to_string(k));
    const FaultRun run = commit(root / std::to_string(k), k);
    if (run.outcome.has_value()) {
      EXPECT_EQ(tree_of(run.dest), after);
      EXPECT_EQ(group_of(run.dest / "plain" / "notes.txt"), ::getegid());
      EXPECT_EQ(group_of(run.dest / "t.txt"), kTeam);
      continue;
    }
    if (run.outcome.error().applied) continue;  // everything in place; only a private folder stayed
    // One call fails, so the rollback itself meets none.
    EXPECT_EQ(tree_of(run.dest), before) << run.outcome.error().message();
  }
}

// A merge into a team folder that makes folders the owner may not write (an archive's 0555 folder,
// a 0500 one and an empty 0555 one inside it) gives them their modes once everything is in. Where
// that cannot be done (each call of the commit failed in turn), the commit fails with every item in
// place and reported as applied; it never succeeds with such a folder left open to the owner's
// writes.
TEST(CommitFaultsOfClosedFolders, AFolderThatCannotBeClosedFailsTheCommitWithItsItemsInPlace) {
  constexpr gid_t kTeam = 4322;
  const Tree before = {{"keep.txt", "mine"}};
  const Tree staged = {{"ro", kFolder},     {"ro/g.txt", "g"},   {"ro/in", kFolder},
                       {"ro/in/f.txt", "f"}, {"ro/empty", kFolder}};
  Tree after = before;
  after.insert(staged.begin(), staged.end());
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const auto commit = [&](const fs::path& base, uint64_t fail_at) {
    FaultRun run{base / "dest", CommitOutcome{}, 0};
    fs::create_directories(run.dest);
    EXPECT_EQ(::chown(run.dest.c_str(), ::geteuid(), kTeam), 0);
    EXPECT_EQ(::chmod(run.dest.c_str(), 02775), 0);
    testing::make_tree(run.dest, before);
    auto area = create_engine_staging(run.dest.string());
    EXPECT_TRUE(area.has_value());
    testing::make_tree(area->items, staged);
    EXPECT_EQ(::chmod((area->items / "ro" / "in").c_str(), 0500), 0);
    EXPECT_EQ(::chmod((area->items / "ro" / "empty").c_str(), 0555), 0);
    EXPECT_EQ(::chmod((area->items / "ro").c_str(), 0555), 0);
    faults::arm(fail_at, EIO);
    run.outcome = commit_staging(*area, run.dest, ExtractionConflictPolicy::kOverwrite, true, {});
    run.calls = faults::disarm();
    return run;
  };
  const auto expect_closed = [](const fs::path& dest) {
    EXPECT_EQ(testing::mode_of(dest / "ro"), 02555u);
    EXPECT_EQ(testing::mode_of(dest / "ro" / "in"), 02500u);
    EXPECT_EQ(testing::mode_of(dest / "ro" / "empty"), 02555u);
  };
  const FaultRun clean = commit(root / "clean", faults::kNever);
  ASSERT_TRUE(clean.outcome.has_value()) << clean.outcome.error().message();
  ASSERT_EQ(tree_of(clean.dest), after);
  expect_closed(clean.dest);

  size_t failed_in_place = 0;
  for (uint64_t k = 0; k < clean.calls; ++k) {
    SCOPED_TRACE("call " + std::to_string(k));
    const FaultRun run = commit(root / std::to_string(k), k);
    if (run.outcome.has_value()) {
      EXPECT_EQ(tree_of(run.dest), after);
      expect_closed(run.dest);
      continue;
    }
    const CommitFailure& failure = run.outcome.error();
    if (!failure.applied) {
      // Rolled back: what stays (a folder made whose identity could not be read) is named.
      for (const auto& [path, content] : tree_of(run.dest)) {
        if (before.contains(path)) continue;
        EXPECT_TRUE(std::ranges::any_of(failure.residuals, [&](const ResidualPath& residual) {
          return residual.path == run.dest / path;
        })) << path << " is there unreported: " << failure.message();
      }
      continue;
    }
    ++failed_in_place;
    EXPECT_EQ(tree_of(run.dest), after) << failure.message();
    EXPECT_EQ(failure.applied->entries, clean.outcome->entries) << failure.message();
    EXPECT_EQ(failure.entries, clean.outcome->entries) << failure.message();
  }
  EXPECT_GT(failed_in_place, 0u);
}

INSTANTIATE_TEST_SUITE_P(Roads, CommitFaults,
                         ::testing::Values(Road::kSwap, Road::kTwoRenames, Road::kLinks),
                         [](const ::testing::TestParamInfo<Road>& road) {
                           switch (road.param) {
                             case Road::kSwap: return std::string("Swap");
                             case Road::kTwoRenames: return std::string("TwoRenames");
                             case Road::kLinks: return std::string("LinksAndUnlinks");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace orvanta
