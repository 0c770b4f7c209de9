#include "handlers/archive_extract_handler.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/relative_path.h"
#include "engines/engine_entries.h"
#include "engines/seven_zip_extract.h"
#include "engines/seven_zip_extract_selected.h"
#include "engines/seven_zip_listing.h"
#include "engines/engine_paths.h"
#include "engines/engine_router.h"
#include "engines/lsar_runner.h"
#include "observe/execution_stack.h"
#include "orvan/output_builders.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "safefs/entry_names.h"
#include "safefs/volume_names.h"
#include "safefs/zone_identifier.h"

namespace orvanta::handlers {

namespace {

constexpr std::string_view kExecutionCancelledCode = "archive.execution_cancelled";
constexpr std::string_view kDestinationConflictCode = "archive.destination_conflict";
constexpr std::string_view kExtractResidualCode = "archive.extract.residual";

MutationExecution extract_resource_failure(ResourceError error) {
  return extract_failure_outcome(failure_for_resource_error(error));
}

bool cancellation_requested(const CancelCell& cell) {
  const CancelState state = cancel_cell_state(cell);
  return state != CancelState::kOpen && state != CancelState::kClosed;
}

MutationExecution cancelled_outcome() {
  return extract_failure_outcome(
      builtin_failure(kExecutionCancelledCode, FailureCategory::kCancelled, true));
}

std::vector<ResidualPath> residual_paths_of(const std::vector<ResidualItem>& items) {
  std::vector<ResidualPath> paths;
  paths.reserve(items.size());
  for (const auto& item : items) paths.push_back(ResidualPath{item.path, item.still_owned});
  return paths;
}

MutationExecution outcome_of(ExtractOutcome engine, const ExtractRequest& request) {
  if (auto* completed = std::get_if<ExtractCompleted>(&engine)) {
    ExtractionReport report = extraction_report_of(*completed);
    if (report.zone_identifier && report.zone_identifier->not_applied > 0) {
      observe::note_operation_effect(2);
    }
    MutationExecution outcome;
    outcome.output = ActionOutput{extract_output_from_report(std::move(report))};
    outcome.reversible = !completed->in_place;
    return outcome;
  }
  if (auto* failed = std::get_if<ExtractFailed>(&engine)) {
    MutationExecution outcome;
    outcome.failure = failure_from_app_failure(failed->failure, request.fallback_code());
    outcome.output = ActionOutput{extract_output_from_outcome(extraction_failure_report_of(*failed))};
    if (!failed->residual_items.empty()) {
      // A run that failed at its clean-up alone says what that left; any other failure stays the
      // run's own, and what was left is named after it.
      if (failed->failed_at_cleanup) {
        outcome.failure = builtin_failure(kExtractResidualCode, FailureCategory::kConflict, false);
      }
      outcome.residuals = residual_paths_of(failed->residual_items);
    }
    return outcome;
  }
  // The retry marker never leaves the engine layer; should it, nothing was applied.
  return extract_failure_outcome(fallback_failure(request.fallback_code()));
}

MutationExecution run_extract_workflow(const ResourceStore& store, CancelCell& cell,
                                       const ExtractRequest& request,
                                       std::optional<std::string_view> password,
                                       ExecuteSink& sink) {
  const auto seven_zip = engine_path_7z();
  if (!seven_zip) return extract_failure_outcome(seven_zip.error());
  if (cancellation_requested(cell)) return cancelled_outcome();

  const auto mark_source = with_resource_path(
      store, request.archive_id, {ResourceEntryKind::kArchiveFile},
      [](const std::string& path) { return require_complete_volume_set(path); });
  if (!mark_source) return extract_resource_failure(mark_source.error());
  if (!*mark_source) {
    return extract_failure_outcome(
        failure_from_app_failure(mark_source->error(), request.fallback_code()));
  }
  std::optional<ZoneIdentifierContent> zone = read_zone_identifier(**mark_source);
  if (cancellation_requested(cell)) return cancelled_outcome();

  const auto unchanged = resource_unchanged(store, request.destination_id);
  if (!unchanged) return extract_resource_failure(unchanged.error());
  if (!*unchanged) {
    return extract_failure_outcome(
        builtin_failure(kDestinationConflictCode, FailureCategory::kConflict, false));
  }

  const ProgressCallback progress = [&sink](uint8_t percent, uint32_t items) {
    sink.report_progress(percent, items);
  };
  const auto archive = lookup_resource(store, request.archive_id, {ResourceEntryKind::kArchiveFile});
  if (!archive) return extract_resource_failure(archive.error());
  const auto destination =
      lookup_resource(store, request.destination_id, {ResourceEntryKind::kDestinationFolder});
  if (!destination) return extract_resource_failure(destination.error());

  const auto encoding = engine_encoding_text(request.encoding);
  const EngineExtractRequest extraction{.seven_zip = *seven_zip,
                                  .archive = archive->path,
                                  .destination = destination->path,
                                  .policy = request.policy,
                                  .password = password,
                                  .encoding = encoding,
                                  .progress = progress,
                                  .zone = zone};
  ExtractOutcome engine = request.selected ? engine_extract_selected(extraction, *request.selected)
                                           : engine_extract(extraction);
  if (std::holds_alternative<ExtractCompleted>(engine)) cancel_cell_close_committed(cell);
  return outcome_of(std::move(engine), request);
}

// --- Verification ----------------------------------------------------------------------------

// Resolves names below the destination as the commit placed them: element by element, ignoring
// case, through folder descriptors opened without following links. Listings are kept per folder.
// A name found on disk answers for its form in 7zz's listing (name_as_listed), the form in which
// a listed entry is looked up; a name the commit placed is its own form.
class DestinationProbe {
 public:
  explicit DestinationProbe(const std::string& destination) {
    auto fd = platform::open_directory_path(destination);
    if (fd) root_ = std::move(*fd);
  }

  // Whether the item named by the relative path `name` ('/' between elements) exists.
  bool exists(std::string_view name) { return status_of(name).has_value(); }

  // Whether that item is a folder.
  bool holds_folder(std::string_view name) {
    const std::optional<platform::FileStatus> status = status_of(name);
    return status && status->is_directory();
  }

 private:
  std::optional<platform::FileStatus> status_of(std::string_view name) {
    if (!root_) return std::nullopt;
    if (classify_entry_name(name, true) != EntryNameSafety::kPlain) return std::nullopt;
    std::vector<std::string> elements;
    for (size_t start = 0; start <= name.size();) {
      const size_t end = std::min(name.find('/', start), name.size());
      if (end > start) elements.emplace_back(name.substr(start, end - start));
      start = end + 1;
    }
    if (elements.empty()) return std::nullopt;

    std::string folder_key;  // the actual relative path of the folder being looked in
    const platform::UniqueFd* folder = &*root_;
    for (size_t i = 0; i < elements.size(); ++i) {
      const auto actual = find(folder_key, *folder, elements[i]);
      if (!actual) return std::nullopt;
      const auto status = platform::stat_at(folder->get(), *actual, platform::Symlinks::kNoFollow);
      if (!status) return std::nullopt;
      if (i + 1 == elements.size()) return *status;
      if (!status->is_directory()) return std::nullopt;
      folder_key += "/" + *actual;
      auto it = folders_.find(folder_key);
      if (it == folders_.end()) {
        auto fd = platform::open_path_at(folder->get(), *actual);
        if (!fd) return std::nullopt;
        const auto opened = platform::stat_fd(fd->get());
        if (!opened || !opened->is_directory()) return std::nullopt;
        it = folders_.emplace(folder_key, std::move(*fd)).first;
      }
      folder = &it->second;
    }
    return std::nullopt;
  }

  std::optional<std::string> find(const std::string& key, const platform::UniqueFd& folder,
                                  const std::string& leaf) {
    auto it = listings_.find(key);
    if (it == listings_.end()) {
      std::map<std::u16string, std::vector<std::string>> by_key;
      if (auto names = platform::list_directory_at(folder.get())) {
        for (auto& found : *names) {
          by_key[ordinal_case_key(name_as_listed(found))].push_back(std::move(found));
        }
      }
      it = listings_.emplace(key, std::move(by_key)).first;
    }
    const auto found = it->second.find(ordinal_case_key(leaf));
    if (found == it->second.end()) return std::nullopt;
    for (const auto& name : found->second) {
      if (name == leaf) return name;
    }
    for (const auto& name : found->second) {
      if (name_as_listed(name) == leaf) return name;
    }
    return *std::min_element(found->second.begin(), found->second.end());
  }

  std::optional<platform::UniqueFd> root_;
  std::map<std::string, platform::UniqueFd> folders_;
  std::map<std::string, std::map<std::u16string, std::vector<std::string>>> listings_;
};

// The final relative path of a renamed entry: its folder, then the new leaf.
std::string renamed_path(const ExtractedEntry& entry) {
  const size_t slash = entry.name.rfind('/');
  if (slash == std::string::npos) return *entry.renamed_to;
  return entry.name.substr(0, slash) + "/" + *entry.renamed_to;
}

// The archive's listing for the verification, with the engine that reads the archive.
struct VerificationListing {
  EngineKind kind = EngineKind::kSevenZip;
  std::vector<ListingRecord> entries;
};

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// An entry's path as 7zz lands it below the folder it writes into: without a leading "/" and
// without empty, "." and ".." elements ("./flink" is "flink", "a/../b" is "a/b"), but for a last
// "." or ".." of an item that is no folder, which 7zz names "_" ("x/.." is "x/_", a tar's "." as
// a link "_"). Empty for the folder itself.
std::string landed_path(std::string_view path, bool is_dir) {
  std::vector<std::string_view> elements;
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) elements.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  std::string landed;
  for (size_t i = 0; i < elements.size(); ++i) {
    std::string_view element = elements[i];
    if (element == "." || element == "..") {
      if (is_dir || i + 1 != elements.size()) continue;
      element = "_";
    }
    if (!landed.empty()) landed += '/';
    landed += element;
  }
  return landed;
}

// Whether a commit could have taken a listed entry under `landed`, its landed path: not where it
// is a name the staging scan refuses, as the engines keep such a name as it is (7zz on Linux
// changes only the elements landed_path drops), so it never reaches a commit under its own name or
// any other. lsar/unar entries count only where their path needs no change, as unar's own
// treatment of the others is not ours to guess.
bool commit_could_take(const ListingRecord& entry, std::string_view landed, EngineKind kind) {
  if (landed.find('\\') != std::string_view::npos) return false;
  if (kind == EngineKind::kUnar && landed != without_trailing_slashes(entry.path)) return false;
  return classify_entry_name(landed, false) == EntryNameSafety::kPlain;
}

// Whether a path in the listing's form (name_as_listed) may stand for more than one name on disk:
// 7zz lists a line feed as '_' and a byte that is not UTF-8 as U+FFFD, so a form without either is
// the name itself, and two listed entries of such a form are one name listed twice.
bool may_stand_for_several(std::string_view form) {
  return form.find('_') != std::string_view::npos ||
         form.find(platform::kReplacementCharacter) != std::string_view::npos;
}

// Whether a selective extraction asked for a listed entry. 7zz takes each selected name as
// unique_selection hands it over, with all a selected folder holds, and matches it against the
// names as the archive holds them: a selected name is compared in the listing's form of it
// (name_as_listed, so "a\nb" selects the entry listed as "a_b"). unar takes the entries whose
// listed path is a selected name.
class SelectionFilter {
 public:
  SelectionFilter(const std::vector<std::string>& selected, const VerificationListing& listing)
      : unar_(listing.kind == EngineKind::kUnar) {
    if (unar_) {
      names_ = selected;
      return;
    }
    std::unordered_set<std::string> listed;
    std::unordered_map<std::string, uint64_t> entries_of;  // listed form to its entries
    for (const ListingRecord& entry : listing.entries) {
      listed.insert(entry.path);
      if (!entry.is_anti) ++entries_of[std::string(without_trailing_slashes(entry.path))];
    }
    std::unordered_map<std::string, uint64_t> selections_of;  // listed form to its names
    for (const std::string& name : unique_selection(selected, listed)) {
      const std::string_view key = without_trailing_slashes(name);
      if (key.empty()) continue;
      names_.push_back(name_as_listed(key));
      ++selections_of[names_.back()];
    }
    // A selected name that more listed entries meet in than names were selected in its form: 7zz
    // takes the entries under the names as selected, which the listing cannot tell from the others.
    for (const std::string& name : names_) {
      twinned_.push_back(may_stand_for_several(name) && entries_of[name] > selections_of[name]);
    }
  }

  bool asked_for(std::string_view path) const {
    return std::ranges::any_of(names_, [&](const std::string& name) { return covers(name, path); });
  }

  // The new-folder road's answer: asked for as asked_for says, but under a twinned selected name
  // only that name itself (what it holds may be a twin's, which 7zz did not take).
  bool asked_for_in_new_folder(std::string_view path) const {
    if (unar_) return asked_for(path);
    for (size_t i = 0; i < names_.size(); ++i) {
      if (covers(names_[i], path) && (!twinned_[i] || path == names_[i])) return true;
    }
    return false;
  }

 private:
  bool covers(const std::string& name, std::string_view path) const {
    return path == name || (!unar_ && path.size() > name.size() && path.starts_with(name) &&
                            path[name.size()] == '/');
  }

  bool unar_;
  std::vector<std::string> names_;
  std::vector<bool> twinned_;  // by names_, 7zz only
};

// The check of the run's own count: between the listed entries less the links in the destination
// (7zz makes a tar's links without a processed line) and the anti-items (which 7zz counts, and a
// count of what was extracted leaves out), and the listed entries; lsar/unar counting leaf entries
// only. A selective run answers for 1 to the listed entries.
bool processed_count_matches(const VerificationListing& listing, uint64_t processed,
                             bool selective, DestinationProbe& probe) {
  const bool unar = listing.kind == EngineKind::kUnar;
  const uint64_t entries =
      unar ? count_listing_leaf_entries(listing.entries) : listing.entries.size();
  if (selective) return processed >= 1 && processed <= entries;
  uint64_t uncounted = 0;
  for (const ListingRecord& entry : listing.entries) {
    if (!unar && (entry.is_anti || ((entry.is_hard_link || entry.is_symbolic_link) &&
                                    probe.exists(landed_path(entry.path, false))))) {
      ++uncounted;
    }
  }
  return processed >= entries - uncounted && processed <= entries;
}

// Whether a staged road's commit accounted for every listed entry it could have taken, each under
// the path it lands at: committed, overwritten, renamed or skipped alike. A folder that merged into
// one already there leaves no record and counts where it stands in the destination, and a link
// counts only there. An anti-item never lands, and answers for nothing. A selective run answers
// for the entries it asked for, and must have brought in one at least.
bool commit_accounts_for_listing(const VerificationListing& listing,
                                 const ArchiveExtractOutput& extracted,
                                 const ExtractRequest& request, DestinationProbe& probe) {
  // A path and its folder share their names and hashes: the set takes memory linear in the items
  // whatever the tree's depth.
  const std::unordered_set<RelativePath, RelativePathHash> committed(
      extracted.committed_paths.begin(), extracted.committed_paths.end());
  const std::optional<SelectionFilter> selection =
      request.selected ? std::optional<SelectionFilter>(std::in_place, *request.selected, listing)
                       : std::nullopt;
  bool brought_any = false;
  for (const ListingRecord& entry : listing.entries) {
    if (entry.is_anti || (selection && !selection->asked_for(entry.path))) continue;
    const std::string name = landed_path(entry.path, entry.is_dir);
    const bool link = entry.is_hard_link || entry.is_symbolic_link;
    // Empty: the folder itself.
    if (name.empty() || (link ? probe.exists(name) : committed.contains(RelativePath(name))) ||
        (entry.is_dir && probe.holds_folder(name))) {
      brought_any = true;
      continue;
    }
    if (!commit_could_take(entry, name, listing.kind)) continue;
    return false;
  }
  return !selection || brought_any;
}

// Whether the new folder 7zz filled held, when the finishing walk went through it, an item for
// every listed entry the run asked for, whatever its name: 7zz lands every name as the archive
// holds it, and the walk saw each item in the listing's form. Items are counted per form. A tar
// may list one name more than once, which 7zz lands once (under rename-new the later copy lands
// under a new name), and as another kind: an appended tar (`tar -r`, `tar -u`) of a file that
// became a link, or of a folder that became a file, and a file GNU tar met a second time (`find d
// | tar -T -`, `tar -cf x d d/f`), which it stores as a hard link to itself. The listing cannot
// tell that from two names that meet in one form ("a\nb" and "a_b", a folder "d\n" beside a file
// "d_"), so the entries of one form ask for one item between them, whatever their kinds: a name
// missing altogether still fails the check. A link must also still stand in the destination where
// the probe can find it by its name. An anti-item answers for nothing. A selective run must have
// brought in one item at least.
bool new_folder_accounts_for_listing(const VerificationListing& listing,
                                     const ArchiveExtractOutput& extracted,
                                     const ExtractRequest& request, DestinationProbe& probe) {
  // A path and its folder share their names and hashes: the set takes memory linear in the items
  // whatever the tree's depth.
  const std::unordered_set<RelativePath, RelativePathHash> landed(
      extracted.committed_paths.begin(), extracted.committed_paths.end());
  const std::optional<SelectionFilter> selection =
      request.selected ? std::optional<SelectionFilter>(std::in_place, *request.selected, listing)
                       : std::nullopt;
  std::unordered_set<std::string> needed;  // the landed forms asked for
  bool brought_any = false;
  for (const ListingRecord& entry : listing.entries) {
    if (entry.is_anti || (selection && !selection->asked_for_in_new_folder(entry.path))) continue;
    const std::string name = landed_path(entry.path, entry.is_dir);
    if (name.empty()) {  // the folder itself
      brought_any = true;
      continue;
    }
    if ((entry.is_hard_link || entry.is_symbolic_link) && !probe.exists(name) &&
        classify_entry_name(name, true) == EntryNameSafety::kPlain) {
      return false;
    }
    needed.insert(name);
  }
  for (const std::string& name : needed) {
    if (!landed.contains(RelativePath(name))) return false;
    brought_any = true;
  }
  return !selection || brought_any;
}

std::expected<VerificationListing, FailureRecord> list_archive_for_verification(
    const std::string& archive_path, const ExtractRequest& request,
    std::optional<std::string_view> password) {
  const auto seven_zip = engine_path_7z();
  if (!seven_zip) return std::unexpected(seven_zip.error());
  const EngineKind kind = sniff_engine_kind(archive_path);
  auto listing = engine_list_archive(*seven_zip, archive_path, password,
                                     engine_encoding_text(request.encoding));
  if (!listing) {
    return std::unexpected(failure_from_app_failure(listing.error(), request.fallback_code()));
  }
  return VerificationListing{kind, std::move(listing->entries)};
}

// The entry check of an extraction that applied something. Where the run knows what it brought
// in (what a staged road's commit accounted for, or what the new folder 7zz filled held before it
// came into place), it is that, as the engine's count does not see an item lost on the way (and
// counts a tar's name listed twice once under skip, and a link not at all); a staged selective
// run's count must still show that its names selected anything. The listing of a native wrapper
// names its one stream, not the tree it holds: there the engine's count is what is checked.
bool entry_count_matches(const VerificationListing& listing, const ArchiveExtractOutput& extracted,
                         const ExtractRequest& request, DestinationProbe& probe) {
  const bool staged = extracted.entry_accounting == EntryAccounting::kPerEntry &&
                      listing.kind != EngineKind::kNative;
  if (!staged && !extracted.paths_accounted) {
    return processed_count_matches(listing, extracted.reported_entry_count, request.selective,
                                   probe);
  }
  if (!staged) return new_folder_accounts_for_listing(listing, extracted, request, probe);
  if (request.selective &&
      !processed_count_matches(listing, extracted.reported_entry_count, true, probe)) {
    return false;
  }
  return commit_accounts_for_listing(listing, extracted, request, probe);
}

}  // namespace

std::string_view ExtractRequest::fallback_code() const {
  return selective ? kExtractSelectedFailedCode : kExtractFailedCode;
}

std::expected<ExtractRequest, FailureRecord> parse_extract_input(const ActionRequest& request) {
  const auto refused = [] { return std::unexpected(failure_invalid_request()); };
  ExtractRequest parsed;
  if (request.action == kExtractSelectedAction) {
    parsed.selective = true;
  } else if (request.action != kExtractAction) {
    return refused();
  }
  auto input = deserialize_extract_input(request.input);
  if (!input) return refused();
  if (!is_valid_resource_id(input->archive.resource_id) ||
      !is_valid_resource_id(input->destination.resource_id)) {
    return refused();
  }
  auto options = deserialize_extract_options(request.options);
  if (!options) return refused();
  parsed.policy = options->conflict_policy.value_or(ExtractionConflictPolicy::kSkip);
  if (parsed.policy == ExtractionConflictPolicy::kAsk) return refused();
  auto password = read_password_reference(request);
  if (!password) return std::unexpected(password.error());
  if (parsed.selective) {
    if (!input->selected || input->selected->empty()) return refused();
    for (const auto& entry : *input->selected) {
      if (entry.empty()) return refused();
    }
  } else if (input->selected) {
    return refused();
  }
  parsed.archive_id = std::move(input->archive.resource_id);
  parsed.destination_id = std::move(input->destination.resource_id);
  parsed.selected = std::move(input->selected);
  parsed.password_id = std::move(*password);
  parsed.encoding = options->filename_encoding.value_or(FilenameEncoding::kAuto);
  return parsed;
}

MutationExecution extract_failure_outcome(FailureRecord failure) {
  MutationExecution outcome;
  outcome.output = ActionOutput{extract_output_not_applied()};
  outcome.failure = std::move(failure);
  return outcome;
}

EntryOutcomes compare_entry_outcomes(const std::string& destination,
                                     const std::vector<ExtractedEntry>& entries,
                                     bool destination_pre_existed) {
  std::set<std::string> final_names;
  for (const auto& entry : entries) {
    if (entry.disposition == ExtractEntryDisposition::kCommitted) final_names.insert(entry.name);
    if (entry.disposition == ExtractEntryDisposition::kRenamed && entry.renamed_to) {
      final_names.insert(renamed_path(entry));
    }
  }
  DestinationProbe probe(destination);
  for (const auto& entry : entries) {
    bool matches = false;
    switch (entry.disposition) {
      case ExtractEntryDisposition::kCommitted:
      case ExtractEntryDisposition::kOverwritten:
        matches = probe.exists(entry.name);
        break;
      case ExtractEntryDisposition::kRenamed:
        matches = entry.renamed_to && probe.exists(renamed_path(entry));
        break;
      case ExtractEntryDisposition::kSkipped:
        matches = final_names.contains(entry.name) ||
                  (destination_pre_existed && probe.exists(entry.name));
        break;
      case ExtractEntryDisposition::kRestoreFailed:
        matches = false;
        break;
    }
    if (!matches) return EntryOutcomes::kMismatch;
  }
  return EntryOutcomes::kMatch;
}

std::optional<FailureRecord> ArchiveExtractHandler::validate(const ActionRequest& request) const {
  auto parsed = parse_extract_input(request);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

namespace {

// A new folder that came into place whole before the removal of its private folder failed is held
// against the listing as that of a run that ended well: a check that fails goes with the failed
// execution, whose failure the runtime then makes the verification's (the folder left is still
// named after it).
void check_new_folder_left_in_place(const ArchiveExtractHandler& handler,
                                    const ActionRequest& request, const ResourceStore& store,
                                    MutationExecution& execution) {
  const auto* extracted =
      execution.failure && execution.output
          ? std::get_if<ArchiveExtractOutput>(&execution.output->payload)
          : nullptr;
  // Only a new folder that came in whole before its clean-up failed carries the paths it landed.
  if (extracted == nullptr || !extracted->paths_accounted) return;
  observe::ExecutionGuard check =
      observe::enter_execution(observe::ExecutionPurpose::kPostExecutionValidation);
  observe::record_stage(observe::Stage::kValidationStarted);
  VerifyOutcome verified = handler.verify(request, store, execution.output);
  observe::record_stage(observe::Stage::kValidationDone);
  // A check that could not run leaves the run's own failure as it is.
  if (verified && verified->status() == VerificationStatus::kFailed) {
    execution.verification = std::move(*verified);
  }
}

}  // namespace

MutationExecution ArchiveExtractHandler::execute(const ActionRequest& request,
                                                 const ResourceStore& store, CancelCell& cell,
                                                 ExecuteSink& sink) const {
  auto parsed = parse_extract_input(request);
  if (!parsed) return extract_failure_outcome(parsed.error());
  MutationExecution execution;
  if (!parsed->password_id) {
    execution = run_extract_workflow(store, cell, *parsed, std::nullopt, sink);
  } else {
    auto outcome = with_secret_text(store, *parsed->password_id, [&](std::string_view password) {
      return run_extract_workflow(store, cell, *parsed, password, sink);
    });
    if (!outcome) return extract_resource_failure(outcome.error());
    execution = std::move(*outcome);
  }
  check_new_folder_left_in_place(*this, request, store, execution);
  return execution;
}

VerifyOutcome ArchiveExtractHandler::verify(const ActionRequest& request,
                                            const ResourceStore& store,
                                            const std::optional<ActionOutput>& output) const {
  auto parsed = parse_extract_input(request);
  if (!parsed) return std::unexpected(parsed.error());
  const auto unchanged = resource_unchanged(store, parsed->archive_id);
  if (!unchanged) return std::unexpected(failure_for_resource_error(unchanged.error()));
  const ArchiveExtractOutput* extracted =
      output ? std::get_if<ArchiveExtractOutput>(&output->payload) : nullptr;

  const auto destination =
      lookup_resource(store, parsed->destination_id, {ResourceEntryKind::kDestinationFolder});
  if (!destination) return std::unexpected(failure_for_resource_error(destination.error()));
  const bool pre_existed = destination->present;
  const bool exists_now =
      platform::stat_path(destination->path, platform::Symlinks::kNoFollow).has_value();

  ExtractCheckAnswers answers;
  answers.resource_continuity = *unchanged;
  if (extracted != nullptr) {
    answers.output_contract = true;
    if (extracted->entry_accounting == EntryAccounting::kPerEntry) {
      answers.entry_outcomes_match =
          compare_entry_outcomes(destination->path, extracted->entries, pre_existed) ==
          EntryOutcomes::kMatch;
    }
    answers.destination_state = extracted->applied == AppliedExtent::kNone
                                    ? !pre_existed && !exists_now
                                    : exists_now;
    if (extracted->applied == AppliedExtent::kNone) {
      answers.entry_count_matches = true;
    } else {
      const auto archive =
          lookup_resource(store, parsed->archive_id, {ResourceEntryKind::kArchiveFile});
      if (!archive) return std::unexpected(failure_for_resource_error(archive.error()));
      const auto listing = with_optional_password<VerificationListing>(
          store, parsed->password_id, [&](std::optional<std::string_view> password) {
            return list_archive_for_verification(archive->path, *parsed, password);
          });
      if (!listing) return std::unexpected(listing.error());
      DestinationProbe probe(destination->path);
      answers.entry_count_matches = entry_count_matches(*listing, *extracted, *parsed, probe);
    }
  }
  return verification_contract_extract(answers);
}

std::optional<ActionOutput> ArchiveExtractHandler::receipt_output(
    const ActionRequest&, const ResourceStore&, std::optional<ActionOutput> output) const {
  if (!output) return output;
  auto* extracted = std::get_if<ArchiveExtractOutput>(&output->payload);
  if (extracted == nullptr) return output;
  extracted->applied =
      extracted->extracted_entry_count > 0 ? AppliedExtent::kPartial : AppliedExtent::kNone;
  extracted->reported_entry_count = 0;
  extracted->committed_paths.clear();
  extracted->paths_accounted = false;
  return output;
}

}  // namespace orvanta::handlers
