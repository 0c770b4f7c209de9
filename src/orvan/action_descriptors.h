// Two documents that leave the program outside a receipt, both in compact form only (members in
// declared order, no whitespace, no line break; the caller adds the line break and flushes):
// - the action list: a JSON array of action descriptors, each the document of one
//   ActionDefinition, its `inputs` and `outputs` in ascending byte order of the slot name;
// - the command-line error document of a command that failed before any receipt existed:
//   {"cli_error_version":"0.1","code":...,"category":...,"retryable":...}.
// Writers append to a string and cannot fail. Nothing here keeps state.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "orvan/registry.h"
#include "orvan/runtime_error.h"

namespace orvanta {

inline constexpr std::string_view kCliErrorVersion = "0.1";

// One descriptor: name, version, risk, reversible, locality, supports_preview, supports_verify,
// inputs (slot -> {"cardinality":..,"accepts":[..]}, accepts in the definition's order), outputs
// (slot -> resource kind text; {} when there are none).
void write_action_descriptor_json(const ActionDefinition& definition, std::string& out);
// "[", the descriptors in the given order separated by ",", "]".
void write_action_descriptor_list_json(std::span<const ActionDefinition> definitions,
                                       std::string& out);

// The member writers of the command-line error document. Each member is preceded by "," unless it
// is the first one written through this writer; the caller writes the enclosing braces.
class CliErrorMemberWriter {
 public:
  explicit CliErrorMemberWriter(std::string& out) : out_(out) {}

  void text_member(std::string_view name, std::string_view value);
  void category_member(std::string_view name, CliErrorCategory category);
  void bool_member(std::string_view name, bool value);

 private:
  void begin_member(std::string_view name);

  std::string& out_;
  bool first_ = true;
};

// The whole document of one command-line error, braces included.
void write_cli_error_json(const CliError& error, std::string& out);

}  // namespace orvanta
