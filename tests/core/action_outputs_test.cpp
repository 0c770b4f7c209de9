/*
 * Checks the action-output records against the two JSON forms each one has. The first is compact
 * text written member by member in declared order. The second is a json::Value tree whose objects
 * come out with keys in alphabetical order. Builder helpers fill records, and cases() pairs each
 * record with its expected kind and both expected texts. One loop then drives every case through
 * write_action_output_json and action_output_to_json_value. Separate tests pin the enum text
 * tables, the display names, when renamed_to is written, and records written outside the
 * ActionOutput wrapper.
 */
#include "core/action_outputs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"

namespace orvanta {
namespace {

// Copies the enum's text table into a vector so EXPECT_EQ can compare it with a Texts literal and
// print both sides on failure; the string_views still point into the table itself.
std::vector<std::string_view> texts_of(std::span<const std::string_view> table) {
  return {table.begin(), table.end()};
}

using Texts = std::vector<std::string_view>;

// Each table lists the enum's texts by discriminant, so its order is both the order checked here
// and the order enum_from_text reads back.
TEST(ActionOutputEnums, TextsInDeclaredOrder) {
  EXPECT_EQ(texts_of(enum_texts(AppliedExtent{})), (Texts{"none", "all", "partial"}));
  EXPECT_EQ(texts_of(enum_texts(EntryAccounting{})), (Texts{"per_entry", "count_only"}));
  EXPECT_EQ(texts_of(enum_texts(RollbackState{})),
            (Texts{"not_attempted", "succeeded", "failed"}));
  EXPECT_EQ(texts_of(enum_texts(ExtractEntryDisposition{})),
            (Texts{"committed", "overwritten", "skipped", "renamed", "restore_failed"}));
  EXPECT_EQ(texts_of(enum_texts(EntryNameSafety{})),
            (Texts{"plain", "malformed", "absolute", "traversal", "illegal_character",
                   "reserved_name", "too_long"}));
  EXPECT_EQ(texts_of(enum_texts(ArchiveTestStatus{})), (Texts{"passed", "warning"}));
  EXPECT_EQ(texts_of(enum_texts(QuarantineNameResolution{})), (Texts{"original", "renamed"}));
  EXPECT_EQ(texts_of(enum_texts(ActionOutputKind{})),
            (Texts{"r0_summary", "archive_inspect", "archive_list", "archive_test",
                   "archive_extract", "archive_compress", "file_quarantine"}));
  // The discriminants follow the table: partial is 2, not 1.
  EXPECT_EQ(std::to_underlying(AppliedExtent::kPartial), 2);
  // The reverse lookup maps the text back to the enumerator whose table position matches it.
  EXPECT_EQ(enum_from_text<AppliedExtent>("partial"), AppliedExtent::kPartial);
}

// Display names are capitalized words, kept apart from the lower-case snake_case texts used in the
// JSON documents.
TEST(ActionOutputEnums, DisplayNames) {
  EXPECT_EQ(applied_extent_display_name(AppliedExtent::kNone), "None");
  EXPECT_EQ(applied_extent_display_name(AppliedExtent::kAll), "All");
  EXPECT_EQ(applied_extent_display_name(AppliedExtent::kPartial), "Partial");
  EXPECT_EQ(archive_test_status_display_name(ArchiveTestStatus::kPassed), "Passed");
  EXPECT_EQ(archive_test_status_display_name(ArchiveTestStatus::kWarning), "Warning");
}

// Fills every optional member of the inspect record so the "every member" case shows the complete
// key set in declared order; a default record writes only output_version, file_count,
// directory_count and methods.
ArchiveInspectOutput full_inspect() {
  ArchiveInspectOutput out;
  out.archive_type = "zip";
  out.physical_size = 1000;
  out.header_size = 22;
  out.unpacked_size = 4000;
  out.packed_size = 900;
  out.file_count = 3;
  out.directory_count = 1;
  out.encrypted = false;
  out.solid = true;
  out.methods = {"Deflate", "Store"};
  out.blocks = 2;
  out.comment_present = false;
  out.ratio_percent = 22.5;
  return out;
}

// Builds an extract record with per-entry accounting: three listed entries out of four in all
// (hence entries_truncated), one renamed so renamed_to appears, one traversal name skipped, and a
// zone summary of 2 applied and 1 not applied.
ArchiveExtractOutput per_entry_extract() {
  ArchiveExtractOutput out;
  out.applied = AppliedExtent::kPartial;
  out.extracted_entry_count = 2;
  out.entry_accounting = EntryAccounting::kPerEntry;
  out.entries = {
      {"dir/a.txt", EntryNameSafety::kPlain, ExtractEntryDisposition::kCommitted, std::nullopt},
      {"b.txt", EntryNameSafety::kPlain, ExtractEntryDisposition::kRenamed, "b (2).txt"},
      {"../c", EntryNameSafety::kTraversal, ExtractEntryDisposition::kSkipped, std::nullopt},
  };
  out.entries_total_count = 4;
  out.entries_truncated = true;
  out.rollback = RollbackState::kFailed;
  out.backup_retained = true;
  out.zone_identifier = ZoneIdentifierSummary{2, 1};
  // Set to a nonzero value so the expected texts, which lack any such member, show that neither
  // writer emits it.
  out.reported_entry_count = 77;  // never written
  return out;
}

// One table row: the label for SCOPED_TRACE, the record wrapped as ActionOutput, the kind it must
// report, the expected writer text in declared order, and the expected value-form text in key
// order.
struct Case {
  const char* label;
  ActionOutput output;
  ActionOutputKind kind;
  std::string compact;
  std::string value;
};

std::vector<Case> cases() {
  ArchiveListOutput listing;
  listing.archive_type = "7z";
  // An empty modified string is still written as "" rather than left out, and a reserved name such
  // as CON.txt is only flagged through name_safety, not dropped from the listing.
  listing.entries = {{"docs/", EntryNameSafety::kPlain, 0, 0, "2024-01-02 03:04:05", true},
                     {"CON.txt", EntryNameSafety::kReservedName, 10, 4, "", false}};
  // total_count 5 with only two entries and truncated true shows the listing carries the full
  // count apart from the entries it holds.
  listing.total_count = 5;
  listing.truncated = true;

  // Starts from the per-entry record and changes only accounting and outcome, so differences in
  // the expected text come from count-only accounting and the cleared zone summary.
  ArchiveExtractOutput count_only = per_entry_extract();
  count_only.entry_accounting = EntryAccounting::kCountOnly;
  count_only.applied = AppliedExtent::kAll;
  count_only.rollback = RollbackState::kNotAttempted;
  count_only.backup_retained = false;
  // With no zone summary the zone_identifier member is omitted entirely rather than written as
  // null.
  count_only.zone_identifier.reset();

  // The r0 case uses the largest uint64_t to show the value passes through as exact integer
  // digits. Only archive_extract writes output_version 0.2; the others write 0.1. The outer keys
  // of the value form are sorted too, so kind moves after applied for extract and compress. It
  // stays first where the payload key (listing, properties, result) sorts after it.
  return {
      {"r0 summary beside kind", {R0Summary{"r0.count", 18446744073709551615u}},
       ActionOutputKind::kR0Summary,
       R"({"kind":"r0_summary","code":"r0.count","value":18446744073709551615})",
       R"({"code":"r0.count","kind":"r0_summary","value":18446744073709551615})"},
      {"inspect, required members only", {ArchiveInspectOutput{}},
       ActionOutputKind::kArchiveInspect,
       R"({"kind":"archive_inspect","properties":{"output_version":"0.1","file_count":0,)"
       R"("directory_count":0,"methods":[]}})",
       R"({"kind":"archive_inspect","properties":{"directory_count":0,"file_count":0,)"
       R"("methods":[],"output_version":"0.1"}})"},
      {"inspect, every member", {full_inspect()}, ActionOutputKind::kArchiveInspect,
       R"({"kind":"archive_inspect","properties":{"output_version":"0.1","archive_type":"zip",)"
       R"("physical_size":1000,"header_size":22,"unpacked_size":4000,"packed_size":900,)"
       R"("file_count":3,"directory_count":1,"encrypted":false,"solid":true,)"
       R"("methods":["Deflate","Store"],"blocks":2,"comment_present":false,"ratio_percent":22.5}})",
       R"({"kind":"archive_inspect","properties":{"archive_type":"zip","blocks":2,)"
       R"("comment_present":false,"directory_count":1,"encrypted":false,"file_count":3,)"
       R"("header_size":22,"methods":["Deflate","Store"],"output_version":"0.1",)"
       R"("packed_size":900,"physical_size":1000,"ratio_percent":22.5,"solid":true,)"
       R"("unpacked_size":4000}})"},
      {"list", {listing}, ActionOutputKind::kArchiveList,
       R"({"kind":"archive_list","listing":{"output_version":"0.1","archive_type":"7z","entries":[)"
       R"({"name":"docs/","name_safety":"plain","size":0,"packed_size":0,)"
       R"("modified":"2024-01-02 03:04:05","is_dir":true},)"
       R"({"name":"CON.txt","name_safety":"reserved_name","size":10,"packed_size":4,)"
       R"("modified":"","is_dir":false}],"total_count":5,"truncated":true}})",
       R"({"kind":"archive_list","listing":{"archive_type":"7z","entries":[)"
       R"({"is_dir":true,"modified":"2024-01-02 03:04:05","name":"docs/","name_safety":"plain",)"
       R"("packed_size":0,"size":0},)"
       R"({"is_dir":false,"modified":"","name":"CON.txt","name_safety":"reserved_name",)"
       R"("packed_size":4,"size":10}],"output_version":"0.1","total_count":5,"truncated":true}})"},
      {"test", {ArchiveTestOutput{"0.1", ArchiveTestStatus::kWarning}},
       ActionOutputKind::kArchiveTest,
       R"({"kind":"archive_test","result":{"output_version":"0.1","status":"warning"}})",
       R"({"kind":"archive_test","result":{"output_version":"0.1","status":"warning"}})"},
      {"extract, per entry", {per_entry_extract()}, ActionOutputKind::kArchiveExtract,
       R"({"kind":"archive_extract","applied":{"output_version":"0.2","applied":"partial",)"
       R"("extracted_entry_count":2,"entry_accounting":"per_entry","entries":[)"
       R"({"name":"dir/a.txt","name_safety":"plain","disposition":"committed"},)"
       R"({"name":"b.txt","name_safety":"plain","disposition":"renamed","renamed_to":"b (2).txt"},)"
       R"({"name":"../c","name_safety":"traversal","disposition":"skipped"}],)"
       R"("entries_total_count":4,"entries_truncated":true,"rollback":"failed",)"
       R"("backup_retained":true,"zone_identifier":{"applied":2,"not_applied":1}}})",
       R"({"applied":{"applied":"partial","backup_retained":true,"entries":[)"
       R"({"disposition":"committed","name":"dir/a.txt","name_safety":"plain"},)"
       R"({"disposition":"renamed","name":"b.txt","name_safety":"plain","renamed_to":"b (2).txt"},)"
       R"({"disposition":"skipped","name":"../c","name_safety":"traversal"}],)"
       R"("entries_total_count":4,"entries_truncated":true,"entry_accounting":"per_entry",)"
       R"("extracted_entry_count":2,"output_version":"0.2","rollback":"failed",)"
       R"("zone_identifier":{"applied":2,"not_applied":1}},"kind":"archive_extract"})"},
      // The record still holds entries, but count-only accounting writes none of the list members.
      {"extract, count only", {count_only}, ActionOutputKind::kArchiveExtract,
       R"({"kind":"archive_extract","applied":{"output_version":"0.2","applied":"all",)"
       R"("extracted_entry_count":2,"entry_accounting":"count_only","rollback":"not_attempted",)"
       R"("backup_retained":false}})",
       R"({"applied":{"applied":"all","backup_retained":false,"entry_accounting":"count_only",)"
       R"("extracted_entry_count":2,"output_version":"0.2","rollback":"not_attempted"},)"
       R"("kind":"archive_extract"})"},
      {"compress, with display name",
       {ArchiveCompressOutput{"0.1", AppliedExtent::kAll, 3, 2, "out.7z"}},
       ActionOutputKind::kArchiveCompress,
       R"({"kind":"archive_compress","applied":{"output_version":"0.1","applied":"all",)"
       R"("input_count":3,"volume_count":2,"display_name":"out.7z"}})",
       R"({"applied":{"applied":"all","display_name":"out.7z","input_count":3,)"
       R"("output_version":"0.1","volume_count":2},"kind":"archive_compress"})"},
      {"compress, nothing applied",
       {ArchiveCompressOutput{"0.1", AppliedExtent::kNone, 0, 0, std::nullopt}},
       ActionOutputKind::kArchiveCompress,
       R"({"kind":"archive_compress","applied":{"output_version":"0.1","applied":"none",)"
       R"("input_count":0,"volume_count":0}})",
       R"({"applied":{"applied":"none","input_count":0,"output_version":"0.1",)"
       R"("volume_count":0},"kind":"archive_compress"})"},
      {"quarantine", {FileQuarantineOutput{"0.1", 1, QuarantineNameResolution::kRenamed}},
       ActionOutputKind::kFileQuarantine,
       R"({"kind":"file_quarantine","result":{"output_version":"0.1","moved":1,)"
       R"("name_resolution":"renamed"}})",
       R"({"kind":"file_quarantine","result":{"moved":1,"name_resolution":"renamed",)"
       R"("output_version":"0.1"}})"},
  };
}

// The writer and the value form are checked separately for each case because they differ in key
// order.
TEST(ActionOutputDocument, BothFormsOfEveryKind) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    // The kind comes from which record the ActionOutput holds, not from any stored field the case
    // sets.
    EXPECT_EQ(c.output.kind(), c.kind);
    std::string compact;
    // Writes into an empty string, so the result is exactly one document with kind as its first
    // member.
    write_action_output_json(c.output, compact);
    EXPECT_EQ(compact, c.compact);
    EXPECT_EQ(json::to_compact(action_output_to_json_value(c.output)), c.value);
  }
}

// renamed_to is written only when the disposition is kRenamed; an overwritten entry that still
// carries a renamed_to value writes none.
TEST(ActionOutputDocument, RenamedToOnlyOnRenamedEntries) {
  ExtractedEntry entry{"a", EntryNameSafety::kPlain, ExtractEntryDisposition::kOverwritten, "b"};
  EXPECT_EQ(to_compact_text(entry),
            R"({"name":"a","name_safety":"plain","disposition":"overwritten"})");
  entry.disposition = ExtractEntryDisposition::kRenamed;
  EXPECT_EQ(json::to_compact(to_value_form(entry)),
            R"({"disposition":"renamed","name":"a","name_safety":"plain","renamed_to":"b"})");
}

// Records can be written alone through to_compact_text without the kind wrapper. The zone summary
// keeps the full uint64_t range, and a whole-number ratio keeps its .0 so it still reads as a
// floating-point value.
TEST(ActionOutputDocument, RecordsWrittenOnTheirOwn) {
  EXPECT_EQ(to_compact_text(ZoneIdentifierSummary{0, 18446744073709551615u}),
            R"({"applied":0,"not_applied":18446744073709551615})");
  ArchiveInspectOutput whole;
  whole.ratio_percent = 100.0;
  EXPECT_EQ(to_compact_text(whole),
            R"({"output_version":"0.1","file_count":0,"directory_count":0,"methods":[],)"
            R"("ratio_percent":100.0})");
}

}  // namespace
}  // namespace orvanta
