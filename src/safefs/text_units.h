// UTF-8 text measured and case-mapped in UTF-16 code units, the unit in which Windows limits and
// compares names. Internal to the name rules of the safe file-system layer.
//
// Bytes that are not well-formed UTF-8 are carried through, never dropped or merged: each such
// byte b becomes the lone unit 0xDC00 + b (0xDC80-0xDCFF) on the way to UTF-16 and turns back into
// the same byte on the way out, so it counts as one unit and two distinct names stay distinct.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta::text_units {

// Validity and the UTF-16 length are platform::is_valid_utf8 and platform::utf16_length
// (platform/utf8.h), which count stray bytes the same way.

// Characters (and stray bytes) in the text.
size_t code_point_count(std::string_view text);
// The longest leading part of the text whose UTF-16 length is within `budget`; never splits a
// character.
std::string_view utf16_prefix(std::string_view text, size_t budget);

std::u16string to_utf16(std::string_view text);
std::string to_utf8(std::u16string_view text);

// Full Unicode case mappings (special casings such as ß -> SS included), root locale.
std::u16string full_upper(std::string_view text);
std::string full_lower(std::string_view text);

}  // namespace orvanta::text_units
