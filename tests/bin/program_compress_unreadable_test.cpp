// A compression run by an ordinary user (uid 4321, through `setpriv`) over a folder that holds
// something it may not read, such as another account's private folder: 7zz leaves it out of the
// archive and ends with warnings. The run fails as it does for an unreadable file and keeps no
// archive, whatever the format; a link that leads nowhere stays a warning. The suite runs as root,
// which lays out the folders with their owners and modes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"
#include "user_runs.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 4321;
constexpr uid_t kOther = 4323;  // another account; its own group has its number
constexpr char kUserGroups[] = "4322";

class CompressUnreadableTest : public UserProgramTest {
 protected:
  void SetUp() override {
    UserProgramTest::SetUp();
    if (IsSkipped()) return;
    make_folder(home_, kUser, 0755);
    make_folder(home_ / "appdata", kUser, 0700);
  }

  // The user's folder "in" with its a.txt, laid out afresh beside nothing but the receipts.
  fs::path fresh_input() {
    for (const std::string& name : names_in(home_)) {
      if (name != "appdata") fs::remove_all(home_ / name);
    }
    make_folder(home_ / "in", kUser, 0755);
    make_file(home_ / "in" / "a.txt", "alpha\n", kUser, 0644);
    return home_ / "in";
  }

  ProgramResult compress(std::vector<std::string> inputs, const std::string& output,
                         const std::string& format) {
    std::vector<std::string> args{"archive.compress"};
    for (const std::string& input : inputs) args.insert(args.end(), {"--input", input});
    args.insert(args.end(), {"--output", output, "--format", format});
    return run_as_nobody(program_,
                         {std::move(args),
                          {"APPDATA=" + (home_ / "appdata").string(), "HOME=" + home_.string()},
                          home_,
                          {}},
                         Membership{kUserGroups, 022, kUser});
  }

  fs::path home_ = work_ / "home";
};

// Another account's items in the input that the user may not read.
void private_folder(const fs::path& in) {
  make_folder(in / "locked", kOther, 0700);
  make_file(in / "locked" / "b.txt", "bravo\n", kOther, 0644);
}
void private_folder_named_like_a_dangling_link(const fs::path& in) {
  // 7zz prints a name before its system error: the name's words must not stand for the error.
  make_folder(in / "x : errno=2 : No such file or directory", kOther, 0700);
}
void folder_it_may_list_but_not_enter(const fs::path& in) {
  make_folder(in / "listed", kOther, 0744);
  make_file(in / "listed" / "c.txt", "charlie\n", kOther, 0644);
}
void private_file(const fs::path& in) { make_file(in / "secret.txt", "secret\n", kOther, 0600); }

TEST_F(CompressUnreadableTest, AnInputItCouldNotReadFailsTheRunAndLeavesNoArchive) {
  const struct {
    const char* label;
    void (*lay_out)(const fs::path& in);
    std::vector<std::string> inputs;
  } rows[] = {
      {"another account's private folder in the input", private_folder, {"in"}},
      {"another account's private folder named as an input", private_folder,
       {"in/a.txt", "in/locked"}},
      {"a private folder whose name reads as a dangling link's warning",
       private_folder_named_like_a_dangling_link, {"in"}},
      {"a folder it may list but not enter", folder_it_may_list_but_not_enter, {"in"}},
      {"another account's private file", private_file, {"in"}},
  };
  for (const auto& row : rows) {
    for (const std::string format : {"zip", "7z", "tar"}) {
      SCOPED_TRACE(std::string(row.label) + ", " + format);
      row.lay_out(fresh_input());
      const ProgramResult result = compress(row.inputs, "o." + format, format);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err,
                "archive.compress: failed\nOrvanta: 圧縮に失敗しました [QV:ERR_ENGINE_FAILED]\n");
      // No archive that lacks the item, and nothing temporary beside it.
      EXPECT_EQ(names_in(home_), (std::vector<std::string>{"appdata", "in"}));
    }
  }
}

// Links to nothing, to themselves and through a file, and one whose name reads as an access
// refusal: the archive holds the rest.
TEST_F(CompressUnreadableTest, LinksThatLeadNowhereStayWarnings) {
  for (const std::string format : {"zip", "7z", "tar"}) {
    SCOPED_TRACE(format);
    const fs::path in = fresh_input();
    fs::create_symlink("nowhere", in / "dangling");
    fs::create_symlink("loop", in / "loop");
    fs::create_symlink("a.txt/x", in / "through-a-file");
    fs::create_symlink("nowhere", in / "y : errno=13 : Permission denied");
    const std::string output = "o." + format;
    const ProgramResult result = compress({"in"}, output, format);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.out,
              "archive.compress: succeeded\n  applied=All volume_count=1 input_count=1\n");
    const fs::path extracted = work_ / ("x-" + format);
    const std::string archive = (home_ / output).string();
    ASSERT_TRUE(run_tool({"/usr/bin/7zz", "x", archive, "-o" + extracted.string()}, work_.path()));
    EXPECT_EQ(tree_text(extracted), "in/\nin/a.txt=alpha\n");
  }
}

}  // namespace
}  // namespace orvanta::testing
