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
  EXPECT_THAT(tilde_names_of_entries({"a~1.txt", "b.txt", "dir/c~2"}),
              ElementsAre("a~1.txt", "dir/c~2"));
  EXPECT_THAT(tilde_names_of_entries({}), IsEmpty());
}

TEST(TildeNames, SelectionComparesByteForByte) {
  EXPECT_THAT(selected_tilde_names_of_entries({"a~1.txt", "b~1.txt"}, {"B~1.TXT", "a~1.txt"}),
              ElementsAre("a~1.txt"));
  // Entry order wins over selection order; a selected name without '~' is not a tilde name.
  EXPECT_THAT(selected_tilde_names_of_entries({"x~1", "plain", "y~2"}, {"y~2", "plain", "x~1"}),
              ElementsAre("x~1", "y~2"));
}

TEST(ArchivePropertiesRatio, NeedsBothSumsAndAPositiveUnpackedSize) {
  ArchiveProperties p;
  p.packed_size_known = p.unpacked_size_known = true;
  p.packed_size = 50;
  p.unpacked_size = 0;
  p.update_ratio();
  EXPECT_FALSE(p.ratio_available);

  p.unpacked_size = 200;
  p.update_ratio();
  EXPECT_TRUE(p.ratio_available);
  EXPECT_DOUBLE_EQ(p.ratio_percent, 25.0);

  p.packed_size_known = false;
  p.update_ratio();
  EXPECT_FALSE(p.ratio_available);
}

TEST(ArchivePropertiesMethods, DistinctNonEmptyInFirstOrder) {
  ArchiveProperties p;
  for (const char* m : {"LZMA2:24", "", "BCJ", "LZMA2:24", "BCJ"}) p.add_method(m);
  EXPECT_THAT(p.methods, ElementsAre("LZMA2:24", "BCJ"));
}

TEST(ExtractFailedFromMessage, CancelledOnlyByTheFinalTag) {
  auto cancelled = std::get<ExtractFailed>(
      extract_failed_from_message("Orvanta: 処理をキャンセルしました [QV:ERR_CANCELLED]"));
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_THAT(cancelled.residual_items, IsEmpty());
  EXPECT_FALSE(cancelled.commit_details);

  // The last tag decides: a cancellation tag earlier in the text does not count.
  auto failed = std::get<ExtractFailed>(extract_failed_from_message(
      "Orvanta: x [QV:ERR_CANCELLED] y [QV:ERR_ENGINE_FAILED]"));
  EXPECT_FALSE(failed.cancelled);
}

TEST(CompressFailedResiduals, NeverListsAnItemTwice) {
  CompressFailed failed;
  failed.add_residual({"/t/a.part", true});
  failed.add_residual({"/t/a.part", true});
  failed.add_residual({"/t/a.part", false});
  EXPECT_EQ(failed.residual_items.size(), 2u);
}

}  // namespace
}  // namespace orvanta
