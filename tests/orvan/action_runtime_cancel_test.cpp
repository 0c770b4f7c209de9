/*
 * Exercises the read and mutation runners of the action runtime through the RunnerTest fixture's
 * helpers: refusals, cancellation at each stage of an attempt, completion failures and timing
 * observation. A refused run leaves the attempt Created, with its single event and no receipt. A
 * cancellation is requested on the task's cancel cell, either from hooks such as
 * after_transition_cancel_check or from scripted handler calls. Its effect depends on when the
 * runtime next checks the cell and on whether the cell's child scope is busy, idle or closed.
 * Completed attempts are checked against the stored receipts and the lines of the receipt log.
 */
#include "orvan/action_runtime.h"

#include <gtest/gtest.h>

#include "runner_fixtures.h"

namespace orvanta {
namespace {

using namespace testing;

TEST_F(RunnerTest, RefusalsCallNoHandlerAndLeaveTheAttemptCreated) {
  // With handlers registered for file.quarantine, its refusals below come from its risk, not from
  // a missing handler.
  register_read_handler(runtime, "file.quarantine", reader);
  register_mutation_handler(runtime, "file.quarantine", mutator);
  struct Case {
    const char* name;
    std::string action;
    bool mutation;
    std::function<void(TaskSnapshot&)> arrange;
    E kind;
  };
  // Cases that name an order show which check wins. For archive.extract on the read runner with
  // cloud locality, the risk check wins. For archive.test, which otherwise fails for lack of a
  // read handler, a pending cancellation wins.
  const std::vector<Case> cases = {
      {"unknown task", "archive.list", false, [](TaskSnapshot& s) { s.task_id = "task-99"; },
       E::kTaskNotFound},
      {"stale attempt", "archive.extract", true,
       [](TaskSnapshot& s) { s.attempt.attempt_id = s.task_id + ":attempt-2"; }, E::kStaleAttempt},
      {"action unregistered since submission", "archive.list", false,
       [&](TaskSnapshot&) { runtime.registry.erase("archive.list"); }, E::kUnknownAction},
      {"definition changed version", "archive.extract", true,
       [&](TaskSnapshot&) { runtime.registry.at("archive.extract").version = "0.2"; },
       E::kActionVersionMismatch},
      {"read runner on an R1 action", "archive.extract", false, [](TaskSnapshot&) {},
       E::kNonR0Action},
      {"read runner on a reversible R0 action", "archive.list", false,
       [&](TaskSnapshot&) { runtime.registry.at("archive.list").reversible = true; },
       E::kNonR0Action},
      {"risk is checked before locality", "archive.extract", false,
       [&](TaskSnapshot&) {
         runtime.registry.at("archive.extract").locality = Locality::kCloudOptional;
       },
       E::kNonR0Action},
      {"read runner on an R2 action with a handler", "file.quarantine", false, [](TaskSnapshot&) {},
       E::kNonR0Action},
      {"mutation runner on an R0 action", "archive.list", true, [](TaskSnapshot&) {},
       E::kNonMutationAction},
      {"mutation runner on an R2 action with a handler", "file.quarantine", true,
       [](TaskSnapshot&) {}, E::kNonMutationAction},
      {"cloud read action", "archive.list", false,
       [&](TaskSnapshot&) {
         runtime.registry.at("archive.list").locality = Locality::kCloudOptional;
       },
       E::kNonLocalAction},
      {"cloud mutation action", "archive.extract", true,
       [&](TaskSnapshot&) {
         runtime.registry.at("archive.extract").locality = Locality::kCloudOptional;
       },
       E::kNonLocalAction},
      {"no read handler", "archive.test", false, [](TaskSnapshot&) {}, E::kHandlerNotFound},
      {"no mutation handler", "archive.extract_selected", true, [](TaskSnapshot&) {},
       E::kHandlerNotFound},
      {"a requested cancellation is checked before the definition", "archive.test", false,
       [&](TaskSnapshot& s) { request_cancel(cell(s)); },
       E::kCancellationPending},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Arrange functions erase or edit registry entries, so each case needs a fresh registry or it
    // would inherit the previous case's changes.
    runtime.registry = builtin_action_registry();
    TaskSnapshot s = submit(c.action);
    // The id is copied before arrange runs, because the "unknown task" case rewrites s.task_id and
    // the lookups below need the real one.
    const std::string task_id = s.task_id;
    c.arrange(s);
    auto receipt = c.mutation ? run_mutation(s) : run_read(s);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), RuntimeError::of(c.kind));
    EXPECT_TRUE(reader->calls.empty());
    EXPECT_TRUE(mutator->calls.empty());
    // The attempt never left Created, and the submission's one event is the only event.
    EXPECT_EQ(runtime.tasks.at(task_id).snapshot.attempt.state, S::kCreated);
    EXPECT_EQ(runtime.tasks.at(task_id).events.size(), 1u);
    EXPECT_TRUE(runtime.receipts.empty());
  }
  // Across all refusals nothing reached the receipt log.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(RunnerTest, AnAttemptRunsOnce) {
  const TaskSnapshot s = submit();
  ASSERT_TRUE(run_read(s));
  request_cancel(cell(s));  // the state is checked before the cancellation
  // A finished attempt is refused by either runner with kExecutionNotAllowed, not with the pending
  // cancellation.
  EXPECT_EQ(run_read(s).error(), RuntimeError::of(E::kExecutionNotAllowed));
  EXPECT_EQ(run_mutation(s).error(), RuntimeError::of(E::kExecutionNotAllowed));
  // Only the first run's receipt was logged.
  EXPECT_EQ(log_lines().size(), 1u);
}

// ---- Cancellation -------------------------------------------------------------------------------

TEST_F(RunnerTest, CancellationBeforeTheRunnerIsRefusedAndLeavesNoReceipt) {
  // The same check is run through both runners, using an R0 action for reads and archive.extract
  // for mutations.
  for (bool mutation : {false, true}) {
    const TaskSnapshot s = submit(mutation ? "archive.extract" : "archive.list");
    request_cancel(cell(s));
    auto receipt = mutation ? run_mutation(s) : run_read(s);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), RuntimeError::of(E::kCancellationPending));
    // The CLI error for a pending cancellation is marked retryable.
    EXPECT_TRUE(runtime_error_to_cli_error(receipt.error()).retryable);
    // The refusal neither moves the state nor writes a cancellation event; the request stays on
    // the cell.
    EXPECT_EQ(states(s), std::vector<S>{S::kCreated});
    EXPECT_EQ(cancel_events(s), 0u);
  }
  EXPECT_TRUE(reader->calls.empty());
  EXPECT_TRUE(mutator->calls.empty());
  EXPECT_TRUE(runtime.receipts.empty());
  EXPECT_TRUE(log_lines().empty());
}

// A cancellation that lands at different points of a read attempt ends it as cancelled.
TEST_F(RunnerTest, CancellationAfterTheFirstCheckEndsTheReadAttemptCancelled) {
  struct Case {
    const char* name;
    std::optional<S> cancel_moving_from;  // request it inside the move out of this state
    bool in_execute;
    bool in_verify;
    bool execute_fails;
    std::vector<std::string> operations;
    std::vector<S> states;
  };
  // "before the handler call" requests the cancellation during the move out of Created. Admitted
  // still happens and the next check ends the attempt, so no handler operation runs. A failing
  // execute under cancellation still ends Cancelled, not Failed.
  const std::vector<Case> cases = {
      {"before the handler call", S::kCreated, false, false, false, {},
       {S::kCreated, S::kAdmitted, S::kCancelled}},
      {"during execute", std::nullopt, true, false, false, {"execute"},
       {S::kCreated, S::kAdmitted, S::kPrepared, S::kExecuting, S::kCancelled}},
      {"during an execute that then fails", std::nullopt, true, false, true, {"execute"},
       {S::kCreated, S::kAdmitted, S::kPrepared, S::kExecuting, S::kCancelled}},
      {"during verify", std::nullopt, false, true, false, {"execute", "verify"},
       {S::kCreated, S::kAdmitted, S::kPrepared, S::kExecuting, S::kExecuted, S::kCancelled}},
      {"after a passing verification", S::kExecuted, false, false, false, {"execute", "verify"},
       {S::kCreated, S::kAdmitted, S::kPrepared, S::kExecuting, S::kExecuted, S::kVerified,
        S::kCancelled}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSnapshot s = submit();
    CancelCell& task_cell = cell(s);
    // The move that is under way when the request lands still happens; the next one sees it.
    runtime.after_transition_cancel_check = [&](TaskRecord& t) {
      if (t.snapshot.attempt.state == c.cancel_moving_from) request_cancel(task_cell);
    };
    reader->execute_script = [&]() -> ReadExecution {
      if (c.in_execute) request_cancel(task_cell);
      if (c.execute_fails) return std::unexpected(kEngineFailure);
      return listing();
    };
    reader->verify_script = [&] {
      if (c.in_verify) request_cancel(task_cell);
      return VerifyOutcome(kPassed);
    };

    auto receipt = run_read(s);
    // The hook is cleared before the checks below so it cannot fire in a later case.
    runtime.after_transition_cancel_check = nullptr;
    ASSERT_TRUE(receipt) << runtime_error_code(receipt.error().kind);
    EXPECT_EQ(receipt->result, ReceiptResult::kCancelled);
    // A cancelled read receipt carries empty verification, no output, no failure and is not
    // reversible, whatever the handler returned.
    EXPECT_EQ(receipt->verification, kEmpty);
    EXPECT_FALSE(receipt->output);
    EXPECT_FALSE(receipt->failure);
    EXPECT_FALSE(receipt->reversible);
    EXPECT_EQ(reader->operations(), c.operations);
    EXPECT_EQ(states(s), c.states);
    // One cancellation event is written, and the last event is the state change into Cancelled.
    EXPECT_EQ(cancel_events(s), 1u);
    EXPECT_EQ(task(s).events.back().kind, TaskEventKind::kStateChanged);
    EXPECT_TRUE(task(s).snapshot.attempt.cancel_requested);
    expect_recorded(*receipt);

    // Children are cancelled only while a handler call is under way.
    const std::vector<std::string> calls = scope(s).calls();
    const bool cancelled_children =
        std::find(calls.begin(), calls.end(), "cancel_all") != calls.end();
    EXPECT_EQ(cancelled_children, c.in_execute || c.in_verify);
  }
}

// A request that lands inside the final move, after its check, is too late: the receipt is built
// from the state the move saw, not from a later reading of the cell.
TEST_F(RunnerTest, ACancellationDuringTheFinalMoveIsTooLate) {
  struct Case {
    const char* name;
    S moving_from;
    bool execute_fails;
    ReceiptResult result;
  };
  // Each case requests the cancellation inside the move into the final state: from Verified for
  // success, and from Executing when execute fails.
  const Case cases[] = {
      {"into succeeded", S::kVerified, false, ReceiptResult::kSucceeded},
      {"into failed", S::kExecuting, true, ReceiptResult::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSnapshot s = submit();
    runtime.after_transition_cancel_check = [&](TaskRecord& t) {
      if (t.snapshot.attempt.state == c.moving_from) request_cancel(cell(s));
    };
    reader->execute_script = [&]() -> ReadExecution {
      if (c.execute_fails) return std::unexpected(kEngineFailure);
      return listing();
    };
    auto receipt = run_read(s);
    runtime.after_transition_cancel_check = nullptr;
    ASSERT_TRUE(receipt) << runtime_error_code(receipt.error().kind);
    EXPECT_EQ(receipt->result, c.result);
    // The cell holds the request, but the snapshot's cancel_requested stays false because the
    // final move had already done its check.
    EXPECT_TRUE(is_cancel_requested(task(s)));
    EXPECT_FALSE(task(s).snapshot.attempt.cancel_requested);
    expect_recorded(*receipt);
  }
}

TEST_F(RunnerTest, TheCancelledReceiptAsStored) {
  const TaskSnapshot s = submit();
  // The hook cancels on the first move out of Created, so the attempt ends cancelled without
  // calling the handler.
  runtime.after_transition_cancel_check = [&](TaskRecord&) { request_cancel(cell(s)); };
  auto receipt = run_read(s);
  ASSERT_TRUE(receipt);
  const std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The expected text lists the receipt keys in sorted order and fixes the envelope header, so any
  // change to key order or to the version strings breaks this test.
  EXPECT_TRUE(lines[0].starts_with(
      "{\"envelope_version\":\"0.3\",\"kind\":\"receipt\",\"record_id\":\"" +
      runtime.record_ids.at(s.attempt.attempt_id) + "\""));
  EXPECT_TRUE(lines[0].ends_with(
      ",\"receipt\":{\"action\":\"archive.list\",\"action_version\":\"0.1\",\"attempt\":1,"
      "\"attempt_id\":\"task-1:attempt-1\",\"receipt_version\":\"0.1\","
      "\"recorded_at_unix_ms\":1700000000123,\"request_id\":\"req-1\",\"result\":\"cancelled\","
      "\"reversible\":false,\"task_id\":\"task-1\",\"verification\":{\"checks\":[],"
      "\"status\":\"not_supported\",\"verification_version\":\"0.1\"}}}"))
      << lines[0];
}

TEST_F(RunnerTest, AChildStillRunningMakesTheCancellationUnsafeUntilItEnds) {
  const TaskSnapshot s = submit();
  // A busy scope keeps a child from ending after its cancellation.
  scope(s).idle = false;
  reader->execute_script = [&]() -> ReadExecution {
    request_cancel(cell(s));  // busy: the scope's children are cancelled, one does not end
    return listing();
  };
  auto receipt = run_read(s);
  ASSERT_FALSE(receipt);
  // The run is refused instead of ending cancelled, and it stays retryable.
  EXPECT_EQ(receipt.error(), RuntimeError::of(E::kCancellationNotSafe));
  EXPECT_TRUE(runtime_error_to_cli_error(receipt.error()).retryable);
  // The attempt is left in Executing, the cell stays in kCancelRequested and no receipt is stored.
  EXPECT_EQ(task(s).snapshot.attempt.state, S::kExecuting);
  EXPECT_EQ(cancel_cell_state(cell(s)), CancelState::kCancelRequested);
  EXPECT_TRUE(runtime.receipts.empty());

  // Once the child has ended, finishing the cancellation succeeds; its event is written once.
  scope(s).idle = true;
  // Finishing is a separate call that retries the cancellation once the scope reports idle.
  auto finished = finish_cancelled_attempt(runtime, s.task_id, s.attempt.attempt_id);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->result, ReceiptResult::kCancelled);
  EXPECT_EQ(cancel_cell_state(cell(s)), CancelState::kCancelSettled);
  // The cancellation event written during the refused run is not written again.
  EXPECT_EQ(cancel_events(s), 1u);
  expect_recorded(*finished);
}

TEST_F(RunnerTest, CancellationOfAMutation) {
  struct Case {
    const char* name;
    MutationExecution execution;
    bool close_before_cancel;  // the workflow passed its point of no return first
    ReceiptResult result;
  };
  // For a cancelled mutation, the applied extent decides the result. A partial change that then
  // fails ends Failed and keeps its output. No change, or a full successful execute, ends
  // Cancelled. A cell closed as committed before the request makes the cancellation have no
  // effect.
  const std::vector<Case> cases = {
      {"failed after partly extracting: failed, output kept",
       {extraction(AppliedExtent::kPartial, 2, 2), {}, kEngineFailure, std::nullopt, false}, false,
       ReceiptResult::kFailed},
      {"failed without changes: cancelled",
       {extraction(AppliedExtent::kNone, 0, 0), {}, kEngineFailure, std::nullopt, false}, false,
       ReceiptResult::kCancelled},
      {"succeeded execute: cancelled",
       {extraction(AppliedExtent::kAll, 2, 2), {}, std::nullopt, std::nullopt, false}, false,
       ReceiptResult::kCancelled},
      {"committed before the cancellation: it has no effect",
       {extraction(AppliedExtent::kAll, 2, 2), {}, std::nullopt, std::nullopt, false}, true,
       ReceiptResult::kSucceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSnapshot s = submit("archive.extract");
    mutator->execute_script = [&](CancelCell& task_cell) {
      // Closing the cell as committed before the request shows the ordering: once past this point,
      // a later request_cancel no longer changes the outcome.
      if (c.close_before_cancel) cancel_cell_close_committed(task_cell);
      request_cancel(task_cell);
      return c.execution;
    };
    auto receipt = run_mutation(s);
    ASSERT_TRUE(receipt) << runtime_error_code(receipt.error().kind);
    EXPECT_EQ(receipt->result, c.result);
    if (c.result == ReceiptResult::kCancelled) {
      EXPECT_FALSE(receipt->output);
      // A cancelled mutation runs execute only; verify is skipped.
      EXPECT_EQ(mutator->operations(), std::vector<std::string>{"execute"});
    } else {
      EXPECT_EQ(receipt->output, c.execution.output);
      // Failed and succeeded mutations both leave the cell closed, with no cancellation recorded
      // on the snapshot.
      EXPECT_EQ(cancel_cell_state(cell(s)), CancelState::kClosed);
      EXPECT_FALSE(task(s).snapshot.attempt.cancel_requested);
    }
    expect_recorded(*receipt);
  }
}

// The real child scope: a cancellation from the console's thread reaches a child that the handler
// registered while it ran, and the attempt ends cancelled once the child has been released.
TEST(RunnerCancellation, FromAnotherThreadReachesTheHandlersChild) {
  ReservationRegistry registry;
  // This uses the real ActiveChildScopeFactory instead of the fixture's scope, so cancellation
  // crosses threads through the reservation registry.
  ActionRuntime runtime = new_action_runtime(builtin_action_registry(),
                                             std::make_shared<ActiveChildScopeFactory>(registry));
  TempDir dir;
  set_receipt_sink(runtime, std::make_shared<ReceiptLogSink>(dir.str()));
  auto handler = std::make_shared<ScriptedReadHandler>();
  register_read_handler(runtime, "archive.list", handler);
  ActionRequest request;
  request.request_id = "cli-1";
  request.action = "archive.list";
  const TaskSnapshot s = *submit_request(runtime, request);
  const TaskHandle view = *runtime_task_view(runtime, s.task_id, s.attempt.attempt_id);

  std::promise<void> attached;
  bool child_was_cancelled = false;
  handler->execute_script = [&]() -> ReadExecution {
    // The handler holds a reservation as a child tied to flag. That child is what the console's
    // cancellation must reach.
    auto reservation = registry.acquire({});
    if (!reservation) return std::unexpected(kEngineFailure);
    CancellationFlag flag;
    const uint64_t id = registry.attach_child(std::move(*reservation), flag);
    // The console thread waits for this signal, so the cancel cannot land before the child is
    // attached.
    attached.set_value();
    while (!flag.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    child_was_cancelled = true;
    registry.release(id);
    // The handler reports a cancelled failure, yet the receipt below is Cancelled with no failure
    // attached.
    return std::unexpected(FailureRecord{"archive.cancelled", FailureCategory::kCancelled, false});
  };
  std::thread console([&] {
    attached.get_future().wait();
    request_cancel(*view.cancel_cell);
  });

  auto store = ResourceStore::create();
  IgnoringExecuteSink sink;
  auto receipt = run_read_attempt(runtime, s.task_id, s.attempt.attempt_id, *store, sink);
  // The console thread is joined before the assertions so its request has completed.
  console.join();

  ASSERT_TRUE(receipt) << runtime_error_code(receipt.error().kind);
  EXPECT_TRUE(child_was_cancelled);
  EXPECT_EQ(receipt->result, ReceiptResult::kCancelled);
  EXPECT_FALSE(receipt->failure);
  EXPECT_EQ(registry.entry_count(), 0u);
  EXPECT_EQ(cancel_cell_state(*view.cancel_cell), CancelState::kCancelSettled);
  EXPECT_EQ(current_child_scope(), nullptr);  // the scope was taken back
  // The static_cast relies on the scope having come from ActiveChildScopeFactory.
  auto& scope = static_cast<ActiveChildScope&>(view.cancel_cell->scope());
  EXPECT_TRUE(scope.closed());
}

TEST_F(RunnerTest, FinishCancelledAttemptRefusals) {
  const TaskSnapshot s = submit();
  const std::string& task_id = s.task_id;
  const std::string& attempt_id = s.attempt.attempt_id;

  // The refusals come in this order: unknown task, stale attempt id, then no cancellation
  // requested.
  EXPECT_EQ(finish_cancelled_attempt(runtime, "task-9", attempt_id).error(),
            RuntimeError::of(E::kTaskNotFound));
  EXPECT_EQ(finish_cancelled_attempt(runtime, task_id, "task-1:attempt-9").error(),
            RuntimeError::of(E::kStaleAttempt));
  EXPECT_EQ(finish_cancelled_attempt(runtime, task_id, attempt_id).error(),
            RuntimeError::of(E::kCancellationNotRequested));

  // A handler still inside a call: the cancellation event is written, the attempt stays.
  cancel_cell_set_busy(cell(s), true);
  request_cancel(cell(s));
  EXPECT_EQ(finish_cancelled_attempt(runtime, task_id, attempt_id).error(),
            RuntimeError::of(E::kCancellationNotSafe));
  // Even when refused as not safe, the cancellation event is written once and the attempt stays
  // Created.
  EXPECT_EQ(cancel_events(s), 1u);
  EXPECT_EQ(task(s).snapshot.attempt.state, S::kCreated);
  cancel_cell_set_busy(cell(s), false);

  // No event number left: neither for the cancellation event, nor for the final state.
  const TaskSnapshot exhausted = submit();
  request_cancel(cell(exhausted));
  // Clearing the next sequence leaves no event number, so neither the cancellation event nor the
  // final state can be written.
  task(exhausted).next_event_sequence.reset();
  EXPECT_EQ(
      finish_cancelled_attempt(runtime, exhausted.task_id, exhausted.attempt.attempt_id).error(),
      RuntimeError::of(E::kEventSequenceExhausted));
  // The cancellation event is not marked as recorded when its number could not be taken.
  EXPECT_FALSE(task(exhausted).cancel_event_recorded);
  // For s the event already exists, so exhaustion now blocks only the move to Cancelled.
  task(s).next_event_sequence.reset();
  EXPECT_EQ(finish_cancelled_attempt(runtime, task_id, attempt_id).error(),
            RuntimeError::of(E::kEventSequenceExhausted));
  EXPECT_EQ(task(s).snapshot.attempt.state, S::kCreated);

  // Restoring a sequence number lets the finish succeed without writing the cancellation event a
  // second time.
  task(s).next_event_sequence = 3;
  auto receipt = finish_cancelled_attempt(runtime, task_id, attempt_id);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(cancel_events(s), 1u);  // written once
  EXPECT_EQ(states(s), (std::vector<S>{S::kCreated, S::kCancelled}));
  expect_recorded(*receipt);

  // Already final.
  EXPECT_EQ(finish_cancelled_attempt(runtime, task_id, attempt_id).error(),
            RuntimeError::of(E::kCancellationNotAllowed));
  const TaskSnapshot done = submit();
  ASSERT_TRUE(run_read(done));
  request_cancel(cell(done));
  EXPECT_EQ(finish_cancelled_attempt(runtime, done.task_id, done.attempt.attempt_id).error(),
            RuntimeError::of(E::kCancellationNotAllowed));
}

// ---- Completion ---------------------------------------------------------------------------------

TEST_F(RunnerTest, CompletionFailuresLeaveTheFinalStateAndNoReceipt) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool mutation;
    MutationExecution execution;
    RuntimeError error;
    S final_state;
  };
  const std::string unreadable_line = "{\"envelope_version\":\"9.9\"}\n";
  const MutationExecution verified{extraction(AppliedExtent::kAll, 1, 1), {}, std::nullopt,
                                   std::nullopt, false};
  // The clock case fails after a successful read and the rollback case after a successful
  // mutation, both leaving Succeeded. The log case fails on a partial, failing mutation and leaves
  // Failed.
  const std::vector<Case> cases = {
      {"clock before 1970", [&] { runtime.clock = [] { return std::optional<uint64_t>(); }; },
       false, {}, RuntimeError::of(E::kClockUnavailable), S::kSucceeded},
      {"rollback reference on a non-reversible execution", [] {}, true,
       {extraction(AppliedExtent::kAll, 1, 1), {}, std::nullopt, "rollback-1", false},
       RuntimeError::receipt_contract(RecordValidationError::UnexpectedRollbackReference),
       S::kSucceeded},
      {"the log holds a line it does not understand",
       [&] { testing::write_file(dir / "receipts-00001.jsonl", unreadable_line); }, true,
       {extraction(AppliedExtent::kPartial, 1, 1), {}, kEngineFailure, std::nullopt, false},
       RuntimeError::of(E::kReceiptPersistenceFailed), S::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSnapshot s = submit(c.mutation ? "archive.extract" : "archive.list");
    c.arrange();
    mutator->execute_script = [&](CancelCell&) { return c.execution; };
    auto receipt = c.mutation ? run_mutation(s) : run_read(s);
    // The clock is restored after every run so the first case's empty clock does not leak into
    // later cases.
    runtime.clock = [] { return std::optional<uint64_t>(kNow); };
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), c.error);
    EXPECT_EQ(task(s).snapshot.attempt.state, c.final_state);
    EXPECT_TRUE(runtime.receipts.empty());
    // A failed completion stores neither a receipt nor a record id.
    EXPECT_TRUE(runtime.record_ids.empty());
  }
  // The refused append left the log as it was.
  EXPECT_EQ(testing::read_file(dir / "receipts-00001.jsonl"), unreadable_line);
}

TEST_F(RunnerTest, ASecondCompletionOfAnAttemptIsRefused) {
  const TaskSnapshot s = submit();
  auto receipt = run_read(s);
  ASSERT_TRUE(receipt);
  ReceiptParts parts;
  parts.result = ReceiptResult::kSucceeded;
  parts.verification = kPassed;
  parts.supports_verify = true;
  // A completion for an attempt that already has a receipt is refused; the stored receipt and the
  // log are unchanged.
  EXPECT_EQ(complete_attempt(runtime, task(s).snapshot, parts).error(),
            RuntimeError::of(E::kReceiptAlreadyCommitted));
  EXPECT_EQ(runtime.receipts.at(s.attempt.attempt_id), *receipt);
  EXPECT_EQ(log_lines().size(), 1u);
}

// ---- Observation --------------------------------------------------------------------------------

TEST_F(RunnerTest, TheAttemptAndItsVerificationAreObservedExecutions) {
  // Timing events are kept for the operation so they can be copied out after its scope ends.
  ASSERT_TRUE(observe::set_timing_persistence());
  observe::OperationGuard operation = observe::begin_operation_now(0);
  const std::string operation_id = operation.operation->operation_id;

  const TaskSnapshot s = submit();
  ASSERT_TRUE(run_read(s));
  const TaskSnapshot cancelled = submit();
  runtime.after_transition_cancel_check = [&](TaskRecord&) { request_cancel(cell(cancelled)); };
  ASSERT_TRUE(run_read(cancelled));
  // Both attempts closed their own spans, leaving only the operation's root on the stack.
  EXPECT_EQ(observe::execution_stack_depth(), 1u);  // only the operation's root is left
  observe::end_operation_scope(std::move(operation));

  std::vector<observe::TimingRun> runs = observe::copy_held_runs(operation_id);
  ASSERT_EQ(runs.size(), 1u);
  using P = observe::ExecutionPurpose;
  using St = observe::Stage;
  std::vector<std::pair<std::string_view, P>> seen;
  for (const observe::TimingEvent& event : runs[0].events) {
    // Operation-level events are skipped so only the attempts' own stages are compared.
    if (event.purpose == P::kOperation) continue;
    seen.emplace_back(observe::timing_stage_name(event.stage), event.purpose);
  }
  auto name = [](St stage) { return observe::timing_stage_name(stage); };
  // In the successful read, the verification span sits inside the attempt span, before required
  // validation, the receipt commit and the attempt's end.
  const std::vector<std::pair<std::string_view, P>> expected = {
      {name(St::kSpanStarted), P::kRuntimeAttempt},
      {name(St::kSpanStarted), P::kPostExecutionValidation},
      {name(St::kValidationStarted), P::kPostExecutionValidation},
      {name(St::kValidationDone), P::kPostExecutionValidation},
      {name(St::kSpanDone), P::kPostExecutionValidation},
      {name(St::kRequiredValidationDone), P::kRuntimeAttempt},
      {name(St::kReceiptCommitted), P::kRuntimeAttempt},
      {name(St::kSpanDone), P::kRuntimeAttempt},
      // The cancelled attempt never verifies.
      {name(St::kSpanStarted), P::kRuntimeAttempt},
      {name(St::kReceiptCommitted), P::kRuntimeAttempt},
      {name(St::kSpanDone), P::kRuntimeAttempt},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace orvanta
