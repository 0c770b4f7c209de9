/*
 * Tests the stable-code rule and the VerificationResult derived from a list of checks.
 * is_stable_code decides which codes are accepted, and stable_code_record_new applies it when
 * building both a FailureRecord and a VerificationCheck. verification_result_from_checks refuses
 * more than 32 checks or a repeated code and derives one overall status,
 * verification_result_passes judges a result under a strictness flag, and
 * verification_result_to_value writes it as a JSON object with a fixed key order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/documents.h"
#include "core/verification.h"

namespace orvanta {
namespace {

using S = VerificationStatus;
using R = VerificationRequirement;

TEST(StableCode, RuleAtItsBoundaries) {
  // 96 characters, the longest accepted; adding one more character gets the code refused.
  const std::string longest = "a" + std::string(95, 'z');
  struct Case {
    std::string text;
    bool ok;
  };
  // A code starts with a lowercase letter and continues with lowercase letters, digits, '.', '-'
  // or '_'; uppercase, a leading digit or punctuation, spaces, slashes and bytes outside ASCII are
  // all refused.
  const Case cases[] = {
      {"a", true},          {"a.b-c_d9", true},      {longest, true},
      {longest + "a", false}, {"", false},           {"A", false},
      {"1abc", false},      {"_a", false},           {".a", false},
      {"archive.Extract", false}, {"a b", false},    {"a/b", false},
      {"archive.extract_failed", true}, {"a\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_stable_code(c.text), c.ok) << c.text;
}

TEST(StableCode, RecordsRefuseBrokenCodes) {
  // The overload taking a FailureCategory builds a FailureRecord and the one taking a status and
  // requirement builds a VerificationCheck; both refuse a bad code with InvalidStableCode.
  EXPECT_EQ(stable_code_record_new("Bad", FailureCategory::kIo, true).error(),
            VerificationError::InvalidStableCode);
  auto failure = stable_code_record_new("archive.password_wrong", FailureCategory::kInput, true);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, (FailureRecord{"archive.password_wrong", FailureCategory::kInput, true}));
  auto check = stable_code_record_new("x.y", S::kWarning, R::kOptional);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, S::kWarning);
}

// Dereferences the result unchecked, so it is only called with codes that pass is_stable_code.
VerificationCheck check(std::string code, S status, R requirement) {
  return *stable_code_record_new(code, status, requirement);
}

TEST(VerificationResult, DerivesStatus) {
  struct Case {
    std::vector<VerificationCheck> checks;
    S expected;
  };
  // No checks gives kNotSupported and a required check that failed or is not supported gives
  // kFailed; otherwise optional checks decide, e.g. an optional kNotSupported beside a passed
  // required check gives kWarning, but two optional kNotSupported checks alone give kNotSupported.
  const Case cases[] = {
      {{}, S::kNotSupported},
      {{check("a", S::kPassed, R::kRequired), check("b", S::kFailed, R::kOptional)}, S::kWarning},
      {{check("a", S::kNotSupported, R::kRequired)}, S::kFailed},
      {{check("a", S::kFailed, R::kRequired), check("b", S::kPassed, R::kOptional)}, S::kFailed},
      {{check("a", S::kNotSupported, R::kOptional), check("b", S::kNotSupported, R::kOptional)},
       S::kNotSupported},
      {{check("a", S::kNotSupported, R::kOptional), check("b", S::kPassed, R::kRequired)},
       S::kWarning},
      {{check("a", S::kWarning, R::kOptional)}, S::kWarning},
      {{check("a", S::kPassed, R::kRequired), check("b", S::kPassed, R::kOptional)}, S::kPassed},
  };
  for (const Case& c : cases) {
    auto result = verification_result_from_checks(c.checks);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status(), c.expected);
    EXPECT_EQ(result->checks(), c.checks);
    // The version string is fixed at "0.1" whatever the checks are.
    EXPECT_EQ(result->verification_version(), "0.1");
  }
}

TEST(VerificationResult, CountAndDuplicateRules) {
  std::vector<VerificationCheck> checks;
  // 32 checks are accepted; the 33rd makes the same list fail with TooManyVerificationChecks.
  for (int i = 0; i < 32; ++i) checks.push_back(check("c" + std::to_string(i), S::kPassed, R::kRequired));
  EXPECT_TRUE(verification_result_from_checks(checks));
  checks.push_back(check("c32", S::kPassed, R::kRequired));
  EXPECT_EQ(verification_result_from_checks(checks).error(),
            VerificationError::TooManyVerificationChecks);
  // Duplicates are judged by code alone, even when status and requirement differ.
  EXPECT_EQ(verification_result_from_checks(
                {check("same", S::kPassed, R::kRequired), check("same", S::kFailed, R::kOptional)})
                .error(),
            VerificationError::DuplicateVerificationCheck);
}

TEST(VerificationResult, PassesJudgement) {
  const VerificationResult empty = verification_result_empty();
  EXPECT_EQ(empty.status(), S::kNotSupported);
  // The strict flag refuses the empty result, while a result whose only check is optional and not
  // supported still passes under it.
  EXPECT_TRUE(verification_result_passes(empty, false));
  EXPECT_FALSE(verification_result_passes(empty, true));

  auto warning = *verification_result_from_checks({check("a", S::kPassed, R::kRequired),
                                                    check("b", S::kFailed, R::kOptional)});
  EXPECT_TRUE(verification_result_passes(warning, true));
  auto failed = *verification_result_from_checks({check("a", S::kFailed, R::kRequired)});
  EXPECT_FALSE(verification_result_passes(failed, false));
  auto optional_only = *verification_result_from_checks({check("a", S::kNotSupported, R::kOptional)});
  EXPECT_TRUE(verification_result_passes(optional_only, true));
}

TEST(VerificationResult, ValueFormKeepsKeyOrder) {
  auto result = *verification_result_from_checks({check("z.check", S::kPassed, R::kOptional)});
  const json::Value value = verification_result_to_value(result);
  // Members are kept in insertion order, checked here as checks, status, verification_version;
  // each check's members are code, requirement and status, with enum values written as lowercase
  // strings such as "optional" and "passed".
  const auto& members = value.as_object().members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "checks");
  EXPECT_EQ(members[1].first, "status");
  EXPECT_EQ(members[2].first, "verification_version");
  const auto& c = members[0].second.as_array().at(0).as_object().members();
  EXPECT_EQ(c[0].first, "code");
  EXPECT_EQ(c[1].first, "requirement");
  EXPECT_EQ(c[1].second, json::Value("optional"));
  EXPECT_EQ(c[2].second, json::Value("passed"));
}

}  // namespace
}  // namespace orvanta
