// file.quarantine: moves one registered file into a quarantine folder on the same volume, by
// identity and without ever replacing anything, under its own name unless that name is taken.
//
// The workflow checks cancellation, the root and the source (registration, file identity, same
// volume), reserves both paths, and moves the file with the no-replace rename relative to the root
// folder, which is opened once without following links (and created 0700 when absent). A source
// already inside the root is refused before anything is reserved: moving it could never succeed.
// Verification counts the root entries whose file identity is the source's registered identity.
//
// The handler is stateless; one instance serves every task. Everything runs on the attempt's
// thread; the store's lock is held only for look-ups.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvan/action_handlers.h"
#include "platform/file_identity.h"

namespace orvanta::handlers {

inline constexpr std::string_view kQuarantineAction = "file.quarantine";

inline constexpr std::string_view kQuarantineInvalidRequest = "file.quarantine.invalid_request";
inline constexpr std::string_view kQuarantineCancelled = "file.quarantine.execution_cancelled";
inline constexpr std::string_view kQuarantineRootUnusable = "file.quarantine.root_unusable";
inline constexpr std::string_view kQuarantineSourceMissing = "file.quarantine.source_missing";
inline constexpr std::string_view kQuarantineIdentityMismatch = "file.quarantine.identity_mismatch";
inline constexpr std::string_view kQuarantineCrossVolume = "file.quarantine.cross_volume";
inline constexpr std::string_view kQuarantineBusy = "file.quarantine.busy";
inline constexpr std::string_view kQuarantineNameAllocationFailed =
    "file.quarantine.name_allocation_failed";
inline constexpr std::string_view kQuarantineMoveFailed = "file.quarantine.move_failed";

struct QuarantineRequest {
  std::string source_id;
  std::string root_id;
};

// Every refusal is "file.quarantine.invalid_request" (input, not retryable).
std::expected<QuarantineRequest, FailureRecord> parse_quarantine_input(const ActionRequest& request);

// The outcome of a request that moved nothing: output {"0.1", moved 0, original}, the failure.
MutationExecution quarantine_failure_outcome(FailureRecord failure);

// The workflow and the move, for tests that drive them directly.
MutationExecution run_quarantine_workflow(const ResourceStore& store, CancelCell& cell,
                                          std::string_view source_id, std::string_view root_id);
MutationExecution move_into_quarantine(const std::string& root_path, const std::string& file_name,
                                       const std::string& source_path,
                                       const FileIdentity& source_identity, CancelCell& cell);

class FileQuarantineHandler final : public MutationActionHandler {
 public:
  std::optional<FailureRecord> validate(const ActionRequest& request) const override;
  MutationExecution execute(const ActionRequest& request, const ResourceStore& store,
                            CancelCell& cell, ExecuteSink& sink) const override;
  VerifyOutcome verify(const ActionRequest& request, const ResourceStore& store,
                       const std::optional<ActionOutput>& output) const override;
  std::optional<ActionOutput> receipt_output(const ActionRequest& request,
                                             const ResourceStore& store,
                                             std::optional<ActionOutput> output) const override;
};

}  // namespace orvanta::handlers
