#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commit_fixtures.h"
#include "platform/os_error.h"
#include "safefs/file_identity.h"
#include "safefs/staging_cleanup.h"
#include "safefs/staging_scan.h"
#include "temp_dir.h"
#include "unprivileged_child.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char kReplaced[] =
    "Orvanta: staging が別の項目へ差し替えられたため削除しませんでした [QV:ERR_DEST_UNSAFE]";
constexpr const char kFailedInternal[] = "Orvanta: staging の後始末に失敗しました [QV:ERR_INTERNAL]";
constexpr const char kFailedVanished[] =
    "Orvanta: staging の後始末に失敗しました [QV:ERR_INPUT_NOT_FOUND]";

std::string error_of(const std::expected<void, AppFailure>& result) {
  return result.has_value() ? "" : result.error().message();
}

// A staging folder "stage" with stage/x/y.txt, stage/x/w/ and stage/z.txt, and beside it a folder
// "outside" with a file that must survive every clean-up.
class StagingCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(stage() / "x" / "w");
    write_file(stage() / "x" / "y.txt", "y");
    write_file(stage() / "z.txt", "z");
    fs::create_directory(outside());
    write_file(outside() / "keep.txt", "keep");
  }
  fs::path stage() const { return root_ / "stage"; }
  fs::path outside() const { return root_ / "outside"; }
  FileIdentity identity_of(const fs::path& path) const { return *path_identity(path); }

  TempDir dir_;
  fs::path root_;
};

TEST_F(StagingCleanup, ListsInPostOrderAndRemovesTheWholeTree) {
  TreeListing listing;
  ASSERT_TRUE(collect_tree_items(stage(), listing).has_value());
  ASSERT_EQ(listing.items.size(), 5u);
  const TreeItem& last = listing.items.back();
  EXPECT_EQ(last.path, stage());
  EXPECT_EQ(last.parent, TreeItem::kNoParent);
  EXPECT_TRUE(last.is_folder);
  for (size_t i = 0; i + 1 < listing.items.size(); ++i) {
    const TreeItem& item = listing.items[i];
    // Everything comes before the folder that holds it, and names that folder.
    ASSERT_GT(item.parent, i);
    ASSERT_LT(item.parent, listing.items.size());
    EXPECT_EQ(listing.path_of(i).parent_path(), listing.path_of(item.parent));
    EXPECT_EQ(item.identity, identity_of(listing.path_of(i)));
  }

  ASSERT_TRUE(remove_tree_if_same(stage(), identity_of(stage())).has_value());
  EXPECT_FALSE(fs::exists(stage()));
  EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
}

TEST_F(StagingCleanup, ALinkInsideTheTreeIsDeletedAsALink) {
  fs::create_directory_symlink(outside(), stage() / "x" / "to_outside");
  fs::create_symlink(outside() / "keep.txt", stage() / "file_link");

  TreeListing listing;
  ASSERT_TRUE(collect_tree_items(stage(), listing).has_value());
  for (size_t i = 0; i < listing.items.size(); ++i) {
    EXPECT_NE(listing.path_of(i).parent_path(), stage() / "x" / "to_outside") << "a link was entered";
  }

  ASSERT_TRUE(remove_tree_if_same(stage(), identity_of(stage())).has_value());
  EXPECT_FALSE(fs::exists(stage()));
  EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
}

TEST_F(StagingCleanup, ASubfolderSwappedForALinkAfterTheListingStopsTheRemoval) {
  TreeListing listing;
  ASSERT_TRUE(collect_tree_items(stage(), listing).has_value());

  // Our own folder x is moved out of the tree and a link to it takes its place: every item below
  // it still has the listed identity, but it no longer lies inside the staging folder.
  fs::rename(stage() / "x", outside() / "moved");
  fs::create_directory_symlink(outside() / "moved", stage() / "x");

  EXPECT_EQ(error_of(remove_tree_listing(listing)), kFailedInternal);
  EXPECT_EQ(read_file(outside() / "moved" / "y.txt"), "y");
  EXPECT_TRUE(fs::is_directory(outside() / "moved" / "w"));
  EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(stage() / "x"));
}

TEST_F(StagingCleanup, AReplacedFolderIsNeverDeleted) {
  const FileIdentity created = identity_of(stage());

  // Replaced by a link to another folder.
  fs::rename(stage(), root_ / "stage_old");
  fs::create_directory_symlink(outside(), stage());
  EXPECT_EQ(error_of(remove_tree_if_same(stage(), created)), kReplaced);
  EXPECT_EQ(error_of(cleanup_staging_area(stage(), created)), kReplaced);
  EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(stage()));

  // Replaced by another real folder of the same name.
  fs::remove(stage());
  fs::create_directory(stage());
  write_file(stage() / "theirs.txt", "theirs");
  EXPECT_EQ(error_of(remove_tree_if_same(stage(), created)), kReplaced);
  EXPECT_EQ(error_of(cleanup_staging_area(stage(), created)), kReplaced);
  EXPECT_EQ(read_file(stage() / "theirs.txt"), "theirs");
}

TEST_F(StagingCleanup, ItemsChangedBetweenListingAndDeletion) {
  {
    TreeListing listing;
    ASSERT_TRUE(collect_tree_items(stage(), listing).has_value());
    fs::remove(stage() / "x" / "y.txt");
    fs::remove(stage() / "z.txt");
    EXPECT_EQ(error_of(remove_tree_listing(listing)), kFailedVanished);
  }
  {
    write_file(stage() / "z.txt", "z");
    write_file(stage() / "x" / "y.txt", "y");
    TreeListing listing;
    ASSERT_TRUE(collect_tree_items(stage(), listing).has_value());
    // Deleted and created again: same name, another file. It is not ours to delete.
    fs::remove(stage() / "z.txt");
    write_file(stage() / "z.txt", "new");
    fs::remove(stage() / "x" / "y.txt");
    write_file(stage() / "x" / "y.txt", "new");
    EXPECT_EQ(error_of(remove_tree_listing(listing)), kFailedInternal);
    EXPECT_TRUE(fs::exists(stage()));
    // Whichever of the two came first in the listing stopped the removal and is still there.
    EXPECT_TRUE(read_file(stage() / "z.txt") == "new" || read_file(stage() / "x" / "y.txt") == "new");
  }
}

// A tree of many folders is removed by several workers: the whole tree goes, and a folder swapped
// for a link to the user's folder after the listing still stops the removal with nothing of the
// user's touched.
TEST_F(StagingCleanup, AWideTreeIsRemovedWholeAndAPlantedLinkStillStopsIt) {
  const auto fill = [&] {
    for (int d = 0; d < 90; ++d) {
      const fs::path folder = stage() / ("d" + std::to_string(d));
      fs::create_directories(folder / "inner" / "deeper");
      write_file(folder / "f.txt", "f");
      write_file(folder / "inner" / "deeper" / "g.txt", "g");
    }
  };
  fill();
  EXPECT_EQ(error_of(remove_tree_if_same(stage(), identity_of(stage()))), "");
  EXPECT_FALSE(fs::exists(stage()));

  fs::create_directory(stage());
  fill();
  TreeListing listing;
  ASSERT_TRUE(collect_tree_items(stage(), listing).has_value());
  fs::rename(stage() / "d45" / "inner", outside() / "moved");
  fs::create_directory_symlink(outside() / "moved", stage() / "d45" / "inner");
  EXPECT_EQ(error_of(remove_tree_listing(listing)), kFailedInternal);
  EXPECT_EQ(read_file(outside() / "moved" / "deeper" / "g.txt"), "g");
  EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(stage() / "d45" / "inner"));
}

// On a volume that forgets an item as soon as its last name is removed, an item the removal has
// just deleted cannot be examined any more: it counts as removed, on the road of one thread and on
// that of several workers.
TEST_F(StagingCleanup, AnItemGoneOnceItsNameIsRemovedCountsAsRemoved) {
  for (const int folders : {0, 90}) {
    SCOPED_TRACE(std::to_string(folders) + " more folders");
    fs::create_directories(stage() / "x" / "w");
    write_file(stage() / "x" / "y.txt", "y");
    for (int d = 0; d < folders; ++d) {
      fs::create_directories(stage() / ("d" + std::to_string(d)) / "inner");
      write_file(stage() / ("d" + std::to_string(d)) / "inner" / "f.txt", "f");
    }
    const FileIdentity expected = identity_of(stage());
    {
      const testing::FuseLikeVolume fuse(EINVAL);
      EXPECT_EQ(error_of(remove_tree_if_same(stage(), expected)), "");
    }
    EXPECT_FALSE(fs::exists(stage()));
    EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
    fs::create_directory(stage());
  }
}

TEST_F(StagingCleanup, EntryPointsForPinnedAndUnpinnedFolders) {
  // Already gone: nothing to do for a caller that pinned the folder at creation.
  const FileIdentity created = identity_of(stage());
  EXPECT_TRUE(cleanup_staging_area(root_ / "never_there", created).has_value());
  EXPECT_EQ(error_of(cleanup_staging_area(root_ / "never_there" / "deeper", created)), "");

  // A file under the name is not a plain folder.
  write_file(root_ / "file", "f");
  EXPECT_EQ(error_of(cleanup_staging_area(root_ / "file", identity_of(root_ / "file"))), kReplaced);
  EXPECT_TRUE(fs::exists(root_ / "file"));

  // A caller that did not pin the folder has it pinned at the clean-up.
  EXPECT_TRUE(remove_staging_area(stage()).has_value());
  EXPECT_FALSE(fs::exists(stage()));
  EXPECT_EQ(error_of(remove_staging_area(stage())),
            "Orvanta: staging を固定できませんでした [QV:ERR_INPUT_NOT_FOUND]");

  // A link under the name is removed as a link, never followed.
  fs::create_directory_symlink(outside(), stage());
  EXPECT_TRUE(remove_staging_area(stage()).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(stage())));
  EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");

  fs::create_directories(stage() / "again");
  EXPECT_TRUE(cleanup_staging_area(stage(), identity_of(stage())).has_value());
  EXPECT_FALSE(fs::exists(stage()));
  EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
}

// The clean-up as the user who ran the program, for whom permissions hold as they do not for
// root: folders of the user's that the owner may not write, list or enter (an archive's 0555,
// 0500, 0100, 0000), one inside the other, are opened to the owner and removed with what they
// hold, by a removal on one thread and by the removal of a wide tree alike.
TEST_F(StagingCleanup, FoldersTheOwnerMayNotWriteGoWithTheTreeAsTheUser) {
  if (const std::string why = testing::unprivileged_child_unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const fs::path mine = root_ / "mine";
  fs::create_directory(mine);
  ASSERT_EQ(::chown(mine.c_str(), testing::kNobodyId, testing::kNobodyId), 0);

  const std::string left = testing::run_as_nobody([&]() -> std::string {
    std::string found;
    for (const int wide : {0, 70}) {
      const fs::path tree = mine / ("tree" + std::to_string(wide));
      fs::create_directories(tree / "ro" / "closed");
      write_file(tree / "ro" / "f.txt", "f");
      write_file(tree / "ro" / "closed" / "g.txt", "g");
      fs::create_directories(tree / "search");
      write_file(tree / "search" / "h.txt", "h");
      for (int n = 0; n < wide; ++n) {
        const fs::path folder = tree / ("w" + std::to_string(n));
        fs::create_directory(folder);
        write_file(folder / "x.txt", "x");
        if (n % 10 == 0 && ::chmod(folder.c_str(), 0500) != 0) return "no chmod";
      }
      if (::chmod((tree / "ro" / "closed").c_str(), 0000) != 0 ||
          ::chmod((tree / "ro").c_str(), 0555) != 0 || ::chmod((tree / "search").c_str(), 0100) != 0) {
        return "no chmod";
      }
      found += error_of(remove_tree_if_same(tree, *path_identity(tree)));
      if (fs::exists(tree)) found += tree.filename().string() + " stays;";
    }
    return found;
  });
  EXPECT_EQ(left, "");
  EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
}

// ----- The clean-up of an emptied staging folder --------------------------------------------

// Two chains of folders far beyond PATH_MAX (a/a/... and b/b/... of 10-letter names), what a
// commit leaves once it has moved every file out, are removed from the plan's folders with a few
// descriptors; a folder left with something in it hands over to the removal of the whole tree.
TEST_F(StagingCleanup, AnEmptiedTreeOfDeepChainsIsRemovedWithoutADescriptorPerLevel) {
  constexpr size_t kDepth = 450;
  const std::string names[] = {std::string(10, 'a'), std::string(10, 'b')};
  for (const bool leave_a_file : {false, true}) {
    SCOPED_TRACE(leave_a_file ? "a file left deep down" : "emptied");
    fs::remove_all(stage());
    fs::create_directory(stage());
    for (const std::string& name : names) {
      const int bottom = testing::chain_level(stage(), name, kDepth, true);
      ASSERT_GE(bottom, 0);
      const int file = ::openat(bottom, "f.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      EXPECT_GE(file, 0);
      ::close(file);
      ::close(bottom);
    }
    const auto plan = build_commit_plan(stage());
    ASSERT_TRUE(plan.has_value()) << plan.error();
    ASSERT_EQ(plan->items.size(), 2u * kDepth + 2);
    // The commit moved the files out, perhaps not all.
    for (const std::string& name : names) {
      if (leave_a_file && name == names[1]) continue;
      const int bottom = testing::chain_level(stage(), name, kDepth);
      ASSERT_GE(bottom, 0);
      EXPECT_EQ(::unlinkat(bottom, "f.txt", 0), 0);
      ::close(bottom);
    }

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto removed = remove_emptied_staging(stage(), identity_of(stage()), *plan);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(error_of(removed), "");
    EXPECT_FALSE(fs::exists(stage()));
    EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
  }
}

TEST_F(StagingCleanup, AnEmptiedTreeThatIsNoLongerOursIsNeverTouched) {
  fs::remove(stage() / "x" / "y.txt");
  fs::remove(stage() / "z.txt");
  const auto plan = build_commit_plan(stage());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const FileIdentity created = identity_of(stage());

  // A folder of the plan swapped for a link to the user's folder: the link goes, nothing else.
  fs::rename(stage() / "x" / "w", root_ / "w.away");
  fs::create_directory_symlink(outside(), stage() / "x" / "w");
  // The staging folder itself replaced: refused, and nothing deleted.
  fs::rename(stage(), root_ / "stage_old");
  fs::create_directory(stage());
  write_file(stage() / "theirs.txt", "theirs");
  EXPECT_EQ(error_of(remove_emptied_staging(stage(), created, *plan)), kReplaced);
  EXPECT_EQ(read_file(stage() / "theirs.txt"), "theirs");

  fs::remove_all(stage());
  fs::rename(root_ / "stage_old", stage());
  EXPECT_EQ(error_of(remove_emptied_staging(stage(), created, *plan)), "");
  EXPECT_FALSE(fs::exists(stage()));
  EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(root_ / "w.away"));
}

TEST(StagingCleanupError, TagsTheSystemError) {
  EXPECT_EQ(staging_cleanup_error(platform::OsError::from_errno(EACCES)).message(),
            "Orvanta: staging を整理できませんでした [QV:ERR_ACCESS_DENIED]");
  EXPECT_EQ(staging_cleanup_error(platform::OsError::from_errno(ENOSPC)).message(),
            "Orvanta: staging を整理できませんでした [QV:ERR_DISK_FULL]");
}

}  // namespace
}  // namespace orvanta
