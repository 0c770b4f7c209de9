/*
 * Ties the timing switch to the process lifecycle. Start-up fixes the process clock and turns
 * persistence on when the environment variable reads "1". Finishing an operation records its
 * outcome and saves that operation's runs. Exit stamps every held run and saves them all.
 */
#include "observe/diagnostic_timing.h"

#include "observe/observer_state.h"
#include "observe/operation_timing_store.h"
#include "core/process_clock.h"
#include "platform/environment.h"

namespace orvanta::observe {

bool diagnostic_timing_requested(std::optional<std::string_view> value) {
  return value && *value == "1";
}

void init_diagnostic_timing() {
  // Fixes the clock's origin and domain before anything is timed.
  (void)ProcessClock::instance();
  const std::optional<std::string> value = platform::environment_value(kDiagnosticTimingVariable);
  if (diagnostic_timing_requested(value ? std::optional<std::string_view>(*value) : std::nullopt)) {
    (void)set_timing_persistence();
  }
}

void finish_operation(const OperationGuard& guard, OperationOutcome outcome) {
  // An inactive guard makes finishing do nothing, with no outcome and no save. That covers timing
  // off or no operation begun.
  if (!guard.operation) return;
  record_operation_outcome(guard, outcome);
  persist_timing_runs(guard.operation->operation_id);
}

void flush_timing_at_exit() {
  stamp_process_exit();
  persist_timing_runs();
}

}  // namespace orvanta::observe
