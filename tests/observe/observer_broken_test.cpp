// Mutexes left by a thread that unwound: the observer then skips its work silently.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "observe/execution_stack.h"
#include "observe/operation_observer.h"
#include "observe_fixtures.h"

namespace orvanta::observe {
namespace {

using testing::held_run;
using testing::progress_of;
using testing::stages_of;

// Throwing while the guard holds the mutex lets the guard's unwinding mark it broken; the assert
// confirms that it did.
void break_by_unwinding(platform::BreakableMutex& mutex) {
  try {
    platform::BreakableMutex::Guard guard(mutex);
    throw std::runtime_error("fault inside the critical section");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mutex.broken());
}

TEST(BrokenMutexes, ABrokenOperationMutexSilencesOnlyThatOperation) {
  ASSERT_TRUE(set_timing_persistence());
  OperationGuard healthy = begin_operation_now(0);
  const ProgressRecord before = progress_of(*healthy.operation);

  // Begun second, the broken operation is on top of this thread's stack when the validation span
  // opens.
  OperationGuard broken = begin_operation_now(0);
  break_by_unwinding(broken.operation->mutex);
  const size_t held = held_run(broken.operation->operation_id)->events.size();
  {
    ExecutionGuard check = enter_execution(ExecutionPurpose::kValidation);
    EXPECT_TRUE(check.active());
    // The span still opens, but with the operation's mutex broken it reads no phase to restore.
    EXPECT_EQ(check.restore_phase(), std::nullopt);
    record_stage(Stage::kValidationStarted);
    note_operation_effect(2);
  }
  record_operation_outcome(broken, OperationOutcome::kFailed);
  // The stage, the effect and the outcome all left the run and progress untouched, so the phase is
  // still preparing.
  EXPECT_EQ(held_run(broken.operation->operation_id)->events.size(), held);
  EXPECT_EQ(broken.operation->progress.phase, ProgressPhase::kPreparing);
  EXPECT_EQ(broken.operation->progress.effect, std::nullopt);
  // Metadata events do not need the operation's mutex.
  record_stage_with_metadata(Stage::kStatisticsObserved, StatisticsMetadata{});
  EXPECT_EQ(held_run(broken.operation->operation_id)->events.size(), held + 1);
  end_operation_scope(std::move(broken));

  // The healthy operation still records normally and publishes a newer sequence.
  record_operation_outcome(healthy, OperationOutcome::kCancelled);
  EXPECT_EQ(progress_of(*healthy.operation).phase, ProgressPhase::kCancelled);
  EXPECT_GT(progress_of(*healthy.operation).sequence, before.sequence);
  end_operation_scope(std::move(healthy));
}

TEST(BrokenMutexes, ABrokenObserverMutexSwitchesTimingOffForGood) {
  ASSERT_TRUE(set_timing_persistence());
  OperationGuard guard = begin_operation_now(0);
  ASSERT_TRUE(held_run(guard.operation->operation_id).has_value());

  // A thread that fails inside the observer's critical section.
  std::thread([] {
    try {
      ObserverLock lock;
      throw std::runtime_error("fault inside the observer");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_TRUE(ObserverLock().broken());

  // From then on timing stays off: persistence cannot be turned back on, observation is inactive
  // and no held runs remain.
  EXPECT_FALSE(timing_enabled());
  EXPECT_FALSE(set_timing_persistence());
  EXPECT_FALSE(observation_active());
  EXPECT_TRUE(copy_held_runs().empty());

  // Recording still moves the phase and never fails.
  record_stage(Stage::kEngineStarted);
  record_engine_selected(TimingEngineKind::kSevenZip, std::nullopt, std::nullopt);
  stamp_process_exit();
  // A new operation still pushes its root frame, so the execution stack keeps working without
  // timing.
  OperationGuard later = begin_operation_now(0);
  EXPECT_EQ(current_execution()->execution_id, later.operation->operation_id);
  end_operation_scope(std::move(later));
  // The engine_started recorded above still moved the first operation's phase to running.
  EXPECT_EQ(progress_of(*guard.operation).phase, ProgressPhase::kRunning);
  end_operation_scope(std::move(guard));
}

}  // namespace
}  // namespace orvanta::observe
