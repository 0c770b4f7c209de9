/*
 * Keeps each thread's stack of execution contexts and turns span entries, exits and stage reports
 * into events on the top entry. enter_execution derives a child from the top and pushes it: a
 * fresh id, the same operation, and inherited validation, commit and scope. exit_execution
 * truncates back to the guard's depth and may restore the phase a pre-commit validation found,
 * then notify the hook. The separate depth counter lets every call bail out on an empty stack
 * without touching the vector.
 */
#include "observe/execution_stack.h"

#include <utility>
#include <vector>

#include "observe/timing_events.h"

namespace orvanta::observe {
namespace {

// The stack itself, and its length in a trivially destructible thread-local: the calls that find
// the stack empty (every call while timing is off) read only the length, which costs one load and
// never runs the thread-local set-up of the vector.
thread_local std::vector<ExecutionContext> t_stack;
// Reset to t_stack.size() after every push and truncate, so it always equals the stack length.
constinit thread_local size_t t_depth = 0;

bool has_current_execution() { return t_depth != 0; }

constexpr size_t kMaxVersionLength = 32;

// For example "2.10.1" passes, while "v2", "2-rc" and anything over 32 bytes fail.
bool is_recordable_version(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionLength) return false;
  for (char c : version) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

std::optional<ExecutionContext> current_execution() {
  if (!has_current_execution()) return std::nullopt;
  return t_stack.back();
}

size_t push_execution(ExecutionContext context) {
  // The returned length is the depth that later pops exactly this entry. With two entries the push
  // returns 2, and truncating to 2 removes the new one and anything above it.
  const size_t depth = t_stack.size();
  t_stack.push_back(std::move(context));
  t_depth = t_stack.size();
  return depth;
}

size_t push_root_execution(const std::shared_ptr<OperationState>& operation,
                           const OperationStart& start) {
  ExecutionContext root;
  root.execution_id = operation->operation_id;
  root.parent_execution_id = start.request_id;
  root.operation = operation;
  root.purpose = ExecutionPurpose::kOperation;
  return push_execution(std::move(root));
}

void truncate_execution_stack(size_t depth) {
  // A depth at or above the current length leaves the stack alone. So a guard whose entry an outer
  // truncation already removed pops nothing.
  if (t_depth <= depth) return;
  t_stack.resize(depth);
  t_depth = t_stack.size();
}

size_t execution_stack_depth() { return t_depth; }

ExecutionGuard& ExecutionGuard::operator=(ExecutionGuard&& other) noexcept {
  if (this != &other) {
    if (active_) exit_execution(std::move(*this));
    // Clearing the source's flag leaves exactly one guard able to close the span; the source's
    // destructor then does nothing.
    active_ = std::exchange(other.active_, false);
    depth_ = other.depth_;
    restore_phase_ = std::exchange(other.restore_phase_, std::nullopt);
  }
  return *this;
}

ExecutionGuard::~ExecutionGuard() {
  if (active_) exit_execution(std::move(*this));
}

ExecutionGuard enter_execution(ExecutionPurpose purpose) {
  ExecutionGuard guard;
  if (!has_current_execution()) return guard;
  const ExecutionContext& parent = t_stack.back();

  // Only a validation opened before the commit remembers the parent's phase, and only a preparing
  // or running one. A broken operation mutex remembers nothing, so nothing is restored later.
  if (purpose == ExecutionPurpose::kValidation && !parent.after_commit) {
    platform::BreakableMutex::Guard lock(parent.operation->mutex);
    if (!lock.broken()) {
      const ProgressPhase phase = parent.operation->progress.phase;
      if (phase == ProgressPhase::kPreparing || phase == ProgressPhase::kRunning) {
        guard.restore_phase_ = phase;
      }
    }
  }

  ExecutionContext child;
  child.execution_id = next_observer_id(kExecutionIdPrefix);
  child.parent_execution_id = parent.execution_id;
  child.operation = parent.operation;
  // Validation is inherited, so every descendant of a validation span counts as in validation.
  child.in_validation = purpose == ExecutionPurpose::kValidation ||
                        purpose == ExecutionPurpose::kPostExecutionValidation ||
                        parent.in_validation;
  // A batch item starts as before the commit even under a committed parent; every other purpose
  // copies the flag.
  child.after_commit = purpose == ExecutionPurpose::kBatchItem ? false : parent.after_commit;
  // Post-execution validation always gets its own scope. A validation whose parent has no scope
  // takes pre- or post-commit from the parent's flag. Everything else inherits, so nested
  // validations keep the outer span's scope.
  if (purpose == ExecutionPurpose::kPostExecutionValidation) {
    child.scope = ValidationScope::kPostExecution;
  } else if (purpose == ExecutionPurpose::kValidation && !parent.scope) {
    child.scope = parent.after_commit ? ValidationScope::kPostCommit : ValidationScope::kPreCommit;
  } else {
    child.scope = parent.scope;
  }
  child.purpose = purpose;

  guard.depth_ = push_execution(std::move(child));
  guard.active_ = true;
  // Recorded after the push, on the child itself, so the event carries the child's id and its
  // parent's id.
  record_stage_for(t_stack.back(), Stage::kSpanStarted);
  return guard;
}

void exit_execution(ExecutionGuard&& guard) {
  if (!guard.active_) return;
  // Deactivated first, so a second exit or the later destructor does nothing.
  guard.active_ = false;
  const std::optional<ProgressPhase> restore_phase = std::exchange(guard.restore_phase_, std::nullopt);

  if (has_current_execution()) record_stage_for(t_stack.back(), Stage::kSpanDone);
  truncate_execution_stack(guard.depth_);

  if (!restore_phase || !has_current_execution()) return;
  const ExecutionContext& parent = t_stack.back();
  if (parent.after_commit) return;
  const std::shared_ptr<OperationState> operation = parent.operation;
  std::optional<ProgressSnapshot> snapshot;
  {
    platform::BreakableMutex::Guard lock(operation->mutex);
    // A terminal record keeps its final phase. The snapshot is built under the mutex, but the hook
    // is called only after the block releases it.
    if (lock.broken() || operation->progress.terminal) return;
    operation->progress.phase = *restore_phase;
    snapshot = progress_snapshot(*operation, operation->progress);
  }
  notify_progress_hook(*operation, std::move(*snapshot));
}

void record_stage(Stage stage) {
  if (!has_current_execution()) return;
  record_stage_for(t_stack.back(), stage);
  if (stage == Stage::kCommitDone) {
    // Every entry is marked, not just the top. Spans still open below and spans entered later then
    // see after_commit, and a validation entered afterwards gets the post-commit scope.
    for (ExecutionContext& context : t_stack) context.after_commit = true;
  }
}

void record_stage_for(ExecutionContext context, Stage stage) {
  const double backend_ms = now_ms();
  record_execution_event(std::move(context), stage, backend_ms);
}

void record_engine_selected(TimingEngineKind kind, std::optional<std::string_view> format,
                            std::optional<std::string_view> version) {
  if (!has_current_execution()) return;
  EngineMetadata engine;
  engine.kind = kind;
  if (format) {
    if (auto label = check_format_label(*format)) {
      // The checker answers in lower case already; folding again keeps a lax checker harmless.
      for (char& c : *label) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      engine.format = std::move(*label);
    }
  }
  if (version && is_recordable_version(*version)) engine.version = std::string(*version);
  record_stage_with_metadata(Stage::kEngineSelected, std::move(engine));
}

void record_stage_with_metadata(Stage stage, EventMetadata metadata) {
  // The lock-free hint is checked before the event is built, so with timing off no clock is read.
  if (!has_current_execution() || !timing_switched_on_hint()) return;
  const ExecutionContext& context = t_stack.back();
  TimingEvent event;
  event.operation_id = context.operation->operation_id;
  event.execution_id = context.execution_id;
  event.parent_execution_id = context.parent_execution_id;
  event.purpose = context.purpose;
  event.stage = stage;
  event.backend_ms = now_ms();
  event.metadata = std::move(metadata);
  const uint64_t cost = event_cost(event);

  ObserverLock lock;
  if (lock.broken()) return;
  append_timing_event(lock.state(), std::move(event), cost);
}

void note_operation_effect(uint8_t level) {
  if (!has_current_execution() || level > kMaxOperationEffect) return;
  OperationState& operation = *t_stack.back().operation;
  platform::BreakableMutex::Guard lock(operation.mutex);
  if (lock.broken()) return;
  ProgressRecord& progress = operation.progress;
  if (progress.terminal) return;
  // Keeps the maximum: after effect 1, a later 0 is ignored and a 2 replaces it.
  if (!progress.effect || *progress.effect <= level) progress.effect = level;
}

bool observation_active() { return has_current_execution() && timing_enabled(); }

}  // namespace orvanta::observe
