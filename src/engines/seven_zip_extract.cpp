/*
 * Extracts an archive through the engine that the router picks. For 7zz, each run goes through a
 * staged or in-place road with a guard against names holding '~'. engine_extract sends 7zz
 * archives to extract_with_tilde_guard, which gathers the listed '~' names either before the run
 * or through a TildeListing that runs beside it. It then calls sevenzip_extract once and, when a
 * '~' name reached an item of another name, once more under rename-new. sevenzip_extract checks
 * the output place, prepares the ExtractionRoad (a private staging folder, or a new destination
 * filled in place), builds the 7zz arguments and hands them to run_prepared_extraction. There a
 * RunState is shared by the progress and item callbacks and by the finishing step, which commits
 * the staged items or removes what the run made; the outcome is read from that state after
 * run_sevenzip returns.
 */
#include "engines/seven_zip_extract.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ranges>
#include <utility>

#include "core/app_error.h"
#include "codecs/native_runners.h"
#include "codecs/source_guard.h"
#include "engines/engine_entries.h"
#include "engines/engine_router.h"
#include "engines/listing_cache.h"
#include "engines/seven_zip_interface.h"
#include "engines/seven_zip_new_folder.h"
#include "engines/seven_zip_output.h"
#include "engines/seven_zip_self_links.h"
#include "engines/unar_runner.h"
#include "observe/execution_stack.h"
#include "platform/child_process.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/path_state.h"
#include "safefs/file_primitives.h"
#include "safefs/entry_names.h"
#include "safefs/name_alias.h"
#include "safefs/staging_cleanup.h"
#include "safefs/staging_commit.h"
#include "safefs/staging_scan.h"
#include "safefs/text_units.h"

namespace orvanta {

// The destination without a trailing separator, so that it has a last name.
std::filesystem::path with_last_name(const std::filesystem::path& destination) {
  // Strips trailing empty names until a name remains or the root is reached: "/a/b/" gives "/a/b",
  // "out/" gives "out", and "/" stays "/".
  std::filesystem::path path = destination;
  while (!path.has_filename() && path.has_parent_path() && path != path.root_path()) {
    path = path.parent_path();
  }
  return path;
}

namespace {

bool item_exists(const std::filesystem::path& path, platform::LinkMode mode) {
  // Existence means only that item_state can give a state at all, under the link mode the caller
  // chooses.
  return platform::item_state(path.string(), mode).has_value();
}

ExtractOutcome failed_outcome(AppFailure failure) { return extract_failed_from(std::move(failure)); }

// The refusal of an output folder that 7zz cannot be told about.
AppFailure unnameable_output_failure() {
  return AppFailure{AppErrorCode::ERR_DEST_UNSAFE, std::string(kPathUncheckableText)};
}

bool is_cancellation(const AppFailure& failure) {
  // Only a tagged ERR_CANCELLED counts; an untagged failure with the same code is not taken as the
  // task's cancellation.
  return failure.shows_tag && failure.code == AppErrorCode::ERR_CANCELLED;
}

// A failure of a run that ended before 7zz or its finishing step did: a listing beside it that
// failed by itself comes first, as it would have when it ran before the run. What names items
// left behind stays.
ExtractOutcome listing_failure_first(const ExtractionContext& context, ExtractOutcome outcome) {
  if (!context.tilde_listing) return outcome;
  // names() waits for the listing beside the run to end, so this blocks until it has. A listing
  // that succeeded, or was itself cancelled, leaves the run's own failure in place.
  const auto& listed = context.tilde_listing->names();
  if (listed || is_cancellation(listed.error())) return outcome;
  // A failure that names residual items keeps them in view rather than being replaced by the
  // listing's error, which names none.
  if (const auto* failure = std::get_if<ExtractFailed>(&outcome);
      failure != nullptr && !failure->residual_items.empty()) {
    return outcome;
  }
  return failed_outcome(listed.error());
}

// Everything one 7zz run shares with its callbacks and its finishing step (all on this thread).
struct RunState {
  // The '~' names to probe once the run ends: those listed before the run, then those 7zz reports
  // while it runs, with a listing beside the run putting its names in front during the finishing
  // step.
  std::vector<std::string> tilde_names;
  // The highest item count reported by progress; it only rises (raise_processed) and is handed to
  // the commit or the new folder's finishing step.
  std::atomic<uint64_t> processed{0};
  std::optional<ExtractOutcome> commit_slot;  // none: not run
  // Set when removing the private folder or the made destination failed; its residual items are
  // added to whatever failure is returned.
  std::optional<ExtractOutcome> cleanup_failure;
  // The private folder's name no longer led to the folder made once a failed run ended.
  std::optional<AppFailure> swapped;
  // A '~' name reached an item of another name; the run's outcome then comes from
  // collision_outcome, and commit_slot stays empty.
  bool collision = false;
  // The finishing step ran; when it did not, a failed run abandons the road itself.
  bool finished = false;
};

void raise_processed(std::atomic<uint64_t>& processed, uint64_t count) {
  // Keeps the maximum: compare_exchange_weak reloads `current` when it fails, and the loop stops
  // once `count` is no longer above it. With 5 stored, a report of 3 leaves 5 and a report of 8
  // stores 8.
  uint64_t current = processed.load();
  while (count > current && !processed.compare_exchange_weak(current, count)) {
  }
}

// True when a '~' name reaches an item under `root` whose own name differs; under rename-new a
// collision only raises the operation's effect level.
bool probe_tilde_names(const std::vector<std::string>& names, const std::filesystem::path& root,
                       ExtractionConflictPolicy policy) {
  // One alias cache is shared across the probes of this root. Every policy but rename-new stops at
  // the first hit; rename-new notes one effect per hit and never reports a collision.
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
  // Backslashes become '/', trailing '/' are dropped, and the text is lower-cased in full:
  // "Docs\Sub/" becomes "docs/sub".
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text_units::full_lower(text);
}

}  // namespace

// No selection gives no keys, and within_selection then matches nothing; the callers test the
// selection itself before asking.
std::vector<std::string> selection_keys(const std::optional<std::vector<std::string>>& selection) {
  std::vector<std::string> keys;
  if (selection) {
    for (const std::string& name : *selection) keys.push_back(selection_key(name));
  }
  return keys;
}

bool within_selection(const std::vector<std::string>& keys, std::string_view path) {
  const std::string key = selection_key(path);
  // A path is within a selection when its key equals a selected key or continues it after a '/':
  // the key "docs" takes "Docs/a.txt" and "docs", but not "docs2/a".
  return std::ranges::any_of(keys, [&](const std::string& wanted) {
    return key == wanted ||
           (key.size() > wanted.size() && key.starts_with(wanted) && key[wanted.size()] == '/');
  });
}

std::expected<std::shared_ptr<const std::vector<ListingRecord>>, AppFailure> entries_after_the_run(
    const ExtractionContext& context, bool always) {
  // The sources are tried in order: entries listed before the run, then the text of the listing
  // that ran beside it (only when that listing succeeded), else a fresh 7zz listing with the same
  // password and encoding.
  if (context.listed_entries) return context.listed_entries;
  if (context.tilde_listing && context.tilde_listing->output()) {
    const std::string& output = *context.tilde_listing->output();
    // Unless `always` is set, nullptr means nothing in that text calls for the entries (no folder
    // narrowing, no listed root, no anti-items), and the caller skips the work.
    if (!always && !listing_may_narrow_folders(output) && !listing_may_list_its_root(output) &&
        !listing_may_hold_anti_items(output)) {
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

std::expected<void, AppFailure> narrow_to_listed_modes(const ExtractionContext& context,
                                                       const std::vector<ListingRecord>& entries,
                                                       const std::filesystem::path& root) {
  // Without a selection every listed entry goes to the narrowing; with one, only folder entries
  // within it, so folders outside the selection keep their modes.
  if (!context.selection) return narrow_listed_folder_modes(root, entries, kOwnerWrite);
  const std::vector<std::string> keys = selection_keys(context.selection);
  std::vector<ListingRecord> selected;
  for (const ListingRecord& entry : entries) {
    if (entry.is_dir && within_selection(keys, entry.path)) selected.push_back(entry);
  }
  return narrow_listed_folder_modes(root, selected, kOwnerWrite);
}

namespace {

// The staged road's use of the entries once 7zz has ended: the staged folders get the owner write
// bit their entries list.
std::expected<void, AppFailure> finish_staged_folders(const ExtractionContext& context,
                                                      const std::filesystem::path& items) {
  const auto entries = entries_after_the_run(context);
  // A listing error fails the commit; a null entry list means that no folder needs narrowing.
  if (!entries) return std::unexpected(entries.error());
  if (!*entries) return {};
  return narrow_to_listed_modes(context, **entries, items);
}

// The finishing step of a run that filled a new folder. A failed run or a '~' collision removes
// what the run made.
void finish_created_folder(RunState& state, const ExtractionContext& context,
                           ExtractionConflictPolicy policy, const ExtractionRoad& road,
                           bool failed) {
  if (!failed) {
    // A run that succeeded is probed for '~' collisions under the new folder's root. Without a
    // collision it is finished by finish_new_folder_run with the highest item count.
    state.collision = probe_tilde_names(state.tilde_names,
                                        new_folder_root(road, context.destination), policy);
    if (!state.collision) {
      state.commit_slot = finish_new_folder_run(context, road, state.processed.load());
      return;
    }
  }
  // A failed or colliding run is undone: the private folder is cleaned up, or the folder made in
  // place is removed by its recorded identity.
  if (road.staging) {
    state.cleanup_failure = cleanup_extract_staging(*road.staging);
  } else {
    remove_created_destination(context.destination, road.created->identity);
  }
}

void commit_staged_extraction(RunState& state, const ExtractionContext& context,
                              ExtractionConflictPolicy policy, const ExtractionRoad& road,
                              bool failed) {
  // Marked first so that a failed run_sevenzip knows the road was already dealt with here and does
  // not abandon it a second time.
  state.finished = true;
  if (context.tilde_listing) {
    // The listing beside the run ends first; its failure fails the run.
    const auto& listed = context.tilde_listing->names();
    if (!listed) {
      failed = true;
    } else if (!failed) {
      // Listed names go in front of those 7zz reported while it ran.
      state.tilde_names.insert(state.tilde_names.begin(), listed->begin(), listed->end());
    }
  }
  // 7zz may have written through whatever took the private folder's place: a failed run says so
  // before it says how 7zz failed.
  if (failed && road.staging) {
    // Only ERR_DEST_UNSAFE from reopening the staged items is kept; other errors there leave the
    // run's own failure to speak.
    if (auto proved = open_staged_items(*road.staging);
        !proved && proved.error().code == AppErrorCode::ERR_DEST_UNSAFE) {
      state.swapped = std::move(proved.error());
    }
  }
  // The road either made the destination or holds a private folder, so road.staging is set on
  // every path past this return.
  if (road.created) {
    finish_created_folder(state, context, policy, road, failed);
    return;
  }
  if (!failed) {
    // The program's own steps reach the items through the private folder's descriptor; 7zz alone
    // was told their folder by name.
    const std::filesystem::path items = road.staging->items_reach();
    state.collision = probe_tilde_names(state.tilde_names, items, policy);
    if (!state.collision) {
      // An archive extracted into a folder that holds it must not be replaced by its own member.
      if (commit_may_replace_source(context.requested_policy, road.destination_existed)) {
        // The source guard runs unbounded and with a fresh cancellation flag. Its failure cleans
        // the staging and becomes the outcome.
        const auto guarded = run_source_guard(context.archive, context.destination, items,
                                              CancellationFlag(), kGuardUnbounded);
        if (!guarded) {
          state.commit_slot =
              failed_and_cleaned(*road.staging, failed_outcome(std::move(guarded.error())));
          return;
        }
      }
      // Staged folders get their listed owner-write modes before the commit moves them; a
      // narrowing that fails is cleaned up and never reaches the destination.
      if (auto narrowed = finish_staged_folders(context, items); !narrowed) {
        state.commit_slot =
            failed_and_cleaned(*road.staging, failed_outcome(std::move(narrowed.error())));
        return;
      }
      // The commit's own outcome, success or failure with residuals, is what the run returns.
      state.commit_slot = commit_extract_staging(*road.staging, context.destination,
                                                 context.requested_policy,
                                                 road.destination_existed, state.processed.load(),
                                                 context.zone);
      return;
    }
  }
  // Reached by a failed run or by a '~' collision: the staged items are discarded and commit_slot
  // stays empty.
  state.cleanup_failure = cleanup_extract_staging(*road.staging);
}

ExtractOutcome collision_outcome(const std::filesystem::path& destination,
                                 const ExtractionRoad& road, const RunState& state) {
  // A clean-up that failed is the outcome. A destination that did not exist before but does now
  // was not cleaned away and fails the request; otherwise the caller is asked to run once more
  // under rename-new.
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
    // Anti-items and paths without '~' are skipped, and with a selection so are paths outside it;
    // with no selection every other '~' path is kept.
    if (entry.is_anti || entry.path.find('~') == std::string::npos) continue;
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
  // A selection, a policy other than skip, a zone identifier to write, or a destination that
  // already exists each rules out the listing beside the run.
  if (selection || request.policy != ExtractionConflictPolicy::kSkip || request.zone) return false;
  if (item_exists(with_last_name(request.destination), platform::LinkMode::kNoFollow)) return false;
  // With a password the listing always runs beside the run. Without one, it does so only when the
  // process's listing cache holds nothing for this program, archive and encoding.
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
  // The watch is taken before the background run starts and is handed to ListingCache::keep when
  // the names are first read.
  listing->watch_ = ListingCache::watch(seven_zip, archive);
  auto run = SevenZipListingInBackground::start(seven_zip, archive, password, encoding);
  // A listing that cannot start fails the extraction before any folder is made.
  if (!run) return std::unexpected(std::move(run.error()));
  listing->listing_ = std::move(*run);
  return listing;
}

const std::expected<std::vector<std::string>, AppFailure>& TildeListing::names() {
  // Computed once: the first call waits for the background 7zz listing to finish and releases it,
  // and later calls return the same stored value, error included.
  if (names_) return *names_;
  auto capture = listing_->finish();
  listing_.reset();
  if (!capture) {
    names_ = std::unexpected(std::move(capture.error()));
    return *names_;
  }
  auto output = std::make_shared<const std::string>(std::move(capture->standard_output));
  // The output is stored for entries_after_the_run and, only for a listing run without a password,
  // in the process's listing cache.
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
  // kAsk has no 7zz switch and is refused with ask_policy_failure; each other policy maps to
  // exactly one switch.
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
  // The order is: extract command, output switch with the output text appended, console UTF-8,
  // policy switch, full paths, end of switches, then the archive.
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
  // The working folder is empty unless the output path held a '*'; it is set on the arguments only
  // when they were built.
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
  // A path without '*' goes to 7zz as it is, with no working folder and the archive as given.
  if (text.find('*') == std::string::npos) {
    return SevenZipOutputPlace{std::move(text), {}, std::string(archive)};
  }
  // With a '*', only the last name is passed as output and its parent becomes the working folder:
  // "/tmp/a*b/out" gives output "out" in "/tmp/a*b". A last name that is empty or holds '*' itself
  // cannot be passed this way and is refused.
  const std::filesystem::path named = with_last_name(output);
  std::string leaf = named.filename().string();
  if (leaf.empty() || leaf.find('*') != std::string::npos) {
    return std::unexpected(unnameable_output_failure());
  }
  std::string folder = named.parent_path().string();
  if (folder.empty()) folder = ".";
  // Because 7zz then runs in another folder, a relative archive path is made absolute against the
  // current folder; when that folder cannot be read, the output is refused.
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
  // Nothing is checked when the destination does not exist (links followed). For an existing one,
  // the archive is inspected and, only when it is known to be encrypted, tested in full inside a
  // validation span before 7zz writes anything there.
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
  // Only skip collects names here; other policies get no names and no entries, and
  // entries_after_the_run lists later if it must.
  if (policy != ExtractionConflictPolicy::kSkip) return TildeEntries{};
  auto entries = list_archive_entries(seven_zip, archive, password, encoding);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> names = tilde_paths(*entries, selection);
  // The full entry list is kept beside the names so that the finishing step can reuse it without
  // listing again.
  return TildeEntries{std::move(names),
                      std::make_shared<const std::vector<ListingRecord>>(std::move(*entries))};
}

std::optional<ExtractOutcome> cleanup_extract_staging(const StagingArea& area) {
  const auto removed = remove_staging_area_made(area);
  // Nothing left behind means there is no outcome to report.
  if (removed) return std::nullopt;
  // A private folder renamed by someone else was emptied where it stands: the swap is the
  // failure, and the folder is named where its descriptor shows it, never by the name it was made
  // under, which may lead to anything now.
  if (removed.error().code == AppErrorCode::ERR_DEST_UNSAFE) {
    ExtractOutcome outcome = failed_outcome(removed.error());
    // When the folder's present place cannot be found, the failure names no residual item.
    if (auto now = staging_folder_moved_to(area)) {
      std::get<ExtractFailed>(outcome).residual_items.push_back(ResidualItem{*now, true});
    }
    return outcome;
  }
  // Any other failure names the staging folder where it now stands, marks it as still owned only
  // if its identity still matches, and flags the failure as one of clean-up.
  ExtractOutcome outcome =
      staging_residue_outcome(staging_folder_now(area), area.identity, removed.error());
  std::get<ExtractFailed>(outcome).failed_at_cleanup = true;
  return outcome;
}

void add_residuals_of(ExtractOutcome& outcome, const ExtractOutcome& cleanup) {
  // Residuals move only from one failure into another; a success or a retry on either side leaves
  // the outcome untouched.
  auto* failed = std::get_if<ExtractFailed>(&outcome);
  const auto* left = std::get_if<ExtractFailed>(&cleanup);
  if (failed == nullptr || left == nullptr) return;
  for (const ResidualItem& item : left->residual_items) {
    push_residual_item(failed->residual_items, item);
  }
}

ExtractOutcome failed_and_cleaned(const StagingArea& area, ExtractOutcome outcome) {
  auto cleanup = cleanup_extract_staging(area);
  // A clean-up that succeeded keeps the outcome. When the outcome was not a failure, the
  // clean-up's failure replaces it; otherwise the clean-up's residuals are added to the existing
  // failure.
  if (!cleanup) return outcome;
  if (!std::holds_alternative<ExtractFailed>(outcome)) return std::move(*cleanup);
  add_residuals_of(outcome, *cleanup);
  return outcome;
}

ExtractOutcome staging_residue_outcome(const std::filesystem::path& path,
                                       const std::optional<FileIdentity>& expected,
                                       AppFailure failure) {
  // An item counts as still owned only when an identity was expected and the path's current
  // identity equals it. With none expected, or with an identity that cannot be read, it is
  // reported as not owned.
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
    // Success carries the commit's result and the item count reported during the run.
    return ExtractCompleted{std::move(*committed), false, processed_items, {}};
  }
  const CommitFailure& failure = committed.error();
  // Residuals of the failed commit come first, then whatever the staging clean-up left.
  std::vector<ResidualItem> residuals = residual_items_of(failure.residuals);
  if (auto cleanup = cleanup_extract_staging(area)) {
    for (ResidualItem& item : std::get<ExtractFailed>(*cleanup).residual_items) {
      push_residual_item(residuals, item);
    }
  }
  // The commit's own failure comes first (the rollback's, else its cause: the clean-up's, where
  // that alone failed); what a clean-up left is named after it.
  AppFailure message = failure.restore_message ? *failure.restore_message : failure.cause;
  ExtractFailed failed{std::move(message), false, std::move(residuals),
                       commit_details_of(failure)};
  // The failure counts as one of clean-up only when no rollback message exists and the commit
  // failed at its clean-up.
  failed.failed_at_cleanup = !failure.restore_message && failure.at_cleanup;
  return failed;
}

std::expected<ExtractionRoad, ExtractOutcome> prepare_extraction_road(
    const ExtractionContext& context) {
  ExtractionRoad road;
  road.destination_existed =
      item_exists(with_last_name(context.destination), platform::LinkMode::kNoFollow);
  // A new folder is made only when the destination is absent and no zone identifier is to be
  // written; with a zone, even an absent destination goes through the ordinary commit.
  const bool new_folder = !road.destination_existed && !context.zone;
  auto staging = create_engine_staging(context.destination.string());
  if (!staging) {
    // On a volume that keeps no modes 7zz fills the new folder in place, once the private folder
    // it could not use is gone: one left is named below, and the run goes no further.
    if (new_folder && staging.error().keeps_no_modes && !staging.error().created) {
      // This happens only when nothing of the private folder was made. create_destination_in_place
      // may fail, and its error is then the outcome, or it may make nothing, and the staging
      // failure below is then reported.
      auto made = create_destination_in_place(context.destination);
      if (!made) return std::unexpected(std::move(made.error()));
      if (*made) {
        road.created = std::move(**made);
        return road;
      }
    }
    if (staging.error().created) {
      // A private folder that was made but could not be used is reported as a residue with no
      // identity to check, so it is not marked as owned.
      return std::unexpected(staging_residue_outcome(*staging.error().created, std::nullopt,
                                                     staging.error().failure));
    }
    return std::unexpected(failed_outcome(staging.error().failure));
  }
  road.staging = std::move(*staging);
  settle_items_reach(*road.staging);
  if (new_folder) {
    // A new destination is still filled through the private folder; its items' identity and
    // handed_down are recorded as the created destination.
    road.created = CreatedDestination{*road.staging->items_identity, road.staging->handed_down};
  }
  return road;
}

ExtractOutcome abandon_extraction_road(const ExtractionRoad& road,
                                       const std::filesystem::path& destination,
                                       ExtractOutcome outcome) {
  // Staging comes first, and its clean-up failure is merged into the outcome. A folder made in
  // place is removed by identity, and the outcome stands as given.
  if (road.staging) {
    return failed_and_cleaned(*road.staging, std::move(outcome));
  } else if (road.created) {
    remove_created_destination(destination, road.created->identity);
  }
  return outcome;
}

ExtractOutcome run_prepared_extraction(const ExtractionContext& context,
                                       ExtractionConflictPolicy effective_policy,
                                       const ExtractionRoad& road, SevenZipArgs args) {
  // The password switch is added only after the arguments were checked. A staging holder, when one
  // exists, is passed to 7zz as the inherited folder.
  if (context.password) args = insert_password_switch(args, context.password);
  if (road.staging) {
    if (auto holder = items_holder_of(*road.staging)) args.set_inherited_folder(std::move(*holder));
  }
  RunState state;
  state.tilde_names = context.tilde_names;
  const ProgressCallback forward = [&](uint8_t percent, uint32_t items) {
    // Progress raises the shared item count before forwarding, so the commit reports the highest
    // count 7zz gave.
    raise_processed(state.processed, items);
    if (context.progress) context.progress(percent, items);
  };
  const ItemCallback collect = [&](std::string_view name) {
    // Each item name that 7zz reports with a '~' joins the names the finishing step probes.
    if (name.find('~') != std::string_view::npos) state.tilde_names.emplace_back(name);
  };
  const FinishingStep finishing = [&](bool failed) {
    // run_sevenzip calls this with whether 7zz failed; the RunState it fills is read once the run
    // returns.
    commit_staged_extraction(state, context, effective_policy, road, failed);
  };
  const auto run =
      run_sevenzip(context.seven_zip, args, {context.destination}, forward, collect, finishing);
  if (!run) {
    // Cancellation comes from the run's failure as extract_failed_from classifies it. The message
    // is the password-specific one when a password was given, else a password hint.
    const bool cancelled =
        std::get<ExtractFailed>(extract_failed_from(run.error().failure)).cancelled;
    AppFailure message = context.password ? password_failure_message(run.error())
                                          : password_hint_message(run.error());
    ExtractOutcome outcome = ExtractFailed{std::move(message), cancelled, {}, std::nullopt};
    // A swapped private folder outranks every other failure; otherwise a listing that failed by
    // itself may take the run's place.
    if (state.swapped) {
      outcome = failed_outcome(std::move(*state.swapped));
    } else {
      outcome = listing_failure_first(context, std::move(outcome));
    }
    // How the run failed comes first; what its clean-up left is named after it.
    if (state.cleanup_failure) add_residuals_of(outcome, *state.cleanup_failure);
    // When the finishing step never ran, the road is still in place and is abandoned here; when it
    // did run, it has already cleaned up.
    if (!state.finished) return abandon_extraction_road(road, context.destination, outcome);
    return outcome;
  }
  if (context.tilde_listing) {
    // The finishing step ran and, when the listing failed, removed what the run wrote.
    if (const auto& listed = context.tilde_listing->names(); !listed) {
      // The listing's error is the outcome, carrying any residual items that the clean-up left.
      ExtractOutcome outcome = failed_outcome(listed.error());
      if (state.cleanup_failure) add_residuals_of(outcome, *state.cleanup_failure);
      return outcome;
    }
  }
  // A collision outranks the commit, since commit_slot is empty in that case.
  if (state.collision) return collision_outcome(context.destination, road, state);
  // A run that ended well was finished: the commit, or the new folder's finishing step.
  if (!state.commit_slot) throw InternalFault("an extraction that ended well was not finished");
  return std::move(*state.commit_slot);
}

ExtractOutcome extract_with_single_retry(
    ExtractionConflictPolicy requested,
    const std::function<ExtractOutcome(ExtractionConflictPolicy)>& run) {
  // At most two runs: the requested policy first, then rename-new only when the first run asked
  // for a retry. A second retry request becomes retry_collided_failure.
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
  // Both possible runs share this context. A listing beside the first run, whose names are stored
  // after the first read, serves the retry too, and names collected up front are copied into each
  // run's state.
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
    // Names collected here are empty unless the policy is skip; the listed entries are then reused
    // after the run.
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
  // Once the road exists, every failure abandons it, so the private folder or the new destination
  // is removed with the failure.
  auto road = prepare_extraction_road(context);
  if (!road) return listing_failure_first(context, std::move(road.error()));
  // A tar copy made for this run replaces the archive as 7zz's operand; the preflight below still
  // reads the original archive.
  auto copy = tar_copy_for_run(context, effective_policy, *road);
  if (!copy) {
    return abandon_extraction_road(*road, context.destination,
                                   listing_failure_first(context, failed_outcome(copy.error())));
  }
  auto args = sevenzip_output_args(*copy ? (*copy)->operand() : context.archive,
                                   road->output(context.destination), effective_policy);
  if (args) args = apply_charset_switch(*args, context.encoding);
  // The encrypted-archive test runs only for a destination that existed before the run, and only
  // once the arguments were built.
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
  // The archive's kind decides the engine. unar is looked up beside the 7zz program under its
  // platform name and given no options, and native extraction is given no password.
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
  // Only the 7zz road refuses kAsk here, before any listing or folder is made.
  if (request.policy == ExtractionConflictPolicy::kAsk) {
    return failed_outcome(ask_policy_failure());
  }
  // A whole extraction: no selection, with sevenzip_extract as the run.
  return extract_with_tilde_guard(request, std::nullopt, sevenzip_extract);
}

}  // namespace orvanta
