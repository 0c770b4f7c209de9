/*
 * Tests for the extraction conflict helpers: exact parsing and JSON reading of the four conflict
 * policy names, cutting text to a UTF-16 budget, numbered rename candidates for one leaf,
 * case-folded collision keys, and allocate_rename_new_path, which builds on those pieces. Each
 * test calls the functions directly with literal inputs and compares exact strings, so a changed
 * message or suffix format must be changed here as well. Rename allocation tries suffixes from _1
 * upward and compares names by collision key. It fails on a bad entry, a bad taken name, a
 * candidate path that is too long, or when _1 through _9999 are all taken.
 */
#include "safefs/extraction_conflicts.h"

#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/documents.h"
#include "platform/utf8.h"
#include "safefs/entry_names.h"

namespace orvanta {
namespace {

using Kind = ConflictPolicyReadError::Kind;

// Builds the long names that the length-limit cases need; a count of zero gives an empty string.
std::string repeat(std::string_view text, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += text;
  return out;
}

constexpr const char* kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

TEST(ConflictPolicy, ParsesExactlyTheFourNames) {
  EXPECT_EQ(parse_conflict_policy("ask"), ExtractionConflictPolicy::kAsk);
  EXPECT_EQ(parse_conflict_policy("overwrite"), ExtractionConflictPolicy::kOverwrite);
  EXPECT_EQ(parse_conflict_policy("skip"), ExtractionConflictPolicy::kSkip);
  EXPECT_EQ(parse_conflict_policy("rename-new"), ExtractionConflictPolicy::kRenameNew);
  // Matching is exact, so case changes, surrounding spaces, the underscore spelling and empty text
  // all fail, and every failure carries the same internal-error message.
  for (std::string_view text : {"Ask", " ask", "ask ", "rename_new", "renamenew", "", "SKIP"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_conflict_policy(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), "Orvanta: 同名ファイルの処理方法が正しくありません [QV:ERR_INTERNAL]");
  }
}

TEST(ConflictPolicy, ReadsBothJsonForms) {
  for (ExtractionConflictPolicy policy : {ExtractionConflictPolicy::kAsk, ExtractionConflictPolicy::kOverwrite,
                                          ExtractionConflictPolicy::kSkip, ExtractionConflictPolicy::kRenameNew}) {
    // Each policy round-trips: the bare string and a one-member object with a null value both read
    // back, serializing gives the bare string, and enum_from_text agrees with the same name table.
    const std::string name(conflict_policy_name(policy));
    EXPECT_EQ(deserialize_conflict_policy(json::Value(name)), policy);
    json::Object object;
    object.append(name, json::Value(nullptr));
    EXPECT_EQ(deserialize_conflict_policy(json::Value(object)), policy);
    EXPECT_EQ(conflict_policy_to_value(policy), json::Value(name));
    EXPECT_EQ(enum_from_text<ExtractionConflictPolicy>(name), policy);
  }
  EXPECT_EQ(enum_text(ExtractionConflictPolicy::kRenameNew), "rename-new");
}

TEST(ConflictPolicy, RefusesOtherJson) {
  // Members are appended in the given order, so the shape cases can build empty and two-member
  // objects.
  auto object_of = [](std::vector<std::pair<std::string, json::Value>> members) {
    json::Object object;
    for (auto& [key, value] : members) object.append(key, value);
    return json::Value(object);
  };
  struct Case {
    const char* what;
    json::Value value;
    Kind kind;
  };
  // Three error kinds: text or a key that names no policy is kUnknownVariant; a value of the wrong
  // JSON type, including a non-null member value, is kInvalidType; an object without exactly one
  // member is kInvalidShape.
  const Case cases[] = {
      {"unknown name", json::Value("Skip"), Kind::kUnknownVariant},
      {"underscore", json::Value("rename_new"), Kind::kUnknownVariant},
      {"unknown key", object_of({{"keep", nullptr}}), Kind::kUnknownVariant},
      {"number", json::Value(2), Kind::kInvalidType},
      {"null", json::Value(nullptr), Kind::kInvalidType},
      {"bool", json::Value(true), Kind::kInvalidType},
      {"array", json::Value(json::Array{json::Value("skip")}), Kind::kInvalidType},
      {"member not null", object_of({{"skip", json::Value(1)}}), Kind::kInvalidType},
      {"empty object", object_of({}), Kind::kInvalidShape},
      {"two members", object_of({{"skip", nullptr}, {"ask", nullptr}}), Kind::kInvalidShape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = deserialize_conflict_policy(c.value);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind);
  }
  // The message quotes the rejected text and lists the accepted spellings; a number is reported as
  // "integer".
  EXPECT_EQ(deserialize_conflict_policy(json::Value("Skip")).error().message,
            "unknown variant `Skip`, expected one of `ask`, `overwrite`, `skip`, `rename-new`");
  EXPECT_EQ(deserialize_conflict_policy(json::Value(2)).error().message,
            "invalid type: integer, expected enum ExtractionConflictPolicy");
}

// The budget counts UTF-16 units and the cut falls only between code points: "a", emoji, "b" is
// 1+2+1 units, so a budget of 2 keeps only "a" and a budget of 3 keeps the emoji.
TEST(UniqueNames, TruncatesToAUtf16Budget) {
  EXPECT_EQ(truncate_to_utf16_budget("abc", 0), "");
  EXPECT_EQ(truncate_to_utf16_budget("abc", 5), "abc");
  const std::string mixed = std::string("a") + kEmoji + "b";
  EXPECT_EQ(truncate_to_utf16_budget(mixed, 1), "a");
  EXPECT_EQ(truncate_to_utf16_budget(mixed, 2), "a");  // never half a surrogate pair
  EXPECT_EQ(truncate_to_utf16_budget(mixed, 3), std::string("a") + kEmoji);
  // Each kana is three UTF-8 bytes but a single UTF-16 unit, so a budget of 2 keeps two
  // characters.
  EXPECT_EQ(truncate_to_utf16_budget("あいう", 2), "あい");
}

TEST(UniqueNames, CandidatesKeepStemAndExtension) {
  struct Case {
    std::string leaf;
    uint32_t n;
    std::string expected;
  };
  // The "_n" suffix goes before the last dot, and a leading dot starts no extension; n reaches the
  // full uint32 range without overflow.
  const Case cases[] = {
      {"report.txt", 1, "report_1.txt"},
      {".profile", 2, ".profile_2"},
      {"archive.tar.gz", 3, "archive.tar_3.gz"},
      {"README", 7, "README_7"},
      {"report.txt", 4294967295u, "report_4294967295.txt"},
      {"写真.jpeg", 12, "写真_12.jpeg"},
      // A stem of dots and spaces is cut away and becomes "_".
      {"..hidden", 1, "__1.hidden"},
      {"   .txt", 1, "__1.txt"},
      // 255 units without a dot: the first 253 units and "_1".
      {repeat("a", 255), 1, repeat("a", 253) + "_1"},
      // Cut at the budget, then trailing spaces removed.
      {"a" + repeat(" ", 253) + "b", 1, "a_1"},
      // Surrogate pairs are kept whole: 126 of them (252 units) fit in 253.
      {repeat(kEmoji, 128), 1, repeat(kEmoji, 126) + "_1"},
      // An extension of 252 units still fits, with one unit of stem.
      {"ab." + repeat("e", 251), 1, "a_1." + repeat("e", 251)},
      // An extension of 253 units does not: the whole leaf is cut and suffixed.
      {"ab." + repeat("e", 252), 1, "ab." + repeat("e", 250) + "_1"},
  };
  for (const Case& c : cases) {
    // Only the first 30 bytes of the leaf go into the trace, which keeps the output of the
    // 255-unit cases short.
    SCOPED_TRACE(c.leaf.substr(0, 30) + " n=" + std::to_string(c.n));
    auto candidate = unique_leaf_name(c.leaf, c.n);
    ASSERT_TRUE(candidate.has_value()) << candidate.error();
    EXPECT_EQ(*candidate, c.expected);
    // Every candidate, including those on the edge of the long cases, stays within 255 UTF-16
    // units.
    EXPECT_LE(platform::utf16_length(*candidate), 255u);
  }
}

TEST(UniqueNames, CollisionKeysLowerCaseEachElementFully) {
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"Dir/File.TXT", "dir/file.txt"},
      {"STRASSE", "strasse"},
      {"Straße", "straße"},       // ß stays: it does not collide with "ss"
      {"\u1E9E", "ß"},            // capital sharp s
      {"I", "i"},
      {"\u0130", "i\u0307"},      // dotted capital I: i and a combining dot, not plain i
      {"ΟΔΟΣ", "οδος"},          // a final sigma at the end of a word
      {"ΟΔΟΣ.txt", "οδοσ.txt"},  // but not before ".txt"
      {"ΣΑ/ΑΣ", "σα/ας"},
      {"a\xff/B", "a\xff/b"},     // stray bytes kept as they are
  };
  // The rename allocator compares these keys, so two names collide exactly when their keys are
  // equal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(collision_key(c.path), c.key);
  }
}

TEST(RenameNew, FirstFreeCandidateWins) {
  // "A_1.TXT" has the same key as a_1.txt, so a.txt skips _1 and gets _2, while "dir/x" meets no
  // taken key and gets _1.
  const std::vector<std::string> taken = {"a.txt", "A_1.TXT"};
  EXPECT_EQ(allocate_rename_new_path("a.txt", taken), "a_2.txt");
  EXPECT_EQ(allocate_rename_new_path("dir/x", taken), "dir/x_1");
  // Backslashes are separators; the result uses "/".
  EXPECT_EQ(allocate_rename_new_path("dir\\x", std::vector<std::string>{"DIR/X_1"}), "dir/x_2");
  // Taken folders may carry their trailing separator.
  EXPECT_EQ(allocate_rename_new_path("b", std::vector<std::string>{"b/", "B_1\\"}), "b_2");
  // Letter case beyond ASCII.
  EXPECT_EQ(allocate_rename_new_path("ärger.txt", std::vector<std::string>{"ÄRGER_1.txt"}), "ärger_2.txt");
  // With nothing taken, the first candidate always wins.
  EXPECT_EQ(allocate_rename_new_path("x", std::vector<std::string>{}), "x_1");
}

TEST(RenameNew, RefusesBadEntryAndTakenNames) {
  // The entry is checked before any candidate is built; an entry that climbs to a parent reports
  // ERR_DEST_UNSAFE, and a trailing separator reports a damaged archive.
  auto bad_entry = allocate_rename_new_path("../x", std::vector<std::string>{});
  ASSERT_FALSE(bad_entry.has_value());
  EXPECT_EQ(bad_entry.error().message(), "Orvanta: 親フォルダーへ移動する項目は安全に解凍できません [QV:ERR_DEST_UNSAFE]");

  auto folder_entry = allocate_rename_new_path("dir/", std::vector<std::string>{});
  ASSERT_FALSE(folder_entry.has_value());
  EXPECT_EQ(folder_entry.error().message(), "Orvanta: ファイル名の末尾に区切り文字があります [QV:ERR_ARCHIVE_DAMAGED]");

  // A taken name that breaks the rules is an error, not something to skip.
  auto bad_taken = allocate_rename_new_path("x", std::vector<std::string>{"ok", "con.txt", "a?"});
  ASSERT_FALSE(bad_taken.has_value());
  // The error reported is the one for con.txt, which comes before "a?" in the list.
  EXPECT_EQ(bad_taken.error().message(), "Orvanta: Windows の予約名を含む項目があります [QV:ERR_ARCHIVE_DAMAGED]");
}

TEST(RenameNew, FailsWhenTheCandidatePathIsTooLong) {
  // A parent of 31997 units: the entry (31999 units) is valid, its first candidate is not.
  std::string parent;
  while (platform::utf16_length(parent) + 201 <= 31997) parent += (parent.empty() ? "" : "/") + repeat("p", 200);
  parent += "/" + repeat("q", 31997 - platform::utf16_length(parent) - 1);
  ASSERT_EQ(platform::utf16_length(parent), 31997u);
  // "/x" brings the entry to 31999 units, and its first candidate "x_1" would make 32001.
  const std::string entry = parent + "/x";
  ASSERT_TRUE(validate_entry_path(entry, false).has_value());

  auto allocated = allocate_rename_new_path(entry, std::vector<std::string>{});
  ASSERT_FALSE(allocated.has_value());
  EXPECT_EQ(allocated.error().message(), "Orvanta: 衝突しないファイル名のパスが長すぎます [QV:ERR_PATH_TOO_LONG]");
}

TEST(RenameNew, FailsWhenEveryCandidateIsTaken) {
  std::vector<std::string> taken;
  // The upper-case ".BIN" still matches ".bin" by key, so all candidates from _1 to _9999 are
  // taken.
  for (int n = 1; n <= 9999; ++n) taken.push_back("f_" + std::to_string(n) + ".BIN");
  auto allocated = allocate_rename_new_path("f.bin", taken);
  ASSERT_FALSE(allocated.has_value());
  EXPECT_EQ(allocated.error().message(), "Orvanta: 衝突しないファイル名を作成できませんでした [QV:ERR_INTERNAL]");

  // Freeing f_9999 lets the last candidate through, which shows that 9999 is tried and is the
  // upper bound.
  taken.pop_back();
  EXPECT_EQ(allocate_rename_new_path("f.bin", taken), "f_9999.bin");
}

}  // namespace
}  // namespace orvanta
