// The attempt of a task: its states and the moves between them.
//
// An attempt starts `created` and is moved by the runners; `succeeded`, `failed` and `cancelled`
// are final. `cancelled` is not reached through the transition table: only the cancelled path of
// the runners sets it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta {

enum class AttemptState : uint8_t {
  kCreated = 0,
  kAdmitted = 1,
  kPrepared = 2,
  kApproved = 3,
  kExecuting = 4,
  kExecuted = 5,
  kVerified = 6,
  kSucceeded = 7,
  kFailed = 8,
  kCancelled = 9,
};
inline constexpr size_t kAttemptStateCount = 10;

// "created", "admitted", ..., "cancelled".
std::string_view attempt_state_text(AttemptState state);

// True for succeeded, failed and cancelled.
bool attempt_state_is_final(AttemptState state);

// Whether the transition table allows the move from `from` to `to`.
bool attempt_move_allowed(AttemptState from, AttemptState to);

inline constexpr std::string_view kAttemptRecordVersion = "0.2";

struct AttemptRecord {
  std::string record_version{kAttemptRecordVersion};
  std::string attempt_id;
  uint32_t attempt = 1;
  // Whether a cancellation was requested for the task, as read from the task's cancel cell when
  // the record was last taken or changed.
  bool cancel_requested = false;
  AttemptState state = AttemptState::kCreated;

  friend bool operator==(const AttemptRecord&, const AttemptRecord&) = default;
};

}  // namespace orvanta
