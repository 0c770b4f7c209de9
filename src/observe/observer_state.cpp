/*
 * Holds the process-wide observer state behind one breakable mutex, with an atomic hint mirroring
 * the switch so idle callers skip the lock. It also holds the shared id counter, the progress
 * snapshots and hook calls of operations, and the installed format-label checker. Timing is
 * switched on once and never off.
 */
#include "observe/observer_state.h"

#include <atomic>
#include <limits>

#include "core/process_clock.h"

namespace orvanta::observe {
namespace {

struct GlobalObserver {
  platform::BreakableMutex mutex;
  ObserverState state;
};

GlobalObserver& global_observer() {
  static GlobalObserver observer;
  return observer;
}

// Mirrors `persist` so that callers can skip building events while timing is off without taking
// the mutex. Set once, never cleared, like `persist` itself.
std::atomic<bool> g_persist_hint{false};

std::atomic<uint64_t> g_observer_id_counter{0};

std::atomic<FormatLabelChecker> g_format_label_checker{nullptr};

// Set while this thread is inside a ProgressSink::progress call.
constinit thread_local bool t_in_progress_hook = false;

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

ObserverLock::ObserverLock() : guard_(global_observer().mutex) {}

ObserverState& ObserverLock::state() { return global_observer().state; }

bool set_timing_persistence() {
  {
    ObserverLock lock;
    if (!lock.broken()) {
      lock.state().persist = true;
      // The hint is set only when the lock is not broken, so a broken observer stays off for
      // lock-free callers too.
      g_persist_hint.store(true, std::memory_order_release);
    }
  }
  return timing_enabled();
}

bool timing_enabled() {
  // A false hint answers without the mutex; a true one is confirmed under the lock, where a broken
  // mutex also yields false.
  if (!g_persist_hint.load(std::memory_order_acquire)) return false;
  ObserverLock lock;
  return !lock.broken() && lock.state().persist;
}

bool timing_switched_on_hint() { return g_persist_hint.load(std::memory_order_relaxed); }

std::vector<TimingRun> copy_held_runs(std::optional<std::string_view> operation_id) {
  std::vector<TimingRun> copies;
  ObserverLock lock;
  if (lock.broken() || !lock.state().persist) return copies;
  for (const TimingRun& run : lock.state().runs) {
    if (!operation_id || run.operation_id == *operation_id) copies.push_back(run);
  }
  return copies;
}

std::string next_observer_id(std::string_view prefix) {
  // Adding 1 to the fetched value makes ids start at 1. For example, the third id with prefix
  // "execution" is "execution-0000000000000003".
  uint64_t value = g_observer_id_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string id;
  id.reserve(prefix.size() + 17);
  id.append(prefix);
  id.push_back('-');
  char digits[16];
  // Filled from the right four bits at a time, so the 16 digits cover all 64 bits, zero-padded.
  for (int i = 15; i >= 0; --i) {
    digits[i] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  id.append(digits, sizeof digits);
  return id;
}

double now_ms() { return ProcessClock::instance().now_ms(); }

const std::string& clock_domain() { return ProcessClock::instance().clock_domain(); }

OperationStart operation_start_now() {
  OperationStart start;
  const double now = now_ms();
  start.request_received_ms = now;
  // One clock reading serves both fields, so they are equal.
  start.invoke_received_ms = now;
  return start;
}

std::shared_ptr<OperationState> make_operation_state(uint32_t kind,
                                                     std::shared_ptr<ProgressSink> hook) {
  return std::make_shared<OperationState>(next_observer_id(kOperationIdPrefix), std::move(hook),
                                          kind);
}

ProgressSnapshot progress_snapshot(const OperationState& operation, ProgressRecord& progress) {
  // At the maximum the count stays put instead of wrapping to 0, so sequence never goes backwards.
  if (progress.sequence != std::numeric_limits<uint64_t>::max()) ++progress.sequence;
  ProgressSnapshot snapshot;
  snapshot.operation_id = operation.operation_id;
  snapshot.counter_a = progress.counter_a;
  snapshot.counter_b = progress.counter_b;
  snapshot.sequence = progress.sequence;
  snapshot.at_ms = now_ms();
  snapshot.kind = operation.kind;
  snapshot.phase = progress.phase;
  return snapshot;
}

void notify_progress_hook(const OperationState& operation, ProgressSnapshot snapshot) {
  // The thread flag drops any snapshot produced from inside a sink's own progress call, so such a
  // sink is never re-entered.
  if (!operation.hook || t_in_progress_hook) return;
  // Cleared on every way out, so a sink that throws does not silence the thread for good.
  struct InHook {
    InHook() { t_in_progress_hook = true; }
    ~InHook() { t_in_progress_hook = false; }
  } in_hook;
  operation.hook->progress(snapshot);
}

void set_format_label_checker(FormatLabelChecker checker) {
  g_format_label_checker.store(checker, std::memory_order_release);
}

std::expected<std::string, AppFailure> check_format_label(std::string_view label) {
  const FormatLabelChecker checker = g_format_label_checker.load(std::memory_order_acquire);
  // With no checker installed every label is unknown, and record_engine_selected then keeps no
  // format.
  if (checker == nullptr) return std::unexpected(AppFailure::untagged(std::string(kUnknownFormatText)));
  return checker(label);
}

}  // namespace orvanta::observe
