/*
 * Holds the cancel bridge's shared state behind one mutex. The window's thread opens and closes
 * confirmations with begin_confirm and end_confirm, while the script's calls feed phase words
 * through apply_phase and ask to commit through begin_commit. Callers allowed to wait block on the
 * condition variable until no confirmation is open; end_confirm and close wake them. read hands
 * out a copy of the snapshot, so a decision taken on it may already be stale. The free functions
 * map phase words in and result words out.
 */
#include "bridge_machine.h"

#include <array>
#include <utility>

namespace orvan_cancel {

bool is_active(BridgeState state) {
  // Relies on the enum's numeric order: Running, Confirming, CancelRequested, Committing and
  // RollingBack (0 to 4) count as active; Cancelled and every later state do not.
  return static_cast<int>(state) <= static_cast<int>(BridgeState::RollingBack);
}

std::optional<Phase> parse_phase(TextView word) {
  static constexpr std::array<std::pair<TextView, Phase>, 6> kWords{{
      {kPhaseWaiting, Phase::Waiting},
      {kPhaseCopying, Phase::Copying},
      {kPhaseRollingBack, Phase::RollingBack},
      {kPhaseCancelled, Phase::Cancelled},
      {kPhaseFailed, Phase::Failed},
      {kPhaseCompleted, Phase::Completed},
  }};
  for (const auto& [text, phase] : kWords) {
    if (text == word) return phase;
  }
  return std::nullopt;
}

TextView poll_word(BridgeState state) {
  switch (state) {
    case BridgeState::Running:
    case BridgeState::Confirming:
    case BridgeState::Committing:
      // An open confirmation answers continue, so the script goes on until the user has decided.
      return kResultContinue;
    case BridgeState::CancelRequested:
    case BridgeState::Cancelled:
      return kResultCancel;
    default:
      // RollingBack, Failed, Completed and Closed all answer error.
      return kResultError;
  }
}

BridgeSnapshot BridgeMachine::read() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

bool BridgeMachine::begin_confirm() {
  std::lock_guard lock(mutex_);
  if (snapshot_.state != BridgeState::Running) return false;
  snapshot_.state = BridgeState::Confirming;
  return true;
}

void BridgeMachine::end_confirm(int dialog_result) {
  {
    std::lock_guard lock(mutex_);
    if (snapshot_.state == BridgeState::Confirming) {
      const bool cancel = dialog_result == kDialogCancelInstall;
      snapshot_.cancel_confirmed = cancel;
      snapshot_.state = cancel ? BridgeState::CancelRequested : BridgeState::Running;
    }
  }
  // Notified after the lock is released, and even when the state had already left Confirming; each
  // waiter re-checks its own predicate.
  changed_.notify_all();
}

void BridgeMachine::wait_while_confirming(std::unique_lock<std::mutex>& lock) {
  // The predicate form survives spurious wakeups, and close also ends the wait because Closed is
  // not Confirming.
  changed_.wait(lock, [this] { return snapshot_.state != BridgeState::Confirming; });
}

bool BridgeMachine::apply_phase(Phase phase, bool may_wait) {
  std::unique_lock lock(mutex_);
  if (may_wait) wait_while_confirming(lock);
  BridgeState& state = snapshot_.state;
  const bool running_or_requested =
      state == BridgeState::Running || state == BridgeState::CancelRequested;
  switch (phase) {
    case Phase::Waiting:
    case Phase::Copying:
      if (!running_or_requested) return false;
      // Waiting and Copying only toggle the waiting flag, which makes begin_commit refuse; the
      // state itself does not change.
      snapshot_.waiting = phase == Phase::Waiting;
      return true;
    case Phase::RollingBack:
      if (!running_or_requested) return false;
      state = BridgeState::RollingBack;
      return true;
    case Phase::Cancelled:
      // A rollback ends as Cancelled only when the user confirmed the cancel in the dialog.
      if (state != BridgeState::RollingBack || !snapshot_.cancel_confirmed) return false;
      state = BridgeState::Cancelled;
      return true;
    case Phase::Failed:
      if (state == BridgeState::Cancelled || state == BridgeState::Completed ||
          state == BridgeState::Closed) {
        return false;
      }
      state = BridgeState::Failed;
      return true;
    case Phase::Completed:
      if (state != BridgeState::Committing) return false;
      state = BridgeState::Completed;
      return true;
  }
  // Reached only for a value outside the six named phases.
  return false;
}

TextView BridgeMachine::begin_commit(bool may_wait) {
  std::unique_lock lock(mutex_);
  if (may_wait) wait_while_confirming(lock);
  switch (snapshot_.state) {
    case BridgeState::Running:
      // A script whose last phase word was waiting may not commit.
      if (snapshot_.waiting) return kResultError;
      snapshot_.state = BridgeState::Committing;
      return kResultCommit;
    case BridgeState::CancelRequested:
    case BridgeState::Cancelled:
      return kResultCancel;
    default:
      return kResultError;
  }
}

void BridgeMachine::close() {
  {
    std::lock_guard lock(mutex_);
    snapshot_.state = BridgeState::Closed;
  }
  changed_.notify_all();
}

}  // namespace orvan_cancel
