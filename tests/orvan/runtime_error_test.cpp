/*
 * Checks how each runtime error kind maps to a command-line error. The first test walks every kind
 * by enum index against a table of code, category and retryable flag, and also checks
 * runtime_error_code and that each code is stable. The second shows that the detail an error
 * carries (a rule number, a transition or a receipt validation error) never changes its row yet
 * stays readable. The last fixes the three category texts.
 */
#include <string>

#include <gtest/gtest.h>

#include "orvan/runtime_error.h"

namespace orvanta {
namespace {

using C = CliErrorCategory;

TEST(RuntimeErrorTable, EveryKindMapsToItsRow) {
  struct Row {
    const char* code;
    C category;
    bool retryable;
  };
  // The command-line error table, in the order of the kinds.
  const Row rows[] = {
      {"runtime.invalid_contract", C::kInput, false},
      {"runtime.unknown_action", C::kInput, false},
      {"runtime.duplicate_request_id", C::kConflict, false},
      {"runtime.plan_revision_required", C::kInput, false},
      {"runtime.invalid_plan_link", C::kInput, false},
      {"runtime.task_id_exhausted", C::kInternal, false},
      {"runtime.task_id_collision", C::kInternal, false},
      {"runtime.task_not_found", C::kInput, false},
      {"runtime.stale_attempt", C::kConflict, false},
      {"runtime.invalid_transition", C::kInternal, false},
      {"runtime.invalid_progress", C::kInput, false},
      {"runtime.progress_not_allowed", C::kConflict, false},
      {"runtime.progress_regression", C::kConflict, false},
      {"runtime.event_sequence_exhausted", C::kInternal, false},
      {"runtime.attempt_number_exhausted", C::kInternal, false},
      {"runtime.cancellation_not_allowed", C::kConflict, false},
      {"runtime.cancellation_not_requested", C::kConflict, false},
      {"runtime.cancellation_not_safe", C::kConflict, true},
      {"runtime.cancellation_pending", C::kConflict, true},
      {"runtime.retry_not_allowed", C::kConflict, false},
      {"runtime.execution_not_allowed", C::kConflict, false},
      {"runtime.handler_not_found", C::kInternal, false},
      {"runtime.action_version_mismatch", C::kInternal, false},
      {"runtime.non_r0_action", C::kInput, false},
      {"runtime.non_mutation_action", C::kInput, false},
      {"runtime.non_restricted_action", C::kInput, false},
      {"runtime.preview_required", C::kInput, false},
      {"runtime.non_local_action", C::kInput, false},
      {"runtime.receipt_already_committed", C::kConflict, false},
      {"runtime.receipt_contract", C::kInternal, false},
      {"runtime.receipt_persistence_failed", C::kInternal, false},
      {"runtime.clock_unavailable", C::kInternal, false},
  };
  // Ties the table length to the kind count, so adding a kind without a row fails to compile.
  static_assert(std::size(rows) == kRuntimeErrorKindCount);
  for (size_t i = 0; i < kRuntimeErrorKindCount; ++i) {
    // Assumes the kinds are numbered without gaps from zero up to the count.
    const auto kind = static_cast<RuntimeErrorKind>(i);
    const CliError cli = runtime_error_to_cli_error(RuntimeError::of(kind));
    EXPECT_EQ(cli, (CliError{rows[i].code, rows[i].category, rows[i].retryable})) << i;
    EXPECT_EQ(runtime_error_code(kind), rows[i].code);
    EXPECT_TRUE(is_stable_code(cli.code)) << cli.code;
  }
}

TEST(RuntimeErrorTable, DetailDoesNotChangeTheRow) {
  const CliError contract{"runtime.invalid_contract", C::kInput, false};
  // Rules 0 through 8 all map to the same invalid-contract row.
  for (uint8_t rule = 0; rule <= 8; ++rule) {
    EXPECT_EQ(runtime_error_to_cli_error(RuntimeError::invalid_contract(rule)), contract);
  }
  // Covers every from and to pair, allowed moves included, since building the error does not
  // consult the transition table.
  for (size_t from = 0; from < kAttemptStateCount; ++from) {
    for (size_t to = 0; to < kAttemptStateCount; ++to) {
      const RuntimeError error = RuntimeError::invalid_transition(static_cast<AttemptState>(from),
                                                                  static_cast<AttemptState>(to));
      EXPECT_EQ(runtime_error_to_cli_error(error).code, "runtime.invalid_transition");
      EXPECT_EQ(error.transition()->from, static_cast<AttemptState>(from));
    }
  }
  const RuntimeError receipt = RuntimeError::receipt_contract(RecordValidationError::InconsistentReceipt);
  EXPECT_EQ(runtime_error_to_cli_error(receipt),
            (CliError{"runtime.receipt_contract", C::kInternal, false}));
  EXPECT_EQ(receipt.receipt_error(), RecordValidationError::InconsistentReceipt);
  // Only invalid-contract errors carry a rule; a receipt-contract error carries none.
  EXPECT_EQ(receipt.rule(), std::nullopt);
  EXPECT_EQ(RuntimeError::invalid_contract(7).rule(), 7);
}

TEST(RuntimeErrorTable, CategoryTexts) {
  EXPECT_EQ(cli_error_category_text(C::kInput), "input");
  EXPECT_EQ(cli_error_category_text(C::kConflict), "conflict");
  EXPECT_EQ(cli_error_category_text(C::kInternal), "internal");
}

}  // namespace
}  // namespace orvanta
