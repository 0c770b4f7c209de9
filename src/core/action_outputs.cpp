/*
 * Gives each action-output enumeration its text table and writes each record as a document object.
 * The tables are indexed by the enumeration's underlying value, so each table's order must follow
 * the declared order of its enumeration. checked_entry guards the lookups that go through it and
 * turns a value past a table's end into an InternalFault. ActionOutput::kind derives the kind from
 * the variant alternative the payload holds. The union's document writes `kind` first, then the
 * record, either inline or under a member name chosen by that kind.
 */
#include "core/action_outputs.h"

#include <array>
#include <type_traits>

namespace orvanta {

namespace {

// Positions follow the underlying values: AppliedExtent::kPartial is 2, so it reads "partial" and
// displays as "Partial". Reordering an entry here without reordering the enumeration silently
// swaps texts.
constexpr std::array<std::string_view, 3> kAppliedExtentTexts{"none", "all", "partial"};
constexpr std::array<std::string_view, 3> kAppliedExtentDisplayNames{"None", "All", "Partial"};
constexpr std::array<std::string_view, 2> kEntryAccountingTexts{"per_entry", "count_only"};
constexpr std::array<std::string_view, 3> kRollbackStateTexts{"not_attempted", "succeeded",
                                                              "failed"};
// Five texts for the five dispositions kCommitted (0) through kRestoreFailed (4).
constexpr std::array<std::string_view, 5> kExtractEntryDispositionTexts{
    "committed", "overwritten", "skipped", "renamed", "restore_failed"};
// Seven texts for EntryNameSafety values 0 to 6; kTooLong (6) is the last and reads "too_long".
constexpr std::array<std::string_view, 7> kEntryNameSafetyTexts{
    "plain",           "malformed",     "absolute", "traversal",
    "illegal_character", "reserved_name", "too_long"};
constexpr std::array<std::string_view, 2> kArchiveTestStatusTexts{"passed", "warning"};
constexpr std::array<std::string_view, 2> kArchiveTestStatusDisplayNames{"Passed", "Warning"};
constexpr std::array<std::string_view, 2> kQuarantineNameResolutionTexts{"original", "renamed"};
// Also indexed by ActionOutputKind, which is the order of the ActionOutput::Payload alternatives,
// so this table, kPayloadMemberNames and the variant must all change together.
constexpr std::array<std::string_view, 7> kActionOutputKindTexts{
    "r0_summary",      "archive_inspect",  "archive_list",   "archive_test",
    "archive_extract", "archive_compress", "file_quarantine"};

// The member under which each kind carries its record (the r0 summary has none).
constexpr std::array<std::string_view, 7> kPayloadMemberNames{
    "", "properties", "listing", "result", "applied", "applied", "result"};

// Converts the value with std::to_underlying, so any value cast into the enumeration reaches the
// check. For example, an ActionOutputKind holding 7 gives index 7, which is not below N = 7, so it
// throws.
template <class E, std::size_t N>
std::string_view checked_entry(const std::array<std::string_view, N>& table, E value) {
  const auto index = static_cast<std::size_t>(std::to_underlying(value));
  // Throwing here stops an out-of-range value from indexing past the end of the std::array.
  if (index >= N) throw InternalFault("列挙値が表の範囲外です");
  return table[index];
}

// One overload per Payload alternative; kind() calls these through std::visit, so an alternative
// with no overload here fails to compile.
constexpr ActionOutputKind kind_of(const R0Summary&) { return ActionOutputKind::kR0Summary; }
constexpr ActionOutputKind kind_of(const ArchiveInspectOutput&) {
  return ActionOutputKind::kArchiveInspect;
}
constexpr ActionOutputKind kind_of(const ArchiveListOutput&) {
  return ActionOutputKind::kArchiveList;
}
constexpr ActionOutputKind kind_of(const ArchiveTestOutput&) {
  return ActionOutputKind::kArchiveTest;
}
constexpr ActionOutputKind kind_of(const ArchiveExtractOutput&) {
  return ActionOutputKind::kArchiveExtract;
}
constexpr ActionOutputKind kind_of(const ArchiveCompressOutput&) {
  return ActionOutputKind::kArchiveCompress;
}
constexpr ActionOutputKind kind_of(const FileQuarantineOutput&) {
  return ActionOutputKind::kFileQuarantine;
}

}  // namespace

// Returns the whole table with no bounds check; a caller that indexes the span by underlying value
// must check the range itself.
std::span<const std::string_view> enum_texts(AppliedExtent) { return kAppliedExtentTexts; }
std::span<const std::string_view> enum_texts(EntryAccounting) { return kEntryAccountingTexts; }
std::span<const std::string_view> enum_texts(RollbackState) { return kRollbackStateTexts; }
std::span<const std::string_view> enum_texts(ExtractEntryDisposition) {
  return kExtractEntryDispositionTexts;
}
std::span<const std::string_view> enum_texts(EntryNameSafety) { return kEntryNameSafetyTexts; }
std::span<const std::string_view> enum_texts(ArchiveTestStatus) { return kArchiveTestStatusTexts; }
std::span<const std::string_view> enum_texts(QuarantineNameResolution) {
  return kQuarantineNameResolutionTexts;
}
std::span<const std::string_view> enum_texts(ActionOutputKind) { return kActionOutputKindTexts; }

// Goes through checked_entry, unlike enum_texts, so an out-of-range value throws instead of
// yielding a text.
std::string_view applied_extent_display_name(AppliedExtent extent) {
  return checked_entry(kAppliedExtentDisplayNames, extent);
}

std::string_view archive_test_status_display_name(ArchiveTestStatus status) {
  return checked_entry(kArchiveTestStatusDisplayNames, status);
}

// The kind comes from the alternative actually held, so it cannot disagree with the payload.
ActionOutputKind ActionOutput::kind() const {
  return std::visit([](const auto& record) { return kind_of(record); }, payload);
}

void describe_document(const R0Summary& record, DocumentObject& out) {
  out.member("code", record.code);
  out.member("value", record.value);
}

void describe_document(const ArchiveInspectOutput& record, DocumentObject& out) {
  out.member("output_version", record.output_version);
  out.member("archive_type", record.archive_type);
  out.member("physical_size", record.physical_size);
  out.member("header_size", record.header_size);
  out.member("unpacked_size", record.unpacked_size);
  out.member("packed_size", record.packed_size);
  out.member("file_count", record.file_count);
  out.member("directory_count", record.directory_count);
  out.member("encrypted", record.encrypted);
  out.member("solid", record.solid);
  out.member("methods", record.methods);
  out.member("blocks", record.blocks);
  out.member("comment_present", record.comment_present);
  out.member("ratio_percent", record.ratio_percent);
}

void describe_document(const ArchiveListEntry& record, DocumentObject& out) {
  out.member("name", record.name);
  out.member("name_safety", record.name_safety);
  out.member("size", record.size);
  out.member("packed_size", record.packed_size);
  out.member("modified", record.modified);
  out.member("is_dir", record.is_dir);
}

void describe_document(const ArchiveListOutput& record, DocumentObject& out) {
  out.member("output_version", record.output_version);
  out.member("archive_type", record.archive_type);
  out.member("entries", record.entries);
  out.member("total_count", record.total_count);
  out.member("truncated", record.truncated);
}

void describe_document(const ArchiveTestOutput& record, DocumentObject& out) {
  out.member("output_version", record.output_version);
  out.member("status", record.status);
}

void describe_document(const ExtractedEntry& record, DocumentObject& out) {
  out.member("name", record.name);
  out.member("name_safety", record.name_safety);
  out.member("disposition", record.disposition);
  // A renamed_to set on any other disposition is dropped; a kRenamed entry writes the member even
  // when it holds no value.
  if (record.disposition == ExtractEntryDisposition::kRenamed) {
    out.member("renamed_to", record.renamed_to);
  }
}

void describe_document(const ZoneIdentifierSummary& record, DocumentObject& out) {
  out.member("applied", record.applied);
  out.member("not_applied", record.not_applied);
}

void describe_document(const ArchiveExtractOutput& record, DocumentObject& out) {
  out.member("output_version", record.output_version);
  out.member("applied", record.applied);
  out.member("extracted_entry_count", record.extracted_entry_count);
  out.member("entry_accounting", record.entry_accounting);
  // With kCountOnly accounting the three entry-list members are left out even when the record
  // holds entries.
  if (record.entry_accounting == EntryAccounting::kPerEntry) {
    out.member("entries", record.entries);
    out.member("entries_total_count", record.entries_total_count);
    out.member("entries_truncated", record.entries_truncated);
  }
  // reported_entry_count, committed_paths and paths_accounted are never passed to `out`, so they
  // appear in neither written form.
  out.member("rollback", record.rollback);
  out.member("backup_retained", record.backup_retained);
  out.member("zone_identifier", record.zone_identifier);
}

void describe_document(const ArchiveCompressOutput& record, DocumentObject& out) {
  out.member("output_version", record.output_version);
  out.member("applied", record.applied);
  out.member("input_count", record.input_count);
  out.member("volume_count", record.volume_count);
  out.member("display_name", record.display_name);
}

void describe_document(const FileQuarantineOutput& record, DocumentObject& out) {
  out.member("output_version", record.output_version);
  out.member("moved", record.moved);
  out.member("name_resolution", record.name_resolution);
}

void describe_document(const ActionOutput& output, DocumentObject& out) {
  const ActionOutputKind kind = output.kind();
  // Written before the visit so that `kind` is the object's first member.
  out.member("kind", kind);
  std::visit(
      [&](const auto& record) {
        // The r0 summary's two members go straight into `out`; its empty name in
        // kPayloadMemberNames is therefore never looked up.
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, R0Summary>) {
          describe_document(record, out);  // its members sit beside `kind`
        } else {
          // For example, kArchiveExtract (4) maps to "applied" and so does kArchiveCompress (5).
          // The member name alone does not tell these two kinds apart; `kind` does.
          out.member(checked_entry(kPayloadMemberNames, kind), record);
        }
      },
      output.payload);
}

void write_action_output_json(const ActionOutput& output, std::string& out) {
  write_document_json(output, out);
}

json::Value action_output_to_json_value(const ActionOutput& output) {
  return to_value_form(output);
}

}  // namespace orvanta
