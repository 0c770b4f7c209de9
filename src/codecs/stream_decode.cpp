/*
 * Decodes four native stream codecs through one StreamDecoder interface and copies the decoded
 * bytes into a ByteSink. A CancellableReader supplies raw file bytes, checking the flag before
 * each read. Each decoder refills its own input buffer from that reader and fills the caller's
 * span. decompress_native_stream drives a decoder with a 64 KiB buffer, totals the output,
 * enforces the gzip cap and reports progress. measure_native_stream runs that loop into a
 * DiscardSink inside observed executions, and decompressed_file_name derives the output name. The
 * gzip and Brotli decoders remember damage, so bytes decoded before it are still returned and only
 * the next read fails.
 */
#include "codecs/stream_decode.h"

#include <brotli/decode.h>
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "codecs/crc32c.h"
#include "codecs/native_messages.h"
#include "core/app_error.h"
#include "platform/utf8.h"
#include "observe/execution_stack.h"
#include "platform/stream_files.h"

namespace orvanta {

namespace {

using DecodeResult = std::expected<size_t, std::monostate>;
// The one failure value of every decoder; it carries no reason, so callers test the cancellation
// flag to tell cancellation from damage.
constexpr auto kFailed = std::unexpected(std::monostate{});

// --- gzip: members one after another, each with its CRC-32 and length checked by zlib ----------

class GzipDecoder final : public StreamDecoder {
 public:
  // If inflateInit2 fails, ok_ stays false, every read fails and the destructor skips inflateEnd.
  explicit GzipDecoder(CancellableReader reader) : reader_(std::move(reader)) {
    // 16 + MAX_WBITS: a gzip wrapper; zlib checks the trailer's CRC-32 and ISIZE.
    ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipDecoder() override {
    if (ok_) inflateEnd(&stream_);
  }

  // Loops until this call has produced at least one byte or reached a verdict, so 0 is returned
  // only at the proper end of the data.
  DecodeResult read(std::span<uint8_t> out) override {
    if (!ok_ || failed_) return kFailed;
    if (out.empty()) return 0;
    stream_.next_out = out.data();
    // A span larger than uInt can describe is filled only up to uInt's maximum, and the caller
    // gets a shorter count.
    stream_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), std::numeric_limits<uInt>::max()));
    const uInt capacity = stream_.avail_out;
    while (stream_.avail_out == capacity) {
      if (stream_.avail_in == 0 && !eof_) {
        auto got = reader_.read(input_);
        if (!got) return kFailed;
        if (*got == 0) {
          eof_ = true;
        } else {
          stream_.next_in = input_.data();
          stream_.avail_in = static_cast<uInt>(*got);
        }
      }
      // An empty file ends with any_member_ false, and a file cut inside a member ends with
      // in_member_ true; both fail. Only a file that ends right after a completed member returns
      // 0.
      if (stream_.avail_in == 0 && eof_) {
        // The end of the file: fine only between members, and after at least one.
        if (in_member_ || !any_member_) return kFailed;
        return 0;
      }
      // Any input left after a member is fed to inflate as the start of another member, so
      // trailing bytes that do not form a gzip member fail here instead of being ignored.
      in_member_ = true;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        in_member_ = false;
        any_member_ = true;
        // inflateReset keeps the gzip window setting from the constructor, so the next member's
        // header is parsed the same way.
        if (inflateReset(&stream_) != Z_OK) return kFailed;
        continue;
      }
      // Z_BUF_ERROR with all input consumed only means inflate needs more input; the loop refills,
      // or reaches the end-of-file check.
      if (status == Z_BUF_ERROR && stream_.avail_in == 0) continue;  // needs more input
      if (status != Z_OK) {
        // Deliver what this call decoded before the damage; the next read fails.
        failed_ = true;
        // Example: 100 bytes decoded, then Z_DATA_ERROR: this call returns 100, and failed_ makes
        // the next call fail.
        if (stream_.avail_out == capacity) return kFailed;
        break;
      }
    }
    return capacity - stream_.avail_out;
  }

 private:
  CancellableReader reader_;
  z_stream stream_{};
  bool ok_ = false;
  bool failed_ = false;
  bool eof_ = false;
  // in_member_ and any_member_ record whether a member is open and whether one has ended; the
  // end-of-file check relies on both.
  bool in_member_ = false;
  bool any_member_ = false;
  std::array<uint8_t, kGzipInputBufferSize> input_{};
};

// --- Brotli: one stream, nothing after it ------------------------------------------------------

class BrotliDecoder final : public StreamDecoder {
 public:
  // BrotliDecoderCreateInstance returns null when it cannot allocate, and every read then fails.
  explicit BrotliDecoder(CancellableReader reader)
      : reader_(std::move(reader)),
        state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)),
        input_(kBrotliInputBufferSize) {}
  ~BrotliDecoder() override {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }

  DecodeResult read(std::span<uint8_t> out) override {
    if (state_ == nullptr || failed_) return kFailed;
    // Once the stream has ended and no trailing data was found, every later read returns 0.
    if (finished_ || out.empty()) return 0;
    uint8_t* next_out = out.data();
    size_t avail_out = out.size();
    while (true) {
      if (avail_in_ == 0 && !eof_) {
        if (auto refilled = refill(); !refilled) return kFailed;
      }
      const BrotliDecoderResult result =
          BrotliDecoderDecompressStream(state_, &avail_in_, &next_in_, &avail_out, &next_out, nullptr);
      // avail_out is carried across loop passes, so this is everything produced by the current
      // call.
      const size_t produced = out.size() - avail_out;
      switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS: {
          // The stream has ended: nothing may follow it, in the buffer or in the file.
          bool trailing = avail_in_ > 0;
          if (!trailing && !eof_) {
            auto refilled = refill();
            // Example: at SUCCESS the buffer is empty, so one more read is made; a single byte
            // more, or a read error, counts as trailing data and fails the stream.
            trailing = !refilled || avail_in_ > 0;  // a failed read cannot prove the end either
          }
          if (trailing) {
            failed_ = true;
            if (produced > 0) return produced;  // the next read fails
            return kFailed;
          }
          finished_ = true;
          return produced;
        }
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          return produced;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          if (produced > 0) return produced;
          // The file ended before the stream did. An empty file lands here too, because the first
          // refill already set eof_.
          if (eof_) return kFailed;  // cut short, or an empty file
          continue;
        default:
          failed_ = true;
          if (produced > 0) return produced;  // the next read fails
          return kFailed;
      }
    }
  }

 private:
  // Replaces the input buffer wholesale; it is only called once the previous bytes are consumed. A
  // zero-byte read sets eof_ and leaves avail_in_ at 0.
  std::expected<void, std::monostate> refill() {
    auto got = reader_.read(input_);
    if (!got) return kFailed;
    if (*got == 0) eof_ = true;
    next_in_ = input_.data();
    avail_in_ = *got;
    return {};
  }

  CancellableReader reader_;
  BrotliDecoderState* state_;
  std::vector<uint8_t> input_;
  const uint8_t* next_in_ = nullptr;
  size_t avail_in_ = 0;
  bool eof_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

// --- LZ4: one or more frames (skippable frames allowed), each complete -------------------------

class Lz4Decoder final : public StreamDecoder {
 public:
  // A context that cannot be created leaves context_ null, and every read fails.
  explicit Lz4Decoder(CancellableReader reader) : reader_(std::move(reader)), input_(kCopyBufferSize) {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context_, LZ4F_VERSION))) context_ = nullptr;
  }
  ~Lz4Decoder() override {
    if (context_ != nullptr) LZ4F_freeDecompressionContext(context_);
  }

  // Loops while nothing is produced, because LZ4F_decompress may consume only a frame header or a
  // skippable frame without output.
  DecodeResult read(std::span<uint8_t> out) override {
    if (context_ == nullptr) return kFailed;
    if (out.empty()) return 0;
    size_t produced = 0;
    while (produced == 0) {
      if (position_ == length_ && !eof_) {
        auto got = reader_.read(input_);
        if (!got) return kFailed;
        position_ = 0;
        length_ = *got;
        if (*got == 0) eof_ = true;
        // any_input_ separates an empty file, which fails, from a file whose last frame ended
        // exactly at the end of the file.
        any_input_ = any_input_ || *got > 0;
      }
      if (position_ == length_) {
        // End of the file: an empty file holds no frame; a non-zero hint means a frame was cut.
        if (!any_input_ || hint_ != 0) return kFailed;
        return 0;
      }
      size_t source_size = length_ - position_;
      size_t target_size = out.size();
      const size_t hint =
          LZ4F_decompress(context_, out.data(), &target_size, input_.data() + position_, &source_size, nullptr);
      if (LZ4F_isError(hint)) return kFailed;
      // Neither input consumed nor output produced would make the loop spin forever, so it is
      // treated as damage.
      if (source_size == 0 && target_size == 0) return kFailed;  // no progress is possible
      position_ += source_size;
      produced = target_size;
      hint_ = hint;
    }
    return produced;
  }

 private:
  CancellableReader reader_;
  LZ4F_dctx* context_ = nullptr;
  std::vector<uint8_t> input_;
  size_t position_ = 0;
  size_t length_ = 0;
  size_t hint_ = 0;
  bool eof_ = false;
  bool any_input_ = false;
};

// --- Snappy framing: chunks of at most 64 KiB of data, each with its masked CRC-32C ------------

constexpr uint8_t kSnappyIdentifier[] = {'s', 'N', 'a', 'P', 'p', 'Y'};
// The framing format's limit on a chunk's uncompressed data. It sizes pending_, and, plus 4 CRC
// bytes, bounds an uncompressed chunk.
constexpr size_t kSnappyMaxChunkData = 65536;

class SnappyDecoder final : public StreamDecoder {
 public:
  // chunk_ holds 4 CRC bytes plus the largest compressed form of a 64 KiB chunk, so any accepted
  // chunk body fits in it whole.
  explicit SnappyDecoder(CancellableReader reader)
      : reader_(std::move(reader)),
        input_(kCopyBufferSize),
        chunk_(4 + snappy::MaxCompressedLength(kSnappyMaxChunkData)),
        pending_(kSnappyMaxChunkData) {}

  // Decodes chunks until one yields data. Identifier, padding and skippable chunks leave pending_
  // empty, so the loop continues past them.
  DecodeResult read(std::span<uint8_t> out) override {
    while (pending_position_ == pending_length_) {
      auto next = next_chunk();
      if (!next) return kFailed;
      if (!*next) return 0;
    }
    const size_t n = std::min(out.size(), pending_length_ - pending_position_);
    std::memcpy(out.data(), pending_.data() + pending_position_, n);
    pending_position_ += n;
    return n;
  }

 private:
  // Reads exactly `target.size()` bytes; the number read when the file ends first.
  std::expected<size_t, std::monostate> read_exact(std::span<uint8_t> target) {
    // A short count means only that the file ended first; a read error is a failure. Example: 2 of
    // 4 header bytes, then the end, returns 2.
    size_t done = 0;
    while (done < target.size()) {
      if (position_ == length_) {
        if (eof_) return done;
        auto got = reader_.read(input_);
        if (!got) return kFailed;
        position_ = 0;
        length_ = *got;
        if (*got == 0) {
          eof_ = true;
          return done;
        }
      }
      const size_t n = std::min(target.size() - done, length_ - position_);
      std::memcpy(target.data() + done, input_.data() + position_, n);
      position_ += n;
      done += n;
    }
    return done;
  }

  // Here a short read is damage: a chunk body must be present in full.
  std::expected<void, std::monostate> read_all(std::span<uint8_t> target) {
    auto got = read_exact(target);
    if (!got || *got != target.size()) return kFailed;
    return {};
  }

  // Decodes the next chunk into `pending_`; false at the proper end of the stream.
  std::expected<bool, std::monostate> next_chunk() {
    std::array<uint8_t, 4> header{};
    auto got = read_exact(header);
    if (!got) return kFailed;
    // Zero header bytes is the proper end, but only after an identifier chunk was seen.
    if (*got == 0) {
      if (!seen_identifier_) return kFailed;  // an empty file, or nothing but padding
      return false;
    }
    if (*got != header.size()) return kFailed;
    const uint8_t type = header[0];
    // The 24-bit chunk length is little-endian and counts the 4 CRC bytes of data chunks.
    const size_t length = header[1] | (size_t{header[2]} << 8) | (size_t{header[3]} << 16);
    if (!seen_identifier_ && type != 0xff) return kFailed;  // the stream identifier comes first
    // An identifier chunk is also accepted later in the stream; it yields no data.
    if (type == 0xff) {
      if (length != sizeof(kSnappyIdentifier)) return kFailed;
      std::array<uint8_t, sizeof(kSnappyIdentifier)> id{};
      if (!read_all(id)) return kFailed;
      if (std::memcmp(id.data(), kSnappyIdentifier, id.size()) != 0) return kFailed;
      seen_identifier_ = true;
      pending_position_ = pending_length_ = 0;
      return true;
    }
    if (type == 0x00 || type == 0x01) {
      // Example: a compressed chunk of length 3 is too short to hold its CRC; an uncompressed
      // chunk longer than 4 + 65536 would overflow pending_.
      if (length < 4 || length > chunk_.size()) return kFailed;
      if (type == 0x01 && length > 4 + kSnappyMaxChunkData) return kFailed;
      if (!read_all(std::span(chunk_).first(length))) return kFailed;
      const uint32_t stored = chunk_[0] | (uint32_t{chunk_[1]} << 8) | (uint32_t{chunk_[2]} << 16) |
                              (uint32_t{chunk_[3]} << 24);
      const char* data = reinterpret_cast<const char*>(chunk_.data() + 4);
      const size_t data_length = length - 4;
      if (type == 0x00) {
        size_t decoded = 0;
        // The declared length is checked against 64 KiB before RawUncompress writes into pending_,
        // which holds exactly that much.
        if (!snappy::GetUncompressedLength(data, data_length, &decoded) || decoded > kSnappyMaxChunkData) {
          return kFailed;
        }
        if (!snappy::RawUncompress(data, data_length, reinterpret_cast<char*>(pending_.data()))) {
          return kFailed;
        }
        pending_length_ = decoded;
      } else {
        std::memcpy(pending_.data(), data, data_length);
        pending_length_ = data_length;
      }
      pending_position_ = 0;
      // The stored checksum covers the uncompressed data of both chunk types, and it is compared
      // in its masked form.
      if (mask_crc32c(crc32c(std::span(pending_).first(pending_length_))) != stored) return kFailed;
      return true;
    }
    // Types 0x00, 0x01 and 0xff are handled above, so this refuses 0x02 through 0x7f; 0x80 through
    // 0xfe are skipped.
    if (type <= 0x7f) return kFailed;  // reserved, unskippable
    // Padding (0xfe) and reserved skippable chunks: read past them.
    size_t left = length;
    // Skippable chunks can be up to 2^24 − 1 bytes, so they are read through chunk_ in pieces.
    while (left > 0) {
      const size_t n = std::min(left, chunk_.size());
      if (!read_all(std::span(chunk_).first(n))) return kFailed;
      left -= n;
    }
    pending_position_ = pending_length_ = 0;
    return true;
  }

  CancellableReader reader_;
  std::vector<uint8_t> input_;
  size_t position_ = 0;
  size_t length_ = 0;
  bool eof_ = false;
  bool seen_identifier_ = false;
  std::vector<uint8_t> chunk_;
  std::vector<uint8_t> pending_;
  size_t pending_position_ = 0;
  size_t pending_length_ = 0;
};

}  // namespace

// Checking the flag before every read makes cancellation show up inside a decoder as an ordinary
// read failure.
std::expected<size_t, platform::OsError> CancellableReader::read(std::span<uint8_t> buffer) {
  if (flag_.is_cancelled()) {
    return std::unexpected(
        platform::OsError::of_kind(platform::ErrorKind::kOther, std::string(kNativeCancelledMessage)));
  }
  return platform::read_some(file_.get(), buffer);
}

// Returns null only for a codec value outside the four cases.
std::unique_ptr<StreamDecoder> make_stream_decoder(NativeCodec codec, CancellableReader reader) {
  switch (codec) {
    case NativeCodec::kGzip: return std::make_unique<GzipDecoder>(std::move(reader));
    case NativeCodec::kBrotli: return std::make_unique<BrotliDecoder>(std::move(reader));
    case NativeCodec::kLz4: return std::make_unique<Lz4Decoder>(std::move(reader));
    case NativeCodec::kSnappy: return std::make_unique<SnappyDecoder>(std::move(reader));
  }
  return nullptr;
}

std::expected<void, platform::OsError> FileSink::write_all(std::span<const uint8_t> data) {
  return platform::write_all_bytes(fd_, data);
}

// Opens the archive itself; the decoder owns the file through the reader and closes it when the
// function returns.
std::expected<uint64_t, AppFailure> decompress_native_stream(const std::filesystem::path& archive,
                                                             NativeCodec codec, ByteSink& sink,
                                                             const CancellationFlag& flag,
                                                             const StreamProgress& progress) {
  auto file = platform::open_for_reading(archive.string());
  if (!file) return fail(archive_unreadable());
  std::unique_ptr<StreamDecoder> decoder = make_stream_decoder(codec, CancellableReader(std::move(*file), flag));
  std::vector<uint8_t> buffer(kCopyBufferSize);
  uint64_t total = 0;
  uint32_t reported = 0;
  while (true) {
    if (flag.is_cancelled()) return fail(native_cancelled());
    auto got = decoder->read(buffer);
    // A failed read is reported as cancellation when the flag is set, otherwise as damage.
    if (!got) return fail(flag.is_cancelled() ? native_cancelled() : native_stream_damaged());
    const size_t n = *got;
    // The flag is checked again so that a cancellation at the very end is still reported. flush
    // runs only on this successful path.
    if (n == 0) {
      if (flag.is_cancelled()) return fail(native_cancelled());
      if (!sink.flush()) return fail(staging_write_failed());
      return total;
    }
    // Saturating addition, so the total cannot wrap around before the cap check.
    const uint64_t new_total = total > std::numeric_limits<uint64_t>::max() - n
                                   ? std::numeric_limits<uint64_t>::max()
                                   : total + n;
    // Example: a total 10 bytes under 64 GiB plus a 65536-byte chunk exceeds the cap, and the
    // chunk is refused before it is written.
    if (codec == NativeCodec::kGzip && new_total > kNativeOutputCap) {
      return fail(request_limit_exceeded());
    }
    if (!sink.write_all(std::span(buffer).first(n))) return fail(staging_write_failed());
    // Reported only when the percent rises. Example: expected 1000, new total 500: 500 × 99 / 1000
    // = 49.
    if (progress.expected_size > 0 && progress.callback) {
      const uint32_t percent = progress_percent(new_total, progress.expected_size);
      if (percent > reported) {
        reported = percent;
        progress.callback(reported, 0);
      }
    }
    total = new_total;
  }
}

// The caller must pass expected > 0. The multiplication is skipped when decoded × 99 would
// overflow, and either value is capped at 99, so the full 100 is never reported from here.
uint32_t progress_percent(uint64_t decoded, uint64_t expected) {
  const uint64_t percent = decoded > std::numeric_limits<uint64_t>::max() / 99
                               ? std::numeric_limits<uint64_t>::max() / expected
                               : decoded * 99 / expected;
  return static_cast<uint32_t>(std::min<uint64_t>(percent, 99));
}

std::expected<uint64_t, AppFailure> measure_native_stream(const std::filesystem::path& archive,
                                                          const NativeFormat& format,
                                                          const CancellationFlag& flag) {
  // The engine execution nests inside the validation execution and both are exited on every path,
  // innermost first. The done stages are recorded only on success.
  observe::ExecutionGuard validation = observe::enter_execution(observe::ExecutionPurpose::kValidation);
  observe::record_stage(observe::Stage::kValidationStarted);
  observe::ExecutionGuard engine = observe::enter_execution(observe::ExecutionPurpose::kEngine);
  observe::record_engine_selected(observe::TimingEngineKind::kNative, format.format_id, std::nullopt);
  observe::record_stage(observe::Stage::kEngineStarted);
  // Only the count is needed, but the codec is still passed, so the gzip cap applies to measuring
  // too.
  DiscardSink sink;
  auto total = decompress_native_stream(archive, format.codec, sink, flag);
  if (total) {
    observe::record_stage(observe::Stage::kEngineDataDone);
    observe::record_stage(observe::Stage::kValidationDone);
  }
  observe::exit_execution(std::move(engine));
  observe::exit_execution(std::move(validation));
  return total;
}

// Strips a fixed number of bytes without checking what they are. Example: Backup.TGZ under the
// .tgz format loses 4 and becomes Backup.tar; a.tar.lz4 loses 4 and becomes a.tar; other codecs
// lose 3.
std::expected<std::string, AppFailure> decompressed_file_name(const std::filesystem::path& archive,
                                                              const NativeFormat& format) {
  const auto no_name = [] { return fail({AppErrorCode::ERR_INTERNAL, std::string(kOutputNameText)}); };
  const std::string name = archive.filename().string();
  if (name.empty() || !platform::is_valid_utf8(name)) return no_name();
  if (format.suffix == ".tgz") {
    if (name.size() <= 4) return no_name();
    return name.substr(0, name.size() - 4) + ".tar";
  }
  const size_t strip = format.codec == NativeCodec::kLz4 ? 4 : 3;
  // Example: an LZ4 archive named lz4 is no longer than the 4 bytes to strip, so it fails instead
  // of yielding an empty name.
  if (name.size() <= strip) return no_name();
  return name.substr(0, name.size() - strip);
}

}  // namespace orvanta
