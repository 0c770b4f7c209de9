// The engine router: which engine reads an archive.
//
// Every read-side engine entry (inspect, list, test, extract, selective extract, and the listing
// that verifies an extraction) asks here first. The decision rests on two things only: a routing
// name taken from the archive's path and the first 512 bytes of the file. Tar and single streams
// in gzip, LZ4, Brotli and Snappy framing go to the native codecs; twenty older and rarer formats
// go to lsar/unar, but only when both the extension and a signature in the head bytes agree;
// everything else, and whatever cannot be decided, goes to 7zz. The router never fails.
//
// Pure functions, safe from any thread; sniff_engine_kind reads the file once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvanta {

enum class EngineKind : uint8_t {
  kSevenZip = 0,  // 7zz
  kUnar = 1,      // lsar and unar
  kNative = 2,    // the native codecs
};

// "seven_zip", "unar", "native".
std::string_view to_text(EngineKind kind);

// How many head bytes the router reads.
inline constexpr size_t kRouterHeadSize = 512;

// The extension of an archive path's last component: the text after its last '.'; none when the
// component has no dot, its only dot is its first character (".hqx"), it is "..", it is missing
// ("dir/"), or it is not valid UTF-8. Also the format label of the engine runs.
std::optional<std::string> archive_extension(const std::filesystem::path& archive);

// The routing name of an archive path: the native suffix without its leading dots when the native
// format detection recognises the name ("tar.gz", "tgz", "lz4", ...); otherwise the extension of
// the last component (the text after its last '.'). A last component without a dot, whose only dot
// is its first character (".hqx"), equal to "..", or missing ("dir/"), and a name that is not valid
// UTF-8, give the empty name.
std::string routing_name(const std::filesystem::path& archive);

// The pure decision on a routing name (one leading '.' is dropped; ASCII letters compared without
// case) and the first `n` bytes of `head` (n at most head.size()). Native words route to native;
// an extension of the lsar/unar table routes to unar when its signature test passes on the head;
// everything else routes to 7zz.
EngineKind route_engine(std::string_view name, std::span<const uint8_t> head, size_t n);

// route_engine of the archive's routing name and its first 512 bytes. The file is opened
// read-only and non-blocking, must be a regular file, and is read once; any failure counts as
// zero head bytes.
EngineKind sniff_engine_kind(const std::filesystem::path& archive);

// The CRC-16 variants of the signature tests (names of the published CRC catalogue).
uint16_t crc16_xmodem(std::span<const uint8_t> bytes);  // poly 0x1021, init 0, not reflected
uint16_t crc16_kermit(std::span<const uint8_t> bytes);  // reflected 0x8408, init 0
uint16_t crc16_modbus(std::span<const uint8_t> bytes);  // reflected 0xA001, init 0xFFFF

}  // namespace orvanta
