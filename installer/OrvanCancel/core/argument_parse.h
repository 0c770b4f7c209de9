// Reading the numeric arguments the script passes as texts: window and font handles, and the DPI.
#pragma once

#include <cstdint>
#include <optional>

#include "words.h"

namespace orvan_cancel {

// A handle text: decimal, "0x"/"0X" hexadecimal (at least one digit), or '-' with decimal
// digits (down to −2147483648). No sign '+', no leading whitespace, nothing after the digits.
// Gives the 32-bit pattern.
std::optional<std::uint32_t> parse_number(TextView text);

// The 32-bit pattern widened to a handle the way the system widens handles (sign extension).
Handle handle_from_number(std::uint32_t value);

// A DPI text: 1 to 3 decimal digits with a value in 72..768.
std::optional<int> parse_dpi(TextView text);

inline constexpr int kMinimumDpi = 72;
inline constexpr int kMaximumDpi = 768;

}  // namespace orvan_cancel
