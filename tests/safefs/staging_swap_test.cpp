// A staging area that another user puts something else under the name of, as anyone who may
// write a shared folder without the sticky bit may: the private folder renamed away, a folder of
// theirs made under its name, and a folder of the user's that they may write moved into it as
// `items`, holding a file of theirs under the name of the user's file in the destination.
// Wherever in the commit that swap lands, and when it is undone while the commit looks and made
// again once it has looked, the commit's steps reach the area made, never theirs: nothing of theirs
// reaches the destination, neither their folder nor the user's folder they moved is removed, and
// a name found leading elsewhere fails the commit as an unsafe destination.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commit_fixtures.h"
#include "platform/fault_injection.h"
#include "safefs/staging_area.h"
#include "safefs/staging_cleanup.h"
#include "safefs/staging_commit.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
namespace faults = platform::fault_injection;
using testing::kFolder;
using testing::Tree;
using testing::tree_of;

const Tree kBefore = {{"victim.txt", "USER DATA"}, {"keep.txt", "mine"}};
const Tree kStaged = {{"f0.txt", "zero"}, {"d", kFolder}, {"d/f1.txt", "one"}};
const Tree kAfter = {{"victim.txt", "USER DATA"}, {"keep.txt", "mine"},
                     {"f0.txt", "zero"},          {"d", kFolder},
                     {"d/f1.txt", "one"}};
// The user's folder beside the destination once the other user has written into it.
const Tree kTheirs = {{"own.txt", "the user's own"}, {"victim.txt", "PLANTED"}};

constexpr const char kStagingChanged[] =
    "Orvanta: staging が検証後に変化しました [QV:ERR_DEST_UNSAFE]";

// One commit's folders: the destination, its staging area and the user's folder `olddir`.
struct SwapRun {
  fs::path base;
  StagingArea area;
  bool destination_existed = true;

  fs::path dest() const { return base / "dest"; }
  fs::path away() const { return base / "away"; }
  fs::path olddir() const { return base / "olddir"; }

  // The swap, with the system's own calls, which the fault injector does not count. False when
  // the private folder is no longer there to be moved (nothing changes then).
  bool swap_in() const {
    if (::rename(area.path.c_str(), away().c_str()) != 0) return false;
    EXPECT_EQ(::mkdir(area.path.c_str(), 0775), 0);
    EXPECT_EQ(::rename(olddir().c_str(), area.items.c_str()), 0);
    return true;
  }
  void swap_back() const {
    EXPECT_EQ(::rename(area.items.c_str(), olddir().c_str()), 0);
    EXPECT_EQ(::rmdir(area.path.c_str()), 0);
    EXPECT_EQ(::rename(away().c_str(), area.path.c_str()), 0);
  }

  // Where the user's folder is now: beside the destination, or as `items` in their folder.
  fs::path olddir_now() const { return fs::exists(olddir()) ? olddir() : area.items; }

  bool backup_area_made() const {
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
      found = found || std::string(entry->d_name).starts_with(".orvanta-backup-");
    }
    ::closedir(dir);
    return found;
  }
};

// A destination holding kBefore (or none), its staging area holding `staged` with the modes an
// archive's "./" entry gives the folder an engine writes into, and the user's folder beside it
// holding `theirs`.
SwapRun prepare(const fs::path& base, bool destination_exists, const Tree& staged,
                const Tree& theirs) {
  SwapRun run{base, {}, destination_exists};
  fs::create_directories(base);
  if (destination_exists) testing::make_tree(run.dest(), kBefore);
  auto area = create_engine_staging(run.dest().string());
  EXPECT_TRUE(area.has_value()) << area.error().failure;
  if (!area) return run;
  run.area = *area;
  testing::make_tree(run.area.items, staged);
  fs::permissions(run.area.items, fs::perms::all);
  testing::make_tree(run.olddir(), theirs);
  return run;
}

CommitOutcome commit(const SwapRun& run) {
  return commit_staging(run.area, run.dest(), ExtractionConflictPolicy::kOverwrite,
                        run.destination_existed, {});
}

// The destination as it was, or with exactly the staged items added.
void expect_only_staged_items_came_in(const SwapRun& run) {
  if (!fs::exists(run.dest())) {
    EXPECT_FALSE(run.destination_existed);
    return;
  }
  const Tree now = tree_of(run.dest());
  const Tree before = run.destination_existed ? kBefore : Tree{};
  const Tree after = run.destination_existed ? kAfter : kStaged;
  EXPECT_TRUE(now == before || now == after) << testing::tree_text(run.dest());
}

// ----- One swap, at each file-system call of the commit ----------------------------------------

const SwapRun* g_swapped_run = nullptr;
bool g_swapped = false;

void swap_in_now() { g_swapped = g_swapped_run->swap_in(); }

TEST(StagingSwap, WhereverOneSwapLandsNothingOfTheirsComesIn) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "into an existing folder" : "into a new folder");
    uint64_t calls = 0;
    {
      const SwapRun run = prepare(root / (existing ? "count-existing" : "count-new"), existing,
                                  kStaged, kTheirs);
      faults::arm(faults::kNever, 0);
      const CommitOutcome outcome = commit(run);
      calls = faults::disarm();
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    }
    for (uint64_t at = 0; at <= calls; ++at) {
      SCOPED_TRACE(at);
      const SwapRun run = prepare(root / ((existing ? "e" : "n") + std::to_string(at)), existing,
                                  kStaged, kTheirs);
      g_swapped_run = &run;
      g_swapped = false;
      faults::arm_hook(at, &swap_in_now);
      const CommitOutcome outcome = commit(run);
      faults::disarm();

      expect_only_staged_items_came_in(run);
      // The user's folder keeps what it held, wherever it was moved, and their folder stays.
      EXPECT_EQ(tree_of(run.olddir_now()), kTheirs);
      if (!g_swapped) continue;
      EXPECT_TRUE(fs::is_directory(run.area.path));
      // Wherever it landed, the swap fails the commit as an unsafe destination: before anything
      // came in, or at its clean-up, which finds the folder made under another name.
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().cause.code, AppErrorCode::ERR_DEST_UNSAFE)
          << outcome.error().message();
    }
  }
}

// ----- Their folder under the name for the scan, the one made for the checks, theirs after ----

// Follows every file-system call of a commit: once the staging folder was given back its modes
// (the scan comes next), the swap; `back_after` calls later, the swap undone; once the merge has
// made its backup area, the swap again.
struct Trace {
  const SwapRun* run = nullptr;
  int items_fd = -1;  // the `items` made, held by the test
  uint64_t back_after = 0;
  int phase = 0;
  uint64_t calls = 0;
};
Trace g_trace;

void trace_call() {
  Trace& t = g_trace;
  struct stat st {};
  if (t.phase == 0 && ::fstat(t.items_fd, &st) == 0 && (st.st_mode & 0777) == 0700) {
    t.phase = t.run->swap_in() ? 1 : 3;
  } else if (t.phase == 1 && ++t.calls == t.back_after) {
    t.run->swap_back();
    t.phase = 2;
  } else if (t.phase == 2 && t.run->backup_area_made()) {
    t.phase = t.run->swap_in() ? 3 : 4;
  }
  faults::arm_hook(0, &trace_call);
}

// The commit reaches the staged items through the private folder's descriptor: whatever stands
// under its name meanwhile, it scans, checks and brings in the items made and nothing of theirs,
// and a name that leads elsewhere when it looks fails it as an unsafe destination.
TEST(StagingSwap, NoSwapWhileTheCommitRunsLeadsItIntoTheirFolder) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // Into an existing folder their files would be merged; into a new one the items made come in
  // only once scanned, and the scan refuses the link among them.
  struct Case {
    bool existing;
    Tree staged;
    Tree theirs;
  };
  const Tree with_link = {{"f0.txt", "zero"}};
  const Case cases[] = {{true, kStaged, kTheirs}, {false, with_link, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing ? "into an existing folder" : "into a new folder");
    for (uint64_t back_after = 1; back_after <= 60; ++back_after) {
      SCOPED_TRACE(back_after);
      const SwapRun run = prepare(root / ((c.existing ? "e" : "n") + std::to_string(back_after)),
                                  c.existing, c.staged, c.theirs);
      if (!c.existing) fs::create_symlink("/etc", run.area.items / "escape");
      g_trace = Trace{&run, ::open(run.area.items.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC),
                      back_after, 0, 0};
      faults::arm_hook(0, &trace_call);
      const CommitOutcome outcome = commit(run);
      faults::disarm();
      ::close(g_trace.items_fd);

      expect_only_staged_items_came_in(run);
      EXPECT_EQ(tree_of(run.olddir_now()), c.theirs);
      if (c.existing) {
        // Swapped when the commit ended, or when it looked before anything came in.
        if (g_trace.phase != 2 || tree_of(run.dest()) == kBefore) {
          ASSERT_FALSE(outcome.has_value());
          EXPECT_EQ(outcome.error().cause.code, AppErrorCode::ERR_DEST_UNSAFE)
              << outcome.error().message();
        }
      } else {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_FALSE(fs::exists(fs::symlink_status(run.dest())));
      }
    }
  }
}

// ----- The backup area renamed away ------------------------------------------------------------

// Renames the backup area away once the merge has put something in it, and makes a folder under
// its name.
const SwapRun* g_backup_run = nullptr;
bool g_backup_moved = false;
void move_backup_area() {
  if (!g_backup_moved && g_backup_run->backup_area_made()) {
    for (const auto& entry : fs::directory_iterator(g_backup_run->base)) {
      const fs::path area = entry.path();
      if (!area.filename().string().starts_with(".orvanta-backup-") || fs::is_empty(area)) {
        continue;
      }
      g_backup_moved = ::rename(area.c_str(), (g_backup_run->base / "moved").c_str()) == 0 &&
                       ::mkdir(area.c_str(), 0700) == 0;
      break;
    }
  }
  faults::arm_hook(0, &move_backup_area);
}

// An overwrite whose backup area someone renames away once it holds something: the merge goes on
// through the folder it holds, and the commit fails as an unsafe destination at its clean-up,
// naming the area, emptied, where it stands now; the folder under its old name is not the run's,
// and is neither named nor touched.
TEST(StagingSwap, ABackupAreaRenamedAwayIsNamedWhereItStands) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const SwapRun run = prepare(root, true, {{"victim.txt", "new"}}, {});
  g_backup_run = &run;
  g_backup_moved = false;
  faults::arm_hook(0, &move_backup_area);
  const CommitOutcome outcome = commit(run);
  faults::disarm();

  ASSERT_TRUE(g_backup_moved);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().cause.code, AppErrorCode::ERR_DEST_UNSAFE) << outcome.error().message();
  EXPECT_EQ(testing::read_file(run.dest() / "victim.txt"), "new");
  EXPECT_EQ(outcome.error().residuals, (std::vector<ResidualPath>{{root / "moved", true}}));
  EXPECT_TRUE(fs::is_empty(root / "moved"));
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".orvanta-backup-")) {
      EXPECT_TRUE(fs::is_empty(entry.path()));
    }
  }
}

// ----- Before the commit ----------------------------------------------------------------------

TEST(StagingSwap, AnAreaSwappedBeforeTheCommitIsRefusedAndLeft) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const SwapRun run = prepare(root, true, kStaged, kTheirs);
  ASSERT_TRUE(run.swap_in());

  const CommitOutcome outcome = commit(run);

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), kStagingChanged);
  EXPECT_EQ(tree_of(run.dest()), kBefore);
  EXPECT_EQ(tree_of(run.area.items), kTheirs);
  EXPECT_EQ(tree_of(run.away() / kStagedItemsName), kStaged);
  // The clean-up of a caller empties the folder made where it stands now, leaves their folder
  // under its name, and says why the folder made stays.
  const auto removed = remove_staging_area_made(run.area);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, AppErrorCode::ERR_DEST_UNSAFE);
  EXPECT_EQ(tree_of(run.area.items), kTheirs);
  EXPECT_TRUE(fs::is_empty(run.away()));
}

}  // namespace
}  // namespace orvanta
