#include "engines/unar_runner.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "codecs/source_guard.h"
#include "engines/child_process.h"
#include "engines/engine_router.h"
#include "observe/execution_stack.h"
#include "platform/child_process.h"
#include "platform/fs.h"
#include "platform/path_state.h"
#include "platform/utf8.h"
#include "safefs/name_alias.h"
#include "safefs/staging_cleanup.h"
#include "safefs/staging_commit.h"

namespace orvanta {

namespace {

constexpr std::string_view kTestOutputName = "orvanta-test-output";

// Whether the private folder of the run is gone (remove_staging_area_made): removed now or before,
// or emptied where it stands under another name now, which an item swapped in under its name never
// makes the run touch (the run's own check of the folder names such a swap).
bool remove_private_folder(const StagingArea& area) {
  const auto removed = remove_staging_area_made(area);
  return removed || removed.error().code == AppErrorCode::ERR_DEST_UNSAFE;
}

// Once unar has ended: nothing when the private folder it was handed is still the one made, else
// why not. In a shared folder without the sticky bit anyone who may write there may rename it and
// put another under its name: unar then fails on a file it was writing, which would read as a
// damaged archive, or writes on into whatever holds the name.
std::optional<AppFailure> private_folder_changed(const StagingArea& area) {
  auto items = open_staged_items(area);
  if (items) return std::nullopt;
  return std::move(items.error());
}

// Names in a failed `outcome` the private folder of `area` where someone renamed it (it was
// emptied there), as the descriptor held since its making shows it; never what holds its name.
void name_moved_private_folder(const StagingArea& area, ExtractOutcome& outcome) {
  auto* failed = std::get_if<ExtractFailed>(&outcome);
  if (failed == nullptr || !area.hold) return;
  const auto held = platform::stat_fd(area.hold->folder.get());
  const auto named = staging_name_holds_folder(area);
  if (!held || held->links == 0 || !named || *named) return;
  if (auto now = staging_folder_moved_to(area)) {
    push_residual_item(failed->residual_items, ResidualItem{*now, true});
  }
}

// A failure after the private folder was made: the folder goes, or the failure becomes
// kTempCleanupFailed.
UnarFailure with_private_folder_removed(const StagingArea& area, UnarFailure failure) {
  return remove_private_folder(area) ? failure : UnarFailure::kTempCleanupFailed;
}

// Removes the private folder of an extraction that committed nothing; the folder it could not
// remove, where its descriptor shows it standing (one someone renamed is emptied there, and
// name_moved_private_folder names it). Never the name it was made under, which may hold anything.
std::optional<ResidualItem> private_folder_left(const StagingArea& area) {
  if (remove_private_folder(area)) return std::nullopt;
  const std::optional<std::filesystem::path> now = staging_folder_moved_to(area);
  if (!now) return std::nullopt;
  const auto identity = path_identity(*now);
  return ResidualItem{*now, identity && area.identity && *identity == *area.identity};
}

// The common start of a run: the engine span (opened into `engine_span`, which the caller keeps
// open until the run is finished) with its metadata, the reservation, the child.
// One unar run to start: its program, the archive (for the span's label and the time limit), its
// arguments (wiped once the child has them), the paths it reserves, its progress and options.
struct UnarRunStart {
  const std::filesystem::path& unar;
  const std::filesystem::path& archive;
  std::vector<std::string>& arguments;
  std::vector<std::filesystem::path> paths_to_reserve;
  const ProgressCallback& progress;
  const UnarRunOptions& options;
  // The private folder unar writes into: by its path where nobody else may rename along it, else
  // through the folder that holds `items`, which it inherits (items_through_inherited).
  const StagingArea& area;
};

std::expected<UnarChildRun, UnarFailure> start_unar_run(observe::ExecutionGuard& engine_span,
                                                        UnarRunStart start) {
  const std::filesystem::path& archive = start.archive;
  std::vector<std::string>& arguments = start.arguments;
  const std::chrono::milliseconds limit =
      start.options.time_limit.value_or(unar_time_limit(archive));
  const std::optional<std::string> label = archive_extension(archive);
  engine_span = observe::enter_execution(observe::ExecutionPurpose::kEngine);
  observe::record_engine_selected(observe::TimingEngineKind::kUnar,
                                  label ? std::optional<std::string_view>(*label) : std::nullopt,
                                  std::nullopt);
  auto guard = acquire_unar_reservation(std::move(start.paths_to_reserve));
  if (!guard) {
    wipe_arguments(arguments);
    return std::unexpected(guard.error());
  }
  const std::optional<InheritedFolder> holder = items_holder_of(start.area);
  auto child = run_unar_family_child(std::move(*guard), start.unar, arguments, limit, &start.progress,
                                     holder ? holder->fd : -1);
  wipe_arguments(arguments);
  return child;
}

// Whether unar can be handed an output folder below `path`. It ends with an exception on an
// argument that is not UTF-8 text (a folder name in Shift-JIS bytes), which would read as a
// damaged archive, and it reads '\\' in its output folder as a folder separator, which would make
// it write into another tree (its archive operand it reads as it is).
bool unar_takes_output_below(const std::filesystem::path& path) {
  const std::string text = path.string();
  return platform::is_valid_utf8(text) && text.find('\\') == std::string::npos;
}

AppFailure output_not_taken_failure() {
  return AppFailure{AppErrorCode::ERR_DEST_UNSAFE, std::string(kPathUncheckableText)};
}

// Paths lsar and unar cannot take are refused before either starts and before anything is
// written: an archive that is not UTF-8 as unreadable, a destination unar could not be handed as
// unsafe (its private folder lies in the destination or beside it, below the same folders).
std::optional<ExtractOutcome> refuse_paths_unar_cannot_take(const UnarExtractRequest& request) {
  if (!platform::is_valid_utf8(request.archive.string())) {
    return ExtractFailed{unar_failure_message(UnarFailure::kUnreadable), false, {}, std::nullopt};
  }
  if (!unar_takes_output_below(request.destination)) {
    return ExtractFailed{output_not_taken_failure(), false, {}, std::nullopt};
  }
  return std::nullopt;
}

// The listing every extraction starts with: the records of lsar's document.
std::expected<std::vector<ListingRecord>, ExtractOutcome> list_for_extraction(
    const std::filesystem::path& unar, const std::filesystem::path& archive,
    const platform::SharedSecret& password, const UnarRunOptions& options) {
  auto document = run_lsar(lsar_path_beside(unar), archive, password, options);
  if (!document) {
    const bool cancelled = is_unar_cancelled_message(document.error());
    return std::unexpected(ExtractFailed{std::move(document.error()), cancelled, {}, std::nullopt});
  }
  auto records = lsar_records(*document);
  if (!records) {
    return std::unexpected(ExtractFailed{unar_failure_message(records.error()), false, {}, std::nullopt});
  }
  return std::move(*records);
}

std::vector<std::string> paths_of(const std::vector<ListingRecord>& records) {
  std::vector<std::string> paths;
  paths.reserve(records.size());
  for (const ListingRecord& record : records) paths.push_back(record.path);
  return paths;
}

// The extraction run once the listing is known: staging folder, unar, finishing step, commit.
ExtractOutcome extract_through_staging(const UnarExtractRequest& request,
                                       const std::vector<std::string>& index_texts,
                                       std::vector<std::string> probe_names) {
  const std::filesystem::path& destination = request.destination;
  UnarCommitContext context;
  context.archive = request.archive;
  context.destination = destination;
  context.policy = request.policy;
  context.probe_names = std::move(probe_names);
  context.zone = request.zone;
  context.destination_existed =
      platform::item_state(destination.string(), platform::LinkMode::kFollow).has_value();
  auto staging = create_engine_staging(destination.string());
  // The staging area's own failure says what is wrong with the destination (a volume that cannot
  // hold a private folder is an unsafe one); unar was never started.
  // A private folder made and not removed again stays where it was made: it is named.
  if (!staging) {
    std::vector<ResidualItem> left;
    if (staging.error().created) left.push_back(ResidualItem{*staging.error().created, false});
    return ExtractFailed{std::move(staging.error().failure), false, std::move(left), {}};
  }
  context.staging = std::move(*staging);
  settle_items_reach(context.staging);

  std::vector<std::string> arguments =
      unar_arguments(request.archive, items_through_inherited(context.staging), index_texts,
                     !index_texts.empty(), request.password);
  UnarRunResult result = UnarFailure::kLaunchFailed;
  std::optional<ResidualItem> left;
  {
    observe::ExecutionGuard engine_span;
    auto child = start_unar_run(engine_span, {request.unar, request.archive, arguments,
                                              {destination}, request.progress, request.options,
                                              context.staging});
    if (child) {
      // The finishing step, while the destination is still reserved.
      if (const auto failure = unar_run_failure(child->state(), UnarFailure::kExtractFailed)) {
        result = *failure;
      } else {
        observe::record_stage(observe::Stage::kEngineDataDone);
        result = commit_unar_staging(context);
      }
    } else {
      result = child.error();
    }
    if (!std::holds_alternative<UnarCommitted>(result)) left = private_folder_left(context.staging);
    if (child) child->finish();
  }
  ExtractOutcome outcome = extraction_outcome_from_unar(std::move(result), std::move(left));
  name_moved_private_folder(context.staging, outcome);
  return outcome;
}

}  // namespace

std::filesystem::path lsar_path_beside(const std::filesystem::path& unar) {
  std::filesystem::path lsar = unar;
  if (lsar.has_filename()) {
    lsar.replace_filename(platform::kEngineLsarName);
  } else {
    lsar /= platform::kEngineLsarName;
  }
  return lsar;
}

std::vector<std::string> unar_arguments(const std::filesystem::path& archive,
                                        const std::filesystem::path& output_folder,
                                        const std::vector<std::string>& entry_arguments,
                                        bool with_indexes, const platform::SharedSecret& password) {
  std::vector<std::string> arguments{"-D", "-q", "-f", "-o", output_folder.string()};
  if (with_indexes) arguments.emplace_back("-i");
  std::vector<std::string> password_arguments = unar_password_arguments(password);
  arguments.insert(arguments.end(), password_arguments.begin(), password_arguments.end());
  wipe_arguments(password_arguments);
  arguments.push_back(archive.string());
  if (with_indexes) arguments.insert(arguments.end(), entry_arguments.begin(), entry_arguments.end());
  return arguments;
}

std::expected<uint64_t, UnarFailure> count_staged_items(const std::filesystem::path& staging) {
  uint64_t count = 0;
  std::vector<std::string> folders{staging.string()};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    const auto names = platform::list_directory(folder);
    if (!names) return std::unexpected(UnarFailure::kCommitFailed);
    for (const std::string& name : *names) {
      const std::string path = folder + "/" + name;
      const auto status = platform::stat_path(path, platform::Symlinks::kNoFollow);
      if (!status) return std::unexpected(UnarFailure::kCommitFailed);
      if (!status->is_directory()) {
        ++count;
        continue;
      }
      const auto inside = platform::list_directory(path);
      if (!inside) return std::unexpected(UnarFailure::kCommitFailed);
      if (inside->empty()) {
        ++count;
      } else {
        folders.push_back(path);
      }
    }
  }
  return count;
}

UnarRunResult commit_unar_staging(const UnarCommitContext& context) {
  // Reached through the private folder's descriptor: unar alone was told the folder by name.
  const std::filesystem::path staged = context.staging.items_reach();
  NameAliasCache aliases;
  for (const std::string& name : context.probe_names) {
    if (probe_name_alias(aliases, staged, name)) return UnarFailure::kNamesCollide;
  }
  const auto items = count_staged_items(staged);
  if (!items) return items.error();
  if (commit_may_replace_source(context.policy, context.destination_existed)) {
    auto guarded = run_source_guard(context.archive, context.destination, staged,
                                    CancellationFlag(), kGuardUnbounded);
    if (!guarded) return std::move(guarded.error());
  }
  observe::record_stage(observe::Stage::kCommitStarted);
  CommitOutcome outcome = commit_staging(context.staging, context.destination, context.policy,
                                         context.destination_existed, context.zone);
  if (outcome) {
    observe::record_stage(observe::Stage::kCommitDone);
    return UnarCommitted{std::move(*outcome), *items};
  }
  return std::move(outcome.error());
}

ExtractOutcome extraction_outcome_from_unar(UnarRunResult result,
                                            std::optional<ResidualItem> left) {
  if (auto* committed = std::get_if<UnarCommitted>(&result)) {
    return ExtractCompleted{std::move(committed->report), false, committed->item_count, {}};
  }
  ExtractFailed failed;
  if (const auto* failure = std::get_if<UnarFailure>(&result)) {
    failed.failure = unar_failure_message(*failure);
    failed.cancelled = *failure == UnarFailure::kCancelled;
  } else if (auto* refused = std::get_if<AppFailure>(&result)) {
    failed.failure = std::move(*refused);
  } else {
    const CommitFailure& failure = std::get<CommitFailure>(result);
    // A commit that placed everything and failed at its clean-up alone fails with unar's clean-up
    // text; any other failure of the commit is unar's commit failure.
    failed.failed_at_cleanup = !failure.restore_message && failure.at_cleanup;
    failed.failure = unar_failure_message(failed.failed_at_cleanup ? UnarFailure::kTempCleanupFailed
                                                                   : UnarFailure::kCommitFailed);
    failed.residual_items = residual_items_of(failure.residuals);
    failed.commit_details = commit_details_of(failure);
  }
  if (left) push_residual_item(failed.residual_items, std::move(*left));
  return failed;
}

ExtractOutcome unar_extract(const UnarExtractRequest& request) {
  if (request.policy == ExtractionConflictPolicy::kAsk) {
    return ExtractFailed{unar_failure_message(UnarFailure::kAskUnresolved), false, {}, {}};
  }
  if (auto refused = refuse_paths_unar_cannot_take(request)) return std::move(*refused);
  auto records =
      list_for_extraction(request.unar, request.archive, request.password, request.options);
  if (!records) return std::move(records.error());
  return extract_through_staging(request, {}, tilde_names_of_entries(paths_of(*records)));
}

ExtractOutcome unar_extract_selected(const UnarExtractRequest& request,
                                     const std::vector<std::string>& selected) {
  if (selected.empty()) {
    return ExtractFailed{unar_failure_message(UnarFailure::kBadSelection), false, {}, {}};
  }
  if (request.policy == ExtractionConflictPolicy::kAsk) {
    return ExtractFailed{unar_failure_message(UnarFailure::kAskUnresolved), false, {}, {}};
  }
  if (auto refused = refuse_paths_unar_cannot_take(request)) return std::move(*refused);
  auto records =
      list_for_extraction(request.unar, request.archive, request.password, request.options);
  if (!records) return std::move(records.error());

  std::vector<std::string> index_texts;
  std::vector<bool> matched(selected.size(), false);
  for (size_t position = 0; position < records->size(); ++position) {
    bool wanted = false;
    for (size_t i = 0; i < selected.size(); ++i) {
      if ((*records)[position].path == selected[i]) {
        matched[i] = true;
        wanted = true;
      }
    }
    if (wanted) index_texts.push_back(std::to_string(position));
  }
  if (index_texts.empty() || std::ranges::find(matched, false) != matched.end()) {
    return ExtractFailed{unar_failure_message(UnarFailure::kBadSelection), false, {}, {}};
  }
  return extract_through_staging(request, index_texts,
                                 selected_tilde_names_of_entries(paths_of(*records), selected));
}

std::expected<EngineTestResult, AppFailure> unar_test(const std::filesystem::path& unar,
                                                       const std::filesystem::path& archive,
                                                       const platform::SharedSecret& password,
                                                       const ProgressCallback& progress,
                                                       const UnarRunOptions& options) {
  if (!archive.has_parent_path()) return std::unexpected(unar_failure_message(UnarFailure::kDamaged));
  // As in refuse_paths_unar_cannot_take; the private folder unar is given lies beside the archive.
  if (!platform::is_valid_utf8(archive.string())) {
    return std::unexpected(unar_failure_message(UnarFailure::kUnreadable));
  }
  if (!unar_takes_output_below(archive.parent_path())) {
    return std::unexpected(output_not_taken_failure());
  }
  auto area = create_engine_staging((archive.parent_path() / kTestOutputName).string());
  if (!area) return std::unexpected(std::move(area.error().failure));
  settle_items_reach(*area);

  std::vector<std::string> arguments =
      unar_arguments(archive, items_through_inherited(*area), {}, false, password);
  std::optional<UnarFailure> failure;
  std::optional<AppFailure> changed;
  {
    observe::ExecutionGuard engine_span;
    auto child =
        start_unar_run(engine_span, {unar, archive, arguments, {}, progress, options, *area});
    if (!child) {
      failure = child.error();
    } else {
      failure = unar_run_failure(child->state(), UnarFailure::kExtractFailed);
      if (!failure || *failure == UnarFailure::kExtractFailed) {
        changed = private_folder_changed(*area);
      }
      if (!failure && !changed) {
        observe::record_stage(observe::Stage::kEngineDataDone);
        if (auto removed = remove_staging_area_made(*area); removed) {
          observe::record_stage(observe::Stage::kCleanupDone);
        } else if (removed.error().code == AppErrorCode::ERR_DEST_UNSAFE) {
          changed = std::move(removed.error());  // emptied where it was moved to
        } else {
          failure = UnarFailure::kTempCleanupFailed;
        }
      }
      if (failure) failure = with_private_folder_removed(*area, *failure);
      child->finish();
    }
  }
  if (changed) {
    // What holds the name now is not the run's; the folder made, if it is still there, goes.
    (void)remove_private_folder(*area);
    return std::unexpected(std::move(*changed));
  }
  if (!failure) return EngineTestResult{false};
  failure = with_private_folder_removed(*area, *failure);
  if (*failure == UnarFailure::kExtractFailed) failure = UnarFailure::kDamaged;
  return std::unexpected(unar_failure_message(*failure));
}

}  // namespace orvanta
