/*
 * Checks decode_utf8 and append_utf8 at the edges of each sequence length, from one to four bytes,
 * and round-trips every code point through both. It also checks that utf16_length counts malformed
 * or cut bytes as one unit each.
 */
#include "platform/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace orvanta::platform {
namespace {

TEST(Utf8, DecodesEachWellFormedSequence) {
  struct Case {
    std::string text;
    size_t length;
    char32_t code_point;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEF\xBF\xBD", 3, 0xFFFD},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    // The return value is the number of bytes consumed; the code point comes back through the
    // pointer.
    EXPECT_EQ(decode_utf8(c.text, 0, &cp), c.length) << c.text;
    EXPECT_EQ(cp, c.code_point) << c.text;
    std::string encoded;
    append_utf8(encoded, c.code_point);
    EXPECT_EQ(encoded, c.text);
  }
  char32_t cp = 0;
  size_t subpart = 0;
  // A cut three-byte sequence decodes to 0, and subpart reports the 2 bytes that formed a valid
  // prefix.
  EXPECT_EQ(decode_utf8("\xE2\x82", 0, &cp, &subpart), 0u);
  EXPECT_EQ(subpart, 2u);
}

TEST(Utf8, Utf16LengthCountsEachStrayByteAsOneUnit) {
  struct Case {
    std::string text;
    size_t units;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 2},
      {"a\xFF" "b", 3},
      {"\xF0\x9F\x98\x80", 2},  // above U+FFFF: a surrogate pair
      {"\xFF", 1},
      {"\xE2\x82" "A", 3},      // a cut sequence: one unit per byte
      {"\xED\xA0\x80", 3},      // an encoded surrogate
      {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", 5},
  };
  // In the last case, the three bytes of the cut prefix count one unit each and the whole emoji
  // counts as a surrogate pair: 3 + 2 = 5.
  for (const Case& c : cases) EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
}

}  // namespace
}  // namespace orvanta::platform
