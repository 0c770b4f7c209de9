// Every name reaches 7zz as the user wrote it, run as a user runs the program: an archive path or
// a compression input holding '*' or '?' (in its own name or in a folder above it) names that item
// alone, beside siblings the wildcard would match.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSevenZip[] = "/usr/bin/7zz";

using Files = std::vector<std::pair<std::string, std::string>>;  // relative path, content

void write_files(const fs::path& folder, const Files& files) {
  for (const auto& [name, content] : files) {
    fs::create_directories((folder / name).parent_path());
    write_file(folder / name, content);
  }
}

class LiteralPathsTest : public ProgramFixture {
 protected:
  ProgramResult run(const fs::path& cwd, const std::vector<std::string>& args) {
    ProgramOptions o = options();
    o.cwd = cwd;
    return run_program(args, o);
  }

  // Zips `files` into `archive` with 7zz, the archive's path and the names taken literally.
  void make_zip(const fs::path& archive, const Files& files) {
    const fs::path scratch = work_ / "scratch";
    fs::remove_all(scratch);
    write_files(scratch, files);
    fs::create_directories(archive.parent_path());
    std::vector<std::string> argv = {kSevenZip, "a", "-y", "-spd", "--", archive.string()};
    for (const auto& file : files) argv.push_back(file.first);
    ASSERT_TRUE(run_tool(argv, scratch)) << archive;
    fs::remove_all(scratch);
  }

  // What 7zz itself extracts from `archive` (no wildcards), as tree_text.
  std::string contents_of(const fs::path& archive) {
    const fs::path check = work_ / "check";
    fs::remove_all(check);
    EXPECT_TRUE(run_tool({kSevenZip, "x", "-y", "-spd", "-o" + check.string(), "--", archive.string()},
                         work_.path()));
    return tree_text(check);
  }
};

// An archive path with wildcards, and the siblings in its folder that they would match.
struct ArchiveShape {
  std::string archive;
  std::vector<std::string> siblings;
};

TEST_F(LiteralPathsTest, ExtractListAndTestActOnTheNamedArchiveAlone) {
  const std::vector<ArchiveShape> shapes = {
      {"a*b.zip", {"aXb.zip", "aYYb.zip"}},
      {"r?.zip", {"rX.zip"}},
      {"d*r/a.zip", {"dXr/a.zip"}},
      {"w?x/c[1].zip", {"wYx/c[1].zip", "w?x/c1.zip"}},
  };
  for (size_t i = 0; i < shapes.size(); ++i) {
    const ArchiveShape& shape = shapes[i];
    SCOPED_TRACE(shape.archive);
    const fs::path folder = work_ / ("case" + std::to_string(i));
    make_zip(folder / shape.archive, {{"mine.txt", "mine\n"}});
    for (const std::string& sibling : shape.siblings) {
      make_zip(folder / sibling, {{"other.txt", "sibling\n"}, {"more.txt", "sibling\n"}});
    }
    fs::create_directories(folder / "out");
    write_file(folder / "out" / "other.txt", "user\n");

    const ProgramResult extracted =
        run(folder, {"archive.extract", "--archive", shape.archive, "--destination", "out",
                     "--conflict-policy", "overwrite"});
    EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
    EXPECT_EQ(extracted.out,
              "archive.extract: succeeded\n  applied=All extracted_entry_count=1 "
              "entries_truncated=false\n");
    EXPECT_EQ(tree_text(folder / "out"), "mine.txt=mine\nother.txt=user\n");

    const ProgramResult listed = run(folder, {"archive.list", "--archive", shape.archive});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "archive.list: succeeded\n  entries_shown=1 total=1 truncated=false\n  mine.txt\n");

    // Damaged siblings must not fail the test of the good archive.
    for (const std::string& sibling : shape.siblings) {
      write_file(folder / sibling, read_file(folder / sibling).substr(0, 40) + "damaged");
    }
    const ProgramResult tested = run(folder, {"archive.test", "--archive", shape.archive});
    EXPECT_EQ(tested.exit_code, 0) << tested.err;
    EXPECT_EQ(tested.out, "archive.test: succeeded\n  status=Passed\n");
  }
}

// A compression input with wildcards, the files of its folder, and what the archive must hold.
struct InputShape {
  std::string input;
  Files files;
  std::string stored;  // tree_text of the archive's contents
};

TEST_F(LiteralPathsTest, CompressionStoresTheNamedInputAlone) {
  const std::vector<InputShape> shapes = {
      // A folder still brings its whole tree.
      {"p*q",
       {{"p*q/sub/mine.txt", "mine\n"}, {"pXq/secret.txt", "secret\n"}},
       "p*q/\np*q/sub/\np*q/sub/mine.txt=mine\n"},
      {"f?.txt", {{"f?.txt", "mine\n"}, {"fX.txt", "secret\n"}}, "f?.txt=mine\n"},
      {"d*r/in.txt", {{"d*r/in.txt", "mine\n"}, {"dXr/in.txt", "secret\n"}}, "in.txt=mine\n"},
  };
  for (size_t i = 0; i < shapes.size(); ++i) {
    const InputShape& shape = shapes[i];
    SCOPED_TRACE(shape.input);
    const fs::path folder = work_ / ("case" + std::to_string(i));
    write_files(folder, shape.files);
    const ProgramResult compressed =
        run(folder, {"archive.compress", "--input", shape.input, "--output", "c.zip", "--format",
                     "zip"});
    EXPECT_EQ(compressed.exit_code, 0) << compressed.err;
    EXPECT_EQ(compressed.out,
              "archive.compress: succeeded\n  applied=All volume_count=1 input_count=1\n");
    EXPECT_EQ(contents_of(folder / "c.zip"), shape.stored);
  }
}

}  // namespace
}  // namespace orvanta::testing
