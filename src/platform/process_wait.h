// Waiting a bounded time for a child process to end, without reaping it.
#pragma once

#include <cstdint>
#include <expected>

#include "platform/child_process.h"
#include "platform/os_error.h"

namespace orvanta::platform {

// Waits up to `timeout_ms` milliseconds for the child to end: true when it has ended (it stays a
// zombie until its owner reaps it), false when the time ran out. An interrupted wait counts as a
// time-out; a failing wait is an error.
std::expected<bool, OsError> wait_process_end(const ChildProcess& child, uint32_t timeout_ms);

}  // namespace orvanta::platform
