/*
 * Text functions for Windows path names: separator conversion, the extended-length prefix for
 * drive and UNC paths, and a path's last name. extended_length_path turns separators into
 * backslashes, gives up on any dot piece, then picks the UNC or drive prefix; long_path_form
 * applies it only from the UTF-16 threshold on.
 */
#include "safefs/path_text.h"

#include "platform/utf8.h"

namespace orvanta {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string separators_to_backslash(std::string_view text) {
  // '/' never occurs inside a multi-byte UTF-8 sequence, so bytes can be replaced one by one.
  std::string out(text);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string extended_length_path(std::string_view path) {
  const std::string unchanged(path);
  if (!platform::is_valid_utf8(path)) return unchanged;
  if (path.size() >= 4 && (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\"))) {
    return unchanged;
  }
  const std::string t = separators_to_backslash(path);
  for (size_t start = 0;;) {
    const size_t end = t.find('\\', start);
    const std::string_view piece =
        std::string_view(t).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (piece == "." || piece == "..") return unchanged;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (t.starts_with("\\\\")) {
    const std::string_view rest = std::string_view(t).substr(2);
    const size_t slash = rest.find('\\');
    // Needs a non-empty server and share: "\\srv\share" becomes "\\?\UNC\srv\share", while
    // "\\srv\" stays unchanged.
    if (slash != std::string_view::npos && slash != 0 && slash + 1 != rest.size() &&
        rest[slash + 1] != '\\') {
      return "\\\\?\\UNC\\" + std::string(rest);
    }
    return unchanged;
  }
  // "C:\a" gets the prefix; the drive-relative "C:a" does not.
  if (t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && t[2] == '\\') {
    return "\\\\?\\" + t;
  }
  return unchanged;
}

std::string long_path_form(std::string_view path) {
  if (platform::utf16_length(path) >= kExtendedLengthThreshold) return extended_length_path(path);
  return std::string(path);
}

std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string> last;
  // Using <= lets a trailing '/' yield a final empty piece, which is skipped: "a/b/" gives "b".
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") last = std::string(piece);
    start = end + 1;
  }
  // "a/.." gives nothing.
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace orvanta
