/*
 * Validates stable codes and builds the verification records on them, reporting bad input through
 * std::expected. verification_result_from_checks is the one function that can construct a
 * VerificationResult. It caps the number of checks, rejects a repeated code, and derives the
 * overall status before moving the checks in. verification_result_passes then judges a result,
 * more strictly when asked. The text functions give each enum value its lowercase spelling.
 */
#include "core/verification.h"

#include <algorithm>
#include <unordered_set>

#include "platform/internal_fault.h"

namespace orvanta {

// The length is tested first, so reading text[0] is always in bounds. Example: "a.b-c_1" passes,
// while "1a", "_a" and "A" fail on their first byte. Any byte outside ASCII fails.
bool is_stable_code(std::string_view text) {
  if (text.empty() || text.size() > 96) return false;
  if (text[0] < 'a' || text[0] > 'z') return false;
  for (char c : text.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

// An out-of-range value falls through the switch to "internal", so any category still prints a
// known word.
std::string_view failure_category_text(FailureCategory category) {
  switch (category) {
    case FailureCategory::kInput: return "input";
    case FailureCategory::kPolicy: return "policy";
    case FailureCategory::kConflict: return "conflict";
    case FailureCategory::kEngine: return "engine";
    case FailureCategory::kIo: return "io";
    case FailureCategory::kCancelled: return "cancelled";
    case FailureCategory::kTimeout: return "timeout";
    case FailureCategory::kInternal: return "internal";
  }
  return "internal";
}

// Like the category text, an out-of-range value reads as "not_supported".
std::string_view verification_status_text(VerificationStatus status) {
  switch (status) {
    case VerificationStatus::kPassed: return "passed";
    case VerificationStatus::kWarning: return "warning";
    case VerificationStatus::kFailed: return "failed";
    case VerificationStatus::kNotSupported: return "not_supported";
  }
  return "not_supported";
}

// Any value other than kRequired, including an out-of-range one, reads as "optional".
std::string_view verification_requirement_text(VerificationRequirement requirement) {
  return requirement == VerificationRequirement::kRequired ? "required" : "optional";
}

std::expected<FailureRecord, VerificationError> stable_code_record_new(std::string_view code,
                                                                   FailureCategory category,
                                                                   bool retryable) {
  if (!is_stable_code(code)) return std::unexpected(VerificationError::InvalidStableCode);
  return FailureRecord{std::string(code), category, retryable};
}

std::expected<VerificationCheck, VerificationError> stable_code_record_new(
    std::string_view code, VerificationCheckStatus status, VerificationRequirement requirement) {
  if (!is_stable_code(code)) return std::unexpected(VerificationError::InvalidStableCode);
  return VerificationCheck{std::string(code), status, requirement};
}

namespace {

// A required check blocks when it failed or could not be run. A warning never blocks, and an
// optional check never blocks.
bool blocks_required(const VerificationCheck& check) {
  return check.requirement == VerificationRequirement::kRequired &&
         (check.status == VerificationStatus::kFailed ||
          check.status == VerificationStatus::kNotSupported);
}

// A blocking required check wins over everything, then unanimity decides. Example: {required
// passed, optional failed} gives warning, {optional not_supported ×2} gives not_supported, and
// {required not_supported} gives failed.
VerificationStatus derive_status(const std::vector<VerificationCheck>& checks) {
  // An empty list means nothing was verified, which reads as not_supported rather than passed.
  if (checks.empty()) return VerificationStatus::kNotSupported;
  if (std::ranges::any_of(checks, blocks_required)) return VerificationStatus::kFailed;
  auto all = [&](VerificationStatus s) {
    return std::ranges::all_of(checks, [s](const VerificationCheck& c) { return c.status == s; });
  };
  if (all(VerificationStatus::kPassed)) return VerificationStatus::kPassed;
  if (all(VerificationStatus::kNotSupported)) return VerificationStatus::kNotSupported;
  return VerificationStatus::kWarning;
}

}  // namespace

std::expected<VerificationResult, VerificationError> verification_result_from_checks(
    std::vector<VerificationCheck> checks) {
  if (checks.size() > kMaxVerificationChecks) {
    return std::unexpected(VerificationError::TooManyVerificationChecks);
  }
  // The set holds views into the checks' own strings. Comparison is byte for byte, so "a" and "A"
  // are distinct codes.
  std::unordered_set<std::string_view> seen;
  for (const VerificationCheck& check : checks) {
    if (!seen.insert(check.code).second) {
      return std::unexpected(VerificationError::DuplicateVerificationCheck);
    }
  }
  VerificationResult result;
  // The status is derived before the move, while `checks` still holds the list.
  result.status_ = derive_status(checks);
  result.checks_ = std::move(checks);
  return result;
}

VerificationResult verification_result_empty() {
  auto result = verification_result_from_checks({});
  // An empty list is under the cap and has no duplicates, so this throw only marks a broken
  // invariant.
  if (!result) throw InternalFault("空の VerificationResult は not_supported として有効です");
  return *std::move(result);
}

// In lenient mode only an overall failed status fails, so warning and not_supported pass. Strict
// mode also refuses an empty result. Example: the empty result (not_supported) passes when lenient
// and fails when strict.
bool verification_result_passes(const VerificationResult& result, bool strict) {
  if (result.status() == VerificationStatus::kFailed) return false;
  if (!strict) return true;
  if (result.checks().empty()) return false;
  return std::ranges::none_of(result.checks(), blocks_required);
}

}  // namespace orvanta
