// Commits of trees of any depth: chains far deeper than the descriptor limit and PATH_MAX, the
// path-length limit of entries, rollbacks that must name whatever they leave, and the modes that
// may reach the user's folder.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commit_fixtures.h"
#include "safefs/staging_area.h"
#include "safefs/staging_cleanup.h"
#include "safefs/staging_commit.h"
#include "safefs/staging_scan.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::DescriptorLimit;
using testing::kFolder;
using testing::private_folders;
using testing::TempDir;
using testing::Tree;
using Policy = ExtractionConflictPolicy;

constexpr const char kUnsafeName[] =
    "Orvanta: Windows で安全に確定できないファイル名です [QV:ERR_DEST_UNSAFE]";
constexpr const char kStagedChanged[] =
    "Orvanta: staging の項目が検証後に変化しました [QV:ERR_DEST_UNSAFE]";

// A folder name of ten letters: 420 levels of it make a path longer than PATH_MAX (4,096 bytes).
constexpr const char kName[] = "dddddddddd";

// The folder `depth` levels of `name` below `base`, opened O_PATH (-1 when the chain is shorter).
int open_chain(const fs::path& base, size_t depth, const char* name = kName) {
  int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t level = 0; level < depth && fd >= 0; ++level) {
    const int next = ::openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Makes a chain of `depth` folders named `name` below `base`; returns the deepest, opened O_PATH.
int make_chain(const fs::path& base, size_t depth, const char* name = kName) {
  int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t level = 0; level < depth && fd >= 0; ++level) {
    if (::mkdirat(fd, name, 0755) != 0) {
      ::close(fd);
      return -1;
    }
    const int next = ::openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

bool write_at(int folder, const char* leaf, const std::string& content) {
  const int fd = ::openat(folder, leaf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  return ok;
}

std::string read_at(int folder, const char* leaf) {
  const int fd = ::openat(folder, leaf, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string content(64, '\0');
  const ssize_t got = ::read(fd, content.data(), content.size());
  ::close(fd);
  content.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return content;
}

std::string chain_text(size_t depth, const std::string& name = kName) {
  std::string text;
  for (size_t level = 0; level < depth; ++level) text += (level ? "/" : "") + name;
  return text;
}

// The tests' folder: in memory when the machine has /dev/shm (ext4 takes milliseconds to remove
// each folder of a deep chain), else an ordinary temporary folder.
fs::path deep_test_root(const TempDir& fallback) {
  std::string in_memory = "/dev/shm/orvanta-deep-XXXXXX";
  if (::mkdtemp(in_memory.data()) != nullptr) return in_memory;
  return fs::canonical(fallback.path());
}

class DeepCommit : public ::testing::Test {
 protected:
  void TearDown() override {
    // Deep leftovers are removed without recursion before the folder goes.
    for (const fs::path& left : private_folders(root_, "staging")) (void)remove_staging_area(left);
    for (const fs::path& left : private_folders(root_, "backup")) (void)remove_staging_area(left);
    if (fs::exists(dest())) (void)remove_staging_area(dest());
    if (root_ != fs::canonical(dir_.path())) fs::remove_all(root_);
  }

  fs::path dest() const { return root_ / "dest"; }
  fs::path new_staging() {
    auto area = create_staging_area(dest().string(), kStagingLabel);
    EXPECT_TRUE(area.has_value());
    return area ? area->path : fs::path();
  }

  TempDir dir_;
  fs::path root_ = deep_test_root(dir_);
};

TEST_F(DeepCommit, TwentyThousandLevelsAreRefusedOnBothRoadsAndTheStagingGoes) {
  // 20,000 names and their separators are longer than any entry path may be: the scan refuses
  // the path where it passes the limit (at the 160th name of 200 units), and the clean-up removes
  // all 20,000 levels.
  const std::string name(200, 'n');
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing destination" : "new destination");
    if (existing) fs::create_directory(dest());
    const fs::path staging = new_staging();
    const int bottom = make_chain(staging, 20000, name.c_str());
    ASSERT_GE(bottom, 0);
    ASSERT_TRUE(write_at(bottom, "f", "deep"));
    ::close(bottom);

    const CommitOutcome outcome =
        commit_staging(testing::staged_at(staging), dest(), Policy::kOverwrite, existing, {});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), kUnsafeName);
    EXPECT_FALSE(outcome.error().cleanup_message.has_value());
    EXPECT_TRUE(private_folders(root_, "staging").empty());
    EXPECT_TRUE(private_folders(root_, "backup").empty());
    EXPECT_EQ(fs::exists(dest()), existing);
    if (existing) { EXPECT_TRUE(fs::is_empty(dest())); }
  }
}

TEST_F(DeepCommit, ThePathLimitCountsTheJoinedPath) {
  // 159 names of 200 units and their separators make 31,958 units; a last name of 40 units makes
  // 31,999 (allowed), of 41 units 32,000 (refused).
  const std::string long_name(200, 'n');
  for (const size_t last : {40u, 41u}) {
    SCOPED_TRACE(last);
    const fs::path staging = new_staging();
    const int bottom = make_chain(staging, 159, long_name.c_str());
    ASSERT_GE(bottom, 0);
    ASSERT_TRUE(write_at(bottom, std::string(last, 'f').c_str(), "f"));
    ::close(bottom);
    const auto plan = build_commit_plan(staging);
    if (last == 40) {
      ASSERT_TRUE(plan.has_value()) << plan.error();
      EXPECT_EQ(plan->items.size(), 160u);
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message(), kUnsafeName);
    }
    ASSERT_TRUE(remove_staging_area(staging).has_value());
  }
}

TEST_F(DeepCommit, ChainsDeeperThanTheDescriptorLimitAndPathMaxCommitOnBothRoads) {
  constexpr size_t kDepth = 500;  // 5,500 bytes of path below the destination, 64 descriptors
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing destination" : "new destination");
    if (fs::exists(dest())) { ASSERT_TRUE(remove_staging_area(dest()).has_value()); }
    if (existing) fs::create_directory(dest());
    const fs::path staging = new_staging();
    const int bottom = make_chain(staging, kDepth);
    ASSERT_GE(bottom, 0);
    ASSERT_TRUE(write_at(bottom, "f", "deep"));
    ::close(bottom);

    std::optional<CommitOutcome> outcome;
    {
      DescriptorLimit limit(64);
      ASSERT_TRUE(limit.active());
      outcome =
          commit_staging(testing::staged_at(staging), dest(), Policy::kOverwrite, existing, {});
    }
    ASSERT_TRUE(outcome->has_value()) << outcome->error().message();
    EXPECT_EQ((*outcome)->committed, kDepth + 1);
    ASSERT_EQ((*outcome)->entries.size(), kDepth + 1);
    EXPECT_EQ((*outcome)->entries.back().path, RelativePath(chain_text(kDepth) + "/f"));
    const int placed = open_chain(dest(), kDepth);
    ASSERT_GE(placed, 0);
    EXPECT_EQ(read_at(placed, "f"), "deep");
    ::close(placed);
    EXPECT_TRUE(private_folders(root_, "staging").empty());
    EXPECT_TRUE(private_folders(root_, "backup").empty());
  }
}

TEST_F(DeepCommit, AMergeIntoAnExistingTreeWorksUpToPathMaxAndIsRefusedWholeBeyondIt) {
  // Folders that exist are examined by their paths: 300 levels (3,300 bytes) merge, 500 levels
  // (5,500 bytes) are refused before anything moves.
  for (const size_t depth : {300u, 500u}) {
    SCOPED_TRACE(depth);
    if (fs::exists(dest())) { ASSERT_TRUE(remove_staging_area(dest()).has_value()); }
    fs::create_directory(dest());
    const int theirs = make_chain(dest(), depth);
    ASSERT_GE(theirs, 0);
    ASSERT_TRUE(write_at(theirs, "f", "old"));
    ::close(theirs);
    const fs::path staging = new_staging();
    const int bottom = make_chain(staging, depth);
    ASSERT_GE(bottom, 0);
    ASSERT_TRUE(write_at(bottom, "f", "new"));
    ::close(bottom);

    const CommitOutcome outcome =
        commit_staging(testing::staged_at(staging), dest(), Policy::kOverwrite, true, {});
    const int placed = open_chain(dest(), depth);
    ASSERT_GE(placed, 0);
    if (depth == 300) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
      EXPECT_EQ(outcome->overwritten, 1u);
      EXPECT_EQ(read_at(placed, "f"), "new");
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(),
                "Orvanta: 解凍先を確認できませんでした [QV:ERR_PATH_TOO_LONG]");
      EXPECT_EQ(outcome.error().rollback, RollbackOutcome::not_attempted());
      EXPECT_EQ(read_at(placed, "f"), "old");
    }
    ::close(placed);
    EXPECT_TRUE(private_folders(root_, "staging").empty());
    EXPECT_TRUE(private_folders(root_, "backup").empty());
  }
}

TEST_F(DeepCommit, ARollbackBeyondPathMaxRemovesWhatItMadeAndNamesEachLeftover) {
  constexpr size_t kDepth = 500;
  constexpr size_t kTheirs = 420;  // another process puts a file in there: it and above stay
  fs::create_directory(dest());
  const fs::path staging = new_staging();
  const int bottom = make_chain(staging, kDepth);
  ASSERT_GE(bottom, 0);
  ASSERT_TRUE(write_at(bottom, "f", "deep"));
  ::close(bottom);

  const RelativePath deepest(chain_text(kDepth));
  CommitEnvironment environment;
  environment.item_applied = [&](const CommitPlanItem& item) {
    if (item.relative_path != deepest) return;
    const int theirs = open_chain(dest(), kTheirs);
    ASSERT_GE(theirs, 0);
    ASSERT_TRUE(write_at(theirs, "theirs", "theirs"));
    ::close(theirs);
    // The staged file is swapped for another of the same name before it is moved.
    const int staged = open_chain(staging, kDepth);
    ASSERT_GE(staged, 0);
    ASSERT_EQ(::renameat(staged, "f", staged, "f.away"), 0);
    ASSERT_TRUE(write_at(staged, "f", "swapped"));
    ::close(staged);
  };
  const CommitOutcome outcome = commit_staging(testing::staged_at(staging), dest(),
                                               Policy::kOverwrite, true, {}, environment);

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), kStagedChanged);
  // Every folder from the one holding the foreign file up is left, and each one is named.
  std::vector<CommitEntryRecord> expected_failed;
  std::vector<ResidualPath> expected_residuals;
  for (size_t level = kTheirs; level >= 1; --level) {
    expected_failed.push_back(CommitEntryRecord{chain_text(level), CommitEntryOutcome::committed()});
    expected_residuals.push_back(ResidualPath{dest() / chain_text(level), true});
  }
  EXPECT_EQ(outcome.error().rollback, RollbackOutcome::rollback_failed(expected_failed, true));
  EXPECT_EQ(outcome.error().residuals, expected_residuals);
  // Below it, everything the commit made is gone.
  const int left = open_chain(dest(), kTheirs);
  ASSERT_GE(left, 0);
  EXPECT_EQ(read_at(left, "theirs"), "theirs");
  struct stat below {};
  EXPECT_NE(::fstatat(left, kName, &below, AT_SYMLINK_NOFOLLOW), 0);
  ::close(left);
  EXPECT_TRUE(private_folders(root_, "staging").empty());
}

TEST_F(DeepCommit, AFolderRenamedAwayMidCommitIsNamedAsLeftBehind) {
  fs::create_directory(dest());
  const fs::path staging = new_staging();
  testing::make_tree(staging, Tree{{"d", kFolder}, {"d/x.txt", "x"}, {"e", kFolder}, {"e/y.txt", "y"}});

  // Once d/x.txt is in, another process renames d; then the next staged item changes.
  CommitEnvironment environment;
  environment.item_applied = [&](const CommitPlanItem& item) {
    if (item.relative_path != "d/x.txt") return;
    fs::rename(dest() / "d", dest() / "d2");
    fs::rename(staging / "e" / "y.txt", staging / "y.away");
    testing::write_file(staging / "e" / "y.txt", "y");
  };
  const CommitOutcome outcome = commit_staging(testing::staged_at(staging), dest(),
                                               Policy::kOverwrite, true, {}, environment);

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), kStagedChanged);
  // x.txt is still in the renamed folder, and both it and its folder are named.
  EXPECT_EQ(testing::read_file(dest() / "d2" / "x.txt"), "x");
  EXPECT_EQ(outcome.error().residuals,
            (std::vector<ResidualPath>{{dest() / "d" / "x.txt", true}, {dest() / "d", true}}));
  ASSERT_EQ(outcome.error().rollback.kind, RollbackOutcome::rollback_failed({}, true).kind);
  EXPECT_FALSE(fs::exists(dest() / "e"));
}

TEST_F(DeepCommit, ModesReachTheUserFolderAsANewItemsWouldOnBothRoads) {
  const mode_t saved = ::umask(022);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing destination" : "new destination");
    if (fs::exists(dest())) fs::remove_all(dest());
    if (existing) fs::create_directory(dest());
    const fs::path staging = new_staging();
    testing::make_tree(staging, Tree{{"suid", "x"}, {"sgid", "x"}, {"open", "x"}, {"private", "x"},
                                     {"sticky", kFolder}});
    ASSERT_EQ(::chmod((staging / "suid").c_str(), 04777), 0);
    ASSERT_EQ(::chmod((staging / "sgid").c_str(), 02750), 0);
    ASSERT_EQ(::chmod((staging / "open").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((staging / "private").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((staging / "sticky").c_str(), 01777), 0);

    const CommitOutcome outcome =
        commit_staging(testing::staged_at(staging), dest(), Policy::kOverwrite, existing, {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(testing::mode_of(dest() / "suid"), 0755u);
    EXPECT_EQ(testing::mode_of(dest() / "sgid"), 0750u);
    EXPECT_EQ(testing::mode_of(dest() / "open"), 0644u);
    EXPECT_EQ(testing::mode_of(dest() / "private"), 0600u);
    EXPECT_EQ(testing::mode_of(dest() / "sticky"), 0755u);
  }
  ::umask(saved);
}

}  // namespace
}  // namespace orvanta
