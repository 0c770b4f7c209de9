/*
 * Checks the built-in action tables from two sides. The CLI descriptors must follow
 * CLI_ACTION_NAMES in order and match the registry entry of the same name. The runtime's read and
 * mutation handler maps must only hold names the registry defines, at a risk level that fits the
 * map.
 */
#include "handlers/builtin_handlers.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(BuiltinHandlers, CliActionsAreTheSixRegisteredOnes) {
  std::vector<ActionDefinition> descriptors = list_cli_action_descriptors();
  ASSERT_EQ(descriptors.size(), CLI_ACTION_NAMES.size());
  for (size_t i = 0; i < descriptors.size(); ++i) {
    const ActionDefinition& d = descriptors[i];
    EXPECT_EQ(d.name, CLI_ACTION_NAMES[i]);
    EXPECT_EQ(d.version, "0.1");
    // The order of CLI_ACTION_NAMES matters: the first three must be R0 and not reversible, and
    // every later one R1 and reversible.
    const bool read_only = i < 3;
    EXPECT_EQ(d.risk, read_only ? RiskLevel::kR0 : RiskLevel::kR1) << d.name;
    EXPECT_EQ(d.reversible, !read_only) << d.name;
    EXPECT_EQ(d.locality, Locality::kLocal);
    EXPECT_TRUE(d.supports_preview);
    EXPECT_TRUE(d.supports_verify);
    // Dereferences the lookup directly, so a CLI name missing from the registry crashes the test
    // rather than failing one expectation.
    EXPECT_EQ(d, *lookup_action(builtin_action_registry(), d.name));
  }
}

TEST(BuiltinHandlers, RuntimeHoldsTheTablesAndTheSevenDefinitions) {
  ActionRuntime runtime = runtime_with_builtin_actions();
  EXPECT_EQ(runtime.registry.size(), kBuiltinActionNames.size());
  // Every registered handler has a definition, and the risk its table stands for.
  for (const auto& [name, handler] : runtime.read_handlers) {
    ASSERT_NE(lookup_action(runtime.registry, name), nullptr) << name;
    EXPECT_EQ(lookup_action(runtime.registry, name)->risk, RiskLevel::kR0);
  }
  for (const auto& [name, handler] : runtime.mutation_handlers) {
    ASSERT_NE(lookup_action(runtime.registry, name), nullptr) << name;
    EXPECT_NE(lookup_action(runtime.registry, name)->risk, RiskLevel::kR0);
  }
  // archive.extract is optional here, but when it is registered it must share its handler with
  // archive.extract_selected.
  EXPECT_TRUE(runtime.mutation_handlers.contains("file.quarantine"));
  if (runtime.mutation_handlers.contains("archive.extract")) {
    EXPECT_EQ(runtime.mutation_handlers.at("archive.extract"),
              runtime.mutation_handlers.at("archive.extract_selected"));
  }
  // The sink is the process-wide receipt log, shared by every runtime.
  EXPECT_EQ(runtime.receipt_sink, runtime_with_builtin_actions().receipt_sink);
}

}  // namespace
}  // namespace orvanta
