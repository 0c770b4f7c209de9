// The state machine between the installer window, where the user may ask to cancel at any
// moment, and the installer's script, which reports its phases and collects the decision.
// Thread-safe: one mutex guards the state and both flags; callers that may wait do so on a
// condition variable that is signalled whenever a confirmation ends and when the bridge closes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "words.h"

namespace orvan_cancel {

enum class BridgeState {
  Running = 0,
  Confirming = 1,
  CancelRequested = 2,
  Committing = 3,
  RollingBack = 4,
  Cancelled = 5,
  Failed = 6,
  Completed = 7,
  Closed = 8,
};

// Running to RollingBack: the bridge guards the window's Cancel button and close box.
bool is_active(BridgeState state);

enum class Phase { Waiting, Copying, RollingBack, Cancelled, Failed, Completed };

// The six phase words, compared exactly.
std::optional<Phase> parse_phase(TextView word);

// What Poll answers in a state.
TextView poll_word(BridgeState state);

struct BridgeSnapshot {
  BridgeState state = BridgeState::Running;
  bool waiting = false;
  bool cancel_confirmed = false;
};

class BridgeMachine {
 public:
  BridgeSnapshot read() const;

  // Running becomes Confirming; false (and no change) in any other state.
  bool begin_confirm();

  // Ends a confirmation with the dialog's result: only while still Confirming, result 6 gives
  // CancelRequested with cancel confirmed, anything else Running. Wakes every waiter.
  void end_confirm(int dialog_result);

  // Applies a phase word; true when the word is accepted in the current state. With `may_wait`
  // it first waits while a confirmation is open; without it (on the window's own thread, which
  // alone can end the confirmation) it decides on the state as it is.
  bool apply_phase(Phase phase, bool may_wait);

  // The script's request to commit: "commit" (Running without waiting, now Committing),
  // "cancel" or "error". Waits while Confirming only when `may_wait`.
  TextView begin_commit(bool may_wait);

  // Any state becomes Closed; wakes every waiter.
  void close();

 private:
  void wait_while_confirming(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  BridgeSnapshot snapshot_;
};

}  // namespace orvan_cancel
