// What the tests of runs in a team folder share: the accounts (the user, uid 4321 in the team 4322,
// and a teammate, uid 1234), a child that takes one of them on, the small archives the runs
// extract, and a snapshot of a tree to compare before and after. Only root may act as either.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "codec_fixtures.h"
#include "temp_dir.h"

namespace orvanta::testing {

inline constexpr uid_t kUser = 4321;
inline constexpr gid_t kTeam = 4322;
inline constexpr uid_t kTeammate = 1234;

// In a forked child: becomes `uid` with the primary group `gid`, a member of the team. False where
// it could not.
inline bool become(uid_t uid, gid_t gid) {
  const gid_t groups[] = {kTeam};
  return ::setgroups(1, groups) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

inline void own(const std::filesystem::path& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Every item below `root` (not following links), with its type, mode, owner, group and content or
// target; {"", "(none)"} where `root` is not there.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const auto describe = [](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("(none)");
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid);
    if (S_ISLNK(st.st_mode)) return text + " -> " + fs::read_symlink(path).string();
    if (S_ISREG(st.st_mode)) return text + " = " + read_file(path);
    return text;
  };
  std::map<std::string, std::string> items{{"", describe(root)}};
  if (!fs::is_directory(fs::symlink_status(root))) return items;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    items[fs::relative(item.path(), root).string()] = describe(item.path());
  }
  return items;
}

// The runs' archives in `archives`, readable by all, of "a.txt" and "d/b.txt": t.tar (sorted by
// name, so that "d/b.txt" comes last), t.tar.gz, t.arc (a.txt alone), t2.arc (both) and
// t.txt.lz4 (a single stream of a.txt's content).
inline void make_run_archives(const std::filesystem::path& root,
                              const std::filesystem::path& archives) {
  namespace fs = std::filesystem;
  const fs::path src = root / "src";
  fs::create_directories(src / "d");
  write_file(src / "a.txt", "alpha\n");
  write_file(src / "d" / "b.txt", "bravo\n");
  fs::create_directories(archives);
  const std::string made = "cd '" + src.string() + "' && tar --sort=name -cf '" +
                           (archives / "t.tar").string() + "' a.txt d && tar -czf '" +
                           (archives / "t.tar.gz").string() + "' a.txt d && arc a '" +
                           (archives / "t.arc").string() + "' a.txt >/dev/null && arc a '" +
                           (archives / "t2.arc").string() + "' a.txt d/b.txt >/dev/null";
  ASSERT_EQ(std::system(made.c_str()), 0);
  write_file(archives / "t.txt.lz4", lz4_frame("alpha\n"));
  for (const char* name : {"t.tar", "t.tar.gz", "t.arc", "t2.arc", "t.txt.lz4"}) {
    own(archives / name, 0, 0, 0644);
  }
}

}  // namespace orvanta::testing
