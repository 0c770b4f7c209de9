// archive.test: checks an archive's integrity without writing anything the user sees.
//
// Read-only (R0). The engine's progress goes to the caller's sink unchanged. Verification only
// proves that the archive stayed unchanged and that an output exists. Stateless; one instance
// serves every task.
#pragma once

#include "handlers/archive_handler_common.h"
#include "orvan/action_handlers.h"

namespace orvanta::handlers {

class ArchiveTestHandler final : public ReadActionHandler {
 public:
  std::optional<FailureRecord> validate(const ActionRequest& request) const override;
  ReadExecution execute(const ActionRequest& request, const ResourceStore& store,
                        ExecuteSink& sink) const override;
  VerifyOutcome verify(const ActionRequest& request, const ResourceStore& store,
                       const std::optional<ActionOutput>& output) const override;
};

}  // namespace orvanta::handlers
