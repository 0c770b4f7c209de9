// The observer's side of an operation's lifecycle: beginning an operation (its id, its run and its
// root execution on the calling thread), recording its outcome, ending its scope on the thread,
// and stamping every held run with the process-exit event.
//
// Saving runs is the timing store's: finishing an operation is `record_operation_outcome` followed
// by a save of that operation's runs, and the flush at exit is `stamp_process_exit` followed by a
// save of all held runs. While timing is off the program begins no operation, so nothing here runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "observe/observer_state.h"
#include "observe/timing_documents.h"

namespace orvanta::observe {

enum class OperationOutcome : uint8_t {
  kSucceeded = 0,
  kFailed = 1,
  kCancelled = 2,
};

// terminal_succeeded, terminal_failed or terminal_cancelled.
Stage terminal_stage(OperationOutcome outcome);

// The outcome a run's exit code stands for: 0 succeeded, 2 cancelled, anything else failed.
OperationOutcome outcome_from_exit_code(int exit_code);

// Owned by the caller for the life of the operation.
struct OperationGuard {
  std::shared_ptr<OperationState> operation;
  size_t depth = 0;  // length of this thread's stack before the root execution was pushed
};

// Takes an operation id, creates the operation, pushes its root execution on this thread's stack,
// opens its run when timing is on (dropping the oldest when four are held), and records
// `request_received` and `invoke_received` at the start's times.
OperationGuard begin_operation(uint32_t kind, std::shared_ptr<ProgressSink> sink,
                               const OperationStart& start);
// `begin_operation` with `operation_start_now()`.
OperationGuard begin_operation_now(uint32_t kind, std::shared_ptr<ProgressSink> sink = nullptr);

// Records `required_validation_done` (on success) and the outcome's terminal stage on the
// operation's root. From then on the operation drops every further stage event.
void record_operation_outcome(const OperationGuard& guard, OperationOutcome outcome);

// Removes the operation's executions from this thread's stack.
void end_operation_scope(OperationGuard&& guard);

// Appends a `process_exit_requested` event to every held run, finished or not.
void stamp_process_exit();

}  // namespace orvanta::observe
