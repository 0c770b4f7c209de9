// Private staging folders: where extracted results wait before they are committed.
//
// Engines never write straight into the user's destination. They write into a folder inside a
// private folder beside it, in the destination's parent folder and so on the destination's volume
// (inside an existing destination where that parent cannot hold it: resolve_staging_parent), named
// ".orvanta-{label}-{pid}-{unix_nanos}-{attempt}"; the commit later moves the verified items into
// place by renames, and moves existing items that have to make room into a second private folder
// (label "backup"). The folders are created with mode 0700, because they hold decrypted archive
// content, and are checked to be owned by us right after creation. Nothing but the program
// changes a private folder's modes: an engine may open the folder it writes into to others
// (7zz gives it the modes of an archive's "./" entry), and the private folder around it keeps
// them out from its making to its removal.
//
// The reparse-point checks refuse symbolic links, the Linux counterpart of the name-surrogate
// reparse points (links, junctions) of Windows. Mount points are not refused.
//
// Errors are failures (core/app_failure.h): a text beginning with "Orvanta: " and its application
// error code.
// Every function may run on any thread. The only state kept is whether each volume keeps modes,
// read once per process (create_private_temp_dir).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_failure.h"
#include "platform/path_state.h"
#include "platform/unique_fd.h"
#include "safefs/file_identity.h"
#include "safefs/file_primitives.h"
#include "safefs/folder_group.h"

namespace orvanta {

inline constexpr std::string_view kStagingLabel = "staging";
inline constexpr std::string_view kBackupLabel = "backup";

// The two refusals of the reparse-point checks (both ERR_DEST_UNSAFE); the staging scan
// gives them too.
inline constexpr std::string_view kPathUncheckableText = "Orvanta: パスの安全性を確認できませんでした";
inline constexpr std::string_view kReparsePointText =
    "Orvanta: reparse point を含むパスは使用できません";

// The folders of a staging area, held open from their making. Anyone who may rename what the run
// makes in the folder above (a team folder without the sticky bit, or one they own) may put
// anything under the private folder's name; nobody else may change what the private folder holds.
// So every step after the making reaches the private folder and everything below it through these
// descriptors, never by its name again: the name is used only to compare what stands under it with
// the folder made, and to remove the folder, emptied, while it stands there.
struct StagingHold {
  platform::UniqueFd parent;  // the folder the private folder was made in
  std::string name;           // the private folder's name there
  platform::UniqueFd folder;  // the private folder
  // The folder that holds `items` where that is not the private folder (for an area filled by
  // hand, the folder above it), and the name of `items` there; no name where there is no `items`.
  platform::UniqueFd items_holder;
  std::string items_leaf;
};

// One private folder. The caller owns its clean-up.
struct StagingArea {
  // The folder's path as it was made: what a message shows. Neither the program's steps nor an
  // engine open it: they go through `hold` (an engine inherits the held folder as a descriptor).
  std::filesystem::path path;
  // The folder's identity, read through the folder that holds it right after creation, so that
  // it never rests on a later look-up by name. Every area made here has it: a folder whose
  // identity cannot be read there is not kept.
  std::optional<FileIdentity> identity;
  // What the folder hands down to the items made in it, as it was made (safefs/folder_group.h):
  // what every item brought from it into place takes, whatever an engine did to the folder since.
  HandDown handed_down;
  // The path of the folder inside it that an engine writes into and the commit takes the items
  // from (made by create_engine_staging; empty otherwise), as it was made: what messages show of
  // it, where the engine itself is told it through the folder it inherits.
  // An engine gives the folder it writes into the modes of an archive's own entry for it ("./"),
  // which may open it to others: the private folder around it stays closed whatever happens
  // inside.
  std::filesystem::path items;
  // The identity of `items`, read through the private folder right after it was made (absent
  // where no `items` folder was made). The two identities tell the folders made from anything
  // found under their names later.
  std::optional<FileIdentity> items_identity;
  // The folders held since their making, shared by the copies of this record; none for a record
  // of no folder.
  std::shared_ptr<const StagingHold> hold;
  // Whether an engine is told `items` by its path, decided once before the run's engine starts:
  // only where nobody but the user and root may rename anything along the path
  // (safefs/rename_rights.h). Otherwise, as for every area not decided for, the engine inherits
  // the folder that holds `items` as a descriptor.
  bool items_by_path = false;

  // A path to the private folder through its descriptor (platform::held_path), for the names
  // below it; empty without a hold.
  std::filesystem::path reach() const;
  // A path to `items` through the descriptor of the folder that holds it, ending in its own name,
  // so that an open that follows no final link opens it; empty without a hold.
  std::filesystem::path items_reach() const;
};

// The name of a staging area's `items` folder.
inline constexpr std::string_view kStagedItemsName = "items";

// Where the process id and the clock of a private folder name come from; tests stand in for them.
struct PrivateDirNaming {
  std::function<uint32_t()> process_id;
  // Nanoseconds since 1970-01-01 UTC, 0 before 1970; read once per attempt.
  std::function<platform::Uint128()> unix_nanos;

  static PrivateDirNaming system();
};

// Attempts at a free name before giving up.
inline constexpr unsigned kPrivateDirAttempts = 128;

// ".orvanta-{label}-{pid}-{unix_nanos}-{attempt}", numbers in decimal.
std::string private_dir_name(std::string_view label, uint32_t pid, platform::Uint128 unix_nanos,
                             unsigned attempt);

// The folder that holds the private folders of a destination: its parent, which must exist; the
// destination itself when it has no parent ("/") or is the root of a place of its own (its mount
// id differs from its parent's, as a bind mount's does, or its device, as a btrfs subvolume's
// does), since only there do the private folders share its place, and when it exists and the
// parent refuses new names to this process (EACCES, EPERM, EROFS) while the destination takes
// them. A refusing parent of a new destination, or of one that refuses names
// too, is ERR_DEST_NOT_WRITABLE. The destination rules' refusals pass through unchanged.
std::expected<std::string, AppFailure> resolve_staging_parent(std::string_view destination);

// Creates one new folder "{parent}/.orvanta-{label}-..." with mode 0700, trying attempt numbers
// 0 to 127 (a fresh clock reading each time) while the name is taken. Before the first, whether
// the volume keeps modes is read, once per process and volume: a file of the run's made there
// with one mode (without a name where the volume allows, else as ".orvanta-probe-..." and removed
// again) is given another through its own descriptor, and the volume keeps modes only where the
// change reads back. A probe that fails fails the call before any folder is made; a probe file
// that could not be removed is named as left. What then stands under the folder's name is the
// folder made only if it is a folder of the effective user, empty, with the mode just made (0700
// or fewer of the owner's bits, the setgid bit where the folder above hands it down); anything
// else (a link, a non-folder, a folder of another user's, or of the user's with more bits, or not
// empty), and whatever cannot be opened, examined or listed there, is not proved the run's: it is
// refused as an unsafe destination and left there, neither removed nor named. More bits than that
// are the folder made only on a volume that keeps no modes: such a folder cannot be private, and
// is refused as an unsafe destination and removed, and so is one whose identity cannot be read.
// On a volume that keeps no owners either, a folder shown with the owner and the open mode of the
// folder it was made in (root's and 0777 on exFAT mounted by root) is taken as ours. A folder of
// the run's that could not be removed is named where a look-up shows it, never by the name it was
// made under once that leads elsewhere.
std::expected<StagingArea, AppFailure> create_private_temp_dir(
    const std::filesystem::path& parent, std::string_view label,
    const PrivateDirNaming& naming = PrivateDirNaming::system());

// A failure of create_private_temp_dir_reporting: the failure, and the path of what the run made
// before the failure and could not remove, where it stands: its private folder, or the file that
// probed the volume (never what another put under its name).
struct PrivateDirFailure {
  AppFailure failure;
  std::optional<std::filesystem::path> created;
  // The folder made read open whatever it was made with: its volume keeps no modes (exFAT,
  // ntfs-3g's default mount), so no folder there can be private.
  bool keeps_no_modes = false;
};

// create_private_temp_dir that also names what it made before failing and left.
std::expected<StagingArea, PrivateDirFailure> create_private_temp_dir_reporting(
    const std::filesystem::path& parent, std::string_view label,
    const PrivateDirNaming& naming = PrivateDirNaming::system());

// Forgets what this process has read of whether volumes keep modes: for a test that makes a volume
// read as another kind (platform/fault_injection.h), which the next private folder made then
// probes again.
void forget_volume_mode_verdicts();

// resolve_staging_parent, then create_private_temp_dir there; either error unchanged. A folder
// made beside an existing destination hands down what the destination hands down
// (safefs/folder_group.h): its group and the setgid bit where it is a team folder, nothing
// otherwise, so that the items made inside take the group they would take made in place.
// Between the two, an existing destination whose names this process may not read is refused
// (safefs/listable_destination.h), and nothing is made.
std::expected<StagingArea, AppFailure> create_staging_area(std::string_view destination,
                                                           std::string_view label);
// create_staging_area that also names what it made before failing and left.
std::expected<StagingArea, PrivateDirFailure> create_staging_area_reporting(
    std::string_view destination, std::string_view label);

// The staging area an engine extracts into, on every road: create_staging_area_reporting with the
// label "staging", and inside the private folder its `items` folder, made 0700 to hand down what
// the private folder hands down, with its identity. A failure to make it or to read that removes
// both, or names the private folder left.
std::expected<StagingArea, PrivateDirFailure> create_engine_staging(std::string_view destination);

// A commit that finds a staging area no longer the one made refuses with this (ERR_DEST_UNSAFE).
inline constexpr std::string_view kStagingChangedText = "Orvanta: staging が検証後に変化しました";

// The `items` folder of `area`, held open, once proved to be the one made: the private folder's
// name in the folder it was made in must still lead to the folder made (another item there means
// that an engine told that name may have written elsewhere), and `items` is opened through the
// descriptor of the folder that holds it without following a link and must have its identity. A
// name that leads to nothing, to a link or to another item is kStagingChangedText, and so is an
// area without both identities or a hold, which nothing can prove; a call that fails otherwise is
// kPathUncheckableText with the code of its error.
std::expected<platform::UniqueFd, AppFailure> open_staged_items(const StagingArea& area);

// Whether the private folder's name still leads to the folder made; an error where that cannot be
// read.
std::expected<bool, platform::OsError> staging_name_holds_folder(const StagingArea& area);

// Where the private folder stands now, as the system names it through its descriptor: the path to
// show the user for a folder left behind, whatever it was renamed to; its path as made where that
// cannot be read.
std::filesystem::path staging_folder_now(const StagingArea& area);
// Where the private folder stands now as its descriptor alone tells: for a folder that someone
// renamed, which the run names there (its old name may hold anything now, and is never given
// instead). None when the descriptor cannot tell.
std::optional<std::filesystem::path> staging_folder_moved_to(const StagingArea& area);

// Whether the item at `path` may be used: it can be examined and is not a symbolic link (folders
// above it are followed). Keeps nothing open.
std::expected<void, AppFailure> open_no_reparse(const std::filesystem::path& path);

// The same check for every ancestor of `path` and the path itself, root first. The walk holds
// each folder open and looks up the next name in it without following a link, so no component
// is judged by one look-up and used through another. The first failing component is reported.
std::expected<void, AppFailure> check_ancestors_no_reparse(const std::filesystem::path& path);

// check_ancestors_no_reparse that keeps the item open: the item (O_PATH, never a link), the
// folder it was found in and its name there.
std::expected<ItemHandle, AppFailure> open_without_reparse_points(
    const std::filesystem::path& path);

}  // namespace orvanta
