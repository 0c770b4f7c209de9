/*
 * Turns each recorded stage into a possible progress-phase change and a timing event, and keeps
 * each operation's run within its byte budget. record_execution_event builds the event and
 * measures its cost before locking, applies the phase map under the operation mutex, and, nested
 * inside that, hands the event to append_timing_event under the observer lock. The append finds
 * the operation's run, then stores the event, evicts newer ordinary events to make room for a
 * closing one, or counts a drop. The progress hook runs only after both locks are released.
 */
#include "observe/timing_events.h"

#include <limits>
#include <optional>
#include <utility>

#include "core/saturating_add.h"
#include "platform/clock.h"

namespace orvanta::observe {
namespace {

// The ceiling at which the dropped counter stops rising instead of wrapping to zero.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();


void count_dropped(TimingRun& run) {
  if (run.dropped != kU64Max) ++run.dropped;
}

// Linear scan of the held runs; the first run with a matching id wins, and nullptr means the
// operation has none.
TimingRun* find_run(ObserverState& state, const std::string& operation_id) {
  for (TimingRun& run : state.runs) {
    if (run.operation_id == operation_id) return &run;
  }
  return nullptr;
}

// Removes the newest event that does not close the run. False when every event closes it.
bool evict_newest_ordinary(TimingRun& run) {
  // Walks from the back, decrementing before each access because end() is not an element. The
  // freed cost is clamped so the budget never goes below zero, and each eviction counts as one
  // drop.
  for (auto it = run.events.end(); it != run.events.begin();) {
    --it;
    if (is_protected_stage(it->stage)) continue;
    const uint64_t cost = event_cost(*it);
    run.budget = run.budget > cost ? run.budget - cost : 0;
    run.events.erase(it);
    count_dropped(run);
    return true;
  }
  return false;
}

// The phase a stage moves the operation to, if any.
std::optional<ProgressPhase> phase_for_stage(Stage stage, const ExecutionContext& context,
                                             ProgressPhase current) {
  // Engine and commit stages inside a validation leave the phase alone; engine_started moves to
  // running only from preparing or running, so it never moves a committing or validating
  // operation.
  switch (stage) {
    case Stage::kRequestReceived: return ProgressPhase::kPreparing;
    case Stage::kSpanStarted:
      if (context.purpose == ExecutionPurpose::kBatchItem) return ProgressPhase::kRunning;
      return std::nullopt;
    case Stage::kEngineStarted:
      if (!context.in_validation &&
          (current == ProgressPhase::kPreparing || current == ProgressPhase::kRunning)) {
        return ProgressPhase::kRunning;
      }
      return std::nullopt;
    case Stage::kEngineDataDone:
      if (!context.in_validation) return ProgressPhase::kFinishing;
      return std::nullopt;
    case Stage::kCommitStarted:
      if (!context.in_validation) return ProgressPhase::kCommitting;
      return std::nullopt;
    case Stage::kCommitDone:
      if (!context.in_validation) return ProgressPhase::kFinishing;
      return std::nullopt;
    case Stage::kValidationStarted: return ProgressPhase::kValidating;
    case Stage::kRequiredValidationDone: return ProgressPhase::kFinishing;
    case Stage::kTerminalSucceeded: return ProgressPhase::kSucceeded;
    case Stage::kTerminalFailed: return ProgressPhase::kFailed;
    case Stage::kTerminalCancelled: return ProgressPhase::kCancelled;
    default: return std::nullopt;
  }
}

bool is_terminal_stage(Stage stage) {
  return stage == Stage::kTerminalSucceeded || stage == Stage::kTerminalFailed ||
         stage == Stage::kTerminalCancelled;
}

// Only validation_started and validation_done carry a scope; an explicit scope in the context
// wins, otherwise after_commit picks post-commit over pre-commit.
std::optional<ValidationScope> event_scope(Stage stage, const ExecutionContext& context) {
  if (stage != Stage::kValidationStarted && stage != Stage::kValidationDone) return std::nullopt;
  if (context.scope) return context.scope;
  return context.after_commit ? ValidationScope::kPostCommit : ValidationScope::kPreCommit;
}

}  // namespace

bool is_protected_stage(const TimingStage& stage) {
  const Stage* own = std::get_if<Stage>(&stage);
  if (own == nullptr) return false;
  return *own == Stage::kProcessExitRequested || is_terminal_stage(*own);
}

// Saturating so that no length can wrap the sum; a pretty text of 372 bytes costs 500.
uint64_t event_cost(const TimingEvent& event) {
  return saturating_add(event_budget_json(event).size(), kEventCostSurcharge);
}

void append_timing_event(ObserverState& state, TimingEvent event) {
  // Checks persistence and the run first, so no JSON is built for an event that would be
  // discarded.
  if (!state.persist || find_run(state, event.operation_id) == nullptr) return;
  const uint64_t cost = event_cost(event);
  append_timing_event(state, std::move(event), cost);
}

void append_timing_event(ObserverState& state, TimingEvent event, uint64_t cost) {
  if (!state.persist) return;
  TimingRun* run = find_run(state, event.operation_id);
  if (run == nullptr) return;

  // Example: a budget of 1,048,500 plus a cost of 300 exceeds 1,048,576, so the newest ordinary
  // events are evicted until the sum fits; the loop also stops once no ordinary event is left.
  if (is_protected_stage(event.stage)) {
    while (saturating_add(run->budget, cost) > kRunBudgetLimit && !run->events.empty()) {
      if (!evict_newest_ordinary(*run)) break;
    }
  }
  // A sum equal to the limit still fits, and the addition below cannot overflow because the sum
  // was just checked.
  if (saturating_add(run->budget, cost) <= kRunBudgetLimit) {
    run->budget += cost;
    run->events.push_back(std::move(event));
    run->updated_at_unix_ms = platform::unix_time_ms();
  } else {
    count_dropped(*run);
  }
}

void record_execution_event(ExecutionContext context, Stage stage, double backend_ms) {
  const std::shared_ptr<OperationState> operation = std::move(context.operation);
  if (!operation) return;

  // Built before any lock is taken, so that the critical sections below only move data. While
  // timing is off no run can take the event, and it is not built at all.
  std::optional<TimingEvent> event;
  uint64_t cost = 0;
  if (timing_switched_on_hint()) {
    event.emplace();
    event->operation_id = operation->operation_id;
    event->execution_id = std::move(context.execution_id);
    event->parent_execution_id = std::move(context.parent_execution_id);
    event->purpose = context.purpose;
    event->stage = stage;
    event->backend_ms = backend_ms;
    event->validation_scope = event_scope(stage, context);
    cost = event_cost(*event);
  }

  std::optional<ProgressSnapshot> snapshot;
  {
    // Lock order is the operation mutex, then the observer lock; a broken operation mutex loses
    // both the phase change and the event.
    platform::BreakableMutex::Guard operation_lock(operation->mutex);
    if (operation_lock.broken()) return;
    ProgressRecord& progress = operation->progress;
    if (progress.terminal) return;

    if (auto phase = phase_for_stage(stage, context, progress.phase)) {
      progress.phase = *phase;
      // Set under the lock, so every later call returns at the terminal check, its timing event
      // included.
      if (is_terminal_stage(stage)) progress.terminal = true;
      snapshot = progress_snapshot(*operation, progress);
    }

    if (event) {
      ObserverLock observer_lock;
      // A broken observer lock loses only the event; the phase change already made stays.
      if (!observer_lock.broken()) {
        append_timing_event(observer_lock.state(), std::move(*event), cost);
      }
    }
  }

  // Called outside both locks, so the hook never runs while either is held.
  if (snapshot) notify_progress_hook(*operation, std::move(*snapshot));
}

}  // namespace orvanta::observe
