// Runtime errors and the command-line errors they become.
//
// Every refusal of the runtime (submission, attempt moves, runners, completion) is one
// RuntimeError. Failures of an action are never runtime errors: they end in a receipt with result
// failed. The front end turns a RuntimeError into a CliError through one fixed table; the detail
// some kinds carry stays inside the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvan/task_attempt.h"
#include "core/verification.h"

namespace orvanta {

// One kind per row of the command-line error table, in the table's order.
enum class RuntimeErrorKind : uint8_t {
  kInvalidContract = 0,
  kUnknownAction = 1,
  kDuplicateRequestId = 2,
  kPlanRevisionRequired = 3,
  kInvalidPlanLink = 4,
  kTaskIdExhausted = 5,
  kTaskIdCollision = 6,
  kTaskNotFound = 7,
  kStaleAttempt = 8,
  kInvalidTransition = 9,
  kInvalidProgress = 10,
  kProgressNotAllowed = 11,
  kProgressRegression = 12,
  kEventSequenceExhausted = 13,
  kAttemptNumberExhausted = 14,
  kCancellationNotAllowed = 15,
  kCancellationNotRequested = 16,
  kCancellationNotSafe = 17,
  kCancellationPending = 18,
  kRetryNotAllowed = 19,
  kExecutionNotAllowed = 20,
  kHandlerNotFound = 21,
  kActionVersionMismatch = 22,
  kNonR0Action = 23,
  kNonMutationAction = 24,
  kNonRestrictedAction = 25,
  kPreviewRequired = 26,
  kNonLocalAction = 27,
  kReceiptAlreadyCommitted = 28,
  kReceiptContract = 29,
  kReceiptPersistenceFailed = 30,
  kClockUnavailable = 31,
};
inline constexpr size_t kRuntimeErrorKindCount = 32;

// The refused move of an invalid transition.
struct AttemptTransition {
  AttemptState from = AttemptState::kCreated;
  AttemptState to = AttemptState::kCreated;

  friend bool operator==(const AttemptTransition&, const AttemptTransition&) = default;
};

struct RuntimeError {
  RuntimeErrorKind kind = RuntimeErrorKind::kInvalidContract;
  // invalid_contract: the number of the broken request rule (0..8); invalid_transition: the
  // move; receipt_contract: the receipt builder's error; nothing for the other kinds.
  std::variant<std::monostate, uint8_t, AttemptTransition, RecordValidationError> detail;

  static RuntimeError of(RuntimeErrorKind kind) { return RuntimeError{kind, std::monostate{}}; }
  static RuntimeError invalid_contract(uint8_t rule) {
    return RuntimeError{RuntimeErrorKind::kInvalidContract, rule};
  }
  static RuntimeError invalid_transition(AttemptState from, AttemptState to) {
    return RuntimeError{RuntimeErrorKind::kInvalidTransition, AttemptTransition{from, to}};
  }
  static RuntimeError receipt_contract(RecordValidationError error) {
    return RuntimeError{RuntimeErrorKind::kReceiptContract, error};
  }

  std::optional<uint8_t> rule() const;
  std::optional<AttemptTransition> transition() const;
  std::optional<RecordValidationError> receipt_error() const;

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// "runtime.invalid_contract", ... : the kind's code.
std::string_view runtime_error_code(RuntimeErrorKind kind);

enum class CliErrorCategory : uint8_t { kInput = 0, kConflict = 1, kInternal = 2 };
// "input", "conflict", "internal".
std::string_view cli_error_category_text(CliErrorCategory category);

struct CliError {
  std::string code;
  CliErrorCategory category = CliErrorCategory::kInternal;
  bool retryable = false;

  friend bool operator==(const CliError&, const CliError&) = default;
};

// The table row of the error's kind; the detail does not change it. Pure.
CliError runtime_error_to_cli_error(const RuntimeError& error);

}  // namespace orvanta
