/*
 * Drives the per-thread execution stack under one operation: each test begins an operation with a
 * recording sink, pushes spans with enter_execution, records stages, and reads back the held
 * timing run and the operation's progress record. Frames pass down their validation mark, scope
 * and after-commit mark, and a validation span may put back the progress phase it found. Other
 * cases cover guards that close only once, a worker thread with no stack of its own, and which
 * engine labels, versions and effect levels are kept. TearDown checks that each test leaves the
 * stack empty once the operation scope ends.
 */
#include "observe/execution_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "codecs/format_catalogue.h"
#include "observe/operation_observer.h"
#include "observe_fixtures.h"

namespace orvanta::observe {
namespace {

using testing::held_run;
using testing::progress_of;
using testing::RecordingSink;
using testing::stages_of;

class ExecutionStack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Persistence must be on for held runs to exist, and the label checker is what lets
    // record_engine_selected map format labels; both hold for the whole suite.
    ASSERT_TRUE(set_timing_persistence());
    set_format_label_checker(&parse_format_label);
  }

  void SetUp() override {
    sink_ = std::make_shared<RecordingSink>();
    // Each test gets a fresh operation whose root context is the only frame on this thread's
    // stack.
    guard_ = begin_operation_now(0, sink_);
  }
  void TearDown() override {
    // Guards declared in the test body are gone by now, so ending the scope pops the root and
    // leaves depth 0.
    end_operation_scope(std::move(guard_));
    EXPECT_EQ(execution_stack_depth(), 0u);
  }

  const std::string& operation_id() const { return guard_.operation->operation_id; }
  // Copies the held run on each call, so a value taken earlier does not see later events.
  TimingRun run() const { return *held_run(operation_id()); }
  TimingEvent last_event() const { return run().events.back(); }
  ExecutionContext top() const { return *current_execution(); }
  ProgressPhase phase() const { return progress_of(*guard_.operation).phase; }

  std::shared_ptr<RecordingSink> sink_;
  OperationGuard guard_;
};

TEST_F(ExecutionStack, TheRootIsTheOperation) {
  const ExecutionContext root = top();
  EXPECT_EQ(root.execution_id, operation_id());
  EXPECT_EQ(root.parent_execution_id, std::nullopt);
  EXPECT_EQ(root.purpose, ExecutionPurpose::kOperation);
  EXPECT_FALSE(root.in_validation);
  EXPECT_FALSE(root.after_commit);
  EXPECT_EQ(root.scope, std::nullopt);
  EXPECT_EQ(root.operation, guard_.operation);
  EXPECT_TRUE(observation_active());
}

TEST_F(ExecutionStack, NestedSpansInheritMarksAndScopes) {
  ExecutionGuard attempt = enter_execution(ExecutionPurpose::kRuntimeAttempt);
  const ExecutionContext a = top();
  // The parent is the operation id because the root frame's execution id is the operation id.
  EXPECT_EQ(a.parent_execution_id, operation_id());
  EXPECT_TRUE(a.execution_id.starts_with("execution-"));
  EXPECT_FALSE(a.in_validation);
  EXPECT_EQ(a.scope, std::nullopt);

  {
    ExecutionGuard engine = enter_execution(ExecutionPurpose::kEngine);
    EXPECT_EQ(top().scope, std::nullopt);
    ExecutionGuard check = enter_execution(ExecutionPurpose::kValidation);
    EXPECT_TRUE(top().in_validation);
    // A validation span entered before any commit takes the pre-commit scope.
    EXPECT_EQ(top().scope, ValidationScope::kPreCommit);
    {
      // A span of another purpose inside a validation span carries its scope and mark.
      ExecutionGuard inner = enter_execution(ExecutionPurpose::kEngine);
      EXPECT_TRUE(top().in_validation);
      EXPECT_EQ(top().scope, ValidationScope::kPreCommit);
      EXPECT_EQ(top().purpose, ExecutionPurpose::kEngine);
    }
  }
  // Leaving the block pops inner, check and engine in reverse order, so the attempt is on top
  // again.
  EXPECT_EQ(top().execution_id, a.execution_id);

  {
    ExecutionGuard verify = enter_execution(ExecutionPurpose::kPostExecutionValidation);
    // A post-execution validation span sets its own scope, and a plain validation beneath it keeps
    // that scope instead of taking pre-commit.
    EXPECT_EQ(top().scope, ValidationScope::kPostExecution);
    EXPECT_TRUE(top().in_validation);
    ExecutionGuard check = enter_execution(ExecutionPurpose::kValidation);
    EXPECT_EQ(top().scope, ValidationScope::kPostExecution);
    record_stage(Stage::kValidationStarted);
    EXPECT_EQ(last_event().validation_scope, ValidationScope::kPostExecution);
  }

  // Every span left its span_started and span_done, each on its own execution and parent.
  const TimingRun r = run();
  size_t started = 0;
  size_t done = 0;
  for (const TimingEvent& event : r.events) {
    if (event.stage == TimingStage(Stage::kSpanStarted)) ++started;
    if (event.stage == TimingStage(Stage::kSpanDone)) ++done;
  }
  // Six starts: attempt, engine, check, inner, verify and check; five closed, because the attempt
  // guard is still alive.
  EXPECT_EQ(started, 6u);
  EXPECT_EQ(done, 5u);  // the attempt is still open
  // Index 2 holds only if exactly two events come before the attempt's span_started.
  const TimingEvent& first_span = r.events[2];
  EXPECT_EQ(first_span.stage, TimingStage(Stage::kSpanStarted));
  EXPECT_EQ(first_span.execution_id, a.execution_id);
  EXPECT_EQ(first_span.parent_execution_id, operation_id());
  EXPECT_EQ(first_span.purpose, ExecutionPurpose::kRuntimeAttempt);
}

TEST_F(ExecutionStack, CommitDoneMarksTheWholeStackAndLaterValidationIsPostCommit) {
  {
    ExecutionGuard engine = enter_execution(ExecutionPurpose::kEngine);
    ExecutionGuard check = enter_execution(ExecutionPurpose::kValidation);
    record_stage(Stage::kValidationStarted);
    EXPECT_EQ(last_event().validation_scope, ValidationScope::kPreCommit);
    exit_execution(std::move(check));
    // commit_done sets after_commit on every frame still on the stack, here engine and root; check
    // was closed first.
    record_stage(Stage::kCommitDone);
    EXPECT_TRUE(top().after_commit);

    // With the mark set, a new validation span takes the post-commit scope.
    ExecutionGuard after = enter_execution(ExecutionPurpose::kValidation);
    EXPECT_EQ(top().scope, ValidationScope::kPostCommit);
    record_stage(Stage::kValidationDone);
    EXPECT_EQ(last_event().validation_scope, ValidationScope::kPostCommit);
  }
  // The mark reached the root too, so it outlives the spans.
  EXPECT_TRUE(top().after_commit);
  {
    ExecutionGuard check = enter_execution(ExecutionPurpose::kValidation);
    EXPECT_EQ(top().scope, ValidationScope::kPostCommit);
    // A batch item starts without the mark, and so do validations inside it.
    ExecutionGuard item = enter_execution(ExecutionPurpose::kBatchItem);
    EXPECT_FALSE(top().after_commit);
    EXPECT_EQ(top().scope, ValidationScope::kPostCommit);  // inherited from the parent
  }
  ExecutionGuard item = enter_execution(ExecutionPurpose::kBatchItem);
  ExecutionGuard check = enter_execution(ExecutionPurpose::kValidation);
  // A validation directly under a batch item is pre-commit again, even though the root keeps its
  // mark.
  EXPECT_EQ(top().scope, ValidationScope::kPreCommit);
}

TEST_F(ExecutionStack, APreCommitValidationSpanRestoresThePhaseItFound) {
  ExecutionGuard engine = enter_execution(ExecutionPurpose::kEngine);
  record_stage(Stage::kEngineStarted);
  // engine_started moved the phase from preparing to running.
  ASSERT_EQ(phase(), ProgressPhase::kRunning);
  {
    ExecutionGuard check = enter_execution(ExecutionPurpose::kValidation);
    // The span found running with no commit yet, so it keeps running to put back when it exits.
    EXPECT_EQ(check.restore_phase(), ProgressPhase::kRunning);
    record_stage(Stage::kValidationStarted);
    EXPECT_EQ(phase(), ProgressPhase::kValidating);
  }
  EXPECT_EQ(phase(), ProgressPhase::kRunning);
  // The restore also sent a new snapshot to the sink, not just a change to the record.
  EXPECT_EQ(sink_->phases().back(), ProgressPhase::kRunning);

  // Found in a later phase: nothing to restore.
  record_stage(Stage::kEngineDataDone);
  {
    ExecutionGuard check = enter_execution(ExecutionPurpose::kValidation);
    EXPECT_EQ(check.restore_phase(), std::nullopt);
    record_stage(Stage::kValidationStarted);
  }
  EXPECT_EQ(phase(), ProgressPhase::kValidating);

  // After a commit on this thread: nothing to restore either.
  record_stage(Stage::kCommitDone);
  record_stage(Stage::kEngineStarted);  // ignored: the phase is past running
  {
    platform::BreakableMutex::Guard lock(guard_.operation->mutex);
    // Setting the phase back to running under the mutex leaves the commit mark as the only thing
    // that blocks a restore.
    guard_.operation->progress.phase = ProgressPhase::kRunning;
  }
  {
    ExecutionGuard check = enter_execution(ExecutionPurpose::kValidation);
    EXPECT_EQ(check.restore_phase(), std::nullopt);
    record_stage(Stage::kValidationStarted);
  }
  EXPECT_EQ(phase(), ProgressPhase::kValidating);
}

TEST_F(ExecutionStack, NoRestoreOnceTheOperationHasEnded) {
  ExecutionGuard check = enter_execution(ExecutionPurpose::kValidation);
  // A validation span entered at once finds preparing, the phase of a fresh operation.
  ASSERT_EQ(check.restore_phase(), ProgressPhase::kPreparing);
  // Recording the outcome ends the operation, so the exit below neither restores preparing nor
  // records span_done, yet it still pops the frame.
  record_operation_outcome(guard_, OperationOutcome::kFailed);
  const size_t held = run().events.size();
  exit_execution(std::move(check));
  EXPECT_EQ(phase(), ProgressPhase::kFailed);
  EXPECT_EQ(run().events.size(), held);  // span_done came too late
  EXPECT_EQ(execution_stack_depth(), 1u);
}

TEST_F(ExecutionStack, GuardsCloseOnceWhetherExitedOrDestroyed) {
  const size_t depth = execution_stack_depth();
  ExecutionGuard outer = enter_execution(ExecutionPurpose::kEngine);
  // Moving hands over the open span; the moved-from guard is inactive and its destruction closes
  // nothing.
  ExecutionGuard moved = std::move(outer);
  EXPECT_FALSE(outer.active());
  EXPECT_TRUE(moved.active());
  // A guard's depth is the stack depth taken before its push, which is the index of its own frame.
  EXPECT_EQ(moved.depth(), depth);
  exit_execution(std::move(moved));
  EXPECT_FALSE(moved.active());
  EXPECT_EQ(execution_stack_depth(), depth);
  const size_t events = run().events.size();
  exit_execution(std::move(moved));  // a closed guard does nothing
  EXPECT_EQ(run().events.size(), events);
}

TEST_F(ExecutionStack, WorkerThreadsRecordThroughACopyOnly) {
  ExecutionGuard engine = enter_execution(ExecutionPurpose::kEngine);
  const ExecutionContext spawning = top();
  // Ids come from one counter, so drawing one before and one after the worker shows whether the
  // worker's span took an id.
  const std::string next_before = next_observer_id("probe");

  std::optional<ExecutionContext> worker_current;
  bool worker_active = true;
  bool worker_span_active = true;
  // The worker gets the spawning context by value; its own thread has no stack, so only
  // record_stage_for can reach the operation.
  std::thread worker([&, copy = *current_execution()]() mutable {
    worker_current = current_execution();
    worker_active = observation_active();
    worker_span_active = enter_execution(ExecutionPurpose::kEngine).active();
    record_stage(Stage::kCleanupDone);             // no stack here: nothing
    record_engine_selected(TimingEngineKind::kNative, "zip", std::nullopt);  // nothing
    note_operation_effect(2);                       // nothing
    record_stage_for(std::move(copy), Stage::kEngineDataDone);
  });
  worker.join();

  EXPECT_EQ(worker_current, std::nullopt);
  EXPECT_FALSE(worker_active);
  EXPECT_FALSE(worker_span_active);
  // The inactive span took no id.
  const std::string next_after = next_observer_id("probe");
  // Skips the six-character prefix and parses the rest as hex; a difference of exactly one means
  // the worker took no id.
  EXPECT_EQ(std::stoull(next_after.substr(6), nullptr, 16),
            std::stoull(next_before.substr(6), nullptr, 16) + 1);

  const TimingEvent event = last_event();
  EXPECT_EQ(event.stage, TimingStage(Stage::kEngineDataDone));
  // The event carries the spawning span's ids, so work done on the worker shows up as the engine
  // span's.
  EXPECT_EQ(event.execution_id, spawning.execution_id);
  EXPECT_EQ(event.parent_execution_id, spawning.parent_execution_id);
  // The effect noted on the worker was dropped.
  EXPECT_EQ(progress_of(*guard_.operation).effect, std::nullopt);
}

TEST_F(ExecutionStack, EngineMetadataKeepsKnownLabelsAndPlainVersions) {
  struct Case {
    std::optional<std::string_view> format;
    std::optional<std::string_view> version;
    std::optional<std::string> recorded_format;
    std::optional<std::string> recorded_version;
  };
  // A version of 32 characters is kept, and one of 33 is dropped.
  const std::string longest(32, '9');
  const std::string too_long(33, '9');
  // Known labels are lowercased, while unknown names and a leading dot drop the format; versions
  // are kept only when made of digits and dots, up to 32 characters, so empty, "24a" and "24 09"
  // are dropped.
  const Case cases[] = {
      {"zip", "24.09", "zip", "24.09"},
      {"ZIP", "...", "zip", "..."},
      {"Tar", longest, "tar", longest},
      {"no-such-format", too_long, std::nullopt, std::nullopt},
      {".zip", "", std::nullopt, std::nullopt},
      {std::nullopt, "24a", std::nullopt, std::nullopt},
      {std::nullopt, "24 09", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  ExecutionGuard engine = enter_execution(ExecutionPurpose::kEngine);
  for (const Case& c : cases) {
    record_engine_selected(TimingEngineKind::kUnar, c.format, c.version);
    const TimingEvent event = last_event();
    EXPECT_EQ(event.stage, TimingStage(Stage::kEngineSelected));
    EXPECT_EQ(event.purpose, ExecutionPurpose::kEngine);
    EXPECT_EQ(event.validation_scope, std::nullopt);
    ASSERT_TRUE(event.metadata.has_value());
    EXPECT_EQ(*event.metadata, EventMetadata(EngineMetadata{TimingEngineKind::kUnar,
                                                            c.recorded_format,
                                                            c.recorded_version}))
        << c.format.value_or("(none)") << " " << c.version.value_or("(none)");
  }
}

TEST_F(ExecutionStack, MetadataEventsNeitherMovePhaseNorStopAtTheEnd) {
  // Metadata events do not publish progress, so the sequence stays put.
  const uint64_t sequence = progress_of(*guard_.operation).sequence;
  record_stage_with_metadata(Stage::kStatisticsObserved, StatisticsMetadata{1, 2, 3});
  EXPECT_EQ(progress_of(*guard_.operation).sequence, sequence);

  // After the outcome, a metadata event is still recorded but a plain stage is not.
  record_operation_outcome(guard_, OperationOutcome::kSucceeded);
  CommitSummary summary;
  summary.result = CommitResult::kSucceeded;
  record_stage_with_metadata(Stage::kCommitSummary, CommitSummaryMetadata{summary});
  record_stage(Stage::kSpanDone);  // dropped: the operation has ended
  const TimingEvent event = last_event();
  EXPECT_EQ(event.stage, TimingStage(Stage::kCommitSummary));
  EXPECT_EQ(event.metadata, EventMetadata(CommitSummaryMetadata{summary}));
}

TEST_F(ExecutionStack, TheEffectOnlyRises) {
  struct Case {
    std::vector<uint8_t> levels;
    std::optional<uint8_t> effect;
  };
  // Levels 0 to 2 are kept only when higher than the current effect; 3 is ignored, so {1, 3} ends
  // at 1.
  const Case cases[] = {
      {{}, std::nullopt},
      {{0}, 0},
      {{1, 0}, 1},
      {{0, 1}, 1},
      {{2, 1, 0}, 2},
      {{0, 2}, 2},
      {{3}, std::nullopt},
      {{1, 3}, 1},
  };
  for (const Case& c : cases) {
    {
      platform::BreakableMutex::Guard lock(guard_.operation->mutex);
      // Cleared under the mutex before each case, so every case starts from no effect.
      guard_.operation->progress.effect.reset();
    }
    for (uint8_t level : c.levels) note_operation_effect(level);
    EXPECT_EQ(progress_of(*guard_.operation).effect, c.effect);
  }
  record_operation_outcome(guard_, OperationOutcome::kCancelled);
  // After the outcome the note of 2 is refused, leaving the 1 from the last case.
  note_operation_effect(2);
  EXPECT_EQ(progress_of(*guard_.operation).effect, 1);
}

}  // namespace
}  // namespace orvanta::observe
