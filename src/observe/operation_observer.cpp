/*
 * Carries an operation from start to end. begin_operation creates the operation's state, pushes
 * its root execution on this thread's stack, opens a held timing run when timing is on, and
 * records the two arrival stages. record_operation_outcome and end_operation_scope then work from
 * the guard it returns. stamp_process_exit touches only the shared held runs, under ObserverLock.
 */
#include "observe/operation_observer.h"

#include <utility>
#include <vector>

#include "observe/execution_stack.h"
#include "observe/timing_events.h"
#include "platform/clock.h"

namespace orvanta::observe {

Stage terminal_stage(OperationOutcome outcome) {
  switch (outcome) {
    case OperationOutcome::kSucceeded: return Stage::kTerminalSucceeded;
    case OperationOutcome::kFailed: return Stage::kTerminalFailed;
    case OperationOutcome::kCancelled: return Stage::kTerminalCancelled;
  }
  // Reached only for a value outside the three enumerators, such as a cast integer, which is
  // reported as a failure.
  return Stage::kTerminalFailed;
}

OperationOutcome outcome_from_exit_code(int exit_code) {
  if (exit_code == 0) return OperationOutcome::kSucceeded;
  // Example: exit code 2 gives kCancelled, which terminal_stage maps to kTerminalCancelled; 1 or
  // -1 fall through to kFailed.
  if (exit_code == 2) return OperationOutcome::kCancelled;
  return OperationOutcome::kFailed;
}

OperationGuard begin_operation(uint32_t kind, std::shared_ptr<ProgressSink> sink,
                               const OperationStart& start) {
  OperationGuard guard;
  guard.operation = make_operation_state(kind, std::move(sink));
  guard.depth = push_root_execution(guard.operation, start);

  if (timing_switched_on_hint()) {
    // Built outside the lock; the critical section only moves it into place.
    TimingRun run;
    run.operation_id = guard.operation->operation_id;
    run.clock_domain = clock_domain();
    run.request_id = start.request_id;
    run.request_source = start.request_source;
    run.request_origin =
        start.request_id ? RequestOrigin::kShellNativeEnqueue : RequestOrigin::kEngineInvoke;
    run.updated_at_unix_ms = platform::unix_time_ms();
    run.budget = kInitialRunBudget;

    ObserverLock lock;
    // When the lock is broken or the state does not persist, the run built above is discarded and
    // nothing is held.
    if (!lock.broken() && lock.state().persist) {
      std::deque<TimingRun>& runs = lock.state().runs;
      while (runs.size() >= kMaxHeldRuns) runs.pop_front();
      runs.push_back(std::move(run));
    }
  }

  if (auto root = current_execution()) {
    // request_received is recorded before invoke_received, and the root is moved only into the
    // second call.
    record_execution_event(*root, Stage::kRequestReceived, start.request_received_ms);
    record_execution_event(std::move(*root), Stage::kInvokeReceived, start.invoke_received_ms);
  }
  return guard;
}

OperationGuard begin_operation_now(uint32_t kind, std::shared_ptr<ProgressSink> sink) {
  return begin_operation(kind, std::move(sink), operation_start_now());
}

void record_operation_outcome(const OperationGuard& guard, OperationOutcome outcome) {
  if (!guard.operation) return;
  ExecutionContext root;
  // The root context is rebuilt from the guard, with its execution id equal to the operation id,
  // the same pairing stamp_process_exit uses.
  root.execution_id = guard.operation->operation_id;
  root.operation = guard.operation;
  root.purpose = ExecutionPurpose::kOperation;
  if (outcome == OperationOutcome::kSucceeded) {
    // Recorded before the terminal stage, because stage events that come after the terminal one
    // are dropped.
    record_stage_for(root, Stage::kRequiredValidationDone);
  }
  record_stage_for(std::move(root), terminal_stage(outcome));
}

void end_operation_scope(OperationGuard&& guard) {
  // Cuts the stack back to the depth saved by begin_operation, removing the root and anything
  // still above it.
  truncate_execution_stack(guard.depth);
  guard.operation.reset();
}

void stamp_process_exit() {
  if (!timing_switched_on_hint()) return;
  ObserverLock lock;
  if (lock.broken()) return;
  ObserverState& state = lock.state();
  // The events are built under the lock here: which runs exist is only known under it.
  std::vector<std::string> operation_ids;
  operation_ids.reserve(state.runs.size());
  // Ids are copied first so that the loop below, which hands the whole state to
  // append_timing_event, is not walking state.runs at the same time.
  for (const TimingRun& run : state.runs) operation_ids.push_back(run.operation_id);
  for (std::string& operation_id : operation_ids) {
    TimingEvent event;
    event.execution_id = operation_id;
    event.operation_id = std::move(operation_id);
    event.purpose = ExecutionPurpose::kOperation;
    event.stage = Stage::kProcessExitRequested;
    event.backend_ms = now_ms();
    append_timing_event(state, std::move(event));
  }
}

}  // namespace orvanta::observe
