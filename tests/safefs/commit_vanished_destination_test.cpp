// A destination that changes under an overwrite commit (another run moves an existing file away
// between the commit's look and its move) is reported with a destination code, never as the
// request's missing input: each system call of the commit fails in turn with "no such file", as
// when the item it names has just been moved away.
#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "commit_fixtures.h"
#include "platform/fault_injection.h"
#include "safefs/staging_area.h"
#include "safefs/staging_commit.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
namespace faults = platform::fault_injection;
using testing::kFolder;
using testing::TempDir;
using testing::Tree;

const Tree kBefore = {{"a.txt", "old a"}, {"d", kFolder}, {"d/b.txt", "old b"}};
const Tree kStaged = {{"a.txt", "new a"}, {"d", kFolder}, {"d/b.txt", "new b"}, {"c.txt", "c"}};

CommitOutcome commit_with_vanishing(const fs::path& dest, uint64_t fail_at, uint64_t* calls) {
  testing::make_tree(dest, kBefore);
  auto area = create_engine_staging(dest.string());
  EXPECT_TRUE(area.has_value());
  testing::make_tree(area->items, kStaged);
  faults::arm(fail_at, ENOENT);
  CommitOutcome outcome =
      commit_staging(*area, dest, ExtractionConflictPolicy::kOverwrite, true, {});
  *calls = faults::disarm();
  return outcome;
}

TEST(CommitVanishedDestination, ReportedWithTheDestinationsCode) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  uint64_t calls = 0;
  ASSERT_TRUE(commit_with_vanishing(root / "clean", faults::kNever, &calls).has_value());
  ASSERT_GT(calls, 10u);
  size_t failed = 0;
  for (uint64_t k = 0; k < calls; ++k) {
    SCOPED_TRACE("call " + std::to_string(k));
    uint64_t ignored = 0;
    const CommitOutcome outcome = commit_with_vanishing(root / std::to_string(k), k, &ignored);
    if (outcome.has_value()) continue;
    ++failed;
    const std::string message = outcome.error().message();
    // The staging folder itself, missing before the commit holds it, keeps its own code.
    if (message.starts_with("Orvanta: staging を固定できませんでした")) continue;
    EXPECT_EQ(message.find("[QV:ERR_INPUT_NOT_FOUND]"), std::string::npos) << message;
  }
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace orvanta
