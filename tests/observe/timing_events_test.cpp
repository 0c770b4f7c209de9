/*
 * Tests the per-run byte budget that `append_timing_event` keeps, and the `record_execution_event`
 * path that feeds it. Each event costs its `event_budget_json` text plus 128 bytes. `run.budget`
 * must always equal `kInitialRunBudget` plus the cost of every held event. When an event would
 * overflow the budget, only a closing (protected) stage may make room, by evicting the newest
 * non-protected events. Evicted and refused events both count in `dropped`. The fixture then
 * records stages through a live operation and checks the progress phase, the sink snapshots, the
 * validation scope, terminal handling and re-entry from the progress hook.
 */
#include "observe/timing_events.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "observe/execution_stack.h"
#include "observe_fixtures.h"
#include "observe/operation_observer.h"

namespace orvanta::observe {
namespace {

using testing::held_run;
using testing::progress_of;
using testing::RecordingSink;
using testing::stages_of;

// Every event built here carries this id, so it matches the run from `state_with_run`; an event
// with any other id finds no run and is ignored (see
// `EventsWithoutTimingOrWithoutTheirRunAreDiscardedUncounted`).
constexpr const char* kOp = "operation-00000000000000aa";

// A run of its own, outside the process-wide state, for the budget arithmetic.
ObserverState state_with_run() {
  ObserverState state;
  // Without `persist`, appends are discarded before touching the run, as the discard test shows by
  // clearing it.
  state.persist = true;
  TimingRun run;
  run.operation_id = kOp;
  run.clock_domain = "clock-1";
  // The budget starts at the same base that `held_cost` starts from, so the invariant `budget ==
  // held_cost(run)` holds for the empty run too.
  run.budget = kInitialRunBudget;
  state.runs.push_back(run);
  return state;
}

// An event whose cost grows by one byte per byte of `parent_length`.
TimingEvent event_of(TimingStage stage, size_t parent_length, double backend_ms = 1.5) {
  TimingEvent event;
  event.operation_id = kOp;
  event.execution_id = "execution-0000000000000002";
  // `parent_execution_id` is optional (the cost test appends through `->`); filling it with one
  // repeated letter makes its length the only knob on the cost.
  event.parent_execution_id = std::string(parent_length, 'p');
  event.purpose = ExecutionPurpose::kEngine;
  event.stage = stage;
  event.backend_ms = backend_ms;
  return event;
}

// Recomputes the budget from scratch, so the tests can compare it with the running total that
// appends and evictions update in place.
uint64_t held_cost(const TimingRun& run) {
  uint64_t total = kInitialRunBudget;
  for (const TimingEvent& event : run.events) total += event_cost(event);
  return total;
}

// Fills the run with ordinary events until the room left lies between 8 and 24 KiB above the cost
// of an empty-parent event; returns that room.
uint64_t fill_until_nearly_full(ObserverState& state) {
  // `base` is the cost of an event with an empty parent; an event with an n-byte parent then costs
  // `base + n`.
  const uint64_t base = event_cost(event_of(Stage::kEngineStarted, 0));
  TimingRun& run = state.runs.front();
  // Each filler costs `base + 16 KiB`. While the room is at least `base + 24 KiB`, the filler fits
  // and, being an ordinary stage, is accepted without eviction. The loop exits once the room drops
  // below `base + 24 KiB`.
  while (kRunBudgetLimit - run.budget >= base + 24 * 1024) {
    append_timing_event(state, event_of(Stage::kEngineStarted, 16 * 1024));
  }
  return kRunBudgetLimit - run.budget;
}

// The cost is the serialized length plus a fixed 128. Ten plain letters added to the parent raise
// it by exactly ten, so nothing in that member is escaped or padded.
TEST(EventCost, IsThePrettyLengthPlus128) {
  TimingEvent event = event_of(Stage::kSpanDone, 4);
  EXPECT_EQ(event_cost(event), event_budget_json(event).size() + 128);
  const uint64_t before = event_cost(event);
  event.parent_execution_id->append(10, 'x');
  EXPECT_EQ(event_cost(event), before + 10);
}

TEST(EventBudget, ExactlyTheLimitIsAcceptedAndOneByteMoreIsNot) {
  // Overshoot 0 lands exactly on `kRunBudgetLimit`; overshoot 1 asks for one byte more than the
  // room left.
  for (const uint64_t overshoot : {0, 1}) {
    ObserverState state = state_with_run();
    const uint64_t room = fill_until_nearly_full(state);
    const uint64_t base = event_cost(event_of(Stage::kCleanupDone, 0));
    // The parent length is `room - base + overshoot`, so the cost is `room + overshoot`; the
    // `ASSERT` guards that linear relation before the budget is judged.
    const TimingEvent last = event_of(Stage::kCleanupDone, room - base + overshoot);
    ASSERT_EQ(event_cost(last), room + overshoot);

    TimingRun& run = state.runs.front();
    const size_t held_before = run.events.size();
    append_timing_event(state, last);
    if (overshoot == 0) {
      EXPECT_EQ(run.budget, kRunBudgetLimit);
      EXPECT_EQ(run.events.size(), held_before + 1);
      EXPECT_EQ(run.dropped, 0u);
    } else {
      // On refusal, nothing is evicted: the budget still leaves the same room, the held count is
      // unchanged and only `dropped` rises. This is the behaviour of a non-protected stage.
      EXPECT_EQ(run.budget, kRunBudgetLimit - room);
      EXPECT_EQ(run.events.size(), held_before);
      EXPECT_EQ(run.dropped, 1u);
    }
    // Whether accepted or refused, the running budget must match a full recount.
    EXPECT_EQ(run.budget, held_cost(run));
  }
}

// A protected terminal stage one byte over the limit makes room by removing the newest filler.
// That frees `base + 16 KiB`, far more than the one byte needed, so the held count stays the same
// with the terminal event last. The other fillers keep their order, and the one eviction is the
// only drop.
TEST(EventBudget, AClosingEventOneByteOverEvictsTheNewestOrdinaryEvent) {
  ObserverState state = state_with_run();
  const uint64_t room = fill_until_nearly_full(state);
  TimingRun& run = state.runs.front();
  const std::vector<TimingEvent> before = run.events;

  const uint64_t base = event_cost(event_of(Stage::kTerminalFailed, 0));
  append_timing_event(state, event_of(Stage::kTerminalFailed, room - base + 1));

  ASSERT_EQ(run.events.size(), before.size());
  EXPECT_EQ(run.events.back().stage, TimingStage(Stage::kTerminalFailed));
  // Compares all but the last of the earlier events against the front of the new list: only the
  // newest filler is gone.
  EXPECT_TRUE(std::equal(before.begin(), before.end() - 1, run.events.begin()));
  EXPECT_EQ(run.dropped, 1u);
  EXPECT_EQ(run.budget, held_cost(run));
  EXPECT_LE(run.budget, kRunBudgetLimit);
}

// The sizes are chosen so the eviction order is visible. After the first four appends, about 1000
// KiB is held, all accepted. The 200 KiB closing event needs one eviction, and the newest
// non-protected event (the front-end one) is taken before the older engine event.
TEST(EventBudget, EvictionSkipsClosingEventsAndTakesTheNewestOthersFirst) {
  ObserverState state = state_with_run();
  TimingRun& run = state.runs.front();
  // Oldest to newest: ordinary, closing, front-end (ordinary), closing.
  append_timing_event(state, event_of(Stage::kEngineStarted, 300 * 1024));
  append_timing_event(state, event_of(Stage::kProcessExitRequested, 300 * 1024));
  append_timing_event(state, event_of(FrontendStage::kUiReady, 300 * 1024));
  append_timing_event(state, event_of(Stage::kTerminalSucceeded, 100 * 1024));
  ASSERT_EQ(run.events.size(), 4u);

  // Needs the room of one large ordinary event: the front-end event goes, the older one stays.
  append_timing_event(state, event_of(Stage::kTerminalCancelled, 200 * 1024));
  EXPECT_EQ(stages_of(run),
            (std::vector<TimingStage>{Stage::kEngineStarted, Stage::kProcessExitRequested,
                                      Stage::kTerminalSucceeded, Stage::kTerminalCancelled}));
  EXPECT_EQ(run.dropped, 1u);

  // Needs more than every ordinary event frees: the last ordinary one goes, then nothing is left
  // to evict, the event is refused and counted, and the closing events stay.
  append_timing_event(state, event_of(Stage::kProcessExitRequested, 600 * 1024));
  EXPECT_EQ(stages_of(run),
            (std::vector<TimingStage>{Stage::kProcessExitRequested, Stage::kTerminalSucceeded,
                                      Stage::kTerminalCancelled}));
  // `dropped` went from 1 to 3: the evicted engine event and the refused event each count once.
  EXPECT_EQ(run.dropped, 3u);
  EXPECT_EQ(run.budget, held_cost(run));
}

TEST(EventBudget, AnOrdinaryEventNeverEvicts) {
  ObserverState state = state_with_run();
  // 1000 KiB then 100 KiB exceeds the limit. The second event is ordinary, so it is refused rather
  // than displacing the first.
  append_timing_event(state, event_of(Stage::kEngineStarted, 1000 * 1024));
  append_timing_event(state, event_of(Stage::kEngineDataDone, 100 * 1024));
  EXPECT_EQ(stages_of(state.runs.front()), (std::vector<TimingStage>{Stage::kEngineStarted}));
  EXPECT_EQ(state.runs.front().dropped, 1u);
}

// A 2 MiB event cannot fit even in an empty run, so it is always refused. `dropped` is already at
// its maximum, so the count must stay there instead of wrapping to zero.
TEST(EventBudget, DroppedSaturates) {
  ObserverState state = state_with_run();
  state.runs.front().dropped = std::numeric_limits<uint64_t>::max();
  append_timing_event(state, event_of(Stage::kEngineStarted, 2 * 1024 * 1024));
  EXPECT_EQ(state.runs.front().dropped, std::numeric_limits<uint64_t>::max());
}

TEST(EventBudget, EventsWithoutTimingOrWithoutTheirRunAreDiscardedUncounted) {
  ObserverState off = state_with_run();
  // With persistence off, neither the events nor the budget change.
  off.persist = false;
  append_timing_event(off, event_of(Stage::kEngineStarted, 0));
  EXPECT_TRUE(off.runs.front().events.empty());
  EXPECT_EQ(off.runs.front().budget, kInitialRunBudget);

  ObserverState other = state_with_run();
  TimingEvent stray = event_of(Stage::kEngineStarted, 0);
  // No run has this id, so the event is lost without a count anywhere.
  stray.operation_id = "operation-00000000000000bb";
  append_timing_event(other, stray);
  EXPECT_TRUE(other.runs.front().events.empty());
  EXPECT_EQ(other.runs.front().dropped, 0u);
}

TEST(EventBudget, AnAppendStampsTheRun) {
  ObserverState state = state_with_run();
  append_timing_event(state, event_of(Stage::kEngineStarted, 0));
  // Any accepted append sets `updated_at_unix_ms` to a non-zero time.
  EXPECT_GT(state.runs.front().updated_at_unix_ms, 0u);
}

TEST(EventBudget, IsProtectedStageCoversTheClosingStagesOnly) {
  // Walks every `Stage` value from 0 to `kTerminalCancelled`, so this relies on that stage being
  // the last one in the enum.
  for (int i = 0; i <= static_cast<int>(Stage::kTerminalCancelled); ++i) {
    const auto stage = static_cast<Stage>(i);
    // The protected indices are 13 and everything from 17 on. Reordering or inserting stages in
    // the enum changes which values these indices name, so this line must be updated in step.
    const bool closing = i == 13 || i >= 17;
    EXPECT_EQ(is_protected_stage(stage), closing) << stage_name(stage);
  }
  // Only this front-end stage is checked; it is not protected.
  EXPECT_FALSE(is_protected_stage(FrontendStage::kOpWindowHidden));
}

// ----- The recording path, with timing on -----

class RecordExecutionEvent : public ::testing::Test {
 protected:
  // Timing persistence is switched on once for the whole suite, in the process-wide state that
  // `held_run` later reads.
  static void SetUpTestSuite() { ASSERT_TRUE(set_timing_persistence()); }

  void SetUp() override {
    sink_ = std::make_shared<RecordingSink>();
    // Each test gets a fresh operation reporting to its own recording sink. `guard_` holds that
    // operation until `TearDown` hands it back to `end_operation_scope`.
    guard_ = begin_operation(0, sink_, OperationStart{});
  }
  void TearDown() override { end_operation_scope(std::move(guard_)); }

  ExecutionContext context(ExecutionPurpose purpose = ExecutionPurpose::kEngine) {
    ExecutionContext c;
    c.execution_id = "execution-00000000000000ee";
    // The parent is the operation's own id, which is what the scope test expects back in each
    // stored event.
    c.parent_execution_id = guard_.operation->operation_id;
    c.operation = guard_.operation;
    c.purpose = purpose;
    return c;
  }
  void set_phase(ProgressPhase phase) {
    // The phase is written under the operation's mutex, the same mutex that guards progress
    // elsewhere in the recording path.
    platform::BreakableMutex::Guard lock(guard_.operation->mutex);
    guard_.operation->progress.phase = phase;
  }
  // Returns a copy of the stored run. It dereferences the lookup, so the operation's run must
  // exist.
  TimingRun run() { return *held_run(guard_.operation->operation_id); }

  std::shared_ptr<RecordingSink> sink_;
  OperationGuard guard_;
};

// Each row gives a stage, a purpose, the validation flag and the starting phase, and expects
// either a new phase or none. A snapshot is published, and `sequence` increments, exactly when a
// phase is expected. For example, `kEngineStarted` from `kRunning` still publishes `kRunning`,
// while from `kValidating` or `kFinishing`, or with `in_validation` set, it publishes nothing.
TEST_F(RecordExecutionEvent, PhaseMap) {
  struct Case {
    Stage stage;
    ExecutionPurpose purpose;
    bool in_validation;
    ProgressPhase before;
    std::optional<ProgressPhase> after;  // none: no snapshot, phase unchanged
  };
  using P = ProgressPhase;
  using E = ExecutionPurpose;
  const Case cases[] = {
      {Stage::kRequestReceived, E::kEngine, false, P::kCommitting, P::kPreparing},
      {Stage::kSpanStarted, E::kBatchItem, false, P::kPreparing, P::kRunning},
      {Stage::kSpanStarted, E::kEngine, false, P::kPreparing, std::nullopt},
      {Stage::kEngineStarted, E::kEngine, false, P::kPreparing, P::kRunning},
      {Stage::kEngineStarted, E::kEngine, false, P::kRunning, P::kRunning},
      {Stage::kEngineStarted, E::kEngine, false, P::kValidating, std::nullopt},
      {Stage::kEngineStarted, E::kEngine, false, P::kFinishing, std::nullopt},
      {Stage::kEngineStarted, E::kEngine, true, P::kPreparing, std::nullopt},
      {Stage::kEngineDataDone, E::kEngine, false, P::kRunning, P::kFinishing},
      {Stage::kEngineDataDone, E::kEngine, true, P::kRunning, std::nullopt},
      {Stage::kCommitStarted, E::kEngine, false, P::kFinishing, P::kCommitting},
      {Stage::kCommitStarted, E::kEngine, true, P::kFinishing, std::nullopt},
      {Stage::kCommitDone, E::kEngine, false, P::kCommitting, P::kFinishing},
      {Stage::kCommitDone, E::kEngine, true, P::kCommitting, std::nullopt},
      {Stage::kValidationStarted, E::kValidation, true, P::kRunning, P::kValidating},
      {Stage::kValidationDone, E::kValidation, true, P::kValidating, std::nullopt},
      {Stage::kRequiredValidationDone, E::kRuntimeAttempt, false, P::kValidating, P::kFinishing},
      {Stage::kCleanupDone, E::kEngine, false, P::kRunning, std::nullopt},
      {Stage::kReceiptCommitted, E::kRuntimeAttempt, false, P::kFinishing, std::nullopt},
      {Stage::kSpanDone, E::kEngine, false, P::kRunning, std::nullopt},
  };
  for (const Case& c : cases) {
    set_phase(c.before);
    // `sequence` and the snapshot count are captured before the call, so each row measures only
    // its own effect.
    const uint64_t sequence = progress_of(*guard_.operation).sequence;
    const size_t snapshots = sink_->snapshots().size();
    ExecutionContext ctx = context(c.purpose);
    ctx.in_validation = c.in_validation;
    record_execution_event(ctx, c.stage, 1.0);

    const ProgressRecord progress = progress_of(*guard_.operation);
    SCOPED_TRACE(std::string(stage_name(c.stage)));
    EXPECT_EQ(progress.phase, c.after.value_or(c.before));
    // `sequence` moves by exactly one per published snapshot, and the snapshot carries that same
    // `sequence` and operation id.
    EXPECT_EQ(progress.sequence, sequence + (c.after ? 1 : 0));
    ASSERT_EQ(sink_->snapshots().size(), snapshots + (c.after ? 1 : 0));
    if (c.after) {
      EXPECT_EQ(sink_->snapshots().back().phase, *c.after);
      EXPECT_EQ(sink_->snapshots().back().sequence, progress.sequence);
      EXPECT_EQ(sink_->snapshots().back().operation_id, guard_.operation->operation_id);
    }
    // Every row, whether the phase changed or not, still appends its stage to the timing run.
    EXPECT_EQ(run().events.back().stage, TimingStage(c.stage));
  }
}

// A validation stage with no scope in its context gets `kPreCommit` before the commit and
// `kPostCommit` after it. An explicit scope overrides `after_commit`. Stages other than validation
// never carry a scope, even when the context has one.
TEST_F(RecordExecutionEvent, ValidationEventsCarryTheirScope) {
  struct Case {
    Stage stage;
    std::optional<ValidationScope> context_scope;
    bool after_commit;
    std::optional<ValidationScope> expected;
  };
  using S = ValidationScope;
  const Case cases[] = {
      {Stage::kValidationStarted, std::nullopt, false, S::kPreCommit},
      {Stage::kValidationDone, std::nullopt, true, S::kPostCommit},
      {Stage::kValidationStarted, S::kPostExecution, false, S::kPostExecution},
      {Stage::kValidationDone, S::kPreCommit, true, S::kPreCommit},
      {Stage::kEngineStarted, S::kPostCommit, true, std::nullopt},
      {Stage::kSpanStarted, S::kPreCommit, false, std::nullopt},
  };
  for (const Case& c : cases) {
    ExecutionContext ctx = context(ExecutionPurpose::kValidation);
    ctx.scope = c.context_scope;
    ctx.after_commit = c.after_commit;
    record_execution_event(ctx, c.stage, 2.0);
    const TimingEvent event = run().events.back();
    EXPECT_EQ(event.stage, TimingStage(c.stage));
    EXPECT_EQ(event.validation_scope, c.expected) << stage_name(c.stage);
    EXPECT_EQ(event.execution_id, "execution-00000000000000ee");
    EXPECT_EQ(event.parent_execution_id, guard_.operation->operation_id);
    EXPECT_EQ(event.purpose, ExecutionPurpose::kValidation);
    EXPECT_EQ(event.backend_ms, 2.0);
  }
}

// Once a terminal stage has made the operation terminal (phase `kSucceeded`), later stages are
// ignored entirely. This includes another terminal stage. The stored run compares equal as a
// whole, so not even `dropped` moves, and progress keeps its `sequence` and phase.
TEST_F(RecordExecutionEvent, ATerminalOperationDropsStagesUncounted) {
  record_execution_event(context(), Stage::kTerminalSucceeded, 5.0);
  const ProgressRecord finished = progress_of(*guard_.operation);
  EXPECT_TRUE(finished.terminal);
  EXPECT_EQ(finished.phase, ProgressPhase::kSucceeded);
  const TimingRun before = run();

  record_execution_event(context(), Stage::kSpanDone, 6.0);
  record_execution_event(context(), Stage::kTerminalFailed, 6.0);
  EXPECT_EQ(run(), before);
  EXPECT_EQ(progress_of(*guard_.operation).sequence, finished.sequence);
  EXPECT_EQ(progress_of(*guard_.operation).phase, ProgressPhase::kSucceeded);
}

TEST_F(RecordExecutionEvent, TheHookRunsWithNoLockHeldAndNeverNests) {
  // Inside `progress` the hook records again: that needs both mutexes, and its own snapshot is
  // discarded because the thread is already inside the hook.
  std::vector<size_t> events_seen;
  // The hook records from inside the sink. This would deadlock if the progress mutex or the run's
  // lock were still held while it runs.
  sink_->on_progress = [&](const ProgressSnapshot&) {
    events_seen.push_back(run().events.size());
    record_execution_event(context(), Stage::kValidationStarted, 8.0);
  };
  const size_t before = run().events.size();
  record_execution_event(context(), Stage::kCommitStarted, 7.0);

  EXPECT_EQ(sink_->phases().back(), ProgressPhase::kCommitting);
  // The hook ran once, and it already saw the `kCommitStarted` event stored. So the append happens
  // before the snapshot is delivered, and the nested call's snapshot never reaches the hook.
  EXPECT_EQ(events_seen, (std::vector<size_t>{before + 1}));
  EXPECT_EQ(run().events.size(), before + 2);
  // The nested `kValidationStarted` still moved the phase to `kValidating` and was stored, even
  // though its snapshot was dropped.
  EXPECT_EQ(progress_of(*guard_.operation).phase, ProgressPhase::kValidating);

  // Outside the hook, snapshots reach it again.
  sink_->on_progress = nullptr;
  // With the hook cleared and the thread no longer inside it, `kCommitDone` publishes `kFinishing`
  // normally.
  record_execution_event(context(), Stage::kCommitDone, 9.0);
  EXPECT_EQ(sink_->phases().back(), ProgressPhase::kFinishing);
}

}  // namespace
}  // namespace orvanta::observe
