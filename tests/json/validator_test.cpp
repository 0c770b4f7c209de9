/*
 * Holds the validator to the reader: for each text, is_valid_json must accept exactly what parse
 * accepts. The texts come from a hand-picked list of edge cases, deep nesting and a large object,
 * and from random edits of two real documents under a fixed seed. The last tests cover the member
 * list the validator fills in for a top-level object, and the helpers that read a string or
 * unsigned-integer literal.
 */
#include "json/validator.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"

namespace orvanta::json {
namespace {

// Texts at the edges of what the reader takes; the validator must agree with it on each.
const std::vector<std::string>& edge_texts() {
  // Built once on first call and returned by reference. The list mixes accepted and refused texts,
  // including an escaped name that clashes with a plain one only once decoded.
  static const std::vector<std::string> texts = {
      "", " ", "null", "true", "false", "nul", "True", "0", "-0", "01", "-", "1.", ".5", "1e", "1e+",
      "1.5e-3", "1E+2", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1e400", "-1e400", "1e-400", "1.7976931348623157e308",
      "1.8e308", std::string(309, '9') + ".0", std::string(400, '1'),
      "\"\"", "\"a\"", "\"\\u0000\"", "\"\\ud83d\\ude00\"", "\"\\ud800\"", "\"\\udc00\"",
      "\"\\ud800\\u0041\"", "\"\\uD83D\\uDE00\"", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"",
      "\"a\tb\"", "\"a\x7f\"", "\"\xFF\"", "\"\x80\"", "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"",
      "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xC3\xA9\"", "\"\xF0\x9F\x98\x80\"",
      "\"unterminated", "\xEF\xBB\xBFnull", std::string("[1,\0]", 5), std::string("1\0", 2),
      "[]", "{}", "[1,]", "[,1]", "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":1,\"a\":2}",
      "{\"a\":1,\"\\u0061\":2}", "{\"a\":{\"a\":1},\"b\":{\"a\":2}}", "{\"a\":1}{", "[1] x",
      " \t\r\n[1]\n", "[1]\f", "// c\n1", "'a'", "[True]",
      "{\"n\":-9223372036854775809}", "[18446744073709551616]",
  };
  return texts;
}

// Places inner at the innermost level, so nested(126, "{}") puts an object at level 127.
std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonValidator, AgreesWithTheReaderAtTheEdges) {
  std::vector<std::string> texts = edge_texts();
  texts.push_back(nested(kMaxDepth));
  texts.push_back(nested(kMaxDepth + 1));
  // 126 arrays around an object reach 127 levels and must pass; 127 arrays around one reach 128
  // and must fail in both.
  texts.push_back(std::string(126, '[') + "{\"a\":1}" + std::string(126, ']'));
  texts.push_back(std::string(127, '[') + "{\"a\":1}" + std::string(127, ']'));
  // A large object, with and without a repeated name far apart.
  std::string large = "{";
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  texts.push_back(large + "\"last\":0}");
  texts.push_back(large + "\"k3\":0}");
  // The repeated name is spelled with an escape here, so both must compare decoded names.
  texts.push_back(large + "\"\\u006b3\":0}");
  for (const std::string& text : texts) {
    EXPECT_EQ(is_valid_json(text), parse(text).has_value()) << text;
  }
}

// Random damage to real documents: every mutant is judged alike by both.
TEST(JsonValidator, AgreesWithTheReaderOnDamagedDocuments) {
  const std::vector<std::string> seeds = {
      R"({"envelope_version":"0.3","kind":"receipt","record_id":"0f8fad5b-d9cb-469f-a165-70867728950e","written_at_unix_ms":1765700000000,"receipt":{"action":"archive.extract","attempt":1,"checks":[{"id":"a","ok":true,"n":null}],"ratio":-1.5e-3,"text":"caf\u00e9 \ud83d\ude00 \"q\""}})",
      R"([1,-2,3.25,"x\\y",{"a":[],"b":{}},true,false,null,"\u00e9"])",
  };
  const std::string alphabet = "{}[]\",:\\/-+.eEu0123456789abcdefnrtlsx \t\n\x80\xC3\xA9\xED\xF0";
  // A fixed seed makes every run produce the same mutants, so a failing one can be reproduced.
  std::mt19937 random(20261214);
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string text = seed;
      // Each mutant gets one to three edits, each a replace, insert or delete at a random byte.
      // The alphabet holds structural characters, escape letters and high bytes that start or
      // continue multi-byte sequences.
      const int edits = 1 + static_cast<int>(random() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const size_t at = random() % text.size();
        const char c = alphabet[random() % alphabet.size()];
        switch (random() % 3) {
          case 0: text[at] = c; break;
          case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          default: text.erase(at, 1); break;
        }
      }
      // ASSERT stops at the first disagreement and prints that mutant.
      ASSERT_EQ(is_valid_json(text), parse(text).has_value()) << text;
    }
  }
}

TEST(JsonValidator, ReportsTheTopLevelMembersAsWritten) {
  std::vector<RawMember> members;
  // Names come back decoded. Values come back as their raw text, with surrounding whitespace
  // dropped but inner spacing and escapes kept.
  ASSERT_TRUE(is_valid_json(R"( {"a" : [1, 2] ,"\u0062":"x\n","c":{"d":-0}} )", &members));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "a");
  EXPECT_EQ(members[0].value, "[1, 2]");
  EXPECT_EQ(members[1].name, "b");
  EXPECT_EQ(members[1].value, R"("x\n")");
  EXPECT_EQ(members[2].value, R"({"d":-0})");

  // The same vector is reused: a valid array at top level and a refused object both leave it
  // empty.
  EXPECT_TRUE(is_valid_json("[1]", &members));
  EXPECT_TRUE(members.empty());
  EXPECT_FALSE(is_valid_json(R"({"a":1,"a":2})", &members));
  EXPECT_TRUE(members.empty());
}

TEST(JsonValidator, ReadsLiterals) {
  EXPECT_EQ(string_of_literal(R"("plain")"), "plain");
  EXPECT_EQ(string_of_literal(R"("a\"b\u00e9")"), "a\"b\xC3\xA9");
  EXPECT_EQ(string_of_literal("12"), std::nullopt);
  EXPECT_EQ(string_of_literal("{}"), std::nullopt);

  EXPECT_EQ(u64_of_literal("0"), 0u);
  EXPECT_EQ(u64_of_literal("-0"), 0u);
  EXPECT_EQ(u64_of_literal("18446744073709551615"), UINT64_MAX);
  // Only a plain non-negative integer that fits in 64 bits is read, and minus zero counts as zero.
  // Fractions, exponents, negatives, quoted text, null and empty text give nullopt.
  for (const char* other : {"-1", "1.0", "1e2", "18446744073709551616", "\"1\"", "null", ""}) {
    EXPECT_EQ(u64_of_literal(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace orvanta::json
