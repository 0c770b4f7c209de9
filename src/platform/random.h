// The system random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "platform/os_error.h"

namespace orvanta::platform {

// Fills `size` bytes at `out` from the system's cryptographic random source.
std::expected<void, OsError> fill_random(void* out, size_t size);

}  // namespace orvanta::platform
