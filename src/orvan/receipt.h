// The run receipt: the record of one finished attempt of one action.
//
// `build_receipt` is the only way to make one: it checks that the attempt's final state, its
// identifiers, its plan link, its rollback reference and its result agree, and refuses anything
// else with a RecordValidationError. The receipt is written in the two document forms: the compact
// text the program prints and the value form the receipt log stores.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action_outputs.h"
#include "core/documents.h"
#include "orvan/task.h"
#include "core/verification.h"
#include "safefs/owned_path.h"

namespace orvanta {

enum class ReceiptResult : uint8_t {
  kSucceeded = 0,
  kFailed = 1,
  kCancelled = 2,
};
std::span<const std::string_view> enum_texts(ReceiptResult);

inline constexpr std::string_view kReceiptVersion = "0.1";

struct Receipt {
  std::string receipt_version{kReceiptVersion};
  uint64_t recorded_at_unix_ms = 0;
  std::string task_id;
  std::string attempt_id;
  uint32_t attempt = 0;
  std::string request_id;
  std::optional<std::string> plan_id;
  std::optional<uint64_t> plan_revision;
  std::string action;
  std::string action_version;
  ReceiptResult result = ReceiptResult::kFailed;
  VerificationResult verification = verification_result_empty();
  std::optional<ActionOutput> output;
  std::optional<FailureRecord> failure;
  bool reversible = false;
  std::optional<std::string> rollback_reference;
  // What a failed attempt left on disk that it meant to remove, as the runtime recorded it, so
  // that the text form can name it; in neither document form.
  std::vector<ResidualPath> residuals;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// 1..256 bytes; first an ASCII letter or digit; then letters, digits, '-', '.', '/', ':', '_'.
bool is_receipt_identifier(std::string_view text);

struct ReceiptParts {
  ReceiptResult result = ReceiptResult::kFailed;
  VerificationResult verification = verification_result_empty();
  std::optional<ActionOutput> output;
  std::optional<FailureRecord> failure;
  bool supports_verify = false;
  bool reversible = false;
  std::optional<std::string> rollback_reference;
  std::vector<ResidualPath> residuals;
};

// Builds the receipt of a finished attempt; the ids come from the snapshot, the rest is moved in.
std::expected<Receipt, RecordValidationError> build_receipt(const TaskSnapshot& snapshot,
                                                            uint64_t recorded_at_unix_ms,
                                                            ReceiptParts parts);

// Members in declared order (the compact form) or key order (the value form).
void describe_document(const Receipt& receipt, DocumentObject& out);
// Appends the compact text of the receipt.
void write_receipt_json(const Receipt& receipt, std::string& out);
json::Value receipt_to_json_value(const Receipt& receipt);

}  // namespace orvanta
