// The process clock: one monotonic origin per process, created on first use (also when several
// threads get there at once) and named by `clock_domain`, "clock-" followed by the Unix time of
// creation in nanoseconds in lower-case hexadecimal, so timings of different processes can be told
// apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orvanta {

// "clock-" and seconds * 1e9 + nanoseconds as an unsigned 128-bit number in lower-case hex without
// leading zeros; a time before 1970 (negative seconds) gives "clock-0".
std::string clock_domain_for(int64_t unix_seconds, uint32_t nanoseconds);

class ProcessClock {
 public:
  // The process-wide clock, created on first use.
  static const ProcessClock& instance();

  ProcessClock(std::string clock_domain, std::chrono::steady_clock::time_point origin)
      : clock_domain_(std::move(clock_domain)), origin_(origin) {}

  const std::string& clock_domain() const { return clock_domain_; }
  // Milliseconds since the origin: (whole seconds + nanoseconds / 1e9) * 1000. Never decreases.
  double now_ms() const;

 private:
  std::string clock_domain_;
  std::chrono::steady_clock::time_point origin_;
};

// Shorthands for the process-wide clock.
std::string process_clock_domain();
double process_now_ms();

}  // namespace orvanta
