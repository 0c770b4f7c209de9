/*
 * Pins the exact JSON text written for timing events, event metadata, runs and stored runs, and
 * the name each enumeration is written as. Compact and pretty forms share one member order.
 * Optional event members are left out when absent, while absent values inside metadata are written
 * as null. The enumeration names must read back to the same value, and only in exact lowercase.
 * The pretty form is also what event_budget_json measures.
 */
#include "observe/timing_documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvanta::observe {
namespace {

constexpr const char* kOp = "operation-0000000000000001";

// A minimal event with no parent, validation scope, uncertainty or metadata, so only the five
// required members get written.
TimingEvent exit_event() {
  TimingEvent event;
  event.operation_id = kOp;
  event.execution_id = kOp;
  event.purpose = ExecutionPurpose::kOperation;
  event.stage = Stage::kProcessExitRequested;
  event.backend_ms = 12.5;
  return event;
}

TEST(TimingEventText, MinimalEventHasFiveMembersInBothForms) {
  const TimingEvent event = exit_event();
  // The compact form has no spaces at all, and the absent optional members are left out rather
  // than written as null.
  EXPECT_EQ(serialize_timing_event(event, JsonForm::kCompact),
            R"({"operation_id":"operation-0000000000000001",)"
            R"("execution_id":"operation-0000000000000001","purpose":"operation",)"
            R"("stage":"process_exit_requested","backend_ms":12.5})");
  const std::string pretty = serialize_timing_event(event, JsonForm::kPretty);
  EXPECT_EQ(pretty,
            "{\n"
            "  \"operation_id\": \"operation-0000000000000001\",\n"
            "  \"execution_id\": \"operation-0000000000000001\",\n"
            "  \"purpose\": \"operation\",\n"
            "  \"stage\": \"process_exit_requested\",\n"
            "  \"backend_ms\": 12.5\n"
            "}");
  // A run's budget is measured on the pretty text, so any change to the pretty layout also changes
  // event costs.
  EXPECT_EQ(event_budget_json(event), pretty);
}

TEST(TimingEventText, AllOptionalMembersInDeclaredOrder) {
  TimingEvent event;
  event.operation_id = kOp;
  event.execution_id = "execution-0000000000000003";
  event.parent_execution_id = "execution-0000000000000002";
  event.purpose = ExecutionPurpose::kValidation;
  event.stage = Stage::kValidationStarted;
  event.backend_ms = 3.0;
  event.validation_scope = ValidationScope::kPostCommit;
  event.uncertainty_ms = 0.25;
  event.metadata = EngineMetadata{TimingEngineKind::kNative, "zip", std::nullopt};
  // Optional members sit between backend_ms and the end in their declared order. The engine's
  // absent version is written as null inside the metadata.
  EXPECT_EQ(serialize_timing_event(event, JsonForm::kCompact),
            R"({"operation_id":"operation-0000000000000001",)"
            R"("execution_id":"execution-0000000000000003",)"
            R"("parent_execution_id":"execution-0000000000000002","purpose":"validation",)"
            R"("stage":"validation_started","backend_ms":3.0,"validation_scope":"post_commit",)"
            R"("uncertainty_ms":0.25,)"
            R"("metadata":{"type":"engine","kind":"native","format":"zip","version":null}})");
  EXPECT_EQ(serialize_timing_event(event, JsonForm::kPretty),
            "{\n"
            "  \"operation_id\": \"operation-0000000000000001\",\n"
            "  \"execution_id\": \"execution-0000000000000003\",\n"
            "  \"parent_execution_id\": \"execution-0000000000000002\",\n"
            "  \"purpose\": \"validation\",\n"
            "  \"stage\": \"validation_started\",\n"
            "  \"backend_ms\": 3.0,\n"
            "  \"validation_scope\": \"post_commit\",\n"
            "  \"uncertainty_ms\": 0.25,\n"
            "  \"metadata\": {\n"
            "    \"type\": \"engine\",\n"
            "    \"kind\": \"native\",\n"
            "    \"format\": \"zip\",\n"
            "    \"version\": null\n"
            "  }\n"
            "}");
}

// Each number is written in the shortest text that reads back to the same value, and whole numbers
// keep a ".0". For example, 1234.0 becomes "1234.0", and 1/3 becomes 16 digits. NaN and infinity
// are written as null.
TEST(TimingEventText, NumbersTakeTheirShortestTextAndNonFiniteBecomesNull) {
  struct Case {
    double backend_ms;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {1234.0, "1234.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    TimingEvent event = exit_event();
    event.backend_ms = c.backend_ms;
    const std::string text = serialize_timing_event(event, JsonForm::kCompact);
    // backend_ms is the last member of the minimal event, so its text must be followed directly by
    // the closing brace.
    EXPECT_NE(text.find(std::string("\"backend_ms\":") + c.text + "}"), std::string::npos) << text;
  }
}

TEST(EventMetadataText, EngineAndStatisticsWriteAbsentValuesAsNull) {
  const EventMetadata bare_engine = EngineMetadata{TimingEngineKind::kUnar, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_event_metadata(bare_engine, JsonForm::kCompact),
            R"({"type":"engine","kind":"unar","format":null,"version":null})");
  const EventMetadata full_engine = EngineMetadata{TimingEngineKind::kSevenZip, "7z", "24.09"};
  EXPECT_EQ(serialize_event_metadata(full_engine, JsonForm::kCompact),
            R"({"type":"engine","kind":"seven_zip","format":"7z","version":"24.09"})");

  // Zero is written as 0, and only an absent value becomes null.
  const EventMetadata statistics = StatisticsMetadata{3, std::nullopt, 0};
  EXPECT_EQ(serialize_event_metadata(statistics, JsonForm::kCompact),
            R"({"type":"statistics","input_count":3,"input_bytes":null,"output_bytes":0})");
  EXPECT_EQ(serialize_event_metadata(statistics, JsonForm::kPretty),
            "{\n"
            "  \"type\": \"statistics\",\n"
            "  \"input_count\": 3,\n"
            "  \"input_bytes\": null,\n"
            "  \"output_bytes\": 0\n"
            "}");
}

CommitSummary sample_summary() {
  CommitSummary summary;
  summary.destination_pre_existed = true;
  summary.result = CommitResult::kInterrupted;
  summary.measurement_complete = false;
  summary.total_us = 1500;
  summary.unattributed_us = 200;
  summary.scan = {2, 300};
  // The largest 64-bit value checks that counters are written as integers in full, not through a
  // double.
  summary.file_move = {5, std::numeric_limits<uint64_t>::max()};
  summary.zone_mark = {1, 1000};
  return summary;
}

TEST(EventMetadataText, CommitSummaryCarriesAllNineMeasurements) {
  const EventMetadata metadata = CommitSummaryMetadata{sample_summary()};
  // All nine measurements are always written in a fixed order. Those the summary never set come
  // out as calls 0 and elapsed_us 0.
  EXPECT_EQ(serialize_event_metadata(metadata, JsonForm::kCompact),
            R"({"type":"commit_summary","summary":{"destination_pre_existed":true,)"
            R"("result":"interrupted","measurement_complete":false,"total_us":1500,)"
            R"("unattributed_us":200,"scan":{"calls":2,"elapsed_us":300},)"
            R"("preflight":{"calls":0,"elapsed_us":0},)"
            R"("source_revalidate":{"calls":0,"elapsed_us":0},)"
            R"("target_ancestor":{"calls":0,"elapsed_us":0},)"
            R"("file_move":{"calls":5,"elapsed_us":18446744073709551615},)"
            R"("handle_release":{"calls":0,"elapsed_us":0},)"
            R"("backup_cleanup":{"calls":0,"elapsed_us":0},)"
            R"("staging_cleanup":{"calls":0,"elapsed_us":0},)"
            R"("zone_mark":{"calls":1,"elapsed_us":1000}}})");
}

TEST(EventMetadataText, NestedObjectsIndentByDepthInThePrettyForm) {
  TimingEvent event = exit_event();
  event.stage = Stage::kCommitSummary;
  event.metadata = CommitSummaryMetadata{sample_summary()};
  const std::string pretty = serialize_timing_event(event, JsonForm::kPretty);
  // Each level of nesting adds two spaces: metadata members at 4, summary members at 6, and
  // measurement members at 8.
  const std::string expected_tail =
      "  \"backend_ms\": 12.5,\n"
      "  \"metadata\": {\n"
      "    \"type\": \"commit_summary\",\n"
      "    \"summary\": {\n"
      "      \"destination_pre_existed\": true,\n"
      "      \"result\": \"interrupted\",\n"
      "      \"measurement_complete\": false,\n"
      "      \"total_us\": 1500,\n"
      "      \"unattributed_us\": 200,\n"
      "      \"scan\": {\n"
      "        \"calls\": 2,\n"
      "        \"elapsed_us\": 300\n"
      "      },\n"
      "      \"preflight\": {\n"
      "        \"calls\": 0,\n"
      "        \"elapsed_us\": 0\n"
      "      },\n";
  EXPECT_NE(pretty.find(expected_tail), std::string::npos) << pretty;
  EXPECT_TRUE(pretty.ends_with(
      "      \"zone_mark\": {\n"
      "        \"calls\": 1,\n"
      "        \"elapsed_us\": 1000\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "}"))
      << pretty;
}

TimingRun command_line_run() {
  TimingRun run;
  run.operation_id = kOp;
  run.clock_domain = "clock-17a2b3c4d5e6f708";
  run.updated_at_unix_ms = 1700000000123;
  // The budget is excluded from the output, and the expected text below has no budget member.
  run.budget = 4096;  // never written
  return run;
}

TEST(TimingRunText, CommandLineRunLeavesOutRequestMembers) {
  TimingRun run = command_line_run();
  // With no request, request_id and request_source are left out. request_origin is still written,
  // as engine_invoke, and the empty events list and the dropped count of 0 are written too.
  EXPECT_EQ(serialize_timing_run(run),
            R"({"operation_id":"operation-0000000000000001","clock_domain":"clock-17a2b3c4d5e6f708",)"
            R"("request_origin":"engine_invoke","updated_at_unix_ms":1700000000123,"events":[],)"
            R"("dropped":0})");
}

TEST(TimingRunText, RunWithRequestAndEventsInsideAStoredRun) {
  TimingRun run = command_line_run();
  run.request_origin = RequestOrigin::kShellNativeEnqueue;
  run.request_id = "request-00ff";
  run.request_source = RequestSource::kNativeFifoReceived;
  run.events.push_back(exit_event());
  TimingEvent frontend = exit_event();
  // A frontend stage goes in the same stage member and is written by its own name.
  frontend.stage = FrontendStage::kRevealCompleted;
  frontend.backend_ms = 40.0;
  run.events.push_back(frontend);
  run.dropped = 7;

  StoredRun stored;
  stored.saved_at_unix_ms = 1700000000999;
  stored.run = run;
  // The stored form wraps the run with the schema version and the saved-at time. The run's events
  // are written in compact form inside it.
  EXPECT_EQ(serialize_stored_run(stored),
            R"({"schema_version":"operation-timing-store-v0.1","saved_at_unix_ms":1700000000999,)"
            R"("run":{"operation_id":"operation-0000000000000001",)"
            R"("clock_domain":"clock-17a2b3c4d5e6f708","request_origin":"shell_native_enqueue",)"
            R"("request_id":"request-00ff","request_source":"native_fifo_received",)"
            R"("updated_at_unix_ms":1700000000123,"events":[)"
            R"({"operation_id":"operation-0000000000000001",)"
            R"("execution_id":"operation-0000000000000001","purpose":"operation",)"
            R"("stage":"process_exit_requested","backend_ms":12.5},)"
            R"({"operation_id":"operation-0000000000000001",)"
            R"("execution_id":"operation-0000000000000001","purpose":"operation",)"
            R"("stage":"reveal_completed","backend_ms":40.0}],"dropped":7}})");
}

TEST(TimingRunText, ValueTreeKeepsDeclaredOrder) {
  // The value tree keeps members in insertion order, the same order as the written text.
  const json::Value value = timing_run_to_value(command_line_run());
  std::vector<std::string> keys;
  for (const auto& member : value.as_object().members()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"operation_id", "clock_domain", "request_origin",
                                            "updated_at_unix_ms", "events", "dropped"}));
}

// The i-th name must belong to the enumerator with value i, in both directions. An empty name is
// rejected. The first name in uppercase is also rejected, which shows that reading is
// case-sensitive.
template <typename Enum>
void expect_names(std::string_view (*name)(Enum), std::optional<Enum> (*from)(std::string_view),
                  const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    const auto value = static_cast<Enum>(i);
    EXPECT_EQ(name(value), names[i]);
    EXPECT_EQ(from(names[i]), value) << names[i];
  }
  EXPECT_EQ(from(""), std::nullopt);
  std::string upper(names[0]);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(from(upper), std::nullopt) << upper;
}

TEST(TimingEnumerations, NamesFollowDeclarationOrderAndReadBackExactly) {
  expect_names<Stage>(stage_name, stage_from_name,
                      {"request_received", "invoke_received", "span_started", "span_done",
                       "engine_started", "engine_data_done", "commit_started", "commit_done",
                       "validation_started", "validation_done", "required_validation_done",
                       "cleanup_done", "receipt_committed", "process_exit_requested",
                       "engine_selected", "statistics_observed", "commit_summary",
                       "terminal_succeeded", "terminal_failed", "terminal_cancelled"});
  expect_names<FrontendStage>(frontend_stage_name, frontend_stage_from_name,
                              {"ui_ready", "result_actions_enabled", "result_visible",
                               "reveal_requested", "reveal_completed", "op_window_hidden"});
  expect_names<ExecutionPurpose>(execution_purpose_name, execution_purpose_from_name,
                                 {"operation", "runtime_attempt", "engine", "validation",
                                  "post_execution_validation", "fallback", "batch_item"});
  expect_names<ValidationScope>(validation_scope_name, validation_scope_from_name,
                                {"pre_commit", "post_commit", "post_execution"});
  expect_names<RequestOrigin>(request_origin_name, request_origin_from_name,
                              {"engine_invoke", "shell_native_enqueue"});
  expect_names<RequestSource>(request_source_name, request_source_from_name,
                              {"initial_cli_received", "native_fifo_received"});
  expect_names<TimingEngineKind>(timing_engine_kind_name, timing_engine_kind_from_name,
                                 {"seven_zip", "native", "unar"});
  expect_names<CommitResult>(commit_result_name, commit_result_from_name,
                             {"succeeded", "failed", "cancelled", "interrupted"});
}

TEST(TimingEnumerations, TimingStageReadsEitherKind) {
  // One lookup accepts names of either stage kind, but a name with a capital first letter still
  // fails.
  EXPECT_EQ(timing_stage_from_name("span_done"), TimingStage(Stage::kSpanDone));
  EXPECT_EQ(timing_stage_from_name("ui_ready"), TimingStage(FrontendStage::kUiReady));
  EXPECT_EQ(timing_stage_from_name("Request_received"), std::nullopt);
  EXPECT_EQ(timing_stage_name(TimingStage(FrontendStage::kOpWindowHidden)), "op_window_hidden");
}

}  // namespace
}  // namespace orvanta::observe
