// An extraction into a folder that does not exist yet, where another account may write into the
// folder the run makes: 7zz writes into the folder it is given by its path, so a link planted in it
// while 7zz runs would be followed out of the destination. The built program runs as a member of a
// team (through `setpriv`) while a teammate watches the folder above the destination and, as soon
// as the destination appears, plants "sub" there as a link to a folder of the user's outside it.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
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

class NewFolderTest : public UserProgramTest {};

// A zip of kFiles files "data/f<i>.txt", then "sub/x.txt", extracted into a new folder while the
// teammate plants "sub" there as a link to the user's own "target" folder (which holds "x.txt"):
// nothing outside the destination is written and nothing of the teammate's is in it. Where the new
// folder would let the team write into it (a sticky team folder, or a folder shared by a default
// access list, at umask 002) the extraction is staged; where it would not (the user's own folder,
// or the shared folder at umask 022), 7zz still writes straight into it.
TEST_F(NewFolderTest, ANewFolderOthersMayWriteIntoIsStaged) {
  const fs::path src = work_ / "src";
  fs::create_directories(src / "data");
  fs::create_directories(src / "sub");
  for (int i = 0; i < kFiles; ++i) {
    write_file(src / "data" / ("f" + std::to_string(i) + ".txt"), std::to_string(i) + "\n");
  }
  write_file(src / "sub" / "x.txt", "ARCHIVE\n");
  const fs::path archive = work_ / "sym.zip";
  ASSERT_TRUE(run_tool({"/usr/bin/7zz", "a", "-tzip", archive.string(), "data", "sub"}, src));
  ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);

  const fs::path home = work_ / "home";
  make_folder(home, kNobodyId, 0755);
  const fs::path target = home / "target";
  make_folder(target, kNobodyId, 0755);
  const fs::path team = home / "team";  // the user's sticky team folder
  make_folder(team, kNobodyId, 0755);
  ASSERT_EQ(::chown(team.c_str(), kNobodyId, kTeam), 0);
  ASSERT_EQ(::chmod(team.c_str(), 03775), 0);
  const fs::path shared = home / "shared";  // shared with the team by a default access list
  make_folder(shared, kNobodyId, 0775);
  const std::string entry = "g:" + std::to_string(kTeam) + ":rwx";
  const bool lists_kept =
      run_tool({"/usr/bin/setfacl", "-m", entry, "-m", "d:" + entry, shared.string()}, home);

  struct Row {
    const char* label;
    fs::path parent;
    mode_t umask;
    bool staged;
  };
  std::vector<Row> rows = {{"a team folder at umask 002", team, 002, true},
                           {"the user's own folder at umask 022", home, 022, false}};
  if (lists_kept) {
    // The folder made there takes the umask as well as the list: at 022 the list's mask keeps the
    // team from writing into it.
    rows.push_back({"a shared folder at umask 002", shared, 002, true});
    rows.push_back({"a shared folder at umask 022", shared, 022, false});
  }
  for (const Row& row : rows) {
    for (const char* policy : {"overwrite", "rename-new"}) {
      SCOPED_TRACE(std::string(row.label) + " " + policy);
      const fs::path destination = row.parent / "new";
      fs::remove_all(destination);
      make_file(target / "x.txt", "USER FILE\n", kNobodyId, 0644);
      fs::remove(target / "x_1.txt");

      Planter planter(destination, target, work_ / "polls");
      const ProgramResult result = run_as_nobody(
          program_,
          {{"archive.extract", "--archive", archive.string(), "--destination",
            destination.string(), "--conflict-policy", policy},
           {"APPDATA=" + appdata_.string(), "HOME=" + work_.str()},
           appdata_,
           {}},
          Membership{std::to_string(kTeam), row.umask});
      const std::set<std::string> notes = planter.stop();

      EXPECT_EQ(read_file(target / "x.txt"), "USER FILE\n");
      EXPECT_FALSE(fs::exists(target / "x_1.txt"));
      ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
      EXPECT_EQ(first_foreign_item(destination, kNobodyId), "");
      EXPECT_EQ(read_file(destination / "sub" / "x.txt"), "ARCHIVE\n");
      EXPECT_FALSE(notes.contains("planted"));
      EXPECT_EQ(notes.contains("staged"), row.staged);
      EXPECT_TRUE(notes.contains("seen"));
      EXPECT_EQ(private_folders_under(home), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace orvanta::testing
