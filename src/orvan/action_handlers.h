// What the action runtime calls of an action's handler.
//
// A read-only action (risk R0) has a ReadActionHandler, a mutating action (R1) a
// MutationActionHandler. Handlers are stateless and shared: the runtime holds them by shared
// reference in its handler tables and may call one handler for many tasks. The runtime never calls
// validate; handlers check their inputs inside execute and verify. A handler reports the failure of
// its action as a FailureRecord value, never by throwing; only an internal fault may leave a call.
//
// While any operation runs, the task's cancellation cell is marked busy and the task's child scope
// is the calling thread's current scope, so engine children that the handler starts on this thread
// join the scope and a cancellation from another thread stops them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action_outputs.h"
#include "orvan/action_request.h"
#include "orvan/resource_store.h"
#include "orvan/task_cancel.h"
#include "core/verification.h"
#include "safefs/owned_path.h"

namespace orvanta {

// The caller's sink of an execution's progress, passed unchanged to execute; handlers hand it to
// the engines as their progress and item callbacks. Calls may come from engine reader threads.
class ExecuteSink {
 public:
  virtual ~ExecuteSink() = default;
  // The engine's progress: percent 0..100 and the number of items processed so far.
  virtual void report_progress(uint8_t percent, uint32_t processed_items) = 0;
  // One processed item, by its name inside the archive.
  virtual void report_item(std::string_view name) = 0;
};

// A sink that ignores both reports, as the command line's does.
class IgnoringExecuteSink final : public ExecuteSink {
 public:
  void report_progress(uint8_t, uint32_t) override {}
  void report_item(std::string_view) override {}
};

// What a read execute produces: an output, no output, or the action's failure.
using ReadExecution = std::expected<std::optional<ActionOutput>, FailureRecord>;
// What verify produces: the verification result, or the action's failure.
using VerifyOutcome = std::expected<VerificationResult, FailureRecord>;

class ReadActionHandler {
 public:
  virtual ~ReadActionHandler() = default;
  // Checks the request alone; the runtime never calls it.
  virtual std::optional<FailureRecord> validate(const ActionRequest& request) const = 0;
  virtual ReadExecution execute(const ActionRequest& request, const ResourceStore& store,
                                ExecuteSink& sink) const = 0;
  // `output` is what execute returned (nothing when it returned no output).
  virtual VerifyOutcome verify(const ActionRequest& request, const ResourceStore& store,
                               const std::optional<ActionOutput>& output) const = 0;
};

// The result of a mutating execute.
struct MutationExecution {
  std::optional<ActionOutput> output;   // what the action produced or left
  std::vector<ResidualPath> residuals;  // items the action failed to remove
  std::optional<FailureRecord> failure;  // present when the action failed
  std::optional<std::string> rollback_reference;  // carried into a successful receipt
  bool reversible = false;                        // carried into a successful receipt
  // The verification of what a failed execution changed, where the handler could still run it (a
  // new folder in place whose clean-up alone failed). One that failed makes the attempt's failure
  // the verification's, with its checks in the receipt; any other is not recorded.
  std::optional<VerificationResult> verification = std::nullopt;

  friend bool operator==(const MutationExecution&, const MutationExecution&) = default;
};

class MutationActionHandler {
 public:
  virtual ~MutationActionHandler() = default;
  // Checks the request alone; the runtime never calls it.
  virtual std::optional<FailureRecord> validate(const ActionRequest& request) const = 0;
  // `cell` is the task's cancellation cell: the workflow closes it right before its point of no
  // return (cancel_cell_close_committed or cancel_cell_close_moved).
  virtual MutationExecution execute(const ActionRequest& request, const ResourceStore& store,
                                    CancelCell& cell, ExecuteSink& sink) const = 0;
  virtual VerifyOutcome verify(const ActionRequest& request, const ResourceStore& store,
                               const std::optional<ActionOutput>& output) const = 0;
  // The output to record in the receipt when the verification failed or did not pass, given the
  // execution's output (nothing when it returned none).
  virtual std::optional<ActionOutput> receipt_output(const ActionRequest& request,
                                                     const ResourceStore& store,
                                                     std::optional<ActionOutput> output) const = 0;
};

// The runtime's handler tables, keyed by action name (byte order).
using ReadHandlerTable =
    std::map<std::string, std::shared_ptr<const ReadActionHandler>, std::less<>>;
using MutationHandlerTable =
    std::map<std::string, std::shared_ptr<const MutationActionHandler>, std::less<>>;

}  // namespace orvanta
