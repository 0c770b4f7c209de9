// Workflow receipts and policy-audit records, their documents and their tests.
//
// The receipt log can hold, besides run receipts, the record of a run of a multi-step plan
// (WorkflowReceipt, whose steps point to run receipts) and the record of an operation refused by
// a secret policy (PolicyAuditReceipt). This program produces neither; the log accepts and checks
// them, so their shapes are part of the log format. Both exist only in the value form
// (see orvan/documents.h): members in ascending byte order of the key, absent optional members
// left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "core/documents.h"

namespace orvanta {

// ---- Enumerations (each in its own declared order) -----------------------------------------

enum class WorkflowResult : uint8_t { kSucceeded = 0, kFailed = 1, kCancelled = 2 };
// none, partial, all: not the order of AppliedExtent; convert by name (convert_enum_by_name).
enum class WorkflowApplied : uint8_t { kNone = 0, kPartial = 1, kAll = 2 };
enum class WorkflowRollback : uint8_t { kNotAttempted = 0 };
enum class WorkflowStepState : uint8_t {
  kSucceeded = 0,
  kFailed = 1,
  kCancelled = 2,
  kNotStarted = 3,
};
enum class PolicyAuditResult : uint8_t { kFailed = 0 };
enum class PolicyAuditCategory : uint8_t { kPolicy = 0 };

std::span<const std::string_view> enum_texts(WorkflowResult);
std::span<const std::string_view> enum_texts(WorkflowApplied);
std::span<const std::string_view> enum_texts(WorkflowRollback);
std::span<const std::string_view> enum_texts(WorkflowStepState);
std::span<const std::string_view> enum_texts(PolicyAuditResult);
std::span<const std::string_view> enum_texts(PolicyAuditCategory);

// ---- Records ---------------------------------------------------------------------------------

// What a workflow step expects of the run receipt it refers to; kept in memory only, for the
// receipt log's reference check.
struct ReceiptIdentity {
  std::string task_id;
  std::string attempt_id;
  std::string request_id;
  uint32_t attempt = 0;
  friend bool operator==(const ReceiptIdentity&, const ReceiptIdentity&) = default;
};

struct ReceiptRef {
  std::string record_id;                    // the only member of the document
  std::optional<ReceiptIdentity> expected;  // not written
  friend bool operator==(const ReceiptRef&, const ReceiptRef&) = default;
};

struct WorkflowStep {
  std::string step_id;
  std::string action;
  std::string action_version;
  WorkflowStepState state = WorkflowStepState::kNotStarted;
  std::vector<std::string> source_steps;  // producer's order, duplicates kept
  std::optional<ReceiptRef> receipt_ref;
  friend bool operator==(const WorkflowStep&, const WorkflowStep&) = default;
};

struct WorkflowReceipt {
  std::string workflow_receipt_version;
  uint64_t recorded_at_unix_ms = 0;
  std::string run_id;
  std::string plan_id;
  uint64_t plan_revision = 0;
  std::string plan_digest;
  WorkflowResult result = WorkflowResult::kSucceeded;
  WorkflowApplied applied = WorkflowApplied::kNone;
  bool reversible = false;
  WorkflowRollback rollback = WorkflowRollback::kNotAttempted;
  std::optional<std::string> stopped_at;
  std::vector<WorkflowStep> steps;
  friend bool operator==(const WorkflowReceipt&, const WorkflowReceipt&) = default;
};

inline constexpr std::string_view kPolicyAuditVersion = "0.1";

struct PolicyAuditError {
  std::string code;
  std::string path;
  friend bool operator==(const PolicyAuditError&, const PolicyAuditError&) = default;
};

struct PolicyAuditReceipt {
  std::string policy_audit_version{kPolicyAuditVersion};
  uint64_t recorded_at_unix_ms = 0;
  PolicyAuditResult result = PolicyAuditResult::kFailed;
  PolicyAuditCategory category = PolicyAuditCategory::kPolicy;
  bool retryable = false;
  PolicyAuditError error;
  friend bool operator==(const PolicyAuditReceipt&, const PolicyAuditReceipt&) = default;
};

// ---- Tests of the receipt log ----------------------------------------------------------------

enum class SecretRetryClass : uint8_t { kRetryable, kNotRetryable, kUnclassified };

// The retry class of a secret failure code ("secret.locked" and "secret.store_unavailable" are
// retryable, the four other secret codes are not, every other text is unclassified).
SecretRetryClass secret_failure_retry_class(std::string_view code);

// Whether a stored value is a valid policy-audit record: exactly the six members, version "0.1",
// a non-negative integer time, result "failed", category "policy", a boolean `retryable`, and an
// `error` of exactly `code` (a string) and `path` (the empty string), whose code's retry class
// agrees with `retryable` (an unclassified code is never valid).
bool is_valid_policy_audit_value(const json::Value& value);

// ---- Documents (value form only) -------------------------------------------------------------

void describe_document(const ReceiptRef& record, DocumentObject& out);
void describe_document(const WorkflowStep& record, DocumentObject& out);
void describe_document(const WorkflowReceipt& record, DocumentObject& out);
void describe_document(const PolicyAuditError& record, DocumentObject& out);
void describe_document(const PolicyAuditReceipt& record, DocumentObject& out);

json::Value workflow_receipt_to_value(const WorkflowReceipt& receipt);
json::Value workflow_step_to_value(const WorkflowStep& step);
json::Value receipt_ref_to_value(const ReceiptRef& ref);
json::Value policy_audit_receipt_to_value(const PolicyAuditReceipt& receipt);
json::Value policy_audit_error_to_value(const PolicyAuditError& error);

}  // namespace orvanta
