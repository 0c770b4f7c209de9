/*
 * Tests the task runtime's bookkeeping. Submission validates the request, then creates a task
 * numbered from next_task_number, its first attempt, a created event, a request-index entry and a
 * cancel cell around a fresh scope from the factory; any refusal leaves all of these untouched.
 * Moves go through transition_attempt, which finds the task, rejects stale attempts, refuses moves
 * while cancellation is requested, checks the transition table and then the event sequence before
 * appending a state-changed event. Task numbers and event sequences both stop after the largest
 * uint64 value.
 */
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "fake_child_scope.h"
#include "orvan/task.h"

namespace orvanta {
namespace {

using S = AttemptState;
using E = RuntimeErrorKind;

// Defaults to "archive.list", which the builtin registry accepts.
ActionRequest request(std::string id, std::string action = "archive.list") {
  ActionRequest r;
  r.request_id = std::move(id);
  r.action = std::move(action);
  return r;
}

class TaskTest : public ::testing::Test {
 protected:
  // Declared before runtime, which is built from it.
  std::shared_ptr<testing::FakeScopeFactory> factory = std::make_shared<testing::FakeScopeFactory>();
  TaskRuntime runtime{builtin_action_registry(), factory};

  TaskSnapshot submit(std::string id, std::string action = "archive.list") {
    auto snapshot = submit_request(runtime, request(std::move(id), std::move(action)));
    EXPECT_TRUE(snapshot);
    return *snapshot;
  }
  TaskRecord& task(const std::string& id) { return runtime.tasks.at(id); }
};

// Ids follow "task-N" and "task-N:attempt-1". The created event takes sequence 1, leaving 2 as the
// next, and the new scope receives no calls on submission.
TEST_F(TaskTest, SubmissionCreatesTaskAttemptAndCell) {
  ActionRequest r = request("cli-1");
  r.locale = RequestLocale{std::nullopt, kLocaleKindNone};
  auto snapshot = submit_request(runtime, r);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->task_id, "task-1");
  EXPECT_EQ(snapshot->record_version, "0.2");
  EXPECT_EQ(snapshot->request_id, "cli-1");
  EXPECT_EQ(snapshot->action, "archive.list");
  EXPECT_EQ(snapshot->action_version, "0.1");
  EXPECT_FALSE(snapshot->plan_revision);
  EXPECT_FALSE(snapshot->plan_id);
  EXPECT_EQ(snapshot->attempt,
            (AttemptRecord{"0.2", "task-1:attempt-1", 1, false, S::kCreated}));

  const TaskRecord& t = task("task-1");
  EXPECT_EQ(t.snapshot, *snapshot);
  EXPECT_EQ(t.next_event_sequence, 2u);
  EXPECT_FALSE(t.cancel_event_recorded);
  // A locale given with no value and the none kind is stored as no locale at all.
  EXPECT_FALSE(t.request.locale);  // stored as prepared
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0],
            (TaskEvent{"0.1", "task-1", "task-1:attempt-1", 1, 1, TaskEventKind::kCreated, S::kCreated}));
  EXPECT_EQ(runtime.request_index.at("cli-1"), "task-1");
  ASSERT_EQ(factory->made.size(), 1u);
  EXPECT_EQ(&t.cancel_cell->scope(), factory->made[0].get());
  EXPECT_EQ(cancel_cell_state(*t.cancel_cell), CancelState::kOpen);
  EXPECT_FALSE(t.cancel_cell->busy.load());
  EXPECT_TRUE(factory->made[0]->calls().empty());

  EXPECT_EQ(submit("cli-2").task_id, "task-2");
  EXPECT_EQ(submit("cli-3").attempt.attempt_id, "task-3:attempt-1");
}

TEST_F(TaskTest, RefusalsChangeNothing) {
  submit("r1");
  struct Case {
    const char* what;
    ActionRequest request;
    E kind;
  };
  ActionRequest with_plan = request("r3");
  with_plan.plan_id = "plan-1";
  ActionRequest bad_plan = request("r4");
  bad_plan.plan_id = "-plan";
  ActionRequest bad_input = request("r5");
  bad_input.input = json::Array{};
  // A well-formed plan id without a plan revision is refused as plan-revision-required, while an
  // ill-formed one fails contract rule 2 and an input array fails rule 4.
  const Case cases[] = {
      {"same request id, other action", request("r1", "archive.test"), E::kDuplicateRequestId},
      {"unknown action", request("r2", "archive.unknown"), E::kUnknownAction},
      {"well-formed plan id", with_plan, E::kPlanRevisionRequired},
      {"ill-formed plan id", bad_plan, E::kInvalidContract},
      {"input array", bad_input, E::kInvalidContract},
  };
  for (const Case& c : cases) {
    auto result = submit_request(runtime, c.request);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what;
  }
  EXPECT_EQ(submit_request(runtime, bad_plan).error().rule(), 2);
  EXPECT_EQ(submit_request(runtime, bad_input).error().rule(), 4);

  // Only r1's task, index entry and scope remain, and the counter is still 2.
  EXPECT_EQ(runtime.tasks.size(), 1u);
  EXPECT_EQ(runtime.request_index.size(), 1u);
  EXPECT_EQ(factory->made.size(), 1u);
  EXPECT_EQ(runtime.next_task_number, 2u);
  EXPECT_EQ(submit("r2").task_id, "task-2");  // the refused requests used no number
}

TEST_F(TaskTest, TaskNumbersRunOut) {
  // The largest number is still issued, then the counter becomes empty; the next submission is
  // refused with task-id-exhausted before any scope is made or the request indexed.
  runtime.next_task_number = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(submit("last").task_id, "task-18446744073709551615");
  EXPECT_FALSE(runtime.next_task_number);
  auto refused = submit_request(runtime, request("after"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, E::kTaskIdExhausted);
  EXPECT_EQ(factory->made.size(), 1u);
  EXPECT_FALSE(runtime.request_index.contains("after"));
}

TEST_F(TaskTest, TaskIdCollisionIsRefusedBeforeAnyChange) {
  submit("r1");
  // Rewinding the counter makes the next id task-1, which exists, so the submission is refused
  // before the counter moves or a scope is made.
  runtime.next_task_number = 1;
  auto refused = submit_request(runtime, request("r2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, E::kTaskIdCollision);
  EXPECT_EQ(runtime.next_task_number, 1u);
  EXPECT_EQ(factory->made.size(), 1u);
  EXPECT_EQ(task("task-1").snapshot.request_id, "r1");
  EXPECT_FALSE(runtime.request_index.contains("r2"));
}

TEST_F(TaskTest, FindViewAndStaleAttempts) {
  submit("r1");
  struct Case {
    const char* task_id;
    const char* attempt_id;
    std::optional<E> kind;
  };
  // The task is found by task id and the attempt id must match exactly, so the upper-case attempt
  // id is stale rather than not-found; the view and the move report the same kind.
  const Case cases[] = {
      {"task-1", "task-1:attempt-1", std::nullopt},
      {"task-2", "task-2:attempt-1", E::kTaskNotFound},
      {"task-1", "task-1:attempt-2", E::kStaleAttempt},
      {"task-1", "TASK-1:attempt-1", E::kStaleAttempt},
  };
  for (const Case& c : cases) {
    auto view = runtime_task_view(runtime, c.task_id, c.attempt_id);
    auto moved = transition_attempt(runtime, c.task_id, c.attempt_id, S::kAdmitted);
    if (c.kind) {
      EXPECT_EQ(view.error().kind, *c.kind) << c.task_id << " " << c.attempt_id;
      EXPECT_EQ(moved.error().kind, *c.kind);
    } else {
      ASSERT_TRUE(view);
      EXPECT_EQ(view->task_id, "task-1");
      EXPECT_EQ(view->attempt_id, "task-1:attempt-1");
      EXPECT_EQ(view->cancel_cell, task("task-1").cancel_cell);
      EXPECT_TRUE(moved);
    }
  }
}

TEST_F(TaskTest, FullTransitionTable) {
  // Each state moves forward one step, approved is optional between prepared and executing, and
  // failed is reachable from admitted through verified. Created cannot fail directly, and nothing
  // leaves succeeded, failed or cancelled; cancelled is never a target here.
  const std::set<std::pair<S, S>> allowed = {
      {S::kCreated, S::kAdmitted},     {S::kAdmitted, S::kPrepared},
      {S::kAdmitted, S::kFailed},      {S::kPrepared, S::kApproved},
      {S::kPrepared, S::kExecuting},   {S::kPrepared, S::kFailed},
      {S::kApproved, S::kExecuting},   {S::kApproved, S::kFailed},
      {S::kExecuting, S::kExecuted},   {S::kExecuting, S::kFailed},
      {S::kExecuted, S::kVerified},    {S::kExecuted, S::kFailed},
      {S::kVerified, S::kSucceeded},   {S::kVerified, S::kFailed},
  };
  TaskSnapshot snapshot = submit("r1");
  TaskRecord& t = task("task-1");
  for (size_t from = 0; from < kAttemptStateCount; ++from) {
    for (size_t to = 0; to < kAttemptStateCount; ++to) {
      const S f = static_cast<S>(from);
      const S g = static_cast<S>(to);
      // Setting the state straight on the record tests every from-state on one task. A refused
      // move leaves state, events and sequence unchanged, while an allowed one appends one event
      // with the current sequence and increments it.
      t.snapshot.attempt.state = f;
      const size_t events = t.events.size();
      const auto sequence = t.next_event_sequence;
      auto moved = transition_attempt(runtime, "task-1", snapshot.attempt.attempt_id, g);
      const bool expected = allowed.contains({f, g});
      EXPECT_EQ(attempt_move_allowed(f, g), expected);
      if (expected) {
        ASSERT_TRUE(moved) << attempt_state_text(f) << " -> " << attempt_state_text(g);
        EXPECT_EQ(moved->attempt.state, g);
        EXPECT_EQ(t.events.size(), events + 1);
        EXPECT_EQ(t.events.back().kind, TaskEventKind::kStateChanged);
        EXPECT_EQ(t.events.back().sequence, *sequence);
        EXPECT_EQ(t.events.back().state, g);
        EXPECT_EQ(t.next_event_sequence, *sequence + 1);
      } else {
        ASSERT_FALSE(moved) << attempt_state_text(f) << " -> " << attempt_state_text(g);
        EXPECT_EQ(moved.error(), RuntimeError::invalid_transition(f, g));
        EXPECT_EQ(t.snapshot.attempt.state, f);
        EXPECT_EQ(t.events.size(), events);
        EXPECT_EQ(t.next_event_sequence, sequence);
      }
    }
  }
  for (S final_state : {S::kSucceeded, S::kFailed, S::kCancelled}) {
    EXPECT_TRUE(attempt_state_is_final(final_state));
  }
  EXPECT_FALSE(attempt_state_is_final(S::kVerified));
}

TEST_F(TaskTest, SuccessfulRunWritesItsHistory) {
  const TaskSnapshot created = submit("r1");
  const std::string& attempt_id = created.attempt.attempt_id;
  // Six moves plus the created event give seven events numbered 1 to 7, leaving 8 as the next.
  const S path[] = {S::kAdmitted, S::kPrepared, S::kExecuting, S::kExecuted, S::kVerified,
                    S::kSucceeded};
  TaskSnapshot last;
  for (S state : path) {
    auto moved = transition_attempt(runtime, "task-1", attempt_id, state);
    ASSERT_TRUE(moved) << attempt_state_text(state);
    last = *moved;
  }
  EXPECT_EQ(last.attempt.state, S::kSucceeded);
  EXPECT_FALSE(last.attempt.cancel_requested);
  const TaskRecord& t = task("task-1");
  ASSERT_EQ(t.events.size(), 7u);
  for (size_t i = 0; i < t.events.size(); ++i) EXPECT_EQ(t.events[i].sequence, i + 1);
  EXPECT_EQ(t.events[6].state, S::kSucceeded);
  EXPECT_EQ(t.next_event_sequence, 8u);
  // Created straight to executing is refused.
  submit("r2");
  EXPECT_EQ(transition_attempt(runtime, "task-2", "task-2:attempt-1", S::kExecuting).error(),
            RuntimeError::invalid_transition(S::kCreated, S::kExecuting));
}

TEST_F(TaskTest, RequestedCancellationBlocksEveryMove) {
  submit("r1");
  TaskRecord& t = task("task-1");
  ASSERT_TRUE(transition_attempt(runtime, "task-1", "task-1:attempt-1", S::kAdmitted));
  // Once cancellation is requested every move is refused as cancellation-pending, even the
  // disallowed move back to created, so that check comes before the transition table.
  request_cancel(*t.cancel_cell);
  EXPECT_TRUE(is_cancel_requested(t));
  EXPECT_TRUE(task_snapshot(t).attempt.cancel_requested);
  EXPECT_TRUE(attempt_snapshot(t).cancel_requested);
  const size_t events = t.events.size();
  for (S target : {S::kPrepared, S::kFailed, S::kSucceeded, S::kCreated}) {
    auto moved = transition_attempt(runtime, "task-1", "task-1:attempt-1", target);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, E::kCancellationPending);
  }
  EXPECT_EQ(t.snapshot.attempt.state, S::kAdmitted);
  EXPECT_EQ(t.events.size(), events);
}

TEST_F(TaskTest, ClosedCellLetsMovesProceed) {
  submit("r1");
  TaskRecord& t = task("task-1");
  // A close before the request keeps the cell out of the requested states, so moves proceed and
  // the scope only sees finish.
  cancel_cell_close_committed(*t.cancel_cell);
  request_cancel(*t.cancel_cell);
  EXPECT_EQ(cancel_cell_state(*t.cancel_cell), CancelState::kClosed);
  EXPECT_FALSE(is_cancel_requested(t));
  auto moved = transition_attempt(runtime, "task-1", "task-1:attempt-1", S::kAdmitted);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->attempt.cancel_requested);
  // The scope was finished by the close and never asked to cancel.
  EXPECT_EQ(factory->made[0]->calls(), std::vector<std::string>{"finish"});
}

TEST_F(TaskTest, EventSequenceRunsOut) {
  submit("r1");
  TaskRecord& t = task("task-1");
  // The largest sequence is used once, then the counter becomes empty and the next valid move is
  // refused, leaving the state at admitted.
  t.next_event_sequence = std::numeric_limits<uint64_t>::max();
  auto moved = transition_attempt(runtime, "task-1", "task-1:attempt-1", S::kAdmitted);
  ASSERT_TRUE(moved);
  EXPECT_EQ(t.events.back().sequence, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(t.next_event_sequence);
  auto refused = transition_attempt(runtime, "task-1", "task-1:attempt-1", S::kPrepared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, E::kEventSequenceExhausted);
  EXPECT_EQ(t.snapshot.attempt.state, S::kAdmitted);
  // The table is checked before the sequence.
  EXPECT_EQ(transition_attempt(runtime, "task-1", "task-1:attempt-1", S::kSucceeded).error().kind,
            E::kInvalidTransition);
}

// A cancellation that lands between the cancellation check and the move is too late for that
// move: the final snapshot must not say both succeeded and cancel-requested.
TEST_F(TaskTest, CancellationDuringTheFinalMoveIsTooLate) {
  submit("r1");
  TaskRecord& t = task("task-1");
  for (S state : {S::kAdmitted, S::kPrepared, S::kExecuting, S::kExecuted, S::kVerified}) {
    ASSERT_TRUE(transition_attempt(runtime, "task-1", "task-1:attempt-1", state));
  }
  int hook_runs = 0;
  // The hook runs after the move's cancellation check; the request it makes settles the cell,
  // because it is not busy, yet the move still completes and its snapshot shows no cancel request.
  runtime.after_transition_cancel_check = [&](TaskRecord& hooked) {
    ++hook_runs;
    request_cancel(*hooked.cancel_cell);
  };
  auto moved = transition_attempt(runtime, "task-1", "task-1:attempt-1", S::kSucceeded);
  ASSERT_TRUE(moved);
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(moved->attempt.state, S::kSucceeded);
  EXPECT_FALSE(moved->attempt.cancel_requested);
  EXPECT_FALSE(t.snapshot.attempt.cancel_requested);
  EXPECT_EQ(cancel_cell_state(*t.cancel_cell), CancelState::kCancelSettled);
  EXPECT_EQ(t.events.back().state, S::kSucceeded);
}

TEST_F(TaskTest, CancelledPathBuildingBlocks) {
  submit("r1");
  TaskRecord& t = task("task-1");
  ASSERT_TRUE(transition_attempt(runtime, "task-1", "task-1:attempt-1", S::kAdmitted));
  request_cancel(*t.cancel_cell);

  // Sequence 3 follows created (1) and admitted (2), and the event keeps the current admitted
  // state. set_attempt_state then writes cancelled at 4, bypassing the table and the cancellation
  // check, leaving 5 as the next sequence and cancel_requested set.
  record_cancel_requested(t, *t.next_event_sequence);
  EXPECT_TRUE(t.cancel_event_recorded);
  EXPECT_EQ(t.events.back(), (TaskEvent{"0.1", "task-1", "task-1:attempt-1", 3, 1,
                                        TaskEventKind::kCancellationRequested, S::kAdmitted}));
  set_attempt_state(t, S::kCancelled, *t.next_event_sequence);
  EXPECT_EQ(t.snapshot.attempt.state, S::kCancelled);
  EXPECT_TRUE(t.snapshot.attempt.cancel_requested);
  EXPECT_EQ(t.events.back().kind, TaskEventKind::kStateChanged);
  EXPECT_EQ(t.events.back().sequence, 4u);
  EXPECT_EQ(t.next_event_sequence, 5u);
  EXPECT_EQ(task_event_kind_text(TaskEventKind::kCancellationRequested), "cancellation_requested");
}

}  // namespace
}  // namespace orvanta
