// The identifier rules of codes, actions, requests, secrets and versions look alike but differ in
// their lengths, first bytes and marks; one table holds them all at their boundaries.
#include <string>

#include <gtest/gtest.h>

#include "orvan/action_request.h"
#include "orvan/registry.h"
#include "core/verification.h"

namespace orvanta {
namespace {

// Pairs a label with the predicate under test; the label appears only in the failure message, so a
// failing row names the rule it was checking.
struct Rule {
  const char* name;
  bool (*test)(std::string_view);
};

// Rows hold pointers to these rules, so the rules sit at namespace scope, where they outlive every
// table that refers to them.
const Rule kStableCode{"stable code", is_stable_code};
const Rule kActionName{"action name", is_valid_action_name};
const Rule kRequestId{"request id", is_valid_request_id};
const Rule kSecretId{"secret id", is_valid_secret_id};
const Rule kVersion{"version", is_valid_action_version};
const Rule kSecretRefName{"secret reference name", is_valid_secret_ref_name};
const Rule kSlotName{"slot name", is_valid_slot_name};

// One probe: the rule, the input and whether the rule must accept it.
struct Case {
  const Rule* rule;
  std::string text;
  bool ok;
};

// Makes n copies of c to hit a length limit exactly: "a" + of(95, 'z') is 96 bytes, the longest
// stable code, and of(96, 'z') makes 97, one past it.
std::string of(size_t n, char c) { return std::string(n, c); }

TEST(IdentifierRules, AtTheirBoundaries) {
  // For each rule the rows try the shortest and longest accepted lengths, one byte past the
  // longest, the empty string, a bad first byte and marks outside its set. For example, the action
  // name "a." + 126 'b' is exactly 128 bytes. The request id accepts a digit or a capital first,
  // where the stable code takes only a-z.
  const Case cases[] = {
      // Stable code: 1..96, a-z first, then a-z 0-9 - . _
      {&kStableCode, "a", true},
      {&kStableCode, "a" + of(95, 'z'), true},
      {&kStableCode, "a" + of(96, 'z'), false},
      {&kStableCode, "", false},
      {&kStableCode, "1a", false},
      {&kStableCode, "a-b.c_9", true},
      {&kStableCode, "a/b", false},
      {&kStableCode, "aB", false},

      // Action name: 1..128 with a dot, dot-separated a-z[a-z0-9_]* parts.
      {&kActionName, "a.b", true},
      {&kActionName, "archive.extract_selected", true},
      {&kActionName, "file.quarantine", true},
      {&kActionName, "a." + of(126, 'b'), true},
      {&kActionName, "a." + of(127, 'b'), false},
      {&kActionName, "archive", false},
      {&kActionName, "Archive.list", false},
      {&kActionName, "archive..list", false},
      {&kActionName, "archive.list.", false},
      {&kActionName, ".archive", false},
      {&kActionName, "archive.1list", false},
      {&kActionName, "archive.li-st", false},
      {&kActionName, "a_1.b_2.c", true},
      {&kActionName, "", false},

      // Request id: 1..128, letter or digit first, then letters digits - . _
      {&kRequestId, "a", true},
      {&kRequestId, "1", true},
      {&kRequestId, "Z", true},
      {&kRequestId, "cli-1", true},
      {&kRequestId, "A.b_c-9", true},
      {&kRequestId, of(128, 'r'), true},
      {&kRequestId, of(129, 'r'), false},
      {&kRequestId, "", false},
      {&kRequestId, "-a", false},
      {&kRequestId, ".a", false},
      {&kRequestId, "a/b", false},
      {&kRequestId, "a:b", false},
      {&kRequestId, "a b", false},

      // Secret id: 1..256, letter or digit first, then letters digits - . / : _
      {&kSecretId, "s", true},
      {&kSecretId, "9", true},
      {&kSecretId, "secret:password/1.a-b_c", true},
      {&kSecretId, of(256, 's'), true},
      {&kSecretId, of(257, 's'), false},
      {&kSecretId, "", false},
      {&kSecretId, "/a", false},
      {&kSecretId, ":a", false},
      {&kSecretId, "a b", false},
      {&kSecretId, "a\\b", false},

      // Version: 1..32, digit first, then letters digits - . _
      {&kVersion, "0.1", true},
      {&kVersion, "2", true},
      {&kVersion, "1a-B.c_d", true},
      {&kVersion, "0" + of(31, '1'), true},
      {&kVersion, "0" + of(32, '1'), false},
      {&kVersion, "", false},
      {&kVersion, "v1", false},
      {&kVersion, "1 2", false},
      {&kVersion, "1/2", false},

      // Secret reference name: 1..64, a-z first, then a-z 0-9 _
      {&kSecretRefName, "password", true},
      {&kSecretRefName, "p_2", true},
      {&kSecretRefName, "p" + of(63, 'x'), true},
      {&kSecretRefName, "p" + of(64, 'x'), false},
      {&kSecretRefName, "", false},
      {&kSecretRefName, "Password", false},
      {&kSecretRefName, "_p", false},
      {&kSecretRefName, "pass-word", false},

      // Slot name: 1..32, a-z first, then a-z 0-9 _
      {&kSlotName, "quarantine_root", true},
      {&kSlotName, "s" + of(31, '1'), true},
      {&kSlotName, "s" + of(32, '1'), false},
      {&kSlotName, "1s", false},
      {&kSlotName, "", false},
  };
  // Every row is checked rather than stopping at the first miss, and the quoted text in the
  // message makes an empty input visible.
  for (const Case& c : cases) {
    EXPECT_EQ(c.rule->test(c.text), c.ok) << c.rule->name << ": \"" << c.text << "\"";
  }
}

// Locale tags are hyphen-separated subtags with a letter first, up to 32 bytes ("a" plus 31 'b').
// A later subtag may be all digits, as in "en-001". Empty subtags from a leading, trailing or
// doubled hyphen are rejected, and so are underscores and dots.
TEST(IdentifierRules, LocaleTag) {
  struct LocaleCase {
    std::string tag;
    bool ok;
  };
  const LocaleCase cases[] = {
      {"ja", true},         {"ja-JP", true},        {"zh-Hant-TW", true}, {"en-001", true},
      {"a" + of(31, 'b'), true},                    {"a" + of(32, 'b'), false},
      {"1ja", false},       {"ja--JP", false},      {"ja-", false},       {"-ja", false},
      {"", false},          {"ja_JP", false},       {"ja-J.P", false},
  };
  for (const LocaleCase& c : cases) EXPECT_EQ(is_valid_locale_tag(c.tag), c.ok) << c.tag;
}

}  // namespace
}  // namespace orvanta
