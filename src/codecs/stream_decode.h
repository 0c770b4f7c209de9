// Native stream decoding: gzip (one member or several), Brotli, LZ4 frames and Snappy framing,
// read from the archive file front to back into a sink.
//
// Every decoder turns damage into a read failure: a bad checksum (gzip CRC-32 and length, LZ4
// xxHash32, Snappy masked CRC-32C), a stream cut short, bytes after the end that are not a further
// gzip member or LZ4 frame, and an empty file (which holds no stream at all). The cancellation flag
// is polled before every refill of the input and by the copy loop before every output read.
//
// Everything runs on the caller's thread; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "codecs/native_detect.h"
#include "core/app_failure.h"
#include "engine_common/active_child.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace orvanta {

// Decoded-output buffer of the copy loop, input buffers of the decoders, and the gzip cap.
inline constexpr size_t kCopyBufferSize = 65536;
inline constexpr size_t kGzipInputBufferSize = 32768;
inline constexpr size_t kBrotliInputBufferSize = 65536;
inline constexpr uint64_t kNativeOutputCap = 68719476736ull;  // 64 GiB

// The progress callback of the engine layer: (percent, processed item count).
using NativeProgress = std::function<void(uint32_t percent, uint64_t processed)>;

// A reader of the archive file that refuses to read once the operation is cancelled.
class CancellableReader {
 public:
  CancellableReader(platform::UniqueFd file, CancellationFlag flag)
      : file_(std::move(file)), flag_(std::move(flag)) {}

  // The flag set: an error of kind "other" with the cancellation text; else a read of the file.
  std::expected<size_t, platform::OsError> read(std::span<uint8_t> buffer);
  const CancellationFlag& flag() const { return flag_; }

 private:
  platform::UniqueFd file_;
  CancellationFlag flag_;
};

// A decoder over the archive: decoded bytes on each read, 0 at the proper end of the stream, and
// a failure for damage, cancellation or an unreadable file alike (the caller tells them apart by
// the flag).
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  virtual std::expected<size_t, std::monostate> read(std::span<uint8_t> out) = 0;
};

std::unique_ptr<StreamDecoder> make_stream_decoder(NativeCodec codec, CancellableReader reader);

// Where decoded bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, platform::OsError> write_all(std::span<const uint8_t> data) = 0;
  virtual std::expected<void, platform::OsError> flush() = 0;
};

// Writes to an open file it does not own.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  std::expected<void, platform::OsError> write_all(std::span<const uint8_t> data) override;
  std::expected<void, platform::OsError> flush() override { return {}; }

 private:
  int fd_;
};

// Drops everything; never fails.
class DiscardSink final : public ByteSink {
 public:
  std::expected<void, platform::OsError> write_all(std::span<const uint8_t>) override { return {}; }
  std::expected<void, platform::OsError> flush() override { return {}; }
};

// Progress of a decoding: the percent of `expected_size` decoded so far. Reported only with a
// callback and an expected size above 0; an empty record reports nothing.
struct StreamProgress {
  uint64_t expected_size = 0;
  NativeProgress callback;
};

// Decodes the whole archive into the sink and returns the number of decoded bytes. gzip output
// beyond 64 GiB fails before the chunk is written. The percent (decoded × 99 / expected, at most
// 99) is reported each time it rises, with 0 items.
// Failures: the archive cannot be opened (ERR_ARCHIVE_UNREADABLE), damaged data
// (native_stream_damaged), cancellation (native_cancelled), the limit (ERR_ARCHIVE_LIMIT_EXCEEDED),
// a sink failure (ERR_DEST_NOT_WRITABLE).
std::expected<uint64_t, AppFailure> decompress_native_stream(const std::filesystem::path& archive,
                                                             NativeCodec codec, ByteSink& sink,
                                                             const CancellationFlag& flag,
                                                             const StreamProgress& progress = {});

// decoded × 99 / expected, at most 99 (expected > 0), without overflowing.
uint32_t progress_percent(uint64_t decoded, uint64_t expected);

// The decoded size of the archive, in a validation execution holding an engine execution.
std::expected<uint64_t, AppFailure> measure_native_stream(const std::filesystem::path& archive,
                                                          const NativeFormat& format,
                                                          const CancellationFlag& flag);

// The name of the decompressed file: Backup.TGZ gives Backup.tar, a.tar.lz4 gives a.tar,
// Movie.MKV.lz4 gives Movie.MKV. Fails (ERR_INTERNAL) for a path without a valid UTF-8 last
// component or a name no longer than what is stripped.
std::expected<std::string, AppFailure> decompressed_file_name(const std::filesystem::path& archive,
                                                              const NativeFormat& format);

}  // namespace orvanta
