/*
 * Parses the number texts of the arguments: handle values in decimal, "0x" hexadecimal or negative
 * decimal as a 32-bit pattern, and DPI values in a fixed range. parse_number and parse_dpi both
 * pass their digits to read_unsigned, which checks each character with digit_value and stops as
 * soon as the running value passes its limit.
 */
#include "argument_parse.h"

#include <algorithm>
#include <limits>

namespace orvan_cancel {

namespace {

// Whitespace as the system's wide-character classification knows it.
bool is_space(char16_t c) {
  switch (c) {
    case u' ': case u'\t': case u'\n': case u'\v': case u'\f': case u'\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      // The other spaces form one block, U+2000 through U+200A.
      return c >= 0x2000 && c <= 0x200A;
  }
}

int digit_value(char16_t c, int base) {
  int value = -1;
  if (c >= u'0' && c <= u'9') value = c - u'0';
  else if (c >= u'a' && c <= u'f') value = c - u'a' + 10;
  else if (c >= u'A' && c <= u'F') value = c - u'A' + 10;
  // Letters give 10 to 15, so in base 10 'a' yields 10 and is refused. Any other character stays
  // -1.
  return value < base ? value : -1;
}

// All of `digits` read in `base`, refused when empty, not all digits or above `limit`.
std::optional<std::uint64_t> read_unsigned(TextView digits, int base, std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char16_t c : digits) {
    const int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // The check runs after every digit, so the value is at most 0xFFFFFFFF before each multiply
    // and value * 16 + 15 cannot overflow 64 bits.
    if (value > limit) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::uint32_t> parse_number(TextView text) {
  if (text.empty() || text.front() == u'+' || is_space(text.front())) return std::nullopt;
  if (text.front() == u'-') {
    constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 31;  // −2147483648
    auto magnitude = read_unsigned(text.substr(1), 10, kMagnitudeLimit);
    if (!magnitude) return std::nullopt;
    // Negated modulo 2^32: "-1" gives 0xFFFFFFFF, "-2147483648" gives 0x80000000 and "-0" gives 0.
    // "-0x10" is refused because 'x' is not a decimal digit.
    return static_cast<std::uint32_t>(0 - static_cast<std::uint32_t>(*magnitude));
  }
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  // The length of at least 3 makes "0x" need a digit. A bare "0x" goes to decimal and fails at
  // 'x'.
  const bool hex = text.size() >= 3 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X');
  auto value = hex ? read_unsigned(text.substr(2), 16, kLimit) : read_unsigned(text, 10, kLimit);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

Handle handle_from_number(std::uint32_t value) {
  // Sign extension through int32: 0xFFFFFFFF becomes -1, so a negative text gives a handle with
  // all upper bits set.
  return static_cast<Handle>(static_cast<std::intptr_t>(static_cast<std::int32_t>(value)));
}

std::optional<int> parse_dpi(TextView text) {
  // Leading zeros pass: "072" reads as 72.
  if (text.empty() || text.size() > 3) return std::nullopt;
  auto value = read_unsigned(text, 10, 999);
  if (!value || *value < kMinimumDpi || *value > kMaximumDpi) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace orvan_cancel
