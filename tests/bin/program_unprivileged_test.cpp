// The built program run by an ordinary user (uid and gid 65534, through `setpriv`), in the folders
// such a user meets: a home folder whose parent belongs to root, a sticky world-writable folder
// that stands for /tmp and holds other users' files, a folder of its own inside one of root's, a
// team folder that hands its group down, a folder bind-mounted from elsewhere on its volume.
// The suite runs as root, which makes those folders and then gives up its privileges for each run.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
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

constexpr uid_t kOtherUser = 1234;
constexpr gid_t kTeam = 4322;       // a group the user belongs to in the team runs
constexpr gid_t kOtherTeam = 4323;  // one it does not belong to

// A team folder of the user's: mode 2775 and the group `group`, which it hands down (chown takes
// the bit away, so the mode is set after it).
void make_team_folder(const fs::path& path, gid_t group) {
  make_folder(path, kNobodyId, 0775);
  ASSERT_EQ(::chown(path.c_str(), kNobodyId, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), 02775), 0) << path;
}

class UnprivilegedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = unprivileged_child_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    ASSERT_EQ(::chmod(work_.path().c_str(), 0755), 0);
    make_folder(appdata_, kNobodyId, 0700);
    // A copy of the program where uid 65534 can reach it, wherever the build tree lies (a clone
    // under /root is not searchable by others); it finds the engines at their fixed paths.
    make_folder(work_ / "bin", 0, 0755);
    fs::copy_file(program_path(), program_);
    const ProgramResult probe =
        run_as_nobody(program_, {{"actions"}, {"APPDATA=" + appdata_.string()}, work_.path(), {}});
    if (probe.exit_code != 0) {
      GTEST_SKIP() << "uid 65534 cannot run " << program_
                   << " (every folder above " << work_.path()
                   << " must be searchable by others): " << probe.exit_code << " " << probe.err;
    }
  }

  ProgramResult run(std::vector<std::string> args, const fs::path& cwd) {
    return run_as_nobody(program_, {std::move(args), {"APPDATA=" + appdata_.string(), "HOME=" + work_.str()}, cwd, {}});
  }
  // A run as a member of the group kTeam with the umask `team_umask_` (002, the way a team shares
  // folders, unless a test sets another); the program, or another tool such as bsdtar.
  ProgramResult run_in_team(const fs::path& tool, std::vector<std::string> args,
                            std::vector<std::pair<fs::path, fs::path>> binds = {}) {
    return run_as_nobody(
        tool, {std::move(args), {"APPDATA=" + appdata_.string(), "HOME=" + work_.str()}, appdata_,
               std::move(binds)},
        Membership{std::to_string(kTeam), team_umask_});
  }

  // The access list of each file under `destination`, and whether the teammate (another member
  // of the team) may write it.
  std::map<std::string, std::string> access_of(const fs::path& destination,
                                               const std::vector<std::string>& files) {
    std::map<std::string, std::string> found;
    for (const std::string& file : files) {
      const std::string path = (destination / file).string();
      const ProgramResult list = run_in_team("/usr/bin/getfacl", {"-cpn", path});
      const ProgramResult writable = run_as_nobody(
          "/usr/bin/test", {{"-w", path}, {}, appdata_, {}},
          Membership{std::to_string(kTeam), 002, kOtherUser});
      found[file] = list.out + (writable.exit_code == 0 ? "teammate may write" : "teammate may not write");
    }
    return found;
  }

  TempDir work_;
  fs::path appdata_ = work_ / "appdata";
  fs::path program_ = work_ / "bin" / "orvanta_cli";
  mode_t team_umask_ = 002;
};

// One archive of the fixture: its file and what it extracts to.
struct Archive {
  std::string name;
  std::string tree;  // tree_text of what it holds
};

// a.txt and sub/b.txt, in a zip and a 7z through 7zz, a tar.gz through the native road and an
// .arc (a.txt only: the format keeps no folders) through lsar and unar.
std::vector<Archive> make_archives(const fs::path& folder) {
  const fs::path src = folder / "src";
  fs::create_directories(src / "sub");
  write_file(src / "a.txt", "alpha\n");
  write_file(src / "sub" / "b.txt", "bravo\n");
  const auto archive = [&](const std::string& name) { return (folder / name).string(); };
  EXPECT_TRUE(run_tool({"/usr/bin/7zz", "a", "-tzip", archive("t.zip"), "a.txt", "sub"}, src));
  EXPECT_TRUE(run_tool({"/usr/bin/7zz", "a", "-t7z", archive("t.7z"), "a.txt", "sub"}, src));
  EXPECT_TRUE(run_tool({"/usr/bin/tar", "-czf", archive("t.tar.gz"), "a.txt", "sub"}, src));
  EXPECT_TRUE(run_tool({"/usr/bin/arc", "a", archive("t.arc"), "a.txt"}, src));
  for (const char* name : {"t.zip", "t.7z", "t.tar.gz", "t.arc"}) {
    EXPECT_EQ(::chmod((folder / name).c_str(), 0644), 0) << name;
  }
  const std::string both = "a.txt=alpha\nsub/\nsub/b.txt=bravo\n";
  return {{"t.zip", both}, {"t.7z", both}, {"t.tar.gz", both}, {"t.arc", "a.txt=alpha\n"}};
}

// Extraction into an existing folder whose parent the user may not write: the private folders go
// inside the destination, every policy gives its content, another user's file in the sticky
// folder is never touched (an overwrite of it fails whole), and nothing ".orvanta-" stays.
TEST_F(UnprivilegedProgramTest, ExtractsIntoFoldersWhoseParentsItMayNotWrite) {
  if (::access("/usr/bin/arc", X_OK) != 0) GTEST_SKIP() << "arc is missing";
  const fs::path archives = work_ / "archives";
  fs::create_directory(archives);
  const std::vector<Archive> kinds = make_archives(archives);

  make_folder(work_ / "home", 0, 0755);         // /home
  make_folder(work_ / "tmp", 0, 01777);         // /tmp
  make_folder(work_ / "srv", 0, 0755);          // a shared folder of root's
  const fs::path home = work_ / "home" / "nobody";
  const fs::path tmp = work_ / "tmp";
  const fs::path own = work_ / "srv" / "mine";
  const fs::path theirs = tmp / "a.txt";

  struct Place {
    const char* label;
    fs::path folder;
  };
  for (const Place& place : {Place{"home", home}, Place{"tmp", tmp}, Place{"own", own}}) {
    for (const Archive& archive : kinds) {
      const bool both = archive.name != "t.arc";
      const std::string b = both ? "sub/\nsub/b.txt=bravo\n" : "";
      const struct {
        const char* policy;
        std::string home;  // the home folder held a.txt "mine\n" of the user's own
        std::string tmp;   // the sticky folder held a.txt "theirs\n" of another user
        bool tmp_fails;
        std::string own;   // the own folder was empty
      } policies[] = {
          {"skip", "a.txt=mine\n" + b, "a.txt=theirs\n" + b, false, archive.tree},
          {"overwrite", "a.txt=alpha\n" + b, "a.txt=theirs\n", true, archive.tree},
          {"rename-new", "a.txt=mine\na_1.txt=alpha\n" + b, "a.txt=theirs\na_1.txt=alpha\n" + b, false,
           archive.tree},
      };
      for (const auto& p : policies) {
        SCOPED_TRACE(std::string(place.label) + " " + archive.name + " " + p.policy);
        fs::remove_all(home);
        fs::remove_all(own);
        for (const auto& item : fs::directory_iterator(tmp)) fs::remove_all(item.path());
        make_folder(home, kNobodyId, 0755);
        make_file(home / "a.txt", "mine\n", kNobodyId, 0644);
        make_file(theirs, "theirs\n", kOtherUser, 0644);
        make_folder(own, kNobodyId, 0755);
        const std::string theirs_before = stamp_of(theirs);

        const ProgramResult result =
            run({"archive.extract", "--archive", (archives / archive.name).string(),
                 "--destination", place.folder.string(), "--conflict-policy", p.policy},
                home);
        const bool fails = place.folder == tmp && p.tmp_fails;
        EXPECT_EQ(result.exit_code, fails ? 1 : 0) << result.out << result.err;
        if (fails && both) {
          EXPECT_NE(result.err.find("[QV:ERR_ACCESS_DENIED]"), std::string::npos) << result.err;
        }
        const std::string expected = place.folder == home ? p.home
                                     : place.folder == tmp ? p.tmp
                                                           : p.own;
        EXPECT_EQ(tree_text(place.folder), expected);
        EXPECT_EQ(stamp_of(theirs), theirs_before);
        EXPECT_EQ(private_folders_under(work_.path()), std::vector<std::string>{});
      }
    }
  }
}

// A new destination whose parent the user may not write is refused as not writable, on the roads
// that stage beside it and on the road where 7zz makes it, and nothing is made.
TEST_F(UnprivilegedProgramTest, ANewFolderWhereItMayNotWriteIsNotWritable) {
  if (::access("/usr/bin/arc", X_OK) != 0) GTEST_SKIP() << "arc is missing";
  const fs::path archives = work_ / "archives";
  fs::create_directory(archives);
  make_archives(archives);
  make_folder(work_ / "srv", 0, 0755);
  for (const char* name : {"t.zip", "t.7z", "t.tar.gz", "t.arc"}) {
    SCOPED_TRACE(name);
    const ProgramResult result = run({"archive.extract", "--archive", (archives / name).string(),
                                      "--destination", (work_ / "srv" / "new").string()},
                                     appdata_);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "archive.extract: failed\nOrvanta: 解凍先に書き込めませんでした [QV:ERR_DEST_NOT_WRITABLE]\n");
    EXPECT_TRUE(fs::is_empty(work_ / "srv"));
  }
}

// The test of an archive read by lsar and unar extracts it beside the archive: in a folder the
// user may not write it fails, as a destination there would, and leaves nothing.
TEST_F(UnprivilegedProgramTest, TestingAnArcBesideWhichItMayNotWriteFails) {
  if (::access("/usr/bin/arc", X_OK) != 0) GTEST_SKIP() << "arc is missing";
  const fs::path archives = work_ / "archives";
  fs::create_directory(archives);
  make_archives(archives);
  const ProgramResult result = run({"archive.test", "--archive", (archives / "t.arc").string()}, appdata_);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "archive.test: failed\nOrvanta: 解凍先に書き込めませんでした [QV:ERR_DEST_NOT_WRITABLE]\n");
  EXPECT_EQ(private_folders_under(work_.path()), std::vector<std::string>{});
}

// With HOME unset the receipts go under the account's home folder from the account database,
// never into the current folder. The run sees a database of its own, where nobody's home is a
// folder of the test's.
TEST_F(UnprivilegedProgramTest, ReceiptsGoUnderTheAccountsHomeWhenHomeIsUnset) {
  const fs::path home = work_ / "nobody-home";
  make_folder(home, kNobodyId, 0755);
  const fs::path cwd = work_ / "cwd";
  make_folder(cwd, kNobodyId, 0755);
  std::string passwd;
  for (std::string line; const char c : read_file("/etc/passwd")) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.starts_with("nobody:")) passwd += line + "\n";
    line.clear();
  }
  passwd += "nobody:x:65534:65534:nobody:" + home.string() + ":/usr/sbin/nologin\n";
  write_file(work_ / "passwd", passwd);
  ASSERT_EQ(::chmod((work_ / "passwd").c_str(), 0644), 0);
  write_file(work_ / "data.gz", gzip_member("data\n"));
  ASSERT_EQ(::chmod((work_ / "data.gz").c_str(), 0644), 0);

  const ProgramResult listed =
      run_as_nobody(program_, {{"archive.list", "--archive", (work_ / "data.gz").string()}, {}, cwd,
                               {{work_ / "passwd", "/etc/passwd"}}});
  if (listed.exit_code == kNoNamespace) GTEST_SKIP() << "no mount namespace for an account database of its own";
  EXPECT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  const std::string log = read_file(home / ".local/state/Orvanta/receipts/receipts-00001.jsonl");
  EXPECT_NE(log.find("\"action\":\"archive.list\""), std::string::npos) << tree_text(home);
  EXPECT_TRUE(fs::is_empty(cwd)) << tree_text(cwd);
}

// An account whose receipt folder cannot be made (nobody's home /nonexistent, no APPDATA) fails
// every action, since no receipt can be kept, and makes nothing in the current folder; an APPDATA
// it can write mends it.
TEST_F(UnprivilegedProgramTest, AnAccountWithoutAReceiptFolderFailsUntilAppdataIsSet) {
  const fs::path cwd = work_ / "cwd";
  make_folder(cwd, kNobodyId, 0755);
  write_file(work_ / "data.gz", gzip_member("data\n"));
  ASSERT_EQ(::chmod((work_ / "data.gz").c_str(), 0644), 0);
  const std::vector<std::string> list = {"archive.list", "--archive", (work_ / "data.gz").string()};
  const ProgramResult refused = run_as_nobody(program_, {list, {}, cwd, {}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Orvanta: 実行結果を記録できませんでした。処理自体は完了している可能性があります。"),
            std::string::npos)
      << refused.out << refused.err;
  EXPECT_TRUE(fs::is_empty(cwd)) << tree_text(cwd);
  const ProgramResult listed = run_as_nobody(program_, {list, {"APPDATA=" + appdata_.string()}, cwd, {}});
  EXPECT_EQ(listed.exit_code, 0) << listed.out << listed.err;
}

// Another user's 0600 tar in gzip or LZ4 is not listed by its name alone: the listing refuses it
// as access denied, as the other roads refuse such a file; one the user may read lists as before.
TEST_F(UnprivilegedProgramTest, AnotherUsersNativeArchiveIsNotListed) {
  const std::string tar = tar_file("a.txt", "alpha\n") + tar_end();
  for (const auto& [name, data] :
       {std::pair{"data.tar.gz", gzip_member(tar)}, std::pair{"data.tar.lz4", lz4_frame(tar)}}) {
    SCOPED_TRACE(name);
    const fs::path archive = work_ / name;
    make_file(archive, data, kOtherUser, 0644);
    const ProgramResult listed = run({"archive.list", "--archive", archive.string()}, appdata_);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "archive.list: succeeded\n  entries_shown=1 total=1 truncated=false\n  data.tar\n");
    ASSERT_EQ(::chmod(archive.c_str(), 0600), 0);
    const ProgramResult refused = run({"archive.list", "--archive", archive.string()}, appdata_);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "archive.list: failed\n"
              "Orvanta: ファイルまたはフォルダーにアクセスできませんでした [QV:ERR_ACCESS_DENIED]\n");
  }
}

// The group and the setuid, setgid and sticky bits of `root` (as ".") and of every item below it.
std::map<std::string, std::string> groups_and_bits(const fs::path& root) {
  std::map<std::string, std::string> found;
  const auto note = [&](const fs::path& path, const std::string& key) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      found[key] = "(missing)";
      return;
    }
    found[key] = "group " + std::to_string(st.st_gid) + " bits " + std::to_string(st.st_mode & 07000);
  };
  note(root, ".");
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    note(item.path(), item.path().lexically_relative(root).string());
  }
  return found;
}

// Into a team folder (setgid, group kTeam) every item the program brings takes the folder's group
// and every folder the bit, as the same user's bsdtar gives them, on every road and policy; a
// folder without the bit hands nothing down, even inside a team folder. No file gains a bit.
TEST_F(UnprivilegedProgramTest, ItemsBroughtIntoATeamFolderTakeItsGroup) {
  if (::access("/usr/bin/arc", X_OK) != 0) GTEST_SKIP() << "arc is missing";
  if (::access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar is missing";
  const fs::path archives = work_ / "archives";
  fs::create_directory(archives);
  const std::vector<Archive> kinds = make_archives(archives);
  // The private folders of an existing destination go beside it, in a folder without the bit.
  const fs::path home = work_ / "home";
  make_folder(home, kNobodyId, 0755);

  // A team folder; a new folder in one; a folder without the bit in one; and that folder holding
  // a team folder "sub" that the archive's own "sub" merges into.
  enum class Place { kTeam, kNewInTeam, kPlainInTeam, kTeamBelowPlain };
  // Lays out the place afresh under `top` and returns the destination.
  const auto lay_out = [&](const fs::path& top, Place place, bool prior) {
    fs::remove_all(top);
    make_team_folder(top, kTeam);
    fs::path destination = top;
    if (place == Place::kNewInTeam) destination = top / "new";
    if (place == Place::kPlainInTeam || place == Place::kTeamBelowPlain) {
      destination = top / "plain";
      make_folder(destination, kNobodyId, 0775);
    }
    if (place == Place::kTeamBelowPlain) {
      make_team_folder(destination / "sub", kTeam);
    }
    if (prior) {
      make_file(destination / "a.txt", "mine\n", kNobodyId, 0664);
      EXPECT_EQ(::chown((destination / "a.txt").c_str(), kNobodyId, kTeam), 0);
    }
    return destination;
  };
  // What the user's bsdtar gives the same tree in the same place.
  std::map<Place, std::map<std::string, std::string>> reference;
  for (const Place place :
       {Place::kTeam, Place::kNewInTeam, Place::kPlainInTeam, Place::kTeamBelowPlain}) {
    const fs::path destination = lay_out(home / "ref", place, false);
    if (place == Place::kNewInTeam) {
      ASSERT_EQ(run_in_team("/usr/bin/mkdir", {destination.string()}).exit_code, 0);
    }
    const ProgramResult made = run_in_team(
        "/usr/bin/bsdtar", {"-xf", (archives / "t.tar.gz").string(), "-C", destination.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    reference[place] = groups_and_bits(destination);
  }

  const struct {
    const char* label;
    Place place;
    const char* action;
    const char* policy;
    bool prior;  // the destination holds the team's own a.txt
  } roads[] = {
      {"into the team folder", Place::kTeam, "archive.extract", "skip", false},
      {"into a new folder in it", Place::kNewInTeam, "archive.extract", "skip", false},
      {"a selection into a new folder", Place::kNewInTeam, "archive.extract_selected", "skip", false},
      {"a selection with overwrite", Place::kTeam, "archive.extract_selected", "overwrite", true},
      {"a rename-new merge", Place::kTeam, "archive.extract", "rename-new", true},
      {"into a folder without the bit", Place::kPlainInTeam, "archive.extract", "skip", false},
      {"into a team folder below one without", Place::kTeamBelowPlain, "archive.extract", "skip", false},
  };
  for (const auto& road : roads) {
    const bool selection = std::string_view(road.action) == "archive.extract_selected";
    for (const Archive& archive : kinds) {
      // A .tar.gz holds one entry, the tar, and so names no file to select.
      if (selection && archive.name == "t.tar.gz") continue;
      SCOPED_TRACE(std::string(road.label) + " " + archive.name);
      const fs::path destination = lay_out(home / "team", road.place, road.prior);
      std::vector<std::string> args{road.action, "--archive", (archives / archive.name).string(),
                                    "--destination", destination.string(), "--conflict-policy",
                                    road.policy};
      if (selection) {
        for (const char* entry : {"a.txt", "sub/b.txt"}) {
          if (archive.name != "t.arc" || entry == std::string_view("a.txt")) {
            args.insert(args.end(), {"--entry", entry});
          }
        }
      }
      const ProgramResult result = run_in_team(program_, args);
      ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
      EXPECT_EQ(read_file(destination / (road.prior && road.policy == std::string_view("rename-new")
                                             ? "a_1.txt"
                                             : "a.txt")),
                "alpha\n");
      for (auto [path, seen] : groups_and_bits(destination)) {
        const std::string like = path == "a_1.txt" ? "a.txt" : path;
        ASSERT_TRUE(reference[road.place].contains(like)) << path;
        EXPECT_EQ(seen, reference[road.place][like]) << path;
      }
      EXPECT_EQ(private_folders_under(home), std::vector<std::string>{});
    }
  }
}

// A team folder of a group the user does not belong to: the items whose group it may not give
// keep its own, and the run succeeds.
TEST_F(UnprivilegedProgramTest, AnItemWhoseGroupCannotBeGivenKeepsItsOwn) {
  const fs::path archives = work_ / "archives";
  fs::create_directory(archives);
  make_archives(archives);
  const fs::path home = work_ / "home";
  make_folder(home, kNobodyId, 0755);
  const fs::path theirs = home / "theirs";
  for (const char* name : {"t.zip", "t.tar.gz"}) {
    SCOPED_TRACE(name);
    fs::remove_all(theirs);
    make_team_folder(theirs, kOtherTeam);
    const ProgramResult result = run_in_team(
        program_, {"archive.extract", "--archive", (archives / name).string(), "--destination",
                   theirs.string()});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(tree_text(theirs), "a.txt=alpha\nsub/\nsub/b.txt=bravo\n");
    for (const char* file : {"a.txt", "sub/b.txt"}) {
      EXPECT_EQ(groups_and_bits(theirs)[file], "group 65534 bits 0") << file;
    }
  }
}

// A destination bind-mounted from another folder of the same volume is a mount of its own: the
// private folders go inside it, the commit renames within the mount, and nothing is left in it,
// its parent or the folder mounted.
TEST_F(UnprivilegedProgramTest, ExtractsIntoABindMountedDestination) {
  const fs::path archives = work_ / "archives";
  fs::create_directory(archives);
  make_archives(archives);
  const fs::path home = work_ / "home";
  make_folder(home, kNobodyId, 0755);
  const fs::path store = home / "store";
  const fs::path destination = home / "dst";
  const struct {
    const char* archive;
    const char* policy;
    std::string tree;
  } runs[] = {
      {"t.zip", "skip", "a.txt=mine\nsub/\nsub/b.txt=bravo\n"},
      {"t.tar.gz", "overwrite", "a.txt=alpha\nsub/\nsub/b.txt=bravo\n"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.archive);
    fs::remove_all(store);
    fs::remove_all(destination);
    make_folder(store, kNobodyId, 0755);
    make_folder(destination, kNobodyId, 0755);
    make_file(store / "a.txt", "mine\n", kNobodyId, 0644);
    const ProgramResult result = run_in_team(
        program_,
        {"archive.extract", "--archive", (archives / r.archive).string(), "--destination",
         destination.string(), "--conflict-policy", r.policy},
        {{store, destination}});
    if (result.exit_code == kNoNamespace) GTEST_SKIP() << "no mount namespace to bind-mount in";
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(tree_text(store), r.tree);
    EXPECT_TRUE(fs::is_empty(destination));
    EXPECT_EQ(private_folders_under(home), std::vector<std::string>{});
  }
}

// A team folder holding a folder of the user's own, without the bit and closed to the team: a file
// that lands in it, or in a folder the commit makes inside it, takes the user's own group, as an
// item made there does (bsdtar's), and a file at the top the team's, on every policy: a new file,
// an overwrite's new file, a rename-new copy.
TEST_F(UnprivilegedProgramTest, FilesLandingInTheUsersOwnFolderInATeamFolderKeepItsGroup) {
  if (::access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar is missing";
  const fs::path archives = work_ / "archives";
  const fs::path src = archives / "src";
  fs::create_directories(src / "plain" / "newdir");
  write_file(src / "t.txt", "top\n");
  write_file(src / "plain" / "notes.txt", "notes\n");
  write_file(src / "plain" / "newdir" / "y.txt", "why\n");
  ASSERT_EQ(::chmod((src / "plain" / "notes.txt").c_str(), 0660), 0);
  const auto archive = [&](const std::string& name) { return (archives / name).string(); };
  ASSERT_TRUE(run_tool({"/usr/bin/7zz", "a", "-tzip", archive("own.zip"), "t.txt", "plain"}, src));
  ASSERT_TRUE(run_tool({"/usr/bin/7zz", "a", "-t7z", archive("own.7z"), "t.txt", "plain"}, src));
  ASSERT_TRUE(run_tool({"/usr/bin/tar", "-czf", archive("own.tar.gz"), "t.txt", "plain"}, src));
  const fs::path home = work_ / "home";
  make_folder(home, kNobodyId, 0755);
  const fs::path team = home / "team";
  const auto lay_out = [&](bool prior) {
    fs::remove_all(team);
    make_team_folder(team, kTeam);
    make_folder(team / "plain", kNobodyId, 0711);
    if (prior) make_file(team / "plain" / "notes.txt", "mine\n", kNobodyId, 0660);
  };
  lay_out(false);
  const ProgramResult made =
      run_in_team("/usr/bin/bsdtar", {"-xf", archive("own.tar.gz"), "-C", team.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::map<std::string, std::string> reference = groups_and_bits(team);
  ASSERT_EQ(reference["plain/notes.txt"], "group 65534 bits 0");
  ASSERT_EQ(reference["plain/newdir/y.txt"], "group 65534 bits 0");
  ASSERT_EQ(reference["t.txt"], "group " + std::to_string(kTeam) + " bits 0");

  for (const char* name : {"own.zip", "own.tar.gz", "own.7z"}) {
    for (const char* policy : {"skip", "overwrite", "rename-new"}) {
      SCOPED_TRACE(std::string(name) + " " + policy);
      lay_out(policy != std::string_view("skip"));
      const ProgramResult result =
          run_in_team(program_, {"archive.extract", "--archive", archive(name), "--destination",
                                 team.string(), "--conflict-policy", policy});
      ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
      const std::string notes = policy == std::string_view("rename-new") ? "notes_1.txt" : "notes.txt";
      EXPECT_EQ(read_file(team / "plain" / notes), "notes\n");
      for (auto [path, seen] : groups_and_bits(team)) {
        const std::string like = path == "plain/notes_1.txt" ? "plain/notes.txt" : path;
        ASSERT_TRUE(reference.contains(like)) << path;
        EXPECT_EQ(seen, reference[like]) << path;
      }
      EXPECT_EQ(private_folders_under(home), std::vector<std::string>{});
    }
  }
}

// A folder shared with the team by a default access list, with the setgid bit and without, hands
// its list down: every file the program brings carries the access list that bsdtar's carries in the
// same place (an .arc's, which keeps no modes, what the user's shell makes there), and a teammate
// may write exactly what it may write after bsdtar. A plain folder of the user's inside such a
// folder hands none down.
TEST_F(UnprivilegedProgramTest, ItemsBroughtIntoAFolderSharedByADefaultAclTakeItsList) {
  if (::access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar is missing";
  if (::access("/usr/bin/arc", X_OK) != 0) GTEST_SKIP() << "arc is missing";
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl (acl) is missing";
  const fs::path archives = work_ / "archives";
  fs::create_directory(archives);
  const std::vector<Archive> kinds = make_archives(archives);
  const fs::path home = work_ / "home";
  make_folder(home, kNobodyId, 0755);
  const fs::path shared = home / "shared";
  if (!run_tool({"/usr/bin/setfacl", "-m", "d:g:" + std::to_string(kTeam) + ":rwx", home.string()},
                work_.path())) {
    GTEST_SKIP() << "this volume keeps no access lists";
  }
  ASSERT_TRUE(run_tool({"/usr/bin/setfacl", "-b", home.string()}, work_.path()));

  enum class Place { kShared, kSharedTeam, kPlainInShared };
  // Lays out the place afresh and returns the destination.
  const auto lay_out = [&](Place place) {
    fs::remove_all(shared);
    if (place == Place::kSharedTeam) {
      make_team_folder(shared, kTeam);
    } else {
      make_folder(shared, kNobodyId, 0775);
    }
    const std::string team = "g:" + std::to_string(kTeam) + ":rwx";
    EXPECT_TRUE(run_tool({"/usr/bin/setfacl", "-m", team, "-m", "d:" + team, shared.string()}, home));
    if (place != Place::kPlainInShared) return shared;
    make_folder(shared / "plain", kNobodyId, 0755);
    EXPECT_TRUE(run_tool({"/usr/bin/setfacl", "-k", (shared / "plain").string()}, home));
    return shared / "plain";
  };

  for (const Place place : {Place::kShared, Place::kSharedTeam, Place::kPlainInShared}) {
    SCOPED_TRACE(static_cast<int>(place));
    const std::vector<std::string> both = {"a.txt", "sub/b.txt"};
    fs::path destination = lay_out(place);
    const ProgramResult made = run_in_team(
        "/usr/bin/bsdtar", {"-xf", (archives / "t.tar.gz").string(), "-C", destination.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::map<std::string, std::string> reference = access_of(destination, both);
    destination = lay_out(place);
    const ProgramResult shell =
        run_in_team("/bin/sh", {"-c", "printf 'alpha\\n' > '" + (destination / "a.txt").string() + "'"});
    ASSERT_EQ(shell.exit_code, 0) << shell.err;
    const std::map<std::string, std::string> made_in_place = access_of(destination, {"a.txt"});

    for (const Archive& archive : kinds) {
      SCOPED_TRACE(archive.name);
      destination = lay_out(place);
      const ProgramResult result = run_in_team(
          program_, {"archive.extract", "--archive", (archives / archive.name).string(),
                     "--destination", destination.string()});
      ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
      EXPECT_EQ(tree_text(destination), archive.tree);
      const bool arc = archive.name == "t.arc";
      EXPECT_EQ(access_of(destination, arc ? std::vector<std::string>{"a.txt"} : both),
                arc ? made_in_place : reference);
      EXPECT_EQ(private_folders_under(home), std::vector<std::string>{});
    }
  }
}

// A btrfs volume on a loop image, mounted in a mount namespace of this test process's own, so
// that it goes with the process; `why` tells why there is none.
struct BtrfsVolume {
  explicit BtrfsVolume(const fs::path& folder) : root(folder / "volume") {
    if (::access("/usr/sbin/mkfs.btrfs", X_OK) != 0 || ::access("/usr/bin/btrfs", X_OK) != 0) {
      why = "btrfs-progs is missing";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = "no mount namespace to mount a volume in";
      return;
    }
    const fs::path image = folder / "btrfs.img";
    write_file(image, "");
    fs::resize_file(image, 256u << 20);
    fs::create_directory(root);
    if (!run_tool({"/usr/sbin/mkfs.btrfs", "-q", image.string()}, folder) ||
        !run_tool({"/usr/bin/mount", "-o", "loop", image.string(), root.string()}, folder)) {
      why = "a btrfs loop image cannot be mounted here";
      return;
    }
    mounted = true;
    ::chmod(root.c_str(), 0755);
  }
  // Before the folder holding the image goes: the loop device goes with the volume.
  ~BtrfsVolume() {
    if (mounted) ::umount2(root.c_str(), MNT_DETACH);
  }
  BtrfsVolume(const BtrfsVolume&) = delete;
  BtrfsVolume& operator=(const BtrfsVolume&) = delete;
  fs::path root;
  bool mounted = false;
  std::string why;
};

// A btrfs subvolume (a snapshot too) is a place of its own: it keeps its parent's mount but has a
// device of its own, and no rename crosses its edge. An existing subvolume root as the
// destination, whose parent the user may write, holds its own private folders: every road, every
// policy and a selection give their content, as root in a subvolume and a snapshot and as a user
// in a subvolume it made, and nothing ".orvanta-" stays.
TEST_F(UnprivilegedProgramTest, ExtractsIntoABtrfsSubvolumeRoot) {
  if (::access("/usr/bin/arc", X_OK) != 0) GTEST_SKIP() << "arc is missing";
  const BtrfsVolume volume(work_.path());
  if (!volume.why.empty()) GTEST_SKIP() << volume.why;
  const fs::path archives = work_ / "archives";
  fs::create_directory(archives);
  std::vector<Archive> kinds = make_archives(archives);
  write_file(archives / "t.tar.lz4",
             lz4_frame(tar_file("a.txt", "alpha\n") + tar_folder("sub/") +
                       tar_file("sub/b.txt", "bravo\n") + tar_end()));
  ASSERT_EQ(::chmod((archives / "t.tar.lz4").c_str(), 0644), 0);
  kinds.push_back({"t.tar.lz4", kinds.front().tree});
  ProgramOptions as_root;
  as_root.appdata = work_ / "root-appdata";
  as_root.cwd = work_.path();
  fs::create_directory(as_root.appdata);

  enum class Who { kRootSubvolume, kRootSnapshot, kUserSubvolume };
  const fs::path root_folder = volume.root / "root";
  const fs::path user_folder = volume.root / "user";
  fs::create_directory(root_folder);
  make_folder(user_folder, kNobodyId, 0755);
  ASSERT_TRUE(run_tool({"/usr/bin/btrfs", "subvolume", "create", (root_folder / "template").string()},
                       work_.path()));
  write_file(root_folder / "template" / "a.txt", "mine\n");
  int made = 0;
  // A new subvolume root holding the user's own a.txt "mine\n".
  const auto subvolume = [&](Who who) {
    const std::string name = "sv" + std::to_string(++made);
    if (who == Who::kRootSnapshot) {
      EXPECT_TRUE(run_tool({"/usr/bin/btrfs", "subvolume", "snapshot",
                            (root_folder / "template").string(), (root_folder / name).string()},
                           work_.path()));
      return root_folder / name;
    }
    if (who == Who::kRootSubvolume) {
      EXPECT_TRUE(run_tool({"/usr/bin/btrfs", "subvolume", "create", (root_folder / name).string()},
                           work_.path()));
      write_file(root_folder / name / "a.txt", "mine\n");
      return root_folder / name;
    }
    const ProgramResult created = run_as_nobody(
        "/usr/bin/btrfs", {{"subvolume", "create", (user_folder / name).string()}, {}, appdata_, {}});
    EXPECT_EQ(created.exit_code, 0) << created.err;
    make_file(user_folder / name / "a.txt", "mine\n", kNobodyId, 0644);
    return user_folder / name;
  };

  for (const Who who : {Who::kRootSubvolume, Who::kRootSnapshot, Who::kUserSubvolume}) {
    for (const Archive& archive : kinds) {
      const bool both = archive.name != "t.arc";
      const std::string b = both ? "sub/\nsub/b.txt=bravo\n" : "";
      // A .tar.gz or .tar.lz4 holds one entry, the tar, and so names no file to select.
      const bool selectable = archive.name != "t.tar.gz" && archive.name != "t.tar.lz4";
      const struct {
        const char* action;
        const char* policy;
        std::string tree;
      } runs[] = {
          {"archive.extract", "skip", "a.txt=mine\n" + b},
          {"archive.extract", "overwrite", "a.txt=alpha\n" + b},
          {"archive.extract", "rename-new", "a.txt=mine\na_1.txt=alpha\n" + b},
          {"archive.extract_selected", "overwrite", "a.txt=alpha\n"},
      };
      for (const auto& r : runs) {
        const bool selection = r.action == std::string_view("archive.extract_selected");
        if (selection && !selectable) continue;
        SCOPED_TRACE(std::to_string(static_cast<int>(who)) + " " + archive.name + " " + r.action +
                     " " + r.policy);
        const fs::path destination = subvolume(who);
        std::vector<std::string> args{r.action, "--archive", (archives / archive.name).string(),
                                      "--destination", destination.string(), "--conflict-policy",
                                      r.policy};
        if (selection) args.insert(args.end(), {"--entry", "a.txt"});
        const ProgramResult result =
            who == Who::kUserSubvolume ? run(args, appdata_) : run_program(args, as_root);
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(tree_text(destination), r.tree);
        EXPECT_EQ(private_folders_under(volume.root), std::vector<std::string>{});
      }
    }
  }
}

// Tarballs made with `tar -C dir .` (GNU tar's gnu, pax and ustar formats) and zips with a "./"
// entry hold an entry for the folder they are extracted into, whose modes 7zz gives its output
// folder. Into a team folder, existing or new, every item still takes the team's group and every
// folder the bit, as the same user's bsdtar gives them, under every policy; into a plain folder
// nothing is handed down.
TEST_F(UnprivilegedProgramTest, AnArchivesEntryForItsOwnFolderKeepsWhatATeamFolderHandsDown) {
  if (::access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar is missing";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing";
  const fs::path archives = work_ / "archives";
  const fs::path src = archives / "src";
  fs::create_directories(src / "sub");
  write_file(src / "a.txt", "alpha\n");
  write_file(src / "sub" / "b.txt", "bravo\n");
  for (const fs::path& file : {src / "a.txt", src / "sub" / "b.txt"}) {
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  }
  ASSERT_EQ(::chmod((src / "sub").c_str(), 0775), 0);
  const auto archive = [&](const std::string& name) { return (archives / name).string(); };
  std::vector<std::string> names;
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    names.push_back("dot-" + format + ".tar");
    ASSERT_TRUE(run_tool({"/usr/bin/tar", "--format=" + format, "-cf", archive(names.back()), "-C",
                          src.string(), "."},
                         archives));
  }
  names.push_back("dot.zip");
  const char* zip_with_dot =
      "import os, sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    os.chdir(sys.argv[2])\n"
      "    for name, inside in (('.', './'), ('sub', 'sub/'), ('sub/b.txt', None), ('a.txt', None)):\n"
      "        z.write(name, inside)\n";
  ASSERT_TRUE(run_tool({"/usr/bin/python3", "-c", zip_with_dot, archive("dot.zip"), src.string()},
                       archives));
  for (const std::string& name : names) ASSERT_EQ(::chmod(archive(name).c_str(), 0644), 0);

  const fs::path home = work_ / "home";
  make_folder(home, kNobodyId, 0755);
  const fs::path team = home / "team";
  const fs::path plain = home / "plain";
  struct Place {
    const char* label;
    fs::path destination;
    bool made_by_run;
  };
  const Place places[] = {{"an existing team folder", team, false},
                          {"a new folder in a team folder", team / "new", true},
                          {"a plain folder", plain, false}};
  // Lays out both folders afresh, with an a.txt of the user's where the run meets one.
  const auto lay_out = [&](const Place& place, bool prior) {
    fs::remove_all(team);
    fs::remove_all(plain);
    make_team_folder(team, kTeam);
    make_folder(plain, kNobodyId, 0775);
    if (!prior || place.made_by_run) return;
    const fs::path old = place.destination / "a.txt";
    make_file(old, "old\n", kNobodyId, 0664);
    ASSERT_EQ(::chown(old.c_str(), kNobodyId, place.destination == team ? kTeam : kNobodyId), 0);
  };

  for (const std::string& name : names) {
    for (const Place& place : places) {
      SCOPED_TRACE(name + " into " + place.label);
      lay_out(place, false);
      if (place.made_by_run) {
        ASSERT_EQ(run_in_team("/bin/mkdir", {place.destination.string()}).exit_code, 0);
      }
      const ProgramResult made = run_in_team(
          "/usr/bin/bsdtar", {"-xf", archive(name), "-C", place.destination.string()});
      ASSERT_EQ(made.exit_code, 0) << made.err;
      std::map<std::string, std::string> reference = groups_and_bits(place.destination);
      ASSERT_EQ(reference.size(), 4u);

      for (const char* policy : {"skip", "overwrite", "rename-new"}) {
        SCOPED_TRACE(policy);
        const bool rename_new = policy == std::string_view("rename-new");
        lay_out(place, policy != std::string_view("skip"));
        const ProgramResult result = run_in_team(
            program_, {"archive.extract", "--archive", archive(name), "--destination",
                       place.destination.string(), "--conflict-policy", policy});
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        for (auto [path, seen] : groups_and_bits(place.destination)) {
          if (rename_new && path == "a.txt" && !place.made_by_run) continue;  // the user's own
          const std::string like = path == "a_1.txt" ? "a.txt" : path;
          ASSERT_TRUE(reference.contains(like)) << path;
          EXPECT_EQ(seen, reference[like]) << path;
        }
        EXPECT_EQ(private_folders_under(home), std::vector<std::string>{});
      }
    }
  }
}

// A file made in a folder with a default access list takes the list with its mask bounded by the
// file's own bits, and the list's mask bounds those bits; the umask applies first, as whoever
// makes the file takes it away. Every file the program brings carries the access list that
// bsdtar's carries in the same place, run by the same user with the same umask (002, 022, 077; an
// .arc's, which keeps no modes, what bsdtar gives a 0666 file), and the teammate may write
// exactly what it may after bsdtar: in a folder whose list keeps the group's files read-only (mask
// r-x), a new folder made in it, and a folder shared by a list that holds the user's own folder
// kept from the list and a folder shared with another group; new files and files overwritten
// alike, on every road (zip, 7z, tar.gz, tar.lz4, .arc).
TEST_F(UnprivilegedProgramTest, FilesTakeTheAccessListOfTheFolderTheyLandIn) {
  if (::access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar is missing";
  if (::access("/usr/bin/arc", X_OK) != 0) GTEST_SKIP() << "arc is missing";
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl (acl) is missing";
  const fs::path archives = work_ / "archives";
  const fs::path src = archives / "src";
  fs::create_directories(src / "k");
  fs::create_directories(src / "k2");
  const struct {
    const char* path;
    mode_t mode;
  } files[] = {{"a.txt", 0664}, {"e.txt", 0775}, {"k/c.txt", 0664}, {"k2/d.txt", 0660}};
  std::vector<std::string> all;
  for (const auto& file : files) {
    write_file(src / file.path, std::string(file.path) + "\n");
    ASSERT_EQ(::chmod((src / file.path).c_str(), file.mode), 0);
    all.push_back(file.path);
  }
  const auto archive = [&](const std::string& name) { return (archives / name).string(); };
  const auto with_members = [](std::vector<std::string> command) {
    command.insert(command.end(), {"a.txt", "e.txt", "k", "k2"});
    return command;
  };
  ASSERT_TRUE(run_tool(with_members({"/usr/bin/7zz", "a", "-tzip", archive("l.zip")}), src));
  ASSERT_TRUE(run_tool(with_members({"/usr/bin/7zz", "a", "-t7z", archive("l.7z")}), src));
  ASSERT_TRUE(run_tool(with_members({"/usr/bin/tar", "-czf", archive("l.tar.gz")}), src));
  ASSERT_TRUE(run_tool(with_members({"/usr/bin/tar", "-cf", archive("l.tar")}), src));
  write_file(archive("l.tar.lz4"), lz4_frame(read_file(archive("l.tar"))));
  ASSERT_TRUE(run_tool({"/usr/bin/arc", "a", archive("l.arc"), "a.txt"}, src));
  // An .arc keeps no modes, and unar makes its files 0666 less the umask: bsdtar's reference is a
  // tar.gz of the same file with that mode.
  const fs::path arc_src = archives / "arc-src";
  fs::create_directory(arc_src);
  write_file(arc_src / "a.txt", "a.txt\n");
  ASSERT_EQ(::chmod((arc_src / "a.txt").c_str(), 0666), 0);
  ASSERT_TRUE(run_tool({"/usr/bin/tar", "-czf", archive("arc.tar.gz"), "a.txt"}, arc_src));
  const std::vector<std::string> names = {"l.zip", "l.7z", "l.tar.gz", "l.tar.lz4", "l.arc"};
  for (const std::string& name : names) {
    ASSERT_EQ(::chmod(archive(name).c_str(), 0644), 0) << name;
  }
  ASSERT_EQ(::chmod(archive("arc.tar.gz").c_str(), 0644), 0);
  const fs::path home = work_ / "home";
  make_folder(home, kNobodyId, 0755);
  if (!run_tool({"/usr/bin/setfacl", "-m", "d:g:" + std::to_string(kTeam) + ":rwx", home.string()},
                work_.path())) {
    GTEST_SKIP() << "this volume keeps no access lists";
  }
  ASSERT_TRUE(run_tool({"/usr/bin/setfacl", "-b", home.string()}, work_.path()));

  const fs::path shared = home / "shared";
  const std::string team = "g:" + std::to_string(kTeam) + ":rwx";
  const std::string other_team = "g:" + std::to_string(kOtherTeam) + ":rwx";
  enum class Layout { kReadOnlyMask, kNewInReadOnlyMask, kFoldersKeptOrShared };
  // Lays out the place afresh, with a file of the user's at every file's path where the run meets
  // one, and returns the destination.
  const auto lay_out = [&](Layout layout, bool prior) {
    fs::remove_all(shared);
    make_folder(shared, kNobodyId, 0775);
    std::vector<std::string> acl = {"-m", team, "-m", "d:" + team};
    if (layout != Layout::kFoldersKeptOrShared) acl.insert(acl.end(), {"-m", "d:m::r-x"});
    acl.push_back(shared.string());
    acl.insert(acl.begin(), "/usr/bin/setfacl");
    EXPECT_TRUE(run_tool(acl, home));
    if (layout == Layout::kNewInReadOnlyMask) return shared / "new";
    if (layout == Layout::kFoldersKeptOrShared) {
      // The user's own folder, kept from the list; and one shared with another group instead.
      EXPECT_TRUE(run_in_team("/bin/mkdir", {"-m", "0711", (shared / "k").string()}).exit_code == 0);
      EXPECT_TRUE(run_in_team("/bin/mkdir", {(shared / "k2").string()}).exit_code == 0);
      EXPECT_TRUE(run_in_team("/usr/bin/setfacl", {"-b", (shared / "k").string()}).exit_code == 0);
      EXPECT_TRUE(run_in_team("/usr/bin/setfacl", {"-b", "-m", "d:" + other_team,
                                                   (shared / "k2").string()})
                      .exit_code == 0);
    }
    if (prior) {
      if (!fs::exists(shared / "k")) {
        EXPECT_EQ(run_in_team("/bin/mkdir", {(shared / "k").string()}).exit_code, 0);
      }
      for (const std::string& file : {std::string("a.txt"), std::string("k/c.txt")}) {
        EXPECT_EQ(run_in_team("/bin/sh", {"-c", "printf 'old\\n' > '" + (shared / file).string() + "'"})
                      .exit_code,
                  0);
      }
    }
    return shared;
  };

  for (const mode_t umask : {002, 022, 077}) {
    for (const Layout layout :
         {Layout::kReadOnlyMask, Layout::kNewInReadOnlyMask, Layout::kFoldersKeptOrShared}) {
      SCOPED_TRACE("umask " + std::to_string(umask) + " layout " + std::to_string(static_cast<int>(layout)));
      // The folders are laid out as the team's (umask 002); the runs compared take `umask`.
      const auto extracted_by_bsdtar = [&](const std::string& name,
                                           const std::vector<std::string>& files) {
        team_umask_ = 002;
        const fs::path destination = lay_out(layout, false);
        if (layout == Layout::kNewInReadOnlyMask) {
          EXPECT_EQ(run_in_team("/bin/mkdir", {destination.string()}).exit_code, 0);
        }
        team_umask_ = umask;
        const ProgramResult made =
            run_in_team("/usr/bin/bsdtar", {"-xf", archive(name), "-C", destination.string()});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        return access_of(destination, files);
      };
      const std::map<std::string, std::string> reference = extracted_by_bsdtar("l.tar.gz", all);
      const std::map<std::string, std::string> arc_reference =
          extracted_by_bsdtar("arc.tar.gz", {"a.txt"});

      for (const std::string& name : names) {
        for (const char* policy : {"skip", "overwrite"}) {
          SCOPED_TRACE(name + " " + policy);
          const bool prior = policy == std::string_view("overwrite");
          team_umask_ = 002;
          const fs::path destination = lay_out(layout, prior && layout != Layout::kNewInReadOnlyMask);
          team_umask_ = umask;
          const ProgramResult result = run_in_team(
              program_, {"archive.extract", "--archive", archive(name), "--destination",
                         destination.string(), "--conflict-policy", policy});
          ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
          const bool arc = name == "l.arc";
          EXPECT_EQ(read_file(destination / "a.txt"), "a.txt\n");
          EXPECT_EQ(access_of(destination, arc ? std::vector<std::string>{"a.txt"} : all),
                    arc ? arc_reference : reference);
          EXPECT_EQ(private_folders_under(home), std::vector<std::string>{});
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::testing
