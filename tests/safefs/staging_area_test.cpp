#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"
#include "platform/fs.h"
#include "safefs/entry_names.h"
#include "safefs/staging_area.h"
#include "temp_dir.h"
#include "unprivileged_child.h"

namespace orvanta {
namespace {

using platform::Symlinks;

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr const char kParentMissing[] =
    "Orvanta: 解凍先の親フォルダーが見つかりません [QV:ERR_DEST_UNSAFE]";
constexpr const char kUncheckable[] = "Orvanta: パスの安全性を確認できませんでした [QV:ERR_DEST_UNSAFE]";
constexpr const char kReparse[] = "Orvanta: reparse point を含むパスは使用できません [QV:ERR_DEST_UNSAFE]";

// The error text of a result, "" on success.
template <typename T>
std::string error_of(const std::expected<T, AppFailure>& result) {
  return result.has_value() ? "" : result.error().message();
}

class StagingArea : public ::testing::Test {
 protected:
  fs::path root() const { return fs::canonical(dir_.path()); }
  TempDir dir_;
};

// A tmpfs mounted at `at` for the life of the guard, when this process may mount.
struct TmpfsMount {
  explicit TmpfsMount(fs::path at) : path(std::move(at)) {
    fs::create_directory(path);
    mounted = ::mount("none", path.c_str(), "tmpfs", 0, "mode=0755") == 0;
  }
  ~TmpfsMount() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  fs::path path;
  bool mounted = false;
};

TEST_F(StagingArea, CreatesAPrivateFolderBesideTheDestination) {
  fs::create_directory(root() / "out");
  const auto area = create_staging_area((root() / "out" / "x").string(), kStagingLabel);
  ASSERT_TRUE(area.has_value()) << area.error();

  EXPECT_EQ(area->path.parent_path(), root() / "out");
  const std::regex name(R"(\.orvanta-staging-(\d+)-(\d+)-0)");
  std::smatch match;
  const std::string leaf = area->path.filename().string();
  ASSERT_TRUE(std::regex_match(leaf, match, name)) << leaf;
  EXPECT_EQ(match[1].str(), std::to_string(::getpid()));

  const auto status = platform::stat_path(area->path.string(), Symlinks::kNoFollow);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_directory());
  EXPECT_EQ(status->permissions(), 0700u);
  EXPECT_EQ(status->uid, ::geteuid());
  ASSERT_TRUE(area->identity.has_value());
  EXPECT_EQ(*area->identity, *path_identity(area->path));

  // A second area under the same parent never meets the first one's name.
  const auto backup = create_staging_area((root() / "out" / "x").string(), kBackupLabel);
  ASSERT_TRUE(backup.has_value()) << backup.error();
  EXPECT_TRUE(backup->path.filename().string().starts_with(".orvanta-backup-"));
  EXPECT_NE(backup->path, area->path);
}

TEST_F(StagingArea, ResolvesTheParentOrRefuses) {
  fs::create_directory(root() / "out");
  EXPECT_EQ(resolve_staging_parent((root() / "out" / "new").string()), (root() / "out").string());
  EXPECT_EQ(resolve_staging_parent((root() / "out").string() + "//"), root().string());
  // The root of the file system holds its own private folders.
  EXPECT_EQ(resolve_staging_parent("/"), "/");

  EXPECT_EQ(error_of(resolve_staging_parent((root() / "missing" / "x").string())), kParentMissing);
  // The destination rules' refusals pass through unchanged.
  EXPECT_EQ(error_of(resolve_staging_parent("relative/out")),
            validate_destination_path("relative/out").error().message());
  fs::create_directory_symlink(root() / "out", root() / "link");
  EXPECT_EQ(error_of(resolve_staging_parent((root() / "link" / "x").string())),
            validate_destination_path((root() / "link").string()).error().message());
}

TEST_F(StagingArea, AMountRootStagesInsideItself) {
  TmpfsMount volume(root() / "volume");
  if (!volume.mounted) GTEST_SKIP() << "cannot mount tmpfs here";
  // Its parent lies on another volume, where nothing could be renamed into place.
  EXPECT_EQ(resolve_staging_parent(volume.path.string()), volume.path.string());
  EXPECT_EQ(resolve_staging_parent((volume.path / "new").string()), volume.path.string());
  const auto area = create_staging_area(volume.path.string(), kStagingLabel);
  ASSERT_TRUE(area.has_value()) << area.error();
  EXPECT_EQ(area->path.parent_path(), volume.path);
}

// An ordinary user often may not add names where its own folder sits (/home above its home
// folder, / above /tmp, a shared folder of root's): an existing destination then holds its own
// private folders. A new destination there, or one that takes no names either, is not writable.
TEST_F(StagingArea, AnExistingDestinationStagesInsideItselfWhereItsParentRefusesNames) {
  if (const std::string why = testing::unprivileged_child_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path shared = root() / "shared";
  const fs::path mine = shared / "mine";
  fs::create_directories(mine);
  fs::create_directory(shared / "theirs");
  fs::permissions(root(), fs::perms(0755));
  ASSERT_EQ(::chown(mine.c_str(), testing::kNobodyId, testing::kNobodyId), 0);
  const std::string not_writable = "Orvanta: 解凍先に書き込めませんでした [QV:ERR_DEST_NOT_WRITABLE]";

  // Root may write to the shared folder: nothing changes for it.
  EXPECT_EQ(resolve_staging_parent(mine.string()), shared.string());

  const std::string seen = testing::run_as_nobody([&] {
    std::string text;
    const auto parent_of = [&](const fs::path& destination) {
      const auto parent = resolve_staging_parent(destination.string());
      return parent ? *parent : parent.error().message();
    };
    text += parent_of(mine) + "\n";
    text += parent_of(mine / "new") + "\n";
    text += parent_of(shared / "new") + "\n";
    text += parent_of(shared / "theirs") + "\n";
    const auto area = create_staging_area(mine.string(), kStagingLabel);
    if (!area) return text + area.error().message();
    const auto status = platform::stat_path(area->path.string(), Symlinks::kNoFollow);
    text += area->path.parent_path().string() + " " +
            std::to_string(status ? status->permissions() : 0u);
    ::rmdir(area->path.c_str());
    return text;
  });
  EXPECT_EQ(seen, mine.string() + "\n" + mine.string() + "\n" + not_writable + "\n" +
                      not_writable + "\n" + mine.string() + " 448");
  EXPECT_TRUE(fs::is_empty(mine));
  EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 2);
}

// The same for the other refusals, a read-only volume (EROFS) and an immutable folder (EPERM),
// made by the fault injector on the parent's probe, the last call of the resolution; any other
// answer of the probe leaves the parent as it was.
TEST_F(StagingArea, ReadOnlyOrImmutableParentsRefuseNamesToo) {
  const fs::path destination = root() / "out";
  fs::create_directory(destination);
  platform::fault_injection::arm(platform::fault_injection::kNever, 0);
  ASSERT_EQ(resolve_staging_parent(destination.string()), root().string());
  const uint64_t calls = platform::fault_injection::disarm();
  ASSERT_GT(calls, 0u);
  const struct {
    int error_number;
    std::string expected;
  } cases[] = {
      {EROFS, destination.string()},
      {EPERM, destination.string()},
      {EACCES, destination.string()},
      {EIO, root().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_number);
    platform::fault_injection::arm(calls - 1, c.error_number);
    const auto parent = resolve_staging_parent(destination.string());
    platform::fault_injection::disarm();
    EXPECT_EQ(parent, c.expected);
  }
  // A new destination has no folder of its own to fall back on.
  const fs::path fresh = root() / "fresh";
  platform::fault_injection::arm(platform::fault_injection::kNever, 0);
  ASSERT_EQ(resolve_staging_parent(fresh.string()), root().string());
  const uint64_t fresh_calls = platform::fault_injection::disarm();
  platform::fault_injection::arm(fresh_calls - 1, EROFS);
  const auto refused = resolve_staging_parent(fresh.string());
  platform::fault_injection::disarm();
  EXPECT_EQ(error_of(refused), "Orvanta: 解凍先に書き込めませんでした [QV:ERR_DEST_NOT_WRITABLE]");
}

TEST_F(StagingArea, TakenNamesMoveOnToTheNextAttemptWithAFreshClock) {
  platform::Uint128 clock = 100;
  int readings = 0;
  const PrivateDirNaming naming{[] { return 4242u; }, [&] {
                                  ++readings;
                                  return clock++;
                                }};
  write_file(root() / ".orvanta-backup-4242-100-0", "taken by a file");
  const auto area = create_private_temp_dir(root(), kBackupLabel, naming);
  ASSERT_TRUE(area.has_value()) << area.error();
  EXPECT_EQ(area->path, root() / ".orvanta-backup-4242-101-1");
  EXPECT_EQ(readings, 2);
}

TEST_F(StagingArea, GivesUpAfter128TakenNames) {
  int readings = 0;
  const PrivateDirNaming naming{[] { return 7u; }, [&] {
                                  ++readings;
                                  return platform::Uint128{555};
                                }};
  for (unsigned attempt = 0; attempt < 128; ++attempt) {
    const fs::path taken = root() / private_dir_name("staging", 7, 555, attempt);
    if (attempt % 2 == 0) {
      fs::create_directory(taken);
    } else {
      write_file(taken, "");
    }
  }
  EXPECT_EQ(error_of(create_private_temp_dir(root(), kStagingLabel, naming)),
            "Orvanta: 安全な一時フォルダー名を確保できませんでした [QV:ERR_INTERNAL]");
  EXPECT_EQ(readings, 128);

  // Attempt 127 is the last one tried.
  fs::remove(root() / private_dir_name("staging", 7, 555, 127));
  const auto area = create_private_temp_dir(root(), kStagingLabel, naming);
  ASSERT_TRUE(area.has_value()) << area.error();
  EXPECT_EQ(area->path.filename(), ".orvanta-staging-7-555-127");
}

TEST(PrivateDirName, WritesTheNumbersInDecimal) {
  EXPECT_EQ(private_dir_name("staging", 0, 0, 0), ".orvanta-staging-0-0-0");
  const platform::Uint128 beyond_64_bits = (platform::Uint128{1} << 64) + 5;
  EXPECT_EQ(private_dir_name("backup", 4294967295u, beyond_64_bits, 127),
            ".orvanta-backup-4294967295-18446744073709551621-127");
}

TEST_F(StagingArea, CreationFailuresCarryTheCodeOfTheSystemError) {
  EXPECT_EQ(error_of(create_private_temp_dir(root() / "missing", kStagingLabel)),
            "Orvanta: 安全な一時フォルダーを作成できませんでした [QV:ERR_INPUT_NOT_FOUND]");

  // A parent the user may not write to. The superuser writes anywhere, so the attempt then runs
  // in a child process that has given up its privileges.
  const fs::path locked = root() / "locked";
  fs::create_directory(locked);
  ::chmod(root().c_str(), 0755);
  ::chmod(locked.c_str(), 0555);
  const std::string expected =
      "Orvanta: 安全な一時フォルダーを作成できませんでした [QV:ERR_ACCESS_DENIED]";
  if (::geteuid() != 0) {
    EXPECT_EQ(error_of(create_private_temp_dir(locked, kStagingLabel)), expected);
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    const auto result = create_private_temp_dir(locked, kStagingLabel);
    _exit(!result.has_value() && result.error().message() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_empty(locked));
}

// A volume that keeps no modes (ntfs-3g without "permissions" shows every item as 0777) cannot
// hold a private folder: the folder just made is refused as an unsafe destination and removed,
// so no caller finds one to clean up; and so is the file that probed the volume, made under a
// name where the volume makes no file without one (FUSE, exFAT).
TEST_F(StagingArea, AFolderThatCannotBePrivateIsRefusedAndRemoved) {
  for (const bool unnamed_refused : {false, true}) {
    SCOPED_TRACE(unnamed_refused ? "a probe file with a name" : "a probe file without a name");
    forget_volume_mode_verdicts();
    platform::fault_injection::read_modes_as_open(true);
    platform::fault_injection::refuse_unnamed_files(unnamed_refused);
    const auto area = create_private_temp_dir_reporting(root(), kStagingLabel);
    platform::fault_injection::refuse_unnamed_files(false);
    platform::fault_injection::read_modes_as_open(false);
    ASSERT_FALSE(area.has_value());
    EXPECT_EQ(area.error().failure.message(), kUncheckable);
    EXPECT_TRUE(area.error().keeps_no_modes);
    EXPECT_FALSE(area.error().created.has_value());
    EXPECT_TRUE(fs::is_empty(root()));
  }
  forget_volume_mode_verdicts();
}

// Another's swap in `parent`, once the private folder's name exists and before it is examined:
// the folder made is moved away to "away", and an item of `owner`'s takes its name: a folder with
// `mode`, holding a file where `holds_a_file`, or a link to such a folder ("target").
struct PutInPlace {
  fs::path parent;
  uid_t owner = 0;
  mode_t mode = 0;
  bool holds_a_file = false;
  bool link = false;
  bool done = false;
};
PutInPlace g_put;

void put_in_place_once_made() {
  namespace faults = platform::fault_injection;
  for (const auto& item : fs::directory_iterator(g_put.parent)) {
    const std::string name = item.path().filename().string();
    if (!name.starts_with(".orvanta-staging-")) continue;
    const fs::path made = item.path();
    EXPECT_EQ(::rename(made.c_str(), (g_put.parent / "away").c_str()), 0);
    const fs::path folder = g_put.link ? g_put.parent / "target" : made;
    EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
    if (g_put.holds_a_file) write_file(folder / "mine.txt", "the owner's\n");
    EXPECT_EQ(::chown(folder.c_str(), g_put.owner, g_put.owner), 0);
    EXPECT_EQ(::chmod(folder.c_str(), g_put.mode), 0);
    if (g_put.link) {
      EXPECT_EQ(::symlink(folder.c_str(), made.c_str()), 0);
    }
    g_put.done = true;
    return;
  }
  faults::arm_hook(0, &put_in_place_once_made);
}

// What stands under the name just made is the folder made only if it is a folder of the user's,
// empty, with the mode just made: anything else (another's folder, the user's own with group
// bits or holding a file, a link) was put there by another, fails the making as unsafe and is
// left there unchanged and unnamed. A folder with more bits than the ones just made is taken as
// the folder made only where the volume keeps no modes (read open here by the fault injector):
// the user's own, or one shown as the folder it was made in is, with the same owner and an open
// mode, as a volume that keeps neither owners nor modes shows every folder (exFAT mounted by
// root). It cannot be private, and is removed.
TEST_F(StagingArea, OnlyTheFolderMadeIsTakenFromUnderItsName) {
  if (const std::string why = testing::unprivileged_child_unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  constexpr uid_t kOther = testing::kNobodyId;
  const uid_t self = ::geteuid();
  struct Case {
    const char* name;
    uid_t parent_owner;  // of an open folder (0777) that anyone may write
    PutInPlace put;      // what is put under the name
    bool modeless;       // the volume keeps no modes
    bool removed;        // taken as the folder made, which cannot be private, and removed
  };
  const Case cases[] = {
      {"another's open folder, in a folder of another owner", 0, {{}, kOther, 0777}, false, false},
      {"another's private folder, in its owner's folder", kOther, {{}, kOther, 0700}, false, false},
      {"another's folder, open, but not as its owner's folder", kOther, {{}, kOther, 0755}, false,
       false},
      {"another's folder shown as its owner's folder", kOther, {{}, kOther, 0777}, false, false},
      {"the user's own folder with group bits", 0, {{}, self, 02755, true}, false, false},
      {"the user's own private folder holding a file", 0, {{}, self, 0700, true}, false, false},
      {"the user's own empty folder with group bits", 0, {{}, self, 0750}, false, false},
      {"a link to the user's own folder", 0, {{}, self, 0700, false, true}, false, false},
      {"another's folder on a volume that keeps no modes", 0, {{}, kOther, 0777}, true, false},
      {"a folder shown as its owner's folder there", kOther, {{}, kOther, 0777}, true, true},
      {"the user's own empty folder there", 0, {{}, self, 0755}, true, true},
      {"the user's own folder holding a file there", 0, {{}, self, 0755, true}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path parent = root() / (std::string("p-") + std::to_string(&c - cases));
    fs::create_directory(parent);
    ASSERT_EQ(::chown(parent.c_str(), c.parent_owner, c.parent_owner), 0);
    ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
    g_put = c.put;
    g_put.parent = parent;
    forget_volume_mode_verdicts();
    platform::fault_injection::read_modes_as_open(c.modeless);
    platform::fault_injection::arm_hook(0, &put_in_place_once_made);
    const auto area = create_private_temp_dir_reporting(parent, kStagingLabel);
    platform::fault_injection::disarm();
    platform::fault_injection::read_modes_as_open(false);
    forget_volume_mode_verdicts();
    ASSERT_TRUE(g_put.done);
    ASSERT_FALSE(area.has_value());
    EXPECT_EQ(area.error().failure.message(), c.put.link ? kReparse : kUncheckable);
    EXPECT_FALSE(area.error().created.has_value());
    EXPECT_EQ(area.error().keeps_no_modes, c.removed);
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(parent)) {
      if (item.path().filename() != "away" && item.path().filename() != "target") {
        names.push_back(item.path().filename().string());
      }
    }
    if (c.removed) {
      EXPECT_EQ(names, std::vector<std::string>{});
      continue;
    }
    // What was put there stands as it was put there.
    ASSERT_EQ(names.size(), 1u);
    const fs::path folder = c.put.link ? parent / "target" : parent / names[0];
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.put.mode);
    EXPECT_EQ(st.st_uid, c.put.owner);
    EXPECT_EQ(fs::exists(folder / "mine.txt"), c.put.holds_a_file);
    if (c.put.link) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(parent / names[0])));
    }
  }
}

// Where the making of private folders in `folder` stands, call by call: the fault injector's
// hook, armed again at every call of the file-system layer, looks at the folder's names with the
// C library's own calls, which the injector does not count.
struct MakingWatch {
  fs::path folder;
  uint64_t calls = 0;
  std::optional<uint64_t> probe_at;  // the first call at which a probe file stood there
  std::optional<uint64_t> made_at;   // the first call at which a private folder stood there
  std::set<std::string> probes;      // the names of every probe file seen there
};
MakingWatch g_making;

MakingWatch watch_over(const fs::path& folder) {
  MakingWatch watch;
  watch.folder = folder;
  return watch;
}

void watch_making() {
  for (const auto& item : fs::directory_iterator(g_making.folder)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(".orvanta-probe-")) {
      g_making.probes.insert(name);
      if (!g_making.probe_at) g_making.probe_at = g_making.calls;
    } else if (name.starts_with(".orvanta-staging-") && !g_making.made_at) {
      g_making.made_at = g_making.calls;
    }
  }
  ++g_making.calls;
  platform::fault_injection::arm_hook(0, &watch_making);
}

// The calls from the open of the folder just made to the listing of its names, which prove it the
// run's (`made_at` is the first call at which it stands).
bool proves_the_folder_made(uint64_t fail_at, const MakingWatch& watch) {
  return watch.made_at && fail_at >= *watch.made_at && fail_at <= *watch.made_at + 2;
}

// A folder the run made that the open, the status or the listing right after its making cannot
// prove its own (each failed by the fault injector) is refused as a swap: nothing is named, and
// the folder stays where it was made, empty. And a folder made at every umask, in a team folder
// (setgid, 2775) too, is the private one.
TEST_F(StagingArea, AFolderNotProvedTheRunsIsNeverNamed) {
  forget_volume_mode_verdicts();
  g_making = watch_over(root());
  platform::fault_injection::arm_hook(0, &watch_making);
  auto counted = create_private_temp_dir_reporting(root(), kStagingLabel);
  platform::fault_injection::disarm();
  ASSERT_TRUE(counted.has_value()) << counted.error().failure;
  ASSERT_TRUE(g_making.made_at.has_value());
  fs::remove(counted->path);
  for (uint64_t step = 0; step < 3; ++step) {
    SCOPED_TRACE(step == 0 ? "its open" : step == 1 ? "its status" : "its listing");
    forget_volume_mode_verdicts();
    platform::fault_injection::arm(*g_making.made_at + step, EIO);
    const auto area = create_private_temp_dir_reporting(root(), kStagingLabel);
    platform::fault_injection::disarm();
    ASSERT_FALSE(area.has_value());
    EXPECT_EQ(area.error().failure.message(), kUncheckable);
    EXPECT_FALSE(area.error().created.has_value());
    std::vector<fs::path> left;
    for (const auto& item : fs::directory_iterator(root())) left.push_back(item.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].filename().string().starts_with(".orvanta-staging-"));
    EXPECT_TRUE(fs::is_empty(left[0]));
    fs::remove(left[0]);
  }

  const fs::path team = root() / "team";
  fs::create_directory(team);
  ASSERT_EQ(::chmod(team.c_str(), 02775), 0);
  for (const mode_t umask : {002, 022, 077}) {
    SCOPED_TRACE(umask);
    const mode_t before = ::umask(umask);
    const auto made = create_private_temp_dir(team, kStagingLabel);
    ::umask(before);
    ASSERT_TRUE(made.has_value()) << made.error();
    struct stat st {};
    ASSERT_EQ(::stat(made->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02700u);
    fs::remove(made->path);
  }
}

using EngineArea = decltype(create_engine_staging(std::string_view()));

// Makes the staging area an engine writes into for `destination` once with each file-system call
// of its making failing in turn, the volume probed afresh each time, hands each outcome to `check`
// with the failed call and the making watched call by call without a failure, and removes what
// was made beside the destination.
void with_each_call_failing(
    const fs::path& destination,
    const std::function<void(const EngineArea&, uint64_t, const MakingWatch&)>& check) {
  forget_volume_mode_verdicts();
  g_making = watch_over(destination.parent_path());
  platform::fault_injection::arm_hook(0, &watch_making);
  auto counted = create_engine_staging(destination.string());
  platform::fault_injection::disarm();
  const MakingWatch watch = g_making;
  if (counted) fs::remove_all(counted->path);
  for (uint64_t fail_at = 0; fail_at <= watch.calls; ++fail_at) {
    SCOPED_TRACE(fail_at);
    forget_volume_mode_verdicts();
    platform::fault_injection::arm(fail_at, EIO);
    const EngineArea area = create_engine_staging(destination.string());
    platform::fault_injection::disarm();
    check(area, fail_at, watch);
    for (const auto& item : fs::directory_iterator(destination.parent_path())) {
      if (item.path() != destination) fs::remove_all(item.path());
    }
  }
  forget_volume_mode_verdicts();
}

// What a failed making of `area` for `destination` left beside it: only what the failure names
// (the private folder or the probe file it could not remove), or, where one of the calls that
// prove the folder made failed, that folder, empty and unnamed (it is not proved the run's).
void expect_nothing_unnamed(const fs::path& destination, const EngineArea& area, uint64_t fail_at,
                            const MakingWatch& watch) {
  for (const auto& item : fs::directory_iterator(destination.parent_path())) {
    if (item.path() == destination || (area && item.path() == area->path)) continue;
    if (!area && area.error().created == item.path()) continue;
    const bool unproved = !area && area.error().failure.message() == kUncheckable &&
                          proves_the_folder_made(fail_at, watch) && fs::is_directory(item) &&
                          fs::is_empty(item.path());
    EXPECT_TRUE(unproved) << item.path() << " is left unnamed after "
                          << (area ? "success" : area.error().failure.message());
  }
}

// Whatever the making of a staging area leaves behind is named, with each file-system call of it
// failing in turn, on a volume that makes files without a name and on one that does not (a FUSE
// volume), which keeps modes or not (exFAT): its private folder, or the file that probed the
// volume, where it could not be removed; a probe that fails (its making, its change of mode, its
// read-back) fails before any folder is made; and a making that succeeds leaves nothing but its
// folder. The volume is probed before the first folder, and once per process.
TEST_F(StagingArea, NothingTheMakingLeavesIsUnnamed) {
  struct Shape {
    const char* name;
    bool unnamed_refused;
    bool modes_open;
  };
  const Shape shapes[] = {{"a volume that keeps modes", false, false},
                          {"one that makes no file without a name", true, false},
                          {"one that keeps no modes either", true, true}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const fs::path above = root() / shape.name;
    fs::create_directory(above);
    platform::fault_injection::refuse_unnamed_files(shape.unnamed_refused);
    platform::fault_injection::read_modes_as_open(shape.modes_open);
    with_each_call_failing(above / "destination", [&](const EngineArea& area, uint64_t fail_at,
                                                      const MakingWatch& watch) {
      ASSERT_TRUE(watch.made_at.has_value());
      EXPECT_EQ(watch.probes.size(), shape.unnamed_refused ? 1u : 0u);
      if (watch.probe_at) {
        EXPECT_LT(*watch.probe_at, *watch.made_at);
      }
      if (shape.modes_open && area) ADD_FAILURE() << "a folder that cannot be private was kept";
      expect_nothing_unnamed(above / "destination", area, fail_at, watch);
    });
    // Made again on the same volume, a backup area beside a staging area probes it no more.
    g_making = watch_over(above);
    platform::fault_injection::arm_hook(0, &watch_making);
    const auto staging = create_engine_staging((above / "destination").string());
    const auto backup = create_staging_area_reporting((above / "destination").string(), kBackupLabel);
    platform::fault_injection::disarm();
    EXPECT_EQ(g_making.probes.size(), shape.unnamed_refused ? 1u : 0u);
    EXPECT_EQ(staging.has_value(), !shape.modes_open);
    EXPECT_EQ(backup.has_value(), !shape.modes_open);
    platform::fault_injection::refuse_unnamed_files(false);
    platform::fault_injection::read_modes_as_open(false);
    forget_volume_mode_verdicts();
  }
}

// The staging area an engine writes into comes with the identities of both its folders, which the
// commit tells them from anything put under their names by: with each call of its making failed
// in turn, it is made with both, or not at all, and a failure to make it (the reading of an
// identity among them) leaves nothing behind.
TEST_F(StagingArea, AnEngineAreaHasBothIdentitiesOrIsNotMade) {
  with_each_call_failing(root() / "destination", [&](const EngineArea& area, uint64_t,
                                                     const MakingWatch&) {
    if (!area) {
      if (area.error().failure.text == "Orvanta: 安全な一時フォルダーを作成できませんでした") {
        EXPECT_FALSE(area.error().created.has_value());
        EXPECT_TRUE(fs::is_empty(root()));
      }
      return;
    }
    EXPECT_EQ(area->identity, path_identity(area->path).value());
    EXPECT_EQ(area->items_identity, path_identity(area->items).value());
  });
}

// A default access list that gives the group `gid` every right, in the kernel's own form of the
// "system.posix_acl_default" attribute: a version word, then (tag, rights, id) entries.
std::string default_acl_for_group(uint32_t gid) {
  std::string value;
  const auto put = [&](uint32_t number, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) value.push_back(static_cast<char>((number >> (8 * i)) & 0xff));
  };
  put(2, 4);
  const struct {
    uint16_t tag;
    uint16_t rights;
    uint32_t id;
  } entries[] = {{0x01, 7, UINT32_MAX}, {0x04, 5, UINT32_MAX}, {0x08, 7, gid},
                 {0x10, 7, UINT32_MAX}, {0x20, 5, UINT32_MAX}};
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.rights, 2);
    put(e.id, 4);
  }
  return value;
}

// The default access list of `path`, none where it has none.
std::optional<std::string> default_acl_at(const fs::path& path) {
  std::string value(1024, '\0');
  const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_default", value.data(), value.size());
  if (size < 0) return std::nullopt;
  value.resize(static_cast<size_t>(size));
  return value;
}

// A private folder beside an existing destination, and the folder an engine writes into inside it,
// hand down what the destination hands down, whatever the folder above it hands down: its group
// and setgid bit or none, its default access list or none. Where that cannot be read or given
// (each call failed in turn), nothing is made, and no folder is left behind that hands down the
// other rule.
TEST_F(StagingArea, APrivateFolderHandsDownTheDestinationsRuleOrIsNotMade) {
  constexpr uint32_t kTeam = 4322;
  const fs::path above = root() / "above";
  const fs::path destination = above / "destination";
  fs::create_directories(destination);
  if (::setxattr(root().c_str(), "system.posix_acl_default", default_acl_for_group(kTeam).data(),
                 default_acl_for_group(kTeam).size(), 0) != 0) {
    GTEST_SKIP() << "this volume keeps no access lists";
  }
  ::removexattr(root().c_str(), "system.posix_acl_default");

  // The folder above is a team folder with its own list, the destination a plain folder
  // without one; and the other way round.
  const auto lay_out = [&](const fs::path& team, const fs::path& plain) {
    ASSERT_EQ(::chown(team.c_str(), ::geteuid(), kTeam), 0);
    ASSERT_EQ(::chmod(team.c_str(), 02775), 0);
    const std::string acl = default_acl_for_group(kTeam);
    ASSERT_EQ(::setxattr(team.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
    ASSERT_EQ(::chown(plain.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(plain.c_str(), 0775), 0);
    ::removexattr(plain.c_str(), "system.posix_acl_default");
  };
  for (const bool team_destination : {false, true}) {
    SCOPED_TRACE(team_destination ? "a team destination" : "a plain destination");
    if (team_destination) {
      lay_out(destination, above);
    } else {
      lay_out(above, destination);
    }
    struct stat wanted {};
    ASSERT_EQ(::stat(destination.c_str(), &wanted), 0);
    const std::optional<std::string> wanted_acl = default_acl_at(destination);

    with_each_call_failing(destination, [&](const EngineArea& area, uint64_t fail_at,
                                            const MakingWatch& watch) {
      std::vector<fs::path> made;
      for (const auto& item : fs::directory_iterator(above)) {
        if (item.path() != destination) made.push_back(item.path());
      }
      if (!area) {
        // A folder left behind is one the failure names, or one not proved the run's.
        expect_nothing_unnamed(destination, area, fail_at, watch);
        return;
      }
      ASSERT_EQ(made, std::vector<fs::path>{area->path});
      EXPECT_EQ(area->items, area->path / kStagedItemsName);
      // The private folder and the folder the engine writes into alike.
      for (const fs::path& folder : {area->path, area->items}) {
        struct stat got {};
        ASSERT_EQ(::stat(folder.c_str(), &got), 0) << folder;
        EXPECT_EQ(got.st_mode & 07777, 0700u | (wanted.st_mode & S_ISGID)) << folder;
        if (wanted.st_mode & S_ISGID) {
          EXPECT_EQ(got.st_gid, wanted.st_gid) << folder;
        }
        EXPECT_EQ(default_acl_at(folder), wanted_acl) << folder;
      }
      // What it hands down is known from where it was made on.
      const std::optional<uint32_t> group =
          (wanted.st_mode & S_ISGID) ? std::optional<uint32_t>(wanted.st_gid) : std::nullopt;
      EXPECT_EQ(area->handed_down, (HandDown{group, wanted_acl}));
    });
  }
}

TEST_F(StagingArea, OpenNoReparseRefusesLinksOnly) {
  fs::create_directory(root() / "folder");
  write_file(root() / "file", "x");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(root() / "folder", root() / "folder_link");
  fs::create_symlink(root() / "file", root() / "file_link");
  fs::create_symlink(root() / "nowhere", root() / "dangling");

  struct Case {
    std::string path;
    std::string error;  // empty: usable
  };
  const std::vector<Case> cases = {
      {(root() / "folder").string(), ""},
      {(root() / "folder").string() + "/", ""},
      {(root() / "file").string(), ""},
      {(root() / "fifo").string(), ""},  // examined without being opened for reading
      {(root() / "folder_link").string(), kReparse},
      {(root() / "folder_link").string() + "/", kReparse},
      {(root() / "file_link").string(), kReparse},
      {(root() / "dangling").string(), kReparse},
      {(root() / "missing").string(), kUncheckable},
      // Links above the item are followed by this check; the ancestor walk is what refuses them.
      {(root() / "folder_link" / ".").string(), ""},
  };
  for (const Case& c : cases) {
    const auto result = open_no_reparse(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.path << ": " << result.error();
    } else {
      EXPECT_EQ(error_of(result), c.error) << c.path;
    }
  }
}

TEST_F(StagingArea, AncestorCheckStopsAtTheFirstLink) {
  fs::create_directories(root() / "real" / "b");
  fs::create_directory_symlink(root() / "real", root() / "a");
  write_file(root() / "real" / "file", "x");

  EXPECT_TRUE(check_ancestors_no_reparse(root() / "real" / "b").has_value());
  EXPECT_TRUE(check_ancestors_no_reparse(root() / "real" / "file").has_value());
  EXPECT_EQ(error_of(check_ancestors_no_reparse(root() / "a" / "b")), kReparse);
  EXPECT_EQ(error_of(check_ancestors_no_reparse(root() / "a")), kReparse);
  EXPECT_EQ(error_of(check_ancestors_no_reparse(root() / "real" / "missing" / "b")),
            kUncheckable);
  EXPECT_EQ(error_of(check_ancestors_no_reparse(root() / "real" / "file" / "b")), kUncheckable);

  // The walk keeps the item open where it found it.
  const auto item = open_without_reparse_points(root() / "real" / "b");
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ(item->leaf, "b");
  EXPECT_EQ(*name_state(*item), NameState::kSame);
}

}  // namespace
}  // namespace orvanta
