// archive.compress: creates an archive from registered inputs through the engine's compress entry.
//
// Mutating (R1, reversible). The workflow checks cancellation and that the output is still free,
// resolves the inputs, and runs the compress entry, which writes, commits and cleans up; the
// handler writes nothing itself. Verification examines the output resource, the produced file, the
// completeness of a split set, and whether 7zz lists the new archive.
//
// Stateless; one instance serves every task. Everything runs on the attempt's thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/archive_handler_common.h"
#include "orvan/action_handlers.h"

namespace orvanta::handlers {

inline constexpr std::string_view kCompressAction = "archive.compress";

// An archive.compress request as parsed from the task.
struct CompressTaskRequest {
  std::vector<std::string> input_ids;  // at least one, in request order
  std::string output_id;
  std::string format;
  std::optional<std::string> profile;
  std::optional<std::string> volume_size;
  std::optional<std::string> password_id;
  std::optional<bool> solid;
};

// Every refusal is "archive.invalid_request" (input, not retryable). Profile, solid and volume
// size are left to the engine's checks.
std::expected<CompressTaskRequest, FailureRecord> parse_compress_input(const ActionRequest& request);

// The outcome of a request that wrote nothing: output {"0.1", none, 0 inputs, 0 volumes}, the
// failure, not reversible.
MutationExecution compress_failure_outcome(FailureRecord failure);

class ArchiveCompressHandler final : public MutationActionHandler {
 public:
  std::optional<FailureRecord> validate(const ActionRequest& request) const override;
  MutationExecution execute(const ActionRequest& request, const ResourceStore& store,
                            CancelCell& cell, ExecuteSink& sink) const override;
  VerifyOutcome verify(const ActionRequest& request, const ResourceStore& store,
                       const std::optional<ActionOutput>& output) const override;
  // The output unchanged.
  std::optional<ActionOutput> receipt_output(const ActionRequest& request,
                                             const ResourceStore& store,
                                             std::optional<ActionOutput> output) const override;
};

}  // namespace orvanta::handlers
