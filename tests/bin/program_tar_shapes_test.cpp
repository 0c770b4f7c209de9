// Tars as people make them, which list one name more than once: GNU tar stores a file it meets a
// second time as a hard link to itself (`tar -cf x.tar d d/x_y`, `find d | tar -cf x.tar -T -`),
// and `tar -r` after a file became a link lists the file and then the link. Into a new folder each
// lands as a bare `7zz x` with the same policy lands it and passes its entry check, whole, under
// rename-new and with a folder selected, whatever `_` its names hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSevenZip[] = "/usr/bin/7zz";
constexpr char kTar[] = "/usr/bin/tar";

class TarShapesTest : public ProgramFixture {
 protected:
  ProgramResult extract(const std::vector<std::string>& args) { return run_program(args, options()); }

  // What a bare `7zz x` with `flag` lands of `archive` (of `selected` alone, where given).
  std::string bare_7zz(const fs::path& archive, const std::string& flag, const fs::path& out,
                       const std::string& selected) {
    std::vector<std::string> args = {kSevenZip, "x", flag, "-spd", "-o" + out.string(), "--",
                                     archive.string()};
    if (!selected.empty()) args.push_back(selected);
    EXPECT_TRUE(run_tool(args, work_.path()));
    return tree_text(out);
  }
};

TEST_F(TarShapesTest, ATarNamingAFileTwiceLandsWhole) {
  const fs::path src = work_ / "src";
  fs::create_directories(src / "d");
  write_file(src / "d" / "x_y", "x\n");
  fs::create_directories(src / "pkg" / "sub_1");
  write_file(src / "pkg" / "__init__.py", "init\n");
  write_file(src / "pkg" / "sub_1" / "m_n.py", "m\n");
  write_file(src / "l_k", "file\n");

  const fs::path twice = work_ / "twice.tar";
  ASSERT_TRUE(run_tool({kTar, "-cf", twice.string(), "d", "d/x_y"}, src));
  const fs::path found = work_ / "found.tar";
  ASSERT_TRUE(run_tool({"/bin/sh", "-c", "find pkg | " + std::string(kTar) + " -cf " +
                                             found.string() + " -T -"},
                       src));
  const fs::path relinked = work_ / "relinked.tar";
  ASSERT_TRUE(run_tool({kTar, "-cf", relinked.string(), "l_k", "d"}, src));
  fs::remove(src / "l_k");
  fs::create_symlink("d/x_y", src / "l_k");
  ASSERT_TRUE(run_tool({kTar, "-rf", relinked.string(), "l_k"}, src));

  struct Shape {
    const char* label;
    fs::path archive;
    const char* folder;  // selected
  };
  const Shape shapes[] = {{"a name given twice", twice, "d"},
                          {"find | tar -T -", found, "pkg/sub_1"},
                          {"a file become a link, appended", relinked, "d"}};
  struct Policy {
    const char* name;  // empty: the default
    const char* flag;
  };
  const Policy policies[] = {{"", "-aos"}, {"rename-new", "-aou"}};
  int run = 0;
  for (const Shape& shape : shapes) {
    for (const Policy& policy : policies) {
      for (const bool selective : {false, true}) {
        SCOPED_TRACE(std::string(shape.label) + (*policy.name ? ", rename-new" : "") +
                     (selective ? ", selected" : ""));
        ++run;
        const fs::path destination = work_ / ("new-" + std::to_string(run));
        std::vector<std::string> args = {selective ? "archive.extract_selected" : "archive.extract",
                                         "--archive", shape.archive.string(), "--destination",
                                         destination.string()};
        if (*policy.name) args.insert(args.end(), {"--conflict-policy", policy.name});
        if (selective) args.insert(args.end(), {"--entry", shape.folder});
        const ProgramResult result = extract(args);
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(tree_text(destination),
                  bare_7zz(shape.archive, policy.flag, work_ / ("bare-" + std::to_string(run)),
                           selective ? shape.folder : ""));
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::testing
