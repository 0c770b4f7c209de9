/*
 * Tests the action runtime: the state of a freshly built runtime, the read runner, the mutation
 * runner and the `mutation_changed_something` predicate. The runner tests use the `RunnerTest`
 * fixture. Each case scripts what the fake handler's execute and verify return, runs one attempt,
 * and then checks several things: every receipt field, the task's state path, the order of handler
 * calls and scope calls, the cancel cell's final state, and the residual records left in the
 * runtime. Cases run in one loop against one fixture, so anything that builds up across them, such
 * as log lines and residuals, is counted relative to before each case.
 */
#include "orvan/action_runtime.h"

#include <gtest/gtest.h>

#include "runner_fixtures.h"

namespace orvanta {
namespace {

using namespace testing;

// ---- The new runtime ----------------------------------------------------------------------------

TEST(ActionRuntime, NewRuntimeIsEmptyWithTheNullSinkAndTheRiskFloor) {
  // The factory is kept in a named pointer so the runtime's copy can be compared by identity
  // below.
  auto factory = std::make_shared<testing::FakeScopeFactory>();
  ActionRuntime runtime = new_action_runtime(builtin_action_registry(), factory);
  // Task numbering starts at 1, not 0.
  EXPECT_EQ(runtime.next_task_number, 1u);
  EXPECT_TRUE(runtime.tasks.empty() && runtime.read_handlers.empty() &&
              runtime.mutation_handlers.empty() && runtime.receipts.empty() &&
              runtime.record_ids.empty() && runtime.residuals.empty());
  EXPECT_EQ(runtime.child_scope_factory, factory);
  // The default sink is checked by its dynamic type; a non-null cast result is the only proof that
  // the null sink is installed.
  EXPECT_NE(dynamic_cast<NullReceiptSink*>(runtime.receipt_sink.get()), nullptr);

  // The risk floor lets R0 and R1 through with no approval and requires approval for R2 and R3,
  // each with its own reason code.
  const RiskPolicy& policy = *runtime.risk_policy;
  const RiskPolicyDecision allow{"policy.risk_floor.allow", false};
  EXPECT_EQ(policy.evaluate_risk(RiskLevel::kR0), allow);
  EXPECT_EQ(policy.evaluate_risk(RiskLevel::kR1), allow);
  EXPECT_EQ(policy.evaluate_risk(RiskLevel::kR2),
            (RiskPolicyDecision{"policy.risk_floor.r2_requires_approval", true}));
  EXPECT_EQ(policy.evaluate_risk(RiskLevel::kR3),
            (RiskPolicyDecision{"policy.risk_floor.r3_explicit_approval", true}));

  // A null scope factory is refused when the runtime is built, and a null sink is refused when one
  // is swapped in; both raise `InternalFault`.
  EXPECT_THROW(new_action_runtime(builtin_action_registry(), nullptr), InternalFault);
  EXPECT_THROW(set_receipt_sink(runtime, nullptr), InternalFault);
}

// With the null sink, the runner still returns the receipt and stores it in `receipts` under the
// attempt id, but no record id is kept for it.
TEST(ActionRuntime, TheNullSinkReturnsTheReceiptAndKeepsNoRecordId) {
  ActionRuntime runtime =
      new_action_runtime(builtin_action_registry(), std::make_shared<testing::FakeScopeFactory>());
  // A default `ScriptedReadHandler` must be registered under the action name before the request is
  // submitted and run.
  register_read_handler(runtime, "archive.list", std::make_shared<ScriptedReadHandler>());
  ActionRequest request;
  request.request_id = "cli-1";
  request.action = "archive.list";
  // The snapshot supplies the task id and attempt id that the runner call needs.
  const TaskSnapshot s = *submit_request(runtime, request);
  auto store = ResourceStore::create();
  IgnoringExecuteSink sink;

  auto receipt = run_read_attempt(runtime, s.task_id, s.attempt.attempt_id, *store, sink);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->result, ReceiptResult::kSucceeded);
  // No fake clock is injected here, so only a nonzero timestamp can be asserted.
  EXPECT_GT(receipt->recorded_at_unix_ms, 0u);  // the system clock
  EXPECT_EQ(runtime.receipts.at(s.attempt.attempt_id), *receipt);
  EXPECT_TRUE(runtime.record_ids.empty());
}

// ---- Read runner --------------------------------------------------------------------------------

TEST_F(RunnerTest, ReadOutcomes) {
  // One row per outcome; `states` is the expected sequence of task states from submission to the
  // end.
  struct Case {
    const char* name;
    ReadExecution executed;
    std::optional<VerifyOutcome> verify;  // none: verify must not be called
    ReceiptResult result;
    VerificationResult verification;
    bool output_recorded;
    std::optional<FailureRecord> failure;
    std::vector<S> states;
  };
  // Tracing the rows: a warning still succeeds, while a failed required check and an empty check
  // list both fail with `kVerificationFailed` and drop the output. A verify error leaves the
  // verification empty and records the verify's own failure. An execute error skips verify
  // entirely, so the path ends at `kFailedAfterExecute`.
  const std::vector<Case> cases = {
      {"verification passed", listing(), kPassed, ReceiptResult::kSucceeded, kPassed, true,
       std::nullopt, kSucceededPath},
      {"warning without a failing required check passes", listing(), kWarning,
       ReceiptResult::kSucceeded, kWarning, true, std::nullopt, kSucceededPath},
      {"no output, verification passed", std::nullopt, kPassed, ReceiptResult::kSucceeded,
       kPassed, false, std::nullopt, kSucceededPath},
      {"required check failed: the output is dropped", listing(), kFailed, ReceiptResult::kFailed,
       kFailed, false, kVerificationFailed, kFailedAfterVerify},
      {"no checks although the action verifies", listing(), kEmpty, ReceiptResult::kFailed,
       kEmpty, false, kVerificationFailed, kFailedAfterVerify},
      {"verify failed", listing(), VerifyOutcome(std::unexpected(kCheckFailure)),
       ReceiptResult::kFailed, kEmpty, false, kCheckFailure, kFailedAfterVerify},
      {"execute failed", std::unexpected(kEngineFailure), std::nullopt, ReceiptResult::kFailed,
       kEmpty, false, kEngineFailure, kFailedAfterExecute},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSnapshot s = submit();
    // The lambdas capture the loop's case by reference; they are replaced on each iteration before
    // the run.
    reader->execute_script = [&] { return c.executed; };
    // If verify were called in a row that forbids it, it would return passed; the call-list check
    // below catches the extra call.
    reader->verify_script = [&] { return c.verify.value_or(kPassed); };

    auto receipt = run_read(s);
    ASSERT_TRUE(receipt) << runtime_error_code(receipt.error().kind);
    EXPECT_EQ(receipt->result, c.result);
    EXPECT_EQ(receipt->verification, c.verification);
    // Only rows whose output survives expect the execution's output; failures expect none, even
    // when execute produced a listing.
    EXPECT_EQ(receipt->output, c.output_recorded ? *c.executed : std::nullopt);
    EXPECT_EQ(receipt->failure, c.failure);
    // Unlike the test above, the fixture pins the clock to `kNow`.
    EXPECT_EQ(receipt->recorded_at_unix_ms, kNow);
    EXPECT_EQ(receipt->task_id, s.task_id);
    EXPECT_EQ(receipt->attempt_id, s.attempt.attempt_id);
    EXPECT_EQ(receipt->request_id, s.request_id);
    EXPECT_EQ(receipt->action_version, "0.1");
    // These read receipts are expected never to be reversible or to carry a rollback reference.
    EXPECT_FALSE(receipt->reversible);
    EXPECT_FALSE(receipt->rollback_reference);
    EXPECT_EQ(states(s), c.states);
    expect_recorded(*receipt);

    // Each call runs busy with the task's scope current; the scope is taken back after it.
    std::vector<HandlerCall> expected_calls = {{"execute", true, "enter"}};
    // Each handler call is bracketed by entering the task's scope and then taking it back as
    // current.
    std::vector<std::string> scope_calls = {"enter", "take_current"};
    if (c.verify) {
      expected_calls.push_back({"verify", true, "enter"});
      scope_calls.insert(scope_calls.end(), {"enter", "take_current"});
      // Verify is handed exactly what execute returned.
      EXPECT_EQ(reader->verified_output, *c.executed);
    }
    EXPECT_EQ(reader->calls, expected_calls);
    EXPECT_EQ(scope(s).calls(), scope_calls);
    // After the run the cell is no longer busy; a read leaves the cancel cell open in every row.
    EXPECT_FALSE(cell(s).busy.load());
    EXPECT_EQ(cancel_cell_state(cell(s)), CancelState::kOpen);
  }
  // Log lines accumulate over the loop, one per run.
  EXPECT_EQ(log_lines().size(), cases.size());
}

// The handler must see the request stored in the task, the store passed to the runner, and the
// caller's own execute sink, each compared by address or value.
TEST_F(RunnerTest, TheHandlerGetsTheStoredRequestTheStoreAndTheCallersSink) {
  const TaskSnapshot s = submit();
  ASSERT_TRUE(run_read(s));
  EXPECT_EQ(reader->seen_request, task(s).request);
  EXPECT_EQ(reader->seen_store, store.get());
  EXPECT_EQ(reader->seen_sink, &execute_sink);
}

// ---- Mutation runner ----------------------------------------------------------------------------

TEST_F(RunnerTest, MutationOutcomes) {
  // `all_as_recorded` is the output the receipt is expected to carry for an `all` extraction once
  // verification fails and the handler's `receipt_output` supplies the recorded output.
  const ActionOutput all = extraction(AppliedExtent::kAll, 3, 3);
  const ActionOutput all_as_recorded = extraction(AppliedExtent::kPartial, 3, 0);
  const ActionOutput nothing = extraction(AppliedExtent::kNone, 0, 0);
  const ActionOutput partly = extraction(AppliedExtent::kPartial, 1, 1);
  const std::vector<ResidualPath> left = {{"/dest/.orvanta-staging-1/a", true},
                                          {"/dest/b.txt", false}};

  // `verify` being empty means verify must not run; `cell_closed` and `residuals` give the
  // expected cancel cell state and the number of residual records added to the runtime.
  struct Case {
    const char* name;
    MutationExecution execution;
    std::optional<VerifyOutcome> verify;  // none: verify must not be called
    bool receipt_output_called;
    ReceiptResult result;
    VerificationResult verification;
    std::optional<ActionOutput> recorded;
    std::optional<FailureRecord> failure;
    std::optional<std::string> rollback_reference;
    bool reversible;
    std::vector<S> states;
    bool cell_closed;
    size_t residuals;
  };
  // Tracing the rows: only a passed or warning verification keeps the execution's rollback
  // reference and reversible flag. A failed or empty verification, or a verify error, calls
  // `receipt_output` and drops both. A failed execution skips verify; it closes the cell when it
  // changed something (a partial extraction or residuals), and its residuals are then recorded. A
  // failing check of what was left replaces the failure with `kVerificationFailed`, while a
  // passing one is not recorded.
  const std::vector<Case> cases = {
      {"verified: the execution's rollback reference is kept",
       {all, {}, std::nullopt, "rollback-1", true}, kPassed, false, ReceiptResult::kSucceeded,
       kPassed, all, std::nullopt, "rollback-1", true, kSucceededPath, false, 0},
      {"verified with residuals: they are not recorded",
       {all, left, std::nullopt, std::nullopt, false},
       kWarning, false, ReceiptResult::kSucceeded, kWarning, all, std::nullopt, std::nullopt,
       false, kSucceededPath, false, 0},
      {"required check failed: the handler's receipt output",
       {all, {}, std::nullopt, "rollback-1", true}, kFailed, true, ReceiptResult::kFailed, kFailed,
       all_as_recorded, kVerificationFailed, std::nullopt, false, kFailedAfterVerify, false, 0},
      {"no checks", {all, {}, std::nullopt, std::nullopt, false}, kEmpty, true,
       ReceiptResult::kFailed, kEmpty, all_as_recorded, kVerificationFailed, std::nullopt, false,
       kFailedAfterVerify, false, 0},
      {"verify failed", {nothing, {}, std::nullopt, std::nullopt, false},
       VerifyOutcome(std::unexpected(kCheckFailure)), true, ReceiptResult::kFailed, kEmpty, nothing,
       kCheckFailure, std::nullopt, false, kFailedAfterVerify, false, 0},
      {"failed without changes: output kept, cell open",
       {nothing, {}, kEngineFailure, "rollback-1", true}, std::nullopt, false,
       ReceiptResult::kFailed, kEmpty, nothing, kEngineFailure, std::nullopt, false,
       kFailedAfterExecute, false, 0},
      {"failed without output", {std::nullopt, {}, kEngineFailure, std::nullopt, false},
       std::nullopt, false, ReceiptResult::kFailed, kEmpty, std::nullopt, kEngineFailure,
       std::nullopt, false, kFailedAfterExecute, false, 0},
      {"failed after partly extracting: cell closed",
       {partly, {}, kEngineFailure, std::nullopt, false},
       std::nullopt, false, ReceiptResult::kFailed, kEmpty, partly, kEngineFailure, std::nullopt,
       false, kFailedAfterExecute, true, 0},
      {"failed leaving residuals: cell closed, residuals kept",
       {nothing, left, kEngineFailure, std::nullopt, false}, std::nullopt, false,
       ReceiptResult::kFailed, kEmpty, nothing, kEngineFailure, std::nullopt, false,
       kFailedAfterExecute, true, 2},
      {"failed with a check of what it left that failed: the verification's failure and checks",
       {partly, left, kEngineFailure, std::nullopt, false, kFailed}, std::nullopt, false,
       ReceiptResult::kFailed, kFailed, partly, kVerificationFailed, std::nullopt, false,
       kFailedAfterExecute, true, 2},
      {"failed with a check of what it left that passed: not recorded",
       {partly, left, kEngineFailure, std::nullopt, false, kPassed}, std::nullopt, false,
       ReceiptResult::kFailed, kEmpty, partly, kEngineFailure, std::nullopt, false,
       kFailedAfterExecute, true, 2},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSnapshot s = submit("archive.extract");
    // `runtime.residuals` persists across cases, so only the growth from this run is compared.
    const size_t residuals_before = runtime.residuals.size();
    mutator->execute_script = [&](CancelCell&) { return c.execution; };
    mutator->verify_script = [&] { return c.verify.value_or(kPassed); };

    auto receipt = run_mutation(s);
    ASSERT_TRUE(receipt) << runtime_error_code(receipt.error().kind);
    EXPECT_EQ(receipt->result, c.result);
    EXPECT_EQ(receipt->verification, c.verification);
    EXPECT_EQ(receipt->output, c.recorded);
    EXPECT_EQ(receipt->failure, c.failure);
    EXPECT_EQ(receipt->rollback_reference, c.rollback_reference);
    EXPECT_EQ(receipt->reversible, c.reversible);
    EXPECT_EQ(states(s), c.states);
    expect_recorded(*receipt);
    // The mutator is given the task's own cancel cell, compared by address.
    EXPECT_EQ(mutator->seen_cell, &cell(s));

    std::vector<std::string> operations = {"execute"};
    std::vector<std::string> scope_calls = {"enter", "take_current"};
    if (c.verify) {
      operations.push_back("verify");
      scope_calls.insert(scope_calls.end(), {"enter", "take_current"});
      EXPECT_EQ(mutator->verified_output, c.execution.output);
    }
    // verify and receipt_output share one busy window: the scope is entered once for both.
    if (c.receipt_output_called) operations.push_back("receipt_output");
    // Closing the cell adds `finish` after the scope's enter and take calls.
    if (c.cell_closed) scope_calls.push_back("finish");
    EXPECT_EQ(mutator->operations(), operations);
    // Every mutator call, `receipt_output` included, must run busy with the scope just entered.
    for (const HandlerCall& call : mutator->calls) {
      EXPECT_TRUE(call.busy) << call.operation;
      EXPECT_EQ(call.scope_last_call, "enter") << call.operation;
    }
    EXPECT_EQ(scope(s).calls(), scope_calls);
    EXPECT_EQ(cancel_cell_state(cell(s)),
              c.cell_closed ? CancelState::kClosed : CancelState::kOpen);

    // `ASSERT` stops the case before the loop below indexes past the records actually added.
    ASSERT_EQ(runtime.residuals.size(), residuals_before + c.residuals);
    for (size_t i = 0; i < c.residuals; ++i) {
      // Each record holds the task, attempt, action name and one residual path, in the order the
      // execution listed them.
      EXPECT_EQ(runtime.residuals[residuals_before + i],
                (ResidualRecord{s.task_id, s.attempt.attempt_id, "archive.extract",
                                c.execution.residuals[i]}));
    }
  }
}

// Every case sets the same engine failure, so only the output and residuals decide the answer. A
// residual always counts as a change. Otherwise extractions count when they applied part or all,
// when rollback failed, or when a backup was retained. Compression counts when applied, and
// quarantine counts when it moved a nonzero count. A read output never counts on its own.
TEST(MutationChangedSomething, ByResidualsAndTheOutputsFields) {
  struct Case {
    const char* name;
    std::optional<ActionOutput> output;
    bool residual;
    bool changed;
  };
  const Case cases[] = {
      {"nothing at all", std::nullopt, false, false},
      {"a residual alone", std::nullopt, true, true},
      {"extraction applied nothing", extraction(AppliedExtent::kNone, 0, 5), false, false},
      {"extraction applied partly", extraction(AppliedExtent::kPartial, 1, 5), false, true},
      {"extraction applied all", extraction(AppliedExtent::kAll, 5, 5), false, true},
      {"rollback failed", extraction(AppliedExtent::kNone, 0, 0, RollbackState::kFailed), false,
       true},
      {"rollback succeeded", extraction(AppliedExtent::kNone, 0, 0, RollbackState::kSucceeded),
       false, false},
      {"backup retained",
       extraction(AppliedExtent::kNone, 0, 0, RollbackState::kNotAttempted, true), false, true},
      {"compression applied nothing", compression(AppliedExtent::kNone), false, false},
      {"compression applied", compression(AppliedExtent::kAll), false, true},
      {"quarantine did not move", quarantine(0), false, false},
      {"quarantine moved", quarantine(1), false, true},
      {"a read output", listing(), false, false},
      {"a read output and a residual", listing(), true, true},
  };
  for (const Case& c : cases) {
    MutationExecution execution;
    execution.output = c.output;
    execution.failure = kEngineFailure;
    if (c.residual) execution.residuals.push_back({"/left/behind", false});
    EXPECT_EQ(mutation_changed_something(execution), c.changed) << c.name;
  }
}

// ---- Refusals -----------------------------------------------------------------------------------

}  // namespace
}  // namespace orvanta
