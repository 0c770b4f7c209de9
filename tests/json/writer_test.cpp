/*
 * Pins the writers' exact output: which string bytes are escaped, how ill-formed UTF-8 is
 * repaired, the shortest text for doubles and the exact text for integers, declared versus sorted
 * key order, the pretty layout and the streaming CompactWriter. Most checks also parse the output
 * back, keeping writer and reader in step. The platform UTF-8 helpers are tested next to
 * write_string, because the writer's repair must produce the same bytes as to_valid_utf8.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/internal_fault.h"
#include "platform/utf8.h"

namespace orvanta::json {
namespace {

using platform::is_valid_utf8;
using platform::kReplacementCharacter;
using platform::to_valid_utf8;

// Each helper writes into a fresh buffer, so the result is just the quoted string or the number
// text.
std::string written(std::string_view text) {
  std::string out;
  write_string(out, text);
  return out;
}

std::string written(double value) {
  std::string out;
  write_double(out, value);
  return out;
}

TEST(JsonWriter, EscapesEveryControlCharacterAndNothingElse) {
  const char* const expected[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  for (int c = 0; c < 0x20; ++c) {
    const std::string text(1, static_cast<char>(c));
    EXPECT_EQ(written(text), "\"" + std::string(expected[c]) + "\"") << c;
    // Reading the escape back must give the single original byte.
    EXPECT_EQ(parse(written(text))->as_string(), text) << c;
  }

  struct Case {
    std::string text;
    std::string expected;
  };
  // Quote and backslash are escaped. The slash, byte 0x7F and valid multi-byte UTF-8 up to the
  // highest code point pass through unchanged.
  const Case cases[] = {
      {"", "\"\""},
      {"\"", "\"\\\"\""},
      {"\\", "\"\\\\\""},
      {"a/b", "\"a/b\""},
      {"\x7F", "\"\x7F\""},
      {" ~", "\" ~\""},
      {"q\"b\\t\t\x01", "\"q\\\"b\\\\t\\t\\u0001\""},
      {"日本語", "\"日本語\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.text), c.expected) << c.text;
}

TEST(JsonWriter, ReplacesEachMaximalSubpartOfIllFormedUtf8) {
  // Each maximal ill-formed subpart becomes one replacement character. A lead byte with valid but
  // cut-off continuation bytes is one subpart. A byte that cannot start or continue a sequence at
  // that point is its own, so the three bytes of an encoded surrogate give three replacements.
  const std::string r(kReplacementCharacter);
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"\x80", r},
      {"\xBF\xBF", r + r},
      {"\xFF", r},
      {"a\xFE" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                  // overlong: C0 starts nothing
      {"\xC3", r},                          // cut at the end
      {"\xC3" "A", r + "A"},                // cut before ASCII
      {"\xE2\x82", r},                      // one subpart of two bytes
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
      {"\xE0\x80\xAF", r + r + r},          // overlong: 80 may not follow E0
      {"\xED\xA0\x80", r + r + r},          // surrogate U+D800
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},     // U+D7FF is fine
      {"\xF0\x9F\x98" "x", r + "x"},
      {"\xF0\x8F\xBF\xBF", r + r + r + r},  // overlong four-byte form
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r},
      // Unicode's own example of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // Text counts as valid exactly when the repair leaves it unchanged, and the repaired text must
    // itself be valid.
    EXPECT_EQ(is_valid_utf8(c.text), c.text == c.expected);
    EXPECT_EQ(to_valid_utf8(c.text), c.expected);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.text)));
    EXPECT_EQ(written(c.text), "\"" + c.expected + "\"");

    // A document holding the bad text as a value and as a key stays readable.
    Object object;
    // The bad text is both key and value; after writing and reading back, both hold the repaired
    // text, so the written document parses.
    object.append(c.text, c.text);
    const std::string document = to_compact(Value(Array{Value(object)}));
    const auto back = parse(document);
    ASSERT_TRUE(back.has_value()) << back.error().reason;
    const Object::Member& member = back->as_array()[0].as_object().members()[0];
    EXPECT_EQ(member.first, c.expected);
    EXPECT_EQ(member.second.as_string(), c.expected);
  }
}

TEST(JsonWriter, DoublesUseTheShortestTextThatReadsBackAsADouble) {
  struct Case {
    double value;
    const char* expected;
  };
  // Whole doubles keep ".0" so they read back as doubles, not integers. Plain notation runs from
  // 1e-5 up to below 1e21, and an exponent is used outside that range, as 9.9e-6 and 1e21 show. A
  // double cannot hold 9007199254740993, so the literal is already 9007199254740992 and is written
  // as that.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789.123, "123456789.123"},
      {1.5, "1.5"},
      {25.0, "25.0"},
      {1e20, "100000000000000000000.0"},
      {123456789012345680000.0, "123456789012345680000.0"},
      {1e21, "1e21"},
      {1.5e300, "1.5e300"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {9.9e-6, "9.9e-6"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const Case& c : cases) {
    const std::string text = written(c.value);
    EXPECT_EQ(text, c.expected);
    const auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_TRUE(back->is_double()) << text;
    const double read = back->as_double();
    // Bitwise comparison tells -0.0 from 0.0, which == cannot.
    EXPECT_EQ(std::memcmp(&c.value, &read, sizeof(double)), 0) << text;
  }

  // NaN and both infinities have no JSON number, so each is written as null, inside arrays too.
  for (double value : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(written(value), "null");
  }
  EXPECT_EQ(to_compact(Value(Array{Value(std::nan("")), Value(2.0)})), "[null,2.0]");
}

TEST(JsonWriter, IntegersAreExact) {
  // Integers keep every digit at both 64-bit extremes.
  EXPECT_EQ(to_compact(Value(Array{Value(0u), Value(std::numeric_limits<uint64_t>::max()),
                                   Value(std::numeric_limits<int64_t>::min()), Value(-7)})),
            "[0,18446744073709551615,-9223372036854775808,-7]");
}

TEST(JsonWriter, CompactFormKeepsDeclaredOrderAndValueFormSortsKeys) {
  Object declared;
  declared.append("output_version", "0.1");
  declared.append("applied", true);
  Object nested;
  nested.append("zeta", Array{});
  nested.append("Zeta", 1);
  nested.append("alpha", Object{});
  declared.append("nested", Array{Value(nested)});

  // append keeps declaration order, even for keys that differ only in case.
  const std::string compact = to_compact(Value(declared));
  EXPECT_EQ(compact,
            "{\"output_version\":\"0.1\",\"applied\":true,"
            "\"nested\":[{\"zeta\":[],\"Zeta\":1,\"alpha\":{}}]}");

  const std::string sorted_text =
      "{\"applied\":true,\"nested\":[{\"Zeta\":1,\"alpha\":{},\"zeta\":[]}],"
      "\"output_version\":\"0.1\"}";
  // sort_keys orders by bytes at every level, including objects inside arrays; "Zeta" precedes
  // "alpha" because uppercase letters have lower byte values.
  EXPECT_EQ(to_compact(sort_keys(Value(declared))), sorted_text);

  // The same document built directly in the value form.
  Object inner;
  // insert keeps keys sorted as they arrive, so this tree already equals the sorted form of
  // declared.
  inner.insert("zeta", Array{});
  inner.insert("Zeta", 1);
  inner.insert("alpha", Object{});
  Object value_form;
  value_form.insert("output_version", "0.1");
  value_form.insert("nested", Array{Value(inner)});
  value_form.insert("applied", true);
  EXPECT_EQ(to_compact(Value(value_form)), sorted_text);
  EXPECT_EQ(sort_keys(Value(declared)), Value(value_form));

  // Keys compare as unsigned bytes: non-ASCII after ASCII.
  Object bytes;
  // The two-byte key must sort after "z" because its lead byte is above 0x7F when compared
  // unsigned.
  bytes.append("\xC3\xA9", 1);
  bytes.append("z", 2);
  EXPECT_EQ(to_compact(sort_keys(Value(bytes))), "{\"z\":2,\"\xC3\xA9\":1}");
}

TEST(JsonWriter, PrettyFormLayout) {
  Object measurement;
  measurement.append("calls", 0);
  measurement.append("elapsed_us", 12);
  Object metadata;
  metadata.append("type", "commit_summary");
  metadata.append("summary", measurement);
  metadata.append("empty_object", Object{});
  metadata.append("empty_array", Array{});
  metadata.append("list", Array{Value(1), Value(Array{Value("a")}), Value(nullptr)});
  Object event;
  event.append("operation_id", "operation-00ab");
  event.append("backend_ms", 1.5);
  event.append("metadata", metadata);

  // Each level adds a two-space indent and each key is followed by ": ". Every member or element
  // takes its own line, empty containers stay on one line, and no newline follows the closing
  // brace.
  EXPECT_EQ(to_pretty(Value(event)),
            "{\n"
            "  \"operation_id\": \"operation-00ab\",\n"
            "  \"backend_ms\": 1.5,\n"
            "  \"metadata\": {\n"
            "    \"type\": \"commit_summary\",\n"
            "    \"summary\": {\n"
            "      \"calls\": 0,\n"
            "      \"elapsed_us\": 12\n"
            "    },\n"
            "    \"empty_object\": {},\n"
            "    \"empty_array\": [],\n"
            "    \"list\": [\n"
            "      1,\n"
            "      [\n"
            "        \"a\"\n"
            "      ],\n"
            "      null\n"
            "    ]\n"
            "  }\n"
            "}");

  // Empty containers and top-level scalars each take a single line.
  EXPECT_EQ(to_pretty(Value(Object{})), "{}");
  EXPECT_EQ(to_pretty(Value(Array{})), "[]");
  EXPECT_EQ(to_pretty(Value("a\nb")), "\"a\\nb\"");

  // An event of five members takes seven lines.
  Object exit_event;
  exit_event.append("operation_id", "operation-1");
  exit_event.append("execution_id", "operation-1");
  exit_event.append("purpose", "operation");
  exit_event.append("stage", "process_exit_requested");
  exit_event.append("backend_ms", 10.0);
  const std::string pretty = to_pretty(Value(exit_event));
  // The opening brace, five member lines and the closing brace make seven lines joined by six
  // newlines, with none at the end.
  EXPECT_EQ(std::count(pretty.begin(), pretty.end(), '\n'), 6);
  EXPECT_EQ(pretty.back(), '}');
}

TEST(JsonWriter, CompactWriterMatchesTheTreeWriter) {
  // The writer appends to out, so the text already there stays in front.
  std::string out = "prefix ";
  CompactWriter writer(out);
  // Calls chain. raw_value inserts its text as given and value writes a whole tree, each taking
  // the place of a single value.
  writer.begin_object()
      .key("s").string_value("a\"/\x01\xFF")
      .key("u").uint_value(std::numeric_limits<uint64_t>::max())
      .key("i").int_value(-5)
      .key("b").bool_value(false)
      .key("n").null_value()
      .key("d").double_value(3.0)
      .key("empty").begin_array().end_array()
      .key("list").begin_array()
          .uint_value(1)
          .begin_object().end_object()
          .begin_object().key("x").raw_value("[1,2]").end_object()
          .value(Value(Array{Value(true)}))
      .end_array()
      .key("tree").value(Value(Object{}))
      .end_object();
  EXPECT_TRUE(writer.complete());

  Object inner;
  inner.append("x", Array{Value(1), Value(2)});
  Object expected;
  expected.append("s", "a\"/\x01\xFF");
  expected.append("u", std::numeric_limits<uint64_t>::max());
  expected.append("i", -5);
  expected.append("b", false);
  expected.append("n", nullptr);
  expected.append("d", 3.0);
  expected.append("empty", Array{});
  expected.append("list", Array{Value(1), Value(Object{}), Value(inner), Value(Array{Value(true)})});
  expected.append("tree", Object{});
  // The streamed text, including the repair of the bad byte, must equal the tree writer's output
  // for the same document.
  EXPECT_EQ(out, "prefix " + to_compact(Value(expected)));

  std::string scalar;
  CompactWriter scalar_writer(scalar);
  // A lone scalar is a whole document: complete is false before it is written and true right
  // after.
  EXPECT_FALSE(scalar_writer.complete());
  scalar_writer.double_value(0.5);
  EXPECT_TRUE(scalar_writer.complete());
  EXPECT_EQ(scalar, "0.5");
}

TEST(JsonWriter, CompactWriterRefusesCallsOutOfOrder) {
  struct Case {
    const char* name;
    void (*calls)(CompactWriter&);
  };
  // Each lambda breaks the key and value ordering once, and the writer must throw InternalFault at
  // that call.
  const Case cases[] = {
      {"key in array", [](CompactWriter& w) { w.begin_array().key("k"); }},
      {"value without key", [](CompactWriter& w) { w.begin_object().uint_value(1); }},
      {"two keys", [](CompactWriter& w) { w.begin_object().key("a").key("b"); }},
      {"end object with value due", [](CompactWriter& w) { w.begin_object().key("a").end_object(); }},
      {"end array in object", [](CompactWriter& w) { w.begin_object().end_array(); }},
      {"end object in array", [](CompactWriter& w) { w.begin_array().end_object(); }},
      {"end with nothing open", [](CompactWriter& w) { w.end_array(); }},
      {"second top-level value", [](CompactWriter& w) { w.null_value().null_value(); }},
      {"key at top level", [](CompactWriter& w) { w.key("a"); }},
  };
  for (const Case& c : cases) {
    std::string out;
    CompactWriter writer(out);
    EXPECT_THROW(c.calls(writer), InternalFault) << c.name;
  }
}

}  // namespace
}  // namespace orvanta::json
