// A teammate who may rename what a run makes in a team folder (one without the sticky bit, or a
// sticky one the teammate owns) never leads the run's own steps anywhere else. The run, a child of
// the test as the user (uid 4321 in the team 4322), is held at one of its file-system calls after
// its engine has ended (the fault injector's hook stops it with SIGSTOP) while the teammate (uid
// 1234) acts, then goes on: at each call in turn the teammate puts a link to another folder of the
// user's, which the teammate may not enter, under the private folder's name; and just after a new
// folder's rename into place the teammate exchanges it with another folder of the user's. On every
// road (7zz into a new and into an existing folder, a marked archive, the native roads, unar)
// nothing outside the destination changes, nothing the run did not make is moved or removed, and a
// run that met the swap fails as an unsafe destination, or on unar's road as a commit that could
// not be made safely: never as an archive that cannot be read.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "codec_fixtures.h"
#include "core/user_messages.h"
#include "engine_hold.h"
#include "engines/engine_paths.h"
#include "engines/lsar_runner.h"
#include "engines/seven_zip_extract.h"
#include "orvan/archive_common.h"
#include "platform/fault_injection.h"
#include "team_folder_runs.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
namespace faults = platform::fault_injection;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using testing::become;
using testing::kTeam;
using testing::kTeammate;
using testing::kUser;
using testing::own;
using testing::snapshot;

// What the user reads of a run that met a swap, by the engine's road.
constexpr std::string_view kUnsafeShown =
    "Orvanta: 解凍先を安全に決められませんでした [QV:ERR_DEST_UNSAFE]";
constexpr std::string_view kCommitShown =
    "Orvanta: 解凍結果を安全に確定できませんでした [QV:ERR_INTERNAL]";

enum class Road { kNewFolder, kExisting, kMarked, kNative, kSingleStream, kUnar };

const char* road_name(Road road) {
  switch (road) {
    case Road::kNewFolder: return "7zz into a new folder";
    case Road::kExisting: return "7zz into an existing folder";
    case Road::kMarked: return "a marked archive into a new folder";
    case Road::kNative: return "the native road";
    case Road::kSingleStream: return "a single stream";
    case Road::kUnar: return "unar";
  }
  return "?";
}

// Runs `body` in a child as the teammate, and waits for it.
template <typename Body>
void as_teammate(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!become(kTeammate, kTeam)) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the teammate could not act";
}

// What a held run reports through its pipe: how it ended, and how many calls it made once its
// engine had ended.
struct RunReport {
  bool completed = false;
  AppErrorCode code = AppErrorCode::ERR_INTERNAL;
  std::string message;
  std::string shown;  // the failure's text as the user reads it, through the receipt's code
  uint64_t calls_after_engine = 0;
  // What a failed run says it brought in (the items of a new folder, or the committed entries),
  // and the items it names as left.
  uint64_t landed = 0;
  std::vector<std::string> residuals;
};

// Where a run is held. The calls a run makes while its engine runs depend on how fast the engine
// is, so the calls after the engine are counted from its end: the first call made once the engine
// has written the archive's last file and no child of the run is left (on the native road, which
// has no engine, the first call of all).
struct Hold {
  bool counting = true;        // only count, hold nowhere
  uint64_t after_engine = 0;   // hold at this call after the engine's end
  bool at_destination = false;  // hold at the first call once the destination stands
};

// The tracer, called before each call of the run.
struct Tracer {
  Hold hold;
  fs::path destination;
  std::string last_file;  // the archive's last file, as the engine writes it last
  bool engine_ended = false;
  bool held = false;
  uint64_t after = 0;  // calls since the engine's end
};
Tracer g_tracer;

// Whether the run's engine has ended: no child is left, or one has exited (the run reaps its
// engine once it has finished what it does with it).
bool engine_exited() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

// Whether the engine has written its last file into the private folder beside the destination.
bool engine_wrote_all(const Tracer& t) {
  DIR* dir = ::opendir(t.destination.parent_path().c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st {};
    found = found || (name.starts_with(".orvanta-staging-") &&
                      ::lstat((t.destination.parent_path() / name / "items" / t.last_file).c_str(),
                              &st) == 0);
  }
  ::closedir(dir);
  return found;
}

void trace_call() {
  Tracer& t = g_tracer;
  if (!t.engine_ended) t.engine_ended = engine_wrote_all(t) && engine_exited();
  if (t.engine_ended && !t.held) {
    struct stat st {};
    const bool stands = ::lstat(t.destination.c_str(), &st) == 0;
    if (!t.hold.counting &&
        (t.hold.at_destination ? stands : t.after == t.hold.after_engine)) {
      t.held = true;
      ::raise(SIGSTOP);
    }
    ++t.after;
  }
  faults::arm_hook(0, &trace_call);
}

// One team folder with the run's archives, the user's other folders and the destination.
class PrivateFolderSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as the user and the teammate";
    if (::access("/usr/bin/arc", X_OK) != 0) GTEST_SKIP() << "arc is missing";
    auto seven_zip = engine_path_7z();
    ASSERT_TRUE(seven_zip);
    seven_zip_ = *seven_zip;
    root_ = fs::canonical(temp_.path());
    own(root_, 0, 0, 0755);
    testing::make_run_archives(root_, root_ / "archives");
  }

  // The user's home with a folder the teammate may not enter (a file of the user's own group, a
  // setuid program, a group-writable file), and a team folder holding the user's project; sticky
  // and the teammate's, or the team's without the sticky bit.
  void make_places(const fs::path& base, bool sticky_of_teammate) {
    fs::create_directories(base);
    own(base, 0, 0, 0755);
    const fs::path home = base / "home";
    const fs::path items = home / "proj" / "items";
    fs::create_directories(items / "d1");
    write_file(items / "key.txt", "the user's key\n");
    write_file(items / "run.sh", "#!/bin/sh\n");
    write_file(items / "d1" / "key.txt", "another key\n");
    write_file(items / "shared.txt", "writable by the user's group\n");
    own(home, kUser, kUser, 0755);
    own(home / "proj", kUser, kUser, 0750);
    own(items, kUser, kUser, 0750);
    own(items / "d1", kUser, kUser, 0750);
    own(items / "key.txt", kUser, kUser, 0640);
    own(items / "d1" / "key.txt", kUser, kUser, 0640);
    own(items / "run.sh", kUser, kUser, 04755);
    own(items / "shared.txt", kUser, kUser, 0660);
    const fs::path shared = base / "shared";
    fs::create_directory(shared);
    own(shared, sticky_of_teammate ? kTeammate : 0, kTeam, sticky_of_teammate ? 03775 : 02775);
    fs::create_directories(shared / "project" / "docs");
    write_file(shared / "project" / "docs" / "plan.txt", "the user's plan\n");
    own(shared / "project", kUser, kTeam, 02755);
    own(shared / "project" / "docs", kUser, kTeam, 02755);
    own(shared / "project" / "docs" / "plan.txt", kUser, kTeam, 0644);
  }

  std::string archive_of(Road road) const {
    const fs::path archives = root_ / "archives";
    if (road == Road::kNative) return (archives / "t.tar.gz").string();
    if (road == Road::kSingleStream) return (archives / "t.txt.lz4").string();
    if (road == Road::kUnar) return (archives / "t.arc").string();
    return (archives / "t.tar").string();
  }

  // What the destination holds once the archive of `road` is in it, as the run made it.
  std::map<std::string, std::string> expected_tree(Road road, const fs::path& base, mode_t umask) {
    make_places(base, false);
    const RunReport report = run_held(road, base, Hold{}, umask, nullptr);
    EXPECT_TRUE(report.completed) << report.message;
    std::map<std::string, std::string> tree = snapshot(base / "shared" / "out");
    tree.erase("");
    tree.erase("old.txt");
    return tree;
  }

  // The run as the user at `umask`, in a child of its own, held where `hold` says while `act` acts;
  // of `archive` where given, else of the road's own.
  RunReport run_held(Road road, const fs::path& base, Hold hold, mode_t umask,
                     void (*act)(const fs::path& base), const std::string& archive = {}) {
    const fs::path destination = base / "shared" / "out";
    if (road == Road::kExisting) {
      fs::create_directory(destination);
      write_file(destination / "old.txt", "kept\n");
      own(destination, kUser, kTeam, 02775);
      own(destination / "old.txt", kUser, kTeam, 0664);
    }
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      if (!become(kUser, kUser)) ::_exit(2);
      ::umask(umask);
      g_tracer = Tracer{hold, destination, road == Road::kUnar ? "a.txt" : "d/b.txt",
                        road == Road::kNative || road == Road::kSingleStream, false, 0};
      faults::arm_hook(0, &trace_call);
      RunReport report;
      std::optional<ZoneIdentifierContent> zone;
      if (road == Road::kMarked) zone = ZoneIdentifierContent{"[ZoneTransfer]\r\nZoneId=3\r\n", 3};
      const ExtractOutcome outcome = engine_extract({.seven_zip = seven_zip_,
                                                     .archive = archive.empty() ? archive_of(road)
                                                                                : archive,
                                                     .destination = destination.string(),
                                                     .policy = ExtractionConflictPolicy::kOverwrite,
                                                     .password = std::nullopt,
                                                     .encoding = std::nullopt,
                                                     .progress = {},
                                                     .zone = zone});
      faults::disarm();
      report.calls_after_engine = g_tracer.after;
      report.completed = std::holds_alternative<ExtractCompleted>(outcome);
      std::string left;
      if (const auto* failed = std::get_if<ExtractFailed>(&outcome)) {
        report.code = failed->failure.code;
        report.message = failed->failure.message();
        report.shown =
            user_message_for_failure(failure_from_app_failure(failed->failure, kExtractFailedCode));
        report.landed = failed->landed_in_place +
                        (failed->commit_details ? failed->commit_details->entries.size() : 0);
        for (const ResidualItem& item : failed->residual_items) {
          left += (item.still_owned ? "ours " : "not ours ") + item.path.string() + "\n";
        }
      }
      const std::string line = std::to_string(report.completed) + " " +
                               std::to_string(static_cast<int>(report.code)) + " " +
                               std::to_string(report.calls_after_engine) + " " +
                               std::to_string(report.landed) + " " + report.message + "\n" +
                               report.shown + "\n" + left;
      (void)!::write(pipe_fds[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    if (WIFSTOPPED(status)) {
      if (act != nullptr) act(base);
      ::kill(pid, SIGCONT);
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(pipe_fds[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    RunReport report;
    std::istringstream in(text);
    int completed = 0;
    int code = 0;
    in >> completed >> code >> report.calls_after_engine >> report.landed;
    std::getline(in >> std::ws, report.message);
    std::getline(in, report.shown);
    for (std::string left; std::getline(in, left);) report.residuals.push_back(left);
    report.completed = completed != 0;
    report.code = static_cast<AppErrorCode>(code);
    return report;
  }

  TempDir temp_;
  fs::path root_;
  std::string seven_zip_;
};

// The teammate's swap: the private folder renamed away, and a link to the user's folder that the
// teammate may not enter put under its name. False when there is no private folder to swap.
bool g_swapped = false;
void swap_for_link(const fs::path& base) {
  g_swapped = false;
  const fs::path shared = base / "shared";
  for (const auto& entry : fs::directory_iterator(shared)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".orvanta-")) continue;
    as_teammate([&] {
      return ::rename((shared / name).c_str(), (shared / ".stolen").c_str()) == 0 &&
             ::symlink((base / "home" / "proj").c_str(), (shared / name).c_str()) == 0;
    });
    g_swapped = true;
    return;
  }
}

// The teammate's exchange of the new folder with the user's project, in one step.
void exchange_with_project(const fs::path& base) {
  const fs::path shared = base / "shared";
  as_teammate([&] {
    return ::renameat2(AT_FDCWD, (shared / "out").c_str(), AT_FDCWD,
                       (shared / "project").c_str(), RENAME_EXCHANGE) == 0;
  });
  g_swapped = true;
}

// One road, at one umask.
struct SwapCase {
  Road road;
  mode_t umask;
};

class PrivateFolderSwapOnEachRoad : public PrivateFolderSwap,
                                    public ::testing::WithParamInterface<SwapCase> {};

TEST_P(PrivateFolderSwapOnEachRoad, NoStepAfterTheEngineFollowsASwappedPrivateFolder) {
  const SwapCase c = GetParam();
  const fs::path base = root_ / "swap";
  const auto expected = expected_tree(c.road, base / "reference", c.umask);
  make_places(base / "count", false);
  const RunReport counted = run_held(c.road, base / "count", Hold{}, c.umask, nullptr);
  ASSERT_TRUE(counted.completed) << counted.message;
  ASSERT_GT(counted.calls_after_engine, 0u);
  for (uint64_t at = 0; at < counted.calls_after_engine; ++at) {
    SCOPED_TRACE("held at call " + std::to_string(at) + " of " +
                 std::to_string(counted.calls_after_engine) + " after the engine");
    const fs::path run = base / std::to_string(at);
    make_places(run, false);
    const auto proj = snapshot(run / "home" / "proj");
    const auto project = snapshot(run / "shared" / "project");
    g_swapped = false;
    const RunReport report = run_held(c.road, run, Hold{false, at, false}, c.umask, &swap_for_link);

    EXPECT_EQ(snapshot(run / "home" / "proj"), proj);
    EXPECT_EQ(snapshot(run / "shared" / "project"), project);
    if (!g_swapped) continue;
    // The teammate's link stays where the teammate put it.
    bool link_found = false;
    for (const auto& entry : fs::directory_iterator(run / "shared")) {
      link_found = link_found || (entry.path().filename().string().starts_with(".orvanta-") &&
                                  fs::is_symlink(entry.symlink_status()));
    }
    EXPECT_TRUE(link_found);
    // What the run names as its own left is its folder, emptied where the teammate put it; never
    // the teammate's link under its name.
    for (const std::string& left : report.residuals) {
      if (left.starts_with("ours ")) {
        EXPECT_EQ(left, "ours " + (run / "shared" / ".stolen").string());
      }
    }
    // The swap fails the run: as an unsafe destination, or on unar's road, which names every
    // failed commit alike, as a commit that could not be made safely.
    EXPECT_FALSE(report.completed);
    EXPECT_TRUE(report.shown == kUnsafeShown ||
                (c.road == Road::kUnar && report.shown == kCommitShown))
        << report.shown << "\n" << report.message;
    // The destination holds what it held, or the archive's items as the run made them.
    auto tree = snapshot(run / "shared" / "out");
    tree.erase("");
    tree.erase("old.txt");
    EXPECT_TRUE(tree.empty() || tree == expected) << ::testing::PrintToString(tree);
  }
}

std::string road_test_name(const ::testing::TestParamInfo<SwapCase>& info) {
  static constexpr const char* kNames[] = {"NewFolder", "Existing",     "Marked",
                                           "Native",    "SingleStream", "Unar"};
  return kNames[static_cast<int>(info.param.road)];
}

INSTANTIATE_TEST_SUITE_P(Roads, PrivateFolderSwapOnEachRoad,
                         ::testing::Values(SwapCase{Road::kNewFolder, 002},
                                           SwapCase{Road::kExisting, 022},
                                           SwapCase{Road::kMarked, 002},
                                           SwapCase{Road::kNative, 022},
                                           SwapCase{Road::kSingleStream, 002},
                                           SwapCase{Road::kUnar, 002}),
                         road_test_name);

// The teammate exchanges a new folder with the user's project right after its rename into place
// (7zz's new folder, a marked archive's and unar's, both staged): nothing moves back, the run names
// where the new folder stands now, and fails as the swap of its private folder does.
TEST_F(PrivateFolderSwap, ANewFolderExchangedRightAfterItsRenameMovesNothingOfTheUsers) {
  struct Case {
    Road road;
    bool sticky_of_teammate;
    mode_t umask;
  };
  const Case cases[] = {{Road::kNewFolder, false, 002},
                        {Road::kNewFolder, true, 022},
                        {Road::kMarked, false, 022},
                        {Road::kMarked, true, 002},
                        {Road::kUnar, false, 002}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(road_name(c.road)) +
                 (c.sticky_of_teammate ? ", a sticky folder of the teammate's" : ", a 2775 folder"));
    const fs::path base = root_ / ("exchange-" + std::to_string(static_cast<int>(c.road)) +
                                   (c.sticky_of_teammate ? "-sticky" : "-team"));
    const auto expected = expected_tree(c.road, base / "reference", c.umask);
    const fs::path run = base / "held";
    make_places(run, c.sticky_of_teammate);
    const auto project = snapshot(run / "shared" / "project");
    g_swapped = false;
    const RunReport report =
        run_held(c.road, run, Hold{false, 0, true}, c.umask, &exchange_with_project);

    ASSERT_TRUE(g_swapped);
    EXPECT_FALSE(report.completed);
    EXPECT_EQ(report.shown, c.road == Road::kUnar ? kCommitShown : kUnsafeShown) << report.message;
    // The run says it brought the tree in, and names where it stands now; never what stands under
    // the destination's name, which is the user's.
    EXPECT_GT(report.landed, 0u);
    EXPECT_EQ(report.residuals,
              std::vector<std::string>{"ours " + (run / "shared" / "project").string()});
    // Both stay where the exchange left them: the user's project under the destination's name,
    // whole, and the new folder, whole, under the project's.
    EXPECT_EQ(snapshot(run / "shared" / "out"), project);
    auto moved = snapshot(run / "shared" / "project");
    moved.erase("");
    EXPECT_EQ(moved, expected);
  }
}


// While the engine still runs, held at its opening of the archive's first file with the rest still
// to come, the teammate renames the private folder away and puts a link to another folder of the
// user's under its name: 7zz (into a new folder and into an existing one) and unar go on writing
// into the private folder they were handed as a descriptor, never through the link. The user's
// other folder keeps its type, mode, owner and content, nothing lands outside the destination but
// the teammate's link and the private folder where the teammate moved it (emptied by the run), and
// the run fails: as an unsafe destination, or on unar's road as a commit that could not be made.
TEST_F(PrivateFolderSwap, ASwapWhileTheEngineRunsLeadsNoEngineElsewhere) {
  if (const std::string why = testing::engine_hold_unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  struct Case {
    Road road;
    bool sticky_of_teammate;
    mode_t umask;
  };
  const Case cases[] = {{Road::kNewFolder, false, 002},
                        {Road::kExisting, true, 022},
                        {Road::kUnar, false, 002}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(road_name(c.road)) +
                 (c.sticky_of_teammate ? ", a sticky folder of the teammate's" : ", a 2775 folder"));
    const fs::path run = root_ / ("engine-held-" + std::to_string(static_cast<int>(c.road)));
    make_places(run, c.sticky_of_teammate);
    const auto proj = snapshot(run / "home" / "proj");
    const auto project = snapshot(run / "shared" / "project");
    // unar's archive of two files; the tar holds a.txt, d/ and d/b.txt.
    const std::string archive =
        c.road == Road::kUnar ? (root_ / "archives" / "t2.arc").string() : archive_of(c.road);

    testing::EngineHold hold({c.road == Road::kUnar ? "unar" : "7zz", kUser, run / "shared",
                              "/items/a.txt"});
    ASSERT_EQ(hold.failure(), "");
    RunReport report;
    std::thread runner([&] {
      report = run_held(c.road, run, Hold{}, c.umask, nullptr, archive);
      hold.end();
    });
    const bool held = hold.wait_held() != 0;
    g_swapped = false;
    if (held) swap_for_link(run);
    hold.release();
    runner.join();
    ASSERT_TRUE(held) << "the engine was never held: " << report.message;
    ASSERT_TRUE(g_swapped);

    EXPECT_EQ(snapshot(run / "home" / "proj"), proj);
    EXPECT_EQ(snapshot(run / "shared" / "project"), project);
    EXPECT_FALSE(report.completed);
    EXPECT_EQ(report.shown, c.road == Road::kUnar ? kCommitShown : kUnsafeShown) << report.message;
    // Beside the destination: the user's project, the teammate's link under the private folder's
    // name, and the private folder where the teammate put it, with nothing of the archive left.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(run / "shared")) {
      const std::string name = entry.path().filename().string();
      if (name == "project" || name == "out") continue;
      if (name.starts_with(".orvanta-staging-") && fs::is_symlink(entry.symlink_status())) {
        EXPECT_EQ(fs::read_symlink(entry.path()), run / "home" / "proj");
        continue;
      }
      beside.push_back(name);
    }
    EXPECT_EQ(beside, std::vector<std::string>{".stolen"});
    const auto stolen = snapshot(run / "shared" / ".stolen");
    EXPECT_LE(stolen.size(), 1u) << ::testing::PrintToString(stolen);
    // The destination holds what it held before the run, or nothing.
    auto tree = snapshot(run / "shared" / "out");
    if (c.road == Road::kExisting) {
      tree.erase("");
      EXPECT_EQ(tree.size(), 1u) << ::testing::PrintToString(tree);
      EXPECT_EQ(read_file(run / "shared" / "out" / "old.txt"), "kept\n");
    } else {
      EXPECT_EQ(tree, (std::map<std::string, std::string>{{"", "(none)"}}));
    }
  }
}

}  // namespace
}  // namespace orvanta
