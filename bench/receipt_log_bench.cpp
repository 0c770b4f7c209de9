// The cost of one receipt-log append when the log is full (8 segments at their line limit),
// against writing the same line to a file with a plain write().
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "json/writer.h"
#include "orvan/receipt_log.h"

namespace {

using orvanta::json::Object;
using orvanta::json::Value;

// Returns the same receipt on every call, with an empty checks list, so the filler line and every
// timed append carry the same content.
Value typical_receipt() {
  Object verification;
  verification.insert("checks", orvanta::json::Array{});
  verification.insert("status", "passed");
  verification.insert("verification_version", "0.1");
  Object receipt;
  receipt.insert("action", "archive.extract");
  receipt.insert("action_version", "0.1");
  receipt.insert("attempt", 1);
  receipt.insert("attempt_id", "task-1:attempt-1");
  receipt.insert("recorded_at_unix_ms", 1765700000000ull);
  receipt.insert("receipt_version", "0.1");
  receipt.insert("request_id", "cli-1");
  receipt.insert("result", "succeeded");
  receipt.insert("reversible", false);
  receipt.insert("task_id", "task-1");
  receipt.insert("verification", std::move(verification));
  return receipt;
}

std::string make_temp_dir() {
  std::string templ = "/tmp/orvanta-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) abort();
  return templ;
}

void BM_AppendToFullLog(benchmark::State& state) {
  const std::string dir = make_temp_dir();
  orvanta::ReceiptLog log(dir);
  // One real line, repeated: 8 full segments of 1000 lines.
  if (!log.append(orvanta::ReceiptLogKind::kReceipt, typical_receipt())) abort();
  // The first append made receipts-00001.jsonl; its single line is read back so the filler repeats
  // the exact bytes the log itself writes.
  std::string line;
  std::getline(std::ifstream(dir + "/receipts-00001.jsonl"), line);
  line += '\n';
  std::string segment;
  for (int i = 0; i < 1000; ++i) segment += line;
  // Segments 1 to 8 are written through segment_file_name, overwriting the segment the first
  // append made, so all eight hold exactly 1000 copies before the timed loop starts.
  for (int n = 1; n <= 8; ++n) std::ofstream(dir + "/" + orvanta::segment_file_name(n)) << segment;

  for (auto _ : state) {
    // Each timed append is made against this full log; the first failure marks the run as errored
    // and ends the loop.
    if (!log.append(orvanta::ReceiptLogKind::kReceipt, typical_receipt())) {
      state.SkipWithError("append failed");
      break;
    }
  }
  // The line length is reported so the per-append time can be read against the size of what was
  // written.
  state.counters["line_bytes"] = static_cast<double>(line.size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendToFullLog)->Unit(benchmark::kMillisecond);

void BM_PlainWriteOfTheSameLine(benchmark::State& state) {
  const std::string dir = make_temp_dir();
  // The same receipt as a compact line plus newline, built once; the descriptor is opened once
  // with O_APPEND, so each iteration is a single write() to the file's end, the floor that the log
  // append is compared with.
  const std::string line = orvanta::json::to_compact(typical_receipt()) + "\n";
  const int fd = open((dir + "/plain.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  for (auto _ : state) {
    if (write(fd, line.data(), line.size()) < 0) abort();
  }
  close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainWriteOfTheSameLine)->Unit(benchmark::kMillisecond);

}  // namespace
