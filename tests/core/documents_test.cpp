/*
 * Tests the shared document rules behind records such as FailureRecord and VerificationResult.
 * to_compact_text and the write_*_json functions write members in the order the describe function
 * declares them. The value form builds a json::Value whose objects list keys alphabetically and
 * whose arrays keep their order. A local Sample record shows the member rules on their own: absent
 * optionals are dropped, empty vectors become [], strings are escaped and integers keep their full
 * range.
 */
#include "core/documents.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "core/verification.h"

namespace orvanta {
namespace {

using S = VerificationStatus;
using R = VerificationRequirement;

// The text written from a value-form tree: its objects come out in the order they hold.
std::string value_text(const json::Value& value) { return json::to_compact(value); }

// Dereferences the builder's result directly, so it is called only with codes the builder accepts.
VerificationCheck check(std::string code, S status, R requirement) {
  return *stable_code_record_new(code, status, requirement);
}

TEST(FailureDocument, BothForms) {
  const FailureRecord record{"archive.password_wrong", FailureCategory::kInput, true};
  EXPECT_EQ(to_compact_text(record),
            R"({"code":"archive.password_wrong","category":"input","retryable":true})");
  EXPECT_EQ(value_text(failure_record_to_json_value(record)),
            R"({"category":"input","code":"archive.password_wrong","retryable":true})");
  std::string out = "prefix:";
  // The writer appends to what the string already holds rather than replacing it.
  write_failure_record_json(record, out);
  EXPECT_EQ(out, "prefix:" + to_compact_text(record));
}

TEST(VerificationDocument, BothFormsWithChecksInBuiltOrder) {
  // One warning among passed checks makes the overall status warning, even though that check is
  // optional.
  auto result = verification_result_from_checks(
      {check("archive.extract.destination_state", S::kPassed, R::kRequired),
       check("archive.extract.entry_count", S::kWarning, R::kOptional)});
  ASSERT_TRUE(result);
  EXPECT_EQ(to_compact_text(*result),
            R"({"verification_version":"0.1","status":"warning","checks":[)"
            R"({"code":"archive.extract.destination_state","status":"passed",)"
            R"("requirement":"required"},)"
            R"({"code":"archive.extract.entry_count","status":"warning",)"
            R"("requirement":"optional"}]})");
  // Inside the value form the checks array keeps its built order; only the keys within each object
  // are sorted.
  const json::Value value = verification_result_to_json_value(*result);
  EXPECT_EQ(value_text(value),
            R"({"checks":[)"
            R"({"code":"archive.extract.destination_state","requirement":"required",)"
            R"("status":"passed"},)"
            R"({"code":"archive.extract.entry_count","requirement":"optional",)"
            R"("status":"warning"}],)"
            R"("status":"warning","verification_version":"0.1"})");
  // The value form is the same tree the verification module's own conversion gives.
  EXPECT_EQ(value, verification_result_to_value(*result));
}

TEST(VerificationDocument, EmptyResult) {
  // A result with no checks reports not_supported rather than passed.
  const VerificationResult empty = verification_result_empty();
  EXPECT_EQ(to_compact_text(empty),
            R"({"verification_version":"0.1","status":"not_supported","checks":[]})");
  EXPECT_EQ(value_text(to_value_form(empty)),
            R"({"checks":[],"status":"not_supported","verification_version":"0.1"})");
}

TEST(VerificationDocument, CheckAndStatusValueForms) {
  EXPECT_EQ(value_text(verification_check_to_value(
                check("archive.extract.entry_count", S::kFailed, R::kOptional))),
            R"({"code":"archive.extract.entry_count","requirement":"optional","status":"failed"})");
  const std::pair<S, const char*> statuses[] = {{S::kPassed, R"("passed")"},
                                                {S::kWarning, R"("warning")"},
                                                {S::kFailed, R"("failed")"},
                                                {S::kNotSupported, R"("not_supported")"}};
  for (const auto& [status, text] : statuses) {
    EXPECT_EQ(value_text(verification_status_to_value(status)), text);
  }
}

TEST(DocumentEnums, TablesInDeclaredOrderAndReadBack) {
  const std::vector<std::string_view> categories(enum_texts(FailureCategory{}).begin(),
                                                 enum_texts(FailureCategory{}).end());
  EXPECT_EQ(categories, (std::vector<std::string_view>{"input", "policy", "conflict", "engine",
                                                       "io", "cancelled", "timeout",
                                                       "internal"}));
  const std::vector<std::string_view> statuses(enum_texts(S{}).begin(), enum_texts(S{}).end());
  EXPECT_EQ(statuses,
            (std::vector<std::string_view>{"passed", "warning", "failed", "not_supported"}));
  EXPECT_EQ(enum_text(R::kOptional), "optional");

  EXPECT_EQ(enum_from_text<FailureCategory>("timeout"), FailureCategory::kTimeout);
  EXPECT_EQ(enum_from_text<S>("not_supported"), S::kNotSupported);
  EXPECT_EQ(enum_from_text<S>("Passed"), std::nullopt);  // texts are exact, case included
  EXPECT_EQ(enum_from_text<R>(""), std::nullopt);

  // A number outside the declared table throws InternalFault instead of producing text.
  EXPECT_THROW(enum_text(static_cast<S>(9)), InternalFault);
}

// A tiny record of its own to show the shared rules apart from any one document.
struct Sample {
  std::string output_version = "0.1";
  bool applied = false;
  std::optional<uint64_t> size;
  std::optional<double> ratio;
  std::vector<std::string> names;
};

// The order of member calls sets the order of the compact text; optional members holding no value
// are skipped.
void describe_document(const Sample& record, DocumentObject& out) {
  out.member("output_version", record.output_version);
  out.member("applied", record.applied);
  out.member("size", record.size);
  out.member("ratio", record.ratio);
  out.member("names", record.names);
}

TEST(DocumentRules, DeclaredOrderAgainstKeyOrderAndAbsentMembers) {
  const Sample sample;
  EXPECT_EQ(to_compact_text(sample), R"({"output_version":"0.1","applied":false,"names":[]})");
  EXPECT_EQ(value_text(to_value_form(sample)),
            R"({"applied":false,"names":[],"output_version":"0.1"})");
  // Absent members are left out of the tree, not stored as null.
  EXPECT_EQ(to_value_form(sample).as_object().find("size"), nullptr);
}

TEST(DocumentRules, EscapesAndFullRangeNumbers) {
  Sample sample;
  sample.output_version = "a\"b\\c\td\x01\xE6\x97\xA5/";
  // The largest uint64_t must appear with all its digits.
  sample.size = std::numeric_limits<uint64_t>::max();
  sample.names = {"", "x"};
  EXPECT_EQ(to_compact_text(sample),
            "{\"output_version\":\"a\\\"b\\\\c\\td\\u0001\xE6\x97\xA5/\",\"applied\":false,"
            "\"size\":18446744073709551615,\"names\":[\"\",\"x\"]}");
}

TEST(DocumentRules, FloatingPointMember) {
  Sample sample;
  // A whole-number ratio keeps its .0 so it still reads as a floating-point number.
  sample.ratio = 100.0;
  EXPECT_EQ(to_compact_text(sample),
            R"({"output_version":"0.1","applied":false,"ratio":100.0,"names":[]})");
  sample.ratio = 42.5;
  EXPECT_EQ(value_text(to_value_form(sample)),
            R"({"applied":false,"names":[],"output_version":"0.1","ratio":42.5})");
  // Not finite: null in the value form (the builders never let such a value through).
  sample.ratio = std::nan("");
  EXPECT_TRUE(to_value_form(sample).as_object().find("ratio")->is_null());
}

}  // namespace
}  // namespace orvanta
