// The single-entry ZIP writer with parallel deflate.
//
// `write_single_entry_zip` writes one regular file into a new ZIP archive holding exactly that one
// entry. The input is cut into fixed-size chunks: a reader thread reads them in order, N worker
// threads deflate them independently (a chunk that is not the last ends with a sync flush, the
// last with the final block, so the concatenation is one DEFLATE stream, and each worker computes
// its chunk's CRC-32, combined in order), and the calling thread puts the results back in order and
// appends them to the output. Jobs and results travel through channels bounded at 2N; the reader
// reads the next block only while fewer than N jobs wait, so it runs at most N chunks ahead of the
// workers (every block in memory is a fresh mapping to fault in), and the workers run at most 2N
// results ahead of the writer.
//
// The entry is recorded as made on Unix: its external attributes hold S_IFREG and the input's
// permission bits (mode & 0777, never a set-id or sticky bit) in their upper 16 bits, so readers
// give the extracted file the input's mode.
//
// The archive is a classic ZIP without Zip64: an input of 0xFFFFFFFF bytes or more, or compressed
// data beyond the 32-bit offsets, is TooLarge and the caller makes the archive another way.
//
// The output is created new (never truncated, never through a link); the writer never deletes it:
// on every outcome but Written the caller removes it. The cancellation flag is polled by the
// reader before each block, by each worker before each job and by the collector after each result.
// Every thread's entry catches everything: a fault in a thread becomes a Failed outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_common/active_child.h"

namespace orvanta {

enum class ZipWriteStatus : uint8_t { kWritten, kCancelled, kTooLarge, kFailed };

struct ZipWriteOutcome {
  ZipWriteStatus status = ZipWriteStatus::kFailed;
  std::string message;  // only for kFailed

  static ZipWriteOutcome written() { return {ZipWriteStatus::kWritten, {}}; }
  static ZipWriteOutcome cancelled() { return {ZipWriteStatus::kCancelled, {}}; }
  static ZipWriteOutcome too_large() { return {ZipWriteStatus::kTooLarge, {}}; }
  static ZipWriteOutcome failed(std::string text) { return {ZipWriteStatus::kFailed, std::move(text)}; }

  friend bool operator==(const ZipWriteOutcome&, const ZipWriteOutcome&) = default;
};

// Receives the progress of a write, 0 to 100, always on the calling thread.
class ZipProgressReporter {
 public:
  virtual ~ZipProgressReporter() = default;
  virtual void report(uint32_t percent) = 0;
};

// The texts of the Failed outcomes; a text ending in ": " is followed by the system's error text.
inline constexpr std::string_view kZipEntryNameLengthText = "entry 名の長さが不正";
inline constexpr std::string_view kZipInputMetadataText = "入力の情報取得に失敗: ";
inline constexpr std::string_view kZipInputNotRegularText = "入力が通常ファイルではない";
inline constexpr std::string_view kZipOutputCreateText = "出力の作成に失敗: ";
inline constexpr std::string_view kZipHeaderWriteText = "ヘッダ書き込みに失敗: ";
inline constexpr std::string_view kZipInputOpenText = "入力を開けない: ";
inline constexpr std::string_view kZipInputReadText = "読み取りに失敗: ";
inline constexpr std::string_view kZipDeflateWriteText = "deflate write: ";
inline constexpr std::string_view kZipDeflateFlushText = "deflate flush: ";
inline constexpr std::string_view kZipDeflateFinishText = "deflate finish: ";
inline constexpr std::string_view kZipChunkWriteText = "書き込みに失敗: ";
inline constexpr std::string_view kZipReaderFaultText = "読み thread が異常終了";
inline constexpr std::string_view kZipWorkerFaultText = "deflate thread が異常終了";
inline constexpr std::string_view kZipChunkOrderText = "chunk 順序復元の整合性が取れない";
inline constexpr std::string_view kZipFinishText = "出力の確定に失敗: ";

// The values of the only caller.
inline constexpr int kZipDefaultLevel = 6;
inline constexpr size_t kZipDefaultChunkSize = 0x400000;
inline constexpr size_t kZipMinChunkSize = 65536;
inline constexpr size_t kZipDefaultWorkers = 8;  // when the system does not say
// 0xFFFFFFFF in a 32-bit size field means "see Zip64", which this writer does not write.
inline constexpr uint64_t kZipMaxUncompressed = 0xFFFFFFFEull;
// The fixed bytes of local header, data descriptor, central directory entry and end record (114)
// taken from 0xFFFFFFFF.
inline constexpr uint64_t kZipCompressedBudget = 0xFFFFFF8Dull;

// What the writer does around its work, for tests: a hook that throws stands for a fault in that
// thread.
struct ZipWriterHooks {
  // Runs on a worker thread as it starts, before it takes any job.
  std::function<void()> worker_started;
  // Runs on a worker thread before it deflates a job.
  std::function<void(uint64_t chunk_index)> before_deflate;
  // Runs on the reader thread before it reads each block.
  std::function<void(uint64_t block_index)> before_read;
};

// The effective chunk size: at least 65536.
size_t effective_zip_chunk_size(size_t requested);
// The number of chunks of an input: ceil(size / chunk), at least 1.
uint64_t zip_chunk_count(uint64_t input_size, size_t chunk_size);
// The limit on the compressed data of an entry whose name is `name_length` bytes long.
uint64_t zip_compressed_limit(size_t name_length);

// DOS time and date (UTC) of a last-write time in seconds since 1970; nothing means unknown.
struct DosTimestamp {
  uint16_t time = 0;
  uint16_t date = 0;
  friend bool operator==(const DosTimestamp&, const DosTimestamp&) = default;
};
DosTimestamp dos_timestamp_utc(std::optional<int64_t> unix_seconds);

// Writes `input` (a regular file) as the single entry `entry_name` (1 to 65535 bytes, stored as
// given and flagged UTF-8) of a new ZIP archive at `output`, with `workers` deflate threads
// (0 means 1) and chunks of `chunk_size` bytes (at least 65536).
ZipWriteOutcome write_single_entry_zip(const std::filesystem::path& input,
                                       std::string_view entry_name,
                                       const std::filesystem::path& output, int level,
                                       size_t workers, size_t chunk_size,
                                       const CancellationFlag& cancel,
                                       ZipProgressReporter& progress,
                                       const ZipWriterHooks& hooks = {});

}  // namespace orvanta
