// Action outputs: what an action produced, as plain records, and their documents.
//
// An ActionOutput is a tagged union of one per-action record; its document is one object whose
// first member (in declared order) is `kind`, followed by the record under a member whose name is
// fixed per kind ("properties", "listing", "result", "applied"); the r0 summary puts its two
// members beside `kind` instead. Both written forms come from the describe_document functions
// below (see orvan/documents.h).
//
// The records hold what the builders put in them; the writers only decide presence where the
// document says so: the extraction's entry list members appear only with per-entry accounting,
// `renamed_to` only on a renamed entry, and `reported_entry_count` and `committed_paths` are never
// written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"
#include "core/documents.h"
#include "core/relative_path.h"

namespace orvanta {

// ---- Enumerations (each in its own declared order) -----------------------------------------

// How much of an extraction or compression reached its destination. Note the order: none, all,
// partial (a workflow's WorkflowApplied orders the same texts none, partial, all).
enum class AppliedExtent : uint8_t { kNone = 0, kAll = 1, kPartial = 2 };
enum class EntryAccounting : uint8_t { kPerEntry = 0, kCountOnly = 1 };
enum class RollbackState : uint8_t { kNotAttempted = 0, kSucceeded = 1, kFailed = 2 };
enum class ExtractEntryDisposition : uint8_t {
  kCommitted = 0,
  kOverwritten = 1,
  kSkipped = 2,
  kRenamed = 3,
  kRestoreFailed = 4,
};
// The verdict on one entry name; the classification itself belongs to the safe file-system layer,
// which uses this type.
enum class EntryNameSafety : uint8_t {
  kPlain = 0,
  kMalformed = 1,
  kAbsolute = 2,
  kTraversal = 3,
  kIllegalCharacter = 4,
  kReservedName = 5,
  kTooLong = 6,
};
enum class ArchiveTestStatus : uint8_t { kPassed = 0, kWarning = 1 };
enum class QuarantineNameResolution : uint8_t { kOriginal = 0, kRenamed = 1 };
enum class ActionOutputKind : uint8_t {
  kR0Summary = 0,
  kArchiveInspect = 1,
  kArchiveList = 2,
  kArchiveTest = 3,
  kArchiveExtract = 4,
  kArchiveCompress = 5,
  kFileQuarantine = 6,
};

std::span<const std::string_view> enum_texts(AppliedExtent);
std::span<const std::string_view> enum_texts(EntryAccounting);
std::span<const std::string_view> enum_texts(RollbackState);
std::span<const std::string_view> enum_texts(ExtractEntryDisposition);
std::span<const std::string_view> enum_texts(EntryNameSafety);
std::span<const std::string_view> enum_texts(ArchiveTestStatus);
std::span<const std::string_view> enum_texts(QuarantineNameResolution);
std::span<const std::string_view> enum_texts(ActionOutputKind);

// Display names for the text printer: "None", "All", "Partial"; "Passed", "Warning".
std::string_view applied_extent_display_name(AppliedExtent extent);
std::string_view archive_test_status_display_name(ArchiveTestStatus status);

inline constexpr std::string_view kOutputVersion = "0.1";
inline constexpr std::string_view kExtractOutputVersion = "0.2";

// ---- Records ---------------------------------------------------------------------------------

struct R0Summary {
  std::string code;
  uint64_t value = 0;
  friend bool operator==(const R0Summary&, const R0Summary&) = default;
};

struct ArchiveInspectOutput {
  std::string output_version{kOutputVersion};
  std::optional<std::string> archive_type;
  std::optional<uint64_t> physical_size;
  std::optional<uint64_t> header_size;
  std::optional<uint64_t> unpacked_size;
  std::optional<uint64_t> packed_size;
  uint64_t file_count = 0;
  uint64_t directory_count = 0;
  std::optional<bool> encrypted;
  std::optional<bool> solid;
  std::vector<std::string> methods;
  std::optional<uint64_t> blocks;
  std::optional<bool> comment_present;
  std::optional<double> ratio_percent;
  friend bool operator==(const ArchiveInspectOutput&, const ArchiveInspectOutput&) = default;
};

struct ArchiveListEntry {
  std::string name;
  EntryNameSafety name_safety = EntryNameSafety::kPlain;
  uint64_t size = 0;
  uint64_t packed_size = 0;
  std::string modified;
  bool is_dir = false;
  friend bool operator==(const ArchiveListEntry&, const ArchiveListEntry&) = default;
};

struct ArchiveListOutput {
  std::string output_version{kOutputVersion};
  std::optional<std::string> archive_type;
  std::vector<ArchiveListEntry> entries;
  uint64_t total_count = 0;
  bool truncated = false;
  friend bool operator==(const ArchiveListOutput&, const ArchiveListOutput&) = default;
};

struct ArchiveTestOutput {
  std::string output_version{kOutputVersion};
  ArchiveTestStatus status = ArchiveTestStatus::kPassed;
  friend bool operator==(const ArchiveTestOutput&, const ArchiveTestOutput&) = default;
};

struct ExtractedEntry {
  std::string name;
  EntryNameSafety name_safety = EntryNameSafety::kPlain;
  ExtractEntryDisposition disposition = ExtractEntryDisposition::kCommitted;
  std::optional<std::string> renamed_to;  // written only with disposition kRenamed
  friend bool operator==(const ExtractedEntry&, const ExtractedEntry&) = default;
};

struct ZoneIdentifierSummary {
  uint64_t applied = 0;
  uint64_t not_applied = 0;
  friend bool operator==(const ZoneIdentifierSummary&, const ZoneIdentifierSummary&) = default;
};

struct ArchiveExtractOutput {
  std::string output_version{kExtractOutputVersion};
  AppliedExtent applied = AppliedExtent::kNone;
  uint64_t extracted_entry_count = 0;
  EntryAccounting entry_accounting = EntryAccounting::kCountOnly;
  // The next three are written only with per-entry accounting.
  std::vector<ExtractedEntry> entries;
  uint64_t entries_total_count = 0;
  bool entries_truncated = false;
  RollbackState rollback = RollbackState::kNotAttempted;
  bool backup_retained = false;
  std::optional<ZoneIdentifierSummary> zone_identifier;
  // The engine run's own count, for the extraction's verification; in neither written form.
  uint64_t reported_entry_count = 0;
  // Every item the staging commit accounted for, by its path below the destination (a skipped or
  // renamed one under its staged name), whether or not the entry list keeps it: what the
  // extraction's verification holds against the archive's listing; in neither written form.
  std::vector<RelativePath> committed_paths;
  // Whether committed_paths holds every item a run without per-entry accounting brought in (a new
  // folder filled by 7zz); in neither written form.
  bool paths_accounted = false;
  friend bool operator==(const ArchiveExtractOutput&, const ArchiveExtractOutput&) = default;
};

struct ArchiveCompressOutput {
  std::string output_version{kOutputVersion};
  AppliedExtent applied = AppliedExtent::kNone;
  uint32_t input_count = 0;
  uint32_t volume_count = 0;
  std::optional<std::string> display_name;
  friend bool operator==(const ArchiveCompressOutput&, const ArchiveCompressOutput&) = default;
};

struct FileQuarantineOutput {
  std::string output_version{kOutputVersion};
  uint64_t moved = 0;  // 1 when the file was moved into quarantine; a number, not a boolean
  QuarantineNameResolution name_resolution = QuarantineNameResolution::kOriginal;
  friend bool operator==(const FileQuarantineOutput&, const FileQuarantineOutput&) = default;
};

// The tagged union; the alternatives are in the declared order of ActionOutputKind.
struct ActionOutput {
  using Payload = std::variant<R0Summary, ArchiveInspectOutput, ArchiveListOutput,
                               ArchiveTestOutput, ArchiveExtractOutput, ArchiveCompressOutput,
                               FileQuarantineOutput>;
  Payload payload;

  ActionOutputKind kind() const;
  friend bool operator==(const ActionOutput&, const ActionOutput&) = default;
};

// ---- Documents -------------------------------------------------------------------------------

void describe_document(const R0Summary& record, DocumentObject& out);
void describe_document(const ArchiveInspectOutput& record, DocumentObject& out);
void describe_document(const ArchiveListEntry& record, DocumentObject& out);
void describe_document(const ArchiveListOutput& record, DocumentObject& out);
void describe_document(const ArchiveTestOutput& record, DocumentObject& out);
void describe_document(const ExtractedEntry& record, DocumentObject& out);
void describe_document(const ZoneIdentifierSummary& record, DocumentObject& out);
void describe_document(const ArchiveExtractOutput& record, DocumentObject& out);
void describe_document(const ArchiveCompressOutput& record, DocumentObject& out);
void describe_document(const FileQuarantineOutput& record, DocumentObject& out);
void describe_document(const ActionOutput& output, DocumentObject& out);

// The compact text of an output, appended to `out` (what the program prints as the receipt's
// `output`), and its value form (what the receipt log stores). Any record above can be written
// the same way with write_document_json / to_value_form (orvan/documents.h).
void write_action_output_json(const ActionOutput& output, std::string& out);
json::Value action_output_to_json_value(const ActionOutput& output);

}  // namespace orvanta
