/*
 * Exercises decompress_native_stream and its helpers over the four native codecs. Each case writes
 * encoded bytes to a temporary file, decodes them into an in-memory sink, and compares the
 * returned byte count and the output. Inputs come from the fixture encoders, which encode pairs
 * with each codec. Every kind of damage must surface as the one damaged-stream message:
 * truncation, trailing junk, an empty file, a gzip trailer error or a Snappy framing violation.
 * Cancellation, progress reports, CRC-32C agreement, output naming and measuring get their own
 * tests.
 */
#include "codecs/stream_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "codecs/crc32c.h"
#include "codecs/native_messages.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

using testing::TempDir;

// Collects every written chunk into out and counts writes and flushes, so tests can check how
// often the decoder called each. When cancel_after_first is set, the first write cancels the
// sink's own flag. A caller that hands that flag to the decoder can then stop it mid-stream.
class StringSink final : public ByteSink {
 public:
  std::expected<void, platform::OsError> write_all(std::span<const uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    ++writes;
    if (cancel_after_first) flag.cancel();
    return {};
  }
  std::expected<void, platform::OsError> flush() override {
    ++flushes;
    return {};
  }
  std::string out;
  int writes = 0;
  int flushes = 0;
  bool cancel_after_first = false;
  CancellationFlag flag;
};

// Pairs the decoder's result with everything that reached the sink, so a failed decode can still
// be inspected for output.
struct Decoded {
  std::expected<uint64_t, AppFailure> result;
  std::string out;
};

// Every call reuses the path input.bin under dir and decodes with a never-cancelled flag and no
// progress argument.
Decoded decode(const TempDir& dir, NativeCodec codec, const std::string& bytes) {
  const auto path = dir / "input.bin";
  testing::write_file(path, bytes);
  StringSink sink;
  Decoded d{decompress_native_stream(path, codec, sink, CancellationFlag()), {}};
  d.out = sink.out;
  return d;
}

// Maps a codec to the fixture encoder that builds a complete stream for it. Snappy takes a list of
// chunks; here that list holds one chunk with all of data. The final return is reached only for a
// value outside the four enumerators.
std::string encode(NativeCodec codec, std::string_view data) {
  switch (codec) {
    case NativeCodec::kGzip: return testing::gzip_member(data);
    case NativeCodec::kBrotli: return testing::brotli_stream(data);
    case NativeCodec::kLz4: return testing::lz4_frame(data);
    case NativeCodec::kSnappy: return testing::snappy_framed({std::string(data)});
  }
  return {};
}

// Builds a repeatable text of exactly size bytes by appending i*7919 mod 1000003 and a comma until
// long enough, then trimming. For size 10: "0," then "7919," then "15838,"; after 13 bytes it
// stops and trims to "0,7919,158".
std::string payload(size_t size) {
  std::string s;
  s.reserve(size);
  for (size_t i = 0; s.size() < size; ++i) s += std::to_string(i * 7919 % 1000003) + ",";
  s.resize(size);
  return s;
}

// The four codecs, listed once so the round-trip and cancellation tests cover each.
constexpr NativeCodec kCodecs[] = {NativeCodec::kGzip, NativeCodec::kBrotli, NativeCodec::kLz4,
                                   NativeCodec::kSnappy};

// For each codec, a 300000-byte payload must round-trip with the count equal to its size. Every
// damaged form of the good stream must then fail with kNativeStreamDamagedMessage rather than
// report success.
TEST(StreamDecode, EveryCodecRoundTripsAndFailsOnDamage) {
  TempDir dir;
  const std::string data = payload(300000);
  for (NativeCodec codec : kCodecs) {
    SCOPED_TRACE(std::string(to_text(codec)));
    const std::string good = encode(codec, data);
    const Decoded ok = decode(dir, codec, good);
    ASSERT_TRUE(ok.result) << ok.result.error();
    EXPECT_EQ(*ok.result, data.size());
    EXPECT_EQ(ok.out, data);

    const std::string damaged(kNativeStreamDamagedMessage);
    // Cut short: in the middle and one byte before the end.
    for (size_t keep : {good.size() / 2, good.size() - 1}) {
      // The decoder must notice that the stream never finished; accepting either cut would treat
      // an unfinished stream as complete.
      const Decoded cut = decode(dir, codec, good.substr(0, keep));
      ASSERT_FALSE(cut.result) << "kept " << keep;
      EXPECT_EQ(cut.result.error().message(), damaged);
    }
    // Junk after the end of the stream.
    for (const std::string& junk : {std::string("x"), std::string(16, '\0'), std::string("garbage!")}) {
      const Decoded trailing = decode(dir, codec, good + junk);
      ASSERT_FALSE(trailing.result) << "junk of " << junk.size();
      EXPECT_EQ(trailing.result.error().message(), damaged);
    }
    // An empty file holds no stream.
    const Decoded empty = decode(dir, codec, "");
    ASSERT_FALSE(empty.result);
    EXPECT_EQ(empty.result.error().message(), damaged);
    // A flipped byte in the middle of the data (Brotli has no checksum to catch every change).
    if (codec != NativeCodec::kBrotli) {
      std::string flipped = good;
      // XOR with 0x55 changes four bits of the middle byte. Only failure is required here, not
      // which message is returned.
      flipped[flipped.size() / 2] ^= 0x55;
      EXPECT_FALSE(decode(dir, codec, flipped).result);
    }
  }
}

// Brotli, LZ4 and Snappy streams that hold zero bytes must succeed with a total of 0 and flush the
// sink once. They must never call the progress callback, even though an expected size of 100 is
// given.
TEST(StreamDecode, EmptyContentDecodesToZeroBytesWithAFlushAndNoProgress) {
  TempDir dir;
  for (NativeCodec codec : {NativeCodec::kBrotli, NativeCodec::kLz4, NativeCodec::kSnappy}) {
    SCOPED_TRACE(std::string(to_text(codec)));
    const auto path = dir / "empty.bin";
    // For Snappy an empty chunk list is written, so the stream has no data chunk at all; encode
    // would instead pass one empty chunk.
    testing::write_file(path, codec == NativeCodec::kSnappy ? testing::snappy_framed({}) : encode(codec, ""));
    StringSink sink;
    int reports = 0;
    auto total = decompress_native_stream(path, codec, sink, CancellationFlag(),
                                          StreamProgress{100, [&](uint32_t, uint64_t) { ++reports; }});
    ASSERT_TRUE(total) << total.error();
    EXPECT_EQ(*total, 0u);
    EXPECT_EQ(sink.flushes, 1);
    EXPECT_EQ(reports, 0);
  }
}

// Concatenated gzip members decode to one joined output, and an empty member in the middle adds
// nothing. A damaged trailer in any member fails with the damaged message.
TEST(StreamDecode, GzipMembersAndTrailers) {
  TempDir dir;
  const Decoded two = decode(dir, NativeCodec::kGzip, testing::gzip_member("first,") + testing::gzip_member("second"));
  ASSERT_TRUE(two.result) << two.result.error();
  EXPECT_EQ(two.out, "first,second");
  // An empty member between others is a member too.
  const Decoded three = decode(dir, NativeCodec::kGzip,
                               testing::gzip_member("a") + testing::gzip_member("") + testing::gzip_member("b"));
  ASSERT_TRUE(three.result);
  EXPECT_EQ(three.out, "ab");

  const std::string member = testing::gzip_member(payload(5000));
  // The trailer: CRC-32 (8 bytes before the end), then ISIZE (the last 4 bytes).
  std::string bad_crc = member;
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_size = member;
  bad_size[bad_size.size() - 1] ^= 1;
  // member + bad_crc puts a sound member first, so the trailer of a later member must be verified
  // as well.
  for (const std::string& bad : {bad_crc, bad_size, member + bad_crc}) {
    const Decoded d = decode(dir, NativeCodec::kGzip, bad);
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error().message(), kNativeStreamDamagedMessage);
  }
}

// The hand-written chunks pin the fixture's byte layout. A table of framing cases then checks
// which chunk orders and chunk types the decoder accepts.
TEST(StreamDecode, SnappyFramingRules) {
  TempDir dir;
  // Hand-checked: identifier; uncompressed "abc" with masked CRC-32C 0x21f1576e; compressed "abc"
  // (varint 3, literal tag 0x08).
  const std::string identifier("\xff\x06\x00\x00sNaPpY", 10);
  const std::string plain_abc("\x01\x07\x00\x00\x6e\x57\xf1\x21" "abc", 11);
  const std::string packed_abc("\x00\x09\x00\x00\x6e\x57\xf1\x21\x03\x08" "abc", 13);
  // Confirms that snappy_chunk emits exactly the hand-written uncompressed chunk, so the rows
  // built with it below share that layout.
  ASSERT_EQ(testing::snappy_chunk("abc", true), plain_abc);
  const Decoded fixture = decode(dir, NativeCodec::kSnappy, identifier + plain_abc + packed_abc);
  ASSERT_TRUE(fixture.result) << fixture.result.error();
  EXPECT_EQ(fixture.out, "abcabc");

  const std::string padding("\xfe\x03\x00\x00xyz", 7);
  const std::string skippable("\x80\x01\x00\x00?", 5);
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  };
  std::string bad_crc = plain_abc;
  // Index 4 is the first byte of the masked CRC, right after the four header bytes.
  bad_crc[4] ^= 1;
  // 65537 bytes is one more than 64 KiB, so this uncompressed chunk is over the size its row
  // names.
  std::string long_plain = testing::snappy_chunk(std::string(65537, 'a'), true);
  const Case cases[] = {
      {"padding and skippable chunks", identifier + padding + skippable + plain_abc, true},
      {"a second identifier (concatenated streams)", identifier + plain_abc + identifier + packed_abc, true},
      {"identifier only", identifier, true},
      {"data before the identifier", plain_abc + identifier, false},
      {"padding before the identifier", padding + identifier + plain_abc, false},
      {"a wrong identifier", std::string("\xff\x06\x00\x00sNaPpZ", 10) + plain_abc, false},
      {"an identifier of the wrong length", std::string("\xff\x05\x00\x00sNaPp", 9), false},
      {"a reserved unskippable chunk", identifier + std::string("\x02\x01\x00\x00?", 5), false},
      {"a reserved unskippable chunk 0x7f", identifier + std::string("\x7f\x00\x00\x00", 4), false},
      {"a bad masked CRC", identifier + bad_crc, false},
      {"an uncompressed chunk above 64 KiB", identifier + long_plain, false},
      {"a chunk shorter than its CRC", identifier + std::string("\x01\x03\x00\x00" "abc", 7), false},
      {"a chunk header cut short", identifier + std::string("\x01\x07", 2), false},
      {"a compressed chunk with a broken block", identifier + std::string("\x00\x09\x00\x00\x6e\x57\xf1\x21\x05\x08" "abc", 13), false},
  };
  // A row that wrongly succeeds is caught by the has_value comparison. The message is compared
  // only when both the expected and the actual result are failures.
  for (const Case& c : cases) {
    const Decoded d = decode(dir, NativeCodec::kSnappy, c.bytes);
    EXPECT_EQ(d.result.has_value(), c.ok) << c.what;
    if (!c.ok && !d.result) {
      EXPECT_EQ(d.result.error().message(), kNativeStreamDamagedMessage) << c.what;
    }
  }
}

// crc32c and crc32c_portable must both give the standard check value for the nine digits, and must
// agree with each other on a 10007-byte input. The last line shows that crc32c takes a running
// value as its second argument: the CRC of the first 5000 bytes, continued over the rest, equals
// one pass over all.
TEST(StreamDecode, Crc32cHardwareAndTableAgree) {
  const std::string check = "123456789";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  EXPECT_EQ(crc32c(bytes), 0xe3069283u);
  EXPECT_EQ(crc32c_portable(bytes), 0xe3069283u);
  const std::string long_text = payload(10007);
  const std::span<const uint8_t> long_bytes(reinterpret_cast<const uint8_t*>(long_text.data()), long_text.size());
  EXPECT_EQ(crc32c(long_bytes), crc32c_portable(long_bytes));
  EXPECT_EQ(crc32c(long_bytes.subspan(5000), crc32c(long_bytes.first(5000))), crc32c(long_bytes));
}

// Three chunks of 400, 400 and 200 bytes against an expected size of 1000 yield one report per
// chunk. The reports are 39, 79 and 99 rather than 40, 80 and 100, so the percent never reaches
// 100 inside the decoder.
TEST(StreamDecode, ProgressRisesInWholePercentsToAtMost99) {
  TempDir dir;
  const auto path = dir / "p.sz";
  testing::write_file(path, testing::snappy_framed({std::string(400, 'a'), std::string(400, 'b'), std::string(200, 'c')}));
  StringSink sink;
  std::vector<uint32_t> reports;
  auto total = decompress_native_stream(path, NativeCodec::kSnappy, sink, CancellationFlag(),
                                        StreamProgress{1000, [&](uint32_t percent, uint64_t items) {
                                                         // The item count is always 0 for a plain stream.
                                                         EXPECT_EQ(items, 0u);
                                                         reports.push_back(percent);
                                                       }});
  ASSERT_TRUE(total);
  EXPECT_EQ(reports, (std::vector<uint32_t>{39, 79, 99}));
  // No expected size: nothing reported.
  reports.clear();
  // The same sink is reused and gets a second copy of the output; only the reports matter here.
  ASSERT_TRUE(decompress_native_stream(path, NativeCodec::kSnappy, sink, CancellationFlag(),
                                       StreamProgress{0, [&](uint32_t percent, uint64_t) { reports.push_back(percent); }}));
  EXPECT_TRUE(reports.empty());
}

// Each codec decodes a 4 MiB payload into a sink that cancels after its first write. The decoder
// must stop with the cancelled message and never write again.
TEST(StreamDecode, CancellationDuringALargeDecodeEndsAsCancelled) {
  TempDir dir;
  // 4 << 20 is 4194304 bytes, large enough that decoding cannot finish in one write.
  const std::string big = payload(4 << 20);
  for (NativeCodec codec : kCodecs) {
    SCOPED_TRACE(std::string(to_text(codec)));
    const auto path = dir / "big.bin";
    testing::write_file(path, encode(codec, big));
    StringSink sink;
    sink.cancel_after_first = true;
    // The sink's own flag is passed, so the cancel made inside write_all reaches the decoder.
    auto total = decompress_native_stream(path, codec, sink, sink.flag);
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().message(), kNativeCancelledMessage);
    EXPECT_EQ(sink.writes, 1);
  }
}

// A missing archive fails with the unreadable-archive message. The name table then checks
// decompressed_file_name: the last suffix is dropped and tgz becomes tar in either letter case,
// while the stem keeps its case. A name of only ".tar.lz4" gives ".tar", and the name holding byte
// 0xff is detected as LZ4 but gets no output name.
TEST(StreamDecode, UnreadableArchiveAndOutputNames) {
  TempDir dir;
  DiscardSink sink;
  auto missing = decompress_native_stream(dir / "none.lz4", NativeCodec::kLz4, sink, CancellationFlag());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Orvanta: 圧縮ファイルを読み込めませんでした [QV:ERR_ARCHIVE_UNREADABLE]");

  struct NameCase {
    const char* path;
    const char* name;  // nullptr: no name
  };
  const NameCase cases[] = {
      {"/x/Movie.MKV.lz4", "Movie.MKV"}, {"a.tar.lz4", "a.tar"}, {"a.tgz", "a.tar"},
      {"Backup.TGZ", "Backup.tar"},       {"d.tar.gz", "d.tar"},  {"photo.jpg.br", "photo.jpg"},
      {"x.tar.sz", "x.tar"},              {".tar.lz4", ".tar"},  {"bad\xff.lz4", nullptr},
  };
  for (const NameCase& c : cases) {
    auto format = detect_native_format(c.path);
    ASSERT_TRUE(format) << c.path;
    auto name = decompressed_file_name(c.path, *format);
    if (c.name == nullptr) {
      ASSERT_FALSE(name) << c.path;
      EXPECT_EQ(name.error().message(), "Orvanta: 出力ファイル名を決定できませんでした [QV:ERR_INTERNAL]");
    } else {
      ASSERT_TRUE(name) << c.path;
      EXPECT_EQ(*name, c.name);
    }
  }
}

// measure_native_stream must return the exact decoded length, 123457 bytes, for the format
// detected from the .lz4 suffix.
TEST(StreamDecode, MeasureCountsTheDecodedBytes) {
  TempDir dir;
  const auto path = dir / "m.tar.lz4";
  testing::write_file(path, testing::lz4_frame(payload(123457)));
  auto measured = measure_native_stream(path, *detect_native_format(path), CancellationFlag());
  ASSERT_TRUE(measured);
  EXPECT_EQ(*measured, 123457u);
}

}  // namespace
}  // namespace orvanta
