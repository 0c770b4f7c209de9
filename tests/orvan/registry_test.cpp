/*
 * Checks the action registry. The built-in definitions must come out in kBuiltinActionNames order
 * with fixed risk, reversibility and slot contracts. register_action must refuse duplicates and
 * invalid definitions and leave the registry as it was. lookup_action must match names byte for
 * byte. validate_action_definition must apply its rules in a fixed order: name, then version, then
 * risk metadata, then resource metadata. Each validation case starts from valid_definition and
 * mutates it, so cases that break two rules show which error wins. The text helpers return the
 * enum names as stable strings.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvan/registry.h"
#include "platform/internal_fault.h"

namespace orvanta {
namespace {

using K = ResourceKind;

// An R1 reversible action with one single-file input slot and one output slot; every validation
// case starts from a fresh copy of it.
ActionDefinition valid_definition() {
  ActionDefinition d;
  d.name = "sample.action";
  d.version = "0.1";
  d.risk = RiskLevel::kR1;
  d.reversible = true;
  d.inputs.emplace("archive", InputContract{Cardinality::kOne, {K::kLocalFile}});
  d.outputs.emplace("directory", K::kLocalDirectory);
  return d;
}

TEST(BuiltinRegistry, SevenDefinitionsInTableOrder) {
  const std::vector<ActionDefinition> definitions = builtin_action_definitions();
  // The definitions list and the name table must have the same length before they are compared by
  // index.
  ASSERT_EQ(definitions.size(), kBuiltinActionNames.size());
  for (size_t i = 0; i < definitions.size(); ++i) {
    EXPECT_EQ(definitions[i].name, kBuiltinActionNames[i]);
    EXPECT_EQ(definitions[i].version, "0.1");
    EXPECT_EQ(definitions[i].locality, Locality::kLocal);
    EXPECT_TRUE(definitions[i].supports_preview);
    EXPECT_TRUE(definitions[i].supports_verify);
    // Every built-in must also pass the same validation that register_action applies.
    EXPECT_TRUE(validate_action_definition(definitions[i])) << definitions[i].name;
  }
  EXPECT_EQ(kBuiltinActionNames[0], "archive.inspect");
  EXPECT_EQ(kBuiltinActionNames[6], "file.quarantine");

  // Each built-in is stored once and comes back from lookup equal to its definition.
  const ActionRegistry registry = builtin_action_registry();
  EXPECT_EQ(registry.size(), 7u);
  for (const ActionDefinition& d : definitions) {
    const ActionDefinition* stored = lookup_action(registry, d.name);
    ASSERT_NE(stored, nullptr) << d.name;
    EXPECT_EQ(*stored, d);
  }
}

TEST(BuiltinRegistry, RowsOfTheTable) {
  const ActionRegistry registry = builtin_action_registry();
  struct Row {
    std::string name;
    RiskLevel risk;
    bool reversible;
    std::map<std::string, InputContract> inputs;
    std::map<std::string, ResourceKind> outputs;
  };
  // Single-file archive inputs and single output-directory slots are shared by several rows.
  const InputContract archive{Cardinality::kOne, {K::kLocalFile}};
  const InputContract out_dir{Cardinality::kOne, {K::kOutputDirectory}};
  // R0 archive reads are not reversible and have no outputs; the R1 extract and compress actions
  // are reversible; R2 file.quarantine is not reversible.
  const Row rows[] = {
      {"archive.inspect", RiskLevel::kR0, false, {{"archive", archive}}, {}},
      {"archive.list", RiskLevel::kR0, false, {{"archive", archive}}, {}},
      {"archive.test", RiskLevel::kR0, false, {{"archive", archive}}, {}},
      {"archive.extract", RiskLevel::kR1, true, {{"archive", archive}, {"destination", out_dir}},
       {{"directory", K::kLocalDirectory}}},
      {"archive.extract_selected", RiskLevel::kR1, true,
       {{"archive", archive}, {"destination", out_dir}}, {{"directory", K::kLocalDirectory}}},
      {"archive.compress", RiskLevel::kR1, true,
       {{"resources", {Cardinality::kMany, {K::kLocalInput}}},
        {"destination", {Cardinality::kOne, {K::kOutputArchive}}}},
       {{"archive", K::kLocalFile}}},
      {"file.quarantine", RiskLevel::kR2, false,
       {{"source", archive}, {"quarantine_root", out_dir}}, {}},
  };
  for (const Row& row : rows) {
    const ActionDefinition* d = lookup_action(registry, row.name);
    ASSERT_NE(d, nullptr) << row.name;
    EXPECT_EQ(d->risk, row.risk) << row.name;
    EXPECT_EQ(d->reversible, row.reversible) << row.name;
    // The whole input and output maps are compared, so an extra or missing slot fails the row.
    EXPECT_EQ(d->inputs, row.inputs) << row.name;
    EXPECT_EQ(d->outputs, row.outputs) << row.name;
  }
  // The slot maps are in byte order: "destination" before "resources".
  EXPECT_EQ(lookup_action(registry, "archive.compress")->inputs.begin()->first, "destination");
}

// The duplicate's version is changed to 9.9 so the test can tell that the first entry stayed.
TEST(Registry, DuplicateKeepsTheFirstDefinition) {
  ActionRegistry registry = builtin_action_registry();
  ActionDefinition again = *lookup_action(registry, "archive.list");
  again.version = "9.9";
  auto result = register_action(registry, again);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RegistryError::Kind::DuplicateAction);
  EXPECT_EQ(registry_error_text(result.error()), "DuplicateAction");
  EXPECT_EQ(lookup_action(registry, "archive.list")->version, "0.1");
}

TEST(Registry, InvalidDefinitionLeavesRegistryUnchanged) {
  ActionRegistry registry;
  ActionDefinition bad = valid_definition();
  bad.version = "";
  auto result = register_action(registry, bad);
  ASSERT_FALSE(result);
  // An invalid definition's error carries the inner DefinitionError, and its text nests that name
  // in parentheses.
  EXPECT_EQ(result.error(),
            (RegistryError{RegistryError::Kind::InvalidDefinition, DefinitionError::InvalidVersion}));
  EXPECT_EQ(registry_error_text(result.error()), "InvalidDefinition(InvalidVersion)");
  // A refused registration leaves nothing behind, and a valid one still goes in afterwards.
  EXPECT_TRUE(registry.empty());
  ASSERT_TRUE(register_action(registry, valid_definition()));
  EXPECT_NE(lookup_action(registry, "sample.action"), nullptr);
}

// Case, trailing spaces and a bare prefix all miss.
TEST(Registry, LookupIsExact) {
  const ActionRegistry registry = builtin_action_registry();
  EXPECT_EQ(lookup_action(registry, "Archive.list"), nullptr);
  EXPECT_EQ(lookup_action(registry, "archive.list "), nullptr);
  EXPECT_EQ(lookup_action(registry, "archive"), nullptr);
  EXPECT_NE(lookup_action(registry, "archive.list"), nullptr);
}

TEST(DefinitionValidation, EachRuleAndTheirOrder) {
  using Mutate = void (*)(ActionDefinition&);
  struct Case {
    const char* what;
    Mutate mutate;
    std::optional<DefinitionError> expected;
  };
  // A version may contain letters, dashes, dots and underscores after a leading digit. It is
  // refused when empty, when it starts with a letter, when it has a space, and at 33 bytes. An R0
  // action that is reversible breaks the risk rule, while R1 without reversibility is valid.
  const Case cases[] = {
      {"valid", [](ActionDefinition&) {}, std::nullopt},
      {"R1 not reversible is valid", [](ActionDefinition& d) { d.reversible = false; },
       std::nullopt},
      {"version 2", [](ActionDefinition& d) { d.version = "2"; }, std::nullopt},
      {"version with letters and marks", [](ActionDefinition& d) { d.version = "1a-b.c_D"; },
       std::nullopt},
      {"no inputs, no outputs",
       [](ActionDefinition& d) {
         // A definition with no slots at all is still valid.
         d.inputs.clear();
         d.outputs.clear();
       },
       std::nullopt},
      {"name without dot", [](ActionDefinition& d) { d.name = "sample"; },
       DefinitionError::InvalidName},
      {"bad name wins over bad version",
       [](ActionDefinition& d) {
         // The capital letter makes the name invalid, and that error is reported although the
         // version is empty too.
         d.name = "Sample.x";
         d.version = "";
       },
       DefinitionError::InvalidName},
      {"empty version", [](ActionDefinition& d) { d.version = ""; },
       DefinitionError::InvalidVersion},
      {"version with letter first", [](ActionDefinition& d) { d.version = "v1"; },
       DefinitionError::InvalidVersion},
      {"version with space", [](ActionDefinition& d) { d.version = "0.1 "; },
       DefinitionError::InvalidVersion},
      {"33-byte version", [](ActionDefinition& d) { d.version = "0" + std::string(32, '1'); },
       DefinitionError::InvalidVersion},
      {"bad version wins over risk",
       [](ActionDefinition& d) {
         d.version = "x";
         d.risk = RiskLevel::kR0;
       },
       DefinitionError::InvalidVersion},
      {"R0 reversible", [](ActionDefinition& d) { d.risk = RiskLevel::kR0; },
       DefinitionError::InvalidRiskMetadata},
      {"risk wins over resources",
       [](ActionDefinition& d) {
         d.risk = RiskLevel::kR0;
         // operator[] adds a new slot "x" whose accepts list is empty, yet the risk error is the
         // one returned.
         d.inputs["x"].accepts.clear();
       },
       DefinitionError::InvalidRiskMetadata},
      {"17 input slots",
       [](ActionDefinition& d) {
         // Sixteen new slots plus the existing "archive" slot make 17 inputs.
         for (int i = 0; i < 16; ++i) {
           d.inputs.emplace("slot_" + std::to_string(i), InputContract{Cardinality::kOne, {K::kLocalFile}});
         }
       },
       DefinitionError::InvalidResourceMetadata},
      {"17 output slots",
       [](ActionDefinition& d) {
         // Sixteen new slots plus "directory" make 17 outputs.
         for (int i = 0; i < 16; ++i) d.outputs.emplace("slot_" + std::to_string(i), K::kLocalFile);
       },
       DefinitionError::InvalidResourceMetadata},
      {"empty accepts", [](ActionDefinition& d) { d.inputs["archive"].accepts.clear(); },
       DefinitionError::InvalidResourceMetadata},
      {"six kinds",
       [](ActionDefinition& d) {
         // Six entries, with kLocalFile listed twice.
         d.inputs["archive"].accepts = {K::kLocalFile,       K::kLocalDirectory, K::kLocalInput,
                                        K::kOutputDirectory, K::kOutputArchive,  K::kLocalFile};
       },
       DefinitionError::InvalidResourceMetadata},
      {"five kinds",
       [](ActionDefinition& d) {
         // Five distinct kinds are accepted in one slot.
         d.inputs["archive"].accepts = {K::kLocalFile, K::kLocalDirectory, K::kLocalInput,
                                        K::kOutputDirectory, K::kOutputArchive};
       },
       std::nullopt},
      {"local_file twice",
       [](ActionDefinition& d) { d.inputs["archive"].accepts = {K::kLocalFile, K::kLocalFile}; },
       DefinitionError::InvalidResourceMetadata},
      {"input slot with capital",
       [](ActionDefinition& d) { d.inputs.emplace("Archive", InputContract{Cardinality::kOne, {K::kLocalFile}}); },
       DefinitionError::InvalidResourceMetadata},
      {"output slot of 33 bytes",
       [](ActionDefinition& d) { d.outputs.emplace(std::string(33, 'o'), K::kLocalFile); },
       DefinitionError::InvalidResourceMetadata},
      {"output slot of 32 bytes",
       [](ActionDefinition& d) { d.outputs.emplace(std::string(32, 'o'), K::kLocalFile); },
       std::nullopt},
      {"empty output slot name", [](ActionDefinition& d) { d.outputs.emplace("", K::kLocalFile); },
       DefinitionError::InvalidResourceMetadata},
  };
  for (const Case& c : cases) {
    // A fresh definition for each case keeps one case's mutation out of the next.
    ActionDefinition d = valid_definition();
    c.mutate(d);
    auto result = validate_action_definition(d);
    if (c.expected) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.expected) << c.what;
    } else {
      EXPECT_TRUE(result) << c.what;
    }
  }
}

// With 16 inputs and 16 outputs both accepted, and 17 of either refused above, 16 is the largest
// slot count the tests show passing. Names with digits and underscores are accepted.
TEST(DefinitionValidation, SixteenSlotsAreAccepted) {
  ActionDefinition d = valid_definition();
  d.inputs.clear();
  d.outputs.clear();
  for (int i = 0; i < 16; ++i) {
    d.inputs.emplace("in_" + std::to_string(i), InputContract{Cardinality::kMany, {K::kLocalInput}});
    d.outputs.emplace("out_" + std::to_string(i), K::kLocalFile);
  }
  EXPECT_TRUE(validate_action_definition(d));
}

TEST(Registry, EnumerationTexts) {
  EXPECT_EQ(risk_level_text(RiskLevel::kR2), "R2");
  EXPECT_EQ(locality_text(Locality::kCloudOptional), "cloud_optional");
  EXPECT_EQ(cardinality_text(Cardinality::kMany), "many");
  EXPECT_EQ(resource_kind_text(K::kOutputArchive), "output_archive");
  EXPECT_EQ(resource_kind_text(K::kLocalInput), "local_input");
  EXPECT_EQ(definition_error_text(DefinitionError::InvalidResourceMetadata),
            "InvalidResourceMetadata");
}

}  // namespace
}  // namespace orvanta
