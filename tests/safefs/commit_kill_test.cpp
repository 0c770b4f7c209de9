// An overwrite merge killed by SIGKILL at many points, in a child process: whatever the moment,
// every user file holds its old content or its new one. Where the file system cannot swap two
// names, a file whose name stands empty for a moment is in the backup area, under the number that
// the area's record gives its path.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commit_fixtures.h"
#include "platform/fault_injection.h"
#include "safefs/backup_record.h"
#include "safefs/staging_area.h"
#include "safefs/staging_commit.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
namespace faults = platform::fault_injection;
using testing::private_folders;
using testing::read_file;
using testing::TempDir;

// A run of files long enough to be applied on several lanes at once.
constexpr int kFolders = 11;
constexpr int kFilesPerFolder = 100;
// Points of the merge at which a child is killed, spread over its file-system calls.
constexpr uint64_t kKillPoints = 12;

std::string old_content(const std::string& path) { return "old content of " + path + "\n"; }
std::string new_content(const std::string& path) {
  return "new content of " + path + ", longer than the old\n";
}

std::vector<std::string> user_paths() {
  std::vector<std::string> paths;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFilesPerFolder; ++f) {
      paths.push_back("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt");
    }
  }
  return paths;
}

// A destination holding every path with its old content, and a staging folder beside it holding
// every path with its new content.
fs::path prepare(const fs::path& dest) {
  testing::Tree old_tree;
  testing::Tree new_tree;
  for (const std::string& path : user_paths()) {
    old_tree[path] = old_content(path);
    new_tree[path] = new_content(path);
  }
  testing::make_tree(dest, old_tree);
  auto area = create_staging_area(dest.string(), kStagingLabel);
  EXPECT_TRUE(area.has_value());
  testing::make_tree(area->path, new_tree);
  return area->path;
}

void kill_self() { ::kill(::getpid(), SIGKILL); }

// The number of file-system calls of a whole merge.
uint64_t merge_calls(const fs::path& base, bool swap_refused) {
  const fs::path dest = base / "dest";
  const fs::path staging = prepare(dest);
  faults::refuse_exchange(swap_refused);
  faults::arm(faults::kNever, 0);
  const CommitOutcome outcome = commit_staging(testing::staged_at(staging), dest,
                                               ExtractionConflictPolicy::kOverwrite, true, {});
  const uint64_t calls = faults::disarm();
  faults::refuse_exchange(false);
  EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->overwritten, user_paths().size());
  return calls;
}

// Runs the merge in a child that is killed at call number `at`; whether it was killed.
bool merge_killed_at(const fs::path& staging, const fs::path& dest, uint64_t at,
                     bool swap_refused) {
  const pid_t child = ::fork();
  if (child == 0) {
    faults::refuse_exchange(swap_refused);
    faults::arm_hook(at, &kill_self);
    (void)commit_staging(testing::staged_at(staging), dest, ExtractionConflictPolicy::kOverwrite,
                         true, {});
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The backups in the areas beside `dest` by the paths their records give them.
std::map<std::string, std::string> named_backups(const fs::path& base) {
  std::map<std::string, std::string> backups;
  for (const fs::path& area : private_folders(base, "backup")) {
    std::istringstream record(read_file(area / kBackupRecordName));
    std::string line;
    while (std::getline(record, line)) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const fs::path backup = area / line.substr(0, tab);
      if (fs::is_regular_file(backup)) backups[line.substr(tab + 1)] = read_file(backup);
    }
  }
  return backups;
}

struct Road {
  const char* name;
  bool swap_refused;
};

class MergeKilled : public ::testing::TestWithParam<Road> {};

TEST_P(MergeKilled, EveryUserFileHoldsItsOldOrNewContent) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const bool swap_refused = GetParam().swap_refused;
  const uint64_t calls = merge_calls(root / "whole", swap_refused);
  ASSERT_GT(calls, 2 * user_paths().size());

  uint64_t killed = 0;
  for (uint64_t point = 0; point < kKillPoints; ++point) {
    const uint64_t at = calls * (2 * point + 1) / (2 * kKillPoints);
    SCOPED_TRACE("killed at call " + std::to_string(at) + " of " + std::to_string(calls));
    const fs::path base = root / std::to_string(point);
    const fs::path dest = base / "dest";
    const fs::path staging = prepare(dest);
    killed += merge_killed_at(staging, dest, at, swap_refused) ? 1 : 0;

    std::optional<std::map<std::string, std::string>> backups;
    int old_files = 0;
    int new_files = 0;
    for (const std::string& path : user_paths()) {
      const fs::path file = dest / path;
      if (fs::exists(fs::symlink_status(file))) {
        const std::string content = read_file(file);
        old_files += content == old_content(path) ? 1 : 0;
        new_files += content == new_content(path) ? 1 : 0;
        EXPECT_TRUE(content == old_content(path) || content == new_content(path))
            << path << " is torn: " << content;
        continue;
      }
      // Missing: only where the names cannot be swapped, and then named by the area's record.
      EXPECT_TRUE(swap_refused) << path << " is missing";
      if (!backups) backups = named_backups(base);
      const auto backup = backups->find(path);
      EXPECT_TRUE(backup != backups->end() && backup->second == old_content(path))
          << path << " is missing and no backup named by a record holds it";
    }
    RecordProperty("point_" + std::to_string(point),
                   std::to_string(old_files) + " old, " + std::to_string(new_files) + " new");
    fs::remove_all(base);
  }
  // The points fall inside the merge, not after it.
  EXPECT_GE(killed, kKillPoints - 1);
}

INSTANTIATE_TEST_SUITE_P(Roads, MergeKilled,
                         ::testing::Values(Road{"Swap", false}, Road{"TwoRenames", true}),
                         [](const ::testing::TestParamInfo<Road>& road) {
                           return std::string(road.param.name);
                         });

}  // namespace
}  // namespace orvanta
