/*
 * Tests the process clock: the domain text derived from a start time, the millisecond reading
 * measured from the start, and the single shared instance created on first use. The domain is
 * "clock-" followed by the start time in nanoseconds as lowercase hex. Any time at or before the
 * epoch is written as zero.
 */
#include "core/process_clock.h"

#include <cstdint>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvanta {
namespace {

// For example, one second with no nanoseconds is 1,000,000,000 ns, which is 3b9aca00 in hex;
// negative seconds give clock-0 even with nanoseconds added.
TEST(ProcessClock, DomainText) {
  const struct {
    int64_t seconds;
    uint32_t nanoseconds;
    const char* expected;
  } cases[] = {
      {0, 1, "clock-1"},
      {0, 0, "clock-0"},
      {-1, 999'999'999, "clock-0"},
      {std::numeric_limits<int64_t>::min(), 0, "clock-0"},
      {1, 0, "clock-3b9aca00"},
      {1'700'000'000, 123'456'789, "clock-17979cfe3d85cd15"},
      // Beyond 64 bits: the full 128-bit value.
      {std::numeric_limits<int64_t>::max(), 999'999'999, "clock-1dcd64ffffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_domain_for(c.seconds, c.nanoseconds), c.expected);
}

TEST(ProcessClock, StartsNearZeroAndNeverDecreases) {
  // Built with a start of now, so the first reading is a small non-negative number of
  // milliseconds.
  const ProcessClock clock("clock-1", std::chrono::steady_clock::now());
  double previous = clock.now_ms();
  EXPECT_GE(previous, 0.0);
  EXPECT_LT(previous, 60'000.0);
  for (int i = 0; i < 1000; ++i) {
    const double now = clock.now_ms();
    EXPECT_GE(now, previous);
    previous = now;
  }
}

TEST(ProcessClock, OneClockForConcurrentFirstUse) {
  constexpr int kThreads = 8;
  // The latch releases all threads together so they race on the first use of the shared instance.
  std::latch start(kThreads);
  std::vector<const ProcessClock*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      process_now_ms();
      seen[i] = &ProcessClock::instance();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const ProcessClock* clock : seen) EXPECT_EQ(clock, seen[0]);

  const std::string domain = process_clock_domain();
  EXPECT_EQ(domain, seen[0]->clock_domain());
  ASSERT_TRUE(domain.starts_with("clock-"));
  EXPECT_EQ(domain.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  // A real start time lies after the epoch, so the shared clock's domain is never zero.
  EXPECT_NE(domain, "clock-0");
}

}  // namespace
}  // namespace orvanta
