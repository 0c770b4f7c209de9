/*
 * Byte-level helpers for reading what an engine printed: trimming ASCII white space, folding only
 * A to Z to lower case, comparing with a word that is already lower case, and parsing an unsigned
 * decimal. Bytes of 0x80 and above, such as parts of a UTF-8 sequence, pass through every helper
 * unchanged.
 */
#include "engines/engine_text.h"

#include <limits>

namespace orvanta {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kWhiteSpace);
  // Empty or all white space gives an empty view, so the substr below only runs when a non-space
  // byte exists.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = fold(c);
  return folded;
}

bool equals_ascii_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (fold(text[i]) != lower[i]) return false;
  }
  return true;
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Overflow is checked before the multiply, since value * 10 + digit fits only when value <=
    // (max - digit) / 10. For example, with 1844674407370955161 already read, a final 5 passes and
    // a final 6 fails.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace orvanta
