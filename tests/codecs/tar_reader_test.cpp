/*
 * Drives read_tar_header and account_tar_entry directly over an in-memory archive, one header at a
 * time. The tests pin down which headers, extension records, size fields, names and limits are
 * accepted, and which error each rejection carries. read_all loops the way an extractor would:
 * read a header with a shared TarHeaderState, account the entry, skip its padded data, and repeat
 * until the reader reports the end. Passing kLimits selects the full mode and std::nullopt the
 * basic mode, and the table rows compare the two. The one-letter constants each hold one error
 * message so the rows stay short.
 */
#include "codecs/tar_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_fixtures.h"

namespace orvanta {
namespace {

using testing::TarHeader;
using testing::TarMagic;

// Serves the archive from a string. read_exact fails without consuming anything when fewer bytes
// remain than requested, which is how the reader sees a header cut short.
class StringInput final : public TarInput {
 public:
  explicit StringInput(std::string data) : data_(std::move(data)) {}
  bool read_exact(std::span<uint8_t> buffer) override {
    // Subtracting first cannot underflow, because position_ advances only after this check and so
    // never passes data_.size().
    if (data_.size() - position_ < buffer.size()) return false;
    std::memcpy(buffer.data(), data_.data() + position_, buffer.size());
    position_ += buffer.size();
    return true;
  }
  // Skips a member's data and padding.
  bool skip(uint64_t size) {
    // Rounds up to whole 512-byte blocks: a size of 668 skips 1024 bytes, and 0 skips nothing.
    const uint64_t padded = (size + 511) / 512 * 512;
    if (data_.size() - position_ < padded) return false;
    position_ += padded;
    return true;
  }

 private:
  std::string data_;
  size_t position_ = 0;
};

// max_bytes first, then the path count that EntryAndPathLimits shows being reached at 100000. Used
// for the full mode throughout.
constexpr TarLimits kLimits{68719476736ull, 100000};

struct Read {
  std::vector<TarEntry> entries;
  std::string error;  // empty on success
};

// Reads every member (full mode with `limits`, basic mode without), accounting each one.
Read read_all(const std::string& archive, std::optional<TarLimits> limits = kLimits) {
  StringInput input(archive);
  TarHeaderState state;
  TarAccounting accounting;
  CancellationFlag flag;
  Read out;
  while (true) {
    auto entry = read_tar_header(input, state, limits, accounting.header_count, flag);
    if (!entry) {
      out.error = entry.error().message();
      return out;
    }
    // An empty optional means the reader found the archive's end; this is the only successful
    // exit.
    if (!*entry) return out;
    // Accounting runs before the data is skipped, so an entry over the limits fails even when its
    // data is missing.
    if (auto counted = account_tar_entry(limits, accounting, (*entry)->name, (*entry)->size); !counted) {
      out.error = counted.error().message();
      return out;
    }
    // "short data" is this helper's own message; no row expects it, so a row that reaches it fails
    // its comparison.
    if (!input.skip((*entry)->size)) {
      out.error = "short data";
      return out;
    }
    out.entries.push_back(**entry);
  }
}

const std::string A = tar_extension_damaged().message();
const std::string B = tar_extension_unsupported().message();
const std::string C = tar_extension_limit().message();
const std::string D = tar_request_limit().message();
const std::string E = tar_truncated().message();
const std::string F = tar_checksum_failed().message();
const std::string G = tar_header_invalid().message();
const std::string H = tar_name_invalid().message();
const std::string U = tar_name_unsafe().message();
const std::string W = tar_name_not_windows_safe().message();
// How the basic mode refuses a link.
const std::string kLinkRefused = "Orvanta: tar に対応していない項目があります [QV:ERR_UNSUPPORTED_FORMAT]";

// Builds a lone header whose 12-byte size field holds size12 raw, so the table can try octal,
// space-filled, signed and base-256 forms.
std::string with_size_field(const std::string& name, std::string_view size12, TarMagic magic) {
  TarHeader h;
  h.name = name;
  h.magic = magic;
  h.size_text = std::string(size12);
  return testing::tar_header(h);
}

// Writes value big-endian into bytes 4 to 11 of a 12-byte field, with a leading 0x80 marker; for
// negative it uses 0xff and also fills bytes 1 to 3 with 0xff. base256(3) is 0x80, ten zero bytes,
// then 0x03. Only the low eight bytes of value fit.
std::string base256(uint64_t value, bool negative = false) {
  std::string field(12, '\0');
  for (int i = 11; i >= 4; --i) {
    field[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  field[0] = static_cast<char>(negative ? 0xff : 0x80);
  if (negative) {
    for (int i = 1; i < 4; ++i) field[i] = static_cast<char>(0xff);
  }
  return field;
}

// Joins one record per key/value pair into an extension member of the given type: 'x' applies to
// the next member, 'g' to every later one.
std::string pax(std::initializer_list<std::pair<std::string, std::string>> records, char type = 'x') {
  std::string data;
  for (const auto& [key, value] : records) data += testing::pax_record(key, value);
  return testing::tar_extension(type, data);
}

struct Case {
  const char* what;
  std::string archive;
  std::optional<TarLimits> limits;
  std::string error;                   // expected message; empty for success
  std::vector<std::string> names = {};  // expected names on success
};

// A regular file holding one data byte.
std::string file(const std::string& name) { return testing::tar_file(name, "x"); }

// Each row is a whole archive plus a mode. read_all's error must equal the row's, and on success
// the returned names must match in order.
TEST(TarReader, HeadersFromATable) {
  const std::string end = testing::tar_end();
  std::string signed_sum = testing::tar_file("a", "");
  signed_sum[0] = static_cast<char>(0xe9);  // a byte above 0x7f: the signed sum differs
  // After this, the stored checksum is right for unsigned summing, so the row using signed_sum
  // fails on the name byte rather than on the checksum.
  testing::fix_tar_checksum(signed_sum, 0);
  std::string bad_sum = signed_sum;
  {
    // The checksum a writer summing signed bytes would store.
    int sum = 0;
    // The eight checksum bytes at 148 count as spaces, 0x20 each. Every other byte is summed as
    // signed char, so 0xe9 adds -23 instead of 233 and the stored sum ends up 256 lower.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20 : static_cast<signed char>(bad_sum[i]);
    char text[8];
    // Six octal digits overwrite the start of the checksum field; the bytes after them are left as
    // they were.
    std::snprintf(text, sizeof text, "%06o", sum);
    std::memcpy(bad_sum.data() + 148, text, 6);
  }
  // Long names made of parts of 99 bytes (a single part may not exceed 255 units).
  std::string long_4096;
  // 40 parts of 99 bytes, each with a slash, give 4000 bytes; 96 more make 4096. long_4097 adds
  // one byte to go past the bound that its rows expect to fail with C.
  for (int i = 0; i < 40; ++i) long_4096 += std::string(99, 'n') + "/";
  long_4096 += std::string(96, 'n');
  const std::string long_4097 = long_4096 + "n";
  // The length prefix of a PAX record counts itself, the space, key=value and the newline, so "11
  // path=ab\n" is exactly 11 bytes and 12 overruns the data. A size of 18446744073709551616 is one
  // past the 64-bit range and fails with D.
  const std::vector<Case> cases = {
      {"ustar name with prefix", file("x") + [] {
         // ustar splits a long name into prefix and name; the reader joins them with a slash,
         // giving deep/dir/leaf.txt.
         TarHeader h;
         h.name = "leaf.txt";
         h.prefix = "deep/dir";
         return testing::tar_member(h, "");
       }() + end, kLimits, "", {"x", "deep/dir/leaf.txt"}},
      {"GNU magic ignores the prefix field", [] {
         // With GNU magic the prefix field is not read, so only leaf comes back.
         TarHeader h;
         h.name = "leaf";
         h.magic = TarMagic::kGnu;
         return testing::tar_header(h);
       }() + end, kLimits, "", {"leaf"}},
      {"GNU long name", testing::tar_extension('L', long_4096 + std::string(1, '\0')) + file("short") + end,
       kLimits, "", {long_4096}},
      {"GNU long name of 4097 bytes", testing::tar_extension('L', long_4097 + std::string(1, '\0')) + file("s") + end,
       kLimits, C},
      {"GNU long name without NUL", testing::tar_extension('L', "abc") + file("s") + end, kLimits, A},
      {"GNU long name with bytes after the NUL", testing::tar_extension('L', std::string("ab\0c", 4)) + file("s") + end,
       kLimits, A},
      {"two GNU long names", testing::tar_extension('L', std::string("a\0", 2)) + testing::tar_extension('L', std::string("b\0", 2)) + file("s") + end,
       kLimits, A},
      {"PAX path and size", pax({{"path", "pax/name.txt"}, {"size", "1"}}) + testing::tar_file("ignored", "z") + end,
       kLimits, "", {"pax/name.txt"}},
      {"PAX path equal to the long name", testing::tar_extension('L', std::string("same\0", 5)) + pax({{"path", "same"}}) + file("o") + end,
       kLimits, "", {"same"}},
      {"PAX path different from the long name", testing::tar_extension('L', std::string("one\0", 4)) + pax({{"path", "two"}}) + file("o") + end,
       kLimits, A},
      {"the 11-byte record", testing::tar_extension('x', "11 path=ab\n") + file("o") + end, kLimits, "", {"ab"}},
      {"a record length past the data", testing::tar_extension('x', "12 path=ab\n") + file("o") + end, kLimits, A},
      {"a record length below 5", testing::tar_extension('x', "4 a=\n") + file("o") + end, kLimits, A},
      {"a record without newline", testing::tar_extension('x', "11 path=abX") + file("o") + end, kLimits, A},
      {"path twice in one header", pax({{"path", "a"}, {"path", "b"}}) + file("o") + end, kLimits, A},
      {"mtime in two x headers", pax({{"mtime", "1"}}) + pax({{"mtime", "2"}}) + file("o") + end, kLimits, A},
      {"hdrcharset ISO-8859-1", pax({{"hdrcharset", "ISO-8859-1"}}) + file("o") + end, kLimits, A},
      {"hdrcharset UTF-8", pax({{"hdrcharset", "UTF-8"}}) + file("o") + end, kLimits, "", {"o"}},
      {"an unknown key", pax({{"SCHILY.xattr.user.x", "1"}}) + file("o") + end, kLimits, A},
      {"comment, uname, uid", pax({{"comment", "anything"}, {"uname", "u"}, {"uid", "12"}}) + file("o") + end,
       kLimits, "", {"o"}},
      {"uid not digits", pax({{"uid", "x"}}) + file("o") + end, kLimits, A},
      {"size not digits", pax({{"size", "1x"}}) + file("o") + end, kLimits, A},
      {"size beyond 64 bits", pax({{"size", "18446744073709551616"}}) + file("o") + end, kLimits, D},
      {"path in a global header", pax({{"path", "g"}}, 'g') + file("o") + end, kLimits, A},
      {"mtime with more than 9 fraction digits", pax({{"mtime", "1.0000000001"}}) + file("o") + end, kLimits, B},
      {"mtime with an empty fraction", pax({{"mtime", "1."}}) + file("o") + end, kLimits, A},
      {"atime checked but unused", pax({{"atime", "x"}}) + file("o") + end, kLimits, A},
      {"zero block after an x header", pax({{"comment", "c"}}) + end, kLimits, A},
      {"zero block after a long name", testing::tar_extension('L', std::string("a\0", 2)) + end, kLimits, A},
      {"a checksum over signed bytes", bad_sum + end, kLimits, F},
      {"a byte above 0x7f with the right checksum", signed_sum + end, kLimits, H},
      {"octal size", with_size_field("a", "00000001234", TarMagic::kUstar) + std::string(1024, 'd') + end, kLimits, "", {"a"}},
      {"size of spaces", with_size_field("a", "            ", TarMagic::kUstar) + end, kLimits, "", {"a"}},
      {"size +17", with_size_field("a", "+17", TarMagic::kUstar) + std::string(512, 'd') + end, kLimits, "", {"a"}},
      {"size -1", with_size_field("a", "-1", TarMagic::kUstar) + end, kLimits, G},
      {"size with an inner space", with_size_field("a", "1 2", TarMagic::kUstar) + end, kLimits, G},
      {"size 8", with_size_field("a", "8", TarMagic::kUstar) + end, kLimits, G},
      {"base-256 size with GNU magic", with_size_field("a", base256(3), TarMagic::kGnu) + std::string(512, 'd') + end,
       kLimits, "", {"a"}},
      {"base-256 size with POSIX magic", with_size_field("a", base256(3), TarMagic::kUstar) + end, kLimits, B},
      {"base-256 size in the basic mode", with_size_field("a", base256(3), TarMagic::kGnu) + end, std::nullopt, G},
      {"negative base-256 size", with_size_field("a", base256(5, true), TarMagic::kGnu) + end, kLimits, A},
      {"unknown magic", [] {
         // Bytes 257 to 264 hold the magic and version. Overwriting them with an unknown value and
         // then correcting the checksum isolates the magic check, which fails with B.
         std::string h = testing::tar_file("a", "");
         std::memcpy(h.data() + 257, "other\0\0\0", 8);
         testing::fix_tar_checksum(h, 0);
         return h;
       }() + end, kLimits, B},
      {"old-format folder", [] {
         // A header with no magic and a NUL type is a folder when its name ends in a slash; the
         // name comes back without the slash.
         TarHeader h;
         h.name = "olddir/";
         h.type = '\0';
         h.magic = TarMagic::kOld;
         return testing::tar_header(h);
       }() + end, kLimits, "", {"olddir"}},
      {"a symbolic link in the full mode", [] {
         TarHeader h;
         h.name = "link";
         h.type = '2';
         return testing::tar_header(h);
       }() + end, kLimits, B},
      {"a symbolic link in the basic mode is returned", [] {
         // The basic mode returns the link entry and leaves refusing it to its caller.
         TarHeader h;
         h.name = "link";
         h.type = '2';
         return testing::tar_header(h);
       }() + end, std::nullopt, "", {"link"}},
      {"a header cut short", file("a").substr(0, 300), kLimits, E},
      {"extension data cut short", testing::tar_extension('x', "11 path=ab\n").substr(0, 514), kLimits, E},
      {"a folder naming the root", testing::tar_folder("./") + end, kLimits, "", {""}},
      {"a file naming the root", file("./") + end, kLimits, U},
      {"./x in the full mode", file("./x") + end, kLimits, "", {"x"}},
      {"./x in the basic mode", file("./x") + end, std::nullopt, "", {"x"}},
      {"a folder naming the root in the basic mode", testing::tar_folder("./") + end, std::nullopt, "", {""}},
      {"a file naming the root in the basic mode", file("./") + end, std::nullopt, U},
      {"./../x in the basic mode", file("./../x") + end, std::nullopt, U},
      {"a//b/./c", file("a//b/./c") + end, kLimits, "", {"a/b/c"}},
      {"backslashes", file("a\\b") + end, kLimits, "", {"a/b"}},
      {"../x", file("../x") + end, kLimits, U},
      {"a/../b", file("a/../b") + end, kLimits, U},
      {"/x", file("/x") + end, kLimits, U},
      {"C:x", file("C:x") + end, kLimits, U},
      {"a:b", file("a:b") + end, kLimits, U},
      {"CON", file("CON") + end, kLimits, W},
      {"CON in the basic mode", file("dir/con.txt") + end, std::nullopt, W},
      {"x.", file("x.") + end, kLimits, W},
      {"a PAX path of 4097 bytes", pax({{"path", long_4097}}) + file("o") + end, kLimits, C},
      // The basic mode reads the same extension headers with the same rules and bounds.
      {"GNU long name in the basic mode", testing::tar_extension('L', long_4096 + std::string(1, '\0')) + file("s") + end,
       std::nullopt, "", {long_4096}},
      {"GNU long name of 4097 bytes in the basic mode",
       testing::tar_extension('L', long_4097 + std::string(1, '\0')) + file("s") + end, std::nullopt, C},
      {"PAX path and size in the basic mode",
       pax({{"path", "p/q.txt"}, {"size", "600"}, {"mtime", "1.5"}}) + testing::tar_file("ignored", "") +
           std::string(1024, 'd') + file("after") + end,
       std::nullopt, "", {"p/q.txt", "after"}},
      {"PAX path different from the long name in the basic mode",
       testing::tar_extension('L', std::string("one\0", 4)) + pax({{"path", "two"}}) + file("o") + end, std::nullopt, A},
      {"a global header in the basic mode", pax({{"mtime", "0"}}, 'g') + file("o") + end, std::nullopt, "", {"o"}},
      {"an unknown key in the basic mode", pax({{"SCHILY.xattr.user.x", "1"}}) + file("o") + end, std::nullopt, A},
      {"zero block after an x header in the basic mode", pax({{"comment", "c"}}) + end, std::nullopt, A},
      {"a PAX path ../x in the basic mode", pax({{"path", "../x"}}) + file("o") + end, std::nullopt, U},
      // A link's own records refuse the link, as its type would.
      {"a GNU long link in the basic mode", [] {
         // A 'K' member carries a link target, and the basic mode refuses it with the link message
         // before the entry it describes is read.
         TarHeader h;
         h.name = "././@LongLink";
         h.type = 'K';
         h.size = 4;
         return testing::tar_member(h, std::string("far\0", 4));
       }() + file("o") + end, std::nullopt, kLinkRefused},
      {"a PAX linkpath in the basic mode", pax({{"linkpath", "far"}}) + file("o") + end, std::nullopt,
       kLinkRefused},
  };
  // Names are compared only when both sides succeed; an unexpected error has already failed the
  // first check.
  for (const Case& c : cases) {
    const Read r = read_all(c.archive, c.limits);
    EXPECT_EQ(r.error, c.error) << c.what;
    if (c.error.empty() && r.error.empty()) {
      std::vector<std::string> names;
      for (const TarEntry& e : r.entries) names.push_back(e.name);
      EXPECT_EQ(names, c.names) << c.what;
    }
  }
}

// Octal 1234 is 668 bytes, padded to 1024 bytes of data. The mode text 0104755 yields 04755,
// keeping only the permission and special bits. Base-256 600 gives 600.
TEST(TarReader, SizesTypesAndModes) {
  const Read r = read_all(with_size_field("a", "00000001234", TarMagic::kUstar) + std::string(1024, 'd') +
                          testing::tar_file("b", "", "0104755") + testing::tar_end());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].size, 668u);
  EXPECT_EQ(r.entries[0].type, '0');
  EXPECT_EQ(r.entries[1].mode, 04755u);
  const Read gnu = read_all(with_size_field("a", base256(600), TarMagic::kGnu) + std::string(1024, 'd') + testing::tar_end());
  ASSERT_EQ(gnu.error, "");
  EXPECT_EQ(gnu.entries[0].size, 600u);
}

// Times are in 100-nanosecond units counted from kUnixEpochFileTime, so second is 10000000. PAX
// mtime 100.5 adds 100 and a half seconds, and -1 subtracts one second.
TEST(TarReader, ModificationTimes) {
  const auto mtime_of = [](const std::string& archive) {
    const Read r = read_all(archive);
    EXPECT_EQ(r.error, "");
    std::vector<int64_t> times;
    // -1 marks an entry without a time, which no case here expects.
    for (const TarEntry& e : r.entries) times.push_back(e.mtime.value_or(-1));
    return times;
  };
  TarHeader h;
  h.name = "h";
  h.mtime = "00000000144";  // 100 s
  const std::string header_100 = testing::tar_header(h);
  const int64_t second = 10000000;
  EXPECT_EQ(mtime_of(pax({{"mtime", "100.5"}}) + file("a") + testing::tar_end()),
            std::vector<int64_t>{kUnixEpochFileTime + 100 * second + second / 2});
  EXPECT_EQ(mtime_of(pax({{"mtime", "-1"}}) + file("a") + testing::tar_end()),
            std::vector<int64_t>{kUnixEpochFileTime - second});
  // A PAX member without its own mtime gets the header's.
  EXPECT_EQ(mtime_of(pax({{"comment", "c"}}) + header_100 + testing::tar_end()),
            std::vector<int64_t>{kUnixEpochFileTime + 100 * second});
  // A global mtime applies to every later member without its own; an empty member mtime means
  // the header's.
  EXPECT_EQ(mtime_of(pax({{"mtime", "0"}}, 'g') + header_100 + pax({{"mtime", "7"}}) + header_100 +
                     pax({{"mtime", ""}}) + header_100 + testing::tar_end()),
            (std::vector<int64_t>{kUnixEpochFileTime, kUnixEpochFileTime + 7 * second,
                                  kUnixEpochFileTime + 100 * second}));
  // Before 1601 cannot be a file time.
  EXPECT_EQ(read_all(pax({{"mtime", "-11644473601"}}) + file("a") + testing::tar_end()).error, B);
  // Conversion rounds toward negative seconds: 5 units (500 ns) before the epoch becomes second -1
  // plus 999999500 ns.
  EXPECT_EQ(file_time_to_unix(kUnixEpochFileTime - 5), (UnixTime{-1, 999999500}));
}

TEST(TarReader, EntryAndPathLimits) {
  // 100000 files in the root are accepted, one more is D.
  TarAccounting accounting;
  for (uint64_t i = 0; i < 100000; ++i) {
    ASSERT_TRUE(account_tar_entry(kLimits, accounting, "f" + std::to_string(i), 0)) << i;
  }
  auto over = account_tar_entry(kLimits, accounting, "one-more", 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), D);
  // 50000 files each in its own folder imply 100000 paths; 50001 give D.
  TarAccounting nested;
  for (uint64_t i = 0; i < 50000; ++i) {
    ASSERT_TRUE(account_tar_entry(kLimits, nested, "d" + std::to_string(i) + "/f", 0)) << i;
  }
  EXPECT_EQ(account_tar_entry(kLimits, nested, "d-last/f", 0).error().message(), D);
  // A member larger than max_bytes.
  TarAccounting sized;
  EXPECT_EQ(account_tar_entry(TarLimits{10, 10}, sized, "a", 11).error().message(), D);
  // Path bytes above 16 MiB.
  TarAccounting bytes;
  const std::string long_name(4000, 'p');
  std::expected<void, AppFailure> result;
  // Each name is about 4004 bytes, so the total passes 16 MiB after roughly 4190 names, within the
  // 5000 tries. The loop stops at the first failure.
  for (int i = 0; i < 5000 && result; ++i) result = account_tar_entry(kLimits, bytes, long_name + std::to_string(i), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), C);
  // Without limits nothing but the count.
  TarAccounting free;
  // Without limits, even a size of all ones passes, and only header_count is incremented.
  EXPECT_TRUE(account_tar_entry(std::nullopt, free, "a", ~0ull));
  EXPECT_EQ(free.header_count, 1u);
}

TEST(TarReader, ExtensionTotalUpTo8MiB) {
  // 128 headers of 65536 bytes reach 8388608 exactly; a further byte is C.
  const std::string comment = testing::pax_record("comment", std::string(65536 - 15, 'c'));
  ASSERT_EQ(comment.size(), 65536u);
  std::string archive;
  // 127 global headers plus the one x header make 128 of 65536 bytes, exactly 8388608. The extra
  // uid record in beyond goes past that total.
  for (int i = 0; i < 127; ++i) archive += testing::tar_extension('g', comment);
  // The last x header holds one comment record of the same size.
  const std::string last = archive + testing::tar_extension('x', comment) + file("o") + testing::tar_end();
  EXPECT_EQ(read_all(last).error, "");
  const std::string beyond = archive + testing::tar_extension('x', comment) + testing::tar_extension('x', testing::pax_record("uid", "1")) +
                             file("o") + testing::tar_end();
  EXPECT_EQ(read_all(beyond).error, C);
  // The basic mode applies the same extension total.
  EXPECT_EQ(read_all(beyond, std::nullopt).error, C);
  // A single extension of 65537 bytes fails with C rather than as a malformed record, so its size
  // is judged before its records are parsed.
  EXPECT_EQ(read_all(testing::tar_extension('x', std::string(65537, 'x')) + file("o")).error, C);
}

// A flag cancelled before the first read yields the cancelled message instead of an entry.
TEST(TarReader, CancellationBeforeAHeader) {
  StringInput input(file("a") + testing::tar_end());
  TarHeaderState state;
  uint64_t count = 0;
  CancellationFlag flag;
  flag.cancel();
  auto entry = read_tar_header(input, state, kLimits, count, flag);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message(), "Orvanta: 処理を取り消しました [QV:ERR_CANCELLED]");
}

}  // namespace
}  // namespace orvanta
