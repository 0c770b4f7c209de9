// The cost of observer calls. With diagnostic timing off (the normal case) every call made from the
// program's layers must cost about as much as an empty function call; the switched-on figures show
// what a timing run costs per recorded stage.
#include <benchmark/benchmark.h>

#include "observe/execution_stack.h"
#include "observe/operation_observer.h"

namespace orvanta::observe {
namespace {

[[gnu::noinline]] void empty_function(Stage stage) { benchmark::DoNotOptimize(stage); }

void BM_EmptyFunctionCall(benchmark::State& state) {
  for (auto _ : state) empty_function(Stage::kEngineStarted);
}
BENCHMARK(BM_EmptyFunctionCall);

void BM_RecordStageSwitchedOff(benchmark::State& state) {
  for (auto _ : state) record_stage(Stage::kEngineStarted);
}
BENCHMARK(BM_RecordStageSwitchedOff);

void BM_SpanSwitchedOff(benchmark::State& state) {
  for (auto _ : state) {
    ExecutionGuard guard = enter_execution(ExecutionPurpose::kEngine);
    benchmark::DoNotOptimize(guard);
  }
}
BENCHMARK(BM_SpanSwitchedOff);

void BM_EngineSelectedSwitchedOff(benchmark::State& state) {
  for (auto _ : state) record_engine_selected(TimingEngineKind::kNative, "zip", std::nullopt);
}
BENCHMARK(BM_EngineSelectedSwitchedOff);

void BM_ObservationActiveSwitchedOff(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(observation_active());
}
BENCHMARK(BM_ObservationActiveSwitchedOff);

// Timing on, one operation open: each stage is measured as pretty JSON and appended until the run
// is full, then measured and counted as dropped. Runs after the switched-off cases, since timing
// cannot be switched off again.
void BM_RecordStageSwitchedOn(benchmark::State& state) {
  set_timing_persistence();
  OperationGuard guard = begin_operation_now(0);
  for (auto _ : state) record_stage(Stage::kCleanupDone);
  end_operation_scope(std::move(guard));
}
BENCHMARK(BM_RecordStageSwitchedOn);

}  // namespace
}  // namespace orvanta::observe
