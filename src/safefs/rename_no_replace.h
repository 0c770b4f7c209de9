// The move that never replaces: how results reach their final names.
//
// The source is pinned, proved to be the verified item, and renamed with RENAME_NOREPLACE relative
// to folder descriptors. The source leaf is checked to still name the pinned item right before the
// rename, and the target leaf to name it right after; a target leaf that holds another item after
// the move is reported as not owned, naming it, and nothing is moved again: what stands there may
// be anyone's, and no item the run did not make is ever moved.
//
// Outcomes: TargetOccupied (the name is taken; nothing moved), NotOwned, Missing, Unsupported (the
// file system refuses renameat2's flags, as FUSE volumes do, and has no hard links for the move
// made of a link and an unlink either: callers report an unsafe destination), Io.
//
// Where an existing item is to be replaced, the swap of two names (RENAME_EXCHANGE) is the one move
// that takes the place of a rename that replaces: both items stay named throughout.
// Thread-safety: may run on any thread; no state.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/unique_fd.h"
#include "safefs/file_identity.h"
#include "safefs/file_primitives.h"
#include "safefs/owned_path.h"

namespace orvanta {

inline constexpr const char kRenameLeafUnknownText[] = "出力先の leaf を特定できません";
inline constexpr const char kRenameTargetInvalidText[] = "出力先が不正です";

// Moves the item at `source` to `target` when it is still `expected`. With `rename_root` (a folder
// from `open_rename_root`) only the target's last name is used, inside that folder; without it the
// target is a full path whose folder is opened at the call. On success the moved item stays pinned
// (its descriptor, the target folder and leaf, its identity) until the caller drops it.
std::expected<PinnedItem, OwnedPathOutcome> rename_no_replace(
    const std::filesystem::path& source, const std::filesystem::path& target,
    const FileIdentity& expected, const platform::UniqueFd* rename_root = nullptr);

// Moves an item already pinned (with a name) to `target_leaf` inside `target_folder`. The item is
// consumed: returned pinned at its new name on success, closed on failure.
std::expected<PinnedItem, OwnedPathOutcome> rename_pinned_no_replace(
    PinnedItem&& item, const platform::UniqueFd& target_folder, std::string_view target_leaf);

// The same move and the same checks before and after it, with `target_folder` lent, not copied,
// for a caller that closes the item at once. The item is not consumed: on success it holds its
// descriptor and identity, and its `parent_fd` and `leaf` still tell where it was (the source
// folder's descriptor is left for the caller to reuse or close).
std::expected<void, OwnedPathOutcome> rename_held_no_replace(PinnedItem& item,
                                                             const platform::UniqueFd& target_folder,
                                                             std::string_view target_leaf);

// An item held open and the name it stands under now, which may differ from the folder and leaf
// it was opened with (after a move through another handle of it).
struct HeldName {
  const ItemHandle& item;
  const platform::UniqueFd& folder;
  std::string_view leaf;
};

// rename_held_no_replace for an item that stands at `from`.
std::expected<void, OwnedPathOutcome> rename_held_from(const HeldName& from,
                                                       const platform::UniqueFd& target_folder,
                                                       std::string_view target_leaf);

// Swaps two held items in one step: each comes to stand under the other's name, so that neither
// name stands empty at any moment. Each name is checked to hold its item right before the swap
// and the other item right after; a swap that met another item is reported as not owned, naming
// the name that holds it, and nothing is swapped again. Outcomes: Missing (a name is empty; nothing moved), NotOwned, Unsupported (the file
// system cannot swap; nothing moved), Io (when a check after the swap failed, the swap may have
// happened: the caller looks).
std::expected<void, OwnedPathOutcome> exchange_held(const HeldName& first, const HeldName& second);

}  // namespace orvanta
