// The built program on volumes served through FUSE: NTFS by ntfs-3g (its default mount, where every
// item reads as mode 0777, and with -o permissions), exFAT by exfat-fuse (every item 0777 too)
// and ext4 by fuse2fs. These refuse renameat2's flags, so every move that must not replace goes
// another way there. Each test makes its volume in an image file in its own folder, mounts it on a
// folder beside it and unmounts it when the test ends, passed or not. Skipped without root,
// /dev/fuse or the tools.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"
#include "user_runs.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSevenZip[] = "/usr/bin/7zz";
constexpr char kTar[] = "/usr/bin/tar";
constexpr uintmax_t kImageSize = 160u << 20;
constexpr char kUnsafeTag[] = "[QV:ERR_DEST_UNSAFE]";

struct VolumeKind {
  const char* name;
  const char* formatter;                  // writes an empty file system into the image
  std::vector<std::string> format_flags;  // given before the image
  const char* server;                     // the FUSE program that serves the image
  std::vector<std::string> mount_flags;   // given after the image and the mount point
  bool private_staging;  // false: every item reads as 0777, so no staging folder can be private
};

void PrintTo(const VolumeKind& kind, std::ostream* os) { *os << kind.name; }

const VolumeKind kNtfsDefault = {"NtfsDefault", "mkntfs", {"-q", "-F", "-f"}, "ntfs-3g", {}, false};
const VolumeKind kVolumeKinds[] = {
    kNtfsDefault,
    {"NtfsPermissions", "mkntfs", {"-q", "-F", "-f"}, "ntfs-3g", {"-o", "permissions"}, true},
    {"Ext4Fuse2fs", "mkfs.ext4", {"-q", "-F"}, "fuse2fs", {"-o", "fakeroot"}, true},
};
// Volumes that keep no modes: every item reads as 0777, or every folder 0777 and every file 0700
// (`fmask=0077`), whatever it was made or given. exfat-fuse serves a block device, which mount(8)
// makes of the image. The ntfs-3g mount with `fmask` shows every item as the user's (uid 4321).
const VolumeKind kExfatFmask = {
    "ExfatFuseFmask", "mkfs.exfat", {}, "mount", {"-t", "exfat-fuse", "-o", "loop,fmask=0077"},
    false};
const VolumeKind kNtfsFmask = {
    "NtfsFmask", "mkntfs", {"-q", "-F", "-f"}, "ntfs-3g", {"-o", "uid=4321,gid=4321,fmask=0077"},
    false};
const VolumeKind kModelessKinds[] = {
    kNtfsDefault,
    {"ExfatFuse", "mkfs.exfat", {}, "mount", {"-t", "exfat-fuse", "-o", "loop"}, false},
    kExfatFmask,
    kNtfsFmask,
};

// exFAT mounted to show its folders closed, where a private folder can be made.
const VolumeKind kClosedExfat = {
    "ExfatFuseClosed", "mkfs.exfat", {}, "mount",
    {"-t", "exfat-fuse", "-o", "loop,dmask=0077,fmask=0077"}, true};

// The full path of a system tool, or empty when it is not installed.
std::string tool_path(const std::string& name) {
  std::string dirs = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Why a volume of this kind cannot be mounted here; empty when it can.
std::string missing_prerequisite(const VolumeKind& kind) {
  if (::geteuid() != 0) return "mounting FUSE volumes needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available";
  for (const char* tool : {kind.formatter, kind.server, "fusermount"}) {
    if (tool_path(tool).empty()) return std::string(tool) + " is not installed";
  }
  return {};
}

// True while something is mounted on `folder`; a FUSE server that died leaves ENOTCONN behind.
bool is_mount_point(const fs::path& folder) {
  struct stat own{};
  struct stat parent{};
  if (::stat(folder.c_str(), &own) != 0) return errno == ENOTCONN;
  return ::stat(folder.parent_path().c_str(), &parent) == 0 && own.st_dev != parent.st_dev;
}

// A file's content as a tree shows it: long contents by their size and hash, so that a mismatch
// prints short.
std::string shown(const std::string& content) {
  if (content.size() <= 64) return content;
  return "(" + std::to_string(content.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>{}(content)) + ")\n";
}

// Every folder and file under `root`, sorted: "name/" or "name=" and the shown content.
std::string tree_of(const fs::path& root) {
  if (!fs::is_directory(root)) return "(no folder)";
  std::vector<std::string> items;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = item.path().lexically_relative(root).string();
    items.push_back(item.is_directory() ? name + "/\n" : name + "=" + shown(read_file(item.path())));
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& item : items) out += item;
  return out;
}

// What a run leaves on the volume when it does not clean up after itself: staging folders,
// backups, temporary outputs and their reservations.
std::vector<std::string> leftovers_on(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = item.path().filename().string();
    if (name.find(".orvanta-") != std::string::npos || name.ends_with(".part") ||
        name.ends_with(".reserve")) {
      names.push_back(fs::relative(item.path(), root).string());
    }
  }
  return names;
}

void write_files(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, content] : files) {
    fs::create_directories((root / name).parent_path());
    write_file(root / name, content);
  }
}

std::string said(const ProgramResult& r) {
  return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err;
}

const std::vector<std::pair<std::string, std::string>> kDocs = {{"docs/a.txt", "alpha\n"},
                                                               {"docs/sub/b.txt", "bravo bravo\n"}};
const std::string kDocsTree = "docs/\ndocs/a.txt=alpha\ndocs/sub/\ndocs/sub/b.txt=bravo bravo\n";

// --- The fixture: a fresh volume of the kind under test, mounted on `volume_`. -----------------

class FuseVolumeProgramTest : public ProgramFixture,
                              public ::testing::WithParamInterface<VolumeKind> {
 protected:
  void SetUp() override {
    if (const std::string missing = missing_prerequisite(GetParam()); !missing.empty()) {
      GTEST_SKIP() << "no " << GetParam().server << " volume: " << missing;
    }
    const VolumeKind& kind = GetParam();
    const fs::path image = work_ / "volume.img";
    write_file(image, "");
    fs::resize_file(image, kImageSize);
    std::vector<std::string> format = {tool_path(kind.formatter)};
    format.insert(format.end(), kind.format_flags.begin(), kind.format_flags.end());
    format.push_back(image.string());
    ASSERT_TRUE(run_tool(format, work_.path())) << kind.formatter << " failed on " << image;

    const fs::path mount_point = work_ / "volume";
    fs::create_directories(mount_point);
    std::vector<std::string> mount = {tool_path(kind.server), image.string(), mount_point.string()};
    mount.insert(mount.end(), kind.mount_flags.begin(), kind.mount_flags.end());
    const bool mounted = run_tool(mount, work_.path());
    if (is_mount_point(mount_point)) volume_ = mount_point;
    if (!mounted || volume_.empty()) {
      GTEST_SKIP() << kind.server << " could not mount " << image
                   << ": this environment does not allow FUSE mounts";
    }
  }

  // Runs whether the test passed, failed or was skipped, and before the test's folder (which holds
  // the image and the mount point) is removed.
  void TearDown() override {
    if (volume_.empty() || !is_mount_point(volume_)) return;
    const std::string fusermount = tool_path("fusermount");
    if (!run_tool({fusermount, "-u", volume_.string()}, work_.path())) {
      // Busy: detached now, released by the kernel once nothing holds it.
      EXPECT_TRUE(run_tool({fusermount, "-u", "-z", volume_.string()}, work_.path()))
          << "could not unmount " << volume_;
    }
    volume_.clear();
  }

  ProgramResult run(const std::vector<std::string>& args) { return run_program(args, options()); }

  // A tar of "README" and "readme" extracted into new folders of the volume under each policy:
  // both land where the volume tells them apart; where it `folds_case`, the run fails and leaves
  // nothing.
  void expect_case_pair_into_new_folders(bool folds_case) {
    const fs::path pair = work_ / "pair";
    write_files(pair, {{"README", "upper\n"}, {"readme", "lower\n"}});
    const fs::path archive = work_ / "pair.tar";
    ASSERT_TRUE(run_tool({kTar, "cf", archive.string(), "-C", pair.string(), "."}, work_.path()));
    for (const char* policy : {"skip", "overwrite", "rename-new"}) {
      SCOPED_TRACE(std::string("a case pair under ") + policy);
      const fs::path destination = volume_ / (std::string("pair-") + policy);
      const ProgramResult r = run({"archive.extract", "--archive", archive.string(),
                                   "--destination", destination.string(), "--conflict-policy",
                                   policy});
      if (folds_case) {
        EXPECT_EQ(r.exit_code, 1) << said(r);
        EXPECT_NE((r.out + r.err).find("[QV:ERR_DEST_EXISTS]"), std::string::npos) << said(r);
        EXPECT_FALSE(fs::exists(destination));
      } else {
        EXPECT_EQ(r.exit_code, 0) << said(r);
        EXPECT_EQ(tree_of(destination), "README=upper\nreadme=lower\n");
      }
      EXPECT_EQ(leftovers_on(volume_), std::vector<std::string>{});
    }
  }

  fs::path volume_;  // empty until mounted
};

// Each output is whole, reads back as its inputs and stands alone under its own name: no
// temporary output nor reservation is left beside it. 16 MiB and more go through the native ZIP
// writer, smaller inputs through 7zz.
TEST_P(FuseVolumeProgramTest, CompressedOutputsLandWhole) {
  write_files(volume_, kDocs);
  std::string text;
  for (int line = 0; text.size() < (17u << 20); ++line) {
    text += "line " + std::to_string(line) + " of a large and very compressible text\n";
  }
  write_file(volume_ / "large.txt", text);
  struct CompressCase {
    std::string input;
    std::string output;
    std::string format;
    std::string tree;  // what the output holds
  };
  const CompressCase cases[] = {
      {"docs", "docs.7z", "7z", kDocsTree},
      {"large.txt", "large.zip", "zip", "large.txt=" + shown(text)},
      {"docs", "docs.tar", "tar", kDocsTree},
  };
  for (const CompressCase& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path output = volume_ / c.output;
    const ProgramResult made = run({"archive.compress", "--input", (volume_ / c.input).string(),
                                    "--output", output.string(), "--format", c.format});
    EXPECT_EQ(made.exit_code, 0) << said(made);
    const std::vector<std::string> left = leftovers_on(volume_);
    EXPECT_EQ(left, std::vector<std::string>{});
    for (const std::string& name : left) fs::remove_all(volume_ / name);
    if (made.exit_code != 0) continue;
    const ProgramResult tested = run({"archive.test", "--archive", output.string()});
    EXPECT_EQ(tested.exit_code, 0) << said(tested);
    const fs::path back = work_ / ("back-" + c.output);
    ASSERT_TRUE(run_tool({kSevenZip, "x", "-o" + back.string(), output.string()}, work_.path()));
    EXPECT_EQ(tree_of(back), c.tree);
  }
}

// Extraction into the volume, into existing folders (whose files the conflict policy decides) and
// new ones, through 7zz and the native tar reader. Where a staging folder can be private the run
// succeeds; on the default NTFS mount it may instead refuse the destination as unsafe, and then
// leaves the destination exactly as it was. Either way nothing of the run is left on the volume.
TEST_P(FuseVolumeProgramTest, ExtractionLandsOrIsRefusedWhole) {
  const fs::path src = work_ / "src";
  write_files(src, kDocs);
  const std::string random = random_bytes(300u << 10, 11);
  write_file(src / "random.bin", random);
  const fs::path archives = volume_ / "archives";
  fs::create_directories(archives);
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-tzip", (archives / "tree.zip").string(), "docs"}, src));
  ASSERT_TRUE(run_tool({kTar, "czf", (archives / "tree.tar.gz").string(), "docs"}, src));
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-v100k", (archives / "split.7z").string(), "random.bin"}, src));
  ASSERT_TRUE(fs::exists(archives / "split.7z.003"));

  const std::vector<std::pair<std::string, std::string>> conflicting = {{"docs/a.txt", "older\n"},
                                                                        {"keep.txt", "kept\n"}};
  struct ExtractCase {
    std::string destination;  // a folder on the volume
    std::string archive;
    std::vector<std::pair<std::string, std::string>> before;  // none: the folder is new
    std::vector<std::string> flags;
    std::string after;  // the destination once the archive is in
  };
  const ExtractCase cases[] = {
      {"zip-beside", "tree.zip", {{"keep.txt", "kept\n"}}, {}, kDocsTree + "keep.txt=kept\n"},
      {"zip-overwrite", "tree.zip", conflicting, {"--conflict-policy", "overwrite"},
       kDocsTree + "keep.txt=kept\n"},
      {"zip-rename-new", "tree.zip", conflicting, {"--conflict-policy", "rename-new"},
       "docs/\ndocs/a.txt=older\ndocs/a_1.txt=alpha\ndocs/sub/\ndocs/sub/b.txt=bravo bravo\n"
       "keep.txt=kept\n"},
      {"tgz-new", "tree.tar.gz", {}, {}, kDocsTree},
      {"tgz-merged", "tree.tar.gz", {{"zz.txt", "mine\n"}}, {}, kDocsTree + "zz.txt=mine\n"},
      {"split-7z", "split.7z.001", {{"keep.txt", "kept\n"}}, {},
       "keep.txt=kept\nrandom.bin=" + shown(random)},
  };
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.destination);
    const fs::path destination = volume_ / c.destination;
    if (!c.before.empty()) write_files(destination, c.before);
    const std::string before = tree_of(destination);
    std::vector<std::string> args = {"archive.extract", "--archive", (archives / c.archive).string(),
                                     "--destination", destination.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const ProgramResult r = run(args);
    const bool refused = r.exit_code != 0 && !GetParam().private_staging;
    if (refused) {
      EXPECT_EQ(r.exit_code, 1) << said(r);
      EXPECT_NE((r.out + r.err).find(kUnsafeTag), std::string::npos) << said(r);
      EXPECT_EQ(tree_of(destination), before);
    } else {
      EXPECT_EQ(r.exit_code, 0) << said(r);
      EXPECT_EQ(tree_of(destination), c.after);
    }
    // Cleared once reported, so that each case answers for its own run.
    const std::vector<std::string> left = leftovers_on(volume_);
    EXPECT_EQ(left, std::vector<std::string>{});
    for (const std::string& name : left) fs::remove_all(volume_ / name);
  }
}

// A new folder made on such a volume with the owner's bits alone reads open all the same, so
// nothing there can keep it closed while 7zz writes into it: a 7zz extraction into a new folder
// (a zip, and a tar with its own "./" entry) goes straight in at umask 002 as at 022, and leaves
// nothing else behind. Two names that differ only in case land where the volume tells them apart
// (ntfs-3g); on exFAT, which does not, the run fails under every policy and removes the folder.
using ModelessVolumeProgramTest = FuseVolumeProgramTest;

TEST_P(ModelessVolumeProgramTest, SevenZipExtractsIntoANewFolderAtEveryUmask) {
  const fs::path src = work_ / "src";
  write_files(src, kDocs);
  const fs::path archives = work_ / "archives";
  fs::create_directories(archives);
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-tzip", (archives / "tree.zip").string(), "docs"}, src));
  ASSERT_TRUE(run_tool({kTar, "cf", (archives / "root.tar").string(), "-C", src.string(), "."}, src));
  for (const mode_t umask : {002, 022}) {
    for (const char* archive : {"tree.zip", "root.tar"}) {
      SCOPED_TRACE(std::string(archive) + (umask == 002 ? " at umask 002" : " at umask 022"));
      const fs::path destination = volume_ / ("new-" + std::to_string(umask) + "-" + archive);
      const mode_t before = ::umask(umask);
      const ProgramResult r = run({"archive.extract", "--archive", (archives / archive).string(),
                                   "--destination", destination.string()});
      ::umask(before);
      EXPECT_EQ(r.exit_code, 0) << said(r);
      EXPECT_EQ(tree_of(destination), kDocsTree);
      EXPECT_EQ(leftovers_on(volume_), std::vector<std::string>{});
    }
  }
  expect_case_pair_into_new_folders(std::string(GetParam().name).starts_with("Exfat"));
}

// Where 7zz fills the new folder in place, a tar's links to their own names (`find docs | tar -T
// -`) reach it left out from a copy in a private temporary folder of the process: the tree lands
// under every policy, and nothing stays on the volume or in $TMPDIR.
TEST_P(ModelessVolumeProgramTest, ATarOfFilesMetTwiceLandsInPlaceUnderEveryPolicy) {
  const fs::path src = work_ / "src";
  write_files(src, kDocs);
  const fs::path archive = work_ / "twice.tar";
  ASSERT_TRUE(run_tool({"/bin/sh", "-c", "find docs | " + std::string(kTar) + " -cf " +
                                             archive.string() + " -T -"},
                       src));
  const fs::path temporary = work_ / "tmp";
  fs::create_directories(temporary);
  ProgramOptions options = this->options();
  options.env = {"TMPDIR=" + temporary.string()};
  // The program takes the first of a name in its environment: ours, where we have one.
  const bool temporary_used = std::getenv("TMPDIR") == nullptr &&
                              std::getenv("XDG_RUNTIME_DIR") == nullptr;
  for (const char* policy : {"skip", "overwrite", "rename-new"}) {
    SCOPED_TRACE(policy);
    const fs::path destination = volume_ / (std::string("twice-") + policy);
    const ProgramResult r = run_program({"archive.extract", "--archive", archive.string(),
                                         "--destination", destination.string(),
                                         "--conflict-policy", policy},
                                        options);
    EXPECT_EQ(r.exit_code, 0) << said(r);
    EXPECT_EQ(tree_of(destination), kDocsTree);
    EXPECT_EQ(leftovers_on(volume_), std::vector<std::string>{});
    if (temporary_used) {
      EXPECT_TRUE(fs::is_empty(temporary));
    }
  }
}

// Mounted by root without options, such a volume shows every item as root's, and an ordinary
// user's private folder made there reads as root's too: it cannot be private, so a staged run is
// refused as unsafe, and the folder made for it goes again. A zip into an existing folder (7zz)
// and a tar.gz into a new and into an existing folder (the native reader), as uid 65534 from a
// folder of the volume.
TEST_P(ModelessVolumeProgramTest, AnOrdinaryUserRefusedOnARootVolumeLeavesNothing) {
  if (const std::string why = unprivileged_child_unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  ASSERT_EQ(::chmod(work_.path().c_str(), 0755), 0);
  const fs::path appdata = work_ / "nobody-appdata";
  make_folder(appdata, kNobodyId, 0700);
  const fs::path program = work_ / "bin" / "orvanta_cli";
  make_folder(program.parent_path(), 0, 0755);
  fs::copy_file(program_path(), program);
  const fs::path src = work_ / "src";
  write_files(src, kDocs);
  const fs::path archives = work_ / "archives";
  make_folder(archives, 0, 0755);
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-tzip", (archives / "tree.zip").string(), "docs"}, src));
  ASSERT_TRUE(run_tool({kTar, "czf", (archives / "tree.tar.gz").string(), "docs"}, src));

  struct RefusedCase {
    const char* destination;
    const char* archive;
    bool exists;
  };
  const RefusedCase cases[] = {
      {"zip-have", "tree.zip", true},
      {"tgz-new", "tree.tar.gz", false},
      {"tgz-have", "tree.tar.gz", true},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.destination);
    if (c.exists) write_files(volume_ / c.destination, {{"keep.txt", "kept\n"}});
    const std::string before = tree_of(volume_ / c.destination);
    const ProgramResult r = run_as_nobody(
        program, NobodyRun{{"archive.extract", "--archive", (archives / c.archive).string(),
                            "--destination", c.destination},
                           {"APPDATA=" + appdata.string(), "HOME=" + appdata.string()},
                           volume_,
                           {}});
    EXPECT_EQ(r.exit_code, 1) << said(r);
    EXPECT_NE((r.out + r.err).find("Orvanta: 解凍先を安全に決められませんでした [QV:ERR_DEST_UNSAFE]"),
              std::string::npos)
        << said(r);
    EXPECT_EQ(tree_of(volume_ / c.destination), before);
    // Cleared once reported, so that each case answers for its own run.
    const std::vector<std::string> left = leftovers_on(volume_);
    EXPECT_EQ(left, std::vector<std::string>{});
    for (const std::string& name : left) fs::remove_all(volume_ / name);
  }
}

// A mount whose files keep fewer bits than its folders (`fmask=0077` with the default `dmask`)
// keeps no modes all the same: a file given another mode reads back as before. So the user's
// (uid 4321) runs there give the verdicts of a volume that keeps no modes, and leave nothing: a
// 7zz extraction into a new folder fills it in place (a zip, extract_selected, a tar with a link
// where the volume keeps links), where the volume shows the items as the user's (ntfs-3g with
// `uid`); where it shows them as root's (exfat-fuse mounted by root), 7zz may not set their modes
// and the run fails as the engine's. Every run that stages is refused as an unsafe destination
// and changes nothing: a .tar.gz and an lsar/unar archive into a new folder, a merge into an
// existing folder under every policy, the test of an lsar/unar archive kept there.
using FewerFileBitsVolumeProgramTest = FuseVolumeProgramTest;

TEST_P(FewerFileBitsVolumeProgramTest, TheUsersRunsKeepNoModesAndLeaveNothing) {
  if (const std::string why = unprivileged_child_unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  if (::access("/usr/bin/arc", X_OK) != 0) GTEST_SKIP() << "arc is missing";
  constexpr uid_t kUser = 4321;
  const bool users_items = std::string(GetParam().name) == "NtfsFmask";
  ASSERT_EQ(::chmod(work_.path().c_str(), 0755), 0);
  const fs::path appdata = work_ / "user-appdata";
  make_folder(appdata, kUser, 0700);
  const fs::path program = work_ / "bin" / "orvanta_cli";
  make_folder(program.parent_path(), 0, 0755);
  fs::copy_file(program_path(), program);
  const fs::path src = work_ / "src";
  write_files(src, kDocs);
  const fs::path archives = work_ / "archives";
  make_folder(archives, 0, 0755);
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-tzip", (archives / "tree.zip").string(), "docs"}, src));
  ASSERT_TRUE(run_tool({kTar, "czf", (archives / "tree.tar.gz").string(), "docs"}, src));
  ASSERT_TRUE(run_tool({"/usr/bin/arc", "a", (archives / "tree.arc").string(), "docs/a.txt"}, src));
  fs::create_symlink("a.txt", src / "docs" / "link");
  ASSERT_TRUE(run_tool({kTar, "cf", (archives / "link.tar").string(), "docs"}, src));
  for (const auto& archive : fs::directory_iterator(archives)) {
    ASSERT_EQ(::chmod(archive.path().c_str(), 0644), 0);
  }
  const ProgramResult copied = run_as_nobody(
      "/usr/bin/cp", NobodyRun{{(archives / "tree.arc").string(), "kept.arc"}, {}, volume_, {}},
      Membership{"4322", 022, kUser});
  ASSERT_EQ(copied.exit_code, 0) << said(copied);
  const std::string links_tree = "docs/\ndocs/a.txt=alpha\ndocs/link=alpha\ndocs/sub/\n"
                                 "docs/sub/b.txt=bravo bravo\n";

  struct UserCase {
    std::vector<std::string> args;  // the action and its archive
    std::string destination;        // on the volume; empty: none
    bool exists;                    // it holds keep.txt before the run, under every policy
    bool staged;                    // the run stages, and is refused
    std::string tree;               // what a 7zz run that succeeds gives the destination
  };
  const auto extract = [&](const char* archive) {
    return std::vector<std::string>{"archive.extract", "--archive", (archives / archive).string()};
  };
  const UserCase cases[] = {
      {extract("tree.zip"), "zip-new", false, false, kDocsTree},
      {{"archive.extract_selected", "--archive", (archives / "tree.zip").string(), "--entry",
        "docs/a.txt"},
       "selected-new", false, false, "docs/\ndocs/a.txt=alpha\n"},
      {extract("link.tar"), "link-new", false, false, links_tree},
      {extract("tree.tar.gz"), "tgz-new", false, true, ""},
      {extract("tree.arc"), "unar-new", false, true, ""},
      {extract("tree.zip"), "zip-have-", true, true, ""},
      {extract("tree.tar.gz"), "tgz-have-", true, true, ""},
      {extract("tree.arc"), "unar-have-", true, true, ""},
      {{"archive.test", "--archive", (volume_ / "kept.arc").string()}, "", false, true, ""},
  };
  for (const UserCase& c : cases) {
    // Where every file reads as root's and 0700, the user may not read an archive kept there.
    if (c.args[0] == "archive.test" && !users_items) continue;
    for (const std::string policy : {"skip", "overwrite", "rename-new"}) {
      if (!c.exists && policy != "skip") continue;
      const std::string name = c.destination + (c.exists ? policy : "");
      SCOPED_TRACE(c.args[0] + " of " + fs::path(c.args[2]).filename().string() + " into " + name);
      std::vector<std::string> args = c.args;
      if (!name.empty()) args.insert(args.end(), {"--destination", (volume_ / name).string()});
      if (c.exists) {
        args.insert(args.end(), {"--conflict-policy", policy});
        write_files(volume_ / name, {{"keep.txt", "kept\n"}});
      }
      const std::string before = tree_of(volume_ / name);
      const ProgramResult r = run_as_nobody(
          program,
          NobodyRun{args, {"APPDATA=" + appdata.string(), "HOME=" + appdata.string()}, volume_, {}},
          Membership{"4322", 022, kUser});
      if (c.staged) {
        EXPECT_EQ(r.exit_code, 1) << said(r);
        EXPECT_NE(r.err.find("Orvanta: 解凍先を安全に決められませんでした [QV:ERR_DEST_UNSAFE]"),
                  std::string::npos)
            << said(r);
        if (!name.empty()) {
          EXPECT_EQ(tree_of(volume_ / name), before);
        }
      } else if (users_items) {
        EXPECT_EQ(r.exit_code, 0) << said(r);
        EXPECT_EQ(tree_of(volume_ / name), c.tree);
      } else {
        EXPECT_EQ(r.exit_code, 1) << said(r);
        EXPECT_NE(r.err.find("[QV:ERR_ENGINE_FAILED]"), std::string::npos) << said(r);
        EXPECT_FALSE(fs::exists(volume_ / name));
      }
      // Cleared once reported, so that each case answers for its own run.
      const std::vector<std::string> left = leftovers_on(volume_);
      EXPECT_EQ(left, std::vector<std::string>{});
      for (const std::string& item : left) fs::remove_all(volume_ / item);
    }
  }
}

const auto kVolumeName = [](const ::testing::TestParamInfo<VolumeKind>& info) {
  return std::string(info.param.name);
};
INSTANTIATE_TEST_SUITE_P(Volumes, FuseVolumeProgramTest, ::testing::ValuesIn(kVolumeKinds),
                         kVolumeName);

// exFAT compares names without case. Mounted with its folders closed, 7zz fills a new folder in
// the private folder there and it comes in by one rename; an archive holding two names that differ
// only in case fails under every policy, before anything comes in, and leaves nothing.
using CaseFoldingVolumeProgramTest = FuseVolumeProgramTest;

TEST_P(CaseFoldingVolumeProgramTest, ACasePairNeverLandsInANewFolder) {
  const fs::path src = work_ / "src";
  write_files(src, kDocs);
  const fs::path archives = work_ / "archives";
  fs::create_directories(archives);
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-tzip", (archives / "tree.zip").string(), "docs"}, src));
  const ProgramResult tree = run({"archive.extract", "--archive",
                                  (archives / "tree.zip").string(), "--destination",
                                  (volume_ / "tree").string()});
  EXPECT_EQ(tree.exit_code, 0) << said(tree);
  EXPECT_EQ(tree_of(volume_ / "tree"), kDocsTree);
  expect_case_pair_into_new_folders(true);
}

INSTANTIATE_TEST_SUITE_P(CaseFolding, CaseFoldingVolumeProgramTest, ::testing::Values(kClosedExfat),
                         kVolumeName);
INSTANTIATE_TEST_SUITE_P(Modeless, ModelessVolumeProgramTest, ::testing::ValuesIn(kModelessKinds),
                         kVolumeName);
INSTANTIATE_TEST_SUITE_P(FewerFileBits, FewerFileBitsVolumeProgramTest,
                         ::testing::Values(kExfatFmask, kNtfsFmask), kVolumeName);

}  // namespace
}  // namespace orvanta::testing
