/*
 * Checks how operations open, fill and close their timing runs once persistence is switched on for
 * the suite. begin_operation pushes the operation's root execution onto the execution stack and
 * starts a held run with two arrival events. record_operation_outcome appends the closing stages
 * and moves the progress phase. end_operation_scope pops what the operation pushed. The held_run,
 * progress_of and stages_of helpers read that shared state back, and TearDown empties the stack so
 * one test's leftover executions cannot shift the depths that the next test expects.
 */
#include "observe/operation_observer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observe/execution_stack.h"
#include "observe/timing_events.h"
#include "observe_fixtures.h"

namespace orvanta::observe {
namespace {

using testing::held_run;
using testing::progress_of;
using testing::stages_of;

class OperationObserver : public ::testing::Test {
 protected:
  // Switched on once for the whole suite, before any operation begins, so every test here sees
  // runs being held; the suite stops if it fails.
  static void SetUpTestSuite() { ASSERT_TRUE(set_timing_persistence()); }
  // Runs even when a test fails part-way with executions still open, so the next test starts again
  // at depth 0.
  void TearDown() override { truncate_execution_stack(0); }
};

TEST_F(OperationObserver, ACommandLineOperationOpensItsRunAndRecordsItsArrival) {
  OperationStart start;
  start.request_received_ms = 1.25;
  start.invoke_received_ms = 2.5;
  // The caller's times become the two arrival events unchanged: 1.25 for request_received and 2.5
  // for invoke_received.
  OperationGuard guard = begin_operation(0, nullptr, start);
  EXPECT_EQ(guard.depth, 0u);
  // The guard keeps the depth from before the push (0), while the stack now holds the operation's
  // root (1).
  EXPECT_EQ(execution_stack_depth(), 1u);

  const TimingRun run = *held_run(guard.operation->operation_id);
  EXPECT_EQ(run.clock_domain, clock_domain());
  EXPECT_TRUE(run.clock_domain.starts_with("clock-"));
  EXPECT_EQ(run.request_origin, RequestOrigin::kEngineInvoke);
  EXPECT_EQ(run.request_id, std::nullopt);
  EXPECT_EQ(run.request_source, std::nullopt);
  EXPECT_GT(run.updated_at_unix_ms, 0u);
  EXPECT_EQ(run.dropped, 0u);
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0].stage, TimingStage(Stage::kRequestReceived));
  EXPECT_EQ(run.events[0].backend_ms, 1.25);
  EXPECT_EQ(run.events[1].stage, TimingStage(Stage::kInvokeReceived));
  EXPECT_EQ(run.events[1].backend_ms, 2.5);
  for (const TimingEvent& event : run.events) {
    EXPECT_EQ(event.execution_id, guard.operation->operation_id);
    EXPECT_EQ(event.parent_execution_id, std::nullopt);
    EXPECT_EQ(event.purpose, ExecutionPurpose::kOperation);
  }
  // The budget starts at kInitialRunBudget and grows by the cost of each event it holds, here the
  // two arrival events.
  EXPECT_EQ(run.budget, kInitialRunBudget + event_cost(run.events[0]) + event_cost(run.events[1]));
  EXPECT_EQ(progress_of(*guard.operation).phase, ProgressPhase::kPreparing);
  end_operation_scope(std::move(guard));
  EXPECT_EQ(execution_stack_depth(), 0u);
}

TEST_F(OperationObserver, ARequestIdMakesTheRootsParentAndTheRunsOrigin) {
  // A request id changes three things: it becomes the root execution's parent, it is copied onto
  // the run, and it turns the run's origin into kShellNativeEnqueue.
  OperationStart start = operation_start_now();
  start.request_id = "request-0000000000000007";
  start.request_source = RequestSource::kInitialCliReceived;
  OperationGuard guard = begin_operation(3, nullptr, start);
  EXPECT_EQ(current_execution()->parent_execution_id, "request-0000000000000007");
  const TimingRun run = *held_run(guard.operation->operation_id);
  EXPECT_EQ(run.request_origin, RequestOrigin::kShellNativeEnqueue);
  EXPECT_EQ(run.request_id, "request-0000000000000007");
  EXPECT_EQ(run.request_source, RequestSource::kInitialCliReceived);
  EXPECT_EQ(run.events[0].parent_execution_id, "request-0000000000000007");
  EXPECT_EQ(guard.operation->kind, 3u);
}

// Five operations begin with room for only kMaxHeldRuns runs, so the first run is evicted. The
// other four stay in begin order, with later[0] at the front and later[3] at the back.
TEST_F(OperationObserver, AtMostFourRunsAreHeldAndAnEvictedRunTakesNoMoreEvents) {
  OperationGuard first = begin_operation_now(0);
  std::vector<OperationGuard> later;
  for (int i = 0; i < 4; ++i) later.push_back(begin_operation_now(0));
  EXPECT_EQ(held_run(first.operation->operation_id), std::nullopt);
  const std::vector<TimingRun> runs = copy_held_runs();
  ASSERT_EQ(runs.size(), kMaxHeldRuns);
  EXPECT_EQ(runs.front().operation_id, later[0].operation->operation_id);
  EXPECT_EQ(runs.back().operation_id, later[3].operation->operation_id);

  // Stages of the first operation still move its phase, but no run takes them.
  record_operation_outcome(first, OperationOutcome::kSucceeded);
  EXPECT_EQ(progress_of(*first.operation).phase, ProgressPhase::kSucceeded);
  // The evicted operation's outcome changes no held run: the copy taken before it is unchanged.
  EXPECT_EQ(copy_held_runs(), runs);
}

TEST_F(OperationObserver, OutcomesEndTheOperation) {
  struct Case {
    int exit_code;
    std::vector<TimingStage> closing;
    ProgressPhase phase;
  };
  // Exit code 0 closes with required_validation_done and then terminal_succeeded. Code 2 closes
  // with terminal_cancelled. Codes 1 and 255 both close with terminal_failed.
  const Case cases[] = {
      {0, {Stage::kRequiredValidationDone, Stage::kTerminalSucceeded}, ProgressPhase::kSucceeded},
      {1, {Stage::kTerminalFailed}, ProgressPhase::kFailed},
      {2, {Stage::kTerminalCancelled}, ProgressPhase::kCancelled},
      {255, {Stage::kTerminalFailed}, ProgressPhase::kFailed},
  };
  for (const Case& c : cases) {
    OperationGuard guard = begin_operation_now(0);
    record_operation_outcome(guard, outcome_from_exit_code(c.exit_code));
    record_stage(Stage::kSpanDone);  // after the end: dropped, not counted
    const TimingRun run = *held_run(guard.operation->operation_id);
    std::vector<TimingStage> expected = {Stage::kRequestReceived, Stage::kInvokeReceived};
    expected.insert(expected.end(), c.closing.begin(), c.closing.end());
    EXPECT_EQ(stages_of(run), expected) << c.exit_code;
    EXPECT_EQ(run.dropped, 0u);
    // Events from index 2 on are the closing ones. They belong to the root execution itself, with
    // no parent, because no request id was given.
    for (size_t i = 2; i < run.events.size(); ++i) {
      EXPECT_EQ(run.events[i].execution_id, guard.operation->operation_id);
      EXPECT_EQ(run.events[i].parent_execution_id, std::nullopt);
    }
    const ProgressRecord progress = progress_of(*guard.operation);
    EXPECT_TRUE(progress.terminal);
    EXPECT_EQ(progress.phase, c.phase);
    end_operation_scope(std::move(guard));
  }
}

TEST_F(OperationObserver, TheExitStampReachesEveryHeldRunFinishedOrNot) {
  OperationGuard finished = begin_operation_now(0);
  record_operation_outcome(finished, OperationOutcome::kSucceeded);
  OperationGuard open = begin_operation_now(0);
  // One stamp lands as the last event of every held run, both the run that already has its outcome
  // and the one still open.
  stamp_process_exit();
  for (const OperationGuard* guard : {&finished, &open}) {
    const TimingRun run = *held_run(guard->operation->operation_id);
    const TimingEvent& last = run.events.back();
    EXPECT_EQ(last.stage, TimingStage(Stage::kProcessExitRequested));
    EXPECT_EQ(last.execution_id, guard->operation->operation_id);
    EXPECT_EQ(last.parent_execution_id, std::nullopt);
    EXPECT_EQ(last.purpose, ExecutionPurpose::kOperation);
  }
}

TEST_F(OperationObserver, EndingTheScopeRemovesWhatTheOperationLeftOnTheStack) {
  OperationGuard outer = begin_operation_now(0);
  ExecutionGuard left_open = enter_execution(ExecutionPurpose::kEngine);
  OperationGuard inner = begin_operation_now(0);
  // The outer root plus the engine execution lie below the inner operation, so it begins at depth
  // 2.
  EXPECT_EQ(inner.depth, 2u);
  EXPECT_EQ(current_execution()->execution_id, inner.operation->operation_id);
  end_operation_scope(std::move(inner));
  // Ending the inner scope pops only its own root and leaves the engine execution opened by the
  // outer operation in place.
  EXPECT_EQ(execution_stack_depth(), 2u);
  exit_execution(std::move(left_open));
  end_operation_scope(std::move(outer));
  EXPECT_EQ(execution_stack_depth(), 0u);
}

}  // namespace
}  // namespace orvanta::observe
