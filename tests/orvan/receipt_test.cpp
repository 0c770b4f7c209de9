/*
 * Checks that build_receipt accepts or rejects each pairing of a task snapshot with receipt parts,
 * reporting the expected RecordValidationError. It also checks two serialized forms: the text form
 * keeps declared field order and the JSON value form sorts keys. The sink tests show that a null
 * sink stores nothing and the process-wide store appends a line to a file. The helpers build one
 * fixed valid input, and each case edits only the fields under test. Cases breaking two rules show
 * which rule build_receipt reports first. The store test sets APPDATA before calling
 * receipt_store_init, so the log folder ends up inside a temporary directory.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "orvan/receipt.h"
#include "orvan/receipt_sink.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

using S = VerificationStatus;
using R = VerificationRequirement;

// Fixed ids "task-1" and "cli-1", with attempt 1 as "task-1:attempt-1"; no plan fields are set.
// Cancelled cases pass cancel_requested as true, because a cancelled receipt without a request is
// rejected below.
TaskSnapshot snapshot_in(AttemptState state, bool cancel_requested = false) {
  TaskSnapshot snapshot;
  snapshot.task_id = "task-1";
  snapshot.request_id = "cli-1";
  snapshot.action = "archive.test";
  snapshot.action_version = "0.1";
  snapshot.attempt.attempt_id = "task-1:attempt-1";
  snapshot.attempt.attempt = 1;
  snapshot.attempt.state = state;
  snapshot.attempt.cancel_requested = cancel_requested;
  return snapshot;
}

// Both results are dereferenced without a check, so any status and requirement passed here must be
// accepted by stable_code_record_new and verification_result_from_checks. One check named "c"
// decides the overall status; for example, kPassed serializes as status "passed" with one check.
VerificationResult result_of(S status, R requirement = R::kRequired) {
  return *verification_result_from_checks({*stable_code_record_new("c", status, requirement)});
}

// An engine-category failure that is not retryable; the serialized form below shows it as code,
// category and retryable in that order.
FailureRecord failure() { return {"archive.test_failed", FailureCategory::kEngine, false}; }

// A default archive test output; the text below shows it serializing with status "passed".
ActionOutput test_output() { return ActionOutput{ArchiveTestOutput{}}; }

TEST(BuildReceipt, RulesInTheirOrder) {
  using E = RecordValidationError;
  // An empty error means the case must build, and the loop then checks the receipt's ids.
  struct Case {
    const char* what;
    TaskSnapshot snapshot;
    ReceiptParts parts;
    std::optional<E> error;
  };
  // Every case sets supports_verify to true; failure and output stay absent unless given.
  auto parts = [](ReceiptResult result, VerificationResult verification,
                  std::optional<FailureRecord> f = std::nullopt,
                  std::optional<ActionOutput> output = std::nullopt) {
    ReceiptParts p;
    p.result = result;
    p.verification = std::move(verification);
    p.failure = std::move(f);
    p.output = std::move(output);
    p.supports_verify = true;
    return p;
  };
  // An empty request id in an otherwise valid succeeded snapshot.
  TaskSnapshot bad_ids = snapshot_in(AttemptState::kSucceeded);
  bad_ids.request_id = "";
  TaskSnapshot long_id = snapshot_in(AttemptState::kSucceeded);
  // A 257-byte task id, which is expected to be rejected as an identifier.
  long_id.task_id = std::string(257, 'a');
  TaskSnapshot dash_id = snapshot_in(AttemptState::kSucceeded);
  dash_id.request_id = "-x";
  // The plan fields only pass together and with a non-zero revision: an id alone, a revision alone
  // and revision 0 all give InconsistentReceipt, and only planned (id plus revision 3) builds.
  TaskSnapshot plan_only = snapshot_in(AttemptState::kSucceeded);
  plan_only.plan_id = "plan-1";
  TaskSnapshot revision_zero = plan_only;
  revision_zero.plan_revision = 0;
  TaskSnapshot revision_only = snapshot_in(AttemptState::kSucceeded);
  revision_only.plan_revision = 3;
  TaskSnapshot planned = plan_only;
  planned.plan_revision = 3;
  // A rollback reference on parts that are not reversible; bad_rollback's space makes it fail the
  // identifier check first, so identifiers are checked before the rollback rule.
  ReceiptParts with_rollback = parts(ReceiptResult::kSucceeded, result_of(S::kPassed));
  with_rollback.rollback_reference = "rollback/1";
  ReceiptParts bad_rollback = with_rollback;
  bad_rollback.rollback_reference = "bad ref";
  ReceiptParts reversible_rollback = with_rollback;
  reversible_rollback.reversible = true;
  // A cancelled receipt that still carries output is expected to be refused.
  ReceiptParts cancelled_with_output =
      parts(ReceiptResult::kCancelled, verification_result_empty(), std::nullopt, test_output());

  // The second case pairs a succeeded snapshot with a failed result and an empty request id, and
  // expects ReceiptStateMismatch, so the state match is tested before identifiers. A cancelled
  // receipt may carry an optional not_supported check, but not a passed required one.
  const Case cases[] = {
      {"succeeded", snapshot_in(AttemptState::kSucceeded),
       parts(ReceiptResult::kSucceeded, result_of(S::kPassed), std::nullopt, test_output()), {}},
      {"state mismatch beats bad ids", bad_ids, parts(ReceiptResult::kFailed, result_of(S::kFailed), failure()),
       E::ReceiptStateMismatch},
      {"empty request id", bad_ids, parts(ReceiptResult::kSucceeded, result_of(S::kPassed)),
       E::InvalidReceiptIdentifier},
      {"257-byte id", long_id, parts(ReceiptResult::kSucceeded, result_of(S::kPassed)),
       E::InvalidReceiptIdentifier},
      {"id starting with -", dash_id, parts(ReceiptResult::kSucceeded, result_of(S::kPassed)),
       E::InvalidReceiptIdentifier},
      {"invalid rollback on non-reversible", snapshot_in(AttemptState::kSucceeded), bad_rollback,
       E::InvalidReceiptIdentifier},
      {"rollback on non-reversible", snapshot_in(AttemptState::kSucceeded), with_rollback,
       E::UnexpectedRollbackReference},
      {"rollback on reversible", snapshot_in(AttemptState::kSucceeded), reversible_rollback, {}},
      {"plan id alone", plan_only, parts(ReceiptResult::kSucceeded, result_of(S::kPassed)),
       E::InconsistentReceipt},
      {"plan revision alone", revision_only, parts(ReceiptResult::kSucceeded, result_of(S::kPassed)),
       E::InconsistentReceipt},
      {"plan revision 0", revision_zero, parts(ReceiptResult::kSucceeded, result_of(S::kPassed)),
       E::InconsistentReceipt},
      {"plan link", planned, parts(ReceiptResult::kSucceeded, result_of(S::kPassed)), {}},
      {"succeeded with failed verification", snapshot_in(AttemptState::kSucceeded),
       parts(ReceiptResult::kSucceeded, result_of(S::kFailed)), E::InconsistentReceipt},
      {"succeeded with failure", snapshot_in(AttemptState::kSucceeded),
       parts(ReceiptResult::kSucceeded, result_of(S::kPassed), failure()), E::InconsistentReceipt},
      {"succeeded after cancel request", snapshot_in(AttemptState::kSucceeded, true),
       parts(ReceiptResult::kSucceeded, result_of(S::kPassed)), E::InconsistentReceipt},
      {"failed, not_supported", snapshot_in(AttemptState::kFailed),
       parts(ReceiptResult::kFailed, verification_result_empty(), failure()), {}},
      {"failed, warning", snapshot_in(AttemptState::kFailed),
       parts(ReceiptResult::kFailed, result_of(S::kWarning), failure()), E::InconsistentReceipt},
      {"failed, passed", snapshot_in(AttemptState::kFailed),
       parts(ReceiptResult::kFailed, result_of(S::kPassed), failure()), E::InconsistentReceipt},
      {"failed without failure", snapshot_in(AttemptState::kFailed),
       parts(ReceiptResult::kFailed, result_of(S::kFailed)), E::InconsistentReceipt},
      {"failed after cancel request", snapshot_in(AttemptState::kFailed, true),
       parts(ReceiptResult::kFailed, result_of(S::kFailed), failure()), E::InconsistentReceipt},
      {"cancelled", snapshot_in(AttemptState::kCancelled, true),
       parts(ReceiptResult::kCancelled, verification_result_empty()), {}},
      {"cancelled without request", snapshot_in(AttemptState::kCancelled),
       parts(ReceiptResult::kCancelled, verification_result_empty()), E::InconsistentReceipt},
      {"cancelled with output", snapshot_in(AttemptState::kCancelled, true), cancelled_with_output,
       E::InconsistentReceipt},
      {"cancelled with failure", snapshot_in(AttemptState::kCancelled, true),
       parts(ReceiptResult::kCancelled, verification_result_empty(), failure()), E::InconsistentReceipt},
      {"cancelled with checks", snapshot_in(AttemptState::kCancelled, true),
       parts(ReceiptResult::kCancelled, result_of(S::kNotSupported, R::kOptional)), {}},
      {"cancelled with passed check", snapshot_in(AttemptState::kCancelled, true),
       parts(ReceiptResult::kCancelled, result_of(S::kPassed)), E::InconsistentReceipt},
  };
  // Each case is built with recorded time 5; the what text names the failing case in assertion
  // output.
  for (const Case& c : cases) {
    auto receipt = build_receipt(c.snapshot, 5, c.parts);
    if (c.error) {
      ASSERT_FALSE(receipt) << c.what;
      EXPECT_EQ(receipt.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(receipt) << c.what;
      EXPECT_EQ(receipt->task_id, c.snapshot.task_id);
      // The colon in the attempt id is accepted by identifier validation.
      EXPECT_EQ(receipt->attempt_id, "task-1:attempt-1") << "a colon is allowed";
    }
  }
}

TEST(ReceiptDocument, CompactTextInDeclaredOrder) {
  ReceiptParts parts;
  parts.result = ReceiptResult::kSucceeded;
  parts.verification = result_of(S::kPassed);
  parts.output = test_output();
  parts.supports_verify = true;
  // Recorded time 0 shows up as "recorded_at_unix_ms":0 in the expected text.
  const Receipt receipt = *build_receipt(snapshot_in(AttemptState::kSucceeded), 0, parts);
  // Absent optional fields (plan_id, plan_revision, failure) are left out entirely rather than
  // written as null.
  EXPECT_EQ(to_compact_text(receipt),
            "{\"receipt_version\":\"0.1\",\"recorded_at_unix_ms\":0,\"task_id\":\"task-1\","
            "\"attempt_id\":\"task-1:attempt-1\",\"attempt\":1,\"request_id\":\"cli-1\","
            "\"action\":\"archive.test\",\"action_version\":\"0.1\",\"result\":\"succeeded\","
            "\"verification\":{\"verification_version\":\"0.1\",\"status\":\"passed\",\"checks\":"
            "[{\"code\":\"c\",\"status\":\"passed\",\"requirement\":\"required\"}]},"
            "\"output\":{\"kind\":\"archive_test\",\"result\":{\"output_version\":\"0.1\","
            "\"status\":\"passed\"}},\"reversible\":false}");

  // Verification is left unset here, and the expected text shows it serialized as not_supported
  // with an empty checks array.
  ReceiptParts failed;
  failed.result = ReceiptResult::kFailed;
  failed.failure = failure();
  failed.output = test_output();
  TaskSnapshot planned = snapshot_in(AttemptState::kFailed);
  planned.plan_id = "plan-1";
  planned.plan_revision = 7;
  // The largest uint64 time must come out as all its decimal digits, 18446744073709551615, with no
  // rounding.
  const Receipt failure_receipt =
      *build_receipt(planned, std::numeric_limits<uint64_t>::max(), failed);
  std::string text;
  // In the text form, plan fields sit between request_id and action, and failure follows output.
  write_receipt_json(failure_receipt, text);
  EXPECT_EQ(text,
            "{\"receipt_version\":\"0.1\",\"recorded_at_unix_ms\":18446744073709551615,"
            "\"task_id\":\"task-1\",\"attempt_id\":\"task-1:attempt-1\",\"attempt\":1,"
            "\"request_id\":\"cli-1\",\"plan_id\":\"plan-1\",\"plan_revision\":7,"
            "\"action\":\"archive.test\",\"action_version\":\"0.1\",\"result\":\"failed\","
            "\"verification\":{\"verification_version\":\"0.1\",\"status\":\"not_supported\","
            "\"checks\":[]},\"output\":{\"kind\":\"archive_test\",\"result\":{\"output_version\":"
            "\"0.1\",\"status\":\"passed\"}},\"failure\":{\"code\":\"archive.test_failed\","
            "\"category\":\"engine\",\"retryable\":false},\"reversible\":false}");

  // The value form: every object in key order.
  EXPECT_EQ(json::to_compact(receipt_to_json_value(failure_receipt)),
            "{\"action\":\"archive.test\",\"action_version\":\"0.1\",\"attempt\":1,"
            "\"attempt_id\":\"task-1:attempt-1\",\"failure\":{\"category\":\"engine\","
            "\"code\":\"archive.test_failed\",\"retryable\":false},\"output\":{\"kind\":"
            "\"archive_test\",\"result\":{\"output_version\":\"0.1\",\"status\":\"passed\"}},"
            "\"plan_id\":\"plan-1\",\"plan_revision\":7,\"receipt_version\":\"0.1\","
            "\"recorded_at_unix_ms\":18446744073709551615,\"request_id\":\"cli-1\","
            "\"result\":\"failed\",\"reversible\":false,\"task_id\":\"task-1\",\"verification\":"
            "{\"checks\":[],\"status\":\"not_supported\",\"verification_version\":\"0.1\"}}");
}

// A null sink reports success but returns no record id.
TEST(ReceiptSink, NullSinkStoresNothing) {
  NullReceiptSink sink;
  ReceiptParts parts;
  parts.result = ReceiptResult::kCancelled;
  // Cancelled parts with no verification, output or failure build, because cancel_requested is
  // true.
  const Receipt receipt = *build_receipt(snapshot_in(AttemptState::kCancelled, true), 1, parts);
  auto stored = sink.persist_receipt(receipt);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
}

TEST(ReceiptSink, ProcessWideLogLivesInTheApplicationDataFolder) {
  testing::TempDir dir;
  // The last argument 1 overwrites any existing APPDATA value.
  setenv("APPDATA", dir.str().c_str(), 1);
  std::shared_ptr<ReceiptSink> sink = receipt_store_init();
  // Repeated initialization returns the same shared sink.
  EXPECT_EQ(sink, receipt_store_init());

  ReceiptParts parts;
  parts.result = ReceiptResult::kCancelled;
  const Receipt receipt = *build_receipt(snapshot_in(AttemptState::kCancelled, true), 1, parts);
  auto stored = sink->persist_receipt(receipt);
  // On the real sink, the returned optional holds the record id written to the log.
  ASSERT_TRUE(stored && stored->has_value());

  // The log path is APPDATA/Orvanta/receipts/receipts-00001.jsonl.
  const std::string segment =
      testing::read_file(dir / "Orvanta" / "receipts" / "receipts-00001.jsonl");
  // Each log line holds the record id and then the receipt in sorted-key value form, closed by a
  // brace and a newline.
  EXPECT_NE(segment.find("\"record_id\":\"" + **stored + "\""), std::string::npos);
  EXPECT_NE(segment.find("\"receipt\":" + json::to_compact(receipt_to_json_value(receipt)) + "}\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orvanta
