/*
 * Checks that action definitions and CLI errors are written as fixed JSON text. Each built-in
 * definition is written with write_action_descriptor_json and compared byte for byte. The list
 * writer must then give the same documents, joined by commas inside brackets, and the result must
 * parse. A hand-built definition shows that input and output slots are written in byte order of
 * their names, while each accepts array keeps the order it was declared in. CLI error documents
 * are checked both whole and through CliErrorMemberWriter, which places commas while the caller
 * writes the braces.
 */
#include "orvan/action_descriptors.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"

namespace orvanta {
namespace {

TEST(ActionDescriptors, TheSevenBuiltInActions) {
  const std::vector<ActionDefinition> definitions = builtin_action_definitions();
  // ASSERT rather than EXPECT, because the loop below indexes the seven-entry expected array by
  // definitions.size(). A different count would read past its end.
  ASSERT_EQ(definitions.size(), 7u);
  // The entries must follow the order builtin_action_definitions returns, since they are matched
  // by index.
  const std::string expected[] = {
      R"({"name":"archive.inspect","version":"0.1","risk":"R0","reversible":false,)"
      R"("locality":"local","supports_preview":true,"supports_verify":true,)"
      R"("inputs":{"archive":{"cardinality":"one","accepts":["local_file"]}},"outputs":{}})",
      R"({"name":"archive.list","version":"0.1","risk":"R0","reversible":false,)"
      R"("locality":"local","supports_preview":true,"supports_verify":true,)"
      R"("inputs":{"archive":{"cardinality":"one","accepts":["local_file"]}},"outputs":{}})",
      R"({"name":"archive.test","version":"0.1","risk":"R0","reversible":false,)"
      R"("locality":"local","supports_preview":true,"supports_verify":true,)"
      R"("inputs":{"archive":{"cardinality":"one","accepts":["local_file"]}},"outputs":{}})",
      R"({"name":"archive.extract","version":"0.1","risk":"R1","reversible":true,)"
      R"("locality":"local","supports_preview":true,"supports_verify":true,)"
      R"("inputs":{"archive":{"cardinality":"one","accepts":["local_file"]},)"
      R"("destination":{"cardinality":"one","accepts":["output_directory"]}},)"
      R"("outputs":{"directory":"local_directory"}})",
      R"({"name":"archive.extract_selected","version":"0.1","risk":"R1","reversible":true,)"
      R"("locality":"local","supports_preview":true,"supports_verify":true,)"
      R"("inputs":{"archive":{"cardinality":"one","accepts":["local_file"]},)"
      R"("destination":{"cardinality":"one","accepts":["output_directory"]}},)"
      R"("outputs":{"directory":"local_directory"}})",
      // Declared as resources then destination; written in byte order of the slot names.
      R"({"name":"archive.compress","version":"0.1","risk":"R1","reversible":true,)"
      R"("locality":"local","supports_preview":true,"supports_verify":true,)"
      R"("inputs":{"destination":{"cardinality":"one","accepts":["output_archive"]},)"
      R"("resources":{"cardinality":"many","accepts":["local_input"]}},)"
      R"("outputs":{"archive":"local_file"}})",
      R"({"name":"file.quarantine","version":"0.1","risk":"R2","reversible":false,)"
      R"("locality":"local","supports_preview":true,"supports_verify":true,)"
      R"("inputs":{"quarantine_root":{"cardinality":"one","accepts":["output_directory"]},)"
      R"("source":{"cardinality":"one","accepts":["local_file"]}},"outputs":{}})",
  };
  // The expected list text is built from the same per-definition strings. This way the list writer
  // is held to exactly the single writer's output.
  std::string list_expected = "[";
  for (size_t i = 0; i < definitions.size(); ++i) {
    std::string out;
    write_action_descriptor_json(definitions[i], out);
    EXPECT_EQ(out, expected[i]) << definitions[i].name;
    // The comma goes only before the second and later documents. For example, three documents give
    // "[a,b,c]" with no leading or trailing comma.
    if (i > 0) list_expected += ",";
    list_expected += expected[i];
  }
  list_expected += "]";
  std::string list;
  write_action_descriptor_list_json(definitions, list);
  EXPECT_EQ(list, list_expected);
  // The whole list must also parse as one JSON value, not just match the expected text.
  EXPECT_TRUE(json::parse(list).has_value());
}

TEST(ActionDescriptors, AcceptsKeepTheirOrderAndTheListMayBeEmpty) {
  ActionDefinition definition;
  definition.name = "x.y";
  // A version with a hyphen and dots is written verbatim; the writer does not check the version's
  // form.
  definition.version = "2.0-rc.1";
  definition.risk = RiskLevel::kR3;
  definition.locality = Locality::kCloudOptional;
  // b_slot is inserted before a_slot, yet the output lists a_slot first. Slots are therefore
  // ordered by name, not by insertion.
  definition.inputs["b_slot"] = {Cardinality::kMany,
                                 {ResourceKind::kOutputArchive, ResourceKind::kLocalFile,
                                  ResourceKind::kLocalDirectory}};
  definition.inputs["a_slot"] = {Cardinality::kOne, {ResourceKind::kLocalInput}};
  // Outputs follow the same rule: z is inserted first, but the written object has a before z.
  definition.outputs["z"] = ResourceKind::kOutputDirectory;
  definition.outputs["a"] = ResourceKind::kLocalFile;
  std::string out;
  write_action_descriptor_json(definition, out);
  // reversible, supports_preview and supports_verify were never set here and come out false, so
  // false is their default.
  EXPECT_EQ(out,
            R"({"name":"x.y","version":"2.0-rc.1","risk":"R3","reversible":false,)"
            R"("locality":"cloud_optional","supports_preview":false,"supports_verify":false,)"
            R"("inputs":{"a_slot":{"cardinality":"one","accepts":["local_input"]},)"
            R"("b_slot":{"cardinality":"many","accepts":["output_archive","local_file","local_directory"]}},)"
            R"("outputs":{"a":"local_file","z":"output_directory"}})");

  // The writer appends to existing text rather than replacing it. An empty definition list becomes
  // just "[]".
  std::string empty = "prefix:";
  write_action_descriptor_list_json({}, empty);
  EXPECT_EQ(empty, "prefix:[]");
}

TEST(CliErrorDocument, WrittenMemberByMember) {
  std::string out;
  // The document starts with cli_error_version, followed by code, category and retryable in that
  // order.
  write_cli_error_json({"cli.invalid_arguments", CliErrorCategory::kInput, false}, out);
  EXPECT_EQ(out,
            R"({"cli_error_version":"0.1","code":"cli.invalid_arguments","category":"input",)"
            R"("retryable":false})");

  // A runtime error through its table row.
  out.clear();
  // A runtime error is converted first. kCancellationPending maps to code
  // runtime.cancellation_pending, category conflict, and retryable true.
  write_cli_error_json(
      runtime_error_to_cli_error(RuntimeError::of(RuntimeErrorKind::kCancellationPending)), out);
  EXPECT_EQ(out,
            R"({"cli_error_version":"0.1","code":"runtime.cancellation_pending",)"
            R"("category":"conflict","retryable":true})");

  // The member writers place the commas themselves; the caller writes the braces.
  out = "{";
  // The writer appends to out. The first member gets no comma even though out already holds "{",
  // and every later member is preceded by one.
  CliErrorMemberWriter members(out);
  // Members come out in call order, not sorted: category, retryable, code.
  members.category_member("category", CliErrorCategory::kInternal);
  members.bool_member("retryable", true);
  // The quote inside the text value is escaped as \" in the output.
  members.text_member("code", "a\"b");
  out += "}";
  EXPECT_EQ(out, R"({"category":"internal","retryable":true,"code":"a\"b"})");
}

}  // namespace
}  // namespace orvanta
