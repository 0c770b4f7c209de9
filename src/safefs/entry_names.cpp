/*
 * Implements the checks on archive entry names and extraction destinations, and the
 * case-insensitive keys of names. check_entry_name splits a name on either slash and applies its
 * rules in a fixed order, so validate_entry_path and classify_entry_name agree on the first rule a
 * name breaks. Each Refusal carries the verdict, the text and the error code together. The Windows
 * half parses a prefix, splits the rest into elements and rebuilds a backslash path.
 * validate_destination_path normalises a slash path of this system and asks
 * platform::walk_folder_chain whether each existing part is a real folder.
 */
#include "safefs/entry_names.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "core/app_error.h"
#include "platform/path_state.h"
#include "safefs/text_units.h"
#include "platform/utf8.h"

namespace orvanta {

namespace {

using enum AppErrorCode;

// Entry-name refusals.
constexpr std::string_view kEmptyName = "Orvanta: 名前のない項目は解凍できません";
constexpr std::string_view kAbsoluteName = "Orvanta: 絶対パスの項目は安全に解凍できません";
constexpr std::string_view kTrailingSeparator = "Orvanta: ファイル名の末尾に区切り文字があります";
constexpr std::string_view kEmptyElement = "Orvanta: 空のパス要素を含む項目は解凍できません";
constexpr std::string_view kTraversal = "Orvanta: 親フォルダーへ移動する項目は安全に解凍できません";
constexpr std::string_view kTrailingCharacter = "Orvanta: Windows で安全に扱えない末尾文字があります";
constexpr std::string_view kForbiddenCharacter = "Orvanta: Windows で使えない文字を含む項目があります";
constexpr std::string_view kNameTooLong = "Orvanta: 解凍する項目の名前が長すぎます";
constexpr std::string_view kReservedName = "Orvanta: Windows の予約名を含む項目があります";
constexpr std::string_view kPathTooLong = "Orvanta: 解凍後の項目パスが長すぎます";

// Destination refusals, all tagged ERR_DEST_UNSAFE.
constexpr std::string_view kDestNotAbsolute = "Orvanta: 解凍先には絶対パスを指定してください";
constexpr std::string_view kDestUnresolvable = "Orvanta: 解凍先のパスを安全に解決できませんでした";
constexpr std::string_view kDestUnsupportedForm = "Orvanta: 解凍先のパス形式には対応していません";
constexpr std::string_view kDestUncheckable = "Orvanta: 解凍先の安全性を確認できませんでした";
constexpr std::string_view kDestLink = "Orvanta: 解凍先にリンクまたは再解析ポイントが含まれています";
constexpr std::string_view kDestNotFolder = "Orvanta: 解凍先の祖先がフォルダーではありません";

// Ties the verdict reported by classify_entry_name to the text and error code used by
// validate_entry_path, so both describe the same broken rule.
struct Refusal {
  EntryNameSafety safety;
  std::string_view message;
  AppErrorCode code;
};

// Malformed names are tagged ERR_ARCHIVE_DAMAGED, names that would leave the destination are
// tagged ERR_DEST_UNSAFE, and over-long names are tagged ERR_PATH_TOO_LONG.
constexpr Refusal kRefuseEmpty{EntryNameSafety::kMalformed, kEmptyName, ERR_ARCHIVE_DAMAGED};
constexpr Refusal kRefuseAbsolute{EntryNameSafety::kAbsolute, kAbsoluteName, ERR_DEST_UNSAFE};
constexpr Refusal kRefuseTrailingSeparator{EntryNameSafety::kMalformed, kTrailingSeparator, ERR_ARCHIVE_DAMAGED};
constexpr Refusal kRefuseEmptyElement{EntryNameSafety::kMalformed, kEmptyElement, ERR_ARCHIVE_DAMAGED};
constexpr Refusal kRefuseTraversal{EntryNameSafety::kTraversal, kTraversal, ERR_DEST_UNSAFE};
constexpr Refusal kRefuseTrailingCharacter{EntryNameSafety::kIllegalCharacter, kTrailingCharacter,
                                           ERR_ARCHIVE_DAMAGED};
constexpr Refusal kRefuseForbiddenCharacter{EntryNameSafety::kIllegalCharacter, kForbiddenCharacter,
                                            ERR_ARCHIVE_DAMAGED};
constexpr Refusal kRefuseNameTooLong{EntryNameSafety::kTooLong, kNameTooLong, ERR_PATH_TOO_LONG};
constexpr Refusal kRefuseReserved{EntryNameSafety::kReservedName, kReservedName, ERR_ARCHIVE_DAMAGED};
constexpr Refusal kRefusePathTooLong{EntryNameSafety::kTooLong, kPathTooLong, ERR_PATH_TOO_LONG};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The punctuation listed here and every control byte below 0x20 are refused inside an element; the
// two slashes never reach this test because they split elements first.
bool is_forbidden_byte(unsigned char c) {
  switch (c) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '|':
      return true;
    default:
      return c < 0x20;
  }
}

// The one check behind both validate_entry_path and classify_entry_name: the first refusal, or
// the elements of a name that passes.
std::expected<std::vector<std::string_view>, Refusal> check_entry_name(std::string_view name,
                                                                      bool allow_trailing_separator) {
  if (name.empty()) return std::unexpected(kRefuseEmpty);
  // A leading separator makes a name absolute, as in "/etc/x". Drive forms such as "C:x" pass this
  // check but are refused later by the ':' byte.
  if (is_separator(name.front())) return std::unexpected(kRefuseAbsolute);

  std::vector<std::string_view> elements;
  size_t start = 0;
  // Running i up to name.size() flushes the last element. "a//b/" therefore yields "a", "", "b",
  // "", where each empty element marks a doubled or trailing separator.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_separator(name[i])) {
      elements.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  // Only the final empty element can come from a trailing separator. A folder entry "docs/" drops
  // it; for a file it is a refusal.
  if (elements.back().empty()) {
    if (!allow_trailing_separator) return std::unexpected(kRefuseTrailingSeparator);
    elements.pop_back();
    if (elements.empty()) return std::unexpected(kRefuseEmptyElement);
  }
  if (std::ranges::any_of(elements, [](std::string_view e) { return e.empty(); })) {
    return std::unexpected(kRefuseEmptyElement);
  }

  // Starts at one unit per separator between elements, so the total is the length of the
  // "/"-joined path: "ab/cde" counts 1 + 2 + 3 = 6 units.
  size_t joined_units = elements.size() - 1;
  for (std::string_view element : elements) {
    // Runs before the trailing-character test, so "." and ".." are reported as traversal rather
    // than as a trailing dot.
    if (element == "." || element == "..") return std::unexpected(kRefuseTraversal);
    // Windows drops a trailing space or dot from a name, so such an element would not be stored as
    // written.
    if (element.back() == ' ' || element.back() == '.') return std::unexpected(kRefuseTrailingCharacter);
    // Invalid UTF-8 gets the same verdict and text as a forbidden byte.
    if (std::ranges::any_of(element, [](char c) { return is_forbidden_byte(static_cast<unsigned char>(c)); }) ||
        !platform::is_valid_utf8(element)) {
      return std::unexpected(kRefuseForbiddenCharacter);
    }
    // Measured in UTF-16 units, so a character outside the BMP counts as 2 against kMaxNameUtf16.
    const size_t units = platform::utf16_length(element);
    if (units > kMaxNameUtf16) return std::unexpected(kRefuseNameTooLong);
    // The reserved-name test runs only on elements that already passed the byte, UTF-8 and length
    // checks.
    if (is_windows_reserved_name(element)) return std::unexpected(kRefuseReserved);
    joined_units += units;
  }
  if (joined_units > kMaxEntryPathUtf16) return std::unexpected(kRefusePathTooLong);
  return elements;
}

// Puts one separator between elements; called with '/' on checked elements, it turns any backslash
// separators into "/".
std::string join(const std::vector<std::string_view>& elements, char separator) {
  std::string out;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out.append(elements[i]);
  }
  return out;
}

AppFailure dest_refusal(std::string_view text) { return AppFailure{ERR_DEST_UNSAFE, std::string(text)}; }

// --- Windows path grammar ---

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What separates components: both slashes, or in a verbatim (\\?\) path the backslash alone.
enum class Separators { kBoth, kBackslashOnly };

// The text up to the next separator, and the rest after it.
std::pair<std::string_view, std::string_view> next_component(std::string_view path,
                                                             Separators separators) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' || (separators == Separators::kBoth && path[i] == '/')) {
      return {path.substr(0, i), path.substr(i + 1)};
    }
  }
  return {path, {}};
}

// The prefix kind and the length of its text, or nothing when the path has no prefix.
std::optional<std::pair<WindowsPrefixKind, size_t>> parse_prefix(std::string_view path) {
  auto sep = [&](size_t i) { return i < path.size() && (path[i] == '\\' || path[i] == '/'); };
  // Two leading separators start a verbatim, device or UNC prefix; without them the only prefix
  // left is a drive letter.
  if (sep(0) && sep(1)) {
    // The verbatim marker must be written with backslashes; "//?/" goes on to the device and UNC
    // tests instead.
    if (path.substr(0, 4) == "\\\\?\\") {
      std::string_view rest = path.substr(4);
      if (rest.starts_with("UNC\\")) {
        auto [server, after_server] = next_component(rest.substr(4), Separators::kBackslashOnly);
        auto [share, unused] = next_component(after_server, Separators::kBackslashOnly);
        // Counts "\\?\UNC\" (8 characters), the server and, when there is one, a backslash and the
        // share: "\\?\UNC\srv\pub\x" gives 8 + 3 + 1 + 3 = 15.
        const size_t length = 8 + server.size() + (share.empty() ? 0 : 1 + share.size());
        return std::pair{WindowsPrefixKind::kVerbatimUnc, length};
      }
      // The 6 covers "\\?\C:" and leaves a following root backslash to parse_windows_path.
      if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
        return std::pair{WindowsPrefixKind::kVerbatimDisk, size_t{6}};
      }
      auto [component, unused] = next_component(rest, Separators::kBackslashOnly);
      // Any other verbatim path takes its first backslash-separated component into the prefix.
      return std::pair{WindowsPrefixKind::kVerbatim, 4 + component.size()};
    }
    // The device prefix "\\.\" accepts either slash, unlike the verbatim one.
    if (path.size() >= 4 && path[2] == '.' && sep(3)) {
      auto [component, unused] = next_component(path.substr(4), Separators::kBoth);
      return std::pair{WindowsPrefixKind::kDeviceNs, 4 + component.size()};
    }
    std::string_view rest = path.substr(2);
    auto [server, after_server] = next_component(rest, Separators::kBoth);
    auto [share, unused] = next_component(after_server, Separators::kBoth);
    // A UNC path needs both a server and a share. For "\\srv" there is no prefix, so
    // parse_windows_path sees a rooted path that is not absolute.
    if (server.empty() || share.empty()) return std::nullopt;
    return std::pair{WindowsPrefixKind::kUnc, 2 + server.size() + 1 + share.size()};
  }
  // Only the drive letter and colon form the prefix; whether a root follows ("C:\") is decided by
  // parse_windows_path.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return std::pair{WindowsPrefixKind::kDisk, size_t{2}};
  return std::nullopt;
}

bool is_verbatim(std::optional<WindowsPrefixKind> kind) {
  return kind == WindowsPrefixKind::kVerbatim || kind == WindowsPrefixKind::kVerbatimUnc ||
         kind == WindowsPrefixKind::kVerbatimDisk;
}

// Stored upper-cased, because is_windows_reserved_name upper-cases the stem before looking it up
// here.
constexpr std::array<std::u16string_view, 30> kReservedUpper = {
    u"CON",  u"PRN",  u"AUX",  u"NUL",  u"COM1", u"COM2", u"COM3", u"COM4",   u"COM5",   u"COM6",
    u"COM7", u"COM8", u"COM9", u"LPT1", u"LPT2", u"LPT3", u"LPT4", u"LPT5",   u"LPT6",   u"LPT7",
    u"LPT8", u"LPT9", u"COM\u00B9", u"COM\u00B2", u"COM\u00B3", u"LPT\u00B9", u"LPT\u00B2",
    u"LPT\u00B3", u"CONIN$", u"CONOUT$"};

// Full upper-casing can only lengthen a text, so a stem of more code points than the longest
// device name can never be one.
constexpr size_t kLongestReservedName = 7;

}  // namespace

bool is_windows_reserved_name(std::string_view element) {
  // Only the text before the first dot is tested: "nul.txt" and "con.tar.gz" are reserved, while
  // ".nul" has an empty stem and is not. A name with no dot is its own stem.
  const std::string_view stem = element.substr(0, element.find('.'));
  // The code-point bound skips the upper-casing for stems too long to match.
  if (stem.empty() || text_units::code_point_count(stem) > kLongestReservedName) return false;
  const std::u16string upper = text_units::full_upper(stem);
  return std::ranges::find(kReservedUpper, std::u16string_view(upper)) != kReservedUpper.end();
}

std::expected<std::string, AppFailure> validate_entry_path(std::string_view name, bool allow_trailing_separator) {
  auto checked = check_entry_name(name, allow_trailing_separator);
  // Copies the refusal's static text into an owned AppFailure.
  if (!checked) return std::unexpected(AppFailure{checked.error().code, std::string(checked.error().message)});
  return join(*checked, '/');
}

EntryNameSafety classify_entry_name(std::string_view name, bool allow_trailing_separator) {
  auto checked = check_entry_name(name, allow_trailing_separator);
  return checked ? EntryNameSafety::kPlain : checked.error().safety;
}

bool is_safe_file_name(std::string_view name) {
  // The explicit separator test keeps "a/b" from passing: classification alone would accept it as
  // two elements.
  return platform::is_valid_utf8(name) && name.find_first_of("/\\") == std::string_view::npos &&
         classify_entry_name(name, false) == EntryNameSafety::kPlain;
}

std::u16string ordinal_case_key(std::string_view name) {
  std::u16string key = text_units::to_utf16(name);
  for (char16_t& unit : key) {
    // A surrogate unit has no case mapping and is kept as it is, so the key is built one unit at a
    // time as the header describes.
    const UChar32 upper = u_toupper(unit);
    // A simple mapping never leaves the unit's plane for a BMP letter; keep the unit if it would.
    if (upper >= 0 && upper <= 0xFFFF) unit = static_cast<char16_t>(upper);
  }
  return key;
}

bool equals_ordinal_ignore_case(std::string_view a, std::string_view b) {
  return ordinal_case_key(a) == ordinal_case_key(b);
}

std::strong_ordering compare_ordinal_ignore_case(std::string_view a, std::string_view b) {
  const std::u16string ka = ordinal_case_key(a);
  const std::u16string kb = ordinal_case_key(b);
  // Compares by unit value after upper-casing: "b" becomes 0x42 and so sorts before "_" (0x5F).
  return std::lexicographical_compare_three_way(ka.begin(), ka.end(), kb.begin(), kb.end());
}

// --- Destinations ---

WindowsPathComponents parse_windows_path(std::string_view path) {
  WindowsPathComponents components;
  std::string_view rest = path;
  if (auto prefix = parse_prefix(path)) {
    components.prefix_kind = prefix->first;
    components.prefix = std::string(path.substr(0, prefix->second));
    rest = path.substr(prefix->second);
  }
  const bool verbatim = is_verbatim(components.prefix_kind);
  // After a verbatim prefix only the backslash separates, and "." is kept as an element.
  auto separates = [&](char c) { return c == '\\' || (!verbatim && c == '/'); };
  // A separator right after the prefix makes the path rooted, as in "C:\a" but not "C:a".
  const bool physical_root = !rest.empty() && separates(rest.front());
  // UNC and device prefixes bring their root with them.
  components.has_root = physical_root || components.prefix_kind == WindowsPrefixKind::kUnc ||
                        components.prefix_kind == WindowsPrefixKind::kDeviceNs;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || separates(rest[i])) {
      std::string_view element = rest.substr(start, i - start);
      start = i + 1;
      // Repeated separators give empty elements, which are dropped: "C:\\a//b" yields "a" and "b".
      // ".." is always kept for the caller to judge.
      if (element.empty() || (element == "." && !verbatim)) continue;
      components.elements.emplace_back(element);
    }
  }
  return components;
}

bool is_absolute_windows_path(const WindowsPathComponents& components) {
  if (!components.prefix_kind) return false;
  // A drive needs a root to be absolute ("C:x" is not); every other prefix counts as absolute. A
  // rooted path without a prefix, such as "\x", is not.
  return components.has_root || *components.prefix_kind != WindowsPrefixKind::kDisk;
}

std::string path_from_components(const WindowsPathComponents& components) {
  std::string out = components.prefix;
  if (components.has_root) out.push_back('\\');
  // As on Windows, "C:" followed by a name gets no separator ("C:name" is drive-relative).
  const bool bare_drive = components.prefix_kind == WindowsPrefixKind::kDisk && !components.has_root;
  for (const std::string& element : components.elements) {
    // A separator is added between parts, except after one already written and right after a bare
    // drive: "C:" with no root and elements a, b gives "C:a\b".
    if (!out.empty() && out.back() != '\\' && out.back() != '/' && !(bare_drive && out == components.prefix)) {
      out.push_back('\\');
    }
    out.append(element);
  }
  return out;
}

std::expected<std::string, AppFailure> normalize_windows_destination(std::string_view path) {
  const WindowsPathComponents components = parse_windows_path(path);
  if (path.empty() || !is_absolute_windows_path(components)) return std::unexpected(dest_refusal(kDestNotAbsolute));
  // The parser keeps "..", and "." survives only after a verbatim prefix; either is refused rather
  // than resolved.
  if (std::ranges::any_of(components.elements, [](const std::string& e) { return e == ".." || e == "."; })) {
    return std::unexpected(dest_refusal(kDestUnresolvable));
  }
  // Generic verbatim paths and device-namespace paths are refused as unsupported forms.
  switch (*components.prefix_kind) {
    case WindowsPrefixKind::kDisk:
    case WindowsPrefixKind::kUnc:
    case WindowsPrefixKind::kVerbatimDisk:
    case WindowsPrefixKind::kVerbatimUnc:
      break;
    case WindowsPrefixKind::kVerbatim:
    case WindowsPrefixKind::kDeviceNs:
      return std::unexpected(dest_refusal(kDestUnsupportedForm));
  }
  // The path is rebuilt with backslashes and single separators: "C:/a//b" becomes "C:\a\b".
  return path_from_components(components);
}

std::expected<ValidatedDestination, AppFailure> validate_destination_path(std::string_view path) {
  // Only a path that starts with "/" is absolute here; Windows prefixes are not accepted on this
  // side.
  if (path.empty() || path.front() != '/') return std::unexpected(dest_refusal(kDestNotAbsolute));
  std::vector<std::string> elements;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string_view element = path.substr(start, i - start);
      start = i + 1;
      if (element.empty() || element == ".") continue;
      // ".." is refused rather than folded away, so the normalised path never climbs.
      if (element == "..") return std::unexpected(dest_refusal(kDestUnresolvable));
      elements.emplace_back(element);
    }
  }
  std::string normalised;
  for (const std::string& element : elements) normalised += "/" + element;
  // A path with no elements left, such as "/", "//" or "/./", normalises to the root.
  if (normalised.empty()) normalised = "/";

  // The file system is consulted once, here. kMissing still succeeds: the existing upper parts
  // passed, and the destination is reported as not existing.
  const platform::ChainWalk walk = platform::walk_folder_chain(elements);
  switch (walk.stop) {
    case platform::ChainStop::kComplete:
      return ValidatedDestination{std::move(normalised), true};
    case platform::ChainStop::kMissing:
      return ValidatedDestination{std::move(normalised), false};
    case platform::ChainStop::kLink:
      return std::unexpected(dest_refusal(kDestLink));
    case platform::ChainStop::kNotFolder:
      return std::unexpected(dest_refusal(kDestNotFolder));
    // An unreadable chain leaves the switch and falls through to the generic uncheckable refusal.
    case platform::ChainStop::kUnreadable:
      break;
  }
  return std::unexpected(dest_refusal(kDestUncheckable));
}

std::optional<PathSplit> split_destination_path(std::string_view normalised) {
  const size_t slash = normalised.rfind('/');
  // A path with no slash, or one ending in a slash such as the root "/", has no last element.
  if (slash == std::string_view::npos || slash + 1 == normalised.size()) return std::nullopt;
  std::string parent(normalised.substr(0, slash));
  // "/a" splits into parent "/" and name "a"; "/a/b" splits into "/a" and "b".
  if (parent.empty()) parent = "/";
  return PathSplit{std::move(parent), std::string(normalised.substr(slash + 1))};
}

}  // namespace orvanta
