// What one save of a timing run costs. Every save re-reads and validates all four slot files, so
// the cost grows with what the slots hold: the full case (four runs near the 1 MiB budget) is the
// worst a save can meet.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "observe/operation_timing_store.h"
#include "observe/timing_events.h"
#include "observe/timing_reader.h"

namespace orvanta::observe {
namespace {

TimingRun run_of(const std::string& operation_id, size_t events) {
  TimingRun run;
  run.operation_id = operation_id;
  run.clock_domain = "clock-1";
  for (size_t i = 0; i < events; ++i) {
    TimingEvent event;
    event.operation_id = operation_id;
    event.execution_id = "execution-00000000000000" + std::to_string(10 + i % 90);
    event.parent_execution_id = operation_id;
    event.purpose = ExecutionPurpose::kEngine;
    event.stage = Stage::kEngineStarted;
    event.backend_ms = 1.25 + static_cast<double>(i);
    run.events.push_back(event);
  }
  return run;
}

// The number of events that fills `percent` of a run's byte budget.
size_t events_for(int64_t percent) {
  const uint64_t cost = event_cost(run_of("operation-1", 1).events.front());
  return static_cast<size_t>((kRunBudgetLimit - kInitialRunBudget) * percent / 100 / cost);
}

// Each slot holds a run filling the given percentage of its budget; the benchmark saves a run of
// the same size again. Wall time includes two fsyncs (the file and the folder).
void BM_SaveRun(benchmark::State& state) {
  const size_t events = events_for(state.range(0));
  char templ[] = "/tmp/orvanta-bench-XXXXXX";
  const std::filesystem::path base = mkdtemp(templ);
  auto store = TimingSnapshotStore::open_creating(base / "Orvanta");
  if (!store) {
    state.SkipWithError("store did not open");
    return;
  }
  for (int i = 1; i <= 4; ++i) {
    (void)store->save_run(run_of("operation-" + std::to_string(i), events), 1);
  }
  const TimingRun again = run_of("operation-2", events);
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto slot = store->save_run(again, 2);
    if (!slot) state.SkipWithError("save failed");
  }
  for (const auto& slot : store->slots()) {
    if (slot) bytes += serialize_stored_run(*slot).size();
  }
  state.counters["slot_bytes"] = static_cast<double>(bytes);
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_SaveRun)->Arg(1)->Arg(25)->Arg(99)->Unit(benchmark::kMillisecond);

// Reading and validating one full slot's text (no file system).
void BM_ReadStoredRun(benchmark::State& state) {
  const StoredRun stored{std::string(kStoredRunSchemaVersion), 1,
                         run_of("operation-1", events_for(99))};
  const std::string text = serialize_stored_run(stored);
  for (auto _ : state) benchmark::DoNotOptimize(read_stored_run(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadStoredRun)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvanta::observe
