/*
 * Exercises the safefs handle primitives against a real temporary folder. It covers opening an
 * item without following its final link or blocking on a FIFO, reporting missing items, finding an
 * item's current path, deleting only the item a handle still holds, and creating exclusive
 * reservation files. Each test builds a tree under the fixture root and pins an item. It then
 * changes names behind the handle with std::filesystem, to check that the primitives act on the
 * held item and not on whatever now owns its name. Identities from path_identity link handles to
 * paths.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "safefs/file_identity.h"
#include "safefs/file_primitives.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

using platform::Symlinks;

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class HandleTest : public ::testing::Test {
 protected:
  // Canonicalised so that paths the primitives report, such as final_path, compare equal to paths
  // built here even when the temporary folder lies behind a symlink.
  fs::path root() const { return fs::canonical(dir_.path()); }
  TempDir dir_;
};

TEST_F(HandleTest, OpensTheLinkItselfAndNeverBlocksOnAFifo) {
  write_file(root() / "target", "data");
  fs::create_symlink(root() / "target", root() / "link");
  fs::create_directory(root() / "d");
  fs::create_directory_symlink(root() / "d", root() / "dlink");
  // The FIFO has no writer, and a plain open for reading would wait for one, so returning at all
  // is part of the check.
  ASSERT_EQ(mkfifo((root() / "fifo").c_str(), 0600), 0);

  auto link = open_pinned(root() / "link", PinUse::kRenameOrDelete);
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(platform::stat_fd(link->fd.get())->is_symlink());
  EXPECT_EQ(link->leaf, "link");
  // The handle's identity is the link's own, not the target's, which shows that no link was
  // followed.
  EXPECT_NE(link->identity, *path_identity(root() / "target"));

  // A trailing separator does not make the final link followed.
  auto dlink = open_item(root().string() + "/dlink/");
  ASSERT_TRUE(dlink.has_value());
  EXPECT_TRUE(platform::stat_fd(dlink->fd.get())->is_symlink());

  auto fifo = open_pinned(root() / "fifo", PinUse::kHold);
  ASSERT_TRUE(fifo.has_value());
  EXPECT_TRUE(S_ISFIFO(platform::stat_fd(fifo->fd.get())->mode));
  // Asking to list the FIFO fails with ENOTDIR, because listing refuses anything that is not a
  // folder.
  auto listing = platform::open_directory_for_listing((root() / "fifo").string());
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().errno_value(), ENOTDIR);
}

TEST_F(HandleTest, MissingItemsAndNamelessPaths) {
  write_file(root() / "file", "");
  // An absent leaf, a name under a regular file, and a name under an absent folder are all classed
  // as missing, the second one included even though its parent exists.
  for (const fs::path& p : {root() / "absent", root() / "file" / "x", root() / "no" / "x"}) {
    auto opened = open_pinned(p, PinUse::kHold);
    ASSERT_FALSE(opened.has_value()) << p;
    EXPECT_TRUE(is_missing_item_error(opened.error())) << p;
  }
  // The root can be held but has no last name, so a handle for rename or delete is refused with
  // EINVAL because there is no leaf to act on.
  auto top = open_pinned("/", PinUse::kHold);
  ASSERT_TRUE(top.has_value());
  EXPECT_FALSE(top->has_name());
  auto top_delete = open_pinned("/", PinUse::kRenameOrDelete);
  ASSERT_FALSE(top_delete.has_value());
  EXPECT_EQ(top_delete.error().errno_value(), EINVAL);

  auto dot = open_pinned(root() / "file" / ".." / ".", PinUse::kHold);  // "file/.." is not a folder
  EXPECT_FALSE(dot.has_value());
  // open_pinned_at takes one name relative to an opened folder, and a name with a separator is
  // rejected with EINVAL instead of being walked.
  auto in_folder = open_pinned_at(*open_rename_root(root()), "file", PinUse::kRenameOrDelete);
  ASSERT_TRUE(in_folder.has_value());
  EXPECT_EQ(in_folder->identity, *path_identity(root() / "file"));
  EXPECT_EQ(open_pinned_at(*open_rename_root(root()), "a/b", PinUse::kHold).error().errno_value(), EINVAL);
}

TEST_F(HandleTest, FinalPathFollowsTheItemAndDropsTheDeletedMark) {
  write_file(root() / "a", "x");
  auto item = open_item(root() / "a");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*final_path(*item), (root() / "a").string());
  fs::rename(root() / "a", root() / "b");
  // final_path asks where the held item is now, so it follows the rename.
  EXPECT_EQ(*final_path(*item), (root() / "b").string());
  fs::remove(root() / "b");
  // Once the file is removed, the last path is still returned, with nothing appended to it.
  EXPECT_EQ(*final_path(*item), (root() / "b").string());
}

TEST_F(HandleTest, DeleteRemovesOnlyTheHeldItem) {
  write_file(root() / "a", "mine");
  auto mine = open_pinned(root() / "a", PinUse::kRenameOrDelete);
  ASSERT_TRUE(mine.has_value());
  // The first delete removes the name while the descriptor stays usable; a second finds nothing
  // under the name and reports ENOENT.
  ASSERT_TRUE(mark_handle_for_delete(*mine).has_value());
  EXPECT_FALSE(fs::exists(root() / "a"));
  EXPECT_TRUE(platform::stat_fd(mine->fd.get()).has_value());  // still held
  EXPECT_EQ(mark_handle_for_delete(*mine).error().errno_value(), ENOENT);

  // Another item under the held name is left alone.
  write_file(root() / "b", "mine");
  auto held = open_pinned(root() / "b", PinUse::kRenameOrDelete);
  ASSERT_TRUE(held.has_value());
  fs::rename(root() / "b", root() / "b-moved");
  write_file(root() / "b", "theirs");
  // The held file was moved aside and a new file took its name, so the name no longer holds the
  // pinned identity and the delete is refused.
  EXPECT_FALSE(mark_handle_for_delete(*held).has_value());
  // On failure the consumed handle's item is reported as residual at b-moved, with the flag the
  // owned-path tests use for the moving item, while the new b stays intact.
  auto outcome = delete_via_handle(std::move(*held));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, OwnedPathKind::Io);
  EXPECT_EQ(outcome.error().residual, (ResidualPath{root() / "b-moved", true}));
  EXPECT_EQ(testing::read_file(root() / "b"), "theirs");
  EXPECT_TRUE(fs::exists(root() / "b-moved"));

  auto good = open_pinned(root() / "b-moved", PinUse::kRenameOrDelete);
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(delete_via_handle(std::move(*good)).has_value());
  EXPECT_FALSE(fs::exists(root() / "b-moved"));
}

TEST_F(HandleTest, RefusedDeleteNamesWhereTheItemIs) {
  fs::create_directory(root() / "d");
  write_file(root() / "d" / "child", "");
  auto folder = open_pinned(root() / "d", PinUse::kRenameOrDelete);
  ASSERT_TRUE(folder.has_value());
  const FileIdentity identity = folder->identity;
  // A non-empty folder cannot be removed: the error carries ENOTEMPTY, and its display names the
  // folder's path as the residual.
  auto outcome = delete_via_handle(std::move(*folder));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, OwnedPathKind::Io);
  EXPECT_EQ(outcome.error().error->errno_value(), ENOTEMPTY);
  EXPECT_EQ(outcome.error().display(),
            "Directory not empty (os error 39)（" + (root() / "d").string() + " に 移動中の本体）");

  fs::remove(root() / "d" / "child");
  auto again = open_pinned(root() / "d", PinUse::kRenameOrDelete);
  ASSERT_TRUE(again.has_value());
  // close_pinned_handle returns the identity, and it equals the earlier one because the folder is
  // the same item.
  EXPECT_EQ(close_pinned_handle(std::move(*again)), identity);
  auto empty = open_pinned(root() / "d", PinUse::kRenameOrDelete);
  EXPECT_TRUE(delete_via_handle(std::move(*empty)).has_value());
  EXPECT_FALSE(fs::exists(root() / "d"));
}

TEST_F(HandleTest, ReservationFilesAreExclusivePrivateAndRemovedByTheirOwner) {
  const fs::path name = root() / "out.reserve";
  {
    auto reservation = create_reservation_file(name);
    ASSERT_TRUE(reservation.has_value());
    const auto status = platform::stat_path(name.string(), Symlinks::kNoFollow);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->is_regular());
    EXPECT_EQ(status->permissions(), 0600u);
    EXPECT_EQ(status->size, 0);

    // A second create on the same name fails with EEXIST while the first reservation exists, so
    // creation is exclusive.
    auto second = create_reservation_file(name);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().errno_value(), EEXIST);
    EXPECT_EQ(second.error().kind(), platform::ErrorKind::kAlreadyExists);
  }
  EXPECT_FALSE(fs::exists(name));  // free again once dropped

  // A dangling link under the name is an existing name: nothing is created through it.
  fs::create_symlink(root() / "elsewhere", root() / "link.reserve");
  auto through_link = create_reservation_file(root() / "link.reserve");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().errno_value(), EEXIST);
  // The link target is not created, showing that creation did not go through the link.
  EXPECT_FALSE(fs::exists(root() / "elsewhere"));

  // Marked for delete: gone at once, the descriptor stays usable.
  auto marked = create_reservation_file(name);
  ASSERT_TRUE(marked.has_value());
  ASSERT_TRUE(marked->mark_for_delete().has_value());
  EXPECT_FALSE(fs::exists(name));
  EXPECT_TRUE(platform::stat_fd(marked->fd()).has_value());

  // A reservation whose name was taken over leaves the new item in place when dropped.
  {
    auto reservation = create_reservation_file(name);
    ASSERT_TRUE(reservation.has_value());
    // Removing and recreating the name makes it a different item, which the reservation's drop
    // must leave in place.
    fs::remove(name);
    write_file(name, "someone else");
  }
  EXPECT_EQ(testing::read_file(name), "someone else");
}

}  // namespace
}  // namespace orvanta
