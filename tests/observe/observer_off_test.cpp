// Timing is never switched on in this process: the state of every program run without
// diagnostic timing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "observe/execution_stack.h"
#include "observe/operation_observer.h"
#include "observe/timing_events.h"

namespace orvanta::observe {
namespace {

std::atomic<int> g_checker_calls{0};

std::expected<std::string, AppFailure> counting_checker(std::string_view label) {
  ++g_checker_calls;
  return std::string(label);
}

// One test in this executable on purpose: it also checks the first id of a fresh process.
TEST(SwitchedOffObserver, EveryCallDoesNothingAndTakesNoId) {
  set_format_label_checker(&counting_checker);

  EXPECT_FALSE(timing_enabled());
  EXPECT_FALSE(observation_active());
  EXPECT_EQ(current_execution(), std::nullopt);

  ExecutionGuard span = enter_execution(ExecutionPurpose::kValidation);
  EXPECT_FALSE(span.active());
  for (int i = 0; i <= static_cast<int>(Stage::kTerminalCancelled); ++i) {
    record_stage(static_cast<Stage>(i));
  }
  record_engine_selected(TimingEngineKind::kSevenZip, "zip", "24.09");
  record_stage_with_metadata(Stage::kCommitSummary, CommitSummaryMetadata{});
  note_operation_effect(1);
  exit_execution(std::move(span));
  stamp_process_exit();

  EXPECT_EQ(execution_stack_depth(), 0u);
  EXPECT_TRUE(copy_held_runs().empty());
  EXPECT_EQ(g_checker_calls.load(), 0);

  // Nothing above took an id: the counter starts at 1, and all prefixes share it.
  EXPECT_EQ(next_observer_id(kOperationIdPrefix), "operation-0000000000000001");
  EXPECT_EQ(next_observer_id(kExecutionIdPrefix), "execution-0000000000000002");
  EXPECT_EQ(next_observer_id(kSnapshotIdPrefix), "snapshot-0000000000000003");
}

}  // namespace
}  // namespace orvanta::observe
