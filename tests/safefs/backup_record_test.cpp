/*
 * Checks that backup_record_text numbers only the files of a commit plan, in plan order, as
 * "{n}.bak", a tab, then the escaped path. It then writes the record into a directory and checks
 * its content, its identity, its 0600 mode, and that a second write is refused.
 */
#include "safefs/backup_record.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "safefs/file_identity.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

TEST(BackupRecord, NamesEachFileOfThePlanByTheNumberItsBackupGets) {
  CommitPlan plan;
  for (const auto& [path, is_dir] : std::initializer_list<std::pair<const char*, bool>>{
           {"d", true}, {"a.txt", false}, {"tab\there", false}, {"d/back\\slash", false},
           {"d/line\nfeed\r", false}, {"d/e", true}, {"d/e/x", false}}) {
    plan.items.push_back(CommitPlanItem{RelativePath(path), FileIdentity{}, is_dir});
  }
  // Folders d and d/e take no number, so the five files get 0 to 4. Tab, backslash, newline and
  // carriage return are escaped, so each entry stays one line split at its first tab.
  const std::string text = backup_record_text(plan);
  EXPECT_EQ(text,
            "0.bak\ta.txt\n1.bak\ttab\\there\n2.bak\td/back\\\\slash\n3.bak\td/line\\nfeed\\r\n"
            "4.bak\td/e/x\n");

  testing::TempDir dir;
  const auto area = platform::open_directory_path(dir.str());
  ASSERT_TRUE(area.has_value());
  const auto written = write_backup_record(*area, text);
  ASSERT_TRUE(written.has_value());
  const fs::path record = dir.path() / kBackupRecordName;
  EXPECT_EQ(testing::read_file(record), text);
  // The identity returned by the write matches the file now standing under kBackupRecordName.
  EXPECT_EQ(*path_identity(record), *written);
  EXPECT_EQ(fs::status(record).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // One record per area: a second is refused and the first stays as it is.
  EXPECT_FALSE(write_backup_record(*area, "other").has_value());
  EXPECT_EQ(testing::read_file(record), text);
}

}  // namespace
}  // namespace orvanta
