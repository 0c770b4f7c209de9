#include "safefs/staged_item_finder.h"

#include <string_view>
#include <utility>

#include "safefs/commit_apply_support.h"
#include "safefs/staging_area.h"

namespace orvanta {

namespace {

namespace fs = std::filesystem;
using enum AppErrorCode;
using commit_apply::coded_failure;
using platform::UniqueFd;

constexpr std::string_view kStagedChanged = "Orvanta: staging の項目が検証後に変化しました";

// The failure of a folder walk that failed on the staged side.
AppFailure walk_failure_text(WalkFailure failure) {
  switch (failure) {
    case WalkFailure::kLink:
      return coded_failure(kReparsePointText, ERR_DEST_UNSAFE);
    case WalkFailure::kChanged:
      return coded_failure(kStagedChanged, ERR_DEST_UNSAFE);
    case WalkFailure::kVanished:
    case WalkFailure::kNotFolder:
    case WalkFailure::kUnreadable:
      break;
  }
  return coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE);
}


}  // namespace

StagedItemFinder::StagedItemFinder(const fs::path& root, const CommitPlan& plan)
    : root_(root), walk_([this](size_t node) {
        const Node& n = nodes_[node];
        return n.node();
      }) {
  nodes_.push_back(Node{});
  folders_.emplace(RelativePath(), 0);
  // Folders come before their contents in a plan: each finds its parent among those before it.
  for (const CommitPlanItem& item : plan.items) {
    if (!item.is_dir) continue;
    const auto parent = folders_.find(item.relative_path.parent());
    if (parent == folders_.end()) continue;
    nodes_.push_back(Node{parent->second, nodes_[parent->second].depth + 1,
                          std::string(item.relative_path.name()), item.identity});
    folders_.emplace(item.relative_path, nodes_.size() - 1);
  }
}

std::expected<const UniqueFd*, AppFailure> StagedItemFinder::folder_of(size_t node) {
  if (!walk_.standing()) {
    // From the root, which the first walk pins by the identity it reads now.
    auto opened = open_item(root_);
    if (!opened) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
    if (!root_pinned_) {
      const auto identity = file_identity(opened->fd.get());
      if (!identity) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
      nodes_[0].identity = *identity;
      root_pinned_ = true;
    } else if (auto checked = check_walk_step(opened->fd, nodes_[0].identity); !checked) {
      return std::unexpected(walk_failure_text(checked.error()));
    }
    walk_.stand_in(0, std::move(opened->fd));
  }
  auto folder = walk_.go_to(node);
  if (!folder) return std::unexpected(walk_failure_text(folder.error()));
  return *folder;
}

std::expected<PinnedItem, AppFailure> StagedItemFinder::revalidate(const CommitPlanItem& item) {
  const auto found = folders_.find(item.relative_path.parent());
  if (found == folders_.end()) return revalidate_staged_item(root_, item);
  if (lent_fd_ >= 0) {
    // The folder lent last was not given back: the walk starts again from the root.
    lent_fd_ = -1;
    walk_.leave();
  }
  auto folder = folder_of(found->second);
  if (!folder) return std::unexpected(std::move(folder.error()));
  lent_node_ = walk_.node();
  lent_fd_ = (*folder)->get();
  return revalidate_staged_item_in(walk_.leave(), item);
}

void StagedItemFinder::give_back(UniqueFd folder) {
  // Only the descriptor lent last (still open, so its number is its own); any other is closed.
  if (lent_fd_ < 0 || folder.get() != lent_fd_) return;
  walk_.stand_in(lent_node_, std::move(folder));
  lent_fd_ = -1;
}

}  // namespace orvanta
