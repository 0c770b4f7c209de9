/*
 * Keeps one process-wide clock, created on first use and named by its wall-clock creation time,
 * and measures milliseconds since a steady-clock origin. The steady clock never runs backwards, so
 * elapsed times keep rising even if the wall clock is adjusted.
 */
#include "core/process_clock.h"

namespace orvanta {

namespace {

__extension__ typedef unsigned __int128 Uint128;

}  // namespace

std::string clock_domain_for(int64_t unix_seconds, uint32_t nanoseconds) {
  if (unix_seconds < 0) return "clock-0";
  // Computed in 128 bits because seconds times 1e9 can exceed 64 bits; 1 second and 5 nanoseconds
  // give 1000000005, hex 3b9aca05, so "clock-3b9aca05".
  Uint128 nanos = static_cast<Uint128>(static_cast<uint64_t>(unix_seconds)) * 1'000'000'000u +
                  nanoseconds;
  if (nanos == 0) return "clock-0";
  std::string digits;
  while (nanos != 0) {
    // Each low nibble is inserted at the front, so the most significant digit ends up first, with
    // no leading zeros.
    digits.insert(digits.begin(), "0123456789abcdef"[static_cast<unsigned>(nanos & 0xF)]);
    nanos >>= 4;
  }
  return "clock-" + digits;
}

const ProcessClock& ProcessClock::instance() {
  // A function-local static is initialised exactly once, also under concurrent first use.
  static const ProcessClock clock = [] {
    using namespace std::chrono;
    const nanoseconds wall = system_clock::now().time_since_epoch();
    const seconds whole = floor<seconds>(wall);
    const auto fraction = static_cast<uint32_t>((wall - whole).count());
    std::string domain = clock_domain_for(whole.count(), fraction);
    // The origin is read after the wall clock.
    return ProcessClock(std::move(domain), steady_clock::now());
  }();
  return clock;
}

double ProcessClock::now_ms() const {
  using namespace std::chrono;
  const nanoseconds elapsed = steady_clock::now() - origin_;
  const seconds whole = floor<seconds>(elapsed);
  const auto fraction = (elapsed - whole).count();
  return (static_cast<double>(whole.count()) + static_cast<double>(fraction) / 1e9) * 1000.0;
}

std::string process_clock_domain() { return ProcessClock::instance().clock_domain(); }

double process_now_ms() { return ProcessClock::instance().now_ms(); }

}  // namespace orvanta
