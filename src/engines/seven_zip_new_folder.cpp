#include "engines/seven_zip_new_folder.h"

#include <algorithm>
#include <cctype>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "engines/extracted_modes.h"
#include "engines/seven_zip_listing.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "safefs/file_primitives.h"
#include "safefs/folder_group.h"
#include "safefs/rename_no_replace.h"
#include "safefs/staging_cleanup.h"
#include "safefs/staging_commit.h"
#include "safefs/staging_scan.h"

namespace orvanta {

namespace {

constexpr std::string_view kDestinationNotCreatedText = "Orvanta: 解凍先を作成できませんでした";

ExtractOutcome failed_outcome(AppFailure failure) { return extract_failed_from(std::move(failure)); }

// The folder that holds the destination, as 7zz is told the destination.
std::filesystem::path parent_of_destination(const std::filesystem::path& destination) {
  std::filesystem::path parent = with_last_name(destination).parent_path();
  if (parent.empty()) parent = ".";
  return parent;
}

}  // namespace

std::expected<std::optional<CreatedDestination>, ExtractOutcome> create_destination_in_place(
    const std::filesystem::path& destination) {
  const std::filesystem::path target = with_last_name(destination);
  const auto folder = platform::open_directory_path(parent_of_destination(destination).string());
  if (!folder) {
    return std::unexpected(
        failed_outcome(app_failure_from_io(kDestinationNotCreatedText, folder.error())));
  }
  const std::string leaf = target.filename().string();
  if (auto made = platform::make_directory_at(folder->get(), leaf, kOwnerBits); !made) {
    if (made.error().kind() == platform::ErrorKind::kAlreadyExists) return std::nullopt;
    return std::unexpected(
        failed_outcome(app_failure_from_io(kDestinationNotCreatedText, made.error())));
  }
  std::optional<FileIdentity> identity;
  const auto read = [&]() -> std::expected<CreatedDestination, platform::OsError> {
    auto opened = platform::open_path_at(folder->get(), leaf);
    if (!opened) return std::unexpected(opened.error());
    const auto status = platform::stat_fd(opened->get());
    if (!status) return std::unexpected(status.error());
    auto read_identity = file_identity(opened->get(), *status);
    if (!read_identity) return std::unexpected(read_identity.error());
    identity = *read_identity;
    auto handed_down = hand_down_of(opened->get(), *status);
    if (!handed_down) return std::unexpected(handed_down.error());
    // A volume that keeps modes shows the folder as made, closed.
    return CreatedDestination{*read_identity, std::move(*handed_down),
                              (status->permissions() & 077) == 0};
  }();
  if (read) return *read;
  const AppFailure failure = app_failure_from_io(kStagingPinText, read.error());
  if (!identity) {
    const auto found = path_identity(target);
    return std::unexpected(staging_residue_outcome(
        target, found ? std::optional<FileIdentity>(*found) : std::nullopt, failure));
  }
  if (auto removed = remove_tree_if_same(target, *identity); !removed) {
    return std::unexpected(staging_residue_outcome(target, identity, failure));
  }
  return std::unexpected(failed_outcome(failure));
}

namespace {

// Gives the new folder behind `fd` what a folder made in the destination's place gets: the
// permission bits that 0777 less the umask leaves within the default access list it hands down
// (where the archive lists the folder itself, those of `listed` with the owner's read and search,
// as any listed folder takes them), the access list such a folder takes, and a team folder's group
// and setgid bit. A folder that still `moves` into another folder keeps its owner's write, without
// which it cannot (its ".." changes): the mode it takes once there is returned.
std::expected<std::optional<uint32_t>, platform::OsError> give_new_folder_mode(
    int fd, const CreatedDestination& made, std::optional<uint32_t> listed, bool moves) {
  uint32_t permissions = permissions_made_under(made.handed_down);
  if (listed) permissions &= *listed | kOwnerReadSearch;
  if (const auto acl = access_acl_made_under(made.handed_down.default_acl, permissions)) {
    if (auto set = platform::set_access_acl(fd, acl); !set) return std::unexpected(set.error());
  }
  const auto status = platform::stat_fd(fd);
  if (!status) return std::unexpected(status.error());
  const auto mode = take_handed_down_group(fd, *status, permissions, made.handed_down.group);
  if (!mode) return std::unexpected(mode.error());
  std::optional<uint32_t> once_moved;
  uint32_t now = *mode;
  if (moves && (now & kOwnerWrite) == 0) {
    once_moved = now;
    now |= kOwnerWrite;
  }
  if (now != status->permissions()) {
    if (auto set = platform::set_permissions(fd, now); !set) return std::unexpected(set.error());
  }
  return once_moved;
}

// The new folder, finished and held open: the path below it of every item found in it, the
// anti-items among the run's entries, and the mode it takes once in place, where its end mode
// would have kept it from moving there.
struct FinishedNewFolder {
  std::vector<RelativePath> landed;
  uint64_t anti_items = 0;
  PinnedItem folder;
  std::optional<uint32_t> mode_once_in_place;
};

// Gives the new folder at `root` its end (give_new_folder_mode) while it is still the folder made:
// last, once everything inside has its modes. On a volume that keeps no modes a change it refuses
// is no failure. The folder stays held, for what it takes once it `moves` into place.
std::expected<FinishedNewFolder, AppFailure> open_created_destination(
    const std::filesystem::path& root, const CreatedDestination& made,
    std::optional<uint32_t> listed, bool moves) {
  auto folder = open_pinned(root, PinUse::kHold);
  if (!folder) return std::unexpected(app_failure_from_io(kModesNotRestrictedText, folder.error()));
  if (folder->identity != made.identity) {
    return std::unexpected(
        AppFailure{AppErrorCode::ERR_DEST_UNSAFE, std::string(kModesNotRestrictedText)});
  }
  const auto given = give_new_folder_mode(folder->fd.get(), made, listed, moves);
  if (!given && made.keeps_modes) {
    return std::unexpected(app_failure_from_io(kModesNotRestrictedText, given.error()));
  }
  return FinishedNewFolder{{}, 0, std::move(*folder), given ? *given : std::nullopt};
}

// Whether an entry stands for the folder 7zz writes into: its path is made of "." and empty names
// alone (a tar's "./").
bool names_the_root(const ListingRecord& entry) {
  return std::ranges::all_of(std::views::split(std::string_view(entry.path), '/'), [](auto part) {
    const std::string_view name(part.begin(), part.end());
    return name.empty() || name == ".";
  });
}

// Whether two entries whose paths differ only in case (of `entries`, within the run's selection)
// met under `root`: one of them is missing from its folder there. On a volume that compares names
// without case (exFAT) 7zz skips, overwrites or renames one of the two, and the archive cannot land
// there whole.
bool case_pairs_met(const ExtractionContext& context, const std::vector<ListingRecord>& entries,
                    const std::filesystem::path& root) {
  const std::vector<std::string> keys = selection_keys(context.selection);
  std::unordered_map<std::u16string, std::vector<std::string>> spellings;
  for (const ListingRecord& entry : entries) {
    if (entry.is_anti || (context.selection && !within_selection(keys, entry.path))) continue;
    std::string path;
    for (const auto part : std::views::split(std::string_view(entry.path), '/')) {
      const std::string_view name(part.begin(), part.end());
      if (name.empty() || name == ".") continue;
      if (!path.empty()) path += '/';
      path += name;
    }
    if (path.empty()) continue;
    std::vector<std::string>& known = spellings[ordinal_case_key(path)];
    if (std::ranges::find(known, path) == known.end()) known.push_back(std::move(path));
  }
  for (const auto& [key, paths] : spellings) {
    if (paths.size() < 2) continue;
    for (const std::filesystem::path path : paths) {
      const auto names = platform::list_directory((root / path).parent_path().string());
      if (!names || std::ranges::find(*names, path.filename().string()) == names->end()) {
        return true;
      }
    }
  }
  return false;
}

// Whether the volume of the private folder of `area` compares names without case: its name in
// capitals leads to an item too, in the folder it was made in.
bool names_fold_case(const StagingArea& area) {
  std::string leaf = area.hold->name;
  std::ranges::transform(leaf, leaf.begin(), [](unsigned char c) { return std::toupper(c); });
  if (leaf == area.hold->name) return false;
  return platform::stat_at(area.hold->parent.get(), leaf, platform::Symlinks::kNoFollow)
      .has_value();
}

// Whether an entry is a link that stands for the folder 7zz writes into: a tar's "." as a
// symbolic or hard link, which 7zz makes under another name ("_").
bool links_the_root(const ListingRecord& entry) {
  return (entry.is_symbolic_link || entry.is_hard_link) && names_the_root(entry);
}

// The mode the archive gives the folder it is extracted into: that of its last folder entry for
// it, where that lists one.
std::optional<uint32_t> listed_root_mode(const std::vector<ListingRecord>& entries) {
  std::optional<uint32_t> mode;
  for (const ListingRecord& entry : entries) {
    if (entry.is_dir && entry.mode && !entry.is_anti && names_the_root(entry)) mode = entry.mode;
  }
  return mode;
}

// The anti-items of `entries` within the run's selection: 7zz counts each among what it extracted,
// and makes none.
uint64_t anti_items_within(const ExtractionContext& context,
                           const std::vector<ListingRecord>& entries) {
  const std::vector<std::string> keys = selection_keys(context.selection);
  return static_cast<uint64_t>(std::ranges::count_if(entries, [&](const ListingRecord& entry) {
    return entry.is_anti && (!context.selection || within_selection(keys, entry.path));
  }));
}

// The finishing step of a new folder at `root` once 7zz has ended, before anyone else may enter it:
// every item inside loses what an item made there may not carry (with `anchor`, for a folder filled
// elsewhere, its links to absolute targets are re-anchored), an entry that links the folder itself
// is refused, and so are two names that differ only in case that met where `folds_case` (the volume
// may compare names without case), the folders get the owner write bit their entries list, and the
// new folder gets last what its entry (a whole archive's "./") or a folder made there gives it,
// less its owner's write until it is in place where it still `moves` there. The anti-items of the
// run are counted.
std::expected<FinishedNewFolder, AppFailure> finish_new_folder(
    const ExtractionContext& context, const CreatedDestination& made,
    const std::filesystem::path& root, const LinkAnchor* anchor, bool folds_case, bool moves) {
  std::vector<RelativePath> landed;
  if (auto restricted = restrict_extracted_modes(root, made.handed_down, &landed, anchor);
      !restricted) {
    return std::unexpected(restricted.error());
  }
  const auto entries = entries_after_the_run(context, folds_case);
  if (!entries) return std::unexpected(entries.error());
  std::optional<uint32_t> listed;
  uint64_t anti_items = 0;
  if (*entries) {
    if (std::ranges::any_of(**entries, links_the_root)) {
      return std::unexpected(
          AppFailure{AppErrorCode::ERR_DEST_UNSAFE, std::string(kReparsePointText)});
    }
    if (folds_case && case_pairs_met(context, **entries, root)) {
      return std::unexpected(
          AppFailure{AppErrorCode::ERR_DEST_EXISTS, std::string(kCaseDuplicateText)});
    }
    if (auto narrowed = narrow_to_listed_modes(context, **entries, root); !narrowed) {
      return std::unexpected(narrowed.error());
    }
    if (!context.selection) listed = listed_root_mode(**entries);
    anti_items = anti_items_within(context, **entries);
  }
  auto finished = open_created_destination(root, made, listed, moves);
  if (finished) {
    finished->landed = std::move(landed);
    finished->anti_items = anti_items;
  }
  return finished;
}

// What 7zz puts before an absolute link target when it writes into `output`: the output as its
// command line names it, behind the working folder as the system resolves it (7zz's own current
// folder) where that names it relatively, and with a trailing '/'.
std::expected<std::string, AppFailure> link_prefix_of(const std::filesystem::path& output,
                                                      std::string_view archive) {
  const auto place = sevenzip_output_place(output, archive);
  if (!place) return std::unexpected(place.error());
  std::string prefix = place->output;
  if (!prefix.starts_with('/')) {
    std::expected<std::string, platform::OsError> folder = platform::current_folder();
    if (!place->working_folder.empty()) {
      const auto opened = platform::open_directory_path(place->working_folder);
      folder = opened ? platform::fd_final_path(opened->get())
                      : std::unexpected(opened.error());
    }
    if (!folder) return std::unexpected(app_failure_from_io(kPathUncheckableText, folder.error()));
    prefix = *folder + "/" + prefix;
  }
  if (!prefix.ends_with('/')) prefix += '/';
  return prefix;
}

// The re-anchoring of the links 7zz made in `items` for the new folder's place, `destination`.
std::expected<LinkAnchor, AppFailure> link_anchor_for(const std::filesystem::path& items,
                                                      const std::filesystem::path& destination,
                                                      std::string_view archive) {
  auto from = link_prefix_of(items, archive);
  if (!from) return std::unexpected(from.error());
  auto to = link_prefix_of(destination, archive);
  if (!to) return std::unexpected(to.error());
  return LinkAnchor{std::move(*from), std::move(*to)};
}

// A failure once the new folder is in place: the folder stays there whole, with the `processed`
// items that 7zz extracted, and the outcome says so; the emptied private folder goes, or is named
// where it stays.
ExtractOutcome failed_in_place(const StagingArea& area, AppFailure failure, uint64_t processed) {
  ExtractOutcome outcome = failed_and_cleaned(area, failed_outcome(std::move(failure)));
  std::get<ExtractFailed>(outcome).landed_in_place = processed;
  return outcome;
}

// A failed rename into place after which the new folder `folder` is not there: where it left the
// private folder all the same (moved, and moved on at once by someone who may rename there: a
// teammate's exchange), it stands whole where its descriptor shows it now, and stays there, named,
// with the `processed` items 7zz extracted; the emptied private folder goes. One still in the
// private folder goes with it.
ExtractOutcome failed_out_of_place(const StagingArea& area, const PinnedItem& folder,
                                   AppFailure failure, uint64_t processed) {
  ExtractOutcome outcome = failed_outcome(std::move(failure));
  const platform::UniqueFd& holder =
      area.hold->items_holder ? area.hold->items_holder : area.hold->folder;
  const auto inside = platform::stat_at(holder.get(), area.hold->items_leaf,
                                        platform::Symlinks::kNoFollow);
  const auto held = platform::stat_fd(folder.fd.get());
  const bool left = inside ? held && !inside->same_inode(*held)
                           : held && is_missing_item_error(inside.error());
  if (left) {
    ExtractFailed& failed = std::get<ExtractFailed>(outcome);
    failed.landed_in_place = processed;
    if (auto now = platform::fd_final_path(folder.fd.get())) {
      failed.residual_items.push_back(ResidualItem{*now, true});
    }
  }
  return failed_and_cleaned(area, std::move(outcome));
}

// Brings the finished new folder, the `items` of `area`, into place as the destination by one
// rename that replaces nothing, while it is still the folder made (a name taken meanwhile stays,
// and the run fails), gives it there the mode it waited for, through the descriptor held since it
// was finished, then removes the private folder around it, emptied. A selective run that found
// nothing to extract brings in no folder.
ExtractOutcome bring_in_new_folder(const StagingArea& area, const ExtractionContext& context,
                                   FinishedNewFolder finished, uint64_t processed) {
  const bool brought_in = !context.selection || !finished.landed.empty();
  if (brought_in) {
    const std::filesystem::path target = with_last_name(context.destination);
    // From the private folder, held, into the folder it was made in, held: no name of either is
    // looked up again.
    const auto moved =
        rename_no_replace(area.items_reach(), target, *area.items_identity, &area.hold->parent);
    std::optional<AppFailure> failure;
    if (!moved) {
      failure = final_rename_error(moved.error());
      // A check after the move that failed: the folder may stand in place all the same.
      const auto there = path_identity(target);
      if (!there || *there != *area.items_identity) {
        return failed_out_of_place(area, finished.folder, std::move(*failure), processed);
      }
    }
    if (finished.mode_once_in_place) {
      const auto given =
          platform::set_permissions(finished.folder.fd.get(), *finished.mode_once_in_place);
      if (!given && !failure) failure = app_failure_from_io(kModesNotRestrictedText, given.error());
    }
    if (failure) return failed_in_place(area, std::move(*failure), processed);
  }
  if (auto cleanup = cleanup_extract_staging(area)) {
    if (brought_in) {
      // The folder stands in place whole: what it holds is checked against the listing all the
      // same, as for a run that ended well.
      ExtractFailed& failed = std::get<ExtractFailed>(*cleanup);
      failed.landed_in_place = processed;
      if (failed.failed_at_cleanup) failed.landed_paths = std::move(finished.landed);
    }
    return std::move(*cleanup);
  }
  return ExtractCompleted{std::nullopt, true, processed, std::move(finished.landed)};
}

}  // namespace

void remove_created_destination(const std::filesystem::path& destination,
                                const FileIdentity& identity) {
  (void)remove_tree_if_same(with_last_name(destination), identity);
}

void remove_created_destination_if_empty(const ExtractionRoad& road,
                                         const std::filesystem::path& destination) {
  if (!road.created || road.staging) return;
  const auto folder = open_pinned(with_last_name(destination), PinUse::kRenameOrDelete);
  if (!folder || folder->identity != road.created->identity) return;
  (void)mark_handle_for_delete(*folder);  // a folder holding anything is not removed (ENOTEMPTY)
}

std::filesystem::path new_folder_root(const ExtractionRoad& road,
                                      const std::filesystem::path& destination) {
  return road.staging ? road.staging->items_reach() : with_last_name(destination);
}

ExtractOutcome finish_new_folder_run(const ExtractionContext& context, const ExtractionRoad& road,
                                     uint64_t processed) {
  const StagingArea* area = road.staging ? &*road.staging : nullptr;
  const std::filesystem::path root = new_folder_root(road, context.destination);
  // Finished in the private folder once it and the new folder in it are proved the ones made.
  std::expected<std::optional<LinkAnchor>, AppFailure> anchor;
  if (area != nullptr) {
    const auto proved = open_staged_items(*area);
    // 7zz anchored its links at what it was told for `items`.
    anchor = proved ? link_anchor_for(road.output(context.destination), context.destination,
                                      context.archive)
                    : std::unexpected(proved.error());
  }
  // A volume that keeps no modes may compare names without case, as exFAT does.
  const bool folds_case =
      !road.created->keeps_modes || (area != nullptr && names_fold_case(*area));
  auto finished = anchor ? finish_new_folder(context, *road.created, root,
                                             *anchor ? &**anchor : nullptr, folds_case,
                                             area != nullptr)
                         : std::unexpected(anchor.error());
  if (finished) {
    // 7zz counts the anti-items among what it extracted, and makes none.
    const uint64_t anti_items = std::min(finished->anti_items, processed);
    if (area == nullptr) {
      return ExtractCompleted{std::nullopt, true, processed - anti_items,
                              std::move(finished->landed)};
    }
    return bring_in_new_folder(*area, context, std::move(*finished), processed - anti_items);
  }
  if (area == nullptr) {
    remove_created_destination(context.destination, road.created->identity);
    return failed_outcome(finished.error());
  }
  return failed_and_cleaned(*area, failed_outcome(finished.error()));
}

}  // namespace orvanta
