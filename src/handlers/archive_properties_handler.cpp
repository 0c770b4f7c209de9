/*
 * Implements the archive.inspect read action. The request is parsed, the archive resource is
 * resolved to a path, and the 7z engine reads the archive's properties, using a stored password
 * when the request names one. The properties are then reshaped into inspect facts. Flags the
 * engine could not decide, and sizes or ratios it did not report, become absent values rather than
 * false or zero. verify parses the request again, confirms that the archive is unchanged, and adds
 * optional checks for the physical size and the type.
 */
#include "handlers/archive_properties_handler.h"

#include "engines/engine_entries.h"
#include "engines/engine_paths.h"
#include "orvan/output_builders.h"

namespace orvanta::handlers {

namespace {

// Maps the three-state flag to an optional bool. kUnknown, or any value outside the three listed,
// gives nullopt.
std::optional<bool> known(Tristate value) {
  switch (value) {
    case Tristate::kFalse:
      return false;
    case Tristate::kTrue:
      return true;
    case Tristate::kUnknown:
      break;
  }
  return std::nullopt;
}

// Takes the properties by value so that their strings and method list can be moved out. Unpacked
// size, packed size and ratio are copied only when their known or available flag is set, so an
// unreported size stays empty instead of reading as 0. The other sizes and counts are copied as
// they are.
ArchiveInspectFacts facts_of(ArchiveProperties properties) {
  ArchiveInspectFacts facts;
  facts.archive_type = std::move(properties.archive_type);
  facts.physical_size = properties.physical_size;
  facts.header_size = properties.header_size;
  if (properties.unpacked_size_known) facts.unpacked_size = properties.unpacked_size;
  if (properties.packed_size_known) facts.packed_size = properties.packed_size;
  facts.blocks = properties.blocks;
  facts.file_count = properties.file_count;
  facts.directory_count = properties.directory_count;
  facts.encrypted = known(properties.encrypted);
  facts.solid = known(properties.solid);
  facts.comment_present = known(properties.comment_present);
  facts.methods = std::move(properties.methods);
  if (properties.ratio_available) facts.ratio_percent = properties.ratio_percent;
  return facts;
}

std::expected<ArchiveProperties, FailureRecord> run_inspect(const std::string& archive_path,
                                                            const ResourceStore& store,
                                                            const ArchiveReadRequest& request) {
  const auto seven_zip = engine_path_7z();
  if (!seven_zip) return std::unexpected(seven_zip.error());
  auto properties = with_optional_password<ArchiveProperties>(
      store, request.password_id,
      [&](std::optional<std::string_view> password) -> std::expected<ArchiveProperties, FailureRecord> {
        auto result = engine_inspect_archive(*seven_zip, archive_path, password,
                                             engine_encoding_text(request.encoding));
        // Engine failures are reported under the inspect failure code.
        if (!result) return std::unexpected(failure_from_app_failure(result.error(), kInspectFailedCode));
        return std::move(*result);
      });
  return properties;
}

}  // namespace

std::optional<FailureRecord> ArchiveInspectHandler::validate(const ActionRequest& request) const {
  auto parsed = parse_inspect_input(request);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

ReadExecution ArchiveInspectHandler::execute(const ActionRequest& request,
                                             const ResourceStore& store, ExecuteSink&) const {
  auto parsed = parse_inspect_input(request);
  if (!parsed) return std::unexpected(parsed.error());
  // The outer result fails when the archive id does not resolve to an archive file. The inner one
  // carries run_inspect's failure.
  auto properties = with_resource_path(
      store, parsed->archive_id, {ResourceEntryKind::kArchiveFile},
      [&](const std::string& path) { return run_inspect(path, store, *parsed); });
  if (!properties) return std::unexpected(failure_for_resource_error(properties.error()));
  if (!*properties) return std::unexpected(properties->error());
  auto output = new_archive_inspect_output(facts_of(std::move(**properties)));
  if (!output) return std::unexpected(output_contract_invalid());
  return ActionOutput{std::move(*output)};
}

VerifyOutcome ArchiveInspectHandler::verify(const ActionRequest& request,
                                            const ResourceStore& store,
                                            const std::optional<ActionOutput>& output) const {
  auto parsed = parse_inspect_input(request);
  if (!parsed) return std::unexpected(parsed.error());
  const auto unchanged = resource_unchanged(store, parsed->archive_id);
  if (!unchanged) return std::unexpected(failure_for_resource_error(unchanged.error()));
  const ArchiveInspectOutput* inspect =
      output ? std::get_if<ArchiveInspectOutput>(&output->payload) : nullptr;
  std::vector<VerificationCheck> checks;
  checks.push_back(builtin_check("archive.resource_continuity", *unchanged));
  // With no output, or an output of another kind, inspect is null and every check after continuity
  // fails.
  checks.push_back(builtin_check("archive.output_contract", inspect != nullptr));
  checks.push_back(optional_check("archive.physical_size_available",
                                  inspect != nullptr && inspect->physical_size.has_value()));
  checks.push_back(optional_check("archive.type_available",
                                  inspect != nullptr && inspect->archive_type.has_value()));
  return result_from_checks(std::move(checks));
}

}  // namespace orvanta::handlers
