/*
 * Runs archive.compress: parses the task, resolves the registered inputs and output, and hands
 * them with 7zz to the engine's compress entry, whose result becomes a MutationExecution.
 * validate, execute and verify each parse the request again through parse_compress_input, so a
 * request refused by one is refused by all. execute looks up a named password secret and holds it
 * while run_compress_workflow checks cancellation and that the output resource is unchanged,
 * resolves the inputs and runs the engine. verify answers the compress checks from the output
 * resource, the file produced beside it, the members of a split set and a 7zz listing of the new
 * archive.
 */
#include "handlers/archive_compress_handler.h"

#include <filesystem>

#include "engine_common/engine_records.h"
#include "engines/compress_entry.h"
#include "engines/compress_run.h"
#include "engines/engine_entries.h"
#include "engines/engine_paths.h"
#include "orvan/output_builders.h"
#include "platform/fs.h"
#include "safefs/volume_names.h"

namespace orvanta::handlers {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExecutionCancelledCode = "archive.execution_cancelled";
constexpr std::string_view kDestinationConflictCode = "archive.compress_destination_conflict";
// Replaces the engine's own failure whenever the compress left residual items behind.
constexpr std::string_view kCompressResidualCode = "archive.compress.residual";

// Anything registered may be compressed but a destination folder or a compress output.
constexpr std::initializer_list<ResourceEntryKind> kInputKinds = {ResourceEntryKind::kArchiveFile,
                                                                  ResourceEntryKind::kInputPath};
constexpr std::initializer_list<ResourceEntryKind> kOutputKinds = {ResourceEntryKind::kOutputPath};

// Any state other than kOpen and kClosed is taken as a request to stop.
bool cancellation_requested(const CancelCell& cell) {
  const CancelState state = cancel_cell_state(cell);
  return state != CancelState::kOpen && state != CancelState::kClosed;
}

// Success marks the cell committed and the run reversible. A failure is mapped with
// kCompressFailedCode as fallback, and the output records whether anything was partly written.
// Leftover items then turn the failure into a non-retryable conflict and are passed on with their
// still-owned flag.
MutationExecution outcome_of(CompressResult result, uint32_t input_count, CancelCell& cell) {
  MutationExecution outcome;
  if (auto* succeeded = std::get_if<CompressSucceeded>(&result)) {
    cancel_cell_close_committed(cell);
    outcome.output = ActionOutput{
        compress_output_applied(fs::path(succeeded->output), input_count, succeeded->volume_count)};
    outcome.reversible = true;
    return outcome;
  }
  const auto& failed = std::get<CompressFailed>(result);
  outcome.failure = compress_failure_from_app_failure(failed.failure, kCompressFailedCode);
  outcome.output = ActionOutput{compress_output_not_applied(failed.partial, input_count)};
  if (!failed.residual_items.empty()) {
    outcome.failure = builtin_failure(kCompressResidualCode, FailureCategory::kConflict, false);
    for (const ResidualItem& item : failed.residual_items) {
      outcome.residuals.push_back(ResidualPath{item.path, item.still_owned});
    }
  }
  return outcome;
}

// The password is the store's own buffer, shared for the whole run; no copy is made.
MutationExecution run_compress_workflow(const ResourceStore& store, CancelCell& cell,
                                        const CompressTaskRequest& request,
                                        const platform::SecretBuffer* password, ExecuteSink& sink) {
  // Without a 7zz path the run fails before any check or lookup.
  const auto seven_zip = engine_path_7z();
  if (!seven_zip) return compress_failure_outcome(seven_zip.error());
  // Checked before any resource is touched, so a cancelled task resolves nothing.
  if (cancellation_requested(cell)) {
    return compress_failure_outcome(
        builtin_failure(kExecutionCancelledCode, FailureCategory::kCancelled, true));
  }
  // A lookup error is a resource failure; an output resource that changed since registration is a
  // non-retryable conflict.
  const auto unchanged = resource_unchanged(store, request.output_id);
  if (!unchanged) return compress_failure_outcome(failure_for_resource_error(unchanged.error()));
  if (!*unchanged) {
    return compress_failure_outcome(
        builtin_failure(kDestinationConflictCode, FailureCategory::kConflict, false));
  }
  // Resolved in request order. The first id that fails ends the run before the engine starts, so
  // nothing is written.
  std::vector<fs::path> inputs;
  inputs.reserve(request.input_ids.size());
  for (const std::string& id : request.input_ids) {
    auto input = with_resource_path(store, id, kInputKinds,
                                    [](const std::string& path) { return fs::path(path); });
    if (!input) return compress_failure_outcome(failure_for_resource_error(input.error()));
    inputs.push_back(std::move(*input));
  }

  // The engine runs inside the output lookup's callback. A lookup error of the output comes back
  // as a resource failure, and otherwise the CompressResult is unwrapped below.
  auto result = with_resource_path(store, request.output_id, kOutputKinds, [&](const std::string& output) {
    CompressRequest engine;
    engine.program = *seven_zip;
    engine.output = output;
    engine.inputs = std::move(inputs);
    engine.format = request.format;
    engine.password = password;
    engine.profile = request.profile;
    engine.solid = request.solid;
    // The sink is captured by reference; it outlives this call, which ends when the engine
    // returns.
    engine.progress = [&sink](uint8_t percent, uint32_t items) { sink.report_progress(percent, items); };
    return engine_compress(engine, request.volume_size, run_sevenzip_compress);
  });
  if (!result) return compress_failure_outcome(failure_for_resource_error(result.error()));
  // The count is that of the requested ids: three inputs give 3 in the output, whatever the engine
  // did with them.
  return outcome_of(std::move(*result), static_cast<uint32_t>(request.input_ids.size()), cell);
}

// The produced file: the registered output's folder joined with the output's display name.
std::optional<fs::path> produced_path(const std::string& registered,
                                      const ArchiveCompressOutput* output) {
  // For example, a registered "/out/a.7z" with display name "b.7z" gives "/out/b.7z". No output,
  // no display name, or a registered path without a folder gives none.
  if (output == nullptr || !output->display_name) return std::nullopt;
  const fs::path parent = fs::path(registered).parent_path();
  if (parent.empty()) return std::nullopt;
  return parent / *output->display_name;
}

bool output_state_holds(const std::optional<fs::path>& produced) {
  if (!produced) return false;
  // Links are not followed, so a link standing at the produced path fails the state check.
  const auto status = platform::stat_path(produced->string(), platform::Symlinks::kNoFollow);
  return status && status->is_regular();
}

bool volume_structure_holds(const std::optional<fs::path>& produced, uint32_t volume_count) {
  if (!produced) return false;
  // A single archive (count 0 or 1) needs no set; with 3 volumes the set found from the produced
  // file must hold exactly 3 members and miss none.
  if (volume_count < 2) return true;
  const auto set = discover_volume_set(*produced);
  return set && set->members.size() == volume_count && set->missing.empty();
}

// The number of entries 7zz lists in the produced archive.
std::expected<uint64_t, FailureRecord> listed_entry_count(const ResourceStore& store,
                                                          const CompressTaskRequest& request,
                                                          const ArchiveCompressOutput& output,
                                                          std::optional<std::string_view> password) {
  const auto seven_zip = engine_path_7z();
  if (!seven_zip) return std::unexpected(seven_zip.error());
  const auto registered = lookup_resource(store, request.output_id, kOutputKinds);
  if (!registered) return std::unexpected(failure_for_resource_error(registered.error()));
  const fs::path parent = fs::path(registered->path).parent_path();
  if (parent.empty()) return std::unexpected(failure_invalid_request());
  const fs::path listed = parent / output.display_name.value_or("");
  // Listed with the password when one is given and no filename encoding; a failure maps with
  // kCompressFailedCode as fallback.
  auto listing = engine_list_archive(*seven_zip, listed.string(), password, std::nullopt);
  if (!listing) {
    return std::unexpected(compress_failure_from_app_failure(listing.error(), kCompressFailedCode));
  }
  return listing->entries.size();
}

}  // namespace

// Refuses any action but archive.compress, an empty resource list, an invalid resource id, and a
// format that is missing, empty or holds '/' or '\'. The password reference's own error is
// returned as it is.
std::expected<CompressTaskRequest, FailureRecord> parse_compress_input(const ActionRequest& request) {
  const auto refused = [] { return std::unexpected(failure_invalid_request()); };
  if (request.action != kCompressAction) return refused();
  auto input = deserialize_compress_input(request.input);
  if (!input || input->resources.empty()) return refused();
  for (const ResourceInput& resource : input->resources) {
    if (!is_valid_resource_id(resource.resource_id)) return refused();
  }
  if (!is_valid_resource_id(input->destination.resource_id)) return refused();
  auto options = deserialize_compress_options(request.options);
  if (!options) return refused();
  if (!options->format || options->format->empty() ||
      options->format->find_first_of("/\\") != std::string::npos) {
    return refused();
  }
  auto password = read_password_reference(request);
  if (!password) return std::unexpected(password.error());
  // A password reference that is present but names an empty id is refused.
  if (*password && (*password)->empty()) return refused();

  CompressTaskRequest parsed;
  for (ResourceInput& resource : input->resources) {
    // The ids are moved out of the deserialized input, which is not used after this.
    parsed.input_ids.push_back(std::move(resource.resource_id));
  }
  parsed.output_id = std::move(input->destination.resource_id);
  parsed.format = std::move(*options->format);
  parsed.profile = std::move(options->profile);
  parsed.volume_size = std::move(options->volume_size);
  parsed.solid = options->solid;
  parsed.password_id = std::move(*password);
  return parsed;
}

MutationExecution compress_failure_outcome(FailureRecord failure) {
  MutationExecution outcome;
  outcome.output = ActionOutput{compress_output_not_applied(false, 0)};
  outcome.failure = std::move(failure);
  return outcome;
}

std::optional<FailureRecord> ArchiveCompressHandler::validate(const ActionRequest& request) const {
  auto parsed = parse_compress_input(request);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

MutationExecution ArchiveCompressHandler::execute(const ActionRequest& request,
                                                  const ResourceStore& store, CancelCell& cell,
                                                  ExecuteSink& sink) const {
  auto parsed = parse_compress_input(request);
  if (!parsed) return compress_failure_outcome(parsed.error());
  // Without a password reference the workflow gets a null password and no secret is looked up.
  if (!parsed->password_id) return run_compress_workflow(store, cell, *parsed, nullptr, sink);
  // Held for the whole workflow; the store wipes the bytes once the last reference goes.
  auto secret = lookup_secret(store, *parsed->password_id);
  if (!secret) return compress_failure_outcome(failure_for_resource_error(secret.error()));
  return run_compress_workflow(store, cell, *parsed, secret->get(), sink);
}

VerifyOutcome ArchiveCompressHandler::verify(const ActionRequest& request,
                                             const ResourceStore& store,
                                             const std::optional<ActionOutput>& output) const {
  auto parsed = parse_compress_input(request);
  if (!parsed) return std::unexpected(parsed.error());
  const ArchiveCompressOutput* compressed =
      output ? std::get_if<ArchiveCompressOutput>(&output->payload) : nullptr;

  CompressCheckAnswers answers;
  // Continuity means only that the output resource can still be found. If it cannot, the second
  // lookup returns that error, so verification ends in an error rather than a failed answer.
  answers.resource_continuity = lookup_resource(store, parsed->output_id, kOutputKinds).has_value();
  const auto registered = lookup_resource(store, parsed->output_id, kOutputKinds);
  if (!registered) return std::unexpected(failure_for_resource_error(registered.error()));

  const std::optional<fs::path> produced = produced_path(registered->path, compressed);
  answers.output_state = output_state_holds(produced);
  answers.volume_structure =
      volume_structure_holds(produced, compressed != nullptr ? compressed->volume_count : 0);
  // True whenever the stored output carries the compress payload, whatever it reports.
  answers.output_contract = compressed != nullptr;

  // A run with no output or nothing applied produced no archive, so there is nothing to list and
  // the listing check is answered true.
  if (compressed == nullptr || compressed->applied == AppliedExtent::kNone) {
    answers.archive_lists = true;
  } else {
    const auto count = with_optional_password<uint64_t>(
        store, parsed->password_id, [&](std::optional<std::string_view> password) {
          return listed_entry_count(store, *parsed, *compressed, password);
        });
    if (!count) return std::unexpected(count.error());
    // An archive that lists no entry at all fails the listing check.
    answers.archive_lists = *count >= 1;
  }
  return verification_contract_compress(answers);
}

std::optional<ActionOutput> ArchiveCompressHandler::receipt_output(
    const ActionRequest&, const ResourceStore&, std::optional<ActionOutput> output) const {
  return output;
}

}  // namespace orvanta::handlers
