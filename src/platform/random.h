// The system random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "platform/os_error.h"

namespace orvanta::platform {

// Fills `size` bytes at `out` from the system's cryptographic random source.
std::expected<void, OsError> fill_random(void* out, size_t size);

// Eight random bytes as one number, or the error of the random source.
std::expected<uint64_t, OsError> random_u64();

}  // namespace orvanta::platform
