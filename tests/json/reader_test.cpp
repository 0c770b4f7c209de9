/*
 * Checks the reader's parse against hand-written inputs. It covers every value kind in document
 * order, integers kept exact as unsigned or signed 64-bit values with fractions and exponents as
 * doubles, an opt-in mode that turns oversized whole numbers into doubles, a nesting cap of 127,
 * and failures that carry a reason and a byte offset. Most cases are tables looped over, with the
 * input printed on failure. The last test writes a tree with both writers and reads it back, so
 * reader and writer must agree on every value kind.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace orvanta::json {
namespace {

// Builds depth opening brackets followed by as many closing ones; nested(3) gives "[[[]]]", an
// array three levels deep.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, ReadsEveryKindOfValueInDocumentOrder) {
  // Leading whitespace of all four kinds and a trailing newline are allowed, and the escaped
  // surrogate pair must join into one four-byte character.
  const auto value = parse(" \t\r\n{\"b\":[true,false,null],\"a\":\"x\\u00e9\\ud83d\\ude00/\",\"c\":{}}\n");
  ASSERT_TRUE(value.has_value()) << value.error().reason;
  const Object& object = value->as_object();
  // Members keep the order of the text, not sorted order, so "b" comes before "a".
  ASSERT_EQ(object.size(), 3u);
  EXPECT_EQ(object.members()[0].first, "b");
  EXPECT_EQ(object.members()[1].first, "a");
  EXPECT_EQ(object.members()[2].first, "c");
  EXPECT_EQ(*object.find("b"), Value(Array{true, false, nullptr}));
  EXPECT_EQ(object.find("a")->as_string(), "x\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_TRUE(object.find("c")->as_object().empty());
}

TEST(JsonReader, KeepsIntegersExactAndFractionsAsDoubles) {
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    Value expected;
  };
  // Minus zero reads as unsigned zero, and a positive value past the signed range is unsigned. Any
  // number with a fraction or exponent stays a double even when whole, as 5.0 does, and 1e-400
  // underflows to 0.0 instead of failing.
  const Case cases[] = {
      {"0", Value(0u)},
      {"-0", Value(0u)},
      {"18446744073709551615", Value(kU64Max)},
      {"9223372036854775808", Value(uint64_t{1} << 63)},
      {"-1", Value(-1)},
      {"-9223372036854775808", Value(kI64Min)},
      {"5.0", Value(5.0)},
      {"1e2", Value(100.0)},
      {"1E+2", Value(100.0)},
      {"-0.0", Value(-0.0)},
      {"1e-400", Value(0.0)},
      {"1.7976931348623157e308", Value(std::numeric_limits<double>::max())},
  };
  for (const Case& c : cases) {
    const auto value = parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().reason;
    // The type is compared as well as the value, so a case fails when the reader picks the wrong
    // kind of number.
    EXPECT_EQ(value->type(), c.expected.type()) << c.text;
    EXPECT_EQ(*value, c.expected) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_uint(), kU64Max);
  EXPECT_EQ(parse("-9223372036854775808")->as_int(), kI64Min);
}

TEST(JsonReader, TakesWholeNumbersBeyond64BitsAsDoublesWhenAsked) {
  // Every call passes kAsDouble; without it, the refusal table below rejects these same texts with
  // "integer out of range".
  const auto large = [](std::string_view text) { return parse(text, LargeIntegers::kAsDouble); };
  EXPECT_EQ(large("18446744073709551616"), Value(18446744073709551616.0));
  EXPECT_EQ(large("[-9223372036854775809]"), Value(Array{Value(-9223372036854775809.0)}));
  // Numbers within the ranges stay exact integers; a double's own limit still holds.
  EXPECT_EQ(large("18446744073709551615")->type(), Value::Type::kUint);
  EXPECT_EQ(large("-1")->type(), Value::Type::kInt);
  // A 401-digit whole number exceeds the largest double, so it fails even in this mode, just as
  // 1e400 does.
  EXPECT_FALSE(large("1" + std::string(400, '0')));
  EXPECT_FALSE(large("1e400"));
}

TEST(JsonReader, AcceptsNestingUpTo127Levels) {
  const auto deepest = parse(nested(kMaxDepth));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().reason;
  // Walks down the first element of each array and counts one level per array, until it reaches
  // the empty innermost one.
  const Value* level = &*deepest;
  size_t depth = 1;
  while (!level->as_array().empty()) {
    level = &level->as_array()[0];
    ++depth;
  }
  EXPECT_EQ(depth, 127u);
  // 126 arrays plus an innermost object also make 127 levels, so objects count toward the same
  // cap.
  EXPECT_TRUE(parse(std::string(126, '[') + "{\"a\":1}" + std::string(126, ']')).has_value());
}

TEST(JsonReader, RefusesWithReasonAndOffset) {
  struct Case {
    std::string text;
    size_t offset;
    const char* reason_part;
  };
  // The offset points just past the byte that settled the failure. In {"a":1,"a":2} it is 10,
  // right after the repeated name's closing quote. For 128 brackets it is 128, past the bracket
  // that crosses the cap. A number out of range is reported at its end, so a 20-digit text gives
  // 20.
  const Case cases[] = {
      // Structure.
      {"", 0, "end of input"},
      {"   ", 3, "end of input"},
      {"{\"a\":1,\"a\":2}", 10, "member given twice"},
      {"[{},{\"k\":1,\"x\":{\"k\":1},\"k\":2}]", 26, "member given twice"},
      {"\xEF\xBB\xBF{}", 3, "byte-order mark"},
      {"\xEF\xBB{}", 3, "BOM"},
      {" \xEF\xBB\xBF{}", 2, "syntax error"},
      {nested(kMaxDepth + 1), 128, "nesting deeper than 127"},
      {std::string(126, '[') + "{\"a\":{}}" + std::string(126, ']'), 132, "nesting"},
      {"{} {}", 4, "end of input"},
      {"[1]x", 4, "end of input"},
      {std::string("[1]\n\0", 5), 5, "NUL byte"},
      {std::string("[1]\0[2]", 7), 4, "NUL byte"},
      {std::string("[1,\0]", 5), 4, "NUL byte"},
      {std::string("[\"a\0\"]", 6), 4, "NUL byte"},
      {std::string("[x\0]", 4), 3, "NUL byte"},
      {"[1,]", 4, "syntax error"},
      {"{\"a\" 1}", 6, "syntax error"},
      {"[01]", 3, "syntax error"},
      {"// c\n1", 1, "syntax error"},
      {"[True]", 2, "syntax error"},
      {"'a'", 1, "syntax error"},
      {"\"a\tb\"", 3, "control character"},
      // Numbers beyond the exact ranges or beyond a double.
      {"18446744073709551616", 20, "integer out of range"},
      {"[18446744073709551616]", 21, "integer out of range"},
      {"{\"n\":-9223372036854775809}", 25, "integer out of range"},
      {"1e400", 5, "number overflow"},
      {"-1e400", 6, "number overflow"},
      // Strings that are not valid UTF-8 or whose escapes make no character.
      {"\"\xFF\"", 2, "UTF-8"},
      {"\"\x80\"", 2, "UTF-8"},
      {"\"\xC0\xAF\"", 2, "UTF-8"},          // overlong "/"
      {"\"\xE0\x80\xAF\"", 3, "UTF-8"},      // overlong "/"
      {"\"\xED\xA0\x80\"", 3, "UTF-8"},      // UTF-8 encoded surrogate U+D800
      {"\"\xF4\x90\x80\x80\"", 3, "UTF-8"},  // above U+10FFFF
      {"\"\xC3\"", 3, "UTF-8"},              // truncated sequence
      {"\"\\ud800\"", 8, "surrogate"},
      {"\"\\ud800x\"", 8, "surrogate"},
      {"\"\\ud800\\u0041\"", 13, "surrogate"},
      {"\"\\udc00\"", 7, "surrogate"},
      {"\"\\udfff\\ud800\"", 7, "surrogate"},
      {"\"\\u12\"", 6, "\\u"},
  };
  // Names clash only within one object: the inner "k" in the second structural case passes, and
  // only the later "k" at the outer level fails. A NUL byte outranks an earlier fault, so in
  // "[x\0]" the reason names the NUL, at offset 3.
  for (const Case& c : cases) {
    const auto value = parse(c.text);
    ASSERT_FALSE(value.has_value()) << testing::PrintToString(c.text);
    EXPECT_NE(value.error().reason.find(c.reason_part), std::string::npos)
        << testing::PrintToString(c.text) << ": " << value.error().reason;
    EXPECT_EQ(value.error().offset, c.offset)
        << testing::PrintToString(c.text) << ": " << value.error().reason;
  }
}

// With 200 members before the last, a repeat is caught whether it matches an early name or the
// most recent one, and the reason quotes the name.
TEST(JsonReader, LargeObjectsStillFindDuplicates) {
  std::string text = "{";
  for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const auto unique = parse(text + "\"last\":0}");
  ASSERT_TRUE(unique.has_value()) << unique.error().reason;
  EXPECT_EQ(unique->as_object().size(), 201u);
  EXPECT_EQ(unique->as_object().find("k199")->as_uint(), 199u);

  const auto early = parse(text + "\"k3\":0}");
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().reason.find("\"k3\""), std::string::npos);
  EXPECT_FALSE(parse(text + "\"k199\":0}").has_value());
}

TEST(JsonReader, WrittenDocumentsReadBackEqual) {
  Object inner;
  inner.append("text", "tab\t quote\" é \x01 /");
  inner.append("empty", Array{});
  Object document;
  // The integer extremes, 0.1 and the whole double 3.0 check that both writers keep each number's
  // kind through the round trip.
  document.append("max", std::numeric_limits<uint64_t>::max());
  document.append("min", std::numeric_limits<int64_t>::min());
  document.append("ratio", 0.1);
  document.append("whole", 3.0);
  document.append("inner", inner);
  document.append("list", Array{Value(1), Value(nullptr), Value(Object{})});
  const Value value(document);

  // Both the compact and the pretty text must parse back to a tree equal to the one written.
  for (const std::string& text : {to_compact(value), to_pretty(value)}) {
    const auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().reason;
    EXPECT_EQ(*back, value) << text;
  }
}

}  // namespace
}  // namespace orvanta::json
