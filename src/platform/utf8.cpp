/*
 * Decodes UTF-8 by checking byte ranges, and builds the validator, the U+FFFD repair and the
 * UTF-16 count on that one decoder. decode_utf8 reports either a sequence length or, for
 * ill-formed bytes, the maximal subpart to skip; is_valid_utf8 and append_valid_utf8 walk the text
 * with it, with ASCII bytes taking a fast path.
 */
#include "platform/utf8.h"

namespace orvanta::platform {

size_t utf8_sequence_length(std::string_view text, size_t pos, size_t* subpart) {
  char32_t ignored = 0;
  return decode_utf8(text, pos, &ignored, subpart);
}

size_t decode_utf8(std::string_view text, size_t pos, char32_t* code_point, size_t* subpart) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }

  // The well-formed sequences: the lead byte fixes the length and the range of the second byte;
  // every further byte is 80..BF.
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t cp = 0;
  // C0 and C1 are left out because they could only start overlong two-byte forms; stray
  // continuation bytes 80..BF and F5..FF fall to the last branch as a subpart of one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    if (subpart != nullptr) *subpart = 1;
    return 0;
  }

  for (size_t i = 1; i < length; ++i) {
    // Past the end or out of range, the i bytes already checked are the maximal subpart: E2 82 41
    // gives 2 (one U+FFFD for E2 82, then 'A' kept), and E0 80 gives 1 because E0 allows only
    // A0..BF next.
    if (pos + i >= text.size() || byte(pos + i) < low || byte(pos + i) > high) {
      if (subpart != nullptr) *subpart = i;
      return 0;
    }
    // Six payload bits per continuation byte: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
    // Only the second byte has a narrowed range; every later one is 80..BF.
    low = 0x80;
    high = 0xBF;
  }
  *code_point = cp;
  return length;
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t length = utf8_sequence_length(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

void append_valid_utf8(std::string& out, std::string_view text) {
  size_t run_start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t subpart = 0;
    const size_t length = utf8_sequence_length(text, pos, &subpart);
    if (length != 0) {
      pos += length;
      continue;
    }
    // Valid bytes are copied a run at a time; the run ends just before the bad sequence.
    out.append(text.substr(run_start, pos - run_start));
    out.append(kReplacementCharacter);
    pos += subpart;
    run_start = pos;
  }
  out.append(text.substr(run_start));
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_valid_utf8(out, text);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 takes this branch: 0xC0 | 0x03 = C3 and 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t utf16_length(std::string_view text) {
  size_t units = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const size_t length = decode_utf8(text, pos, &cp);
    // Unlike the repair, E2 82 41 counts 3 units here, one for each bad byte and one for 'A'.
    if (length == 0) {
      ++units;  // each byte of an ill-formed sequence stands alone
      ++pos;
      continue;
    }
    // A code point above U+FFFF takes a surrogate pair: U+1F600 counts 2, U+00E9 counts 1.
    units += cp >= 0x10000 ? 2 : 1;
    pos += length;
  }
  return units;
}

}  // namespace orvanta::platform
