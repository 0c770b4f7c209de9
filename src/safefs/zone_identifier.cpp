/*
 * Decodes a source item's downloaded-file mark from raw bytes into UTF-8, whatever its encoding,
 * and scans its INI lines for ZoneId keys. It then either keeps the text as read or replaces it
 * with the normalized text for the highest zone. read_zone_identifier feeds parse_zone_identifier
 * at most one byte past the limit so the parser can tell that the mark was cut. The write opens
 * the staged file, checks its identity, makes it writable if needed, and creates the attribute
 * through that same descriptor before restoring attributes and times.
 */
#include "safefs/zone_identifier.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/app_failure.h"
#include "platform/utf8.h"
#include "platform/xattr.h"

namespace orvanta {

namespace {

constexpr std::string_view kZoneTransferHeader = "[ZoneTransfer]";
constexpr std::string_view kZoneIdKey = "ZoneId";
constexpr std::string_view kItemChangedText = "Orvanta: 書き出し前の項目が検証後に変化しました";
// Zones below this one are not carried over.
constexpr uint32_t kLowestCarriedZone = 3;

// Decodes UTF-8, replacing each maximal invalid subpart by U+FFFD and leaving U+0000 out. Returns
// whether the input was valid UTF-8 without any zero byte.
bool decode_utf8_lossy(std::string_view in, std::string& out) {
  bool clean = true;
  size_t i = 0;
  while (i < in.size()) {
    // A zero byte is dropped and marks the input unclean, so a mark containing one is never kept
    // as read.
    if (in[i] == '\0') {
      clean = false;
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t subpart = 0;
    // A zero length means an invalid sequence; `subpart` is how many bytes the single U+FFFD
    // stands for.
    const size_t length = platform::decode_utf8(in, i, &cp, &subpart);
    if (length == 0) {
      clean = false;
      out.append(platform::kReplacementCharacter);
      i += subpart;
      continue;
    }
    out.append(in.substr(i, length));
    i += length;
  }
  return clean;
}

// Decodes UTF-16 little-endian units, replacing each unpaired surrogate by U+FFFD and leaving
// U+0000 out.
std::string decode_utf16le_lossy(std::string_view in) {
  std::string out;
  // A trailing odd byte is ignored: 5 bytes give 2 units.
  const size_t units = in.size() / 2;
  auto unit = [&](size_t k) -> char16_t {
    return static_cast<char16_t>(static_cast<uint8_t>(in[2 * k]) |
                                 (static_cast<uint8_t>(in[2 * k + 1]) << 8));
  };
  for (size_t k = 0; k < units; ++k) {
    const char16_t u = unit(k);
    char32_t cp = u;
    // A high surrogate followed by a low one combines, e.g. D83D DE00: 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 &&
        unit(k + 1) <= 0xDFFF) {
      cp = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{unit(k + 1)} - 0xDC00);
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp != 0) platform::append_utf8(out, cp);
  }
  return out;
}

// The code points with the Unicode White_Space property, so CR (0x0D) left at a line end is
// trimmed too.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point that starts at `at` in valid UTF-8, and its length.
std::pair<char32_t, size_t> code_point_at(std::string_view s, size_t at) {
  char32_t cp = 0;
  const size_t length = platform::decode_utf8(s, at, &cp);
  return {cp, length};
}

// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, length] = code_point_at(s, begin);
    if (!is_white_space(cp)) break;
    begin += length;
  }
  size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the last code point; this
    // relies on `s` being valid UTF-8, which both decoders produce.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point_at(s, start).first)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII letters are folded; other bytes must match exactly.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// One or more ASCII digits that fit in 32 bits unsigned.
std::optional<uint32_t> parse_zone_value(std::string_view value) {
  if (value.empty()) return std::nullopt;
  // The digit check refuses signs and spaces; from_chars then refuses values above 4294967295,
  // while leading zeros pass ("0003" is 3).
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t zone = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), zone);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return zone;
}

// What the first non-blank line was: none yet, the [ZoneTransfer] header, or anything else.
enum class FirstLine { kNone, kZoneTransferHeader, kOther };

}  // namespace

std::string normalized_zone_identifier_text(uint32_t zone_id) {
  return std::string(kZoneTransferHeader) + "\r\nZoneId=" + std::to_string(zone_id) + "\r\n";
}

std::optional<ZoneIdentifierContent> parse_zone_identifier(std::string_view bytes) {
  const size_t n = bytes.size();
  const size_t m = std::min(n, kZoneIdentifierMaxBytes);

  std::string text;
  bool clean = false;
  // The UTF-16 branch leaves `clean` false, so a UTF-16 mark is always rewritten as normalized
  // text.
  if (n >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    // Only whole units after the FF FE prefix count: with 4097 bytes read, m is 4096 and 2047
    // units are decoded.
    const size_t whole_units = (m - 2) / 2;
    text = decode_utf16le_lossy(bytes.substr(2, whole_units * 2));
  } else {
    std::string_view body = bytes.substr(0, m);
    // The byte-order mark is dropped from the decoded text, so a mark kept as read is written
    // without it.
    if (n >= 3 && body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    clean = decode_utf8_lossy(body, text);
  }

  std::vector<std::string_view> lines;
  // Lines split on LF only; a CR before it is removed later by trim.
  for (size_t start = 0;;) {
    const size_t lf = text.find('\n', start);
    lines.push_back(std::string_view(text).substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  // More bytes than the limit means the mark went on, so its last line may be cut and is dropped;
  // `lines` always holds at least one entry.
  if (n > kZoneIdentifierMaxBytes) lines.pop_back();

  bool in_section = false;
  FirstLine first = FirstLine::kNone;
  bool bad_value = false;
  bool zone_outside_section = false;
  std::vector<uint32_t> zones;
  for (std::string_view raw : lines) {
    const std::string_view line = trim(raw);
    if (line.empty()) continue;
    // Any bracketed line starts a section, but only [ZoneTransfer] (ASCII case ignored) counts as
    // the zone's section.
    if (line.front() == '[') {
      in_section = equals_ignoring_ascii_case(line, kZoneTransferHeader);
      if (first == FirstLine::kNone) {
        first = in_section ? FirstLine::kZoneTransferHeader : FirstLine::kOther;
      }
      continue;
    }
    if (first == FirstLine::kNone) first = FirstLine::kOther;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equals_ignoring_ascii_case(trim(line.substr(0, eq)), kZoneIdKey)) continue;
    // An unreadable value only blocks keeping the text; zones from other lines still count.
    if (std::optional<uint32_t> zone = parse_zone_value(trim(line.substr(eq + 1)))) {
      zones.push_back(*zone);
      if (!in_section) zone_outside_section = true;
    } else {
      bad_value = true;
    }
  }

  if (zones.empty()) return std::nullopt;
  // The highest value wins wherever it stood: ZoneId=2 in the section and ZoneId=3 outside it give
  // "[ZoneTransfer]\r\nZoneId=3\r\n".
  const uint32_t highest = *std::max_element(zones.begin(), zones.end());
  if (highest < kLowestCarriedZone) return std::nullopt;

  const bool consistent =
      std::all_of(zones.begin(), zones.end(), [&](uint32_t z) { return z == highest; });
  // Any single doubt (cut, invalid or zero bytes, wrong first line, a bad or differing value, a
  // zone outside the section) leads to the normalized text.
  const bool keep_as_read = n <= kZoneIdentifierMaxBytes && clean &&
                            first == FirstLine::kZoneTransferHeader && !bad_value && consistent &&
                            !zone_outside_section;
  if (keep_as_read) return ZoneIdentifierContent{std::move(text), highest};
  return ZoneIdentifierContent{normalized_zone_identifier_text(highest), highest};
}

std::optional<ZoneIdentifierContent> read_zone_identifier(const std::filesystem::path& path) {
  auto bytes = platform::read_xattr_prefix(
      path, platform::stream_attribute_name(kZoneIdentifierStream), kZoneIdentifierMaxBytes + 1);
  if (!bytes) return std::nullopt;
  return parse_zone_identifier(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

AppFailure zone_item_changed_failure() {
  return AppFailure{AppErrorCode::ERR_DEST_UNSAFE, std::string(kItemChangedText)};
}

ZoneWriteOutcome write_zone_identifier(const std::filesystem::path& path,
                                       const FileIdentity& expected,
                                       const ZoneIdentifierContent& content) {
  using enum ZoneWriteStatus;
  // Each identity mismatch returns this failure, which stops the commit, rather than kNotApplied.
  auto changed = [] { return std::unexpected(zone_item_changed_failure()); };

  auto fd = platform::open_for_attributes(path);
  if (!fd) {
    // The open refuses a symbolic link (and may refuse other things a verified file is not):
    // another item under the name is a change, not just a file left unmarked.
    auto found = path_identity(path);
    if (found && *found != expected) return changed();
    return kNotApplied;
  }
  // The identity is read from the open descriptor, so the checked item is the one the attribute is
  // later written through.
  auto identity = file_identity(fd->get());
  if (!identity) return kNotApplied;
  if (*identity != expected) return changed();

  auto info = platform::read_attributes_and_times(fd->get());
  if (!info || !info->is_regular_file) return kNotApplied;
  // A user attribute needs write permission on the file.
  const bool read_only = (info->attributes & platform::file_attribute::kReadOnly) != 0;
  // The read-only bit is cleared only when it was set; if clearing fails, the file is left
  // unmarked and unchanged.
  if (read_only && !platform::set_file_attributes(
                       fd->get(), info->attributes & ~platform::file_attribute::kReadOnly)) {
    return kNotApplied;
  }

  // The attribute is written through the descriptor whose identity was just checked, so it
  // belongs to the verified file; XATTR_CREATE keeps an existing mark untouched.
  ZoneWriteOutcome outcome = kApplied;
  auto created = platform::create_xattr(
      fd->get(), platform::stream_attribute_name(kZoneIdentifierStream), content.text);
  if (!created) {
    // An existing mark on a staged file is treated as the item having changed since it was
    // verified.
    if (created.error().kind() == platform::ErrorKind::kAlreadyExists) {
      outcome = changed();
    } else {
      outcome = kNotApplied;
    }
  }

  // Put back what the write may have changed; failures here do not change the outcome.
  (void)platform::set_file_times(fd->get(), info->last_access, info->last_write);
  // Restores the original attribute bits, read-only included, only when they were changed above.
  if (read_only) (void)platform::set_file_attributes(fd->get(), info->attributes);
  return outcome;
}

bool volume_lacks_named_streams(const std::filesystem::path& path) {
  // Only a definite kUnsupported answer skips the write; every other probe result lets it be
  // attempted.
  return platform::probe_xattr_support(path) == platform::XattrSupport::kUnsupported;
}

}  // namespace orvanta
