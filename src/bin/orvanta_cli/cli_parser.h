// The command-line grammar of orvanta_cli.
//
// Global options come first (--json, --password-stdin, --request-id, --locale,
// --filename-encoding), then one action word, then that action's options. An option's value is
// either "--name=value" (non-empty value, which may begin with '-') or "--name value" (a value that
// is empty or does not begin with '-'). The parser checks presence, repetition and the form of
// values, makes paths absolute against the current folder (a value beginning with '/' is kept;
// anything else becomes current folder + "/" + value, without normalisation), and leaves every
// other check to the facade. It does no input or output.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "handlers/cli_command.h"

namespace orvanta::cli {

inline constexpr std::string_view kCodeInvalidArguments = "cli.invalid_arguments";
inline constexpr std::string_view kCodeUnknownAction = "cli.unknown_action";

// The first failing argument's code, with the JSON flag as set by the --json arguments before it.
struct ParseError {
  std::string_view code;
  bool json = false;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// The word `actions`: list the registered command-line actions.
struct ListActions {
  bool json = false;
  friend bool operator==(const ListActions&, const ListActions&) = default;
};

struct ParsedRequest {
  CliRequest request;
  bool json = false;
  friend bool operator==(const ParsedRequest&, const ParsedRequest&) = default;
};

using ParseResult = std::variant<ParseError, ListActions, ParsedRequest>;

// `args` without the program name; `current_dir` absolute. An argument that is not valid UTF-8
// fails as cli.invalid_arguments when the walk reaches it. Never fails otherwise.
ParseResult parse_args(std::span<const std::string> args, std::string_view current_dir);

// The value of the option named at args[index] and the number of arguments it used (1 or 2), or
// nothing when the value is missing.
std::optional<std::pair<std::string, size_t>> take_option_value(std::span<const std::string> args,
                                                               size_t index, std::string_view name);

// The path a path option's value stands for: the value itself when it is absolute or empty (an
// empty value names nothing, never the current folder), otherwise the current folder joined with it.
std::string absolute_cli_path(std::string_view value, std::string_view current_dir);

// The value of --max-entries: an optional '+', then ASCII digits, fitting 64 bits, at least 1.
std::optional<uint64_t> parse_max_entries(std::string_view text);

}  // namespace orvanta::cli
