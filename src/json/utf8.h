// UTF-8 checking and repair for text that crosses into JSON documents.
//
// Text from outside (archive entry names, engine messages) is not always valid UTF-8, yet every
// document must stay writable and readable. The repair replaces each ill-formed sequence by
// U+FFFD, one replacement per maximal subpart (the longest prefix of a well-formed sequence that
// the bytes start; a byte that can start no sequence is a subpart of its own), the rule Unicode
// recommends, so valid text around a bad byte is never swallowed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta::json {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence that starts at text[pos], or 0 when the bytes there
// are ill-formed; then `*subpart` (when given) receives the length of the maximal subpart (1 to 3)
// that one U+FFFD replaces. Requires pos < text.size().
size_t utf8_sequence_length(std::string_view text, size_t pos, size_t* subpart = nullptr);

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Appends `text` to `out` with every ill-formed sequence replaced by U+FFFD.
void append_valid_utf8(std::string& out, std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace orvanta::json
