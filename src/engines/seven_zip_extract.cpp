#include "engines/seven_zip_extract.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <ranges>
#include <unordered_map>
#include <utility>

#include "core/app_error.h"
#include "codecs/native_runners.h"
#include "codecs/source_guard.h"
#include "engines/engine_entries.h"
#include "engines/engine_router.h"
#include "engines/listing_cache.h"
#include "engines/seven_zip_interface.h"
#include "engines/seven_zip_output.h"
#include "engines/unar_runner.h"
#include "observe/execution_stack.h"
#include "platform/child_process.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/path_state.h"
#include "safefs/file_primitives.h"
#include "safefs/folder_group.h"
#include "safefs/entry_names.h"
#include "safefs/name_alias.h"
#include "safefs/rename_no_replace.h"
#include "safefs/staging_cleanup.h"
#include "safefs/staging_commit.h"
#include "safefs/staging_scan.h"
#include "safefs/text_units.h"

namespace orvanta {

namespace {

constexpr std::string_view kDestinationNotCreatedText = "Orvanta: 解凍先を作成できませんでした";

bool item_exists(const std::filesystem::path& path, platform::LinkMode mode) {
  return platform::item_state(path.string(), mode).has_value();
}

// The destination without a trailing separator, so that it has a last name.
std::filesystem::path with_last_name(const std::filesystem::path& destination) {
  std::filesystem::path path = destination;
  while (!path.has_filename() && path.has_parent_path() && path != path.root_path()) {
    path = path.parent_path();
  }
  return path;
}

ExtractOutcome failed_outcome(AppFailure failure) { return extract_failed_from(std::move(failure)); }

// The refusal of an output folder that 7zz cannot be told about.
AppFailure unnameable_output_failure() {
  return AppFailure{AppErrorCode::ERR_DEST_UNSAFE, std::string(kPathUncheckableText)};
}

bool is_cancellation(const AppFailure& failure) {
  return failure.shows_tag && failure.code == AppErrorCode::ERR_CANCELLED;
}

// A failure of a run that ended before 7zz or its finishing step did: a listing beside it that
// failed by itself comes first, as it would have when it ran before the run. What names items
// left behind stays.
ExtractOutcome listing_failure_first(const ExtractionContext& context, ExtractOutcome outcome) {
  if (!context.tilde_listing) return outcome;
  const auto& listed = context.tilde_listing->names();
  if (listed || is_cancellation(listed.error())) return outcome;
  if (const auto* failure = std::get_if<ExtractFailed>(&outcome);
      failure != nullptr && !failure->residual_items.empty()) {
    return outcome;
  }
  return failed_outcome(listed.error());
}

// Removes the destination made for an in-place run while it is still that folder; errors ignored.
void remove_created_destination(const std::filesystem::path& destination,
                                const FileIdentity& identity) {
  (void)remove_tree_if_same(with_last_name(destination), identity);
}

}  // namespace

void remove_created_destination_if_empty(const ExtractionRoad& road,
                                         const std::filesystem::path& destination) {
  if (!road.created || road.staging) return;
  const auto folder = open_pinned(with_last_name(destination), PinUse::kRenameOrDelete);
  if (!folder || folder->identity != road.created->identity) return;
  (void)mark_handle_for_delete(*folder);  // a folder holding anything is not removed (ENOTEMPTY)
}

namespace {

// The folder that holds the destination, as 7zz is told the destination.
std::filesystem::path parent_of_destination(const std::filesystem::path& destination) {
  std::filesystem::path parent = with_last_name(destination).parent_path();
  if (parent.empty()) parent = ".";
  return parent;
}

// Makes the new destination in place, for a volume that keeps no modes (where no private folder
// can be made), with the owner's bits alone, and reads its identity and what it hands down through
// it. None where the name turned out to be taken: the destination exists now. A folder made whose
// identity cannot be read stays, and is named.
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
    return std::unexpected(staging_residue_outcome(target, identity, removed.error()));
  }
  return std::unexpected(failed_outcome(failure));
}

// Gives the new folder behind `fd` what a folder made in the destination's place gets: the
// permission bits that 0777 less the umask leaves within the default access list it hands down
// (where the archive lists the folder itself, those of `listed` with the owner's read and search,
// as any listed folder takes them), the access list such a folder takes, and a team folder's group
// and setgid bit.
std::expected<void, platform::OsError> give_new_folder_mode(int fd, const CreatedDestination& made,
                                                            std::optional<uint32_t> listed) {
  uint32_t permissions = permissions_made_under(made.handed_down);
  if (listed) permissions &= *listed | kOwnerReadSearch;
  if (const auto acl = access_acl_made_under(made.handed_down.default_acl, permissions)) {
    if (auto set = platform::set_access_acl(fd, acl); !set) return set;
  }
  const auto status = platform::stat_fd(fd);
  if (!status) return std::unexpected(status.error());
  const auto mode = take_handed_down_group(fd, *status, permissions, made.handed_down.group);
  if (!mode) return std::unexpected(mode.error());
  if (*mode == status->permissions()) return {};
  return platform::set_permissions(fd, *mode);
}

// Gives the new folder at `root` its end (give_new_folder_mode) while it is still the folder made:
// last, once everything inside has its modes. On a volume that keeps no modes a change it refuses
// is no failure.
std::expected<void, AppFailure> open_created_destination(const std::filesystem::path& root,
                                                         const CreatedDestination& made,
                                                         std::optional<uint32_t> listed) {
  const auto folder = open_pinned(root, PinUse::kHold);
  if (!folder) return std::unexpected(app_failure_from_io(kModesNotRestrictedText, folder.error()));
  if (folder->identity != made.identity) {
    return std::unexpected(
        AppFailure{AppErrorCode::ERR_DEST_UNSAFE, std::string(kModesNotRestrictedText)});
  }
  const auto given = give_new_folder_mode(folder->fd.get(), made, listed);
  if (given || !made.keeps_modes) return {};
  return std::unexpected(app_failure_from_io(kModesNotRestrictedText, given.error()));
}

// Everything one 7zz run shares with its callbacks and its finishing step (all on this thread).
struct RunState {
  std::vector<std::string> tilde_names;
  std::atomic<uint64_t> processed{0};
  std::optional<ExtractOutcome> commit_slot;  // none: not run
  std::optional<ExtractOutcome> cleanup_failure;
  // What the new folder made in place held once 7zz had ended.
  std::vector<RelativePath> landed;
  bool collision = false;
  bool finished = false;
};

void raise_processed(std::atomic<uint64_t>& processed, uint64_t count) {
  uint64_t current = processed.load();
  while (count > current && !processed.compare_exchange_weak(current, count)) {
  }
}

// True when a '~' name reaches an item under `root` whose own name differs; under rename-new a
// collision only raises the operation's effect level.
bool probe_tilde_names(const std::vector<std::string>& names, const std::filesystem::path& root,
                       ExtractionConflictPolicy policy) {
  NameAliasCache cache;
  for (const std::string& name : names) {
    if (!probe_name_alias(cache, root, name)) continue;
    if (policy != ExtractionConflictPolicy::kRenameNew) return true;
    observe::note_operation_effect(1);
  }
  return false;
}

// The normalised form of a selected name or entry path for a selection's comparisons.
std::string selection_key(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text_units::full_lower(text);
}

std::vector<std::string> selection_keys(const std::optional<std::vector<std::string>>& selection) {
  std::vector<std::string> keys;
  if (selection) {
    for (const std::string& name : *selection) keys.push_back(selection_key(name));
  }
  return keys;
}

// Whether an entry path lies within a selection: its key is a selected one, or lies below one.
bool within_selection(const std::vector<std::string>& keys, std::string_view path) {
  const std::string key = selection_key(path);
  return std::ranges::any_of(keys, [&](const std::string& wanted) {
    return key == wanted ||
           (key.size() > wanted.size() && key.starts_with(wanted) && key[wanted.size()] == '/');
  });
}

// What a folder made by 7zz loses of the owner bits its entry lacks: write only. Its owner keeps
// read and search, as every folder the run makes does (safefs/staging_scan.h), so that the run can
// check what it brought in, and the commit go into a staged folder.
constexpr uint32_t kOwnerWrite = 0700 & ~kOwnerReadSearch;

// The archive's entries, once 7zz has run, for what the finishing step learns from them: from the
// listing that ran before or beside the run, else from the request's kept listing or a new one,
// which the verification after the run then finds kept (with a password it lists again: no
// listing with a password is kept). Unless `always`, none where the listing beside the run shows no
// folder whose entry lacks an owner bit and no entry for the folder 7zz writes into: nothing needs
// them then.
std::expected<std::shared_ptr<const std::vector<ListingRecord>>, AppFailure> entries_after_the_run(
    const ExtractionContext& context, bool always = false) {
  if (context.listed_entries) return context.listed_entries;
  if (context.tilde_listing && context.tilde_listing->output()) {
    const std::string& output = *context.tilde_listing->output();
    if (!always && !listing_may_narrow_folders(output) && !listing_may_list_its_root(output)) {
      return nullptr;
    }
    return std::make_shared<const std::vector<ListingRecord>>(
        entries_of_listing(context.archive, output));
  }
  auto listed = list_archive_entries(
      context.seven_zip, context.archive,
      context.password ? std::optional<std::string_view>(context.password->text()) : std::nullopt,
      context.encoding);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return std::make_shared<const std::vector<ListingRecord>>(std::move(*listed));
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
    if (context.selection && !within_selection(keys, entry.path)) continue;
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

// Whether the volume of `folder` compares names without case: its name in capitals leads to an
// item too.
bool names_fold_case(const std::filesystem::path& folder) {
  std::string leaf = folder.filename().string();
  std::ranges::transform(leaf, leaf.begin(), [](unsigned char c) { return std::toupper(c); });
  if (leaf == folder.filename().string()) return false;
  return platform::stat_path((folder.parent_path() / leaf).string(), platform::Symlinks::kNoFollow)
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
    if (entry.is_dir && entry.mode && names_the_root(entry)) mode = entry.mode;
  }
  return mode;
}

// Gives the folders 7zz wrote under `root` the owner write bit their `entries` list. A selective
// run narrows the folders it selected, not one made on the way to a selected entry.
std::expected<void, AppFailure> narrow_to_listed_modes(const ExtractionContext& context,
                                                       const std::vector<ListingRecord>& entries,
                                                       const std::filesystem::path& root) {
  if (!context.selection) return narrow_listed_folder_modes(root, entries, kOwnerWrite);
  const std::vector<std::string> keys = selection_keys(context.selection);
  std::vector<ListingRecord> selected;
  for (const ListingRecord& entry : entries) {
    if (entry.is_dir && within_selection(keys, entry.path)) selected.push_back(entry);
  }
  return narrow_listed_folder_modes(root, selected, kOwnerWrite);
}

// The staged road's use of the entries once 7zz has ended: the staged folders get the owner write
// bit their entries list.
std::expected<void, AppFailure> finish_staged_folders(const ExtractionContext& context,
                                                      const std::filesystem::path& items) {
  const auto entries = entries_after_the_run(context);
  if (!entries) return std::unexpected(entries.error());
  if (!*entries) return {};
  return narrow_to_listed_modes(context, **entries, items);
}

// The finishing step of a new folder at `root` once 7zz has ended, before anyone else may enter it:
// every item inside loses what an item made there may not carry (with `anchor`, for a folder filled
// elsewhere, its links to absolute targets are re-anchored), an entry that links the folder itself
// is refused, and so are two names that differ only in case that met where `folds_case` (the volume
// may compare names without case), the folders get the owner write bit their entries list, and the
// new folder gets last what its entry (a whole archive's "./") or a folder made there gives it.
// Returns the path below `root` of every item found in it.
std::expected<std::vector<RelativePath>, AppFailure> finish_new_folder(
    const ExtractionContext& context, const CreatedDestination& made,
    const std::filesystem::path& root, const LinkAnchor* anchor, bool folds_case) {
  std::vector<RelativePath> landed;
  if (auto restricted = restrict_extracted_modes(root, made.handed_down, &landed, anchor);
      !restricted) {
    return std::unexpected(restricted.error());
  }
  const auto entries = entries_after_the_run(context, folds_case);
  if (!entries) return std::unexpected(entries.error());
  std::optional<uint32_t> listed;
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
  }
  if (auto opened = open_created_destination(root, made, listed); !opened) {
    return std::unexpected(opened.error());
  }
  return landed;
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

// Brings the finished new folder, the `items` of `area`, into place as the destination by one
// rename that replaces nothing, while it is still the folder made (a name taken meanwhile stays,
// and the run fails), then removes the private folder around it, emptied. A selective run that
// found nothing to extract brings in no folder.
ExtractOutcome bring_in_new_folder(const StagingArea& area, const ExtractionContext& context,
                                   std::vector<RelativePath> landed, uint64_t processed) {
  if (!context.selection || !landed.empty()) {
    const auto moved = rename_no_replace(area.items, with_last_name(context.destination),
                                         *area.items_identity);
    if (!moved) {
      return cleanup_extract_staging(area).value_or(
          failed_outcome(final_rename_error(moved.error())));
    }
  }
  if (auto cleanup = cleanup_extract_staging(area)) return std::move(*cleanup);
  return ExtractCompleted{std::nullopt, true, processed, std::move(landed)};
}

// The finishing step of a run that filled a new folder: in the private folder, then brought into
// place; or in place. A failed run, a '~' collision or a failed finish removes what the run made.
void finish_created_folder(RunState& state, const ExtractionContext& context,
                           ExtractionConflictPolicy policy, const ExtractionRoad& road,
                           bool failed) {
  const StagingArea* area = road.staging ? &*road.staging : nullptr;
  const std::filesystem::path root =
      area != nullptr ? area->items : with_last_name(context.destination);
  if (!failed) {
    state.collision = probe_tilde_names(state.tilde_names, root, policy);
    if (!state.collision) {
      // Finished in the private folder once it and the new folder in it are proved the ones made.
      std::expected<std::optional<LinkAnchor>, AppFailure> anchor;
      if (area != nullptr) {
        const auto proved = open_staged_items(*area);
        anchor = proved ? link_anchor_for(area->items, context.destination, context.archive)
                        : std::unexpected(proved.error());
      }
      // A volume that keeps no modes may compare names without case, as exFAT does.
      const bool folds_case =
          !road.created->keeps_modes || (area != nullptr && names_fold_case(area->path));
      auto landed = anchor ? finish_new_folder(context, *road.created, root,
                                               *anchor ? &**anchor : nullptr, folds_case)
                           : std::unexpected(anchor.error());
      if (landed && area == nullptr) {
        state.landed = std::move(*landed);
        return;
      }
      if (landed) {
        state.commit_slot =
            bring_in_new_folder(*area, context, std::move(*landed), state.processed.load());
        return;
      }
      state.commit_slot = failed_outcome(landed.error());
    }
  }
  if (area == nullptr) {
    remove_created_destination(context.destination, road.created->identity);
    return;
  }
  state.cleanup_failure = cleanup_extract_staging(*area);
  if (state.commit_slot && state.cleanup_failure) state.commit_slot = state.cleanup_failure;
}

void commit_staged_extraction(RunState& state, const ExtractionContext& context,
                              ExtractionConflictPolicy policy, const ExtractionRoad& road,
                              bool failed) {
  state.finished = true;
  if (context.tilde_listing) {
    // The listing beside the run ends first; its failure fails the run.
    const auto& listed = context.tilde_listing->names();
    if (!listed) {
      failed = true;
    } else if (!failed) {
      state.tilde_names.insert(state.tilde_names.begin(), listed->begin(), listed->end());
    }
  }
  if (road.created) {
    finish_created_folder(state, context, policy, road, failed);
    return;
  }
  if (!failed) {
    state.collision = probe_tilde_names(state.tilde_names, road.staging->items, policy);
    if (!state.collision) {
      // An archive extracted into a folder that holds it must not be replaced by its own member.
      if (commit_may_replace_source(context.requested_policy, road.destination_existed)) {
        const auto guarded = run_source_guard(context.archive, context.destination,
                                              road.staging->items, CancellationFlag(),
                                              kGuardUnbounded);
        if (!guarded) {
          state.commit_slot = cleanup_extract_staging(*road.staging)
                                  .value_or(failed_outcome(std::move(guarded.error())));
          return;
        }
      }
      if (auto narrowed = finish_staged_folders(context, road.staging->items); !narrowed) {
        state.commit_slot = cleanup_extract_staging(*road.staging)
                                .value_or(failed_outcome(std::move(narrowed.error())));
        return;
      }
      state.commit_slot = commit_extract_staging(*road.staging, context.destination,
                                                 context.requested_policy,
                                                 road.destination_existed, state.processed.load(),
                                                 context.zone);
      return;
    }
  }
  state.cleanup_failure = cleanup_extract_staging(*road.staging);
}

ExtractOutcome collision_outcome(const std::filesystem::path& destination,
                                 const ExtractionRoad& road, const RunState& state) {
  if (state.cleanup_failure) return *state.cleanup_failure;
  if (!road.destination_existed &&
      item_exists(with_last_name(destination), platform::LinkMode::kNoFollow)) {
    return failed_outcome(destination_not_cleaned_failure());
  }
  return ExtractRetryRenameNew{};
}

// The listed paths holding '~', in listing order; with a selection, only those within it.
std::vector<std::string> tilde_paths(const std::vector<ListingRecord>& entries,
                                     const std::optional<std::vector<std::string>>& selection) {
  const std::vector<std::string> keys = selection_keys(selection);
  std::vector<std::string> kept;
  for (const ListingRecord& entry : entries) {
    if (entry.path.find('~') == std::string::npos) continue;
    if (selection && !within_selection(keys, entry.path)) continue;
    kept.push_back(entry.path);
  }
  return kept;
}

// Whether the '~' names are read by a listing beside the run: for a whole archive under skip (the
// only policy that lists them) extracted into a destination that does not exist yet, where nothing
// reads the listing before 7zz has run (no preflight, no staging). A listing the request keeps
// already is read at once instead.
bool lists_beside_the_run(const EngineExtractRequest& request,
                          const std::optional<std::vector<std::string>>& selection) {
  if (selection || request.policy != ExtractionConflictPolicy::kSkip || request.zone) return false;
  if (item_exists(with_last_name(request.destination), platform::LinkMode::kNoFollow)) return false;
  return request.password ||
         !ListingCache::process().find(request.seven_zip, request.archive, request.encoding);
}

}  // namespace

std::expected<std::shared_ptr<TildeListing>, AppFailure> TildeListing::start(
    const std::string& seven_zip, const std::string& archive,
    const platform::SharedSecret& password, std::optional<std::string_view> encoding) {
  std::shared_ptr<TildeListing> listing(new TildeListing());
  listing->archive_ = archive;
  if (encoding) listing->encoding_ = std::string(*encoding);
  listing->with_password_ = password != nullptr;
  listing->watch_ = ListingCache::watch(seven_zip, archive);
  auto run = SevenZipListingInBackground::start(seven_zip, archive, password, encoding);
  if (!run) return std::unexpected(std::move(run.error()));
  listing->listing_ = std::move(*run);
  return listing;
}

const std::expected<std::vector<std::string>, AppFailure>& TildeListing::names() {
  if (names_) return *names_;
  auto capture = listing_->finish();
  listing_.reset();
  if (!capture) {
    names_ = std::unexpected(std::move(capture.error()));
    return *names_;
  }
  auto output = std::make_shared<const std::string>(std::move(capture->standard_output));
  if (!with_password_) ListingCache::process().keep(watch_, encoding_, output);
  output_ = output;
  // Every name a listing gives comes from its text or from the archive's own name: without a '~'
  // in either there is none to find, and the entries need not be read.
  if (output->find('~') == std::string::npos && archive_.find('~') == std::string::npos) {
    names_ = std::vector<std::string>{};
  } else {
    names_ = tilde_paths(entries_of_listing(archive_, *output), std::nullopt);
  }
  return *names_;
}

std::expected<std::string_view, AppFailure> sevenzip_policy_switch(
    ExtractionConflictPolicy policy) {
  switch (policy) {
    case ExtractionConflictPolicy::kOverwrite:
      return seven_zip::kOverwriteAll;
    case ExtractionConflictPolicy::kSkip:
      return seven_zip::kSkipExisting;
    case ExtractionConflictPolicy::kRenameNew:
      return seven_zip::kRenameNew;
    case ExtractionConflictPolicy::kAsk:
      break;
  }
  return std::unexpected(ask_policy_failure());
}

std::expected<SevenZipArgs, AppFailure> sevenzip_extract_args(std::string_view archive,
                                                               std::string_view output,
                                                               ExtractionConflictPolicy policy) {
  const auto policy_switch = sevenzip_policy_switch(policy);
  if (!policy_switch) return std::unexpected(policy_switch.error());
  return SevenZipArgs{seven_zip::kExtract,
                      std::string(seven_zip::kOutputFolderPrefix) + std::string(output),
                      seven_zip::kConsoleUtf8,
                      *policy_switch,
                      seven_zip::kFullPaths,
                      seven_zip::kEndOfSwitches,
                      archive};
}

namespace {

// The arguments of a whole extraction into `output`, with the working folder they need.
std::expected<SevenZipArgs, AppFailure> sevenzip_output_args(std::string_view archive,
                                                              const std::filesystem::path& output,
                                                              ExtractionConflictPolicy policy) {
  const auto place = sevenzip_output_place(output, archive);
  if (!place) return std::unexpected(place.error());
  auto args = sevenzip_extract_args(place->archive, place->output, policy);
  if (args) args->set_working_folder(place->working_folder);
  return args;
}

}  // namespace

std::expected<SevenZipOutputPlace, AppFailure> sevenzip_output_place(
    const std::filesystem::path& output, std::string_view archive) {
  std::string text = output.string();
  if (text.find('*') == std::string::npos) {
    return SevenZipOutputPlace{std::move(text), {}, std::string(archive)};
  }
  const std::filesystem::path named = with_last_name(output);
  std::string leaf = named.filename().string();
  if (leaf.empty() || leaf.find('*') != std::string::npos) {
    return std::unexpected(unnameable_output_failure());
  }
  std::string folder = named.parent_path().string();
  if (folder.empty()) folder = ".";
  if (archive.starts_with('/')) {
    return SevenZipOutputPlace{std::move(leaf), std::move(folder), std::string(archive)};
  }
  const auto ours = platform::current_folder();
  if (!ours) return std::unexpected(unnameable_output_failure());
  return SevenZipOutputPlace{std::move(leaf), std::move(folder), *ours + "/" + std::string(archive)};
}

std::expected<void, AppFailure> preflight_inspect_and_test(
    const std::string& seven_zip, const std::string& archive,
    const std::filesystem::path& destination, std::optional<std::string_view> password,
    std::optional<std::string_view> encoding) {
  if (!item_exists(destination, platform::LinkMode::kFollow)) return {};
  const auto properties = engine_inspect_archive(seven_zip, archive, password, encoding);
  if (!properties) return std::unexpected(properties.error());
  if (properties->encrypted != Tristate::kTrue) return {};
  observe::ExecutionGuard span = observe::enter_execution(observe::ExecutionPurpose::kValidation);
  observe::record_stage(observe::Stage::kValidationStarted);
  const auto tested = engine_test_archive(seven_zip, archive, password, encoding, {});
  if (!tested) return std::unexpected(tested.error());
  observe::record_stage(observe::Stage::kValidationDone);
  return {};
}

std::expected<TildeEntries, AppFailure> collect_tilde_entries(
    const std::string& seven_zip, const std::string& archive, ExtractionConflictPolicy policy,
    std::optional<std::string_view> password, std::optional<std::string_view> encoding,
    const std::optional<std::vector<std::string>>& selection) {
  if (policy != ExtractionConflictPolicy::kSkip) return TildeEntries{};
  auto entries = list_archive_entries(seven_zip, archive, password, encoding);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> names = tilde_paths(*entries, selection);
  return TildeEntries{std::move(names),
                      std::make_shared<const std::vector<ListingRecord>>(std::move(*entries))};
}

std::optional<ExtractOutcome> cleanup_extract_staging(const StagingArea& area) {
  const auto removed = remove_staging_area_made(area);
  if (removed) return std::nullopt;
  return staging_residue_outcome(area.path, area.identity, removed.error());
}

ExtractOutcome staging_residue_outcome(const std::filesystem::path& path,
                                       const std::optional<FileIdentity>& expected,
                                       AppFailure failure) {
  bool still_owned = false;
  if (expected) {
    const auto identity = path_identity(path);
    still_owned = identity && *identity == *expected;
  }
  return ExtractFailed{std::move(failure), false, {ResidualItem{path, still_owned}}, std::nullopt};
}

ExtractOutcome commit_extract_staging(const StagingArea& area,
                                      const std::filesystem::path& destination,
                                      ExtractionConflictPolicy policy, bool destination_existed,
                                      uint64_t processed_items,
                                      const std::optional<ZoneIdentifierContent>& zone) {
  observe::record_stage(observe::Stage::kCommitStarted);
  CommitOutcome committed =
      commit_staging(area, destination, policy, destination_existed, zone);
  if (committed) {
    observe::record_stage(observe::Stage::kCommitDone);
    return ExtractCompleted{std::move(*committed), false, processed_items, {}};
  }
  const CommitFailure& failure = committed.error();
  std::vector<ResidualItem> residuals = residual_items_of(failure.residuals);
  std::optional<AppFailure> cleanup_message = failure.cleanup_message;
  if (auto cleanup = cleanup_extract_staging(area)) {
    ExtractFailed& cleanup_failure = std::get<ExtractFailed>(*cleanup);
    cleanup_message = cleanup_failure.failure;
    for (ResidualItem& item : cleanup_failure.residual_items) {
      if (std::ranges::find(residuals, item) == residuals.end()) residuals.push_back(item);
    }
  }
  AppFailure message = cleanup_message          ? *cleanup_message
                       : failure.restore_message ? *failure.restore_message
                                                 : failure.cause;
  return ExtractFailed{std::move(message), false, std::move(residuals),
                       commit_details_of(failure)};
}

std::expected<ExtractionRoad, ExtractOutcome> prepare_extraction_road(
    const ExtractionContext& context) {
  ExtractionRoad road;
  road.destination_existed =
      item_exists(with_last_name(context.destination), platform::LinkMode::kNoFollow);
  const bool new_folder = !road.destination_existed && !context.zone;
  auto staging = create_engine_staging(context.destination.string());
  if (!staging) {
    if (new_folder && staging.error().keeps_no_modes) {
      auto made = create_destination_in_place(context.destination);
      if (!made) return std::unexpected(std::move(made.error()));
      if (*made) {
        road.created = std::move(**made);
        return road;
      }
    }
    if (staging.error().created) {
      return std::unexpected(staging_residue_outcome(*staging.error().created, std::nullopt,
                                                     staging.error().failure));
    }
    return std::unexpected(failed_outcome(staging.error().failure));
  }
  road.staging = std::move(*staging);
  if (new_folder) {
    road.created = CreatedDestination{*road.staging->items_identity, road.staging->handed_down};
  }
  return road;
}

ExtractOutcome abandon_extraction_road(const ExtractionRoad& road,
                                       const std::filesystem::path& destination,
                                       ExtractOutcome outcome) {
  if (road.staging) {
    if (auto cleanup = cleanup_extract_staging(*road.staging)) return std::move(*cleanup);
  } else if (road.created) {
    remove_created_destination(destination, road.created->identity);
  }
  return outcome;
}

ExtractOutcome run_prepared_extraction(const ExtractionContext& context,
                                       ExtractionConflictPolicy effective_policy,
                                       const ExtractionRoad& road, SevenZipArgs args) {
  if (context.password) args = insert_password_switch(args, context.password);
  RunState state;
  state.tilde_names = context.tilde_names;
  const ProgressCallback forward = [&](uint8_t percent, uint32_t items) {
    raise_processed(state.processed, items);
    if (context.progress) context.progress(percent, items);
  };
  const ItemCallback collect = [&](std::string_view name) {
    if (name.find('~') != std::string_view::npos) state.tilde_names.emplace_back(name);
  };
  const FinishingStep finishing = [&](bool failed) {
    commit_staged_extraction(state, context, effective_policy, road, failed);
  };
  const auto run =
      run_sevenzip(context.seven_zip, args, {context.destination}, forward, collect, finishing);
  if (!run) {
    const bool cancelled =
        std::get<ExtractFailed>(extract_failed_from(run.error().failure)).cancelled;
    AppFailure message = context.password ? password_failure_message(run.error())
                                          : password_hint_message(run.error());
    ExtractOutcome outcome = ExtractFailed{std::move(message), cancelled, {}, std::nullopt};
    if (state.cleanup_failure) return *state.cleanup_failure;
    outcome = listing_failure_first(context, std::move(outcome));
    if (!state.finished) return abandon_extraction_road(road, context.destination, outcome);
    return outcome;
  }
  if (context.tilde_listing) {
    // The finishing step ran and, when the listing failed, removed what the run wrote.
    if (const auto& listed = context.tilde_listing->names(); !listed) {
      if (state.cleanup_failure) return *state.cleanup_failure;
      return failed_outcome(listed.error());
    }
  }
  if (state.collision) return collision_outcome(context.destination, road, state);
  if (!state.commit_slot) {
    return ExtractCompleted{std::nullopt, true, state.processed.load(), std::move(state.landed)};
  }
  return std::move(*state.commit_slot);
}

ExtractOutcome extract_with_single_retry(
    ExtractionConflictPolicy requested,
    const std::function<ExtractOutcome(ExtractionConflictPolicy)>& run) {
  ExtractOutcome outcome = run(requested);
  if (!std::holds_alternative<ExtractRetryRenameNew>(outcome)) return outcome;
  outcome = run(ExtractionConflictPolicy::kRenameNew);
  if (std::holds_alternative<ExtractRetryRenameNew>(outcome)) {
    return failed_outcome(retry_collided_failure());
  }
  return outcome;
}

ExtractOutcome extract_with_tilde_guard(const EngineExtractRequest& request,
                                        const std::optional<std::vector<std::string>>& selection,
                                        const SevenZipExtractionRun& run) {
  ExtractionContext context{
      request.seven_zip,
      request.archive,
      request.destination,
      request.policy,
      {},
      password_secret(request.password),
      request.encoding ? std::optional<std::string>(*request.encoding) : std::nullopt,
      request.progress,
      request.zone,
      nullptr,
      selection,
      nullptr};
  if (lists_beside_the_run(request, selection)) {
    auto listing = TildeListing::start(context.seven_zip, context.archive, context.password,
                                       request.encoding);
    if (!listing) return failed_outcome(std::move(listing.error()));
    context.tilde_listing = std::move(*listing);
  } else {
    auto tilde = collect_tilde_entries(request.seven_zip, request.archive, request.policy,
                                       request.password, request.encoding, selection);
    if (!tilde) return failed_outcome(std::move(tilde.error()));
    context.tilde_names = std::move(tilde->names);
    context.listed_entries = std::move(tilde->listed);
  }
  return extract_with_single_retry(
      request.policy, [&](ExtractionConflictPolicy effective) { return run(context, effective); });
}

ExtractOutcome sevenzip_extract(const ExtractionContext& context,
                                ExtractionConflictPolicy effective_policy) {
  // A destination 7zz could not be told about is refused before anything is made.
  if (auto named = sevenzip_output_place(context.destination, context.archive); !named) {
    return listing_failure_first(context, failed_outcome(std::move(named.error())));
  }
  auto road = prepare_extraction_road(context);
  if (!road) return listing_failure_first(context, std::move(road.error()));
  auto args = sevenzip_output_args(context.archive, road->output(context.destination),
                                   effective_policy);
  if (args) args = apply_charset_switch(*args, context.encoding);
  if (args && road->destination_existed) {
    const auto checked = preflight_inspect_and_test(
        context.seven_zip, context.archive, context.destination,
        context.password ? std::optional<std::string_view>(context.password->text()) : std::nullopt,
        context.encoding);
    if (!checked) args = std::unexpected(checked.error());
  }
  if (!args) {
    return abandon_extraction_road(*road, context.destination,
                                   listing_failure_first(context, failed_outcome(args.error())));
  }
  return run_prepared_extraction(context, effective_policy, *road, std::move(*args));
}

ExtractOutcome engine_extract(const EngineExtractRequest& request) {
  switch (sniff_engine_kind(request.archive)) {
    case EngineKind::kUnar:
      return unar_extract({.unar = engine_path_beside(request.seven_zip, platform::kEngineUnarName),
                           .archive = request.archive,
                           .destination = request.destination,
                           .policy = request.policy,
                           .password = password_secret(request.password),
                           .progress = request.progress,
                           .zone = request.zone,
                           .options = {}});
    case EngineKind::kNative:
      return native_extract(request.archive, request.destination, request.policy,
                            request.progress, request.zone);
    case EngineKind::kSevenZip:
      break;
  }
  if (request.policy == ExtractionConflictPolicy::kAsk) {
    return failed_outcome(ask_policy_failure());
  }
  return extract_with_tilde_guard(request, std::nullopt, sevenzip_extract);
}

}  // namespace orvanta
