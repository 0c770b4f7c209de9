/*
 * Checks that validate_action_request reports the first rule a request breaks, and that
 * prepare_action_request refuses with that same rule. Each case starts from valid_request and
 * applies one mutation, so a failure points at the one field it changed. Pairs of cases sit on
 * either side of each limit. Cases that break several rules at once fix the order in which the
 * checks run. The last test shows that preparing a valid request removes its locale only when it
 * has no tag and kind kLocaleKindNone.
 */
#include <string>

#include <gtest/gtest.h>

#include "orvan/action_request.h"

namespace orvanta {
namespace {

using Rule = RequestRule;

// Passes every rule, as the "valid" case shows by expecting no error. It already holds one secret
// ref, which the count cases below add to.
ActionRequest valid_request() {
  ActionRequest r;
  r.request_id = "cli-1";
  r.action = "archive.list";
  r.secret_refs = {{"password", "secret-1"}};
  r.locale = RequestLocale{"ja-JP", kLocaleKindCli};
  return r;
}

TEST(RequestValidation, EachRuleAtItsBoundary) {
  using Mutate = void (*)(ActionRequest&);
  struct Case {
    const char* what;
    Mutate mutate;
    std::optional<Rule> expected;
  };
  const Case cases[] = {
      {"valid", [](ActionRequest&) {}, std::nullopt},
      {"version 0.2", [](ActionRequest& r) { r.request_version = "0.2"; }, Rule::kRequestVersion},
      {"version with trailing space", [](ActionRequest& r) { r.request_version = "0.1 "; },
       Rule::kRequestVersion},
      {"empty version", [](ActionRequest& r) { r.request_version = ""; }, Rule::kRequestVersion},
      {"empty request id", [](ActionRequest& r) { r.request_id = ""; }, Rule::kRequestId},
      {"128-byte request id", [](ActionRequest& r) { r.request_id = std::string(128, 'a'); },
       std::nullopt},
      {"129-byte request id", [](ActionRequest& r) { r.request_id = std::string(129, 'a'); },
       Rule::kRequestId},
      {"request id with leading dash", [](ActionRequest& r) { r.request_id = "-a"; },
       Rule::kRequestId},
      {"well-formed plan id", [](ActionRequest& r) { r.plan_id = "plan-1"; }, std::nullopt},
      {"ill-formed plan id", [](ActionRequest& r) { r.plan_id = "plan 1"; }, Rule::kPlanId},
      {"empty plan id", [](ActionRequest& r) { r.plan_id = ""; }, Rule::kPlanId},
      {"action without dot", [](ActionRequest& r) { r.action = "archive"; }, Rule::kAction},
      {"input array", [](ActionRequest& r) { r.input = json::Array{}; }, Rule::kInputAndOptions},
      {"options null", [](ActionRequest& r) { r.options = nullptr; }, Rule::kInputAndOptions},
      {"options text", [](ActionRequest& r) { r.options = "{}"; }, Rule::kInputAndOptions},
      {"16 secret refs",
       [](ActionRequest& r) {
         // i runs 1..15, adding 15 names to the existing "password" entry for 16 in all, which
         // still passes.
         for (int i = 1; i < 16; ++i) r.secret_refs.emplace("s" + std::to_string(i), "id");
       },
       std::nullopt},
      {"17 secret refs",
       [](ActionRequest& r) {
         // i runs 1..16, giving 16 new names plus "password", 17 in all, which is refused.
         for (int i = 1; i < 17; ++i) r.secret_refs.emplace("s" + std::to_string(i), "id");
       },
       Rule::kSecretRefCount},
      {"17 bad refs count first",
       [](ActionRequest& r) {
         // These capital names and empty ids also break the name and id rules, yet the count rule
         // is reported, so the count is checked before any single entry.
         for (int i = 1; i < 17; ++i) r.secret_refs.emplace("S" + std::to_string(i), "");
       },
       Rule::kSecretRefCount},
      {"secret ref name with capital", [](ActionRequest& r) { r.secret_refs = {{"Password", "x"}}; },
       Rule::kSecretRefName},
      {"empty secret id", [](ActionRequest& r) { r.secret_refs = {{"password", ""}}; },
       Rule::kSecretId},
      {"secret id with : and /",
       [](ActionRequest& r) { r.secret_refs = {{"password", "vault:area/secret.1"}}; },
       std::nullopt},
      // Entries are checked in byte order of their names: "B" before "a".
      {"name order decides which entry fails first",
       [](ActionRequest& r) { r.secret_refs = {{"a", ""}, {"B", "x"}}; }, Rule::kSecretRefName},
      {"bad id of an earlier entry before bad name of a later one",
       [](ActionRequest& r) { r.secret_refs = {{"a", ""}, {"b-", "x"}}; }, Rule::kSecretId},
      {"locale 1ja", [](ActionRequest& r) { r.locale = RequestLocale{"1ja", 2}; },
       Rule::kLocaleTag},
      {"locale 33 bytes",
       [](ActionRequest& r) { r.locale = RequestLocale{std::string(33, 'a'), 2}; },
       Rule::kLocaleTag},
      {"locale without tag", [](ActionRequest& r) { r.locale = RequestLocale{std::nullopt, 2}; },
       std::nullopt},
      {"version checked first",
       [](ActionRequest& r) {
         // Three rules are broken at once and the version error wins, so the version check runs
         // before the id and input checks.
         r.request_version = "1";
         r.request_id = "";
         r.input = nullptr;
       },
       Rule::kRequestVersion},
      {"action before input",
       [](ActionRequest& r) {
         // An action without a dot and a null input: the action rule is reported first.
         r.action = "x";
         r.input = nullptr;
       },
       Rule::kAction},
      {"secret ids before locale",
       [](ActionRequest& r) {
         // An empty secret id and a bad locale tag: the secret id rule is reported first.
         r.secret_refs = {{"password", ""}};
         r.locale = RequestLocale{"1", 2};
       },
       Rule::kSecretId},
  };
  for (const Case& c : cases) {
    ActionRequest r = valid_request();
    c.mutate(r);
    // The result is an expected-like value: it is false on refusal, and error() then holds the
    // rule.
    auto result = validate_action_request(r);
    if (c.expected) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.expected) << c.what;
      // Preparation must refuse with exactly the rule that validation reported.
      EXPECT_EQ(prepare_action_request(r).error(), *c.expected) << c.what;
    } else {
      // Accepted cases check only validation; what preparation returns for a valid request is
      // covered in the last test.
      EXPECT_TRUE(result) << c.what;
    }
  }
}

// Pins the numbers of three enumerators, so reordering or inserting rules before them breaks this
// test.
TEST(RequestValidation, RuleNumbers) {
  EXPECT_EQ(static_cast<int>(Rule::kRequestVersion), 0);
  EXPECT_EQ(static_cast<int>(Rule::kInputAndOptions), 4);
  EXPECT_EQ(static_cast<int>(Rule::kLocaleTag), 8);
}

TEST(RequestPreparation, DropsOnlyTheEmptyKindSixLocale) {
  ActionRequest r = valid_request();
  // No tag together with kind kLocaleKindNone is the case that preparation drops; every other
  // field must pass through unchanged.
  r.locale = RequestLocale{std::nullopt, kLocaleKindNone};
  auto prepared = prepare_action_request(r);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->locale);
  EXPECT_EQ(prepared->request_id, r.request_id);
  EXPECT_EQ(prepared->secret_refs, r.secret_refs);

  // Adding a tag while keeping kind kLocaleKindNone keeps the locale.
  r.locale = RequestLocale{"ja", kLocaleKindNone};
  EXPECT_EQ(prepare_action_request(r)->locale, r.locale);
  // No tag with kind kLocaleKindCli also keeps the locale.
  r.locale = RequestLocale{std::nullopt, kLocaleKindCli};
  EXPECT_EQ(prepare_action_request(r)->locale, r.locale);
  r.locale.reset();
  // With no locale at all nothing is dropped, so the prepared request equals the input.
  EXPECT_EQ(*prepare_action_request(r), r);
}

}  // namespace
}  // namespace orvanta
