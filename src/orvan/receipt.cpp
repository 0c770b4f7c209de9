/*
 * Checks that a task snapshot and the parts of a finished attempt agree, then copies them into a
 * receipt and writes it out. build_receipt tests in a fixed order: the attempt state must match
 * the result, every identifier must be well formed, and a rollback reference must come with a
 * reversible result. It then requires the plan id and revision to come together and the parts to
 * fit the result. The first check that fails decides the error returned. describe_document gives
 * the member names and their order in the written receipt.
 */
#include "orvan/receipt.h"

#include <array>

namespace orvanta {

namespace {

constexpr std::array<std::string_view, 3> kReceiptResultTexts = {"succeeded", "failed", "cancelled"};

bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The return after the switch is reached only for a value outside the enumerators; the state then
// has to be failed for the check to pass.
AttemptState final_state_of(ReceiptResult result) {
  switch (result) {
    case ReceiptResult::kSucceeded: return AttemptState::kSucceeded;
    case ReceiptResult::kFailed: return AttemptState::kFailed;
    case ReceiptResult::kCancelled: return AttemptState::kCancelled;
  }
  return AttemptState::kFailed;
}

bool parts_agree(const TaskSnapshot& snapshot, const ReceiptParts& parts) {
  const bool cancel_requested = snapshot.attempt.cancel_requested;
  const VerificationStatus status = parts.verification.status();
  // A cancel needs a cancel request and nothing else: no output, failure or rollback reference,
  // and verification not supported. Success and failure both need no cancel request. Success adds
  // no failure and a passing verification; failure adds a failure with verification failed or not
  // supported.
  switch (parts.result) {
    case ReceiptResult::kCancelled:
      return cancel_requested && !parts.output && !parts.rollback_reference && !parts.failure &&
             status == VerificationStatus::kNotSupported;
    case ReceiptResult::kSucceeded:
      return !cancel_requested && !parts.failure &&
             verification_result_passes(parts.verification, parts.supports_verify);
    case ReceiptResult::kFailed:
      return !cancel_requested && parts.failure &&
             (status == VerificationStatus::kFailed || status == VerificationStatus::kNotSupported);
  }
  return false;
}

}  // namespace

std::span<const std::string_view> enum_texts(ReceiptResult) { return kReceiptResultTexts; }

bool is_receipt_identifier(std::string_view text) {
  // Example: "task-1" passes; "-task" fails on its first byte, and a 257-byte text fails on length
  // alone.
  if (text.empty() || text.size() > 256 || !is_identifier_byte(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!is_identifier_byte(c) && c != '-' && c != '.' && c != '/' && c != ':' && c != '_') {
      return false;
    }
  }
  return true;
}

std::expected<Receipt, RecordValidationError> build_receipt(const TaskSnapshot& snapshot,
                                                            uint64_t recorded_at_unix_ms,
                                                            ReceiptParts parts) {
  if (snapshot.attempt.state != final_state_of(parts.result)) {
    return std::unexpected(RecordValidationError::ReceiptStateMismatch);
  }
  // These five are always required; the optional plan_id and rollback_reference are checked below
  // only when present.
  for (const std::string* id : {&snapshot.task_id, &snapshot.attempt.attempt_id,
                                &snapshot.request_id, &snapshot.action, &snapshot.action_version}) {
    if (!is_receipt_identifier(*id)) {
      return std::unexpected(RecordValidationError::InvalidReceiptIdentifier);
    }
  }
  if ((snapshot.plan_id && !is_receipt_identifier(*snapshot.plan_id)) ||
      (parts.rollback_reference && !is_receipt_identifier(*parts.rollback_reference))) {
    return std::unexpected(RecordValidationError::InvalidReceiptIdentifier);
  }
  if (parts.rollback_reference && !parts.reversible) {
    return std::unexpected(RecordValidationError::UnexpectedRollbackReference);
  }
  // Plan id and revision must be both present or both absent, and a present revision must not be
  // 0; comparing the optional with 0u is true only when it holds 0.
  if (snapshot.plan_id.has_value() != snapshot.plan_revision.has_value() ||
      snapshot.plan_revision == 0u) {
    return std::unexpected(RecordValidationError::InconsistentReceipt);
  }
  // Checked last, so the earlier, more specific errors take precedence for a snapshot with several
  // faults.
  if (!parts_agree(snapshot, parts)) {
    return std::unexpected(RecordValidationError::InconsistentReceipt);
  }

  Receipt receipt;
  receipt.recorded_at_unix_ms = recorded_at_unix_ms;
  receipt.task_id = snapshot.task_id;
  receipt.attempt_id = snapshot.attempt.attempt_id;
  receipt.attempt = snapshot.attempt.attempt;
  receipt.request_id = snapshot.request_id;
  receipt.plan_id = snapshot.plan_id;
  receipt.plan_revision = snapshot.plan_revision;
  receipt.action = snapshot.action;
  receipt.action_version = snapshot.action_version;
  receipt.result = parts.result;
  // The parts are taken by value and moved in, while the snapshot fields are copied because the
  // snapshot is const.
  receipt.verification = std::move(parts.verification);
  receipt.output = std::move(parts.output);
  receipt.failure = std::move(parts.failure);
  receipt.reversible = parts.reversible;
  receipt.rollback_reference = std::move(parts.rollback_reference);
  receipt.residuals = std::move(parts.residuals);
  return receipt;
}

void describe_document(const Receipt& receipt, DocumentObject& out) {
  out.member("receipt_version", receipt.receipt_version);
  out.member("recorded_at_unix_ms", receipt.recorded_at_unix_ms);
  out.member("task_id", receipt.task_id);
  out.member("attempt_id", receipt.attempt_id);
  out.member("attempt", receipt.attempt);
  out.member("request_id", receipt.request_id);
  out.member("plan_id", receipt.plan_id);
  out.member("plan_revision", receipt.plan_revision);
  out.member("action", receipt.action);
  out.member("action_version", receipt.action_version);
  out.member("result", receipt.result);
  out.member("verification", receipt.verification);
  out.member("output", receipt.output);
  out.member("failure", receipt.failure);
  out.member("reversible", receipt.reversible);
  out.member("rollback_reference", receipt.rollback_reference);
}

void write_receipt_json(const Receipt& receipt, std::string& out) {
  write_document_json(receipt, out);
}

json::Value receipt_to_json_value(const Receipt& receipt) { return to_value_form(receipt); }

}  // namespace orvanta
