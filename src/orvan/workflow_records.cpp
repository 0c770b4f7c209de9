/*
 * Gives the workflow and policy-audit enumerations their texts, classifies secret failure codes by
 * whether a retry may help, checks a stored value against the policy-audit record's shape, and
 * lists each record's members for the value form. The validator relies on the classification: a
 * record is valid only when its error code's class agrees with its `retryable` flag, so the code
 * table and the validator must change together.
 */
#include "orvan/workflow_records.h"

#include <array>

namespace orvanta {

namespace {

// Texts listed in the declared order of the matching enumeration in the header.
constexpr std::array<std::string_view, 3> kWorkflowResultTexts{"succeeded", "failed",
                                                               "cancelled"};
constexpr std::array<std::string_view, 3> kWorkflowAppliedTexts{"none", "partial", "all"};
constexpr std::array<std::string_view, 1> kWorkflowRollbackTexts{"not_attempted"};
constexpr std::array<std::string_view, 4> kWorkflowStepStateTexts{"succeeded", "failed",
                                                                  "cancelled", "not_started"};
constexpr std::array<std::string_view, 1> kPolicyAuditResultTexts{"failed"};
constexpr std::array<std::string_view, 1> kPolicyAuditCategoryTexts{"policy"};

struct SecretCodeClass {
  std::string_view code;
  SecretRetryClass retry_class;
};

// Pairs each secret failure code with its retry class. Only these six codes are classified, and a
// lookup compares whole strings, so "secret.Locked" or a code with a trailing space is
// unclassified.
constexpr std::array<SecretCodeClass, 6> kSecretCodeClasses{{
    {"secret.stale", SecretRetryClass::kNotRetryable},
    {"secret.locked", SecretRetryClass::kRetryable},
    {"secret.missing", SecretRetryClass::kNotRetryable},
    {"secret.resolve_failed", SecretRetryClass::kNotRetryable},
    {"secret.store_unavailable", SecretRetryClass::kRetryable},
    {"secret.capability_registration_failed", SecretRetryClass::kNotRetryable},
}};

// False for a missing member and for any non-string value, so callers can pass the result of find
// directly.
bool is_string_equal_to(const json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

}  // namespace

std::span<const std::string_view> enum_texts(WorkflowResult) { return kWorkflowResultTexts; }
std::span<const std::string_view> enum_texts(WorkflowApplied) { return kWorkflowAppliedTexts; }
std::span<const std::string_view> enum_texts(WorkflowRollback) { return kWorkflowRollbackTexts; }
std::span<const std::string_view> enum_texts(WorkflowStepState) { return kWorkflowStepStateTexts; }
std::span<const std::string_view> enum_texts(PolicyAuditResult) { return kPolicyAuditResultTexts; }
std::span<const std::string_view> enum_texts(PolicyAuditCategory) {
  return kPolicyAuditCategoryTexts;
}

// Scans the six entries in order, and the first equal code wins. For example,
// "secret.store_unavailable" gives retryable and "secret.other" gives unclassified.
SecretRetryClass secret_failure_retry_class(std::string_view code) {
  for (const SecretCodeClass& entry : kSecretCodeClasses) {
    if (entry.code == code) return entry.retry_class;
  }
  return SecretRetryClass::kUnclassified;
}

bool is_valid_policy_audit_value(const json::Value& value) {
  if (!value.is_object()) return false;
  const json::Object& object = value.as_object();
  // Six members, with all six names below required, leaves no room for an extra or misspelled key.
  if (object.size() != 6) return false;
  if (!is_string_equal_to(object.find("policy_audit_version"), kPolicyAuditVersion)) return false;

  // An integer written without fraction; a negative one is held as kInt and fails get_u64.
  const json::Value* recorded_at = object.find("recorded_at_unix_ms");
  // Read only to test that the integer fits an unsigned 64-bit value.
  uint64_t unused = 0;
  if (recorded_at == nullptr || !recorded_at->is_integer() || !recorded_at->get_u64(unused)) {
    return false;
  }
  // Result and category are compared against the enumerators' texts, so the only accepted values
  // are "failed" and "policy".
  if (!is_string_equal_to(object.find("result"), enum_text(PolicyAuditResult::kFailed))) {
    return false;
  }
  if (!is_string_equal_to(object.find("category"), enum_text(PolicyAuditCategory::kPolicy))) {
    return false;
  }
  const json::Value* retryable = object.find("retryable");
  if (retryable == nullptr || !retryable->is_bool()) return false;

  const json::Value* error = object.find("error");
  // A two-member error with both names found below leaves no room for other keys.
  if (error == nullptr || !error->is_object() || error->as_object().size() != 2) return false;
  if (!is_string_equal_to(error->as_object().find("path"), "")) return false;
  const json::Value* code = error->as_object().find("code");
  if (code == nullptr || !code->is_string()) return false;

  // The flag must match the code's class. "secret.locked" with retryable true is valid and with
  // false is not; "secret.missing" needs false; an unclassified code fails whatever the flag says.
  switch (secret_failure_retry_class(code->as_string())) {
    case SecretRetryClass::kRetryable: return retryable->as_bool();
    case SecretRetryClass::kNotRetryable: return !retryable->as_bool();
    case SecretRetryClass::kUnclassified: return false;
  }
  // Only reached for a value outside the three enumerators.
  return false;
}

// The expected identity is left out, so two refs that differ only in it give the same document.
void describe_document(const ReceiptRef& record, DocumentObject& out) {
  out.member("record_id", record.record_id);
}

void describe_document(const WorkflowStep& record, DocumentObject& out) {
  out.member("step_id", record.step_id);
  out.member("action", record.action);
  out.member("action_version", record.action_version);
  out.member("state", record.state);
  out.member("source_steps", record.source_steps);
  out.member("receipt_ref", record.receipt_ref);
}

void describe_document(const WorkflowReceipt& record, DocumentObject& out) {
  out.member("workflow_receipt_version", record.workflow_receipt_version);
  out.member("recorded_at_unix_ms", record.recorded_at_unix_ms);
  out.member("run_id", record.run_id);
  out.member("plan_id", record.plan_id);
  out.member("plan_revision", record.plan_revision);
  out.member("plan_digest", record.plan_digest);
  out.member("result", record.result);
  out.member("applied", record.applied);
  out.member("reversible", record.reversible);
  out.member("rollback", record.rollback);
  out.member("stopped_at", record.stopped_at);
  out.member("steps", record.steps);
}

// The path is written as held, but the validator above accepts only the empty string there, so a
// receipt built with any other path fails it.
void describe_document(const PolicyAuditError& record, DocumentObject& out) {
  out.member("code", record.code);
  out.member("path", record.path);
}

void describe_document(const PolicyAuditReceipt& record, DocumentObject& out) {
  out.member("policy_audit_version", record.policy_audit_version);
  out.member("recorded_at_unix_ms", record.recorded_at_unix_ms);
  out.member("result", record.result);
  out.member("category", record.category);
  out.member("retryable", record.retryable);
  out.member("error", record.error);
}

json::Value workflow_receipt_to_value(const WorkflowReceipt& receipt) {
  return to_value_form(receipt);
}
json::Value workflow_step_to_value(const WorkflowStep& step) { return to_value_form(step); }
json::Value receipt_ref_to_value(const ReceiptRef& ref) { return to_value_form(ref); }
json::Value policy_audit_receipt_to_value(const PolicyAuditReceipt& receipt) {
  return to_value_form(receipt);
}
json::Value policy_audit_error_to_value(const PolicyAuditError& error) {
  return to_value_form(error);
}

}  // namespace orvanta
