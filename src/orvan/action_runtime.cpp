/*
 * Runs a submitted attempt of a read or mutation action through the attempt states and ends it
 * with a committed receipt. Each runner admits the attempt, which must exist, still be created and
 * have no cancellation pending. It then checks the registered definition and handler and moves the
 * attempt to executing. The handler's execute and verify calls run inside the cancel cell's busy
 * window. The attempt then fails or succeeds. A state move refused because a cancellation arrived
 * later becomes a cancelled receipt through finish_cancelled_attempt. complete_attempt persists
 * and records at most one receipt per attempt id. Mutation failures also keep their residuals.
 */
#include "orvan/action_runtime.h"

#include <utility>

#include "observe/execution_stack.h"
#include "platform/clock.h"
#include "platform/internal_fault.h"

namespace orvanta {
namespace {

using observe::ExecutionPurpose;
using observe::Stage;

std::unexpected<RuntimeError> refuse(RuntimeErrorKind kind) {
  return std::unexpected(RuntimeError::of(kind));
}

// One call of the task's handler inside the cell's busy window, with the task's scope current.
template <typename Call>
auto call_handler(CancelCell& cell, Call&& call) {
  // The guard lives exactly as long as the handler call, so the busy window closes as soon as the
  // call returns.
  HandlerCallGuard guard(cell);
  return std::forward<Call>(call)();
}

// What both runners have taken once the attempt may run.
struct AdmittedAttempt {
  TaskSnapshot snapshot;
  ActionRequest request;
  std::shared_ptr<CancelCell> cell;
};

// The runner's first check: the attempt exists, is still `created` and has no cancellation
// requested. This is the only place where cancellation_pending is returned as an error.
std::expected<AdmittedAttempt, RuntimeError> admit_attempt(ActionRuntime& runtime,
                                                           std::string_view task_id,
                                                           std::string_view attempt_id) {
  // This lookup only decides admission; its error, such as an unknown task or attempt, is returned
  // unchanged.
  auto found = find_task(runtime, task_id, attempt_id);
  if (!found) return std::unexpected(found.error());
  // Any state but created, for example an attempt already executing or finished, is refused, so
  // running the same attempt twice never reaches its handler again.
  if ((*found)->snapshot.attempt.state != AttemptState::kCreated) {
    return refuse(RuntimeErrorKind::kExecutionNotAllowed);
  }
  if (is_cancel_requested(**found)) return refuse(RuntimeErrorKind::kCancellationPending);

  // The record is looked up anew and its snapshot, request and shared cell are copied out, so the
  // runner works on its own values rather than on the task record.
  auto again = find_task(runtime, task_id, attempt_id);
  if (!again) return std::unexpected(again.error());
  const TaskRecord& task = **again;
  return AdmittedAttempt{task_snapshot(task), task.request, task.cancel_cell};
}

// The definition of the snapshot's action at its submitted version.
std::expected<const ActionDefinition*, RuntimeError> current_definition(
    const ActionRuntime& runtime, const TaskSnapshot& snapshot) {
  // Both the name and the version must match. If the registry now holds another version than the
  // one recorded at submission, the attempt is refused before anything moves.
  const ActionDefinition* definition = lookup_action(runtime.registry, snapshot.action);
  if (!definition) return refuse(RuntimeErrorKind::kUnknownAction);
  if (definition->version != snapshot.action_version) {
    return refuse(RuntimeErrorKind::kActionVersionMismatch);
  }
  return definition;
}

// A refused move: a cancellation that landed after the first check ends the attempt as
// cancelled; every other refusal is the runner's error.
std::expected<Receipt, RuntimeError> after_refused_move(ActionRuntime& runtime,
                                                        std::string_view task_id,
                                                        std::string_view attempt_id,
                                                        RuntimeError error) {
  // Only kCancellationPending is turned into a cancelled receipt. Any other refusal, such as a
  // state the table does not allow, goes back to the caller with the attempt left where it stood.
  if (error.kind == RuntimeErrorKind::kCancellationPending) {
    return finish_cancelled_attempt(runtime, task_id, attempt_id);
  }
  return std::unexpected(std::move(error));
}

// Moves admitted -> prepared -> executing; the snapshot after the last move.
std::expected<TaskSnapshot, RuntimeError> move_to_executing(ActionRuntime& runtime,
                                                            std::string_view task_id,
                                                            std::string_view attempt_id) {
  std::expected<TaskSnapshot, RuntimeError> moved;
  // The loop stops at the first refused move and returns its error, leaving the attempt in the
  // last state it reached. The callers pass that error to after_refused_move.
  for (AttemptState state :
       {AttemptState::kAdmitted, AttemptState::kPrepared, AttemptState::kExecuting}) {
    moved = transition_attempt(runtime, task_id, attempt_id, state);
    if (!moved) return moved;
  }
  return moved;
}

// Each failed receipt is built here with result kFailed. Callers choose whether the output and the
// verification go into it.
ReceiptParts failed_parts(VerificationResult verification, std::optional<ActionOutput> output,
                          FailureRecord failure, bool supports_verify) {
  ReceiptParts parts;
  parts.result = ReceiptResult::kFailed;
  parts.verification = std::move(verification);
  parts.output = std::move(output);
  parts.failure = std::move(failure);
  parts.supports_verify = supports_verify;
  return parts;
}

FailureRecord verification_failed_record() {
  return FailureRecord{std::string(kVerificationFailedCode), FailureCategory::kInternal, false};
}

// Moves the attempt to `failed` and completes it with the given parts.
std::expected<Receipt, RuntimeError> fail_attempt(ActionRuntime& runtime, const TaskSnapshot& ids,
                                                  ReceiptParts parts) {
  const std::string& task_id = ids.task_id;
  const std::string& attempt_id = ids.attempt.attempt_id;
  // The state moves first; the receipt is built from the snapshot this move returns.
  auto moved = transition_attempt(runtime, task_id, attempt_id, AttemptState::kFailed);
  if (!moved) return after_refused_move(runtime, task_id, attempt_id, moved.error());
  return complete_attempt(runtime, *moved, std::move(parts));
}

// Moves the attempt through `verified` (recording required_validation_done) to `succeeded` and
// completes it with the given parts.
std::expected<Receipt, RuntimeError> succeed_attempt(ActionRuntime& runtime,
                                                     const TaskSnapshot& ids, ReceiptParts parts) {
  const std::string& task_id = ids.task_id;
  const std::string& attempt_id = ids.attempt.attempt_id;
  auto verified = transition_attempt(runtime, task_id, attempt_id, AttemptState::kVerified);
  if (!verified) return after_refused_move(runtime, task_id, attempt_id, verified.error());
  // This stage is recorded only once the move to verified has been accepted, and before the final
  // move is tried.
  observe::record_stage(Stage::kRequiredValidationDone);
  auto succeeded = transition_attempt(runtime, task_id, attempt_id, AttemptState::kSucceeded);
  if (!succeeded) return after_refused_move(runtime, task_id, attempt_id, succeeded.error());
  // The snapshot of the final move: its cancel_requested is the reading that let the move happen.
  return complete_attempt(runtime, *succeeded, std::move(parts));
}

}  // namespace

// R0 and R1 are allowed without approval. R2 and R3 both require approval, each under its own
// floor constant.
RiskPolicyDecision RiskFloorPolicy::evaluate_risk(RiskLevel risk) const {
  switch (risk) {
    case RiskLevel::kR0:
    case RiskLevel::kR1: return {kRiskFloorAllow, false};
    case RiskLevel::kR2: return {kRiskFloorR2RequiresApproval, true};
    case RiskLevel::kR3: return {kRiskFloorR3ExplicitApproval, true};
  }
  // A value outside the four cases gets the strictest answer, the same as R3.
  return {kRiskFloorR3ExplicitApproval, true};
}

// The defaults are the risk floor policy, a receipt sink that is never null, and the checked
// system clock in milliseconds. The setters below can replace them.
ActionRuntime::ActionRuntime(ActionRegistry registry_in,
                             std::shared_ptr<ChildScopeFactory> child_scope_factory_in)
    : TaskRuntime(std::move(registry_in), std::move(child_scope_factory_in)),
      risk_policy(std::make_shared<RiskFloorPolicy>()),
      receipt_sink(std::make_shared<NullReceiptSink>()),
      clock(&platform::unix_time_ms_checked) {}

ActionRuntime new_action_runtime(ActionRegistry registry,
                                 std::shared_ptr<ChildScopeFactory> child_scope_factory) {
  return ActionRuntime(std::move(registry), std::move(child_scope_factory));
}

void set_receipt_sink(ActionRuntime& runtime, std::shared_ptr<ReceiptSink> sink) {
  // complete_attempt calls receipt_sink without checking it, so a null sink is refused here.
  if (!sink) throw InternalFault("ActionRuntime without a receipt sink");
  runtime.receipt_sink = std::move(sink);
}

void register_read_handler(ActionRuntime& runtime, std::string name,
                           std::shared_ptr<const ReadActionHandler> handler) {
  if (!handler) throw InternalFault("read handler table entry without a handler");
  // Registering a name again replaces its handler. A runner that already copied the shared pointer
  // keeps the old handler until it finishes.
  runtime.read_handlers.insert_or_assign(std::move(name), std::move(handler));
}

void register_mutation_handler(ActionRuntime& runtime, std::string name,
                               std::shared_ptr<const MutationActionHandler> handler) {
  if (!handler) throw InternalFault("mutation handler table entry without a handler");
  runtime.mutation_handlers.insert_or_assign(std::move(name), std::move(handler));
}

std::expected<Receipt, RuntimeError> run_read_attempt(ActionRuntime& runtime,
                                                      std::string_view task_id,
                                                      std::string_view attempt_id,
                                                      const ResourceStore& store,
                                                      ExecuteSink& sink) {
  // The span covers the whole attempt. complete_attempt records the receipt-committed stage
  // against whatever execution is current when it runs.
  observe::ExecutionGuard span = observe::enter_execution(ExecutionPurpose::kRuntimeAttempt);

  auto admitted = admit_attempt(runtime, task_id, attempt_id);
  if (!admitted) return std::unexpected(admitted.error());
  const TaskSnapshot& snapshot = admitted->snapshot;
  CancelCell& cell = *admitted->cell;
  const ActionRequest& request = admitted->request;

  auto definition = current_definition(runtime, snapshot);
  if (!definition) return std::unexpected(definition.error());
  // Read runs take only R0 actions that are not reversible. For example, an R1 action is refused
  // even if a read handler is registered under its name.
  if ((*definition)->risk != RiskLevel::kR0 || (*definition)->reversible) {
    return refuse(RuntimeErrorKind::kNonR0Action);
  }
  if ((*definition)->locality != Locality::kLocal) return refuse(RuntimeErrorKind::kNonLocalAction);
  const bool supports_verify = (*definition)->supports_verify;
  // Handler lookup comes after the definition checks, so an action that is missing or has the
  // wrong risk reports that rule rather than kHandlerNotFound.
  auto found_handler = runtime.read_handlers.find(snapshot.action);
  if (found_handler == runtime.read_handlers.end()) {
    return refuse(RuntimeErrorKind::kHandlerNotFound);
  }
  // Held for the whole attempt, whatever the table does meanwhile.
  const std::shared_ptr<const ReadActionHandler> handler = found_handler->second;

  auto executing = move_to_executing(runtime, task_id, attempt_id);
  if (!executing) return after_refused_move(runtime, task_id, attempt_id, executing.error());

  // If execute fails, its error becomes the receipt's failure with no output and an empty
  // verification. The attempt never reaches executed.
  ReadExecution executed =
      call_handler(cell, [&] { return handler->execute(request, store, sink); });
  if (!executed) {
    return fail_attempt(runtime, snapshot,
                        failed_parts(verification_result_empty(), std::nullopt,
                                     std::move(executed.error()), supports_verify));
  }
  std::optional<ActionOutput> output = std::move(*executed);

  // Executed is entered only after execute has returned an output.
  auto moved = transition_attempt(runtime, task_id, attempt_id, AttemptState::kExecuted);
  if (!moved) return after_refused_move(runtime, task_id, attempt_id, moved.error());

  // The lambda scopes the validation span, so that span ends when verify returns and before any
  // further state move or receipt.
  VerifyOutcome verified = [&] {
    observe::ExecutionGuard check =
        observe::enter_execution(ExecutionPurpose::kPostExecutionValidation);
    observe::record_stage(Stage::kValidationStarted);
    return call_handler(cell, [&] {
      VerifyOutcome outcome = handler->verify(request, store, output);
      // ValidationDone is recorded only when verify returns, and it is recorded inside the busy
      // window.
      observe::record_stage(Stage::kValidationDone);
      return outcome;
    });
  }();

  if (!verified) {
    return fail_attempt(runtime, snapshot,
                        failed_parts(verification_result_empty(), std::nullopt,
                                     std::move(verified.error()), supports_verify));
  }
  // Whether a result passes depends on supports_verify as well as on the result itself. The
  // verification is kept in the receipt either way.
  if (verification_result_passes(*verified, supports_verify)) {
    ReceiptParts parts;
    parts.result = ReceiptResult::kSucceeded;
    parts.verification = std::move(*verified);
    parts.output = std::move(output);
    parts.supports_verify = supports_verify;
    return succeed_attempt(runtime, snapshot, std::move(parts));
  }
  // An output that did not pass its verification is not recorded.
  return fail_attempt(runtime, snapshot,
                      failed_parts(std::move(*verified), std::nullopt,
                                   verification_failed_record(), supports_verify));
}

std::expected<Receipt, RuntimeError> run_mutation_attempt(ActionRuntime& runtime,
                                                          std::string_view task_id,
                                                          std::string_view attempt_id,
                                                          const ResourceStore& store,
                                                          ExecuteSink& sink) {
  observe::ExecutionGuard span = observe::enter_execution(ExecutionPurpose::kRuntimeAttempt);

  // From here on, the mutation runner takes the same first steps as the read runner, but requires
  // R1 instead of R0.
  auto admitted = admit_attempt(runtime, task_id, attempt_id);
  if (!admitted) return std::unexpected(admitted.error());

  auto definition = current_definition(runtime, admitted->snapshot);
  if (!definition) return std::unexpected(definition.error());
  // R2 and R3 actions are refused here even when a handler is registered for them.
  if ((*definition)->risk != RiskLevel::kR1) return refuse(RuntimeErrorKind::kNonMutationAction);
  // Locality is checked after risk, so an action that is R2 and not local reports
  // kNonMutationAction.
  if ((*definition)->locality != Locality::kLocal) return refuse(RuntimeErrorKind::kNonLocalAction);
  auto found_handler = runtime.mutation_handlers.find(admitted->snapshot.action);
  if (found_handler == runtime.mutation_handlers.end()) {
    return refuse(RuntimeErrorKind::kHandlerNotFound);
  }

  // The admitted values are moved into the attempt. The handler's shared pointer is copied from
  // the table, so a later registration does not change this attempt.
  MutationAttempt attempt{std::move(admitted->snapshot), std::move(admitted->request),
                          std::move(admitted->cell), found_handler->second,
                          (*definition)->supports_verify};

  auto executing = move_to_executing(runtime, task_id, attempt_id);
  if (!executing) return after_refused_move(runtime, task_id, attempt_id, executing.error());
  // The body starts only after the move to executing has been accepted.
  return run_mutation_body(runtime, attempt, store, sink);
}

namespace {

// The end of an attempt whose execution failed: moved to `failed` (or to `cancelled`, where a
// cancellation found nothing changed), its residuals kept, and completed.
std::expected<Receipt, RuntimeError> finish_failed_execution(ActionRuntime& runtime,
                                                             const MutationAttempt& attempt,
                                                             MutationExecution execution) {
  const TaskSnapshot& ids = attempt.snapshot;
  const std::string& task_id = ids.task_id;
  const std::string& attempt_id = ids.attempt.attempt_id;
  // Changes on disk outlive any cancellation: closing the cell first keeps a cancellation that
  // arrived meanwhile from turning the record of those changes into a cancelled receipt.
  if (mutation_changed_something(execution)) cancel_cell_close(*attempt.cell);
  // If the move is refused, the function returns before any residual is recorded.
  auto moved = transition_attempt(runtime, task_id, attempt_id, AttemptState::kFailed);
  if (!moved) return after_refused_move(runtime, task_id, attempt_id, moved.error());
  // Each residual is stored with its task, attempt and action so that it can be found after the
  // receipt.
  for (const ResidualPath& residual : execution.residuals) {
    runtime.residuals.push_back(ResidualRecord{task_id, attempt_id, ids.action, residual});
  }
  // What the execution changed may have been verified all the same: a failed check is the
  // attempt's failure, as for an execution that ended well, and the receipt keeps its checks.
  const bool check_failed = execution.verification &&
                            execution.verification->status() == VerificationStatus::kFailed;
  // For example, if the execution failed but its own verification came back kFailed, the receipt
  // carries that verification and the verification-failed record, and the handler's failure is
  // dropped. Otherwise the receipt carries the handler's failure and an empty verification. The
  // output is kept in both cases.
  ReceiptParts parts = failed_parts(
      check_failed ? std::move(*execution.verification) : verification_result_empty(),
      std::move(execution.output),
      check_failed ? verification_failed_record() : std::move(*execution.failure),
      attempt.supports_verify);
  // The receipt also lists the residuals that were moved into runtime.residuals above.
  parts.residuals = std::move(execution.residuals);
  return complete_attempt(runtime, *moved, std::move(parts));
}

}  // namespace

std::expected<Receipt, RuntimeError> run_mutation_body(ActionRuntime& runtime,
                                                       const MutationAttempt& attempt,
                                                       const ResourceStore& store,
                                                       ExecuteSink& sink) {
  // Both shared pointers are dereferenced below without a further check.
  if (!attempt.cell || !attempt.handler) {
    throw InternalFault("mutation attempt without its cancellation cell or handler");
  }
  const TaskSnapshot& ids = attempt.snapshot;
  const std::string& task_id = ids.task_id;
  const std::string& attempt_id = ids.attempt.attempt_id;
  const ActionRequest& request = attempt.request;
  const MutationActionHandler& handler = *attempt.handler;
  CancelCell& cell = *attempt.cell;

  MutationExecution execution =
      call_handler(cell, [&] { return handler.execute(request, store, cell, sink); });
  // Any failure ends the attempt here, before executed, whatever else the execution reports.
  if (execution.failure) return finish_failed_execution(runtime, attempt, std::move(execution));

  auto executed = transition_attempt(runtime, task_id, attempt_id, AttemptState::kExecuted);
  if (!executed) return after_refused_move(runtime, task_id, attempt_id, executed.error());

  // This is what the receipt will carry: the raw output if verification passed, otherwise whatever
  // receipt_output makes of it.
  std::optional<ActionOutput> to_record;
  VerifyOutcome verified = [&] {
    observe::ExecutionGuard check =
        observe::enter_execution(ExecutionPurpose::kPostExecutionValidation);
    observe::record_stage(Stage::kValidationStarted);
    // One busy window over verify and receipt_output: a cancellation arriving between the two
    // calls still finds the cell busy and cancels the children.
    return call_handler(cell, [&] {
      VerifyOutcome outcome = handler.verify(request, store, execution.output);
      observe::record_stage(Stage::kValidationDone);
      // A verify error counts as not passing, so receipt_output also decides what is kept when
      // verify itself failed.
      if (outcome && verification_result_passes(*outcome, attempt.supports_verify)) {
        to_record = std::move(execution.output);
      } else {
        to_record = handler.receipt_output(request, store, std::move(execution.output));
      }
      return outcome;
    });
  }();
  // Residuals of an execution that did not fail are the workflow's own business.

  if (!verified) {
    // A verify error becomes the failure, and the output filtered by receipt_output is still
    // recorded.
    return fail_attempt(runtime, ids,
                        failed_parts(verification_result_empty(), std::move(to_record),
                                     std::move(verified.error()), attempt.supports_verify));
  }
  if (verification_result_passes(*verified, attempt.supports_verify)) {
    ReceiptParts parts;
    parts.result = ReceiptResult::kSucceeded;
    parts.verification = std::move(*verified);
    parts.output = std::move(to_record);
    parts.supports_verify = attempt.supports_verify;
    // The rollback reference and the reversible flag go only into a successful receipt.
    parts.rollback_reference = std::move(execution.rollback_reference);
    parts.reversible = execution.reversible;
    return succeed_attempt(runtime, ids, std::move(parts));
  }
  return fail_attempt(runtime, ids,
                      failed_parts(std::move(*verified), std::move(to_record),
                                   verification_failed_record(), attempt.supports_verify));
}

// Any residual counts as a change. For example, an extract with applied kNone, no failed rollback
// and no retained backup counts as no change, while a quarantine with moved 3 does. A compress
// counts only when its applied extent is not kNone. Other payloads, and a missing output, count as
// none.
bool mutation_changed_something(const MutationExecution& execution) {
  if (!execution.residuals.empty()) return true;
  if (!execution.output) return false;
  const ActionOutput::Payload& payload = execution.output->payload;
  if (const auto* extract = std::get_if<ArchiveExtractOutput>(&payload)) {
    return extract->applied != AppliedExtent::kNone ||
           extract->rollback == RollbackState::kFailed || extract->backup_retained;
  }
  if (const auto* compress = std::get_if<ArchiveCompressOutput>(&payload)) {
    return compress->applied != AppliedExtent::kNone;
  }
  if (const auto* quarantine = std::get_if<FileQuarantineOutput>(&payload)) {
    return quarantine->moved != 0;
  }
  return false;
}

std::expected<Receipt, RuntimeError> complete_attempt(ActionRuntime& runtime,
                                                      const TaskSnapshot& snapshot,
                                                      ReceiptParts parts) {
  const std::string& attempt_id = snapshot.attempt.attempt_id;
  // A second completion for the same attempt id is refused before the clock is read or anything is
  // stored.
  if (runtime.receipts.contains(attempt_id)) {
    return refuse(RuntimeErrorKind::kReceiptAlreadyCommitted);
  }
  // A runtime whose clock is empty falls back to the platform clock. An empty reading from either
  // one refuses the completion.
  const std::optional<uint64_t> now =
      runtime.clock ? runtime.clock() : platform::unix_time_ms_checked();
  if (!now) return refuse(RuntimeErrorKind::kClockUnavailable);

  auto receipt = build_receipt(snapshot, *now, std::move(parts));
  // A receipt that breaks its contract is reported with the contract's own error, and nothing is
  // persisted.
  if (!receipt) return std::unexpected(RuntimeError::receipt_contract(receipt.error()));

  // The receipt is persisted before it is recorded in memory. A failed persist therefore leaves
  // runtime.receipts without it, although the attempt has already moved.
  ReceiptSinkResult stored = runtime.receipt_sink->persist_receipt(*receipt);
  if (!stored) return refuse(RuntimeErrorKind::kReceiptPersistenceFailed);

  runtime.receipts.insert_or_assign(attempt_id, *receipt);
  // The record id is kept only when the sink returned one.
  if (*stored) runtime.record_ids.insert_or_assign(attempt_id, std::move(**stored));
  if (std::optional<observe::ExecutionContext> current = observe::current_execution()) {
    observe::record_stage_for(std::move(*current), Stage::kReceiptCommitted);
  }
  return *std::move(receipt);
}

std::expected<Receipt, RuntimeError> finish_cancelled_attempt(ActionRuntime& runtime,
                                                              std::string_view task_id,
                                                              std::string_view attempt_id) {
  {
    // This first block makes sure the cancel-requested event is recorded once; a flagged record is
    // not written again.
    auto found = find_task(runtime, task_id, attempt_id);
    if (!found) return std::unexpected(found.error());
    TaskRecord& task = **found;
    if (!is_cancel_requested(task)) return refuse(RuntimeErrorKind::kCancellationNotRequested);
    if (!task.cancel_event_recorded) {
      // An empty next_event_sequence means the task has no event number left.
      if (!task.next_event_sequence) return refuse(RuntimeErrorKind::kEventSequenceExhausted);
      record_cancel_requested(task, *task.next_event_sequence);
    }
  }

  std::shared_ptr<CancelCell> cell;
  {
    // Each block looks the task up anew and lets go of the reference at its end.
    auto found = find_task(runtime, task_id, attempt_id);
    if (!found) return std::unexpected(found.error());
    cell = (*found)->cancel_cell;
  }
  // The cell must show a cancellation that has ended. kRequested is settled here only if no child
  // is still running in the scope; otherwise the call is refused and can be made again later.
  switch (cancel_cell_outcome(*cell)) {
    case CancelOutcome::kNotRequested: return refuse(RuntimeErrorKind::kCancellationNotSafe);
    case CancelOutcome::kRequested:
      // A child was still running when the cancellation ended; it may have finished since.
      if (!child_scope_is_idle(cell->scope())) {
        return refuse(RuntimeErrorKind::kCancellationNotSafe);
      }
      cancel_cell_mark_settled(*cell);
      break;
    case CancelOutcome::kSettled: break;
  }
  // Even a settled cell is refused while a handler call still holds the busy window.
  if (cell->busy.load()) return refuse(RuntimeErrorKind::kCancellationNotSafe);

  auto found = find_task(runtime, task_id, attempt_id);
  if (!found) return std::unexpected(found.error());
  TaskRecord& task = **found;
  // The request and the state are checked again on the fresh lookup, after the cell checks.
  if (!is_cancel_requested(task)) return refuse(RuntimeErrorKind::kCancellationNotRequested);
  // An attempt already in a final state cannot become cancelled.
  if (attempt_state_is_final(task.snapshot.attempt.state)) {
    return refuse(RuntimeErrorKind::kCancellationNotAllowed);
  }
  if (!task.next_event_sequence) return refuse(RuntimeErrorKind::kEventSequenceExhausted);
  // The cancelled state takes the next event number. The receipt is then built from the updated
  // snapshot.
  set_attempt_state(task, AttemptState::kCancelled, *task.next_event_sequence);

  ReceiptParts parts;
  parts.result = ReceiptResult::kCancelled;
  parts.supports_verify = true;
  return complete_attempt(runtime, task.snapshot, std::move(parts));
}

}  // namespace orvanta
