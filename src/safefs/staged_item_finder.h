// Finding the staged items of a commit plan again right before they are moved, in plan order,
// through one open folder at a time.
//
// StagedItemFinder finds each item as revalidate_staged_item does: the folder of a run of items
// that share it is found once (by a folder walk from the folder of the previous run: every folder
// on the way must still be the folder scanned) and kept open, and each item is then checked and
// identified in it. Holds one descriptor, never one per item. Not thread-safe: one per thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/app_failure.h"
#include "platform/unique_fd.h"
#include "safefs/file_identity.h"
#include "safefs/folder_walk.h"
#include "safefs/owned_path.h"
#include "safefs/staging_scan.h"

namespace orvanta {

class StagedItemFinder {
 public:
  StagedItemFinder(const std::filesystem::path& root, const CommitPlan& plan);

  // The item is returned holding the finder's folder descriptor as its parent_fd (not a copy);
  // give_back returns it once the item is done with, or the folder is found again for the next item.
  std::expected<PinnedItem, AppFailure> revalidate(const CommitPlanItem& item);
  void give_back(platform::UniqueFd folder);

 private:
  // A staged folder as the walk sees it: node 0 is the staging root, node i + 1 the plan's item i.
  using Node = WalkFolder;
  std::expected<const platform::UniqueFd*, AppFailure> folder_of(size_t node);

  const std::filesystem::path& root_;
  std::vector<Node> nodes_;
  std::unordered_map<RelativePath, size_t, RelativePathHash> folders_;  // the plan's folders
  FolderWalk walk_;
  bool root_pinned_ = false;
  size_t lent_node_ = 0;
  int lent_fd_ = -1;  // the walk's folder while it is out with the last item returned
};

}  // namespace orvanta
