/*
 * Maps each RuntimeErrorKind to its command-line form, a code string, a category and a retryable
 * flag, through one constant table indexed by the kind's numeric value. Every lookup goes through
 * row_of, so an out-of-range kind still lands on a row. The detail accessors only pick
 * alternatives out of the error's variant, and the conversion to CliError never reads the detail,
 * so two errors of one kind always give the same CliError.
 */
#include "orvan/runtime_error.h"

#include <array>

namespace orvanta {
namespace {

// One row of the table: the stable code, the category the front end reports, and whether the same
// call may succeed if tried again.
struct Row {
  std::string_view code;
  CliErrorCategory category;
  bool retryable;
};

// Short aliases that keep each table row on one line.
constexpr CliErrorCategory kIn = CliErrorCategory::kInput;
constexpr CliErrorCategory kCo = CliErrorCategory::kConflict;
constexpr CliErrorCategory kInt = CliErrorCategory::kInternal;

// Indexed by RuntimeErrorKind.
constexpr std::array<Row, kRuntimeErrorKindCount> kRows = {{
    {"runtime.invalid_contract", kIn, false},
    {"runtime.unknown_action", kIn, false},
    {"runtime.duplicate_request_id", kCo, false},
    {"runtime.plan_revision_required", kIn, false},
    {"runtime.invalid_plan_link", kIn, false},
    {"runtime.task_id_exhausted", kInt, false},
    {"runtime.task_id_collision", kInt, false},
    {"runtime.task_not_found", kIn, false},
    {"runtime.stale_attempt", kCo, false},
    {"runtime.invalid_transition", kInt, false},
    {"runtime.invalid_progress", kIn, false},
    {"runtime.progress_not_allowed", kCo, false},
    {"runtime.progress_regression", kCo, false},
    {"runtime.event_sequence_exhausted", kInt, false},
    {"runtime.attempt_number_exhausted", kInt, false},
    {"runtime.cancellation_not_allowed", kCo, false},
    {"runtime.cancellation_not_requested", kCo, false},
    {"runtime.cancellation_not_safe", kCo, true},
    {"runtime.cancellation_pending", kCo, true},
    {"runtime.retry_not_allowed", kCo, false},
    {"runtime.execution_not_allowed", kCo, false},
    {"runtime.handler_not_found", kInt, false},
    {"runtime.action_version_mismatch", kInt, false},
    {"runtime.non_r0_action", kIn, false},
    {"runtime.non_mutation_action", kIn, false},
    {"runtime.non_restricted_action", kIn, false},
    {"runtime.preview_required", kIn, false},
    {"runtime.non_local_action", kIn, false},
    {"runtime.receipt_already_committed", kCo, false},
    {"runtime.receipt_contract", kInt, false},
    {"runtime.receipt_persistence_failed", kInt, false},
    {"runtime.clock_unavailable", kInt, false},
}};

// The table's rows must stay in the enum's order, because the kind's value is the index. A value
// at or past the table's size, which only a cast from a wider number can produce, falls back to
// row 0, "runtime.invalid_contract".
const Row& row_of(RuntimeErrorKind kind) {
  const size_t index = static_cast<size_t>(kind);
  return kRows[index < kRows.size() ? index : 0];
}

}  // namespace

// Yields a number only when detail holds the uint8_t alternative, which the invalid_contract
// factory fills with the broken rule.
std::optional<uint8_t> RuntimeError::rule() const {
  if (const auto* value = std::get_if<uint8_t>(&detail)) return *value;
  return std::nullopt;
}

std::optional<AttemptTransition> RuntimeError::transition() const {
  if (const auto* value = std::get_if<AttemptTransition>(&detail)) return *value;
  return std::nullopt;
}

std::optional<RecordValidationError> RuntimeError::receipt_error() const {
  if (const auto* value = std::get_if<RecordValidationError>(&detail)) return *value;
  return std::nullopt;
}

std::string_view runtime_error_code(RuntimeErrorKind kind) { return row_of(kind).code; }

std::string_view cli_error_category_text(CliErrorCategory category) {
  switch (category) {
    case CliErrorCategory::kInput: return "input";
    case CliErrorCategory::kConflict: return "conflict";
    case CliErrorCategory::kInternal: return "internal";
  }
  // Reached only for a value outside the three named categories.
  return "internal";
}

// For example, kCancellationPending (18) gives {"runtime.cancellation_pending", conflict,
// retryable true}.
CliError runtime_error_to_cli_error(const RuntimeError& error) {
  const Row& row = row_of(error.kind);
  return CliError{std::string(row.code), row.category, row.retryable};
}

}  // namespace orvanta
