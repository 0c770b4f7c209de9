// The timer with which a commit measures its phases: a monotonic clock reading, the nine slots of
// the commit summary, and the timed call that adds one measurement to a slot. With timing off a
// timed call is the plain call and no clock is read.
//
// One timer belongs to one commit and is used by the thread that runs it; work the commit spreads
// over several threads is measured around the whole and added once (add_calls, add_shares).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "observe/timing_documents.h"

namespace orvanta {

// A reading of a monotonic clock.
struct MonotonicReading {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;

  friend bool operator==(const MonotonicReading&, const MonotonicReading&) = default;
};

// A nanosecond part one above any valid one: the start of a commit whose timing is off.
inline constexpr uint32_t kTimingOffNanoseconds = 1'000'000'000;

// The steady clock of the standard library.
MonotonicReading read_monotonic_clock();

// Microseconds from `from` to `to` (whole seconds times 1,000,000 plus nanoseconds / 1,000,
// rounded down); 0 when `to` is earlier; saturating.
uint64_t elapsed_microseconds(MonotonicReading from, MonotonicReading to);

// The nine measured phases of a commit, in the order of the commit summary.
enum class CommitSlot : uint8_t {
  kScan = 0,
  kPreflight = 1,
  kSourceRevalidate = 2,
  kTargetAncestor = 3,
  kFileMove = 4,
  kHandleRelease = 5,
  kBackupCleanup = 6,
  kStagingCleanup = 7,
  kZoneMark = 8,
};
inline constexpr size_t kCommitSlotCount = 9;

// One per commit, owned by the staging commit and lent to the apply. With timing off a timed call
// is the plain call: no clock is read.
struct CommitTimer {
  using Clock = std::function<MonotonicReading()>;

  MonotonicReading start{0, kTimingOffNanoseconds};
  std::array<observe::CommitCallMeasurement, kCommitSlotCount> slots{};
  bool destination_pre_existed = false;
  bool emitted = false;  // the summary has been emitted
  Clock clock;

  // A timer whose timing is on when `timing_on` (the clock is then read once, as the start).
  static CommitTimer begin(bool destination_pre_existed, bool timing_on,
                           Clock clock = read_monotonic_clock);

  bool timing_on() const { return start.nanoseconds < kTimingOffNanoseconds; }
  observe::CommitCallMeasurement& slot(CommitSlot which) {
    return slots[static_cast<size_t>(which)];
  }
  const observe::CommitCallMeasurement& slot(CommitSlot which) const {
    return slots[static_cast<size_t>(which)];
  }
  // One call of `which` that took from `before` to `after`; both counters saturate.
  void add(CommitSlot which, MonotonicReading before, MonotonicReading after);
  // `calls` calls of `which` made together (on several threads at once, say) from `before` to
  // `after`: the slot gains the calls and the wall time once, not a time per call; both counters
  // saturate.
  void add_calls(CommitSlot which, uint64_t calls, MonotonicReading before, MonotonicReading after);

  // The measurements of `lanes`, timers of work done on several threads at once from `before` to
  // `after`, that were busy `lanes_busy_us` in all: each slot gains the lanes' calls and a share
  // of the wall time in proportion of the lanes' time in that slot to their busy time, so that the
  // slots never add up to more than the time that passed.
  void add_shares(std::span<const CommitTimer* const> lanes, uint64_t lanes_busy_us,
                  MonotonicReading before, MonotonicReading after);

  // Makes the call, measured in `which` when timing is on.
  template <typename Call>
  decltype(auto) timed(CommitSlot which, Call&& call) {
    if (!timing_on()) return std::forward<Call>(call)();
    const Measure measure{*this, which, clock()};
    return std::forward<Call>(call)();
  }

 private:
  struct Measure {
    CommitTimer& timer;
    CommitSlot which;
    MonotonicReading before;
    ~Measure() { timer.add(which, before, timer.clock()); }
  };
};

}  // namespace orvanta
