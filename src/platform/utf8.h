// The program's one UTF-8 toolkit: the decoder, the validator, the U+FFFD repair, the encoder and
// the UTF-16 length.
//
// Text from outside (archive entry names, engine messages, the environment) is not always valid
// UTF-8, yet every document must stay writable and readable. The repair replaces each ill-formed sequence by
// U+FFFD, one replacement per maximal subpart (the longest prefix of a well-formed sequence that
// the bytes start; a byte that can start no sequence is a subpart of its own), the rule Unicode
// recommends, so valid text around a bad byte is never swallowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::platform {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence that starts at text[pos], or 0 when the bytes there
// are ill-formed; then `*subpart` (when given) receives the length of the maximal subpart (1 to 3)
// that one U+FFFD replaces. Requires pos < text.size().
size_t utf8_sequence_length(std::string_view text, size_t pos, size_t* subpart = nullptr);

// The same, and the code point of a well-formed sequence in `*code_point`.
size_t decode_utf8(std::string_view text, size_t pos, char32_t* code_point,
                   size_t* subpart = nullptr);

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Appends `text` to `out` with every ill-formed sequence replaced by U+FFFD.
void append_valid_utf8(std::string& out, std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// The length of `text` in UTF-16 code units, the unit in which Windows limits names: 1 per
// character below U+10000, 2 above, and 1 per byte of an ill-formed sequence.
size_t utf16_length(std::string_view text);

}  // namespace orvanta::platform
