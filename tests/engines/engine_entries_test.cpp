/*
 * Runs the 7zz found by engine_path_7z against small archives made in a temporary folder, and
 * checks what the engine entry points report: counts, type and sizes from inspection, paths from
 * listing, and progress and password verdicts from testing. Every archive is built by the
 * fixture's create, which runs 7zz's add command on the tree SetUp writes, so SetUp must have
 * found 7zz first. Failures are told apart by the tag carried in the error message, read by
 * tag_of. A last test checks where the other engines are looked for beside 7zz.
 */
#include "engines/engine_entries.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app_error.h"
#include "engines/engine_paths.h"
#include "engines/seven_zip_runner.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;

// Yields an empty string when the message carries no tag, so comparing against a tag fails plainly
// instead of reading an empty optional.
std::string tag_of(const std::string& message) {
  return std::string(error_tag_of_message(message).value_or(""));
}

class EngineEntries : public ::testing::Test {
 protected:
  // A missing 7zz ends the test here with a fatal failure. The tree made below gives two files and
  // two folders (src and src/sub) once src is archived.
  void SetUp() override {
    auto path = engine_path_7z();
    ASSERT_TRUE(path);
    seven_zip_ = *path;
    fs::create_directories(dir_ / "src" / "sub");
    write_file(dir_ / "src" / "a.txt", "alpha\n");
    write_file(dir_ / "src" / "sub" / "b.txt", std::string(5000, 'b'));
  }

  // The list is the add command, the switches, then -- so that nothing after it is read as a
  // switch, then the archive and the input, both under the temporary folder. A failed run is only
  // an EXPECT, so the path is returned even then and the caller's next step shows the damage.
  std::string create(const std::string& name, std::vector<std::string> switches,
                     const std::string& input = "src") {
    std::vector<std::string> list = {"a"};
    list.insert(list.end(), switches.begin(), switches.end());
    list.insert(list.end(), {"--", (dir_ / name).string(), (dir_ / input).string()});
    auto result = run_sevenzip(seven_zip_, SevenZipArgs(list), {}, {}, {}, {});
    EXPECT_TRUE(result) << result.error();
    return (dir_ / name).string();
  }

  TempDir temp_;
  // Members are initialised in declaration order, so temp_ has made its folder before dir_ reads
  // it; swapping these two members would read a folder not yet made.
  fs::path dir_ = temp_.path();
  std::string seven_zip_;
};

TEST_F(EngineEntries, InspectListAndTestA7zArchive) {
  const std::string archive = create("t.7z", {"-t7z"});
  auto properties = engine_inspect_archive(seven_zip_, archive, std::nullopt, std::nullopt);
  ASSERT_TRUE(properties) << properties.error();
  // The two files are a.txt and sub/b.txt, and the two folders are src and src/sub, as made in
  // SetUp.
  EXPECT_EQ(properties->file_count, 2u);
  EXPECT_EQ(properties->directory_count, 2u);
  EXPECT_EQ(properties->archive_type, "7z");
  EXPECT_EQ(properties->encrypted, Tristate::kFalse);
  EXPECT_EQ(properties->physical_size, fs::file_size(archive));

  auto listing = engine_list_archive(seven_zip_, archive, std::nullopt, std::nullopt);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->archive_type, "7z");
  std::vector<std::string> paths;
  for (const ListingRecord& record : listing->entries) paths.push_back(record.path);
  // Entry paths begin with src, the input folder's own name, not with the temporary folder's path.
  EXPECT_THAT(paths, Contains("src/sub/b.txt"));

  std::vector<uint8_t> percents;
  auto tested = engine_test_archive(seven_zip_, archive, std::nullopt, std::nullopt,
                                    [&](uint8_t p, uint32_t) { percents.push_back(p); });
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_FALSE(tested->warnings);
  // The callback receives a percentage and a second number; only the percentages are kept, and the
  // last one must reach 100.
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);

  auto entries = list_archive_entries(seven_zip_, archive, std::nullopt, std::nullopt);
  ASSERT_TRUE(entries);
  // The lighter entry listing must agree in count with the full listing above.
  EXPECT_EQ(entries->size(), listing->entries.size());
}

// A single stream is one file as long as the archive, whether or not 7zz prints its packed size
// (for bzip2 it prints none; zstd, which 7zz cannot write, is in the listing's tests).
TEST_F(EngineEntries, SingleStreamsCountAsOneFileAsLongAsTheArchive) {
  write_file(dir_ / "notes.txt", std::string(20000, 'n'));
  for (const char* type : {"bzip2", "gzip", "xz"}) {
    // Picks the suffix from the type's first letter: b gives bz2, g gives gz, anything else xz.
    const std::string suffix = type[0] == 'b' ? "bz2" : type[0] == 'g' ? "gz" : "xz";
    const std::string archive =
        create("notes.txt." + suffix, {std::string("-t") + type}, "notes.txt");
    const uint64_t length = fs::file_size(archive);
    auto properties = engine_inspect_archive(seven_zip_, archive, std::nullopt, std::nullopt);
    ASSERT_TRUE(properties) << properties.error();
    EXPECT_EQ(properties->file_count, 1u) << type;
    EXPECT_EQ(properties->physical_size, length) << type;
    // The packed size must be known and equal to the archive's length even for bzip2, where 7zz
    // prints no packed size.
    EXPECT_TRUE(properties->packed_size_known) << type;
    EXPECT_EQ(properties->packed_size, length) << type;
    auto listing = engine_list_archive(seven_zip_, archive, std::nullopt, std::nullopt);
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->entries.size(), 1u) << type;
    EXPECT_EQ(listing->entries[0].path, "notes.txt") << type;
    EXPECT_EQ(listing->entries[0].packed_size, length) << type;
  }
}

// 7zz is handed the archive's path as its bytes: in a folder named in Shift-JIS bytes ("日本語"),
// beside a folder named with the U+FFFD spelling of those bytes, the right archive is read.
TEST_F(EngineEntries, AnArchiveInAFolderNamedInShiftJisBytes) {
  const std::string legacy = "\x93\xfa\x96\x7b\x8c\xea";
  const std::string replaced = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD{\xEF\xBF\xBD\xEF\xBF\xBD";
  fs::create_directory(dir_ / legacy);
  fs::create_directory(dir_ / replaced);
  // This decoy archive holds only the content of src/sub, so reading it in place of the real one
  // would lack src and src/a.txt in the listing below.
  create(replaced + "/t.zip", {"-tzip"}, "src/sub");
  const std::string archive = create(legacy + "/t.zip", {"-tzip"});

  auto listing = engine_list_archive(seven_zip_, archive, std::nullopt, std::nullopt);
  ASSERT_TRUE(listing) << listing.error();
  std::vector<std::string> paths;
  for (const ListingRecord& record : listing->entries) paths.push_back(record.path);
  // Sorted, so the comparison does not rest on the order in which 7zz lists entries.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"src", "src/a.txt", "src/sub", "src/sub/b.txt"}));
  auto properties = engine_inspect_archive(seven_zip_, archive, std::nullopt, std::nullopt);
  ASSERT_TRUE(properties) << properties.error();
  EXPECT_EQ(properties->file_count, 2u);
  EXPECT_TRUE(engine_test_archive(seven_zip_, archive, std::nullopt, std::nullopt, {}));
}

TEST_F(EngineEntries, PasswordVerdictsOfATest) {
  // -mhe=on encrypts the headers too, so even inspection needs the password, which is why it is
  // given here.
  const std::string archive = create("enc.7z", {"-t7z", "-psecret", "-mhe=on"});
  auto properties = engine_inspect_archive(seven_zip_, archive, "secret", std::nullopt);
  ASSERT_TRUE(properties) << properties.error();
  EXPECT_EQ(properties->encrypted, Tristate::kTrue);

  // The three runs differ only in the password: none gives ERR_PW_REQUIRED, a wrong one gives
  // ERR_PW_WRONG, the right one succeeds.
  auto missing = engine_test_archive(seven_zip_, archive, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(tag_of(missing.error().message()), "ERR_PW_REQUIRED") << missing.error();
  auto wrong = engine_test_archive(seven_zip_, archive, "nope", std::nullopt, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(tag_of(wrong.error().message()), "ERR_PW_WRONG") << wrong.error();
  auto right = engine_test_archive(seven_zip_, archive, "secret", std::nullopt, {});
  EXPECT_TRUE(right) << right.error();
}

TEST_F(EngineEntries, FailuresAreMessages) {
  write_file(dir_ / "junk.7z", "this is no archive at all");
  auto inspect = engine_inspect_archive(seven_zip_, (dir_ / "junk.7z").string(), std::nullopt,
                                        std::nullopt);
  ASSERT_FALSE(inspect);
  // Only the first line travels on.
  EXPECT_EQ(inspect.error().message().find('\n'), std::string::npos);
  auto list = engine_list_archive(seven_zip_, (dir_ / "junk.7z").string(), std::nullopt, std::nullopt);
  ASSERT_FALSE(list);
  // The archive is sound and latin9 is refused as an encoding, so the failure can only come from
  // the encoding, and it is reported under ERR_INTERNAL with a fixed message.
  auto encoding = engine_test_archive(seven_zip_, create("t.zip", {"-tzip"}), std::nullopt,
                                      "latin9", {});
  ASSERT_FALSE(encoding);
  EXPECT_EQ(encoding.error().message(),
            "Orvanta: ファイル名の文字コード指定が正しくありません [QV:ERR_INTERNAL]");
}

TEST(EnginePaths, OtherEnginesBeside7zz) {
  // The other engine lands in 7zz's folder, whether the given path names 7zz itself or ends in a
  // slash.
  EXPECT_EQ(engine_path_beside("/opt/o/7zz", "unar"), fs::path("/opt/o/unar"));
  EXPECT_EQ(engine_path_beside("/opt/o/", "lsar"), fs::path("/opt/o/lsar"));
}

}  // namespace
}  // namespace orvanta
