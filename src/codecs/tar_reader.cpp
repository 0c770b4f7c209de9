/*
 * Turns tar header blocks read from a TarInput into TarEntry values. read_tar_header loops over
 * blocks, folds GNU long-name ('L') and PAX ('x', 'g') extension headers into a TarHeaderState,
 * and stops at the first member header. From that header it builds the checked name, size,
 * modification time, type and mode, then clears the per-member part of the state. The global mtime
 * and the running total of extension bytes stay in the state for the rest of the archive. Without
 * limits it goes through read_basic_header, which takes any member type and sets no time. Every
 * failure is an AppFailure made by the constructors here, coded as damage, unsupported, over a
 * limit or an unsafe name.
 */
#include "codecs/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "codecs/native_messages.h"
#include "core/app_error.h"
#include "platform/utf8.h"
#include "safefs/entry_names.h"

namespace orvanta {

namespace {

using Code = AppErrorCode;

// What classify_entry_name is asked: a member name never ends with a separator.
constexpr bool kNoTrailingSeparator = false;

// A view over the same bytes with no copy, so it is valid only while the span's storage lives.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes up to the first NUL (all of them when there is none).
std::span<const uint8_t> up_to_nul(std::span<const uint8_t> field) {
  // When there is no NUL, find returns end and the whole field is kept; "ab\0c" gives "ab".
  const auto nul = std::ranges::find(field, uint8_t{0});
  return field.first(static_cast<size_t>(nul - field.begin()));
}

bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits as an unsigned 64-bit value; nothing on overflow.
std::optional<uint64_t> parse_decimal_u64(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // The test keeps value * 10 + d at or below the maximum, so it returns nothing before
    // wrapping. Callers check that the text is all digits first, so d is 0..9.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

enum class Magic { kPosix, kGnu, kOld, kOther };

Magic magic_of(const TarBlock& block) {
  // The magic field is at offset 257 of the standard ustar layout: "ustar\0" followed by version
  // "00" is POSIX, and "ustar  \0" is GNU.
  if (std::memcmp(block.data() + 257, "ustar\0" "00", 8) == 0) return Magic::kPosix;
  if (std::memcmp(block.data() + 257, "ustar  \0", 8) == 0) return Magic::kGnu;
  // A header with nothing but zeros from the magic onward is read as the old format, which has
  // neither magic nor prefix.
  if (std::all_of(block.begin() + 257, block.end(), [](uint8_t b) { return b == 0; })) return Magic::kOld;
  return Magic::kOther;
}

// subspan throws when offset lies past the block, so every offset used here is a fixed position
// inside the header.
std::span<const uint8_t> field(const TarBlock& block, size_t offset, size_t width) {
  return std::span<const uint8_t>(block).subspan(offset, width);
}

// Seconds (magnitude) and nanoseconds to a file time.
std::expected<int64_t, AppFailure> seconds_to_file_time(TarUint128 seconds, uint32_t nanos, bool negative) {
  // File times are 64-bit counts of 100 ns ticks, so a magnitude of 2^64 seconds or more cannot
  // fit and is reported as unsupported, not as damaged.
  if (seconds >> 64) return fail(tar_extension_unsupported());
  // seconds is below 2^64 here, so the 128-bit product cannot wrap; nanos are cut to 100 ns ticks,
  // and 1 s with 500 ns gives 10000005.
  const TarUint128 ticks = seconds * 10000000u + nanos / 100;
  if (ticks > static_cast<TarUint128>(std::numeric_limits<int64_t>::max())) {
    return fail(tar_extension_unsupported());
  }
  const int64_t t = static_cast<int64_t>(ticks);
  if (!negative) {
    // A positive time is added to the epoch's file time, with a check that the sum stays within
    // int64.
    if (t > std::numeric_limits<int64_t>::max() - kUnixEpochFileTime) return fail(tar_extension_unsupported());
    return kUnixEpochFileTime + t;
  }
  // A time before the epoch must not reach below file time zero, so the result is never negative.
  if (t > kUnixEpochFileTime) return fail(tar_extension_unsupported());
  return kUnixEpochFileTime - t;
}

// A PAX time: seconds, optionally a point and a fraction, optionally signed.
std::expected<int64_t, AppFailure> parse_pax_time(std::string_view text) {
  bool negative = false;
  // A leading '+' is accepted and dropped, and a '-' marks the value as before the epoch; "-1.5"
  // gives magnitude 1 s and 500000000 ns.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::string_view integer = text;
  std::optional<std::string_view> fraction;
  // Only the first point splits the text, so a second point lands in the fraction and fails the
  // digit check.
  if (const size_t dot = text.find('.'); dot != std::string_view::npos) {
    integer = text.substr(0, dot);
    fraction = text.substr(dot + 1);
  }
  if (integer.empty() || !all_digits(integer)) return fail(tar_extension_damaged());
  if (fraction && (fraction->empty() || !all_digits(*fraction))) return fail(tar_extension_damaged());
  uint32_t nanos = 0;
  if (fraction) {
    // The fraction is padded or cut to nine digits: ".25" gives 250000000 ns.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < fraction->size() ? static_cast<uint32_t>((*fraction)[i] - '0') : 0);
    // Digits past the ninth are accepted only as zeros; any other value would need precision finer
    // than a nanosecond.
    if (fraction->size() > 9 &&
        !std::ranges::all_of(fraction->substr(9), [](char c) { return c == '0'; })) {
      return fail(tar_extension_unsupported());
    }
  }
  // Seconds within the signed 128-bit range (magnitude up to 2^127).
  TarUint128 seconds = 0;
  const TarUint128 limit = static_cast<TarUint128>(1) << 127;
  for (char c : integer) {
    const unsigned d = static_cast<unsigned>(c - '0');
    // This keeps seconds * 10 + d at or below 2^127. A larger magnitude counts as damage, while
    // one from 2^64 to 2^127 is refused later as unsupported.
    if (seconds > (limit - d) / 10) return fail(tar_extension_damaged());
    seconds = seconds * 10 + d;
  }
  return seconds_to_file_time(seconds, nanos, negative);
}

std::expected<void, AppFailure> read_extension_data(TarInput& input, uint64_t size, std::string& data,
                                                    const CancellationFlag& flag) {
  // read_extension has already bounded size by kTarMaxExtensionData, so the cast and the
  // allocation stay small.
  data.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < data.size()) {
    if (flag.is_cancelled()) return fail(native_cancelled());
    const size_t n = std::min(kTarDataChunk, data.size() - done);
    if (!input.read_exact({reinterpret_cast<uint8_t*>(data.data()) + done, n})) return fail(tar_truncated());
    done += n;
  }
  // The outer modulo makes the padding zero when size is already a multiple of the block size. The
  // padding bytes are read and thrown away so that the next read starts on a header.
  const size_t padding = (kTarBlockSize - size % kTarBlockSize) % kTarBlockSize;
  if (padding > 0) {
    TarBlock scratch{};
    if (!input.read_exact(std::span(scratch).first(padding))) return fail(tar_truncated());
  }
  return {};
}

std::expected<void, AppFailure> parse_long_name(std::string_view data, TarHeaderState& state) {
  // A second 'L' header for the same member is damage, because reset_member clears long_name only
  // once a member is returned.
  if (state.long_name) return fail(tar_extension_damaged());
  const size_t nul = data.find('\0');
  if (data.empty() || nul == std::string_view::npos) return fail(tar_extension_damaged());
  // Only NULs may follow the first NUL, so "a\0\0" is accepted and "a\0b" is refused.
  if (data.find_first_not_of('\0', nul) != std::string_view::npos) return fail(tar_extension_damaged());
  const std::string_view name = data.substr(0, nul);
  if (!platform::is_valid_utf8(name)) return fail(tar_extension_unsupported());
  if (name.empty() || name.size() > kTarMaxName) return fail(tar_extension_limit());
  state.long_name = std::string(name);
  return {};
}

// Which road reads the tar: the full mode (tar in gzip) or the basic mode (tar in LZ4, Brotli and
// Snappy). Both read the extension headers alike; they differ in what a link's record means.
enum class ReaderMode { kFull, kBasic };

// One PAX record applied to the state.
std::expected<void, AppFailure> apply_pax_record(const std::string& key, std::string_view value, bool global,
                                                 ReaderMode mode, TarHeaderState& state) {
  // path and size describe a single member, so a global header carrying either one is damage.
  if (key == "path" || key == "size") {
    if (global) return fail(tar_extension_damaged());
    if (key == "path") {
      if (value.size() > kTarMaxName) return fail(tar_extension_limit());
      // An empty path record withdraws the name, so the 'L' name or the header's own name applies
      // again.
      state.pax_path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (value.empty()) {
      state.pax_size.reset();
    } else {
      if (!all_digits(value)) return fail(tar_extension_damaged());
      const std::optional<uint64_t> size = parse_decimal_u64(value);
      // The text is all digits at this point, so the only failure left is overflow, which counts
      // as a request over the limit.
      if (!size) return fail(tar_request_limit());
      state.pax_size = *size;
    }
  } else if (key == "mtime") {
    if (value.empty()) {
      if (global) {
        state.global_mtime.reset();
      } else {
        // kGivenEmpty makes member_header_mtime use the header's own time and skip the global one.
        state.member_mtime_state = MemberMtime::kGivenEmpty;
      }
    } else {
      auto time = parse_pax_time(value);
      if (!time) return fail(time.error());
      if (global) {
        state.global_mtime = *time;
      } else {
        state.member_mtime_state = MemberMtime::kValue;
        state.member_mtime = *time;
      }
    }
  } else if (key == "atime" || key == "ctime") {
    // atime and ctime are checked the same way as mtime, then dropped.
    if (!value.empty()) {
      if (auto time = parse_pax_time(value); !time) return fail(time.error());
    }
  } else if (key == "uid" || key == "gid") {
    // An empty value passes, because all_of over no characters is true.
    if (!all_digits(value)) return fail(tar_extension_damaged());
  } else if (key == "uname" || key == "gname" || key == "comment") {
    // Carried by many writers; not used.
  } else if (key == "hdrcharset") {
    // Only an empty value or one of the two UTF-8 names is accepted.
    if (!value.empty() && value != "ISO-IR 10646 2000 UTF-8" && value != "UTF-8") {
      return fail(tar_extension_damaged());
    }
  } else if (key == "linkpath" && mode == ReaderMode::kBasic) {
    // A link's target: the basic mode refuses the link here as it refuses every link.
    return fail(tar_member_unsupported(false));
  } else {
    // Every key not named above is refused, including linkpath in the full mode.
    return fail(tar_extension_damaged());
  }
  return {};
}

std::expected<void, AppFailure> parse_pax_records(std::string_view data, bool global, ReaderMode mode,
                                                  TarHeaderState& state) {
  std::unordered_set<std::string> header_keys;
  size_t p = 0;
  const size_t n = data.size();
  // Each record is "<length> key=value\n", and the length counts the whole record including its
  // own digits: "11 size=42\n" is 11 bytes.
  while (p < n) {
    const size_t space = data.find(' ', p);
    if (space == std::string_view::npos) return fail(tar_extension_damaged());
    const std::string_view digits = data.substr(p, space - p);
    if (digits.empty() || !all_digits(digits)) return fail(tar_extension_damaged());
    const std::optional<uint64_t> length = parse_decimal_u64(digits);
    if (!length) return fail(tar_extension_damaged());
    // Five bytes is the shortest record that can hold a digit, a space, a one-letter key, '=' and
    // the newline. A length running past the data is damage.
    if (*length < 5 || *length > n - p) return fail(tar_extension_damaged());
    const size_t end = p + static_cast<size_t>(*length);
    // end must lie past the space, so the record's newline cannot be the separator itself.
    if (end <= p + digits.size() + 1) return fail(tar_extension_damaged());
    if (data[end - 1] != '\n') return fail(tar_extension_damaged());
    // The text runs from after the space up to but not including the newline.
    const std::string_view text = data.substr(space + 1, end - 1 - (space + 1));
    if (!platform::is_valid_utf8(text)) return fail(tar_extension_unsupported());
    if (text.find('\0') != std::string_view::npos) return fail(tar_extension_damaged());
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) return fail(tar_extension_damaged());
    const std::string key(text.substr(0, equals));
    // The same key twice in one header is damage.
    if (!header_keys.insert(key).second) return fail(tar_extension_damaged());
    // member_keys collects keys across every 'x' header for the same member, so a key repeated in
    // two of them is refused too. reset_member clears the set.
    if (!global && !state.member_keys.insert(key).second) return fail(tar_extension_damaged());
    if (auto applied = apply_pax_record(key, text.substr(equals + 1), global, mode, state); !applied) {
      return fail(applied.error());
    }
    p = end;
  }
  return {};
}

bool is_extension_type(char type) { return type == 'L' || type == 'x' || type == 'g'; }

// One extension header ('L', 'x' or 'g') of `size` bytes: bounded, read and parsed into the state.
// Both modes share it, with the same bounds on the data.
std::expected<void, AppFailure> read_extension(TarInput& input, char type, uint64_t size, ReaderMode mode,
                                               TarHeaderState& state, const CancellationFlag& flag) {
  // extension_total grows over the whole archive, because reset_member leaves it alone. The check
  // before adding keeps the sum from wrapping.
  if (state.extension_total > std::numeric_limits<uint64_t>::max() - size) return fail(tar_extension_limit());
  state.extension_total += size;
  // Each header is bounded by kTarMaxExtensionData and all of them together by
  // kTarMaxExtensionTotal.
  if (size > kTarMaxExtensionData || state.extension_total > kTarMaxExtensionTotal) {
    return fail(tar_extension_limit());
  }
  std::string data;
  if (auto read = read_extension_data(input, size, data, flag); !read) return fail(read.error());
  if (type == 'L') return parse_long_name(data, state);
  if (auto parsed = parse_pax_records(data, type == 'g', mode, state); !parsed) return fail(parsed.error());
  // Only an 'x' header waits for a member; a 'g' header applies to all later members, so a zero
  // block after it is not damage.
  if (type == 'x') state.pax_pending = true;
  return {};
}

// The name the extension headers gave the next member: the pax path, the long name (both given
// must agree); nothing when neither was given.
std::expected<std::optional<std::string>, AppFailure> extension_name(const TarHeaderState& state) {
  // When a PAX path and a GNU long name are both given they must be the same text; otherwise the
  // PAX path wins.
  if (state.pax_path && state.long_name && *state.pax_path != *state.long_name) {
    return fail(tar_extension_damaged());
  }
  if (state.pax_path) return state.pax_path;
  return state.long_name;
}

// The member's name: the one its extension headers gave, else the header's own name, behind the
// prefix field when `with_prefix`.
std::expected<std::string, AppFailure> member_header_name(const TarBlock& b, bool with_prefix,
                                                          const TarHeaderState& state) {
  auto given = extension_name(state);
  if (!given) return fail(given.error());
  if (*given) return std::move(**given);
  auto name = decode_tar_name(field(b, 0, 100));
  if (!name) return fail(name.error());
  if (with_prefix) {
    auto prefix = decode_tar_name(field(b, 345, 155));
    if (!prefix) return fail(prefix.error());
    // The prefix and the name are joined with one slash; an empty prefix leaves the name as it is.
    if (!prefix->empty()) return *prefix + "/" + *name;
  }
  return std::move(*name);
}

std::optional<uint32_t> parse_mode(const TarBlock& block) {
  auto mode = parse_octal_field(field(block, 100, 8));
  if (!mode) return std::nullopt;
  // The mask keeps the permission bits together with setuid, setgid and sticky.
  return static_cast<uint32_t>(*mode & 07777);
}

// The next header block, after a look at the cancellation flag; nothing at the end of the archive.
// A zero block while an extension header waits for its member is damage.
std::expected<std::optional<TarBlock>, AppFailure> next_header_block(TarInput& input,
                                                                     const TarHeaderState& state,
                                                                     const CancellationFlag& flag) {
  if (flag.is_cancelled()) return fail(native_cancelled());
  auto block = read_header_block(input);
  // A zero block ends the archive, but not while an 'x' or 'L' header is still waiting for its
  // member.
  if (block && !*block && (state.pax_pending || state.long_name)) {
    return fail(tar_extension_damaged());
  }
  return block;
}

// The basic mode: plain headers with the prefix field whatever the magic, octal sizes, every type
// as stored, no limits and no times; GNU long names and PAX records are read as in the full mode.
// A 'K' long link belongs to a link, which this mode refuses.
std::expected<std::optional<TarEntry>, AppFailure> read_basic_header(TarInput& input, TarHeaderState& state,
                                                                     const CancellationFlag& flag) {
  while (true) {
    auto block = next_header_block(input, state, flag);
    if (!block) return fail(block.error());
    if (!*block) return std::optional<TarEntry>{};
    const TarBlock& b = **block;
    // The basic mode reads only octal sizes, so a base-256 size fails here as an invalid header.
    auto size = parse_octal_field(field(b, 124, 12));
    if (!size) return fail(size.error());
    const char type = static_cast<char>(b[156]);
    // 'K' names a link target, and links are refused in this mode.
    if (type == 'K') return fail(tar_member_unsupported(false));
    if (is_extension_type(type)) {
      if (auto read = read_extension(input, type, *size, ReaderMode::kBasic, state, flag); !read) {
        return fail(read.error());
      }
      continue;
    }
    auto name = member_header_name(b, true, state);
    if (!name) return fail(name.error());
    // Type '5' is a folder; only a folder may have a name that reduces to the extraction root.
    auto checked = check_tar_entry_name(*name, type == '5', TarNameRules::kBasic);
    if (!checked) return fail(checked.error());
    // A PAX size overrides the header's size for this member only.
    const uint64_t member_size = state.pax_size.value_or(*size);
    // The pending extension data has to be read into the entry before this clears it.
    state.reset_member();
    return std::optional<TarEntry>(TarEntry{std::move(*checked), member_size, std::nullopt, type, parse_mode(b)});
  }
}

}  // namespace

// Each constructor pairs an AppErrorCode with a fixed message; most damage cases share
// ERR_ARCHIVE_DAMAGED.
AppFailure tar_extension_damaged() { return {Code::ERR_ARCHIVE_DAMAGED, "Orvanta: TAR の拡張情報が正しくありません"}; }
AppFailure tar_extension_unsupported() {
  return {Code::ERR_ARCHIVE_ENTRY_UNSUPPORTED, "Orvanta: この TAR の拡張情報には対応していません"};
}
AppFailure tar_extension_limit() {
  return {Code::ERR_ARCHIVE_LIMIT_EXCEEDED, "Orvanta: TAR の拡張情報が安全な処理上限を超えています"};
}
AppFailure tar_request_limit() { return request_limit_exceeded(); }
AppFailure tar_truncated() { return {Code::ERR_ARCHIVE_DAMAGED, "Orvanta: tar データが途中で終わっています"}; }
AppFailure tar_checksum_failed() { return {Code::ERR_ARCHIVE_DAMAGED, "Orvanta: tar ヘッダーの検査に失敗しました"}; }
AppFailure tar_header_invalid() { return {Code::ERR_ARCHIVE_DAMAGED, "Orvanta: tar ヘッダーが正しくありません"}; }
AppFailure tar_name_invalid() { return {Code::ERR_ARCHIVE_DAMAGED, "Orvanta: tar の項目名が正しくありません"}; }
AppFailure tar_name_unsafe() { return {Code::ERR_DEST_UNSAFE, "Orvanta: tar に安全でない項目名があります"}; }
AppFailure tar_name_not_windows_safe() {
  return {Code::ERR_DEST_UNSAFE, "Orvanta: Windows で安全に扱えない TAR 項目名があります"};
}
// with_limits selects the code, so the same refusal is reported as an unsupported entry in the
// full mode and as an unsupported format in the basic mode.
AppFailure tar_member_unsupported(bool with_limits) {
  return {with_limits ? Code::ERR_ARCHIVE_ENTRY_UNSUPPORTED : Code::ERR_UNSUPPORTED_FORMAT,
          "Orvanta: tar に対応していない項目があります"};
}

// Clears the state of one member only; global_mtime and extension_total carry on to later members.
void TarHeaderState::reset_member() {
  pax_size.reset();
  pax_path.reset();
  member_keys.clear();
  member_mtime_state = MemberMtime::kNotGiven;
  member_mtime = 0;
  pax_pending = false;
  long_name.reset();
}

std::expected<std::optional<TarBlock>, AppFailure> read_header_block(TarInput& input) {
  TarBlock block{};
  if (!input.read_exact(block)) return fail(tar_truncated());
  // A block of zeros ends the archive and is returned as nothing, without checking its checksum.
  if (std::ranges::all_of(block, [](uint8_t b) { return b == 0; })) return std::optional<TarBlock>{};
  auto stored = parse_octal_field(field(block, 148, 8));
  if (!stored) return fail(stored.error());
  uint64_t sum = 0;
  // The checksum counts its own eight bytes as spaces, which adds 8 * 0x20 = 256 to the sum of
  // every other byte.
  for (size_t i = 0; i < block.size(); ++i) sum += (i >= 148 && i < 156) ? 0x20 : block[i];
  if (sum != *stored) return fail(tar_checksum_failed());
  return std::optional<TarBlock>(block);
}

std::expected<uint64_t, AppFailure> parse_octal_field(std::span<const uint8_t> bytes) {
  std::string_view text = as_text(bytes);
  if (!platform::is_valid_utf8(text)) return fail(tar_header_invalid());
  const auto trimmed = [](char c) { return c == '\0' || c == ' '; };
  while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
  // NULs and spaces are trimmed from both ends, and a field left empty reads as 0; "0000644\0"
  // gives 420.
  if (text.empty()) return 0;
  if (text == "+" || text == "-") return fail(tar_header_invalid());
  if (text.front() == '+') text.remove_prefix(1);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return fail(tar_header_invalid());
    // Shifting a value above max >> 3 would drop high bits, so such a field is invalid rather than
    // wrapped.
    if (value > (std::numeric_limits<uint64_t>::max() >> 3)) return fail(tar_header_invalid());
    value = (value << 3) | static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::expected<TarInt128, AppFailure> parse_tar_number(std::span<const uint8_t> field12, bool base256_allowed) {
  // When the top bit of the first byte is clear the field is octal text. When it is set the field
  // is base-256, which callers allow only under GNU magic.
  if ((field12[0] & 0x80) == 0) {
    auto value = parse_octal_field(field12);
    if (!value) return fail(value.error());
    return static_cast<TarInt128>(*value);
  }
  if (!base256_allowed) return fail(tar_extension_unsupported());
  // The low seven bits of the first byte and the next eleven bytes make a 95-bit value.
  TarUint128 value = field12[0] & 0x7f;
  for (size_t i = 1; i < 12; ++i) value = (value << 8) | field12[i];
  // 95 bits, bit 94 (bit 6 of the first byte) the sign.
  if (field12[0] & 0x40) return static_cast<TarInt128>(value) - (static_cast<TarInt128>(1) << 95);
  return static_cast<TarInt128>(value);
}

std::expected<std::string, AppFailure> decode_tar_name(std::span<const uint8_t> name_field) {
  // The name ends at the first NUL or at the end of the field, and it must be valid UTF-8.
  const std::string_view text = as_text(up_to_nul(name_field));
  if (!platform::is_valid_utf8(text)) return fail(tar_name_invalid());
  return std::string(text);
}

std::expected<std::string, AppFailure> check_tar_entry_name(std::string_view name, bool is_folder,
                                                             TarNameRules rules) {
  // A NUL can only come from an extension header's name, so it counts as damage.
  if (name.find('\0') != std::string_view::npos) return fail(tar_extension_damaged());
  if (name.empty()) return fail(tar_name_unsafe());
  if (rules == TarNameRules::kStrict && name.size() > kTarMaxName) return fail(tar_extension_limit());
  std::string text(name);
  // Backslashes count as separators, so "a\b" is checked and stored as "a/b".
  std::ranges::replace(text, '\\', '/');
  if (text.front() == '/') return fail(tar_name_unsafe());
  // A leading drive letter such as "C:" is refused just like an absolute path.
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    return fail(tar_name_unsafe());
  }
  std::string result;
  size_t start = 0;
  // The loop visits the part after the last separator too, and then start passes the size.
  // "./a//b/" becomes "a/b".
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == ".") continue;  // "./x" is x, and "./" the extraction root, in both modes
    if (part == "..") return fail(tar_name_unsafe());
    // A colon anywhere in a component is refused.
    if (part.find(':') != std::string_view::npos) return fail(tar_name_unsafe());
    if (!result.empty()) result += '/';
    result += part;
  }
  // A name that reduces to nothing, such as "./", stands for the root. It is returned empty for a
  // folder and refused for a file.
  if (result.empty()) {
    if (is_folder) return result;
    return fail(tar_name_unsafe());
  }
  // The joined name must also pass classify_entry_name as kPlain.
  if (classify_entry_name(result, kNoTrailingSeparator) != EntryNameSafety::kPlain) return fail(tar_name_not_windows_safe());
  return result;
}

std::expected<void, AppFailure> account_tar_entry(const std::optional<TarLimits>& limits,
                                                  TarAccounting& accounting, std::string_view name,
                                                  uint64_t size) {
  // The count saturates instead of wrapping, and it is kept even when there are no limits.
  if (accounting.header_count != std::numeric_limits<uint64_t>::max()) ++accounting.header_count;
  if (!limits) return {};
  if (size > limits->max_bytes || accounting.header_count > limits->max_entries) return fail(tar_request_limit());
  std::string_view path = name;
  while (!path.empty()) {
    // Each path and each of its parents is added once, so "a/b/c" adds "a/b/c", "a/b" and "a".
    // Implied folders therefore count toward max_entries and the path-byte total.
    if (!accounting.paths.contains(std::string(path))) {
      accounting.paths.emplace(path);
      // The total stays at most 16 MiB, so the sum cannot overflow.
      accounting.path_bytes += path.size();
      if (accounting.path_bytes > kTarMaxPathBytes) return fail(tar_extension_limit());
    }
    // The set's size is checked after every step, including steps where the path was already
    // present.
    if (accounting.paths.size() > limits->max_entries) return fail(tar_request_limit());
    const size_t slash = path.rfind('/');
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  }
  return {};
}

namespace {

// The member's modification time: the header's, replaced by the pax time of the member, else by
// the global one when the member gives none.
std::expected<int64_t, AppFailure> member_header_mtime(const TarBlock& b, Magic magic,
                                                       const TarHeaderState& state) {
  // The header's own time is parsed and range-checked even when a PAX time replaces it, so a bad
  // header time fails either way.
  auto seconds = parse_tar_number(field(b, 136, 12), magic == Magic::kGnu);
  if (!seconds) return fail(seconds.error());
  const bool negative = *seconds < 0;
  const TarUint128 magnitude =
      negative ? static_cast<TarUint128>(-(*seconds)) : static_cast<TarUint128>(*seconds);
  auto header_mtime = seconds_to_file_time(magnitude, 0, negative);
  if (!header_mtime) return fail(header_mtime.error());
  // Precedence: the member's PAX mtime first, then the global one only when the member gave no
  // mtime record, then the header's time.
  if (state.member_mtime_state == MemberMtime::kValue) return state.member_mtime;
  if (state.member_mtime_state == MemberMtime::kNotGiven && state.global_mtime) {
    return *state.global_mtime;
  }
  return *header_mtime;
}

}  // namespace

std::expected<std::optional<TarEntry>, AppFailure> read_tar_header(
    TarInput& input, TarHeaderState& state, const std::optional<TarLimits>& limits,
    uint64_t& header_count, const CancellationFlag& flag) {
  // Without limits the member is read in the basic mode.
  if (!limits) return read_basic_header(input, state, flag);
  while (true) {
    auto block = next_header_block(input, state, flag);
    if (!block) return fail(block.error());
    if (!*block) return std::optional<TarEntry>{};
    const TarBlock& b = **block;
    const Magic magic = magic_of(b);
    // Only POSIX, GNU or old-format headers are read in the full mode.
    if (magic == Magic::kOther) return fail(tar_extension_unsupported());
    // A base-256 size is accepted only under GNU magic. A negative size is damage, and one beyond
    // 64 bits is over the request limit.
    auto raw_size = parse_tar_number(field(b, 124, 12), magic == Magic::kGnu);
    if (!raw_size) return fail(raw_size.error());
    if (*raw_size < 0) return fail(tar_extension_damaged());
    if (*raw_size > static_cast<TarInt128>(std::numeric_limits<uint64_t>::max())) return fail(tar_request_limit());
    const uint64_t size = static_cast<uint64_t>(*raw_size);
    char type = static_cast<char>(b[156]);

    if (is_extension_type(type)) {
      if (header_count != std::numeric_limits<uint64_t>::max()) ++header_count;
      // An extension header counts as a header against max_entries, and its size is checked
      // against max_bytes before any of it is read.
      if (header_count > limits->max_entries || size > limits->max_bytes) return fail(tar_request_limit());
      if (auto read = read_extension(input, type, size, ReaderMode::kFull, state, flag); !read) {
        return fail(read.error());
      }
      continue;
    }
    // Only '\0', '0' (regular file) and '5' (folder) are members here; any other type is
    // unsupported.
    if (static_cast<unsigned char>(type) >= 'L' || (type != '\0' && type != '0' && type != '5')) {
      return fail(tar_extension_unsupported());
    }

    // A member header.
    const std::span<const uint8_t> own_name = up_to_nul(field(b, 0, 100));
    // In the old format, a regular-type member whose own name ends in '/' is taken as a folder.
    if (type == '\0' && magic == Magic::kOld && !own_name.empty() && own_name.back() == '/') type = '5';
    // Only the POSIX magic uses the prefix field.
    auto name = member_header_name(b, magic == Magic::kPosix, state);
    if (!name) return fail(name.error());
    auto checked = check_tar_entry_name(*name, type == '5', TarNameRules::kStrict);
    if (!checked) return fail(checked.error());
    const uint64_t member_size = state.pax_size.value_or(size);
    // The time is read while the PAX state still holds this member's records, before reset_member
    // clears them.
    auto mtime = member_header_mtime(b, magic, state);
    if (!mtime) return fail(mtime.error());
    state.reset_member();
    return std::optional<TarEntry>(TarEntry{std::move(*checked), member_size, *mtime, type, parse_mode(b)});
  }
}

UnixTime file_time_to_unix(int64_t file_time) {
  // Division rounds toward zero, so a time before the epoch needs the correction below.
  const int64_t ticks = file_time - kUnixEpochFileTime;  // file times are never negative
  int64_t seconds = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  // A negative remainder is moved into range by borrowing one second: ticks -1 give seconds -1 and
  // 999999900 ns.
  if (rest < 0) {
    rest += 10000000;
    seconds -= 1;
  }
  return {seconds, static_cast<uint32_t>(rest * 100)};
}

}  // namespace orvanta
