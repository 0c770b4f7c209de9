#include "safefs/commit_timer.h"

#include <chrono>
#include <limits>

namespace orvanta {

namespace {

using observe::CommitCallMeasurement;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

}  // namespace

MonotonicReading read_monotonic_clock() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return MonotonicReading{static_cast<int64_t>(seconds.count()),
                          static_cast<uint32_t>(nanos.count())};
}

uint64_t elapsed_microseconds(MonotonicReading from, MonotonicReading to) {
  if (to.seconds < from.seconds ||
      (to.seconds == from.seconds && to.nanoseconds <= from.nanoseconds)) {
    return 0;
  }
  uint64_t seconds = static_cast<uint64_t>(to.seconds) - static_cast<uint64_t>(from.seconds);
  int64_t nanos = static_cast<int64_t>(to.nanoseconds) - static_cast<int64_t>(from.nanoseconds);
  if (nanos < 0) {
    --seconds;
    nanos += 1'000'000'000;
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (seconds > kMax / 1'000'000) return kMax;
  return saturating_add(seconds * 1'000'000, static_cast<uint64_t>(nanos) / 1'000);
}

CommitTimer CommitTimer::begin(bool destination_pre_existed, bool timing_on, Clock clock) {
  CommitTimer timer;
  timer.destination_pre_existed = destination_pre_existed;
  timer.clock = std::move(clock);
  if (timing_on) timer.start = timer.clock();
  return timer;
}

void CommitTimer::add(CommitSlot which, MonotonicReading before, MonotonicReading after) {
  add_calls(which, 1, before, after);
}

void CommitTimer::add_calls(CommitSlot which, uint64_t calls, MonotonicReading before,
                            MonotonicReading after) {
  CommitCallMeasurement& measured = slot(which);
  measured.calls = saturating_add(measured.calls, calls);
  measured.elapsed_us = saturating_add(measured.elapsed_us, elapsed_microseconds(before, after));
}

}  // namespace orvanta
