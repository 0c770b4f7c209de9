/*
 * Checks the builders that turn archive facts, listings, commit records and failure reports into
 * versioned output documents, through both the returned fields and the exact compact JSON text
 * from to_compact_text. The inspect and list builders return std::expected and are checked for
 * which error wins when several inputs are bad. The extract builders return an output directly and
 * are checked for how records become listed entries under a count and byte budget. Small helpers
 * build inputs that vary one field at a time, and record() defaults an outcome to committed.
 */
#include "orvan/output_builders.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/documents.h"

namespace orvanta {
namespace {

using E = RecordValidationError;
using D = ExtractEntryDisposition;

// ---- Inspect ---------------------------------------------------------------------------------

std::expected<ArchiveInspectOutput, E> inspect_with_type(std::string type) {
  // Only the type is set, so any rejection must come from it; the helpers below do the same for
  // the methods and the ratio.
  ArchiveInspectFacts facts;
  facts.archive_type = std::move(type);
  return new_archive_inspect_output(std::move(facts));
}

std::expected<ArchiveInspectOutput, E> inspect_with_methods(std::vector<std::string> methods) {
  ArchiveInspectFacts facts;
  facts.methods = std::move(methods);
  return new_archive_inspect_output(std::move(facts));
}

std::expected<ArchiveInspectOutput, E> inspect_with_ratio(double ratio) {
  ArchiveInspectFacts facts;
  facts.ratio_percent = ratio;
  return new_archive_inspect_output(std::move(facts));
}

// Names M0, M1, ... are all distinct, so a list built here can fail only on its count, never as a
// duplicate.
std::vector<std::string> numbered_methods(size_t count) {
  std::vector<std::string> methods;
  for (size_t i = 0; i < count; ++i) methods.push_back("M" + std::to_string(i));
  return methods;
}

// The text follows the output's own field order, not the order the facts were set: blocks is
// printed after methods although it was set before the file counts.
TEST(InspectOutputBuilder, KeepsTheFactsAndFixesTheVersion) {
  ArchiveInspectFacts facts;
  facts.archive_type = "7z";
  facts.physical_size = 1000;
  facts.header_size = 20;
  facts.unpacked_size = 4000;
  facts.packed_size = 900;
  facts.blocks = 2;
  facts.file_count = 3;
  facts.directory_count = 1;
  facts.encrypted = false;
  facts.solid = true;
  facts.comment_present = false;
  facts.methods = {"LZMA2:24", "BCJ", "Copy"};
  facts.ratio_percent = 22.5;
  const auto out = new_archive_inspect_output(facts);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(to_compact_text(*out),
            R"({"output_version":"0.1","archive_type":"7z","physical_size":1000,"header_size":20,)"
            R"("unpacked_size":4000,"packed_size":900,"file_count":3,"directory_count":1,)"
            R"("encrypted":false,"solid":true,"methods":["LZMA2:24","BCJ","Copy"],"blocks":2,)"
            R"("comment_present":false,"ratio_percent":22.5})");

  // With default facts only the version, the two counts and an empty methods array are printed.
  // Unset fields such as archive_type and the sizes are left out instead of being written as null.
  const auto bare = new_archive_inspect_output({});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(to_compact_text(*bare),
            R"({"output_version":"0.1","file_count":0,"directory_count":0,"methods":[]})");
}

TEST(InspectOutputBuilder, ArchiveTypeLabel) {
  // Printable ASCII except '"', '/' and '\', starting with a space; wrapping it in x and y keeps
  // that space inside, where the label allows it, while a space at either end is rejected below.
  const std::string printable = " !#$%&'()*+,-.0123456789:;<=>?@AZ[]^_`az{|}~";
  const std::string at_limit = "x" + std::string(62, 'a') + "y";  // 64 bytes
  // Ties the 64-byte literal to the constant, so a change to the limit stops the test instead of
  // probing the wrong boundary.
  ASSERT_EQ(at_limit.size(), kMaxArchiveTypeBytes);
  for (const std::string& type : {std::string("zip"), std::string("a"), std::string("tar.gz"),
                                  "x" + printable + "y", at_limit}) {
    EXPECT_TRUE(inspect_with_type(type).has_value()) << type;
  }
  // Rejected: empty, a space at either end, slash, backslash, tab, DEL, non-ASCII bytes, one byte
  // over the limit, and an embedded NUL, which needs the explicit length 3 because a C string
  // would end at it.
  for (const std::string& type :
       {std::string(""), std::string(" zip"), std::string("zip "), std::string("a/b"),
        std::string("a\\b"), std::string("a\tb"), std::string("a\x7F"), std::string("\xC3\xA9"),
        std::string("a\0b", 3), at_limit + "z"}) {
    const auto out = inspect_with_type(type);
    // Asserted first because error() must not be read from an expected that holds a value.
    ASSERT_FALSE(out.has_value()) << type;
    EXPECT_EQ(out.error(), E::InvalidArchiveInspectOutput) << type;
  }
}

TEST(InspectOutputBuilder, Methods) {
  EXPECT_TRUE(inspect_with_methods(numbered_methods(kMaxArchiveMethods)).has_value());
  EXPECT_EQ(inspect_with_methods(numbered_methods(kMaxArchiveMethods + 1)).error(),
            E::TooManyArchiveMethods);

  // The count is judged before any method: 33 methods with a bad one among them.
  std::vector<std::string> too_many_with_bad = numbered_methods(kMaxArchiveMethods + 1);
  too_many_with_bad[0] = "";
  EXPECT_EQ(inspect_with_methods(too_many_with_bad).error(), E::TooManyArchiveMethods);
  // ...but the archive type before the count.
  ArchiveInspectFacts bad_type_too_many;
  // Both checks would fail here, since 40 is past the method limit, yet the type error is the one
  // returned.
  bad_type_too_many.archive_type = "";
  bad_type_too_many.methods = numbered_methods(40);
  EXPECT_EQ(new_archive_inspect_output(bad_type_too_many).error(),
            E::InvalidArchiveInspectOutput);

  // A method of exactly kMaxMethodBytes passes, and "LZMA" beside "lzma" shows the duplicate check
  // compares case-sensitively.
  const std::string method_at_limit(kMaxMethodBytes, 'm');
  EXPECT_TRUE(inspect_with_methods({"LZMA", "lzma", method_at_limit}).has_value());
  // Methods come back in the order given, not sorted.
  const auto kept = inspect_with_methods({"b", "a", "c"});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->methods, (std::vector<std::string>{"b", "a", "c"}));

  // Rejected lists: an exact duplicate, an empty name, a leading space, a slash, and one byte over
  // the limit; methods.back() in the message is the offending entry in each.
  for (const std::vector<std::string>& methods : std::vector<std::vector<std::string>>{
           {"LZMA", "BCJ", "LZMA"}, {""}, {"a", " b"}, {"x/y"}, {method_at_limit + "m"}}) {
    EXPECT_EQ(inspect_with_methods(methods).error(), E::InvalidArchiveInspectOutput)
        << methods.back();
  }
}

// Any finite value from zero up is accepted, including -0.0 (which compares equal to zero), the
// largest double and the smallest denormal. Every negative, however small, is rejected, as are NaN
// and both infinities.
TEST(InspectOutputBuilder, RatioPercent) {
  for (double ratio : {0.0, -0.0, 42.5, 100.0, 1e300, std::numeric_limits<double>::max(),
                       std::numeric_limits<double>::denorm_min()}) {
    EXPECT_TRUE(inspect_with_ratio(ratio).has_value()) << ratio;
  }
  for (double ratio : {-0.5, -std::numeric_limits<double>::denorm_min(),
                       std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(inspect_with_ratio(ratio).error(), E::InvalidArchiveInspectOutput) << ratio;
  }
}

// ---- List ------------------------------------------------------------------------------------

std::vector<ArchiveListEntry> list_entries(size_t count) {
  // Distinct entries named fN with both numeric fields set to i, so comparing lists catches
  // reordering or loss.
  std::vector<ArchiveListEntry> entries;
  for (size_t i = 0; i < count; ++i) {
    entries.push_back({"f" + std::to_string(i), EntryNameSafety::kPlain, i, i, "", false});
  }
  return entries;
}

// total_count may exceed the number of entries given, which marks the list truncated, but may not
// be smaller. The archive type follows the inspect rules: 64 bytes pass and 65 fail.
TEST(ListOutputBuilder, TotalCountAndTruncation) {
  const auto exact = new_archive_list_output("zip", list_entries(5), 5);
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->entries, list_entries(5));
  EXPECT_EQ(exact->output_version, "0.1");

  const auto shortened = new_archive_list_output(std::nullopt, list_entries(5), 9);
  ASSERT_TRUE(shortened.has_value());
  EXPECT_TRUE(shortened->truncated);
  EXPECT_EQ(shortened->total_count, 9u);

  // With no archive type, the key is left out of the text entirely.
  const auto empty = new_archive_list_output(std::nullopt, {}, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(to_compact_text(*empty),
            R"({"output_version":"0.1","entries":[],"total_count":0,"truncated":false})");

  // Six entries cannot claim a total of five.
  EXPECT_EQ(new_archive_list_output(std::nullopt, list_entries(6), 5).error(),
            E::InvalidArchiveListOutput);
  EXPECT_EQ(new_archive_list_output(" zip", list_entries(1), 1).error(),
            E::InvalidArchiveListOutput);
  EXPECT_EQ(new_archive_list_output(std::string(65, 'z'), {}, 0).error(),
            E::InvalidArchiveListOutput);
  EXPECT_TRUE(new_archive_list_output(std::string(64, 'z'), {}, 0).has_value());
}

// ---- Extracted entries -----------------------------------------------------------------------

CommitEntryRecord record(std::string path, CommitEntryOutcome outcome = CommitEntryOutcome::committed()) {
  // The outcome defaults to committed, so most rows give only a path.
  return {std::move(path), std::move(outcome)};
}

TEST(ExtractedEntryFromRecord, NamesSafetyAndDisposition) {
  // Names drop empty components, so a doubled or trailing slash goes, but "." and ".." are kept as
  // written and only classified. An invalid byte such as 0xFF becomes U+FFFD, the three bytes EF
  // BF BD.
  const struct {
    std::string path;
    std::string name;
    EntryNameSafety safety;
  } cases[] = {
      {"dir/sub/file.txt", "dir/sub/file.txt", EntryNameSafety::kPlain},
      {"dir//sub/", "dir/sub", EntryNameSafety::kPlain},
      {"/abs/x", "/abs/x", EntryNameSafety::kAbsolute},
      {"../x", "../x", EntryNameSafety::kTraversal},
      {"a/./b", "a/./b", EntryNameSafety::kTraversal},
      {"a/CON.txt", "a/CON.txt", EntryNameSafety::kReservedName},
      {"a\xFF/b", "a\xEF\xBF\xBD/b", EntryNameSafety::kPlain},
  };
  for (const auto& c : cases) {
    // With false, the record's own outcome decides the disposition, and a committed outcome never
    // carries renamed_to.
    const ExtractedEntry entry = extracted_entry_from_record(record(c.path), false);
    EXPECT_EQ(entry.name, c.name) << c.path;
    EXPECT_EQ(entry.name_safety, c.safety) << c.path;
    EXPECT_EQ(entry.disposition, D::kCommitted);
    EXPECT_EQ(entry.renamed_to, std::nullopt);
  }
  EXPECT_EQ(extracted_entry_from_record(record("a", CommitEntryOutcome::overwritten()), false)
                .disposition,
            D::kOverwritten);
  EXPECT_EQ(
      extracted_entry_from_record(record("a", CommitEntryOutcome::skipped()), false).disposition,
      D::kSkipped);
  // Only the renamed outcome fills renamed_to, with the new name as given.
  const ExtractedEntry renamed =
      extracted_entry_from_record(record("d/a.txt", CommitEntryOutcome::renamed("a_1.txt")), false);
  EXPECT_EQ(renamed.disposition, D::kRenamed);
  EXPECT_EQ(renamed.renamed_to, "a_1.txt");
  // A failed restore overrides the outcome, renamed included.
  const ExtractedEntry failed =
      extracted_entry_from_record(record("d/a.txt", CommitEntryOutcome::renamed("a_1.txt")), true);
  EXPECT_EQ(failed.disposition, D::kRestoreFailed);
  // renamed_to is dropped along with the outcome, so the printed object has no renamed_to key.
  EXPECT_EQ(failed.renamed_to, std::nullopt);
}

TEST(ExtractedEntryJsonSize, CountsTheObjectAsPrinted) {
  // The object for an empty, plain, committed name; renamed_to adds no bytes here because it is
  // absent when unset.
  const std::string base = R"({"name":"","name_safety":"plain","disposition":"committed"})";
  EXPECT_EQ(extracted_entry_json_size({"", EntryNameSafety::kPlain, D::kCommitted, {}}),
            base.size());
  // Escapes count as written: a quotation mark takes two bytes, a control character six.
  EXPECT_EQ(extracted_entry_json_size({"a\"\x01", EntryNameSafety::kPlain, D::kCommitted, {}}),
            base.size() + 1 + 2 + 6);
  const ExtractedEntry renamed{"a", EntryNameSafety::kPlain, D::kRenamed, "a_1"};
  EXPECT_EQ(extracted_entry_json_size(renamed),
            std::string(R"({"name":"a","name_safety":"plain","disposition":"renamed","renamed_to":"a_1"})")
                .size());
}

// ---- The entry budget ------------------------------------------------------------------------

// A committed entry whose object takes exactly `bytes` bytes, its name starting with `tag`.
ExtractedEntry entry_of_size(const std::string& tag, size_t bytes, D disposition = D::kCommitted) {
  // Pads the name with 'x', each adding one byte, up to the requested size. bytes must be at least
  // the size with the bare tag, and the EXPECT below fails the calling test if the padding misses.
  ExtractedEntry entry{tag, EntryNameSafety::kPlain, disposition, {}};
  const size_t base = extracted_entry_json_size(entry);
  entry.name += std::string(bytes - base, 'x');
  EXPECT_EQ(extracted_entry_json_size(entry), bytes);
  return entry;
}

std::vector<std::string> names_of(const std::vector<ExtractedEntry>& entries) {
  std::vector<std::string> names;
  // The first three bytes (a two-byte tag plus the first padding 'x', e.g. "c0x") are enough to
  // tell entries apart.
  for (const ExtractedEntry& entry : entries) names.push_back(entry.name.substr(0, 3));
  return names;
}

ArchiveExtractOutput budget(std::vector<ExtractedEntry> entries) {
  // The fixed values 7 and 9 are there only to be seen passing unchanged into the output's counts.
  return extract_output_entries(AppliedExtent::kAll, 7, 9, std::move(entries),
                                RollbackState::kNotAttempted, false);
}

TEST(ExtractEntryBudget, LargestListKeptWhole) {
  // 128 entries of 512 bytes: 65536 bytes in all, the most that is kept whole.
  std::vector<ExtractedEntry> entries;
  // Half the entries are skipped, yet here, with all of them fitting, they come back in input
  // order; the cut lists below show skipped entries moved forward.
  for (size_t i = 0; i < kMaxExtractedEntries; ++i) {
    entries.push_back(entry_of_size("e" + std::to_string(i % 10), 512,
                                    i % 2 ? D::kSkipped : D::kCommitted));
  }
  const ArchiveExtractOutput out = budget(entries);
  EXPECT_EQ(out.entry_accounting, EntryAccounting::kPerEntry);
  EXPECT_EQ(out.entries, entries);  // input order, not re-ordered
  EXPECT_EQ(out.entries_total_count, 128u);
  EXPECT_FALSE(out.entries_truncated);
  EXPECT_EQ(out.output_version, "0.2");
  EXPECT_EQ(out.applied, AppliedExtent::kAll);
  EXPECT_EQ(out.extracted_entry_count, 7u);
  EXPECT_EQ(out.reported_entry_count, 9u);
  EXPECT_EQ(out.zone_identifier, std::nullopt);

  // One byte more, and the last entry no longer fits.
  entries.back().name += "x";
  // Skipped entries (the odd indexes) go first and include the enlarged index 127: 63 x 512 + 513
  // = 32769 bytes. The committed ones then reach 65025, and the last of them, index 126, would
  // make 65537 and is the one dropped.
  const ArchiveExtractOutput over = budget(entries);
  EXPECT_TRUE(over.entries_truncated);
  EXPECT_EQ(over.entries.size(), 127u);
  EXPECT_EQ(over.entries_total_count, 128u);
}

TEST(ExtractEntryBudget, OneEntryTooMany) {
  std::vector<ExtractedEntry> entries;
  // 129 entries of 70 bytes make 9030 bytes, far under the byte budget, so only the count limit of
  // 128 cuts the list.
  for (size_t i = 0; i <= kMaxExtractedEntries; ++i) entries.push_back(entry_of_size("c", 70));
  const ArchiveExtractOutput out = budget(entries);
  EXPECT_EQ(out.entries.size(), 128u);
  EXPECT_TRUE(out.entries_truncated);
  EXPECT_EQ(out.entries_total_count, 129u);
}

TEST(ExtractEntryBudget, EntriesThatDidNotSimplyCommitComeFirst) {
  // 10 committed entries and a skipped one, 7000 bytes each: 77000 bytes, over the budget.
  std::vector<ExtractedEntry> entries;
  for (int i = 0; i < 10; ++i) entries.push_back(entry_of_size("c" + std::to_string(i), 7000));
  entries.push_back(entry_of_size("s0", 7000, D::kSkipped));
  const ArchiveExtractOutput out = budget(entries);
  EXPECT_TRUE(out.entries_truncated);
  EXPECT_EQ(out.entries_total_count, 11u);
  // 9 x 7000 = 63000 fits, 10 x 7000 does not.
  EXPECT_EQ(names_of(out.entries),
            (std::vector<std::string>{"s0x", "c0x", "c1x", "c2x", "c3x", "c4x", "c5x", "c6x", "c7x"}));

  // Every kind other than committed is put first, in input order.
  std::vector<ExtractedEntry> mixed;
  mixed.push_back(entry_of_size("c0", 20000));
  mixed.push_back(entry_of_size("r0", 200, D::kRestoreFailed));
  mixed.push_back(entry_of_size("c1", 20000));
  mixed.push_back(entry_of_size("o0", 200, D::kOverwritten));
  mixed.push_back(entry_of_size("n0", 200, D::kRenamed));
  mixed.push_back(entry_of_size("c2", 20000));
  mixed.push_back(entry_of_size("c3", 20000));
  mixed.push_back(entry_of_size("k0", 200, D::kSkipped));
  // The walk stops at the first entry that does not fit; the small one after it is not tried.
  mixed.push_back(entry_of_size("c4", 100));
  // Walk order: r0, o0, n0 and k0 take 800 bytes, and c0, c1 and c2 bring the total to 60800. c3
  // would make 80800 and ends the walk, so c4's 100 bytes are never added although 60900 would
  // fit.
  const ArchiveExtractOutput shortened = budget(mixed);
  EXPECT_TRUE(shortened.entries_truncated);
  EXPECT_EQ(names_of(shortened.entries),
            (std::vector<std::string>{"r0x", "o0x", "n0x", "k0x", "c0x", "c1x", "c2x"}));
}

TEST(ExtractEntryBudget, SingleOversizedEntryAndEmptyList) {
  // An entry over the per-entry limit is never listed, even alone, but it still counts in
  // entries_total_count.
  const ArchiveExtractOutput oversized = budget({entry_of_size("big", kMaxExtractedEntryBytes + 1)});
  EXPECT_TRUE(oversized.entries.empty());
  EXPECT_EQ(oversized.entries_total_count, 1u);
  EXPECT_TRUE(oversized.entries_truncated);

  const ArchiveExtractOutput exactly = budget({entry_of_size("big", kMaxExtractedEntryBytes)});
  EXPECT_EQ(exactly.entries.size(), 1u);
  EXPECT_FALSE(exactly.entries_truncated);

  // An empty list still reports per_entry accounting, which tells "no entries" apart from a
  // count-only output.
  const ArchiveExtractOutput empty = budget({});
  EXPECT_EQ(empty.entry_accounting, EntryAccounting::kPerEntry);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.entries_total_count, 0u);
  EXPECT_FALSE(empty.entries_truncated);
}

// ---- Extraction outputs from reports ---------------------------------------------------------

TEST(ExtractOutputFromReport, WithoutRecords) {
  // Without records, entries stays unset: accounting is count_only, no entries keys are printed,
  // extracted_entry_count is taken from reported_entry_count, and applied is all.
  ExtractionReport report;
  report.reported_entry_count = 12;
  report.zone_identifier = ZoneIdentifierSummary{10, 2};
  const ArchiveExtractOutput out = extract_output_from_report(report);
  EXPECT_EQ(out.reported_entry_count, 12u);
  EXPECT_EQ(to_compact_text(out),
            R"({"output_version":"0.2","applied":"all","extracted_entry_count":12,)"
            R"("entry_accounting":"count_only","rollback":"not_attempted","backup_retained":false,)"
            R"("zone_identifier":{"applied":10,"not_applied":2}})");
}

TEST(ExtractOutputFromReport, WithRecords) {
  ExtractionReport empty;
  // emplace engages the optional with an empty vector, which prints per_entry with an empty list
  // instead of count_only.
  empty.entries.emplace();
  empty.reported_entry_count = 0;
  const ArchiveExtractOutput none_listed = extract_output_from_report(empty);
  EXPECT_EQ(to_compact_text(none_listed),
            R"({"output_version":"0.2","applied":"all","extracted_entry_count":0,)"
            R"("entry_accounting":"per_entry","entries":[],"entries_total_count":0,)"
            R"("entries_truncated":false,"rollback":"not_attempted","backup_retained":false})");

  // With records, extracted_entry_count counts the records not skipped (3 of 4), and one skipped
  // record makes applied partial; committed_paths still holds all four paths.
  ExtractionReport mixed;
  mixed.reported_entry_count = 4;
  mixed.zone_identifier = ZoneIdentifierSummary{3, 0};
  mixed.entries = std::vector<CommitEntryRecord>{
      record("d"),
      record("d/a.txt", CommitEntryOutcome::overwritten()),
      record("d/b.txt", CommitEntryOutcome::renamed("b_1.txt")),
      record("d/c.txt", CommitEntryOutcome::skipped()),
  };
  const ArchiveExtractOutput out = extract_output_from_report(mixed);
  EXPECT_EQ(out.reported_entry_count, 4u);
  EXPECT_EQ(out.committed_paths,
            (std::vector<RelativePath>{"d", "d/a.txt", "d/b.txt", "d/c.txt"}));
  EXPECT_EQ(to_compact_text(out),
            R"({"output_version":"0.2","applied":"partial","extracted_entry_count":3,)"
            R"("entry_accounting":"per_entry","entries":[)"
            R"({"name":"d","name_safety":"plain","disposition":"committed"},)"
            R"({"name":"d/a.txt","name_safety":"plain","disposition":"overwritten"},)"
            R"({"name":"d/b.txt","name_safety":"plain","disposition":"renamed","renamed_to":"b_1.txt"},)"
            R"({"name":"d/c.txt","name_safety":"plain","disposition":"skipped"}],)"
            R"("entries_total_count":4,"entries_truncated":false,"rollback":"not_attempted",)"
            R"("backup_retained":false,"zone_identifier":{"applied":3,"not_applied":0}})");

  // Even with nothing counted, skipped records make the result partial, not none.
  ExtractionReport all_skipped;
  all_skipped.entries = std::vector<CommitEntryRecord>{
      record("a", CommitEntryOutcome::skipped()), record("b", CommitEntryOutcome::skipped())};
  const ArchiveExtractOutput skipped = extract_output_from_report(all_skipped);
  EXPECT_EQ(skipped.extracted_entry_count, 0u);
  EXPECT_EQ(skipped.applied, AppliedExtent::kPartial);
}

TEST(ExtractOutputFromOutcome, WithoutRecordsByRollbackOutcome) {
  const struct {
    RollbackOutcome outcome;
    RollbackState rollback;
    bool backup_retained;
  } cases[] = {
      {RollbackOutcome::not_attempted(), RollbackState::kNotAttempted, false},
      {RollbackOutcome::not_attempted_backup_retained(), RollbackState::kNotAttempted, true},
      {RollbackOutcome::rolled_back(), RollbackState::kSucceeded, false},
      {RollbackOutcome::rollback_failed({record("a")}, true), RollbackState::kFailed, true},
      {RollbackOutcome::rollback_failed({record("a")}, false), RollbackState::kFailed, false},
  };
  // Without records, the outcome decides only rollback and backup_retained: applied is none,
  // accounting is count_only, and the records inside rollback_failed are not listed.
  for (const auto& c : cases) {
    const ArchiveExtractOutput out = extract_output_from_outcome({"failed [QV:ERR_DISK_FULL]",
                                                                  std::nullopt, c.outcome});
    EXPECT_EQ(out.applied, AppliedExtent::kNone);
    EXPECT_EQ(out.extracted_entry_count, 0u);
    EXPECT_EQ(out.entry_accounting, EntryAccounting::kCountOnly);
    EXPECT_TRUE(out.entries.empty());
    EXPECT_EQ(out.rollback, c.rollback);
    EXPECT_EQ(out.backup_retained, c.backup_retained);
    EXPECT_EQ(out.reported_entry_count, 0u);
    EXPECT_EQ(out.zone_identifier, std::nullopt);
  }
  // extract_output_not_applied equals a failure with no records and no rollback attempted.
  EXPECT_EQ(extract_output_not_applied(),
            extract_output_from_outcome({"", std::nullopt, RollbackOutcome::not_attempted()}));
}

// A new folder that came into place whole before the run failed after all is counted, in part, as
// a failed verification of it is.
TEST(ExtractOutputFromOutcome, ANewFolderInPlaceIsCountedInPart) {
  ExtractionFailureReport report{"failed [QV:ERR_INTERNAL]", std::nullopt,
                                 RollbackOutcome::not_attempted()};
  // landed_in_place alone turns applied to partial and supplies the count, 4, without any records.
  report.landed_in_place = 4;
  EXPECT_EQ(to_compact_text(extract_output_from_outcome(report)),
            R"({"output_version":"0.2","applied":"partial","extracted_entry_count":4,)"
            R"("entry_accounting":"count_only","rollback":"not_attempted","backup_retained":false})");
}

TEST(ExtractOutputFromOutcome, RolledBackListsNothing) {
  // Records are present, so accounting is per_entry, but a successful rollback lists none of them
  // and counts zero.
  const ArchiveExtractOutput out = extract_output_from_outcome(
      {"m", std::vector<CommitEntryRecord>{record("a"), record("b")}, RollbackOutcome::rolled_back()});
  EXPECT_EQ(to_compact_text(out),
            R"({"output_version":"0.2","applied":"none","extracted_entry_count":0,)"
            R"("entry_accounting":"per_entry","entries":[],"entries_total_count":0,)"
            R"("entries_truncated":false,"rollback":"succeeded","backup_retained":false})");
}

TEST(ExtractOutputFromOutcome, RollbackFailedMarksAndAddsRestoreFailures) {
  ExtractionFailureReport report;
  report.message = "m";
  report.entries = std::vector<CommitEntryRecord>{
      record("d/a.txt", CommitEntryOutcome::overwritten()),
      record("d/b.txt", CommitEntryOutcome::skipped()),
      record("d/c.txt", CommitEntryOutcome::renamed("c_1.txt")),
  };
  // Paths are compared element by element: "d//c.txt" is the record "d/c.txt".
  report.rollback = RollbackOutcome::rollback_failed(
      {record("d/z.txt"), record("d//c.txt"), record("d/y.txt", CommitEntryOutcome::overwritten())},
      true);
  // Trace: a stays overwritten and b stays skipped. c matches "d//c.txt" and becomes
  // restore_failed, losing renamed_to. z and y match no record and are appended as restore_failed
  // in rollback order, with y's own overwritten outcome ignored. a and c are counted, giving 2,
  // and five entries are listed; all five are non-committed, so input order stands.
  const ArchiveExtractOutput out = extract_output_from_outcome(report);
  EXPECT_EQ(out.applied, AppliedExtent::kPartial);
  EXPECT_EQ(out.extracted_entry_count, 2u);  // the added restore failures are not counted
  EXPECT_EQ(out.rollback, RollbackState::kFailed);
  EXPECT_TRUE(out.backup_retained);
  EXPECT_EQ(out.reported_entry_count, 0u);
  EXPECT_EQ(out.entries_total_count, 5u);
  const std::vector<ExtractedEntry> expected = {
      {"d/a.txt", EntryNameSafety::kPlain, D::kOverwritten, {}},
      {"d/b.txt", EntryNameSafety::kPlain, D::kSkipped, {}},
      {"d/c.txt", EntryNameSafety::kPlain, D::kRestoreFailed, {}},
      {"d/z.txt", EntryNameSafety::kPlain, D::kRestoreFailed, {}},
      {"d/y.txt", EntryNameSafety::kPlain, D::kRestoreFailed, {}},
  };
  EXPECT_EQ(out.entries, expected);

  // A failed rollback is partial even when nothing counted reached the destination.
  ExtractionFailureReport nothing_counted;
  nothing_counted.entries = std::vector<CommitEntryRecord>{record("a", CommitEntryOutcome::skipped())};
  nothing_counted.rollback = RollbackOutcome::rollback_failed({record("a")}, false);
  const ArchiveExtractOutput partial = extract_output_from_outcome(nothing_counted);
  EXPECT_EQ(partial.applied, AppliedExtent::kPartial);
  EXPECT_EQ(partial.extracted_entry_count, 0u);
  EXPECT_FALSE(partial.backup_retained);
}

TEST(ExtractOutputFromOutcome, NotAttemptedWithRecords) {
  ExtractionFailureReport report;
  report.entries = std::vector<CommitEntryRecord>{record("a", CommitEntryOutcome::skipped())};
  report.rollback = RollbackOutcome::not_attempted();
  // One skipped record with no rollback attempted gives applied none, whereas the same record on
  // the success path gives partial.
  const ArchiveExtractOutput nothing = extract_output_from_outcome(report);
  EXPECT_EQ(nothing.applied, AppliedExtent::kNone);
  EXPECT_EQ(nothing.entry_accounting, EntryAccounting::kPerEntry);
  EXPECT_EQ(nothing.entries.size(), 1u);

  report.entries->push_back(record("b"));
  report.rollback = RollbackOutcome::not_attempted_backup_retained();
  // Adding a committed record makes the result partial with a count of 1.
  const ArchiveExtractOutput some = extract_output_from_outcome(report);
  EXPECT_EQ(some.applied, AppliedExtent::kPartial);
  EXPECT_EQ(some.extracted_entry_count, 1u);
  EXPECT_EQ(some.rollback, RollbackState::kNotAttempted);
  EXPECT_TRUE(some.backup_retained);
  // Restore failures only count for a failed rollback.
  EXPECT_EQ(some.entries[1].disposition, D::kCommitted);
}

TEST(ExtractOutputFromOutcome, BudgetAppliesToFailures) {
  ExtractionFailureReport report;
  report.entries.emplace();
  // 300 committed records, well past the count limit of 128.
  for (int i = 0; i < 300; ++i) report.entries->push_back(record("f" + std::to_string(i)));
  report.rollback = RollbackOutcome::rollback_failed({record("f250")}, false);
  // f250 becomes a restore failure and moves to the front as the only non-committed entry, yet
  // still counts, so the count stays 300 while 128 entries are listed.
  const ArchiveExtractOutput out = extract_output_from_outcome(report);
  EXPECT_TRUE(out.entries_truncated);
  EXPECT_EQ(out.entries_total_count, 300u);
  ASSERT_EQ(out.entries.size(), 128u);
  EXPECT_EQ(out.entries.front().name, "f250");  // the restore failure is listed first
  EXPECT_EQ(out.entries.front().disposition, D::kRestoreFailed);
  EXPECT_EQ(out.extracted_entry_count, 300u);
}

// ---- Compression and quarantine --------------------------------------------------------------

TEST(CompressOutputBuilders, AppliedAndNotApplied) {
  // display_name is the last path component: "/home/u/out/photos.7z" gives "photos.7z".
  const ArchiveCompressOutput applied = compress_output_applied("/home/u/out/photos.7z", 3, 2);
  EXPECT_EQ(to_compact_text(applied),
            R"({"output_version":"0.1","applied":"all","input_count":3,"volume_count":2,)"
            R"("display_name":"photos.7z"})");

  // A trailing slash or "." is stepped over to the component before it. "/", a path ending in
  // "..", and the empty path give no name, and an invalid byte becomes U+FFFD.
  const struct {
    std::string path;
    std::optional<std::string> name;
  } names[] = {
      {"photos.zip", "photos.zip"},  {"/out/dir/", "dir"},
      {"/out/a.zip/.", "a.zip"},     {"/", std::nullopt},
      {"/out/..", std::nullopt},     {"", std::nullopt},
      {"/out/b\xFF.zip", "b\xEF\xBF\xBD.zip"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(compress_output_applied(c.path, 1, 1).display_name, c.name) << c.path;
  }

  // true gives partial and false gives none; volume_count is 0 and display_name is left out.
  EXPECT_EQ(to_compact_text(compress_output_not_applied(true, 4)),
            R"({"output_version":"0.1","applied":"partial","input_count":4,"volume_count":0})");
  EXPECT_EQ(to_compact_text(compress_output_not_applied(false, 1)),
            R"({"output_version":"0.1","applied":"none","input_count":1,"volume_count":0})");
}

TEST(QuarantineOutputBuilder, MovedIsANumber) {
  // moved is printed as the number 1 or 0, not as a JSON boolean.
  EXPECT_EQ(to_compact_text(new_file_quarantine_output(true, QuarantineNameResolution::kRenamed)),
            R"({"output_version":"0.1","moved":1,"name_resolution":"renamed"})");
  EXPECT_EQ(to_compact_text(new_file_quarantine_output(false, QuarantineNameResolution::kOriginal)),
            R"({"output_version":"0.1","moved":0,"name_resolution":"original"})");
}

}  // namespace
}  // namespace orvanta
