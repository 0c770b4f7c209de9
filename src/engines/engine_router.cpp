/*
 * Decides which engine reads an archive from a routing name and up to 512 head bytes. route_engine
 * first matches the name against the native words, then against the lsar/unar table, where the
 * matching row's signature test must also accept the head bytes; any other name, or a failed test,
 * goes to 7zz. Each signature test checks n before it reads, and several compare a stored CRC-16
 * against one of the three variants defined here. sniff_engine_kind reads the head, counts a
 * failed read as zero bytes, and routes.
 */
#include "engines/engine_router.h"

#include <algorithm>
#include <vector>

#include "codecs/native_detect.h"
#include "engines/engine_text.h"
#include "platform/utf8.h"
#include "platform/file_head.h"

namespace orvanta {

namespace {

// Compared case-insensitively against the routing name after one leading dot is dropped.
constexpr std::string_view kNativeWords[] = {"br",     "sz",     "tgz",    "lz4",
                                             "tar.br", "tar.sz", "tar.gz", "tar.lz4"};

// A routing name this long or longer matches no row of the table.
constexpr size_t kMaxTableName = 16;

using Head = std::span<const uint8_t>;

// False when fewer than bytes.size() head bytes are available: "DMS!" against n = 3 fails without
// reading.
bool starts_with(Head head, size_t n, std::string_view bytes) {
  if (n < bytes.size()) return false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (head[i] != static_cast<uint8_t>(bytes[i])) return false;
  }
  return true;
}

// Callers must make sure at + 1 is below n.
uint16_t u16le(Head head, size_t at) {
  return static_cast<uint16_t>(head[at] | (head[at + 1] << 8));
}
uint16_t u16be(Head head, size_t at) {
  return static_cast<uint16_t>((head[at] << 8) | head[at + 1]);
}

// The range includes both ends, first and last.
bool all_zero(Head head, size_t first, size_t last) {
  for (size_t i = first; i <= last; ++i) {
    if (head[i] != 0) return false;
  }
  return true;
}

// Needs bytes 0, 74 and 82 and the range 108 to 115 to be zero, a name length of 1 to 63 at byte 1
// with no zero byte inside the name, and a CRC-16/XMODEM over the first 124 bytes equal to the
// big-endian value at 124.
bool macbinary(Head head, size_t n) {
  if (n < 128) return false;
  if (head[0] != 0 || head[74] != 0 || head[82] != 0 || !all_zero(head, 108, 115)) return false;
  const size_t name_length = head[1];
  if (name_length < 1 || name_length > 63) return false;
  for (size_t i = 2; i < 2 + name_length; ++i) {
    if (head[i] == 0) return false;
  }
  return crc16_xmodem(head.subspan(0, 124)) == u16be(head, 124);
}

// Byte 0 must be zero, bytes 1 to 11 spaces, 12, 13 and 26 to 31 zero, and the little-endian
// sector count at 14 nonzero.
bool library_directory(Head head, size_t n) {
  if (n < 128 || head[0] != 0) return false;
  for (size_t i = 1; i <= 11; ++i) {
    if (head[i] != ' ') return false;
  }
  if (head[12] != 0 || head[13] != 0 || !all_zero(head, 26, 31)) return false;
  const size_t sectors = u16le(head, 14);
  if (sectors == 0) return false;
  // Example: 3 sectors make 384 bytes, which fit in a 512-byte head, so the CRC is checked; 5
  // sectors make 640, more than the head, and are accepted unchecked.
  const size_t length = sectors * 128;
  if (length > n) return true;  // the head does not hold the whole directory
  // A stored value of zero means there is no CRC to compare.
  if (u16le(head, 16) == 0) return true;
  // The CRC covers the directory with its own stored field set to zero, so it is computed over a
  // copy rather than over the head itself.
  std::vector<uint8_t> copy(head.begin(), head.begin() + static_cast<ptrdiff_t>(length));
  copy[16] = 0;
  copy[17] = 0;
  return u16be(head, 16) == crc16_kermit(copy);
}

bool disk_doubler(Head head, size_t n) {
  // Three header forms, each with its CRC-16/KERMIT at a fixed place; only the first form also
  // accepts a stored zero.
  if (n >= 84 && starts_with(head, n, "\xAB\xCD\x00\x54")) {
    const uint16_t stored = u16le(head, 82);
    return stored == 0 || stored == crc16_kermit(head.subspan(0, 82));
  }
  if (n >= 78 && starts_with(head, n, "DDAR")) {
    return crc16_kermit(head.subspan(0, 76)) == u16le(head, 76);
  }
  if (n >= 62 && starts_with(head, n, "DDA2")) {
    return crc16_kermit(head.subspan(0, 60)) == u16le(head, 60);
  }
  return false;
}

bool nintendo_rom(Head head, size_t n) {
  // All 512 bytes are required; the two CRC-16/MODBUS ranges each end exactly where their stored
  // value begins, at 0x15C and at 0x15E.
  if (n < 512) return false;
  if (head[0x12] != 0 || head[0x13] > 7 || !all_zero(head, 0x15, 0x1D)) return false;
  return crc16_modbus(head.subspan(0xC0, 156)) == u16le(head, 0x15C) &&
         crc16_modbus(head.subspan(0, 0x15E)) == u16le(head, 0x15E);
}

bool apple_single(Head head, size_t n) {
  if (n < 8) return false;
  const std::string_view magics[] = {{"\x00\x05\x16\x00", 4}, {"\x00\x05\x16\x07", 4},
                                     {"\x00\x16\x05\x00", 4}, {"\x07\x16\x05\x00", 4}};
  const std::string_view versions[] = {{"\x00\x02\x00\x00", 4}, {"\x00\x00\x02\x00", 4}};
  // Any of the four magics at byte 0, together with either version at byte 4; n - 4 cannot
  // underflow since n is at least 8.
  const bool magic = std::ranges::any_of(magics, [&](auto m) { return starts_with(head, n, m); });
  const bool version = std::ranges::any_of(versions, [&](auto v) {
    return starts_with(head.subspan(4), n - 4, v);
  });
  return magic && version;
}

bool squeezed(Head head, size_t n) {
  // From byte 4 onward the name must reach a zero terminator before any byte up to 0x1F; example:
  // bytes 0x76 0xFF x x 'A' 'B' 0 pass.
  if (n < 6 || head[0] != 0x76 || head[1] != 0xFF || head[4] == 0) return false;
  for (size_t i = 4; i < n; ++i) {
    if (head[i] == 0) return true;
    if (head[i] <= 0x1F) return false;
  }
  return false;  // no zero byte after the name
}

bool power_packer(Head head, size_t n) {
  if (n < 8 || !starts_with(head, n, "PP20")) return false;
  // Each of the four bytes after the tag must lie between 1 and 32.
  return std::all_of(head.begin() + 4, head.begin() + 8, [](uint8_t b) { return b >= 1 && b <= 32; });
}

// One table row: an extension, and the test run on the head bytes and the clamped n when a routing
// name equals that extension.
struct Signature {
  std::string_view extension;
  bool (*test)(Head head, size_t n);
};

// The lsar/unar table, in its order.
constexpr Signature kUnarTable[] = {
    {"adf", [](Head h, size_t n) { return starts_with(h, n, {"DOS\0", 4}); }},
    {"alz", [](Head h, size_t n) { return n >= 8 && starts_with(h, n, "ALZ\x01") && h[7] == 0; }},
    {"arc", [](Head h, size_t n) { return n >= 2 && h[0] == 0x1A && h[1] >= 1 && h[1] <= 9; }},
    {"cpt", macbinary},
    {"dms", [](Head h, size_t n) { return starts_with(h, n, "DMS!"); }},
    {"hqx",
     [](Head h, size_t n) {
       return starts_with(h, n, "(This file must be converted with BinHex");
     }},
    {"lbr", library_directory},
    {"lzx", [](Head h, size_t n) { return starts_with(h, n, {"LZX\0", 4}); }},
    {"pit", [](Head h, size_t n) { return starts_with(h, n, "PMa4"); }},
    {"sea", macbinary},
    {"sit", macbinary},
    {"zoo", [](Head h, size_t n) { return starts_with(h, n, "ZOO 2.10 Archive"); }},
    {"bin", macbinary},
    {"as", apple_single},
    {"dd", disk_doubler},
    {"nds", nintendo_rom},
    {"warc", [](Head h, size_t n) { return starts_with(h, n, "WARC/1.0\r\n"); }},
    {"sq", squeezed},
    {"pp20", power_packer},
    {"sitx",
     [](Head h, size_t n) {
       return n >= 10 && (starts_with(h, n, "StuffIt!") || starts_with(h, n, "StuffIt?"));
     }},
};

// Reflected form: each byte is XORed into the low bits, then the register is shifted right eight
// times, with the polynomial XORed in whenever a 1 bit drops out; there is no final XOR.
uint16_t crc16_reflected(std::span<const uint8_t> bytes, uint16_t poly, uint16_t crc) {
  for (const uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ poly) : crc >> 1;
  }
  return crc;
}

}  // namespace

std::string_view to_text(EngineKind kind) {
  switch (kind) {
    case EngineKind::kSevenZip: return "seven_zip";
    case EngineKind::kUnar: return "unar";
    case EngineKind::kNative: return "native";
  }
  // Reached only for a value outside the three enumerators.
  return "seven_zip";
}

uint16_t crc16_xmodem(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  for (const uint8_t b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      // Most-significant-bit-first form: each byte enters the high bits, and the polynomial 0x1021
      // is applied whenever the top bit shifts out.
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

uint16_t crc16_kermit(std::span<const uint8_t> bytes) { return crc16_reflected(bytes, 0x8408, 0); }

uint16_t crc16_modbus(std::span<const uint8_t> bytes) {
  return crc16_reflected(bytes, 0xA001, 0xFFFF);
}

std::string routing_name(const std::filesystem::path& archive) {
  if (const auto native = detect_native_format(archive)) {
    std::string_view suffix = native->suffix;
    while (suffix.starts_with('.')) suffix.remove_prefix(1);
    return std::string(suffix);
  }
  return archive_extension(archive).value_or(std::string());
}

std::optional<std::string> archive_extension(const std::filesystem::path& archive) {
  if (!archive.has_filename()) return std::nullopt;
  const std::string leaf = archive.filename().string();
  // ".." is refused before the dot search, which would otherwise find its second dot and yield an
  // empty extension.
  if (leaf == ".." || !platform::is_valid_utf8(leaf)) return std::nullopt;
  const size_t dot = leaf.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;  // no dot, or only a leading one
  // Example: "a.tar.gz" gives "gz", since only the last dot counts.
  return leaf.substr(dot + 1);
}

EngineKind route_engine(std::string_view name, std::span<const uint8_t> head, size_t n) {
  // Keeps every signature test within the span, whatever count the caller passes.
  n = std::min(n, head.size());
  if (name.starts_with('.')) name.remove_prefix(1);
  for (const std::string_view word : kNativeWords) {
    if (equals_ascii_folded(name, word)) return EngineKind::kNative;
  }
  // The native words are still checked first, so a long name skips only the table scan.
  if (name.size() >= kMaxTableName) return EngineKind::kSevenZip;
  for (const Signature& row : kUnarTable) {
    if (equals_ascii_folded(name, row.extension)) {
      // The first row with an equal extension settles the result; a failed signature goes to 7zz
      // and no later row is tried.
      return row.test(head, n) ? EngineKind::kUnar : EngineKind::kSevenZip;
    }
  }
  return EngineKind::kSevenZip;
}

EngineKind sniff_engine_kind(const std::filesystem::path& archive) {
  const std::string name = routing_name(archive);
  // Zeroed so that unread bytes hold zeros; a failed read gives n = 0, and every signature test
  // then fails.
  std::array<uint8_t, kRouterHeadSize> head{};
  const size_t n = platform::read_file_head(archive.string(), head).value_or(0);
  return route_engine(name, head, n);
}

}  // namespace orvanta
