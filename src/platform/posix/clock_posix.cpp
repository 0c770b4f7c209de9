/*
 * Turns clock_gettime readings into unsigned millisecond or nanosecond counts that clamp instead
 * of wrapping. Each public reader takes a timespec from read_clock and passes its seconds and
 * nanoseconds to saturating_scale through the ms or ns converter.
 */
#include <time.h>

#include <cstdint>
#include <limits>

#include "platform/clock.h"

namespace orvanta::platform {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Negative seconds give 0, and any product or sum past kMax gives kMax. In ms: seconds 5,
// nanoseconds 250000000 gives 5*1000 + 250000000/1000000 = 5250.
uint64_t saturating_scale(int64_t seconds, int64_t nanoseconds, uint64_t per_second,
                          uint64_t ns_divisor) {
  if (seconds < 0) return 0;
  const uint64_t s = static_cast<uint64_t>(seconds);
  // Checked before multiplying, since an overflowing s * per_second would wrap.
  if (s > kMax / per_second) return kMax;
  const uint64_t whole = s * per_second;
  const uint64_t part = nanoseconds > 0 ? static_cast<uint64_t>(nanoseconds) / ns_divisor : 0;
  return whole > kMax - part ? kMax : whole + part;
}

timespec read_clock(clockid_t id) {
  // Zeroed, so any field clock_gettime leaves unwritten reads as 0.
  timespec ts{};
  clock_gettime(id, &ts);
  return ts;
}

}  // namespace

uint64_t unix_ms_from_timespec(int64_t seconds, int64_t nanoseconds) {
  return saturating_scale(seconds, nanoseconds, 1000, 1'000'000);
}

uint64_t unix_ns_from_timespec(int64_t seconds, int64_t nanoseconds) {
  return saturating_scale(seconds, nanoseconds, 1'000'000'000, 1);
}

uint64_t unix_time_ms() {
  const timespec ts = read_clock(CLOCK_REALTIME);
  return unix_ms_from_timespec(ts.tv_sec, ts.tv_nsec);
}

std::optional<uint64_t> unix_time_ms_checked() {
  const timespec ts = read_clock(CLOCK_REALTIME);
  if (ts.tv_sec < 0) return std::nullopt;
  const uint64_t ms = unix_ms_from_timespec(ts.tv_sec, ts.tv_nsec);
  // A clamped reading cannot be told from a real one, so kMax is reported as no value.
  if (ms == kMax) return std::nullopt;
  return ms;
}

uint64_t unix_time_ns() {
  const timespec ts = read_clock(CLOCK_REALTIME);
  return unix_ns_from_timespec(ts.tv_sec, ts.tv_nsec);
}

uint64_t monotonic_ms() {
  const timespec ts = read_clock(CLOCK_MONOTONIC);
  return unix_ms_from_timespec(ts.tv_sec, ts.tv_nsec);
}

}  // namespace orvanta::platform
