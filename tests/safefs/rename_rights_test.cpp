// Whether nobody but the user and root may rename along a private folder's path, decided on real
// folders by the user (uid 4321, in the team 4322) with a teammate (uid 1234): the user's own
// folders under root's, on the disk and on a tmpfs, give the path; a team folder, a sticky folder
// of the teammate's, a folder whose access list lets the teammate write, a folder of the
// teammate's above, a link on the way, a private folder no longer under its name, and overlay and
// FUSE volumes keep the descriptor.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/fs.h"
#include "safefs/rename_rights.h"
#include "safefs/staging_area.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t kUser = 4321;
constexpr gid_t kTeam = 4322;
constexpr uid_t kTeammate = 1234;

void own(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// What the user decides for a private folder made for `destination`: "path", "descriptor", or why
// there is no answer. In a child of its own: `prepare` first runs there as root, in a mount
// namespace of the child's own (so that what it mounts goes with it), then the child becomes the
// user, makes the staging area and, where `change` is given, lets it change the area first.
std::string decided_for(const fs::path& destination, const std::function<bool()>& prepare,
                        const std::function<bool(StagingArea&)>& change = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return "(no pipe)";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const gid_t groups[] = {kTeam};
    std::string said;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      said = "(no mount namespace)";
    } else if (!prepare()) {
      said = "(could not prepare)";
    } else if (::setgroups(1, groups) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
               ::setresuid(kUser, kUser, kUser) != 0) {
      said = "(could not become the user)";
    } else if (auto area = create_engine_staging(destination.string()); !area) {
      said = "(no staging area: " + area.error().failure.message() + ")";
    } else if (change && !change(*area)) {
      said = "(could not change the area)";
    } else {
      said = only_user_renames_along(*area) ? "path" : "descriptor";
    }
    (void)!::write(fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return said;
}

class RenameRights : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as the user and the teammate";
    root_ = fs::canonical(dir_.path());
    own(root_, 0, 0, 0755);
  }

  TempDir dir_;
  fs::path root_;
};

struct FolderCase {
  const char* label;
  // Makes the folders below `base` (root's, 0755) as root; the destination is `base`/home/out.
  std::function<void(const fs::path& base)> make;
  const char* expected;
};

// Mounts `type` at `at` (made first, root's 0755) with `options`; false where it cannot.
bool mounted(const fs::path& at, const char* type, const std::string& options) {
  fs::create_directories(at);
  return ::mount(type, at.c_str(), type, 0, options.c_str()) == 0 && ::chmod(at.c_str(), 0755) == 0;
}

TEST_F(RenameRights, FoldersAlongThePathDecide) {
  const FolderCase cases[] = {
      {"the user's own 0755 folder under root's",
       [](const fs::path& base) { own(base / "home", kUser, kUser, 0755); }, "path"},
      {"the user's own 0700 folder",
       [](const fs::path& base) { own(base / "home", kUser, kUser, 0700); }, "path"},
      {"a sticky folder of root's that all may write",
       [](const fs::path& base) {
         own(base / "tmp", 0, 0, 01777);
         fs::create_symlink("tmp", base / "home");
       },
       "path"},
      {"a 2775 team folder",
       [](const fs::path& base) { own(base / "home", 0, kTeam, 02775); }, "descriptor"},
      {"a sticky team folder the teammate owns",
       [](const fs::path& base) { own(base / "home", kTeammate, kTeam, 03775); }, "descriptor"},
      {"the user's folder whose access list lets the teammate write",
       [](const fs::path& base) {
         own(base / "home", kUser, kUser, 0755);
         const std::string acl = "setfacl -m u:" + std::to_string(kTeammate) + ":rwx '" +
                                 (base / "home").string() + "'";
         ASSERT_EQ(std::system(acl.c_str()), 0);
       },
       "descriptor"},
      {"the user's folder in a folder of the teammate's",
       [](const fs::path& base) {
         own(base / "mate", kTeammate, kTeammate, 0755);
         fs::create_symlink("mate/home", base / "home");
         own(base / "mate" / "home", kUser, kUser, 0755);
       },
       "descriptor"},
  };
  int index = 0;
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path base = root_ / std::to_string(index++);
    own(base, 0, 0, 0755);
    c.make(base);
    // Where `home` is a link, the destination is named by the real folder it leads to: only the
    // folders' owners and modes differ here (a link on the way is the next test's).
    const fs::path home = fs::canonical(base / "home");
    EXPECT_EQ(decided_for(home / "out", [] { return true; }), c.expected);
  }
}

TEST_F(RenameRights, TheVolumeDecides) {
  const fs::path base = root_ / "volumes";
  own(base, 0, 0, 0755);
  // Every folder of the user's own, under root's: only the volume differs.
  for (const char* part : {"lower", "upper", "work"}) fs::create_directories(base / part);
  const std::string layers = "lowerdir=" + (base / "lower").string() +
                             ",upperdir=" + (base / "upper").string() +
                             ",workdir=" + (base / "work").string();
  const auto user_folder_on = [&](const char* type, const std::string& options) {
    return [=] {
      const fs::path volume = base / type;
      if (!mounted(volume, type, options)) return false;
      fs::create_directory(volume / "home");
      return ::chown((volume / "home").c_str(), kUser, kUser) == 0 &&
             ::chmod((volume / "home").c_str(), 0755) == 0;
    };
  };
  EXPECT_EQ(decided_for(base / "tmpfs" / "home" / "out", user_folder_on("tmpfs", "mode=0755")),
            "path");
  EXPECT_EQ(decided_for(base / "overlay" / "home" / "out", user_folder_on("overlay", layers)),
            "descriptor");
}

// The path must still lead to the folder made: not once the private folder was renamed away and
// another folder of the user's put under its name, nor along a link to the same folder.
TEST_F(RenameRights, ThePathMustStillLeadToTheHeldFolder) {
  own(root_ / "home", kUser, kUser, 0755);
  const fs::path destination = root_ / "home" / "out";
  EXPECT_EQ(decided_for(destination, [] { return true; }, [](StagingArea&) { return true; }),
            "path");
  EXPECT_EQ(decided_for(destination, [] { return true; },
                        [](StagingArea& area) {
                          const fs::path away = area.path.string() + ".away";
                          return ::rename(area.path.c_str(), away.c_str()) == 0 &&
                                 ::mkdir(area.path.c_str(), 0700) == 0;
                        }),
            "descriptor");
  fs::create_symlink("home", root_ / "link");
  EXPECT_EQ(decided_for(destination, [] { return true; },
                        [&](StagingArea& area) {
                          area.path = root_ / "link" / area.path.filename();
                          return true;
                        }),
            "descriptor");
}

// A FUSE volume keeps the descriptor, even in a folder of the user's own under root's: an ext4
// image served by fuse2fs.
TEST_F(RenameRights, AFuseVolumeKeepsTheDescriptor) {
  for (const char* tool : {"/usr/sbin/mkfs.ext4", "/usr/bin/fuse2fs", "/usr/bin/fusermount"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
  const fs::path image = root_ / "volume.img";
  const fs::path volume = root_ / "volume";
  fs::create_directory(volume);
  const std::string made = "truncate -s 16M '" + image.string() +
                           "' && /usr/sbin/mkfs.ext4 -q -F '" + image.string() +
                           "' && /usr/bin/fuse2fs '" + image.string() + "' '" + volume.string() +
                           "' -o fakeroot,allow_other";
  if (std::system(made.c_str()) != 0) GTEST_SKIP() << "fuse2fs could not mount a volume here";
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)!std::system(("/usr/bin/fusermount -u -z '" + at.string() + "'").c_str()); }
  } unmount{volume};
  ASSERT_TRUE(platform::stat_path(volume.string(), platform::Symlinks::kFollow)->device !=
              platform::stat_path(root_.string(), platform::Symlinks::kFollow)->device);
  own(volume / "home", kUser, kUser, 0755);
  EXPECT_EQ(decided_for(volume / "home" / "out", [] { return true; }), "descriptor");
}

}  // namespace
}  // namespace orvanta
