/*
 * Converts UTF-8 text to and from UTF-16 without losing ill-formed bytes, counts characters, cuts
 * text to a UTF-16 budget and maps case through ICU. decode is the walk they all share: each
 * well-formed sequence gives one code point, and each byte it cannot decode gives one stray byte,
 * so every function treats such a byte as a single unit. map_case converts to UTF-16 first, so
 * stray bytes pass through the ICU mapping as lone surrogates, and full_lower then turns them back
 * into the same bytes.
 */
#include "safefs/text_units.h"

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <limits>

#include "platform/internal_fault.h"
#include "platform/utf8.h"

namespace orvanta::text_units {

namespace {

// Calls `on_char(code point)` for each character and `on_stray(byte)` for each byte of an
// ill-formed sequence.
template <typename OnChar, typename OnStray>
void decode(std::string_view text, OnChar on_char, OnStray on_stray) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const size_t length = platform::decode_utf8(text, pos, &cp);
    // A zero length marks a byte that cannot start a well-formed sequence; stepping by one byte
    // lets the next byte start a fresh sequence, so the loop always moves forward.
    if (length == 0) {
      on_stray(static_cast<uint8_t>(text[pos]));
      ++pos;
    } else {
      on_char(cp);
      pos += length;
    }
  }
}

enum class Case { kUpper, kLower };

std::u16string map_case(std::string_view text, Case which) {
  const std::u16string source = to_utf16(text);
  // Keeps the lengths handed to ICU as int32_t within range, with room for a mapping that makes
  // the text longer.
  if (source.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    throw InternalFault("text too long for case mapping");
  }
  const auto* src = reinterpret_cast<const UChar*>(source.data());
  const auto src_length = static_cast<int32_t>(source.size());
  // The first buffer is a guess a little longer than the source; on overflow ICU returns the
  // length it needs, the buffer is resized to exactly that and the mapping runs again.
  std::u16string out(source.size() + 8, u'\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    auto* dest = reinterpret_cast<UChar*>(out.data());
    const auto capacity = static_cast<int32_t>(out.size());
    const int32_t needed = which == Case::kUpper ? u_strToUpper(dest, capacity, src, src_length, "", &status)
                                                 : u_strToLower(dest, capacity, src, src_length, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(needed), u'\0');
      continue;
    }
    if (U_FAILURE(status)) throw InternalFault("case mapping failed");
    out.resize(static_cast<size_t>(needed));
    return out;
  }
}

}  // namespace

size_t code_point_count(std::string_view text) {
  size_t count = 0;
  // A stray byte counts as one, so "a", one invalid byte and "b" give 3.
  decode(text, [&](char32_t) { ++count; }, [&](uint8_t) { ++count; });
  return count;
}

std::string_view utf16_prefix(std::string_view text, size_t budget) {
  size_t units = 0;
  size_t bytes = 0;
  bool full = false;
  decode(
      text,
      [&](char32_t c) {
        const size_t width = c >= 0x10000 ? 2 : 1;
        // Once one item does not fit, full stays set and nothing later is taken even if it would
        // fit, so the result is always a prefix. Example: "aé" then a four-byte character with
        // budget 2 takes a (1 unit, 1 byte) and é (1 unit, 2 bytes), then refuses the last one (2
        // units) and returns the first 3 bytes.
        if (full || units + width > budget) {
          full = true;
          return;
        }
        units += width;
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
      },
      [&](uint8_t) {
        if (full || units + 1 > budget) {
          full = true;
          return;
        }
        ++units;
        ++bytes;
      });
  return text.substr(0, bytes);
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  decode(
      text,
      [&](char32_t c) {
        if (c >= 0x10000) {
          out.push_back(static_cast<char16_t>(U16_LEAD(c)));
          out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        } else {
          out.push_back(static_cast<char16_t>(c));
        }
      },
      [&](uint8_t byte) { out.push_back(static_cast<char16_t>(0xDC00 + byte)); });
  return out;
}

std::string to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  auto put = [&](char32_t c) { platform::append_utf8(out, c); };
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A well-formed pair is joined first; a lone unit in 0xDC80-0xDCFF is a byte carried over by
    // to_utf16 and comes back as that byte; any other lone surrogate becomes U+FFFD.
    if (U16_IS_LEAD(unit) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) {
      put(static_cast<char32_t>(U16_GET_SUPPLEMENTARY(unit, text[i + 1])));
      ++i;
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out.push_back(static_cast<char>(unit - 0xDC00));
    } else if (U16_IS_SURROGATE(unit)) {
      put(0xFFFD);
    } else {
      put(unit);
    }
  }
  return out;
}

std::u16string full_upper(std::string_view text) { return map_case(text, Case::kUpper); }

std::string full_lower(std::string_view text) { return to_utf8(map_case(text, Case::kLower)); }

}  // namespace orvanta::text_units
