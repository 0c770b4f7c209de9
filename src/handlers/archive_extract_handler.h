// archive.extract and archive.extract_selected: one handler under both names.
//
// Mutating (R1). The workflow checks cancellation, makes sure a split archive is complete, reads
// the archive's Zone.Identifier mark, makes sure the destination did not change since the request
// was accepted, and hands the extraction to the engine entries, which stage, commit and carry the
// mark over. Every road ends with an extraction output, also when nothing was extracted.
//
// Verification checks the archive, the output, the destination's state, the entries of a fresh
// listing (against what the staging commit brought in, or the engine's processed count on the
// direct road and for a native wrapper, whose listing names only its stream), and every entry the
// output reports against the destination. A recorded name is found in the destination ignoring
// case, as the commit placed it, through folder descriptors that never follow a link; a name that
// is not plain counts as a mismatch.
//
// Stateless; one instance serves every task. Everything runs on the attempt's thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine_common/engine_records.h"
#include "handlers/archive_handler_common.h"
#include "orvan/action_handlers.h"
#include "safefs/extraction_conflicts.h"

namespace orvanta::handlers {

inline constexpr std::string_view kExtractAction = "archive.extract";
inline constexpr std::string_view kExtractSelectedAction = "archive.extract_selected";

struct ExtractRequest {
  bool selective = false;
  std::string archive_id;
  std::string destination_id;
  std::optional<std::vector<std::string>> selected;  // present exactly for extract_selected
  std::optional<std::string> password_id;
  ExtractionConflictPolicy policy = ExtractionConflictPolicy::kSkip;
  FilenameEncoding encoding = FilenameEncoding::kAuto;

  // "archive.extract_failed" or "archive.extract_selected_failed".
  std::string_view fallback_code() const;
};

// Every refusal is "archive.invalid_request" (input, not retryable).
std::expected<ExtractRequest, FailureRecord> parse_extract_input(const ActionRequest& request);

// The outcome of a request that applied nothing: a not-applied output and the failure.
MutationExecution extract_failure_outcome(FailureRecord failure);

// How the entries of an extraction output compare with the destination.
enum class EntryOutcomes : uint8_t { kMatch, kMismatch, kNotApplicable };
EntryOutcomes compare_entry_outcomes(const std::string& destination,
                                     const std::vector<ExtractedEntry>& entries,
                                     bool destination_pre_existed);

class ArchiveExtractHandler final : public MutationActionHandler {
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
