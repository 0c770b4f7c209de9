// The modes of the folders an extraction makes, through the built program run by an ordinary user
// (uid 65534, a member of the team's group, through `setpriv`), beside bsdtar run by the same user
// with the same umask in the same kind of place. The suite runs as root, which makes the archives
// and the places and then gives up its privileges for each run.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codec_fixtures.h"
#include "program_runner.h"
#include "temp_dir.h"
#include "unprivileged_child.h"
#include "user_runs.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr gid_t kTeam = 4322;  // a group the user belongs to

// The folders of the archives and their modes: a home's .ssh with its two files, folders of every
// usual mode, one the owner may not write, and "kept", which an existing destination holds already.
struct FolderEntry {
  const char* path;
  mode_t mode;
};
constexpr FolderEntry kFolders[] = {{".ssh", 0700}, {"d750", 0750}, {"d755", 0755},
                                    {"d775", 0775}, {"d555", 0555}, {"kept", 0700}};

class FolderModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = unprivileged_child_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {kSetpriv, "/usr/bin/bsdtar", "/usr/bin/7zz", "/usr/bin/tar",
                             "/usr/bin/setfacl", "/usr/bin/getfacl"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    }
    ASSERT_EQ(::chmod(work_.path().c_str(), 0755), 0);
    make_folder(appdata_, kNobodyId, 0700);
    // A copy of the program where uid 65534 can reach it; it finds the engines at their fixed paths.
    make_folder(work_ / "bin", 0, 0755);
    fs::copy_file(program_path(), program_);
    const ProgramResult probe = run_as_user(program_, {"actions"}, 022);
    if (probe.exit_code != 0) {
      GTEST_SKIP() << "uid 65534 cannot run " << program_ << ": " << probe.exit_code << " " << probe.err;
    }
    make_folder(home_, kNobodyId, 0755);
    if (!run_tool({"/usr/bin/setfacl", "-m", "d:g:" + std::to_string(kTeam) + ":rwx", home_.string()},
                  work_.path())) {
      GTEST_SKIP() << "this volume keeps no access lists";
    }
    ASSERT_TRUE(run_tool({"/usr/bin/setfacl", "-b", home_.string()}, work_.path()));
    make_folder(shared_, kNobodyId, 0775);
    const std::string team = "g:" + std::to_string(kTeam) + ":rwx";
    ASSERT_TRUE(run_tool({"/usr/bin/setfacl", "-m", team, "-m", "d:" + team, shared_.string()}, home_));
    make_archives();
  }

  ProgramResult run_as_user(const fs::path& tool, std::vector<std::string> args, mode_t umask) {
    return run_as_nobody(tool,
                         {std::move(args), {"APPDATA=" + appdata_.string(), "HOME=" + home_.string()},
                          appdata_, {}},
                         Membership{std::to_string(kTeam), umask});
  }

  // t.tar.gz, t.tar.lz4 (the native roads), t.tar and t.zip (through 7zz) of the fixture's
  // folders, each with a file, notes.txt, and imp/sub/g, whose folders have no entry of their own.
  void make_archives() {
    const fs::path src = archives_ / "src";
    fs::create_directories(src / "imp" / "sub");
    std::vector<std::string> members;
    for (const FolderEntry& folder : kFolders) {
      fs::create_directory(src / folder.path);
      members.push_back(folder.path);
      const std::vector<std::pair<std::string, mode_t>> files =
          folder.path == std::string(".ssh")
              ? std::vector<std::pair<std::string, mode_t>>{{"config", 0644}, {"id", 0600}}
              : std::vector<std::pair<std::string, mode_t>>{{"f", 0644}};
      for (const auto& [name, mode] : files) {
        const fs::path file = src / folder.path / name;
        write_file(file, name + "\n");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        members.push_back(std::string(folder.path) + "/" + name);
      }
      ASSERT_EQ(::chmod((src / folder.path).c_str(), folder.mode), 0);
    }
    write_file(src / "notes.txt", "notes\n");
    write_file(src / "imp" / "sub" / "g", "g\n");
    members.insert(members.end(), {"notes.txt", "imp/sub/g"});

    std::vector<std::string> tar = {"/usr/bin/tar", "--no-recursion", "-cf", archive("t.tar")};
    tar.insert(tar.end(), members.begin(), members.end());
    ASSERT_TRUE(run_tool(tar, src));
    write_file(archive("t.tar.gz"), gzip_member(read_file(archive("t.tar"))));
    write_file(archive("t.tar.lz4"), lz4_frame(read_file(archive("t.tar"))));
    // 7zz takes a folder with what it holds, and imp/sub/g alone.
    std::vector<std::string> zip = {"/usr/bin/7zz", "a", "-tzip", archive("t.zip")};
    for (const FolderEntry& folder : kFolders) zip.push_back(folder.path);
    zip.insert(zip.end(), {"notes.txt", "imp/sub/g"});
    ASSERT_TRUE(run_tool(zip, src));
    for (const char* name : {"t.tar", "t.tar.gz", "t.tar.lz4", "t.zip"}) {
      ASSERT_EQ(::chmod(archive(name).c_str(), 0644), 0) << name;
    }
  }

  std::string archive(const std::string& name) const { return (archives_ / name).string(); }

  // Every folder below `root` (the root itself left out): its permission bits and its access list
  // as `getfacl -cpn` shows it to the user.
  std::map<std::string, std::string> folders_of(const fs::path& root, mode_t umask) {
    std::map<std::string, std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (item.is_symlink() || !item.is_directory()) continue;
      struct stat st {};
      EXPECT_EQ(::lstat(item.path().c_str(), &st), 0) << item.path();
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      const ProgramResult acl = run_as_user("/usr/bin/getfacl", {"-cpn", item.path().string()}, umask);
      found[fs::relative(item.path(), root).string()] = std::string(mode) + "\n" + acl.out + acl.err;
    }
    return found;
  }

  TempDir work_;
  fs::path appdata_ = work_ / "appdata";
  fs::path program_ = work_ / "bin" / "orvanta_cli";
  fs::path archives_ = work_ / "archives";
  fs::path home_ = work_ / "home";        // the user's own folder
  fs::path shared_ = home_ / "shared";    // a folder shared with the team by a default list
};

// Every folder an extraction makes takes what bsdtar gives it, run by the same user with the same
// umask: the archive's modes less the umask (0700 stays 0700, 0555 is filled and then closed),
// bounded by the default access list of the folder it lands in; a folder only implied takes
// 0777 less the umask; a folder the destination holds already keeps its modes. On the native roads
// (tar.gz, tar.lz4) and through 7zz (tar, zip), into an existing folder and a new one, in the
// user's own folder and in one shared by a default list, at umasks 022 and 002.
TEST_F(FolderModesTest, EveryFolderTakesWhatBsdtarGivesIt) {
  int run = 0;
  for (const mode_t umask : {022, 002}) {
    for (const fs::path& place : {home_, shared_}) {
      for (const bool existing : {true, false}) {
        for (const char* name : {"t.tar.gz", "t.tar.lz4", "t.tar", "t.zip"}) {
          SCOPED_TRACE(std::string(name) + (place == home_ ? " in the user's folder" : " in the shared folder") +
                       (existing ? ", existing" : ", new") + " destination, umask 0" +
                       std::to_string(umask == 022 ? 22 : 2));
          ++run;
          const fs::path reference = place / ("bsdtar-" + std::to_string(run));
          const fs::path destination = place / ("program-" + std::to_string(run));
          ASSERT_EQ(run_as_user("/bin/mkdir", {reference.string()}, umask).exit_code, 0);
          std::string kept_before;
          if (existing) {
            ASSERT_EQ(run_as_user("/bin/mkdir", {destination.string()}, umask).exit_code, 0);
            for (const fs::path& folder : {reference, destination}) {
              ASSERT_EQ(run_as_user("/bin/mkdir", {(folder / "kept").string()}, umask).exit_code, 0);
            }
            kept_before = folders_of(destination, umask).at("kept");
          }
          const ProgramResult made =
              run_as_user("/usr/bin/bsdtar", {"-xf", archive(name), "-C", reference.string()}, umask);
          ASSERT_EQ(made.exit_code, 0) << made.err;
          const ProgramResult result = run_as_user(
              program_, {"archive.extract", "--archive", archive(name), "--destination", destination.string()},
              umask);
          ASSERT_EQ(result.exit_code, 0) << result.out << result.err;

          const std::map<std::string, std::string> expected = folders_of(reference, umask);
          EXPECT_EQ(expected.size(), 8u);  // the fixture's six folders, imp and imp/sub
          const std::map<std::string, std::string> got = folders_of(destination, umask);
          EXPECT_EQ(got, expected);
          if (existing) {
            EXPECT_EQ(got.contains("kept") ? got.at("kept") : "(missing)", kept_before);
          }
          EXPECT_EQ(read_file(destination / ".ssh" / "id"), "id\n");
          EXPECT_EQ(read_file(destination / "d555" / "f"), "f\n");
          EXPECT_EQ(private_folders_under(home_), std::vector<std::string>{});
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::testing
