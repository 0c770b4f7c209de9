// The staging scan, revalidation and the commit plan.
//
// Before a commit moves anything it walks the filled staging folder once and writes down exactly
// what it is about to move: each item's path relative to the staging root and its FileIdentity.
// The walk goes down through folder descriptors, opening every name relative to the folder it was
// listed in without following a link, so the tree scanned is the tree below the root and nothing
// outside it. Every item must be something Windows could hold and the commit can move safely:
//   - a regular file or a folder (symbolic links are refused as reparse points, FIFOs, sockets and
//     devices as unsafe paths);
//   - a name Windows accepts as it is (the entry-name rules, and no backslash);
//   - a file with a single link (a hard link would let the commit move a file that is also
//     reachable elsewhere);
//   - no "user." extended attribute (the Linux stand-in for a named data stream);
// and no two items may differ only in case. The plan is then sorted so that every folder comes
// before its contents. On its way the scan gives each item the modes a new item would have (within
// the umask, or the default access list that the staging folder hands down; no setuid, setgid or
// sticky bit) and, where the staging folder hands down a group (it was made for a team folder:
// safefs/folder_group.h), that group, and to a folder the setgid bit. A folder's modes go into its
// plan item; one whose modes lack an owner bit is left with every owner bit while the commit
// runs (a second scan of the tree would take those for its modes). What the staging folder
// hands down is what it was made to hand down, never read back from it: an engine may have given
// it an archive entry's modes.
//
// Revalidation repeats the item checks right before the commit moves an item and proves that the
// name still leads to the object scanned. The plan keeps names and identities only, never one
// open descriptor per item, so that a large archive cannot run the process out of descriptors.
//
// Errors are failures with their application error code (core/app_failure.h); errors of called
// operations pass through unchanged. Nothing else here changes the file system. Every function
// may run on any thread and keeps no state.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_failure.h"
#include "core/relative_path.h"
#include "platform/os_error.h"
#include "safefs/file_identity.h"
#include "safefs/file_primitives.h"
#include "safefs/folder_group.h"

namespace orvanta {

// What check_item_safety learnt of an item that passed.
struct StagedItemInfo {
  std::expected<FileIdentity, platform::OsError> identity;  // or the error met reading it
  bool is_dir = false;
  bool is_file = false;  // everything that is not a folder
};

// The owner's read, write and search bits, which a staged folder keeps until the commit is over.
// The refusal of two names that differ only in case (ERR_DEST_EXISTS).
inline constexpr std::string_view kCaseDuplicateText =
    "Orvanta: 大文字と小文字だけが異なる重複名を確定できません";

inline constexpr uint32_t kOwnerBits = 0700;
// The owner's read and search bits, which a folder keeps in the user's folder whatever its archive
// entry says (0100, 0600, 0000): the run reads back what it brought in to check it, and a folder
// its owner may not list or enter would hide that.
inline constexpr uint32_t kOwnerReadSearch = 0500;

struct CommitPlanItem {
  // Relative to the staging root, never empty. The scan builds each item's path on the path of
  // its folder's item, so that a deep tree's plan costs a name per item, not a path per item.
  RelativePath relative_path;
  FileIdentity identity;
  bool is_dir = false;
  // A folder's permission bits as it is to end in the user's folder (the setgid bit of a team
  // folder's included, and the owner's read and search bits always), as the scan gave them. Where
  // they lack an owner bit (an archive's 0555 folder) the staged folder itself keeps every owner
  // bit until the commit is over, so that it can be checked, emptied and removed. An item the scan
  // did not give modes to (a file) keeps 0777, what any new folder asks for.
  uint32_t mode = 0777;

  friend bool operator==(const CommitPlanItem&, const CommitPlanItem&) = default;
};

// Every file and folder below a staging root (the root itself is not an item), in
// path_depth_order. Built once per commit and owned by it.
struct CommitPlan {
  std::vector<CommitPlanItem> items;
};

// The plan's order: fewer path components first; at equal depth folders before files; then the
// paths compared component by component, each pair by unsigned UTF-8 bytes.
bool path_depth_order(const CommitPlanItem& a, const CommitPlanItem& b);

// Where each of at most `parts` contiguous ranges of the plan's items [begin, end) starts, the
// first at `begin`, the ranges about even. A cut falls only between items of different folders,
// so that the items that share a folder stay in one range.
std::vector<size_t> plan_ranges_by_folder(const CommitPlan& plan, size_t begin, size_t end,
                                          size_t parts);

// Checks the staging root (a folder, not a link), scans it, refuses names that differ only in
// case (ERR_DEST_EXISTS) and returns the sorted plan. A tree of more than a few folders is scanned
// by several threads (at most 8); the plan, and the failure of a tree with several faults, are
// those of a scan on one thread: the fault met first going depth first in listing order.
// Each item is given what `handed_down` holds, what the staging folder handed down where it was
// made (nothing where omitted): modes within the umask and its default access list, and its group,
// and to a folder the setgid bit, where it hands one down.
std::expected<CommitPlan, AppFailure> build_commit_plan(const std::filesystem::path& root);
std::expected<CommitPlan, AppFailure> build_commit_plan(const std::filesystem::path& root,
                                                        const HandDown& handed_down);
// The same on at most `threads` threads (1: on the calling thread only).
std::expected<CommitPlan, AppFailure> build_commit_plan(const std::filesystem::path& root,
                                                        unsigned threads,
                                                        const HandDown& handed_down = {});

// Scans `folder`, which lies below (or is) `root`, and appends its items to `plan` in no
// particular order (nothing on a failure). `folder` is reached from `root` without following
// links.
std::expected<void, AppFailure> scan_staging_tree(const std::filesystem::path& root,
                                                  const std::filesystem::path& folder,
                                                  CommitPlan& plan);

// The item checks for one path (a final link is not followed). A failed identity read does not
// fail the check; it comes back inside the result.
std::expected<StagedItemInfo, AppFailure> check_item_safety(const std::filesystem::path& path);

// Finds the item again from the staging root, through folders that are not links, runs the item
// checks and requires the recorded identity ("Orvanta: staging の項目が検証後に変化しました",
// ERR_DEST_UNSAFE, otherwise). On success the item stays open, with the folder it is in and its
// name there, so the caller can move it (rename_pinned_no_replace) without a new look-up by name;
// a caller that only checks drops it.
std::expected<PinnedItem, AppFailure> revalidate_staged_item(const std::filesystem::path& root,
                                                             const CommitPlanItem& item);

// The last step of revalidate_staged_item, for a caller that holds the item's folder already:
// `folder` must have been reached the same way (a folder item revalidated itself, say). The item
// checks run on the item's last name in `folder`, which becomes the pin's folder.
std::expected<PinnedItem, AppFailure> revalidate_staged_item_in(platform::UniqueFd folder,
                                                                const CommitPlanItem& item);

// Whether two folders lie on one volume: the same volume number and identity mechanism.
std::expected<bool, AppFailure> same_volume(const std::filesystem::path& staging,
                                            const std::filesystem::path& second);

}  // namespace orvanta
