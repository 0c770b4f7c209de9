#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commit_fixtures.h"
#include "safefs/file_identity.h"
#include "safefs/staging_scan.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::DescriptorLimit;
using testing::TempDir;
using testing::write_file;

constexpr const char kUncheckable[] = "Orvanta: パスの安全性を確認できませんでした [QV:ERR_DEST_UNSAFE]";
constexpr const char kReparse[] = "Orvanta: reparse point を含むパスは使用できません [QV:ERR_DEST_UNSAFE]";
constexpr const char kHardLink[] = "Orvanta: staging にハードリンクが含まれています [QV:ERR_DEST_UNSAFE]";
constexpr const char kStreams[] =
    "Orvanta: staging に代替データストリームが含まれています [QV:ERR_DEST_UNSAFE]";
constexpr const char kUnsafeName[] =
    "Orvanta: Windows で安全に確定できないファイル名です [QV:ERR_DEST_UNSAFE]";
constexpr const char kCaseDuplicate[] =
    "Orvanta: 大文字と小文字だけが異なる重複名を確定できません [QV:ERR_DEST_EXISTS]";
constexpr const char kChanged[] = "Orvanta: staging の項目が検証後に変化しました [QV:ERR_DEST_UNSAFE]";
constexpr const char kOutOfRange[] =
    "Orvanta: staging 内のパスが範囲外を指しています [QV:ERR_DEST_UNSAFE]";

template <typename T>
std::string error_of(const std::expected<T, AppFailure>& result) {
  return result.has_value() ? "" : result.error().message();
}

void set_user_attribute(const fs::path& path) {
  ASSERT_EQ(::setxattr(path.c_str(), "user.Zone.Identifier", "[ZoneTransfer]", 14, 0), 0);
}

std::vector<std::string> relative_paths(const CommitPlan& plan) {
  std::vector<std::string> paths;
  for (const CommitPlanItem& item : plan.items) paths.push_back(item.relative_path.text());
  return paths;
}

class StagingScan : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directory(stage());
    fs::create_directory(outside());
    write_file(outside() / "secret.txt", "secret");
  }
  fs::path stage() const { return root_ / "stage"; }
  fs::path outside() const { return root_ / "outside"; }

  TempDir dir_;
  fs::path root_;
};

TEST(PathDepthOrder, SortsATableOfPaths) {
  struct Case {
    std::vector<CommitPlanItem> items;  // given in scan order
    std::vector<std::string> sorted;
  };
  const auto dir = [](std::string p) { return CommitPlanItem{p, {}, true}; };
  const auto file = [](std::string p) { return CommitPlanItem{p, {}, false}; };
  const std::vector<Case> cases = {
      // Fewer components first; at one depth folders before files.
      {{dir("a"), file("a/b.txt"), file("c.txt")}, {"a", "c.txt", "a/b.txt"}},
      {{file("a.txt"), dir("b")}, {"b", "a.txt"}},
      // Names by bytes: "B" (0x42) before "a" (0x61), both folders.
      {{dir("a"), dir("B")}, {"B", "a"}},
      // Unsigned bytes: "é" (0xC3 0xA9) after "z".
      {{file("\xC3\xA9"), file("z")}, {"z", "\xC3\xA9"}},
      // Component by component: "a" before "a-" although '-' (0x2D) sorts before '/' (0x2F).
      {{file("a-/x"), file("a/x")}, {"a/x", "a-/x"}},
      {{file("b/c/d"), dir("b/c"), dir("b"), file("a/z"), dir("a")},
       {"a", "b", "b/c", "a/z", "b/c/d"}},
  };
  for (const Case& c : cases) {
    std::vector<CommitPlanItem> items = c.items;
    std::stable_sort(items.begin(), items.end(), path_depth_order);
    std::vector<std::string> got;
    for (const CommitPlanItem& item : items) got.push_back(item.relative_path.text());
    EXPECT_EQ(got, c.sorted);
  }
  EXPECT_FALSE(path_depth_order(file("a"), file("a")));
}

TEST_F(StagingScan, RecordsEveryItemWithItsIdentityInPlanOrder) {
  fs::create_directories(stage() / "a" / "inner");
  write_file(stage() / "a" / "b.txt", "b");
  write_file(stage() / "a" / "inner" / "deep.txt", "d");
  write_file(stage() / "c.txt", "c");
  fs::create_directory(stage() / "empty");
  write_file(stage() / "\xE6\x97\xA5\xE6\x9C\xAC.txt", "ja");  // a Japanese name is fine

  const auto plan = build_commit_plan(stage());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(relative_paths(*plan),
            (std::vector<std::string>{"a", "empty", "c.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt",
                                      "a/inner", "a/b.txt", "a/inner/deep.txt"}));
  for (const CommitPlanItem& item : plan->items) {
    EXPECT_EQ(item.identity, *path_identity(stage() / item.relative_path.text())) << item.relative_path;
    EXPECT_EQ(item.is_dir, fs::is_directory(stage() / item.relative_path.text()));
  }

  fs::create_directory(root_ / "bare");
  const auto empty = build_commit_plan(root_ / "bare");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());
}

// A folder's modes, within the umask, go into its plan item; one whose modes lack an owner bit
// stays open to its owner, to be checked, emptied and removed.
TEST_F(StagingScan, RecordsAFoldersModesAndLeavesItOpenToItsOwner) {
  const struct {
    const char* name;
    mode_t staged;
    uint32_t recorded;
    uint32_t left;
  } cases[] = {
      {"private", 0700, 0700, 0700},
      {"group", 0775, 0755, 0755},  // the test runs with umask 022
      {"read-only", 0555, 0555, 0755},
      {"owner-read-only", 0500, 0500, 0700},
      // Its owner keeps read and search in the user's folder: the run reads back what it brought.
      {"closed", 0000, 0500, 0700},
      {"enter-only", 0100, 0500, 0700},
  };
  for (const auto& c : cases) {
    fs::create_directory(stage() / c.name);
    write_file(stage() / c.name / "f.txt", "f");
    ASSERT_EQ(::chmod((stage() / c.name).c_str(), c.staged), 0);
  }
  const auto plan = build_commit_plan(stage());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto item = std::ranges::find_if(
        plan->items, [&](const CommitPlanItem& i) { return i.relative_path.text() == c.name; });
    ASSERT_NE(item, plan->items.end());
    EXPECT_EQ(item->mode, c.recorded);
    EXPECT_EQ(testing::mode_of(stage() / c.name), c.left);
  }
}

TEST_F(StagingScan, RefusesItemsTheCommitCannotMoveSafely) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& stage)> make;
    std::string error;
  };
  const fs::path secret = outside() / "secret.txt";
  const fs::path other = outside();
  const std::vector<Case> cases = {
      {"link to a folder", [&](const fs::path& s) { fs::create_directory_symlink(other, s / "l"); },
       kReparse},
      {"link to a file", [&](const fs::path& s) { fs::create_symlink(secret, s / "l"); }, kReparse},
      {"link deep inside",
       [&](const fs::path& s) {
         fs::create_directories(s / "d" / "e");
         fs::create_symlink(secret, s / "d" / "e" / "l");
       },
       kReparse},
      {"hard link to an outside file",
       [&](const fs::path& s) { fs::create_hard_link(secret, s / "h"); }, kHardLink},
      {"two names of one file inside",
       [](const fs::path& s) {
         write_file(s / "one", "1");
         fs::create_hard_link(s / "one", s / "two");
       },
       kHardLink},
      {"named data on a file",
       [](const fs::path& s) {
         write_file(s / "f", "f");
         set_user_attribute(s / "f");
       },
       kStreams},
      {"named data on a folder",
       [](const fs::path& s) {
         fs::create_directory(s / "d");
         set_user_attribute(s / "d");
       },
       kStreams},
      {"named data on an unreadable file",
       [](const fs::path& s) {
         write_file(s / "f", "f");
         set_user_attribute(s / "f");
         ::chmod((s / "f").c_str(), 0);
       },
       kStreams},
      {"fifo", [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "p").c_str(), 0600), 0); },
       kUncheckable},
      {"socket",
       [](const fs::path& s) { ASSERT_EQ(::mknod((s / "sock").c_str(), S_IFSOCK | 0600, 0), 0); },
       kUncheckable},
      {"names differing in case",
       [](const fs::path& s) {
         write_file(s / "Readme.txt", "1");
         write_file(s / "README.TXT", "2");
       },
       kCaseDuplicate},
      {"paths differing in case",
       [](const fs::path& s) {
         fs::create_directories(s / "a");
         fs::create_directories(s / "A");
         write_file(s / "a" / "x", "1");
         write_file(s / "A" / "X", "2");
       },
       kCaseDuplicate},
      {"one name under full lower-casing (Kelvin sign)",
       [](const fs::path& s) {
         write_file(s / "\xE2\x84\xAA", "kelvin");
         write_file(s / "k", "k");
       },
       kCaseDuplicate},
      {"one name under ordinal upper-casing (long s)",
       [](const fs::path& s) {
         write_file(s / "\xC5\xBF", "long s");
         write_file(s / "s", "s");
       },
       kCaseDuplicate},
  };
  int round = 0;
  for (const Case& c : cases) {
    const fs::path s = root_ / ("case" + std::to_string(round++));
    fs::create_directory(s);
    c.make(s);
    EXPECT_EQ(error_of(build_commit_plan(s)), c.error) << c.what;
  }
  EXPECT_TRUE(fs::exists(secret));
}

TEST_F(StagingScan, RefusesNamesWindowsCannotHold) {
  const std::vector<std::string> names = {
      "trailing.", "trailing ", "a:b", "back\\slash", "CON", "nul.txt", "a<b", "what?",
      "pipe|", "quote\"", "tab\tname", "\xFF\xFE",
  };
  for (const std::string& name : names) {
    const fs::path s = root_ / "names";
    fs::remove_all(s);
    fs::create_directories(s / "sub");
    write_file(s / "sub" / name, "x");
    ASSERT_TRUE(fs::exists(s / "sub" / name)) << name;
    EXPECT_EQ(error_of(build_commit_plan(s)), kUnsafeName) << name;
  }
  const fs::path s = root_ / "fine";
  fs::create_directory(s);
  write_file(s / std::string(255, 'n'), "x");
  write_file(s / ".hidden", "x");
  write_file(s / "a b.c", "x");
  EXPECT_TRUE(build_commit_plan(s).has_value());
}

TEST_F(StagingScan, TheRootMustBeAPlainFolder) {
  write_file(root_ / "file", "x");
  fs::create_directory_symlink(outside(), root_ / "link");
  EXPECT_EQ(error_of(build_commit_plan(root_ / "file")),
            "Orvanta: staging がフォルダーではありません [QV:ERR_INTERNAL]");
  EXPECT_EQ(error_of(build_commit_plan(root_ / "link")),
            "Orvanta: staging がフォルダーではありません [QV:ERR_INTERNAL]");
  EXPECT_EQ(error_of(build_commit_plan(root_ / "missing")),
            "Orvanta: staging を確認できませんでした [QV:ERR_INPUT_NOT_FOUND]");
}

TEST_F(StagingScan, ScansAFolderBelowTheRootOnly) {
  fs::create_directories(stage() / "a" / "b");
  write_file(stage() / "a" / "b" / "f", "f");
  CommitPlan plan;
  ASSERT_TRUE(scan_staging_tree(stage(), stage() / "a", plan).has_value());
  EXPECT_EQ(relative_paths(plan), (std::vector<std::string>{"a/b", "a/b/f"}));

  CommitPlan other;
  EXPECT_EQ(error_of(scan_staging_tree(stage(), outside(), other)), kOutOfRange);
  EXPECT_EQ(error_of(scan_staging_tree(stage(), stage() / ".." / "outside", other)), kOutOfRange);
  fs::create_directory_symlink(outside(), stage() / "l");
  EXPECT_EQ(error_of(scan_staging_tree(stage(), stage() / "l", other)), kReparse);
  EXPECT_TRUE(other.items.empty());
}

TEST_F(StagingScan, RevalidationRefusesWhatChangedAfterTheScan) {
  fs::create_directories(stage() / "a");
  write_file(stage() / "a" / "f.txt", "f");
  write_file(stage() / "top.txt", "t");
  const auto scanned = build_commit_plan(stage());
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  const auto item = [&](const std::string& relative) {
    for (const CommitPlanItem& i : scanned->items) {
      if (i.relative_path == relative) return i;
    }
    ADD_FAILURE() << relative;
    return CommitPlanItem{};
  };

  // Unchanged: the item comes back open where it was found.
  for (const CommitPlanItem& i : scanned->items) {
    const auto pinned = revalidate_staged_item(stage(), i);
    ASSERT_TRUE(pinned.has_value()) << pinned.error();
    EXPECT_EQ(pinned->identity, i.identity);
    EXPECT_EQ(pinned->leaf, fs::path(i.relative_path.text()).filename().string());
    EXPECT_EQ(*name_state(*pinned), NameState::kSame);
  }

  // Deleted and created again under the same name.
  fs::remove(stage() / "top.txt");
  write_file(stage() / "top.txt", "t");
  EXPECT_EQ(error_of(revalidate_staged_item(stage(), item("top.txt"))), kChanged);

  // A second link, or named data, gained since the scan.
  fs::create_hard_link(stage() / "a" / "f.txt", outside() / "f_again");
  EXPECT_EQ(error_of(revalidate_staged_item(stage(), item("a/f.txt"))), kHardLink);
  fs::remove(outside() / "f_again");
  set_user_attribute(stage() / "a" / "f.txt");
  EXPECT_EQ(error_of(revalidate_staged_item(stage(), item("a/f.txt"))), kStreams);
  ASSERT_EQ(::removexattr((stage() / "a" / "f.txt").c_str(), "user.Zone.Identifier"), 0);
  ASSERT_TRUE(revalidate_staged_item(stage(), item("a/f.txt")).has_value());

  // The folder above moved out and a link put in its place: the file is still the scanned one,
  // but it is no longer inside the staging folder.
  fs::rename(stage() / "a", outside() / "a");
  fs::create_directory_symlink(outside() / "a", stage() / "a");
  EXPECT_EQ(error_of(revalidate_staged_item(stage(), item("a/f.txt"))), kReparse);
  EXPECT_EQ(error_of(revalidate_staged_item(stage(), item("a"))), kReparse);

  fs::remove(stage() / "top.txt");
  EXPECT_EQ(error_of(revalidate_staged_item(stage(), item("top.txt"))), kUncheckable);
  EXPECT_EQ(error_of(revalidate_staged_item(stage(), CommitPlanItem{"../outside", {}, false})),
            kOutOfRange);
  EXPECT_EQ(error_of(revalidate_staged_item(stage(), CommitPlanItem{"", {}, false})),
            "Orvanta: staging 内のパスが不正です [QV:ERR_DEST_UNSAFE]");
}

TEST_F(StagingScan, CheckItemSafetyKeepsAnIdentityFailureInsideTheResult) {
  write_file(stage() / "f", "f");
  const auto info = check_item_safety(stage() / "f");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_TRUE(info->is_file);
  EXPECT_FALSE(info->is_dir);
  ASSERT_TRUE(info->identity.has_value());
  EXPECT_EQ(*info->identity, *path_identity(stage() / "f"));

  const auto folder = check_item_safety(stage());
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->is_dir);
  EXPECT_FALSE(folder->is_file);
  EXPECT_EQ(error_of(check_item_safety(stage() / "missing")), kUncheckable);
}

TEST_F(StagingScan, SameVolume) {
  fs::create_directory(root_ / "dest");
  EXPECT_EQ(same_volume(stage(), root_ / "dest"), true);
  EXPECT_EQ(error_of(same_volume(root_ / "missing", root_ / "dest")),
            "Orvanta: staging の volume を確認できませんでした [QV:ERR_INPUT_NOT_FOUND]");
  EXPECT_EQ(error_of(same_volume(stage(), root_ / "missing")),
            "Orvanta: 解凍先の volume を確認できませんでした [QV:ERR_DEST_UNSAFE]");

  const fs::path volume = root_ / "volume";
  fs::create_directory(volume);
  if (::mount("none", volume.c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount tmpfs here";
  }
  EXPECT_EQ(same_volume(stage(), volume), false);
  ::umount2(volume.c_str(), MNT_DETACH);
}

// --- Trees wide enough for several workers ---

constexpr unsigned kWorkers = 8;

constexpr const char kListingChanged[] =
    "Orvanta: staging の内容を確認できませんでした [QV:ERR_DEST_UNSAFE]";

uint32_t current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// `folders` folders of `subfolders` folders of `files` files each, a file beside each folder, and
// `loose` more files in the root (a listing long enough to be shared out in parts).
void fill_wide_tree(const fs::path& root, int folders, int subfolders, int files, int loose = 0) {
  for (int l = 0; l < loose; ++l) write_file(root / ("loose" + std::to_string(l)), "l");
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d));
    fs::create_directory(folder);
    write_file(root / ("top" + std::to_string(d) + ".txt"), "t");
    for (int s = 0; s < subfolders; ++s) {
      const fs::path sub = folder / ("s" + std::to_string(s));
      fs::create_directory(sub);
      for (int f = 0; f < files; ++f) write_file(sub / ("f" + std::to_string(f)), "f");
    }
  }
}

TEST_F(StagingScan, AWideTreeGivesThePlanOfOneThread) {
  fill_wide_tree(stage(), 40, 3, 6, 300);
  fs::create_directory(stage() / "empty");
  // Names whose order by bytes and by path differ from the order of whole paths as text.
  for (const char* folder : {"a", "a-", "B", "\xC3\xA9", "z"}) {
    fs::create_directories(stage() / folder / "x" / "a-");
    fs::create_directories(stage() / folder / "x" / "a");
    write_file(stage() / folder / "x" / "a" / "f", "f");
  }
  // A chain deeper than the descriptor limit below, among the folders the workers share.
  fs::path deep = stage() / "d7" / "s1";
  for (int level = 0; level < 150; ++level) {
    deep /= "c";
    fs::create_directory(deep);
  }
  write_file(deep / "bottom.txt", "b");
  // Modes beyond what a new item may have are carried down by whichever worker checks the item.
  const fs::path loose = stage() / "d31" / "s2" / "f3";
  ASSERT_EQ(::chmod(loose.c_str(), 04777), 0);

  const auto single = build_commit_plan(stage(), 1);
  ASSERT_TRUE(single.has_value()) << single.error();
  EXPECT_EQ(single->items.size(), 300 + 40u * (2 + 3 * 7) + 1 + 151 + 5 * 5);
  std::vector<CommitPlanItem> sorted = single->items;
  std::ranges::stable_sort(sorted, path_depth_order);
  EXPECT_EQ(single->items, sorted);
  EXPECT_EQ(testing::mode_of(loose), 0777 & ~current_umask());
  ASSERT_EQ(::chmod(loose.c_str(), 04777), 0);
  for (int round = 0; round < 5; ++round) {
    std::optional<std::expected<CommitPlan, AppFailure>> parallel;
    {
      const DescriptorLimit limit(64);
      parallel = build_commit_plan(stage(), kWorkers);
    }
    ASSERT_TRUE(parallel->has_value()) << parallel->error();
    EXPECT_EQ((*parallel)->items, single->items) << round;
    EXPECT_EQ(testing::mode_of(loose), 0777 & ~current_umask());
  }
  const auto by_default = build_commit_plan(stage());
  ASSERT_TRUE(by_default.has_value()) << by_default.error();
  EXPECT_EQ(by_default->items, single->items);

  CommitPlan part;
  ASSERT_TRUE(scan_staging_tree(stage(), stage() / "d7", part).has_value());
  EXPECT_EQ(part.items.size(), 3u * 7 + 151);
}

// Plants faults of different kinds in random folders of a wide tree; whatever the workers meet
// first, the scan reports the fault a depth-first walk in listing order meets first.
TEST_F(StagingScan, SeveralFaultsReportTheOneTheDepthFirstOrderMeetsFirst) {
  const fs::path outside = this->outside();
  struct Plant {
    const char* message;
    void (*make)(const fs::path& folder, const fs::path& outside);
  };
  const std::vector<Plant> plants = {
      {kReparse, [](const fs::path& f, const fs::path& o) { fs::create_symlink(o / "secret.txt", f / "l"); }},
      {kUncheckable,
       [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo((f / "p").c_str(), 0600), 0); }},
      {kStreams,
       [](const fs::path& f, const fs::path&) {
         write_file(f / "marked", "m");
         ASSERT_EQ(::setxattr((f / "marked").c_str(), "user.x", "1", 1, 0), 0);
       }},
      {kUnsafeName, [](const fs::path& f, const fs::path&) { write_file(f / "CON", "c"); }},
  };
  std::mt19937 random(25);
  for (int tree = 0; tree < 8; ++tree) {
    SCOPED_TRACE(tree);
    const fs::path s = root_ / ("tree" + std::to_string(tree));
    fs::create_directory(s);
    fill_wide_tree(s, 32, 2, 4, 200);
    // A case duplicate too: reported only when nothing else is wrong.
    write_file(s / "d3" / "s0" / "F0", "F");
    std::map<fs::path, std::string> faults;  // the planted item's path and what the scan says
    for (const Plant& plant : plants) {
      fs::path folder = s;
      if (random() % 4 != 0) folder /= "d" + std::to_string(random() % 32);
      if (random() % 2 == 0 && folder != s) folder /= "s" + std::to_string(random() % 2);
      std::vector<fs::path> old_names;
      for (const auto& entry : fs::directory_iterator(folder)) old_names.push_back(entry.path());
      plant.make(folder, outside);
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (std::ranges::find(old_names, entry.path()) == old_names.end()) {
          faults[entry.path()] = plant.message;
        }
      }
    }
    // The system's own listing order, depth first: where the one-thread scan stops.
    std::string expected;
    for (auto it = fs::recursive_directory_iterator(s); it != fs::recursive_directory_iterator();
         ++it) {
      if (const auto hit = faults.find(it->path()); hit != faults.end()) {
        expected = hit->second;
        break;
      }
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(error_of(build_commit_plan(s, 1)), expected);
    for (int round = 0; round < 10; ++round) {
      EXPECT_EQ(error_of(build_commit_plan(s, kWorkers)), expected) << round;
    }
  }

  const fs::path only_case = root_ / "only-case";
  fs::create_directory(only_case);
  fill_wide_tree(only_case, 32, 2, 4);
  write_file(only_case / "d30" / "s1" / "F2", "F");
  EXPECT_EQ(error_of(build_commit_plan(only_case, kWorkers)), kCaseDuplicate);
  EXPECT_EQ(testing::read_file(outside / "secret.txt"), "secret");
}

// A folder checked in its parent's listing and swapped for a link before the scan lists it: the
// walk into it finds the link and the scan fails. On one thread the parent's listing (thousands of
// setuid files, whose modes the scan must narrow) keeps the scan in the parent long after it has
// checked the folder, so the swap lands in that window.
TEST_F(StagingScan, AFolderSwappedForALinkAfterItsCheckFailsTheScan) {
  const fs::path outside = this->outside();
  const fs::path s = stage();
  fill_wide_tree(s, 24, 1, 2);
  const fs::path busy = s / "busy";
  fs::create_directory(busy);
  for (int t = 0; t < 10; ++t) fs::create_directory(busy / ("t" + std::to_string(t)));
  for (int f = 0; f < 4000; ++f) {
    const fs::path file = busy / ("f" + std::to_string(f));
    write_file(file, "f");
    ASSERT_EQ(::chmod(file.c_str(), 04755), 0);
  }
  // The folder listed first, and the first file after it.
  std::vector<fs::path> order;
  for (const auto& entry : fs::directory_iterator(busy)) order.push_back(entry.path());
  const auto target =
      std::ranges::find_if(order, [](const fs::path& p) { return fs::is_directory(p); });
  const auto witness = std::ranges::find_if(
      target, order.end(), [](const fs::path& p) { return fs::is_regular_file(p); });
  ASSERT_NE(witness, order.end());
  if (order.end() - witness < 1000) GTEST_SKIP() << "the listing puts the folders too late";

  auto scan = std::async(std::launch::async, [&] { return build_commit_plan(s, 1); });
  // Once the scan has narrowed the file listed after the folder, it has checked the folder.
  while ((testing::mode_of(*witness) & 04000) != 0 &&
         scan.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::this_thread::yield();
  }
  fs::rename(*target, outside / "moved");
  fs::create_directory_symlink(outside / "moved", *target);
  EXPECT_EQ(error_of(scan.get()), kListingChanged);
  EXPECT_EQ(testing::mode_of(*witness), 0755 & ~current_umask());
}

// Folders swapped for links to a decoy and back, over and over, while the workers scan: a scan
// either fails on a changed folder or gives items of the tree, never one reached through a link.
TEST_F(StagingScan, FoldersSwappedWhileWorkersScanNeverLeadOutside) {
  const fs::path decoy = root_ / "decoy";
  fs::create_directory(decoy);
  for (int f = 0; f < 20; ++f) write_file(decoy / ("decoy" + std::to_string(f)), "d");
  fill_wide_tree(stage(), 48, 2, 8);
  const auto plain = build_commit_plan(stage(), 1);
  ASSERT_TRUE(plain.has_value()) << plain.error();

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path aside = root_ / "aside";
    for (int round = 0; !stop.load(); ++round) {
      const fs::path folder = stage() / ("d" + std::to_string(round % 48)) / "s1";
      fs::rename(folder, aside);
      fs::create_directory_symlink(decoy, folder);
      std::this_thread::yield();
      fs::remove(folder);
      fs::rename(aside, folder);
    }
  });
  int failed = 0;
  for (int round = 0; round < 200 && (round < 20 || failed == 0); ++round) {
    const auto plan = build_commit_plan(stage(), kWorkers);
    if (!plan.has_value()) {
      ++failed;
      EXPECT_TRUE(plan.error().message() == kListingChanged ||
                  plan.error().message() == kReparse ||
                  plan.error().message() == kUncheckable)
          << plan.error();
      continue;
    }
    // A folder listed while it stood aside is missing; whatever is there is an item of the tree.
    for (const CommitPlanItem& item : plan->items) {
      EXPECT_NE(std::ranges::find(plain->items, item), plain->items.end()) << item.relative_path;
    }
  }
  stop.store(true);
  swapper.join();
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace orvanta
