#include "codecs/zip_writer.h"

#include <atomic>

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/internal_fault.h"
#include "platform/page_memory.h"
#include "platform/stream_files.h"

namespace orvanta {
namespace {

using platform::OsError;

constexpr size_t kOutputBufferSize = 0x100000;
constexpr size_t kDeflateSlice = 0x20000;
constexpr int64_t kDosEpochSeconds = 315532800;  // 1980-01-01 00:00:00 UTC
constexpr uint16_t kGeneralFlags = 0x0808;       // sizes in a data descriptor, UTF-8 name
constexpr uint16_t kVersion = 20;
// The central directory says the entry was made on Unix (upper byte 3), so that readers take the
// upper half of the external attributes as the file's st_mode.
constexpr uint16_t kVersionMadeByUnix = (3 << 8) | kVersion;
constexpr uint32_t kRegularFileType = 0100000;  // S_IFREG
constexpr uint16_t kMethodDeflate = 8;

std::string with_error(std::string_view prefix, const OsError& error) {
  return std::string(prefix) + error.message();
}

// A channel of at most `capacity` messages between groups of senders and receivers. A send fails
// once every receiver has left; a receive ends once the channel is empty and every sender has left.
template <typename T>
class BoundedChannel {
 public:
  BoundedChannel(size_t capacity, size_t senders, size_t receivers)
      : capacity_(capacity), senders_(senders), receivers_(receivers) {}

  bool send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receivers_ == 0 || queue_.size() < capacity_; });
    if (receivers_ == 0) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Waits until fewer than `count` messages are queued or every receiver has left.
  void wait_until_fewer(size_t count) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receivers_ == 0 || queue_.size() < count; });
  }

  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return senders_ == 0 || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return value;
  }

  void sender_left() noexcept {
    std::lock_guard lock(mutex_);
    if (senders_ > 0 && --senders_ == 0) not_empty_.notify_all();
  }

  // The last receiver to leave drops what is queued, so that no sender waits for room.
  void receiver_left() noexcept {
    std::lock_guard lock(mutex_);
    if (receivers_ > 0 && --receivers_ == 0) {
      queue_.clear();
      not_full_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> queue_;
  size_t capacity_;
  size_t senders_;
  size_t receivers_;
};


using ChunkBytes = std::vector<uint8_t, platform::PageAllocator<uint8_t>>;

// Chunk buffers given back for reuse. Taking never waits: with nothing to give back it hands out
// an empty buffer, which its taker grows once. How many buffers exist is thus bounded by what the
// channels let be in flight, and after the first rounds no chunk costs an allocation: a fresh
// multi-megabyte block is a fresh mapping, faulted in page by page and unmapped again, which is
// where a write's system time beyond that of its reads and writes went.
class BufferPool {
 public:
  ChunkBytes take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    ChunkBytes buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }

  void give(ChunkBytes buffer) {
    if (buffer.capacity() == 0) return;
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<ChunkBytes> free_;
};

struct ChunkJob {
  ChunkBytes data;
  uint64_t index = 0;
  bool last = false;
};

struct ChunkResult {
  uint64_t index = 0;
  ChunkBytes compressed;
  uint32_t crc = 0;             // CRC-32 of the chunk's input
  uint64_t input_length = 0;
  std::optional<std::string> error;
};

using JobChannel = BoundedChannel<ChunkJob>;
using ResultChannel = BoundedChannel<ChunkResult>;

// How the reader ended.
struct ChunkReadSummary {
  enum class End : uint8_t { kComplete, kError, kStopped, kTooLarge, kFault };
  End end = End::kFault;
  uint64_t total = 0;
  uint64_t count = 0;
  std::string error;
};

ChunkReadSummary read_chunks(const std::string& input, size_t chunk_size, size_t read_ahead,
                             const CancellationFlag& cancel, JobChannel& jobs, BufferPool& blocks,
                             const ZipWriterHooks& hooks) {
  ChunkReadSummary summary;
  auto fd = platform::open_regular_for_reading(input);
  if (!fd) {
    summary.end = ChunkReadSummary::End::kError;
    summary.error = with_error(kZipInputOpenText, fd.error());
    return summary;
  }
  std::optional<ChunkJob> pending;
  uint64_t read_total = 0;
  uint64_t next_index = 0;
  for (;;) {
    if (cancel.is_cancelled()) {
      summary.end = ChunkReadSummary::End::kStopped;
      return summary;
    }
    if (hooks.before_read) hooks.before_read(next_index);
    // One queued job per worker keeps every worker fed (a read takes a millisecond, a chunk's
    // compression tens of them); reading further ahead only adds fresh blocks to fault in.
    jobs.wait_until_fewer(read_ahead);
    ChunkBytes block = blocks.take();
    block.resize(chunk_size);
    auto n = platform::read_full(fd->get(), block);
    if (!n) {
      summary.end = ChunkReadSummary::End::kError;
      summary.error = with_error(kZipInputReadText, n.error());
      return summary;
    }
    block.resize(*n);
    read_total += *n;
    // A file that grows while it is read stops here rather than after 4 GiB more.
    if (read_total > kZipMaxUncompressed) {
      summary.end = ChunkReadSummary::End::kTooLarge;
      return summary;
    }
    if (pending) {
      pending->last = (*n == 0);
      const uint64_t length = pending->data.size();
      if (!jobs.send(std::move(*pending))) {
        summary.end = ChunkReadSummary::End::kStopped;
        return summary;
      }
      pending.reset();
      summary.total += length;
      ++summary.count;
    }
    if (*n == 0) {
      if (summary.count == 0) {
        if (!jobs.send(ChunkJob{{}, 0, true})) {
          summary.end = ChunkReadSummary::End::kStopped;
          return summary;
        }
        ++summary.count;
      }
      summary.end = ChunkReadSummary::End::kComplete;
      return summary;
    }
    pending = ChunkJob{std::move(block), next_index++, false};
  }
}

// The reader thread's entry: nothing escapes it; leaving closes the job channel's sending side.
void run_chunk_reader(const std::string& input, size_t chunk_size, size_t read_ahead,
                      const CancellationFlag& cancel, JobChannel& jobs, BufferPool& blocks,
                      const ZipWriterHooks& hooks, ChunkReadSummary& out) noexcept {
  try {
    out = read_chunks(input, chunk_size, read_ahead, cancel, jobs, blocks, hooks);
  } catch (...) {
    out = ChunkReadSummary{};  // kFault
  }
  jobs.sender_left();
}

// The raw DEFLATE encoder of one worker, made once and reset for each chunk: a reset leaves the
// encoder exactly as a new one at the same settings, so every chunk is still compressed on its
// own, without the allocations of a new encoder.
class ChunkDeflater {
 public:
  explicit ChunkDeflater(int level) : level_(level) {}
  ChunkDeflater(const ChunkDeflater&) = delete;
  ChunkDeflater& operator=(const ChunkDeflater&) = delete;
  ~ChunkDeflater() {
    if (ready_) ::deflateEnd(&stream_);
  }

  // The raw DEFLATE of one chunk into `out`: a sync flush when not last, the final block when
  // last; the CRC-32 of the data is carried on from `crc` as the data is compressed. The error
  // text on failure.
  std::optional<std::string> deflate_chunk(std::span<const uint8_t> data, bool last,
                                           ChunkBytes& out, uint32_t& crc);

 private:
  z_stream stream_{};
  int level_;
  bool ready_ = false;
};

std::optional<std::string> ChunkDeflater::deflate_chunk(std::span<const uint8_t> data, bool last,
                                                        ChunkBytes& out, uint32_t& crc) {
  z_stream& stream = stream_;
  int rc = ready_ ? ::deflateReset(&stream)
                  : ::deflateInit2(&stream, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return std::string(kZipDeflateWriteText) + ::zError(rc);
  ready_ = true;

  // Room for the whole chunk even when it does not compress, plus the flush markers.
  out.resize(::deflateBound(&stream, static_cast<uLong>(data.size())) + 64);
  size_t produced = 0;
  auto room = [&] {
    if (produced == out.size()) out.resize(out.size() * 2);
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
  };
  auto run = [&](int flush) {
    room();
    const uInt before = stream.avail_out;
    const int result = ::deflate(&stream, flush);
    produced += before - stream.avail_out;
    return result;
  };
  auto error_text = [&](std::string_view prefix, int result) {
    return std::string(prefix) + (stream.msg != nullptr ? stream.msg : ::zError(result));
  };

  size_t offset = 0;
  while (offset < data.size() || stream.avail_in > 0) {
    if (stream.avail_in == 0) {
      // Small slices keep each piece in the cache between its CRC and its compression.
      const size_t piece = std::min<size_t>(data.size() - offset, kDeflateSlice);
      crc = static_cast<uint32_t>(::crc32_z(crc, data.data() + offset, piece));
      stream.next_in = const_cast<Bytef*>(data.data() + offset);
      stream.avail_in = static_cast<uInt>(piece);
      offset += piece;
    }
    rc = run(Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return error_text(kZipDeflateWriteText, rc);
  }
  const int mode = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    rc = run(mode);
    if (last) {
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return error_text(kZipDeflateFinishText, rc);
    } else {
      if (rc != Z_OK && rc != Z_BUF_ERROR) return error_text(kZipDeflateFlushText, rc);
      if (stream.avail_out != 0) break;
    }
  }
  out.resize(produced);
  return std::nullopt;
}

// The buffers that travel between the threads: input blocks from the reader to the workers and
// back, compressed chunks from the workers to the collector and back.
struct ChunkBuffers {
  BufferPool blocks;
  BufferPool compressed;
};

void deflate_jobs(JobChannel& jobs, ResultChannel& results, const CancellationFlag& cancel,
                  int level, ChunkBuffers& buffers, const ZipWriterHooks& hooks) {
  if (hooks.worker_started) hooks.worker_started();
  ChunkDeflater deflater(level);
  for (;;) {
    if (cancel.is_cancelled()) return;
    std::optional<ChunkJob> job = jobs.receive();
    if (!job) return;
    ChunkResult result;
    result.index = job->index;
    result.input_length = job->data.size();
    try {
      if (hooks.before_deflate) hooks.before_deflate(job->index);
      result.compressed = buffers.compressed.take();
      result.error = deflater.deflate_chunk(job->data, job->last, result.compressed, result.crc);
    } catch (...) {
      // The job is lost with this thread; the collector must hear of it rather than wait for it.
      result.error = std::string(kZipWorkerFaultText);
      result.compressed.clear();
    }
    buffers.blocks.give(std::move(job->data));
    job.reset();
    const bool failed = result.error.has_value();
    if (!results.send(std::move(result)) || failed) return;
  }
}

// A worker thread's entry: nothing escapes it; leaving closes its ends of both channels.
void run_deflate_worker(JobChannel& jobs, ResultChannel& results, const CancellationFlag& cancel,
                        int level, ChunkBuffers& buffers, const ZipWriterHooks& hooks,
                        std::atomic<bool>& worker_died) noexcept {
  try {
    deflate_jobs(jobs, results, cancel, level, buffers, hooks);
  } catch (...) {
    // Jobs it had not taken may still wait in the channel: the write cannot end complete.
    worker_died.store(true);
  }
  jobs.receiver_left();
  results.sender_left();
}

// The output file written through a 1 MiB buffer.
class BufferedOutput {
 public:
  explicit BufferedOutput(platform::UniqueFd fd) : fd_(std::move(fd)) {
    buffer_.reserve(kOutputBufferSize);
  }

  std::expected<void, OsError> write(std::span<const uint8_t> data) {
    if (buffer_.size() + data.size() > kOutputBufferSize) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (data.size() >= kOutputBufferSize) return platform::write_all_bytes(fd_.get(), data);
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
  }

  std::expected<void, OsError> flush() {
    if (buffer_.empty()) return {};
    auto written = platform::write_all_bytes(fd_.get(), buffer_);
    buffer_.clear();
    return written;
  }

  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
  std::vector<uint8_t> buffer_;
};

void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value));
  put16(out, static_cast<uint16_t>(value >> 16));
}

void put_signature(std::vector<uint8_t>& out, uint8_t a, uint8_t b) {
  out.insert(out.end(), {0x50, 0x4B, a, b});
}

void put_name(std::vector<uint8_t>& out, std::string_view name) {
  out.insert(out.end(), name.begin(), name.end());
}

std::vector<uint8_t> local_header(std::string_view name, DosTimestamp stamp) {
  std::vector<uint8_t> out;
  put_signature(out, 0x03, 0x04);
  put16(out, kVersion);
  put16(out, kGeneralFlags);
  put16(out, kMethodDeflate);
  put16(out, stamp.time);
  put16(out, stamp.date);
  put32(out, 0);  // CRC-32, patched at the end
  put32(out, 0);  // compressed size
  put32(out, 0);  // uncompressed size
  put16(out, static_cast<uint16_t>(name.size()));
  put16(out, 0);
  put_name(out, name);
  return out;
}

std::expected<void, OsError> write_data_descriptor(BufferedOutput& out, uint32_t crc,
                                                   uint32_t compressed, uint32_t uncompressed) {
  std::vector<uint8_t> bytes;
  put_signature(bytes, 0x07, 0x08);
  put32(bytes, crc);
  put32(bytes, compressed);
  put32(bytes, uncompressed);
  return out.write(bytes);
}

// The external attributes of a regular file of mode `mode`: its type and permission bits in the
// upper half. The set-id and sticky bits are left out, so an extraction never sets them.
uint32_t unix_external_attributes(uint32_t mode) {
  return (kRegularFileType | (mode & 0777)) << 16;
}

std::expected<void, OsError> write_central_directory(BufferedOutput& out, std::string_view name,
                                                     DosTimestamp stamp, uint32_t external,
                                                     uint32_t crc, uint32_t compressed,
                                                     uint32_t uncompressed,
                                                     uint32_t directory_offset) {
  std::vector<uint8_t> bytes;
  put_signature(bytes, 0x01, 0x02);
  put16(bytes, kVersionMadeByUnix);
  put16(bytes, kVersion);  // needed
  put16(bytes, kGeneralFlags);
  put16(bytes, kMethodDeflate);
  put16(bytes, stamp.time);
  put16(bytes, stamp.date);
  put32(bytes, crc);
  put32(bytes, compressed);
  put32(bytes, uncompressed);
  put16(bytes, static_cast<uint16_t>(name.size()));
  put16(bytes, 0);  // extra
  put16(bytes, 0);  // comment
  put16(bytes, 0);  // disk number start
  put16(bytes, 0);  // internal attributes
  put32(bytes, external);
  put32(bytes, 0);  // offset of the local header
  put_name(bytes, name);
  put_signature(bytes, 0x05, 0x06);
  put16(bytes, 0);
  put16(bytes, 0);
  put16(bytes, 1);
  put16(bytes, 1);
  put32(bytes, static_cast<uint32_t>(name.size() + 46));
  put32(bytes, directory_offset);
  put16(bytes, 0);
  return out.write(bytes);
}

std::expected<platform::UniqueFd, OsError> create_new_output(const std::filesystem::path& output) {
  const std::filesystem::path parent = output.parent_path();
  auto folder = platform::open_directory_path(parent.empty() ? std::string(".") : parent.string());
  if (!folder) return std::unexpected(folder.error());
  return platform::create_exclusive_at(folder->get(), output.filename().string(), 0666);
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Threads started by one write; all are joined before the write returns, whatever happens.
class ThreadGroup {
 public:
  ~ThreadGroup() { join_all(); }
  template <typename F>
  void start(F&& body) {
    threads_.emplace_back(std::forward<F>(body));
  }
  void join_all() noexcept {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace

size_t effective_zip_chunk_size(size_t requested) { return std::max(requested, kZipMinChunkSize); }

uint64_t zip_chunk_count(uint64_t input_size, size_t chunk_size) {
  const uint64_t count = (input_size + chunk_size - 1) / chunk_size;
  return std::max<uint64_t>(count, 1);
}

uint64_t zip_compressed_limit(size_t name_length) {
  const uint64_t twice = 2 * static_cast<uint64_t>(name_length);
  return twice > kZipCompressedBudget ? 0 : kZipCompressedBudget - twice;
}

DosTimestamp dos_timestamp_utc(std::optional<int64_t> unix_seconds) {
  int64_t seconds = unix_seconds.value_or(kDosEpochSeconds);
  if (seconds <= kDosEpochSeconds) seconds = kDosEpochSeconds;
  const int64_t days = seconds / 86400;
  const int64_t of_day = seconds % 86400;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  if (year > 2107) return {0xBF7D, 0xFF9F};
  const auto hour = static_cast<unsigned>(of_day / 3600);
  const auto minute = static_cast<unsigned>(of_day % 3600 / 60);
  const auto second = static_cast<unsigned>(of_day % 60);
  return {static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2),
          static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day)};
}

namespace {

// Starts `worker_count` threads running `worker`, then one running `reader`. When a thread cannot
// be started, what did start is let end and joined, and the write is an internal fault.
void start_zip_threads(ThreadGroup& threads, size_t worker_count, JobChannel& jobs,
                       ResultChannel& results, const std::function<void()>& worker,
                       const std::function<void()>& reader) {
  size_t started_workers = 0;
  bool reader_started = false;
  try {
    for (; started_workers < worker_count; ++started_workers) threads.start(worker);
    threads.start(reader);
    reader_started = true;
  } catch (const std::exception& error) {
    // Let what did start end: the workers that never ran leave their places in the channels,
    // the collector leaves, and a reader that never ran closes the jobs.
    for (size_t i = started_workers; i < worker_count; ++i) {
      jobs.receiver_left();
      results.sender_left();
    }
    results.receiver_left();
    if (!reader_started) jobs.sender_left();
    threads.join_all();
    throw InternalFault(std::string("ZIP writer thread could not be started: ") + error.what());
  }
}

// Writes the compressed chunks in their order as the workers send them, with the running CRC and
// the progress.
class ChunkCollector {
 public:
  ChunkCollector(BufferedOutput& out, ChunkBuffers& buffers, ZipProgressReporter& progress,
                 uint64_t limit, uint64_t total_chunks)
      : out_(out), buffers_(buffers), progress_(progress), limit_(limit),
        total_chunks_(total_chunks) {}

  // Keeps `result` and writes every chunk that is now next; the outcome that stops the write
  // when the output would pass its limit or cannot be written.
  std::optional<ZipWriteOutcome> take(ChunkResult result) {
    const uint64_t index = result.index;
    waiting_.emplace(index, std::move(result));
    for (auto it = waiting_.find(next_index_); it != waiting_.end();
         it = waiting_.find(next_index_)) {
      ChunkResult ready = std::move(it->second);
      waiting_.erase(it);
      if (compressed_bytes_ + ready.compressed.size() > limit_) return ZipWriteOutcome::too_large();
      if (auto appended = out_.write(ready.compressed); !appended) {
        return ZipWriteOutcome::failed(with_error(kZipChunkWriteText, appended.error()));
      }
      compressed_bytes_ += ready.compressed.size();
      crc_ = static_cast<uint32_t>(
          ::crc32_combine(crc_, ready.crc, static_cast<z_off_t>(ready.input_length)));
      buffers_.compressed.give(std::move(ready.compressed));
      ++written_;
      ++next_index_;
      const auto percent =
          static_cast<uint32_t>(std::min(written_, total_chunks_) * 100 / total_chunks_);
      if (percent > last_reported_) {
        last_reported_ = percent;
        progress_.report(percent);
      }
    }
    return std::nullopt;
  }

  // Every chunk read was written in order.
  bool complete(uint64_t read_count) const { return written_ == read_count && waiting_.empty(); }
  uint64_t compressed_bytes() const { return compressed_bytes_; }
  uint32_t crc() const { return crc_; }
  uint32_t last_reported() const { return last_reported_; }

 private:
  BufferedOutput& out_;
  ChunkBuffers& buffers_;
  ZipProgressReporter& progress_;
  uint64_t limit_;
  uint64_t total_chunks_;
  std::map<uint64_t, ChunkResult> waiting_;
  uint64_t next_index_ = 0;
  uint64_t written_ = 0;
  uint64_t compressed_bytes_ = 0;
  uint32_t crc_ = 0;
  uint32_t last_reported_ = 0;
};

// The outcome of a read that did not end complete, or of chunks that never reached the output.
std::optional<ZipWriteOutcome> incomplete_read_outcome(const ChunkReadSummary& summary,
                                                       const ChunkCollector& collected,
                                                       bool worker_died) {
  switch (summary.end) {
    case ChunkReadSummary::End::kFault:
      return ZipWriteOutcome::failed(std::string(kZipReaderFaultText));
    case ChunkReadSummary::End::kError:
      return ZipWriteOutcome::failed(summary.error);
    case ChunkReadSummary::End::kTooLarge:
      return ZipWriteOutcome::too_large();
    case ChunkReadSummary::End::kStopped:
      // The flag is not set, so the reader stopped because no worker was left to take a job.
      return ZipWriteOutcome::failed(std::string(kZipWorkerFaultText));
    case ChunkReadSummary::End::kComplete:
      break;
  }
  if (!collected.complete(summary.count)) {
    // Chunks are missing because a worker died with jobs left in the channel, or the order
    // could not be restored.
    if (worker_died) return ZipWriteOutcome::failed(std::string(kZipWorkerFaultText));
    return ZipWriteOutcome::failed(std::string(kZipChunkOrderText));
  }
  if (summary.total > kZipMaxUncompressed) return ZipWriteOutcome::too_large();
  return std::nullopt;
}

// The data descriptor and the central directory after the entry's data, then the CRC and sizes
// written into the local header.
std::expected<void, OsError> finish_zip_file(BufferedOutput& out, std::string_view entry_name,
                                             const DosTimestamp& stamp, uint32_t external,
                                             uint32_t crc, uint64_t compressed_bytes,
                                             uint64_t total) {
  const auto compressed32 = static_cast<uint32_t>(compressed_bytes);
  const auto uncompressed32 = static_cast<uint32_t>(total);
  const auto directory_offset = static_cast<uint32_t>(compressed_bytes + entry_name.size() + 46);
  auto finished = write_data_descriptor(out, crc, compressed32, uncompressed32);
  if (finished) {
    finished = write_central_directory(out, entry_name, stamp, external, crc, compressed32,
                                       uncompressed32, directory_offset);
  }
  if (finished) finished = out.flush();
  if (finished) {
    std::vector<uint8_t> sizes;
    put32(sizes, crc);
    put32(sizes, compressed32);
    put32(sizes, uncompressed32);
    finished = platform::write_fully_at(out.fd(), 14, sizes);
  }
  return finished;
}

}  // namespace

namespace {

// What the input gives a write before it begins: its modification time as a DOS stamp, its mode
// as external attributes, the chunk size in effect, the number of chunks and the limit of the
// compressed bytes.
struct ZipInputPlan {
  DosTimestamp stamp;
  uint32_t external_attributes = 0;
  size_t chunk = 0;
  uint64_t total_chunks = 0;
  uint64_t limit = 0;
};

// The checks before anything is written: the entry name's length, then a regular input within the
// size an archive without Zip64 holds; the outcome when one fails.
std::expected<ZipInputPlan, ZipWriteOutcome> plan_zip_input(const std::filesystem::path& input,
                                                             std::string_view entry_name,
                                                             size_t chunk_size) {
  if (entry_name.empty() || entry_name.size() > 65535) {
    return std::unexpected(ZipWriteOutcome::failed(std::string(kZipEntryNameLengthText)));
  }
  auto status = platform::stat_path(input.string(), platform::Symlinks::kFollow);
  if (!status) {
    return std::unexpected(
        ZipWriteOutcome::failed(with_error(kZipInputMetadataText, status.error())));
  }
  // Only a regular file ends: a FIFO or a device could be read for ever.
  if (!status->is_regular()) {
    return std::unexpected(ZipWriteOutcome::failed(std::string(kZipInputNotRegularText)));
  }
  if (static_cast<uint64_t>(status->size) > kZipMaxUncompressed) {
    return std::unexpected(ZipWriteOutcome::too_large());
  }
  std::optional<int64_t> write_seconds;
  if (status->write_time_ns >= 0) write_seconds = status->write_time_ns / 1000000000;
  ZipInputPlan plan;
  plan.stamp = dos_timestamp_utc(write_seconds);
  plan.external_attributes = unix_external_attributes(status->mode);
  plan.chunk = effective_zip_chunk_size(chunk_size);
  plan.total_chunks = zip_chunk_count(static_cast<uint64_t>(status->size), plan.chunk);
  plan.limit = zip_compressed_limit(entry_name.size());
  return plan;
}

}  // namespace

ZipWriteOutcome write_single_entry_zip(const std::filesystem::path& input,
                                       std::string_view entry_name,
                                       const std::filesystem::path& output, int level,
                                       size_t workers, size_t chunk_size,
                                       const CancellationFlag& cancel,
                                       ZipProgressReporter& progress,
                                       const ZipWriterHooks& hooks) {
  auto plan = plan_zip_input(input, entry_name, chunk_size);
  if (!plan) return std::move(plan.error());
  const DosTimestamp stamp = plan->stamp;
  const size_t chunk = plan->chunk;
  const uint64_t total_chunks = plan->total_chunks;
  const uint64_t limit = plan->limit;
  const size_t worker_count = std::max<size_t>(workers, 1);

  auto fd = create_new_output(output);
  if (!fd) return ZipWriteOutcome::failed(with_error(kZipOutputCreateText, fd.error()));
  BufferedOutput out(std::move(*fd));
  if (auto header = out.write(local_header(entry_name, stamp)); !header) {
    return ZipWriteOutcome::failed(with_error(kZipHeaderWriteText, header.error()));
  }

  // Declared before the channels and the threads, so that it outlives every buffer in flight.
  ChunkBuffers buffers;
  JobChannel jobs(2 * worker_count, 1, worker_count);
  ResultChannel results(2 * worker_count, worker_count, 1);
  std::atomic<bool> worker_died{false};
  ChunkReadSummary summary;
  const std::string input_text = input.string();
  {
    ThreadGroup threads;
    start_zip_threads(
        threads, worker_count, jobs, results,
        [&] { run_deflate_worker(jobs, results, cancel, level, buffers, hooks, worker_died); },
        [&] {
          run_chunk_reader(input_text, chunk, worker_count, cancel, jobs, buffers.blocks, hooks,
                           summary);
        });

    // Whatever ends the collection (an exception included), the workers must be able to finish
    // before the threads are joined.
    struct LeaveResults {
      ResultChannel& channel;
      ~LeaveResults() { channel.receiver_left(); }
    } leave_results{results};

    progress.report(0);
    ChunkCollector collected(out, buffers, progress, limit, total_chunks);
    std::optional<ZipWriteOutcome> stopped;
    while (auto result = results.receive()) {
      if (cancel.is_cancelled()) break;
      if (result->error) {
        stopped = ZipWriteOutcome::failed(std::move(*result->error));
        break;
      }
      stopped = collected.take(std::move(*result));
      if (stopped) break;
    }
    // Leaving the results lets a worker that still sends end; then every thread is joined.
    results.receiver_left();
    threads.join_all();

    if (cancel.is_cancelled()) return ZipWriteOutcome::cancelled();
    if (stopped) return *stopped;
    if (auto incomplete = incomplete_read_outcome(summary, collected, worker_died.load())) {
      return *incomplete;
    }
    auto finished = finish_zip_file(out, entry_name, stamp, plan->external_attributes,
                                    collected.crc(), collected.compressed_bytes(), summary.total);
    if (!finished) return ZipWriteOutcome::failed(with_error(kZipFinishText, finished.error()));
    if (collected.last_reported() <= 99) progress.report(100);
  }
  return ZipWriteOutcome::written();
}

}  // namespace orvanta
