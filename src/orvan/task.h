// Tasks and their attempts: submission, the attempt's moves, and the task's event history.
//
// Submission checks the request's shape and the registry, gives the task the id "task-{N}" with its
// one attempt "{task}:attempt-1" and a cancellation cell around a new child scope, and returns a
// TaskSnapshot. Every check comes before the first change of the runtime's state, so a refused
// request uses no task number. The runtime and its tasks belong to the thread that runs the
// request; only the cancellation cell is shared with other threads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvan/action_request.h"
#include "orvan/registry.h"
#include "orvan/runtime_error.h"
#include "orvan/task_attempt.h"
#include "orvan/task_cancel.h"
#include "orvan/task_scope.h"

namespace orvanta {

enum class TaskEventKind : uint8_t { kCreated = 0, kStateChanged = 1, kCancellationRequested = 2 };
// "created", "state_changed", "cancellation_requested".
std::string_view task_event_kind_text(TaskEventKind kind);

inline constexpr std::string_view kTaskEventRecordVersion = "0.1";
inline constexpr std::string_view kTaskSnapshotRecordVersion = "0.2";

struct TaskEvent {
  std::string record_version{kTaskEventRecordVersion};
  std::string task_id;
  std::string attempt_id;
  uint64_t sequence = 0;  // 1 for a task's first event
  uint32_t attempt = 1;
  TaskEventKind kind = TaskEventKind::kCreated;
  AttemptState state = AttemptState::kCreated;  // the attempt's state after the event

  friend bool operator==(const TaskEvent&, const TaskEvent&) = default;
};

// The task and attempt identity that submission and every move return and that the receipt
// builder reads.
struct TaskSnapshot {
  std::optional<uint64_t> plan_revision;
  std::string record_version{kTaskSnapshotRecordVersion};
  std::string task_id;
  std::string request_id;
  std::string action;
  std::string action_version;  // the registered definition's version at submission
  AttemptRecord attempt;
  std::optional<std::string> plan_id;

  friend bool operator==(const TaskSnapshot&, const TaskSnapshot&) = default;
};

struct TaskRecord {
  TaskSnapshot snapshot;
  // Number of the next event; absent once the largest 64-bit value has been used.
  std::optional<uint64_t> next_event_sequence;
  ActionRequest request;  // as prepared at submission
  std::vector<TaskEvent> events;
  std::shared_ptr<CancelCell> cancel_cell;
  bool cancel_event_recorded = false;  // the cancellation_requested event is written at most once
};

// What the front end registers for the console control handler.
struct TaskHandle {
  std::string task_id;
  std::string attempt_id;
  std::shared_ptr<CancelCell> cancel_cell;
};

// The task-keeping part of the action runtime. The runtime that runs attempts extends it with its
// handlers, receipts and sink; every operation here takes it exclusively.
struct TaskRuntime {
  TaskRuntime(ActionRegistry registry, std::shared_ptr<ChildScopeFactory> child_scope_factory);

  // 1 at construction; absent once the largest 64-bit value has been used.
  std::optional<uint64_t> next_task_number = 1;
  ActionRegistry registry;
  std::map<std::string, TaskRecord, std::less<>> tasks;
  std::map<std::string, std::string, std::less<>> request_index;  // request id to task id
  std::shared_ptr<ChildScopeFactory> child_scope_factory;

  // Test hook: runs inside transition_attempt after the cancellation check, before the move.
  std::function<void(TaskRecord&)> after_transition_cancel_check;
};

// Prepares the request (invalid_contract with the rule number), refuses a plan id
// (plan_revision_required), then create_task without a plan revision.
std::expected<TaskSnapshot, RuntimeError> submit_request(TaskRuntime& runtime,
                                                         ActionRequest request);

// Creates the task of a prepared request: unknown_action, duplicate_request_id, task_id_exhausted
// and task_id_collision are checked before anything changes; then the scope comes from the
// factory and the task is stored.
std::expected<TaskSnapshot, RuntimeError> create_task(TaskRuntime& runtime, ActionRequest prepared,
                                                      std::optional<uint64_t> plan_revision);

// The task with this id whose current attempt has this id: task_not_found or stale_attempt.
std::expected<TaskRecord*, RuntimeError> find_task(TaskRuntime& runtime, std::string_view task_id,
                                                   std::string_view attempt_id);
std::expected<const TaskRecord*, RuntimeError> find_task(const TaskRuntime& runtime,
                                                         std::string_view task_id,
                                                         std::string_view attempt_id);

// The ids and a new shared reference to the task's cell.
std::expected<TaskHandle, RuntimeError> runtime_task_view(const TaskRuntime& runtime,
                                                          std::string_view task_id,
                                                          std::string_view attempt_id);

// Copies; the attempt's cancel_requested is read afresh from the cell.
TaskSnapshot task_snapshot(const TaskRecord& task);
AttemptRecord attempt_snapshot(const TaskRecord& task);

// Moves the attempt: task_not_found, stale_attempt, cancellation_pending (the cell's state is read
// once, and that one reading also gives the snapshot's cancel_requested), invalid_transition,
// event_sequence_exhausted. A refused move changes nothing.
std::expected<TaskSnapshot, RuntimeError> transition_attempt(TaskRuntime& runtime,
                                                             std::string_view task_id,
                                                             std::string_view attempt_id,
                                                             AttemptState target);

// Building blocks of moves and of the cancelled path. `sequence` is the task's next event
// sequence, which the caller has checked is present; both advance it (absent after the largest
// value). set_attempt_state refreshes cancel_requested from the cell and appends a state_changed
// event; record_cancel_requested appends the cancellation_requested event and marks it written.
void set_attempt_state(TaskRecord& task, AttemptState state, uint64_t sequence);
void record_cancel_requested(TaskRecord& task, uint64_t sequence);
TaskEvent new_task_event(std::string_view task_id, const AttemptRecord& attempt, uint64_t sequence,
                         TaskEventKind kind);
// Whether cancellation is requested in the task's cell (read under its mutex).
bool is_cancel_requested(const TaskRecord& task);

}  // namespace orvanta
