#include "safefs/rename_no_replace.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/utf8.h"

namespace orvanta {

using platform::OsError;
using platform::Symlinks;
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

// Whether `leaf` in `folder` names the held item `held`, as name_state tells it for an item's
// own folder and leaf.
std::expected<NameState, OsError> name_state_at(const HeldInode& held, int folder,
                                                const std::string& leaf) {
  const auto named = platform::stat_at(folder, leaf, Symlinks::kNoFollow);
  if (!named) {
    if (named.error().kind() == platform::ErrorKind::kNotFound) return NameState::kGone;
    return std::unexpected(named.error());
  }
  return held.is(*named) ? NameState::kSame : NameState::kReplaced;
}

// The outcome of a name check before a move: nothing when the name holds the item.
std::optional<OwnedPathOutcome> refused_before(const std::expected<NameState, OsError>& state) {
  if (!state) return OwnedPathOutcome::io(state.error());
  if (*state == NameState::kGone) return OwnedPathOutcome::missing();
  if (*state == NameState::kReplaced) return OwnedPathOutcome::not_owned();
  return std::nullopt;
}

// The outcome of a rename or swap the system refused.
OwnedPathOutcome refused_move(const OsError& error) {
  switch (error.kind()) {
    case platform::ErrorKind::kAlreadyExists:
      return OwnedPathOutcome::target_occupied();
    case platform::ErrorKind::kInvalidArgument:
    case platform::ErrorKind::kUnsupported:
      return OwnedPathOutcome::unsupported();
    default:
      return OwnedPathOutcome::io(error);
  }
}

// The rename itself, for an item known to be the expected one, standing at `from_folder` and
// `from_leaf`. `target_shown` names the target in a residual note; it is asked only then, since
// it may cost a system call. The folder is lent: on success the item still names its old folder,
// and the caller decides whether to keep the target folder with it.
std::expected<void, OwnedPathOutcome> move_held(
    const ItemHandle& item, int from_folder, const std::string& from_leaf, int target_folder,
    const std::string& target_leaf, const std::function<std::string(int folder)>& target_shown) {
  const auto held = held_inode(item);
  if (!held) return std::unexpected(OwnedPathOutcome::io(held.error()));
  if (auto refused = refused_before(name_state_at(*held, from_folder, from_leaf))) {
    return std::unexpected(std::move(*refused));
  }

  const auto moved =
      platform::rename_at_no_replace(from_folder, from_leaf, target_folder, target_leaf);
  if (!moved) return std::unexpected(refused_move(moved.error()));

  const auto arrived = platform::stat_at(target_folder, target_leaf, Symlinks::kNoFollow);
  if (!arrived) return std::unexpected(OwnedPathOutcome::io(arrived.error()));
  if (!held->is(*arrived)) {
    // Either the source name was swapped between the check and the rename, or the target name
    // right after it: nothing tells which. Moving what stands there now would move an item that
    // is not the run's (the user's own folder, exchanged by a teammate with the one just moved),
    // so both stay where they stand, and what holds the target name is named.
    OwnedPathOutcome outcome = OwnedPathOutcome::not_owned();
    outcome.residual = ResidualPath{target_shown(target_folder), false};
    return std::unexpected(std::move(outcome));
  }
  return {};
}

std::expected<void, OwnedPathOutcome> move_held(
    const PinnedItem& item, int target_folder, const std::string& target_leaf,
    const std::function<std::string(int folder)>& target_shown) {
  if (!item.has_name()) return std::unexpected(OwnedPathOutcome::io(OsError::of(platform::ErrorKind::kInvalidArgument)));
  return move_held(item, item.parent_fd.get(), item.leaf, target_folder, target_leaf,
                   target_shown);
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
  auto pinned = open_pinned(source, PinUse::kRenameOrDelete);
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

std::expected<void, OwnedPathOutcome> rename_held_from(const HeldName& from,
                                                       const UniqueFd& target_folder,
                                                       std::string_view target_leaf) {
  if (!is_valid_leaf(target_leaf)) return std::unexpected(invalid_target(kRenameTargetInvalidText));
  const std::string leaf(target_leaf);
  return move_held(from.item, from.folder.get(), std::string(from.leaf), target_folder.get(),
                   leaf, [&](int where) { return shown_in(where, leaf); });
}

std::expected<void, OwnedPathOutcome> exchange_held(const HeldName& first, const HeldName& second) {
  if (!is_valid_leaf(first.leaf) || !is_valid_leaf(second.leaf)) {
    return std::unexpected(invalid_target(kRenameTargetInvalidText));
  }
  const std::string first_leaf(first.leaf);
  const std::string second_leaf(second.leaf);
  const int first_folder = first.folder.get();
  const int second_folder = second.folder.get();
  const auto first_held = held_inode(first.item);
  if (!first_held) return std::unexpected(OwnedPathOutcome::io(first_held.error()));
  const auto second_held = held_inode(second.item);
  if (!second_held) return std::unexpected(OwnedPathOutcome::io(second_held.error()));
  if (auto refused = refused_before(name_state_at(*first_held, first_folder, first_leaf))) {
    return std::unexpected(std::move(*refused));
  }
  if (auto refused = refused_before(name_state_at(*second_held, second_folder, second_leaf))) {
    return std::unexpected(std::move(*refused));
  }

  if (auto swapped = platform::exchange_at(first_folder, first_leaf, second_folder, second_leaf);
      !swapped) {
    if (swapped.error().kind() == platform::ErrorKind::kNotFound) {
      return std::unexpected(OwnedPathOutcome::missing());
    }
    return std::unexpected(refused_move(swapped.error()));
  }

  // Each name must now hold the other item. One swapped by someone else between the checks and
  // the swap, or right after it, holds an item that is not the run's: swapping again would move
  // it, so both stay where they stand, and the name holding another item is named.
  const auto at_first = platform::stat_at(first_folder, first_leaf, Symlinks::kNoFollow);
  if (!at_first) return std::unexpected(OwnedPathOutcome::io(at_first.error()));
  const auto at_second = platform::stat_at(second_folder, second_leaf, Symlinks::kNoFollow);
  if (!at_second) return std::unexpected(OwnedPathOutcome::io(at_second.error()));
  if (!second_held->is(*at_first) || !first_held->is(*at_second)) {
    OwnedPathOutcome outcome = OwnedPathOutcome::not_owned();
    outcome.residual = !second_held->is(*at_first)
                           ? ResidualPath{shown_in(first_folder, first_leaf), false}
                           : ResidualPath{shown_in(second_folder, second_leaf), false};
    return std::unexpected(std::move(outcome));
  }
  return {};
}

}  // namespace orvanta
