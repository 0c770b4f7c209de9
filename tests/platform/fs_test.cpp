#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"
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

// Where the file system refuses renameat2's flags (FUSE volumes answer EINVAL), a move that must
// not replace is made of calls that never replace: a file is linked to the new name and unlinked
// from the old one, a folder is renamed once its new name was found free. Nothing that stands
// under the new name is ever replaced; without hard links a file keeps the refusal.
TEST(FsCalls, MovesWithoutRenameFlagsNeverReplace) {
  struct Case {
    const char* name;
    bool folder;        // the item moved is a folder, else a file
    const char* taken;  // what already holds the new name: "", "file", "folder"
    bool hard_links;
    int error;          // 0: moved
  };
  const Case cases[] = {
      {"file onto a free name", false, "", true, 0},
      {"file onto a file", false, "file", true, EEXIST},
      {"file onto an empty folder", false, "folder", true, EEXIST},
      {"folder onto a free name", true, "", true, 0},
      {"folder onto an empty folder", true, "folder", true, EEXIST},
      {"folder onto a file", true, "file", true, EEXIST},
      {"file, no hard links", false, "", false, EINVAL},
      {"folder, no hard links", true, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.folder) {
      fs::create_directories(dir / "src" / "inner");
    } else {
      write_file(dir / "src", "moved");
    }
    if (std::string_view(c.taken) == "file") write_file(dir / "dst", "theirs");
    if (std::string_view(c.taken) == "folder") fs::create_directory(dir / "dst");
    auto folder = open_directory_path(dir.str());
    ASSERT_TRUE(folder.has_value());
    fault_injection::refuse_no_replace(EINVAL);
    fault_injection::refuse_links(!c.hard_links);
    const auto moved = rename_at_no_replace(folder->get(), "src", folder->get(), "dst");
    fault_injection::refuse_no_replace(0);
    fault_injection::refuse_links(false);
    if (c.error == 0) {
      ASSERT_TRUE(moved.has_value()) << moved.error().message();
      EXPECT_FALSE(fs::exists(dir / "src"));
      EXPECT_EQ(stat_path((dir / "dst").string(), Symlinks::kNoFollow)->links, c.folder ? 3u : 1u);
      continue;
    }
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().errno_value(), c.error);
    EXPECT_EQ(c.folder ? fs::is_directory(dir / "src" / "inner")
                       : orvanta::testing::read_file(dir / "src") == "moved",
              true);
    if (std::string_view(c.taken) == "file") {
      EXPECT_EQ(orvanta::testing::read_file(dir / "dst"), "theirs");
    }
    if (std::string_view(c.taken) == "folder") { EXPECT_TRUE(fs::is_empty(dir / "dst")); }
    if (std::string_view(c.taken).empty()) { EXPECT_FALSE(fs::exists(dir / "dst")); }
  }
}

// A file linked to its new name whose old name then cannot be removed gives the new name back:
// the move fails with the unlink's error and the file keeps its one name.
TEST(FsCalls, AMoveByLinkWhoseUnlinkFailsTakesTheNewNameBack) {
  TempDir dir;
  write_file(dir / "src", "moved");
  auto folder = open_directory_path(dir.str());
  ASSERT_TRUE(folder.has_value());
  // The calls: the move itself, the look at the source, the link, the unlink.
  fault_injection::refuse_no_replace(EINVAL);
  fault_injection::arm(3, EIO);
  const auto moved = rename_at_no_replace(folder->get(), "src", folder->get(), "dst");
  fault_injection::disarm();
  fault_injection::refuse_no_replace(0);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().errno_value(), EIO);
  EXPECT_FALSE(fs::exists(dir / "dst"));
  EXPECT_EQ(orvanta::testing::read_file(dir / "src"), "moved");
  EXPECT_EQ(stat_path((dir / "src").string(), Symlinks::kNoFollow)->links, 1u);
}

// Times before 1677 or after 2262 do not fit in 64-bit nanoseconds: NTFS keeps times back to 1601,
// and such a time reads as the end of the range, not as a wrapped number.
TEST(FsCalls, TimesOutsideTheNanosecondRangeReadAsItsEnds) {
  // ext4 holds times from 1901 on; tmpfs holds any.
  char folder[] = "/dev/shm/orvanta-times-XXXXXX";
  if (::mkdtemp(folder) == nullptr) GTEST_SKIP() << "no tmpfs at /dev/shm";
  const fs::path file = fs::path(folder) / "old";
  write_file(file, "");
  const timespec times[2] = {{-11644473600, 0}, {-11644473600, 0}};  // 1601-01-01
  const int set = ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  const auto status = stat_path(file.string(), Symlinks::kNoFollow);
  fs::remove_all(folder);
  ASSERT_EQ(set, 0);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->write_time_ns, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(status->access_time_ns, std::numeric_limits<int64_t>::min());
}

TEST(FsCalls, ReopenReachesTheSameInodeNotTheName) {
  TempDir dir;
  write_file(dir / "a", "original");
  auto pinned = open_path((dir / "a").string());
  ASSERT_TRUE(pinned.has_value());
  fs::rename(dir / "a", dir / "moved");
  write_file(dir / "a", "impostor");
  auto reopened = reopen_fd(pinned->get(), Reopen::kReadOnly);
  ASSERT_TRUE(reopened.has_value());
  char buffer[16] = {};
  EXPECT_EQ(::read(reopened->get(), buffer, sizeof buffer), 8);
  EXPECT_EQ(std::string(buffer), "original");

  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = open_path((dir / "fifo").string());
  ASSERT_TRUE(fifo.has_value());
  EXPECT_TRUE(reopen_fd(fifo->get(), Reopen::kReadOnly).has_value());  // does not wait for a writer

  fs::create_symlink(dir / "moved", dir / "link");
  auto link = open_path((dir / "link").string());
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(reopen_fd(link->get(), Reopen::kReadWrite).error().errno_value(), ELOOP);
}

// The names on the road of older kernels (the descriptor's /proc/self/fd path walked from the
// root) and on the usual road must be the same list, or the same error.
void expect_same_xattr_names_on_both_roads(int fd) {
  const auto usual = list_item_xattr_names(fd);
  fault_injection::use_old_kernel_roads(true);
  const auto old = list_item_xattr_names(fd);
  fault_injection::use_old_kernel_roads(false);
  ASSERT_EQ(usual.has_value(), old.has_value());
  if (usual) {
    EXPECT_EQ(*usual, *old);
  } else {
    EXPECT_EQ(usual.error().errno_value(), old.error().errno_value());
  }
}

std::vector<std::string> user_names(const std::vector<std::string>& names) {
  std::vector<std::string> user;
  for (const std::string& name : names) {
    if (name.starts_with("user.")) user.push_back(name);
  }
  std::sort(user.begin(), user.end());
  return user;
}

TEST(FsCalls, AttributeNamesAreTheHeldItemsOnEveryRoad) {
  TempDir dir;
  write_file(dir / "plain", "p");
  write_file(dir / "marked", "m");
  ASSERT_EQ(::setxattr((dir / "marked").c_str(), "user.a", "1", 1, 0), 0);
  // More names than the first buffer holds: the listing asks for the size and reads again.
  write_file(dir / "many", "x");
  std::vector<std::string> many;
  for (char c = 'a'; c < 'a' + 8; ++c) {
    many.push_back("user." + std::string(180, c));
    ASSERT_EQ(::setxattr((dir / "many").c_str(), many.back().c_str(), "", 0, 0), 0);
  }
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::setxattr((dir / "folder").c_str(), "user.f", "1", 1, 0), 0);

  for (const bool old_road : {false, true}) {
    SCOPED_TRACE(old_road ? "older kernels' road" : "usual road");
    fault_injection::use_old_kernel_roads(old_road);
    const auto listed = [](const fs::path& path) -> std::expected<std::vector<std::string>, OsError> {
      auto fd = open_path(path.string());
      if (!fd) return std::unexpected(fd.error());
      return list_item_xattr_names(fd->get());
    };
    EXPECT_EQ(user_names(listed(dir / "plain").value()), std::vector<std::string>{});
    EXPECT_EQ(user_names(listed(dir / "marked").value()), std::vector<std::string>{"user.a"});
    EXPECT_EQ(user_names(listed(dir / "many").value()), many);
    EXPECT_EQ(user_names(listed(dir / "folder").value()), std::vector<std::string>{"user.f"});

    // The held inode, not what its name leads to now.
    auto held = open_path((dir / "marked").string());
    ASSERT_TRUE(held.has_value());
    fs::rename(dir / "marked", dir / "moved");
    write_file(dir / "marked", "impostor");
    EXPECT_EQ(user_names(list_item_xattr_names(held->get()).value()),
              std::vector<std::string>{"user.a"});
    fs::remove(dir / "marked");
    fs::rename(dir / "moved", dir / "marked");
  }
  fault_injection::use_old_kernel_roads(false);

  for (const char* name : {"plain", "marked", "many", "folder"}) {
    SCOPED_TRACE(name);
    auto path_fd = open_path((dir / name).string());
    ASSERT_TRUE(path_fd.has_value());
    expect_same_xattr_names_on_both_roads(path_fd->get());
  }
  auto readable = reopen_fd(open_path((dir / "marked").string()).value().get(), Reopen::kReadOnly);
  ASSERT_TRUE(readable.has_value());
  expect_same_xattr_names_on_both_roads(readable->get());
  // A number that is no descriptor fails alike.
  const int closed = readable->get();
  readable->reset();
  expect_same_xattr_names_on_both_roads(closed);
}

}  // namespace
}  // namespace orvanta::platform
