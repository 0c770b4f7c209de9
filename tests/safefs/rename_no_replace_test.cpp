/*
 * Tests rename_no_replace and its pinned variants on a real temporary folder. A move happens only
 * when the source still carries the identity taken earlier, the target name is free and the
 * target's folder exists. Success gives a pinned handle to the moved item. Failure gives an
 * OwnedPathOutcome kind, with both names as they were. The exchange test holds two items and swaps
 * them by name, using fault injection to make the swap be refused.
 */
#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"
#include "platform/fs.h"
#include "safefs/rename_no_replace.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

using platform::Symlinks;

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class RenameNoReplace : public ::testing::Test {
 protected:
  fs::path root() const { return fs::canonical(dir_.path()); }
  TempDir dir_;
};

TEST_F(RenameNoReplace, MovesTheVerifiedItemAndKeepsItPinned) {
  write_file(root() / "src", "payload");
  fs::create_directory(root() / "out");
  // The identity is taken before the move, and rename_no_replace checks the source against it.
  const FileIdentity identity = *path_identity(root() / "src");

  auto moved = rename_no_replace(root() / "src", root() / "out" / "dst", identity);
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(fs::exists(root() / "src"));
  EXPECT_EQ(read_file(root() / "out" / "dst"), "payload");
  EXPECT_EQ(moved->identity, identity);
  EXPECT_EQ(moved->leaf, "dst");
  // name_state confirms that the handle's new leaf names the held item.
  EXPECT_EQ(*name_state(*moved), NameState::kSame);
  EXPECT_EQ(*final_path(*moved), (root() / "out" / "dst").string());

  // Through a rename root only the target's last name counts.
  const auto root_fd = open_rename_root(root());
  ASSERT_TRUE(root_fd.has_value());
  // With a rename root passed, the target's folder part is ignored and only "back" is placed under
  // the root.
  auto back = rename_no_replace(root() / "out" / "dst", "/elsewhere/entirely/back", identity,
                                &*root_fd);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(read_file(root() / "back"), "payload");

  // A pinned item moves on from where it is.
  auto again = rename_pinned_no_replace(std::move(*back), *root_fd, "again");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read_file(root() / "again"), "payload");
  EXPECT_FALSE(fs::exists(root() / "back"));

  // Folders move as a whole.
  fs::create_directory(root() / "stage");
  write_file(root() / "stage" / "inner", "x");
  ASSERT_TRUE(rename_no_replace(root() / "stage", root() / "final",
                                *path_identity(root() / "stage"))
                  .has_value());
  EXPECT_EQ(read_file(root() / "final" / "inner"), "x");
}

TEST_F(RenameNoReplace, AnOccupiedTargetLeavesBothItems) {
  write_file(root() / "src", "new");
  write_file(root() / "dst", "old");
  fs::create_directory(root() / "dir");
  const FileIdentity identity = *path_identity(root() / "src");
  const auto root_fd = open_rename_root(root());
  ASSERT_TRUE(root_fd.has_value());

  // A file and a folder as target, each reached by path and through the root descriptor: neither
  // is replaced, and no residual is reported since nothing moved.
  for (const fs::path& target : {root() / "dst", root() / "dir"}) {
    for (const platform::UniqueFd* parent : {static_cast<const platform::UniqueFd*>(nullptr),
                                             &*root_fd}) {
      const auto result = rename_no_replace(root() / "src", target, identity, parent);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, OwnedPathKind::TargetOccupied) << target;
      EXPECT_EQ(result.error().residual, std::nullopt);
      EXPECT_EQ(read_file(root() / "src"), "new");
      EXPECT_EQ(read_file(root() / "dst"), "old");
      EXPECT_TRUE(fs::is_directory(root() / "dir"));
    }
  }
  // A dangling link under the target name is taken too.
  fs::create_symlink(root() / "nowhere", root() / "link");
  EXPECT_EQ(rename_no_replace(root() / "src", root() / "link", identity).error().kind,
            OwnedPathKind::TargetOccupied);
  // A dangling link counts as an occupied name, and its target is not created.
  EXPECT_FALSE(fs::exists(root() / "nowhere"));
}

TEST_F(RenameNoReplace, AReplacedSourceIsNotMoved) {
  write_file(root() / "src", "verified");
  const FileIdentity verified = *path_identity(root() / "src");
  const uint64_t verified_inode = platform::stat_path((root() / "src").string(), Symlinks::kNoFollow)->inode;
  fs::remove(root() / "src");
  write_file(root() / "src", "swapped in");  // ext4 usually reuses the freed inode number
  // Records whether the inode number was reused; NotOwned is expected either way.
  RecordProperty("inode_number_reused",
                 platform::stat_path((root() / "src").string(), Symlinks::kNoFollow)->inode == verified_inode
                     ? "yes"
                     : "no");

  const auto result = rename_no_replace(root() / "src", root() / "dst", verified);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, OwnedPathKind::NotOwned);
  EXPECT_EQ(read_file(root() / "src"), "swapped in");
  EXPECT_FALSE(fs::exists(root() / "dst"));

  // A pinned item whose name was taken over after pinning is not moved either.
  write_file(root() / "p", "pinned");
  auto pinned = open_pinned(root() / "p", PinUse::kRenameOrDelete);
  ASSERT_TRUE(pinned.has_value());
  fs::rename(root() / "p", root() / "p-aside");
  write_file(root() / "p", "other");
  const auto root_fd = open_rename_root(root());
  // The name "p" now holds another file, so the pinned item is refused rather than whatever "p"
  // now names being moved.
  const auto moved = rename_pinned_no_replace(std::move(*pinned), *root_fd, "q");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind, OwnedPathKind::NotOwned);
  EXPECT_EQ(read_file(root() / "p"), "other");
  EXPECT_FALSE(fs::exists(root() / "q"));
}

TEST_F(RenameNoReplace, MissingSourcesAndBadTargets) {
  // A default identity suffices, because a missing source is reported as Missing before any
  // identity comparison matters.
  const FileIdentity none{};
  EXPECT_EQ(rename_no_replace(root() / "absent", root() / "dst", none).error().kind,
            OwnedPathKind::Missing);
  EXPECT_EQ(rename_no_replace(root() / "no" / "such", root() / "dst", none).error().kind,
            OwnedPathKind::Missing);

  write_file(root() / "src", "x");
  const FileIdentity identity = *path_identity(root() / "src");
  const auto root_fd = open_rename_root(root());
  ASSERT_TRUE(root_fd.has_value());

  // "a/.." has no last component, so no target leaf can be found.
  const auto no_leaf = rename_no_replace(root() / "src", root() / "a" / "..", identity, &*root_fd);
  ASSERT_FALSE(no_leaf.has_value());
  EXPECT_EQ(no_leaf.error().kind, OwnedPathKind::Io);
  EXPECT_EQ(no_leaf.error().display(), "出力先の leaf を特定できません");

  const auto empty = rename_no_replace(root() / "src", "", identity);
  EXPECT_EQ(empty.error().display(), "出力先が不正です");

  // The target folder is absent: the result is Io with ENOENT, and the source keeps its content.
  const auto no_folder = rename_no_replace(root() / "src", root() / "no" / "dst", identity);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, OwnedPathKind::Io);
  EXPECT_EQ(no_folder.error().error->errno_value(), ENOENT);
  EXPECT_EQ(read_file(root() / "src"), "x");
}

TEST_F(RenameNoReplace, AnExchangeSwapsTwoHeldItemsOrMovesNothing) {
  fs::create_directory(root() / "area");
  write_file(root() / "area" / "0.bak", "new");
  write_file(root() / "mine.txt", "old");
  auto parked = open_pinned(root() / "area" / "0.bak", PinUse::kRenameOrDelete);
  auto mine = open_pinned(root() / "mine.txt", PinUse::kRenameOrDelete);
  ASSERT_TRUE(parked.has_value() && mine.has_value());
  const auto root_fd = open_rename_root(root());
  const auto area_fd = open_rename_root(root() / "area");
  ASSERT_TRUE(root_fd.has_value() && area_fd.has_value());
  // Each HeldName pairs a held item with the folder and name under which it should be found.
  const HeldName user{*mine, *root_fd, "mine.txt"};
  const HeldName aside{*parked, *area_fd, "0.bak"};

  // Refusals move nothing: a file system without the swap, a name that holds another item, an
  // empty name.
  platform::fault_injection::refuse_exchange(true);
  const auto refused = exchange_held(user, aside);
  platform::fault_injection::refuse_exchange(false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, OwnedPathKind::Unsupported);
  const HeldName wrong{*mine, *area_fd, "0.bak"};
  // "0.bak" under area holds parked, not mine, so the name check fails with NotOwned.
  EXPECT_EQ(exchange_held(wrong, aside).error().kind, OwnedPathKind::NotOwned);
  const HeldName gone{*mine, *root_fd, "absent"};
  EXPECT_EQ(exchange_held(gone, aside).error().kind, OwnedPathKind::Missing);
  EXPECT_EQ(read_file(root() / "mine.txt"), "old");
  EXPECT_EQ(read_file(root() / "area" / "0.bak"), "new");

  // The swap: each name holds the other item, the same files, not copies.
  ASSERT_TRUE(exchange_held(user, aside).has_value());
  EXPECT_EQ(read_file(root() / "mine.txt"), "new");
  EXPECT_EQ(read_file(root() / "area" / "0.bak"), "old");
  // mine.txt now carries parked's identity, so the items themselves were swapped, not their data.
  EXPECT_EQ(*path_identity(root() / "mine.txt"), parked->identity);

  // Back again, each item named where it stands now.
  ASSERT_TRUE(exchange_held(HeldName{*parked, *root_fd, "mine.txt"},
                            HeldName{*mine, *area_fd, "0.bak"})
                  .has_value());
  EXPECT_EQ(read_file(root() / "mine.txt"), "old");
  EXPECT_EQ(read_file(root() / "area" / "0.bak"), "new");

  // A held item moves on from where it stands, which may not be where it was opened.
  ASSERT_TRUE(rename_held_from(HeldName{*parked, *area_fd, "0.bak"}, *root_fd, "back").has_value());
  EXPECT_EQ(read_file(root() / "back"), "new");
  // The first move emptied 0.bak, so the repeat finds nothing there and reports Missing.
  EXPECT_EQ(rename_held_from(HeldName{*parked, *area_fd, "0.bak"}, *root_fd, "x").error().kind,
            OwnedPathKind::Missing);
}

}  // namespace
}  // namespace orvanta
