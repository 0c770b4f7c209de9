// Run from a folder whose name holds a character an engine reads in its output folder ('*' is
// 7zz's placeholder for the archive's name, '\' a separator to unar, '?' neither), every
// extraction and test lands where it should and says so truly, or is refused before anything is
// written; nothing ever appears beside that folder. Run as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built program from inside folders whose names hold '*', '?' or '\' and checks each
// request. It either succeeds with its exact printed summary or, for unar runs in a folder unar
// refuses, exits 1 with the unsafe-destination tag. Each shape gets its own numbered parent,
// seeded with four existing destinations and copies of the fixtures that SetUp builds. Afterwards
// an expected tree built with the same helpers is compared whole, and the parent is checked to
// hold only the shape folder.
const std::string kOneApplied = "applied=All extracted_entry_count=1 entries_truncated=false\n";

struct Shape {
  const char* folder;
  bool unar_refuses;  // unar cannot be told of an output folder below it
};

// Only the backslash shape expects unar runs to be refused; '*' and '?' must succeed through both
// engines.
constexpr Shape kShapes[] = {{"w*d", false}, {"w?d", false}, {"back\\slash", true}};

struct Request {
  const char* what;
  std::vector<std::string> args;
  bool through_unar;
  std::string out;  // what a run that succeeds prints
};

// A function-local static built once. Destinations are relative, so they resolve against the cwd
// the test sets. The skip case prints applied=Partial with zero entries because ex-skip already
// holds mine.txt.
const std::vector<Request>& runs() {
  static const std::vector<Request> all = {
      {"zip into a new folder",
       {"archive.extract", "--archive", "mine.zip", "--destination", "dz"},
       false,
       "archive.extract: succeeded\n  " + kOneApplied},
      {"zip into an existing folder, overwrite",
       {"archive.extract", "--archive", "mine.zip", "--destination", "ex-overwrite",
        "--conflict-policy", "overwrite"},
       false,
       "archive.extract: succeeded\n  " + kOneApplied},
      {"zip into an existing folder, skip",
       {"archive.extract", "--archive", "mine.zip", "--destination", "ex-skip", "--conflict-policy",
        "skip"},
       false,
       "archive.extract: succeeded\n  applied=Partial extracted_entry_count=0 entries_truncated=false\n"},
      {"zip into an existing folder, rename-new",
       {"archive.extract", "--archive", "mine.zip", "--destination", "ex-rename-new",
        "--conflict-policy", "rename-new"},
       false,
       "archive.extract: succeeded\n  " + kOneApplied},
      {"zip selection into a new folder",
       {"archive.extract_selected", "--archive", "mine.zip", "--destination", "sel", "--entry",
        "mine.txt"},
       false,
       "archive.extract_selected: succeeded\n  " + kOneApplied},
      {"zip selection into an existing folder",
       {"archive.extract_selected", "--archive", "mine.zip", "--destination", "sel-ex", "--entry",
        "mine.txt", "--conflict-policy", "overwrite"},
       false,
       "archive.extract_selected: succeeded\n  " + kOneApplied},
      {"arc test", {"archive.test", "--archive", "old.arc"}, true,
       "archive.test: succeeded\n  status=Passed\n"},
      {"arc into a new folder",
       {"archive.extract", "--archive", "old.arc", "--destination", "arc-out"},
       true,
       "archive.extract: succeeded\n  " + kOneApplied},
  };
  return all;
}

// Lists only direct children, which is enough to show that nothing was created beside the shape
// folder.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

class OutputFoldersTest : public ProgramFixture {
 protected:
  // Builds mine.zip (mine.txt, "hi\n") and old.arc (a.txt) once per test; a failed ASSERT here
  // stops the test before any run.
  void SetUp() override {
    const fs::path fixtures = work_ / "fixtures";
    fs::create_directories(fixtures);
    write_file(fixtures / "mine.txt", "hi\n");
    write_file(fixtures / "a.txt", "alpha\n");
    ASSERT_TRUE(run_tool({"/usr/bin/7zz", "a", "-tzip", "-bso0", "-bsp0", "mine.zip", "mine.txt"},
                         fixtures));
    ASSERT_TRUE(run_tool({"/usr/bin/arc", "a", "old.arc", "a.txt"}, fixtures));
  }

  // The existing destinations, each holding a user's mine.txt.
  static void existing_folders(const fs::path& folder) {
    // These match the four conflict destinations, so each of those requests meets an existing
    // mine.txt; the same call seeds the expected tree.
    for (const char* existing : {"ex-overwrite", "ex-skip", "ex-rename-new", "sel-ex"}) {
      put(folder / existing / "mine.txt", "user\n");
    }
  }

  static void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    write_file(path, content);
  }
};

TEST_F(OutputFoldersTest, EveryRoadLandsInsideOrIsRefused) {
  for (size_t i = 0; i < std::size(kShapes); ++i) {
    const Shape& shape = kShapes[i];
    SCOPED_TRACE(shape.folder);
    // Each shape alone in a folder of its own: nothing else there matches a '*' or '?'.
    const fs::path above = work_ / std::to_string(i);
    const fs::path folder = above / shape.folder;
    existing_folders(folder);
    // Copied in so the runs can name the archives relatively; they are removed again before the
    // trees are compared.
    fs::copy_file(work_ / "fixtures" / "mine.zip", folder / "mine.zip");
    fs::copy_file(work_ / "fixtures" / "old.arc", folder / "old.arc");

    ProgramOptions in_folder = options();
    // Running with this cwd places every output folder under a name holding the shape's special
    // character.
    in_folder.cwd = folder;
    for (const Request& run : runs()) {
      SCOPED_TRACE(run.what);
      const ProgramResult result = run_program(run.args, in_folder);
      if (run.through_unar && shape.unar_refuses) {
        EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
        EXPECT_NE(result.err.find("[QV:ERR_DEST_UNSAFE]"), std::string::npos) << result.err;
      } else {
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, run.out) << result.err;
      }
    }

    // Mirrors each policy's outcome: overwrite replaces the user's text with "hi\n", rename-new
    // keeps it and adds mine_1.txt, skip leaves it, and archive.test adds nothing.
    const fs::path expected = work_ / ("expected-" + std::to_string(i));
    existing_folders(expected);
    put(expected / "dz" / "mine.txt", "hi\n");
    put(expected / "ex-overwrite" / "mine.txt", "hi\n");
    put(expected / "ex-rename-new" / "mine_1.txt", "hi\n");
    put(expected / "sel" / "mine.txt", "hi\n");
    put(expected / "sel-ex" / "mine.txt", "hi\n");
    // arc-out exists only where unar was allowed to extract.
    if (!shape.unar_refuses) put(expected / "arc-out" / "a.txt", "alpha\n");
    fs::remove(folder / "mine.zip");
    fs::remove(folder / "old.arc");
    EXPECT_EQ(tree_text(folder), tree_text(expected));
    // Anything written outside the shape folder shows up as an extra name here.
    EXPECT_EQ(names_in(above), std::set<std::string>{shape.folder});
  }
}

}  // namespace
}  // namespace orvanta::testing
