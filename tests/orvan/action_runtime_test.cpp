#include "orvan/action_runtime.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine_common/active_child.h"
#include "fake_child_scope.h"
#include "json/reader.h"
#include "json/writer.h"
#include "observe/execution_stack.h"
#include "observe/observer_state.h"
#include "observe/operation_observer.h"
#include "platform/internal_fault.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

using S = AttemptState;
using E = RuntimeErrorKind;
using testing::FakeChildScope;
using testing::TempDir;
using VS = VerificationStatus;

constexpr uint64_t kNow = 1'700'000'000'123;

// ---- Test handlers ------------------------------------------------------------------------------

// What a handler saw while one of its operations ran.
struct HandlerCall {
  std::string operation;
  bool busy = false;              // the task's cell was marked busy
  std::string scope_last_call;    // the last call the task's scope had received
  friend bool operator==(const HandlerCall&, const HandlerCall&) = default;
};

// The part both scripted handlers share: the task they run for, and the log of their calls.
class CallLog {
 public:
  void attach(std::shared_ptr<CancelCell> cell, FakeChildScope* scope) {
    cell_ = std::move(cell);
    scope_ = scope;
    calls.clear();
  }
  std::vector<std::string> operations() const {
    std::vector<std::string> names;
    for (const HandlerCall& call : calls) names.push_back(call.operation);
    return names;
  }

  mutable std::vector<HandlerCall> calls;

 protected:
  void note(const char* operation) const {
    HandlerCall call{operation, cell_ && cell_->busy.load(), ""};
    if (scope_ && !scope_->calls().empty()) call.scope_last_call = scope_->calls().back();
    calls.push_back(std::move(call));
  }

 private:
  std::shared_ptr<CancelCell> cell_;
  FakeChildScope* scope_ = nullptr;
};

VerificationResult result_of(std::vector<VerificationCheck> checks) {
  return *verification_result_from_checks(std::move(checks));
}

const VerificationResult kPassed =
    result_of({{"archive.output_contract", VS::kPassed, VerificationRequirement::kRequired}});

class ScriptedReadHandler final : public ReadActionHandler, public CallLog {
 public:
  std::optional<FailureRecord> validate(const ActionRequest&) const override {
    note("validate");
    return std::nullopt;
  }
  ReadExecution execute(const ActionRequest& request, const ResourceStore& store,
                        ExecuteSink& sink) const override {
    note("execute");
    seen_request = request;
    seen_store = &store;
    seen_sink = &sink;
    return execute_script ? execute_script() : ReadExecution(std::nullopt);
  }
  VerifyOutcome verify(const ActionRequest&, const ResourceStore&,
                       const std::optional<ActionOutput>& output) const override {
    note("verify");
    verified_output = output;
    return verify_script ? verify_script() : VerifyOutcome(kPassed);
  }

  std::function<ReadExecution()> execute_script;
  std::function<VerifyOutcome()> verify_script;
  mutable std::optional<ActionRequest> seen_request;
  mutable const ResourceStore* seen_store = nullptr;
  mutable ExecuteSink* seen_sink = nullptr;
  mutable std::optional<ActionOutput> verified_output;
};

class ScriptedMutationHandler final : public MutationActionHandler, public CallLog {
 public:
  std::optional<FailureRecord> validate(const ActionRequest&) const override {
    note("validate");
    return std::nullopt;
  }
  MutationExecution execute(const ActionRequest&, const ResourceStore&, CancelCell& cell,
                            ExecuteSink&) const override {
    note("execute");
    seen_cell = &cell;
    return execute_script ? execute_script(cell) : MutationExecution{};
  }
  VerifyOutcome verify(const ActionRequest&, const ResourceStore&,
                       const std::optional<ActionOutput>& output) const override {
    note("verify");
    verified_output = output;
    return verify_script ? verify_script() : VerifyOutcome(kPassed);
  }
  // As the extraction handler does: an extraction is recorded as partial when it extracted
  // anything, with no count of its own.
  std::optional<ActionOutput> receipt_output(const ActionRequest&, const ResourceStore&,
                                             std::optional<ActionOutput> output) const override {
    note("receipt_output");
    if (output) {
      if (auto* extract = std::get_if<ArchiveExtractOutput>(&output->payload)) {
        extract->applied =
            extract->extracted_entry_count > 0 ? AppliedExtent::kPartial : AppliedExtent::kNone;
        extract->reported_entry_count = 0;
      }
    }
    return output;
  }

  std::function<MutationExecution(CancelCell&)> execute_script;
  std::function<VerifyOutcome()> verify_script;
  mutable CancelCell* seen_cell = nullptr;
  mutable std::optional<ActionOutput> verified_output;
};

// ---- Records used by the cases ----------------------------------------------------------------

ActionOutput listing() {
  ArchiveListOutput out;
  out.archive_type = "zip";
  out.entries.push_back(ArchiveListEntry{"a.txt", EntryNameSafety::kPlain, 3, 2, "", false});
  out.total_count = 1;
  return ActionOutput{out};
}

ActionOutput extraction(AppliedExtent applied, uint64_t extracted, uint64_t reported,
                        RollbackState rollback = RollbackState::kNotAttempted,
                        bool backup_retained = false) {
  ArchiveExtractOutput out;
  out.applied = applied;
  out.extracted_entry_count = extracted;
  out.reported_entry_count = reported;
  out.rollback = rollback;
  out.backup_retained = backup_retained;
  return ActionOutput{out};
}

ActionOutput compression(AppliedExtent applied) {
  ArchiveCompressOutput out;
  out.applied = applied;
  out.input_count = 1;
  out.volume_count = applied == AppliedExtent::kNone ? 0 : 1;
  return ActionOutput{out};
}

ActionOutput quarantine(uint64_t moved) {
  FileQuarantineOutput out;
  out.moved = moved;
  return ActionOutput{out};
}

const FailureRecord kEngineFailure{"archive.engine_failed", FailureCategory::kEngine, false};
const FailureRecord kCheckFailure{"archive.listing_unreadable", FailureCategory::kIo, true};
const FailureRecord kVerificationFailed{"runtime.verification_failed", FailureCategory::kInternal,
                                        false};
const VerificationResult kWarning =
    result_of({{"archive.output_contract", VS::kPassed, VerificationRequirement::kRequired},
               {"archive.entry_names", VS::kWarning, VerificationRequirement::kOptional}});
const VerificationResult kFailed =
    result_of({{"archive.output_contract", VS::kFailed, VerificationRequirement::kRequired}});
const VerificationResult kEmpty = verification_result_empty();

// ---- Fixture ------------------------------------------------------------------------------------

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime.clock = [] { return std::optional<uint64_t>(kNow); };
    set_receipt_sink(runtime, log_sink);
    register_read_handler(runtime, "archive.list", reader);
    register_mutation_handler(runtime, "archive.extract", mutator);
  }

  TaskSnapshot submit(std::string action = "archive.list") {
    ActionRequest request;
    request.request_id = "req-" + std::to_string(++requests_);
    request.action = std::move(action);
    auto snapshot = submit_request(runtime, std::move(request));
    EXPECT_TRUE(snapshot);
    reader->attach(task(*snapshot).cancel_cell, &scope(*snapshot));
    mutator->attach(task(*snapshot).cancel_cell, &scope(*snapshot));
    return *snapshot;
  }

  TaskRecord& task(const TaskSnapshot& s) { return runtime.tasks.at(s.task_id); }
  CancelCell& cell(const TaskSnapshot& s) { return *task(s).cancel_cell; }
  FakeChildScope& scope(const TaskSnapshot& s) {
    return static_cast<FakeChildScope&>(cell(s).scope());
  }
  std::vector<S> states(const TaskSnapshot& s) {
    std::vector<S> out;
    for (const TaskEvent& event : task(s).events) {
      if (event.kind != TaskEventKind::kCancellationRequested) out.push_back(event.state);
    }
    return out;
  }
  size_t cancel_events(const TaskSnapshot& s) {
    size_t count = 0;
    for (const TaskEvent& event : task(s).events) {
      count += event.kind == TaskEventKind::kCancellationRequested;
    }
    return count;
  }

  std::expected<Receipt, RuntimeError> run_read(const TaskSnapshot& s) {
    return run_read_attempt(runtime, s.task_id, s.attempt.attempt_id, *store, execute_sink);
  }
  std::expected<Receipt, RuntimeError> run_mutation(const TaskSnapshot& s) {
    return run_mutation_attempt(runtime, s.task_id, s.attempt.attempt_id, *store, execute_sink);
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir / "receipts-00001.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The receipt is kept under its attempt and stored as one log line under its record id.
  void expect_recorded(const Receipt& receipt) {
    const std::string& attempt = receipt.attempt_id;
    ASSERT_TRUE(runtime.receipts.contains(attempt));
    EXPECT_EQ(runtime.receipts.at(attempt), receipt);
    ASSERT_TRUE(runtime.record_ids.contains(attempt));
    const std::string& record_id = runtime.record_ids.at(attempt);
    size_t found = 0;
    for (const std::string& line : log_lines()) {
      auto value = json::parse(line);
      ASSERT_TRUE(value) << line;
      const json::Object& envelope = value->as_object();
      if (envelope.find("record_id")->as_string() != record_id) continue;
      ++found;
      EXPECT_EQ(envelope.find("kind")->as_string(), "receipt");
      EXPECT_EQ(*envelope.find("receipt"), receipt_to_json_value(receipt));
    }
    EXPECT_EQ(found, 1u);
  }

  std::shared_ptr<testing::FakeScopeFactory> factory =
      std::make_shared<testing::FakeScopeFactory>();
  ActionRuntime runtime = new_action_runtime(builtin_action_registry(), factory);
  TempDir dir;
  std::shared_ptr<ReceiptLogSink> log_sink = std::make_shared<ReceiptLogSink>(dir.str());
  std::shared_ptr<ResourceStore> store = ResourceStore::create();
  IgnoringExecuteSink execute_sink;
  std::shared_ptr<ScriptedReadHandler> reader = std::make_shared<ScriptedReadHandler>();
  std::shared_ptr<ScriptedMutationHandler> mutator = std::make_shared<ScriptedMutationHandler>();

 private:
  int requests_ = 0;
};

const std::vector<S> kSucceededPath = {S::kCreated,  S::kAdmitted, S::kPrepared, S::kExecuting,
                                       S::kExecuted, S::kVerified, S::kSucceeded};
const std::vector<S> kFailedAfterExecute = {S::kCreated, S::kAdmitted, S::kPrepared,
                                            S::kExecuting, S::kFailed};
const std::vector<S> kFailedAfterVerify = {S::kCreated,   S::kAdmitted, S::kPrepared,
                                           S::kExecuting, S::kExecuted, S::kFailed};

// ---- The new runtime ----------------------------------------------------------------------------

TEST(ActionRuntime, NewRuntimeIsEmptyWithTheNullSinkAndTheRiskFloor) {
  auto factory = std::make_shared<testing::FakeScopeFactory>();
  ActionRuntime runtime = new_action_runtime(builtin_action_registry(), factory);
  EXPECT_EQ(runtime.next_task_number, 1u);
  EXPECT_TRUE(runtime.tasks.empty() && runtime.read_handlers.empty() &&
              runtime.mutation_handlers.empty() && runtime.receipts.empty() &&
              runtime.record_ids.empty() && runtime.residuals.empty());
  EXPECT_EQ(runtime.child_scope_factory, factory);
  EXPECT_NE(dynamic_cast<NullReceiptSink*>(runtime.receipt_sink.get()), nullptr);

  const RiskPolicy& policy = *runtime.risk_policy;
  const RiskPolicyDecision allow{"policy.risk_floor.allow", false};
  EXPECT_EQ(policy.evaluate_risk(RiskLevel::kR0), allow);
  EXPECT_EQ(policy.evaluate_risk(RiskLevel::kR1), allow);
  EXPECT_EQ(policy.evaluate_risk(RiskLevel::kR2),
            (RiskPolicyDecision{"policy.risk_floor.r2_requires_approval", true}));
  EXPECT_EQ(policy.evaluate_risk(RiskLevel::kR3),
            (RiskPolicyDecision{"policy.risk_floor.r3_explicit_approval", true}));

  EXPECT_THROW(new_action_runtime(builtin_action_registry(), nullptr), InternalFault);
  EXPECT_THROW(set_receipt_sink(runtime, nullptr), InternalFault);
}

TEST(ActionRuntime, TheNullSinkReturnsTheReceiptAndKeepsNoRecordId) {
  ActionRuntime runtime =
      new_action_runtime(builtin_action_registry(), std::make_shared<testing::FakeScopeFactory>());
  register_read_handler(runtime, "archive.list", std::make_shared<ScriptedReadHandler>());
  ActionRequest request;
  request.request_id = "cli-1";
  request.action = "archive.list";
  const TaskSnapshot s = *submit_request(runtime, request);
  auto store = ResourceStore::create();
  IgnoringExecuteSink sink;

  auto receipt = run_read_attempt(runtime, s.task_id, s.attempt.attempt_id, *store, sink);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->result, ReceiptResult::kSucceeded);
  EXPECT_GT(receipt->recorded_at_unix_ms, 0u);  // the system clock
  EXPECT_EQ(runtime.receipts.at(s.attempt.attempt_id), *receipt);
  EXPECT_TRUE(runtime.record_ids.empty());
}

// ---- Read runner --------------------------------------------------------------------------------

TEST_F(RunnerTest, ReadOutcomes) {
  struct Case {
    const char* name;
    ReadExecution executed;
    std::optional<VerifyOutcome> verify;  // none: verify must not be called
    ReceiptResult result;
    VerificationResult verification;
    bool output_recorded;
    std::optional<FailureRecord> failure;
    std::vector<S> states;
  };
  const std::vector<Case> cases = {
      {"verification passed", listing(), kPassed, ReceiptResult::kSucceeded, kPassed, true,
       std::nullopt, kSucceededPath},
      {"warning without a failing required check passes", listing(), kWarning,
       ReceiptResult::kSucceeded, kWarning, true, std::nullopt, kSucceededPath},
      {"no output, verification passed", std::nullopt, kPassed, ReceiptResult::kSucceeded,
       kPassed, false, std::nullopt, kSucceededPath},
      {"required check failed: the output is dropped", listing(), kFailed, ReceiptResult::kFailed,
       kFailed, false, kVerificationFailed, kFailedAfterVerify},
      {"no checks although the action verifies", listing(), kEmpty, ReceiptResult::kFailed,
       kEmpty, false, kVerificationFailed, kFailedAfterVerify},
      {"verify failed", listing(), VerifyOutcome(std::unexpected(kCheckFailure)),
       ReceiptResult::kFailed, kEmpty, false, kCheckFailure, kFailedAfterVerify},
      {"execute failed", std::unexpected(kEngineFailure), std::nullopt, ReceiptResult::kFailed,
       kEmpty, false, kEngineFailure, kFailedAfterExecute},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSnapshot s = submit();
    reader->execute_script = [&] { return c.executed; };
    reader->verify_script = [&] { return c.verify.value_or(kPassed); };

    auto receipt = run_read(s);
    ASSERT_TRUE(receipt) << runtime_error_code(receipt.error().kind);
    EXPECT_EQ(receipt->result, c.result);
    EXPECT_EQ(receipt->verification, c.verification);
    EXPECT_EQ(receipt->output, c.output_recorded ? *c.executed : std::nullopt);
    EXPECT_EQ(receipt->failure, c.failure);
    EXPECT_EQ(receipt->recorded_at_unix_ms, kNow);
    EXPECT_EQ(receipt->task_id, s.task_id);
    EXPECT_EQ(receipt->attempt_id, s.attempt.attempt_id);
    EXPECT_EQ(receipt->request_id, s.request_id);
    EXPECT_EQ(receipt->action_version, "0.1");
    EXPECT_FALSE(receipt->reversible);
    EXPECT_FALSE(receipt->rollback_reference);
    EXPECT_EQ(states(s), c.states);
    expect_recorded(*receipt);

    // Each call runs busy with the task's scope current; the scope is taken back after it.
    std::vector<HandlerCall> expected_calls = {{"execute", true, "enter"}};
    std::vector<std::string> scope_calls = {"enter", "take_current"};
    if (c.verify) {
      expected_calls.push_back({"verify", true, "enter"});
      scope_calls.insert(scope_calls.end(), {"enter", "take_current"});
      EXPECT_EQ(reader->verified_output, *c.executed);
    }
    EXPECT_EQ(reader->calls, expected_calls);
    EXPECT_EQ(scope(s).calls(), scope_calls);
    EXPECT_FALSE(cell(s).busy.load());
    EXPECT_EQ(cancel_cell_state(cell(s)), CancelState::kOpen);
  }
  EXPECT_EQ(log_lines().size(), cases.size());
}

TEST_F(RunnerTest, TheHandlerGetsTheStoredRequestTheStoreAndTheCallersSink) {
  const TaskSnapshot s = submit();
  ASSERT_TRUE(run_read(s));
  EXPECT_EQ(reader->seen_request, task(s).request);
  EXPECT_EQ(reader->seen_store, store.get());
  EXPECT_EQ(reader->seen_sink, &execute_sink);
}

// ---- Mutation runner ----------------------------------------------------------------------------

TEST_F(RunnerTest, MutationOutcomes) {
  const ActionOutput all = extraction(AppliedExtent::kAll, 3, 3);
  const ActionOutput all_as_recorded = extraction(AppliedExtent::kPartial, 3, 0);
  const ActionOutput nothing = extraction(AppliedExtent::kNone, 0, 0);
  const ActionOutput partly = extraction(AppliedExtent::kPartial, 1, 1);
  const std::vector<ResidualPath> left = {{"/dest/.orvanta-staging-1/a", true},
                                          {"/dest/b.txt", false}};

  struct Case {
    const char* name;
    MutationExecution execution;
    std::optional<VerifyOutcome> verify;  // none: verify must not be called
    bool receipt_output_called;
    ReceiptResult result;
    VerificationResult verification;
    std::optional<ActionOutput> recorded;
    std::optional<FailureRecord> failure;
    std::optional<std::string> rollback_reference;
    bool reversible;
    std::vector<S> states;
    bool cell_closed;
    size_t residuals;
  };
  const std::vector<Case> cases = {
      {"verified: the execution's rollback reference is kept",
       {all, {}, std::nullopt, "rollback-1", true}, kPassed, false, ReceiptResult::kSucceeded,
       kPassed, all, std::nullopt, "rollback-1", true, kSucceededPath, false, 0},
      {"verified with residuals: they are not recorded",
       {all, left, std::nullopt, std::nullopt, false},
       kWarning, false, ReceiptResult::kSucceeded, kWarning, all, std::nullopt, std::nullopt,
       false, kSucceededPath, false, 0},
      {"required check failed: the handler's receipt output",
       {all, {}, std::nullopt, "rollback-1", true}, kFailed, true, ReceiptResult::kFailed, kFailed,
       all_as_recorded, kVerificationFailed, std::nullopt, false, kFailedAfterVerify, false, 0},
      {"no checks", {all, {}, std::nullopt, std::nullopt, false}, kEmpty, true,
       ReceiptResult::kFailed, kEmpty, all_as_recorded, kVerificationFailed, std::nullopt, false,
       kFailedAfterVerify, false, 0},
      {"verify failed", {nothing, {}, std::nullopt, std::nullopt, false},
       VerifyOutcome(std::unexpected(kCheckFailure)), true, ReceiptResult::kFailed, kEmpty, nothing,
       kCheckFailure, std::nullopt, false, kFailedAfterVerify, false, 0},
      {"failed without changes: output kept, cell open",
       {nothing, {}, kEngineFailure, "rollback-1", true}, std::nullopt, false,
       ReceiptResult::kFailed, kEmpty, nothing, kEngineFailure, std::nullopt, false,
       kFailedAfterExecute, false, 0},
      {"failed without output", {std::nullopt, {}, kEngineFailure, std::nullopt, false},
       std::nullopt, false, ReceiptResult::kFailed, kEmpty, std::nullopt, kEngineFailure,
       std::nullopt, false, kFailedAfterExecute, false, 0},
      {"failed after partly extracting: cell closed",
       {partly, {}, kEngineFailure, std::nullopt, false},
       std::nullopt, false, ReceiptResult::kFailed, kEmpty, partly, kEngineFailure, std::nullopt,
       false, kFailedAfterExecute, true, 0},
      {"failed leaving residuals: cell closed, residuals kept",
       {nothing, left, kEngineFailure, std::nullopt, false}, std::nullopt, false,
       ReceiptResult::kFailed, kEmpty, nothing, kEngineFailure, std::nullopt, false,
       kFailedAfterExecute, true, 2},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSnapshot s = submit("archive.extract");
    const size_t residuals_before = runtime.residuals.size();
    mutator->execute_script = [&](CancelCell&) { return c.execution; };
    mutator->verify_script = [&] { return c.verify.value_or(kPassed); };

    auto receipt = run_mutation(s);
    ASSERT_TRUE(receipt) << runtime_error_code(receipt.error().kind);
    EXPECT_EQ(receipt->result, c.result);
    EXPECT_EQ(receipt->verification, c.verification);
    EXPECT_EQ(receipt->output, c.recorded);
    EXPECT_EQ(receipt->failure, c.failure);
    EXPECT_EQ(receipt->rollback_reference, c.rollback_reference);
    EXPECT_EQ(receipt->reversible, c.reversible);
    EXPECT_EQ(states(s), c.states);
    expect_recorded(*receipt);
    EXPECT_EQ(mutator->seen_cell, &cell(s));

    std::vector<std::string> operations = {"execute"};
    std::vector<std::string> scope_calls = {"enter", "take_current"};
    if (c.verify) {
      operations.push_back("verify");
      scope_calls.insert(scope_calls.end(), {"enter", "take_current"});
      EXPECT_EQ(mutator->verified_output, c.execution.output);
    }
    // verify and receipt_output share one busy window: the scope is entered once for both.
    if (c.receipt_output_called) operations.push_back("receipt_output");
    if (c.cell_closed) scope_calls.push_back("finish");
    EXPECT_EQ(mutator->operations(), operations);
    for (const HandlerCall& call : mutator->calls) {
      EXPECT_TRUE(call.busy) << call.operation;
      EXPECT_EQ(call.scope_last_call, "enter") << call.operation;
    }
    EXPECT_EQ(scope(s).calls(), scope_calls);
    EXPECT_EQ(cancel_cell_state(cell(s)),
              c.cell_closed ? CancelState::kClosed : CancelState::kOpen);

    ASSERT_EQ(runtime.residuals.size(), residuals_before + c.residuals);
    for (size_t i = 0; i < c.residuals; ++i) {
      EXPECT_EQ(runtime.residuals[residuals_before + i],
                (ResidualRecord{s.task_id, s.attempt.attempt_id, "archive.extract",
                                c.execution.residuals[i]}));
    }
  }
}

TEST(MutationChangedSomething, ByResidualsAndTheOutputsFields) {
  struct Case {
    const char* name;
    std::optional<ActionOutput> output;
    bool residual;
    bool changed;
  };
  const Case cases[] = {
      {"nothing at all", std::nullopt, false, false},
      {"a residual alone", std::nullopt, true, true},
      {"extraction applied nothing", extraction(AppliedExtent::kNone, 0, 5), false, false},
      {"extraction applied partly", extraction(AppliedExtent::kPartial, 1, 5), false, true},
      {"extraction applied all", extraction(AppliedExtent::kAll, 5, 5), false, true},
      {"rollback failed", extraction(AppliedExtent::kNone, 0, 0, RollbackState::kFailed), false,
       true},
      {"rollback succeeded", extraction(AppliedExtent::kNone, 0, 0, RollbackState::kSucceeded),
       false, false},
      {"backup retained",
       extraction(AppliedExtent::kNone, 0, 0, RollbackState::kNotAttempted, true), false, true},
      {"compression applied nothing", compression(AppliedExtent::kNone), false, false},
      {"compression applied", compression(AppliedExtent::kAll), false, true},
      {"quarantine did not move", quarantine(0), false, false},
      {"quarantine moved", quarantine(1), false, true},
      {"a read output", listing(), false, false},
      {"a read output and a residual", listing(), true, true},
  };
  for (const Case& c : cases) {
    MutationExecution execution;
    execution.output = c.output;
    execution.failure = kEngineFailure;
    if (c.residual) execution.residuals.push_back({"/left/behind", false});
    EXPECT_EQ(mutation_changed_something(execution), c.changed) << c.name;
  }
}

// ---- Refusals -----------------------------------------------------------------------------------

TEST_F(RunnerTest, RefusalsCallNoHandlerAndLeaveTheAttemptCreated) {
  register_read_handler(runtime, "file.quarantine", reader);
  register_mutation_handler(runtime, "file.quarantine", mutator);
  struct Case {
    const char* name;
    std::string action;
    bool mutation;
    std::function<void(TaskSnapshot&)> arrange;
    E kind;
  };
  const std::vector<Case> cases = {
      {"unknown task", "archive.list", false, [](TaskSnapshot& s) { s.task_id = "task-99"; },
       E::kTaskNotFound},
      {"stale attempt", "archive.extract", true,
       [](TaskSnapshot& s) { s.attempt.attempt_id = s.task_id + ":attempt-2"; }, E::kStaleAttempt},
      {"action unregistered since submission", "archive.list", false,
       [&](TaskSnapshot&) { runtime.registry.erase("archive.list"); }, E::kUnknownAction},
      {"definition changed version", "archive.extract", true,
       [&](TaskSnapshot&) { runtime.registry.at("archive.extract").version = "0.2"; },
       E::kActionVersionMismatch},
      {"read runner on an R1 action", "archive.extract", false, [](TaskSnapshot&) {},
       E::kNonR0Action},
      {"read runner on a reversible R0 action", "archive.list", false,
       [&](TaskSnapshot&) { runtime.registry.at("archive.list").reversible = true; },
       E::kNonR0Action},
      {"risk is checked before locality", "archive.extract", false,
       [&](TaskSnapshot&) {
         runtime.registry.at("archive.extract").locality = Locality::kCloudOptional;
       },
       E::kNonR0Action},
      {"read runner on an R2 action with a handler", "file.quarantine", false, [](TaskSnapshot&) {},
       E::kNonR0Action},
      {"mutation runner on an R0 action", "archive.list", true, [](TaskSnapshot&) {},
       E::kNonMutationAction},
      {"mutation runner on an R2 action with a handler", "file.quarantine", true,
       [](TaskSnapshot&) {}, E::kNonMutationAction},
      {"cloud read action", "archive.list", false,
       [&](TaskSnapshot&) {
         runtime.registry.at("archive.list").locality = Locality::kCloudOptional;
       },
       E::kNonLocalAction},
      {"cloud mutation action", "archive.extract", true,
       [&](TaskSnapshot&) {
         runtime.registry.at("archive.extract").locality = Locality::kCloudOptional;
       },
       E::kNonLocalAction},
      {"no read handler", "archive.test", false, [](TaskSnapshot&) {}, E::kHandlerNotFound},
      {"no mutation handler", "archive.extract_selected", true, [](TaskSnapshot&) {},
       E::kHandlerNotFound},
      {"a requested cancellation is checked before the definition", "archive.test", false,
       [&](TaskSnapshot& s) { request_cancel(cell(s)); },
       E::kCancellationPending},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.registry = builtin_action_registry();
    TaskSnapshot s = submit(c.action);
    const std::string task_id = s.task_id;
    c.arrange(s);
    auto receipt = c.mutation ? run_mutation(s) : run_read(s);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), RuntimeError::of(c.kind));
    EXPECT_TRUE(reader->calls.empty());
    EXPECT_TRUE(mutator->calls.empty());
    EXPECT_EQ(runtime.tasks.at(task_id).snapshot.attempt.state, S::kCreated);
    EXPECT_EQ(runtime.tasks.at(task_id).events.size(), 1u);
    EXPECT_TRUE(runtime.receipts.empty());
  }
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(RunnerTest, AnAttemptRunsOnce) {
  const TaskSnapshot s = submit();
  ASSERT_TRUE(run_read(s));
  request_cancel(cell(s));  // the state is checked before the cancellation
  EXPECT_EQ(run_read(s).error(), RuntimeError::of(E::kExecutionNotAllowed));
  EXPECT_EQ(run_mutation(s).error(), RuntimeError::of(E::kExecutionNotAllowed));
  EXPECT_EQ(log_lines().size(), 1u);
}

// ---- Cancellation -------------------------------------------------------------------------------

TEST_F(RunnerTest, CancellationBeforeTheRunnerIsRefusedAndLeavesNoReceipt) {
  for (bool mutation : {false, true}) {
    const TaskSnapshot s = submit(mutation ? "archive.extract" : "archive.list");
    request_cancel(cell(s));
    auto receipt = mutation ? run_mutation(s) : run_read(s);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), RuntimeError::of(E::kCancellationPending));
    EXPECT_TRUE(runtime_error_to_cli_error(receipt.error()).retryable);
    EXPECT_EQ(states(s), std::vector<S>{S::kCreated});
    EXPECT_EQ(cancel_events(s), 0u);
  }
  EXPECT_TRUE(reader->calls.empty());
  EXPECT_TRUE(mutator->calls.empty());
  EXPECT_TRUE(runtime.receipts.empty());
  EXPECT_TRUE(log_lines().empty());
}

// A cancellation that lands at different points of a read attempt ends it as cancelled.
TEST_F(RunnerTest, CancellationAfterTheFirstCheckEndsTheReadAttemptCancelled) {
  struct Case {
    const char* name;
    std::optional<S> cancel_moving_from;  // request it inside the move out of this state
    bool in_execute;
    bool in_verify;
    bool execute_fails;
    std::vector<std::string> operations;
    std::vector<S> states;
  };
  const std::vector<Case> cases = {
      {"before the handler call", S::kCreated, false, false, false, {},
       {S::kCreated, S::kAdmitted, S::kCancelled}},
      {"during execute", std::nullopt, true, false, false, {"execute"},
       {S::kCreated, S::kAdmitted, S::kPrepared, S::kExecuting, S::kCancelled}},
      {"during an execute that then fails", std::nullopt, true, false, true, {"execute"},
       {S::kCreated, S::kAdmitted, S::kPrepared, S::kExecuting, S::kCancelled}},
      {"during verify", std::nullopt, false, true, false, {"execute", "verify"},
       {S::kCreated, S::kAdmitted, S::kPrepared, S::kExecuting, S::kExecuted, S::kCancelled}},
      {"after a passing verification", S::kExecuted, false, false, false, {"execute", "verify"},
       {S::kCreated, S::kAdmitted, S::kPrepared, S::kExecuting, S::kExecuted, S::kVerified,
        S::kCancelled}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSnapshot s = submit();
    CancelCell& task_cell = cell(s);
    // The move that is under way when the request lands still happens; the next one sees it.
    runtime.after_transition_cancel_check = [&](TaskRecord& t) {
      if (t.snapshot.attempt.state == c.cancel_moving_from) request_cancel(task_cell);
    };
    reader->execute_script = [&]() -> ReadExecution {
      if (c.in_execute) request_cancel(task_cell);
      if (c.execute_fails) return std::unexpected(kEngineFailure);
      return listing();
    };
    reader->verify_script = [&] {
      if (c.in_verify) request_cancel(task_cell);
      return VerifyOutcome(kPassed);
    };

    auto receipt = run_read(s);
    runtime.after_transition_cancel_check = nullptr;
    ASSERT_TRUE(receipt) << runtime_error_code(receipt.error().kind);
    EXPECT_EQ(receipt->result, ReceiptResult::kCancelled);
    EXPECT_EQ(receipt->verification, kEmpty);
    EXPECT_FALSE(receipt->output);
    EXPECT_FALSE(receipt->failure);
    EXPECT_FALSE(receipt->reversible);
    EXPECT_EQ(reader->operations(), c.operations);
    EXPECT_EQ(states(s), c.states);
    EXPECT_EQ(cancel_events(s), 1u);
    EXPECT_EQ(task(s).events.back().kind, TaskEventKind::kStateChanged);
    EXPECT_TRUE(task(s).snapshot.attempt.cancel_requested);
    expect_recorded(*receipt);

    // Children are cancelled only while a handler call is under way.
    const std::vector<std::string> calls = scope(s).calls();
    const bool cancelled_children =
        std::find(calls.begin(), calls.end(), "cancel_all") != calls.end();
    EXPECT_EQ(cancelled_children, c.in_execute || c.in_verify);
  }
}

// A request that lands inside the final move, after its check, is too late: the receipt is built
// from the state the move saw, not from a later reading of the cell.
TEST_F(RunnerTest, ACancellationDuringTheFinalMoveIsTooLate) {
  struct Case {
    const char* name;
    S moving_from;
    bool execute_fails;
    ReceiptResult result;
  };
  const Case cases[] = {
      {"into succeeded", S::kVerified, false, ReceiptResult::kSucceeded},
      {"into failed", S::kExecuting, true, ReceiptResult::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSnapshot s = submit();
    runtime.after_transition_cancel_check = [&](TaskRecord& t) {
      if (t.snapshot.attempt.state == c.moving_from) request_cancel(cell(s));
    };
    reader->execute_script = [&]() -> ReadExecution {
      if (c.execute_fails) return std::unexpected(kEngineFailure);
      return listing();
    };
    auto receipt = run_read(s);
    runtime.after_transition_cancel_check = nullptr;
    ASSERT_TRUE(receipt) << runtime_error_code(receipt.error().kind);
    EXPECT_EQ(receipt->result, c.result);
    EXPECT_TRUE(is_cancel_requested(task(s)));
    EXPECT_FALSE(task(s).snapshot.attempt.cancel_requested);
    expect_recorded(*receipt);
  }
}

TEST_F(RunnerTest, TheCancelledReceiptAsStored) {
  const TaskSnapshot s = submit();
  runtime.after_transition_cancel_check = [&](TaskRecord&) { request_cancel(cell(s)); };
  auto receipt = run_read(s);
  ASSERT_TRUE(receipt);
  const std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "{\"envelope_version\":\"0.3\",\"kind\":\"receipt\",\"record_id\":\"" +
      runtime.record_ids.at(s.attempt.attempt_id) + "\""));
  EXPECT_TRUE(lines[0].ends_with(
      ",\"receipt\":{\"action\":\"archive.list\",\"action_version\":\"0.1\",\"attempt\":1,"
      "\"attempt_id\":\"task-1:attempt-1\",\"receipt_version\":\"0.1\","
      "\"recorded_at_unix_ms\":1700000000123,\"request_id\":\"req-1\",\"result\":\"cancelled\","
      "\"reversible\":false,\"task_id\":\"task-1\",\"verification\":{\"checks\":[],"
      "\"status\":\"not_supported\",\"verification_version\":\"0.1\"}}}"))
      << lines[0];
}

TEST_F(RunnerTest, AChildStillRunningMakesTheCancellationUnsafeUntilItEnds) {
  const TaskSnapshot s = submit();
  scope(s).idle = false;
  reader->execute_script = [&]() -> ReadExecution {
    request_cancel(cell(s));  // busy: the scope's children are cancelled, one does not end
    return listing();
  };
  auto receipt = run_read(s);
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error(), RuntimeError::of(E::kCancellationNotSafe));
  EXPECT_TRUE(runtime_error_to_cli_error(receipt.error()).retryable);
  EXPECT_EQ(task(s).snapshot.attempt.state, S::kExecuting);
  EXPECT_EQ(cancel_cell_state(cell(s)), CancelState::kCancelRequested);
  EXPECT_TRUE(runtime.receipts.empty());

  // Once the child has ended, finishing the cancellation succeeds; its event is written once.
  scope(s).idle = true;
  auto finished = finish_cancelled_attempt(runtime, s.task_id, s.attempt.attempt_id);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->result, ReceiptResult::kCancelled);
  EXPECT_EQ(cancel_cell_state(cell(s)), CancelState::kCancelSettled);
  EXPECT_EQ(cancel_events(s), 1u);
  expect_recorded(*finished);
}

TEST_F(RunnerTest, CancellationOfAMutation) {
  struct Case {
    const char* name;
    MutationExecution execution;
    bool close_before_cancel;  // the workflow passed its point of no return first
    ReceiptResult result;
  };
  const std::vector<Case> cases = {
      {"failed after partly extracting: failed, output kept",
       {extraction(AppliedExtent::kPartial, 2, 2), {}, kEngineFailure, std::nullopt, false}, false,
       ReceiptResult::kFailed},
      {"failed without changes: cancelled",
       {extraction(AppliedExtent::kNone, 0, 0), {}, kEngineFailure, std::nullopt, false}, false,
       ReceiptResult::kCancelled},
      {"succeeded execute: cancelled",
       {extraction(AppliedExtent::kAll, 2, 2), {}, std::nullopt, std::nullopt, false}, false,
       ReceiptResult::kCancelled},
      {"committed before the cancellation: it has no effect",
       {extraction(AppliedExtent::kAll, 2, 2), {}, std::nullopt, std::nullopt, false}, true,
       ReceiptResult::kSucceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSnapshot s = submit("archive.extract");
    mutator->execute_script = [&](CancelCell& task_cell) {
      if (c.close_before_cancel) cancel_cell_close_committed(task_cell);
      request_cancel(task_cell);
      return c.execution;
    };
    auto receipt = run_mutation(s);
    ASSERT_TRUE(receipt) << runtime_error_code(receipt.error().kind);
    EXPECT_EQ(receipt->result, c.result);
    if (c.result == ReceiptResult::kCancelled) {
      EXPECT_FALSE(receipt->output);
      EXPECT_EQ(mutator->operations(), std::vector<std::string>{"execute"});
    } else {
      EXPECT_EQ(receipt->output, c.execution.output);
      EXPECT_EQ(cancel_cell_state(cell(s)), CancelState::kClosed);
      EXPECT_FALSE(task(s).snapshot.attempt.cancel_requested);
    }
    expect_recorded(*receipt);
  }
}

// The real child scope: a cancellation from the console's thread reaches a child that the handler
// registered while it ran, and the attempt ends cancelled once the child has been released.
TEST(RunnerCancellation, FromAnotherThreadReachesTheHandlersChild) {
  ReservationRegistry registry;
  ActionRuntime runtime = new_action_runtime(builtin_action_registry(),
                                             std::make_shared<ActiveChildScopeFactory>(registry));
  TempDir dir;
  set_receipt_sink(runtime, std::make_shared<ReceiptLogSink>(dir.str()));
  auto handler = std::make_shared<ScriptedReadHandler>();
  register_read_handler(runtime, "archive.list", handler);
  ActionRequest request;
  request.request_id = "cli-1";
  request.action = "archive.list";
  const TaskSnapshot s = *submit_request(runtime, request);
  const TaskHandle view = *runtime_task_view(runtime, s.task_id, s.attempt.attempt_id);

  std::promise<void> attached;
  bool child_was_cancelled = false;
  handler->execute_script = [&]() -> ReadExecution {
    auto reservation = registry.acquire({});
    if (!reservation) return std::unexpected(kEngineFailure);
    CancellationFlag flag;
    const uint64_t id = registry.attach_child(std::move(*reservation), flag);
    attached.set_value();
    while (!flag.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    child_was_cancelled = true;
    registry.release(id);
    return std::unexpected(FailureRecord{"archive.cancelled", FailureCategory::kCancelled, false});
  };
  std::thread console([&] {
    attached.get_future().wait();
    request_cancel(*view.cancel_cell);
  });

  auto store = ResourceStore::create();
  IgnoringExecuteSink sink;
  auto receipt = run_read_attempt(runtime, s.task_id, s.attempt.attempt_id, *store, sink);
  console.join();

  ASSERT_TRUE(receipt) << runtime_error_code(receipt.error().kind);
  EXPECT_TRUE(child_was_cancelled);
  EXPECT_EQ(receipt->result, ReceiptResult::kCancelled);
  EXPECT_FALSE(receipt->failure);
  EXPECT_EQ(registry.entry_count(), 0u);
  EXPECT_EQ(cancel_cell_state(*view.cancel_cell), CancelState::kCancelSettled);
  EXPECT_EQ(current_child_scope(), nullptr);  // the scope was taken back
  auto& scope = static_cast<ActiveChildScope&>(view.cancel_cell->scope());
  EXPECT_TRUE(scope.closed());
}

TEST_F(RunnerTest, FinishCancelledAttemptRefusals) {
  const TaskSnapshot s = submit();
  const std::string& task_id = s.task_id;
  const std::string& attempt_id = s.attempt.attempt_id;

  EXPECT_EQ(finish_cancelled_attempt(runtime, "task-9", attempt_id).error(),
            RuntimeError::of(E::kTaskNotFound));
  EXPECT_EQ(finish_cancelled_attempt(runtime, task_id, "task-1:attempt-9").error(),
            RuntimeError::of(E::kStaleAttempt));
  EXPECT_EQ(finish_cancelled_attempt(runtime, task_id, attempt_id).error(),
            RuntimeError::of(E::kCancellationNotRequested));

  // A handler still inside a call: the cancellation event is written, the attempt stays.
  cancel_cell_set_busy(cell(s), true);
  request_cancel(cell(s));
  EXPECT_EQ(finish_cancelled_attempt(runtime, task_id, attempt_id).error(),
            RuntimeError::of(E::kCancellationNotSafe));
  EXPECT_EQ(cancel_events(s), 1u);
  EXPECT_EQ(task(s).snapshot.attempt.state, S::kCreated);
  cancel_cell_set_busy(cell(s), false);

  // No event number left: neither for the cancellation event, nor for the final state.
  const TaskSnapshot exhausted = submit();
  request_cancel(cell(exhausted));
  task(exhausted).next_event_sequence.reset();
  EXPECT_EQ(
      finish_cancelled_attempt(runtime, exhausted.task_id, exhausted.attempt.attempt_id).error(),
      RuntimeError::of(E::kEventSequenceExhausted));
  EXPECT_FALSE(task(exhausted).cancel_event_recorded);
  task(s).next_event_sequence.reset();
  EXPECT_EQ(finish_cancelled_attempt(runtime, task_id, attempt_id).error(),
            RuntimeError::of(E::kEventSequenceExhausted));
  EXPECT_EQ(task(s).snapshot.attempt.state, S::kCreated);

  task(s).next_event_sequence = 3;
  auto receipt = finish_cancelled_attempt(runtime, task_id, attempt_id);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(cancel_events(s), 1u);  // written once
  EXPECT_EQ(states(s), (std::vector<S>{S::kCreated, S::kCancelled}));
  expect_recorded(*receipt);

  // Already final.
  EXPECT_EQ(finish_cancelled_attempt(runtime, task_id, attempt_id).error(),
            RuntimeError::of(E::kCancellationNotAllowed));
  const TaskSnapshot done = submit();
  ASSERT_TRUE(run_read(done));
  request_cancel(cell(done));
  EXPECT_EQ(finish_cancelled_attempt(runtime, done.task_id, done.attempt.attempt_id).error(),
            RuntimeError::of(E::kCancellationNotAllowed));
}

// ---- Completion ---------------------------------------------------------------------------------

TEST_F(RunnerTest, CompletionFailuresLeaveTheFinalStateAndNoReceipt) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool mutation;
    MutationExecution execution;
    RuntimeError error;
    S final_state;
  };
  const std::string unreadable_line = "{\"envelope_version\":\"9.9\"}\n";
  const MutationExecution verified{extraction(AppliedExtent::kAll, 1, 1), {}, std::nullopt,
                                   std::nullopt, false};
  const std::vector<Case> cases = {
      {"clock before 1970", [&] { runtime.clock = [] { return std::optional<uint64_t>(); }; },
       false, {}, RuntimeError::of(E::kClockUnavailable), S::kSucceeded},
      {"rollback reference on a non-reversible execution", [] {}, true,
       {extraction(AppliedExtent::kAll, 1, 1), {}, std::nullopt, "rollback-1", false},
       RuntimeError::receipt_contract(RecordValidationError::UnexpectedRollbackReference),
       S::kSucceeded},
      {"the log holds a line it does not understand",
       [&] { testing::write_file(dir / "receipts-00001.jsonl", unreadable_line); }, true,
       {extraction(AppliedExtent::kPartial, 1, 1), {}, kEngineFailure, std::nullopt, false},
       RuntimeError::of(E::kReceiptPersistenceFailed), S::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSnapshot s = submit(c.mutation ? "archive.extract" : "archive.list");
    c.arrange();
    mutator->execute_script = [&](CancelCell&) { return c.execution; };
    auto receipt = c.mutation ? run_mutation(s) : run_read(s);
    runtime.clock = [] { return std::optional<uint64_t>(kNow); };
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), c.error);
    EXPECT_EQ(task(s).snapshot.attempt.state, c.final_state);
    EXPECT_TRUE(runtime.receipts.empty());
    EXPECT_TRUE(runtime.record_ids.empty());
  }
  // The refused append left the log as it was.
  EXPECT_EQ(testing::read_file(dir / "receipts-00001.jsonl"), unreadable_line);
}

TEST_F(RunnerTest, ASecondCompletionOfAnAttemptIsRefused) {
  const TaskSnapshot s = submit();
  auto receipt = run_read(s);
  ASSERT_TRUE(receipt);
  ReceiptParts parts;
  parts.result = ReceiptResult::kSucceeded;
  parts.verification = kPassed;
  parts.supports_verify = true;
  EXPECT_EQ(complete_attempt(runtime, task(s).snapshot, parts).error(),
            RuntimeError::of(E::kReceiptAlreadyCommitted));
  EXPECT_EQ(runtime.receipts.at(s.attempt.attempt_id), *receipt);
  EXPECT_EQ(log_lines().size(), 1u);
}

// ---- Observation --------------------------------------------------------------------------------

TEST_F(RunnerTest, TheAttemptAndItsVerificationAreObservedExecutions) {
  ASSERT_TRUE(observe::set_timing_persistence());
  observe::OperationGuard operation = observe::begin_operation_now(0);
  const std::string operation_id = operation.operation->operation_id;

  const TaskSnapshot s = submit();
  ASSERT_TRUE(run_read(s));
  const TaskSnapshot cancelled = submit();
  runtime.after_transition_cancel_check = [&](TaskRecord&) { request_cancel(cell(cancelled)); };
  ASSERT_TRUE(run_read(cancelled));
  EXPECT_EQ(observe::execution_stack_depth(), 1u);  // only the operation's root is left
  observe::end_operation_scope(std::move(operation));

  std::vector<observe::TimingRun> runs = observe::copy_held_runs(operation_id);
  ASSERT_EQ(runs.size(), 1u);
  using P = observe::ExecutionPurpose;
  using St = observe::Stage;
  std::vector<std::pair<std::string_view, P>> seen;
  for (const observe::TimingEvent& event : runs[0].events) {
    if (event.purpose == P::kOperation) continue;
    seen.emplace_back(observe::timing_stage_name(event.stage), event.purpose);
  }
  auto name = [](St stage) { return observe::timing_stage_name(stage); };
  const std::vector<std::pair<std::string_view, P>> expected = {
      {name(St::kSpanStarted), P::kRuntimeAttempt},
      {name(St::kSpanStarted), P::kPostExecutionValidation},
      {name(St::kValidationStarted), P::kPostExecutionValidation},
      {name(St::kValidationDone), P::kPostExecutionValidation},
      {name(St::kSpanDone), P::kPostExecutionValidation},
      {name(St::kRequiredValidationDone), P::kRuntimeAttempt},
      {name(St::kReceiptCommitted), P::kRuntimeAttempt},
      {name(St::kSpanDone), P::kRuntimeAttempt},
      // The cancelled attempt never verifies.
      {name(St::kSpanStarted), P::kRuntimeAttempt},
      {name(St::kReceiptCommitted), P::kRuntimeAttempt},
      {name(St::kSpanDone), P::kRuntimeAttempt},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace orvanta
