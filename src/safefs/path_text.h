// Path text rules: pure functions of UTF-8 path text.
//
// The Windows extended-length forms ("\\?\", "\\?\UNC\") and the 248-unit rule are kept for the
// Windows file layer; the Linux layer does not use them. Lengths are counted in UTF-16 units
// (platform::utf16_length).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// A copy with every '/' replaced by '\'; same length in bytes.
std::string separators_to_backslash(std::string_view text);
// The extended-length form of a drive path ("\\?\C:\...") or UNC path ("\\?\UNC\srv\share\...");
// every other path (relative, drive-relative, already prefixed, with "." or ".." pieces, not valid
// UTF-8) unchanged with its own separators.
std::string extended_length_path(std::string_view path);
// Paths of this many UTF-16 units and more take the extended-length form.
inline constexpr size_t kExtendedLengthThreshold = 248;
// The name handed to the Windows file system: `extended_length_path` from 248 units on.
std::string long_path_form(std::string_view path);

// The last name of a path, ignoring trailing separators and "." pieces; nothing when the path has
// none ("", "/", ".", or a path ending in "..").
std::optional<std::string> last_component(std::string_view path);

}  // namespace orvanta
