#include "bin/orvanta_cli/run.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <variant>

#include "bin/orvanta_cli/cli_parser.h"
#include "bin/orvanta_cli/printers.h"
#include "handlers/builtin_handlers.h"
#include "handlers/cli_facade.h"
#include "platform/utf8.h"
#include "observe/diagnostic_timing.h"
#include "observe/operation_observer.h"
#include "orvan/resource_store.h"
#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/internal_fault.h"

namespace orvanta::cli {
namespace {

constexpr std::string_view kInternalPanic = "cli.internal_panic";

bool any_argument_is_json(std::span<const std::string> args) {
  return std::ranges::find(args, std::string_view("--json")) != args.end();
}

int run_request(ParsedRequest& parsed) {
  CliRequest& request = parsed.request;
  CliRequestOptions options{std::move(request.filename_encoding), std::move(request.request_id),
                            std::move(request.locale), std::nullopt};
  if (request.password_stdin) {
    auto password = read_password_line(platform::kStdinFd);
    if (!password) {
      return print_cli_error(kCodeInvalidArguments, CliErrorCategory::kInput, false, parsed.json);
    }
    options.password.emplace(std::move(*password));
  }

  std::optional<observe::OperationGuard> operation;
  if (observe::timing_enabled()) operation.emplace(observe::begin_operation_now(0));

  auto outcome = execute_cli_request(std::move(request.command), std::move(options));
  const int code =
      outcome ? print_receipt(*outcome, parsed.json)
              : print_cli_error(outcome.error().code, outcome.error().category,
                                outcome.error().retryable, parsed.json);

  if (operation) {
    observe::finish_operation(*operation, observe::outcome_from_exit_code(code));
    observe::end_operation_scope(std::move(*operation));
  }
  return code;
}

int run_guarded(std::span<const std::string> args) {
  auto current_dir = platform::current_folder();
  if (!current_dir) {
    return print_cli_error("cli.capability_unavailable", CliErrorCategory::kInternal, false,
                           any_argument_is_json(args));
  }
  ParseResult parsed = parse_args(args, *current_dir);
  if (auto* error = std::get_if<ParseError>(&parsed)) {
    return print_cli_error(error->code, CliErrorCategory::kInput, false, error->json);
  }
  if (auto* list = std::get_if<ListActions>(&parsed)) {
    std::vector<ActionDefinition> descriptors = list_cli_action_descriptors();
    return list->json ? print_action_list_json(descriptors) : print_action_table(descriptors);
  }
  return run_request(std::get<ParsedRequest>(parsed));
}

// True once the bytes read so far, not ending in LF, hold more than the longest password the store
// accepts, whatever follows: past that length only a CR that may still be the start of CR LF is
// not yet counted as a password byte.
bool longer_than_any_password(std::string_view line) {
  return line.size() > kMaxSecretBytes + (line.ends_with('\r') ? 1 : 0);
}

// Valid UTF-8, except that the last character may be cut short by the end of the text (the bytes
// left there begin a well-formed sequence).
bool is_utf8_cut_short(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t subpart = 0;
    const size_t length = platform::utf8_sequence_length(text, pos, &subpart);
    if (length != 0) {
      pos += length;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[pos]);
    return lead >= 0xC2 && lead <= 0xF4 && pos + subpart == text.size();
  }
  return true;
}

}  // namespace

std::expected<platform::SecretBuffer, PasswordReadFailure> read_password_line(int fd) {
  platform::SecretBuffer line;
  bool cut = false;
  {
    platform::EchoOffGuard echo_off(fd);
    for (;;) {
      auto byte = platform::read_byte(fd);
      if (!byte) return std::unexpected(PasswordReadFailure{});
      if (!*byte) break;
      line.push_back(**byte);
      if (**byte == '\n') break;
      if (longer_than_any_password(line.text())) {
        cut = true;
        break;
      }
    }
  }
  if (cut) {
    // Handed on as it is: the store refuses it as over-long, exactly as it refuses the whole line.
    if (!is_utf8_cut_short(line.text())) return std::unexpected(PasswordReadFailure{});
    return line;
  }
  if (!platform::is_valid_utf8(line.text())) return std::unexpected(PasswordReadFailure{});
  std::string_view text = line.text();
  size_t keep = text.size();
  if (text.ends_with("\r\n")) {
    keep -= 2;
  } else if (text.ends_with('\n')) {
    keep -= 1;
  } else {
    return line;
  }
  // A new buffer of exactly the password's bytes; `line`, line end included, is wiped on return.
  return platform::SecretBuffer::copy_of(line.bytes().first(keep));
}

int run(std::span<const std::string> args) {
  // Taken while the process has one thread, so that every thread started later inherits the
  // blocked signals and only the watcher's thread takes them. Before the request has become a
  // task (the password read included) a signal ends the process by that signal; one the caller
  // set to ignored is not watched and stays ignored.
  std::unique_ptr<platform::ConsoleSignals> console_signals =
      platform::ConsoleSignals::start([](int signal_number) {
        take_console_event([signal_number] { platform::end_process_by_signal(signal_number); });
      });
  try {
    return run_guarded(args);
  } catch (const InternalFault&) {
    try {
      return print_cli_error(kInternalPanic, CliErrorCategory::kInternal, false,
                             any_argument_is_json(args));
    } catch (const InternalFault&) {
      return 1;  // standard error cannot be written either
    }
  }
}

}  // namespace orvanta::cli
