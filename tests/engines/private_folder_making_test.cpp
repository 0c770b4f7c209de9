// A private folder is the run's only once what stands under its name right after its making is
// proved to be the folder made. The run, a child of the test as the user (uid 4321 in the team
// 4322, umask 002, 022 or 077), makes its private folders in a team folder without the sticky bit
// (2775), where the teammate (uid 1234) may rename anything. Held by the fault injector's hook at
// the call right after the folder's making, the teammate moves the folder away and puts the user's
// own folder `project` (2755, holding files), or a link to it, under its name: on every road the
// run fails as an unsafe destination, `project` stays as it was (mode, owner, content), no engine
// writes into it and the run names nothing of it as left; nor of a folder of the user's that it
// cannot list or examine there, nor of its own that it cannot open right after its making. And on
// a volume like exFAT, what the run makes and cannot remove (the file that probed the volume, the
// private folder) is named as left.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "codec_fixtures.h"
#include "engines/engine_paths.h"
#include "engines/seven_zip_extract.h"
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

enum class Road { kNewFolder, kExisting, kNative, kUnar };

const char* road_name(Road road) {
  switch (road) {
    case Road::kNewFolder: return "7zz into a new folder";
    case Road::kExisting: return "7zz into an existing folder";
    case Road::kNative: return "the native road into a new folder";
    case Road::kUnar: return "unar into a new folder";
  }
  return "?";
}

// The name in `folder` that begins with `prefix`; empty when there is none. Read with the C
// library's own calls, which the fault injector does not count.
std::string name_with_prefix(const fs::path& folder, const std::string& prefix) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return "";
  std::string found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.starts_with(prefix)) found = name;
  }
  ::closedir(dir);
  return found;
}

// Every name in `folder` that begins with `prefix`, sorted.
std::vector<std::string> names_with_prefix(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Where the run is stopped or failed: at the call right after the making of the first item whose
// name begins with `prefix` in `shared` (the first call at which that name stands).
struct Watch {
  fs::path shared;
  std::string prefix;
  bool hold = false;        // stop there (SIGSTOP) while the teammate acts
  bool fail_next = false;   // once the teammate has acted, fail the next call with EIO
  uint64_t calls = 0;       // calls so far
  std::optional<uint64_t> made_at;  // the call at which the name first stood
  std::optional<uint64_t> gone_at;  // the first call after that at which it stood no more
};
Watch g_watch;

void watch_call() {
  Watch& w = g_watch;
  const bool stands = !name_with_prefix(w.shared, w.prefix).empty();
  if (!w.made_at && stands) {
    w.made_at = w.calls;
    if (w.hold) ::raise(SIGSTOP);
    if (w.fail_next) {
      faults::arm(0, EIO);
      return;
    }
  } else if (w.made_at && !w.gone_at && !stands) {
    w.gone_at = w.calls;
  }
  ++w.calls;
  faults::arm_hook(0, &watch_call);
}

// How a run ended, as its child reports it.
struct RunReport {
  bool completed = false;
  AppErrorCode code = AppErrorCode::ERR_INTERNAL;
  std::string message;
  std::optional<uint64_t> made_at;
  std::optional<uint64_t> gone_at;
  std::vector<std::string> named;  // the items the run names as left
};

// What the teammate does while the run is held: nothing, or something in `shared` with the name
// of the private folder just made.
// False when the teammate could not.
using Act = bool (*)(const fs::path& shared, const std::string& made);

// The teammate moves the folder made away and puts the user's `project` under its name.
bool put_project(const fs::path& shared, const std::string& made) {
  return ::rename((shared / made).c_str(), (shared / ".moved").c_str()) == 0 &&
         ::rename((shared / "project").c_str(), (shared / made).c_str()) == 0;
}

// The teammate moves the folder made away and puts a link to the user's `project` there.
bool put_link(const fs::path& shared, const std::string& made) {
  return ::rename((shared / made).c_str(), (shared / ".moved").c_str()) == 0 &&
         ::symlink((shared / "project").c_str(), (shared / made).c_str()) == 0;
}

// The teammate moves the folder made away and puts the user's `dropbox` (0300, holding a file),
// `locked` (0000, holding a file) or `private` (0700, holding a file) under its name.
bool put_dropbox(const fs::path& shared, const std::string& made) {
  return ::rename((shared / made).c_str(), (shared / ".moved").c_str()) == 0 &&
         ::rename((shared / "dropbox").c_str(), (shared / made).c_str()) == 0;
}
bool put_locked(const fs::path& shared, const std::string& made) {
  return ::rename((shared / made).c_str(), (shared / ".moved").c_str()) == 0 &&
         ::rename((shared / "locked").c_str(), (shared / made).c_str()) == 0;
}
bool put_private(const fs::path& shared, const std::string& made) {
  return ::rename((shared / made).c_str(), (shared / ".moved").c_str()) == 0 &&
         ::rename((shared / "private").c_str(), (shared / made).c_str()) == 0;
}

// One run of the user's: the road, its umask, the prefix of the private folder watched, what the
// teammate does once it is made (the run held there), and a call to fail: a chosen one, or the one
// after the teammate's act; on a volume like exFAT (that makes no file without a name and keeps
// no modes) or not.
struct RunSpec {
  Road road = Road::kNewFolder;
  mode_t umask = 022;
  std::string prefix = ".orvanta-staging-";
  Act act = nullptr;
  std::optional<uint64_t> fail_at;
  bool fail_after_act = false;
  bool exfat_like = false;
};

class PrivateFolderMaking : public ::testing::Test {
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

  // A team folder (root's, 2775) holding the user's `project` (2755, with a file), `dropbox`
  // (0300), `locked` (0000) and `private` (0700), each with a file, and, for a run into an existing
  // folder, the destination `out` with a file of its own and one the archive brings too, so that
  // the commit makes a backup area.
  fs::path make_team_folder(const std::string& name, Road road) {
    const fs::path shared = root_ / name;
    fs::create_directories(shared / "project" / "docs");
    own(shared, 0, kTeam, 02775);
    write_file(shared / "project" / "docs" / "plan.txt", "the user's plan\n");
    own(shared / "project", kUser, kTeam, 02755);
    own(shared / "project" / "docs", kUser, kTeam, 02755);
    own(shared / "project" / "docs" / "plan.txt", kUser, kTeam, 0644);
    const struct {
      const char* folder;
      const char* file;
      mode_t mode;
    } closed[] = {{"dropbox", "in.txt", 0300}, {"locked", "file.txt", 0000},
                  {"private", "diary.txt", 0700}};
    for (const auto& c : closed) {
      fs::create_directory(shared / c.folder);
      write_file(shared / c.folder / c.file, std::string("the user's ") + c.file + "\n");
      own(shared / c.folder / c.file, kUser, kTeam, 0600);
      own(shared / c.folder, kUser, kTeam, c.mode);
    }
    if (road == Road::kExisting) {
      fs::create_directory(shared / "out");
      write_file(shared / "out" / "old.txt", "kept\n");
      write_file(shared / "out" / "a.txt", "replaced\n");
      own(shared / "out", kUser, kTeam, 02775);
      own(shared / "out" / "old.txt", kUser, kTeam, 0664);
      own(shared / "out" / "a.txt", kUser, kTeam, 0664);
    }
    return shared;
  }

  std::string archive_of(Road road) const {
    const fs::path archives = root_ / "archives";
    if (road == Road::kNative) return (archives / "t.tar.gz").string();
    if (road == Road::kUnar) return (archives / "t.arc").string();
    return (archives / "t.tar").string();
  }

  // Extracts the archive of `spec.road` into `shared`/out as the user, in a child of its own,
  // watched for the first private folder named `spec.prefix`...: held there while `spec.act` acts,
  // or with call `spec.fail_at` failing with EIO.
  RunReport run(const fs::path& shared, const RunSpec& spec) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      if (!become(kUser, kUser)) ::_exit(2);
      ::umask(spec.umask);
      faults::refuse_unnamed_files(spec.exfat_like);
      faults::read_modes_as_open(spec.exfat_like);
      g_watch = Watch{shared,       spec.prefix, spec.act != nullptr, spec.fail_after_act, 0,
                      std::nullopt, std::nullopt};
      if (spec.fail_at) {
        faults::arm(*spec.fail_at, EIO);
      } else {
        faults::arm_hook(0, &watch_call);
      }
      const ExtractOutcome outcome = engine_extract({.seven_zip = seven_zip_,
                                                     .archive = archive_of(spec.road),
                                                     .destination = (shared / "out").string(),
                                                     .policy = ExtractionConflictPolicy::kOverwrite,
                                                     .password = std::nullopt,
                                                     .encoding = std::nullopt,
                                                     .progress = {},
                                                     .zone = std::nullopt});
      faults::disarm();
      // A name gone at the run's last call is gone at the call after it.
      if (g_watch.made_at && !g_watch.gone_at && name_with_prefix(shared, spec.prefix).empty()) {
        g_watch.gone_at = g_watch.calls;
      }
      std::string text = std::holds_alternative<ExtractCompleted>(outcome) ? "1 " : "0 ";
      text += g_watch.made_at ? std::to_string(*g_watch.made_at) : "-";
      text += g_watch.gone_at ? " " + std::to_string(*g_watch.gone_at) : " -";
      if (const auto* failed = std::get_if<ExtractFailed>(&outcome)) {
        text += " " + std::to_string(static_cast<int>(failed->failure.code)) + "\n" +
                failed->failure.message() + "\n";
        for (const ResidualItem& item : failed->residual_items) text += item.path.string() + "\n";
      } else {
        text += " 0\n\n";
      }
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    if (WIFSTOPPED(status)) {
      const std::string made = name_with_prefix(shared, spec.prefix);
      const pid_t teammate = ::fork();
      if (teammate == 0) {
        if (!become(kTeammate, kTeam)) ::_exit(2);
        ::_exit(spec.act(shared, made) ? 0 : 1);
      }
      int acted = 0;
      EXPECT_EQ(::waitpid(teammate, &acted, 0), teammate);
      EXPECT_TRUE(WIFEXITED(acted) && WEXITSTATUS(acted) == 0) << "the teammate could not act";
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
    std::string completed;
    std::string made_at;
    std::string gone_at;
    int code = 0;
    in >> completed >> made_at >> gone_at >> code;
    report.completed = completed == "1";
    if (made_at != "-" && !made_at.empty()) report.made_at = std::stoull(made_at);
    if (gone_at != "-" && !gone_at.empty()) report.gone_at = std::stoull(gone_at);
    report.code = static_cast<AppErrorCode>(code);
    std::getline(in, report.message);
    std::getline(in, report.message);
    for (std::string line; std::getline(in, line);) report.named.push_back(line);
    return report;
  }

  TempDir temp_;
  fs::path root_;
  std::string seven_zip_;
};

TEST_F(PrivateFolderMaking, WhatATeammatePutsUnderTheNameJustMadeIsNeverTheRuns) {
  struct Case {
    Road road;
    mode_t umask;
    Act act;
    const char* swap;
  };
  const Case cases[] = {
      {Road::kNewFolder, 002, &put_project, "the user's project"},
      {Road::kNewFolder, 077, &put_link, "a link to the user's project"},
      {Road::kExisting, 022, &put_project, "the user's project"},
      {Road::kExisting, 002, &put_link, "a link to the user's project"},
      {Road::kNative, 022, &put_project, "the user's project"},
      {Road::kNative, 077, &put_link, "a link to the user's project"},
      {Road::kUnar, 002, &put_project, "the user's project"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string at_umask = " at umask 0" + std::to_string(c.umask >> 6 & 7) +
                                 std::to_string(c.umask >> 3 & 7) + std::to_string(c.umask & 7);
    SCOPED_TRACE(std::string(road_name(c.road)) + ", " + c.swap + at_umask);
    const fs::path shared = make_team_folder("swap-" + std::to_string(index++), c.road);
    const auto project = snapshot(shared / "project");
    const auto out = snapshot(shared / "out");
    const RunReport report =
        run(shared, {.road = c.road, .umask = c.umask, .act = c.act, .fail_at = std::nullopt});
    ASSERT_TRUE(report.made_at.has_value()) << "the run made no private folder";
    const std::string made = name_with_prefix(shared, ".orvanta-staging-");
    ASSERT_FALSE(made.empty());

    EXPECT_FALSE(report.completed);
    EXPECT_EQ(report.code, AppErrorCode::ERR_DEST_UNSAFE) << report.message;
    // The project stands under the name the teammate gave it, as it was, or the link does.
    if (c.act == &put_project) {
      EXPECT_EQ(snapshot(shared / made), project);
    } else {
      EXPECT_EQ(snapshot(shared / "project"), project);
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(shared / made)));
    }
    // The destination holds what it held; the folder made stands where the teammate moved it.
    EXPECT_EQ(snapshot(shared / "out"), out);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(shared / ".moved")));
    // Nothing under the name made is shown as left.
    EXPECT_EQ(report.message.find(made), std::string::npos) << report.message;
    for (const std::string& named : report.named) {
      EXPECT_EQ(named.find(made), std::string::npos) << named;
      EXPECT_EQ(named.find("project"), std::string::npos) << named;
    }
  }
}

// A folder of the user's that the teammate puts under the name just made, which the run cannot
// prove its own: it lists nothing of a 0300 or 0000 folder, and a folder it could not examine
// (the status right after the teammate's act failed) is no more proved. On the 7zz, unar and
// backup-area roads the run fails as an unsafe destination, names nothing, and leaves that folder
// as it was and the run's own, empty, where the teammate moved it; so does a folder of the run's
// that could not be opened right after its making, left where it was made, empty and unnamed.
TEST_F(PrivateFolderMaking, AFolderTheRunCannotProveItsOwnIsNeverNamed) {
  struct Case {
    Road road;
    const char* prefix;
    Act act;
    const char* put;  // the user's folder the teammate puts there; none: the open fails
  };
  const Case cases[] = {
      {Road::kNewFolder, ".orvanta-staging-", &put_dropbox, "dropbox"},
      {Road::kUnar, ".orvanta-staging-", &put_locked, "locked"},
      {Road::kExisting, ".orvanta-backup-", &put_locked, "locked"},
      {Road::kExisting, ".orvanta-backup-", &put_private, "private"},
      {Road::kNative, ".orvanta-staging-", &put_private, "private"},
      {Road::kExisting, ".orvanta-backup-", nullptr, nullptr},
      {Road::kUnar, ".orvanta-staging-", nullptr, nullptr},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(road_name(c.road)) + ", " + c.prefix + ", " +
                 (c.put != nullptr ? c.put : "the open failing"));
    const fs::path shared = make_team_folder("unproved-" + std::to_string(index++), c.road);
    const auto out = snapshot(shared / "out");
    RunSpec spec{.road = c.road, .prefix = c.prefix, .act = c.act, .fail_at = std::nullopt};
    // The open right after the making fails where nobody acts: the first call at which the name
    // stands, a point the run reaches whatever its speed (a count of calls from the start would
    // move with the engine's polling).
    spec.fail_after_act = c.put == nullptr || std::string(c.put) == "private";
    const auto put = c.put != nullptr ? snapshot(shared / c.put) : snapshot(shared / "none");
    const RunReport report = run(shared, spec);
    const std::string made = name_with_prefix(shared, c.prefix);
    ASSERT_FALSE(made.empty());

    EXPECT_FALSE(report.completed);
    EXPECT_EQ(report.code, AppErrorCode::ERR_DEST_UNSAFE) << report.message;
    EXPECT_EQ(report.named, std::vector<std::string>{}) << report.message;
    EXPECT_EQ(report.message.find(made), std::string::npos) << report.message;
    EXPECT_EQ(snapshot(shared / "out"), out);
    if (c.put != nullptr) {
      // The user's folder stands under the name the teammate gave it, as it was.
      EXPECT_EQ(snapshot(shared / made), put);
      EXPECT_TRUE(fs::is_empty(shared / ".moved"));
    } else {
      EXPECT_TRUE(fs::is_empty(shared / made));
    }
  }
}

// On a volume like exFAT, which makes no file without a name and keeps no modes, the run probes
// the volume with a file under a name of its own before it makes a private folder there, and that
// private folder cannot be private: 7zz fills a new folder in place, and the native road is
// refused. Where the probe file, or the private folder made, could not be removed (its removal
// failed), the run fails and names it, and 7zz fills nothing in place.
TEST_F(PrivateFolderMaking, OnAVolumeThatKeepsNoModesWhatIsLeftIsNamed) {
  int index = 0;
  for (const Road road : {Road::kNewFolder, Road::kNative}) {
    for (const char* prefix : {".orvanta-probe-", ".orvanta-staging-"}) {
      SCOPED_TRACE(std::string(road_name(road)) + ", " + prefix + " not removed");
      const RunSpec counting{.road = road,
                             .prefix = prefix,
                             .fail_at = std::nullopt,
                             .fail_after_act = false,
                             .exfat_like = true};
      const fs::path first = make_team_folder("modeless-" + std::to_string(index++), road);
      const RunReport counted = run(first, counting);
      EXPECT_EQ(counted.completed, road == Road::kNewFolder) << counted.message;
      ASSERT_TRUE(counted.made_at.has_value() && counted.gone_at.has_value());
      EXPECT_EQ(names_with_prefix(first, ".orvanta-"), std::vector<std::string>{});

      RunSpec failing = counting;
      failing.fail_at = *counted.gone_at - 1;  // its removal
      const fs::path shared = make_team_folder("modeless-" + std::to_string(index++), road);
      const RunReport report = run(shared, failing);
      const std::string left = name_with_prefix(shared, prefix);
      ASSERT_FALSE(left.empty());
      EXPECT_FALSE(report.completed);
      EXPECT_EQ(report.named, std::vector<std::string>{(shared / left).string()}) << report.message;
      EXPECT_FALSE(fs::exists(shared / "out"));
      EXPECT_EQ(names_with_prefix(shared, ".orvanta-"), std::vector<std::string>{left});
    }
  }
}

}  // namespace
}  // namespace orvanta
