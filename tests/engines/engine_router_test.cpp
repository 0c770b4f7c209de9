/*
 * Checks how an archive is routed to 7zz, unar or the native engine from its name and the first
 * bytes of its content. route_cases pairs file names with contents: some suffixes go native
 * whatever the content, some go to unar only when the head's signature agrees with the name, and
 * the rest go to 7zz. Helpers build heads whose CRC-16 fields are right or deliberately broken,
 * using the three CRC-16 variants the router exposes, which the first test pins to their check
 * values. sniff_engine_kind reads a file's head, route_engine decides from bytes it is given, and
 * routing_name yields the suffix the choice is made on.
 */
#include "engines/engine_router.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Both writers store v in two bytes starting at at, low byte first here and high byte first below;
// there is no bounds check, so at + 1 must lie inside the string.
void put_u16le(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put_u16be(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xFF);
}

// Each variant is run on the nine ASCII digits, so a wrong polynomial, bit order or initial value
// shows as a different number.
TEST(Crc16, CatalogueCheckValues) {
  const std::string check = "123456789";
  EXPECT_EQ(crc16_xmodem(bytes_of(check)), 0x31C3);
  EXPECT_EQ(crc16_kermit(bytes_of(check)), 0x2189);
  EXPECT_EQ(crc16_modbus(bytes_of(check)), 0x4B37);
}

// A 128-byte head: byte 1 holds 4, the length of the name written after it, and the XMODEM CRC of
// bytes 0 to 123 is stored high byte first at 124.
std::string macbinary_header() {
  std::string h(128, '\0');
  h[1] = 4;
  h.replace(2, 4, "file");
  put_u16be(h, 124, crc16_xmodem(bytes_of(h.substr(0, 124))));
  return h;
}

// The size is sectors times 128, held between 128 and 512: 1 sector gives 128 bytes, 8 give 512.
// The sector count goes at 14, low byte first, and if asked a KERMIT CRC, computed while the field
// at 16 is still zero, goes at 16, high byte first.
std::string library_directory(uint16_t sectors, bool with_checksum) {
  std::string h(std::max<size_t>(128, std::min<size_t>(sectors * 128u, 512)), '\0');
  h.replace(1, 11, "           ");
  put_u16le(h, 14, sectors);
  if (with_checksum) put_u16be(h, 16, crc16_kermit(bytes_of(h.substr(0, sectors * 128u))));
  return h;
}

// A head of the given length filled with x, starting with DDA2, with the KERMIT CRC of its first
// 60 bytes stored at 60, low byte first.
std::string disk_doubler_dda2(size_t length) {
  std::string h(length, 'x');
  h.replace(0, 4, "DDA2");
  put_u16le(h, 60, crc16_kermit(bytes_of(h.substr(0, 60))));
  return h;
}

// A 512-byte head: bytes 0xC0 up to 0x15C get a pattern, their MODBUS CRC goes at 0x15C, and a
// MODBUS CRC of everything before 0x15E goes at 0x15E. An invalid head flips one bit inside the
// patterned area after both are stored, so both CRCs stop matching.
std::string nintendo_rom(bool valid) {
  std::string h(512, '\0');
  h.replace(0, 12, "GAMETITLE123");
  h[0x13] = 3;
  for (size_t i = 0xC0; i < 0x15C; ++i) h[i] = static_cast<char>(i * 7);
  put_u16le(h, 0x15C, crc16_modbus(bytes_of(h.substr(0xC0, 156))));
  put_u16le(h, 0x15E, crc16_modbus(bytes_of(h.substr(0, 0x15E))));
  if (!valid) h[0xC5] ^= 1;
  return h;
}

// Thirty-two bytes: an eight-byte signature followed by zeros, used as content that contradicts a
// file's name.
std::string sevenzip_head() { return std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + std::string(24, '\0'); }

struct RouteCase {
  const char* name;  // the file's name; content below
  std::string content;
  EngineKind expected;
};

// Built once, on the first call, and returned by reference on every later call.
const std::vector<RouteCase>& route_cases() {
  const EngineKind k7 = EngineKind::kSevenZip;
  const EngineKind kU = EngineKind::kUnar;
  const EngineKind kN = EngineKind::kNative;
  static const std::vector<RouteCase> cases = {
      // Native suffixes, whatever the content.
      {"data.tar.gz", "not gzip at all", kN},
      {"DATA.TGZ", "", kN},
      {"x.tar.lz4", sevenzip_head(), kN},
      {"x.br", "", kN},
      {"x.sz", "", kN},
      {".tar.lz4", "", kN},  // a single LZ4 stream by the suffix ".lz4"
      {"x.gz", "\x1f\x8b", k7},
      {"x.tar", "", k7},
      {"x.tar.bz2", "BZh9", k7},
      {".tgz", "", k7},
      {"tgz", "", k7},
      // The lsar/unar table: extension and signature must agree.
      {"old.ZOO", "ZOO 2.10 Archive\x1a", kU},
      {"old.7z", "ZOO 2.10 Archive\x1a", k7},
      {"old.zoo", sevenzip_head(), k7},  // the name lies about the content
      {"x.zip", "ZOO 2.10 Archive\x1a", k7},
      {"x.arc", "\x1a\x0a", k7},
      {"x.arc", "\x1a\x09", kU},
      {"x.arc", "\x1a", k7},
      {"x.adf", std::string("DOS\0", 4), kU},
      {"x.alz", std::string("ALZ\x01\x0a\x00\x00\x00", 8), kU},
      {"x.alz", std::string("ALZ\x01\x0a\x00\x00\x01", 8), k7},
      {"x.dms", "DMS!", kU},
      {"x.hqx", "(This file must be converted with BinHex 4.0)", kU},
      {"x.hqx", "\n(This file must be converted with BinHex 4.0)", k7},
      {"x.lzx", std::string("LZX\0", 4), kU},
      {"x.pit", "PMa4", kU},
      {"x.pp20", "PP20\x09\x0a\x0c\x21", k7},
      {"x.pp20", "PP20\x09\x0a\x0c\x20", kU},
      {"x.sitx", "StuffIt!", k7},
      {"x.sitx", "StuffIt!ab", kU},
      {"x.sitx", "StuffIt?ab", kU},
      {"x.warc", "WARC/1.0\r\nWARC-Type: warcinfo", kU},
      {"x.warc", "WARC/1.0\n", k7},
      {"x.as", std::string("\x00\x05\x16\x07\x00\x00\x02\x00", 8), kU},
      {"x.as", std::string("\x07\x16\x05\x00\x00\x02\x00\x00", 8), kU},
      {"x.as", std::string("\x00\x05\x16\x07\x00\x00\x03\x00", 8), k7},
      {"x.sq", std::string("\x76\xFF\x00\x00name.txt\x00", 13), kU},
      {"x.sq", std::string("\x76\xFF\x00\x00name\x09txt\x00", 13), k7},
      {"x.sq", std::string("\x76\xFF\x00\x00name.txt", 12), k7},  // no zero byte after the name
      {"x.bin", macbinary_header(), kU},
      {"x.sit", macbinary_header(), kU},
      {"x.cpt", macbinary_header().replace(74, 1, "\x01"), k7},
      {"x.lbr", library_directory(8, false), kU},  // 1024 bytes exceed the head: no checksum
      {"x.lbr", library_directory(1, true), kU},
      {"x.lbr", library_directory(1, false), kU},  // stored checksum 0
      {"x.lbr", library_directory(1, true).replace(20, 1, "\x05"), k7},
      {"x.dd", disk_doubler_dda2(70), kU},
      {"x.dd", std::string("DDAR") + std::string(66, 'x'), k7},  // that form needs 78 bytes
      {"x.dd", disk_doubler_dda2(61), k7},
      {"x.nds", nintendo_rom(true), kU},
      {"x.nds", nintendo_rom(false), k7},
      {"x.abcdefghijklmnop", "", k7},
      {"x.zoo", "", k7},
      {"x.zip", "PK\x03\x04", k7},
      {"noextension", "ZOO 2.10 Archive", k7},
      {".hqx", "(This file must be converted with BinHex 4.0)", k7},
      {"..hqx", "(This file must be converted with BinHex 4.0)", kU},
  };
  return cases;
}

// Each case is written, sniffed and removed before the next, so cases sharing a name, such as the
// several x.arc ones, never see each other's content.
TEST(EngineRouter, ChoosesByNameAndHeadBytes) {
  TempDir dir;
  for (const RouteCase& c : route_cases()) {
    const fs::path file = dir / c.name;
    write_file(file, c.content);
    EXPECT_EQ(sniff_engine_kind(file), c.expected)
        << c.name << " with " << c.content.size() << " bytes";
    fs::remove(file);
  }
}

TEST(EngineRouter, OnlyTheFirst512BytesCount) {
  TempDir dir;
  // A library directory of one sector whose checksum is right only over the whole sector.
  std::string lbr = library_directory(1, true);
  // The 4096 appended bytes lie past the first 512 and so cannot spoil the checksum over the
  // sector.
  write_file(dir / "x.lbr", lbr + std::string(4096, 'z'));
  EXPECT_EQ(sniff_engine_kind(dir / "x.lbr"), EngineKind::kUnar);
  // The pure decision looks at the first n bytes only.
  const std::string zoo = "ZOO 2.10 Archive";
  EXPECT_EQ(route_engine("zoo", bytes_of(zoo), 15), EngineKind::kSevenZip);
  EXPECT_EQ(route_engine(".zoo", bytes_of(zoo), 16), EngineKind::kUnar);
  EXPECT_EQ(route_engine("..zoo", bytes_of(zoo), 16), EngineKind::kSevenZip);
  // Native routing needs no bytes: an empty span with a count of 0 still gives native, whatever
  // the case of the suffix.
  EXPECT_EQ(route_engine(".TAR.GZ", {}, 0), EngineKind::kNative);
}

TEST(EngineRouter, UnreadableAndNonRegularFilesGetNoHeadBytes) {
  TempDir dir;
  // A missing file yields no head bytes, so even a suffix that goes to unar with the right
  // signature falls to 7zz.
  EXPECT_EQ(sniff_engine_kind(dir / "missing.adf"), EngineKind::kSevenZip);
  // A FIFO swapped in for an archive must not hang the router.
  const fs::path fifo = dir / "x.zoo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With no head bytes a zoo name goes to 7zz, just as x.zoo with empty content does in
  // route_cases.
  EXPECT_EQ(sniff_engine_kind(fifo), EngineKind::kSevenZip);
  // A folder named like an archive.
  fs::create_directory(dir / "d.adf");
  // A folder yields no head bytes either, so its archive-like name alone does not reach unar.
  EXPECT_EQ(sniff_engine_kind(dir / "d.adf"), EngineKind::kSevenZip);
  // A locked file (root reads it anyway, so only check that nothing breaks).
  write_file(dir / "locked.adf", std::string("DOS\0", 4));
  fs::permissions(dir / "locked.adf", fs::perms::none);
  const EngineKind locked = sniff_engine_kind(dir / "locked.adf");
  EXPECT_TRUE(locked == EngineKind::kSevenZip || (::geteuid() == 0 && locked == EngineKind::kUnar));
  // A link to an archive is followed, as for any input path.
  write_file(dir / "real.dms", "DMS!");
  fs::create_symlink(dir / "real.dms", dir / "link.dms");
  EXPECT_EQ(sniff_engine_kind(dir / "link.dms"), EngineKind::kUnar);
}

TEST(EngineRouter, RoutingNames) {
  // A native compound suffix comes back lowercase, as tar.gz or tar.lz4, while a plain one such as
  // ZIP keeps its case; tar is not joined to bz2, nor to br when nothing stands before .tar.
  EXPECT_EQ(routing_name("/a/b/data.TAR.GZ"), "tar.gz");
  EXPECT_EQ(routing_name("x.tar.lz4"), "tar.lz4");
  EXPECT_EQ(routing_name("/a/.tar.br"), "br");
  EXPECT_EQ(routing_name("/a/b.ZIP"), "ZIP");
  EXPECT_EQ(routing_name("/a/b.tar.bz2"), "bz2");
  // Nothing before the dot, nothing after it, a dot-dot name, a folder path, no dot at all, or a
  // byte that is not valid UTF-8 each give an empty routing name.
  EXPECT_EQ(routing_name("/a/.hqx"), "");
  EXPECT_EQ(routing_name("/a/x."), "");
  EXPECT_EQ(routing_name("/a/.."), "");
  EXPECT_EQ(routing_name("/a/dir/"), "");
  EXPECT_EQ(routing_name("/a/noext"), "");
  EXPECT_EQ(routing_name("/a/b\xff.zoo"), "");
  EXPECT_EQ(to_text(EngineKind::kSevenZip), "seven_zip");
  EXPECT_EQ(to_text(EngineKind::kUnar), "unar");
  EXPECT_EQ(to_text(EngineKind::kNative), "native");
}

}  // namespace
}  // namespace orvanta
