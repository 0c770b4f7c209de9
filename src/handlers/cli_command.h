// The parsed command line: one action word with its options, as the argument parser hands it to
// the command-line facade.
//
// Paths are absolute (the parser joins relative ones to the current folder); every other text is
// exactly as typed and still unchecked: the facade checks the option texts it needs, the handlers
// the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvanta {

struct InspectCommand {
  std::string archive;
  friend bool operator==(const InspectCommand&, const InspectCommand&) = default;
};

struct ListCommand {
  std::string archive;
  std::optional<uint64_t> max_entries;  // at least 1 when present
  friend bool operator==(const ListCommand&, const ListCommand&) = default;
};

struct TestCommand {
  std::string archive;
  friend bool operator==(const TestCommand&, const TestCommand&) = default;
};

struct ExtractCommand {
  std::string archive;
  std::string destination;
  std::optional<std::string> conflict_policy;
  friend bool operator==(const ExtractCommand&, const ExtractCommand&) = default;
};

struct ExtractSelectedCommand {
  std::string archive;
  std::string destination;
  std::vector<std::string> entries;  // at least one, in command-line order
  std::optional<std::string> conflict_policy;
  friend bool operator==(const ExtractSelectedCommand&, const ExtractSelectedCommand&) = default;
};

struct CompressCommand {
  std::vector<std::string> inputs;  // at least one, in command-line order, repeats kept
  std::string output;
  std::string format;
  std::optional<std::string> profile;
  std::optional<bool> solid;
  std::optional<std::string> volume_size;
  friend bool operator==(const CompressCommand&, const CompressCommand&) = default;
};

using CliCommand = std::variant<InspectCommand, ListCommand, TestCommand, ExtractCommand,
                                ExtractSelectedCommand, CompressCommand>;

// The action word of a command: "archive.inspect", ..., "archive.compress".
std::string_view cli_command_action(const CliCommand& command);

struct CliRequest {
  std::optional<std::string> request_id;
  std::optional<std::string> locale;
  std::optional<std::string> filename_encoding;
  bool password_stdin = false;
  CliCommand command;
  friend bool operator==(const CliRequest&, const CliRequest&) = default;
};

}  // namespace orvanta
