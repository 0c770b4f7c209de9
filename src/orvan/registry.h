// Action definitions and the action registry.
//
// An ActionDefinition describes one action: name and contract version, risk, reversibility,
// locality, preview and verification support, and the resource slots it takes and produces. Every
// definition passes validate_action_definition when it is registered, the built-in ones included.
// The registry is keyed by name; lookups compare names byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

enum class RiskLevel : uint8_t { kR0 = 0, kR1 = 1, kR2 = 2, kR3 = 3 };
enum class Locality : uint8_t { kLocal = 0, kCloudOptional = 1 };
enum class Cardinality : uint8_t { kOne = 0, kMany = 1 };
enum class ResourceKind : uint8_t {
  kLocalFile = 0,
  kLocalDirectory = 1,
  kLocalInput = 2,
  kOutputDirectory = 3,
  kOutputArchive = 4,
};

// The texts of the enumerations in action descriptors: "R0".."R3", "local", "cloud_optional",
// "one", "many", "local_file", "local_directory", "local_input", "output_directory",
// "output_archive".
std::string_view risk_level_text(RiskLevel risk);
std::string_view locality_text(Locality locality);
std::string_view cardinality_text(Cardinality cardinality);
std::string_view resource_kind_text(ResourceKind kind);

struct InputContract {
  Cardinality cardinality = Cardinality::kOne;
  std::vector<ResourceKind> accepts;

  friend bool operator==(const InputContract&, const InputContract&) = default;
};

// Fields in declared order (the member order of the action descriptor). The slot maps are ordered
// by key in byte order.
struct ActionDefinition {
  std::string name;
  std::string version;
  RiskLevel risk = RiskLevel::kR0;
  bool reversible = false;
  Locality locality = Locality::kLocal;
  bool supports_preview = false;
  bool supports_verify = false;
  std::map<std::string, InputContract> inputs;
  std::map<std::string, ResourceKind> outputs;

  friend bool operator==(const ActionDefinition&, const ActionDefinition&) = default;
};

enum class DefinitionError : uint8_t {
  InvalidName = 0,
  InvalidVersion = 1,
  InvalidRiskMetadata = 2,
  InvalidResourceMetadata = 3,
};
std::string_view definition_error_text(DefinitionError error);

struct RegistryError {
  enum class Kind : uint8_t { InvalidDefinition, DuplicateAction };
  Kind kind = Kind::DuplicateAction;
  DefinitionError reason = DefinitionError::InvalidName;  // meaningful for InvalidDefinition

  friend bool operator==(const RegistryError&, const RegistryError&) = default;
};
// "DuplicateAction", or "InvalidDefinition(<reason>)".
std::string registry_error_text(const RegistryError& error);

using ActionRegistry = std::map<std::string, ActionDefinition, std::less<>>;

// 1..128 bytes with at least one '.'; every dot-separated part is non-empty, starts with a-z and
// continues with a-z, 0-9 or '_'.
bool is_valid_action_name(std::string_view text);
// 1..32 bytes; first byte 0-9, then ASCII letters, digits, '-', '.' or '_'.
bool is_valid_action_version(std::string_view text);
// 1..32 bytes; first byte a-z, then a-z, 0-9 or '_'.
bool is_valid_slot_name(std::string_view text);

inline constexpr size_t kMaxActionSlots = 16;
inline constexpr size_t kMaxAcceptedKinds = 5;

// Nothing, or the first failing rule in the order name, version, risk, resources. Pure.
std::expected<void, DefinitionError> validate_action_definition(const ActionDefinition& definition);

// Validates, then refuses a name already registered; the registry is unchanged on an error.
std::expected<void, RegistryError> register_action(ActionRegistry& registry,
                                                   ActionDefinition definition);

// The stored definition, or nullptr; exact byte comparison of the name.
const ActionDefinition* lookup_action(const ActionRegistry& registry, std::string_view name);

// The seven built-in actions, in the order they are registered.
inline constexpr std::array<std::string_view, 7> kBuiltinActionNames = {
    "archive.inspect",          "archive.list",     "archive.test",    "archive.extract",
    "archive.extract_selected", "archive.compress", "file.quarantine",
};
// Their definitions, in that order.
std::vector<ActionDefinition> builtin_action_definitions();
// A registry holding the seven built-in definitions. A refused built-in definition is an internal
// fault.
ActionRegistry builtin_action_registry();

}  // namespace orvanta
