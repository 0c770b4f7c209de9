// The runners' test handlers and fixture: scripted read and mutation handlers that record what
// they saw, and a runtime with a fake child scope per task.
#pragma once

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

namespace orvanta::testing {

using S = AttemptState;
using E = RuntimeErrorKind;
using VS = VerificationStatus;

// Fixed instant returned by the fixture's clock, so every time the runtime reads in a test equals
// this constant.
inline constexpr uint64_t kNow = 1'700'000'000'123;

// ---- Test handlers ------------------------------------------------------------------------------

// What a handler saw while one of its operations ran.
struct HandlerCall {
  // One of "validate", "execute", "verify" or "receipt_output", as passed to note; the defaulted
  // equality lets tests compare whole call vectors at once.
  std::string operation;
  bool busy = false;              // the task's cell was marked busy
  std::string scope_last_call;    // the last call the task's scope had received
  friend bool operator==(const HandlerCall&, const HandlerCall&) = default;
};

// The part both scripted handlers share: the task they run for, and the log of their calls.
class CallLog {
 public:
  // Rebinds the log to a new task's cell and scope and drops earlier calls; the fixture's submit
  // calls it on both handlers after each submission, so calls hold only the latest task's
  // operations.
  void attach(std::shared_ptr<CancelCell> cell, FakeChildScope* scope) {
    cell_ = std::move(cell);
    scope_ = scope;
    calls.clear();
  }
  // The operation names alone, in call order, for comparing with an expected sequence such as
  // validate, execute, verify.
  std::vector<std::string> operations() const {
    std::vector<std::string> names;
    for (const HandlerCall& call : calls) names.push_back(call.operation);
    return names;
  }

  // Mutable because every handler override is const yet still has to record its call.
  mutable std::vector<HandlerCall> calls;

 protected:
  // Takes a snapshot at call time: busy is read from the cell's atomic flag and is false when no
  // cell is attached, and scope_last_call stays empty when there is no scope or it has had no
  // calls yet, which lets tests see whether an operation ran inside the busy window and after
  // which scope call.
  void note(const char* operation) const {
    HandlerCall call{operation, cell_ && cell_->busy.load(), ""};
    if (scope_ && !scope_->calls().empty()) call.scope_last_call = scope_->calls().back();
    calls.push_back(std::move(call));
  }

 private:
  std::shared_ptr<CancelCell> cell_;
  // Not owned; it points at the scope held by the attached cell, so it is only valid while that
  // task's cell lives.
  FakeChildScope* scope_ = nullptr;
};

// Dereferences the result of verification_result_from_checks, so only check lists that function
// accepts may be passed; it builds the verification constants below.
inline VerificationResult result_of(std::vector<VerificationCheck> checks) {
  return *verification_result_from_checks(std::move(checks));
}

// One required check that passed; both scripted handlers return it from verify when no
// verify_script is set.
inline const VerificationResult kPassed =
    result_of({{"archive.output_contract", VS::kPassed, VerificationRequirement::kRequired}});

// Read handler whose validate always accepts, whose execute records the request, store and sink it
// was given before running execute_script, and whose verify records the output it was handed.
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
    // With no script the read produces no output at all.
    return execute_script ? execute_script() : ReadExecution(std::nullopt);
  }
  VerifyOutcome verify(const ActionRequest&, const ResourceStore&,
                       const std::optional<ActionOutput>& output) const override {
    note("verify");
    // Kept so a test can check which output the runner forwarded from execute to verify.
    verified_output = output;
    return verify_script ? verify_script() : VerifyOutcome(kPassed);
  }

  std::function<ReadExecution()> execute_script;
  std::function<VerifyOutcome()> verify_script;
  // seen_store and seen_sink are raw pointers, valid only while the fixture's store and execute
  // sink live.
  mutable std::optional<ActionRequest> seen_request;
  mutable const ResourceStore* seen_store = nullptr;
  mutable ExecuteSink* seen_sink = nullptr;
  mutable std::optional<ActionOutput> verified_output;
};

// Mutation handler like the read one, except that execute also gets the task's cancel cell and
// hands it to execute_script, so a script can request cancellation or read busy in the middle of
// an execution.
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
    // Other payload kinds and an absent output pass through unchanged. For example extracted 3 and
    // reported 5 become kPartial with reported 0, while extracted 0 becomes kNone.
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

inline ActionOutput listing() {
  // One plain entry with total_count 1, so the total matches the entry list.
  ArchiveListOutput out;
  out.archive_type = "zip";
  out.entries.push_back(ArchiveListEntry{"a.txt", EntryNameSafety::kPlain, 3, 2, "", false});
  out.total_count = 1;
  return ActionOutput{out};
}

// Builds an extraction output from the given extent and counts; by default no rollback was
// attempted and no backup was retained.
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

// volume_count follows the extent: 0 for kNone and 1 for any other extent, with a single input
// each time.
inline ActionOutput compression(AppliedExtent applied) {
  ArchiveCompressOutput out;
  out.applied = applied;
  out.input_count = 1;
  out.volume_count = applied == AppliedExtent::kNone ? 0 : 1;
  return ActionOutput{out};
}

inline ActionOutput quarantine(uint64_t moved) {
  FileQuarantineOutput out;
  out.moved = moved;
  return ActionOutput{out};
}

inline const FailureRecord kEngineFailure{"archive.engine_failed", FailureCategory::kEngine, false};
inline const FailureRecord kCheckFailure{"archive.listing_unreadable", FailureCategory::kIo, true};
inline const FailureRecord kVerificationFailed{"runtime.verification_failed", FailureCategory::kInternal,
                                        false};
// A passed required check plus an optional check that only warned; kFailed has its required check
// failed, and kEmpty carries no checks at all.
inline const VerificationResult kWarning =
    result_of({{"archive.output_contract", VS::kPassed, VerificationRequirement::kRequired},
               {"archive.entry_names", VS::kWarning, VerificationRequirement::kOptional}});
inline const VerificationResult kFailed =
    result_of({{"archive.output_contract", VS::kFailed, VerificationRequirement::kRequired}});
inline const VerificationResult kEmpty = verification_result_empty();

// ---- Fixture ------------------------------------------------------------------------------------

class RunnerTest : public ::testing::Test {
 protected:
  // Registers the reader under "archive.list" and the mutator under "archive.extract", so the
  // action given to submit decides which scripted handler runs; receipts go to log_sink inside the
  // temporary directory.
  void SetUp() override {
    runtime.clock = [] { return std::optional<uint64_t>(kNow); };
    set_receipt_sink(runtime, log_sink);
    register_read_handler(runtime, "archive.list", reader);
    register_mutation_handler(runtime, "archive.extract", mutator);
  }

  // Request ids run req-1, req-2, and so on from requests_, so one test never hits a duplicate-id
  // refusal. Both handlers are attached to the new task's cell and scope whichever one will run.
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

  // Uses at(), so an unknown task id throws rather than inserting an empty record.
  TaskRecord& task(const TaskSnapshot& s) { return runtime.tasks.at(s.task_id); }
  CancelCell& cell(const TaskSnapshot& s) { return *task(s).cancel_cell; }
  FakeChildScope& scope(const TaskSnapshot& s) {
    // The cast relies on factory being a FakeScopeFactory, whose scopes are FakeChildScope.
    return static_cast<FakeChildScope&>(cell(s).scope());
  }
  // State sequence of the task's events with the cancellation-requested events skipped, for
  // comparison with kSucceededPath and the failure paths below; cancel_events counts exactly the
  // skipped events.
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

  // Both runners use the snapshot's attempt id, so passing an outdated snapshot drives the
  // runtime's stale-attempt handling.
  std::expected<Receipt, RuntimeError> run_read(const TaskSnapshot& s) {
    return run_read_attempt(runtime, s.task_id, s.attempt.attempt_id, *store, execute_sink);
  }
  std::expected<Receipt, RuntimeError> run_mutation(const TaskSnapshot& s) {
    return run_mutation_attempt(runtime, s.task_id, s.attempt.attempt_id, *store, execute_sink);
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    // Reads only the first receipt log file; a missing file yields no lines.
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
    // Counts log lines carrying this receipt's record id; exactly one is required, so a receipt
    // written twice or never written both fail.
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

  // Shared with the runtime so tests can inspect the scopes it made for each task.
  std::shared_ptr<testing::FakeScopeFactory> factory =
      std::make_shared<testing::FakeScopeFactory>();
  // Members initialise in declaration order: factory comes before runtime, which takes it, and dir
  // comes before log_sink, which writes into dir.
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

// Expected results of states(): a full success, a failure while executing, and a failure after
// execution, during verification.
inline const std::vector<S> kSucceededPath = {S::kCreated,  S::kAdmitted, S::kPrepared, S::kExecuting,
                                       S::kExecuted, S::kVerified, S::kSucceeded};
inline const std::vector<S> kFailedAfterExecute = {S::kCreated, S::kAdmitted, S::kPrepared,
                                            S::kExecuting, S::kFailed};
inline const std::vector<S> kFailedAfterVerify = {S::kCreated,   S::kAdmitted, S::kPrepared,
                                           S::kExecuting, S::kExecuted, S::kFailed};

}  // namespace orvanta::testing
