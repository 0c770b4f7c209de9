/*
 * Moves one held descriptor between the nodes of a tree that the caller describes through
 * `nodes_`. `go_to` works out the route from depths and parents alone, then takes it one `step` at
 * a time: up through "..", then down by each node's recorded name. Each step opens the next item
 * relative to the held folder and lets `check_walk_step` accept it before the held descriptor is
 * replaced. As a result, a failed step leaves `folder_` and `node_` where they were, and
 * `stuck_at_` names the node it could not reach.
 */
#include "safefs/folder_walk.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "safefs/file_primitives.h"

namespace orvanta {

namespace {

using platform::UniqueFd;

constexpr std::string_view kUp = "..";

}  // namespace

std::expected<void, WalkFailure> check_walk_step(const UniqueFd& opened,
                                                 const FileIdentity& expected) {
  const auto status = platform::stat_fd(opened.get());
  if (!status) return std::unexpected(WalkFailure::kUnreadable);
  // A link is reported as kLink before the folder test, so it never shows up as kNotFolder.
  if (status->is_symlink()) return std::unexpected(WalkFailure::kLink);
  if (!status->is_directory()) return std::unexpected(WalkFailure::kNotFolder);
  const auto identity = file_identity(opened.get(), *status);
  if (!identity) return std::unexpected(WalkFailure::kUnreadable);
  if (*identity != expected) return std::unexpected(WalkFailure::kChanged);
  return {};
}

void FolderWalk::stand_in(size_t node, UniqueFd folder) {
  node_ = node;
  folder_ = std::move(folder);
}

UniqueFd FolderWalk::leave() { return std::move(folder_); }

std::expected<void, WalkFailure> FolderWalk::step(size_t to, std::string_view name) {
  // This is recorded before the open and on every step, so it only means something after a
  // failure.
  stuck_at_ = to;
  auto opened = platform::open_path_at(folder_.get(), std::string(name));
  if (!opened) {
    return std::unexpected(is_missing_item_error(opened.error()) ? WalkFailure::kVanished
                                                                 : WalkFailure::kUnreadable);
  }
  if (auto checked = check_walk_step(*opened, nodes_(to).identity); !checked) return checked;
  // The held folder and node change only after every check has passed; a failed step keeps the
  // previous descriptor.
  folder_ = std::move(*opened);
  node_ = to;
  return {};
}

std::expected<const UniqueFd*, WalkFailure> FolderWalk::go_to(size_t target) {
  if (!folder_.valid()) return std::unexpected(WalkFailure::kUnreadable);
  if (target == node_) return &folder_;
  // The way: up from here to the nearest common folder, then down the nodes collected from the
  // target upwards.
  size_t here = node_;
  size_t there = target;
  WalkNode here_node = nodes_(here);
  WalkNode there_node = nodes_(there);
  std::vector<size_t> down;
  size_t up = 0;
  // For example, standing at depth 2 with a target at depth 4, the target and its parent go into
  // `down`; then both sides climb together until they meet.
  while (there_node.depth > here_node.depth) {
    down.push_back(there);
    there = there_node.parent;
    there_node = nodes_(there);
  }
  while (here_node.depth > there_node.depth) {
    ++up;
    here = here_node.parent;
    here_node = nodes_(here);
  }
  while (here != there) {
    ++up;
    here = here_node.parent;
    here_node = nodes_(here);
    down.push_back(there);
    there = there_node.parent;
    there_node = nodes_(there);
  }
  // The climb retraces the parent chain from `node_`, because `here` has already moved. Each ".."
  // must reach the parent's recorded identity.
  for (size_t at = node_; up > 0; --up) {
    const size_t above = nodes_(at).parent;
    if (auto stepped = step(above, kUp); !stepped) return std::unexpected(stepped.error());
    at = above;
  }
  // `down` was gathered from the target upwards, so it is replaced in reverse, top-down.
  for (auto next = down.rbegin(); next != down.rend(); ++next) {
    if (auto stepped = step(*next, nodes_(*next).name); !stepped) {
      return std::unexpected(stepped.error());
    }
  }
  return &folder_;
}

}  // namespace orvanta
