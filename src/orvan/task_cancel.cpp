#include "orvan/task_cancel.h"

#include <utility>

#include "platform/internal_fault.h"

namespace orvanta {

std::string_view cancel_state_text(CancelState state) {
  switch (state) {
    case CancelState::kOpen: return "open";
    case CancelState::kCancelling: return "cancelling";
    case CancelState::kCancelRequested: return "cancel_requested";
    case CancelState::kCancelSettled: return "cancel_settled";
    case CancelState::kClosed: return "closed";
  }
  return "open";
}

bool cancel_state_is_requested(CancelState state) {
  return state == CancelState::kCancelling || state == CancelState::kCancelRequested ||
         state == CancelState::kCancelSettled;
}

CancelCell::CancelCell(std::shared_ptr<ChildScope> scope) : scope_(std::move(scope)) {
  if (!scope_) throw InternalFault("CancelCell without a child scope");
}

void request_cancel(CancelCell& cell) {
  {
    std::unique_lock lock(cell.mutex_);
    if (cell.state_ == CancelState::kClosed) return;
    if (cell.state_ != CancelState::kOpen) {
      lock.unlock();
      cancel_cell_outcome(cell);
      return;
    }
    cell.state_ = CancelState::kCancelling;
  }

  // The scope takes its own lock and may stop child processes: the cell's mutex is not held here.
  // Closing first means that a handler which becomes busy after the read of `busy` below can no
  // longer add children, and one that was busy before has its children cancelled.
  ChildScope& scope = *cell.scope_;
  scope.close();
  bool idle = true;
  if (cell.busy.load()) {
    scope.cancel_all();
    idle = scope.is_idle();
  }

  std::lock_guard lock(cell.mutex_);
  if (cell.state_ != CancelState::kClosed) {
    cell.state_ = idle ? CancelState::kCancelSettled : CancelState::kCancelRequested;
  }
  cell.condition_.notify_all();
}

CancelOutcome cancel_cell_outcome(CancelCell& cell) {
  std::unique_lock lock(cell.mutex_);
  if (cell.state_ == CancelState::kCancelling) {
    ++cell.waiters_;
    cell.condition_.wait(lock, [&] { return cell.state_ != CancelState::kCancelling; });
    --cell.waiters_;
  }
  switch (cell.state_) {
    case CancelState::kOpen: return CancelOutcome::kNotRequested;
    case CancelState::kCancelRequested: return CancelOutcome::kRequested;
    default: return CancelOutcome::kSettled;
  }
}

void cancel_cell_close(CancelCell& cell) {
  cell.scope_->finish();
  std::lock_guard lock(cell.mutex_);
  cell.state_ = CancelState::kClosed;
  cell.condition_.notify_all();
}

void cancel_cell_close_committed(CancelCell& cell) { cancel_cell_close(cell); }

void cancel_cell_close_moved(CancelCell& cell) { cancel_cell_close(cell); }

CancelState cancel_cell_state(const CancelCell& cell) {
  std::lock_guard lock(cell.mutex_);
  return cell.state_;
}

bool cancel_cell_mark_settled(CancelCell& cell) {
  std::lock_guard lock(cell.mutex_);
  if (cell.state_ != CancelState::kCancelRequested && cell.state_ != CancelState::kCancelSettled) {
    return false;
  }
  cell.state_ = CancelState::kCancelSettled;
  cell.condition_.notify_all();
  return true;
}

bool cancel_cell_set_busy(CancelCell& cell, bool busy) { return cell.busy.exchange(busy); }

size_t cancel_cell_waiters(const CancelCell& cell) {
  std::lock_guard lock(cell.mutex_);
  return cell.waiters_;
}

HandlerCallGuard::HandlerCallGuard(CancelCell& cell) : cell_(cell) {
  // Busy before the scope becomes current: a cancellation that reads busy as clear has already
  // closed the scope, so nothing the handler starts can escape it.
  cancel_cell_set_busy(cell_, true);
  child_scope_enter(cell_.scope());
}

HandlerCallGuard::~HandlerCallGuard() {
  cancel_cell_set_busy(cell_, false);
  child_scope_take_current(cell_.scope());
}

}  // namespace orvanta
