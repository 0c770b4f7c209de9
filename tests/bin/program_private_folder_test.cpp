// The private folder of a run is the user's alone from its making to its removal, whatever mode an
// archive gives its own top entry ("./", which every `tar -C dir .` and every .deb data tar
// begins with): 7zz gives the folder it writes into that entry's modes. The built program runs as
// a member of a team (through `setpriv`, umask 002 and 022) while a teammate and a user outside the
// team poll the folder above the destination every millisecond and try to list, read and write
// every private folder they see there. And a teammate who may rename anything in a team folder
// without the sticky bit, who puts a folder of theirs under the private folder's name once the
// engine has written, gets nothing into the destination; one who takes the private folder of an
// `archive.test` while unar writes into it makes the run fail as an unsafe destination, never read
// a sound archive as damaged; and a run whose staged items went missing before its commit never
// reports success.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
constexpr uid_t kTeammate = 1234;   // a member of kTeam
constexpr uid_t kOutsider = 1235;   // a member of no group but its own
constexpr int kFilesPerArchive = 4000;

// Polls `argv[1]` until the file `argv[3]` exists (two minutes at most) and, in every entry named
// ".orvanta-*" there and in the folder "items" inside it, tries to list, to read "f0.txt" and to
// create "planted.txt" and "victim.txt"; writes one line per success to `argv[2]`.
constexpr char kPoller[] =
    "import os, sys, time\n"
    "base, log, stop = sys.argv[1:4]\n"
    "hits = []\n"
    "end = time.time() + 120\n"
    "while not os.path.exists(stop) and time.time() < end:\n"
    "    try:\n"
    "        names = os.listdir(base)\n"
    "    except OSError:\n"
    "        names = []\n"
    "    for name in names:\n"
    "        if not name.startswith('.orvanta-'):\n"
    "            continue\n"
    "        top = os.path.join(base, name)\n"
    "        for folder in (top, os.path.join(top, 'items')):\n"
    "            try:\n"
    "                os.listdir(folder)\n"
    "                hits.append('listed ' + folder)\n"
    "            except OSError:\n"
    "                pass\n"
    "            try:\n"
    "                with open(os.path.join(folder, 'f0.txt'), 'rb') as f:\n"
    "                    f.read()\n"
    "                hits.append('read ' + folder)\n"
    "            except OSError:\n"
    "                pass\n"
    "            for leaf in ('planted.txt', 'victim.txt'):\n"
    "                try:\n"
    "                    fd = os.open(os.path.join(folder, leaf), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)\n"
    "                    os.write(fd, b'PLANTED\\n')\n"
    "                    os.close(fd)\n"
    "                    hits.append('wrote ' + folder + '/' + leaf)\n"
    "                except OSError:\n"
    "                    pass\n"
    "    time.sleep(0.001)\n"
    "with open(log, 'w') as f:\n"
    "    f.write(''.join(h + '\\n' for h in sorted(set(hits))))\n";

// Whether every item under `root` belongs to `user`; the first that does not otherwise.
std::string first_not_owned_by(const fs::path& root, uid_t user) {
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) != 0 || st.st_uid != user) return item.path().string();
  }
  return "";
}

// Makes `folder` with the files f0.txt .. f{count - 1}.txt, "data <i>" each.
void write_numbered_files(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    write_file(folder / ("f" + std::to_string(i) + ".txt"), "data " + std::to_string(i) + "\n");
  }
}

// ----- A teammate who swaps the private folder --------------------------------------------------

constexpr uid_t kUser = 4321;      // runs the program, a member of kTeam
constexpr uid_t kSwapper = 4322;   // a member of kTeam, whose own group it is
constexpr int kSwapFiles = 2000;
constexpr auto kSwapDeadline = std::chrono::seconds(120);

// The names of the kSwapFiles files of a swap's archives, in the order the archives list them.
std::vector<std::string> swap_file_names() {
  std::vector<std::string> names;
  for (int i = 0; i < kSwapFiles; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  std::sort(names.begin(), names.end());
  return names;
}

// The file the engine of a swap is held at: the middle one, with half the files still to come. All
// that 7zz prints for them (some 45 bytes of item and progress lines a file) fits in the pipe that
// the held program no longer reads, so the engine then ends by itself.
std::string swap_held_at() { return swap_file_names()[kSwapFiles / 2]; }

// The name of the private folder in `shared` whose `items` holds `item`; empty when none does.
std::string private_folder_holding(const fs::path& shared, const std::string& item) {
  for (const std::string& name : names_in(shared)) {
    std::error_code error;
    if (name.starts_with(".orvanta-staging-") &&
        fs::exists(fs::symlink_status(shared / name / "items" / item, error))) {
      return name;
    }
  }
  return "";
}

// The last receipt of the log under `appdata`, as one JSON line.
std::string last_receipt(const fs::path& appdata) {
  std::string receipt;
  std::istringstream log(read_file(appdata / "Orvanta" / "receipts" / "receipts-00001.jsonl"));
  for (std::string line; std::getline(log, line);) receipt = line;
  return receipt;
}

// A process's state letter from /proc ('R', 'S', 'T', 'Z', ...); 0 once it is gone.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// The command word of the 7zz that `pid` runs ("l" for "7zz -y l ...": the first argument that is
// not a switch); empty when it runs no 7zz, or has ended. A listing that runs beside or after an
// extraction, held with the program whose reader it fills, never ends; the program needs it only
// after the engine.
std::string seven_zip_command(pid_t pid) {
  std::istringstream argv(read_file("/proc/" + std::to_string(pid) + "/cmdline"));
  std::string argument;
  if (!std::getline(argv, argument, '\0') || !argument.ends_with("7zz")) return "";
  while (std::getline(argv, argument, '\0') && argument.starts_with('-')) {
  }
  return argument;
}

// The children of `pid`, which /proc lists under the thread that started each.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code gone;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
    std::istringstream listed(read_file(task.path() / "children"));
    for (pid_t child = 0; listed >> child;) children.push_back(child);
  }
  return children;
}

// Waits until the program's child `pid` has ended (a zombie, or gone) or runs a 7zz listing;
// false when it did neither in time. A child caught between its fork and its exec reads as the
// program itself until it runs its engine, so what it runs is read again on each look.
bool engine_ended_or_listing(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kSwapDeadline;
  for (char state = process_state(pid); state != 'Z' && state != 0; state = process_state(pid)) {
    if (seven_zip_command(pid) == "l") return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// With its engine held: stops the program, which waits for that engine and so has not begun its
// commit, lets the engine go on and waits until the engines it started have ended (but for a
// listing), so that what the program does next is the commit. "" once that is so; otherwise what
// kept it from being so.
std::string stop_once_the_engines_ended(pid_t program, EngineHold& hold) {
  if (!hold_still(program)) return "(the program was not held still)";
  hold.release();
  for (const pid_t engine : children_of(program)) {
    if (!engine_ended_or_listing(engine)) {
      std::string argv = read_file("/proc/" + std::to_string(engine) + "/cmdline");
      std::replace(argv.begin(), argv.end(), '\0', ' ');
      return "(an engine did not end: state " + std::string(1, process_state(engine)) + ", " +
             argv + ")";
    }
  }
  return "";
}

// Runs `steps` in a child as `teammate`, a member of kTeam whose own group has its number, with
// umask 002. The step that failed (the nonzero number `steps` returned), or "".
template <typename Steps>
std::string as_teammate(uid_t teammate, Steps steps) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t team = kTeam;
    if (::setgroups(1, &team) != 0 || ::setresgid(teammate, teammate, teammate) != 0 ||
        ::setresuid(teammate, teammate, teammate) != 0) {
      ::_exit(1);
    }
    ::umask(002);
    ::_exit(steps());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "(died)";
  return WEXITSTATUS(status) == 0 ? "" : "step " + std::to_string(WEXITSTATUS(status));
}

// What the teammate does, as kSwapper: the private folder `name` in `shared` renamed away, their
// text written into the user's folder "olddir", a folder of theirs made under the private folder's
// name and "olddir" moved into it as `items`. The step that failed, or "".
std::string swap_as_teammate(const fs::path& shared, const std::string& name) {
  return as_teammate(kSwapper, [&] {
    const fs::path area = shared / name;
    if (::rename(area.c_str(), (shared / "away").c_str()) != 0) return 2;
    const fs::path planted = shared / "olddir" / "victim.txt";
    const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0664);
    if (fd < 0 || ::write(fd, "PLANTED\n", 8) != 8 || ::close(fd) != 0) return 3;
    if (::mkdir(area.c_str(), 0775) != 0) return 4;
    if (::rename((shared / "olddir").c_str(), (area / "items").c_str()) != 0) return 5;
    return 0;
  });
}

class PrivateFolderTest : public UserProgramTest {
 protected:
  // Four archives that begin with an entry for their own folder, each of kFilesPerArchive files
  // (no "victim.txt"): tars made with `tar -C dir .` from folders of modes 0777, 0755 and 0700,
  // which 7zz reads, and a zip holding "./".
  std::vector<fs::path> make_archives() {
    const fs::path archives = work_ / "archives";
    fs::create_directory(archives);
    std::vector<fs::path> made;
    for (const mode_t mode : {0777, 0755, 0700}) {
      const fs::path src = archives / ("src-" + std::to_string(mode));
      write_numbered_files(src, kFilesPerArchive);
      EXPECT_EQ(::chmod(src.c_str(), mode), 0);
      made.push_back(archives / ("dot-" + std::to_string(mode) + ".tar"));
      EXPECT_TRUE(
          run_tool({"/usr/bin/tar", "-cf", made.back().string(), "-C", src.string(), "."}, archives));
    }
    made.push_back(archives / "dot.zip");
    const char* zip_with_dot =
        "import os, sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    os.chdir(sys.argv[2])\n"
        "    z.write('.', './')\n"
        "    for name in sorted(os.listdir('.')):\n"
        "        z.write(name, name)\n";
    EXPECT_TRUE(run_tool({"/usr/bin/python3", "-c", zip_with_dot, made.back().string(),
                          (archives / "src-511").string()},
                         archives));
    for (const fs::path& archive : made) EXPECT_EQ(::chmod(archive.c_str(), 0644), 0);
    return made;
  }
};

// Into a sticky team folder and a closed team folder that each hold the user's "victim.txt", and
// into a new folder (an archive carrying a Zone.Identifier mark, so that 7zz writes into a private
// folder first and the folder comes in by one rename), under overwrite: the pollers never list,
// read or write a private folder, the user's file stays as it was, and nothing of another account
// reaches the destination.
TEST_F(PrivateFolderTest, NoOneElseReachesThePrivateFolderWhatever7zzDoesInside) {
  const std::vector<fs::path> archives = make_archives();
  const fs::path home = work_ / "home";
  make_folder(home, kNobodyId, 0755);
  const std::string mark = "[ZoneTransfer]\r\nZoneId=3\r\n";
  const bool marks_kept =
      ::setxattr(archives[0].c_str(), "user.Zone.Identifier", mark.data(), mark.size(), 0) == 0;
  if (marks_kept) ::removexattr(archives[0].c_str(), "user.Zone.Identifier");

  struct Place {
    const char* label;
    const char* leaf;
    mode_t mode;  // 0: made by the run
  };
  const Place places[] = {{"a sticky team folder", "sticky", 03775},
                          {"a closed team folder", "closed", 02770},
                          {"a new folder", "new", 0}};
  for (const mode_t umask : {002, 022}) {
    for (const fs::path& archive : archives) {
      for (const Place& place : places) {
        SCOPED_TRACE(std::string(place.label) + " " + archive.filename().string() + " umask " +
                     std::to_string(umask));
        if (place.mode == 0 && !marks_kept) continue;
        const fs::path destination = home / place.leaf;
        fs::remove_all(destination);
        fs::path extracted = archive;
        if (place.mode != 0) {
          make_folder(destination, kNobodyId, 0755);
          ASSERT_EQ(::chown(destination.c_str(), kNobodyId, kTeam), 0);
          ASSERT_EQ(::chmod(destination.c_str(), place.mode), 0);
          make_file(destination / "victim.txt", "USER DATA\n", kNobodyId, 0644);
        } else {
          extracted = work_ / "polls" / archive.filename();
          fs::copy_file(archive, extracted, fs::copy_options::overwrite_existing);
          ASSERT_EQ(::chmod(extracted.c_str(), 0644), 0);
          ASSERT_EQ(::setxattr(extracted.c_str(), "user.Zone.Identifier", mark.data(), mark.size(), 0),
                    0);
        }
        const std::string victim_before =
            place.mode != 0 ? stamp_of(destination / "victim.txt") : "";

        AccountScript teammate(kTeammate, std::to_string(kTeam), kPoller, {home.string()},
                               work_ / "polls", "teammate");
        AccountScript outsider(kOutsider, "", kPoller, {home.string()}, work_ / "polls", "outsider");
        const ProgramResult result = run_as_nobody(
            program_,
            {{"archive.extract", "--archive", extracted.string(), "--destination",
              destination.string(), "--conflict-policy", "overwrite"},
             {"APPDATA=" + appdata_.string(), "HOME=" + work_.str()},
             appdata_,
             {}},
            Membership{std::to_string(kTeam), umask});
        EXPECT_EQ(teammate.stop(), "");
        EXPECT_EQ(outsider.stop(), "");

        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_TRUE(fs::exists(destination / ("f" + std::to_string(kFilesPerArchive - 1) + ".txt")));
        EXPECT_FALSE(fs::exists(destination / "planted.txt"));
        if (place.mode != 0) {
          EXPECT_EQ(stamp_of(destination / "victim.txt"), victim_before);
        }
        EXPECT_EQ(first_not_owned_by(destination, kNobodyId), "");
        EXPECT_EQ(private_folders_under(home), std::vector<std::string>{});
      }
    }
  }
}

// In a team folder without the sticky bit (2775, the user's, of the team's group) a teammate may
// rename any name, the private folder's included. While a "./"-first tar of 2,000 files extracts
// under overwrite into the sticky team folder T there, which holds the user's victim.txt, the
// teammate renames the private folder away, writes their victim.txt into the user's folder olddir
// beside T, makes a folder of theirs under the private folder's name and moves olddir into it as
// `items`, once the engine has ended and before the commit (the program is held still meanwhile,
// from when the engine had written half the files); the same through an .arc, which unar
// extracts. The run fails (the tar as an unsafe destination), victim.txt keeps its content and
// owner, nothing comes into T, and the user's folder they moved keeps what it held.
TEST_F(PrivateFolderTest, ATeammateWhoSwapsThePrivateFolderGetsNothingIn) {
  if (const std::string why = engine_hold_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path archives = work_ / "swap-archives";
  const fs::path src = archives / "src";
  write_numbered_files(src, kSwapFiles);
  std::vector<fs::path> made{archives / "dot.tar"};
  ASSERT_TRUE(run_tool({"/usr/bin/tar", "--sort=name", "-cf", made[0].string(), "-C",
                        src.string(), "."},
                       archives));
  if (::access("/usr/bin/arc", X_OK) == 0) {
    made.push_back(archives / "files.arc");
    std::vector<std::string> command = {"/usr/bin/arc", "a", "../files.arc"};
    for (const std::string& name : swap_file_names()) command.push_back(name);
    ASSERT_TRUE(run_tool(command, src));
  }
  const fs::path appdata = work_ / "appdata-user";
  make_folder(appdata, kUser, 0700);

  for (const fs::path& archive : made) {
    SCOPED_TRACE(archive.filename().string());
    ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
    const fs::path shared = work_ / ("shared-" + archive.extension().string().substr(1));
    const fs::path destination = shared / "T";
    make_folder(shared, kUser, 0755);
    ASSERT_EQ(::chown(shared.c_str(), kUser, kTeam), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
    make_folder(destination, kUser, 0755);
    ASSERT_EQ(::chown(destination.c_str(), kUser, kTeam), 0);
    ASSERT_EQ(::chmod(destination.c_str(), 03775), 0);
    make_file(destination / "victim.txt", "USER DATA\n", kUser, 0664);
    make_folder(shared / "olddir", kUser, 0755);
    ASSERT_EQ(::chown((shared / "olddir").c_str(), kUser, kTeam), 0);
    ASSERT_EQ(::chmod((shared / "olddir").c_str(), 02775), 0);
    make_file(shared / "olddir" / "own.txt", "mine\n", kUser, 0664);
    const std::string victim_before = stamp_of(destination / "victim.txt");

    const std::string held_at = swap_held_at();
    EngineHold hold({archive.extension() == ".arc" ? "unar" : "7zz", kUser, shared,
                     "/items/" + held_at});
    ASSERT_EQ(hold.failure(), "");
    ProgramResult result;
    std::thread runner([&] {
      result = run_as_nobody(program_,
                             {{"archive.extract", "--archive", archive.string(), "--destination",
                               destination.string(), "--conflict-policy", "overwrite"},
                              {"APPDATA=" + appdata.string(), "HOME=" + work_.str()},
                              work_.path(),
                              {}},
                             Membership{std::to_string(kTeam), 002, kUser});
      hold.end();
    });
    const pid_t engine = hold.wait_held();
    const pid_t program = engine != 0 ? parent_of(engine) : 0;
    const std::string name = private_folder_holding(shared, held_at);
    const std::string held = engine == 0   ? "(the engine was never held at " + held_at + ")"
                             : name.empty() ? "(no private folder holds " + held_at + ")"
                                            : stop_once_the_engines_ended(program, hold);
    const std::string swapped = held.empty() ? swap_as_teammate(shared, name) : held;
    hold.release();
    if (program != 0) ::kill(program, SIGCONT);
    runner.join();
    ASSERT_EQ(swapped, "") << result.out << result.err;

    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    // What failed comes first: on 7zz's road an unsafe destination, on unar's a commit that could
    // not be made safely; never an archive that cannot be read. Then the run's own folder, emptied,
    // is named where the teammate put it; what stands under its name now is the teammate's, and is
    // never named.
    const bool unar = archive.extension() == ".arc";
    const std::string named_away = "Orvanta: 削除できなかった項目が残っています\n  " +
                                   (shared / "away").string() + "\n";
    EXPECT_EQ(result.err,
              "archive.extract: failed\n" +
                  std::string(unar ? "Orvanta: 解凍結果を安全に確定できませんでした [QV:ERR_INTERNAL]"
                                   : "Orvanta: 解凍先を安全に決められませんでした [QV:ERR_DEST_UNSAFE]") +
                  "\n" + named_away)
        << result.out;
    const std::string code = unar ? "archive.commit_failed" : "archive.destination_unsafe";
    EXPECT_NE(last_receipt(appdata).find(R"("code":")" + code + '"'), std::string::npos)
        << last_receipt(appdata);
    EXPECT_EQ(names_in(shared / "away"), std::vector<std::string>{});
    EXPECT_EQ(stamp_of(destination / "victim.txt"), victim_before);
    EXPECT_EQ(names_in(destination), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(first_not_owned_by(destination, kUser), "");
    EXPECT_EQ(read_file(shared / name / "items" / "own.txt"), "mine\n");
    EXPECT_EQ(read_file(shared / name / "items" / "victim.txt"), "PLANTED\n");
  }
}

// ----- A teammate who swaps the private folder of a test ---------------------------------------

constexpr uid_t kTestSwapper = 4323;  // a member of kTeam

// What the teammate does to the private folder of an `archive.test`, and when.
enum class TestSwap {
  kNone,
  // Renamed away before unar writes: unar makes the folders it writes into again under the name,
  // and ends well.
  kRenamedAtStart,
  // Renamed away while unar holds a file in it open, and a folder of theirs with its own `items`
  // made under the name: unar fails on that file.
  kReplacedMidFile,
};

// In a team folder without the sticky bit (2775, the user's), `archive.test` of an .arc lets
// unar extract into a private folder beside the archive. A teammate who renames that folder away
// while unar runs (unar held still meanwhile) makes the run fail as an unsafe destination, whether
// unar then ends well (the folder renamed before it wrote) or fails (a folder of the teammate's put
// under the name while unar held a file open): the sound archive never reads as damaged, nor as
// tested. A damaged .arc there still reads as damaged, and leaves no private folder.
TEST_F(PrivateFolderTest, ATeammateWhoSwapsTheFolderOfATestDoesNotMakeTheArchiveDamaged) {
  if (::access("/usr/bin/arc", X_OK) != 0) GTEST_SKIP() << "arc is missing";
  if (const std::string why = engine_hold_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr char kUnsafe[] = "Orvanta: 解凍先を安全に決められませんでした [QV:ERR_DEST_UNSAFE]";
  constexpr char kDamaged[] = "Orvanta: 圧縮ファイルが壊れています [QV:ERR_ARCHIVE_DAMAGED]";
  const fs::path archives = work_ / "test-archives";
  const fs::path src = archives / "src";
  write_numbered_files(src, kSwapFiles);
  ASSERT_TRUE(run_tool({"/bin/sh", "-c", "/usr/bin/arc a ../files.arc f*.txt >/dev/null"}, src));
  // Bytes of the compressed data flipped: the CRC no longer matches.
  std::string bytes = read_file(archives / "files.arc");
  for (size_t i = 40; i < bytes.size() - 4; i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  write_file(archives / "bad.arc", bytes);
  const fs::path appdata = work_ / "appdata-test";
  make_folder(appdata, kUser, 0700);

  const struct {
    const char* label;
    const char* archive;
    TestSwap swap;
    const char* message;
  } cases[] = {
      {"renamed at the start", "files.arc", TestSwap::kRenamedAtStart, kUnsafe},
      {"replaced while a file is written", "files.arc", TestSwap::kReplacedMidFile, kUnsafe},
      {"damaged", "bad.arc", TestSwap::kNone, kDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path shared = work_ / ("tested-" + std::to_string(&c - cases));
    make_folder(shared, kUser, 0755);
    ASSERT_EQ(::chown(shared.c_str(), kUser, kTeam), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
    fs::copy_file(archives / c.archive, shared / c.archive);
    ASSERT_EQ(::chmod((shared / c.archive).c_str(), 0644), 0);

    // unar is held at its opening of the archive, before it has written anything, or at its
    // opening of a file it writes in the private folder.
    std::optional<EngineHold> hold;
    if (c.swap != TestSwap::kNone) {
      hold.emplace(HoldPoint{"unar", kUser, shared,
                             c.swap == TestSwap::kRenamedAtStart ? "/" + std::string(c.archive)
                                                                 : "/items/" + swap_held_at()});
      ASSERT_EQ(hold->failure(), "");
    }
    ProgramResult result;
    std::thread runner([&] {
      result = run_as_nobody(program_,
                             {{"archive.test", "--archive", (shared / c.archive).string()},
                              {"APPDATA=" + appdata.string(), "HOME=" + work_.str()},
                              work_.path(),
                              {}},
                             Membership{std::to_string(kTeam), 002, kUser});
      if (hold) hold->end();
    });
    std::string swapped;
    if (hold) {
      const pid_t unar = hold->wait_held();
      std::string name;
      for (const std::string& found : names_in(shared)) {
        if (found.starts_with(".orvanta-staging-")) name = found;
      }
      if (unar == 0) {
        swapped = "(unar was never held)";
      } else if (name.empty()) {
        swapped = "(no private folder)";
      } else {
        swapped = as_teammate(kTestSwapper, [&] {
          const fs::path area = shared / name;
          if (::rename(area.c_str(), (shared / "away").c_str()) != 0) return 2;
          if (c.swap == TestSwap::kRenamedAtStart) return 0;
          if (::mkdir(area.c_str(), 0775) != 0) return 3;
          return ::mkdir((area / "items").c_str(), 0775) == 0 ? 0 : 4;
        });
      }
      hold->release();
    }
    runner.join();
    ASSERT_EQ(swapped, "") << result.out << result.err;

    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(c.message), std::string::npos)
        << result.out << result.err;
    if (c.swap == TestSwap::kNone) {
      EXPECT_EQ(names_in(shared), std::vector<std::string>{c.archive});
    }
  }
}

// ----- Items lost between the engine and the commit ---------------------------------------------

// Files of the archive whose items go missing: all that 7zz prints for them (some 45 bytes of item
// and progress lines a file) fits in the pipe that the held program no longer reads, so 7zz ends.
constexpr int kLostArchiveFiles = 800;
constexpr int kLost = kLostArchiveFiles / 10;

// What one run of the built program did, held between the end of 7zz and the commit while root
// did something to its private folder.
struct HeldRun {
  std::string not_held;  // why it was not held so; empty when it was
  ProgramResult result;
};

// One run of the built program as the user, with its arguments, into a folder of `shared`, whose
// 7zz is held at its opening of `held_at` below "items".
struct HeldRequest {
  std::vector<std::string> args;
  fs::path shared;
  std::string held_at;
  fs::path appdata;
  fs::path home;
  mode_t umask = 002;
};

// 7zz is held at its opening of the chosen file, the program then held while 7zz goes on to its
// end, and `meanwhile` is given the private folder. The program reads 7zz's output to its end and
// waits for it before anything else, so held from before that end it has not begun its commit.
template <typename Meanwhile>
HeldRun run_held_before_the_commit(const fs::path& program_copy, const HeldRequest& request,
                                   Meanwhile meanwhile) {
  HeldRun run;
  EngineHold hold({"7zz", kUser, request.shared, "/items/" + request.held_at});
  if (!hold.failure().empty()) {
    run.not_held = "(no hold: " + hold.failure() + ")";
    return run;
  }
  std::thread runner([&] {
    run.result = run_as_nobody(program_copy,
                               {request.args,
                                {"APPDATA=" + request.appdata.string(),
                                 "HOME=" + request.home.string()},
                                request.home,
                                {}},
                               Membership{std::to_string(kTeam), request.umask, kUser});
    hold.end();
  });
  const pid_t engine = hold.wait_held();
  const pid_t program = engine != 0 ? parent_of(engine) : 0;
  const std::string name = private_folder_holding(request.shared, request.held_at);
  run.not_held = engine == 0     ? "(7zz was never held at " + request.held_at + ")"
                 : name.empty() ? "(no private folder holds " + request.held_at + ")"
                                : stop_once_the_engines_ended(program, hold);
  if (run.not_held.empty()) meanwhile(request.shared / name);
  hold.release();
  if (program != 0) ::kill(program, SIGCONT);
  runner.join();
  return run;
}

// Items that leave the private folder between the engine and the commit, as they do when a
// teammate swaps the folder for a decoy of links while 7zz writes and swaps it back: here root
// removes a tenth of them once 7zz has ended, with the program held still. The commit brings in
// the rest, and the run fails its entry check (exit 1) instead of reporting success: into an
// existing team folder under overwrite, where the user's files under the lost names stay as they
// were, and into a new folder, which 7zz fills inside the private folder at a umask of 000 too.
TEST_F(PrivateFolderTest, ItemsLostBeforeTheCommitFailTheEntryCheck) {
  if (const std::string why = engine_hold_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path archives = work_ / "lost-archives";
  const fs::path src = archives / "src";
  write_numbered_files(src, kLostArchiveFiles);
  const fs::path archive = archives / "dot.tar";
  ASSERT_TRUE(
      run_tool({"/usr/bin/tar", "-cf", archive.string(), "-C", src.string(), "."}, archives));
  ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
  const fs::path appdata = work_ / "appdata-lost";
  make_folder(appdata, kUser, 0700);

  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "an existing folder" : "a new folder");
    const fs::path shared = work_ / (existing ? "lost-existing" : "lost-new");
    make_folder(shared, kUser, 0755);
    ASSERT_EQ(::chown(shared.c_str(), kUser, kTeam), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
    if (existing) {
      make_folder(shared / "T", kUser, 02775);
      for (int i = 0; i < kLost; ++i) {
        make_file(shared / "T" / ("f" + std::to_string(i) + ".txt"), "USER DATA\n", kUser, 0664);
      }
    }
    const fs::path destination = shared / "T";
    size_t staged = 0;
    int removed = 0;
    const HeldRun run = run_held_before_the_commit(
        program_,
        {{"--json", "archive.extract", "--archive", archive.string(), "--destination",
          destination.string(), "--conflict-policy", "overwrite"},
         shared, "f0.txt", appdata, work_.path(), static_cast<mode_t>(existing ? 002 : 000)},
        [&](const fs::path& area) {
          staged = names_in(area / "items").size();
          for (int i = 0; i < kLost; ++i) {
            removed += ::unlink((area / "items" / ("f" + std::to_string(i) + ".txt")).c_str()) == 0;
          }
        });
    ASSERT_EQ(run.not_held, "") << run.result.out << run.result.err;
    ASSERT_EQ(staged, static_cast<size_t>(kLostArchiveFiles));
    ASSERT_EQ(removed, kLost);

    const ProgramResult& result = run.result;
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    for (const char* text :
         {R"("result":"failed")", R"("code":"runtime.verification_failed")",
          R"({"code":"archive.extract.entry_count_matches","status":"failed")"}) {
      EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
    }
    // Only a commit item by item gives an account of each entry.
    EXPECT_EQ(result.out.find(R"({"code":"archive.extract.entry_outcomes_match","status":"passed")") !=
                  std::string::npos,
              existing)
        << result.out;
    EXPECT_EQ(names_in(destination).size(),
              static_cast<size_t>(existing ? kLostArchiveFiles : kLostArchiveFiles - kLost));
    EXPECT_EQ(fs::exists(destination / "f0.txt"), existing);
    if (existing) {
      EXPECT_EQ(read_file(destination / "f0.txt"), "USER DATA\n");
    }
    EXPECT_EQ(read_file(destination / ("f" + std::to_string(kLost) + ".txt")),
              "data " + std::to_string(kLost) + "\n");
    EXPECT_EQ(private_folders_under(shared), std::vector<std::string>{});
  }
}

// ----- What a run that fails tells, and what it holds against the listing ----------------------

// A private folder the run cannot remove, as root left an immutable file in it once 7zz had ended:
// into a new folder, which has come into place whole, and into an existing one, whose items were
// committed, the run fails saying which of the two befell it, with the folder's path on the next
// line, where the user reads what to clean up. Where 7zz itself failed (a tar cut short in its last
// file), the run says that first, then that the folder was left, and its path. And where the new
// folder came in without an item that root removed once 7zz had ended, the run still holds what
// came in against the listing: it fails its entry check, says so first, and the receipt keeps the
// checks.
TEST_F(PrivateFolderTest, APrivateFolderLeftBehindIsNamedAfterTheFailure) {
  if (const std::string why = engine_hold_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path archives = work_ / "left-archives";
  write_numbered_files(archives / "src", 3);
  const fs::path archive = archives / "three.tar";
  ASSERT_TRUE(run_tool({"/usr/bin/tar", "--sort=name", "-cf", archive.string(), "-C",
                        (archives / "src").string(), "."},
                       archives));
  // "./", then f0.txt, f1.txt and f2.txt, each a header and one block: cut within f2.txt's data.
  const fs::path cut = archives / "cut.tar";
  fs::copy_file(archive, cut);
  fs::resize_file(cut, 512 * 6 + 3);
  for (const fs::path& made : {archive, cut}) ASSERT_EQ(::chmod(made.c_str(), 0644), 0);
  const fs::path appdata = work_ / "appdata-left";
  make_folder(appdata, kUser, 0700);
  struct Case {
    const char* label;
    bool existing;
    bool whole;  // the archive 7zz extracts whole
    const char* lost;  // the item removed from the private folder once 7zz ended; nullptr: none
    const char* message;
  };
  const Case cases[] = {
      {"a new folder", false, true, nullptr,
       "Orvanta: 解凍したフォルダーは配置されましたが、作業用フォルダーを削除できませんでした "
       "[QV:ERR_INTERNAL]"},
      {"an existing folder", true, true, nullptr,
       "Orvanta: 削除できなかった項目が残っています [QV:ERR_INTERNAL]"},
      {"a tar 7zz refuses", false, false, nullptr,
       "Orvanta: 解凍に失敗しました [QV:ERR_ENGINE_FAILED]\n"
       "Orvanta: 削除できなかった項目が残っています"},
      {"a new folder that lost an item", false, true, "f1.txt",
       "Orvanta: 解凍結果を確認できませんでした [QV:ERR_ENGINE_FAILED]\n"
       "Orvanta: 削除できなかった項目が残っています"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path shared =
        work_ / (std::string("left-") +
                 (c.existing ? "existing" : c.lost ? "lost" : c.whole ? "new" : "cut"));
    make_folder(shared, kUser, 0755);
    const fs::path destination = shared / "T";
    if (c.existing) make_folder(destination, kUser, 0755);
    fs::path stuck;
    bool immutable = false;
    const HeldRun run = run_held_before_the_commit(
        program_,
        {{"archive.extract", "--archive", (c.whole ? archive : cut).string(), "--destination",
          destination.string()},
         shared, "f0.txt", appdata, work_.path()},
        [&](const fs::path& area) {
          if (c.lost != nullptr) ASSERT_EQ(::unlink((area / "items" / c.lost).c_str()), 0);
          stuck = area / "stuck";
          write_file(stuck, "");
          immutable = run_tool({"/usr/bin/chattr", "+i", stuck.string()}, area);
        });
    ASSERT_EQ(run.not_held, "") << run.result.out << run.result.err;
    if (!immutable) GTEST_SKIP() << "chattr +i is refused here";

    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_EQ(run.result.err, "archive.extract: failed\n" + std::string(c.message) + "\n  " +
                                  stuck.parent_path().string() + "\n");
    // The receipt (the last in the log) keeps the run's failure and the checks that failed it.
    std::string receipt;
    std::istringstream log(read_file(appdata / "Orvanta" / "receipts" / "receipts-00001.jsonl"));
    for (std::string line; std::getline(log, line);) receipt = line;
    const std::string failed_check = R"({"code":"archive.extract.entry_count_matches",)"
                                     R"("requirement":"required","status":"failed"})";
    EXPECT_EQ(receipt.find(failed_check) != std::string::npos, c.lost != nullptr) << receipt;
    EXPECT_EQ(receipt.find(R"("code":"runtime.verification_failed")") != std::string::npos,
              c.lost != nullptr)
        << receipt;
    if (c.whole) {
      for (int i = 0; i < 3; ++i) {
        const std::string file = "f" + std::to_string(i) + ".txt";
        if (c.lost != nullptr && file == c.lost) {
          EXPECT_FALSE(fs::exists(destination / file));
          continue;
        }
        EXPECT_EQ(read_file(destination / file), "data " + std::to_string(i) + "\n") << file;
      }
    } else {
      EXPECT_FALSE(fs::exists(destination));
    }
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_TRUE(run_tool({"/usr/bin/chattr", "-i", stuck.string()}, shared));
  }
}

// SIGINT at its default action while the guard lives: a suite run from a background job inherits it
// ignored, and the program keeps ignored a signal it started with.
class DefaultInterrupt {
 public:
  DefaultInterrupt() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_);
  }
  ~DefaultInterrupt() { ::sigaction(SIGINT, &previous_, nullptr); }
  DefaultInterrupt(const DefaultInterrupt&) = delete;
  DefaultInterrupt& operator=(const DefaultInterrupt&) = delete;

 private:
  struct sigaction previous_ {};
};

// A private folder the run cannot remove (root leaves an immutable file in it while the engine is
// held), under failures that are not the archive's own. Ctrl+C on either engine's road cancels the
// run: it says so, names the folder left, and exits 2 as every cancelled run does, its receipt
// "failed" with the cancellation's code so that the folder left is recorded. `archive.test` of a
// sound .arc, whose private folder lies beside it, says that its temporary data could not be
// removed, never that the archive cannot be read.
TEST_F(PrivateFolderTest, AFolderLeftByACancelOrATestReadsAsWhatFailed) {
  if (::access("/usr/bin/arc", X_OK) != 0) GTEST_SKIP() << "arc is missing";
  if (const std::string why = engine_hold_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path archives = work_ / "stuck-archives";
  const fs::path src = archives / "src";
  write_numbered_files(src, kSwapFiles);
  ASSERT_TRUE(run_tool({"/usr/bin/tar", "--sort=name", "-cf", (archives / "files.tar").string(),
                        "-C", src.string(), "."},
                       archives));
  ASSERT_TRUE(run_tool({"/bin/sh", "-c", "/usr/bin/arc a ../files.arc f*.txt >/dev/null"}, src));
  const fs::path appdata = work_ / "appdata-stuck";
  make_folder(appdata, kUser, 0700);
  const DefaultInterrupt interrupt;
  constexpr char kCancelled[] = "Orvanta: 処理をキャンセルしました [QV:ERR_CANCELLED]";
  struct Case {
    const char* action;
    const char* archive;
    const char* engine;
    bool interrupted;  // Ctrl+C while the engine is held; else the run goes on to its end
    int exit_code;
    const char* message;
    const char* code;
  };
  const Case cases[] = {
      {"archive.extract", "files.tar", "7zz", true, 2, kCancelled, "archive.execution_cancelled"},
      {"archive.extract", "files.arc", "unar", true, 2, kCancelled, "archive.execution_cancelled"},
      {"archive.test", "files.arc", "unar", false, 1,
       "Orvanta: 一時データを安全に削除できませんでした [QV:ERR_INTERNAL]",
       "archive.temp_cleanup_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " of " + c.archive);
    const fs::path shared = work_ / ("stuck-" + std::to_string(&c - cases));
    make_folder(shared, kUser, 0755);
    fs::copy_file(archives / c.archive, shared / c.archive);
    ASSERT_EQ(::chmod((shared / c.archive).c_str(), 0644), 0);
    std::vector<std::string> args{c.action, "--archive", (shared / c.archive).string()};
    if (std::string_view(c.action) == "archive.extract") {
      args.insert(args.end(), {"--destination", (shared / "T").string()});
    }

    EngineHold hold({c.engine, kUser, shared, "/items/" + swap_held_at()});
    ASSERT_EQ(hold.failure(), "");
    ProgramResult result;
    std::thread runner([&] {
      result = run_as_nobody(program_,
                             {args, {"APPDATA=" + appdata.string(), "HOME=" + work_.str()},
                              work_.path(), {}},
                             Membership{std::to_string(kTeam), 022, kUser});
      hold.end();
    });
    const pid_t engine = hold.wait_held();
    const std::string name = engine != 0 ? private_folder_holding(shared, swap_held_at()) : "";
    std::string held = engine == 0 ? "(the engine was never held)"
                       : name.empty() ? "(no private folder holds the held file)"
                                      : "";
    const fs::path stuck = shared / name / "stuck";
    bool immutable = false;
    if (held.empty()) {
      write_file(stuck, "");
      immutable = run_tool({"/usr/bin/chattr", "+i", stuck.string()}, shared);
      // The cancellation ends the engine, still held, before the run goes on.
      if (c.interrupted && (::kill(parent_of(engine), SIGINT) != 0 ||
                            !engine_ended_or_listing(engine))) {
        held = "(the engine did not end on Ctrl+C)";
      }
    }
    hold.release();
    runner.join();
    ASSERT_EQ(held, "") << result.out << result.err;
    if (!immutable) GTEST_SKIP() << "chattr +i is refused here";

    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    const std::string left = c.interrupted ? "Orvanta: 削除できなかった項目が残っています\n  " +
                                                 (shared / name).string() + "\n"
                                           : "";
    EXPECT_EQ(result.err, std::string(c.action) + ": failed\n" + c.message + "\n" + left);
    const std::string receipt = last_receipt(appdata);
    EXPECT_NE(receipt.find(R"("result":"failed")"), std::string::npos) << receipt;
    EXPECT_NE(receipt.find(R"("code":")" + std::string(c.code) + '"'), std::string::npos)
        << receipt;
    EXPECT_FALSE(fs::exists(shared / "T"));
    EXPECT_TRUE(run_tool({"/usr/bin/chattr", "-i", stuck.string()}, shared));
  }
}

// An item lost between 7zz and the new folder's coming into place (root removes it once 7zz has
// ended), whatever its name: a macOS "Icon\r", names holding a TAB, ESC or 0x01, one Windows
// forbids, a file the tar names twice (given again after its folder, which GNU tar stores as a hard
// link to itself), one that became a link and was appended again. Each loss fails the run's entry
// check; the run that lost nothing passes it, although the tar lists "t/a_b", "t/Icon\r", "t/n_2"
// and "t/l_k" twice, which land once. The check's limit: one of a file and a folder the listing
// shows alike (a file "a_b" beside a folder "a\nb", two names a byte that is not UTF-8 tells
// apart) is not missed while the other stands, since a tar also lists one name again as another
// kind (a folder that became a file). A selection of one of two folders the listing shows alike
// ("docs/a_b" beside "docs/a\nb") lands what a bare `7zz x` lands, and succeeds.
TEST_F(PrivateFolderTest, AnyNameLostBeforeTheNewFolderComesInFailsTheEntryCheck) {
  if (const std::string why = engine_hold_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path archives = work_ / "names-archives";
  const fs::path src = archives / "src";
  fs::create_directories(src / "t");
  write_file(src / "f0.txt", "held\n");
  for (const char* name :
       {"Icon\r", "a\tb", "\x1b" "x", "\x01" "y", "a:b", "a_b", "x\xfe", "n_2", "l_k"}) {
    write_file(src / "t" / name, "t\n");
  }
  for (const char* name : {"a\nb", "x\xff"}) fs::create_directory(src / "t" / name);
  fs::create_directories(src / "docs" / "a\nb");
  fs::create_directories(src / "docs" / "a_b");
  write_file(src / "docs" / "a\nb" / "y", "y\n");
  write_file(src / "docs" / "a_b" / "x", "x\n");
  const fs::path archive = archives / "names.tar";
  ASSERT_TRUE(run_tool({"/usr/bin/tar", "--sort=name", "-cf", archive.string(), "-C", src.string(),
                        "docs", "f0.txt", "t", "t/Icon\r", "t/n_2"},
                       archives));
  ASSERT_TRUE(run_tool({"/usr/bin/tar", "-rf", archive.string(), "-C", src.string(), "t/a_b"},
                       archives));
  fs::remove(src / "t" / "l_k");
  fs::create_symlink("n_2", src / "t" / "l_k");
  ASSERT_TRUE(run_tool({"/usr/bin/tar", "-rf", archive.string(), "-C", src.string(), "t/l_k"},
                       archives));
  ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
  const fs::path appdata = work_ / "appdata-names";
  make_folder(appdata, kUser, 0700);

  struct Case {
    const char* label;
    const char* lost;  // below "t"; nullptr: nothing
    bool seen = true;  // whether the check sees the loss
  };
  const Case cases[] = {{"nothing lost", nullptr},
                        {"Icon\\r", "Icon\r"},
                        {"a TAB", "a\tb"},
                        {"ESC", "\x1b" "x"},
                        {"0x01", "\x01" "y"},
                        {"a name Windows forbids", "a:b"},
                        {"the folder a\\nb beside the file a_b", "a\nb", false},
                        {"the file a_b beside the folder a\\nb", "a_b", false},
                        {"the folder x\\xff beside the file x\\xfe", "x\xff", false},
                        {"a file named twice", "n_2"},
                        {"a file become a link", "l_k"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path shared = work_ / ("names-" + std::to_string(&c - cases));
    make_folder(shared, kUser, 0755);
    int removed = 0;
    const HeldRun run = run_held_before_the_commit(
        program_,
        {{"--json", "archive.extract", "--archive", archive.string(), "--destination",
          (shared / "new").string()},
         shared, "f0.txt", appdata, work_.path()},
        [&](const fs::path& area) {
          if (c.lost == nullptr) return;
          const fs::path lost = area / "items" / "t" / c.lost;
          removed = ::unlink(lost.c_str()) == 0 || ::rmdir(lost.c_str()) == 0;
        });
    ASSERT_EQ(run.not_held, "") << run.result.out << run.result.err;
    ASSERT_EQ(removed, c.lost != nullptr ? 1 : 0);
    const bool failed = c.lost != nullptr && c.seen;
    const std::string check = std::string(R"({"code":"archive.extract.entry_count_matches","status":")") +
                              (failed ? "failed" : "passed") + "\"";
    EXPECT_EQ(run.result.exit_code, failed ? 1 : 0) << run.result.out << run.result.err;
    EXPECT_NE(run.result.out.find(check), std::string::npos) << run.result.out;
  }

  const fs::path bare = work_ / "bare-twin";
  ASSERT_TRUE(run_tool({"/usr/bin/7zz", "x", "-spd", "-o" + bare.string(), "--", archive.string(),
                        "docs/a_b"},
                       archives));
  make_folder(work_ / "twin", kUser, 0755);
  const fs::path selected = work_ / "twin" / "new";
  const ProgramResult one = run_as_nobody(
      program_,
      {{"archive.extract_selected", "--archive", archive.string(), "--destination",
        selected.string(), "--entry", "docs/a_b"},
       {"APPDATA=" + appdata.string(), "HOME=" + work_.str()},
       work_.path(),
       {}},
      Membership{std::to_string(kTeam), 002, kUser});
  EXPECT_EQ(one.exit_code, 0) << one.out << one.err;
  EXPECT_EQ(tree_text(selected), tree_text(bare));
}

}  // namespace
}  // namespace orvanta::testing
