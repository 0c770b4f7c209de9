/*
 * Checks the static FORMAT_TABLE catalogue and its lookups: each row's shape and position, how
 * many rows take each value of each column, the engine format ids, the flag patterns, the
 * creatable subset with its compression profiles, and parse_format_label. The helpers at the top
 * all walk the table in row order: row_of finds a row by extension, extensions_where filters
 * extensions by a predicate, count_texts tallies a column through to_text, and sorted turns a list
 * into a set so order can be ignored. Most expectations are exact counts or exact lists, so
 * adding, removing or reordering a row means updating the numbers here along with the table.
 */
#include "codecs/format_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvanta {
namespace {

using Strings = std::vector<std::string_view>;

// Linear search by exact extension; the first matching row wins, and the test for unique
// extensions ensures there is only one.
const FormatRow& row_of(std::string_view extension) {
  for (const FormatRow& row : FORMAT_TABLE) {
    if (row.extension == extension) return row;
  }
  ADD_FAILURE() << "no row for " << extension;
  // The failure is non-fatal, so the test goes on; returning the first row keeps the reference
  // valid, and checks made on it will then fail as well.
  return FORMAT_TABLE.front();
}

// The extensions of the rows for which `pick` holds, in row order.
template <typename Pick>
Strings extensions_where(Pick pick) {
  // Rows are visited in table order, so the result can be compared to an ordered list; wrap it in
  // sorted when only membership matters.
  Strings found;
  for (const FormatRow& row : FORMAT_TABLE) {
    if (pick(row)) found.push_back(row.extension);
  }
  return found;
}

// Counts rows per column value as rendered by to_text; the map keys are sorted, so the result
// equals an expected map regardless of where those values sit in the table.
template <typename Column>
std::map<std::string_view, int> count_texts(Column column) {
  std::map<std::string_view, int> counts;
  for (const FormatRow& row : FORMAT_TABLE) ++counts[to_text(column(row))];
  return counts;
}

// Also drops duplicates, so two lists compare equal here even if one repeats an entry.
std::set<std::string_view> sorted(const Strings& list) { return {list.begin(), list.end()}; }

TEST(FormatCatalogueTest, RowsAreUniqueAndKeepTheirOrder) {
  std::set<std::string_view> extensions;
  for (const FormatRow& row : FORMAT_TABLE) {
    SCOPED_TRACE(row.extension);
    // insert reports false for an extension already seen, which flags a duplicate row.
    EXPECT_TRUE(extensions.insert(row.extension).second);
    // Fatal on purpose: front() and substr(1) below need at least a dot and one more character.
    ASSERT_GE(row.extension.size(), 2u);
    EXPECT_EQ(row.extension.front(), '.');
    // The short name is the extension without its leading dot, e.g. ".tar.gz" gives "tar.gz".
    EXPECT_EQ(row.extension.substr(1), row.short_name);
    EXPECT_TRUE(std::ranges::none_of(row.extension, [](char c) { return c >= 'A' && c <= 'Z'; }));

    // The expected prog id is the prefix plus the short name upper-cased with everything but ASCII
    // letters and digits dropped, e.g. "tar.gz" becomes "TARGZ" and "sublime-package" becomes
    // "SUBLIMEPACKAGE".
    std::string prog_id = "Orvanta.AssocFile.";
    for (char c : row.short_name) {
      const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      if ((upper >= 'A' && upper <= 'Z') || (upper >= '0' && upper <= '9')) prog_id += upper;
    }
    EXPECT_EQ(row.prog_id, prog_id);
    EXPECT_FALSE(row.description.empty());
    EXPECT_FALSE(row.family.empty());
    EXPECT_EQ(row.visibility, Visibility::kVisible);
  }
  // Together with the uniqueness check, this pins the table at 320 distinct rows.
  EXPECT_EQ(extensions.size(), 320u);

  // The first row of every block of twenty, and the last row.
  const std::vector<std::pair<size_t, std::string_view>> anchors = {
      {0, ".zip"},    {20, ".zst"},  {40, ".kmz"},   {60, ".rpm"},   {80, ".ext4"},    {100, ".appx"},
      {120, ".hxr"},  {140, ".adf"}, {160, ".ext"},  {180, ".potx"}, {200, ".sxw"},    {220, ".wab"},
      {240, ".mpkx"}, {260, ".bdoc"}, {280, ".emz"}, {300, ".vst"},  {319, ".aia"},    {276, ".pkg.tar.zst"},
      {289, ".sublime-package"}, {113, ".001"}, {111, ".img"}};
  // These anchors fix positions, so inserting or moving a row shifts them and fails here.
  for (const auto& [index, extension] : anchors) EXPECT_EQ(FORMAT_TABLE[index].extension, extension) << index;
  EXPECT_EQ(row_of(".sublime-package").prog_id, "Orvanta.AssocFile.SUBLIMEPACKAGE");
  EXPECT_EQ(row_of(".tar.gz").prog_id, "Orvanta.AssocFile.TARGZ");
}

TEST(FormatCatalogueTest, ColumnCountsMatchTheCatalogue) {
  using Counts = std::map<std::string_view, int>;
  // Each column's counts must add up to the 320 rows, e.g. 277 + 30 + 10 + 3 here.
  EXPECT_EQ(count_texts([](const FormatRow& r) { return r.detection_kind; }),
            (Counts{{"explicit_extension", 277}, {"compound_alias", 30}, {"signature_only", 10}, {"volume_pattern", 3}}));
  EXPECT_EQ(count_texts([](const FormatRow& r) { return r.role; }),
            (Counts{{"standalone", 316}, {"primary", 2}, {"continuation", 2}}));
  EXPECT_EQ(count_texts([](const FormatRow& r) { return r.category; }),
            (Counts{{"package", 198}, {"archive", 62}, {"disk_image", 30}, {"system_archive", 27}, {"split_volume", 3}}));
  EXPECT_EQ(count_texts([](const FormatRow& r) { return r.support_level; }),
            (Counts{{"alias-container-smoke", 179},
                    {"engine-capable", 90},
                    {"content-smoke", 33},
                    {"verified", 12},
                    {"native-sample-smoke", 6}}));
  EXPECT_EQ(count_texts([](const FormatRow& r) { return r.engine; }),
            (Counts{{"sevenzip", 292}, {"unar", 20}, {"native", 8}}));
  EXPECT_EQ(count_texts([](const FormatRow& r) { return r.visibility; }), (Counts{{"visible", 320}}));

  // extensions_where keeps table order, so these lists also fix which primary or continuation row
  // comes first.
  EXPECT_EQ(extensions_where([](const FormatRow& r) { return r.role == FormatRole::kPrimary; }), (Strings{".rar", ".001"}));
  EXPECT_EQ(extensions_where([](const FormatRow& r) { return r.role == FormatRole::kContinuation; }),
            (Strings{".z01", ".r00"}));
  EXPECT_EQ(extensions_where([](const FormatRow& r) { return r.detection_kind == DetectionKind::kVolumePattern; }),
            (Strings{".001", ".z01", ".r00"}));
  EXPECT_EQ(extensions_where([](const FormatRow& r) { return r.support_level == SupportLevel::kVerified; }),
            (Strings{".zip", ".7z", ".rar", ".tar", ".gz", ".tgz", ".bz2", ".xz", ".lzh", ".cab", ".iso", ".wim"}));
  // Compared as sets, so only membership of the six native-sample rows is checked, not their
  // order.
  EXPECT_EQ(
      sorted(extensions_where([](const FormatRow& r) { return r.support_level == SupportLevel::kNativeSampleSmoke; })),
      sorted({".br", ".lz4", ".sz", ".tar.br", ".tar.lz4", ".tar.sz"}));

  // The engine column names exactly what the router decides: its unar extension table and the
  // native suffixes.
  EXPECT_EQ(extensions_where([](const FormatRow& r) { return r.engine == CatalogueEngine::kUnar; }),
            (Strings{".adf", ".alz", ".arc", ".cpt", ".dms", ".hqx", ".lbr", ".lzx", ".pit", ".sea", ".sit", ".zoo",
                     ".bin", ".as", ".dd", ".nds", ".warc", ".sq", ".pp20", ".sitx"}));
  // The eight native rows are the plain and tar-wrapped forms of gzip, lz4, brotli and snappy,
  // checked as a set.
  EXPECT_EQ(sorted(extensions_where([](const FormatRow& r) { return r.engine == CatalogueEngine::kNative; })),
            sorted({".tar.gz", ".tgz", ".tar.lz4", ".tar.br", ".tar.sz", ".lz4", ".br", ".sz"}));

  // Families are tallied as raw strings, not through to_text, because family is a free text
  // column.
  std::map<std::string_view, int> families;
  for (const FormatRow& row : FORMAT_TABLE) ++families[row.family];
  // 153 distinct families across 320 rows, so many rows share one; zip alone covers 52.
  EXPECT_EQ(families.size(), 153u);
  EXPECT_EQ(families["zip"], 52);
  EXPECT_EQ(extensions_where([](const FormatRow& r) { return r.family == "tar-gzip"; }),
            (Strings{".tgz", ".tpz", ".tar.gz"}));
}

TEST(FormatCatalogueTest, EngineFormatIds) {
  // Histogram of how many engine ids each row lists: 290 + 29 + 1 = 320, so every row has at least
  // one id.
  std::map<size_t, int> sizes;
  std::set<std::string_view> ids;
  std::set<std::string_view> short_names;
  for (const FormatRow& row : FORMAT_TABLE) {
    ++sizes[row.engine_formats.size()];
    ids.insert(row.engine_formats.begin(), row.engine_formats.end());
    short_names.insert(row.short_name);
  }
  // The single six-id row is .img, whose list is checked below.
  EXPECT_EQ(sizes, (std::map<size_t, int>{{1, 290}, {2, 29}, {6, 1}}));
  EXPECT_EQ(ids, sorted({"7z",     "adf",    "alz",      "apfs",   "apm",    "ar",     "arc",    "arj",    "as",
                         "base64", "bin",    "brotli",   "bzip2",  "cab",    "chm",    "coff",   "compound", "cpio",
                         "cpt",    "cramfs", "dd",       "dmg",    "dms",    "elf",    "ext",    "fat",    "flv",
                         "gpt",    "gzip",   "hfs",      "hqx",    "hxs",    "ihex",   "iso",    "lbr",    "lp",
                         "lz4",    "lzh",    "lzma",     "lzma86", "lzx",    "macho",  "mbr",    "mslz",   "mub",
                         "nds",    "nsis",   "ntfs",     "pe",     "pit",    "pp20",   "ppmd",   "qcow",   "rar",
                         "rar5",   "rpm",    "sea",      "sit",    "sitx",   "snappy", "sparse", "split",  "sq",
                         "squashfs", "swf",  "swfc",     "tar",    "te",     "udf",    "uefic",  "uefif",  "vdi",
                         "vhd",    "vhdx",   "vmdk",     "warc",   "wim",    "xar",    "xz",     "z",      "zip",
                         "zoo",    "zstd"}));
  // Restates the size of the list above, so an id added to one place without the other fails.
  EXPECT_EQ(ids.size(), 83u);

  std::set<std::string_view> not_short_names;
  // set_difference needs sorted input; std::set iterates in order, so both ranges qualify.
  std::ranges::set_difference(ids, short_names, std::inserter(not_short_names, not_short_names.end()));
  // These 14 ids appear only as engine ids, never as a row's short name; they are the extra labels
  // counted in the parser test below.
  EXPECT_EQ(not_short_names, sorted({"base64", "brotli", "coff", "compound", "lp", "pe", "ppmd", "rar5", "snappy",
                                     "sparse", "split", "swfc", "uefic", "zstd"}));

  // Tar wrapped in a compression: the compound names list "tar" first, the short aliases last.
  for (std::string_view ext : {".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tar.lzma", ".tar.z", ".pkg.tar.zst",
                               ".pkg.tar.xz", ".tar.br", ".tar.lz4", ".tar.sz"}) {
    // Fatal so that indexing view() below stays within the two entries.
    const FormatRow& row = row_of(ext);
    ASSERT_EQ(row.engine_formats.size(), 2u) << ext;
    EXPECT_EQ(row.engine_formats.view()[0], "tar") << ext;
  }
  // The short tar aliases list the compression first and "tar" second, the reverse of the compound
  // names.
  for (std::string_view ext : {".tgz", ".tbz", ".tbz2", ".tb2", ".txz", ".tpz", ".taz", ".tzst", ".tlz"}) {
    const FormatRow& row = row_of(ext);
    ASSERT_EQ(row.engine_formats.size(), 2u) << ext;
    EXPECT_EQ(row.engine_formats.view()[1], "tar") << ext;
  }
  EXPECT_EQ(Strings(row_of(".img").engine_formats.begin(), row_of(".img").engine_formats.end()),
            (Strings{"iso", "fat", "ntfs", "ext", "udf", "apfs"}));
  EXPECT_EQ(Strings(row_of(".rar").engine_formats.begin(), row_of(".rar").engine_formats.end()),
            (Strings{"rar", "rar5"}));
  // Each of these unar rows lists exactly one engine id, equal to its own short name.
  for (std::string_view ext : {".adf", ".alz", ".arc", ".cpt", ".dms", ".hqx", ".lbr", ".lzx", ".pit", ".sea", ".sit",
                               ".zoo"}) {
    const FormatRow& row = row_of(ext);
    EXPECT_EQ(Strings(row.engine_formats.begin(), row.engine_formats.end()), Strings{row.short_name});
  }
}

// Spot-checks rows whose column values are easy to get wrong, such as aliases, volume patterns and
// the unar and native engines.
TEST(FormatCatalogueTest, TellingRows) {
  struct Case {
    std::string_view extension;
    std::string_view family;
    DetectionKind detection;
    FormatCategory category;
    SupportLevel support;
    CatalogueEngine engine;
    // Only the description may be left unchecked; every other field is compared for each case.
    std::string_view description;  // empty: left open
  };
  using enum DetectionKind;
  using enum FormatCategory;
  using enum SupportLevel;
  using enum CatalogueEngine;
  const Case cases[] = {
      {".zip", "zip", kExplicitExtension, kArchive, kVerified, kSevenzip, "ZIP 圧縮ファイル"},
      {".7z", "7z", kExplicitExtension, kArchive, kVerified, kSevenzip, "7z 圧縮ファイル"},
      {".rar", "rar", kExplicitExtension, kArchive, kVerified, kSevenzip, "RAR 圧縮ファイル"},
      {".tar", "tar", kExplicitExtension, kArchive, kVerified, kSevenzip, "TAR アーカイブ"},
      {".gz", "gzip", kExplicitExtension, kArchive, kVerified, kSevenzip, "GZIP 圧縮ファイル"},
      {".tgz", "tar-gzip", kCompoundAlias, kArchive, kVerified, kNative, "TGZ 圧縮ファイル"},
      {".br", "brotli", kExplicitExtension, kArchive, kNativeSampleSmoke, kNative, "Brotli 圧縮ファイル"},
      {".lz4", "lz4", kExplicitExtension, kArchive, kNativeSampleSmoke, kNative, "LZ4 圧縮ファイル"},
      {".sz", "snappy", kExplicitExtension, kArchive, kNativeSampleSmoke, kNative, "Snappy 圧縮ファイル"},
      {".tar.br", "tar-brotli", kCompoundAlias, kArchive, kNativeSampleSmoke, kNative, "Brotli 圧縮 TAR 書庫"},
      {".tar.lz4", "tar-lz4", kCompoundAlias, kArchive, kNativeSampleSmoke, kNative, "LZ4 圧縮 TAR 書庫"},
      {".tar.sz", "tar-snappy", kCompoundAlias, kArchive, kNativeSampleSmoke, kNative, "Snappy 圧縮 TAR 書庫"},
      {".tar.gz", "tar-gzip", kCompoundAlias, kPackage, kAliasContainerSmoke, kNative, "TAR.GZ パッケージ"},
      {".tar.xz", "tar-xz", kCompoundAlias, kPackage, kAliasContainerSmoke, kSevenzip, ""},
      {".pkg.tar.zst", "pacman", kCompoundAlias, kPackage, kAliasContainerSmoke, kSevenzip, ""},
      {".tlz", "tar-lzma", kCompoundAlias, kArchive, kContentSmoke, kSevenzip, ""},
      {".msu", "cab", kCompoundAlias, kPackage, kAliasContainerSmoke, kSevenzip, ""},
      {".xsn", "cab", kCompoundAlias, kPackage, kAliasContainerSmoke, kSevenzip, ""},
      {".aia", "zip", kCompoundAlias, kPackage, kAliasContainerSmoke, kSevenzip, ""},
      {".wmz", "gzip", kCompoundAlias, kPackage, kAliasContainerSmoke, kSevenzip, ""},
      {".001", "split", kVolumePattern, kSplitVolume, kContentSmoke, kSevenzip, "分割アーカイブ (001)"},
      {".z01", "zip", kVolumePattern, kSplitVolume, kEngineCapable, kSevenzip, ""},
      {".r00", "rar", kVolumePattern, kSplitVolume, kEngineCapable, kSevenzip, ""},
      {".img", "img", kSignatureOnly, kDiskImage, kContentSmoke, kSevenzip, "ディスクイメージ"},
      {".snap", "squashfs", kSignatureOnly, kPackage, kEngineCapable, kSevenzip, ""},
      {".hqx", "binhex", kExplicitExtension, kArchive, kContentSmoke, kUnar, ""},
      {".sitx", "stuffit-x", kSignatureOnly, kArchive, kEngineCapable, kUnar, ""},
      {".pp20", "powerpacker", kSignatureOnly, kArchive, kEngineCapable, kUnar, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    const FormatRow& row = row_of(c.extension);
    EXPECT_EQ(row.family, c.family);
    EXPECT_EQ(row.detection_kind, c.detection);
    EXPECT_EQ(row.category, c.category);
    EXPECT_EQ(row.support_level, c.support);
    EXPECT_EQ(row.engine, c.engine);
    // An empty expected description means that row's text is not compared.
    if (!c.description.empty()) {
      EXPECT_EQ(row.description, c.description);
    }
  }
  // .snap is named after neither its engine id nor its family string alone; the engine sees it as
  // squashfs first.
  EXPECT_EQ(row_of(".snap").engine_formats.view()[0], "squashfs");
}

// Rows are matched on all eight flag values at once; no meaning is given here to the individual
// positions.
TEST(FormatCatalogueTest, FlagPatterns) {
  using Flags = std::array<uint8_t, 8>;
  // These seven patterns cover 1 + 1 + 2 + 3 + 5 + 9 + 6 = 27 rows, and the remaining 293 share
  // one default pattern, making 320.
  const std::vector<std::pair<Flags, Strings>> patterns = {
      {{0, 1, 1, 1, 1, 1, 1, 1}, {".7z"}},
      {{0, 1, 1, 1, 1, 1, 1, 0}, {".zip"}},
      {{0, 1, 1, 1, 1, 1, 0, 0}, {".tar", ".wim"}},
      {{1, 1, 1, 1, 1, 1, 0, 0}, {".gz", ".bz2", ".xz"}},
      {{2, 1, 1, 1, 1, 0, 0, 0}, {".rar", ".tgz", ".lzh", ".cab", ".iso"}},
      {{2, 0, 1, 0, 1, 0, 0, 0}, {".gzip", ".bzip2", ".lha", ".arj", ".cpio", ".lzma", ".lzma86", ".z", ".zst"}},
      {{2, 0, 0, 1, 1, 0, 0, 0}, {".br", ".lz4", ".sz", ".tar.br", ".tar.lz4", ".tar.sz"}},
  };
  for (const auto& [flags, rows] : patterns) {
    // Listed in table order, so each pattern also fixes the order of its rows.
    EXPECT_EQ(extensions_where([&](const FormatRow& r) { return r.flags == flags; }), rows);
  }
  EXPECT_EQ(extensions_where([](const FormatRow& r) { return r.flags == Flags{2, 0, 0, 0, 1, 0, 0, 0}; }).size(),
            293u);
  // Only .zip and .7z have a non-zero compress_menu_target, and .zip's value is 1.
  EXPECT_EQ(extensions_where([](const FormatRow& r) { return r.compress_menu_target != 0; }), (Strings{".zip", ".7z"}));
  EXPECT_EQ(row_of(".zip").compress_menu_target, 1u);
}

TEST(FormatCatalogueTest, CreatableRowsAndTheirProfiles) {
  struct Case {
    std::string_view format;
    std::string_view extension;
    bool single_file_only;
    bool password;
    bool solid;
    Strings profiles;
  };
  // The full profile list in the order a creatable row stores it; zip and 7z carry all seven.
  const Strings all = {"auto", "store", "fastest", "fast", "normal", "maximum", "ultra"};
  const Case cases[] = {
      {"zip", "zip", false, true, false, all},
      {"7z", "7z", false, true, true, all},
      {"tar", "tar", false, false, false, {"auto"}},
      {"gzip", "gz", true, false, false, {"auto", "fastest", "normal", "maximum", "ultra"}},
      {"bzip2", "bz2", true, false, false, {"auto", "fastest", "fast", "normal", "maximum", "ultra"}},
      {"xz", "xz", true, false, false, {"auto", "fastest", "fast", "normal", "maximum", "ultra"}},
      {"wim", "wim", false, false, false, {"auto"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Looked up by creatable format name, which can differ from the short name, e.g. "gzip" finds
    // the row whose short name is "gz".
    const FormatRow* row = find_creatable_format(c.format);
    // Fatal, since the checks below dereference the row.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->short_name, c.extension);
    EXPECT_EQ(row->creatable_format, c.format);
    EXPECT_EQ(row->single_file_only(), c.single_file_only);
    EXPECT_EQ(row->accepts_password(), c.password);
    EXPECT_EQ(row->accepts_solid(), c.solid);
    EXPECT_EQ(Strings(row->compression_levels.begin(), row->compression_levels.end()), c.profiles);
    // allows_profile must agree with membership in compression_levels for each of the seven known
    // profile names.
    for (std::string_view profile : all) {
      EXPECT_EQ(row->allows_profile(profile), std::ranges::find(c.profiles, profile) != c.profiles.end()) << profile;
    }
    // Profile matching is case-sensitive: "Auto" is refused even where "auto" is allowed.
    EXPECT_FALSE(row->allows_profile("Auto"));
  }

  // Exactly these seven rows are creatable, and only they carry a format name or profiles.
  EXPECT_EQ(extensions_where([](const FormatRow& r) { return r.is_creatable(); }),
            (Strings{".zip", ".7z", ".tar", ".gz", ".bz2", ".xz", ".wim"}));
  // A creatable format name appears exactly on creatable rows and on no others.
  EXPECT_EQ(extensions_where([](const FormatRow& r) { return r.creatable_format.has_value(); }),
            extensions_where([](const FormatRow& r) { return r.is_creatable(); }));
  // Likewise compression levels are non-empty exactly on creatable rows.
  EXPECT_EQ(extensions_where([](const FormatRow& r) { return !r.compression_levels.empty(); }),
            extensions_where([](const FormatRow& r) { return r.is_creatable(); }));

  // Lookup is exact and case-sensitive: extensions that are not format names, compound names, an
  // empty string and trailing spaces all give null.
  for (std::string_view format : {"ZIP", "Zip", "rar", "gz", "tgz", "tar.gz", "", "zip "}) {
    EXPECT_EQ(find_creatable_format(format), nullptr) << format;
  }
}

// Labels match case-insensitively for ASCII only and come back lower-cased; a leading dot,
// surrounding spaces, an embedded NUL, non-ASCII bytes, near misses and family words are all
// refused with "unknown format".
TEST(FormatCatalogueTest, ParseFormatLabel) {
  struct Case {
    std::string_view label;
    std::string_view known_as;  // empty: unknown
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"ZIP", "zip"},
      {"zip", "zip"},
      {"Zip", "zip"},
      {"7Z", "7z"},
      {"tar.gz", "tar.gz"},
      {"TAR.GZ", "tar.gz"},
      {"tgz", "tgz"},
      {"snappy", "snappy"},
      {"rar5", "rar5"},
      {"Compound", "compound"},
      {"sz", "sz"},
      {"GZIP", "gzip"},
      {"bz2", "bz2"},
      {"Pkg.Tar.Zst", "pkg.tar.zst"},
      {"SUBLIME-PACKAGE", "sublime-package"},
      {"001", "001"},
      {".zip", ""},
      {"..zip", ""},
      {"", ""},
      {"gz2", ""},
      {"tar.gz2", ""},
      {"zip ", ""},
      {" zip", ""},
      {"zi", ""},
      {"zip\0"sv, ""},
      {"z\xC4\xB1p", ""},             // dotless i is not an ASCII letter
      {"\xEF\xBC\xBA\x69\x70", ""},  // fullwidth Z
      {"ZIP\xC3\xA9", ""},
      {"deb", "deb"},
      {"lzh", "lzh"},
      {"SUBLIMEPACKAGE", ""},
      {"tar-gzip", ""},  // a family word, not a label
  };
  for (const Case& c : cases) {
    // PrintToString escapes the NUL and non-ASCII bytes, so the trace stays readable for those
    // cases.
    SCOPED_TRACE(testing::PrintToString(std::string(c.label)));
    const auto parsed = parse_format_label(c.label);
    if (c.known_as.empty()) {
      // Fatal because error() is only valid when the result holds no value.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), "unknown format");
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, c.known_as);
    }
  }
}

// Every label the catalogue knows is accepted in upper case; together they are the 320 short names
// and the 14 ids that are not short names.
TEST(FormatCatalogueTest, ParseFormatLabelKnowsEveryRowLabel) {
  std::set<std::string_view> labels;
  for (const FormatRow& row : FORMAT_TABLE) {
    // Every spelling a row exposes is collected: the extension without its dot, the short name,
    // the creatable format name and each engine id.
    Strings row_labels = {row.extension.substr(1), row.short_name};
    if (row.creatable_format) row_labels.push_back(*row.creatable_format);
    row_labels.insert(row_labels.end(), row.engine_formats.begin(), row.engine_formats.end());
    for (std::string_view label : row_labels) {
      labels.insert(label);
      // Only ASCII a-z is upper-cased, so the parser is fed the upper-case form and must return
      // the original lower-case label.
      std::string upper(label);
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      const auto parsed = parse_format_label(upper);
      ASSERT_TRUE(parsed.has_value()) << upper;
      EXPECT_EQ(*parsed, label);
    }
  }
  // 320 short names plus the 14 engine ids that are not short names give 334; the other spellings
  // already coincide with short names.
  EXPECT_EQ(labels.size(), 334u);
}

TEST(FormatCatalogueTest, ParseFormatLabelFromManyThreadsAtOnce) {
  // The lookup index is built on first use; concurrent first callers must all see it whole.
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, indexed by t, so the counts need no locking.
  std::vector<int> accepted(8, 0);
  for (size_t t = 0; t < accepted.size(); ++t) {
    // Eight threads race to call parse_format_label first, so each one may trigger or wait on the
    // first build of the lookup index.
    threads.emplace_back([&accepted, t] {
      for (const FormatRow& row : FORMAT_TABLE) accepted[t] += parse_format_label(row.short_name).has_value();
    });
  }
  // Joining before reading the counts makes every thread's writes visible here.
  for (std::thread& thread : threads) thread.join();
  // Each thread must have accepted all 320 short names; a lower count means a thread saw an index
  // that was only partly built.
  for (int count : accepted) EXPECT_EQ(count, 320);
}

}  // namespace
}  // namespace orvanta
