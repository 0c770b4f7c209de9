/*
 * Implements the small operations on the engine records. These cover the ratio and method
 * bookkeeping of an inspection, the de-duplicated residual item lists, and the conversion of
 * commit failures and plain failures into extraction outcomes. They also cover the filters for
 * names holding '~' and the mapping of completed and failed extractions into report documents.
 * Each function either works only on its arguments or mutates the one record it is called on.
 */
#include "engine_common/engine_records.h"

#include <algorithm>
#include <ostream>
#include <unordered_set>
#include <utility>

#include "core/app_error.h"

namespace orvanta {

// Example: packed 250 and unpacked 1000 give 25.0. With unpacked 0 the ratio is unavailable, which
// also keeps the division from running on zero.
void ArchiveProperties::update_ratio() {
  ratio_available = packed_size_known && unpacked_size_known && unpacked_size > 0;
  ratio_percent = ratio_available ? static_cast<double>(packed_size) /
                                        static_cast<double>(unpacked_size) * 100.0
                                  : 0.0;
}

void ArchiveProperties::add_method(std::string_view method) {
  if (method.empty()) return;
  // A linear search keeps first-seen order, and a repeated name is dropped.
  if (std::find(methods.begin(), methods.end(), method) != methods.end()) return;
  methods.emplace_back(method);
}

std::vector<ResidualItem> residual_items_of(const std::vector<ResidualPath>& residuals) {
  std::vector<ResidualItem> items;
  items.reserve(residuals.size());
  for (const ResidualPath& residual : residuals) {
    // The commit's is_moving_item flag is carried over as still_owned.
    items.push_back(ResidualItem{residual.path, residual.is_moving_item});
  }
  return items;
}

void push_residual_item(std::vector<ResidualItem>& items, ResidualItem item) {
  // Equality compares the path and the flag together, so the same path with a different
  // still_owned is added as a second item.
  if (std::ranges::find(items, item) == items.end()) items.push_back(std::move(item));
}

CommitDetails commit_details_of(const CommitFailure& failure) {
  return CommitDetails{failure.entries, failure.rollback};
}

ExtractOutcome extract_failed_from(AppFailure failure) {
  const bool cancelled = failure.shows_tag && failure.code == AppErrorCode::ERR_CANCELLED;
  return ExtractFailed{std::move(failure), cancelled, {}, std::nullopt};
}

std::ostream& operator<<(std::ostream& out, const EngineFailure& failure) {
  return out << failure.failure;
}

void CompressFailed::add_residual(ResidualItem item) {
  // The same rule as push_residual_item: the path and flag must both match for an item to count as
  // already listed.
  if (std::find(residual_items.begin(), residual_items.end(), item) != residual_items.end()) return;
  residual_items.push_back(std::move(item));
}

std::vector<std::string> tilde_names_of_entries(const std::vector<std::string>& entries) {
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    if (entry.find('~') != std::string::npos) names.push_back(entry);
  }
  return names;
}

std::vector<std::string> selected_tilde_names_of_entries(const std::vector<std::string>& entries,
                                                         const std::vector<std::string>& selected) {
  // Holds views into `selected`, which outlives the set. Example: entries {"a~1", "b~2", "c"} with
  // selected {"b~2", "c"} give {"b~2"}.
  const std::unordered_set<std::string_view> wanted(selected.begin(), selected.end());
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    if (entry.find('~') != std::string::npos && wanted.contains(entry)) names.push_back(entry);
  }
  return names;
}

ExtractionReport extraction_report_of(const ExtractCompleted& completed) {
  ExtractionReport report;
  report.reported_entry_count = completed.processed_items;
  // Landed paths are copied only for an in-place run; the commit report, when present, supplies
  // the entries.
  if (completed.in_place) report.landed_paths = completed.landed_paths;
  if (const auto& commit = completed.commit_report) {
    report.entries = commit->entries;
    // The zone summary appears whenever the mark was requested, even if it was applied to nothing.
    if (commit->zone_requested) {
      report.zone_identifier = ZoneIdentifierSummary{commit->zone_applied, commit->zone_not_applied};
    }
  }
  return report;
}

ExtractionFailureReport extraction_failure_report_of(const ExtractFailed& failed) {
  ExtractionFailureReport report;
  report.message = failed.failure.message();
  report.landed_in_place = failed.landed_in_place;
  report.landed_paths = failed.landed_paths;
  // Without commit details the report keeps its default entries and rollback.
  if (const auto& details = failed.commit_details) {
    report.entries = details->entries;
    report.rollback = details->rollback;
  }
  return report;
}

}  // namespace orvanta
