// An extraction into a folder that does not exist yet. 7zz writes into the folder it is given by
// its path, and gives that folder the modes of an archive's own entry for it ("./"): the folder is
// filled inside the run's private folder, which no other account may enter whatever 7zz does,
// finished there and renamed into place whole. The built program runs as a member of a team
// (through `setpriv`) in the user's own folder, team folders and folders shared by a default access
// list, beside bsdtar run the same way, while a teammate and a stranger try to reach what it makes.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_hold.h"
#include "program_runner.h"
#include "temp_dir.h"
#include "unprivileged_child.h"
#include "user_runs.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr gid_t kTeam = 4322;
constexpr uid_t kTeammate = 1234;  // a member of kTeam
constexpr uid_t kStranger = 4323;  // a member of no group but its own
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

  // A folder's mode, group and access list, the list as the user reads it.
  std::string folder_state(const fs::path& path, mode_t umask) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    const ProgramResult acl = run_as_user("/usr/bin/getfacl", {"-cpn", path.string()}, umask);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(mode) + " " + std::to_string(st.st_gid) + "\n" + acl.out + acl.err;
  }

  // Makes `path` as the user with mkdir(2) and 0777 less the umask, then takes from it what an
  // archive's own entry for the folder with `entry` takes (all but the owner's read and search).
  void make_as_new_folder(const fs::path& path, mode_t entry, mode_t umask) {
    char listed[8];
    std::snprintf(listed, sizeof listed, "%o", static_cast<unsigned>(entry));
    const ProgramResult made = run_as_user(
        "/usr/bin/python3",
        {"-c",
         "import os, sys\n"
         "u = os.umask(0); os.umask(u); os.mkdir(sys.argv[1], 0o777 & ~u)\n"
         "entry = int(sys.argv[2], 8)\n"
         "mode = os.stat(sys.argv[1]).st_mode\n"
         "os.chmod(sys.argv[1], (mode & 0o2000) | (mode & 0o777 & (entry | 0o500)))\n",
         path.string(), listed},
        umask);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  // Gives every folder below `reference` (bsdtar's) what mkdir(2) with its bits makes in its place.
  // bsdtar gives a folder whose entry is not what mkdir(2) made the rest by a change of mode
  // afterwards, which takes a team folder's setgid bit away (and at umask 000 passes over the bounds
  // of a default access list); the program keeps to what mkdir(2) makes there.
  void remake_as_mkdir_makes(const fs::path& reference, mode_t umask) {
    const ProgramResult remade = run_as_user(
        "/usr/bin/python3",
        {"-c",
         "import os, stat, sys\n"
         "for top, folders, _ in os.walk(sys.argv[1]):\n"
         "    for name in folders:\n"
         "        path = os.path.join(top, name)\n"
         "        probe = path + '.mkdir'\n"
         "        os.mkdir(probe, os.lstat(path).st_mode & 0o777)\n"
         "        os.chmod(path, stat.S_IMODE(os.lstat(probe).st_mode))\n"
         "        os.rmdir(probe)\n",
         reference.string()},
        umask);
    ASSERT_EQ(remade.exit_code, 0) << remade.err;
  }

  fs::path home_ = work_ / "home";
  fs::path team_ = home_ / "team";
  fs::path shared_ = home_ / "shared";
  bool lists_kept_ = false;
};

// A zip of kFiles files "data/f<i>.txt", then "sub/x.txt", and a tar of the same folder's content
// with its own entry ("./", 0777, which 7zz gives the folder it writes into, less the umask, as
// soon as it starts), extracted into a new folder while the teammate watches for it and plants
// "sub" there as a link to the user's own "target" folder (which holds "x.txt"): 7zz fills the
// folder in the private folder, nothing outside the destination is written and nothing of the
// teammate's is in it, at umask 002 as at 022.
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
        EXPECT_TRUE(notes.contains("staged"));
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
          EXPECT_EQ(folder_state(destination, umask), folder_state(made, umask));
          EXPECT_EQ(private_folders_under(home_), std::vector<std::string>{});
        }
      }
      EXPECT_EQ(said[002], said[022]) << name << " in the " << label << " folder";
    }
  }
}

// A tar of a read-only tree (`tar -C dir -cf x.tar .` after `chmod -R a-w`), whose own entry "./"
// lacks its owner's write (0555, 0500, 0000), extracted into a new folder in the user's own folder
// and in a team folder at umask 002 and 022: the run succeeds, every item lands as bsdtar lands it,
// and the new folder ends as a folder made there by mkdir(2), less what its entry lacks but for its
// owner's read and search. Such a folder cannot move into another folder, so it takes that mode only
// once it is in place.
TEST_F(NewFolderTest, AReadOnlyTreeLandsInANewFolder) {
  const fs::path archives = work_ / "read-only";
  int run = 0;
  for (const mode_t entry : {0555, 0500, 0000}) {
    const fs::path tree = archives / ("tree-" + std::to_string(entry));
    fs::create_directories(tree / "sub");
    write_file(tree / "a.txt", "a\n");
    write_file(tree / "sub" / "b.txt", "b\n");
    ASSERT_TRUE(run_tool({"/bin/chmod", "-R", "a-w", tree.string()}, archives));
    ASSERT_EQ(::chmod(tree.c_str(), entry), 0);
    const fs::path archive = archives / ("tree-" + std::to_string(entry) + ".tar");
    ASSERT_TRUE(run_tool({"/usr/bin/tar", "-cf", archive.string(), "-C", tree.string(), "."},
                         archives));
    ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
    for (const auto& [label, place] : {std::pair{"own", home_}, std::pair{"team", team_}}) {
      for (const mode_t umask : {002, 022}) {
        SCOPED_TRACE("./ " + std::to_string(entry >> 6) + std::to_string(entry >> 3 & 7) +
                     std::to_string(entry & 7) + " in the " + label + " folder at umask 0" +
                     (umask == 002 ? "02" : "22"));
        ++run;
        const fs::path destination = place / ("program-ro-" + std::to_string(run));
        const fs::path reference = place / ("bsdtar-ro-" + std::to_string(run));
        const fs::path made = place / ("mkdir-ro-" + std::to_string(run));
        ASSERT_EQ(run_as_user("/bin/mkdir", {reference.string()}, umask).exit_code, 0);
        ASSERT_EQ(run_as_user("/usr/bin/bsdtar", {"-xf", archive.string(), "-C",
                                                  reference.string()},
                              umask)
                      .exit_code,
                  0);
        remake_as_mkdir_makes(reference, umask);
        make_as_new_folder(made, entry, umask);
        const ProgramResult result =
            run_as_user(program_,
                        {"archive.extract", "--archive", archive.string(), "--destination",
                         destination.string()},
                        umask);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(tree_of(destination), tree_of(reference));
        EXPECT_EQ(folder_state(destination, umask), folder_state(made, umask));
        EXPECT_EQ(private_folders_under(place), std::vector<std::string>{});
      }
    }
  }
}


// ----- Nobody else reaches a new folder while 7zz fills it ---------------------------------------

// Tries, as the account running it, each path listed in the file `argv[1]` (one a line, "d " for a
// folder, "f " for anything else): lists a folder and creates a file and a link in it, opens
// anything else for reading. Prints one line per success.
constexpr char kProber[] =
    "import os, sys\n"
    "for line in open(sys.argv[1]).read().splitlines():\n"
    "    kind, path = line[0], line[2:]\n"
    "    if kind == 'd':\n"
    "        try:\n"
    "            os.listdir(path); print('listed', path)\n"
    "        except OSError: pass\n"
    "        try:\n"
    "            os.close(os.open(os.path.join(path, 'planted.txt'), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)); print('created in', path)\n"
    "        except OSError: pass\n"
    "        try:\n"
    "            os.symlink('/', os.path.join(path, 'planted-link')); print('linked in', path)\n"
    "        except OSError: pass\n"
    "    else:\n"
    "        try:\n"
    "            os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK)); print('opened', path)\n"
    "        except OSError: pass\n";

// Every item in `parent` that is a private folder or `leaf`, and everything below them, as the
// prober takes them.
std::string items_made_under(const fs::path& parent, const std::string& leaf) {
  std::string listed;
  const auto add = [&](const fs::path& path) {
    listed += (fs::is_directory(fs::symlink_status(path)) ? "d " : "f ") + path.string() + "\n";
  };
  for (const auto& top : fs::directory_iterator(parent)) {
    const std::string name = top.path().filename().string();
    if (name != leaf && !name.starts_with(".orvanta-")) continue;
    add(top.path());
    if (!fs::is_directory(fs::symlink_status(top.path()))) continue;
    for (const auto& item : fs::recursive_directory_iterator(top.path())) add(item.path());
  }
  return listed;
}

// The archives the accounts are tried with: a tar whose own entry "./" is 0777 with folders in it,
// one whose "./" is 0755 with files only their owner may read, and a zip. Each lists its 1,500
// numbered files by name, so that 7zz makes its `held_at` item with some 270 still to come.
struct HeldArchive {
  const char* name;
  std::optional<mode_t> root_mode;  // the mode of its "./" entry
  const char* held_at;              // the item 7zz is held at, once it has made it
};
constexpr HeldArchive kHeldArchives[] = {{"open.tar", 0777, "d1/data/f750.txt"},
                                         {"private.tar", 0755, "docs/p750.txt"},
                                         {"plain.zip", std::nullopt, "d1/data/f750.txt"}};

class NewFolderHeldTest : public NewFolderTest {
 protected:
  void SetUp() override {
    NewFolderTest::SetUp();
    if (IsSkipped()) return;
    if (const std::string why = engine_hold_unavailable(); !why.empty()) GTEST_SKIP() << why;
    make_folder(plain_team_, kNobodyId, 0755);
    ASSERT_EQ(::chown(plain_team_.c_str(), kNobodyId, kTeam), 0);
    ASSERT_EQ(::chmod(plain_team_.c_str(), 02775), 0);
    make_folder(mate_share_, kNobodyId, 0775);
    const std::string entry = "u:" + std::to_string(kTeammate) + ":rwx";
    run_tool({"/usr/bin/setfacl", "-m", entry, "-m", "d:" + entry, mate_share_.string()}, home_);
    make_folder(ram_, kNobodyId, 0755);
    ram_mounted_ = ::mount("none", ram_.c_str(), "ramfs", 0, nullptr) == 0;
    if (ram_mounted_) {
      ASSERT_EQ(::chown(ram_.c_str(), kNobodyId, kNobodyId), 0);
      ASSERT_EQ(::chmod(ram_.c_str(), 0755), 0);
    }

    const fs::path archives = work_ / "held";
    fs::create_directories(archives / "open" / "d1" / "data");
    fs::create_directories(archives / "open" / "d2");
    for (int i = 0; i < 1500; ++i) {
      write_file(archives / "open" / "d1" / "data" / ("f" + std::to_string(i) + ".txt"),
                 std::to_string(i) + "\n");
    }
    write_file(archives / "open" / "d2" / "x.txt", "x\n");
    for (const char* folder : {"open", "open/d1", "open/d2"}) {
      ASSERT_EQ(::chmod((archives / folder).c_str(), 0777), 0);
    }
    fs::create_directories(archives / "private" / "docs");
    write_file(archives / "private" / ".netrc", "machine example login me password secret\n");
    write_file(archives / "private" / "docs" / "secret.bin", "SECRET\n");
    for (int i = 0; i < 1500; ++i) {
      write_file(archives / "private" / "docs" / ("p" + std::to_string(i) + ".txt"), "p\n");
    }
    for (const char* file : {"private/.netrc", "private/docs/secret.bin"}) {
      ASSERT_EQ(::chmod((archives / file).c_str(), 0600), 0);
    }
    ASSERT_EQ(::chmod((archives / "private").c_str(), 0755), 0);
    ASSERT_TRUE(run_tool({"/usr/bin/tar", "--sort=name", "-cf", (archives / "open.tar").string(),
                          "-C", (archives / "open").string(), "."},
                         archives));
    ASSERT_TRUE(run_tool({"/usr/bin/tar", "--sort=name", "-cf",
                          (archives / "private.tar").string(), "-C",
                          (archives / "private").string(), "."},
                         archives));
    ASSERT_TRUE(run_tool({"/usr/bin/7zz", "a", "-tzip", (archives / "plain.zip").string(), "d1",
                          "d2"},
                         archives / "open"));
    for (const HeldArchive& archive : kHeldArchives) {
      ASSERT_EQ(::chmod((archives / archive.name).c_str(), 0644), 0);
    }
  }

  void TearDown() override {
    if (ram_mounted_) ::umount2(ram_.c_str(), MNT_DETACH);
    NewFolderTest::TearDown();
  }

  // What the teammate and the stranger reach of what the run made in `parent` (its private folder
  // and `leaf`): one line per success.
  std::string reached_by_others(const fs::path& parent, const std::string& leaf) {
    const fs::path list = work_ / "polls" / "made.txt";
    write_file(list, items_made_under(parent, leaf));
    EXPECT_EQ(::chmod(list.c_str(), 0644), 0);
    std::string reached;
    for (const auto& [user, groups] : {std::pair{kTeammate, std::to_string(kTeam)},
                                       std::pair{kStranger, std::to_string(kStranger)}}) {
      const ProgramResult probe =
          run_as_nobody("/usr/bin/python3", {{"-c", kProber, list.string()}, {}, work_ / "polls", {}},
                        Membership{groups, 022, user});
      EXPECT_EQ(probe.exit_code, 0) << probe.err;
      reached += probe.out;
    }
    return reached;
  }

  // One run of `archive` into `parent`/new held still once its 7zz has made the archive's chosen
  // item in the private folder (with the rest still to come), while the others try everything it
  // made; then let go, or killed with the program when `kill`. The run's result and what the others
  // reached; why not, where 7zz was never held.
  std::expected<std::pair<ProgramResult, std::string>, std::string> run_held(
      const HeldArchive& archive, const fs::path& parent, mode_t umask, bool kill) {
    const fs::path destination = parent / "new";
    const std::string held_at = std::string("/items/") + archive.held_at;
    EngineHold hold({"7zz", kNobodyId, parent, held_at});
    if (!hold.failure().empty()) return std::unexpected("no hold: " + hold.failure());
    ProgramResult result;
    std::thread runner([&] {
      result = run_as_user(program_,
                           {"archive.extract", "--archive", (work_ / "held" / archive.name).string(),
                            "--destination", destination.string()},
                           umask);
      hold.end();
    });
    const pid_t engine = hold.wait_held();
    std::string reached;
    if (engine != 0) {
      reached = reached_by_others(parent, destination.filename().string());
      if (const pid_t program = parent_of(engine); kill && program > 1) ::kill(program, SIGKILL);
    }
    hold.release();
    runner.join();
    if (engine == 0) {
      return std::unexpected("7zz was never held at " + held_at + ": " + result.out + result.err);
    }
    if (kill) {
      // What the kill left: still nothing the others may enter.
      reached += reached_by_others(parent, destination.filename().string());
    }
    return std::pair{result, reached};
  }

  fs::path plain_team_ = home_ / "plain-team";
  fs::path mate_share_ = home_ / "mate-share";
  fs::path ram_ = home_ / "ram";
  bool ram_mounted_ = false;
};

// As the user at umasks 000, 002, 022 and 077, in its own folder, a sticky team folder, a team
// folder without the sticky bit, folders shared by a default access list naming the team and
// naming the teammate, and on a ramfs (modes, no access lists): with 7zz held still while it fills
// the new folder, neither the teammate nor the stranger may list, open or create anything below
// what the run made; let go, every item lands as bsdtar lands it in a folder the user has just
// made, and the new folder ends as mkdir(2) makes it there (mode, group, access list), narrowed by
// its "./" entry's mode where the archive lists one. A run killed (SIGKILL) at that moment leaves
// nothing the others may enter.
TEST_F(NewFolderHeldTest, NobodyElseReachesANewFolderWhile7zzFillsIt) {
  std::vector<std::pair<const char*, fs::path>> places = {
      {"own", home_}, {"sticky team", team_}, {"team", plain_team_}};
  if (lists_kept_) {
    places.emplace_back("shared with the team", shared_);
    places.emplace_back("shared with the teammate", mate_share_);
  }
  if (ram_mounted_) places.emplace_back("ramfs", ram_);
  const fs::path archives = work_ / "held";
  int run = 0;
  for (const auto& [label, parent] : places) {
    for (const mode_t umask : {000, 002, 022, 077}) {
      for (const HeldArchive& archive : kHeldArchives) {
        for (const bool kill : {false, true}) {
          if (kill && (archive.root_mode != 0777 || (umask != 002 && umask != 022))) continue;
          SCOPED_TRACE(std::string(archive.name) + " in the " + label + " folder at umask 0" +
                       std::to_string(umask >> 3 & 7) + std::to_string(umask & 7) +
                       (kill ? ", killed" : ""));
          ++run;
          const auto held = run_held(archive, parent, umask, kill);
          ASSERT_TRUE(held) << held.error();
          const auto& [result, reached] = *held;
          EXPECT_EQ(reached, "");
          const fs::path destination = parent / "new";
          if (kill) {
            fs::remove_all(destination);
            for (const std::string& left : private_folders_under(parent)) fs::remove_all(left);
            continue;
          }
          ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
          EXPECT_EQ(private_folders_under(parent), std::vector<std::string>{});

          const fs::path reference = parent / ("bsdtar-" + std::to_string(run));
          const fs::path made = parent / ("mkdir-" + std::to_string(run));
          ASSERT_EQ(run_as_user("/bin/mkdir", {reference.string()}, umask).exit_code, 0);
          ASSERT_EQ(run_as_user("/usr/bin/bsdtar",
                                {"-xf", (archives / archive.name).string(), "-C",
                                 reference.string()},
                                umask)
                        .exit_code,
                    0);
          make_as_new_folder(made, archive.root_mode.value_or(0777), umask);
          remake_as_mkdir_makes(reference, umask);

          EXPECT_EQ(tree_of(destination), tree_of(reference));
          EXPECT_EQ(folder_state(destination, umask), folder_state(made, umask));
          fs::remove_all(destination);
          fs::remove_all(reference);
          fs::remove_all(made);
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::testing
