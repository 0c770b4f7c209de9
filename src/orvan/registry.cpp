/*
 * Validates and registers action definitions and renders their enumerations as text.
 * register_action first runs validate_action_definition, then refuses a duplicate name, and only
 * then moves the definition into the name-keyed map. Lookups go through the transparent
 * comparator, so a string_view needs no copy. builtin_action_definitions builds the seven shipped
 * actions from shared defaults. builtin_action_registry sends them through the same
 * register_action path, so a built-in that breaks a rule fails at once instead of being stored.
 */
#include "orvan/registry.h"

#include <algorithm>

#include "platform/internal_fault.h"

namespace orvanta {
namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

// One segment of an action name, or a slot name: a-z first, then a-z, 0-9 or '_'.
bool is_lower_identifier(std::string_view text) {
  if (text.empty() || !is_lower(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return is_lower(c) || is_digit(c) || c == '_'; });
}

}  // namespace

std::string_view risk_level_text(RiskLevel risk) {
  switch (risk) {
    case RiskLevel::kR0: return "R0";
    case RiskLevel::kR1: return "R1";
    case RiskLevel::kR2: return "R2";
    case RiskLevel::kR3: return "R3";
  }
  // Reached only for a value outside the four enumerators, such as one cast from a stray byte; it
  // is rendered as "R3".
  return "R3";
}

std::string_view locality_text(Locality locality) {
  return locality == Locality::kLocal ? "local" : "cloud_optional";
}

std::string_view cardinality_text(Cardinality cardinality) {
  return cardinality == Cardinality::kOne ? "one" : "many";
}

std::string_view resource_kind_text(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::kLocalFile: return "local_file";
    case ResourceKind::kLocalDirectory: return "local_directory";
    case ResourceKind::kLocalInput: return "local_input";
    case ResourceKind::kOutputDirectory: return "output_directory";
    case ResourceKind::kOutputArchive: return "output_archive";
  }
  // A value outside the five enumerators falls back to the first kind's text.
  return "local_file";
}

std::string_view definition_error_text(DefinitionError error) {
  switch (error) {
    case DefinitionError::InvalidName: return "InvalidName";
    case DefinitionError::InvalidVersion: return "InvalidVersion";
    case DefinitionError::InvalidRiskMetadata: return "InvalidRiskMetadata";
    case DefinitionError::InvalidResourceMetadata: return "InvalidResourceMetadata";
  }
  return "InvalidName";
}

std::string registry_error_text(const RegistryError& error) {
  if (error.kind == RegistryError::Kind::DuplicateAction) return "DuplicateAction";
  // The reason is printed only for InvalidDefinition, e.g. "InvalidDefinition(InvalidVersion)"; a
  // duplicate ignores its reason field.
  return "InvalidDefinition(" + std::string(definition_error_text(error.reason)) + ")";
}

bool is_valid_action_name(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  // A name without any dot, such as "archive", is refused before the loop.
  if (text.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  // Walks the parts between dots; a trailing or doubled dot yields an empty part, which
  // is_lower_identifier rejects, so "archive." and "archive..list" fail while
  // "archive.extract_selected" passes.
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_lower_identifier(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_valid_action_version(std::string_view text) {
  // Example: "0.1" passes; "v1" fails on its first byte, and an empty text is refused before
  // text[0] is read.
  if (text.empty() || text.size() > 32 || !is_digit(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return is_ascii_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

bool is_valid_slot_name(std::string_view text) {
  // Empty text is refused by is_lower_identifier, so the accepted length is 1 to 32 bytes.
  return text.size() <= 32 && is_lower_identifier(text);
}

std::expected<void, DefinitionError> validate_action_definition(
    const ActionDefinition& definition) {
  if (!is_valid_action_name(definition.name)) {
    return std::unexpected(DefinitionError::InvalidName);
  }
  if (!is_valid_action_version(definition.version)) {
    return std::unexpected(DefinitionError::InvalidVersion);
  }
  // An R0 action may not be marked reversible, which is why the built-in R0 actions are declared
  // irreversible.
  if (definition.risk == RiskLevel::kR0 && definition.reversible) {
    return std::unexpected(DefinitionError::InvalidRiskMetadata);
  }
  const auto resource_error = std::unexpected(DefinitionError::InvalidResourceMetadata);
  // Slot counts are checked before any slot is visited, so an oversized map fails without being
  // scanned.
  if (definition.inputs.size() > kMaxActionSlots || definition.outputs.size() > kMaxActionSlots) {
    return resource_error;
  }
  for (const auto& [slot, contract] : definition.inputs) {
    if (!is_valid_slot_name(slot)) return resource_error;
  }
  for (const auto& [slot, kind] : definition.outputs) {
    if (!is_valid_slot_name(slot)) return resource_error;
  }
  // Each input must accept 1 to kMaxAcceptedKinds kinds with no repeats; element i is compared
  // only with the ones before it, so {local_file, local_file} fails at i = 1. Output slots name a
  // single kind and need no such check.
  for (const auto& [slot, contract] : definition.inputs) {
    const auto& accepts = contract.accepts;
    if (accepts.empty() || accepts.size() > kMaxAcceptedKinds) return resource_error;
    for (size_t i = 0; i < accepts.size(); ++i) {
      if (std::find(accepts.begin(), accepts.begin() + i, accepts[i]) != accepts.begin() + i) {
        return resource_error;
      }
    }
  }
  return {};
}

std::expected<void, RegistryError> register_action(ActionRegistry& registry,
                                                   ActionDefinition definition) {
  if (auto valid = validate_action_definition(definition); !valid) {
    return std::unexpected(RegistryError{RegistryError::Kind::InvalidDefinition, valid.error()});
  }
  if (registry.contains(definition.name)) {
    return std::unexpected(RegistryError{RegistryError::Kind::DuplicateAction, {}});
  }
  // A separate copy of the name becomes the map key, so the key is not taken from the definition
  // that is moved into the map.
  std::string name = definition.name;
  registry.emplace(std::move(name), std::move(definition));
  return {};
}

const ActionDefinition* lookup_action(const ActionRegistry& registry, std::string_view name) {
  // find takes the string_view directly through the transparent std::less<> comparator; the
  // returned pointer stays valid until that entry is erased or the registry is destroyed.
  auto it = registry.find(name);
  return it == registry.end() ? nullptr : &it->second;
}

std::vector<ActionDefinition> builtin_action_definitions() {
  using K = ResourceKind;
  // Every slot built by this helper accepts exactly one kind with cardinality one.
  const auto one = [](K kind) { return InputContract{Cardinality::kOne, {kind}}; };
  enum class Reversal { kIrreversible, kReversible };
  // Shared defaults: version "0.1", local, with preview and verification support; only name, risk
  // and reversibility vary.
  const auto definition = [](std::string_view name, RiskLevel risk, Reversal reversal) {
    ActionDefinition d;
    d.name = std::string(name);
    d.version = "0.1";
    d.risk = risk;
    d.reversible = reversal == Reversal::kReversible;
    d.locality = Locality::kLocal;
    d.supports_preview = true;
    d.supports_verify = true;
    return d;
  };

  std::vector<ActionDefinition> out;
  // The read-only archive actions are R0 and so must be irreversible to pass validation.
  for (std::string_view name : {"archive.inspect", "archive.list", "archive.test"}) {
    ActionDefinition d = definition(name, RiskLevel::kR0, Reversal::kIrreversible);
    d.inputs.emplace("archive", one(K::kLocalFile));
    out.push_back(std::move(d));
  }
  for (std::string_view name : {"archive.extract", "archive.extract_selected"}) {
    ActionDefinition d = definition(name, RiskLevel::kR1, Reversal::kReversible);
    d.inputs.emplace("archive", one(K::kLocalFile));
    d.inputs.emplace("destination", one(K::kOutputDirectory));
    d.outputs.emplace("directory", K::kLocalDirectory);
    out.push_back(std::move(d));
  }
  {
    ActionDefinition d = definition("archive.compress", RiskLevel::kR1, Reversal::kReversible);
    // The only built-in slot that takes many inputs.
    d.inputs.emplace("resources", InputContract{Cardinality::kMany, {K::kLocalInput}});
    d.inputs.emplace("destination", one(K::kOutputArchive));
    d.outputs.emplace("archive", K::kLocalFile);
    out.push_back(std::move(d));
  }
  {
    ActionDefinition d = definition("file.quarantine", RiskLevel::kR2, Reversal::kIrreversible);
    d.inputs.emplace("source", one(K::kLocalFile));
    d.inputs.emplace("quarantine_root", one(K::kOutputDirectory));
    out.push_back(std::move(d));
  }
  return out;
}

ActionRegistry builtin_action_registry() {
  ActionRegistry registry;
  // Any refusal, an invalid definition or a repeated name, throws InternalFault instead of
  // returning a partial registry.
  for (ActionDefinition& definition : builtin_action_definitions()) {
    if (!register_action(registry, std::move(definition))) {
      throw InternalFault("組み込み ActionDefinition も拡張と同じ検証を通る必要があります");
    }
  }
  return registry;
}

}  // namespace orvanta
