#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "temp_dir.h"

namespace orvanta::platform {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;

TEST(FileHandle, ShortHandlesArePaddedLongOnesFolded) {
  const std::vector<uint8_t> ext4_like = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(fold_file_handle(1, ext4_like),
            (std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<uint8_t> sixteen(16, 0xAB);
  EXPECT_EQ(fold_file_handle(1, sixteen)[15], 0xAB);

  // Longer handles: a fixed hash, sensitive to every byte and to the handle type.
  std::vector<uint8_t> long_handle(20);
  for (size_t i = 0; i < long_handle.size(); ++i) long_handle[i] = static_cast<uint8_t>(i);
  const auto folded = fold_file_handle(0x4d, long_handle);
  EXPECT_EQ(folded, fold_file_handle(0x4d, long_handle));
  EXPECT_NE(folded, fold_file_handle(0x4e, long_handle));
  std::vector<uint8_t> last_changed = long_handle;
  last_changed.back() ^= 1;
  EXPECT_NE(folded, fold_file_handle(0x4d, last_changed));
  EXPECT_NE(folded, (std::array<uint8_t, 16>{}));
}

TEST(FileHandle, RealHandlesTellItemsApart) {
  TempDir dir;
  write_file(dir / "a", "");
  write_file(dir / "b", "");
  auto a = open_path((dir / "a").string());
  auto b = open_path((dir / "b").string());
  ASSERT_TRUE(a && b);
  const auto id_a = query_file_handle_id(a->get());
  const auto id_b = query_file_handle_id(b->get());
  ASSERT_TRUE(id_a.has_value()) << id_a.error().message();
  ASSERT_TRUE(id_b.has_value());
  EXPECT_EQ(id_a->device, stat_fd(a->get())->device);
  EXPECT_NE(id_a->id, id_b->id);
  EXPECT_EQ(id_a->id, query_file_handle_id(open_path((dir / "a").string())->get())->id);
}

TEST(FsCalls, RenameNeverReplacesAndExclusiveCreateNeverFollows) {
  TempDir dir;
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  auto folder = open_directory_path(dir.str());
  ASSERT_TRUE(folder.has_value());
  const auto taken = rename_at_no_replace(folder->get(), "a", folder->get(), "b");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().errno_value(), EEXIST);
  EXPECT_EQ(taken.error().system_code(), 183u);
  ASSERT_TRUE(rename_at_no_replace(folder->get(), "a", folder->get(), "c").has_value());
  EXPECT_EQ(orvanta::testing::read_file(dir / "c"), "a");

  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_EQ(create_exclusive_at(folder->get(), "link", 0600).error().errno_value(), EEXIST);
  EXPECT_FALSE(fs::exists(dir / "target"));

  auto names = list_directory_at(folder->get());
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "c", "link"}));
  EXPECT_EQ(list_directory((dir / "none").string()).error().errno_value(), ENOENT);
}

TEST(FsCalls, ReopenReachesTheSameInodeNotTheName) {
  TempDir dir;
  write_file(dir / "a", "original");
  auto pinned = open_path((dir / "a").string());
  ASSERT_TRUE(pinned.has_value());
  fs::rename(dir / "a", dir / "moved");
  write_file(dir / "a", "impostor");
  auto reopened = reopen_fd(pinned->get(), false);
  ASSERT_TRUE(reopened.has_value());
  char buffer[16] = {};
  EXPECT_EQ(::read(reopened->get(), buffer, sizeof buffer), 8);
  EXPECT_EQ(std::string(buffer), "original");

  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = open_path((dir / "fifo").string());
  ASSERT_TRUE(fifo.has_value());
  EXPECT_TRUE(reopen_fd(fifo->get(), false).has_value());  // does not wait for a writer

  fs::create_symlink(dir / "moved", dir / "link");
  auto link = open_path((dir / "link").string());
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(reopen_fd(link->get(), true).error().errno_value(), ELOOP);
}

}  // namespace
}  // namespace orvanta::platform
