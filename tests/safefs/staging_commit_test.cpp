/*
 * Tests the commit of a filled staging folder into its destination: the outcome of each conflict
 * policy, the single folder move into a new destination, refusals before anything moves, rollback
 * after a failure partway, revalidation of wide and deep plans, removal of the emptied staging,
 * and the timing summary. The StagingCommit fixture creates a staging area beside root_/dest,
 * fills it with make_tree, and commits it through commit_staging, passing whether the destination
 * exists right now as its prior state. Tests disturb a commit through
 * CommitEnvironment::item_applied, which runs after each applied plan item, and through
 * fault_injection and FuseLikeVolume. Afterwards they compare the destination by manifest or
 * tree_of and check that no private staging or backup folder is left beside it.
 */
#include "safefs/staging_commit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commit_fixtures.h"
#include "observe/execution_stack.h"
#include "observe/operation_observer.h"
#include "platform/fault_injection.h"
#include "safefs/backup_record.h"
#include "safefs/staging_area.h"
#include "safefs/staging_cleanup.h"
#include "safefs/staging_scan.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using observe::CommitResult;
using testing::Immutable;
using testing::kFolder;
using testing::manifest;
using testing::private_folders;
using testing::TempDir;
using testing::Tree;
using testing::tree_of;
using testing::write_file;
using Policy = ExtractionConflictPolicy;

// Expected failure texts. Each is compared whole with EXPECT_EQ, so a change to the wording or to
// the bracketed tag in the code must be made here too.
constexpr const char kConflict[] =
    "Orvanta: フォルダーとファイルの競合を安全に解決できません [QV:ERR_DEST_EXISTS]";
constexpr const char kFolderOverwrite[] =
    "Orvanta: 既存フォルダーをファイルで上書きできません [QV:ERR_DEST_EXISTS]";
constexpr const char kReparse[] =
    "Orvanta: reparse point を含むパスは使用できません [QV:ERR_DEST_UNSAFE]";
constexpr const char kStagedChanged[] =
    "Orvanta: staging の項目が検証後に変化しました [QV:ERR_DEST_UNSAFE]";
constexpr const char kRestoreIncomplete[] =
    "Orvanta: 既存ファイルの復元を完了できませんでした [QV:ERR_INTERNAL]";
constexpr const char kBackupsLeft[] =
    "Orvanta: 退避済みの既存ファイルを完全に後始末できませんでした [QV:ERR_INTERNAL]";
constexpr const char kPriorStateChanged[] =
    "Orvanta: 解凍先の事前状態が変化しました [QV:ERR_DEST_UNSAFE]";
constexpr const char kAskUnresolved[] =
    "Orvanta: Ask は確定処理の前に解決してください [QV:ERR_INTERNAL]";
constexpr const char kOtherVolume[] =
    "Orvanta: staging と解凍先が同一 volume ではありません [QV:ERR_DEST_UNSAFE]";
constexpr const char kStagingChanged[] =
    "Orvanta: staging が検証後に変化しました [QV:ERR_DEST_UNSAFE]";
constexpr const char kFinalRenameOccupied[] =
    "Orvanta: staging を最終出力先へ確定できませんでした [QV:ERR_DEST_EXISTS]";

// Turns an outcome into the word used in the tables; a rename carries the name it got, e.g.
// "renamed a_1.txt".
std::string outcome_text(const CommitEntryOutcome& outcome) {
  switch (outcome.kind) {
    case CommitEntryOutcome::Kind::kCommitted: return "committed";
    case CommitEntryOutcome::Kind::kOverwritten: return "overwritten";
    case CommitEntryOutcome::Kind::kSkipped: return "skipped";
    case CommitEntryOutcome::Kind::kRenamed: return "renamed " + outcome.new_name;
  }
  // Reached only by a kind outside the four listed; it keeps every path of the function returning
  // a value.
  return "?";
}

// Keeps the entries in the order the commit recorded them, so comparing against a table also
// checks plan order: each string is "path: outcome", e.g. "d/b.txt: overwritten".
std::vector<std::string> texts(const std::vector<CommitEntryRecord>& entries) {
  std::vector<std::string> out;
  for (const CommitEntryRecord& entry : entries) {
    out.push_back(entry.path.text() + ": " + outcome_text(entry.outcome));
  }
  return out;
}

// An empty string means success. EXPECT_EQ(error_of(x), "") therefore asserts success and, when it
// fails, prints the message.
std::string error_of(const CommitOutcome& outcome) {
  return outcome ? std::string() : outcome.error().message();
}

class StagingCommit : public ::testing::Test {
 protected:
  // The destination and every staging or backup area sit directly under root_, which keeps them on
  // one volume and lets private_folders(root_, ...) find leftovers.
  fs::path dest() const { return root_ / "dest"; }

  // A staging folder beside the destination, filled with `tree`.
  fs::path stage(const Tree& tree) {
    // The area is placed beside the destination named by this string; its path is what make_tree
    // fills and what commit() hands on.
    auto area = create_staging_area(dest().string(), kStagingLabel);
    EXPECT_TRUE(area.has_value()) << area.error();
    testing::make_tree(area->path, tree);
    return area->path;
  }

  // The prior state is fs::exists(dest()) at the time of the call, so it always matches the disk.
  // The refusal test calls commit_staging itself to make the two disagree.
  CommitOutcome commit(const fs::path& staging, Policy policy,
                       const std::optional<ZoneIdentifierContent>& zone = std::nullopt,
                       const CommitEnvironment& environment = {}) {
    return commit_staging(testing::staged_at(staging), dest(), policy, fs::exists(dest()), zone,
                          environment);
  }

  // Nothing private is left beside the destination.
  void expect_no_private_folders() {
    // Both kinds of private folder are checked: a leftover staging area and a leftover backup area
    // each fail the test.
    EXPECT_TRUE(private_folders(root_, "staging").empty());
    EXPECT_TRUE(private_folders(root_, "backup").empty());
  }

  TempDir dir_;
  // Initialised from dir_, which must be declared first so the temporary folder exists before
  // canonical resolves it.
  fs::path root_ = fs::canonical(dir_.path());
};

// ----- The scenarios ---------------------------------------------------------------------------

struct Scenario {
  const char* name;
  // Also the basis of a failure's check: manifest(dest()) taken before the commit must equal the
  // manifest taken after it.
  std::optional<Tree> before;  // nothing: the destination does not exist
  Tree staged;
  Policy policy;
  // Compared with tree_of on both roads, so a failed scenario repeats its before tree here.
  Tree after;  // the destination afterwards; for a failure, `before`
  std::vector<std::string> entries;
  // Filled by position in the table. "1, 1" means committed 1 and overwritten 1: an overwrite or a
  // rename still counts as committed.
  uint64_t committed = 0, overwritten = 0, skipped = 0, renamed = 0;
  // Left null, the scenario must succeed; otherwise this is the whole expected message and a
  // rolled_back rollback is required.
  const char* failure = nullptr;
};

// Plan order is level by level, folders before files on each level, which is why "d" comes before
// "a.txt" and "d/b.txt" comes last.
const Tree kStagedTree = {{"a.txt", "new a"}, {"d", kFolder}, {"d/b.txt", "new b"}};

// Entries list only items that moved. An existing folder that is merged into, such as "d" or "D",
// gets no entry. Names are matched without regard to case, and a renamed item keeps its staged
// spelling. Rename-new takes the first number whose name is free in any case: readme_1.TXT blocks
// 1, so Readme.txt becomes Readme_2.txt. A merged item lands under the existing folder's spelling,
// so "d/e/OLD.txt" ends up as D/E/OLD.txt.
const Scenario kScenarios[] = {
    {"new destination", std::nullopt, kStagedTree, Policy::kOverwrite, kStagedTree,
     {"d: committed", "a.txt: committed", "d/b.txt: committed"}, 3},
    {"existing empty destination", Tree{}, kStagedTree, Policy::kSkip, kStagedTree,
     {"d: committed", "a.txt: committed", "d/b.txt: committed"}, 3},
    {"existing destination, no conflicts", Tree{{"keep.txt", "mine"}, {"e", kFolder}},
     kStagedTree, Policy::kOverwrite,
     {{"keep.txt", "mine"}, {"e", kFolder}, {"a.txt", "new a"}, {"d", kFolder}, {"d/b.txt", "new b"}},
     {"d: committed", "a.txt: committed", "d/b.txt: committed"}, 3},

    // A file meets a file.
    {"file/file overwrite", Tree{{"a.txt", "old"}}, {{"a.txt", "new"}}, Policy::kOverwrite,
     {{"a.txt", "new"}}, {"a.txt: overwritten"}, 1, 1},
    {"file/file skip", Tree{{"a.txt", "old"}}, {{"a.txt", "new"}}, Policy::kSkip,
     {{"a.txt", "old"}}, {"a.txt: skipped"}, 0, 0, 1},
    {"file/file rename-new", Tree{{"a.txt", "old"}}, {{"a.txt", "new"}}, Policy::kRenameNew,
     {{"a.txt", "old"}, {"a_1.txt", "new"}}, {"a.txt: renamed a_1.txt"}, 1, 0, 0, 1},
    {"rename-new takes the first free number", Tree{{"a.txt", "old"}, {"a_1.txt", "one"}},
     {{"a.txt", "new"}}, Policy::kRenameNew,
     {{"a.txt", "old"}, {"a_1.txt", "one"}, {"a_2.txt", "new"}}, {"a.txt: renamed a_2.txt"}, 1,
     0, 0, 1},
    {"file/file overwrite inside a merged folder", Tree{{"d/b.txt", "old"}, {"d/c.txt", "c"}},
     kStagedTree, Policy::kOverwrite,
     {{"a.txt", "new a"}, {"d", kFolder}, {"d/b.txt", "new b"}, {"d/c.txt", "c"}},
     {"a.txt: committed", "d/b.txt: overwritten"}, 2, 1},

    // A folder meets a file: never resolved, whatever the policy.
    {"folder/file overwrite", Tree{{"d", "a file"}}, kStagedTree, Policy::kOverwrite,
     {{"d", "a file"}}, {}, 0, 0, 0, 0, kConflict},
    {"folder/file skip", Tree{{"d", "a file"}}, kStagedTree, Policy::kSkip, {{"d", "a file"}}, {},
     0, 0, 0, 0, kConflict},
    {"folder/file rename-new", Tree{{"d", "a file"}}, kStagedTree, Policy::kRenameNew,
     {{"d", "a file"}}, {}, 0, 0, 0, 0, kConflict},

    // A file meets a folder.
    {"file/folder overwrite", Tree{{"0.txt", "old 0"}, {"a.txt", kFolder}, {"a.txt/in", "x"}},
     {{"0.txt", "new 0"}, {"a.txt", "new"}}, Policy::kOverwrite,
     {{"0.txt", "old 0"}, {"a.txt", kFolder}, {"a.txt/in", "x"}}, {}, 0, 0, 0, 0,
     kFolderOverwrite},
    {"file/folder skip", Tree{{"a.txt", kFolder}}, {{"a.txt", "new"}}, Policy::kSkip,
     {{"a.txt", kFolder}}, {"a.txt: skipped"}, 0, 0, 1},
    {"file/folder rename-new", Tree{{"a.txt", kFolder}}, {{"a.txt", "new"}}, Policy::kRenameNew,
     {{"a.txt", kFolder}, {"a_1.txt", "new"}}, {"a.txt: renamed a_1.txt"}, 1, 0, 0, 1},

    // Names that differ only in case are one name in the destination.
    {"case-only overwrite", Tree{{"README.TXT", "old"}}, {{"Readme.txt", "new"}},
     Policy::kOverwrite, {{"Readme.txt", "new"}}, {"Readme.txt: overwritten"}, 1, 1},
    {"case-only skip", Tree{{"README.TXT", "old"}}, {{"Readme.txt", "new"}}, Policy::kSkip,
     {{"README.TXT", "old"}}, {"Readme.txt: skipped"}, 0, 0, 1},
    {"case-only rename-new", Tree{{"README.TXT", "old"}, {"readme_1.TXT", "one"}},
     {{"Readme.txt", "new"}}, Policy::kRenameNew,
     {{"README.TXT", "old"}, {"readme_1.TXT", "one"}, {"Readme_2.txt", "new"}},
     {"Readme.txt: renamed Readme_2.txt"}, 1, 0, 0, 1},
    {"case-only folder merge", Tree{{"D", kFolder}, {"D/old.txt", "old"}},
     {{"d", kFolder}, {"d/new.txt", "new"}, {"d/OLD.txt", "newer"}}, Policy::kOverwrite,
     {{"D", kFolder}, {"D/new.txt", "new"}, {"D/OLD.txt", "newer"}},
     {"d/OLD.txt: overwritten", "d/new.txt: committed"}, 2, 1},
    {"case-only folder merge two levels down",
     Tree{{"D", kFolder}, {"D/E", kFolder}, {"D/E/old.txt", "old"}},
     {{"d", kFolder}, {"d/e", kFolder}, {"d/e/new.txt", "new"}, {"d/e/OLD.txt", "newer"},
      {"d/f", kFolder}, {"d/f/x", "x"}},
     Policy::kOverwrite,
     {{"D", kFolder}, {"D/E", kFolder}, {"D/E/new.txt", "new"}, {"D/E/OLD.txt", "newer"},
      {"D/f", kFolder}, {"D/f/x", "x"}},
     {"d/f: committed", "d/e/OLD.txt: overwritten", "d/e/new.txt: committed", "d/f/x: committed"},
     4, 1},
    {"case-only folder meets a file", Tree{{"D", "a file"}}, {{"d", kFolder}, {"d/x", "x"}},
     Policy::kSkip, {{"D", "a file"}}, {}, 0, 0, 0, 0, kConflict},
};

// gtest uses this to print a scenario by its name in failure output, instead of dumping the
// struct's bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// Brings the fixture's helpers into the value-parameterised test, which takes one Scenario from
// the table per instance.
class CommitScenario : public StagingCommit, public ::testing::WithParamInterface<Scenario> {};

TEST_P(CommitScenario, LeavesTheDestinationAsExpected) {
  const Scenario& scenario = GetParam();
  if (scenario.before) testing::make_tree(dest(), *scenario.before);
  // Taken only when the destination exists; an absent destination compares as an empty manifest.
  const auto before = scenario.before ? manifest(dest()) : std::map<std::string, std::string>{};
  const fs::path staging = stage(scenario.staged);

  const CommitOutcome outcome = commit(staging, scenario.policy);

  if (scenario.failure != nullptr) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), scenario.failure);
    // A refused conflict still reports rolled_back, even though these scenarios fail before any
    // item needs undoing.
    EXPECT_EQ(outcome.error().rollback, RollbackOutcome::rolled_back());
    EXPECT_EQ(manifest(dest()), before);
  } else {
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(texts(outcome->entries), scenario.entries);
    EXPECT_EQ(outcome->committed, scenario.committed);
    EXPECT_EQ(outcome->overwritten, scenario.overwritten);
    EXPECT_EQ(outcome->skipped, scenario.skipped);
    EXPECT_EQ(outcome->renamed, scenario.renamed);
    // No zone content is passed by commit() here, so none may be requested.
    EXPECT_FALSE(outcome->zone_requested);
  }
  // Checked on both roads: after a failure the destination must be byte-for-byte the before tree,
  // with no half-applied items.
  EXPECT_EQ(tree_of(dest()), scenario.after);
  expect_no_private_folders();
}

// gtest test names may hold only letters, digits and underscores. Every other character becomes
// '_': "file/file overwrite" is named file_file_overwrite. The names in the table stay unique
// after this.
INSTANTIATE_TEST_SUITE_P(Table, CommitScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// ----- New destination ------------------------------------------------------------------------

TEST_F(StagingCommit, NewDestinationGetsTheModeOfANewFolderAndKeepsItemModes) {
  const fs::path staging = stage({{"run.sh", "#!/bin/sh\n"},
                                  {"sub", kFolder},
                                  {"ro/in/f.txt", "f"},
                                  {"ro/g.txt", "g"}});
  // Modes set inside the staging must survive the move, which the expectations below check item by
  // item.
  ASSERT_EQ(::chmod((staging / "run.sh").c_str(), 0750), 0);
  ASSERT_EQ(::chmod((staging / "sub").c_str(), 0701), 0);
  // Folders the owner may not write, one inside the other.
  ASSERT_EQ(::chmod((staging / "ro" / "in").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((staging / "ro").c_str(), 0555), 0);
  // The staging folder itself is private (0700). The destination must not inherit that mode when
  // the whole folder is moved into place.
  ASSERT_EQ(testing::mode_of(staging), 0700u);

  ASSERT_TRUE(commit(staging, Policy::kOverwrite).has_value());
  // new_folder_mode is what a freshly made folder would get under the process umask; the moved
  // staging folder is given it instead of its own 0700.
  EXPECT_EQ(testing::mode_of(dest()), new_folder_mode());
  EXPECT_EQ(new_folder_mode(), 0777u & ~0022u);  // the test runs with umask 022
  EXPECT_EQ(testing::mode_of(dest() / "run.sh"), 0750u);
  EXPECT_EQ(testing::mode_of(dest() / "sub"), 0701u);
  // Folders the owner may not write keep their restrictive modes after the move, and their content
  // is still readable below.
  EXPECT_EQ(testing::mode_of(dest() / "ro"), 0555u);
  EXPECT_EQ(testing::mode_of(dest() / "ro" / "in"), 0500u);
  EXPECT_EQ(testing::read_file(dest() / "ro" / "in" / "f.txt"), "f");
}

// Calls the final rename step directly, so the check made earlier in the commit cannot catch the
// folder that appears after it.
TEST_F(StagingCommit, TheWholeFolderMoveNeverReplaces) {
  // An empty folder took the destination's name after the check: a plain rename would replace it.
  const fs::path staging = stage({{"a.txt", "a"}});
  fs::create_directory(dest());
  // The rename is told which folder it must move; the identity pins the staging folder so a
  // different folder under that name would not be moved.
  const auto identity = path_identity(staging);
  ASSERT_TRUE(identity.has_value());
  CommitTimer timer = CommitTimer::begin(false, false);

  // Mode 0755 is what the moved folder would get. The call must fail because dest() already
  // exists, even though it is empty.
  const auto moved = timed_staging_rename(timer, staging, dest(), *identity, 0755);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(final_rename_error(moved.error()).message(), kFinalRenameOccupied);
  // Neither side changed: the empty folder stays and the staged file is still in the staging.
  EXPECT_TRUE(fs::is_empty(dest()));
  EXPECT_EQ(testing::read_file(staging / "a.txt"), "a");
}

// Each system call of a commit into a new destination failing in turn: one that fails with the
// folder in place all the same (a check right after the rename into place failed) says it applied
// every item, as the road that fills a new folder in place says; one that fails with no folder
// there says it applied nothing.
TEST_F(StagingCommit, EachFailureAroundTheWholeFolderMoveTellsWhatCameIn) {
  const Tree tree = {{"a.txt", "a"}, {"d", kFolder}, {"d/b.txt", "b"}};
  // Empties root_ between runs so each run starts with no destination and no leftover private
  // folders.
  const auto clear = [&] {
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
  };
  fs::path staging = stage(tree);
  // With kNever nothing fails; disarm reports how many calls were counted, and that bounds the
  // loop below.
  platform::fault_injection::arm(platform::fault_injection::kNever, EIO);
  ASSERT_TRUE(commit(staging, Policy::kOverwrite).has_value());
  const uint64_t calls = platform::fault_injection::disarm();
  int in_place = 0;
  // Fails each counted call in turn with EIO. With 7 calls counted, runs 0 through 6 each fail
  // exactly one of them.
  for (uint64_t at = 0; at < calls; ++at) {
    SCOPED_TRACE("call " + std::to_string(at) + " of " + std::to_string(calls));
    clear();
    staging = stage(tree);
    platform::fault_injection::arm(at, EIO);
    const CommitOutcome outcome = commit(staging, Policy::kOverwrite);
    platform::fault_injection::disarm();
    // A run whose failing call was absorbed by the commit's own handling may still succeed, and it
    // has nothing to check.
    if (outcome) continue;
    const CommitFailure& failure = outcome.error();
    // The folder stands in place although the commit failed, so the move had already happened: all
    // three items must be reported as applied, in plan order, and nothing left over.
    if (fs::exists(dest())) {
      ++in_place;
      EXPECT_EQ(testing::read_file(dest() / "d" / "b.txt"), "b");
      ASSERT_TRUE(failure.applied.has_value()) << failure.message();
      EXPECT_EQ(failure.applied->committed, 3u);
      EXPECT_EQ(texts(failure.entries),
                (std::vector<std::string>{"d: committed", "a.txt: committed", "d/b.txt: committed"}));
      EXPECT_TRUE(failure.residuals.empty());
    } else {
      EXPECT_FALSE(failure.applied.has_value()) << failure.message();
      EXPECT_TRUE(failure.entries.empty());
    }
  }
  // At least one injected failure must land after the move into place, or the branch above would
  // never have been exercised.
  EXPECT_GT(in_place, 0);
  // Leaves root_ empty, as the loop's runs did.
  clear();
}

TEST_F(StagingCommit, ZoneMarksGoOnEveryFileBeforeTheMove) {
  const fs::path staging = stage({{"a.txt", "a"}, {"d", kFolder}, {"d/b.txt", "b"}});
  // The zone text and the number it is built from are passed together; the commit writes the text
  // as the user.Zone.Identifier extended attribute.
  const ZoneIdentifierContent zone{normalized_zone_identifier_text(3), 3};

  const CommitOutcome outcome = commit(staging, Policy::kOverwrite, zone);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_TRUE(outcome->zone_requested);
  // Only the two files get a mark; the folder d is neither marked nor counted as not applied.
  EXPECT_EQ(outcome->zone_applied, 2u);
  EXPECT_EQ(outcome->zone_not_applied, 0u);
  char value[64] = {};
  const ssize_t size =
      ::getxattr((dest() / "d/b.txt").c_str(), "user.Zone.Identifier", value, sizeof value);
  // getxattr returns -1 on failure, so a negative size is clamped to an empty string rather than
  // passed to the constructor.
  EXPECT_EQ(std::string(value, size > 0 ? size : 0), zone.text);
  EXPECT_LT(::getxattr((dest() / "d").c_str(), "user.Zone.Identifier", value, sizeof value), 0);
}

TEST_F(StagingCommit, ZoneMarksInAnExistingDestinationCountMovedFilesOnly) {
  testing::make_tree(dest(), {{"skip.txt", "old"}});
  const fs::path staging = stage({{"new.txt", "n"}, {"skip.txt", "s"}});
  const ZoneIdentifierContent zone{normalized_zone_identifier_text(4), 4};

  const CommitOutcome outcome = commit(staging, Policy::kSkip, zone);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // Only the file that moved in is marked. skip.txt, which Skip left as it was, gets no mark and
  // is not counted either way.
  EXPECT_EQ(outcome->zone_applied, 1u);
  EXPECT_EQ(outcome->zone_not_applied, 0u);
  char value[64] = {};
  EXPECT_GT(::getxattr((dest() / "new.txt").c_str(), "user.Zone.Identifier", value, sizeof value), 0);
  EXPECT_LT(::getxattr((dest() / "skip.txt").c_str(), "user.Zone.Identifier", value, sizeof value), 0);
}

// ----- Refusals before anything moves ---------------------------------------------------------

TEST_F(StagingCommit, RefusalsLeaveTheDestinationAndRemoveTheStaging) {
  struct Case {
    const char* name;
    bool dest_exists;
    bool existed_before;
    Policy policy;
    const char* message;
  };
  // vanished: the caller says the destination existed but it is gone. appeared: the reverse. ask:
  // kAsk must be resolved into a concrete policy before the commit.
  const Case cases[] = {
      {"vanished", false, true, Policy::kOverwrite, kPriorStateChanged},
      {"appeared", true, false, Policy::kOverwrite, kPriorStateChanged},
      {"ask", true, true, Policy::kAsk, kAskUnresolved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    if (c.dest_exists) testing::make_tree(dest(), {{"a.txt", "old"}});
    const auto before = c.dest_exists ? manifest(dest()) : std::map<std::string, std::string>{};
    const fs::path staging = stage({{"a.txt", "new"}});

    const CommitOutcome outcome = commit_staging(testing::staged_at(staging), dest(), c.policy,
                                                 c.existed_before, std::nullopt);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), c.message);
    // Refusals come before anything moves, so no rollback is attempted and no entries are
    // recorded.
    EXPECT_EQ(outcome.error().rollback, RollbackOutcome::not_attempted());
    EXPECT_TRUE(outcome.error().entries.empty());
    EXPECT_EQ(fs::exists(dest()), c.dest_exists);
    if (c.dest_exists) {
      EXPECT_EQ(manifest(dest()), before);
    }
    // Even on a refusal the staging folder is removed and no backup area is made.
    expect_no_private_folders();
  }
}

TEST_F(StagingCommit, StagingOnAnotherVolumeIsRefused) {
  const fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm)) GTEST_SKIP() << "no /dev/shm";
  const auto shm_volume = path_identity(shm);
  const auto own_volume = path_identity(root_);
  ASSERT_TRUE(shm_volume && own_volume);
  // The check needs two volumes; when /dev/shm shares root_'s volume serial there is nothing to
  // test.
  if (shm_volume->volume_serial == own_volume->volume_serial) GTEST_SKIP() << "one volume";
  // A private folder made on another volume stands in for the staging, so a rename from it into
  // dest() would cross volumes.
  auto area = create_private_temp_dir(shm, kStagingLabel);
  ASSERT_TRUE(area.has_value()) << area.error();
  write_file(area->path / "a.txt", "a");

  const CommitOutcome outcome =
      commit_staging(testing::staged_at(area->path), dest(), Policy::kOverwrite, false, {});
  EXPECT_EQ(error_of(outcome), kOtherVolume);
  EXPECT_FALSE(fs::exists(dest()));
  // The refusal creates no destination but still removes the staging folder on the other volume.
  EXPECT_FALSE(fs::exists(area->path));
}

TEST_F(StagingCommit, AStagingFolderThatCannotBePinnedIsLeftAlone) {
  // A staging path that does not exist cannot be pinned: the commit reports the staging as changed
  // and attempts no rollback.
  const CommitOutcome outcome =
      commit_staging(testing::staged_at(root_ / ".orvanta-staging-missing"), dest(),
                     Policy::kOverwrite, false, {});
  EXPECT_EQ(error_of(outcome), kStagingChanged);
  EXPECT_EQ(outcome.error().rollback, RollbackOutcome::not_attempted());
}

TEST_F(StagingCommit, ALinkInTheDestinationTreeIsRefused) {
  TempDir elsewhere;
  write_file(elsewhere.path() / "a.txt", "precious");
  testing::make_tree(dest(), {});
  // The destination's a.txt is a link to a file elsewhere; an overwrite that followed it would
  // replace the precious file.
  fs::create_symlink(elsewhere.path() / "a.txt", dest() / "a.txt");
  const fs::path staging = stage({{"a.txt", "new"}});

  // The link is refused as a reparse point, and both the link and its target stay as they were.
  EXPECT_EQ(error_of(commit(staging, Policy::kOverwrite)), kReparse);
  EXPECT_EQ(testing::read_file(elsewhere.path() / "a.txt"), "precious");
  EXPECT_TRUE(fs::is_symlink(dest() / "a.txt"));
  expect_no_private_folders();
}

// ----- Failures in the middle and the rollback ------------------------------------------------

// A destination with something to overwrite, a new folder, a merged folder, and a staged item
// (z/zz.txt) late in the plan.
const Tree kBusyDestination = {
    {"a.txt", "old a"}, {"b.txt", "old b"}, {"keep", kFolder}, {"keep/k.txt", "k"},
    {"z", kFolder},     {"z/old.txt", "o"}};
// Plan order for these trees, level by level with folders first: n, a.txt, b.txt, then n/d,
// n/c.txt, z/zz.txt, then n/d/e.txt. z is merged into the existing folder and gets no entry.
const Tree kBusyStaging = {{"a.txt", "new a"}, {"b.txt", "new b"}, {"n", kFolder},
                           {"n/c.txt", "c"},   {"n/d", kFolder},   {"n/d/e.txt", "e"},
                           {"z", kFolder},     {"z/zz.txt", "zz"}};

TEST_F(StagingCommit, AFailureInTheMiddleRollsEverythingBack) {
  // Once n/c.txt is in, a staged item that comes later is swapped for another of the same name:
  // a file, or the folder that holds the next file.
  struct Case {
    const char* swapped;
    std::vector<std::string> entries;
  };
  // Swapping z/zz.txt stops the commit at that item, right after n/c.txt. Swapping n/d is only
  // noticed at n/d/e.txt on the third level, so z/zz.txt is committed first.
  const Case cases[] = {
      {"z/zz.txt",
       {"n: committed", "a.txt: overwritten", "b.txt: overwritten", "n/d: committed",
        "n/c.txt: committed"}},
      {"n/d",
       {"n: committed", "a.txt: overwritten", "b.txt: overwritten", "n/d: committed",
        "n/c.txt: committed", "z/zz.txt: committed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapped);
    fs::remove_all(dest());
    testing::make_tree(dest(), kBusyDestination);
    const auto before = manifest(dest());
    const auto before_identity = path_identity(dest() / "a.txt");
    const fs::path staging = stage(kBusyStaging);

    CommitEnvironment environment;
    // Runs after each applied item. The swap renames the original away and copies it back, so the
    // name and the content match and only the identity differs; detection must therefore go by
    // identity.
    environment.item_applied = [&](const CommitPlanItem& item) {
      if (item.relative_path != "n/c.txt") return;
      const fs::path swapped = staging / c.swapped;
      fs::rename(swapped, staging / "away");
      fs::copy(staging / "away", swapped, fs::copy_options::recursive);
    };
    const CommitOutcome outcome = commit(staging, Policy::kOverwrite, std::nullopt, environment);

    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), kStagedChanged);
    EXPECT_EQ(outcome.error().rollback, RollbackOutcome::rolled_back());
    EXPECT_EQ(texts(outcome.error().entries), c.entries);
    EXPECT_TRUE(outcome.error().residuals.empty());
    EXPECT_EQ(manifest(dest()), before);
    EXPECT_EQ(path_identity(dest() / "a.txt"), before_identity);  // the same file, not a copy
    expect_no_private_folders();
  }
}

TEST_F(StagingCommit, AnOverwriteRolledBackPutsEachOldFileBackUnderItsOwnName) {
  // README.TXT is overwritten by a staged Readme.txt, a.txt by a.txt; then z/zz.txt fails. On
  // both roads of an overwrite (a swap of the two names, or two renames where the file system
  // cannot swap) each old file is back under its own spelling: the same file, not a copy.
  const Tree before = {{"README.TXT", "old r"}, {"a.txt", "old a"}, {"z", kFolder}};
  const Tree staged = {{"Readme.txt", "new r"}, {"a.txt", "new a"}, {"z", kFolder},
                       {"z/zz.txt", "zz"}};
  for (const bool swap_refused : {false, true}) {
    SCOPED_TRACE(swap_refused ? "two renames" : "swap");
    fs::remove_all(dest());
    testing::make_tree(dest(), before);
    const auto readme = path_identity(dest() / "README.TXT");
    const auto a = path_identity(dest() / "a.txt");
    const fs::path staging = stage(staged);

    CommitEnvironment environment;
    std::string record;
    environment.item_applied = [&](const CommitPlanItem& item) {
      if (item.relative_path != "a.txt") return;
      // Reads the backup area's record while the commit is still running, at the moment a.txt has
      // been applied; it is read only if exactly one backup area exists.
      if (const auto areas = private_folders(root_, "backup"); areas.size() == 1) {
        record = testing::read_file(areas[0] / kBackupRecordName);
      }
      // Replaces z/zz.txt, which comes later in the plan, so the commit fails after both
      // overwrites and has to put both old files back.
      fs::remove(staging / "z/zz.txt");
      write_file(staging / "z/zz.txt", "swapped");
    };
    // When set, the file system's name swap is refused and an overwrite takes the road of two
    // renames. It is reset right after so later tests are not affected.
    platform::fault_injection::refuse_exchange(swap_refused);
    const CommitOutcome outcome = commit(staging, Policy::kOverwrite, std::nullopt, environment);
    platform::fault_injection::refuse_exchange(false);

    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), kStagedChanged);
    EXPECT_EQ(outcome.error().rollback, RollbackOutcome::rolled_back());
    EXPECT_EQ(texts(outcome.error().entries),
              (std::vector<std::string>{"Readme.txt: overwritten", "a.txt: overwritten"}));
    EXPECT_EQ(tree_of(dest()), before);
    EXPECT_EQ(path_identity(dest() / "README.TXT"), readme);
    EXPECT_EQ(path_identity(dest() / "a.txt"), a);
    expect_no_private_folders();
    // Only the two renames leave a name empty for a moment, and only they need the record.
    EXPECT_EQ(record, swap_refused ? "0.bak\tReadme.txt\n1.bak\ta.txt\n2.bak\tz/zz.txt\n" : "");
  }
}

TEST_F(StagingCommit, ADestinationFolderSwappedForALinkMidwayIsNoticed) {
  testing::make_tree(dest(), kBusyDestination);
  TempDir elsewhere;
  const fs::path staging = stage(kBusyStaging);

  // n/d and n/c.txt both go into n: between them n becomes a link to another folder.
  CommitEnvironment environment;
  // Runs after n/d has been made in the destination and before n/c.txt goes into n: n is moved
  // aside and a link to an empty folder elsewhere takes its name.
  environment.item_applied = [&](const CommitPlanItem& item) {
    if (item.relative_path != "n/d") return;
    fs::rename(dest() / "n", dest() / "n.away");
    fs::create_directory_symlink(elsewhere.path(), dest() / "n");
  };
  const CommitOutcome outcome = commit(staging, Policy::kOverwrite, std::nullopt, environment);

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), kReparse);
  // Nothing was written through the link, and the rollback restored a.txt.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(testing::read_file(dest() / "a.txt"), "old a");
  // c.txt did not reach the real folder n either, now named n.away.
  EXPECT_FALSE(fs::exists(dest() / "n.away" / "c.txt"));
}

TEST_F(StagingCommit, AMoveRefusedByTheFileSystemRollsBack) {
  testing::make_tree(dest(), kBusyDestination);
  const auto before = manifest(dest());
  const fs::path staging = stage(kBusyStaging);
  // Nothing can be created in z, so the move of z/zz.txt fails after earlier items were applied.
  Immutable locked(dest() / "z");  // nothing can be added to z
  // Setting the flag can fail in the test's environment; the test is then skipped rather than
  // failed.
  if (!locked.active()) GTEST_SKIP() << "the immutable flag cannot be set here";

  const CommitOutcome outcome = commit(staging, Policy::kOverwrite);
  // Released before the assertions, so a failed ASSERT, which returns at once, cannot leave an
  // unremovable folder in the temporary directory.
  locked.release();
  ASSERT_FALSE(outcome.has_value());
  // The file system's refusal is reported as access denied, and everything applied before it is
  // rolled back.
  EXPECT_EQ(outcome.error().message(),
            "Orvanta: staging の項目を安全に確定できませんでした [QV:ERR_ACCESS_DENIED]");
  EXPECT_EQ(outcome.error().rollback, RollbackOutcome::rolled_back());
  EXPECT_EQ(manifest(dest()), before);
  expect_no_private_folders();
}

// A volume that refuses renameat2's flags (FUSE: ntfs-3g, fuse2fs) takes the moves that never
// replace as a link and an unlink, and a folder's as a rename onto a name found free: into a new
// folder and into an existing one alike the commit lands whole and leaves nothing behind. Without
// hard links as well, the files of a merge cannot be moved without the risk of replacing: the
// commit fails as an unsafe destination and leaves the destination as it was.
TEST_F(StagingCommit, AVolumeWithoutNoReplaceRenamesMovesByLinks) {
  // Reported when no move of an item is available that could not replace what stands at the
  // target.
  constexpr const char kItemRefused[] =
      "Orvanta: staging の項目を安全に確定できませんでした [QV:ERR_DEST_UNSAFE]";
  struct Case {
    const char* name;
    std::optional<Tree> before;  // none: a new destination, which only a folder's move reaches
    Policy policy;
  };
  const Case cases[] = {
      {"new folder", std::nullopt, Policy::kSkip},
      {"existing folder, new items", Tree{{"keep.txt", "mine"}}, Policy::kSkip},
      {"existing folder, overwrite", kBusyDestination, Policy::kOverwrite},
  };
  // Twelve runs: hard links kept or absent, times the two errors such a volume gives for
  // renameat2's flags, times three destinations.
  for (const testing::HardLinks links : {testing::HardLinks::kKept, testing::HardLinks::kNone}) {
    for (const int refusal : {EINVAL, ENOSYS}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", errno " + std::to_string(refusal) +
                     (links == testing::HardLinks::kNone ? ", no hard links" : ""));
        fs::remove_all(dest());
        if (c.before) testing::make_tree(dest(), *c.before);
        const fs::path staging = stage(kBusyStaging);
        CommitOutcome outcome;
        {
          // Only within this scope does the volume refuse the flags, and, for kNone, hard links.
          const testing::FuseLikeVolume fuse(refusal, links);
          outcome = commit(staging, c.policy);
        }
        expect_no_private_folders();
        // Success is required when hard links are kept, or when the destination is new and only
        // the staging folder as a whole has to move.
        if (links == testing::HardLinks::kKept || !c.before) {
          ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
          // The expected result is the before tree with every staged path laid over it.
          Tree landed = c.before.value_or(Tree{});
          for (const auto& [path, content] : kBusyStaging) landed[path] = content;
          EXPECT_EQ(tree_of(dest()), landed);
          continue;
        }
        // Without hard links, a merge into an existing folder has to fail, with no separate
        // clean-up message and with everything rolled back.
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message(), kItemRefused);
        EXPECT_FALSE(outcome.error().cleanup_message.has_value());
        EXPECT_EQ(outcome.error().rollback, RollbackOutcome::rolled_back());
        EXPECT_EQ(tree_of(dest()), *c.before);
      }
    }
  }
}

TEST_F(StagingCommit, ARestoreThatFailsKeepsTheBackupArea) {
  testing::make_tree(dest(), kBusyDestination);
  const fs::path staging = stage(kBusyStaging);

  // Another process puts its own file where a.txt was moved in, then an item fails.
  CommitEnvironment environment;
  // After a.txt is applied, another file takes its name. The swap of z/zz.txt at n/c.txt then
  // fails the commit, and the rollback finds a.txt occupied by a file that is not its own.
  environment.item_applied = [&](const CommitPlanItem& item) {
    if (item.relative_path == "a.txt") {
      fs::remove(dest() / "a.txt");
      write_file(dest() / "a.txt", "theirs");
    }
    if (item.relative_path == "n/c.txt") {
      fs::remove(staging / "z/zz.txt");
      write_file(staging / "z/zz.txt", "swapped");
    }
  };
  const CommitOutcome outcome = commit(staging, Policy::kOverwrite, std::nullopt, environment);

  ASSERT_FALSE(outcome.has_value());
  const CommitFailure& failure = outcome.error();
  EXPECT_EQ(failure.message(), kStagedChanged);
  ASSERT_TRUE(failure.restore_message.has_value());
  EXPECT_EQ(failure.restore_message->message(), kRestoreIncomplete);
  // The rollback counts as failed, and the backup area is kept because it still holds a file that
  // could not be restored.
  EXPECT_EQ(failure.rollback.kind, RollbackOutcome::Kind::kRollbackFailed);
  EXPECT_TRUE(failure.rollback.backup_retained);
  EXPECT_EQ(texts(failure.rollback.restore_failures),
            std::vector<std::string>{"a.txt: overwritten"});

  // Everything else is undone; the old a.txt waits in the backup area under its number, which
  // the area's record gives its path, though the swap needed no record before.
  Tree expected = tree_of(dest());
  // The other process's file is left where it is; with that one path set back to the old content,
  // the tree is the original.
  EXPECT_EQ(expected["a.txt"], "theirs");
  expected["a.txt"] = "old a";
  Tree original = kBusyDestination;
  EXPECT_EQ(expected, original);
  const auto areas = private_folders(root_, "backup");
  ASSERT_EQ(areas.size(), 1u);
  // The old a.txt is the first file in plan order, so it waits under 0.bak.
  EXPECT_EQ(testing::read_file(areas[0] / "0.bak"), "old a");
  EXPECT_EQ(testing::read_file(areas[0] / kBackupRecordName),
            "0.bak\ta.txt\n1.bak\tb.txt\n2.bak\tn/c.txt\n3.bak\tz/zz.txt\n4.bak\tn/d/e.txt\n");
  // Only 0.bak and the record remain: every other backup went back to its name.
  EXPECT_EQ(tree_of(areas[0]).size(), 2u);
  // The backup area stays, but the staging folder is still removed.
  EXPECT_TRUE(private_folders(root_, "staging").empty());
}

TEST_F(StagingCommit, BackupsThatCannotBeDeletedAreReportedWithWhatWasApplied) {
  testing::make_tree(dest(), {{"a.txt", "old"}});
  const fs::path staging = stage({{"a.txt", "new"}});
  std::optional<Immutable> locked;
  CommitEnvironment environment;
  environment.item_applied = [&](const CommitPlanItem&) {
    // The only item here is a.txt, so this runs once, after the overwrite, and locks the backup
    // area that holds the old file.
    locked.emplace(private_folders(root_, "backup").at(0));
  };
  const CommitOutcome outcome = commit(staging, Policy::kOverwrite, std::nullopt, environment);
  // Whether the lock took hold is known only after the commit has run, so the skip comes after the
  // call.
  if (!locked || !locked->active()) GTEST_SKIP() << "the immutable flag cannot be set here";
  const fs::path area = private_folders(root_, "backup").at(0);
  // Unlocked before the assertions so the area can be removed with the temporary directory.
  locked.reset();

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), kBackupsLeft);
  // The commit itself went through; only removing the backups failed, so there was nothing to roll
  // back but the backup is kept.
  EXPECT_EQ(outcome.error().rollback, RollbackOutcome::not_attempted_backup_retained());
  EXPECT_EQ(outcome.error().residuals, (std::vector<ResidualPath>{{area / "0.bak", true}}));
  EXPECT_EQ(texts(outcome.error().entries), std::vector<std::string>{"a.txt: overwritten"});
  ASSERT_TRUE(outcome.error().applied.has_value());
  EXPECT_EQ(outcome.error().applied->overwritten, 1u);
  EXPECT_EQ(testing::read_file(dest() / "a.txt"), "new");
  EXPECT_EQ(testing::read_file(area / "0.bak"), "old");
}

TEST_F(StagingCommit, AStagingFolderThatCannotBeRemovedKeepsTheAppliedEntries) {
  testing::make_tree(dest(), {{"a.txt", "old"}});
  const fs::path staging = stage({{"a.txt", "skipped"}, {"b.txt", "new"}});
  std::optional<Immutable> locked;
  CommitEnvironment environment;
  environment.item_applied = [&](const CommitPlanItem& item) {
    // Locked once the last item is in, so the apply completes and only removing the staging folder
    // fails.
    if (item.relative_path == "b.txt") locked.emplace(staging);
  };
  const CommitOutcome outcome = commit(staging, Policy::kSkip, std::nullopt, environment);
  if (!locked || !locked->active()) GTEST_SKIP() << "the immutable flag cannot be set here";
  locked.reset();

  ASSERT_FALSE(outcome.has_value());
  const CommitFailure& failure = outcome.error();
  // The failure still carries the entries and the counts of what was applied, since the
  // destination did change.
  EXPECT_EQ(failure.message(), "Orvanta: staging の後始末に失敗しました [QV:ERR_INTERNAL]");
  EXPECT_EQ(failure.rollback, RollbackOutcome::not_attempted());
  EXPECT_EQ(texts(failure.entries),
            (std::vector<std::string>{"a.txt: skipped", "b.txt: committed"}));
  ASSERT_TRUE(failure.applied.has_value());
  EXPECT_EQ(failure.applied->committed, 1u);
  EXPECT_EQ(failure.applied->skipped, 1u);
  EXPECT_EQ(testing::read_file(dest() / "b.txt"), "new");
  // The failed clean-up left the staging folder behind; it is removed here once the lock is gone.
  fs::remove_all(staging);
}

TEST_F(StagingCommit, NoDescriptorIsHeldPerItem) {
  constexpr int kFiles = 600;
  Tree existing;
  Tree staged;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    existing[name] = "old";
    staged[name] = "new";
  }
  testing::make_tree(dest(), existing);
  const fs::path staging = stage(staged);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // 128 descriptors against 600 overwritten files: a commit that kept a descriptor open per item,
  // or per backup, would run out.
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const CommitOutcome outcome = commit(staging, Policy::kOverwrite);
  // The limit is restored before any ASSERT, because a failed ASSERT returns at once and would
  // leave the process limited.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->overwritten, static_cast<uint64_t>(kFiles));
  EXPECT_EQ(testing::read_file(dest() / "f599"), "new");
}

// ----- Revalidation of a wide plan ------------------------------------------------------------

// 700 folders of four files: 3,500 plan items, enough for several revalidation workers. In plan
// order the folders come first (d000 at 0 to d699 at 699), then dNNN/fK at 700 + 4 * NNN + K.
Tree wide_tree() {
  Tree tree;
  for (int d = 0; d < 700; ++d) {
    std::string folder = std::to_string(d);
    // Pads to three digits, e.g. 7 becomes "d007", so that name order matches numeric order and
    // folder dNNN sits at plan index NNN.
    folder = "d" + std::string(3 - folder.size(), '0') + folder;
    tree[folder] = kFolder;
    for (int f = 0; f < 4; ++f) tree[folder + "/f" + std::to_string(f)] = "content " + folder;
  }
  return tree;
}

class WideRevalidation : public StagingCommit {
 protected:
  void SetUp() override {
    staging_ = stage(wide_tree());
    // The plan is built straight from the staging folder, with no commit, so the tests can
    // revalidate it again and again.
    auto plan = build_commit_plan(staging_);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    plan_ = std::move(*plan);
    ASSERT_EQ(plan_.items.size(), 3500u);
    // Checks the index formula: 700 + 4 * 650 + 2 = 3302.
    ASSERT_EQ(plan_.items[700 + 4 * 650 + 2].relative_path, "d650/f2");
    // A file outside the staging folder that a planted link points to; it must never be changed.
    testing::write_file(root_ / "outside.txt", "outside");
  }

  // What one finder going through the plan in order reports ("" for success).
  std::string one_finder() const {
    // A single finder walking the plan in order is the reference: whatever it reports first is
    // what the parallel revalidation must report.
    StagedItemFinder finder(staging_, plan_);
    for (const CommitPlanItem& item : plan_.items) {
      auto checked = finder.revalidate(item);
      if (!checked) return checked.error().message();
      // The parent descriptor of each checked item goes back to the finder before the next item,
      // rather than staying with the caller.
      finder.give_back(std::move(checked->parent_fd));
    }
    return "";
  }

  std::string revalidated() const {
    CommitTimer timer = CommitTimer::begin(false, false);
    // The parallel road the commit takes, which splits the plan among workers.
    const auto checked = timed_plan_revalidation(timer, staging_, plan_);
    return checked ? "" : checked.error().message();
  }

  // Another item of the same name takes the place of `relative`, which is kept aside.
  void swap_for_file(const std::string& relative) {
    // The original is kept under another name rather than deleted, so its inode number stays taken
    // and the new file cannot reuse it and look unchanged.
    fs::rename(staging_ / relative, staging_ / (relative + ".away"));
    testing::write_file(staging_ / relative, "swapped");
  }

  fs::path staging_;
  CommitPlan plan_;
};

TEST_F(WideRevalidation, TheFailureOfTheFirstItemInPlanOrderIsReported) {
  EXPECT_EQ(revalidated(), "");
  // Checks the reference message, if one is given, and then requires five parallel runs to report
  // the very same failure.
  const auto expect_reported = [&](const char* text) {
    const std::string expected = one_finder();
    if (text != nullptr) {
      EXPECT_EQ(expected, text);
    }
    EXPECT_NE(expected, "");
    for (int run = 0; run < 5; ++run) EXPECT_EQ(revalidated(), expected) << "run " << run;
    return expected;
  };

  // Changes in ranges further and further ahead in the plan: each time the earliest is reported.
  swap_for_file("d650/f2");
  expect_reported(kStagedChanged);
  // Index 700 + 4 * 400 = 2300. A vanished item gets a message of its own, different from a
  // changed one.
  fs::remove(staging_ / "d400" / "f0");
  const std::string vanished = expect_reported(nullptr);
  EXPECT_NE(vanished, kStagedChanged);
  // Index 700 + 4 * 100 + 3 = 1103: a link planted under the name of a staged file is reported as
  // a reparse point.
  fs::rename(staging_ / "d100" / "f3", staging_ / "d100" / "f3.away");
  fs::create_symlink(root_ / "outside.txt", staging_ / "d100" / "f3");
  expect_reported(kReparse);
  // A folder swapped for another: its own item (index 50) comes before everything inside.
  fs::rename(staging_ / "d050", staging_ / "d050.away");
  fs::create_directory(staging_ / "d050");
  expect_reported(kStagedChanged);
  EXPECT_EQ(testing::read_file(root_ / "outside.txt"), "outside");
}

// A chain of 1,500 folders of a 10-letter name (16,500 bytes of path, far beyond PATH_MAX) is
// more than one thread revalidates: the ranges start deep down, each worker walks there with one
// descriptor, and a folder swapped deep in the chain is still the failure reported.
TEST_F(WideRevalidation, ADeepChainIsRevalidatedInRangesUnderALowDescriptorLimit) {
  constexpr size_t kDepth = 1500;
  const std::string name(10, 'd');
  const fs::path chain = root_ / "chain";
  fs::create_directory(chain);
  // Builds the chain by descriptors, one level after another, since its path is too long for
  // path-based calls, and returns a descriptor for the bottom level.
  const int bottom = testing::chain_level(chain, name, kDepth, true);
  ASSERT_GE(bottom, 0);
  const int file = ::openat(bottom, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  ::close(file);
  ::close(bottom);
  staging_ = chain;
  auto plan = build_commit_plan(chain);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  plan_ = std::move(*plan);
  // 1,500 folders and the one file at the bottom.
  ASSERT_EQ(plan_.items.size(), kDepth + 1);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  // 64 descriptors: far fewer than the chain's depth, so a worker cannot hold one descriptor per
  // level.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::string intact = revalidated();
  // Level 1,200 swapped for a new, empty folder of the same name.
  const int above = testing::chain_level(chain, name, 1199);
  ASSERT_GE(above, 0);
  // The original is moved aside inside the same folder and an empty folder of the same name takes
  // its place.
  ASSERT_EQ(::renameat(above, name.c_str(), above, "away"), 0);
  ASSERT_EQ(::mkdirat(above, name.c_str(), 0700), 0);
  std::vector<std::string> swapped;
  for (int run = 0; run < 3; ++run) swapped.push_back(revalidated());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(intact, "");
  // The reference single-finder run happens after the limit is restored; only the parallel runs
  // are held to the low limit.
  const std::string expected = one_finder();
  EXPECT_EQ(expected, kStagedChanged);
  EXPECT_EQ(swapped, std::vector<std::string>(3, expected));
  // The chain is too deep for a removal by path.
  ASSERT_EQ(::unlinkat(above, name.c_str(), AT_REMOVEDIR), 0);
  ASSERT_EQ(::renameat(above, "away", above, name.c_str()), 0);
  ::close(above);
  // The intact chain is still removed as a staging area despite its depth.
  EXPECT_TRUE(remove_staging_area(chain).has_value());
}

// ----- The clean-up after a full apply --------------------------------------------------------

const Tree kNestedTree = {{"a", kFolder},        {"a/b", kFolder},      {"a/b/c", kFolder},
                          {"a/b/c/f.txt", "f"},  {"a/g.txt", "new g"},  {"a/h", kFolder},
                          {"e", kFolder},        {"e/i.txt", "i"},      {"top.txt", "new top"}};

TEST_F(StagingCommit, AFullApplyLeavesNoStagingFolderOnEveryPolicy) {
  const Tree before = {{"a", kFolder}, {"a/g.txt", "old g"}, {"top.txt", "old top"}};
  struct Case {
    Policy policy;
    Tree after;
  };
  Tree overwritten = kNestedTree;
  Tree renamed = kNestedTree;
  // Rename-new keeps both old files and gives each staged file the first free number: g_1.txt and
  // top_1.txt.
  renamed["a/g.txt"] = "old g";
  renamed["a/g_1.txt"] = "new g";
  renamed["top.txt"] = "old top";
  renamed["top_1.txt"] = "new top";
  Tree skipped = kNestedTree;
  // Skip keeps both old files and drops the two staged ones; the rest of the tree still lands.
  skipped["a/g.txt"] = "old g";
  skipped["top.txt"] = "old top";
  // Each policy gets a fresh destination made from the same before tree.
  for (const Case& c : {Case{Policy::kOverwrite, overwritten}, Case{Policy::kRenameNew, renamed},
                        Case{Policy::kSkip, skipped}}) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    fs::remove_all(dest());
    testing::make_tree(dest(), before);
    const CommitOutcome outcome = commit(stage(kNestedTree), c.policy);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(tree_of(dest()), c.after);
    expect_no_private_folders();
  }
}

TEST_F(StagingCommit, WhatTurnsUpInTheEmptiedStagingIsRemovedWithItAndNothingOutside) {
  const fs::path outside_file = root_ / "outside.txt";
  const fs::path outside_folder = root_ / "outside";
  struct Plant {
    const char* name;
    std::function<void(const fs::path& staging)> plant;
  };
  // Each plant changes the staging after its last file has moved out, when only empty folders
  // remain for the clean-up to remove.
  const Plant plants[] = {
      {"a file in an emptied folder",
       [](const fs::path& staging) { testing::write_file(staging / "a/b/c/planted.txt", "p"); }},
      {"a link to a file outside",
       [&](const fs::path& staging) { fs::create_symlink(outside_file, staging / "a/b/link"); }},
      {"a staged folder swapped for a link to a folder outside",
       [&](const fs::path& staging) {
         fs::rename(staging / "a/h", staging / "h.away");
         fs::create_directory_symlink(outside_folder, staging / "a/h");
       }},
      {"a staged folder swapped for another",
       [](const fs::path& staging) {
         fs::rename(staging / "e", staging / "e.away");
         fs::create_directory(staging / "e");
         testing::write_file(staging / "e/theirs.txt", "t");
       }},
  };
  // Level by level, folders before files: the three top items, then a/b, a/h, a/g.txt, e/i.txt,
  // then a/b/c and its file.
  const std::vector<std::string> entries = {
      "a: committed",     "e: committed",       "top.txt: committed",
      "a/b: committed",   "a/h: committed",     "a/g.txt: committed",
      "e/i.txt: committed", "a/b/c: committed", "a/b/c/f.txt: committed"};
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.name);
    fs::remove_all(dest());
    fs::remove_all(outside_folder);
    testing::make_tree(dest(), {{"keep.txt", "keep"}});
    testing::make_tree(outside_folder, {{"mine.txt", "mine"}});
    testing::write_file(outside_file, "outside");
    const fs::path staging = stage(kNestedTree);
    CommitEnvironment environment;
    environment.item_applied = [&](const CommitPlanItem& item) {
      // a/b/c/f.txt is the last item of the plan, so the plant happens after everything has been
      // applied.
      if (item.relative_path == "a/b/c/f.txt") plant.plant(staging);
    };

    const CommitOutcome outcome = commit(staging, Policy::kOverwrite, std::nullopt, environment);

    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(texts(outcome->entries), entries);
    // All nine items count, folders included: the commit succeeds whatever turned up in the
    // staging afterwards.
    EXPECT_EQ(outcome->committed, 9u);
    Tree after = kNestedTree;
    after["keep.txt"] = "keep";
    EXPECT_EQ(tree_of(dest()), after);
    expect_no_private_folders();
    // The link's target and the folder a link pointed to are unchanged, so the clean-up removed
    // links as links.
    EXPECT_EQ(testing::read_file(outside_file), "outside");
    EXPECT_EQ(tree_of(outside_folder), (Tree{{"mine.txt", "mine"}}));
  }
}

TEST_F(StagingCommit, AStagingFolderReplacedAfterTheApplyIsLeftAndReported) {
  testing::make_tree(dest(), {});
  const fs::path staging = stage(kNestedTree);
  CommitEnvironment environment;
  environment.item_applied = [&](const CommitPlanItem& item) {
    if (item.relative_path != "a/b/c/f.txt") return;
    // After the last item, the staging folder is moved away and a new folder with another file
    // takes its name.
    fs::rename(staging, root_ / "moved-away");
    fs::create_directory(staging);
    testing::write_file(staging / "theirs.txt", "theirs");
  };

  const CommitOutcome outcome = commit(staging, Policy::kOverwrite, std::nullopt, environment);

  ASSERT_FALSE(outcome.has_value());
  // The clean-up refuses to delete a folder that is not the one pinned, and still reports that all
  // nine items were applied.
  EXPECT_EQ(outcome.error().message(),
            "Orvanta: staging が別の項目へ差し替えられたため削除しませんでした [QV:ERR_DEST_UNSAFE]");
  ASSERT_TRUE(outcome.error().applied.has_value());
  EXPECT_EQ(outcome.error().applied->committed, 9u);
  EXPECT_EQ(tree_of(dest()), kNestedTree);
  // The replacement folder and its file are left in place.
  EXPECT_EQ(testing::read_file(staging / "theirs.txt"), "theirs");
}

// ----- The commit summary ---------------------------------------------------------------------

class CommitSummaryTest : public StagingCommit {
 protected:
  // Done once for the suite; the summaries read below are the ones this setting keeps.
  static void SetUpTestSuite() { ASSERT_TRUE(observe::set_timing_persistence()); }
  // Opens an operation on this thread with id 0; timing is recorded only while such an operation
  // exists, as WithoutObservationNoClockIsRead shows.
  void SetUp() override { guard_ = observe::begin_operation_now(0); }
  void TearDown() override { observe::end_operation_scope(std::move(guard_)); }

  // Collects, in emission order, the summary carried by every kCommitSummary event held for this
  // test's operation.
  std::vector<observe::CommitSummary> summaries() const {
    std::vector<observe::CommitSummary> found;
    for (const observe::TimingRun& run : observe::copy_held_runs(guard_.operation->operation_id)) {
      for (const observe::TimingEvent& event : run.events) {
        if (event.stage != observe::TimingStage(observe::Stage::kCommitSummary)) continue;
        const auto* meta = std::get_if<observe::CommitSummaryMetadata>(&*event.metadata);
        if (meta != nullptr) found.push_back(meta->summary);
      }
    }
    return found;
  }

  // A clock whose every reading is one millisecond after the one before, counted in `ticks`.
  static CommitEnvironment ticking(int64_t& ticks) {
    CommitEnvironment environment;
    environment.clock = [&ticks] {
      ++ticks;
      // Splits milliseconds into seconds and nanoseconds: tick 1500 reads as {1, 500000000}.
      return MonotonicReading{ticks / 1000, static_cast<uint32_t>(ticks % 1000) * 1'000'000};
    };
    return environment;
  }

  observe::OperationGuard guard_;
};

TEST_F(CommitSummaryTest, OneSummaryOnEveryRoad) {
  struct Road {
    const char* name;
    std::function<CommitOutcome()> run;
    CommitResult result;
    bool pre_existed;
    // Calls of the scan. The Ask refusal comes before any scan; the other roads scan once.
    uint64_t scans;
  };
  // The roads share one destination: the first creates file a, the second overwrites it, the third
  // is refused, and the fourth stages a folder a against that file, a conflict that is rolled
  // back.
  const Road roads[] = {
      {"new destination",
       [&] { return commit(stage({{"a", "a"}, {"d", kFolder}}), Policy::kOverwrite); },
       CommitResult::kSucceeded, false, 1},
      {"existing destination",
       [&] { return commit(stage({{"a", "b"}}), Policy::kOverwrite); }, CommitResult::kSucceeded,
       true, 1},
      {"refused", [&] { return commit(stage({{"a", "c"}}), Policy::kAsk); }, CommitResult::kFailed,
       true, 0},
      {"rolled back", [&] { return commit(stage({{"a", kFolder}}), Policy::kSkip); },
       CommitResult::kFailed, true, 1},
  };
  size_t seen = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    road.run();
    const auto all = summaries();
    // Summaries accumulate over the operation, so each road must add exactly one to the count seen
    // before it.
    ASSERT_EQ(all.size(), seen + 1);
    const observe::CommitSummary& summary = all.back();
    seen = all.size();
    EXPECT_EQ(summary.result, road.result);
    EXPECT_EQ(summary.destination_pre_existed, road.pre_existed);
    EXPECT_TRUE(summary.measurement_complete);
    EXPECT_EQ(summary.scan.calls, road.scans);
    // The three slots read here must fit within the total, whatever else the summary left
    // unattributed.
    EXPECT_GE(summary.total_us,
              summary.scan.elapsed_us + summary.preflight.elapsed_us + summary.file_move.elapsed_us);
  }
}

TEST_F(CommitSummaryTest, AFaultLeavingTheCommitEmitsInterrupted) {
  testing::make_tree(dest(), {});
  const fs::path staging = stage({{"a", "a"}});
  CommitEnvironment environment;
  // Throws after the first item is applied, so the commit is left through an exception rather than
  // by returning an outcome.
  environment.item_applied = [](const CommitPlanItem&) { throw std::runtime_error("fault"); };
  EXPECT_THROW(commit(staging, Policy::kOverwrite, std::nullopt, environment), std::runtime_error);
  const auto all = summaries();
  ASSERT_EQ(all.size(), 1u);
  // A summary is still emitted, marked interrupted and incomplete, with the one timed move it got
  // through.
  EXPECT_EQ(all[0].result, CommitResult::kInterrupted);
  EXPECT_FALSE(all[0].measurement_complete);
  EXPECT_EQ(all[0].file_move.calls, 1u);
}

TEST_F(CommitSummaryTest, TheNineSlotsAddUpWithTheUnattributedTime) {
  int64_t ticks = 0;
  const CommitEnvironment environment = ticking(ticks);
  testing::make_tree(dest(), {{"x.txt", "old"}});
  const CommitOutcome outcome =
      commit(stage({{"x.txt", "new"}, {"d", kFolder}}), Policy::kOverwrite, std::nullopt, environment);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  const auto all = summaries();
  ASSERT_EQ(all.size(), 1u);
  const observe::CommitSummary& s = all[0];
  const observe::CommitCallMeasurement slots[] = {
      s.scan, s.preflight, s.source_revalidate, s.target_ancestor, s.file_move,
      s.handle_release, s.backup_cleanup, s.staging_cleanup, s.zone_mark};
  uint64_t calls = 0;
  uint64_t measured = 0;
  for (const auto& slot : slots) {
    // Each call reads the clock at its start and at its end, one tick apart, so a slot with 2
    // calls holds 2000 us.
    EXPECT_EQ(slot.elapsed_us, slot.calls * 1000);  // two readings, one tick apart, per call
    calls += slot.calls;
    measured += slot.elapsed_us;
  }
  // Readings: the start, two per timed call, and the end.
  EXPECT_EQ(s.total_us, static_cast<uint64_t>(ticks - 1) * 1000);
  EXPECT_EQ(static_cast<uint64_t>(ticks), 2 * calls + 2);
  // Whatever the slots did not measure is reported separately, so the slots and this field add up
  // to the total.
  EXPECT_EQ(s.unattributed_us, s.total_us - measured);
  EXPECT_EQ(s.file_move.calls, 2u);        // the backup and the move in
  EXPECT_EQ(s.backup_cleanup.calls, 2u);   // the backup and the backup area
  EXPECT_EQ(s.staging_cleanup.calls, 1u);
}

TEST_F(CommitSummaryTest, AWideRevalidationCountsEveryItemAndItsWallTimeOnce) {
  int64_t ticks = 0;
  const CommitEnvironment environment = ticking(ticks);
  const CommitOutcome outcome =
      commit(stage(wide_tree()), Policy::kOverwrite, std::nullopt, environment);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->committed, 3500u);
  const auto all = summaries();
  ASSERT_EQ(all.size(), 1u);
  // Every one of the 3,500 items counts as a revalidation call, even though the workers check them
  // in parallel.
  EXPECT_EQ(all[0].source_revalidate.calls, 3500u);
  // The workers' phase is read once before and once after: one tick for all 3,500 items.
  if (std::thread::hardware_concurrency() >= 2) {
    EXPECT_EQ(all[0].source_revalidate.elapsed_us, 1000u);
  }
}

TEST(CommitSummaryOff, WithoutObservationNoClockIsRead) {
  // No operation on this thread: timing is off for the commit, whatever the switch says.
  TempDir dir;
  // No operation is opened on this thread, so there is nothing to attach timing to.
  const fs::path dest = fs::canonical(dir.path()) / "dest";
  // An engine staging area for dest; its items folder is what the commit moves into place.
  auto area = create_engine_staging(dest.string());
  ASSERT_TRUE(area.has_value());
  write_file(area->items / "a", "a");
  int readings = 0;
  CommitEnvironment environment;
  environment.clock = [&] {
    ++readings;
    return MonotonicReading{};
  };
  // A commit into a new destination that succeeds, and reads the injected clock not once.
  ASSERT_TRUE(commit_staging(*area, dest, Policy::kOverwrite, false, {}, environment));
  EXPECT_EQ(readings, 0);
  // Even a timer built with a clock emits nothing while timing is off: no summary is produced.
  CommitTimer off = CommitTimer::begin(false, false, environment.clock);
  EXPECT_EQ(emit_commit_summary(off, CommitResult::kSucceeded, CommitMeasurement::kComplete),
            std::nullopt);
}

}  // namespace
}  // namespace orvanta
