// Strict JSON reading into the value tree (json/value.h).
//
// parse() accepts exactly one JSON value (RFC 8259), with space, tab, line feed and carriage
// return allowed before and after it, and refuses everything else:
// - a leading UTF-8 byte-order mark, and any data after the value;
// - a member name given twice in one object (names compared byte for byte);
// - nesting deeper than kMaxDepth: the outermost array or object is depth 1, so 127 nested
//   levels are read and a 128th opening bracket or brace is refused;
// - ill-formed UTF-8 in a string, and escapes that do not make a character (a lone surrogate
//   such as \ud800 or \udc00); every string read is therefore valid UTF-8;
// - integers out of range: a number without fraction or exponent is kept exactly as uint64_t
//   (0 to 2^64-1) or, when negative, as int64_t (down to -2^63); one beyond both ranges is
//   refused rather than read as an approximate double, because every integer member of our
//   documents must be exact (a document whose numbers may be any double asks for
//   LargeIntegers::kAsDouble, and then such a literal is a double);
// - a number with fraction or exponent ("5.0", "1e2") is a double; one too large for a double
//   ("1e400") is refused;
// - comments, literals other than true/false/null, and every other syntax error.
// Object members keep the order of the document. No exception leaves parse(); it keeps no state,
// so any thread may call it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace orvanta::json {

// Deepest nesting of arrays and objects that parse() accepts.
inline constexpr size_t kMaxDepth = 127;

struct ParseError {
  // A short reason in English, for logs and tests; never shown to users.
  std::string reason;
  // Bytes of the text consumed when reading stopped: the fault lies in the token or byte that
  // ends there (for a syntax error, the offending byte is the last one counted).
  size_t offset = 0;
};

// What becomes of a number without fraction or exponent beyond both 64-bit ranges.
enum class LargeIntegers { kRefuse, kAsDouble };

std::expected<Value, ParseError> parse(std::string_view text,
                                       LargeIntegers large_integers = LargeIntegers::kRefuse);

}  // namespace orvanta::json
