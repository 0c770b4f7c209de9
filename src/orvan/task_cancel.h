// The cancellation cell of a task.
//
// The one object of a task that another thread touches: the console control handler's thread calls
// request_cancel while the request's thread runs the attempt. The cell's mutex guards its state
// only; it is never held while the cell calls into the child scope (lock order: current-task slot,
// cell, child scope, reservation registry). `busy` is true while a runner is inside a call of the
// task's action handler; only then does a cancellation stop the scope's children.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "orvan/task_scope.h"

namespace orvanta {

enum class CancelState : uint8_t {
  kOpen = 0,             // nothing requested, work not closed
  kCancelling = 1,       // request_cancel is running the scope operations
  kCancelRequested = 2,  // requested; children of the task may still run
  kCancelSettled = 3,    // requested, and no child is running
  kClosed = 4,           // past the point of no return; cancellation has no effect
};
// "open", "cancelling", "cancel_requested", "cancel_settled", "closed".
std::string_view cancel_state_text(CancelState state);
// Cancellation counts as requested in cancelling, cancel_requested and cancel_settled.
bool cancel_state_is_requested(CancelState state);

enum class CancelOutcome : uint8_t { kNotRequested = 0, kRequested = 1, kSettled = 2 };

class CancelCell {
 public:
  // The cell takes a shared reference to the task's scope; it starts open and not busy.
  explicit CancelCell(std::shared_ptr<ChildScope> scope);
  CancelCell(const CancelCell&) = delete;
  CancelCell& operator=(const CancelCell&) = delete;

  ChildScope& scope() const { return *scope_; }

  // Written by the runners with sequentially consistent exchanges, outside the mutex.
  std::atomic<bool> busy{false};

 private:
  friend void request_cancel(CancelCell& cell);
  friend CancelOutcome cancel_cell_outcome(CancelCell& cell);
  friend void cancel_cell_close(CancelCell& cell);
  friend CancelState cancel_cell_state(const CancelCell& cell);
  friend bool cancel_cell_mark_settled(CancelCell& cell);
  friend size_t cancel_cell_waiters(const CancelCell& cell);

  std::shared_ptr<ChildScope> scope_;
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  CancelState state_ = CancelState::kOpen;
  size_t waiters_ = 0;  // threads waiting in cancel_cell_outcome
};

// Requests the task's cancellation. On an open cell: closes the scope, cancels its children when
// the handler is busy, and settles the state as requested or settled. While another request is
// running it waits for that one's result; on a cell past open it does nothing more.
void request_cancel(CancelCell& cell);

// The cell's outcome, waiting while a request_cancel is in the middle of its scope calls:
// not_requested for open, requested for cancel_requested, settled for cancel_settled and closed.
CancelOutcome cancel_cell_outcome(CancelCell& cell);

// Finishes the scope (its children are no longer cancelled), then closes the cell whatever its
// state and wakes all waiters. The extract and compress workflows call the first right before
// they commit, the quarantine workflow the second after its move; both behave alike, and the
// mutation runner uses cancel_cell_close when a failed execution left changes behind.
void cancel_cell_close(CancelCell& cell);
void cancel_cell_close_committed(CancelCell& cell);
void cancel_cell_close_moved(CancelCell& cell);

// The state, read once under the mutex.
CancelState cancel_cell_state(const CancelCell& cell);

// Sets cancel_settled when the state is cancel_requested or cancel_settled and wakes all waiters;
// returns whether it did. The cancelled path uses it once the scope has become idle.
bool cancel_cell_mark_settled(CancelCell& cell);

// Sets `busy` (sequentially consistent exchange) and returns its previous value.
bool cancel_cell_set_busy(CancelCell& cell, bool busy);

// How many threads wait in cancel_cell_outcome right now (for tests of the waiting).
size_t cancel_cell_waiters(const CancelCell& cell);

// One call of a task's action handler: marks the cell busy, then makes the task's scope the
// thread's current scope; on destruction clears busy, then empties the current-scope slot.
class HandlerCallGuard {
 public:
  explicit HandlerCallGuard(CancelCell& cell);
  ~HandlerCallGuard();
  HandlerCallGuard(const HandlerCallGuard&) = delete;
  HandlerCallGuard& operator=(const HandlerCallGuard&) = delete;

 private:
  CancelCell& cell_;
};

}  // namespace orvanta
