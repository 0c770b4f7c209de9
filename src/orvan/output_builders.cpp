/*
 * Builds the output records of the inspect, list, extract, compress and quarantine actions from
 * facts the caller has already gathered. The inspect and list builders check their inputs and
 * return a RecordValidationError at the first bad value; the other builders always produce a
 * record. Each extraction output starts as a count-only record from count_only_output. When commit
 * records are present, with_entries switches it to per-entry accounting and bounds the list by
 * entry count and by the compact-text size of each entry. Entry names come from entry_name_of, and
 * dispositions come from disposition_of unless a restore failed.
 */
#include "orvan/output_builders.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "platform/utf8.h"
#include "core/documents.h"
#include "safefs/entry_names.h"

namespace orvanta {

namespace {

using PathSet = std::unordered_set<RelativePath, RelativePathHash>;

// Maps each commit outcome kind one to one onto the disposition of the same name; the return after
// the switch is reached only for a value outside the enumerators, which then reads as committed.
ExtractEntryDisposition disposition_of(const CommitEntryOutcome& outcome) {
  switch (outcome.kind) {
    case CommitEntryOutcome::Kind::kCommitted: return ExtractEntryDisposition::kCommitted;
    case CommitEntryOutcome::Kind::kOverwritten: return ExtractEntryDisposition::kOverwritten;
    case CommitEntryOutcome::Kind::kSkipped: return ExtractEntryDisposition::kSkipped;
    case CommitEntryOutcome::Kind::kRenamed: return ExtractEntryDisposition::kRenamed;
  }
  return ExtractEntryDisposition::kCommitted;
}

// The path as an entry name: a root as "/" directly, every other name after a "/" separator,
// text that is not valid UTF-8 repaired.
std::string entry_name_of(const RelativePath& path) {
  std::string name;
  for (const std::string_view element : path.names()) {
    // For the names "a" and "b" this gives "a/b"; the back() check stops an element that already
    // ends in '/' from getting a second separator, so "/" then "x" gives "/x".
    if (!name.empty() && name.back() != '/') name += '/';
    platform::append_valid_utf8(name, element);
  }
  return name;
}

// Committed, overwritten and renamed records all count as extracted; only skipped ones are left
// out.
uint64_t count_not_skipped(const std::vector<CommitEntryRecord>& records) {
  return static_cast<uint64_t>(std::count_if(records.begin(), records.end(), [](const auto& r) {
    return r.outcome.kind != CommitEntryOutcome::Kind::kSkipped;
  }));
}

ArchiveExtractOutput count_only_output(AppliedExtent applied, uint64_t extracted_entry_count,
                                       uint64_t reported_entry_count, RollbackState rollback,
                                       bool backup_retained) {
  ArchiveExtractOutput out;
  out.output_version = std::string(kExtractOutputVersion);
  out.applied = applied;
  out.extracted_entry_count = extracted_entry_count;
  out.entry_accounting = EntryAccounting::kCountOnly;
  out.rollback = rollback;
  out.backup_retained = backup_retained;
  out.reported_entry_count = reported_entry_count;
  return out;
}

// The per-entry output of `count` entries: `disposition(i)` tells the disposition of entry i and
// `make(i)` makes it, called once and only for an entry that may be listed, so that a long report
// is never made into entries the output does not keep.
template <class Disposition, class Make>
ArchiveExtractOutput with_entries(ArchiveExtractOutput out, size_t count,
                                  const Disposition& disposition, const Make& make) {
  // entries_total_count always holds the full count, so a reader can tell how many entries a
  // shortened list left out.
  out.entry_accounting = EntryAccounting::kPerEntry;
  out.entries_total_count = count;

  std::vector<ExtractedEntry> made;  // every entry, when there are few enough to list all
  // The full list is tried only when the count fits, and every entry is made and sized up front.
  // The entries are kept in `made` so the shortened path can reuse them without calling make
  // again. Example: 100 entries of 700 bytes total 70000, above 65536, so control falls through
  // with all 100 already made.
  if (count <= kMaxExtractedEntries) {
    size_t total = 0;
    made.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      made.push_back(make(i));
      total += extracted_entry_json_size(made.back());
    }
    if (total <= kMaxExtractedEntryBytes) {
      out.entries = std::move(made);
      out.entries_truncated = false;
      return out;
    }
  }

  // Shortened: what did not simply commit matters most to the reader, so it goes first.
  std::vector<size_t> order;
  // Two passes over the indices: the first collects entries that did not simply commit, the second
  // the committed ones. Each group keeps input order, and each index appears exactly once.
  order.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (disposition(i) != ExtractEntryDisposition::kCommitted) order.push_back(i);
  }
  for (size_t i = 0; i < count; ++i) {
    if (disposition(i) == ExtractEntryDisposition::kCommitted) order.push_back(i);
  }
  size_t total = 0;
  for (size_t index : order) {
    // Stops at 128 entries or at the first entry that would pass 65536 bytes; later, smaller
    // entries are not tried, so the kept list is always a prefix of `order`.
    if (out.entries.size() == kMaxExtractedEntries) break;
    // When `made` is non-empty it holds an entry for every index, and each index is visited once,
    // so moving out of it never reads an entry twice.
    ExtractedEntry entry = made.empty() ? make(index) : std::move(made[index]);
    total += extracted_entry_json_size(entry);
    if (total > kMaxExtractedEntryBytes) break;
    out.entries.push_back(std::move(entry));
  }
  // Reached only when something was left out: either the count passed 128 or the full list passed
  // 65536 bytes, and the break on bytes drops at least one entry.
  out.entries_truncated = true;
  return out;
}

// The entries of `records`, each marked restore_failed where `failed` says so.
ArchiveExtractOutput with_record_entries(ArchiveExtractOutput out,
                                         const std::vector<const CommitEntryRecord*>& records,
                                         const std::vector<bool>& failed) {
  return with_entries(
      std::move(out), records.size(),
      [&](size_t i) {
        // This must agree with the disposition make sets, since it decides the order; a failed
        // restore therefore sorts with the entries that did not simply commit.
        return failed[i] ? ExtractEntryDisposition::kRestoreFailed
                         : disposition_of(records[i]->outcome);
      },
      [&](size_t i) { return extracted_entry_from_record(*records[i], failed[i]); });
}

}  // namespace

bool is_output_label(std::string_view text, size_t min_bytes, size_t max_bytes) {
  if (text.size() < min_bytes || text.size() > max_bytes) return false;
  // Within printable ASCII the only white space is the space itself.
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c <= 0x7E && c != '/' && c != '\\';
  });
}

std::expected<ArchiveInspectOutput, RecordValidationError> new_archive_inspect_output(
    ArchiveInspectFacts facts) {
  using E = RecordValidationError;
  // Only a present archive_type is checked; an absent one is kept as absent.
  if (facts.archive_type && !is_output_label(*facts.archive_type, 1, kMaxArchiveTypeBytes)) {
    return std::unexpected(E::InvalidArchiveInspectOutput);
  }
  if (facts.methods.size() > kMaxArchiveMethods) {
    return std::unexpected(E::TooManyArchiveMethods);
  }
  for (size_t i = 0; i < facts.methods.size(); ++i) {
    const std::string& method = facts.methods[i];
    // A method is a repeat when std::find finds it before position i; the scan is quadratic but
    // bounded by the 32-method check above. Example: {"X", "X"} fails at i = 1.
    if (!is_output_label(method, 1, kMaxMethodBytes) ||
        std::find(facts.methods.begin(), facts.methods.begin() + static_cast<std::ptrdiff_t>(i),
                  method) != facts.methods.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(E::InvalidArchiveInspectOutput);
    }
  }
  // Rejects NaN and both infinities; -0.0 passes because it compares equal to 0.0.
  if (facts.ratio_percent &&
      (!std::isfinite(*facts.ratio_percent) || *facts.ratio_percent < 0.0)) {
    return std::unexpected(E::InvalidArchiveInspectOutput);
  }

  ArchiveInspectOutput out;
  out.output_version = std::string(kOutputVersion);
  out.archive_type = std::move(facts.archive_type);
  out.physical_size = facts.physical_size;
  out.header_size = facts.header_size;
  out.unpacked_size = facts.unpacked_size;
  out.packed_size = facts.packed_size;
  out.file_count = facts.file_count;
  out.directory_count = facts.directory_count;
  out.encrypted = facts.encrypted;
  out.solid = facts.solid;
  out.methods = std::move(facts.methods);
  out.blocks = facts.blocks;
  out.comment_present = facts.comment_present;
  out.ratio_percent = facts.ratio_percent;
  return out;
}

std::expected<ArchiveListOutput, RecordValidationError> new_archive_list_output(
    std::optional<std::string> archive_type, std::vector<ArchiveListEntry> entries,
    uint64_t total_count) {
  // total_count may exceed the entry count but not fall below it: 3 entries with a total of 10
  // give truncated, while 3 entries with a total of 2 give an error.
  if ((archive_type && !is_output_label(*archive_type, 1, kMaxArchiveTypeBytes)) ||
      total_count < entries.size()) {
    return std::unexpected(RecordValidationError::InvalidArchiveListOutput);
  }
  ArchiveListOutput out;
  out.output_version = std::string(kOutputVersion);
  out.archive_type = std::move(archive_type);
  // Computed before entries is moved from, because its size afterwards is not guaranteed.
  out.truncated = entries.size() < total_count;
  out.entries = std::move(entries);
  out.total_count = total_count;
  return out;
}

ExtractedEntry extracted_entry_from_record(const CommitEntryRecord& record, bool restore_failed) {
  ExtractedEntry entry;
  entry.name = entry_name_of(record.path);
  entry.name_safety = classify_entry_name(entry.name, false);
  // A failed restore replaces the commit outcome entirely, so renamed_to stays unset even for an
  // entry that had been renamed.
  if (restore_failed) {
    entry.disposition = ExtractEntryDisposition::kRestoreFailed;
  } else {
    entry.disposition = disposition_of(record.outcome);
    if (entry.disposition == ExtractEntryDisposition::kRenamed) {
      entry.renamed_to = record.outcome.new_name;
    }
  }
  return entry;
}

size_t extracted_entry_json_size(const ExtractedEntry& entry) {
  // Sizes an entry by producing its whole compact text; with_entries calls this once per entry it
  // considers.
  return to_compact_text(entry).size();
}

ArchiveExtractOutput extract_output_entries(AppliedExtent applied, uint64_t extracted_entry_count,
                                            uint64_t reported_entry_count,
                                            std::vector<ExtractedEntry> entries,
                                            RollbackState rollback, bool backup_retained) {
  // disposition reads entries[i] and make moves it out. The shortened path calls disposition for
  // every index before any make, and the full path never calls disposition, so no disposition is
  // read from a moved-from entry.
  return with_entries(
      count_only_output(applied, extracted_entry_count, reported_entry_count, rollback,
                        backup_retained),
      entries.size(), [&](size_t i) { return entries[i].disposition; },
      [&](size_t i) { return std::move(entries[i]); });
}

ArchiveExtractOutput extract_output_from_report(ExtractionReport report) {
  // With no records, the run is told as wholly applied, and extracted_entry_count is taken from
  // reported_entry_count.
  if (!report.entries) {
    ArchiveExtractOutput out =
        count_only_output(AppliedExtent::kAll, report.reported_entry_count,
                          report.reported_entry_count, RollbackState::kNotAttempted, false);
    out.zone_identifier = report.zone_identifier;
    if (report.landed_paths) {
      out.committed_paths = std::move(*report.landed_paths);
      out.paths_accounted = true;
    }
    return out;
  }
  const std::vector<CommitEntryRecord>& records = *report.entries;
  std::vector<const CommitEntryRecord*> listed;
  listed.reserve(records.size());
  for (const CommitEntryRecord& record : records) listed.push_back(&record);
  const uint64_t extracted = count_not_skipped(records);
  const AppliedExtent applied =
      extracted == records.size() ? AppliedExtent::kAll : AppliedExtent::kPartial;
  ArchiveExtractOutput out = with_record_entries(
      count_only_output(applied, extracted, report.reported_entry_count,
                        RollbackState::kNotAttempted, false),
      listed, std::vector<bool>(records.size(), false));
  out.zone_identifier = report.zone_identifier;
  out.committed_paths.reserve(records.size());
  // Every record is listed here, skipped ones included, however far the entry list was shortened.
  for (const CommitEntryRecord& record : records) out.committed_paths.push_back(record.path);
  return out;
}

bool extract_output_landed_in_place(const ArchiveExtractOutput& output) {
  // Per-entry outputs never match, and neither does extract_output_not_applied, which is
  // count-only but applied none.
  return output.entry_accounting == EntryAccounting::kCountOnly &&
         output.applied != AppliedExtent::kNone;
}

ArchiveExtractOutput extract_output_from_outcome(ExtractionFailureReport report) {
  using K = RollbackOutcome::Kind;
  const RollbackOutcome& outcome = report.rollback;
  RollbackState rollback = RollbackState::kNotAttempted;
  bool backup_retained = false;
  // Only a failed rollback reads backup_retained from the outcome; kNotAttemptedBackupRetained
  // sets it without a rollback state.
  switch (outcome.kind) {
    case K::kNotAttempted: break;
    case K::kNotAttemptedBackupRetained: backup_retained = true; break;
    case K::kRolledBack: rollback = RollbackState::kSucceeded; break;
    case K::kRollbackFailed:
      rollback = RollbackState::kFailed;
      backup_retained = outcome.backup_retained;
      break;
  }

  if (!report.entries) {
    // A new folder in place after all is told as a failed verification tells it: in part.
    const uint64_t landed = report.landed_in_place;
    ArchiveExtractOutput out = count_only_output(
        landed > 0 ? AppliedExtent::kPartial : AppliedExtent::kNone, landed, 0, rollback,
        backup_retained);
    if (report.landed_paths) {
      out.committed_paths = std::move(*report.landed_paths);
      out.paths_accounted = true;
    }
    return out;
  }
  if (outcome.kind == K::kRolledBack) {
    // A full rollback drops the records, so the output lists no entries and reports nothing
    // extracted.
    return extract_output_entries(AppliedExtent::kNone, 0, 0, {}, rollback, backup_retained);
  }

  const std::vector<CommitEntryRecord>& records = *report.entries;
  PathSet failed_paths;
  if (outcome.kind == K::kRollbackFailed) {
    for (const CommitEntryRecord& failure : outcome.restore_failures) {
      failed_paths.insert(failure.path);
    }
  }
  PathSet record_paths;
  std::vector<const CommitEntryRecord*> listed;
  std::vector<bool> failed;
  listed.reserve(records.size());
  failed.reserve(records.size());
  for (const CommitEntryRecord& record : records) {
    record_paths.insert(record.path);
    listed.push_back(&record);
    failed.push_back(failed_paths.contains(record.path));
  }
  // Restore failures whose path no record has are appended after the records and marked failed, so
  // such a failure is still listed.
  if (outcome.kind == K::kRollbackFailed) {
    for (const CommitEntryRecord& failure : outcome.restore_failures) {
      if (!record_paths.contains(failure.path)) {
        listed.push_back(&failure);
        failed.push_back(true);
      }
    }
  }
  const uint64_t extracted = count_not_skipped(records);
  // A failed rollback reads as partial even when extracted is 0; otherwise any non-skipped record
  // makes it partial.
  const AppliedExtent applied = outcome.kind == K::kRollbackFailed || extracted > 0
                                    ? AppliedExtent::kPartial
                                    : AppliedExtent::kNone;
  return with_record_entries(count_only_output(applied, extracted, 0, rollback, backup_retained),
                             listed, failed);
}

ArchiveExtractOutput extract_output_not_applied() {
  return count_only_output(AppliedExtent::kNone, 0, 0, RollbackState::kNotAttempted, false);
}

ArchiveCompressOutput compress_output_applied(const std::filesystem::path& output,
                                              uint32_t input_count, uint32_t volume_count) {
  ArchiveCompressOutput out;
  out.output_version = std::string(kOutputVersion);
  out.applied = AppliedExtent::kAll;
  out.input_count = input_count;
  out.volume_count = volume_count;
  // The last element that names something: "." elements and a trailing separator do not; a path
  // that ends in ".." or is only a root has no file name.
  std::optional<std::string> last;
  // Example: "out/a.zip" gives "a.zip"; "out/" yields "out" then an empty element, so "out";
  // "out/.." ends on "..", so there is no display_name; "/" has an empty relative_path and none.
  for (const std::filesystem::path& element : output.relative_path()) {
    std::string text = element.string();
    if (text.empty() || text == ".") continue;
    last = std::move(text);
  }
  // The element text is repaired to valid UTF-8 before it is stored.
  if (last && *last != "..") out.display_name = platform::to_valid_utf8(*last);
  return out;
}

ArchiveCompressOutput compress_output_not_applied(bool partial_result, uint32_t input_count) {
  ArchiveCompressOutput out;
  out.output_version = std::string(kOutputVersion);
  out.applied = partial_result ? AppliedExtent::kPartial : AppliedExtent::kNone;
  out.input_count = input_count;
  out.volume_count = 0;
  return out;
}

FileQuarantineOutput new_file_quarantine_output(bool moved,
                                                QuarantineNameResolution name_resolution) {
  FileQuarantineOutput out;
  out.output_version = std::string(kOutputVersion);
  out.moved = moved ? 1 : 0;
  out.name_resolution = name_resolution;
  return out;
}

}  // namespace orvanta
