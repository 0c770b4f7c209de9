// The program in a folder whose name is not UTF-8: "日本語" in Shift-JIS bytes, as `unzip` leaves
// the folders of a Japanese zip written without the UTF-8 flag. The command line takes only UTF-8,
// so such a folder is reached as the working folder, with relative paths. Beside it lies a folder
// named with the U+FFFD spelling of those bytes, holding other archives of the same names, so that
// reading a path through its replacement spelling shows.
//
// 7zz and the native codecs are handed the paths as their bytes and read, test, extract and write
// there as anywhere else. lsar and unar take only UTF-8 arguments: their archives there are refused
// as unreadable, never as damaged, and nothing is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSevenZip[] = "/usr/bin/7zz";
constexpr char kLegacyName[] = "\x93\xfa\x96\x7b\x8c\xea";
constexpr char kReplacedName[] = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD{\xEF\xBF\xBD\xEF\xBF\xBD";

constexpr char kTree[] = "a.txt=alpha\nsub/\nsub/b.txt=bravo\n";

// A receipt without its time.
std::string without_time(const std::string& receipt) {
  static const std::regex kTime("\"recorded_at_unix_ms\":[0-9]+");
  return std::regex_replace(receipt, kTime, "");
}

class LegacyNamesProgramTest : public ProgramFixture {
 protected:
  LegacyNamesProgramTest() {
    // The same archives, with other content, in the folder of the replacement spelling.
    make_archives(replaced_, "a decoy, longer\n");
    make_archives(legacy_, "alpha\n");
    fs::create_directories(plain_);
    for (const char* name : {"t.zip", "t.7z", "a.txt.gz", "t.tar.gz"}) {
      fs::copy_file(legacy_ / name, plain_ / name);
    }
  }

  // a.txt and sub/b.txt, and t.zip, t.7z, a.txt.gz and t.tar.gz made of them.
  static void make_archives(const fs::path& folder, const std::string& content) {
    fs::create_directories(folder / "sub");
    write_file(folder / "a.txt", content);
    write_file(folder / "sub" / "b.txt", "bravo\n");
    EXPECT_TRUE(run_tool({kSevenZip, "a", "-tzip", "t.zip", "a.txt", "sub"}, folder));
    EXPECT_TRUE(run_tool({kSevenZip, "a", "-t7z", "t.7z", "a.txt", "sub"}, folder));
    EXPECT_TRUE(run_tool({"/usr/bin/gzip", "-k", "a.txt"}, folder));
    EXPECT_TRUE(run_tool({"/usr/bin/tar", "-czf", "t.tar.gz", "a.txt", "sub"}, folder));
  }

  ProgramOptions in(const fs::path& folder) const {
    ProgramOptions o = options();
    o.cwd = folder;
    return o;
  }

  fs::path legacy_ = work_ / kLegacyName;
  fs::path replaced_ = work_ / kReplacedName;
  fs::path plain_ = work_ / "plain";
};

// 7zz (zip, 7z, a gzip stream) and the native codecs (tar.gz): the receipts of inspection and
// listing are those of the same archive in a UTF-8 folder; the test passes; extraction into a new and into
// an existing folder gives the archive's content.
TEST_F(LegacyNamesProgramTest, ArchivesAreReadTestedAndExtracted) {
  struct Case {
    const char* archive;
    std::string tree;
  };
  const Case cases[] = {
      {"t.zip", kTree}, {"t.7z", kTree}, {"a.txt.gz", "a.txt=alpha\n"}, {"t.tar.gz", kTree}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    for (const char* action : {"archive.inspect", "archive.list"}) {
      const ProgramResult here = run_program({"--json", action, "--archive", c.archive}, in(legacy_));
      const ProgramResult plain = run_program({"--json", action, "--archive", c.archive}, in(plain_));
      EXPECT_EQ(here.exit_code, 0) << action << here.out;
      EXPECT_EQ(without_time(here.out), without_time(plain.out)) << action;
    }
    const ProgramResult tested = run_program({"archive.test", "--archive", c.archive}, in(legacy_));
    EXPECT_EQ(tested.exit_code, 0) << tested.err;
    EXPECT_EQ(tested.out, "archive.test: succeeded\n  status=Passed\n");

    const std::string fresh = std::string("new-") + c.archive;
    const ProgramResult extracted = run_program(
        {"archive.extract", "--archive", c.archive, "--destination", fresh}, in(legacy_));
    EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
    EXPECT_EQ(tree_text(legacy_ / fresh), c.tree);

    const std::string existing = std::string("old-") + c.archive;
    fs::create_directories(legacy_ / existing);
    write_file(legacy_ / existing / "zz.txt", "mine\n");
    const ProgramResult merged = run_program(
        {"archive.extract", "--archive", c.archive, "--destination", existing}, in(legacy_));
    EXPECT_EQ(merged.exit_code, 0) << merged.err;
    EXPECT_EQ(tree_text(legacy_ / existing), c.tree + "zz.txt=mine\n");
  }
  EXPECT_EQ(names_in(replaced_), (std::vector<std::string>{"a.txt", "a.txt.gz", "sub", "t.7z",
                                                           "t.tar.gz", "t.zip"}));
}

// Every input reaches the archive, whether the archive is written there or elsewhere, and
// nothing is left beside it (no temporary output, no new folder of the replacement spelling).
TEST_F(LegacyNamesProgramTest, CompressionTakesEveryInputAndLeavesNothingBeside) {
  write_file(plain_ / "c.txt", "charlie\n");
  struct Case {
    std::string format;
    std::string output;
    std::vector<std::string> inputs;
    std::string tree;
  };
  const Case cases[] = {
      {"zip", "c.zip", {"a.txt", "sub"}, kTree},
      {"7z", "c.7z", {"a.txt", "sub"}, kTree},
      {"zip", (plain_ / "out.zip").string(), {"a.txt", (plain_ / "c.txt").string()},
       "a.txt=alpha\nc.txt=charlie\n"},
  };
  const std::vector<std::string> before = names_in(legacy_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args{"archive.compress"};
    for (const std::string& input : c.inputs) args.insert(args.end(), {"--input", input});
    args.insert(args.end(), {"--output", c.output, "--format", c.format});
    const ProgramResult compressed = run_program(args, in(legacy_));
    EXPECT_EQ(compressed.exit_code, 0) << compressed.err;
    EXPECT_EQ(compressed.out, "archive.compress: succeeded\n  applied=All volume_count=1 input_count=2\n");

    const fs::path archive = fs::path(c.output).is_absolute() ? fs::path(c.output) : legacy_ / c.output;
    const fs::path check = work_ / "check";
    ASSERT_TRUE(run_tool({kSevenZip, "x", "-o" + check.string(), archive.string()}, work_.path()));
    EXPECT_EQ(tree_text(check), c.tree);
    fs::remove_all(check);
    fs::remove(archive);
    EXPECT_EQ(names_in(legacy_), before);
  }
  EXPECT_EQ(names_in(work_.path()), (std::vector<std::string>{"appdata", "plain", kLegacyName, kReplacedName}));
  EXPECT_EQ(names_in(replaced_), (std::vector<std::string>{"a.txt", "a.txt.gz", "sub", "t.7z",
                                                           "t.tar.gz", "t.zip"}));
}

// So many inputs that their paths pass the list-file threshold: 7zz refuses a list-file line that
// is not UTF-8, so these stay on the command line and every one reaches the archive.
TEST_F(LegacyNamesProgramTest, ManyInputsThereAllReachTheArchive) {
  std::vector<std::string> args{"archive.compress"};
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = std::to_string(100 + i) + std::string(200, 'n') + ".txt";
    write_file(legacy_ / name, std::to_string(i) + "\n");
    args.insert(args.end(), {"--input", name});
    expected += name + "=" + std::to_string(i) + "\n";
  }
  args.insert(args.end(), {"--output", (plain_ / "many.7z").string(), "--format", "7z"});
  const ProgramResult compressed = run_program(args, in(legacy_));
  EXPECT_EQ(compressed.exit_code, 0) << compressed.err;
  EXPECT_EQ(compressed.out, "archive.compress: succeeded\n  applied=All volume_count=1 input_count=40\n");
  const fs::path check = work_ / "check";
  ASSERT_TRUE(run_tool({kSevenZip, "x", "-o" + check.string(), (plain_ / "many.7z").string()}, work_.path()));
  EXPECT_EQ(tree_text(check), expected);
}

// lsar and unar would end with an exception on a path that is not UTF-8. An ARC archive there is
// refused as unreadable by every action, never as damaged (a user may delete an archive called
// damaged); an ARC archive elsewhere is not extracted into a folder there (an unsafe destination).
// Nothing is written.
TEST_F(LegacyNamesProgramTest, ArcArchivesThereAreRefusedWithoutAWord) {
  ASSERT_TRUE(run_tool({"/usr/bin/arc", "a", "t.arc", "a.txt"}, legacy_));
  fs::copy_file(legacy_ / "t.arc", plain_ / "t.arc");
  fs::create_directories(legacy_ / "old");
  const std::string before = tree_text(legacy_) + tree_text(plain_);
  const std::string arc_elsewhere = (plain_ / "t.arc").string();
  struct Case {
    std::vector<std::string> args;
    std::string tag;
  };
  const Case cases[] = {
      {{"archive.inspect", "--archive", "t.arc"}, "[QV:ERR_ARCHIVE_UNREADABLE]"},
      {{"archive.list", "--archive", "t.arc"}, "[QV:ERR_ARCHIVE_UNREADABLE]"},
      {{"archive.test", "--archive", "t.arc"}, "[QV:ERR_ARCHIVE_UNREADABLE]"},
      {{"archive.extract", "--archive", "t.arc", "--destination", "new"}, "[QV:ERR_ARCHIVE_UNREADABLE]"},
      {{"archive.extract", "--archive", "t.arc", "--destination", "old"}, "[QV:ERR_ARCHIVE_UNREADABLE]"},
      {{"archive.extract_selected", "--archive", "t.arc", "--entry", "a.txt", "--destination", "new"},
       "[QV:ERR_ARCHIVE_UNREADABLE]"},
      {{"archive.extract", "--archive", arc_elsewhere, "--destination", "new"}, "[QV:ERR_DEST_UNSAFE]"},
      {{"archive.extract", "--archive", arc_elsewhere, "--destination", "old"}, "[QV:ERR_DEST_UNSAFE]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2] + (c.args.size() > 4 ? " " + c.args.back() : ""));
    const ProgramResult refused = run_program(c.args, in(legacy_));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find(c.tag), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("壊れています"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("DAMAGED"), std::string::npos) << refused.err;
    EXPECT_EQ(tree_text(legacy_) + tree_text(plain_), before);
  }
  EXPECT_EQ(names_in(work_.path()), (std::vector<std::string>{"appdata", "plain", kLegacyName, kReplacedName}));
  // The same archive in a UTF-8 folder is read by lsar and unar.
  const ProgramResult plain = run_program({"archive.test", "--archive", "t.arc"}, in(plain_));
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
}

}  // namespace
}  // namespace orvanta::testing
