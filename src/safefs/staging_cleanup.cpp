#include "safefs/staging_cleanup.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/app_failure.h"
#include "platform/fs.h"
#include "safefs/file_primitives.h"
#include "safefs/folder_walk.h"

namespace orvanta {

namespace {

using enum AppErrorCode;
using platform::OsError;
using platform::Symlinks;
using platform::UniqueFd;

constexpr std::string_view kTargetUncheckable = "Orvanta: staging の後始末対象を確認できませんでした";
constexpr std::string_view kReplaced =
    "Orvanta: staging が別の項目へ差し替えられたため削除しませんでした";
constexpr std::string_view kRemovalFailed = "Orvanta: staging の後始末に失敗しました";
constexpr std::string_view kPinFailed = "Orvanta: staging を固定できませんでした";
constexpr std::string_view kTidyFailed = "Orvanta: staging を整理できませんでした";


// A folder the listing walks through: its parent, depth, name and identity.
using ListedFolder = WalkFolder;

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

// Gives a folder of the user's that lacks an owner bit (an archive's 0555 folder, as an engine or
// the commit left it) every owner bit, through the descriptor just checked, so that it can be
// listed, entered and emptied. Another user's folder is left as it is, and so is a folder whose
// modes cannot be changed: its listing or its removal then fails as it would have.
void open_to_owner(const UniqueFd& fd, const platform::FileStatus& status) {
  if (!status.is_directory() || (status.permissions() & kOwnerBits) == kOwnerBits) return;
  if (status.uid != platform::effective_user_id()) return;
  (void)platform::set_permissions(fd.get(), status.permissions() | kOwnerBits);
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
    open_to_owner(fd, *status);
    std::vector<ListedFolder> folders{ListedFolder{0, 0, {}, *identity}};
    FolderWalk walk([&folders](size_t node) {
      const ListedFolder& f = folders[node];
      return f.node();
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
      open_to_owner(*child, *child_status);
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

namespace {

// What remove_tree_listing knows of each item besides the listing: its depth, the root of its
// tree and its name in its folder.
struct ListingShape {
  std::vector<size_t> depth;
  std::vector<size_t> root;
  std::vector<std::string> names;

  WalkNode node(const TreeListing& listing, size_t index) const {
    return WalkNode{listing.items[index].parent, depth[index], names[index],
                    listing.items[index].identity};
  }
};

// Why a deletion stopped: the item vanished (or a folder on its way), or anything else.
enum class RemovalStop : uint8_t { kVanished, kFailed };

// The walk stands in the root of `index`'s tree, opened by its path and still the listed folder.
std::expected<void, RemovalStop> stand_at_root(const TreeListing& listing, const ListingShape& shape,
                                               FolderWalk& walk, size_t index) {
  if (walk.standing() && shape.root[walk.node()] == shape.root[index]) return {};
  const TreeItem& top = listing.items[shape.root[index]];
  auto opened = platform::open_path(top.path.string());
  if (!opened) {
    return std::unexpected(is_missing_item_error(opened.error()) ? RemovalStop::kVanished
                                                                 : RemovalStop::kFailed);
  }
  if (!check_walk_step(*opened, top.identity)) return std::unexpected(RemovalStop::kFailed);
  walk.stand_in(shape.root[index], std::move(*opened));
  return {};
}

// Deletes one listed item: a root by its path, anything below through the folder that holds it.
std::expected<void, RemovalStop> remove_listed_item(const TreeListing& listing,
                                                    const ListingShape& shape, FolderWalk& walk,
                                                    size_t index) {
  const TreeItem& item = listing.items[index];
  std::expected<bool, OwnedPathOutcome> deleted;
  if (item.parent == TreeItem::kNoParent) {
    walk.leave();
    deleted = delete_if_identity_matches(item.path, item.identity);
  } else {
    if (auto stood = stand_at_root(listing, shape, walk, index); !stood) return stood;
    const auto folder = walk.go_to(item.parent);
    if (!folder) {
      return std::unexpected(folder.error() == WalkFailure::kVanished ? RemovalStop::kVanished
                                                                      : RemovalStop::kFailed);
    }
    deleted = delete_at_if_identity_matches(**folder, shape.names[index], item.identity);
  }
  if (!deleted) return std::unexpected(RemovalStop::kFailed);
  if (!*deleted) return std::unexpected(RemovalStop::kVanished);
  return {};
}

// A tree with this many folders or more is removed by several workers: on many disks removing a
// folder waits on the device, and removals of separate folders overlap.
constexpr size_t kParallelFolders = 64;
constexpr unsigned kRemovalWorkers = 4;

// Removes the tree of the one root of `listing` (its last item) with several workers. Each folder
// is a unit: its files, then the folder itself, once every folder inside it is gone. Each worker
// holds one folder walk; the worker that empties a folder goes on with the folder above it, so a
// deep chain is climbed once. The first failure stops every worker; the failure reported is the
// one met at the item earliest in the listing.
std::expected<void, RemovalStop> remove_tree_in_parallel(const TreeListing& listing,
                                                         const ListingShape& shape) {
  const size_t n = listing.items.size();
  const size_t root = n - 1;
  // Per folder: its files and the number of its folders not yet removed.
  std::vector<std::vector<size_t>> files(n);
  std::vector<size_t> pending(n, 0);
  for (size_t index = 0; index < root; ++index) {
    const TreeItem& item = listing.items[index];
    if (item.is_folder) {
      ++pending[item.parent];
    } else {
      files[item.parent].push_back(index);
    }
  }
  std::mutex mutex;
  std::vector<size_t> ready;  // used from the back; filled so that the listing order comes first
  for (size_t index = n; index-- > 0;) {
    if (listing.items[index].is_folder && pending[index] == 0) ready.push_back(index);
  }
  size_t stopped_at = n;  // the earliest item that failed
  RemovalStop stop = RemovalStop::kFailed;
  bool root_ready = false;

  const auto fail = [&](size_t index, RemovalStop why) {
    const std::lock_guard lock(mutex);
    if (index < stopped_at) {
      stopped_at = index;
      stop = why;
    }
  };
  const auto work = [&] {
    FolderWalk walk([&](size_t node) { return shape.node(listing, node); });
    std::optional<size_t> next;
    for (;;) {
      if (!next) {
        const std::lock_guard lock(mutex);
        if (stopped_at < n || ready.empty()) return;
        next = ready.back();
        ready.pop_back();
      }
      const size_t folder = *next;
      next.reset();
      for (size_t file : files[folder]) {
        if (auto removed = remove_listed_item(listing, shape, walk, file); !removed) {
          fail(file, removed.error());
          return;
        }
      }
      if (folder == root) {
        // The root goes last, by the caller.
        const std::lock_guard lock(mutex);
        root_ready = true;
        return;
      }
      if (auto removed = remove_listed_item(listing, shape, walk, folder); !removed) {
        fail(folder, removed.error());
        return;
      }
      const size_t above = listing.items[folder].parent;
      const std::lock_guard lock(mutex);
      if (stopped_at < n) return;
      if (--pending[above] == 0) next = above;
    }
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned w = 1; w < kRemovalWorkers; ++w) workers.emplace_back(work);
    work();
  }
  if (stopped_at < n) return std::unexpected(stop);
  if (!root_ready) return std::unexpected(RemovalStop::kFailed);
  FolderWalk walk([&](size_t node) { return shape.node(listing, node); });
  return remove_listed_item(listing, shape, walk, root);
}

}  // namespace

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
  ListingShape shape{std::vector<size_t>(n, 0), std::vector<size_t>(n, 0),
                     std::vector<std::string>(n)};
  size_t roots = 0;
  size_t folders = 0;
  for (size_t index = n; index-- > 0;) {
    const TreeItem& item = listing.items[index];
    shape.names[index] = item.parent == TreeItem::kNoParent ? item.path.filename().native()
                                                            : item.path.native();
    if (item.is_folder) ++folders;
    if (item.parent == TreeItem::kNoParent) {
      shape.root[index] = index;
      ++roots;
    } else {
      shape.depth[index] = shape.depth[item.parent] + 1;
      shape.root[index] = shape.root[item.parent];
    }
  }
  const auto message = [&](RemovalStop why) {
    return std::unexpected(why == RemovalStop::kVanished ? vanished : failed);
  };

  if (roots == 1 && listing.items[n - 1].is_folder && folders >= kParallelFolders) {
    if (auto removed = remove_tree_in_parallel(listing, shape); !removed) {
      return message(removed.error());
    }
    return {};
  }
  FolderWalk walk([&](size_t node) { return shape.node(listing, node); });
  for (size_t index = 0; index < n; ++index) {
    if (auto removed = remove_listed_item(listing, shape, walk, index); !removed) {
      return message(removed.error());
    }
  }
  return {};
}

std::expected<void, AppFailure> remove_tree_if_same(const std::filesystem::path& path,
                                                    const FileIdentity& expected) {
  TreeListing listing;
  {
    auto pinned = open_pinned(path, PinUse::kHold);
    if (!pinned) return std::unexpected(app_failure_from_io(kTargetUncheckable, pinned.error()));
    if (pinned->identity != expected) {
      return std::unexpected(AppFailure{ERR_DEST_UNSAFE, std::string(kReplaced)});
    }
    // The listing starts from the folder just proved to be ours, not from its name again.
    const auto collected = collect_opened(std::move(pinned->fd), path, listing);
    if (!collected) return std::unexpected(app_failure_from_io(kRemovalFailed, collected.error()));
  }
  return remove_tree_listing(listing);
}

namespace {

constexpr size_t kNoFolder = static_cast<size_t>(-1);

// A folder of an applied plan; the first is the staging folder itself.
struct PlanFolder {
  size_t parent = 0;
  const RelativePath* path = nullptr;  // the plan's path of the folder; none for the staging folder
  std::string_view name;               // in its parent
  FileIdentity identity;
  size_t first_child = kNoFolder;  // the first of its folders not yet listed
  size_t next_sibling = kNoFolder;
};

// The plan's folders as a tree below the staging folder (`root`), or nothing when a folder's
// parent is not among the folders before it. The plan lists the folders of each depth, in path
// order, before those of the next depth, so the parents of successive folders come in the order
// of the list, and one cursor moving forward finds each: no look-up by path.
std::optional<std::vector<PlanFolder>> plan_folders(const CommitPlan& plan,
                                                    const FileIdentity& root) {
  std::vector<PlanFolder> folders{PlanFolder{0, nullptr, {}, root}};
  std::vector<size_t> last_child{kNoFolder};
  size_t cursor = 1;
  for (const CommitPlanItem& item : plan.items) {
    if (!item.is_dir) continue;
    const RelativePath& path = item.relative_path;
    const RelativePath parent_path = path.parent();
    const std::string_view name = path.name();
    size_t parent = 0;
    if (!parent_path.empty()) {
      while (cursor < folders.size() && *folders[cursor].path != parent_path) ++cursor;
      if (cursor == folders.size()) return std::nullopt;
      parent = cursor;
    }
    if (name.empty()) return std::nullopt;
    const size_t index = folders.size();
    folders.push_back(PlanFolder{parent, &path, name, item.identity});
    last_child.push_back(kNoFolder);
    if (last_child[parent] == kNoFolder) {
      folders[parent].first_child = index;
    } else {
      folders[last_child[parent]].next_sibling = index;
    }
    last_child[parent] = index;
  }
  return folders;
}

// The plan's folders and the staging folder (`path`) as a tree listing, in post order: what
// remove_tree_listing deletes, each folder relative to the one above it and only while it is the
// folder scanned. Depth first without recursion; the stack holds a number per level.
std::optional<TreeListing> plan_listing(const std::filesystem::path& path,
                                        const FileIdentity& expected, const CommitPlan& plan) {
  std::optional<std::vector<PlanFolder>> folders = plan_folders(plan, expected);
  if (!folders) return std::nullopt;
  const size_t n = folders->size();
  std::vector<size_t> order;  // folder numbers in post order
  order.reserve(n);
  std::vector<size_t> way{0};
  while (!way.empty()) {
    PlanFolder& top = (*folders)[way.back()];
    if (const size_t child = top.first_child; child != kNoFolder) {
      top.first_child = (*folders)[child].next_sibling;
      way.push_back(child);
      continue;
    }
    order.push_back(way.back());
    way.pop_back();
  }
  std::vector<size_t> position(n, 0);
  for (size_t at = 0; at < n; ++at) position[order[at]] = at;
  TreeListing listing;
  listing.items.reserve(n);
  for (const size_t folder : order) {
    const PlanFolder& f = (*folders)[folder];
    listing.items.push_back(folder == 0 ? TreeItem{path, expected, true, TreeItem::kNoParent}
                                        : TreeItem{std::filesystem::path(f.name), f.identity,
                                                   true, position[f.parent]});
  }
  return listing;
}

}  // namespace

std::expected<void, AppFailure> remove_emptied_staging(const std::filesystem::path& path,
                                                       const FileIdentity& expected,
                                                       const CommitPlan& plan) {
  if (const std::optional<TreeListing> listing = plan_listing(path, expected, plan);
      listing && remove_tree_listing(*listing)) {
    return {};
  }
  return remove_tree_if_same(path, expected);
}

std::expected<void, AppFailure> remove_staging_area(const std::filesystem::path& path) {
  const auto identity = path_identity(path);
  if (!identity) return std::unexpected(app_failure_from_io(kPinFailed, identity.error()));
  if (!platform::stat_path(path.string(), Symlinks::kFollow)) return {};
  return remove_tree_if_same(path, *identity);
}

std::expected<void, AppFailure> cleanup_staging_area(const std::filesystem::path& path,
                                                     const FileIdentity& expected) {
  const auto status = platform::stat_path(path.string(), Symlinks::kNoFollow);
  if (!status) {
    if (app_error_code_from_io(status.error()) == ERR_INPUT_NOT_FOUND) return {};
    return std::unexpected(app_failure_from_io(kTargetUncheckable, status.error()));
  }
  if (!status->is_directory()) {
    return std::unexpected(AppFailure{ERR_DEST_UNSAFE, std::string(kReplaced)});
  }
  return remove_tree_if_same(path, expected);
}

std::expected<void, AppFailure> remove_staging_area_made(const StagingArea& area) {
  if (!area.hold || !area.identity) return {};
  const StagingHold& hold = *area.hold;
  // Emptied through the descriptor held since its making: nobody else may add a name in it, so
  // everything it holds is the run's, wherever the folder stands now.
  const auto names = platform::list_directory_at(hold.folder.get());
  if (!names) {
    if (is_missing_item_error(names.error())) return {};  // removed already
    return std::unexpected(app_failure_from_io(kTargetUncheckable, names.error()));
  }
  if (!names->empty()) {
    TreeListing listing;
    const std::filesystem::path reach = area.reach();
    for (const std::string& name : *names) {
      if (auto collected = collect_tree_items(reach / name, listing); !collected) {
        return std::unexpected(app_failure_from_io(kRemovalFailed, collected.error()));
      }
    }
    if (auto removed = remove_tree_listing(listing); !removed) return removed;
  }
  return remove_emptied_area(area);
}

std::expected<void, AppFailure> remove_emptied_area(const StagingArea& area) {
  if (!area.hold || !area.identity) return {};
  const StagingHold& hold = *area.hold;
  const auto holds = staging_name_holds_folder(area);
  if (!holds) return std::unexpected(app_failure_from_io(kTargetUncheckable, holds.error()));
  if (*holds) {
    // An item put under the name between the look and the removal is removed only where it is an
    // empty folder: one that whoever may rename there may remove as well.
    auto removed = platform::unlink_at(hold.parent.get(), hold.name, platform::Unlink::kFolder);
    if (removed) return {};
    if (const auto still = staging_name_holds_folder(area); !still || *still) {
      return std::unexpected(app_failure_from_io(kRemovalFailed, removed.error()));
    }
  }
  // The name leads elsewhere: the folder was removed already, or it stands under another name.
  const auto status = platform::stat_fd(hold.folder.get());
  if (!status) {
    // A volume that forgets an item once its last name is gone (FUSE) no longer shows it.
    if (is_missing_item_error(status.error())) return {};
    return std::unexpected(app_failure_from_io(kTargetUncheckable, status.error()));
  }
  if (status->links == 0) return {};
  return std::unexpected(AppFailure{ERR_DEST_UNSAFE, std::string(kStagingChangedText)});
}

AppFailure staging_cleanup_error(const OsError& error) {
  return app_failure_from_io(kTidyFailed, error);
}

}  // namespace orvanta
