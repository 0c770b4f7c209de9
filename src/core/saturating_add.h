// Sums of counts and sizes that stop at the largest 64-bit value instead of wrapping.
//
// A total that cannot grow further reads as "at least this much", never as a small number.
#pragma once

#include <cstdint>
#include <limits>

namespace orvanta {

// a + b, or the largest uint64_t when the sum does not fit.
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

}  // namespace orvanta
