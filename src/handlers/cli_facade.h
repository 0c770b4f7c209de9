// The command-line facade: one parsed command line in, one receipt or one command-line error out.
//
// It checks the option texts the parser left unchecked (filename encoding, conflict policy,
// compression format, volume size, request id), registers every path of the request in a new
// resource store and the password in its secret table, so that the task's parameters carry only
// "res-{N}" and "secret-{N}" ids, submits the request to a new runtime with the built-in actions,
// and runs its one attempt. While the attempt runs the task is the process's current task, which
// a console event (`take_console_event`, the console control thread's call) cancels; a
// cancellation that lands before the runner's first check, which the runner refuses as
// runtime.cancellation_pending, ends the attempt as cancelled too (finish_cancelled_attempt). The
// facade never prints.
//
// The first failing step decides; nothing is registered after a failing registration, and the
// request id is checked only after the registrations. Every handle of the store stays alive until
// the attempt has returned; the password is wiped on every path (the store wipes what it holds).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "handlers/cli_command.h"
#include "orvan/receipt.h"
#include "orvan/runtime_error.h"
#include "orvan/task.h"
#include "platform/secret_buffer.h"

namespace orvanta {

struct CliRequestOptions {
  std::optional<std::string> filename_encoding;
  std::optional<std::string> request_id;
  std::optional<std::string> locale;
  std::optional<platform::SecretBuffer> password;  // the line read with --password-stdin
};

std::expected<Receipt, CliError> execute_cli_request(CliCommand command, CliRequestOptions options);

// The given id when it follows the request-id rule (else cli.invalid_arguments), or "cli-{N}" from
// a process-wide counter that starts at 1.
std::expected<std::string, CliError> resolve_request_id(const std::optional<std::string>& given);

// The process's current task slot. Each call holds the slot's mutex for its whole duration; a
// cancel runs the task's cancellation with it held, so clearing waits for a running cancel.
void set_current_task(TaskHandle task);
void clear_current_task();
// Requests the cancellation of the current task; false when there is none.
bool cancel_current_task();

// What a console event does, decided under the slot's mutex: before the process's first task has
// been registered it calls `end_process`, which must not return, with the mutex held, so that no
// task can be registered after it; while a task is registered it cancels it; once the task has
// been cleared it does nothing.
void take_console_event(const std::function<void()>& end_process);

// Test hook: when set, called right after the task has become the current task and before its
// attempt runs, the moment a console event can land before the runner's first check. Pass nullptr
// to remove it.
void set_task_registered_hook_for_testing(void (*hook)());

}  // namespace orvanta
