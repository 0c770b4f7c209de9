/*
 * Reads the steady clock as whole seconds plus a nanosecond remainder, turns two readings into a
 * saturating microsecond count, and accumulates call counts and elapsed time in the per-phase
 * slots of a commit timer. A timer made by begin keeps its clock and, only when timing is on, a
 * start reading. add records one call, and add_calls records several calls that share one wall
 * span. add_shares folds the slots of parallel lane timers into this one, scaling their time down
 * to the wall span.
 */
#include "safefs/commit_timer.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/saturating_add.h"

namespace orvanta {

namespace {

using observe::CommitCallMeasurement;

}  // namespace

MonotonicReading read_monotonic_clock() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Subtracting the whole seconds leaves a remainder below one second, so for a reading after the
  // clock's epoch the nanosecond part stays within 0 to 999,999,999 and never reaches
  // kTimingOffNanoseconds.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return MonotonicReading{static_cast<int64_t>(seconds.count()),
                          static_cast<uint32_t>(nanos.count())};
}

uint64_t elapsed_microseconds(MonotonicReading from, MonotonicReading to) {
  // A `to` that is equal or earlier gives 0, so the unsigned subtraction below never wraps.
  if (to.seconds < from.seconds ||
      (to.seconds == from.seconds && to.nanoseconds <= from.nanoseconds)) {
    return 0;
  }
  uint64_t seconds = static_cast<uint64_t>(to.seconds) - static_cast<uint64_t>(from.seconds);
  int64_t nanos = static_cast<int64_t>(to.nanoseconds) - static_cast<int64_t>(from.nanoseconds);
  // Borrows a second when the nanosecond difference is negative: from {5, 900000000} to {7,
  // 100000000} gives 1 s and 200,000,000 ns, which is 1,200,000 us.
  if (nanos < 0) {
    --seconds;
    nanos += 1'000'000'000;
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Past this bound the multiplication by 1,000,000 would overflow, so the result saturates at the
  // maximum instead.
  if (seconds > kMax / 1'000'000) return kMax;
  return saturating_add(seconds * 1'000'000, static_cast<uint64_t>(nanos) / 1'000);
}

CommitTimer CommitTimer::begin(bool destination_pre_existed, bool timing_on, Clock clock) {
  CommitTimer timer;
  timer.destination_pre_existed = destination_pre_existed;
  timer.clock = std::move(clock);
  // Without timing, start keeps its default nanosecond part of kTimingOffNanoseconds, which is
  // what timing_on tests; the clock is stored either way.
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

void CommitTimer::add_shares(std::span<const CommitTimer* const> lanes, uint64_t lanes_busy_us,
                             MonotonicReading before, MonotonicReading after) {
  const uint64_t wall_us = elapsed_microseconds(before, after);
  for (size_t s = 0; s < kCommitSlotCount; ++s) {
    uint64_t calls = 0;
    uint64_t lanes_us = 0;
    for (const CommitTimer* lane : lanes) {
      calls = saturating_add(calls, lane->slots[s].calls);
      lanes_us = saturating_add(lanes_us, lane->slots[s].elapsed_us);
    }
    // A slot that no lane called is left untouched.
    if (calls == 0) continue;
    // A lane's slots lie within its busy time; a clock that says otherwise gives no more than all.
    const uint64_t busy = std::max(lanes_busy_us, lanes_us);
    // The share is wall time scaled by the slot's part of the busy time: 100 us of wall time, 400
    // us busy and 100 us in the slot give 25 us. The long double product cannot overflow 64 bits.
    const uint64_t share =
        busy == 0 ? 0
                  : static_cast<uint64_t>(static_cast<long double>(wall_us) * lanes_us / busy);
    slots[s].calls = saturating_add(slots[s].calls, calls);
    slots[s].elapsed_us = saturating_add(slots[s].elapsed_us, share);
  }
}

}  // namespace orvanta
