/*
 * Tests for how split archive volumes reach their final names beside an output.
 * `prepare_volume_temp_outputs` makes a private stage folder next to the output, named from a pid,
 * a clock reading and an attempt number. The archiver writes numbered volumes inside that folder,
 * and the tests stand in for it with `write_volumes`. After that, one of three calls is made:
 * `commit_volume_outputs` moves the volumes onto their final names and removes the stage;
 * `finish_volume_temp_outputs` only clears the stage; or `track_volume_temp_outputs` records them
 * for `remove_volume_temp_outputs` or for the destructor. Each test compares folder snapshots of
 * name, content and inode, so a replaced item shows up even when its content is the same.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuse_like_volume.h"
#include "safefs/file_identity.h"
#include "safefs/volume_archives.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every stage name in these tests is built from these two values. With attempt 0 and output
// "out.7z" they give ".out.7z.orvanta-4242-1700000000123456789-0.stage", which is the name the
// first test expects.
constexpr uint32_t kPid = 4242;
constexpr uint64_t kNanos = 1700000000123456789ULL;

// The clean-up message. It is appended after a newline when another failure came first, or shown
// alone when the clean-up is the only thing that failed.
constexpr char kCleanupText[] =
    "Orvanta: 分割ファイルの一時ファイルを完全に後始末できませんでした [QV:ERR_INTERNAL]";

// What a folder holds: every name with its content (or a mark for a non-file) and inode, so that
// a changed, replaced or added item shows.
using FolderState = std::map<std::string, std::pair<std::string, uint64_t>>;

// A commit failure as the user is shown it.
struct ShownFailure {
  std::string message;
  std::vector<fs::path> residuals;
  // Set when the failure may have left items behind, even if `residuals` names none, as the
  // unsafe-stage cases below expect.
  bool residual_possible = false;
  // The defaulted equality compares all three fields, so one expectation checks the text, the
  // listed paths and the flag together.
  friend bool operator==(const ShownFailure&, const ShownFailure&) = default;
};

// Keeps only what the user sees, so a test can write the whole expected failure as a literal.
ShownFailure shown(const VolumeOutputFailure& failure) {
  return {failure.message.message(), failure.residuals, failure.residual_possible};
}

// Lists only the top level of the folder. `lstat` does not follow links, so a link, folder or fifo
// is recorded as "<not a file>" together with its own inode rather than its target's.
FolderState folder_state(const fs::path& folder) {
  FolderState state;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    const std::string content =
        S_ISREG(st.st_mode) ? read_file(entry.path()) : std::string("<not a file>");
    state[entry.path().filename().native()] = {content, st.st_ino};
  }
  return state;
}

// The names come out in the map's sorted order, so the expected vectors below are listed
// alphabetically.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& [name, item] : folder_state(folder)) names.push_back(name);
  return names;
}

class VolumeArchives : public ::testing::Test {
 protected:
  // The canonical path keeps comparisons exact, because the stage and volume paths are built from
  // the output path as it was given.
  fs::path root() const { return fs::canonical(dir_.path()); }
  fs::path output() const { return root() / "out.7z"; }

  VolumeTempOutputs prepare() {
    // The fixed pid and clock reading make the stage name predictable. Each test gets its own
    // temporary root, so attempt 0 is normally free.
    auto outputs = prepare_volume_temp_outputs(output(), kPid, kNanos);
    EXPECT_TRUE(outputs.has_value()) << outputs.error();
    return std::move(*outputs);
  }

  // Volumes 1..count as the archiver writes them: beside the temporary output.
  static void write_volumes(const VolumeTempOutputs& outputs, uint32_t count) {
    for (uint32_t n = 1; n <= count; ++n) {
      // Volume n is named after the temporary output plus a dot and its number, e.g. n = 3 gives
      // ".../out.7z.003". The content "volume n" lets each test check that every volume landed on
      // its own number.
      write_file(outputs.temporary_output_path().native() + "." + format_volume_number(n),
                 "volume " + std::to_string(n));
    }
  }

  // The user's own items, which no commit or clean-up may touch.
  void write_user_files() {
    // Items the commit must not touch even though their names resemble the set.
    write_file(root() / "keep.txt", "mine");
    // Same base name but a suffix that is not a number, so this is not a volume.
    write_file(root() / "out.7z.txt", "not a volume");
    // Numbered, but it belongs to another base name.
    write_file(root() / "out.zip.001", "another set");
  }

  TempDir dir_;
};

TEST_F(VolumeArchives, StageFolderBesideTheOutputIsPrivateAndPinned) {
  VolumeTempOutputs outputs = prepare();
  const std::string expected_name = ".out.7z.orvanta-4242-1700000000123456789-0.stage";
  EXPECT_EQ(outputs.output_path(), output());
  EXPECT_EQ(outputs.stage_folder_path(), root() / expected_name);
  EXPECT_EQ(outputs.temporary_output_path(), root() / expected_name / "out.7z");
  EXPECT_FALSE(outputs.finished());
  EXPECT_TRUE(outputs.tracked_temporaries().empty());

  struct stat st {};
  ASSERT_EQ(::lstat(outputs.stage_folder_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask includes the setuid, setgid and sticky bits, so any extra bit fails the check, not
  // only extra permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The identity recorded when the folder was made must still match the folder found at that path.
  EXPECT_EQ(*path_identity(outputs.stage_folder_path()), outputs.stage_folder_identity());
}

TEST_F(VolumeArchives, StageFolderNames) {
  EXPECT_EQ(volume_stage_folder_name("a.zip", 1, 0, 99), ".a.zip.orvanta-1-0-99.stage");
  // A byte that is not valid UTF-8 comes out as the replacement character's three bytes, and the
  // largest 64-bit clock value is written out in full.
  EXPECT_EQ(volume_stage_folder_name("x\xff.7z", 7, 18446744073709551615ULL, 3),
            ".x\xEF\xBF\xBD.7z.orvanta-7-18446744073709551615-3.stage");
  EXPECT_EQ(volume_stage_folder_name("名前.7z", 7, 5, 0), ".名前.7z.orvanta-7-5-0.stage");
}

TEST_F(VolumeArchives, OutputWithoutFileNameIsRefused) {
  // Each of these has no usable file name: an empty path, a trailing separator, "." or "..".
  for (const fs::path& bad : {fs::path(""), root() / "", root() / "..", root() / "."}) {
    auto outputs = prepare_volume_temp_outputs(bad, kPid, kNanos);
    ASSERT_FALSE(outputs.has_value()) << bad;
    EXPECT_EQ(outputs.error().message(),
              "Orvanta: 分割ファイルの出力先が指定されていません [QV:ERR_INPUT_EMPTY]");
  }
  // A missing output folder is an OS error, tagged by its kind.
  auto missing = prepare_volume_temp_outputs(root() / "nowhere" / "out.7z", kPid, kNanos);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Orvanta: 分割ファイルの一時出力を準備できませんでした [QV:ERR_INPUT_NOT_FOUND]");
}

TEST_F(VolumeArchives, TakenStageNamesAreSkippedWithoutFollowingLinks) {
  // Attempt 0 is a link to a folder elsewhere, attempt 1 a plain file: both count as taken.
  const fs::path elsewhere = root() / "elsewhere";
  // The link's target lets the test show afterwards that nothing was written through the link.
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere,
                               root() / volume_stage_folder_name("out.7z", kPid, kNanos, 0));
  write_file(root() / volume_stage_folder_name("out.7z", kPid, kNanos, 1), "x");

  VolumeTempOutputs outputs = prepare();
  EXPECT_EQ(outputs.stage_folder_path(),
            root() / volume_stage_folder_name("out.7z", kPid, kNanos, 2));
  // `symlink_status` proves the chosen attempt 2 is a real folder and not a link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(outputs.stage_folder_path())));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(VolumeArchives, AllHundredStageNamesTakenFailsWithTheUniqueNameText) {
  // Takes every attempt number for this pid and clock reading, so no name is left to try.
  for (uint32_t attempt = 0; attempt < kVolumeStageAttempts; ++attempt) {
    fs::create_directory(root() / volume_stage_folder_name("out.7z", kPid, kNanos, attempt));
  }
  const std::vector<std::string> before = names_in(root());
  auto outputs = prepare_volume_temp_outputs(output(), kPid, kNanos);
  ASSERT_FALSE(outputs.has_value());
  EXPECT_EQ(outputs.error().message(),
            "Orvanta: 一意な分割ファイルの一時出力を準備できませんでした [QV:ERR_INTERNAL]");
  // A failed prepare removes nothing and adds nothing.
  EXPECT_EQ(names_in(root()), before);

  // Another clock reading gives other names.
  auto later = prepare_volume_temp_outputs(output(), kPid, kNanos + 1);
  ASSERT_TRUE(later.has_value());
  // A new clock reading restarts the attempts at 0.
  EXPECT_EQ(later->stage_folder_path().filename(),
            volume_stage_folder_name("out.7z", kPid, kNanos + 1, 0));
}

TEST_F(VolumeArchives, CommitsFiveVolumesAndRemovesTheStage) {
  write_user_files();
  const FolderState user_files = folder_state(root());
  VolumeTempOutputs outputs = prepare();
  const fs::path stage = outputs.stage_folder_path();
  write_volumes(outputs, 5);
  // What else the archiver leaves in the stage is removed with it.
  write_file(outputs.temporary_output_path().native() + ".tmp", "scratch");

  auto committed = commit_volume_outputs(std::move(outputs));
  ASSERT_TRUE(committed.has_value()) << committed.error().message;
  // The first volume's path is the output path with ".001" appended.
  EXPECT_EQ(committed->first_volume_path, output().native() + ".001");
  EXPECT_EQ(committed->volume_count, 5u);

  EXPECT_FALSE(fs::exists(fs::symlink_status(stage)));
  FolderState after = folder_state(root());
  for (uint32_t n = 1; n <= 5; ++n) {
    const std::string name = "out.7z." + format_volume_number(n);
    ASSERT_TRUE(after.contains(name)) << name;
    EXPECT_EQ(after[name].first, "volume " + std::to_string(n));
    after.erase(name);
  }
  // With the five volumes taken out, what remains must be the user's items with the same contents
  // and inodes.
  EXPECT_EQ(after, user_files);
}

TEST_F(VolumeArchives, CommitOfARelativeOutputWorksInTheCurrentFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(root());
  {
    auto outputs = prepare_volume_temp_outputs("rel.zip", kPid, kNanos);
    ASSERT_TRUE(outputs.has_value()) << outputs.error();
    // A relative output keeps a relative stage path, rooted at ".".
    EXPECT_EQ(outputs->stage_folder_path(),
              fs::path(".") / volume_stage_folder_name("rel.zip", kPid, kNanos, 0));
    write_volumes(*outputs, 2);
    auto committed = commit_volume_outputs(std::move(*outputs));
    ASSERT_TRUE(committed.has_value()) << committed.error().message;
    EXPECT_EQ(committed->first_volume_path, "rel.zip.001");
  }
  // Restores the working folder before the check. `names_in` works on `root()`, which is absolute.
  fs::current_path(previous);
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"rel.zip.001", "rel.zip.002"}));
}

TEST_F(VolumeArchives, ThirdVolumeNameTakenDuringTheMovesRollsBackAndLeavesTheUserAlone) {
  write_user_files();
  VolumeTempOutputs outputs = prepare();
  const fs::path stage = outputs.stage_folder_path();
  write_volumes(outputs, 5);
  FolderState expected = folder_state(root());
  expected.erase(stage.filename().native());

  VolumeCommitHooks hooks;
  std::vector<uint32_t> seen;
  // Called before each volume's move, in number order.
  hooks.before_volume_move = [&](uint32_t number) {
    seen.push_back(number);
    if (number == 3) {
      // By now volumes 1 and 2 are at their final names; this one is the user's.
      EXPECT_TRUE(fs::exists(root() / "out.7z.001"));
      EXPECT_TRUE(fs::exists(root() / "out.7z.002"));
      write_file(root() / "out.7z.003", "user's own");
      struct stat st {};
      EXPECT_EQ(::lstat((root() / "out.7z.003").c_str(), &st), 0);
      // The expected state includes the user's file with the inode it was given, so the check also
      // shows the commit did not replace it.
      expected["out.7z.003"] = {"user's own", st.st_ino};
    }
  };
  auto committed = commit_volume_outputs(std::move(outputs), hooks);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(shown(committed.error()),
            (ShownFailure{"Orvanta: 分割ファイルの出力確定に失敗しました。"
                                 "同名ファイルが作成されていないか確認してください [QV:ERR_DEST_EXISTS]",
                                 {},
                                 false}));
  // No move is attempted after the refused third volume.
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
  // Volumes 1 and 2 are deleted again, the rest of the stage and the stage folder are gone, and
  // every item of the user's is as it was.
  EXPECT_EQ(folder_state(root()), expected);
}

// A volume that refuses renameat2's flags (FUSE: ntfs-3g, fuse2fs) takes the volumes onto their
// names by a link and an unlink. Without hard links as well, nothing can be moved without the risk
// of replacing: the output's folder is an unsafe destination, and nothing is left there.
TEST_F(VolumeArchives, AVolumeWithoutNoReplaceRenamesMovesByLinks) {
  for (const testing::HardLinks links : {testing::HardLinks::kKept, testing::HardLinks::kNone}) {
    for (const int refusal : {EINVAL, ENOSYS}) {
      SCOPED_TRACE("errno " + std::to_string(refusal) +
                   (links == testing::HardLinks::kNone ? ", no hard links" : ""));
      // The fixture's root is shared by all four runs, so each run starts from an empty folder.
      for (const std::string& name : names_in(root())) fs::remove_all(root() / name);
      write_user_files();
      const FolderState user_files = folder_state(root());
      VolumeTempOutputs outputs = prepare();
      write_volumes(outputs, 3);
      std::expected<VolumeCommit, VolumeOutputFailure> committed;
      {
        const testing::FuseLikeVolume fuse(refusal, links);
        // The simulated volume is only in effect inside this scope and is gone before the checks.
        committed = commit_volume_outputs(std::move(outputs));
      }
      if (links == testing::HardLinks::kKept) {
        ASSERT_TRUE(committed.has_value()) << committed.error().message.message();
        EXPECT_EQ(committed->volume_count, 3u);
        FolderState landed = folder_state(root());
        for (uint32_t n = 1; n <= 3; ++n) {
          const std::string volume = "out.7z." + format_volume_number(n);
          EXPECT_EQ(landed[volume].first, "volume " + std::to_string(n));
          landed.erase(volume);
        }
        EXPECT_EQ(landed, user_files);
        continue;
      }
      ASSERT_FALSE(committed.has_value());
      EXPECT_EQ(committed.error().message.message(),
                "Orvanta: 分割ファイルの出力確定に失敗しました [QV:ERR_DEST_UNSAFE]");
      EXPECT_TRUE(committed.error().residuals.empty());
      // The stage has also been removed: only the user's items remain.
      EXPECT_EQ(folder_state(root()), user_files);
    }
  }
}

TEST_F(VolumeArchives, NameOfTheSetAppearingBeforeTheMovesRefusesTheCommit) {
  for (const char* appeared : {"out.7z.001", "OUT.7Z", "Out.7z.0002", "out.7z.100000"}) {
    SCOPED_TRACE(appeared);
    TempDir dir;
    const fs::path folder = fs::canonical(dir.path());
    auto outputs = prepare_volume_temp_outputs(folder / "out.7z", kPid, kNanos);
    ASSERT_TRUE(outputs.has_value());
    const fs::path stage = outputs->stage_folder_path();
    write_volumes(*outputs, 3);
    write_file(folder / appeared, "appeared");
    // Only the appeared item, with its inode, may remain: the stage is gone and nothing was moved
    // next to it.
    const FolderState user = {{appeared, folder_state(folder)[appeared]}};

    auto committed = commit_volume_outputs(std::move(*outputs));
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().message.message(),
              "Orvanta: 同名の分割ファイルが作成中に追加されました。既存ファイルは変更していません "
              "[QV:ERR_DEST_EXISTS]");
    EXPECT_FALSE(committed.error().residual_possible);
    EXPECT_EQ(folder_state(folder), user);
  }
}

TEST_F(VolumeArchives, VolumeChangedInTheStageAfterTrackingIsNotMoved) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& volume)> change;
    std::string message;
    bool volume_left;  // the item under the volume's stage name stays (and so the stage folder)
  };
  const Case cases[] = {
      {"replaced",
       [](const fs::path& volume) {
         fs::remove(volume);
         write_file(volume, "swapped in");
       },
       "Orvanta: 分割ファイルの一時出力が作成中に変更されました [QV:ERR_INTERNAL]", true},
      {"removed", [](const fs::path& volume) { fs::remove(volume); },
       "Orvanta: 分割ファイルの一時出力が作成中に失われました [QV:ERR_INTERNAL]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = fs::canonical(dir.path());
    write_file(folder / "keep.txt", "mine");
    auto outputs = prepare_volume_temp_outputs(folder / "out.7z", kPid, kNanos);
    ASSERT_TRUE(outputs.has_value());
    const fs::path stage = outputs->stage_folder_path();
    const fs::path second = outputs->temporary_output_path().native() + ".002";
    write_volumes(*outputs, 3);

    VolumeCommitHooks hooks;
    hooks.before_volume_move = [&](uint32_t number) {
      // Volume 1 has already been moved when volume 2 is changed.
      if (number == 2) c.change(second);
    };
    auto committed = commit_volume_outputs(std::move(*outputs), hooks);
    ASSERT_FALSE(committed.has_value());
    // The volume's stage name no longer leads to the tracked item, so the clean-up cannot account
    // for it: it is named as left behind.
    EXPECT_EQ(committed.error().message.message(), c.message + "\n" + kCleanupText);
    EXPECT_TRUE(committed.error().residual_possible);
    std::vector<fs::path> residuals = {second};
    // When an item remains under the volume's stage name, the stage folder cannot be emptied, so
    // it is listed too.
    if (c.volume_left) residuals.push_back(stage);
    EXPECT_EQ(committed.error().residuals, residuals);

    // Volume 1 reached its final name and was deleted again during the rollback.
    EXPECT_FALSE(fs::exists(folder / "out.7z.001"));  // moved, then deleted again
    EXPECT_FALSE(fs::exists(folder / "out.7z.002"));
    EXPECT_EQ(read_file(folder / "keep.txt"), "mine");
    if (c.volume_left) {
      EXPECT_EQ(names_in(stage), std::vector<std::string>{"out.7z.002"});
      EXPECT_EQ(read_file(second), "swapped in");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(stage)));
    }
  }
}

TEST_F(VolumeArchives, UnsafeItemInTheStageStopsTheCommitBeforeAnythingMoves) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& stage)> add;
  };
  const Case cases[] = {
      {"folder", [](const fs::path& stage) { fs::create_directory(stage / "sub"); }},
      {"link to a folder",
       [](const fs::path& stage) { fs::create_directory_symlink("/tmp", stage / "out.7z.004"); }},
      {"link to a file",
       [](const fs::path& stage) { fs::create_symlink(stage / "out.7z.001", stage / "x"); }},
      {"fifo", [](const fs::path& stage) { ASSERT_EQ(::mkfifo((stage / "f").c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Commit and finish must refuse the same stage in the same way.
    for (const bool commit : {true, false}) {
      TempDir dir;
      const fs::path folder = fs::canonical(dir.path());
      auto outputs = prepare_volume_temp_outputs(folder / "out.7z", kPid, kNanos);
      ASSERT_TRUE(outputs.has_value());
      const fs::path stage = outputs->stage_folder_path();
      write_volumes(*outputs, 3);
      c.add(stage);
      const FolderState stage_before = folder_state(stage);

      const ShownFailure expected{
          "Orvanta: 分割ファイルの一時出力を安全に確認できませんでした [QV:ERR_INTERNAL]", {}, true};
      if (commit) {
        auto committed = commit_volume_outputs(std::move(*outputs));
        ASSERT_FALSE(committed.has_value());
        EXPECT_EQ(shown(committed.error()), expected);
      } else {
        auto finished = finish_volume_temp_outputs(std::move(*outputs));
        ASSERT_FALSE(finished.has_value());
        EXPECT_EQ(shown(finished.error()), expected);
      }
      // Nothing moved, nothing deleted, even after the outputs were dropped.
      EXPECT_EQ(folder_state(stage), stage_before);
      // The output's folder holds only the untouched stage, even after `outputs` has been dropped.
      EXPECT_EQ(names_in(folder), std::vector<std::string>{stage.filename().native()});
    }
  }
}

TEST_F(VolumeArchives, StageContentsThatAreNoCompleteSetFailTheCommitAndAreRemoved) {
  struct Case {
    std::vector<std::string> suffixes;
    std::string message;
  };
  const Case cases[] = {
      {{}, "Orvanta: 分割ファイルの出力ファイルが作成されませんでした [QV:ERR_ENGINE_FAILED]"},
      {{".tmp", ".7z"}, "Orvanta: 分割ファイルの出力ファイルが作成されませんでした [QV:ERR_ENGINE_FAILED]"},
      {{".001", ".002", ".004"},
       "Orvanta: 分割ファイルの一時出力に欠落があります [QV:ERR_ENGINE_FAILED]"},
      {{".002", ".003"}, "Orvanta: 分割ファイルの一時出力に欠落があります [QV:ERR_ENGINE_FAILED]"},
      {{".001", ".000"}, "Orvanta: 分割ファイルの巻番号が正しくありません [QV:ERR_INTERNAL]"},
      {{".001", ".100000"}, "Orvanta: 分割ファイルの巻番号が正しくありません [QV:ERR_INTERNAL]"},
      {{".001", ".0001"}, "Orvanta: 同じ番号の一時分割ファイルが複数あります [QV:ERR_INTERNAL]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " with " + std::to_string(c.suffixes.size()) + " files");
    TempDir dir;
    const fs::path folder = fs::canonical(dir.path());
    auto outputs = prepare_volume_temp_outputs(folder / "out.7z", kPid, kNanos);
    ASSERT_TRUE(outputs.has_value());
    for (const std::string& suffix : c.suffixes) {
      write_file(outputs->temporary_output_path().native() + suffix, "v");
    }
    auto committed = commit_volume_outputs(std::move(*outputs));
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(shown(committed.error()), (ShownFailure{c.message, {}, false}));
    // Whatever the stage held is removed along with it, and nothing reaches the output's folder.
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

TEST_F(VolumeArchives, VolumeNumbersAreReadWithLeadingZerosAndWrittenWithThreeDigits) {
  VolumeTempOutputs outputs = prepare();
  const std::string base = outputs.temporary_output_path().native();
  write_file(base + ".0001", "one");
  // Leading zeros are dropped when reading: ".00000002" is volume 2.
  write_file(base + ".00000002", "two");
  write_file(base + ".003", "three");
  // Letter case counts in the stage: this is no volume of the set, and is removed with the stage.
  write_file(outputs.stage_folder_path() / "OUT.7Z.004", "other");
  auto committed = commit_volume_outputs(std::move(outputs));
  ASSERT_TRUE(committed.has_value()) << committed.error().message;
  EXPECT_EQ(committed->volume_count, 3u);
  // Final names always use three digits, whatever padding the stage used.
  EXPECT_EQ(names_in(root()),
            (std::vector<std::string>{"out.7z.001", "out.7z.002", "out.7z.003"}));
  EXPECT_EQ(read_file(root() / "out.7z.002"), "two");
}

TEST_F(VolumeArchives, ItemAddedToTheStageDuringTheMovesUndoesTheWholeCommit) {
  write_user_files();
  const FolderState user_files = folder_state(root());
  VolumeTempOutputs outputs = prepare();
  const fs::path stage = outputs.stage_folder_path();
  write_volumes(outputs, 3);
  VolumeCommitHooks hooks;
  hooks.before_volume_move = [&](uint32_t number) {
    // The untracked item arrives after volumes 1 and 2 were moved.
    if (number == 3) write_file(stage / "late", "untracked");
  };
  auto committed = commit_volume_outputs(std::move(outputs), hooks);
  ASSERT_FALSE(committed.has_value());
  // The stage cannot be emptied, so the moved volumes are deleted again; the message says so once.
  EXPECT_EQ(shown(committed.error()), (ShownFailure{kCleanupText, {stage}, true}));
  FolderState after = folder_state(root());
  after.erase(stage.filename().native());
  EXPECT_EQ(after, user_files);
  // The untracked item is left where it was, in the stage.
  EXPECT_EQ(names_in(stage), std::vector<std::string>{"late"});
}

TEST_F(VolumeArchives, FinishRemovesWhateverTheArchiverLeft) {
  VolumeTempOutputs outputs = prepare();
  const fs::path stage = outputs.stage_folder_path();
  write_volumes(outputs, 2);
  write_file(outputs.temporary_output_path().native() + ".tmp", "partial");
  auto finished = finish_volume_temp_outputs(std::move(outputs));
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  // Finishing leaves the root empty: the volumes, the leftover and the stage are all removed.
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(VolumeArchives, DroppingUnfinishedOutputsRemovesOnlyWhatWasTracked) {
  {
    VolumeTempOutputs outputs = prepare();
    write_volumes(outputs, 2);
    // Tracking records both volumes.
    ASSERT_TRUE(track_volume_temp_outputs(outputs).has_value());
    EXPECT_EQ(outputs.tracked_temporaries().size(), 2u);
  }
  // The destructor of unfinished outputs removes the tracked volumes and the stage with them.
  EXPECT_TRUE(fs::is_empty(root()));

  fs::path stage;
  {
    VolumeTempOutputs outputs = prepare();
    stage = outputs.stage_folder_path();
    write_volumes(outputs, 2);
    ASSERT_TRUE(track_volume_temp_outputs(outputs).has_value());
    write_file(stage / "untracked", "?");
  }
  // The stage folder goes only when empty: the untracked item keeps it.
  EXPECT_EQ(names_in(stage), std::vector<std::string>{"untracked"});
}

TEST_F(VolumeArchives, RemovalForgetsWhatItDeletedAndNamesWhatItCouldNot) {
  VolumeTempOutputs outputs = prepare();
  const fs::path stage = outputs.stage_folder_path();
  write_volumes(outputs, 3);
  ASSERT_TRUE(track_volume_temp_outputs(outputs).has_value());
  const fs::path gone = outputs.temporary_output_path().native() + ".002";
  // Removes one tracked volume behind the outputs' back, so removal cannot find it.
  fs::remove(gone);

  auto removed = remove_volume_temp_outputs(outputs);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), std::vector<fs::path>{gone});
  // Volumes removed successfully are forgotten; only the missing one stays tracked.
  EXPECT_EQ(outputs.tracked_temporaries().size(), 1u);  // only the one it could not account for
  // The stage still goes, because nothing left in it keeps it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(stage)));

  // A second pass reports the same item again and no other.
  auto again = remove_volume_temp_outputs(outputs);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::vector<fs::path>{gone});
}

}  // namespace
}  // namespace orvanta
