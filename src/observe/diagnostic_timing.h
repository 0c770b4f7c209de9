// The diagnostic timing switch and the lifecycle of an operation as the program drives it.
//
// Timing is on only when the environment variable ORVANTA_DIAGNOSTIC_TIMING is exactly "1". The
// program's main calls `init_diagnostic_timing` first and `flush_timing_at_exit` last. For an
// action request the command-line run, when `timing_enabled()`, begins one operation
// (`begin_operation_now`, operation_observer.h) just before handing the request over, and after the
// result is printed calls `finish_operation` with the outcome of its exit code
// (`outcome_from_exit_code`) and then `end_operation_scope`. With timing off no operation begins,
// every observer call does nothing, and the timing store is never opened: no file is written.
//
// Nothing here reports a failure or prints anything.
#pragma once

#include <optional>
#include <string_view>

#include "observe/operation_observer.h"

namespace orvanta::observe {

inline constexpr std::string_view kDiagnosticTimingVariable = "ORVANTA_DIAGNOSTIC_TIMING";

// True only for the value "1" exactly (not "01", " 1", "true", an empty or an unset value).
bool diagnostic_timing_requested(std::optional<std::string_view> value);

// Starts the process clock (every `now_ms` of the process counts from here) and switches timing
// on when the environment asks for it.
void init_diagnostic_timing();

// Records the outcome on the operation's root (`record_operation_outcome`) and saves the
// operation's run.
void finish_operation(const OperationGuard& guard, OperationOutcome outcome);

// Gives every held run, finished or not, a `process_exit_requested` event and saves all of them.
void flush_timing_at_exit();

}  // namespace orvanta::observe
