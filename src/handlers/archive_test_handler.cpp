/*
 * Implements the archive.test read action. The request is parsed, the archive resource is resolved
 * to a path, and the 7z engine tests the archive, using a stored password when the request names
 * one. Meanwhile the engine's progress is passed on to the caller's sink. The output records only
 * whether the test passed cleanly or with warnings. verify checks that the archive is unchanged
 * and that an output of the test kind exists.
 */
#include "handlers/archive_test_handler.h"

#include "engines/engine_entries.h"
#include "engines/engine_paths.h"

namespace orvanta::handlers {

namespace {

std::expected<EngineTestResult, FailureRecord> run_test(const std::string& archive_path,
                                                        const ResourceStore& store,
                                                        const ArchiveReadRequest& request,
                                                        ExecuteSink& sink) {
  const auto seven_zip = engine_path_7z();
  if (!seven_zip) return std::unexpected(seven_zip.error());
  // The callback holds the sink by reference. The sink belongs to execute's caller and outlives
  // this call.
  const ProgressCallback progress = [&sink](uint8_t percent, uint32_t items) {
    sink.report_progress(percent, items);
  };
  return with_optional_password<EngineTestResult>(
      store, request.password_id,
      [&](std::optional<std::string_view> password) -> std::expected<EngineTestResult, FailureRecord> {
        auto result = engine_test_archive(*seven_zip, archive_path, password,
                                          engine_encoding_text(request.encoding), progress);
        // Engine failures are reported under the test failure code, not the inspect code used by
        // the list and inspect handlers.
        if (!result) return std::unexpected(failure_from_app_failure(result.error(), kTestFailedCode));
        return *result;
      });
}

}  // namespace

std::optional<FailureRecord> ArchiveTestHandler::validate(const ActionRequest& request) const {
  auto parsed = parse_test_input(request);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

ReadExecution ArchiveTestHandler::execute(const ActionRequest& request, const ResourceStore& store,
                                          ExecuteSink& sink) const {
  auto parsed = parse_test_input(request);
  if (!parsed) return std::unexpected(parsed.error());
  auto tested = with_resource_path(
      store, parsed->archive_id, {ResourceEntryKind::kArchiveFile},
      [&](const std::string& path) { return run_test(path, store, *parsed, sink); });
  if (!tested) return std::unexpected(failure_for_resource_error(tested.error()));
  if (!*tested) return std::unexpected(tested->error());
  ArchiveTestOutput output;
  // Any warning from the engine changes the status from passed to warning. An engine failure has
  // already returned before this line.
  output.status = (*tested)->warnings ? ArchiveTestStatus::kWarning : ArchiveTestStatus::kPassed;
  return ActionOutput{std::move(output)};
}

VerifyOutcome ArchiveTestHandler::verify(const ActionRequest& request, const ResourceStore& store,
                                         const std::optional<ActionOutput>& output) const {
  auto parsed = parse_test_input(request);
  if (!parsed) return std::unexpected(parsed.error());
  const auto unchanged = resource_unchanged(store, parsed->archive_id);
  if (!unchanged) return std::unexpected(failure_for_resource_error(unchanged.error()));
  const bool is_test_output = output && std::holds_alternative<ArchiveTestOutput>(output->payload);
  std::vector<VerificationCheck> checks;
  // These check names carry the archive.test prefix, unlike the archive.* names used by the list
  // and inspect handlers.
  checks.push_back(builtin_check("archive.test.resource_continuity", *unchanged));
  checks.push_back(builtin_check("archive.test.output_contract", is_test_output));
  return result_from_checks(std::move(checks));
}

}  // namespace orvanta::handlers
