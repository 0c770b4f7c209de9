// Timing stays off in this process; operations may still be begun, as an embedding caller would.
#include "observe/observer_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "observe/execution_stack.h"
#include "observe/operation_observer.h"
#include "observe_fixtures.h"

namespace orvanta::observe {
namespace {

using testing::progress_of;
using testing::RecordingSink;

bool is_lower_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(ObserverIds, PrefixHyphenAndSixteenHexDigitsUniqueAcrossThreads) {
  const std::string id = next_observer_id(kSnapshotIdPrefix);
  ASSERT_EQ(id.size(), std::string("snapshot-").size() + 16);
  EXPECT_TRUE(id.starts_with("snapshot-"));
  EXPECT_TRUE(is_lower_hex(id.substr(9)));

  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(next_observer_id("x"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(ProcessClock, OneDomainAndATimeThatNeverGoesBack) {
  const std::string& domain = clock_domain();
  EXPECT_TRUE(domain.starts_with("clock-"));
  EXPECT_TRUE(is_lower_hex(domain.substr(6)));
  EXPECT_NE(domain[6], '0');  // no leading zeros after 1970
  std::string seen_by_thread;
  std::thread([&] { seen_by_thread = clock_domain(); }).join();
  EXPECT_EQ(seen_by_thread, domain);

  double previous = now_ms();
  EXPECT_GE(previous, 0.0);
  for (int i = 0; i < 1000; ++i) {
    const double now = now_ms();
    ASSERT_GE(now, previous);
    previous = now;
  }
  const OperationStart start = operation_start_now();
  EXPECT_EQ(start.request_received_ms, start.invoke_received_ms);
  EXPECT_GE(start.request_received_ms, previous);
  EXPECT_EQ(start.request_id, std::nullopt);
  EXPECT_EQ(start.request_source, std::nullopt);
}

TEST(ProgressSnapshots, CountSaturatingAndCarryTheOperation) {
  const auto operation = make_operation_state(9, nullptr);
  ProgressRecord progress;
  progress.counter_a = 4;
  progress.phase = ProgressPhase::kCommitting;
  const ProgressSnapshot first = progress_snapshot(*operation, progress);
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.operation_id, operation->operation_id);
  EXPECT_EQ(first.kind, 9u);
  EXPECT_EQ(first.counter_a, 4u);
  EXPECT_EQ(first.counter_b, std::nullopt);
  EXPECT_EQ(first.phase, ProgressPhase::kCommitting);

  progress.sequence = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(progress_snapshot(*operation, progress).sequence, std::numeric_limits<uint64_t>::max());
}

TEST(ProgressHook, NestedSnapshotsAreDiscardedAndAThrowingSinkLeavesTheFlagClear) {
  auto sink = std::make_shared<RecordingSink>();
  const auto operation = make_operation_state(0, sink);
  ProgressRecord progress;
  int nested_calls = 0;
  sink->on_progress = [&](const ProgressSnapshot&) {
    ++nested_calls;
    notify_progress_hook(*operation, progress_snapshot(*operation, progress));
  };
  notify_progress_hook(*operation, progress_snapshot(*operation, progress));
  EXPECT_EQ(nested_calls, 1);
  EXPECT_EQ(sink->snapshots().size(), 1u);

  sink->on_progress = [](const ProgressSnapshot&) { throw std::runtime_error("sink failed"); };
  EXPECT_THROW(notify_progress_hook(*operation, progress_snapshot(*operation, progress)),
               std::runtime_error);
  sink->on_progress = nullptr;
  notify_progress_hook(*operation, progress_snapshot(*operation, progress));
  EXPECT_EQ(sink->snapshots().size(), 3u);
  EXPECT_EQ(sink->snapshots().back().sequence, 4u);
}

TEST(TimingOff, AnOperationStillMovesItsPhaseButNoRunIsKept) {
  auto sink = std::make_shared<RecordingSink>();
  OperationGuard guard = begin_operation_now(0, sink);
  EXPECT_FALSE(timing_enabled());
  EXPECT_FALSE(observation_active());
  {
    ExecutionGuard engine = enter_execution(ExecutionPurpose::kEngine);
    EXPECT_TRUE(engine.active());
    record_stage(Stage::kEngineStarted);
    record_engine_selected(TimingEngineKind::kNative, std::nullopt, std::nullopt);
  }
  record_operation_outcome(guard, OperationOutcome::kSucceeded);
  EXPECT_EQ(sink->phases(),
            (std::vector<ProgressPhase>{ProgressPhase::kPreparing, ProgressPhase::kRunning,
                                        ProgressPhase::kFinishing, ProgressPhase::kSucceeded}));
  EXPECT_TRUE(copy_held_runs().empty());
  EXPECT_TRUE(copy_held_runs(guard.operation->operation_id).empty());
  end_operation_scope(std::move(guard));
}

TEST(FormatLabels, AnsweredByTheInstalledChecker) {
  set_format_label_checker(nullptr);
  EXPECT_EQ(check_format_label("zip").error().message(), "unknown format");
  set_format_label_checker([](std::string_view label) -> std::expected<std::string, AppFailure> {
    if (label == "Fake") return std::string("fake");
    return std::unexpected(AppFailure::untagged("unknown format"));
  });
  EXPECT_EQ(check_format_label("Fake"), std::string("fake"));
  EXPECT_FALSE(check_format_label("zip").has_value());
  set_format_label_checker(nullptr);
}

}  // namespace
}  // namespace orvanta::observe
