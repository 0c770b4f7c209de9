/*
 * Checks the workflow and policy-audit record layer: enumeration texts and the name-based
 * conversion between enumerations that share texts, the JSON value form of workflow receipts,
 * steps, receipt references and policy-audit receipts, the retry class given to secret failure
 * codes, and the validator for stored policy-audit values. The serialization tests compare whole
 * compact JSON texts, so they pin both the members written and their key order. sample_receipt
 * supplies one fully populated receipt, which the document tests use as built or change before
 * writing.
 */
#include "orvan/workflow_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "core/action_outputs.h"

namespace orvanta {
namespace {

using Texts = std::vector<std::string_view>;

// Copies an enumeration's text table into a vector so EXPECT_EQ can compare it with a literal list
// element by element and print both on failure.
Texts texts_of(std::span<const std::string_view> table) { return {table.begin(), table.end()}; }

// The expected lists fix each enumeration's texts by position, so reordering a declaration or
// renaming a text fails here.
TEST(WorkflowEnums, TextsInDeclaredOrder) {
  EXPECT_EQ(texts_of(enum_texts(WorkflowResult{})), (Texts{"succeeded", "failed", "cancelled"}));
  EXPECT_EQ(texts_of(enum_texts(WorkflowApplied{})), (Texts{"none", "partial", "all"}));
  EXPECT_EQ(texts_of(enum_texts(WorkflowRollback{})), (Texts{"not_attempted"}));
  EXPECT_EQ(texts_of(enum_texts(WorkflowStepState{})),
            (Texts{"succeeded", "failed", "cancelled", "not_started"}));
  EXPECT_EQ(texts_of(enum_texts(PolicyAuditResult{})), (Texts{"failed"}));
  EXPECT_EQ(texts_of(enum_texts(PolicyAuditCategory{})), (Texts{"policy"}));
}

TEST(WorkflowEnums, LookAlikeEnumerationsConvertByName) {
  // The same texts in another order: a number cast would turn "partial" into "all".
  const std::pair<AppliedExtent, WorkflowApplied> pairs[] = {
      {AppliedExtent::kNone, WorkflowApplied::kNone},
      {AppliedExtent::kAll, WorkflowApplied::kAll},
      {AppliedExtent::kPartial, WorkflowApplied::kPartial},
  };
  // Both directions are checked for every pair, so a mapping that works only one way is caught.
  for (const auto& [extent, applied] : pairs) {
    EXPECT_EQ(convert_enum_by_name<WorkflowApplied>(extent), applied);
    EXPECT_EQ(convert_enum_by_name<AppliedExtent>(applied), extent);
  }
  // Conversion also crosses enumerations that differ in size: "cancelled" exists in both tables,
  // so it lands on the step state with the same text.
  EXPECT_EQ(convert_enum_by_name<WorkflowStepState>(WorkflowResult::kCancelled),
            WorkflowStepState::kCancelled);
  // "not_started" has no workflow result.
  EXPECT_THROW(convert_enum_by_name<WorkflowResult>(WorkflowStepState::kNotStarted),
               InternalFault);
}

// Sets every member, gives one step a receipt reference and the other none, and puts the largest
// 64-bit unsigned value in both numeric fields.
WorkflowReceipt sample_receipt() {
  WorkflowReceipt receipt;
  // Filled in an order of its own; the written order does not depend on it.
  receipt.steps = {
      WorkflowStep{"extract", "archive.extract", "0.1", WorkflowStepState::kFailed,
                   {"list", "list"},
                   ReceiptRef{"0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
                              ReceiptIdentity{"task-1", "task-1:attempt-1", "cli-1", 1}}},
      WorkflowStep{"notify", "file.quarantine", "0.1", WorkflowStepState::kNotStarted, {}, {}},
  };
  receipt.stopped_at = "extract";
  receipt.rollback = WorkflowRollback::kNotAttempted;
  receipt.reversible = true;
  receipt.applied = WorkflowApplied::kPartial;
  receipt.result = WorkflowResult::kFailed;
  receipt.plan_digest = "sha256:00ff";
  // 18446744073709551615 is the largest uint64_t; the expected text shows it written as an exact
  // integer, not rounded through a floating type.
  receipt.plan_revision = 18446744073709551615u;
  receipt.plan_id = "plan-7";
  receipt.run_id = "run-1";
  receipt.recorded_at_unix_ms = 18446744073709551615u;
  receipt.workflow_receipt_version = "0.1";
  return receipt;
}

// Keys come out alphabetically at every level, although sample_receipt assigned them in reverse.
// The repeated "list" source step is kept, so source_steps is written as given. The step without a
// reference has no receipt_ref key at all.
TEST(WorkflowReceiptDocument, ValueFormInKeyOrder) {
  EXPECT_EQ(json::to_compact(workflow_receipt_to_value(sample_receipt())),
            R"({"applied":"partial","plan_digest":"sha256:00ff","plan_id":"plan-7",)"
            R"("plan_revision":18446744073709551615,"recorded_at_unix_ms":18446744073709551615,)"
            R"("result":"failed","reversible":true,"rollback":"not_attempted","run_id":"run-1",)"
            R"("steps":[{"action":"archive.extract","action_version":"0.1",)"
            R"("receipt_ref":{"record_id":"0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b"},)"
            R"("source_steps":["list","list"],"state":"failed","step_id":"extract"},)"
            R"({"action":"file.quarantine","action_version":"0.1","source_steps":[],)"
            R"("state":"not_started","step_id":"notify"}],"stopped_at":"extract",)"
            R"("workflow_receipt_version":"0.1"})");
}

TEST(WorkflowReceiptDocument, AbsentMembersAndEmptyLists) {
  WorkflowReceipt receipt = sample_receipt();
  // Clearing the optional stop point drops its key entirely, while clearing the steps still writes
  // an empty array.
  receipt.stopped_at.reset();
  receipt.steps.clear();
  const json::Value value = workflow_receipt_to_value(receipt);
  // The object lookup yields nullptr for a key that was never written.
  EXPECT_EQ(value.as_object().find("stopped_at"), nullptr);
  EXPECT_EQ(json::to_compact(*value.as_object().find("steps")), "[]");
  const std::string text = json::to_compact(value);
  // Only the two ends are checked: "applied" stays first and the version stays last after the
  // removals.
  EXPECT_TRUE(text.starts_with(R"({"applied":)"));
  EXPECT_TRUE(text.ends_with(R"("workflow_receipt_version":"0.1"})"));

  const WorkflowStep bare{"s", "archive.test", "0.1", WorkflowStepState::kSucceeded, {}, {}};
  EXPECT_EQ(json::to_compact(workflow_step_to_value(bare)),
            R"({"action":"archive.test","action_version":"0.1","source_steps":[],)"
            R"("state":"succeeded","step_id":"s"})");
  // Only the record id of a reference is written; the expected identity stays in memory.
  EXPECT_EQ(json::to_compact(receipt_ref_to_value(sample_receipt().steps[0].receipt_ref.value())),
            R"({"record_id":"0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b"})");
}

TEST(PolicyAuditDocument, ValueFormInKeyOrder) {
  PolicyAuditReceipt receipt;
  receipt.recorded_at_unix_ms = 1700000000000;
  receipt.retryable = true;
  // An empty path is still written as a string member; the expected text holds "path":"" instead
  // of leaving it out.
  receipt.error = PolicyAuditError{"secret.locked", ""};
  // Category, result and version are not set on the receipt, so the values in the expected text
  // come from its defaults or from the writer.
  const json::Value value = policy_audit_receipt_to_value(receipt);
  EXPECT_EQ(json::to_compact(value),
            R"({"category":"policy","error":{"code":"secret.locked","path":""},)"
            R"("policy_audit_version":"0.1","recorded_at_unix_ms":1700000000000,)"
            R"("result":"failed","retryable":true})");
  EXPECT_EQ(json::to_compact(policy_audit_error_to_value(receipt.error)),
            R"({"code":"secret.locked","path":""})");
  // What the log writes it also accepts when it reads it back.
  EXPECT_TRUE(is_valid_policy_audit_value(value));
}

// Only the exact lowercase codes are classified: locked and store_unavailable are retryable, the
// other four are not, and a case change, the bare prefix or an empty code give kUnclassified.
TEST(PolicyAudit, RetryClassOfSecretCodes) {
  const std::pair<std::string_view, SecretRetryClass> cases[] = {
      {"secret.stale", SecretRetryClass::kNotRetryable},
      {"secret.locked", SecretRetryClass::kRetryable},
      {"secret.missing", SecretRetryClass::kNotRetryable},
      {"secret.resolve_failed", SecretRetryClass::kNotRetryable},
      {"secret.store_unavailable", SecretRetryClass::kRetryable},
      {"secret.capability_registration_failed", SecretRetryClass::kNotRetryable},
      {"secret.Locked", SecretRetryClass::kUnclassified},
      {"secret", SecretRetryClass::kUnclassified},
      {"", SecretRetryClass::kUnclassified},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(secret_failure_retry_class(code), expected) << code;
  }
}

TEST(PolicyAudit, ValidationOfStoredValues) {
  // Builds a record with six members in a fixed order. Only the time, the retryable literal and
  // the error are varied, each pasted in verbatim so that wrongly typed JSON can be placed there.
  const auto record = [](std::string_view time, std::string_view retryable,
                         std::string_view error) {
    return std::string(R"({"policy_audit_version":"0.1","recorded_at_unix_ms":)") +
           std::string(time) + R"(,"result":"failed","category":"policy","retryable":)" +
           std::string(retryable) + R"(,"error":)" + std::string(error) + "}";
  };
  const std::string locked = R"({"code":"secret.locked","path":""})";
  // The error members are in the opposite order from locked, so the validator must accept them in
  // any order.
  const std::string stale = R"({"path":"","code":"secret.stale"})";
  // Valid records pair retryable with the code's retry class (locked with true, stale with false)
  // and accept the full uint64 range for the time. Everything else is rejected: a mismatched flag,
  // an unknown code, a non-empty path, an extra, missing or null error member, a non-object error,
  // a fractional, integral-float, negative or quoted time, a numeric flag, a seventh member, and a
  // wrong version, result, category or error key.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {record("0", "true", locked), true},
      {record("18446744073709551615", "false", stale), true},
      {record("5", "false", locked), false},
      {record("5", "true", stale), false},
      {record("5", "true", R"({"code":"secret.other","path":""})"), false},
      {record("5", "false", R"({"code":"secret.other","path":""})"), false},
      {record("5", "true", R"({"code":"secret.locked","path":"C:\\x"})"), false},
      {record("5", "true", R"({"code":"secret.locked","path":"","extra":1})"), false},
      {record("5", "true", R"({"code":"secret.locked"})"), false},
      {record("5", "true", R"({"code":5,"path":""})"), false},
      {record("5", "true", R"({"code":"secret.locked","path":null})"), false},
      {record("5", "true", R"("secret.locked")"), false},
      {record("1.5", "true", locked), false},
      {record("1.0", "true", locked), false},
      {record("-1", "true", locked), false},
      {record("\"5\"", "true", locked), false},
      {record("5", "1", locked), false},
      {record("5", "true", locked).insert(1, R"("seventh":1,)"), false},
      {R"({"policy_audit_version":"0.2","recorded_at_unix_ms":5,"result":"failed",)"
       R"("category":"policy","retryable":true,"error":{"code":"secret.locked","path":""}})",
       false},
      {R"({"policy_audit_version":"0.1","recorded_at_unix_ms":5,"result":"succeeded",)"
       R"("category":"policy","retryable":true,"error":{"code":"secret.locked","path":""}})",
       false},
      {R"({"policy_audit_version":"0.1","recorded_at_unix_ms":5,"result":"failed",)"
       R"("category":"input","retryable":true,"error":{"code":"secret.locked","path":""}})",
       false},
      {R"({"policy_audit_version":"0.1","recorded_at_unix_ms":5,"result":"failed",)"
       R"("category":"policy","retryable":true,"errors":{"code":"secret.locked","path":""}})",
       false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    // Every text must parse, so a false result below comes from the validator and not from the
    // JSON reader.
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(is_valid_policy_audit_value(*value), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace orvanta
