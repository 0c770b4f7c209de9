// Clocks: wall-clock Unix time and a monotonic clock for deadlines.
#pragma once

#include <cstdint>
#include <optional>

namespace orvanta::platform {

// Milliseconds since 1970-01-01 UTC; 0 before 1970, saturating at the top of the range.
uint64_t unix_time_ms();
// Milliseconds since 1970-01-01 UTC, or nothing when the clock reads before 1970 or beyond the
// 64-bit range.
std::optional<uint64_t> unix_time_ms_checked();
// Nanoseconds since 1970-01-01 UTC; 0 before 1970, saturating at the top of the range.
uint64_t unix_time_ns();
// Milliseconds of a monotonic clock with an unspecified origin; only differences mean anything.
uint64_t monotonic_ms();

// The saturating conversion behind unix_time_ms, for any (seconds, nanoseconds) reading.
uint64_t unix_ms_from_timespec(int64_t seconds, int64_t nanoseconds);
uint64_t unix_ns_from_timespec(int64_t seconds, int64_t nanoseconds);

}  // namespace orvanta::platform
