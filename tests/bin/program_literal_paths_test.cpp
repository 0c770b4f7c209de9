// Every name reaches 7zz as the user wrote it, run as a user runs the program: an archive path or
// a compression input holding '*' or '?' (in its own name or in a folder above it) names that item
// alone, beside siblings the wildcard would match; and a selection or a set of inputs long enough
// to go to 7zz in a list file keeps names that open or end with blanks, are wholly quoted or hold
// a line feed or a carriage return, beside decoys 7zz would take for them.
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
    EXPECT_TRUE(run_tool(
        {kSevenZip, "x", "-y", "-spd", "-o" + check.string(), "--", archive.string()}, work_.path()));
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

// A name 7zz would read otherwise on a bare list-file line, and the names it would take instead.
struct NameShape {
  std::string name;
  std::vector<std::string> decoys;
};

const std::vector<NameShape>& name_shapes() {
  static const std::vector<NameShape> shapes = {
      {" lead.txt", {"lead.txt"}},      {"trail.txt ", {"trail.txt"}},
      {"\ttab.txt\t", {"tab.txt"}},     {"\"q\"", {"q"}},
      {"line\nfeed.txt", {"line", "feed.txt"}}, {"cr\r.txt", {"cr", ".txt"}},
  };
  return shapes;
}

// 40 names of 200 characters: with them any selection or set of inputs goes to a list file.
std::vector<std::string> long_names() {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    std::string name = "long-" + std::to_string(100 + i) + "-";
    names.push_back(name + std::string(200 - name.size(), 'x'));
  }
  return names;
}

std::string own_content(const std::string& name) {
  return "own " + std::to_string(name.size()) + "\n";
}

// The long names and the shapes' names with their own contents, and the decoys.
Files shaped_files() {
  Files files;
  for (const std::string& name : long_names()) files.emplace_back(name, own_content(name));
  for (const NameShape& shape : name_shapes()) {
    files.emplace_back(shape.name, own_content(shape.name));
    for (const std::string& decoy : shape.decoys) files.emplace_back(decoy, "decoy\n");
  }
  return files;
}

// tree_text of a folder holding exactly `names` with their own contents.
std::string tree_of(std::vector<std::string> names) {
  TempDir expected;
  for (const std::string& name : names) write_file(expected / name, own_content(name));
  return tree_text(expected.path());
}

TEST_F(LiteralPathsTest, LongSelectionExtractsEveryNameAsGiven) {
  make_zip(work_ / "sel.zip", shaped_files());
  std::vector<std::string> args = {"archive.extract_selected", "--archive", "sel.zip",
                                   "--destination", "new"};
  std::vector<std::string> chosen = long_names();
  for (const NameShape& shape : name_shapes()) chosen.push_back(shape.name);
  for (const std::string& name : chosen) args.push_back("--entry=" + name);
  const ProgramResult result = run(work_.path(), args);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "archive.extract_selected: succeeded\n  applied=All "
                        "extracted_entry_count=" + std::to_string(chosen.size()) +
                        " entries_truncated=false\n");
  EXPECT_EQ(tree_text(work_ / "new"), tree_of(chosen));
}

// Into a folder of the user's, with overwrite: the user's "lead.txt" is no entry of the selection.
// (A name that ends in a blank is refused by the merge into an existing folder, whatever the road,
// so only the leading blank is tried here.)
TEST_F(LiteralPathsTest, LongSelectionWithOverwriteLeavesTheUsersLookAlikeFile) {
  make_zip(work_ / "sel.zip", shaped_files());
  fs::create_directories(work_ / "out");
  write_file(work_ / "out" / "lead.txt", "user\n");
  std::vector<std::string> args = {"archive.extract_selected", "--archive", "sel.zip",
                                   "--destination", "out", "--conflict-policy", "overwrite",
                                   "--entry= lead.txt"};
  for (const std::string& name : long_names()) args.push_back("--entry=" + name);
  const ProgramResult result = run(work_.path(), args);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(read_file(work_ / "out" / "lead.txt"), "user\n");
  EXPECT_EQ(read_file(work_ / "out" / " lead.txt"), own_content(" lead.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(work_ / "out"), fs::directory_iterator()), 42);
}

TEST_F(LiteralPathsTest, LongCompressionStoresEveryInputAsGiven) {
  write_files(work_ / "src", shaped_files());
  std::vector<std::string> args = {"archive.compress", "--output", "c.zip", "--format", "zip"};
  std::vector<std::string> chosen = long_names();
  for (const NameShape& shape : name_shapes()) chosen.push_back(shape.name);
  for (const std::string& name : chosen) args.push_back("--input=src/" + name);
  const ProgramResult result = run(work_.path(), args);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "archive.compress: succeeded\n  applied=All volume_count=1 input_count=" +
                            std::to_string(chosen.size()) + "\n");
  EXPECT_EQ(contents_of(work_ / "c.zip"), tree_of(chosen));
}

}  // namespace
}  // namespace orvanta::testing
