// Removal of private folders (staging and backup areas) that deletes nothing but their own tree.
//
// Between the creation of a private folder and its removal another process could replace it, or a
// folder inside it, by a symbolic link to the user's documents or by another folder of the same
// name. A tree is therefore removed only while its folder is still the object that was created
// (same FileIdentity), and the removal walks down from that folder through descriptors: each
// folder is opened relative to the one above it without following a link and must still be the
// folder that was listed, and each item is deleted relative to its folder after its identity is
// checked once more. A link inside the tree is deleted as a link; its target is never touched.
// Contents go before their folder; the first failure stops the removal, and what was deleted
// stays deleted.
//
// Errors are failures with their application error code (core/app_failure.h). Every function may
// run on any thread and keeps no state.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_failure.h"
#include "platform/os_error.h"
#include "safefs/file_identity.h"
#include "safefs/staging_area.h"
#include "safefs/staging_scan.h"

namespace orvanta {

// One item of a tree listing.
struct TreeItem {
  // A root's path as it was given; below a root, the item's name in its folder (so that a deep
  // tree costs no path per level).
  std::filesystem::path path;
  FileIdentity identity;
  bool is_folder = false;      // a folder that was entered (a link never is)
  // Index in the listing of the folder that holds the item; kNoParent for the root of a walk.
  size_t parent = 0;

  static constexpr size_t kNoParent = static_cast<size_t>(-1);
};

// Items in post order: everything inside a folder comes before the folder, so the root of each
// walk comes last.
struct TreeListing {
  std::vector<TreeItem> items;

  // The full path of an item: its root's path joined with the names below it.
  std::filesystem::path path_of(size_t index) const;
};

// Appends the tree at `path` to `listing`: the item itself (a final link is not followed) and,
// when it is a folder, everything below it. Symbolic links are listed as items and never entered.
// Every folder of the user's that lacks an owner bit (a 0555 folder as an archive left it) is given
// all three on the way, so that it can be listed and emptied.
std::expected<void, platform::OsError> collect_tree_items(const std::filesystem::path& path,
                                                          TreeListing& listing);

// Deletes the listed items in listing order. A root is opened by its path and must still be the
// listed item; everything below it is reached from there through folders that must still be the
// listed ones. Fails with "Orvanta: staging の後始末に失敗しました" with ERR_INPUT_NOT_FOUND
// when an item (or a folder on its way) has vanished, ERR_INTERNAL when one is no longer the
// listed item or a deletion failed.
std::expected<void, AppFailure> remove_tree_listing(const TreeListing& listing);

// Removes the folder tree at `path` when the folder is `expected`; a different item under the name
// is refused with ERR_DEST_UNSAFE and nothing is deleted.
std::expected<void, AppFailure> remove_tree_if_same(const std::filesystem::path& path,
                                                    const FileIdentity& expected);

// Removes a staging folder that a successful commit has emptied, without listing it: the folders
// of `plan` (the plan that was applied) and the folder at `path` itself, which must still be
// `expected`, are removed as remove_tree_listing removes a listing (contents before their folder,
// each reached from `path` through folders that must still be the ones scanned and deleted only
// while it is still the folder scanned and empty). The moment anything else turns up (a folder
// that is not empty, a name that leads elsewhere, a call that fails), what is left is removed by
// remove_tree_if_same, whose outcome is returned. No recursion and no descriptor per level,
// whatever the depth.
std::expected<void, AppFailure> remove_emptied_staging(const std::filesystem::path& path,
                                                       const FileIdentity& expected,
                                                       const CommitPlan& plan);

// For callers that did not pin the folder: pins it now, succeeds when it is gone, else removes it.
std::expected<void, AppFailure> remove_staging_area(const std::filesystem::path& path);

// For callers that pinned the folder at creation: a folder that is already gone is a success;
// anything but a plain folder (a link included) is refused with ERR_DEST_UNSAFE.
std::expected<void, AppFailure> cleanup_staging_area(const std::filesystem::path& path,
                                                     const FileIdentity& expected);

// For callers that hold a staging area (safefs/staging_area.h): empties its private folder through
// the descriptor held since its making, wherever it stands now (everything in it is the run's:
// nobody else may add a name there), then removes the emptied folder under its name while that
// name still leads to it. A folder removed already is no failure. One that stands under another
// name now (anyone who may write a shared folder without the sticky bit may rename it, and put
// anything under its name) is left there, emptied, and what holds its name is not touched: that
// is ERR_DEST_UNSAFE with kStagingChangedText, and nothing of the run's is left in it. Any other
// failure leaves the folder, and the caller names it (staging_folder_now). An area without an
// identity or a hold is never removed.
std::expected<void, AppFailure> remove_staging_area_made(const StagingArea& area);

// The last step of remove_staging_area_made alone, for a private folder that must be empty by now
// (a backup area, whose files are the user's): the folder goes under its name while that still
// leads to it, and a folder that holds anything stays (the removal fails).
std::expected<void, AppFailure> remove_emptied_area(const StagingArea& area);

// "Orvanta: staging を整理できませんでした", with the code the error stands for.
AppFailure staging_cleanup_error(const platform::OsError& error);

}  // namespace orvanta
