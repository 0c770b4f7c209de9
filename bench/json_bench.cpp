// Reading and compact writing of a timing-run-sized document (about 100 KB).
#include <string>

#include <benchmark/benchmark.h>

#include "json/reader.h"
#include "json/writer.h"

namespace orvanta::json {
namespace {

// Builds the stored timing-run shape: a top object holding schema_version, saved_at_unix_ms and
// run, with run holding 400 events, each with a nested metadata object. The loop stops on
// events.size(), not on i, so there are exactly 400 events. Events differ only in execution_id and
// backend_ms; event 3, for instance, gets execution-1003 and 1234.5678 + 3 * 0.125 = 1234.9428.
Value sample_document() {
  Array events;
  for (int i = 0; events.size() < 400; ++i) {
    Object event;
    event.append("operation_id", "operation-00000000deadbeef");
    event.append("execution_id", "execution-" + std::to_string(1000 + i));
    event.append("parent_execution_id", "operation-00000000deadbeef");
    event.append("purpose", "engine");
    event.append("stage", "engine_data_done");
    event.append("backend_ms", 1234.5678 + i * 0.125);
    Object metadata;
    metadata.append("type", "engine");
    metadata.append("kind", "seven_zip");
    metadata.append("format", "zip");
    metadata.append("version", "23.01");
    event.append("metadata", metadata);
    events.push_back(Value(event));
  }
  Object run;
  run.append("operation_id", "operation-00000000deadbeef");
  run.append("clock_domain", "clock-17a2b3c4d5e6f708");
  run.append("request_origin", "engine_invoke");
  run.append("updated_at_unix_ms", 1700000000000u);
  run.append("events", events);
  run.append("dropped", 0);
  Object stored;
  stored.append("schema_version", "operation-timing-store-v0.1");
  stored.append("saved_at_unix_ms", 1700000000000u);
  stored.append("run", run);
  return Value(stored);
}

void BM_Parse(benchmark::State& state) {
  // The text is written once outside the loop, so only parse is timed; bytes processed is
  // iterations times the text size, giving a throughput, and doc_bytes shows the document size.
  const std::string text = to_compact(sample_document());
  for (auto _ : state) {
    auto value = parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Parse);

void BM_WriteCompact(benchmark::State& state) {
  const Value document = sample_document();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so after the first iteration the write no longer pays
    // for growing the buffer.
    out.clear();
    write_compact(document, out);
    benchmark::DoNotOptimize(out.data());
  }
  // out.size() after the loop is the last write's length, the same in every iteration since the
  // document does not change.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteCompact);

void BM_WritePretty(benchmark::State& state) {
  const Value document = sample_document();
  std::string out;
  for (auto _ : state) {
    out.clear();
    // Same scheme as the compact case; its throughput counts the pretty output's bytes, so it
    // compares with compact by bytes written, not by document.
    write_pretty(document, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WritePretty);

}  // namespace
}  // namespace orvanta::json
