#include "safefs/rename_no_replace.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/utf8.h"

namespace orvanta {

using platform::OsError;
using platform::UniqueFd;

namespace {

OwnedPathOutcome invalid_target(const char* text) {
  return OwnedPathOutcome::io(OsError::of_kind(platform::ErrorKind::kOther, text));
}

bool is_valid_leaf(std::string_view leaf) {
  const size_t units = platform::utf16_length(leaf);
  return units != 0 && units < (size_t{1} << 31) && leaf != "." && leaf != ".." &&
         leaf.find('/') == std::string_view::npos;
}

// The folder that holds a target path whose last name is `leaf`: the text before that name.
std::string folder_of(std::string_view target, std::string_view leaf) {
  while (target.size() > 1 && (target.ends_with('/') || target.ends_with("/."))) {
    target.remove_suffix(1);
  }
  target.remove_suffix(leaf.size());
  return target.empty() ? std::string(".") : std::string(target);
}

// The rename itself, for an item known to be the expected one. `target_shown` names the target
// in a residual note; it is asked only then, since it may cost a system call.
// The folder is lent: on success the item still names its old folder, and the caller decides
// whether to keep the target folder with it.
std::expected<void, OwnedPathOutcome> move_held(
    const PinnedItem& item, int target_folder, const std::string& target_leaf,
    const std::function<std::string(int folder)>& target_shown) {
  if (!item.has_name()) return std::unexpected(OwnedPathOutcome::io(OsError::of(platform::ErrorKind::kInvalidArgument)));
  const auto before = name_state(item);
  if (!before) return std::unexpected(OwnedPathOutcome::io(before.error()));
  if (*before == NameState::kGone) return std::unexpected(OwnedPathOutcome::missing());
  if (*before == NameState::kReplaced) return std::unexpected(OwnedPathOutcome::not_owned());

  const auto moved = platform::rename_at_no_replace(item.parent_fd.get(), item.leaf,
                                                    target_folder, target_leaf);
  if (!moved) {
    switch (moved.error().kind()) {
      case platform::ErrorKind::kAlreadyExists:
        return std::unexpected(OwnedPathOutcome::target_occupied());
      case platform::ErrorKind::kInvalidArgument:
      case platform::ErrorKind::kUnsupported:
        return std::unexpected(OwnedPathOutcome::unsupported());
      default:
        return std::unexpected(OwnedPathOutcome::io(moved.error()));
    }
  }

  const auto held = held_inode(item);
  if (!held) return std::unexpected(OwnedPathOutcome::io(held.error()));
  const auto arrived = platform::stat_at(target_folder, target_leaf, false);
  if (!arrived) return std::unexpected(OwnedPathOutcome::io(arrived.error()));
  if (!held->is(*arrived)) {
    // The source name was swapped between the check and the rename: put the other item back.
    OwnedPathOutcome outcome = OwnedPathOutcome::not_owned();
    if (!platform::rename_at_no_replace(target_folder, target_leaf, item.parent_fd.get(),
                                        item.leaf)) {
      outcome.residual = ResidualPath{target_shown(target_folder), false};
    }
    return std::unexpected(std::move(outcome));
  }
  return {};
}

std::expected<PinnedItem, OwnedPathOutcome> move_pinned(
    PinnedItem item, UniqueFd target_folder, const std::string& target_leaf,
    const std::function<std::string(int folder)>& target_shown) {
  if (auto moved = move_held(item, target_folder.get(), target_leaf, target_shown); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  item.parent_fd = std::move(target_folder);
  item.leaf = target_leaf;
  return item;
}

// The residual note of a move into an open folder: its path as the system gives it, and the leaf.
std::string shown_in(int folder, const std::string& leaf) {
  auto path = platform::fd_final_path(folder);
  if (!path) return leaf;
  return *path + (path->ends_with('/') ? "" : "/") + leaf;
}

}  // namespace

std::expected<PinnedItem, OwnedPathOutcome> rename_no_replace(const std::filesystem::path& source,
                                                              const std::filesystem::path& target,
                                                              const FileIdentity& expected,
                                                              const UniqueFd* rename_root) {
  auto pinned = open_pinned(source, true);
  if (!pinned) {
    if (is_missing_item_error(pinned.error())) return std::unexpected(OwnedPathOutcome::missing());
    return std::unexpected(OwnedPathOutcome::io(pinned.error()));
  }
  if (pinned->identity != expected) return std::unexpected(OwnedPathOutcome::not_owned());

  const std::string target_text = target.string();
  const std::optional<std::string> leaf = last_component(target_text);
  UniqueFd folder;
  if (rename_root != nullptr) {
    if (!leaf) return std::unexpected(invalid_target(kRenameLeafUnknownText));
    auto dup = platform::duplicate_fd(rename_root->get());
    if (!dup) return std::unexpected(OwnedPathOutcome::io(dup.error()));
    folder = std::move(*dup);
  } else {
    if (!leaf) return std::unexpected(invalid_target(kRenameTargetInvalidText));
    auto opened = platform::open_directory_path(folder_of(target_text, *leaf));
    if (!opened) return std::unexpected(OwnedPathOutcome::io(opened.error()));
    folder = std::move(*opened);
  }
  if (!is_valid_leaf(*leaf)) return std::unexpected(invalid_target(kRenameTargetInvalidText));
  return move_pinned(std::move(*pinned), std::move(folder), *leaf,
                     [&](int) { return target_text; });
}

std::expected<PinnedItem, OwnedPathOutcome> rename_pinned_no_replace(
    PinnedItem&& item, const UniqueFd& target_folder, std::string_view target_leaf) {
  PinnedItem held = std::move(item);
  if (!is_valid_leaf(target_leaf)) return std::unexpected(invalid_target(kRenameTargetInvalidText));
  auto folder = platform::duplicate_fd(target_folder.get());
  if (!folder) return std::unexpected(OwnedPathOutcome::io(folder.error()));
  const std::string leaf(target_leaf);
  return move_pinned(std::move(held), std::move(*folder), leaf,
                     [&](int where) { return shown_in(where, leaf); });
}

std::expected<void, OwnedPathOutcome> rename_held_no_replace(PinnedItem& item,
                                                             const UniqueFd& target_folder,
                                                             std::string_view target_leaf) {
  if (!is_valid_leaf(target_leaf)) return std::unexpected(invalid_target(kRenameTargetInvalidText));
  const std::string leaf(target_leaf);
  // The target folder is only lent: the caller holds it, so no copy of it is made.
  if (auto moved = move_held(item, target_folder.get(), leaf,
                             [&](int where) { return shown_in(where, leaf); });
      !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return {};
}

}  // namespace orvanta
