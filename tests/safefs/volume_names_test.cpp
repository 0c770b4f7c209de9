/*
 * Tests the naming and discovery of multi-volume archives: parsing size words into switches and
 * byte counts, picking a split kind from a format name, and inserting the size switch into a
 * compress command. It also covers writing, parsing and matching volume file names, finding the
 * volume set that a selected file belongs to, and validating a request to create a split archive.
 * The pure functions are checked against tables, each failure tagged with the case's input. The
 * VolumeFolder fixture writes real files into a temporary folder, because discover_volume_set,
 * require_complete_volume_set and validate_split_request list the actual folder entries.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "safefs/volume_names.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(VolumeSize, TextsBytesAndSwitches) {
  struct Case {
    const char* text;
    VolumeSize size;
    uint64_t bytes;
  };
  // Byte counts are binary multiples of the given number: 650m is 650 × 1048576 = 681574400, and
  // 2g is 2147483648, which needs the u suffix because it is beyond the int range.
  const Case cases[] = {
      {"512k", VolumeSize::k512k, 524288},         {"10m", VolumeSize::k10m, 10485760},
      {"100m", VolumeSize::k100m, 104857600},      {"512m", VolumeSize::k512m, 536870912},
      {"650m", VolumeSize::k650m, 681574400},      {"700m", VolumeSize::k700m, 734003200},
      {"1g", VolumeSize::k1g, 1073741824},         {"2g", VolumeSize::k2g, 2147483648u},
  };
  for (const Case& c : cases) {
    auto size = parse_volume_size(c.text);
    ASSERT_TRUE(size) << c.text;
    EXPECT_EQ(*size, c.size);
    EXPECT_EQ(volume_size_bytes(*size), c.bytes);
    EXPECT_EQ(volume_size_text(*size), c.text);
    EXPECT_EQ(volume_switch(*size), std::string("-v") + c.text);
  }
  // Only the eight listed words parse: upper-case units, sizes outside the set such as 1024m or
  // 3g, surrounding spaces, the empty string and the full switch text all fail with one and the
  // same message.
  for (const char* bad : {"1G", "1024m", "512K", "10M", "", " 10m", "10m ", "3g", "-v10m"}) {
    auto size = parse_volume_size(bad);
    ASSERT_FALSE(size) << bad;
    EXPECT_EQ(size.error().message(), "Orvanta: 分割サイズの指定が正しくありません [QV:ERR_INTERNAL]");
  }
}

// Format names match case-sensitively, so "ZIP" is refused as an unsupported format; that message
// repeats the given text, which leaves a blank in it for the empty name.
TEST(SplitKind, FromFormat) {
  EXPECT_EQ(split_kind_from_format("7z"), VolumeKind::k7z);
  EXPECT_EQ(split_kind_from_format("zip"), VolumeKind::kZip);
  EXPECT_EQ(split_kind_from_format("rar").error().message(),
            "Orvanta: RAR 形式は解凍のみに対応しています [QV:ERR_CREATE_NOT_SUPPORTED]");
  EXPECT_EQ(split_kind_from_format("ZIP").error().message(),
            "Orvanta: ZIP 形式の分割ファイル作成には対応していません [QV:ERR_CREATE_NOT_SUPPORTED]");
  EXPECT_EQ(split_kind_from_format("").error().message(),
            "Orvanta:  形式の分割ファイル作成には対応していません [QV:ERR_CREATE_NOT_SUPPORTED]");
}

TEST(SplitCompressArgs, ChecksAndInsertsTheVolumeSwitch) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    const char* format;
    const char* size;
    std::optional<Args> expected;
    const char* message;
  };
  // The switch goes in just before the first "--", so anything after it stays an operand. In the
  // second case "-v1g" follows the end marker, so it is not a duplicate and "-v2g" is still
  // inserted.
  const Case cases[] = {
      {{"a", "-tZIP", "-mx=5", "--", "out.zip", "in"}, "zip", "10m",
       Args{"a", "-tZIP", "-mx=5", "-v10m", "--", "out.zip", "in"}, ""},
      {{"a", "-t7z", "--", "out.7z", "--", "-v1g"}, "7z", "2g",
       Args{"a", "-t7z", "-v2g", "--", "out.7z", "--", "-v1g"}, ""},
      {{"a", "-t7z", "-v10m", "--", "out.7z"}, "7z", "10m", std::nullopt,
       "Orvanta: 分割サイズが重複して指定されています [QV:ERR_INTERNAL]"},
      {{"a", "-t7z", "--", "out.zip"}, "zip", "10m", std::nullopt,
       "Orvanta: 圧縮形式と分割形式が一致していません [QV:ERR_CREATE_NOT_SUPPORTED]"},
      {{"a", "-t7z", "out.7z"}, "7z", "10m", std::nullopt,
       "Orvanta: 圧縮引数の位置終端がありません [QV:ERR_INTERNAL]"},
      {{}, "7z", "10m", std::nullopt, "Orvanta: 圧縮コマンドが空です [QV:ERR_INPUT_EMPTY]"},
      // The format and the size are checked before the list.
      {{}, "rar", "10m", std::nullopt,
       "Orvanta: RAR 形式は解凍のみに対応しています [QV:ERR_CREATE_NOT_SUPPORTED]"},
      {{}, "7z", "10M", std::nullopt,
       "Orvanta: 分割サイズの指定が正しくありません [QV:ERR_INTERNAL]"},
  };
  for (const Case& c : cases) {
    auto result = check_split_compress_args(c.args, c.format, c.size);
    if (c.expected) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

// Archive numbers are padded to three digits and grow wider only when needed (1000, 99999); RAR
// part numbers are written without padding.
TEST(VolumeNames, NamesOfVolumesInEachForm) {
  struct Case {
    uint32_t number;
    const char* seven_zip;
    const char* zip;
    const char* rar;
  };
  const Case cases[] = {
      {1, "x.7z.001", "x.zip.001", "x.part1.rar"},
      {2, "x.7z.002", "x.zip.002", "x.part2.rar"},
      {999, "x.7z.999", "x.zip.999", "x.part999.rar"},
      {1000, "x.7z.1000", "x.zip.1000", "x.part1000.rar"},
      {99999, "x.7z.99999", "x.zip.99999", "x.part99999.rar"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(volume_file_name(VolumeKind::k7z, "x", c.number), c.seven_zip);
    EXPECT_EQ(volume_file_name(VolumeKind::kZip, "x", c.number), c.zip);
    EXPECT_EQ(volume_file_name(VolumeKind::kRar, "x", c.number), c.rar);
    // append_volume_number keeps the folder of the archive path and adds the three-digit suffix to
    // its full name.
    EXPECT_EQ(append_volume_number("d/x.7z", c.number), fs::path("d") / c.seven_zip);
    // Every written name reads back as the same volume of the same set.
    for (auto [kind, name] : {std::pair{VolumeKind::k7z, c.seven_zip},
                              std::pair{VolumeKind::kZip, c.zip},
                              std::pair{VolumeKind::kRar, c.rar}}) {
      auto parsed = parse_volume_name(fs::path("d") / name);
      ASSERT_TRUE(parsed) << name;
      EXPECT_EQ(parsed->kind, kind);
      EXPECT_EQ(parsed->number, c.number);
      EXPECT_EQ(parsed->base_lower, "x");
    }
  }
  // Ten is padded to three digits; first_volume_path on an archive name always adds number 001.
  EXPECT_EQ(format_volume_number(10), "010");
  EXPECT_EQ(first_volume_path("/tmp/out.zip"), fs::path("/tmp/out.zip.001"));
}

TEST(VolumeNames, ParseRecognisedNames) {
  struct Case {
    const char* path;
    VolumeKind kind;
    uint32_t number;
    size_t digits;
    const char* first;
    const char* archive;
    const char* base_lower;
  };
  // The first volume keeps the selected number's width, and a bare name gains a "." folder:
  // "X.ZIP.0005" gives "./X.ZIP.0001". The archive path lower-cases only the extension
  // ("X.PART0012.RAR" gives "d/X.rar"). base_lower lower-cases non-ASCII letters too. Only the
  // last extension and number count, so "a.7z.zip.002" is a ZIP volume of base "a.7z".
  const Case cases[] = {
      {"d/x.7z.001", VolumeKind::k7z, 1, 3, "d/x.7z.001", "d/x.7z", "x"},
      {"d/x.7z.1000", VolumeKind::k7z, 1000, 4, "d/x.7z.001", "d/x.7z", "x"},
      {"X.ZIP.0005", VolumeKind::kZip, 5, 4, "./X.ZIP.0001", "./X.zip", "x"},
      {"d/x.zip.00002", VolumeKind::kZip, 2, 5, "d/x.zip.00001", "d/x.zip", "x"},
      {"d/a.7z.zip.002", VolumeKind::kZip, 2, 3, "d/a.7z.zip.001", "d/a.7z.zip", "a.7z"},
      {"d/x.part01.rar", VolumeKind::kRar, 1, 2, "d/x.part01.rar", "d/x.rar", "x"},
      {"d/x.part7.rar", VolumeKind::kRar, 7, 1, "d/x.part1.rar", "d/x.rar", "x"},
      {"d/X.PART0012.RAR", VolumeKind::kRar, 12, 4, "d/X.PART0001.RAR", "d/X.rar", "x"},
      {"d/a.part1.part3.rar", VolumeKind::kRar, 3, 1, "d/a.part1.part1.rar", "d/a.part1.rar",
       "a.part1"},
      {"d/Ärchiv Ü.7z.002", VolumeKind::k7z, 2, 3, "d/Ärchiv Ü.7z.001", "d/Ärchiv Ü.7z",
       "ärchiv ü"},
  };
  for (const Case& c : cases) {
    auto name = parse_volume_name(c.path);
    ASSERT_TRUE(name) << c.path;
    EXPECT_EQ(name->kind, c.kind) << c.path;
    EXPECT_EQ(name->number, c.number) << c.path;
    EXPECT_EQ(name->digit_count, c.digits) << c.path;
    EXPECT_EQ(name->first_volume_path, fs::path(c.first)) << c.path;
    EXPECT_EQ(name->archive_path, fs::path(c.archive)) << c.path;
    EXPECT_EQ(name->base_lower, c.base_lower) << c.path;
  }
  // A name without a folder reports "." as its folder, and folder_lower is the folder lower-cased.
  EXPECT_EQ(parse_volume_name("x.7z.001")->folder, fs::path("."));
  EXPECT_EQ(parse_volume_name("/A/B/x.7z.001")->folder_lower, "/a/b");
}

TEST(VolumeNames, ParseRefusedNames) {
  // Read together with the accepted names, archive numbers need three to five digits with a
  // nonzero value, and RAR part numbers run from 1 to 99999. Signs, inner letters or spaces, an
  // empty base, an unknown extension, trailing text and a trailing separator are all refused.
  for (const char* path : {"x.7z.1", "x.7z.01", "x.7z.000", "x.7z.00000", "x.7z.100000",
                           "x.7z.0a1", "x.7z.+01", "x.7z.-01", ".7z.001", "d/.zip.002",
                           "x.tar.001", "x.001", "x.7z.001.bak", "x.7z", "x.rar", "x.part.rar",
                           ".part1.rar", "x.part0.rar", "x.part100000.rar", "x.part1a.rar",
                           "x.part 1.rar", "x.zİp.001", "\xff.7z.001", "x.7z.001/", ""}) {
    EXPECT_FALSE(parse_volume_name(path)) << path;
  }
}

// Looser than parse_volume_name: any run of at least three digits matches, zero and six digits
// included. The case is ignored, but the whole name before the number must equal the base, not
// merely end with it.
TEST(VolumeNames, NumberedNameOfABase) {
  EXPECT_TRUE(is_numbered_volume_name("out.zip.001", "out.zip"));
  EXPECT_TRUE(is_numbered_volume_name("OUT.ZIP.0000", "out.zip"));
  EXPECT_TRUE(is_numbered_volume_name("out.zip.123456", "out.zip"));
  EXPECT_FALSE(is_numbered_volume_name("out.zip.01", "out.zip"));
  EXPECT_FALSE(is_numbered_volume_name("out.zip.001.tmp", "out.zip"));
  EXPECT_FALSE(is_numbered_volume_name("xout.zip.001", "out.zip"));
  EXPECT_FALSE(is_numbered_volume_name("out.7z.001", "out.zip"));
  EXPECT_FALSE(is_numbered_volume_name("out.zip.0x1", "out.zip"));
}

// A folder of real files named after the volumes.
class VolumeFolder : public ::testing::Test {
 protected:
  // Each volume holds the one byte "v"; only names and entry types matter to discovery.
  fs::path touch(const std::string& name) {
    write_file(dir_ / name, "v");
    return dir_ / name;
  }
  fs::path path(const std::string& name) const { return dir_ / name; }

  TempDir dir_;
};

// Returns the member numbers in the set's own iteration order; the expectations below compare
// against ascending lists.
std::vector<uint32_t> member_numbers(const VolumeSet& set) {
  std::vector<uint32_t> out;
  for (const auto& [number, member] : set.members) out.push_back(number);
  return out;
}

TEST_F(VolumeFolder, CompleteSetFromAnyMember) {
  for (const char* name : {"x.7z.001", "x.7z.002", "x.7z.003"}) touch(name);
  // Look-alikes that are not members: another base, another kind, extra text, too few digits.
  for (const char* name : {"y.7z.002", "x.zip.004", "x.7z.004.tmp", "x.7z.05", "xx.7z.006",
                           "x.7z", "x.part4.rar"}) {
    touch(name);
  }
  struct Case {
    const char* selected;
    VolumeSetState state;
  };
  const Case cases[] = {
      {"x.7z.001", VolumeSetState::kCompleteFromFirst},
      {"x.7z.002", VolumeSetState::kCompleteFromLater},
      {"x.7z.003", VolumeSetState::kCompleteFromLater},
  };
  // Any member leads to the same three-member set; only the state tells whether the selection was
  // volume 1 or a later one.
  for (const Case& c : cases) {
    auto set = discover_volume_set(path(c.selected));
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(member_numbers(*set), (std::vector<uint32_t>{1, 2, 3})) << c.selected;
    EXPECT_EQ(set->members.at(2), path("x.7z.002"));
    EXPECT_TRUE(set->missing.empty());
    EXPECT_TRUE(set->first_present);
    EXPECT_TRUE(set->complete);
    EXPECT_EQ(set->state, c.state) << c.selected;
    EXPECT_EQ(set->first_volume_path, path("x.7z.001"));
    // For a complete set, require_complete_volume_set returns the path of volume 1, whichever
    // member was selected.
    EXPECT_EQ(require_complete_volume_set(path(c.selected)), path("x.7z.001"));
  }
}

TEST_F(VolumeFolder, MembersMatchWithoutRegardToCase) {
  touch("Data.7Z.001");
  touch("DATA.7z.002");
  touch("data.7z.0003");  // another width, still the next number
  // Matching ignores case and digit width, so "data.7z.0003" counts as volume 3 of the set
  // selected through "DATA.7z.002".
  auto set = discover_volume_set(path("DATA.7z.002"));
  ASSERT_TRUE(set);
  EXPECT_EQ(member_numbers(*set), (std::vector<uint32_t>{1, 2, 3}));
  // The first volume is the one found, not the name derived from the selection.
  EXPECT_EQ(set->first_volume_path, path("Data.7Z.001"));
}

TEST_F(VolumeFolder, GapAndMissingFirst) {
  for (const char* name : {"x.7z.001", "x.7z.002", "x.7z.004"}) touch(name);
  auto set = discover_volume_set(path("x.7z.002"));
  ASSERT_TRUE(set);
  // missing lists the absent numbers up to the highest present one; volume 4 exists, so only 3 is
  // missing, and selecting 4 gives the same refusal.
  EXPECT_EQ(set->missing, (std::vector<uint32_t>{3}));
  EXPECT_EQ(set->state, VolumeSetState::kIncomplete);
  EXPECT_FALSE(set->complete);
  EXPECT_EQ(require_complete_volume_set(path("x.7z.004")).error().message(),
            "Orvanta: 分割ファイルの一部が見つかりません（欠落: 003） [QV:ERR_VOLUME_PART_MISSING]");

  touch("y.7z.002");
  auto alone = discover_volume_set(path("y.7z.002"));
  ASSERT_TRUE(alone);
  // When volume 1 is absent the state is kFirstMissing, and first_volume_path is derived from the
  // selected name, not found on disk.
  EXPECT_EQ(alone->state, VolumeSetState::kFirstMissing);
  EXPECT_EQ(alone->missing, (std::vector<uint32_t>{1}));
  EXPECT_EQ(alone->first_volume_path, path("y.7z.001"));
  EXPECT_EQ(require_complete_volume_set(path("y.7z.002")).error().message(),
            "Orvanta: 分割ファイルの先頭が見つかりません。すべての巻を同じフォルダーに置いてください "
            "[QV:ERR_VOLUME_FIRST_MISSING]");
}

TEST_F(VolumeFolder, LongMissingListIsCut) {
  touch("x.zip.001");
  touch("x.zip.017");
  // Volumes 002 to 016 are missing, fifteen in all: the message lists the first ten and then
  // counts the other five.
  EXPECT_EQ(require_complete_volume_set(path("x.zip.001")).error().message(),
            "Orvanta: 分割ファイルの一部が見つかりません（欠落: 002, 003, 004, 005, 006, 007, 008, "
            "009, 010, 011, ほか5巻） [QV:ERR_VOLUME_PART_MISSING]");
  touch("x.zip.013");
  touch("x.zip.012");
  touch("x.zip.016");
  touch("x.zip.015");
  touch("x.zip.014");  // now ten are missing: 002 to 011, nothing more
  EXPECT_EQ(require_complete_volume_set(path("x.zip.001")).error().message(),
            "Orvanta: 分割ファイルの一部が見つかりません（欠落: 002, 003, 004, 005, 006, 007, 008, "
            "009, 010, 011） [QV:ERR_VOLUME_PART_MISSING]");
  // Filling 2 to 11 completes the set, so selecting volume 13 now gives volume 1.
  for (uint32_t n = 2; n <= 11; ++n) touch(volume_file_name(VolumeKind::kZip, "x", n));
  EXPECT_EQ(require_complete_volume_set(path("x.zip.013")), path("x.zip.001"));
}

TEST_F(VolumeFolder, FoldersAreSkippedLinksAreCounted) {
  touch("x.7z.001");
  touch("x.7z.002");
  // A real folder under a volume name is not a member, so it leaves number 3 missing.
  fs::create_directory(path("x.7z.003"));
  auto set = discover_volume_set(path("x.7z.002"));
  ASSERT_TRUE(set);
  EXPECT_EQ(member_numbers(*set), (std::vector<uint32_t>{1, 2}));

  fs::create_symlink("x.7z.001", path("x.7z.004"));               // a link to a file
  fs::create_directory_symlink("x.7z.003", path("x.7z.005"));    // a link to a folder
  fs::create_symlink("nowhere", path("x.7z.006"));                // a dangling link
  // Symbolic links count as members whatever they point to, a folder or nothing at all, so 4, 5
  // and 6 join while 3 stays missing.
  set = discover_volume_set(path("x.7z.002"));
  ASSERT_TRUE(set);
  EXPECT_EQ(member_numbers(*set), (std::vector<uint32_t>{1, 2, 4, 5, 6}));
  EXPECT_EQ(set->missing, (std::vector<uint32_t>{3}));
}

TEST_F(VolumeFolder, RarPartSets) {
  // The plain "x.rar" does not join the part set; it is only the set's archive path.
  for (const char* name : {"x.part01.rar", "x.part02.rar", "x.part03.rar", "x.rar"}) touch(name);
  auto set = discover_volume_set(path("x.part03.rar"));
  ASSERT_TRUE(set);
  EXPECT_EQ(member_numbers(*set), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(set->selected.archive_path, path("x.rar"));
  EXPECT_EQ(require_complete_volume_set(path("x.part02.rar")), path("x.part01.rar"));
  // A plain archive that ends in .rar is opened as it is.
  EXPECT_EQ(require_complete_volume_set(path("x.rar")), path("x.rar"));
}

TEST_F(VolumeFolder, Refusals) {
  // "001" and "0001" both mean volume 1, so the set is refused as damaged, not merged.
  touch("x.7z.001");
  touch("x.7z.0001");
  EXPECT_EQ(discover_volume_set(path("x.7z.001")).error().message(),
            "Orvanta: 同じ番号の分割ファイルが複数あります [QV:ERR_ARCHIVE_DAMAGED]");
  // discover_volume_set refuses a name that is not a volume, and a selected volume that is absent,
  // even when its folder is missing too.
  EXPECT_EQ(discover_volume_set(path("archive.7z")).error().message(),
            "Orvanta: 対応している分割ファイル名ではありません [QV:ERR_UNSUPPORTED_FORMAT]");
  EXPECT_EQ(discover_volume_set(path("y.7z.001")).error().message(),
            "Orvanta: 選択した分割ファイルが見つかりません [QV:ERR_VOLUME_PART_MISSING]");
  EXPECT_EQ(discover_volume_set(path("gone") / "y.7z.001").error().message(),
            "Orvanta: 選択した分割ファイルが見つかりません [QV:ERR_VOLUME_PART_MISSING]");
  // The selection must be a file; a folder under a volume name is refused.
  fs::create_directory(path("z.7z.001"));
  EXPECT_EQ(discover_volume_set(path("z.7z.001")).error().message(),
            "Orvanta: 選択した分割ファイルはファイルではありません [QV:ERR_INPUT_NOT_FOUND]");
  // Not a volume name: opened as a single archive, whether it exists or not.
  EXPECT_EQ(require_complete_volume_set(path("archive.7z")), path("archive.7z"));
  // A duplicate number stays an error through require_complete_volume_set, unlike a non-volume
  // name, which passes through unchanged.
  EXPECT_EQ(require_complete_volume_set(path("x.7z.001")).error().message(),
            "Orvanta: 同じ番号の分割ファイルが複数あります [QV:ERR_ARCHIVE_DAMAGED]");
}

TEST_F(VolumeFolder, UnlistableFolder) {
  // Permission bits do not stop root from listing, so the refusal cannot be shown.
  if (geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  fs::create_directory(path("locked"));
  write_file(path("locked") / "x.7z.001", "v");
  // Mode 0300 allows creating and reaching entries by name but not reading the folder, so the set
  // cannot be listed although the selected file exists.
  chmod(path("locked").c_str(), 0300);  // search but no listing
  EXPECT_EQ(discover_volume_set(path("locked") / "x.7z.001").error().message(),
            "Orvanta: 分割ファイルのあるフォルダーを確認できません [QV:ERR_INPUT_NOT_FOUND]");
  EXPECT_EQ(validate_split_request(path("locked") / "out.7z", "7z", "10m").error().message(),
            "Orvanta: 分割ファイルの保存先を確認できません [QV:ERR_DEST_UNSAFE]");
}

TEST_F(VolumeFolder, SplitRequest) {
  // The plan derives each field from its three inputs: 100m gives the switch "-v100m" and
  // 104857600 bytes, the first volume is the output name plus ".001", and the destination is the
  // output's folder.
  auto plan = validate_split_request(path("out.zip"), "zip", "100m");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->volume_switch, "-v100m");
  EXPECT_EQ(plan->output_path, path("out.zip").native());
  EXPECT_EQ(plan->first_volume_path, path("out.zip.001").native());
  EXPECT_EQ(plan->destination_folder, dir_.path().native());
  EXPECT_EQ(plan->volume_size_bytes, 104857600u);
  EXPECT_EQ(plan->kind, VolumeKind::kZip);
  EXPECT_EQ(plan->size, VolumeSize::k100m);

  // Volumes of another set or another kind do not stand in the way.
  touch("out.7z.001");
  touch("out.part1.rar");
  touch("other.zip.001");
  // Existing volumes of another base or another kind do not block a new ZIP set, even when the
  // output name differs only in case.
  EXPECT_TRUE(validate_split_request(path("out.zip"), "zip", "10m"));
  EXPECT_TRUE(validate_split_request(path("OUT.Zip"), "zip", "10m"));

  const std::string output_exists = "Orvanta: 同名の出力ファイルが既にあります [QV:ERR_DEST_EXISTS]";
  const std::string volume_exists =
      "Orvanta: 同名の分割ファイルが既にあります。別の名前を指定してください [QV:ERR_DEST_EXISTS]";
  struct Case {
    const char* existing;
    const std::string* message;
  };
  const Case cases[] = {
      {"out.ZIP", &output_exists},
      {"out.zip.001", &volume_exists},
      {"OUT.ZIP.0002", &volume_exists},
      {"out.zip.000", &volume_exists},
  };
  // Each case gets a fresh folder, so one case's file cannot cause another's refusal. The output
  // name matches regardless of case, and volume names match at any width, "000" included.
  for (const Case& c : cases) {
    TempDir other;
    write_file(other / c.existing, "v");
    auto refused = validate_split_request(other / "out.zip", "zip", "10m");
    ASSERT_FALSE(refused) << c.existing;
    EXPECT_EQ(refused.error().message(), *c.message) << c.existing;
  }
  {
    // Both at once: the same-name refusal wins whatever the listing order.
    TempDir other;
    write_file(other / "out.zip.001", "v");
    fs::create_directory(other / "out.zip");
    EXPECT_EQ(validate_split_request(other / "out.zip", "zip", "10m").error().message(), output_exists);
  }
}

TEST_F(VolumeFolder, SplitRequestRefusals) {
  touch("file");
  struct Case {
    fs::path output;
    const char* format;
    const char* size;
    const char* message;
  };
  // The checks run in order: format, size, empty file name (a trailing separator), an extension
  // matching the format with a nonempty stem, then a destination folder that exists and is a
  // folder.
  const Case cases[] = {
      {path("out.zip"), "rar", "10m",
       "Orvanta: RAR 形式は解凍のみに対応しています [QV:ERR_CREATE_NOT_SUPPORTED]"},
      {path("out.zip"), "zip", "1G", "Orvanta: 分割サイズの指定が正しくありません [QV:ERR_INTERNAL]"},
      {path("sub") / "", "zip", "10m",
       "Orvanta: 分割ファイルの出力先が指定されていません [QV:ERR_INPUT_EMPTY]"},
      {path("out.7z"), "zip", "10m",
       "Orvanta: 分割ファイルの拡張子は .zip にしてください [QV:ERR_CREATE_NOT_SUPPORTED]"},
      {path("out"), "7z", "10m",
       "Orvanta: 分割ファイルの拡張子は .7z にしてください [QV:ERR_CREATE_NOT_SUPPORTED]"},
      {path(".7z"), "7z", "10m",
       "Orvanta: 分割ファイルの拡張子は .7z にしてください [QV:ERR_CREATE_NOT_SUPPORTED]"},
      {path("out.\xff"), "7z", "10m",
       "Orvanta: 分割ファイルの拡張子は .7z にしてください [QV:ERR_CREATE_NOT_SUPPORTED]"},
      {path("missing") / "out.7z", "7z", "10m",
       "Orvanta: 分割ファイルの保存先が見つかりません [QV:ERR_VOLUME_PART_MISSING]"},
      {path("file") / "out.7z", "7z", "10m",
       "Orvanta: 分割ファイルの保存先はフォルダーではありません [QV:ERR_DEST_UNSAFE]"},
  };
  for (const Case& c : cases) {
    auto plan = validate_split_request(c.output, c.format, c.size);
    ASSERT_FALSE(plan) << c.output;
    EXPECT_EQ(plan.error().message(), c.message) << c.output;
  }
  // Upper-case extensions are the format's.
  EXPECT_TRUE(validate_split_request(path("OUT.7Z"), "7z", "512k"));
}

}  // namespace
}  // namespace orvanta
