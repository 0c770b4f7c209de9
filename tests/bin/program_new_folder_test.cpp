// An extraction into a folder that does not exist yet. 7zz writes into the folder it is given by
// its path, so a link planted in it while 7zz runs would be followed out of the destination: the
// folder is born closed to everyone but the user and opened once 7zz has ended. The built program
// runs as a member of a team (through `setpriv`) in the user's own folder, a sticky team folder and
// a folder shared by a default access list, beside bsdtar run the same way; a teammate watches
// the folder above the destination and, as soon as the destination appears, plants "sub" there as
// a link to a folder of the user's outside it.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"
#include "unprivileged_child.h"
#include "user_runs.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr gid_t kTeam = 4322;
constexpr uid_t kTeammate = 1234;  // a member of kTeam
constexpr int kFiles = 3000;

// Watches the folder `argv[1]` until the file `argv[5]` exists (two minutes at most): notes
// "staged" when it lists a private staging folder there, "seen" when the name `argv[2]` is there,
// and then tries to make `argv[2]/sub` a link to `argv[3]`, noting "planted" when it could. Writes
// the notes to `argv[4]`.
constexpr char kPlanter[] =
    "import os, sys, time\n"
    "parent, leaf, target, log, stop = sys.argv[1:6]\n"
    "notes = set()\n"
    "end = time.time() + 120\n"
    "while not os.path.exists(stop) and time.time() < end:\n"
    "    try:\n"
    "        names = os.listdir(parent)\n"
    "    except OSError:\n"
    "        names = []\n"
    "    if any(n.startswith('.orvanta-staging-') for n in names):\n"
    "        notes.add('staged')\n"
    "    if leaf in names:\n"
    "        notes.add('seen')\n"
    "        try:\n"
    "            os.symlink(target, os.path.join(parent, leaf, 'sub'))\n"
    "            notes.add('planted')\n"
    "        except OSError:\n"
    "            pass\n"
    "    time.sleep(0.0005)\n"
    "with open(log, 'w') as f:\n"
    "    f.write(''.join(n + '\\n' for n in sorted(notes)))\n";

// The teammate's watch, started before the run and under way once python has started and listed
// the folder at least once; stop() ends it and returns its notes.
class Planter {
 public:
  Planter(const fs::path& destination, const fs::path& target, const fs::path& folder)
      : script_(kTeammate, std::to_string(kTeam), kPlanter,
                {destination.parent_path().string(), destination.filename().string(),
                 target.string()},
                folder, "planter") {
    for (int i = 0; i < 2000 && !started(); ++i) ::usleep(1000);
  }

  std::set<std::string> stop() {
    std::set<std::string> notes;
    std::istringstream lines(script_.stop());
    for (std::string line; std::getline(lines, line);) notes.insert(line);
    return notes;
  }

 private:
  bool started() const {
    const std::string proc = "/proc/" + std::to_string(script_.pid());
    return read_file(proc + "/status").find("Uid:\t" + std::to_string(kTeammate)) !=
               std::string::npos &&
           read_file(proc + "/comm").starts_with("python3");
  }

  AccountScript script_;
};

// The first item under `root` that is not a file or folder of `user`'s; empty when there is none.
std::string first_foreign_item(const fs::path& root, uid_t user) {
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) != 0 || st.st_uid != user ||
        !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      return item.path().string();
    }
  }
  return "";
}

// The user's own folder, a sticky team folder and a folder shared with the team by a default
// access list (none where the volume keeps no lists), all under "home".
class NewFolderTest : public UserProgramTest {
 protected:
  void SetUp() override {
    UserProgramTest::SetUp();
    if (IsSkipped()) return;
    make_folder(home_, kNobodyId, 0755);
    make_folder(team_, kNobodyId, 0755);
    ASSERT_EQ(::chown(team_.c_str(), kNobodyId, kTeam), 0);
    ASSERT_EQ(::chmod(team_.c_str(), 03775), 0);
    make_folder(shared_, kNobodyId, 0775);
    const std::string entry = "g:" + std::to_string(kTeam) + ":rwx";
    lists_kept_ =
        run_tool({"/usr/bin/setfacl", "-m", entry, "-m", "d:" + entry, shared_.string()}, home_);
  }

  ProgramResult run_as_user(const fs::path& tool, std::vector<std::string> args, mode_t umask) {
    return run_as_nobody(tool,
                         {std::move(args), {"APPDATA=" + appdata_.string(), "HOME=" + home_.string()},
                          appdata_, {}},
                         Membership{std::to_string(kTeam), umask});
  }

  fs::path home_ = work_ / "home";
  fs::path team_ = home_ / "team";
  fs::path shared_ = home_ / "shared";
  bool lists_kept_ = false;
};

// A zip of kFiles files "data/f<i>.txt", then "sub/x.txt", and a tar of the same folder's content
// with its own entry ("./", 0777, which 7zz gives the folder it writes into, less the umask, as
// soon as it starts), extracted into a new folder while the teammate plants "sub" there as a link
// to the user's own "target" folder (which holds "x.txt"): nothing outside the destination is
// written and nothing of the teammate's is in it, and nothing is staged, at umask 002 as at 022.
TEST_F(NewFolderTest, ATeammateNeverLeads7zzOutOfANewFolder) {
  const fs::path src = work_ / "src";
  fs::create_directories(src / "data");
  fs::create_directories(src / "sub");
  for (int i = 0; i < kFiles; ++i) {
    write_file(src / "data" / ("f" + std::to_string(i) + ".txt"), std::to_string(i) + "\n");
  }
  write_file(src / "sub" / "x.txt", "ARCHIVE\n");
  ASSERT_EQ(::chmod(src.c_str(), 0777), 0);
  const fs::path zip = work_ / "sym.zip";
  const fs::path tar = work_ / "root.tar";
  ASSERT_TRUE(run_tool({"/usr/bin/7zz", "a", "-tzip", zip.string(), "data", "sub"}, src));
  ASSERT_TRUE(run_tool({"/usr/bin/tar", "cf", tar.string(), "-C", src.string(), "."}, work_.path()));
  for (const fs::path& archive : {zip, tar}) ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);

  const fs::path target = home_ / "target";
  make_folder(target, kNobodyId, 0755);
  struct Row {
    const char* label;
    fs::path parent;
    mode_t umask;
  };
  std::vector<Row> rows = {{"a team folder at umask 002", team_, 002},
                           {"the user's own folder at umask 002", home_, 002},
                           {"the user's own folder at umask 022", home_, 022}};
  if (lists_kept_) {
    rows.push_back({"a shared folder at umask 002", shared_, 002});
    rows.push_back({"a shared folder at umask 022", shared_, 022});
  }
  for (const fs::path& archive : {zip, tar}) {
    for (const Row& row : rows) {
      for (const char* policy : {"overwrite", "rename-new"}) {
        SCOPED_TRACE(archive.filename().string() + " into " + row.label + " " + policy);
        const fs::path destination = row.parent / "new";
        fs::remove_all(destination);
        make_file(target / "x.txt", "USER FILE\n", kNobodyId, 0644);
        fs::remove(target / "x_1.txt");

        Planter planter(destination, target, work_ / "polls");
        const ProgramResult result = run_as_user(
            program_,
            {"archive.extract", "--archive", archive.string(), "--destination",
             destination.string(), "--conflict-policy", policy},
            row.umask);
        const std::set<std::string> notes = planter.stop();

        EXPECT_EQ(read_file(target / "x.txt"), "USER FILE\n");
        EXPECT_FALSE(fs::exists(target / "x_1.txt"));
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(first_foreign_item(destination, kNobodyId), "");
        EXPECT_EQ(read_file(destination / "sub" / "x.txt"), "ARCHIVE\n");
        EXPECT_FALSE(notes.contains("planted"));
        EXPECT_FALSE(notes.contains("staged"));
        EXPECT_TRUE(notes.contains("seen"));
        EXPECT_EQ(private_folders_under(home_), std::vector<std::string>{});
      }
    }
  }
}

// Every item under `root` (the root itself left out), sorted: its path, type, mode, group, and its
// link's target or its content.
std::string tree_of(const fs::path& root) {
  std::vector<std::string> items;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(item.path().c_str(), &st), 0) << item.path();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::string line = fs::relative(item.path(), root).string() + " " + mode + " " +
                       std::to_string(st.st_gid);
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + fs::read_symlink(item.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      line += " = " + read_file(item.path());
    } else {
      line += S_ISDIR(st.st_mode) ? " /" : " ?";
    }
    items.push_back(line + "\n");
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& item : items) out += item;
  return out;
}

// Archives that the staged road refuses (symbolic and hard links, names that differ only in case,
// in a tar and a zip), each extracted by the program into a new folder and by bsdtar into a folder
// the user has just made, as the same user with the same umask in the same place: every item lands
// as bsdtar lands it, with the same mode and group; the new folder ends as a folder made there by
// mkdir(2) with 0777 less the umask (mode, group, access list), an archive's own "./" entry for it
// included; the receipt's count is the same at umask 002 as at 022. A selective extraction takes
// the same road.
TEST_F(NewFolderTest, LinksAndCasePairsLandAsBsdtarLandsThem) {
  const fs::path archives = work_ / "archives";
  const fs::path proj = archives / "src" / "proj";
  fs::create_directories(proj);
  write_file(proj / "a.txt", "a\n");
  ASSERT_EQ(::chmod((proj / "a.txt").c_str(), 0664), 0);
  fs::create_symlink("a.txt", proj / "link.txt");
  write_file(proj / "one", "one\n");
  fs::create_hard_link(proj / "one", proj / "two");
  write_file(proj / "README", "upper\n");
  write_file(proj / "readme", "lower\n");
  const fs::path root = archives / "root";
  fs::create_directories(root / "sub");
  write_file(root / "sub" / "x.txt", "x\n");
  fs::create_symlink("sub/x.txt", root / "lnk");
  ASSERT_EQ(::chmod(root.c_str(), 0775), 0);
  ASSERT_TRUE(run_tool({"/usr/bin/tar", "cf", (archives / "proj.tar").string(), "proj"},
                       proj.parent_path()));
  ASSERT_TRUE(run_tool({"/usr/bin/7zz", "a", "-snl", "-tzip", (archives / "proj.zip").string(),
                        "proj"},
                       proj.parent_path()));
  // Its own entry "./" (0775), with a link.
  ASSERT_TRUE(run_tool({"/usr/bin/tar", "cf", (archives / "root.tar").string(), "-C",
                        root.string(), "."},
                       archives));
  for (const char* name : {"proj.tar", "proj.zip", "root.tar"}) {
    ASSERT_EQ(::chmod((archives / name).c_str(), 0644), 0);
  }

  std::vector<std::pair<const char*, fs::path>> places = {{"own", home_}, {"team", team_}};
  if (lists_kept_) places.emplace_back("shared", shared_);
  int run = 0;
  for (const auto& [label, place] : places) {
    for (const char* name : {"proj.tar", "proj.zip", "root.tar"}) {
      std::map<mode_t, std::string> said;
      for (const mode_t umask : {002, 022}) {
        for (const bool selective : {false, true}) {
          if (selective && name != std::string("proj.tar")) continue;
          SCOPED_TRACE(std::string(name) + " in the " + label + " folder at umask 0" +
                       (umask == 002 ? "02" : "22") + (selective ? ", selective" : ""));
          ++run;
          const fs::path reference = place / ("bsdtar-" + std::to_string(run));
          const fs::path made = place / ("mkdir-" + std::to_string(run));
          const fs::path destination = place / ("program-" + std::to_string(run));
          ASSERT_EQ(run_as_user("/bin/mkdir", {reference.string()}, umask).exit_code, 0);
          ASSERT_EQ(run_as_user("/usr/bin/bsdtar", {"-xf", (archives / name).string(), "-C",
                                                    reference.string()},
                                umask)
                        .exit_code,
                    0);
          ASSERT_EQ(run_as_user("/usr/bin/python3",
                                {"-c",
                                 "import os, sys\n"
                                 "u = os.umask(0); os.umask(u); os.mkdir(sys.argv[1], 0o777 & ~u)\n",
                                 made.string()},
                                umask)
                        .exit_code,
                    0);
          std::vector<std::string> args = {selective ? "archive.extract_selected" : "archive.extract",
                                           "--archive", (archives / name).string(),
                                           "--destination", destination.string()};
          if (selective) args.insert(args.end(), {"--entry", "proj"});
          const ProgramResult result = run_as_user(program_, args, umask);
          ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
          if (!selective) said[umask] = result.out;

          EXPECT_EQ(tree_of(destination), tree_of(reference));
          const auto folder = [&](const fs::path& path) {
            struct stat st {};
            EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
            const ProgramResult acl = run_as_user("/usr/bin/getfacl", {"-cpn", path.string()}, umask);
            return std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_gid) + "\n" +
                   acl.out + acl.err;
          };
          EXPECT_EQ(folder(destination), folder(made));
          EXPECT_EQ(private_folders_under(home_), std::vector<std::string>{});
        }
      }
      EXPECT_EQ(said[002], said[022]) << name << " in the " << label << " folder";
    }
  }
}

}  // namespace
}  // namespace orvanta::testing
