// archive.list: the entries of an archive, optionally only the first ones, each with the safety
// verdict of its name.
//
// Read-only (R0). Verification checks that the archive did not change and that the output's
// counts agree with its truncation flag. Stateless; one instance serves every task.
#pragma once

#include "handlers/archive_handler_common.h"
#include "orvan/action_handlers.h"

namespace orvanta::handlers {

// The longest entry name and modification text an output may hold.
inline constexpr size_t kMaxListedNameBytes = 65536;
inline constexpr size_t kMaxListedModifiedBytes = 64;

class ArchiveListHandler final : public ReadActionHandler {
 public:
  std::optional<FailureRecord> validate(const ActionRequest& request) const override;
  ReadExecution execute(const ActionRequest& request, const ResourceStore& store,
                        ExecuteSink& sink) const override;
  VerifyOutcome verify(const ActionRequest& request, const ResourceStore& store,
                       const std::optional<ActionOutput>& output) const override;
};

}  // namespace orvanta::handlers
