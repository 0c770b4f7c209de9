// Executions, stages and the per-thread execution stack: how every layer reports its progress to
// the observer without knowing whether anybody listens.
//
// Each thread keeps a stack of execution contexts; its top is the current execution, on which
// `record_stage` records. Spans nest through `enter_execution` (an ExecutionGuard closes the span
// when it goes out of scope). A thread without a current execution (every thread while timing is
// off, and every worker thread) makes every call here do nothing, at the cost of one thread-local
// read and without reading a clock.
//
// Work handed to another thread records through a copy: take `current_execution()` on the
// spawning thread, move it into the worker, and call `record_stage_for` there.
//
// The stack is per thread and needs no lock; the recording calls take the operation's and the
// observer's mutexes (in that order) and never report a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "observe/observer_state.h"
#include "observe/timing_documents.h"

namespace orvanta::observe {

// A copy of the top of this thread's stack, or none.
std::optional<ExecutionContext> current_execution();

// Pushes a context; returns the stack length before the push.
size_t push_execution(ExecutionContext context);
// Pushes the root execution of an operation: its id is the operation id, its parent the start's
// request id, purpose `operation`, no scope, not in validation, not after commit.
size_t push_root_execution(const std::shared_ptr<OperationState>& operation,
                           const OperationStart& start);
// Removes every entry above `depth`; nothing when the stack is not longer.
void truncate_execution_stack(size_t depth);
// The length of this thread's stack.
size_t execution_stack_depth();

// An open span. Ending it (at the end of its owner's scope, or through `exit_execution`) records
// `span_done`, pops the stack back to where it was, and restores the phase a pre-commit validation
// span found. Spans must end in the reverse order of entering.
class ExecutionGuard {
 public:
  ExecutionGuard() = default;
  ExecutionGuard(ExecutionGuard&& other) noexcept { *this = std::move(other); }
  ExecutionGuard& operator=(ExecutionGuard&& other) noexcept;
  ExecutionGuard(const ExecutionGuard&) = delete;
  ExecutionGuard& operator=(const ExecutionGuard&) = delete;
  ~ExecutionGuard();

  // False when there was no current execution: the span was never opened.
  bool active() const { return active_; }
  size_t depth() const { return depth_; }
  std::optional<ProgressPhase> restore_phase() const { return restore_phase_; }

 private:
  friend ExecutionGuard enter_execution(ExecutionPurpose purpose);
  friend void exit_execution(ExecutionGuard&& guard);

  bool active_ = false;
  size_t depth_ = 0;
  std::optional<ProgressPhase> restore_phase_;
};

// Opens a child execution of the current one and records `span_started` on it. Without a current
// execution the guard is inactive and no id is taken.
[[nodiscard]] ExecutionGuard enter_execution(ExecutionPurpose purpose);
// Closes the span now (the guard becomes inactive).
void exit_execution(ExecutionGuard&& guard);

// Records a stage on the current execution; `commit_done` also marks every context of this
// thread's stack as after the commit.
void record_stage(Stage stage);
// Records a stage on a detached context (stamped with `now_ms()`).
void record_stage_for(ExecutionContext context, Stage stage);
// Records `engine_selected` with engine metadata. The format is kept, in lower case, only when the
// installed format-label checker knows it; the version only when it is 1 to 32 bytes of digits
// and full stops.
void record_engine_selected(TimingEngineKind kind, std::optional<std::string_view> format,
                            std::optional<std::string_view> version);
// Records a stage carrying metadata on the current execution. It does not move the phase and is
// recorded even after the operation has ended.
void record_stage_with_metadata(Stage stage, EventMetadata metadata);
// Raises the operation's effect level (0, 1 or 2; higher levels are ignored). The level only rises
// and no longer changes once the operation has ended.
void note_operation_effect(uint8_t level);
// True when timing is on and this thread has a current execution.
bool observation_active();

}  // namespace orvanta::observe
