/*
 * Unit tests for the engine record helpers. They cover picking entry names that contain '~', the
 * ratio and method bookkeeping on ArchiveProperties, and turning an AppFailure into an
 * ExtractFailed. They also cover de-duplicating residual items and converting completed or failed
 * extraction results into report documents. Every test builds plain values and checks the returned
 * fields, so no files or processes are involved.
 */
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_common/engine_records.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TildeNames, KeepsNamesWithTildeInOrder) {
  // A '~' anywhere in the name counts, including after a directory separator, and the kept names
  // stay in input order.
  EXPECT_THAT(tilde_names_of_entries({"a~1.txt", "b.txt", "dir/c~2"}),
              ElementsAre("a~1.txt", "dir/c~2"));
  EXPECT_THAT(tilde_names_of_entries({}), IsEmpty());
}

TEST(TildeNames, SelectionComparesByteForByte) {
  // "B~1.TXT" differs from "b~1.txt" only in case and still fails to match, so the selection does
  // not fold case.
  EXPECT_THAT(selected_tilde_names_of_entries({"a~1.txt", "b~1.txt"}, {"B~1.TXT", "a~1.txt"}),
              ElementsAre("a~1.txt"));
  // Entry order wins over selection order; a selected name without '~' is not a tilde name.
  EXPECT_THAT(selected_tilde_names_of_entries({"x~1", "plain", "y~2"}, {"y~2", "plain", "x~1"}),
              ElementsAre("x~1", "y~2"));
}

TEST(ArchivePropertiesRatio, NeedsBothSumsAndAPositiveUnpackedSize) {
  ArchiveProperties p;
  // Both sizes are marked known here, so only the zero unpacked size can make the ratio
  // unavailable.
  p.packed_size_known = p.unpacked_size_known = true;
  p.packed_size = 50;
  p.unpacked_size = 0;
  p.update_ratio();
  EXPECT_FALSE(p.ratio_available);

  // The ratio is packed over unpacked as a percentage: 50 / 200 gives 25.
  p.unpacked_size = 200;
  p.update_ratio();
  EXPECT_TRUE(p.ratio_available);
  EXPECT_DOUBLE_EQ(p.ratio_percent, 25.0);

  // Clearing one known flag makes the next update_ratio report the ratio unavailable again, so
  // each call recomputes it rather than keeping an earlier result.
  p.packed_size_known = false;
  p.update_ratio();
  EXPECT_FALSE(p.ratio_available);
}

TEST(ArchivePropertiesMethods, DistinctNonEmptyInFirstOrder) {
  ArchiveProperties p;
  // The empty method is dropped, and each repeat keeps its first position, giving "LZMA2:24" then
  // "BCJ".
  for (const char* m : {"LZMA2:24", "", "BCJ", "LZMA2:24", "BCJ"}) p.add_method(m);
  EXPECT_THAT(p.methods, ElementsAre("LZMA2:24", "BCJ"));
}

TEST(ExtractFailedFrom, CancelledOnlyByTheCode) {
  // A cancellation carries no residual items and no commit details.
  auto cancelled = std::get<ExtractFailed>(extract_failed_from(
      AppFailure{AppErrorCode::ERR_CANCELLED, "Orvanta: 処理をキャンセルしました"}));
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_THAT(cancelled.residual_items, IsEmpty());
  EXPECT_FALSE(cancelled.commit_details);

  // The code decides: a cancellation tag inside the text does not count.
  auto failed = std::get<ExtractFailed>(extract_failed_from(
      AppFailure{AppErrorCode::ERR_ENGINE_FAILED, "Orvanta: x [QV:ERR_CANCELLED] y"}));
  EXPECT_FALSE(failed.cancelled);
  // The message gains a trailing " [QV:<code>]" tag for the code that was passed in, whatever tag
  // the text already holds.
  EXPECT_EQ(failed.failure.message(), "Orvanta: x [QV:ERR_CANCELLED] y [QV:ERR_ENGINE_FAILED]");
}

TEST(CompressFailedResiduals, NeverListsAnItemTwice) {
  CompressFailed failed;
  failed.add_residual({"/t/a.part", true});
  failed.add_residual({"/t/a.part", true});
  // The same path with a different flag counts as a new item, so three adds leave two.
  failed.add_residual({"/t/a.part", false});
  EXPECT_EQ(failed.residual_items.size(), 2u);
}

TEST(ExtractionDocuments, OneConversionOfCompletedAndFailedRuns) {
  // With no commit report, the result has no entry list and no zone summary, and it keeps the
  // landed paths and the reported count.
  const ExtractionReport in_place = extraction_report_of(
      ExtractCompleted{std::nullopt, true, 7, std::vector<RelativePath>{"a", "a/b.txt"}});
  EXPECT_EQ(in_place.reported_entry_count, 7u);
  EXPECT_FALSE(in_place.entries);
  EXPECT_FALSE(in_place.zone_identifier);
  EXPECT_EQ(in_place.landed_paths, (std::vector<RelativePath>{"a", "a/b.txt"}));

  CommitReport commit;
  commit.zone_requested = true;
  commit.zone_applied = 2;
  commit.zone_not_applied = 1;
  commit.entries = {CommitEntryRecord{"a.txt", CommitEntryOutcome::overwritten()}};
  // With a commit report, the entries are copied and the zone counts become {applied, not applied}
  // = {2, 1}, while landed paths are absent.
  const ExtractionReport staged = extraction_report_of(ExtractCompleted{commit, false, 3, {}});
  ASSERT_TRUE(staged.entries);
  EXPECT_EQ(*staged.entries, commit.entries);
  EXPECT_FALSE(staged.landed_paths);
  EXPECT_EQ(staged.zone_identifier, (ZoneIdentifierSummary{2, 1}));

  const ExtractionFailureReport plain =
      extraction_failure_report_of(ExtractFailed{AppFailure{AppErrorCode::ERR_INTERNAL, "m"}, false, {}, std::nullopt});
  EXPECT_EQ(plain.message, "m [QV:ERR_INTERNAL]");
  EXPECT_FALSE(plain.entries);
  EXPECT_EQ(plain.rollback, RollbackOutcome::not_attempted());
  // A commit that failed before placing anything still says so: an empty list.
  const ExtractionFailureReport empty = extraction_failure_report_of(
      ExtractFailed{AppFailure{AppErrorCode::ERR_DEST_UNSAFE, "c"}, false, {}, CommitDetails{{}, RollbackOutcome::rolled_back()}});
  ASSERT_TRUE(empty.entries);
  EXPECT_TRUE(empty.entries->empty());
  // The rollback outcome is taken from the commit details.
  EXPECT_EQ(empty.rollback, RollbackOutcome::rolled_back());
}

}  // namespace
}  // namespace orvanta
