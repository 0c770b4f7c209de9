// The action runtime and its attempt runners.
//
// A runner takes a submitted task's one attempt from `created` to its end: it checks that the
// attempt may run, moves it through its states, calls the action handler's execute and verify,
// judges the verification result, builds the receipt, hands it to the receipt sink and returns it.
// Read-only actions (risk R0) and mutating actions (risk R1) have separate runners and handler
// interfaces (orvan/action_handlers.h).
//
// Refusals of the runtime are RuntimeError values; a failure of the action itself is a receipt
// with result failed. A cancellation requested before the runner's first check is refused as
// runtime.cancellation_pending and leaves the attempt `created`; one that lands later is noticed at
// the attempt's next move and ends the attempt through finish_cancelled_attempt, with a receipt of
// result cancelled.
//
// Every runner call is an observer execution of purpose runtime_attempt, verification a nested one
// of purpose post_execution_validation; the runners record validation_started, validation_done,
// required_validation_done and, once the sink has taken the receipt, receipt_committed.
//
// Threads: the runners run on the request's thread and hold the runtime exclusively. Only the
// task's cancellation cell is shared: while a handler call runs the cell is busy and the task's
// child scope is the thread's current scope, so a cancellation from another thread stops the
// children the handler started.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvan/action_handlers.h"
#include "orvan/receipt.h"
#include "orvan/receipt_sink.h"
#include "orvan/registry.h"
#include "orvan/runtime_error.h"
#include "orvan/task.h"

namespace orvanta {

// The failure of an attempt whose verification did not pass (category internal, not retryable).
inline constexpr std::string_view kVerificationFailedCode = "runtime.verification_failed";

// An item a failed mutating action left behind, with the task that left it.
struct ResidualRecord {
  std::string task_id;
  std::string attempt_id;
  std::string action;
  ResidualPath residual;

  friend bool operator==(const ResidualRecord&, const ResidualRecord&) = default;
};

inline constexpr std::string_view kRiskFloorAllow = "policy.risk_floor.allow";
inline constexpr std::string_view kRiskFloorR2RequiresApproval =
    "policy.risk_floor.r2_requires_approval";
inline constexpr std::string_view kRiskFloorR3ExplicitApproval =
    "policy.risk_floor.r3_explicit_approval";

struct RiskPolicyDecision {
  std::string_view policy_code;
  bool approval_required = false;

  friend bool operator==(const RiskPolicyDecision&, const RiskPolicyDecision&) = default;
};

// Maps an action's risk to a policy code and whether the action needs approval. No runner
// consults it; it is kept for the operations that will.
class RiskPolicy {
 public:
  virtual ~RiskPolicy() = default;
  virtual RiskPolicyDecision evaluate_risk(RiskLevel risk) const = 0;
};

// R0 and R1 are allowed without approval; R2 and R3 need approval.
class RiskFloorPolicy final : public RiskPolicy {
 public:
  RiskPolicyDecision evaluate_risk(RiskLevel risk) const override;
};

// Milliseconds since 1970-01-01 UTC, or nothing when the clock reads before 1970 or beyond 64 bits.
using ReceiptClock = std::function<std::optional<uint64_t>()>;

struct ActionRuntime : TaskRuntime {
  ActionRuntime(ActionRegistry registry, std::shared_ptr<ChildScopeFactory> child_scope_factory);

  ReadHandlerTable read_handlers;
  MutationHandlerTable mutation_handlers;
  // Kept for the runtime's lifetime; nothing in the program reads them back.
  std::map<std::string, Receipt, std::less<>> receipts;        // attempt id to its receipt
  std::map<std::string, std::string, std::less<>> record_ids;  // attempt id to the sink's record id
  std::vector<ResidualRecord> residuals;                       // in the order reported
  std::shared_ptr<const RiskPolicy> risk_policy;
  std::shared_ptr<ReceiptSink> receipt_sink;
  // The clock of receipt times; the system clock unless a test replaces it.
  ReceiptClock clock;
};

// A runtime with task number 1, empty tables, the given registry and child-scope factory, the
// risk-floor policy and the null receipt sink. A missing factory is an internal fault.
ActionRuntime new_action_runtime(ActionRegistry registry,
                                 std::shared_ptr<ChildScopeFactory> child_scope_factory);

// Replaces the receipt sink (the program's runtime uses the process-wide receipt log). A missing
// sink is an internal fault.
void set_receipt_sink(ActionRuntime& runtime, std::shared_ptr<ReceiptSink> sink);

// Adds or replaces the handler of an action name. A missing handler is an internal fault.
void register_read_handler(ActionRuntime& runtime, std::string name,
                           std::shared_ptr<const ReadActionHandler> handler);
void register_mutation_handler(ActionRuntime& runtime, std::string name,
                               std::shared_ptr<const MutationActionHandler> handler);

// Runs the attempt of a read-only action. Refusals, in this order: task_not_found, stale_attempt,
// execution_not_allowed (the attempt is not `created`), cancellation_pending, unknown_action,
// action_version_mismatch, non_r0_action (risk other than R0, or reversible), non_local_action,
// handler_not_found; then the errors of the moves and of complete_attempt. The output is recorded
// only when the verification passes.
std::expected<Receipt, RuntimeError> run_read_attempt(ActionRuntime& runtime,
                                                      std::string_view task_id,
                                                      std::string_view attempt_id,
                                                      const ResourceStore& store,
                                                      ExecuteSink& sink);

// Runs the attempt of a mutating action: as run_read_attempt, but the risk must be exactly R1
// (non_mutation_action) and the handler comes from the mutation table; then run_mutation_body.
std::expected<Receipt, RuntimeError> run_mutation_attempt(ActionRuntime& runtime,
                                                          std::string_view task_id,
                                                          std::string_view attempt_id,
                                                          const ResourceStore& store,
                                                          ExecuteSink& sink);

// What run_mutation_attempt has checked and taken when the attempt reached `executing`.
struct MutationAttempt {
  TaskSnapshot snapshot;  // ids and action name of the task
  ActionRequest request;  // a copy of the stored request
  std::shared_ptr<CancelCell> cell;
  std::shared_ptr<const MutationActionHandler> handler;
  bool supports_verify = false;  // of the action's definition
};

// The mutating attempt from execute on. A failed execution that changed something closes the
// task's cell first, so the failure is recorded even when a cancellation arrived meanwhile, and
// its residuals are kept in the runtime; where it carries a verification that failed, its failure
// is runtime.verification_failed with that verification. The execution's output is recorded in
// every outcome, as the handler's receipt_output has it whenever the verification failed or did
// not pass.
std::expected<Receipt, RuntimeError> run_mutation_body(ActionRuntime& runtime,
                                                       const MutationAttempt& attempt,
                                                       const ResourceStore& store,
                                                       ExecuteSink& sink);

// Whether a failed mutating execution changed something: it left a residual, or its output is an
// extraction that applied anything, failed its rollback or retained its backup, a compression
// that applied anything, or a quarantine that moved the file.
bool mutation_changed_something(const MutationExecution& execution);

// Completes an attempt whose final state is set: receipt_already_committed, clock_unavailable,
// receipt_contract (the builder's error), receipt_persistence_failed (the receipt is dropped).
// Keeps the receipt and the sink's record id under the attempt id, records receipt_committed on
// the current execution, and returns the receipt.
std::expected<Receipt, RuntimeError> complete_attempt(ActionRuntime& runtime,
                                                      const TaskSnapshot& snapshot,
                                                      ReceiptParts parts);

// Ends an attempt whose cancellation was requested: writes the cancellation_requested event once,
// waits for a cancellation in progress, and sets `cancelled` only when no child of the task can
// still run and no handler call is under way (otherwise cancellation_not_safe, the one retryable
// refusal). Also task_not_found, stale_attempt, cancellation_not_requested,
// cancellation_not_allowed (the attempt is already final), event_sequence_exhausted and the errors
// of complete_attempt.
std::expected<Receipt, RuntimeError> finish_cancelled_attempt(ActionRuntime& runtime,
                                                              std::string_view task_id,
                                                              std::string_view attempt_id);

}  // namespace orvanta
