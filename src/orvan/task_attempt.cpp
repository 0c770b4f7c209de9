/*
 * Names each attempt state, tells the three final ones apart and holds the transition table that a
 * move is checked against. The table is a forward chain in which every non-final state past
 * created may also fall to failed, and no row leads to cancelled.
 */
#include "orvan/task_attempt.h"

namespace orvanta {

std::string_view attempt_state_text(AttemptState state) {
  switch (state) {
    case AttemptState::kCreated: return "created";
    case AttemptState::kAdmitted: return "admitted";
    case AttemptState::kPrepared: return "prepared";
    case AttemptState::kApproved: return "approved";
    case AttemptState::kExecuting: return "executing";
    case AttemptState::kExecuted: return "executed";
    case AttemptState::kVerified: return "verified";
    case AttemptState::kSucceeded: return "succeeded";
    case AttemptState::kFailed: return "failed";
    case AttemptState::kCancelled: return "cancelled";
  }
  // Reached only for a value outside the enumerators, which then reads as created.
  return "created";
}

bool attempt_state_is_final(AttemptState state) {
  return state == AttemptState::kSucceeded || state == AttemptState::kFailed ||
         state == AttemptState::kCancelled;
}

bool attempt_move_allowed(AttemptState from, AttemptState to) {
  using S = AttemptState;
  switch (from) {
    case S::kCreated: return to == S::kAdmitted;
    case S::kAdmitted: return to == S::kPrepared || to == S::kFailed;
    // Approval is optional: a prepared attempt may go straight to executing.
    case S::kPrepared: return to == S::kApproved || to == S::kExecuting || to == S::kFailed;
    case S::kApproved: return to == S::kExecuting || to == S::kFailed;
    case S::kExecuting: return to == S::kExecuted || to == S::kFailed;
    case S::kExecuted: return to == S::kVerified || to == S::kFailed;
    case S::kVerified: return to == S::kSucceeded || to == S::kFailed;
    case S::kSucceeded:
    case S::kFailed:
    case S::kCancelled: return false;
  }
  return false;
}

}  // namespace orvanta
