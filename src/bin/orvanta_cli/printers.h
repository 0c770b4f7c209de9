// What orvanta_cli writes on its standard streams: the receipt, the action list and the
// command-line error, each as JSON (`--json`) or as text. Every printer returns the exit code of
// the run: a receipt its result (0 succeeded, 1 failed, 2 cancelled; 2 also for a failed receipt
// whose failure is the cancellation, one that left items behind), the action list 0, an error 1.
//
// The JSON receipt and the action list go to standard output, the JSON error to standard error;
// their write failures are ignored. In text form a succeeded receipt and the action table go to
// standard output, a failed or cancelled receipt and every error to standard error, and a failed
// write is an internal fault (the run's guard reports it). Text form writes control characters of
// entry names (below 0x20, 0x7F and the C1 controls U+0080..U+009F) as \xNN, so a hostile name
// cannot move the cursor or fake further lines; the JSON form escapes by its own rules.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "orvan/receipt.h"
#include "orvan/registry.h"
#include "orvan/runtime_error.h"
#include "platform/console.h"

namespace orvanta::cli {

// The descriptors are the registered definitions of the listed actions.
using ActionDescriptor = ActionDefinition;

// The streams the printers write to; tests point them elsewhere.
struct OutputStreams {
  int out = platform::kStdoutFd;
  int err = platform::kStderrFd;
};

int print_receipt(const Receipt& receipt, bool json, const OutputStreams& streams = {});
void print_receipt_json(const Receipt& receipt, int out_fd);
int print_action_list_json(std::span<const ActionDescriptor> descriptors,
                           const OutputStreams& streams = {});
int print_action_table(std::span<const ActionDescriptor> descriptors,
                       const OutputStreams& streams = {});
int print_cli_error(std::string_view code, CliErrorCategory category, bool retryable, bool json,
                    const OutputStreams& streams = {});

// The text form of a receipt, without writing it: the bytes and whether they go to standard error.
struct ReceiptText {
  std::string text;
  bool to_stderr = false;
};
ReceiptText receipt_text(const Receipt& receipt);

// The Japanese line of a command-line error code (without its line feed).
std::string cli_error_message(std::string_view code);

// An entry name as the text form shows it.
std::string escape_control_characters(std::string_view name);

}  // namespace orvanta::cli
