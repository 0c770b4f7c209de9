#include "safefs/plan_apply.h"

#include <mutex>
#include <utility>

#include "platform/fs.h"
#include "safefs/staging_area.h"

namespace orvanta::commit_apply {

namespace {

using enum AppErrorCode;
using platform::OsError;
using platform::Symlinks;

}  // namespace

const PlanApply::Place* PlanApply::place_of(const RelativePath& relative_parent) const {
  if (relative_parent.empty()) return &root_place_;
  // A plan lists every folder before its contents: a folder not met yet is not in this plan.
  const auto it = places_.find(relative_parent);
  return it == places_.end() ? nullptr : &it->second;
}

bool PlanApply::reached_by_alias(const Place& parent, const ExistingName& existing) {
  // A name the folder's listing holds is its own name there, as the probe would find once more:
  // only the folders above may lead elsewhere. A path too long for the system to take whole is
  // probed whole, which fails and so counts as a collision, as it always did.
  const std::lock_guard lock(names_mutex_);
  if (existing.listed && parent.path_size + 1 + existing.name.size() <= kLongestWholePath) {
    if (!parent.reached_by_alias) {
      parent.reached_by_alias =
          probe_name_alias(alias_cache_, destination_, parent.relative.text());
    }
    return *parent.reached_by_alias;
  }
  return probe_name_alias(alias_cache_, destination_,
                          join_path(parent.relative.text(), existing.name));
}

std::optional<ExistingName> PlanApply::existing_name(const Place& parent, const UniqueFd& folder,
                                                     const std::string& leaf) {
  // The names are shared by the lanes; the system is asked outside the lock.
  auto listed = [&]() -> std::expected<std::optional<std::string>, OsError> {
    const std::lock_guard lock(names_mutex_);
    if (parent.created) return pick_name(parent.names, leaf);
    return alias_cache_.listings.find_listed(parent.path, leaf, FolderListingCache::Refresh::kNever);
  }();
  std::string actual = leaf;
  const bool from_listing = listed && listed->has_value();
  if (from_listing) {
    actual = std::move(**listed);
  } else if (listed) {
    // Not listed: the name itself decides, and only a name that exists needs the fresh listing
    // that tells under which spelling.
    if (!platform::stat_at(folder.get(), leaf, Symlinks::kFollow)) return std::nullopt;
    if (auto found = fresh_spelling(parent, folder, leaf)) actual = std::move(*found);
  }
  if (!platform::stat_at(folder.get(), actual, Symlinks::kFollow)) return std::nullopt;
  return ExistingName{std::move(actual), from_listing};
}

std::optional<std::string> PlanApply::fresh_spelling(const Place& parent, const UniqueFd& folder,
                                                     const std::string& leaf) {
  if (parent.created) {
    // Put there by another process: the folder's names, read through its descriptor, are its
    // names from now on.
    auto names = platform::list_directory_at(folder.get());
    if (!names) return std::nullopt;
    NamesByKey fresh = names_by_key(std::move(*names));
    std::optional<std::string> found = pick_name(fresh, leaf);
    const std::lock_guard lock(names_mutex_);
    parent.names = std::move(fresh);
    return found;
  }
  const std::lock_guard lock(names_mutex_);
  auto found = alias_cache_.listings.find_ignoring_case(parent.path, leaf);
  if (!found || !found->has_value()) return std::nullopt;
  return std::move(**found);
}

void PlanApply::note_added(const Place& parent, std::string_view leaf) {
  const std::lock_guard lock(names_mutex_);
  if (!parent.created) {
    alias_cache_.listings.note_added(parent.path, leaf);
    return;
  }
  add_name(parent.names, leaf);
}

void PlanApply::note_removed(const Place& parent, std::string_view leaf) {
  const std::lock_guard lock(names_mutex_);
  if (!parent.created) {
    alias_cache_.listings.note_removed(parent.path, leaf);
    return;
  }
  remove_name(parent.names, leaf);
}

std::string PlanApply::target_path(size_t node, std::string_view leaf) const {
  // Built once at its full length: a deep folder's path is not copied again per level.
  std::vector<size_t> chain;
  size_t length = destination_.native().size() + 1 + leaf.size();
  for (size_t at = node; at != 0; at = nodes_[at].parent) {
    chain.push_back(at);
    length += nodes_[at].name.size() + 1;
  }
  std::string path;
  path.reserve(length);
  path = destination_.native();
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    if (!path.ends_with('/')) path.push_back('/');
    path.append(nodes_[*at].name);
  }
  if (!path.ends_with('/')) path.push_back('/');
  path.append(leaf);
  return path;
}

std::string PlanApply::created_path(const CreatedFolder& folder) const {
  if (folder.node == kNoNode) return folder.unidentified_path;
  return target_path(nodes_[folder.node].parent, nodes_[folder.node].name);
}

PlanApply::Place PlanApply::place_in(const Place& parent, const CommitPlanItem& item,
                                     std::string_view actual, size_t node,
                                     FolderOrigin origin) const {
  const bool created = origin == FolderOrigin::kCreated;
  Place place;
  // As join_path joins them: the destination's path may end with its own '/'.
  const bool slash = !(&parent == &root_place_ && destination_.native().ends_with('/'));
  place.path_size = parent.path_size + (slash ? 1 : 0) + actual.size();
  place.created = created;
  if (!created) {
    place.path = parent.created ? target_path(parent.node, actual) : join_path(parent.path, actual);
  }
  place.node = node;
  // The plan's own path serves while every folder on the way, this one included, is spelled as
  // staged: the item's relative path is then its parent's with this very name below it.
  if (!parent.is_respelled && actual == item.relative_path.name()) {
    place.relative = item.relative_path;
  } else {
    place.relative = parent.relative.child(std::string(actual));
    place.is_respelled = true;
  }
  return place;
}

std::optional<size_t> PlanApply::add_node(size_t parent, const std::string& name,
                                          const UniqueFd& folder) {
  const auto identity = file_identity(folder.get());
  if (!identity) return std::nullopt;
  nodes_.push_back(TargetNode{parent, nodes_[parent].depth + 1, name, *identity});
  return nodes_.size() - 1;
}

std::expected<void, AppFailure> PlanApply::stand_at_destination(Lane& lane) {
  auto opened = open_without_reparse_points(destination_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto identity = file_identity(opened->fd.get());
  if (!identity) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
  if (nodes_.empty()) {
    nodes_.push_back(TargetNode{0, 0, {}, *identity});
  } else if (*identity != nodes_[0].identity) {
    return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
  }
  auto held = platform::duplicate_fd(opened->fd.get());
  if (!held) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
  lane.walk.stand_in(0, std::move(*held));
  lane.destination_handle = std::move(*opened);
  return {};
}

std::expected<const UniqueFd*, WalkFailure> PlanApply::walk_to(Lane& lane, size_t node) {
  if (lane.walk.standing()) {
    if (auto folder = lane.walk.go_to(node)) return folder;
    // The way from where the walk stood may be what changed: once more from the destination.
    lane.walk.leave();
  }
  if (!stand_at_destination(lane)) return std::unexpected(WalkFailure::kVanished);
  return lane.walk.go_to(node);
}

const UniqueFd* PlanApply::undo_folder(size_t node) {
  lost_.resize(nodes_.size(), false);
  const auto folder = walk_to(main_, node);
  if (!folder) {
    lost_[main_.walk.stuck_at()] = true;
    lost_[node] = true;
    return nullptr;
  }
  bool in_place = false;
  if (node == 0) {
    const auto state = name_state(main_.destination_handle);
    in_place = state && *state == NameState::kSame;
  } else if (auto above = platform::open_path_at((*folder)->get(), "..");
             above && check_walk_step(*above, nodes_[nodes_[node].parent].identity)) {
    const auto named = platform::stat_at(above->get(), nodes_[node].name, Symlinks::kNoFollow);
    const auto held = platform::stat_fd((*folder)->get());
    in_place = named && held && named->same_inode(*held);
  }
  if (!in_place) {
    lost_[node] = true;
    main_.walk.leave();
    return nullptr;
  }
  return *folder;
}

std::expected<PinnedItem, AppFailure> PlanApply::revalidate(Lane& lane,
                                                           const CommitPlanItem& item) {
  return lane.timer.timed(CommitSlot::kSourceRevalidate,
                          [&] { return lane.staged_items.revalidate(item); });
}

std::expected<const UniqueFd*, AppFailure> PlanApply::target_folder(Lane& lane,
                                                                   const Place& place) {
  return lane.timer.timed(CommitSlot::kTargetAncestor,
                      [&]() -> std::expected<const UniqueFd*, AppFailure> {
    // Moves go through the folder found by the walk, so they land in it whatever its path leads
    // to later; each item still finds it under its name, or the folder is walked to again.
    if (lane.group_node == place.node) {
      if (const auto state = name_state(lane.group); state && *state == NameState::kSame) {
        return &lane.group.fd;
      }
      // No longer under its name: the walk starts again from the destination.
      lane.walk.leave();
    }
    lane.group_node.reset();
    lane.group = ItemHandle{};
    if (nodes_.empty()) {
      if (auto stood = stand_at_destination(lane); !stood) return std::unexpected(stood.error());
    }
    if (place.node == kNoNode) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
    auto folder = walk_to(lane, place.node);
    if (!folder) {
      if (folder.error() == WalkFailure::kLink) return std::unexpected(coded_failure(kReparsePointText, ERR_DEST_UNSAFE));
      return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
    }
    // The group's own descriptor, and the folder above it for the name check.
    ItemHandle group;
    auto held = platform::duplicate_fd((*folder)->get());
    if (!held) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
    group.fd = std::move(*held);
    // Read once for the whole group: every item's check compares the name with it.
    const auto status = platform::stat_fd(group.fd.get());
    if (!status) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
    note_held_inode(group, *status);
    if (place.node == 0) {
      auto above = platform::duplicate_fd(lane.destination_handle.parent_fd.get());
      if (!above) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
      group.parent_fd = std::move(*above);
      group.leaf = lane.destination_handle.leaf;
    } else {
      const TargetNode& node = nodes_[place.node];
      auto above = platform::open_path_at(group.fd.get(), "..");
      if (!above || !check_walk_step(*above, nodes_[node.parent].identity)) {
        return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
      }
      group.parent_fd = std::move(*above);
      group.leaf = node.name;
    }
    lane.group = std::move(group);
    lane.group_node = place.node;
    return &lane.group.fd;
  });
}

}  // namespace orvanta::commit_apply
