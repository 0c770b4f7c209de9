#include "safefs/staging_cleanup.h"

#include <algorithm>
#include <utility>

#include "core/app_failure.h"
#include "platform/fs.h"
#include "safefs/file_primitives.h"
#include "safefs/folder_walk.h"

namespace orvanta {

namespace {

using enum AppErrorCode;
using platform::OsError;
using platform::UniqueFd;

constexpr std::string_view kTargetUncheckable = "Orvanta: staging の後始末対象を確認できませんでした";
constexpr std::string_view kReplaced =
    "Orvanta: staging が別の項目へ差し替えられたため削除しませんでした";
constexpr std::string_view kRemovalFailed = "Orvanta: staging の後始末に失敗しました";
constexpr std::string_view kPinFailed = "Orvanta: staging を固定できませんでした";
constexpr std::string_view kTidyFailed = "Orvanta: staging を整理できませんでした";

AppFailure from_io(std::string_view text, const OsError& error) {
  return app_failure_from_io(text, error);
}

// A folder the listing walks through: its parent, depth, name and identity.
struct ListedFolder {
  size_t parent = 0;
  size_t depth = 0;
  std::string name;
  FileIdentity identity;
};

// A folder being listed: its item (in the order found) and the names still to look at.
struct ListingFrame {
  size_t item = 0;
  size_t folder = 0;
  std::vector<std::string> names;
  size_t next = 0;
};

// The failure of a listing that could not climb back into the folder it came from.
OsError way_lost() {
  return OsError::of_kind(platform::ErrorKind::kOther, std::string(kRemovalFailed));
}

// Lists the opened item `fd` (found at `path`) and everything below it, then appends it in post
// order. Depth first without recursion, holding the folder being listed and nothing per level:
// the walk goes down into the folder just opened and back up through "..", which must lead to
// the folder it left.
std::expected<void, OsError> collect_opened(UniqueFd fd, const std::filesystem::path& path,
                                            TreeListing& listing) {
  const auto status = platform::stat_fd(fd.get());
  if (!status) return std::unexpected(status.error());
  const auto identity = file_identity(fd.get(), *status);
  if (!identity) return std::unexpected(identity.error());

  // Items in the order found (every folder before its contents), with parents in that order.
  std::vector<TreeItem> found;
  found.push_back(TreeItem{path, *identity, status->is_directory(), TreeItem::kNoParent});
  if (status->is_directory()) {
    std::vector<ListedFolder> folders{ListedFolder{0, 0, {}, *identity}};
    FolderWalk walk([&folders](size_t node) {
      const ListedFolder& f = folders[node];
      return WalkNode{f.parent, f.depth, f.name, f.identity};
    });
    walk.stand_in(0, std::move(fd));
    std::vector<ListingFrame> frames;
    const auto list = [&](size_t item, size_t folder) -> std::expected<void, OsError> {
      auto names = platform::list_directory_at(walk.folder().get());
      if (!names) return std::unexpected(names.error());
      frames.push_back(ListingFrame{item, folder, std::move(*names), 0});
      return {};
    };
    if (auto listed = list(0, 0); !listed) return listed;
    while (!frames.empty()) {
      ListingFrame& frame = frames.back();
      if (frame.next == frame.names.size()) {
        frames.pop_back();
        if (frames.empty()) break;
        if (!walk.go_to(frames.back().folder)) return std::unexpected(way_lost());
        continue;
      }
      const std::string name = std::move(frame.names[frame.next++]);
      const size_t parent_item = frame.item;
      const size_t parent_folder = frame.folder;
      auto child = platform::open_path_at(walk.folder().get(), name);
      if (!child) return std::unexpected(child.error());
      const auto child_status = platform::stat_fd(child->get());
      if (!child_status) return std::unexpected(child_status.error());
      const auto child_identity = file_identity(child->get(), *child_status);
      if (!child_identity) return std::unexpected(child_identity.error());
      const bool is_folder = child_status->is_directory();
      found.push_back(TreeItem{name, *child_identity, is_folder, parent_item});
      if (!is_folder) continue;
      folders.push_back(
          ListedFolder{parent_folder, folders[parent_folder].depth + 1, name, *child_identity});
      walk.stand_in(folders.size() - 1, std::move(*child));
      if (auto listed = list(found.size() - 1, folders.size() - 1); !listed) return listed;
    }
  }

  // Reversed, the order found puts everything inside a folder before the folder.
  const size_t base = listing.items.size();
  const size_t n = found.size();
  listing.items.reserve(base + n);
  for (size_t i = n; i-- > 0;) {
    TreeItem item = std::move(found[i]);
    if (item.parent != TreeItem::kNoParent) item.parent = base + (n - 1 - item.parent);
    listing.items.push_back(std::move(item));
  }
  return {};
}

}  // namespace

std::filesystem::path TreeListing::path_of(size_t index) const {
  std::vector<size_t> way;
  for (size_t at = index; at < items.size(); at = items[at].parent) {
    way.push_back(at);
    if (items[at].parent == TreeItem::kNoParent) break;
  }
  std::filesystem::path path;
  for (auto at = way.rbegin(); at != way.rend(); ++at) path /= items[*at].path;
  return path;
}

std::expected<void, OsError> collect_tree_items(const std::filesystem::path& path,
                                                TreeListing& listing) {
  auto item = open_item(path);
  if (!item) return std::unexpected(item.error());
  return collect_opened(std::move(item->fd), path, listing);
}

std::expected<void, AppFailure> remove_tree_listing(const TreeListing& listing) {
  const AppFailure vanished{ERR_INPUT_NOT_FOUND, std::string(kRemovalFailed)};
  const AppFailure failed{ERR_INTERNAL, std::string(kRemovalFailed)};
  const size_t n = listing.items.size();
  // Post order puts a folder after everything in it; anything else is not a listing of ours, and
  // nothing is deleted blindly.
  for (size_t index = 0; index < n; ++index) {
    const size_t parent = listing.items[index].parent;
    if (parent != TreeItem::kNoParent && (parent <= index || parent >= n ||
                                          !listing.items[parent].is_folder)) {
      return std::unexpected(failed);
    }
  }
  // Depths, roots and names, from the roots (last) down.
  std::vector<size_t> depth(n, 0);
  std::vector<size_t> root(n, 0);
  std::vector<std::string> names(n);
  for (size_t index = n; index-- > 0;) {
    const TreeItem& item = listing.items[index];
    names[index] = item.parent == TreeItem::kNoParent ? item.path.filename().native()
                                                      : item.path.native();
    if (item.parent == TreeItem::kNoParent) {
      root[index] = index;
    } else {
      depth[index] = depth[item.parent] + 1;
      root[index] = root[item.parent];
    }
  }
  FolderWalk walk([&](size_t node) {
    return WalkNode{listing.items[node].parent, depth[node], names[node],
                    listing.items[node].identity};
  });

  for (size_t index = 0; index < n; ++index) {
    const TreeItem& item = listing.items[index];
    std::expected<bool, OwnedPathOutcome> deleted;
    if (item.parent == TreeItem::kNoParent) {
      walk.leave();
      deleted = delete_if_identity_matches(item.path, item.identity);
    } else {
      if (!walk.standing() || root[walk.node()] != root[index]) {
        // The walk starts at the root of this item's tree, which must still be the listed folder.
        const TreeItem& top = listing.items[root[index]];
        auto opened = platform::open_path(top.path.string());
        if (!opened) {
          return std::unexpected(is_missing_item_error(opened.error()) ? vanished : failed);
        }
        if (!check_walk_step(*opened, top.identity)) return std::unexpected(failed);
        walk.stand_in(root[index], std::move(*opened));
      }
      const auto folder = walk.go_to(item.parent);
      if (!folder) return std::unexpected(folder.error() == WalkFailure::kVanished ? vanished : failed);
      deleted = delete_at_if_identity_matches(**folder, names[index], item.identity);
    }
    if (!deleted) return std::unexpected(failed);
    if (!*deleted) return std::unexpected(vanished);
  }
  return {};
}

std::expected<void, AppFailure> remove_tree_if_same(const std::filesystem::path& path,
                                                    const FileIdentity& expected) {
  TreeListing listing;
  {
    auto pinned = open_pinned(path, false);
    if (!pinned) return std::unexpected(from_io(kTargetUncheckable, pinned.error()));
    if (pinned->identity != expected) {
      return std::unexpected(AppFailure{ERR_DEST_UNSAFE, std::string(kReplaced)});
    }
    // The listing starts from the folder just proved to be ours, not from its name again.
    const auto collected = collect_opened(std::move(pinned->fd), path, listing);
    if (!collected) return std::unexpected(from_io(kRemovalFailed, collected.error()));
  }
  return remove_tree_listing(listing);
}

std::expected<void, AppFailure> remove_staging_area(const std::filesystem::path& path) {
  const auto identity = path_identity(path);
  if (!identity) return std::unexpected(from_io(kPinFailed, identity.error()));
  if (!platform::stat_path(path.string(), true)) return {};
  return remove_tree_if_same(path, *identity);
}

std::expected<void, AppFailure> cleanup_staging_area(const std::filesystem::path& path,
                                                     const FileIdentity& expected) {
  const auto status = platform::stat_path(path.string(), false);
  if (!status) {
    if (app_error_code_from_io(status.error()) == ERR_INPUT_NOT_FOUND) return {};
    return std::unexpected(from_io(kTargetUncheckable, status.error()));
  }
  if (!status->is_directory()) {
    return std::unexpected(AppFailure{ERR_DEST_UNSAFE, std::string(kReplaced)});
  }
  return remove_tree_if_same(path, expected);
}

AppFailure staging_cleanup_error(const OsError& error) { return from_io(kTidyFailed, error); }

}  // namespace orvanta
