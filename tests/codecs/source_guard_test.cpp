#include "codecs/source_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "codecs/native_messages.h"
#include "temp_dir.h"
#include "unprivileged_child.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kGuard = "Orvanta: 解凍による元の圧縮ファイルの置き換えを防止しました [QV:ERR_DEST_UNSAFE]";

// work/sub/a.tar.gz, an "other" folder and a staging folder beside them.
struct Layout {
  TempDir dir;
  fs::path work = dir / "work";
  fs::path archive = work / "sub" / "a.tar.gz";
  fs::path staging = dir / "staging";
  Layout() {
    fs::create_directories(work / "sub");
    fs::create_directories(dir / "other");
    fs::create_directories(staging);
    testing::write_file(archive, "archive");
  }
  void stage_file(const std::string& rel) {
    fs::create_directories((staging / rel).parent_path());
    testing::write_file(staging / rel, "x");
  }
  std::expected<void, AppFailure> guard(const fs::path& destination) {
    return guard_source_archive_replacement(archive, destination, staging, CancellationFlag());
  }
};

TEST(SourceGuard, RefusesToReplaceTheArchiveOrTheFoldersLeadingToIt) {
  struct Case {
    const char* what;
    const char* staged_file;    // nullptr: a staged folder instead
    const char* staged_folder;  // when staged_file is nullptr
    const char* destination;    // relative to the temporary folder
    bool refused;
  };
  const Case cases[] = {
      {"the archive itself, from its own folder", "a.tar.gz", nullptr, "work/sub", true},
      {"the archive under another case", "A.TAR.GZ", nullptr, "work/sub", true},
      {"the archive further down", "sub/a.tar.gz", nullptr, "work", true},
      {"the archive further down, other case", "SUB/a.TAR.gz", nullptr, "work", true},
      {"a file over the folder holding the archive", "sub", nullptr, "work", true},
      {"a file over that folder, other case", "Sub", nullptr, "work", true},
      {"a folder over that folder", nullptr, "sub", "work", false},
      {"an unrelated file", "b.txt", nullptr, "work", false},
      {"a destination elsewhere", "a.tar.gz", nullptr, "other", false},
      {"a file over the folder, destination elsewhere", "sub", nullptr, "other", false},
  };
  for (const Case& c : cases) {
    Layout layout;
    if (c.staged_file != nullptr) {
      layout.stage_file(c.staged_file);
    } else {
      fs::create_directories(layout.staging / c.staged_folder);
    }
    auto result = layout.guard(layout.dir / c.destination);
    EXPECT_EQ(!result.has_value(), c.refused) << c.what;
    if (!result) {
      EXPECT_EQ(result.error().message(), kGuard) << c.what;
    }
  }
}

TEST(SourceGuard, LinksAndDestinationsThatAreNotPlainFolders) {
  {
    Layout layout;
    fs::create_symlink(layout.work, layout.dir / "link");
    EXPECT_EQ(layout.guard(layout.dir / "link").error().message(), kGuard);  // the destination is a link
  }
  {
    Layout layout;
    fs::create_symlink("/etc/passwd", layout.staging / "anything");
    EXPECT_EQ(layout.guard(layout.work).error().message(), kGuard);  // a staged link
  }
  {
    // The archive reached through a link is resolved first: its real folder holds it.
    Layout layout;
    fs::create_symlink(layout.archive, layout.dir / "other" / "alias.tar.gz");
    layout.stage_file("a.tar.gz");
    EXPECT_EQ(guard_source_archive_replacement(layout.dir / "other" / "alias.tar.gz", layout.work / "sub",
                                               layout.staging, CancellationFlag())
                  .error()
                  .message(),
              kGuard);
  }
}

// As an ordinary user (root lists and enters any folder): staged folders that their owner may not
// list or enter, as an engine leaves an archive's 0100 and 0600 folders, are looked into all the
// same, and have their modes back afterwards.
TEST(SourceGuard, LooksIntoStagedFoldersItsOwnerMayNotEnter) {
  if (const std::string why = testing::unprivileged_child_unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const bool holds_archive : {false, true}) {
    SCOPED_TRACE(holds_archive ? "the archive staged inside" : "nothing of the archive's");
    Layout layout;
    layout.stage_file("sub/inner/f.txt");
    if (holds_archive) layout.stage_file("sub/a.tar.gz");
    ASSERT_EQ(::chmod(layout.dir.path().c_str(), 0755), 0);
    for (const auto& item : fs::recursive_directory_iterator(layout.dir.path())) {
      ASSERT_EQ(::lchown(item.path().c_str(), testing::kNobodyId, testing::kNobodyId), 0);
    }
    ASSERT_EQ(::chmod((layout.staging / "sub" / "inner").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((layout.staging / "sub").c_str(), 0100), 0);
    const std::string verdict = testing::run_as_nobody([&] {
      auto guarded = layout.guard(layout.work);
      return guarded ? std::string("passed") : guarded.error().message();
    });
    EXPECT_EQ(verdict, holds_archive ? kGuard : "passed");
    EXPECT_EQ(fs::status(layout.staging / "sub").permissions(), fs::perms::owner_exec);
    EXPECT_EQ(fs::status(layout.staging / "sub" / "inner").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(SourceGuard, StagedItemLimitAndCancellation) {
  Layout layout;
  for (int i = 0; i < 100001; ++i) testing::write_file(layout.staging / ("f" + std::to_string(i)), "");
  auto limited = layout.guard(layout.work);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), std::string(kRequestLimitText) + " [QV:ERR_ARCHIVE_LIMIT_EXCEEDED]");
  // Without the bound (the roads whose staged tree the tar reader does not bound) it is walked.
  EXPECT_TRUE(guard_source_archive_replacement(layout.archive, layout.work, layout.staging, CancellationFlag(),
                                               kGuardUnbounded));
  // Not walked when the destination does not hold the archive.
  EXPECT_TRUE(layout.guard(layout.dir / "other"));
  CancellationFlag flag;
  flag.cancel();
  EXPECT_EQ(guard_source_archive_replacement(layout.archive, layout.work, layout.staging, flag).error().message(),
            kNativeCancelledMessage);
}

}  // namespace
}  // namespace orvanta
