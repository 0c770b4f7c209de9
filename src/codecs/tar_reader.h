// The tar header reader: one member at a time from a byte stream.
//
// It reads and verifies the 512-byte header blocks, follows the extension headers that precede a
// member (GNU long names, PAX records), turns the header into a TarEntry with a safe relative name,
// and accounts every member against the request's limits. The member's data is read by the caller.
//
// Two modes, chosen by whether TarLimits are given. The full mode (tar in gzip) knows ustar, GNU
// and old headers, base-256 numbers, GNU long names and PAX records, applies the limits and the
// strict name rules, and keeps only files and folders. The basic mode (the decompressed payload of
// tar in LZ4, Brotli and Snappy) reads GNU long names and PAX records with the full mode's rules
// and bounds on extension data, and otherwise plain headers: no limits, no times, its own name
// rules, and every other type returned as stored; a link's extension record ('K' or a PAX
// "linkpath") is refused there as the link it belongs to.
//
// A failure carries the code where it is detected and its text without the tag. Single-threaded per
// archive; the state lives in the caller.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/app_failure.h"
#include "engine_common/active_child.h"

namespace orvanta {

// Windows file time (100-nanosecond intervals since 1601-01-01 UTC) of 1970-01-01.
inline constexpr int64_t kUnixEpochFileTime = 116444736000000000;

inline constexpr size_t kTarBlockSize = 512;
inline constexpr size_t kTarDataChunk = 65536;
inline constexpr uint64_t kTarMaxExtensionData = 65536;
inline constexpr uint64_t kTarMaxExtensionTotal = 8388608;
inline constexpr size_t kTarMaxName = 4096;
inline constexpr uint64_t kTarMaxPathBytes = 16777216;
// The limits of the tar-in-gzip runs.
inline constexpr uint64_t kTarGzMaxEntries = 100000;

// The failures of the reader, by the letters the reader's documentation uses.
AppFailure tar_extension_damaged();       // A
AppFailure tar_extension_unsupported();   // B
AppFailure tar_extension_limit();         // C
AppFailure tar_request_limit();           // D
AppFailure tar_truncated();               // E
AppFailure tar_checksum_failed();         // F
AppFailure tar_header_invalid();          // G
AppFailure tar_name_invalid();            // H
AppFailure tar_name_unsafe();             // U
AppFailure tar_name_not_windows_safe();   // W
// A member type other than file or folder (links, devices, FIFOs): the member loops refuse it, and
// the basic mode refuses a link's extension record ('K', a PAX "linkpath") with the same failure.
AppFailure tar_member_unsupported(bool with_limits);

struct TarLimits {
  uint64_t max_bytes = 0;
  uint64_t max_entries = 0;
};

struct TarEntry {
  // The relative path after check_tar_entry_name, components joined with '/'; empty only for a
  // folder naming the extraction root ("./", as `tar -C dir -cf - .` writes first).
  std::string name;
  uint64_t size = 0;
  std::optional<int64_t> mtime;  // file time; in every full-mode entry, never in the basic mode
  char type = '0';               // full mode: '\0', '0' or '5'; basic mode: the stored byte
  // The permission bits of the header's mode field (mode & 07777), when it reads as octal.
  std::optional<uint32_t> mode;

  bool is_folder() const { return type == '5'; }
  bool is_file() const { return type == '\0' || type == '0'; }
};

// Fills the whole buffer or fails (an early end of the stream is a failure).
class TarInput {
 public:
  virtual ~TarInput() = default;
  virtual bool read_exact(std::span<uint8_t> buffer) = 0;
};

enum class MemberMtime : uint8_t { kNotGiven, kGivenEmpty, kValue };

// Kept by the caller for the whole archive.
struct TarHeaderState {
  std::optional<uint64_t> pax_size;
  std::optional<std::string> pax_path;
  std::unordered_set<std::string> member_keys;
  MemberMtime member_mtime_state = MemberMtime::kNotGiven;
  int64_t member_mtime = 0;
  bool pax_pending = false;
  std::optional<std::string> long_name;
  std::optional<int64_t> global_mtime;
  uint64_t extension_total = 0;

  void reset_member();
};

// Kept by the caller for the whole archive: the header counter shared with read_tar_header, the
// distinct paths named or implied, and their byte total.
struct TarAccounting {
  uint64_t header_count = 0;
  std::unordered_set<std::string> paths;
  uint64_t path_bytes = 0;
};

using TarBlock = std::array<uint8_t, kTarBlockSize>;
__extension__ typedef __int128 TarInt128;
__extension__ typedef unsigned __int128 TarUint128;

// The next member, nothing at the end of the archive (a zero block), or a failure. Without limits
// the basic mode is used. The flag is polled at the top of every header and before every chunk of
// extension data.
std::expected<std::optional<TarEntry>, AppFailure> read_tar_header(
    TarInput& input, TarHeaderState& state, const std::optional<TarLimits>& limits,
    uint64_t& header_count, const CancellationFlag& flag);

// One header block with its checksum verified (unsigned sum, checksum bytes as spaces); nothing
// for a block of zeros.
std::expected<std::optional<TarBlock>, AppFailure> read_header_block(TarInput& input);

std::expected<uint64_t, AppFailure> parse_octal_field(std::span<const uint8_t> bytes);
// A 12-byte number: octal text, or (when allowed) base-256 as a 95-bit two's-complement value.
std::expected<TarInt128, AppFailure> parse_tar_number(std::span<const uint8_t> field, bool base256_allowed);
std::expected<std::string, AppFailure> decode_tar_name(std::span<const uint8_t> field);
// Which name rules apply: the basic mode's, or the full mode's, which also bound the length.
enum class TarNameRules : uint8_t { kBasic, kStrict };

// A member name made safe and relative: components joined with '/'; see the reader's rules.
std::expected<std::string, AppFailure> check_tar_entry_name(std::string_view name, bool is_folder,
                                                             TarNameRules rules);
// Counts one member and, with limits, checks its size, the header count and the distinct paths.
std::expected<void, AppFailure> account_tar_entry(const std::optional<TarLimits>& limits,
                                                  TarAccounting& accounting, std::string_view name,
                                                  uint64_t size);

// A file time as seconds and nanoseconds since 1970 (for setting a file's last-write time).
struct UnixTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  friend bool operator==(const UnixTime&, const UnixTime&) = default;
};
UnixTime file_time_to_unix(int64_t file_time);

}  // namespace orvanta
