/*
 * Keeps tasks in a TaskRuntime, with a map from task id to record, a map from request id to task
 * id, and a task-number counter. It moves each task's single attempt through its states and
 * appends numbered events to the task's history. create_task runs every refusal check before it
 * changes anything. The attempt moves read the shared cancellation cell, which other threads may
 * set. Both counters use after(), so they stop at the largest 64-bit value rather than wrapping to
 * 0.
 */
#include "orvan/task.h"

#include <limits>
#include <utility>

#include "platform/internal_fault.h"

namespace orvanta {
namespace {

constexpr uint64_t kLastNumber = std::numeric_limits<uint64_t>::max();

// after(5) is 6, and after(max) is nullopt, so a used-up counter becomes absent instead of
// wrapping to 0 and reusing numbers.
std::optional<uint64_t> after(uint64_t number) {
  if (number == kLastNumber) return std::nullopt;
  return number + 1;
}

// The event copies the attempt as it stands at this moment, so callers must change the state
// first. The next sequence comes from the sequence passed in, not from the stored counter.
void append_event(TaskRecord& task, uint64_t sequence, TaskEventKind kind) {
  task.events.push_back(new_task_event(task.snapshot.task_id, task.snapshot.attempt, sequence, kind));
  task.next_event_sequence = after(sequence);
}

// The move itself, with the cell's state as the caller read it.
void apply_attempt_state(TaskRecord& task, AttemptState state, uint64_t sequence,
                         bool cancel_requested) {
  // These fields are set before the event is appended so that the event records the state after
  // the move.
  task.snapshot.attempt.cancel_requested = cancel_requested;
  task.snapshot.attempt.state = state;
  append_event(task, sequence, TaskEventKind::kStateChanged);
}

}  // namespace

std::string_view task_event_kind_text(TaskEventKind kind) {
  switch (kind) {
    case TaskEventKind::kCreated: return "created";
    case TaskEventKind::kStateChanged: return "state_changed";
    case TaskEventKind::kCancellationRequested: return "cancellation_requested";
  }
  // Reached only for a value outside the three named kinds.
  return "created";
}

TaskRuntime::TaskRuntime(ActionRegistry registry_in,
                         std::shared_ptr<ChildScopeFactory> child_scope_factory_in)
    : registry(std::move(registry_in)), child_scope_factory(std::move(child_scope_factory_in)) {
  // create_task dereferences the factory for every task, so a missing factory is refused here,
  // once, at construction.
  if (!child_scope_factory) throw InternalFault("TaskRuntime without a child-scope factory");
}

std::expected<TaskSnapshot, RuntimeError> submit_request(TaskRuntime& runtime,
                                                         ActionRequest request) {
  auto prepared = prepare_action_request(request);
  if (!prepared) {
    // The preparation error's numeric value becomes the rule number that RuntimeError::rule()
    // later returns.
    return std::unexpected(RuntimeError::invalid_contract(static_cast<uint8_t>(prepared.error())));
  }
  // A request that carries a plan id is refused here. Only requests without one go on, and they
  // get no plan revision.
  if (prepared->plan_id) {
    return std::unexpected(RuntimeError::of(RuntimeErrorKind::kPlanRevisionRequired));
  }
  return create_task(runtime, std::move(*prepared), std::nullopt);
}

std::expected<TaskSnapshot, RuntimeError> create_task(TaskRuntime& runtime, ActionRequest prepared,
                                                      std::optional<uint64_t> plan_revision) {
  const ActionDefinition* definition = lookup_action(runtime.registry, prepared.action);
  if (!definition) return std::unexpected(RuntimeError::of(RuntimeErrorKind::kUnknownAction));
  // A request id already held by any stored task is refused before a task number is spent.
  if (runtime.request_index.contains(prepared.request_id)) {
    return std::unexpected(RuntimeError::of(RuntimeErrorKind::kDuplicateRequestId));
  }
  // Absent only after the largest 64-bit number has been handed out.
  if (!runtime.next_task_number) {
    return std::unexpected(RuntimeError::of(RuntimeErrorKind::kTaskIdExhausted));
  }
  const uint64_t number = *runtime.next_task_number;
  std::string task_id = "task-" + std::to_string(number);
  if (runtime.tasks.contains(task_id)) {
    return std::unexpected(RuntimeError::of(RuntimeErrorKind::kTaskIdCollision));
  }

  // Every check has passed: from here on the runtime changes.
  auto cell = std::make_shared<CancelCell>(runtime.child_scope_factory->child_scope_new());

  TaskRecord task;
  task.snapshot.plan_revision = plan_revision;
  task.snapshot.task_id = task_id;
  task.snapshot.request_id = prepared.request_id;
  task.snapshot.action = prepared.action;
  task.snapshot.action_version = definition->version;
  task.snapshot.plan_id = prepared.plan_id;
  // For number 7 this gives "task-7:attempt-1", the id that find_task compares on every later
  // call.
  task.snapshot.attempt.attempt_id = task_id + ":attempt-1";
  task.snapshot.attempt.attempt = 1;
  task.snapshot.attempt.cancel_requested = false;
  task.snapshot.attempt.state = AttemptState::kCreated;
  task.request = std::move(prepared);
  task.cancel_cell = std::move(cell);
  // A task's first event is sequence 1, which leaves next_event_sequence at 2.
  append_event(task, 1, TaskEventKind::kCreated);

  // The snapshot and the request id are copied out before the record is moved into the map, after
  // which `task` is empty.
  TaskSnapshot snapshot = task_snapshot(task);
  std::string request_id = task.snapshot.request_id;
  runtime.tasks.emplace(task_id, std::move(task));
  runtime.request_index.emplace(std::move(request_id), task_id);
  // The counter advances only once the task is stored, so the first task is "task-1" and leaves
  // the counter at 2.
  runtime.next_task_number = after(number);
  return snapshot;
}

std::expected<TaskRecord*, RuntimeError> find_task(TaskRuntime& runtime, std::string_view task_id,
                                                   std::string_view attempt_id) {
  // The lookup is shared with the const overload. The pointer may be used to modify the record
  // because the runtime passed in is non-const.
  auto found = find_task(std::as_const(runtime), task_id, attempt_id);
  if (!found) return std::unexpected(found.error());
  return const_cast<TaskRecord*>(*found);
}

std::expected<const TaskRecord*, RuntimeError> find_task(const TaskRuntime& runtime,
                                                         std::string_view task_id,
                                                         std::string_view attempt_id) {
  auto it = runtime.tasks.find(task_id);
  if (it == runtime.tasks.end()) {
    return std::unexpected(RuntimeError::of(RuntimeErrorKind::kTaskNotFound));
  }
  // A current task with a different attempt id means the caller holds an older attempt's id.
  if (it->second.snapshot.attempt.attempt_id != attempt_id) {
    return std::unexpected(RuntimeError::of(RuntimeErrorKind::kStaleAttempt));
  }
  // The pointer points into the std::map, whose elements keep their addresses while other tasks
  // are inserted.
  return &it->second;
}

std::expected<TaskHandle, RuntimeError> runtime_task_view(const TaskRuntime& runtime,
                                                          std::string_view task_id,
                                                          std::string_view attempt_id) {
  auto task = find_task(runtime, task_id, attempt_id);
  if (!task) return std::unexpected(task.error());
  // Copies the shared_ptr, so the front end's handler keeps the cell alive on its own.
  return TaskHandle{(*task)->snapshot.task_id, (*task)->snapshot.attempt.attempt_id,
                    (*task)->cancel_cell};
}

TaskSnapshot task_snapshot(const TaskRecord& task) {
  TaskSnapshot snapshot = task.snapshot;
  // The stored flag is only what the last move recorded, so the answer is read afresh from the
  // cell.
  snapshot.attempt.cancel_requested = is_cancel_requested(task);
  return snapshot;
}

AttemptRecord attempt_snapshot(const TaskRecord& task) {
  AttemptRecord attempt = task.snapshot.attempt;
  attempt.cancel_requested = is_cancel_requested(task);
  return attempt;
}

std::expected<TaskSnapshot, RuntimeError> transition_attempt(TaskRuntime& runtime,
                                                             std::string_view task_id,
                                                             std::string_view attempt_id,
                                                             AttemptState target) {
  auto found = find_task(runtime, task_id, attempt_id);
  if (!found) return std::unexpected(found.error());
  TaskRecord& task = **found;

  // One reading of the cell decides both whether the move may happen and the cancel_requested the
  // new snapshot carries. A cancellation that lands after this reading is too late for this move;
  // the next move sees it. Reading twice could produce a final state marked as cancel-requested,
  // which no receipt can be built from.
  const CancelState observed = cancel_cell_state(*task.cancel_cell);
  if (cancel_state_is_requested(observed)) {
    return std::unexpected(RuntimeError::of(RuntimeErrorKind::kCancellationPending));
  }
  // A cancellation that lands during this hook does not stop the move, since `observed` is already
  // fixed.
  if (runtime.after_transition_cancel_check) runtime.after_transition_cancel_check(task);

  const AttemptState current = task.snapshot.attempt.state;
  if (!attempt_move_allowed(current, target)) {
    return std::unexpected(RuntimeError::invalid_transition(current, target));
  }
  // Checked last among the refusals, so no refused move consumes a sequence number.
  if (!task.next_event_sequence) {
    return std::unexpected(RuntimeError::of(RuntimeErrorKind::kEventSequenceExhausted));
  }
  // After the early return above, this argument is always false here.
  apply_attempt_state(task, target, *task.next_event_sequence, cancel_state_is_requested(observed));
  return task.snapshot;
}

// Performs no checks. Unlike transition_attempt, it reads the cell again through
// is_cancel_requested.
void set_attempt_state(TaskRecord& task, AttemptState state, uint64_t sequence) {
  apply_attempt_state(task, state, sequence, is_cancel_requested(task));
}

// Sets the flag but never consults it, so keeping the event to a single occurrence is up to the
// caller.
void record_cancel_requested(TaskRecord& task, uint64_t sequence) {
  append_event(task, sequence, TaskEventKind::kCancellationRequested);
  task.cancel_event_recorded = true;
}

TaskEvent new_task_event(std::string_view task_id, const AttemptRecord& attempt, uint64_t sequence,
                         TaskEventKind kind) {
  TaskEvent event;
  event.task_id = std::string(task_id);
  event.attempt_id = attempt.attempt_id;
  event.sequence = sequence;
  event.attempt = attempt.attempt;
  event.kind = kind;
  event.state = attempt.state;
  return event;
}

// Dereferences the cell without a check; every record made by create_task has one.
bool is_cancel_requested(const TaskRecord& task) {
  return cancel_state_is_requested(cancel_cell_state(*task.cancel_cell));
}

}  // namespace orvanta
