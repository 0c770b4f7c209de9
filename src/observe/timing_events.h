// The one path every recorded stage takes: it may move the operation's progress phase, becomes a
// TimingEvent with its validation scope, and joins the operation's run only if the run's byte
// budget allows.
//
// A run is charged 1024 bytes at creation and, per event, the length of the event's pretty JSON
// plus 128. It may hold events while the charge stays at most 1,048,576 bytes (the size that bounds
// a snapshot file). When a run is full, ordinary events are dropped and counted in `dropped`; the
// events that close a run (the terminal stages and the process-exit stage) make room by evicting
// the newest ordinary events.
#pragma once

#include <cstdint>

#include "observe/observer_state.h"
#include "observe/timing_documents.h"

namespace orvanta::observe {

inline constexpr uint64_t kRunBudgetLimit = 1'048'576;
inline constexpr uint64_t kInitialRunBudget = 1024;
inline constexpr uint64_t kEventCostSurcharge = 128;

// The stages that close a run and may evict others: process_exit_requested and the three terminal
// stages. A front-end stage is never protected.
bool is_protected_stage(const TimingStage& stage);

// Bytes an event charges to its run's budget: its pretty JSON length plus 128.
uint64_t event_cost(const TimingEvent& event);

// Adds the event to its operation's run under the budget rule (evicting when the stage is
// protected), or drops it. Call with the observer mutex held; `state` is the state it guards.
// Events are discarded uncounted when timing is off or no held run belongs to the operation.
void append_timing_event(ObserverState& state, TimingEvent event);
// The same with the event's cost measured beforehand, outside the lock.
void append_timing_event(ObserverState& state, TimingEvent event, uint64_t cost);

// Records a stage of the context's execution at `backend_ms`: applies the phase map under the
// operation's mutex, appends the event under the observer mutex (in that order), and hands a
// progress snapshot to the operation's hook after both are released. Nothing happens once the
// operation is terminal or when its mutex is broken.
void record_execution_event(ExecutionContext context, Stage stage, double backend_ms);

}  // namespace orvanta::observe
