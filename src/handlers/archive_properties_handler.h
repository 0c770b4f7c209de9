// archive.inspect: the properties of an archive, read through the engine the router chooses.
//
// Read-only (R0). Verification checks that the archive did not change and that the output holds
// what the action promises (the physical size and the type are optional checks). Stateless; one
// instance serves every task.
#pragma once

#include "handlers/archive_handler_common.h"
#include "orvan/action_handlers.h"

namespace orvanta::handlers {

class ArchiveInspectHandler final : public ReadActionHandler {
 public:
  std::optional<FailureRecord> validate(const ActionRequest& request) const override;
  ReadExecution execute(const ActionRequest& request, const ResourceStore& store,
                        ExecuteSink& sink) const override;
  VerifyOutcome verify(const ActionRequest& request, const ResourceStore& store,
                       const std::optional<ActionOutput>& output) const override;
};

}  // namespace orvanta::handlers
