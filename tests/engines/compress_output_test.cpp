/*
 * Tests compress_archive's output handling: temporary names reserved beside the output (a ".part"
 * to write and a hidden ".reserve"), verification, a commit that never replaces, and clean-up. The
 * CompressOutput fixture gives two small inputs and an empty out folder, and request() fills a
 * CompressRequest aimed at it. Results are checked by running 7zz "l" or "t" on the archives and
 * by listing the out folder, so a stray temporary file fails a test. FuseLikeVolume, alive only
 * inside its block, makes renames refuse their flags so the link-based commit runs. text_of_size
 * builds repeatable large inputs for the native ZIP writer.
 */
#include "engines/compress_output.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engine_common/active_child.h"
#include "codecs/zip_writer.h"
#include "engines/compress_checks.h"
#include "compress_fixtures.h"
#include "fuse_like_volume.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::read_file;
using orvanta::testing::folder_names;
using orvanta::testing::k7zz;
using orvanta::testing::run_7zz;
using orvanta::testing::run_program;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;

class CompressOutput : public ::testing::Test {
 protected:
  CompressOutput() {
    root = fs::canonical(dir.path());
    fs::create_directory(root / "in");
    fs::create_directory(root / "out");
    write_file(root / "in" / "a.txt", "alpha alpha alpha\n");
    write_file(root / "in" / "b.txt", "beta\n");
  }

  // Password and progress keep their defaults; tests that need them set them afterwards.
  CompressRequest request(std::string format, std::string name, std::vector<fs::path> inputs) {
    CompressRequest r;
    r.program = k7zz;
    r.output = root / "out" / name;
    r.inputs = std::move(inputs);
    r.format = std::move(format);
    return r;
  }

  TempDir dir;
  fs::path root;
};

// Two failures shown as one keep both messages, one per line, and the second's code: the one the
// failure record is chosen by.
TEST(CompressFailureLines, JoinedFailureKeepsBothMessagesAndTheSecondCode) {
  // An untagged failure, as an engine message is shown.
  const AppFailure engine = AppFailure::untagged("7zz: cannot open");
  struct Case {
    AppFailure first;
    AppFailure second;
    std::string message;
    std::optional<AppErrorCode> code;  // nothing: shown without a tag
  };
  // Cancelled plus clean-up gives ERR_INTERNAL, an engine failure plus an occupied rename gives
  // ERR_DEST_EXISTS, and output-exists plus the untagged engine failure gives no tag at all,
  // because the second failure has none.
  const Case cases[] = {
      {kCompressNativeCancelledMessage, kCompressCleanupMessage,
       kCompressNativeCancelledMessage.message() + "\n" + kCompressCleanupMessage.message(),
       AppErrorCode::ERR_INTERNAL},
      {engine, kCompressRenameOccupiedMessage,
       "7zz: cannot open\n" + kCompressRenameOccupiedMessage.message(),
       AppErrorCode::ERR_DEST_EXISTS},
      {kCompressOutputExistsMessage, engine,
       kCompressOutputExistsMessage.message() + "\n7zz: cannot open", std::nullopt},
  };
  for (const Case& c : cases) {
    const AppFailure joined = join_failure_lines(c.first, c.second);
    EXPECT_EQ(joined.message(), c.message);
    // Whether the tag shows follows the second failure alone.
    EXPECT_EQ(joined.shows_tag, c.code.has_value()) << c.message;
    if (c.code) { EXPECT_EQ(joined.code, *c.code) << c.message; }
  }
}

TEST_F(CompressOutput, EveryCreatableFormatThrough7zz) {
  struct Case {
    const char* format;
    const char* name;
    bool single;
  };
  // gzip, bzip2 and xz take one file only, so those cases get a.txt alone.
  const Case cases[] = {{"zip", "x.zip", false},  {"7z", "x.7z", false},  {"tar", "x.tar", false},
                        {"gzip", "x.gz", true},   {"bzip2", "x.bz2", true}, {"xz", "x.xz", true},
                        {"wim", "x.wim", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::vector<fs::path> inputs = {root / "in" / "a.txt"};
    if (!c.single) inputs.push_back(root / "in" / "b.txt");
    const auto result = compress_archive(request(c.format, c.name, inputs), run_7zz);
    ASSERT_TRUE(result.has_value()) << result.error().failure;
    // Exit code 0 from a listing shows that 7zz can read each archive.
    EXPECT_EQ(run_program({k7zz, "l", (root / "out" / c.name).string()}), 0);
  }
  // Nothing but the archives is left in the output folder.
  EXPECT_EQ(folder_names(root / "out"),
            (std::vector<std::string>{"x.7z", "x.bz2", "x.gz", "x.tar", "x.wim", "x.xz", "x.zip"}));
}

TEST_F(CompressOutput, PasswordProtected7zEncryptsTheHeaders) {
  const auto password = platform::SecretBuffer::copy_of("s3cret pass");
  CompressRequest r = request("7z", "secret.7z", {root / "in" / "a.txt"});
  r.password = &password;
  ASSERT_TRUE(compress_archive(r, run_7zz).has_value());
  const std::string archive = (root / "out" / "secret.7z").string();
  // Without the password not even the names can be listed.
  EXPECT_EQ(run_program({k7zz, "l", "-pwrong", archive}), 2);
  // The argument reaches 7zz as one argv element with no shell, so the space stays part of the
  // password.
  EXPECT_EQ(run_program({k7zz, "t", "-ps3cret pass", archive}), 0);
}

TEST_F(CompressOutput, AnExistingOutputIsRefusedAndUntouched) {
  write_file(root / "out" / "x.zip", "someone else's");
  const auto result = compress_archive(request("zip", "x.zip", {root / "in" / "a.txt"}), run_7zz);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().failure, kCompressOutputExistsMessage);
  // Nothing was written, so the failure is not partial.
  EXPECT_FALSE(result.error().partial);
  EXPECT_EQ(read_file(root / "out" / "x.zip"), "someone else's");
  EXPECT_EQ(folder_names(root / "out"), (std::vector<std::string>{"x.zip"}));
}

TEST_F(CompressOutput, ReservationSkipsTakenNames) {
  const fs::path output = root / "out" / "x.zip";
  // The two middle numbers and the attempt index appear in that order in both names. Attempt 0
  // gives "x.zip.orvanta-7-99-0.part" and a hidden ".x.zip.orvanta-7-99-0.reserve".
  const CompressTempNames first = compress_temp_names(output, 7, 99, 0);
  EXPECT_EQ(first.part, root / "out" / "x.zip.orvanta-7-99-0.part");
  EXPECT_EQ(first.reserve, root / "out" / ".x.zip.orvanta-7-99-0.reserve");
  // A link planted at the first ".part" name and a taken second ".reserve" name.
  write_file(root / "victim", "precious");
  // Attempt 0 is blocked by the link at its ".part", and attempt 1 by its existing ".reserve", so
  // reservation must land on attempt 2.
  fs::create_symlink(root / "victim", first.part);
  write_file(compress_temp_names(output, 7, 99, 1).reserve, "");

  auto record = reserve_compress_temp_output(output, 7, 99);
  ASSERT_TRUE(record.has_value()) << record.error().failure;
  EXPECT_EQ(record->part_path(), compress_temp_names(output, 7, 99, 2).part);
  EXPECT_TRUE(fs::exists(record->reserve_path()));

  // The writer never writes through a link planted after the reservation either.
  fs::create_symlink(root / "victim", record->part_path());
  class Quiet : public ZipProgressReporter {
    void report(uint32_t) override {}
  } quiet;
  // The writer must fail rather than follow the link into the victim file.
  const auto written = write_single_entry_zip(root / "in" / "a.txt", "a.txt", record->part_path(), 6,
                                              2, 0, CancellationFlag(), quiet);
  EXPECT_EQ(written.status, ZipWriteStatus::kFailed);
  ASSERT_TRUE(cleanup_compress_temp_output(*record).has_value());
  EXPECT_FALSE(fs::exists(record->reserve_path()));
  // Clean-up removes its own ".reserve" but keeps the link, since that is not the file it
  // reserved.
  EXPECT_TRUE(fs::is_symlink(record->part_path()));  // not ours: left alone
  EXPECT_EQ(read_file(root / "victim"), "precious");
}

TEST_F(CompressOutput, ExhaustedReservationAndAVanishedPart) {
  const fs::path output = root / "out" / "x.zip";
  // Every attempt's ".part" for ids 1 and 2 is taken, so reservation runs out of names.
  for (uint32_t attempt = 0; attempt < kCompressTempAttempts; ++attempt) {
    write_file(compress_temp_names(output, 1, 2, attempt).part, "");
  }
  auto exhausted = reserve_compress_temp_output(output, 1, 2);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().failure, kCompressReserveExhaustedMessage);

  // Another second number gives fresh names.
  auto record = reserve_compress_temp_output(output, 1, 3);
  ASSERT_TRUE(record.has_value());
  write_file(record->part_path(), "data");
  ASSERT_TRUE(verify_compress_temp_output(*record).has_value());
  // The verified ".part" is moved away, so clean-up cannot find the file it owns.
  fs::rename(record->part_path(), root / "moved");
  std::vector<uint32_t> pauses;
  // The pause callback records each wait: four retries, 40 ms longer each time, before clean-up
  // gives up.
  auto cleaned = cleanup_compress_temp_output(*record, [&](uint32_t ms) { pauses.push_back(ms); });
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error().failure, kCompressCleanupMessage);
  EXPECT_EQ(pauses, (std::vector<uint32_t>{40, 80, 120, 160}));
  ASSERT_EQ(cleaned.error().residual_items.size(), 1u);
  EXPECT_EQ(cleaned.error().residual_items[0].path, record->part_path());
  // The lost ".part" is reported as still owned; the ".reserve" is removed all the same.
  EXPECT_TRUE(cleaned.error().residual_items[0].still_owned);
  EXPECT_FALSE(fs::exists(record->reserve_path()));
}

TEST_F(CompressOutput, CommitNeverReplaces) {
  const fs::path output = root / "out" / "x.zip";
  auto record = reserve_compress_temp_output(output, 5, 6);
  ASSERT_TRUE(record.has_value());
  write_file(record->part_path(), "archive");
  write_file(output, "foreign");  // created between the checks and the commit
  // The commit must not replace the foreign file. Afterwards only x.zip remains, so the ".part"
  // and ".reserve" are gone as well.
  auto committed = commit_compress_output(*record, output);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().failure, kCompressRenameOccupiedMessage);
  EXPECT_FALSE(committed.error().partial);
  EXPECT_EQ(read_file(output), "foreign");
  EXPECT_EQ(folder_names(root / "out"), (std::vector<std::string>{"x.zip"}));

  // A ".part" swapped after its verification is not renamed, and the clean-up leaves it alone.
  const fs::path second = root / "out" / "y.zip";
  auto swapped = reserve_compress_temp_output(second, 5, 7);
  ASSERT_TRUE(swapped.has_value());
  write_file(swapped->part_path(), "ours");
  ASSERT_TRUE(verify_compress_temp_output(*swapped).has_value());
  // Removing and recreating the ".part" gives a file with a new identity under the same name,
  // unlike the one verified.
  fs::remove(swapped->part_path());
  write_file(swapped->part_path(), "theirs");
  auto refused = commit_compress_output(*swapped, second);
  ASSERT_FALSE(refused.has_value());
  // No output appears, and "theirs" stays where it was.
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(read_file(swapped->part_path()), "theirs");
}

// A volume that refuses renameat2's flags (FUSE: ntfs-3g, fuse2fs) takes the ".part" onto the
// output name by a link and an unlink; one without hard links as well is an unsafe place for the
// output. Either way the ".part" and ".reserve" files go.
TEST_F(CompressOutput, AVolumeWithoutNoReplaceRenamesCommitsByALink) {
  // Each errno value is tried both with and without hard-link support.
  for (const testing::HardLinks links : {testing::HardLinks::kKept, testing::HardLinks::kNone}) {
    for (const int refusal : {EINVAL, ENOSYS}) {
      SCOPED_TRACE("errno " + std::to_string(refusal) +
                   (links == testing::HardLinks::kNone ? ", no hard links" : ""));
      fs::remove_all(root / "out");
      fs::create_directory(root / "out");
      const fs::path output = root / "out" / "x.zip";
      auto record = reserve_compress_temp_output(output, 5, 8 + refusal);
      ASSERT_TRUE(record.has_value());
      write_file(record->part_path(), "archive");
      std::expected<FileIdentity, CompressFailed> committed;
      {
        const testing::FuseLikeVolume fuse(refusal, links);
        committed = commit_compress_output(*record, output);
      }
      if (links == testing::HardLinks::kKept) {
        // With hard links the commit succeeds, and x.zip is the only name left.
        ASSERT_TRUE(committed.has_value()) << committed.error().failure;
        EXPECT_EQ(read_file(output), "archive");
        EXPECT_EQ(folder_names(root / "out"), (std::vector<std::string>{"x.zip"}));
        continue;
      }
      ASSERT_FALSE(committed.has_value());
      // Without hard links the failure is ERR_DEST_UNSAFE, and the out folder is left empty.
      EXPECT_EQ(committed.error().failure.code, AppErrorCode::ERR_DEST_UNSAFE);
      EXPECT_EQ(committed.error().failure.text, kCompressRenameFailedMessage.text);
      EXPECT_TRUE(folder_names(root / "out").empty());
    }
  }
}

// Declared here so the tests above can use it; defined below.
std::string text_of_size(size_t size);

// Both roads of a compression on such a volume: 7zz, and the native ZIP writer for a large file.
TEST_F(CompressOutput, BothRoadsOnAVolumeWithoutNoReplaceRenames) {
  // 17u << 20 is 17,825,792 bytes.
  write_file(root / "in" / "big.txt", text_of_size(17u << 20));
  struct Case {
    const char* format;
    const char* name;
    fs::path input;
  };
  const Case cases[] = {{"7z", "small.7z", root / "in" / "a.txt"},
                        {"zip", "big.zip", root / "in" / "big.txt"}};
  for (const testing::HardLinks links : {testing::HardLinks::kKept, testing::HardLinks::kNone}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (links == testing::HardLinks::kNone ? ", no hard links" : ""));
      fs::remove_all(root / "out");
      fs::create_directory(root / "out");
      std::expected<void, CompressFailed> result;
      {
        // Only EINVAL is refused here; the errno loop above already covers ENOSYS for the commit
        // itself.
        const testing::FuseLikeVolume fuse(EINVAL, links);
        result = compress_archive(request(c.format, c.name, {c.input}), run_7zz);
      }
      if (links == testing::HardLinks::kKept) {
        ASSERT_TRUE(result.has_value()) << result.error().failure;
        EXPECT_EQ(run_program({k7zz, "t", (root / "out" / c.name).string()}), 0);
        // Only the archive is left, with no ".part" or ".reserve".
        EXPECT_EQ(folder_names(root / "out"), (std::vector<std::string>{c.name}));
        continue;
      }
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().failure.code, AppErrorCode::ERR_DEST_UNSAFE)
          << result.error().failure;
      EXPECT_TRUE(folder_names(root / "out").empty());
    }
  }
}

std::string text_of_size(size_t size) {
  std::string text;
  // A fixed seed gives the same text on every run.
  std::mt19937 random(5);
  while (text.size() < size) text += "row " + std::to_string(random() % 100000) + " of plain text\n";
  // The last row is cut so the length is exact: 20u << 20 gives 20,971,520 bytes.
  text.resize(size);
  return text;
}

TEST_F(CompressOutput, NativeRoadWritesALargeTextFile) {
  write_file(root / "in" / "big.txt", text_of_size(20u << 20));
  std::vector<uint8_t> percents;
  CompressRequest r = request("zip", "big.zip", {root / "in" / "big.txt"});
  r.program = "/nonexistent/7zz";  // the native writer needs no 7zz
  r.progress = [&](uint8_t percent, uint32_t) { percents.push_back(percent); };
  const auto result = compress_archive(r, run_7zz);
  ASSERT_TRUE(result.has_value()) << result.error().failure;
  // The last progress report must be 100 percent.
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(run_program({k7zz, "t", (root / "out" / "big.zip").string()}), 0);
  EXPECT_EQ(folder_names(root / "out"), (std::vector<std::string>{"big.zip"}));
}

TEST_F(CompressOutput, CancellingTheNativeWriteLeavesNothing) {
  write_file(root / "in" / "big.txt", text_of_size(24u << 20));
  auto scope = child_scope_new();
  scope->enter();
  std::thread canceller;
  CompressRequest r = request("zip", "big.zip", {root / "in" / "big.txt"});
  r.progress = [&](uint8_t percent, uint32_t) {
    // Reports of 0 percent are skipped, and the joinable check starts the cancelling thread only
    // once.
    if (percent == 0 || canceller.joinable()) return;
    canceller = std::thread([scope] { scope->cancel_all(); });
    // Hold the writer until the cancellation has reached its reservation.
    const std::vector<uint64_t> ids = scope->ids();
    // Exactly one id must be registered in the scope while the native write runs.
    ASSERT_EQ(ids.size(), 1u);
    while (!reservation_cancel_requested(ids[0])) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const auto result = compress_archive(r, run_7zz);
  if (canceller.joinable()) canceller.join();
  child_scope_take_current();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().failure, kCompressNativeCancelledMessage);
  // Cancellation leaves no archive and no temporary files in out.
  EXPECT_TRUE(folder_names(root / "out").empty());
}

}  // namespace
}  // namespace orvanta
