/*
 * Tests of applying a commit plan and of the pieces around it: the timer that counts and times
 * file-system calls by slot, the apply of a plan built from a staging folder into a destination
 * under each conflict policy, the destination check run before an apply, and the removal of items
 * known by identity. The ApplyPlan fixture stages a tree in a new staging area made for the
 * destination, builds a plan from it, requires the destination check to pass and then applies the
 * plan with an untimed timer. Hooks in CommitEnvironment (the folder listing, item_applied)
 * rename, swap or add items at set moments of the apply. ApplyInLanes commits one wide tree on one
 * thread and on several and compares the two reports and destinations.
 */
#include "safefs/commit_plan_apply.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commit_fixtures.h"
#include "observe/operation_observer.h"
#include "platform/fs.h"
#include "safefs/staging_area.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::kFolder;
using testing::private_folders;
using testing::TempDir;
using testing::Tree;
using testing::tree_of;
using testing::write_file;

// The ceiling at which the timer's counters and elapsed times stop instead of wrapping.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// ----- The timer ------------------------------------------------------------------------------

TEST(CommitTimer, ElapsedMicroseconds) {
  // One pair of clock readings and the whole microseconds expected between them.
  struct Case {
    MonotonicReading from, to;
    uint64_t expected;
  };
  // Worked rows: from 1.5 s to 2.1 s is 0.6 s, so 600,000 us; 999 ns is under one microsecond and
  // gives 0, while 1,999 ns gives 1; a later reading that is smaller gives 0 rather than wrapping;
  // the largest int64 count of seconds times a million does not fit in uint64, so it gives kMax.
  const Case cases[] = {
      {{0, 0}, {1, 0}, 1'000'000},
      {{1, 500'000'000}, {2, 100'000'000}, 600'000},  // the nanoseconds borrow a second
      {{5, 0}, {5, 999}, 0},                          // rounded down
      {{5, 0}, {5, 1'999}, 1},
      {{2, 0}, {1, 0}, 0},                            // a clock that went back
      {{0, 0}, {std::numeric_limits<int64_t>::max(), 0}, kMax},
  };
  for (const Case& c : cases) {
    // Both readings go into the failure message, since the rows carry no names.
    EXPECT_EQ(elapsed_microseconds(c.from, c.to), c.expected)
        << c.from.seconds << "." << c.from.nanoseconds << " -> " << c.to.seconds << "."
        << c.to.nanoseconds;
  }
}

// A slot one step from the top must stay at kMax on both counters after one more call of ten
// seconds.
TEST(CommitTimer, CountersSaturate) {
  // The clock here always reads zero; only the readings passed to add matter.
  CommitTimer timer = CommitTimer::begin(false, true, [] { return MonotonicReading{}; });
  timer.slot(CommitSlot::kFileMove) = {kMax, kMax - 1};
  timer.add(CommitSlot::kFileMove, {0, 0}, {10, 0});
  EXPECT_EQ(timer.slot(CommitSlot::kFileMove).calls, kMax);
  EXPECT_EQ(timer.slot(CommitSlot::kFileMove).elapsed_us, kMax);
}

// Lane a and b are copies of one timer and share its start; each lane's slots are then filled by
// hand.
TEST(CommitTimer, WorkOnSeveralThreadsGetsSharesOfTheWallTime) {
  CommitTimer a = CommitTimer::begin(false, true, [] { return MonotonicReading{}; });
  CommitTimer b = a;
  a.slot(CommitSlot::kFileMove) = {10, 200};
  b.slot(CommitSlot::kFileMove) = {20, 100};
  b.slot(CommitSlot::kSourceRevalidate) = {30, 100};
  CommitTimer total = a;
  // Cleared so that only the shares added below land in the total, not the slots copied from a.
  total.slots = {};
  const CommitTimer* lanes[] = {&a, &b};
  // 500 us of lane time, of which 300 in moves and 100 in revalidation, within 200 us of wall time.
  total.add_shares(lanes, 500, {1, 0}, {1, 200'000});
  // Calls add up (10 + 20 = 30); time is the lane time scaled to the wall time: the two wall
  // readings are 200 us apart, so moves get 300 × 200 / 500 = 120 us.
  EXPECT_EQ(total.slot(CommitSlot::kFileMove), (observe::CommitCallMeasurement{30, 120}));
  // Revalidation: 30 calls, and 100 × 200 / 500 = 40 us of the wall time.
  EXPECT_EQ(total.slot(CommitSlot::kSourceRevalidate), (observe::CommitCallMeasurement{30, 40}));
  // A slot no lane used gets no calls and no time.
  EXPECT_EQ(total.slot(CommitSlot::kScan), (observe::CommitCallMeasurement{0, 0}));
}

// With timing off, timed just runs the callable and hands back its result: the clock is never read
// and no call is counted.
TEST(CommitTimer, OffMeansThePlainCall) {
  int readings = 0;
  CommitTimer timer = CommitTimer::begin(true, false, [&] {
    ++readings;
    return MonotonicReading{};
  });
  EXPECT_FALSE(timer.timing_on());
  // kTimingOffNanoseconds in the start reading marks a timer that does not time.
  EXPECT_EQ(timer.start.nanoseconds, kTimingOffNanoseconds);
  EXPECT_EQ(timer.timed(CommitSlot::kScan, [] { return 7; }), 7);
  EXPECT_EQ(readings, 0);
  EXPECT_EQ(timer.slot(CommitSlot::kScan).calls, 0u);
}

// ----- Applying a plan ------------------------------------------------------------------------

class ApplyPlan : public ::testing::Test {
 protected:
  // Each test starts with an empty destination folder under the temp root.
  void SetUp() override { fs::create_directory(dest()); }

  fs::path dest() const { return root_ / "dest"; }

  // Makes a new staging area for the destination and fills it with `tree`; each call makes another
  // area.
  fs::path stage(const Tree& tree) {
    auto area = create_staging_area(dest().string(), kStagingLabel);
    EXPECT_TRUE(area.has_value());
    testing::make_tree(area->path, tree);
    return area->path;
  }

  // Plan, check, apply in the order the program runs them; a failed plan or check shows as a test
  // failure before the apply.
  CommitOutcome apply(const fs::path& staging, ExtractionConflictPolicy policy,
                      const CommitEnvironment& environment = {}) {
    auto plan = build_commit_plan(staging);
    EXPECT_TRUE(plan.has_value()) << plan.error();
    EXPECT_TRUE(check_target_ancestors(dest(), *plan).has_value());
    return apply_commit_plan({staging, dest(), *plan, policy, std::nullopt, {}}, timer_, environment);
  }

  TempDir dir_;
  // The canonical form of the temp folder; hooks below compare the folders they are given with
  // paths built from it by plain path equality.
  fs::path root_ = fs::canonical(dir_.path());
  // Begun the way OffMeansThePlainCall shows an untimed timer, so the apply tests do not read the
  // clock.
  CommitTimer timer_ = CommitTimer::begin(true, false);
};

// An empty staging folder commits nothing, yields the default report and leaves no backup area
// beside the destination.
TEST_F(ApplyPlan, AnEmptyPlanCreatesAndRemovesTheBackupArea) {
  const CommitOutcome outcome = apply(stage({}), ExtractionConflictPolicy::kOverwrite);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, CommitReport{});
  EXPECT_TRUE(private_folders(root_, "backup").empty());
}

// A folder the apply makes takes its staged folder's modes within the umask, one the owner may
// not write once it is filled; a folder that was there keeps its own.
TEST_F(ApplyPlan, CreatedFoldersTakeTheModesOfTheirStagedFolders) {
  // Each row: the staged folder's name, the mode set on it in staging, and the mode the apply must
  // give the folder it makes.
  const struct {
    const char* name;
    mode_t staged;
    uint32_t made;
  } cases[] = {
      {"private", 0700, 0700},
      {"group", 0750, 0750},
      {"open", 0777, 0755},  // the test runs with umask 022
      {"read-only", 0555, 0555},
      {"read-only/inner", 0500, 0500},
  };
  // "kept" already exists in the destination with 0751 while its staged twin has 0700, so the
  // apply must leave 0751 alone.
  Tree tree{{"kept", kFolder}, {"kept/f", "f"}};
  for (const auto& c : cases) tree[std::string(c.name) + "/f"] = "f";
  const fs::path staging = stage(tree);
  fs::create_directory(dest() / "kept");
  ASSERT_EQ(::chmod((dest() / "kept").c_str(), 0751), 0);
  ASSERT_EQ(::chmod((staging / "kept").c_str(), 0700), 0);
  // Modes are set only after make_tree has written every file, since make_tree writes into these
  // folders.
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) {
    ASSERT_EQ(::chmod((staging / c->name).c_str(), c->staged), 0);
  }

  ASSERT_TRUE(apply(staging, ExtractionConflictPolicy::kOverwrite).has_value());
  for (const auto& c : cases) {
    EXPECT_EQ(testing::mode_of(dest() / c.name), c.made) << c.name;
    EXPECT_EQ(testing::read_file(dest() / c.name / "f"), "f") << c.name;
  }
  EXPECT_EQ(testing::mode_of(dest() / "kept"), 0751u);
}

// A name that exists under another spelling must not be overwritten even under kOverwrite: the new
// file takes a free name and no file counts as overwritten.
TEST_F(ApplyPlan, ANameReachedUnderAnotherNameGetsANewOneWhateverThePolicy) {
  // The listing shows a.txt only under an alias, as a short name or a casefold folder would.
  write_file(dest() / "a.txt", "old");
  const fs::path staging = stage({{"a.txt", "new"}});
  CommitEnvironment environment;
  environment.names = NameLookup::system();
  // The hook hides a.txt in the destination's listing and shows A~1.TXT in its place.
  environment.names.list = [&](const std::string& folder) {
    auto names = platform::list_directory(folder);
    if (names && fs::path(folder) == dest()) std::erase(*names, "a.txt"), names->push_back("A~1.TXT");
    return names;
  };
  // An operation is begun so that the apply's progress effect can be read back.
  observe::OperationGuard operation = observe::begin_operation_now(0);

  const CommitOutcome outcome = apply(staging, ExtractionConflictPolicy::kOverwrite, environment);
  std::optional<uint8_t> effect;
  {
    // The progress is read under the operation's own mutex.
    platform::BreakableMutex::Guard lock(operation.operation->mutex);
    effect = operation.operation->progress.effect;
  }
  // Ended before the assertions, which return from the test on failure.
  observe::end_operation_scope(std::move(operation));

  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->renamed, 1u);
  EXPECT_EQ(outcome->overwritten, 0u);
  EXPECT_EQ(outcome->entries,
            (std::vector<CommitEntryRecord>{{"a.txt", CommitEntryOutcome::renamed("a_1.txt")}}));
  EXPECT_EQ(tree_of(dest()), (Tree{{"a.txt", "old"}, {"a_1.txt", "new"}}));
  EXPECT_EQ(effect, 1);
}

// Here only the folder d is aliased; both files in it, a.txt and b.txt, still get new names, and
// d, which existed, gets no entry of its own.
TEST_F(ApplyPlan, AFileInAFolderReachedUnderAnotherNameGetsANewOne) {
  // The folder d is listed only under an alias; the file in it is listed under its own name.
  fs::create_directory(dest() / "d");
  write_file(dest() / "d" / "a.txt", "old");
  write_file(dest() / "d" / "b.txt", "old b");
  const fs::path staging = stage({{"d", kFolder}, {"d/a.txt", "new"}, {"d/b.txt", "new b"}});
  CommitEnvironment environment;
  environment.names = NameLookup::system();
  environment.names.list = [&](const std::string& folder) {
    auto names = platform::list_directory(folder);
    if (names && fs::path(folder) == dest()) std::erase(*names, "d"), names->push_back("D~1");
    return names;
  };

  const CommitOutcome outcome = apply(staging, ExtractionConflictPolicy::kOverwrite, environment);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->entries, (std::vector<CommitEntryRecord>{
                                  {"d/a.txt", CommitEntryOutcome::renamed("a_1.txt")},
                                  {"d/b.txt", CommitEntryOutcome::renamed("b_1.txt")}}));
  EXPECT_EQ(tree_of(dest()), (Tree{{"d", kFolder},
                                   {"d/a.txt", "old"},
                                   {"d/a_1.txt", "new"},
                                   {"d/b.txt", "old b"},
                                   {"d/b_1.txt", "new b"}}));
}

// A FolderListingCache filled by the destination check is handed to the apply, so each destination
// folder is listed once over both steps.
TEST_F(ApplyPlan, TheApplyTakesOverTheListingsOfTheDestinationCheck) {
  fs::create_directory(dest() / "d");
  write_file(dest() / "d" / "a.txt", "old");
  const fs::path staging = stage({{"d", kFolder}, {"d/a.txt", "new"}, {"d/b.txt", "b"}});
  std::map<std::string, int> listed;
  NameLookup lookup = NameLookup::system();
  // The hook counts listings by folder, relative to the temp root.
  lookup.list = [&](const std::string& folder) {
    ++listed[fs::path(folder).lexically_relative(root_).string()];
    return platform::list_directory(folder);
  };
  CommitEnvironment environment;
  environment.names = lookup;
  FolderListingCache listings(lookup);
  auto plan = build_commit_plan(staging);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(check_target_ancestors(dest(), *plan, &listings).has_value());

  const CommitOutcome outcome = apply_commit_plan(
      {staging, dest(), *plan, ExtractionConflictPolicy::kRenameNew, std::nullopt, {}}, timer_,
      environment, &listings);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->entries,
            (std::vector<CommitEntryRecord>{{"d/a.txt", CommitEntryOutcome::renamed("a_1.txt")},
                                            {"d/b.txt", CommitEntryOutcome::committed()}}));
  EXPECT_EQ(tree_of(dest()),
            (Tree{{"d", kFolder}, {"d/a.txt", "old"}, {"d/a_1.txt", "new"}, {"d/b.txt", "b"}}));
  // One listing each of dest and dest/d across the check and the apply together.
  EXPECT_EQ(listed, (std::map<std::string, int>{{"dest", 1}, {"dest/d", 1}}));
}

// A staged file changed after the apply has found it must make the whole commit fail and roll
// back, not move the new file in.
TEST_F(ApplyPlan, AStagedFileReplacedAfterItWasFoundAgainIsNotMoved) {
  // The staged d/b.txt is swapped while the apply lists the destination folder d: after the file
  // was found again in staging, before it moves.
  fs::create_directory(dest() / "d");
  write_file(dest() / "d" / "a.txt", "old a");
  write_file(dest() / "z.txt", "old z");
  // Taken before staging, so the comparison after the rollback covers z.txt as well.
  const Tree before = tree_of(dest());
  const fs::path staging = stage({{"d", kFolder}, {"d/b.txt", "new b"}, {"z.txt", "new z"}});
  bool swapped = false;
  CommitEnvironment environment;
  environment.names = NameLookup::system();
  environment.names.list = [&](const std::string& folder) {
    auto names = platform::list_directory(folder);
    // The swap happens once, on the first listing of dest/d: b.txt is moved aside in staging and a
    // new file takes its name.
    if (fs::path(folder) == dest() / "d" && !swapped) {
      swapped = true;
      fs::rename(staging / "d" / "b.txt", staging / "b.away");
      write_file(staging / "d" / "b.txt", "impostor");
    }
    return names;
  };

  const CommitOutcome outcome = apply(staging, ExtractionConflictPolicy::kOverwrite, environment);

  ASSERT_TRUE(swapped);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(),
            "Orvanta: staging の項目を安全に確定できませんでした [QV:ERR_INTERNAL]");
  // Rolled back: the destination matches the tree taken before, and the substitute file is left in
  // staging.
  EXPECT_EQ(outcome.error().rollback, RollbackOutcome::rolled_back());
  EXPECT_EQ(tree_of(dest()), before);
  EXPECT_EQ(testing::read_file(staging / "d" / "b.txt"), "impostor");
}

// The destination folder d is moved away after d/b.txt is applied and a fresh empty d takes its
// name, so c.txt would land in a different folder.
TEST_F(ApplyPlan, ADestinationFolderSwappedForAnotherFolderMidwayIsNoticed) {
  // d/b.txt and d/c.txt both go into d: between them d is moved away and another folder takes
  // its name.
  fs::create_directory(dest() / "d");
  write_file(dest() / "d" / "a.txt", "old a");
  const fs::path staging = stage({{"d", kFolder}, {"d/b.txt", "new b"}, {"d/c.txt", "new c"}});
  CommitEnvironment environment;
  environment.item_applied = [&](const CommitPlanItem& item) {
    if (item.relative_path != "d/b.txt") return;
    fs::rename(dest() / "d", root_ / "d.away");
    fs::create_directory(dest() / "d");
  };

  const CommitOutcome outcome = apply(staging, ExtractionConflictPolicy::kOverwrite, environment);

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(),
            "Orvanta: パスの安全性を確認できませんでした [QV:ERR_DEST_UNSAFE]");
  // c.txt goes neither into the fresh d nor into the moved folder, and the moved folder still
  // holds a.txt as it was.
  EXPECT_TRUE(fs::is_empty(dest() / "d"));
  EXPECT_FALSE(fs::exists(root_ / "d.away" / "c.txt"));
  EXPECT_EQ(testing::read_file(root_ / "d.away" / "a.txt"), "old a");
}

// A name taken by another process in a folder the apply made is a collision like any other:
// kRenameNew gives the new file another name, kSkip leaves theirs alone.
TEST_F(ApplyPlan, AFilePutIntoACreatedFolderByAnotherProcessMeetsThePolicy) {
  // The apply creates n; before its files move, another process puts its own b.txt there.
  struct Case {
    ExtractionConflictPolicy policy;
    CommitEntryOutcome b;
    Tree after;
  };
  const Case cases[] = {
      {ExtractionConflictPolicy::kRenameNew, CommitEntryOutcome::renamed("b_1.txt"),
       Tree{{"n", kFolder}, {"n/a.txt", "new a"}, {"n/b.txt", "theirs"}, {"n/b_1.txt", "new b"}}},
      {ExtractionConflictPolicy::kSkip, CommitEntryOutcome::skipped(),
       Tree{{"n", kFolder}, {"n/a.txt", "new a"}, {"n/b.txt", "theirs"}}},
  };
  // Each case starts from an empty destination; its staging area is removed at the end of the case
  // so none is left over.
  for (const Case& c : cases) {
    fs::remove_all(dest());
    fs::create_directory(dest());
    const fs::path staging = stage({{"n", kFolder}, {"n/a.txt", "new a"}, {"n/b.txt", "new b"}});
    CommitEnvironment environment;
    environment.item_applied = [&](const CommitPlanItem& item) {
      // Runs once the apply has made n, before n's files move.
      if (item.relative_path == "n") write_file(dest() / "n" / "b.txt", "theirs");
    };

    const CommitOutcome outcome = apply(staging, c.policy, environment);

    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->entries, (std::vector<CommitEntryRecord>{
                                    {"n", CommitEntryOutcome::committed()},
                                    {"n/a.txt", CommitEntryOutcome::committed()},
                                    {"n/b.txt", c.b}}));
    EXPECT_EQ(tree_of(dest()), c.after);
    fs::remove_all(staging);
  }
}

// The plan is applied without check_target_ancestors, so the apply itself must refuse the link
// a.txt, leave the file it points to alone and restore 0.txt.
TEST_F(ApplyPlan, OverwritingALinkIsRefusedAndRolledBack) {
  // Reached without the preflight that would refuse it earlier.
  TempDir elsewhere;
  write_file(elsewhere.path() / "t", "precious");
  write_file(dest() / "0.txt", "old");
  fs::create_symlink(elsewhere.path() / "t", dest() / "a.txt");
  const fs::path staging = stage({{"0.txt", "new"}, {"a.txt", "new"}});
  auto plan = build_commit_plan(staging);
  ASSERT_TRUE(plan.has_value());

  const CommitOutcome outcome = apply_commit_plan(
      {staging, dest(), *plan, ExtractionConflictPolicy::kOverwrite, std::nullopt, {}}, timer_);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(),
            "Orvanta: reparse point を含むパスは使用できません [QV:ERR_DEST_UNSAFE]");
  EXPECT_EQ(outcome.error().rollback, RollbackOutcome::rolled_back());
  EXPECT_EQ(testing::read_file(dest() / "0.txt"), "old");
  EXPECT_EQ(testing::read_file(elsewhere.path() / "t"), "precious");
  // The backup area is gone after the rollback as well.
  EXPECT_TRUE(private_folders(root_, "backup").empty());
}

// ----- The destination check ------------------------------------------------------------------

// ----- Long runs of files in lanes ------------------------------------------------------------

// A wide tree (1,600 files in 40 folders, far past the run that lanes take) committed once on one
// thread and once on several, each into a fresh copy of the same destination.
class ApplyInLanes : public ApplyPlan {
 protected:
  // 40 folders of 40 files: 1,600 files.
  static constexpr int kFolders = 40;
  static constexpr int kFilesPerFolder = 40;

  // For folder 3, file 7: "f3/x7.txt".
  static std::string file_name(int folder, int file) {
    return "f" + std::to_string(folder) + "/x" + std::to_string(file) + ".txt";
  }
  static Tree staged_tree() {
    Tree tree;
    for (int folder = 0; folder < kFolders; ++folder) {
      tree["f" + std::to_string(folder)] = kFolder;
      for (int file = 0; file < kFilesPerFolder; ++file) tree[file_name(folder, file)] = "new";
    }
    return tree;
  }
  // Every third folder exists already, holding every fifth name with older content.
  static Tree existing_tree() {
    Tree tree;
    for (int folder = 0; folder < kFolders; folder += 3) {
      tree["f" + std::to_string(folder)] = kFolder;
      for (int file = 0; file < kFilesPerFolder; file += 5) tree[file_name(folder, file)] = "old";
    }
    return tree;
  }

  struct Run {
    CommitOutcome outcome;
    Tree destination;
  };
  // Commits the staged tree into a destination holding `existing`, on `threads` threads.
  Run commit_on(unsigned threads, const Tree& existing, ExtractionConflictPolicy policy,
                CommitTimer* timer = nullptr) {
    // Each run resets the destination and stages the tree afresh, so runs do not see each other's
    // results; with no timer given, the fixture's untimed one is used.
    fs::remove_all(dest());
    fs::create_directory(dest());
    testing::make_tree(dest(), existing);
    const fs::path staging = stage(staged_tree());
    CommitEnvironment environment;
    environment.apply_threads = threads;
    auto plan = build_commit_plan(staging);
    EXPECT_TRUE(plan.has_value()) << plan.error();
    EXPECT_TRUE(check_target_ancestors(dest(), *plan).has_value());
    Run run{apply_commit_plan({staging, dest(), *plan, policy, std::nullopt, {}},
                              timer != nullptr ? *timer : timer_, environment),
            {}};
    run.destination = tree_of(dest());
    fs::remove_all(staging);
    // Whether the run succeeded or failed, no backup area may be left.
    EXPECT_TRUE(private_folders(root_, "backup").empty());
    return run;
  }
};

// For each policy the several-thread run must give the same report and the same destination as the
// one-thread run.
TEST_F(ApplyInLanes, EveryPolicyGivesTheOneThreadReportAndDestination) {
  for (const auto policy : {ExtractionConflictPolicy::kOverwrite, ExtractionConflictPolicy::kSkip,
                            ExtractionConflictPolicy::kRenameNew}) {
    const Run one = commit_on(1, existing_tree(), policy);
    const Run lanes = commit_on(4, existing_tree(), policy);
    ASSERT_TRUE(one.outcome.has_value()) << one.outcome.error().message();
    ASSERT_TRUE(lanes.outcome.has_value()) << lanes.outcome.error().message();
    EXPECT_EQ(*lanes.outcome, *one.outcome) << static_cast<int>(policy);
    EXPECT_EQ(lanes.destination, one.destination) << static_cast<int>(policy);
    // Every file has its entry; a folder that existed already has none.
    EXPECT_EQ(lanes.outcome->entries.size(), staged_tree().size() - (kFolders + 2) / 3);
  }
}

// file_name(folder, 7) is not among the existing files (7 is not a multiple of 5), so a folder put
// at that name meets a staged file and fails the commit under kOverwrite.
TEST_F(ApplyInLanes, AFailureInAnyLaneUndoesWhatEveryLaneDid) {
  // Under overwrite a folder where a staged file goes fails the commit: in the first folder, in
  // one in the middle, in the last. Lanes beyond it may have moved files and made backups by then.
  for (const int folder : {0, kFolders / 2 + 1, kFolders - 1}) {
    Tree existing = existing_tree();
    existing["f" + std::to_string(folder)] = kFolder;
    existing[file_name(folder, 7)] = kFolder;
    const Run one = commit_on(1, existing, ExtractionConflictPolicy::kOverwrite);
    const Run lanes = commit_on(4, existing, ExtractionConflictPolicy::kOverwrite);
    ASSERT_FALSE(one.outcome.has_value());
    ASSERT_FALSE(lanes.outcome.has_value());
    EXPECT_EQ(lanes.outcome.error(), one.outcome.error()) << folder;
    EXPECT_NE(lanes.outcome.error().message().find("既存フォルダーをファイルで上書きできません"),
              std::string::npos);
    EXPECT_EQ(lanes.outcome.error().rollback, RollbackOutcome::rolled_back());
    // After the rollback the destination is exactly the tree it started with, including the
    // blocking folder.
    EXPECT_EQ(lanes.destination, existing) << folder;
    EXPECT_EQ(one.destination, existing) << folder;
  }
}

// Whenever the swaps land, nothing may reach the outside folder; the commit may still succeed if
// the swaps come too late, and if it fails the cause must be ERR_DEST_UNSAFE.
TEST_F(ApplyInLanes, FoldersSwappedForLinksWhileLanesMoveLetNothingOut) {
  // Another process swaps the destination folders, one after the other, for links to a folder
  // outside while the lanes move files into them.
  const fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  Tree existing;
  for (int folder = 0; folder < kFolders; ++folder) existing["f" + std::to_string(folder)] = kFolder;
  testing::make_tree(dest(), existing);
  const fs::path staging = stage(staged_tree());
  auto plan = build_commit_plan(staging);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(check_target_ancestors(dest(), *plan).has_value());
  CommitEnvironment environment;
  environment.apply_threads = 4;

  // Set once the apply returns; it stops the swapper's wait and its loop.
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Once the folders are merged and the first files have gone in.
    while (!done.load() && !fs::exists(dest() / file_name(0, 0))) std::this_thread::yield();
    // From the last folder back to the first, each is moved to away{N} under the temp root and a
    // link to outside takes its name; errors are ignored.
    for (int folder = kFolders - 1; folder >= 0 && !done.load(); --folder) {
      const fs::path at = dest() / ("f" + std::to_string(folder));
      std::error_code ignored;
      fs::rename(at, root_ / ("away" + std::to_string(folder)), ignored);
      fs::create_directory_symlink(outside, at, ignored);
    }
  });
  const CommitOutcome outcome = apply_commit_plan(
      {staging, dest(), *plan, ExtractionConflictPolicy::kOverwrite, std::nullopt, {}}, timer_,
      environment);
  done = true;
  swapper.join();

  EXPECT_TRUE(fs::is_empty(outside));
  if (!outcome.has_value()) {
    EXPECT_EQ(outcome.error().cause.code, AppErrorCode::ERR_DEST_UNSAFE)
        << outcome.error().message();
  }
}

// A timed run on four threads: one revalidation per file plus one per folder (1,600 + 40), one
// move per file, and the sum of all slot times stays within the wall time measured since the timer
// began.
TEST_F(ApplyInLanes, TheLanesTimeIsAShareOfTheWallTime) {
  CommitTimer timer = CommitTimer::begin(true, true);
  const Run lanes = commit_on(4, {}, ExtractionConflictPolicy::kOverwrite, &timer);
  const uint64_t wall = elapsed_microseconds(timer.start, read_monotonic_clock());
  ASSERT_TRUE(lanes.outcome.has_value());
  const uint64_t files = kFolders * kFilesPerFolder;
  EXPECT_EQ(timer.slot(CommitSlot::kSourceRevalidate).calls, files + kFolders);
  EXPECT_EQ(timer.slot(CommitSlot::kFileMove).calls, files);
  uint64_t measured = 0;
  for (const auto& slot : timer.slots) measured += slot.elapsed_us;
  EXPECT_LE(measured, wall);
}

// Table of destinations for one plan (folder d with x, file f): each case builds its own folder
// under the temp root and names the expected message, or nullptr where the check passes.
TEST_F(ApplyPlan, TheDestinationCheck) {
  TempDir elsewhere;
  fs::create_directory(elsewhere.path() / "d");
  const fs::path staging = stage({{"d", kFolder}, {"d/x", "x"}, {"f", "f"}});
  auto plan = build_commit_plan(staging);
  ASSERT_TRUE(plan.has_value());
  // Message for a link found on the checked path.
  constexpr const char kReparse[] =
      "Orvanta: reparse point を含むパスは使用できません [QV:ERR_DEST_UNSAFE]";
  // Message for a destination that is not a folder.
  constexpr const char kNotFolder[] =
      "Orvanta: 解凍先がフォルダーではありません [QV:ERR_DEST_UNSAFE]";

  // arrange builds the case's layout and returns the destination to check.
  struct Case {
    const char* name;
    std::function<fs::path()> arrange;  // returns the destination to check
    const char* error;                  // nullptr: passes
  };
  const Case cases[] = {
      {"plain folder", [&] { return dest(); }, nullptr},
      {"destination is a file",
       [&] {
         write_file(root_ / "file", "");
         return root_ / "file";
       },
       kNotFolder},
      {"destination is a link",
       [&] {
         fs::create_directory_symlink(dest(), root_ / "link");
         return root_ / "link";
       },
       kReparse},
      {"a folder of the plan is a link",
       [&] {
         fs::create_directory(root_ / "d1");
         fs::create_directory_symlink(elsewhere.path() / "d", root_ / "d1" / "d");
         return root_ / "d1";
       },
       kReparse},
      {"the link differs from the plan in case only",
       [&] {
         fs::create_directory(root_ / "d2");
         fs::create_directory_symlink(elsewhere.path() / "d", root_ / "d2" / "D");
         return root_ / "d2";
       },
       kReparse},
      {"a file of the plan is a dangling link",
       [&] {
         fs::create_directory(root_ / "d3");
         fs::create_symlink(root_ / "nowhere", root_ / "d3" / "F");
         return root_ / "d3";
       },
       kReparse},
      {"a file where the plan has a folder stops the walk",
       [&] {
         fs::create_directory(root_ / "d4");
         write_file(root_ / "d4" / "d", "");
         return root_ / "d4";
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_target_ancestors(c.arrange(), *plan);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      EXPECT_EQ(checked.has_value() ? "" : checked.error().message(), c.error);
    }
  }
}

// A folder of the destination tree whose names cannot be read (a drop folder of another user)
// hides whether a name in it is taken: the check fails with the listing's error, before the apply
// could take every name there for a collision.
TEST_F(ApplyPlan, TheDestinationCheckFailsOnAFolderWhoseNamesCannotBeRead) {
  fs::create_directory(dest() / "d");
  write_file(dest() / "d" / "x", "old");
  const fs::path staging = stage({{"d", kFolder}, {"d/x", "x"}, {"f", "f"}});
  auto plan = build_commit_plan(staging);
  ASSERT_TRUE(plan.has_value());
  // Once with the destination's own listing refused, once with d's listing refused.
  for (const fs::path& unreadable : {dest(), dest() / "d"}) {
    SCOPED_TRACE(unreadable.string());
    NameLookup lookup = NameLookup::system();
    // The hook refuses only the chosen folder, with EACCES, and lists all others as usual.
    lookup.list = [&](const std::string& folder)
        -> std::expected<std::vector<std::string>, platform::OsError> {
      if (fs::path(folder) != unreadable) return platform::list_directory(folder);
      return std::unexpected(platform::OsError::from_errno(EACCES));
    };
    FolderListingCache listings(lookup);
    const auto checked = check_target_ancestors(dest(), *plan, &listings);
    // Both cases must fail with the access-denied message, not pass.
    EXPECT_EQ(checked.has_value() ? "" : checked.error().message(),
              "Orvanta: 解凍先を確認できませんでした [QV:ERR_ACCESS_DENIED]");
  }
}

// ----- Removing owned items -------------------------------------------------------------------

TEST(RemoveOwnedItem, RemovesOnlyItsOwnItem) {
  // remove_owned_item removes a path only while it is the item with the given identity, returning
  // nullopt; otherwise it returns the path as left behind.
  TempDir dir;
  const fs::path mine = dir.path() / "mine";
  write_file(mine, "x");
  const auto identity = path_identity(mine);
  ASSERT_TRUE(identity.has_value());
  const fs::path other = dir.path() / "other";
  write_file(other, "y");
  const fs::path full = dir.path() / "full";
  fs::create_directory(full);
  write_file(full / "in", "z");
  const auto full_identity = path_identity(full);
  ASSERT_TRUE(full_identity.has_value());

  // The first call removes mine.
  EXPECT_EQ(remove_owned_item(mine, *identity), std::nullopt);
  EXPECT_FALSE(fs::exists(mine));
  // Gone, someone else's, or a folder that is not empty: the path is named as left behind.
  EXPECT_EQ(remove_owned_item(mine, *identity), (ResidualPath{mine, true}));
  EXPECT_EQ(remove_owned_item(other, *identity), (ResidualPath{other, true}));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(remove_owned_item(full, *full_identity), (ResidualPath{full, true}));
  EXPECT_TRUE(fs::exists(full / "in"));
}

}  // namespace
}  // namespace orvanta
