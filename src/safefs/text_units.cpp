#include "safefs/text_units.h"

#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <limits>

#include "platform/internal_fault.h"

namespace orvanta::text_units {

namespace {

// Calls `on_char(code point)` for each character and `on_stray(byte)` for each stray byte.
template <typename OnChar, typename OnStray>
void decode(std::string_view text, OnChar on_char, OnStray on_stray) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // ICU indexes with int32_t; longer texts are walked in slices cut at character starts.
  size_t offset = 0;
  while (offset < text.size()) {
    const size_t remaining = text.size() - offset;
    int32_t length = static_cast<int32_t>(std::min<size_t>(remaining, std::numeric_limits<int32_t>::max()));
    // Cut a slice of a huge text before a character's first byte, not inside it.
    for (int back = 0; back < 3 && static_cast<size_t>(length) < remaining &&
                       U8_IS_TRAIL(bytes[offset + static_cast<size_t>(length)]);
         ++back) {
      --length;
    }
    const uint8_t* slice = bytes + offset;
    int32_t i = 0;
    while (i < length) {
      const int32_t start = i;
      UChar32 c;
      U8_NEXT(slice, i, length, c);
      if (c < 0) {
        for (int32_t k = start; k < i; ++k) on_stray(slice[k]);
      } else {
        on_char(c);
      }
    }
    offset += static_cast<size_t>(length);
  }
}

enum class Case { kUpper, kLower };

std::u16string map_case(std::string_view text, Case which) {
  const std::u16string source = to_utf16(text);
  if (source.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    throw InternalFault("text too long for case mapping");
  }
  const auto* src = reinterpret_cast<const UChar*>(source.data());
  const auto src_length = static_cast<int32_t>(source.size());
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

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  decode(text, [](UChar32) {}, [&](uint8_t) { valid = false; });
  return valid;
}

size_t utf16_length(std::string_view text) {
  size_t units = 0;
  decode(text, [&](UChar32 c) { units += c >= 0x10000 ? 2 : 1; }, [&](uint8_t) { ++units; });
  return units;
}

size_t code_point_count(std::string_view text) {
  size_t count = 0;
  decode(text, [&](UChar32) { ++count; }, [&](uint8_t) { ++count; });
  return count;
}

std::string_view utf16_prefix(std::string_view text, size_t budget) {
  size_t units = 0;
  size_t bytes = 0;
  bool full = false;
  decode(
      text,
      [&](UChar32 c) {
        const size_t width = c >= 0x10000 ? 2 : 1;
        if (full || units + width > budget) {
          full = true;
          return;
        }
        units += width;
        bytes += U8_LENGTH(c);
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
      [&](UChar32 c) {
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
  auto put = [&](UChar32 c) {
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (U16_IS_LEAD(unit) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) {
      put(U16_GET_SUPPLEMENTARY(unit, text[i + 1]));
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
