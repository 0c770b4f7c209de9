// The builders of the action outputs: the only way the handlers make an output record.
//
// A builder fixes the document version, checks what it is given and bounds what is recorded.
// The inspect and list builders refuse values that would make a bad document (a format label
// that is not a short printable ASCII text, too many or repeated methods, a ratio that is not a
// finite non-negative number, a listing longer than its total) with a RecordValidationError that
// names no member; the other builders always succeed. The extraction builders translate what the
// engine run and the staging commit report (orvan/extraction_report.h) into `applied`,
// `rollback` and `backup_retained`, and keep the printed entry list within 128 entries and 65536
// bytes of entry objects, the entries that did not simply commit listed first when it must be
// shortened. Everything here is a pure function; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action_outputs.h"
#include "core/extraction_report.h"
#include "core/verification.h"

namespace orvanta {

// The bounds of the recorded values.
inline constexpr size_t kMaxArchiveTypeBytes = 64;
inline constexpr size_t kMaxMethodBytes = 96;
inline constexpr size_t kMaxArchiveMethods = 32;
inline constexpr size_t kMaxExtractedEntries = 128;
inline constexpr size_t kMaxExtractedEntryBytes = 65536;

// What the engine's listing says of an archive, for new_archive_inspect_output.
struct ArchiveInspectFacts {
  std::optional<std::string> archive_type;
  std::optional<uint64_t> physical_size;
  std::optional<uint64_t> header_size;
  std::optional<uint64_t> unpacked_size;
  std::optional<uint64_t> packed_size;
  std::optional<uint64_t> blocks;
  uint64_t file_count = 0;
  uint64_t directory_count = 0;
  std::optional<bool> encrypted;
  std::optional<bool> solid;
  std::optional<bool> comment_present;
  std::vector<std::string> methods;
  std::optional<double> ratio_percent;
};

// A label of `min_bytes` to `max_bytes` bytes, every byte printable ASCII (0x20..0x7E), neither
// starting nor ending with a space, without "/" or "\".
bool is_output_label(std::string_view text, size_t min_bytes, size_t max_bytes);

// Checks, stopping at the first failure: archive_type a 1..64-byte label
// (InvalidArchiveInspectOutput); at most 32 methods (TooManyArchiveMethods); each method a 1..96-
// byte label unlike every earlier one, byte for byte (InvalidArchiveInspectOutput); ratio_percent
// finite and not negative, -0.0 allowed (InvalidArchiveInspectOutput). The record keeps the facts
// as given, methods in their order.
std::expected<ArchiveInspectOutput, RecordValidationError> new_archive_inspect_output(
    ArchiveInspectFacts facts);

// archive_type as above and total_count not below the number of entries, else
// InvalidArchiveListOutput. `truncated` is set when fewer entries than total_count are listed.
std::expected<ArchiveListOutput, RecordValidationError> new_archive_list_output(
    std::optional<std::string> archive_type, std::vector<ArchiveListEntry> entries,
    uint64_t total_count);

// The entry of one committed item: its path joined with "/" (text that is not valid UTF-8
// repaired), the name's safety verdict, and its disposition; `restore_failed` overrides the
// outcome.
ExtractedEntry extracted_entry_from_record(const CommitEntryRecord& record, bool restore_failed);

// The bytes of the entry's compact object, "{" to "}", as the output prints it.
size_t extracted_entry_json_size(const ExtractedEntry& entry);

// An extraction output with per-entry accounting. All entries are kept, in order, when there are
// at most 128 and they take at most 65536 bytes; otherwise the entries that did not simply commit
// come first, then the committed ones, each group in input order, and entries are kept until 128
// are kept or the next would pass 65536 bytes (entries_truncated). No zone summary.
ArchiveExtractOutput extract_output_entries(AppliedExtent applied, uint64_t extracted_entry_count,
                                            uint64_t reported_entry_count,
                                            std::vector<ExtractedEntry> entries,
                                            RollbackState rollback, bool backup_retained);

// The output of a successful extraction: count-only (applied all) when the report has no
// records, with the paths it landed in committed_paths where it has them (paths_accounted), else
// one entry per record with applied all unless a record was skipped, and the path of every record
// in committed_paths, however short the entry list is kept.
ArchiveExtractOutput extract_output_from_report(ExtractionReport report);

// The output of a failed extraction: rollback and backup_retained from the rollback outcome;
// entries that failed to be restored marked restore_failed (and added when no record names them);
// applied none or partial; reported_entry_count 0; no zone summary. A new folder in place with the
// paths it landed gives them in committed_paths (paths_accounted), for its entry check.
ArchiveExtractOutput extract_output_from_outcome(ExtractionFailureReport report);

// Whether an extraction's output tells of a new folder that 7zz filled and the run brought into
// place whole: the only road whose output is count-only and applied something, whether the run
// then succeeded or failed.
bool extract_output_landed_in_place(const ArchiveExtractOutput& output);

// The count-only output of an extraction that applied nothing (applied none, no rollback).
ArchiveExtractOutput extract_output_not_applied();

// A compression that wrote its output: applied all; display_name is the output's file name, if
// the path has one.
ArchiveCompressOutput compress_output_applied(const std::filesystem::path& output,
                                              uint32_t input_count, uint32_t volume_count);
// A failed compression: applied partial when it left a partial result, else none; no volumes.
ArchiveCompressOutput compress_output_not_applied(bool partial_result, uint32_t input_count);

// moved is written as 1 or 0.
FileQuarantineOutput new_file_quarantine_output(bool moved,
                                                QuarantineNameResolution name_resolution);

}  // namespace orvanta
