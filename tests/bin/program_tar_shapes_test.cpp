// Tars as people make them, which list one name more than once: GNU tar stores a file it meets a
// second time as a hard link to itself (`tar -cf x.tar d d/f`, `find d | tar -cf x.tar -T -`),
// `tar -r` appends a file again after it changed, or became a link, and a folder that later became
// a file. Each lands, run by an ordinary user, under skip, overwrite and rename-new, into a new
// folder, into an existing one and with a folder selected, and passes its entry check. The tree is
// what a bare `7zz x` with the same policy lands of the tar less its links to themselves (made by
// Python's tarfile), which under skip is what it lands of the tar itself: overwrite keeps a name's
// last copy, rename-new both, and a link to itself makes no copy under any policy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"
#include "user_runs.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSevenZip[] = "/usr/bin/7zz";
constexpr char kTar[] = "/usr/bin/tar";
constexpr char kShell[] = "/bin/sh";

// Copies the tar argv[1] to argv[2] without its hard links to their own names.
constexpr char kWithoutSelfLinks[] = R"(
import os, sys, tarfile
with tarfile.open(sys.argv[1]) as src, tarfile.open(sys.argv[2], 'w', format=src.format) as out:
    for m in src:
        if m.islnk() and os.path.normpath(m.linkname) == os.path.normpath(m.name):
            continue
        out.addfile(m, src.extractfile(m) if m.isreg() else None)
)";

struct Policy {
  const char* name;  // as --conflict-policy takes it
  const char* flag;  // 7zz's
};
constexpr Policy kPolicies[] = {{"skip", "-aos"}, {"overwrite", "-aoa"}, {"rename-new", "-aou"}};

class TarShapesTest : public UserProgramTest {
 protected:
  void SetUp() override {
    UserProgramTest::SetUp();
    if (IsSkipped()) return;
    make_folder(out_, kNobodyId, 0755);
  }

  fs::path tar_made(const std::string& label, const std::vector<std::string>& args) {
    const fs::path tar = work_ / (label + ".tar");
    std::vector<std::string> argv = {kTar, "-cf", tar.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(run_tool(argv, src_)) << label;
    return tar;
  }

  // What a bare `7zz x` with `flag` lands of `archive` (of `selected` alone, where given) in a
  // copy of `existing` (a new folder where empty).
  std::string bare_7zz(const fs::path& archive, const std::string& flag, const fs::path& existing,
                       const std::string& selected) {
    const fs::path out = work_ / ("bare-" + std::to_string(++bare_runs_));
    if (!existing.empty()) fs::copy(existing, out, fs::copy_options::recursive);
    std::vector<std::string> args = {kSevenZip, "x", flag, "-spd", "-o" + out.string(), "--",
                                     archive.string()};
    if (!selected.empty()) args.push_back(selected);
    run_tool(args, work_.path());  // 7zz's own failures show in the tree
    return tree_text(out);
  }

  fs::path without_self_links(const fs::path& tar) {
    const fs::path kept = tar.string() + ".kept";
    if (!fs::exists(kept)) {
      EXPECT_TRUE(run_tool({"/usr/bin/python3", "-c", kWithoutSelfLinks, tar.string(), kept.string()},
                           work_.path()));
    }
    return kept;
  }

  // The program run as uid 65534 with `policy` into `destination`, with `selected` alone if given.
  ProgramResult extract(const fs::path& tar, const fs::path& destination, const Policy& policy,
                        const std::string& selected) {
    std::vector<std::string> args = {selected.empty() ? "archive.extract" : "archive.extract_selected",
                                     "--archive", tar.string(), "--destination",
                                     destination.string(), "--conflict-policy", policy.name};
    if (!selected.empty()) args.insert(args.end(), {"--entry", selected});
    return run_as_nobody(program_, {args, {"APPDATA=" + appdata_.string()}, work_.path(), {}});
  }

  // Every policy on `tar`: into a new folder, with `selected` alone (where given), and into a copy
  // of `existing` (where given) owned by the user, whole and selected; each against a bare `7zz x`.
  void lands_as_expected(const std::string& label, const fs::path& tar, const std::string& selected,
                         const fs::path& existing, const std::vector<std::string>& policies) {
    for (const Policy& policy : kPolicies) {
      if (std::find(policies.begin(), policies.end(), policy.name) == policies.end()) continue;
      const fs::path oracle = policy.flag == std::string("-aos") ? tar : without_self_links(tar);
      struct Road {
        const char* how;
        bool into_existing;
        std::string selected;
      };
      std::vector<Road> roads = {{"a new folder", false, ""}};
      if (!selected.empty()) roads.push_back({"selected", false, selected});
      if (!existing.empty()) roads.push_back({"an existing folder", true, ""});
      if (!existing.empty() && !selected.empty()) {
        roads.push_back({"selected into an existing folder", true, selected});
      }
      for (const Road& road : roads) {
        SCOPED_TRACE(label + ", " + policy.name + ", " + road.how);
        const fs::path destination = out_ / ("run-" + std::to_string(++runs_));
        if (road.into_existing) {
          fs::copy(existing, destination, fs::copy_options::recursive);
          ASSERT_TRUE(run_tool({"/bin/chown", "-R", "65534:65534", destination.string()}, work_.path()));
        }
        const ProgramResult result = extract(tar, destination, policy, road.selected);
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(tree_text(destination),
                  bare_7zz(oracle, policy.flag, road.into_existing ? existing : fs::path(),
                           road.selected));
        EXPECT_EQ(private_folders_under(out_), std::vector<std::string>{});
      }
    }
  }

  fs::path src_ = work_ / "src";
  fs::path out_ = work_ / "out";
  int runs_ = 0;
  int bare_runs_ = 0;
};

// Every file and symbolic link given again after its folder (`tar -cf x d d/f d/lnk`), and a tree
// met twice by `find | tar -T -`, whatever `_` its names hold. Into a new folder, overwrite lands
// what GNU tar lands, which skips a link to itself.
TEST_F(TarShapesTest, SelfLinksLandUnderEveryPolicy) {
  fs::create_directories(src_ / "d" / "sub");
  write_file(src_ / "d" / "x_y", "x\n");
  write_file(src_ / "d" / "sub" / "g", "g\n");
  fs::create_symlink("x_y", src_ / "d" / "lnk");
  fs::create_directories(src_ / "pkg" / "sub_1");
  write_file(src_ / "pkg" / "__init__.py", "init\n");
  write_file(src_ / "pkg" / "sub_1" / "m_n.py", "m\n");
  const fs::path again = tar_made("again", {"d", "d/x_y", "d/lnk"});
  const fs::path found = work_ / "found.tar";
  ASSERT_TRUE(run_tool({kShell, "-c", "find pkg | " + std::string(kTar) + " -cf " +
                                          found.string() + " -T -"},
                       src_));
  // A user's folder holding one of the names, and one of its own.
  const fs::path existing = work_ / "existing";
  fs::create_directories(existing / "pkg" / "sub_1");
  write_file(existing / "pkg" / "sub_1" / "m_n.py", "old\n");
  write_file(existing / "keep.txt", "keep\n");

  const std::vector<std::string> all = {"skip", "overwrite", "rename-new"};
  // A tree holding a link cannot be merged into a folder that exists: only new folders there.
  lands_as_expected("tar d d/x_y d/lnk", again, "d", {}, all);
  lands_as_expected("find | tar -T -", found, "pkg/sub_1", existing, all);

  for (const fs::path& tar : {again, found}) {
    const fs::path gnu = work_ / ("gnu-" + tar.stem().string());
    fs::create_directories(gnu);
    ASSERT_TRUE(run_tool({kTar, "-xf", tar.string()}, gnu));
    const fs::path ours = out_ / ("overwrite-" + tar.stem().string());
    EXPECT_EQ(extract(tar, ours, kPolicies[1], "").exit_code, 0);
    EXPECT_EQ(tree_text(ours), tree_text(gnu));
    struct stat st {};
    ASSERT_EQ(::lstat((ours / (tar == again ? "d/x_y" : "pkg/__init__.py")).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1U);
  }
}

// A name the tar truly gives twice, beside self links (`tar -rf x pkg pkg/__init__.py` after a
// change appends the tree, then the changed file as a link to itself): overwrite keeps the last
// copy, rename-new both. A file that became a symbolic link, appended; and a folder that became a
// file, appended (which 7zz cannot overwrite, nor GNU tar).
TEST_F(TarShapesTest, NamesGivenTwiceKeepTheirCopiesAsThePolicySays) {
  fs::create_directories(src_ / "pkg" / "sub_1");
  write_file(src_ / "pkg" / "__init__.py", "first\n");
  write_file(src_ / "pkg" / "sub_1" / "m_n.py", "m\n");
  const fs::path changed = work_ / "changed.tar";
  ASSERT_TRUE(run_tool({kShell, "-c", "find pkg | " + std::string(kTar) + " -cf " +
                                          changed.string() + " -T -"},
                       src_));
  write_file(src_ / "pkg" / "__init__.py", "second\n");
  ASSERT_TRUE(run_tool({kTar, "-rf", changed.string(), "pkg", "pkg/__init__.py"}, src_));

  fs::create_directories(src_ / "d");
  write_file(src_ / "d" / "x_y", "x\n");
  write_file(src_ / "l_k", "file\n");
  const fs::path relinked = tar_made("relinked", {"l_k", "d"});
  fs::remove(src_ / "l_k");
  fs::create_symlink("d/x_y", src_ / "l_k");
  ASSERT_TRUE(run_tool({kTar, "-rf", relinked.string(), "l_k"}, src_));

  fs::create_directories(src_ / "p" / "a_b");
  write_file(src_ / "p" / "a_b" / "f.txt", "in\n");
  const fs::path refiled = tar_made("refiled", {"p"});
  fs::remove_all(src_ / "p" / "a_b");
  write_file(src_ / "p" / "a_b", "file\n");
  ASSERT_TRUE(run_tool({kTar, "-rf", refiled.string(), "p/a_b"}, src_));

  // Items of the user's own beside them (where the commit would name a third copy of a name other
  // than 7zz does).
  const fs::path existing = work_ / "existing";
  fs::create_directories(existing / "pkg");
  write_file(existing / "pkg" / "own.txt", "own\n");
  write_file(existing / "keep.txt", "keep\n");

  lands_as_expected("tar -r of a changed file", changed, "pkg", existing,
                    {"skip", "overwrite", "rename-new"});
  lands_as_expected("a file become a link", relinked, "d", {}, {"skip", "overwrite", "rename-new"});
  lands_as_expected("a folder become a file", refiled, "p", existing, {"skip", "rename-new"});

  const fs::path last = out_ / "last";
  EXPECT_EQ(extract(changed, last, kPolicies[1], "").exit_code, 0);
  EXPECT_EQ(read_file(last / "pkg" / "__init__.py"), "second\n");
}

// Names the listing shows alike, each given again (a file "a\nb" beside a file "a_b"), and a
// read-only tree archived from inside (`tar -C ro -cf x . ./f`, whose "./" is 0555).
TEST_F(TarShapesTest, ControlNamesAndReadOnlyTreesLandToo) {
  fs::create_directories(src_ / "c");
  write_file(src_ / "c" / "a\nb", "line\n");
  write_file(src_ / "c" / "a_b", "under\n");
  const fs::path alike = tar_made("alike", {"c", "c/a\nb", "c/a_b"});
  fs::create_directories(src_ / "ro" / "in");
  write_file(src_ / "ro" / "f", "ro\n");
  write_file(src_ / "ro" / "in" / "g", "g\n");
  ASSERT_EQ(::chmod((src_ / "ro").c_str(), 0555), 0);
  const fs::path read_only = work_ / "read-only.tar";
  ASSERT_TRUE(run_tool({kTar, "-C", (src_ / "ro").string(), "-cf", read_only.string(), ".", "./f",
                        "./in/g"},
                       work_.path()));
  const fs::path existing = work_ / "existing";
  fs::create_directories(existing);
  write_file(existing / "f", "old\n");

  const std::vector<std::string> all = {"skip", "overwrite", "rename-new"};
  // A merge refuses control characters as a whole: only new folders there.
  lands_as_expected("a\\nb beside a_b", alike, "c", {}, all);
  lands_as_expected("a read-only ./", read_only, "", existing, all);
}

}  // namespace
}  // namespace orvanta::testing
