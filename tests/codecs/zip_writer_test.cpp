/*
 * Tests the single-entry zip writer end to end: each test writes a file to disk, builds an archive
 * with write_single_entry_zip, then checks the outcome, bytes at fixed zip record offsets, and
 * read-back by 7zz, unzip and Python's zipfile. RecordingProgress collects every reported percent
 * so tests can check their order and endpoints. ZipWriterHooks inject throws, stalls and
 * cancellation at chunk-indexed points in the reader and worker threads, pinning the outcome
 * status, its message and how far the reader runs ahead. Smaller tests cover chunk arithmetic, DOS
 * timestamps, the Unix mode in the central directory and refusals made before any output exists.
 */
#include "codecs/zip_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "temp_dir.h"

namespace orvanta {
namespace {

using orvanta::testing::read_file;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;

class RecordingProgress : public ZipProgressReporter {
 public:
  // Appends each percent in call order, so a test can check the first is 0, the last is 100 and
  // none goes backwards.
  void report(uint32_t percent) override { seen.push_back(percent); }
  std::vector<uint32_t> seen;
};

// Wraps the path in single quotes so the shell takes a path with spaces as one word.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Returns the raw std::system status, which is 0 only when the command ran and exited 0; output is
// discarded.
int run_quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Text that deflates well, then bytes that do not, `size` in all.
std::string mixed_content(size_t size, uint32_t seed) {
  std::string data;
  data.reserve(size);
  std::mt19937 random(seed);
  size_t line = 0;
  // The text half stops at the first line that reaches size / 2, so it may overshoot the midpoint
  // by part of a line.
  while (data.size() < size / 2) {
    data += "line " + std::to_string(line++) + ": the quick brown fox jumps over the lazy dog " +
            std::to_string(random() % 1000) + "\n";
  }
  while (data.size() < size) data.push_back(static_cast<char>(random()));
  // Needed for small sizes: with size 2, size / 2 is 1, so one text line of dozens of bytes is
  // added and must be cut back to 2.
  data.resize(size);
  return data;
}

uint32_t read32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    // Reads little-endian; each byte goes through uint8_t first so a byte above 0x7F is not
    // sign-extended into the higher bits.
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// Reorders arguments into write_single_entry_zip's order, fixing the default level and defaulting
// the entry name to entry.bin, which the read-back test relies on.
ZipWriteOutcome write_zip(const std::filesystem::path& input, const std::filesystem::path& output,
                          size_t chunk, size_t workers, RecordingProgress& progress,
                          const CancellationFlag& cancel = {}, const ZipWriterHooks& hooks = {},
                          std::string_view name = "entry.bin") {
  return write_single_entry_zip(input, name, output, kZipDefaultLevel, workers, chunk, cancel,
                                progress, hooks);
}

struct ReadBackCase {
  const char* label;
  size_t size;
  size_t chunk;
  size_t workers;
};

class ZipWriterReadBack : public ::testing::TestWithParam<ReadBackCase> {};

// Every archive is read back by three independent readers, and the patched local header carries
// the same CRC-32 and sizes as the data descriptor.
TEST_P(ZipWriterReadBack, ArchiveIsReadBackByEveryReader) {
  const ReadBackCase& c = GetParam();
  TempDir dir;
  const auto input = dir / "input.dat";
  const auto output = dir / "out.zip";
  // Seeding with the size gives each case different but reproducible content.
  const std::string content = mixed_content(c.size, static_cast<uint32_t>(c.size));
  write_file(input, content);

  RecordingProgress progress;
  ASSERT_EQ(write_zip(input, output, c.chunk, c.workers, progress), ZipWriteOutcome::written());

  ASSERT_FALSE(progress.seen.empty());
  EXPECT_EQ(progress.seen.front(), 0u);
  EXPECT_EQ(progress.seen.back(), 100u);
  EXPECT_TRUE(std::is_sorted(progress.seen.begin(), progress.seen.end()));

  const std::string zip = read_file(output);
  const size_t name_length = std::string("entry.bin").size();
  // Everything but the deflated data is fixed: local header 30, data descriptor 16, central header
  // 46, end record 22, plus the name twice; for entry.bin that is 114 + 18 = 132 bytes, assuming
  // no extra fields or archive comment.
  const size_t compressed = zip.size() - (30 + 16 + 46 + 22 + 2 * name_length);
  // The descriptor follows the local header, its name and the deflated data.
  const size_t descriptor = 30 + name_length + compressed;
  EXPECT_EQ(read32(zip, descriptor), 0x08074B50u);
  // Offset 14 of the local header holds the CRC-32, offsets 18 and 22 the compressed and
  // uncompressed sizes; the descriptor holds them after its 4-byte signature.
  EXPECT_EQ(read32(zip, 14), read32(zip, descriptor + 4));
  EXPECT_EQ(read32(zip, 18), compressed);
  EXPECT_EQ(read32(zip, 22), c.size);
  EXPECT_EQ(read32(zip, descriptor + 8), compressed);
  EXPECT_EQ(read32(zip, descriptor + 12), c.size);

  EXPECT_EQ(run_quiet("/usr/bin/7zz t " + quoted(output)), 0);
  EXPECT_EQ(run_quiet("/usr/bin/unzip -t " + quoted(output)), 0);
  const std::string python =
      "/usr/bin/python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "assert z.namelist() == [\"entry.bin\"]\n"
      "assert z.read(\"entry.bin\") == open(sys.argv[2], \"rb\").read()\n' " +
      quoted(output) + " " + quoted(input);
  EXPECT_EQ(run_quiet(python), 0);
}

// Sizes straddle chunk edges: one chunk exactly, then one byte more, which spills into a second
// chunk; the label becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ZipWriterReadBack,
    ::testing::Values(ReadBackCase{"empty", 0, kZipMinChunkSize, 4},
                      ReadBackCase{"one_chunk", kZipMinChunkSize, kZipMinChunkSize, 4},
                      ReadBackCase{"one_chunk_and_a_byte", kZipMinChunkSize + 1, kZipMinChunkSize, 4},
                      ReadBackCase{"two_chunks_one_worker", 2 * kZipMinChunkSize, kZipMinChunkSize, 1},
                      // Far more chunks than can be in flight: blocks, compressed buffers and
                      // encoders are used again and again, the short last chunk in a longer block.
                      ReadBackCase{"buffers_reused", 40 * kZipMinChunkSize + 777, kZipMinChunkSize, 2},
                      ReadBackCase{"large_mixed", 3 * kZipDefaultChunkSize + 12345,
                                   kZipDefaultChunkSize, 8}),
    [](const auto& info) { return std::string(info.param.label); });

uint16_t read16(const std::string& bytes, size_t offset) {
  // Same little-endian reading as read32, over two bytes.
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) |
                               static_cast<uint8_t>(bytes[offset + 1]) << 8);
}

// The central directory records the input as a Unix regular file with its permission bits, which
// is what readers restore on extraction; the set-id and sticky bits never reach the archive.
TEST(ZipWriter, CentralDirectoryRecordsTheUnixMode) {
  struct Case {
    mode_t mode;
    uint32_t recorded;
  };
  // 07755 carries set-id and sticky bits, yet records the same as 0755; 0100000 is the
  // regular-file type added to the permissions.
  const Case cases[] = {{0755, 0100755}, {0640, 0100640}, {07755, 0100755}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << std::oct << c.mode);
    const auto input = dir / "input";
    const auto output = dir / "out.zip";
    std::filesystem::remove(output);
    write_file(input, "some bytes to compress\n");
    ASSERT_EQ(::chmod(input.c_str(), c.mode), 0);
    RecordingProgress progress;
    ASSERT_EQ(write_zip(input, output, 0, 2, progress), ZipWriteOutcome::written());

    const std::string zip = read_file(output);
    // Assumes no archive comment, so the end record is the last 22 bytes; its offset 16 gives
    // where the central directory starts.
    const size_t end_record = zip.size() - 22;
    ASSERT_EQ(read32(zip, end_record), 0x06054B50u);
    const size_t directory = read32(zip, end_record + 16);
    ASSERT_EQ(read32(zip, directory), 0x02014B50u);
    EXPECT_EQ(read16(zip, directory + 4), 0x0314);  // made by: Unix, 2.0
    EXPECT_EQ(read16(zip, directory + 6), 20);      // needed to extract, unchanged
    EXPECT_EQ(read16(zip, directory + 36), 0);      // internal attributes
    // The Unix mode sits in the upper 16 bits of the external attributes.
    EXPECT_EQ(read32(zip, directory + 38), c.recorded << 16);
    EXPECT_EQ(read16(zip, 4), 20);  // the local header's version stays
  }
}

TEST(ZipWriter, EmptyInputReportsZeroThenHundred) {
  TempDir dir;
  write_file(dir / "empty", "");
  RecordingProgress progress;
  ASSERT_EQ(write_zip(dir / "empty", dir / "out.zip", 0, 2, progress), ZipWriteOutcome::written());
  EXPECT_EQ(progress.seen, (std::vector<uint32_t>{0, 100}));
  const std::string zip = read_file(dir / "out.zip");
  EXPECT_EQ(read32(zip, 14), 0u);  // CRC-32 of nothing
  // Uncompressed size is 0 as well.
  EXPECT_EQ(read32(zip, 22), 0u);
}

TEST(ZipWriter, ChunkArithmetic) {
  // A request below 65536 is raised to 65536, while the default size passes unchanged.
  EXPECT_EQ(effective_zip_chunk_size(4096), 65536u);
  EXPECT_EQ(effective_zip_chunk_size(kZipDefaultChunkSize), kZipDefaultChunkSize);
  // Even an empty input counts as one chunk, and one byte past a whole chunk adds another.
  EXPECT_EQ(zip_chunk_count(0, 65536), 1u);
  EXPECT_EQ(zip_chunk_count(2 * 65536, 65536), 2u);
  EXPECT_EQ(zip_chunk_count(2 * 65536 + 1, 65536), 3u);
  EXPECT_EQ(zip_compressed_limit(9), 0xFFFFFF8Du - 18);
  EXPECT_EQ(zip_compressed_limit(0x80000000u), 0u);
}

TEST(ZipWriter, DosTimestamps) {
  struct Case {
    std::optional<int64_t> seconds;
    uint16_t time;
    uint16_t date;
  };
  // Dates before 1980 come out as 1980-01-01, the same as an unknown time; a known time packs
  // hour, minute and seconds halved, e.g. 59 s as 29.
  const Case cases[] = {
      {std::nullopt, 0, (0 << 9) | (1 << 5) | 1},               // unknown: 1980-01-01
      {296956800, 0, (0 << 9) | (1 << 5) | 1},                  // 1979-06-01
      {1704067199, (23 << 11) | (59 << 5) | 29, (43 << 9) | (12 << 5) | 31},  // 2023-12-31 23:59:59
      {4417977600, 0xBF7D, 0xFF9F},                             // 2110-01-01
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos_timestamp_utc(c.seconds), (DosTimestamp{c.time, c.date}));
  }
}

TEST(ZipWriter, RefusesBadNamesAndInputsBeforeWriting) {
  TempDir dir;
  write_file(dir / "input", "data");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  RecordingProgress progress;
  const CancellationFlag cancel;

  // 65536 bytes is one past what the 16-bit name length field holds; the empty name gets the same
  // refusal.
  const std::string long_name(65536, 'a');
  EXPECT_EQ(write_zip(dir / "input", dir / "out.zip", 0, 1, progress, cancel, {}, long_name),
            ZipWriteOutcome::failed("entry 名の長さが不正"));
  EXPECT_EQ(write_zip(dir / "input", dir / "out.zip", 0, 1, progress, cancel, {}, ""),
            ZipWriteOutcome::failed("entry 名の長さが不正"));
  EXPECT_EQ(write_zip(dir / "folder", dir / "out.zip", 0, 1, progress),
            ZipWriteOutcome::failed("入力が通常ファイルではない"));
  EXPECT_EQ(write_zip(dir / "fifo", dir / "out.zip", 0, 1, progress),
            ZipWriteOutcome::failed("入力が通常ファイルではない"));
  const ZipWriteOutcome missing = write_zip(dir / "missing", dir / "out.zip", 0, 1, progress);
  EXPECT_EQ(missing.status, ZipWriteStatus::kFailed);
  EXPECT_TRUE(missing.message.starts_with("入力の情報取得に失敗: ")) << missing.message;
  // All refusals above happen before the output is created or any progress is reported.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.zip"));
  EXPECT_TRUE(progress.seen.empty());
}

// A link planted at the output name is never followed: its target keeps its content.
TEST(ZipWriter, NeverWritesThroughAnExistingOutputName) {
  TempDir dir;
  write_file(dir / "input", "data");
  write_file(dir / "victim", "precious");
  std::filesystem::create_symlink(dir / "victim", dir / "out.zip");
  // An ordinary file already at the output name is refused too and keeps its content.
  write_file(dir / "taken.zip", "existing");
  RecordingProgress progress;

  const ZipWriteOutcome through_link = write_zip(dir / "input", dir / "out.zip", 0, 1, progress);
  EXPECT_EQ(through_link.status, ZipWriteStatus::kFailed);
  EXPECT_TRUE(through_link.message.starts_with("出力の作成に失敗: ")) << through_link.message;
  EXPECT_EQ(read_file(dir / "victim"), "precious");

  const ZipWriteOutcome existing = write_zip(dir / "input", dir / "taken.zip", 0, 1, progress);
  EXPECT_EQ(existing.status, ZipWriteStatus::kFailed);
  EXPECT_EQ(read_file(dir / "taken.zip"), "existing");
}

TEST(ZipWriter, AnInputOfFourGibibytesIsTooLarge) {
  TempDir dir;
  const auto input = dir / "sparse";
  write_file(input, "");
  // Resizing makes a sparse file of 2^32 - 1 bytes, so the test needs no real disk space; even
  // that size is reported as too large.
  std::filesystem::resize_file(input, 0xFFFFFFFFull);
  RecordingProgress progress;
  EXPECT_EQ(write_zip(input, dir / "out.zip", 0, 2, progress), ZipWriteOutcome::too_large());
}

// Faults in the threads end as Failed, never as Cancelled and never in std::terminate.
TEST(ZipWriter, ThreadFaultsFail) {
  TempDir dir;
  const auto input = dir / "input";
  write_file(input, mixed_content(8 * kZipMinChunkSize, 7));

  // Builds hooks with only before_deflate set, called with the chunk index.
  auto worker_hook = [](std::function<void(uint64_t)> body) {
    ZipWriterHooks hooks;
    hooks.before_deflate = std::move(body);
    return hooks;
  };
  ZipWriterHooks dead_workers;
  // Throwing as each worker starts means no job is ever taken, yet the outcome is still the worker
  // fault, not a hang.
  dead_workers.worker_started = [] { throw std::runtime_error("injected"); };
  ZipWriterHooks reader_fault;
  reader_fault.before_read = [](uint64_t index) {
    if (index == 3) throw std::runtime_error("injected");
  };
  struct Case {
    const char* label;
    ZipWriterHooks hooks;
    std::string_view expected;
  };
  const Case cases[] = {
      {"every worker faults on its job",
       worker_hook([](uint64_t) { throw std::runtime_error("injected"); }), kZipWorkerFaultText},
      {"every worker dies before its first job", dead_workers, kZipWorkerFaultText},
      {"one chunk's worker faults", worker_hook([](uint64_t index) {
         // A std::bad_alloc rather than runtime_error, in a single chunk, while other chunks
         // compress normally.
         if (index == 5) throw std::bad_alloc();
       }),
       kZipWorkerFaultText},
      {"the reader faults", reader_fault, kZipReaderFaultText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto output = dir / (std::string(c.label) + ".zip");
    RecordingProgress progress;
    const CancellationFlag cancel;
    EXPECT_EQ(write_zip(input, output, kZipMinChunkSize, 4, progress, cancel, c.hooks),
              ZipWriteOutcome::failed(std::string(c.expected)));
  }
}

// While no chunk gets compressed, the reader stops once one job per worker waits: the blocks in
// memory are those of the workers, the queued ones, the pending one and the one it is about to read.
TEST(ZipWriter, TheReaderQueuesAtMostOneJobPerWorker) {
  TempDir dir;
  const auto input = dir / "input";
  write_file(input, mixed_content(20 * kZipMinChunkSize, 5));
  constexpr size_t kWorkers = 2;
  std::atomic<bool> release{false};
  std::atomic<uint64_t> highest_read{0};
  ZipWriterHooks hooks;
  // Holds every worker before it compresses, so no job ever completes until release is set.
  hooks.before_deflate = [&](uint64_t) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Records the highest chunk index the reader has begun, showing how far it ran ahead.
  hooks.before_read = [&](uint64_t index) {
    if (index > highest_read.load()) highest_read.store(index);
  };
  RecordingProgress progress;
  const CancellationFlag cancel;
  ZipWriteOutcome outcome;
  std::thread writer([&] {
    outcome = write_zip(input, dir / "out.zip", kZipMinChunkSize, kWorkers, progress, cancel, hooks);
  });
  // With 2 workers: 2 blocks held by workers, 2 queued, 1 pending and 1 being read make 6 blocks,
  // indices 0 to 5, so the highest read is 5.
  const uint64_t bound = 2 * kWorkers + 1;
  // Polls for up to about 5 seconds for the reader to reach the bound.
  for (int waited = 0; waited < 5000 && highest_read.load() < bound; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The extra wait gives a reader that does not stop the time to pass the bound, which the
  // equality check would then catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(highest_read.load(), bound);
  // Releasing lets the held workers finish, so the write still completes.
  release.store(true);
  writer.join();
  EXPECT_EQ(outcome, ZipWriteOutcome::written());
}

TEST(ZipWriter, CancellationDuringTheWriteIsCancelled) {
  TempDir dir;
  const auto input = dir / "input";
  write_file(input, mixed_content(32 * kZipMinChunkSize, 3));
  const CancellationFlag cancel;
  ZipWriterHooks hooks;
  // Cancels from inside a worker while the seventh chunk is about to compress, with chunks still
  // left to read.
  hooks.before_deflate = [cancel](uint64_t index) {
    if (index == 6) cancel.cancel();
  };
  RecordingProgress progress;
  EXPECT_EQ(write_zip(input, dir / "out.zip", kZipMinChunkSize, 3, progress, cancel, hooks),
            ZipWriteOutcome::cancelled());
  ASSERT_FALSE(progress.seen.empty());
  // The final report stays below 100, so a cancelled write never claims to be complete.
  EXPECT_LT(progress.seen.back(), 100u);
}

}  // namespace
}  // namespace orvanta
