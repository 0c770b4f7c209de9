/*
 * Checks how native compressed formats are detected from a path's suffix, and checks the format
 * table itself. Each row of the case table gives a path and, when it should be detected, the
 * format id, the matched suffix, the codec and the tar flag. The first test sends every row
 * through detect_native_format and compares the result field by field. The second test fixes the
 * order of the table and the numbering of the codecs.
 */
#include "codecs/native_detect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace orvanta {
namespace {

// One expected result. When format_id is nullopt, the other fields are value-initialised
// placeholders that are never compared.
struct DetectCase {
  std::string_view path;
  std::optional<std::string_view> format_id;  // nullopt: not native
  // The suffix is spelled as the table spells it, not as it appears in the path: "data.TAR.GZ"
  // expects ".tar.gz".
  std::string_view suffix;
  NativeCodec codec;
  bool is_tar;
};

// "x.tar.lz4" reports tar.lz4 rather than lz4 because ".tar.lz4" comes before ".lz4" in the table
// order that TableOrderAndCodecValues pins.
constexpr DetectCase kCases[] = {
    {"data.TAR.GZ", "tar.gz", ".tar.gz", NativeCodec::kGzip, true},
    {"/home/u/backup.tgz", "tar.gz", ".tgz", NativeCodec::kGzip, true},
    {"x.tar.lz4", "tar.lz4", ".tar.lz4", NativeCodec::kLz4, true},
    {"x.Tar.Br", "tar.br", ".tar.br", NativeCodec::kBrotli, true},
    {"dir/x.tar.sz", "tar.sz", ".tar.sz", NativeCodec::kSnappy, true},
    {"x.lz4", "lz4", ".lz4", NativeCodec::kLz4, false},
    {"x.br", "brotli", ".br", NativeCodec::kBrotli, false},
    {"x.SZ", "snappy", ".sz", NativeCodec::kSnappy, false},
    // A name equal to a suffix falls through to the later rows.
    {".tar.lz4", "lz4", ".lz4", NativeCodec::kLz4, false},
    {"dir/.tar.br", "brotli", ".br", NativeCodec::kBrotli, false},
    {".tar.sz", "snappy", ".sz", NativeCodec::kSnappy, false},
    {".tar.gz", std::nullopt, {}, {}, false},
    {".tgz", std::nullopt, {}, {}, false},
    {".lz4", std::nullopt, {}, {}, false},
    {".br", std::nullopt, {}, {}, false},
    {".sz", std::nullopt, {}, {}, false},
    // Not native: plain gzip, plain tar, other compressions, folders, no last component.
    {"x.gz", std::nullopt, {}, {}, false},
    {"x.tar", std::nullopt, {}, {}, false},
    {"x.tar.bz2", std::nullopt, {}, {}, false},
    {"x.tar.gz/", std::nullopt, {}, {}, false},
    {"x.tar.gz.part", std::nullopt, {}, {}, false},
    {"", std::nullopt, {}, {}, false},
    {"x.tar.gz/inner", std::nullopt, {}, {}, false},
    // Only ASCII letters fold; other bytes stay (and an invalid byte does not stop the match).
    {"\xc3\x89t\xc3\xa9.TGZ", "tar.gz", ".tgz", NativeCodec::kGzip, true},
    {"bad\xff.br", "brotli", ".br", NativeCodec::kBrotli, false},
    {"x.\xef\xbc\xb4GZ", std::nullopt, {}, {}, false},  // full-width T
};

TEST(NativeDetect, RecognisesTheNativeSuffixesInTheirOrder) {
  for (const DetectCase& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::optional<NativeFormat> found = detect_native_format(std::string(c.path));
    // ASSERT returns from the whole test on a mismatch, so *c.format_id below is never read from a
    // nullopt and no later rows are checked.
    ASSERT_EQ(found.has_value(), c.format_id.has_value());
    // Non-native rows end here, because their remaining fields hold no expectation.
    if (!found) continue;
    EXPECT_EQ(found->format_id, *c.format_id);
    EXPECT_EQ(found->suffix, c.suffix);
    EXPECT_EQ(found->codec, c.codec);
    EXPECT_EQ(found->is_tar, c.is_tar);
  }
}

TEST(NativeDetect, TableOrderAndCodecValues) {
  const auto formats = native_formats();
  // Eight rows, the same length as kOrder, so kOrder[i] stays in range.
  ASSERT_EQ(formats.size(), 8u);
  constexpr std::string_view kOrder[] = {".tar.gz", ".tgz", ".tar.lz4", ".tar.br",
                                         ".tar.sz", ".lz4", ".br", ".sz"};
  for (size_t i = 0; i < formats.size(); ++i) EXPECT_EQ(formats[i].suffix, kOrder[i]);
  // The enumerator numbers are pinned on their own and do not follow table order: kLz4 is 2
  // although the LZ4 rows come before the Brotli rows.
  EXPECT_EQ(static_cast<int>(NativeCodec::kGzip), 0);
  EXPECT_EQ(static_cast<int>(NativeCodec::kBrotli), 1);
  EXPECT_EQ(static_cast<int>(NativeCodec::kLz4), 2);
  EXPECT_EQ(static_cast<int>(NativeCodec::kSnappy), 3);
  // The codec text matches the format id of the plain ".sz" row.
  EXPECT_EQ(to_text(NativeCodec::kSnappy), "snappy");
}

}  // namespace
}  // namespace orvanta
