/*
 * Writes the action list and the command-line error document as compact JSON, appended to a
 * caller's string. Each descriptor is written through its own json::CompactWriter. The list
 * function adds the brackets and commas between descriptors itself. The error document is built by
 * hand: write_cli_error_json writes the braces, and a CliErrorMemberWriter places each member,
 * remembering whether a comma is due.
 */
#include "orvan/action_descriptors.h"

#include "json/writer.h"

namespace orvanta {

void write_action_descriptor_json(const ActionDefinition& definition, std::string& out) {
  // Each descriptor gets its own writer over the shared string; the list function relies on this
  // to put its own '[' and ',' around each descriptor.
  json::CompactWriter writer(out);
  writer.begin_object();
  writer.key("name").string_value(definition.name);
  writer.key("version").string_value(definition.version);
  writer.key("risk").string_value(risk_level_text(definition.risk));
  writer.key("reversible").bool_value(definition.reversible);
  writer.key("locality").string_value(locality_text(definition.locality));
  writer.key("supports_preview").bool_value(definition.supports_preview);
  writer.key("supports_verify").bool_value(definition.supports_verify);
  // The slot maps are ordered by byte comparison of their keys, the order the document wants.
  writer.key("inputs").begin_object();
  for (const auto& [slot, contract] : definition.inputs) {
    writer.key(slot).begin_object();
    writer.key("cardinality").string_value(cardinality_text(contract.cardinality));
    writer.key("accepts").begin_array();
    for (ResourceKind kind : contract.accepts) writer.string_value(resource_kind_text(kind));
    writer.end_array();
    writer.end_object();
  }
  writer.end_object();
  writer.key("outputs").begin_object();
  for (const auto& [slot, kind] : definition.outputs) {
    writer.key(slot).string_value(resource_kind_text(kind));
  }
  writer.end_object();
  writer.end_object();
}

void write_action_descriptor_list_json(std::span<const ActionDefinition> definitions,
                                       std::string& out) {
  out += '[';
  for (size_t i = 0; i < definitions.size(); ++i) {
    // A comma goes only before the second and later descriptors, and an empty span gives "[]".
    if (i > 0) out += ',';
    write_action_descriptor_json(definitions[i], out);
  }
  out += ']';
}

void CliErrorMemberWriter::begin_member(std::string_view name) {
  // Three members written in turn give "a":x,"b":y,"c":z, with no comma before the first because
  // first_ starts true.
  if (!first_) out_ += ',';
  first_ = false;
  json::write_string(out_, name);
  out_ += ':';
}

void CliErrorMemberWriter::text_member(std::string_view name, std::string_view value) {
  begin_member(name);
  json::write_string(out_, value);
}

void CliErrorMemberWriter::category_member(std::string_view name, CliErrorCategory category) {
  begin_member(name);
  json::write_string(out_, cli_error_category_text(category));
}

void CliErrorMemberWriter::bool_member(std::string_view name, bool value) {
  begin_member(name);
  out_ += value ? "true" : "false";
}

void write_cli_error_json(const CliError& error, std::string& out) {
  out += '{';
  // The writer is created after '{', so its first member follows the brace directly.
  CliErrorMemberWriter members(out);
  members.text_member("cli_error_version", kCliErrorVersion);
  members.text_member("code", error.code);
  members.category_member("category", error.category);
  members.bool_member("retryable", error.retryable);
  out += '}';
}

}  // namespace orvanta
