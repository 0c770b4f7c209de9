// The built program run by a user into a folder it may write but not list: another user's drop
// folder (0733, or 1733 with the sticky bit) or a 0311 folder of its own. Such a destination hides
// which names are taken, so it is refused before anything is made, on the test's own volume and on
// ext4 served by fuse2fs without default_permissions (which checks access itself and lets such a
// folder be read all the same); a folder below a destination that the merge brings items into
// and cannot list fails the run, and the tree stays as it was. The suite runs as root, makes the
// folders and gives up its privileges for each run.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"
#include "unprivileged_child.h"
#include "user_runs.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 4321;  // the user; its own group has its number
constexpr uid_t kOtherUser = 1234;
const std::string kTeamGroups = "4322";  // the user's supplementary group
constexpr char kMkfs[] = "/usr/sbin/mkfs.ext4";
constexpr char kFuse2fs[] = "/usr/bin/fuse2fs";
constexpr char kFusermount[] = "/usr/bin/fusermount";
const std::string kRefused =
    "Orvanta: ファイルまたはフォルダーにアクセスできませんでした [QV:ERR_ACCESS_DENIED]\n";

// An ext4 volume in an image file, served by fuse2fs as root without default_permissions (so the
// volume itself answers who may do what) and open to other users; unmounted when it goes, before
// the folder holding the image does. `why` tells why there is none.
struct Fuse2fsVolume {
  explicit Fuse2fsVolume(const fs::path& folder) : root(folder / "volume") {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why = "/dev/fuse is not available";
      return;
    }
    for (const char* tool : {kMkfs, kFuse2fs, kFusermount}) {
      if (::access(tool, X_OK) != 0) {
        why = std::string(tool) + " is missing";
        return;
      }
    }
    const fs::path image = folder / "ext4.img";
    write_file(image, "");
    fs::resize_file(image, 64u << 20);
    fs::create_directory(root);
    if (!run_tool({kMkfs, "-q", "-F", image.string()}, folder)) {
      why = "mkfs.ext4 failed on " + image.string();
      return;
    }
    const bool served =
        run_tool({kFuse2fs, image.string(), root.string(), "-o", "allow_other"}, folder);
    struct stat own {};
    struct stat above {};
    mounted = ::stat(root.c_str(), &own) == 0 && ::stat(folder.c_str(), &above) == 0 &&
              own.st_dev != above.st_dev;
    if (!served || !mounted) {
      why = "fuse2fs could not mount " + image.string() +
            ": this environment allows no FUSE mounts";
      return;
    }
    ::chmod(root.c_str(), 0755);
  }
  ~Fuse2fsVolume() {
    if (!mounted) return;
    if (!run_tool({kFusermount, "-u", root.string()}, "/")) {
      run_tool({kFusermount, "-u", "-z", root.string()}, "/");  // busy: released once unused
    }
  }
  Fuse2fsVolume(const Fuse2fsVolume&) = delete;
  Fuse2fsVolume& operator=(const Fuse2fsVolume&) = delete;
  fs::path root;
  bool mounted = false;
  std::string why;
};

// Every item under `root`, the folder itself as ".", with its stamp: whatever a run made or changed
// shows, and what it made and removed again where the volume keeps times finer than seconds.
std::map<std::string, std::string> stamps_under(const fs::path& root) {
  std::map<std::string, std::string> found{{".", stamp_of(root)}};
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    found[item.path().lexically_relative(root).string()] = stamp_of(item.path());
  }
  return found;
}

class DropFolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = unprivileged_child_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    ASSERT_EQ(::chmod(work_.path().c_str(), 0755), 0);
    make_folder(appdata_, kUser, 0700);
    // A copy of the program that the user can reach wherever the build tree lies.
    make_folder(work_ / "bin", 0, 0755);
    fs::copy_file(program_path(), program_);
    const ProgramResult probe = run({"actions"});
    if (probe.exit_code != 0) {
      GTEST_SKIP() << "uid " << kUser << " cannot run " << program_ << " (every folder above "
                   << work_.path() << " must be searchable by others): " << probe.err;
    }
    // top.txt and dir/a.txt, in a zip for 7zz and a tar.gz for the native road.
    const fs::path src = work_ / "src";
    fs::create_directories(src / "dir");
    write_file(src / "top.txt", "new\n");
    write_file(src / "dir" / "a.txt", "new a\n");
    make_folder(archives_, 0, 0755);
    const auto archive = [&](const char* name) { return (archives_ / name).string(); };
    ASSERT_TRUE(run_tool({"/usr/bin/7zz", "a", "-tzip", archive("t.zip"), "top.txt", "dir"}, src));
    ASSERT_TRUE(run_tool({"/usr/bin/tar", "-czf", archive("t.tar.gz"), "top.txt", "dir"}, src));
    for (const char* name : {"t.zip", "t.tar.gz"}) {
      ASSERT_EQ(::chmod(archive(name).c_str(), 0644), 0);
    }
  }

  // A run of the program as the user, a member of its team, with umask 002.
  ProgramResult run(std::vector<std::string> args) {
    const std::vector<std::string> env{"APPDATA=" + appdata_.string(), "HOME=" + appdata_.string()};
    return run_as_nobody(program_, {std::move(args), env, appdata_, {}},
                         Membership{kTeamGroups, 002, kUser});
  }

  // `destination`, owned by `owner` with `mode`, holding top.txt "old" and a folder dir with
  // a.txt "old a", dir with `dir_mode`; files and folders all the owner's.
  static void lay_out(const fs::path& destination, uid_t owner, mode_t mode, mode_t dir_mode) {
    make_folder(destination, owner, 0755);
    make_file(destination / "top.txt", "old\n", owner, 0644);
    make_folder(destination / "dir", owner, 0755);
    make_file(destination / "dir" / "a.txt", "old a\n", owner, 0644);
    ASSERT_EQ(::chmod((destination / "dir").c_str(), dir_mode), 0);
    ASSERT_EQ(::chmod(destination.c_str(), mode), 0);
  }

  TempDir work_;
  fs::path appdata_ = work_ / "appdata";
  fs::path program_ = work_ / "bin" / "orvanta_cli";
  fs::path archives_ = work_ / "archives";
};

enum class Volume { kTestsOwn, kFuse2fs };

class DropFolderVolumeTest : public DropFolderFixture,
                             public ::testing::WithParamInterface<Volume> {
 protected:
  void SetUp() override {
    DropFolderFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    top_ = work_ / "own";
    if (GetParam() == Volume::kFuse2fs) {
      fuse_.emplace(work_.path());
      if (!fuse_->why.empty()) GTEST_SKIP() << "no fuse2fs volume: " << fuse_->why;
      top_ = fuse_->root;
    }
    fs::create_directories(top_);
  }

  std::optional<Fuse2fsVolume> fuse_;
  fs::path top_;  // where the test's folders go on the volume under test
};

// A folder the user may write but not list, as the destination, whether the private folders would
// go beside it (its parent is the user's) or inside it (its parent is root's): every road, policy
// and a selection are refused as access denied before anything is made, and the tree, the parent
// included, stays exactly as it was. Root, who may list any folder, extracts into it.
TEST_P(DropFolderVolumeTest, AFolderItMayWriteButNotListIsRefusedBeforeAnythingIsMade) {
  const struct {
    const char* label;
    uid_t owner;
    mode_t mode;
  } drops[] = {
      {"own 0311", kUser, 0311},
      {"another user's 0733", kOtherUser, 0733},
      {"another user's 1733", kOtherUser, 01733},
  };
  const struct {
    const char* label;
    uid_t owner;
  } parents[] = {{"in the user's folder", kUser}, {"in root's folder", 0}};
  const struct {
    const char* action;
    const char* archive;
    const char* policy;
  } runs[] = {
      {"archive.extract", "t.zip", "skip"},
      {"archive.extract", "t.zip", "overwrite"},
      {"archive.extract", "t.zip", "rename-new"},
      {"archive.extract", "t.tar.gz", "skip"},
      {"archive.extract", "t.tar.gz", "overwrite"},
      {"archive.extract", "t.tar.gz", "rename-new"},
      {"archive.extract_selected", "t.zip", "overwrite"},
  };
  const fs::path parent = top_ / "parent";
  const fs::path destination = parent / "drop";
  for (const auto& drop : drops) {
    for (const auto& above : parents) {
      for (const auto& r : runs) {
        SCOPED_TRACE(std::string(drop.label) + " " + above.label + " " + r.action + " " +
                     r.archive + " " + r.policy);
        fs::remove_all(parent);
        make_folder(parent, above.owner, 0755);
        lay_out(destination, drop.owner, drop.mode, drop.mode);
        const std::map<std::string, std::string> before = stamps_under(parent);
        std::vector<std::string> args{r.action, "--archive", (archives_ / r.archive).string(),
                                      "--destination", destination.string(), "--conflict-policy",
                                      r.policy};
        if (r.action == std::string_view("archive.extract_selected")) {
          args.insert(args.end(), {"--entry", "top.txt"});
        }
        const ProgramResult result = run(args);
        EXPECT_EQ(result.exit_code, 1) << result.out;
        EXPECT_EQ(result.err, std::string(r.action) + ": failed\n" + kRefused);
        EXPECT_EQ(stamps_under(parent), before);
        EXPECT_EQ(private_folders_under(top_), std::vector<std::string>{});
      }
    }
    SCOPED_TRACE(std::string(drop.label) + " as root");
    fs::remove_all(parent);
    make_folder(parent, 0, 0755);
    lay_out(destination, drop.owner, drop.mode, drop.mode);
    ProgramOptions as_root;
    as_root.appdata = work_ / "root-appdata";
    as_root.cwd = work_.path();
    fs::create_directories(as_root.appdata);
    const ProgramResult result = run_program(
        {"archive.extract", "--archive", (archives_ / "t.zip").string(), "--destination",
         destination.string(), "--conflict-policy", "overwrite"},
        as_root);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(tree_text(destination), "dir/\ndir/a.txt=new a\ntop.txt=new\n");
    EXPECT_EQ(private_folders_under(top_), std::vector<std::string>{});
  }
}

// A destination the user may list, holding a 0311 folder of its own that the archive's folder
// merges into: the names there cannot be checked (on fuse2fs, which lets the user read them, the
// folder's default access list cannot be read), so no run places anything, whatever the road and
// policy, and the tree stays exactly as it was.
TEST_P(DropFolderVolumeTest, AFolderBelowTheDestinationThatItMayNotListFailsTheRun) {
  const fs::path home = top_ / "home";
  const fs::path destination = home / "d";
  for (const char* archive : {"t.zip", "t.tar.gz"}) {
    for (const char* policy : {"skip", "overwrite", "rename-new"}) {
      SCOPED_TRACE(std::string(archive) + " " + policy);
      fs::remove_all(home);
      make_folder(home, kUser, 0755);
      lay_out(destination, kUser, 0755, 0311);
      const std::map<std::string, std::string> before = stamps_under(destination);
      const ProgramResult result =
          run({"archive.extract", "--archive", (archives_ / archive).string(), "--destination",
               destination.string(), "--conflict-policy", policy});
      EXPECT_EQ(result.exit_code, 1) << result.out;
      // After the one warning of a volume without file handles, where it has none.
      EXPECT_TRUE(result.err.ends_with("archive.extract: failed\n" + kRefused)) << result.err;
      EXPECT_EQ(stamps_under(destination), before);
      EXPECT_EQ(private_folders_under(top_), std::vector<std::string>{});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, DropFolderVolumeTest,
                         ::testing::Values(Volume::kTestsOwn, Volume::kFuse2fs),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                           return info.param == Volume::kFuse2fs ? "Fuse2fs" : "TestsOwn";
                         });

}  // namespace
}  // namespace orvanta::testing
