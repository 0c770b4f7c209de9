#include "safefs/staging_area.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/app_failure.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "safefs/entry_names.h"
#include "safefs/folder_group.h"
#include "safefs/listable_destination.h"

namespace orvanta {

namespace {

using enum AppErrorCode;
using platform::OsError;
using platform::Symlinks;
using platform::UniqueFd;

constexpr std::string_view kParentMissing = "Orvanta: 解凍先の親フォルダーが見つかりません";
constexpr std::string_view kNamesExhausted = "Orvanta: 安全な一時フォルダー名を確保できませんでした";
constexpr std::string_view kCreateFailed = "Orvanta: 安全な一時フォルダーを作成できませんでした";
constexpr std::string_view kNotWritable = "Orvanta: 解凍先に書き込めませんでした";

AppFailure uncheckable() { return AppFailure{ERR_DEST_UNSAFE, std::string(kPathUncheckableText)}; }
AppFailure reparse_point() { return AppFailure{ERR_DEST_UNSAFE, std::string(kReparsePointText)}; }

std::string decimal(platform::Uint128 value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The verdict on one opened item: usable, or one of the two refusals.
std::expected<platform::FileStatus, AppFailure> examine(const UniqueFd& fd) {
  const auto status = platform::stat_fd(fd.get());
  if (!status) return std::unexpected(uncheckable());
  if (status->is_symlink()) return std::unexpected(reparse_point());
  return *status;
}

// Whether the folder at `path` refuses new names to this process: its permissions (EACCES, EPERM)
// or a read-only volume (EROFS). Any other answer leaves the verdict to the creation itself.
bool refuses_new_names(const std::string& path) {
  const auto may = platform::check_may_add_names(path);
  if (may) return false;
  const int number = may.error().errno_value();
  return number == EACCES || number == EPERM || number == EROFS;
}

// Whether the folder `path` is the root of a place of its own, `parent` being the folder above it:
// what a drive root is on Windows. A staged item could only be copied across its edge, not renamed
// into place (EXDEV). Either sign tells: the mount ids differ (a bind mount of a folder of the same
// file system keeps its parent's device), or the devices do (a btrfs subvolume or snapshot keeps
// its parent's mount; and every mount where the kernel gives no mount id).
bool is_mount_root(const std::string& path, const std::string& parent) {
  const auto own_mount = platform::mount_id_of(path);
  const auto above_mount = platform::mount_id_of(parent);
  if (own_mount && above_mount && *own_mount && *above_mount && **own_mount != **above_mount) {
    return true;
  }
  const auto own = platform::stat_path(path, Symlinks::kNoFollow);
  const auto above = platform::stat_path(parent, Symlinks::kNoFollow);
  return own && above && own->device != above->device;
}

// Whether the folder `made`, found under the name just made in `folder` of a volume that keeps no
// modes, reads as made by this process: owned by the effective user, or shown as the folder it
// was made in is shown, with its owner and its open mode, as a volume that keeps neither shows
// every item (exFAT, or ntfs-3g's default mount, mounted by root: root's and 0777 whoever made
// them). Such a folder cannot be private and is refused all the same, but as ours, so it goes
// again.
bool reads_as_made_here(const UniqueFd& folder, const platform::FileStatus& made) {
  if (made.uid == platform::effective_user_id()) return true;
  if ((made.permissions() & 077) == 0) return false;
  const auto above = platform::stat_fd(folder.get());
  return above && above->uid == made.uid && above->permissions() == made.permissions();
}

// The modes a private folder may have just made: the owner's bits of 0700 or fewer (the umask or a
// default access list of the folder above may take some away, and never add others), and the
// setgid bit, which a team folder hands down to every folder made in it.
constexpr uint32_t kMadeModeBits = 0700 | kSetGroupBit;

// Whether `status` shows no other bits than a folder just made may have.
bool has_made_mode(const platform::FileStatus& status) {
  return (status.permissions() & ~kMadeModeBits) == 0;
}

PrivateDirFailure create_failed(const OsError& error) {
  return PrivateDirFailure{app_failure_from_io(kCreateFailed, error), std::nullopt};
}

// An item the run made and could not remove: where it stands now, where that is known, and why.
struct ItemLeft {
  std::optional<std::filesystem::path> path;
  AppFailure failure;
};

// Removes the item the run made as `leaf` in `folder` (whose path is `parent`), held by `held`
// and read as `made`, while that name leads to it. What cannot be removed is named only where a
// look-up shows it: under its name while the name leads to it, else where its descriptor says it
// stands now (another renamed it). Never what stands under its name instead, which may be the
// user's own put there by a teammate; and nothing where it has no name left (another removed it).
std::expected<void, ItemLeft> remove_made_item(const UniqueFd& folder,
                                               const std::filesystem::path& parent,
                                               const std::string& leaf, const UniqueFd& held,
                                               const platform::FileStatus& made,
                                               platform::Unlink kind) {
  const auto named = platform::stat_at(folder.get(), leaf, Symlinks::kNoFollow);
  if (named && named->same_inode(made)) {
    const auto removed = platform::unlink_at(folder.get(), leaf, kind);
    if (removed) return {};
    return std::unexpected(
        ItemLeft{parent / leaf, app_failure_from_io(kCreateFailed, removed.error())});
  }
  if (const auto now = platform::stat_fd(held.get()); now && now->links == 0) return {};
  // The kernel's path of an item whose name was removed is its old one: taken only where a
  // look-up shows the item there.
  if (const auto now = platform::fd_final_path(held.get())) {
    const auto there = platform::stat_path(*now, Symlinks::kNoFollow);
    if (there && there->same_inode(made)) {
      return std::unexpected(ItemLeft{std::filesystem::path(*now), uncheckable()});
    }
  }
  return std::unexpected(ItemLeft{std::nullopt, uncheckable()});
}

// The probe file's modes: made with the first, then given the second, which differs in the
// group's read.
constexpr uint32_t kProbeMadeMode = 0600;
constexpr uint32_t kProbeChangedMode = 0640;
constexpr std::string_view kProbeLabel = "probe";

// Whether a change of mode shows on the probe file behind `file`, read as `before` once made: its
// group's bits read back through the descriptor as given, where they read otherwise before. What
// the file was made with tells nothing: a mount with `fmask=0077` shows every file 0700, which a
// file made 0600 does not differ from by the group's bits. A volume that keeps no modes takes the
// change without a word and reads back as before (exFAT, ntfs-3g without "permissions"), or
// refuses it (EPERM, where exfat-fuse shows an ordinary user's file as root's; ENOTSUP): a refused
// change is one that did not show. Any other failure gives no verdict.
std::expected<bool, OsError> mode_change_shows(const UniqueFd& file,
                                               const platform::FileStatus& before) {
  if (auto changed = platform::set_permissions(file.get(), kProbeChangedMode); !changed) {
    const platform::ErrorKind kind = changed.error().kind();
    if (kind != platform::ErrorKind::kPermissionDenied &&
        kind != platform::ErrorKind::kUnsupported) {
      return std::unexpected(changed.error());
    }
  }
  const auto after = platform::stat_fd(file.get());
  if (!after) return std::unexpected(after.error());
  constexpr uint32_t kGroupBits = 070;
  const uint32_t was = before.permissions() & kGroupBits;
  const uint32_t is = after->permissions() & kGroupBits;
  return was != is && is == (kProbeChangedMode & kGroupBits);
}

// mode_change_shows of a probe file just made.
std::expected<bool, OsError> probe_reads_back(const UniqueFd& file) {
  const auto before = platform::stat_fd(file.get());
  if (!before) return std::unexpected(before.error());
  return mode_change_shows(file, *before);
}

// The probe under a fresh name made O_EXCL, where the volume makes no file without a name (FUSE,
// exFAT, vfat): reached through the descriptor it was made with whatever happens to that name,
// and removed again while the name leads to it. One that cannot be removed fails the probe and is
// named where it stands (remove_made_item), so that no run leaves it behind unnamed.
std::expected<bool, PrivateDirFailure> probe_named(const UniqueFd& folder,
                                                   const std::filesystem::path& parent,
                                                   const PrivateDirNaming& naming) {
  for (unsigned attempt = 0; attempt < kPrivateDirAttempts; ++attempt) {
    const std::string name =
        private_dir_name(kProbeLabel, naming.process_id(), naming.unix_nanos(), attempt);
    auto file = platform::create_exclusive_at(folder.get(), name, kProbeMadeMode);
    if (!file) {
      if (file.error().kind() == platform::ErrorKind::kAlreadyExists) continue;
      return std::unexpected(create_failed(file.error()));
    }
    const auto made = platform::stat_fd(file->get());
    const std::expected<bool, OsError> shows =
        made ? mode_change_shows(*file, *made) : std::unexpected(made.error());
    // Removed as the file first read, or, where that read failed, as a second read shows it.
    const auto known = made ? made : platform::stat_fd(file->get());
    if (!known) return std::unexpected(PrivateDirFailure{uncheckable(), std::nullopt});
    if (auto removed =
            remove_made_item(folder, parent, name, *file, *known, platform::Unlink::kFile);
        !removed) {
      return std::unexpected(
          PrivateDirFailure{std::move(removed.error().failure), std::move(removed.error().path)});
    }
    if (!shows) return std::unexpected(create_failed(shows.error()));
    return *shows;
  }
  return std::unexpected(
      PrivateDirFailure{AppFailure{ERR_INTERNAL, std::string(kNamesExhausted)}, std::nullopt});
}

// The verdicts of volume_keeps_modes by device, for the life of the process: a run probes each
// volume once, whether it makes a staging area there, a backup area, or both.
struct ModeVerdicts {
  std::mutex mutex;
  std::unordered_map<uint64_t, bool> by_device;
};

ModeVerdicts& mode_verdicts() {
  static ModeVerdicts verdicts;
  return verdicts;
}

// Whether the volume of `folder` (whose path is `parent`) keeps the modes its items are given: a
// file of the run's made there is given another mode through its own descriptor, and the change
// must show (mode_change_shows). Read before the run makes its first private folder there, so that
// a probe that fails leaves no folder of the run's behind; only ever from this file of the run's,
// never from what stands under a private folder's name. The file has no name where the volume can
// make one (O_TMPFILE), so that nobody can put anything in its place; otherwise probe_named.
std::expected<bool, PrivateDirFailure> volume_keeps_modes(const UniqueFd& folder,
                                                          const std::filesystem::path& parent,
                                                          const PrivateDirNaming& naming) {
  const auto volume = platform::stat_fd(folder.get());
  if (!volume) return std::unexpected(create_failed(volume.error()));
  ModeVerdicts& verdicts = mode_verdicts();
  {
    const std::lock_guard lock(verdicts.mutex);
    if (const auto known = verdicts.by_device.find(volume->device);
        known != verdicts.by_device.end()) {
      return known->second;
    }
  }
  auto keeps = [&]() -> std::expected<bool, PrivateDirFailure> {
    if (auto unnamed = platform::create_unnamed_file_at(folder.get(), kProbeMadeMode)) {
      const auto shows = probe_reads_back(*unnamed);
      if (!shows) return std::unexpected(create_failed(shows.error()));
      return *shows;
    }
    return probe_named(folder, parent, naming);
  }();
  if (keeps) {
    const std::lock_guard lock(verdicts.mutex);
    verdicts.by_device.insert_or_assign(volume->device, *keeps);
  }
  return keeps;
}

// What stands under a private folder's name right after its making, as its status shows it.
enum class Standing {
  kMade,      // a folder of the run's user with the mode just made
  kModeless,  // a folder of the run's as a volume that keeps no modes shows every folder
  kOther,     // anything else: what another put there, never the run's to use, remove or name
};

// The standing of `found`, read under the name just made in `folder`, on a volume that
// `keeps_modes` or not. The volume, never the item found, tells whether a folder with more bits
// than the ones just made can be the folder made: on a volume that keeps modes it is another's put
// in its place (a teammate who may rename what the run makes may put any folder of the user's
// there).
Standing standing_of(const UniqueFd& folder, const platform::FileStatus& found, bool keeps_modes) {
  if (!found.is_directory()) return Standing::kOther;
  if (has_made_mode(found)) {
    return found.uid == platform::effective_user_id() ? Standing::kMade : Standing::kOther;
  }
  if (keeps_modes) return Standing::kOther;
  return reads_as_made_here(folder, found) ? Standing::kModeless : Standing::kOther;
}

// The folder whose rule a private folder is made to hand down: held open, with its status.
struct Landing {
  UniqueFd fd;
  platform::FileStatus status;
};

// Makes the `items` folder in the private folder behind `private_fd`, handing down `handed_down`:
// a folder made there takes the private folder's group, bit and list from the kernel, and is
// given them all the same where a volume does not hand them down. Returns its identity.
std::expected<FileIdentity, OsError> make_items_folder(int private_fd, const HandDown& handed_down) {
  const std::string leaf(kStagedItemsName);
  if (auto made = platform::make_directory_at(private_fd, leaf, 0700); !made) {
    return std::unexpected(made.error());
  }
  auto opened = platform::open_path_at(private_fd, leaf);
  if (!opened) return std::unexpected(opened.error());
  const auto status = platform::stat_fd(opened->get());
  if (!status) return std::unexpected(status.error());
  if (auto restored = restore_hand_down(opened->get(), *status, handed_down); !restored) {
    return std::unexpected(restored.error());
  }
  return file_identity(opened->get(), *status);
}

// The private folder just made, held open once proved the run's, with its status.
struct MadeFolder {
  UniqueFd fd;
  platform::FileStatus status;
  bool modeless = false;  // its volume keeps no modes, so it cannot be private
};

// What stands under `name`, just made in `folder` on a volume that `keeps_modes` or not, once it
// is proved the folder made: a folder of the run's user, empty, with the mode just made (or as a
// volume that keeps no modes shows it: standing_of). Another who may rename what the run makes
// there may have put anything under the name since the making. What is not proved the run's,
// because it is another item or because it cannot be opened, examined or listed, is refused as
// unsafe and is neither removed nor named as left: an empty folder of the run's left unnamed is
// the lesser harm than a folder of the user's named for removal.
std::expected<MadeFolder, AppFailure> prove_made(const UniqueFd& folder, const std::string& name,
                                                 bool keeps_modes) {
  auto opened = platform::open_path_at(folder.get(), name);
  if (!opened) return std::unexpected(uncheckable());
  const auto status = platform::stat_fd(opened->get());
  if (!status) return std::unexpected(uncheckable());
  if (status->is_symlink()) return std::unexpected(reparse_point());
  const Standing standing = standing_of(folder, *status, keeps_modes);
  if (standing == Standing::kOther) return std::unexpected(uncheckable());
  // A folder of the user's with the same mode and owner is told from the one made by its names.
  const auto names = platform::list_directory_at(opened->get());
  if (!names || !names->empty()) return std::unexpected(uncheckable());
  return MadeFolder{std::move(*opened), *status, standing == Standing::kModeless};
}

// The staging area of the private folder `made` at `path`, proved the run's: its identity, what it
// hands down, and its `items` where `with_items`. A folder that cannot be private (its volume
// keeps no modes), that could not be told later from another put under its name (no identity), or
// that would give the items made in it another group or access list than the destination gives
// them (or whose own rule cannot be read) is not kept: the failure, where the folder holds at most
// the empty `items` just made, removed again.
std::expected<StagingArea, AppFailure> fit_out(const MadeFolder& made,
                                               const std::filesystem::path& path,
                                               const Landing* landing, bool with_items) {
  if (made.modeless) return std::unexpected(uncheckable());
  auto identity = file_identity(made.fd.get(), made.status);
  if (!identity) return std::unexpected(create_failed(identity.error()).failure);
  auto handed_down = landing != nullptr ? hand_down_like(made.fd.get(), made.status,
                                                         landing->fd.get(), landing->status)
                                        : hand_down_of(made.fd.get(), made.status);
  if (!handed_down) return std::unexpected(create_failed(handed_down.error()).failure);
  StagingArea area{path, *identity, std::move(*handed_down), {}, std::nullopt, nullptr};
  if (with_items) {
    auto items = make_items_folder(made.fd.get(), area.handed_down);
    if (!items) {
      (void)platform::unlink_at(made.fd.get(), std::string(kStagedItemsName),
                                platform::Unlink::kFolder);
      return std::unexpected(create_failed(items.error()).failure);
    }
    area.items = area.path / kStagedItemsName;
    area.items_identity = *items;
  }
  return area;
}

std::expected<StagingArea, PrivateDirFailure> make_private_dir(
    const std::filesystem::path& parent, std::string_view label, const PrivateDirNaming& naming,
    const Landing* landing, bool with_items) {
  // Every attempt is made in the one folder opened here, whatever its path leads to meanwhile.
  auto folder = platform::open_directory_path(parent.string());
  if (!folder) return std::unexpected(create_failed(folder.error()));
  // Read before anything is made here, so that a probe that fails leaves no folder of the run's.
  const auto keeps_modes = volume_keeps_modes(*folder, parent, naming);
  if (!keeps_modes) return std::unexpected(keeps_modes.error());

  for (unsigned attempt = 0; attempt < kPrivateDirAttempts; ++attempt) {
    const std::string name = private_dir_name(label, naming.process_id(), naming.unix_nanos(), attempt);
    if (auto made = platform::make_directory_at(folder->get(), name, 0700); !made) {
      if (made.error().kind() == platform::ErrorKind::kAlreadyExists) continue;
      return std::unexpected(create_failed(made.error()));
    }
    auto proved = prove_made(*folder, name, *keeps_modes);
    if (!proved) return std::unexpected(PrivateDirFailure{std::move(proved.error()), std::nullopt});
    auto area = fit_out(*proved, parent / name, landing, with_items);
    if (!area) {
      // The run's own folder goes again; what cannot be removed is named where it stands.
      auto removed = remove_made_item(*folder, parent, name, proved->fd, proved->status,
                                      platform::Unlink::kFolder);
      return std::unexpected(PrivateDirFailure{std::move(area.error()),
                                               removed ? std::nullopt : removed.error().path,
                                               proved->modeless});
    }
    area->hold = std::make_shared<const StagingHold>(
        StagingHold{std::move(*folder), name, std::move(proved->fd), UniqueFd(),
                    with_items ? std::string(kStagedItemsName) : std::string()});
    return std::move(*area);
  }
  return std::unexpected(
      PrivateDirFailure{AppFailure{ERR_INTERNAL, std::string(kNamesExhausted)}, std::nullopt});
}

}  // namespace

PrivateDirNaming PrivateDirNaming::system() {
  return PrivateDirNaming{platform::current_process_id,
                          [] { return static_cast<platform::Uint128>(platform::unix_time_ns()); }};
}

std::string private_dir_name(std::string_view label, uint32_t pid, platform::Uint128 unix_nanos,
                             unsigned attempt) {
  std::string name = ".orvanta-";
  name += label;
  name += '-';
  name += std::to_string(pid);
  name += '-';
  name += decimal(unix_nanos);
  name += '-';
  name += std::to_string(attempt);
  return name;
}

std::expected<std::string, AppFailure> resolve_staging_parent(std::string_view destination) {
  auto validated = validate_destination_path(destination);
  if (!validated) return std::unexpected(std::move(validated.error()));
  const std::optional<PathSplit> split = split_destination_path(validated->path);
  if (!split) {
    if (validated->exists) return validated->path;
    return std::unexpected(AppFailure{ERR_DEST_UNSAFE, std::string(kParentMissing)});
  }
  auto parent = validate_destination_path(split->parent);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!parent->exists) {
    return std::unexpected(AppFailure{ERR_DEST_UNSAFE, std::string(kParentMissing)});
  }
  if (validated->exists && is_mount_root(validated->path, parent->path)) return validated->path;
  if (refuses_new_names(parent->path)) {
    // An ordinary user often may not write where its own folder sits (/home above the home
    // folder, / above /tmp): a folder that exists then holds its own private folders, which
    // keeps every rename on its volume. A new destination there could not be made at all.
    if (validated->exists && !refuses_new_names(validated->path)) return validated->path;
    return std::unexpected(AppFailure{ERR_DEST_NOT_WRITABLE, std::string(kNotWritable)});
  }
  return std::move(parent->path);
}

std::expected<StagingArea, AppFailure> create_private_temp_dir(const std::filesystem::path& parent,
                                                               std::string_view label,
                                                               const PrivateDirNaming& naming) {
  auto area = create_private_temp_dir_reporting(parent, label, naming);
  if (!area) return std::unexpected(std::move(area.error().failure));
  return std::move(*area);
}

std::expected<StagingArea, PrivateDirFailure> create_private_temp_dir_reporting(
    const std::filesystem::path& parent, std::string_view label, const PrivateDirNaming& naming) {
  return make_private_dir(parent, label, naming, nullptr, false);
}

void forget_volume_mode_verdicts() {
  ModeVerdicts& verdicts = mode_verdicts();
  const std::lock_guard lock(verdicts.mutex);
  verdicts.by_device.clear();
}

namespace {

std::expected<StagingArea, PrivateDirFailure> stage_for(std::string_view destination,
                                                        std::string_view label, bool with_items) {
  auto parent = resolve_staging_parent(destination);
  if (!parent) return std::unexpected(PrivateDirFailure{std::move(parent.error()), std::nullopt});
  if (auto listable = check_destination_listable(destination); !listable) {
    return std::unexpected(PrivateDirFailure{std::move(listable.error()), std::nullopt});
  }
  // Items made in a folder beside an existing destination take that folder's rule (folder_group.h);
  // the private folder is made to take the destination's instead. A new destination is made where
  // its private folder is, and a private folder inside the destination takes its rule from the
  // kernel. A destination whose rule cannot be read is not staged for.
  std::optional<Landing> landing;
  if (*parent != destination) {
    auto opened = platform::open_path(std::string(destination));
    if (opened) {
      const auto status = platform::stat_fd(opened->get());
      if (!status) return std::unexpected(PrivateDirFailure{uncheckable(), std::nullopt});
      if (status->is_directory()) landing = Landing{std::move(*opened), *status};
    } else if (opened.error().kind() != platform::ErrorKind::kNotFound) {
      return std::unexpected(PrivateDirFailure{uncheckable(), std::nullopt});
    }
  }
  return make_private_dir(*parent, label, PrivateDirNaming::system(),
                          landing ? &*landing : nullptr, with_items);
}

}  // namespace

std::expected<StagingArea, PrivateDirFailure> create_staging_area_reporting(
    std::string_view destination, std::string_view label) {
  return stage_for(destination, label, false);
}

std::expected<StagingArea, PrivateDirFailure> create_engine_staging(std::string_view destination) {
  return stage_for(destination, kStagingLabel, true);
}

std::expected<StagingArea, AppFailure> create_staging_area(std::string_view destination,
                                                           std::string_view label) {
  auto area = create_staging_area_reporting(destination, label);
  if (!area) return std::unexpected(std::move(area.error().failure));
  return std::move(*area);
}

std::filesystem::path StagingArea::reach() const {
  if (!hold) return {};
  return platform::held_path(hold->folder.get());
}

std::filesystem::path StagingArea::items_reach() const {
  if (!hold || hold->items_leaf.empty()) return {};
  const UniqueFd& holder = hold->items_holder ? hold->items_holder : hold->folder;
  return std::filesystem::path(platform::held_path(holder.get())) / hold->items_leaf;
}

std::expected<bool, OsError> staging_name_holds_folder(const StagingArea& area) {
  if (!area.hold || !area.identity) return false;
  const auto named = platform::stat_at(area.hold->parent.get(), area.hold->name, Symlinks::kNoFollow);
  if (!named) {
    if (is_missing_item_error(named.error())) return false;
    return std::unexpected(named.error());
  }
  const auto held = platform::stat_fd(area.hold->folder.get());
  if (!held) return std::unexpected(held.error());
  return named->same_inode(*held);
}

std::optional<std::filesystem::path> staging_folder_moved_to(const StagingArea& area) {
  if (!area.hold) return std::nullopt;
  auto now = platform::fd_final_path(area.hold->folder.get());
  if (!now) return std::nullopt;
  return std::filesystem::path(std::move(*now));
}

std::filesystem::path staging_folder_now(const StagingArea& area) {
  return staging_folder_moved_to(area).value_or(area.path);
}

std::expected<UniqueFd, AppFailure> open_staged_items(const StagingArea& area) {
  const auto changed = [] {
    return std::unexpected(AppFailure{ERR_DEST_UNSAFE, std::string(kStagingChangedText)});
  };
  if (!area.identity || !area.items_identity || !area.hold || area.hold->items_leaf.empty()) {
    return changed();
  }
  const auto holds = staging_name_holds_folder(area);
  if (!holds && !is_missing_item_error(holds.error())) {
    return std::unexpected(app_failure_from_io(kPathUncheckableText, holds.error()));
  }
  if (!holds || !*holds) return changed();
  const StagingHold& hold = *area.hold;
  auto items = open_pinned_at(hold.items_holder ? hold.items_holder : hold.folder, hold.items_leaf,
                              PinUse::kHold);
  if (!items) {
    if (is_missing_item_error(items.error())) return changed();
    return std::unexpected(app_failure_from_io(kPathUncheckableText, items.error()));
  }
  if (items->identity != *area.items_identity) return changed();
  return std::move(items->fd);
}

std::expected<void, AppFailure> open_no_reparse(const std::filesystem::path& path) {
  // A trailing separator would make the open follow a final link.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) return std::unexpected(uncheckable());
  auto opened = platform::open_path(text);
  if (!opened) return std::unexpected(uncheckable());
  if (auto status = examine(*opened); !status) return std::unexpected(status.error());
  return {};
}

std::expected<ItemHandle, AppFailure> open_without_reparse_points(
    const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(uncheckable());
  ItemHandle item;
  auto start = platform::open_path(path.is_absolute() ? "/" : ".");
  if (!start) return std::unexpected(uncheckable());
  item.fd = std::move(*start);
  if (auto status = examine(item.fd); !status) return std::unexpected(status.error());
  for (const std::filesystem::path& component : path.relative_path()) {
    const std::string leaf = component.string();
    if (leaf.empty()) continue;  // a trailing separator
    auto next = platform::open_path_at(item.fd.get(), leaf);
    if (!next) return std::unexpected(uncheckable());
    if (auto status = examine(*next); !status) return std::unexpected(status.error());
    item.parent_fd = std::exchange(item.fd, std::move(*next));
    item.leaf = leaf;
  }
  return item;
}

std::expected<void, AppFailure> check_ancestors_no_reparse(const std::filesystem::path& path) {
  auto item = open_without_reparse_points(path);
  if (!item) return std::unexpected(std::move(item.error()));
  return {};
}

}  // namespace orvanta
