/*
 * Tests the reader for stored timing runs. `deserialize_stored_run` parses a JSON document
 * strictly, in object or positional-array form. `validate_stored_run` then checks id shapes,
 * number ranges and the schema version, and recomputes the budget. `read_stored_run` runs both and
 * reports any failure as the single "invalid timing snapshot" error. The helpers build documents
 * by splicing text, so most cases differ from a valid document by one member. Accepted cases must
 * survive both steps, refused ones must fail in parsing, and the validation cases must parse but
 * then fail.
 */
#include "observe/timing_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "codecs/format_catalogue.h"
#include "observe/observer_state.h"
#include "observe/timing_events.h"

namespace orvanta::observe {
namespace {

// Matches the operation id written into the text that `run_with` and `event_with` produce, so
// their events belong to their run.
constexpr std::string_view kOperation = "operation-0000000000000001";

// A stored run around the given run text.
std::string stored(std::string_view run) {
  // `saved_at_unix_ms` here is the value that a missing or zero `updated_at_unix_ms` falls back to
  // in the accepted cases.
  return std::string(R"({"schema_version":"operation-timing-store-v0.1","saved_at_unix_ms":1700000000000,"run":)") +
         std::string(run) + "}";
}

// A run of operation-…1 holding the given events; `extra` is appended inside the object.
std::string run_with(std::string_view events, std::string_view extra = "") {
  // `extra` goes after `"dropped":0` and before the closing brace, so it must start with a comma.
  // A duplicate `dropped` made this way is one of the refused cases.
  return std::string(R"({"operation_id":"operation-0000000000000001","clock_domain":"clock-17a","request_origin":"engine_invoke","updated_at_unix_ms":5,"events":[)") +
         std::string(events) + R"(],"dropped":0)" + std::string(extra) + "}";
}

// An event of operation-…1 with the given stage value and further members.
std::string event_with(std::string_view stage, std::string_view extra = "") {
  // `stage` is inserted verbatim, so callers pass a quoted name, `null`, a number or an object.
  // Several cases locate the literal `1.5` to swap in another `backend_ms`.
  return std::string(R"({"operation_id":"operation-0000000000000001","execution_id":"execution-2","purpose":"engine","stage":)") +
         std::string(stage) + R"(,"backend_ms":1.5)" + std::string(extra) + "}";
}

// Wraps metadata in a complete stored run, on an `engine_selected` event.
std::string with_metadata(std::string_view metadata) {
  return stored(run_with(event_with(R"("engine_selected")", ",\"metadata\":" + std::string(metadata))));
}

// Its text length is also used when the "summary without scan" case cuts this member out.
constexpr std::string_view kMeasurement = R"({"calls":1,"elapsed_us":2})";

// A commit summary as an object; `last` replaces the zone_mark member (empty: left out).
std::string summary_object(std::string_view last = R"(,"zone_mark":{"calls":3,"elapsed_us":4})") {
  // The eight measurements are always present. Only the final member is swappable: the default
  // supplies `zone_mark`, and an empty argument omits it, which the reader accepts as {0, 0}.
  std::string s = R"({"destination_pre_existed":true,"result":"succeeded","measurement_complete":true,"total_us":10,"unattributed_us":1)";
  for (std::string_view name : {"scan", "preflight", "source_revalidate", "target_ancestor",
                                "file_move", "handle_release", "backup_cleanup",
                                "staging_cleanup"}) {
    s += ",\"" + std::string(name) + "\":" + std::string(kMeasurement);
  }
  return s + std::string(last) + "}";
}

// Five leading values, the second being the result in `{name: {}}` form, followed by
// `measurements` pairs. So 8 pairs make the 13-element form without `zone_mark`, and 9 make the
// 14-element form with it; 7 and 10 are refused.
std::string summary_array(size_t measurements) {
  std::string s = R"([false,{"interrupted":{}},false,7,0)";
  for (size_t i = 0; i < measurements; ++i) s += ",[5,6]";
  return s + "]";
}

class TimingReader : public ::testing::Test {
 protected:
  // Engine format labels are checked through `parse_format_label`, set once for the suite. This is
  // why "ZIP" reads as "zip" and "nope" is refused.
  static void SetUpTestSuite() { set_format_label_checker(&parse_format_label); }
};

// Both parsing and validation must succeed. On failure the test is marked failed and a default run
// is returned, with the parse error message shown when there is one.
StoredRun read_ok(const std::string& document) {
  auto read = deserialize_stored_run(document);
  EXPECT_TRUE(read.has_value()) << document << "\n" << (read ? "" : read.error().message);
  if (!read) return {};
  auto valid = validate_stored_run(*read);
  EXPECT_TRUE(valid.has_value()) << document;
  return valid ? *valid : StoredRun{};
}

// A run that uses every optional member and each metadata variant must serialize and read back
// equal.
TEST_F(TimingReader, AWrittenRunReadsBackEqual) {
  TimingRun run;
  run.operation_id = std::string(kOperation);
  run.clock_domain = "clock-18c2f";
  run.request_origin = RequestOrigin::kShellNativeEnqueue;
  run.request_id = "request-00000000000000ab";
  run.request_source = RequestSource::kNativeFifoReceived;
  run.updated_at_unix_ms = 1234;
  run.dropped = 3;
  TimingEvent event;
  event.operation_id = run.operation_id;
  event.execution_id = "execution-0000000000000002";
  event.parent_execution_id = run.operation_id;
  event.purpose = ExecutionPurpose::kPostExecutionValidation;
  event.stage = Stage::kValidationDone;
  event.backend_ms = 12.375;
  event.validation_scope = ValidationScope::kPostExecution;
  event.uncertainty_ms = 0.5;
  run.events.push_back(event);
  event.stage = Stage::kEngineSelected;
  event.validation_scope.reset();
  event.metadata = EngineMetadata{TimingEngineKind::kUnar, "rar", "1.10"};
  run.events.push_back(event);
  event.stage = Stage::kStatisticsObserved;
  // The third statistic is the largest 64-bit value, so unsigned members must round-trip at their
  // full range.
  event.metadata = StatisticsMetadata{1, std::nullopt, 18446744073709551615ull};
  run.events.push_back(event);
  event.stage = FrontendStage::kOpWindowHidden;
  CommitSummary summary;
  summary.result = CommitResult::kInterrupted;
  summary.file_move = {7, 900};
  summary.zone_mark = {1, 2};
  event.metadata = CommitSummaryMetadata{summary};
  run.events.push_back(event);
  StoredRun original{std::string(kStoredRunSchemaVersion), 99, run};

  StoredRun read = read_ok(serialize_stored_run(original));
  // The budget is not part of the text; validation recomputes it as the initial budget plus every
  // event's cost. The original gets the same value so the whole run can be compared.
  uint64_t budget = kInitialRunBudget;
  for (const TimingEvent& e : run.events) budget += event_cost(e);
  original.run.budget = budget;
  EXPECT_EQ(read, original);
}

// `check` may be empty, in which case the case only has to pass `read_ok`.
struct Accepted {
  const char* name;
  std::string document;
  std::function<void(const StoredRun&)> check;
};

TEST_F(TimingReader, AcceptsEveryFormTheFormatAllows) {
  const std::string plain = event_with(R"("span_done")");
  // Notable forms: enums as plain strings or `{name: null}`, and engine kind or commit result also
  // as `{name: {}}`. Any optional member may be `null`. Engine versions of full stops or 32 digits
  // are accepted. Events, runs and documents may be positional arrays. In the all-array document,
  // the run's `updated_at` of 0 takes the document's saved time 3. A whole `backend_ms` past 64
  // bits becomes a double, whereas an unsigned member past 64 bits is refused.
  const std::vector<Accepted> cases = {
      {"members in any order",
       R"({"run":{"dropped":0,"events":[],"updated_at_unix_ms":5,"request_origin":"engine_invoke","clock_domain":"clock-1","operation_id":"operation-1"},"saved_at_unix_ms":2,"schema_version":"operation-timing-store-v0.1"})",
       [](const StoredRun& s) { EXPECT_EQ(s.run.operation_id, "operation-1"); }},
      {"whitespace around the document", " \t\r\n" + stored(run_with("")) + "\n \t\r\n",
       nullptr},
      {"updated_at absent takes saved_at",
       stored(R"({"operation_id":"operation-1","clock_domain":"clock-1","request_origin":"engine_invoke","events":[],"dropped":0})"),
       [](const StoredRun& s) { EXPECT_EQ(s.run.updated_at_unix_ms, 1700000000000u); }},
      {"updated_at 0 takes saved_at",
       stored(R"({"operation_id":"operation-1","clock_domain":"clock-1","request_origin":"engine_invoke","updated_at_unix_ms":0,"events":[],"dropped":0})"),
       [](const StoredRun& s) { EXPECT_EQ(s.run.updated_at_unix_ms, 1700000000000u); }},
      {"optional members null",
       stored(run_with(event_with(R"("span_done")", R"(,"parent_execution_id":null,"validation_scope":null,"uncertainty_ms":null,"metadata":null)"),
                       R"(,"request_id":null,"request_source":null)")),
       [](const StoredRun& s) {
         EXPECT_EQ(s.run.request_id, std::nullopt);
         EXPECT_EQ(s.run.events.at(0).metadata, std::nullopt);
       }},
      {"request id, source as {name: null}",
       stored(run_with(plain, R"(,"request_id":"request-Ff","request_source":{"native_fifo_received":null})")),
       [](const StoredRun& s) {
         EXPECT_EQ(s.run.request_source, RequestSource::kNativeFifoReceived);
       }},
      {"front-end stage", stored(run_with(event_with(R"("ui_ready")"))),
       [](const StoredRun& s) {
         EXPECT_EQ(s.run.events.at(0).stage, TimingStage(FrontendStage::kUiReady));
       }},
      {"stage as {name: null}", stored(run_with(event_with(R"({"span_done":null})"))), nullptr},
      {"purpose as {name: null}",
       stored(run_with(R"({"operation_id":"operation-0000000000000001","execution_id":"execution-2","purpose":{"engine":null},"stage":"span_done","backend_ms":0})")),
       [](const StoredRun& s) { EXPECT_EQ(s.run.events.at(0).purpose, ExecutionPurpose::kEngine); }},
      {"scope as {name: null}",
       stored(run_with(event_with(R"("validation_started")", R"(,"validation_scope":{"pre_commit":null})"))),
       [](const StoredRun& s) {
         EXPECT_EQ(s.run.events.at(0).validation_scope, ValidationScope::kPreCommit);
       }},
      {"engine kind as {name: {}}, format folded, type last",
       with_metadata(R"({"kind":{"native":{}},"format":"ZIP","version":"24.09","type":"engine"})"),
       [](const StoredRun& s) {
         EXPECT_EQ(s.run.events.at(0).metadata,
                   EventMetadata(EngineMetadata{TimingEngineKind::kNative, "zip", "24.09"}));
       }},
      {"engine without format and version",
       with_metadata(R"({"type":"engine","kind":"seven_zip"})"),
       [](const StoredRun& s) {
         EXPECT_EQ(s.run.events.at(0).metadata, EventMetadata(EngineMetadata{}));
       }},
      {"engine version of full stops", with_metadata(R"({"type":"engine","kind":"unar","format":null,"version":"..."})"),
       nullptr},
      {"engine version of 32 bytes",
       with_metadata(R"({"type":"engine","kind":"unar","version":"12345678901234567890123456789012"})"),
       nullptr},
      {"metadata as an array", with_metadata(R"(["engine","unar",null,"1.10"])"),
       [](const StoredRun& s) {
         EXPECT_EQ(s.run.events.at(0).metadata,
                   EventMetadata(EngineMetadata{TimingEngineKind::kUnar, std::nullopt, "1.10"}));
       }},
      {"statistics, members absent or null",
       with_metadata(R"({"input_bytes":null,"type":"statistics","output_bytes":7})"),
       [](const StoredRun& s) {
         EXPECT_EQ(s.run.events.at(0).metadata,
                   EventMetadata(StatisticsMetadata{std::nullopt, std::nullopt, 7}));
       }},
      {"commit summary without zone_mark",
       with_metadata(R"({"type":"commit_summary","summary":)" + summary_object("") + "}"),
       [](const StoredRun& s) {
         const auto& m = std::get<CommitSummaryMetadata>(*s.run.events.at(0).metadata);
         EXPECT_EQ(m.summary.zone_mark, (CommitCallMeasurement{0, 0}));
         EXPECT_EQ(m.summary.scan, (CommitCallMeasurement{1, 2}));
       }},
      {"commit summary as an array of 13, result as {name: {}}",
       with_metadata(R"({"type":"commit_summary","summary":)" + summary_array(8) + "}"),
       [](const StoredRun& s) {
         const auto& m = std::get<CommitSummaryMetadata>(*s.run.events.at(0).metadata);
         EXPECT_EQ(m.summary.result, CommitResult::kInterrupted);
         EXPECT_EQ(m.summary.staging_cleanup, (CommitCallMeasurement{5, 6}));
         EXPECT_EQ(m.summary.zone_mark, (CommitCallMeasurement{0, 0}));
       }},
      {"commit summary as an array of 14",
       with_metadata(R"(["commit_summary",)" + summary_array(9) + "]"),
       [](const StoredRun& s) {
         const auto& m = std::get<CommitSummaryMetadata>(*s.run.events.at(0).metadata);
         EXPECT_EQ(m.summary.zone_mark, (CommitCallMeasurement{5, 6}));
       }},
      {"event, run and document as arrays",
       R"(["operation-timing-store-v0.1",3,["operation-a","clock-b","shell_native_enqueue","request-c",null,0,[["operation-a","operation-a",null,"operation","request_received",0,null,null,null]],4]])",
       [](const StoredRun& s) {
         EXPECT_EQ(s.run.request_id, "request-c");
         EXPECT_EQ(s.run.updated_at_unix_ms, 3u);
         EXPECT_EQ(s.run.dropped, 4u);
         EXPECT_EQ(s.run.events.at(0).execution_id, "operation-a");
       }},
      {"numbers: integer backend_ms, negative zero, uncertainty 25",
       stored(run_with(event_with(R"("span_done")", R"(,"uncertainty_ms":25)") + "," +
                       R"({"operation_id":"operation-0000000000000001","execution_id":"operation-ABCDEF0123456789abcdef0123456789","parent_execution_id":"request-1","purpose":"batch_item","stage":"commit_done","backend_ms":-0.0,"uncertainty_ms":25.0})")),
       [](const StoredRun& s) {
         EXPECT_EQ(s.run.events.at(0).uncertainty_ms, 25.0);
         EXPECT_TRUE(std::signbit(s.run.events.at(1).backend_ms));
       }},
      {"numbers: a whole backend_ms beyond 64 bits is a double",
       stored(run_with(event_with(R"("span_done")").replace(event_with(R"("span_done")").find("1.5"), 3, "18446744073709551616"))),
       [](const StoredRun& s) { EXPECT_EQ(s.run.events.at(0).backend_ms, 18446744073709551616.0); }},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    const StoredRun read = read_ok(c.document);
    // Cases without a `check` still needed to parse and validate.
    if (c.check) c.check(read);
  }
}

// Holds only a name and a document: each case must simply fail.
struct Refused {
  const char* name;
  std::string document;
};

TEST_F(TimingReader, RefusesWhatTheFormatDoesNot) {
  const std::string plain = event_with(R"("span_done")");
  const std::string base = stored(run_with(plain));
  // The refusals cover a byte-order mark or any trailing text, unknown, duplicate, case-changed or
  // missing members, and `null` for required members. They also cover enum forms outside those
  // allowed (stage and purpose do not take `{name: {}}`), a metadata `type` that is not a plain
  // string, wrong array lengths, and numbers of the wrong kind or range.
  const std::vector<Refused> cases = {
      // The document as a whole.
      {"byte-order mark", "\xEF\xBB\xBF" + base},
      {"a second value", base + " {}"},
      {"a stray character", base + "x"},
      {"not an object", "[]"},
      // Members.
      {"extra member in the document", base.substr(0, base.size() - 1) + R"(,"note":1})"},
      {"extra member in the run", stored(run_with(plain, R"(,"note":1)"))},
      {"extra member in an event", stored(run_with(event_with(R"("span_done")", R"(,"note":1)")))},
      {"extra member in metadata", with_metadata(R"({"type":"engine","kind":"native","note":1})")},
      {"member of another variant", with_metadata(R"({"type":"engine","kind":"native","input_count":1})")},
      {"extra member in a summary",
       with_metadata(R"({"type":"commit_summary","summary":)" + summary_object(R"(,"note":1)") + "}")},
      {"extra member in a measurement",
       with_metadata(R"({"type":"commit_summary","summary":)" +
                     summary_object(R"(,"zone_mark":{"calls":1,"elapsed_us":2,"note":3})") + "}")},
      {"member given twice", stored(run_with(plain, R"(,"dropped":1)"))},
      {"member name in another case", stored(run_with(event_with(R"("span_done")", R"(,"Metadata":null)")))},
      {"missing schema_version", R"({"saved_at_unix_ms":1,"run":)" + run_with("") + "}"},
      {"missing events",
       stored(R"({"operation_id":"operation-1","clock_domain":"clock-1","request_origin":"engine_invoke","dropped":0})")},
      {"missing stage",
       stored(run_with(R"({"operation_id":"operation-0000000000000001","execution_id":"execution-2","purpose":"engine","backend_ms":1})"))},
      {"summary without scan",
       [] {
         // Builds a summary that lacks only `scan`, leaving every other member valid.
         std::string s = summary_object();
         const size_t at = s.find(",\"scan\"");
         // Erases the leading comma, the quoted name, the colon and the measurement object in one
         // cut, so the JSON stays well formed.
         s.erase(at, std::string(",\"scan\":").size() + kMeasurement.size());
         return with_metadata(R"({"type":"commit_summary","summary":)" + s + "}");
       }()},
      {"measurement without calls",
       with_metadata(R"({"type":"commit_summary","summary":)" +
                     summary_object(R"(,"zone_mark":{"elapsed_us":2})") + "}")},
      // Null where the member is required or a plain number.
      {"null operation_id", stored(R"({"operation_id":null,"clock_domain":"clock-1","request_origin":"engine_invoke","events":[],"dropped":0})")},
      {"null updated_at",
       stored(R"({"operation_id":"operation-1","clock_domain":"clock-1","request_origin":"engine_invoke","updated_at_unix_ms":null,"events":[],"dropped":0})")},
      {"null zone_mark",
       with_metadata(R"({"type":"commit_summary","summary":)" + summary_object(R"(,"zone_mark":null)") + "}")},
      {"null stage", stored(run_with(event_with("null")))},
      {"null engine kind", with_metadata(R"({"type":"engine","kind":null})")},
      // Enumerations.
      {"stage in another case", stored(run_with(event_with(R"("Request_received")")))},
      {"stage {name: {}}", stored(run_with(event_with(R"({"span_done":{}})")))},
      {"stage as a number", stored(run_with(event_with("3")))},
      {"purpose {name: {}}",
       stored(run_with(R"({"operation_id":"operation-0000000000000001","execution_id":"execution-2","purpose":{"engine":{}},"stage":"span_done","backend_ms":0})"))},
      {"purpose as an empty object",
       stored(run_with(R"({"operation_id":"operation-0000000000000001","execution_id":"execution-2","purpose":{},"stage":"span_done","backend_ms":0})"))},
      {"purpose with two members",
       stored(run_with(R"({"operation_id":"operation-0000000000000001","execution_id":"execution-2","purpose":{"engine":null,"operation":null},"stage":"span_done","backend_ms":0})"))},
      {"purpose as a number",
       stored(run_with(R"({"operation_id":"operation-0000000000000001","execution_id":"execution-2","purpose":2,"stage":"span_done","backend_ms":0})"))},
      {"purpose as an array",
       stored(run_with(R"({"operation_id":"operation-0000000000000001","execution_id":"execution-2","purpose":["engine"],"stage":"span_done","backend_ms":0})"))},
      {"unknown purpose",
       stored(run_with(R"({"operation_id":"operation-0000000000000001","execution_id":"execution-2","purpose":"engines","stage":"span_done","backend_ms":0})"))},
      {"engine kind {name: 1}", with_metadata(R"({"type":"engine","kind":{"native":1}})")},
      {"unknown commit result",
       with_metadata(R"({"type":"commit_summary","summary":)" +
                     [] {
                       // Produces a summary whose only flaw is an unknown result name.
                       std::string s = summary_object();
                       // 11 is the length of `"succeeded"` with its quotes, so exactly that string
                       // is replaced.
                       s.replace(s.find("\"succeeded\""), 11, "\"done\"");
                       return s;
                     }() +
                     "}")},
      // Metadata.
      {"metadata as a string", with_metadata(R"("engine")")},
      {"metadata without type", with_metadata(R"({"kind":"native"})")},
      {"metadata type twice", with_metadata(R"({"type":"engine","kind":"native","type":"engine"})")},
      {"metadata type not a string", with_metadata(R"({"type":1,"kind":"native"})")},
      {"metadata type {name: null}", with_metadata(R"({"type":{"engine":null},"kind":"native"})")},
      {"unknown metadata type", with_metadata(R"({"type":"stats"})")},
      {"unknown format label", with_metadata(R"({"type":"engine","kind":"native","format":"nope"})")},
      {"empty version", with_metadata(R"({"type":"engine","kind":"native","version":""})")},
      {"version with a letter", with_metadata(R"({"type":"engine","kind":"native","version":"1.2a"})")},
      {"version with a hyphen", with_metadata(R"({"type":"engine","kind":"native","version":"1-2"})")},
      {"version of 33 bytes",
       with_metadata(R"({"type":"engine","kind":"native","version":"123456789012345678901234567890123"})")},
      // Array forms.
      {"event array one short",
       stored(run_with(R"(["operation-0000000000000001","execution-2",null,"engine","span_done",1,null,null])"))},
      {"event array one long",
       stored(run_with(R"(["operation-0000000000000001","execution-2",null,"engine","span_done",1,null,null,null,null])"))},
      {"summary array of 12", with_metadata(R"(["commit_summary",)" + summary_array(7) + "]")},
      {"summary array of 15", with_metadata(R"(["commit_summary",)" + summary_array(10) + "]")},
      {"measurement array of 1",
       with_metadata(R"({"type":"commit_summary","summary":)" + summary_object(R"(,"zone_mark":[1])") + "}")},
      {"empty metadata array", with_metadata("[]")},
      {"engine metadata array one short", with_metadata(R"(["engine","native",null])")},
      {"null in an array for a required member",
       stored(run_with(R"(["operation-0000000000000001",null,null,"engine","span_done",1,null,null,null])"))},
      // Value types.
      {"negative unsigned", stored(run_with(plain).replace(run_with(plain).find("\"dropped\":0"), 11, "\"dropped\":-1"))},
      {"unsigned with a fraction", stored(run_with(plain).replace(run_with(plain).find("\"dropped\":0"), 11, "\"dropped\":1.0"))},
      {"unsigned with an exponent", stored(run_with(plain).replace(run_with(plain).find("\"dropped\":0"), 11, "\"dropped\":1e2"))},
      {"unsigned as text", stored(run_with(plain).replace(run_with(plain).find("\"dropped\":0"), 11, "\"dropped\":\"0\""))},
      {"unsigned beyond 64 bits", stored(run_with(plain).replace(run_with(plain).find("\"dropped\":0"), 11, "\"dropped\":18446744073709551616"))},
      {"backend_ms as text", stored(run_with(event_with(R"("span_done")").replace(event_with(R"("span_done")").find("1.5"), 3, "\"1\"")))},
      {"backend_ms beyond a double", stored(run_with(event_with(R"("span_done")").replace(event_with(R"("span_done")").find("1.5"), 3, "1e400")))},
      {"flag as a number",
       with_metadata(R"({"type":"commit_summary","summary":)" +
                     [] {
                       // Turns a boolean into a number while leaving the rest valid.
                       std::string s = summary_object();
                       // The first `true` in `summary_object` is `destination_pre_existed`, so
                       // that flag becomes the number 1.
                       s.replace(s.find("true"), 4, "1");
                       return s;
                     }() +
                     "}")},
      {"events as an object", stored(R"({"operation_id":"operation-1","clock_domain":"clock-1","request_origin":"engine_invoke","events":{},"dropped":0})")},
  };
  // Each refusal is checked twice: the parser alone must fail, and the combined reader must fail
  // with the single generic error, whatever the cause.
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(deserialize_stored_run(c.document).has_value()) << c.document;
    auto read = read_stored_run(c.document);
    ASSERT_FALSE(read.has_value());
    // The error must also be recognised by `is_invalid_timing_snapshot`, not just carry the same
    // message text.
    EXPECT_TRUE(is_invalid_timing_snapshot(read.error()));
    EXPECT_EQ(read.error().message(), "invalid timing snapshot");
  }
}

// The parser's own messages still tell causes apart: a null stage, an unknown format and a bad
// version each give a different message. Only `read_stored_run` folds them into the generic error.
TEST_F(TimingReader, TheReadersOwnMessagesStayDistinct) {
  EXPECT_EQ(deserialize_stored_run(stored(run_with(event_with("null")))).error().message,
            kNoTimingStageText);
  EXPECT_EQ(deserialize_stored_run(with_metadata(R"({"type":"engine","kind":"native","format":"x"})"))
                .error()
                .message,
            "unknown format");
  EXPECT_EQ(deserialize_stored_run(with_metadata(R"({"type":"engine","kind":"native","version":"a"})"))
                .error()
                .message,
            "invalid version");
}

TEST_F(TimingReader, NestingStopsAt127Levels) {
  // The document object is level 1; "x" holds the rest. At 127 levels the JSON is read and the
  // unknown member refuses it; at 128 the JSON itself is refused.
  auto nested = [](size_t levels) {
    // The outer object is one level, and the `levels - 1` nested arrays make up the rest. For
    // example, `nested(3)` is `{"x":[[]]}`.
    return R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  auto at_127 = deserialize_stored_run(nested(127));
  ASSERT_FALSE(at_127.has_value());
  EXPECT_NE(at_127.error().message.find("unknown field"), std::string::npos)
      << at_127.error().message;
  // One more level fails in the JSON reader itself, before any member is looked at, so the message
  // names nesting rather than the unknown member.
  auto at_128 = deserialize_stored_run(nested(128));
  ASSERT_FALSE(at_128.has_value());
  EXPECT_NE(at_128.error().message.find("nesting"), std::string::npos) << at_128.error().message;
}

// Documents that parse but fail validation.
TEST_F(TimingReader, ValidationRefusesIdsAndTimesOutsideTheirRules) {
  // Leaves out `execution_id` and `backend_ms` so each case can supply its own, possibly invalid,
  // values.
  auto event_of = [](std::string_view members) {
    return std::string(R"({"operation_id":"operation-0000000000000001","purpose":"engine","stage":"span_done")") +
           std::string(members) + "}";
  };
  // `head` supplies `operation_id` and `clock_domain`, and optionally a `request_id`, so each can
  // be made invalid on its own.
  auto run_of = [](std::string_view head, std::string_view events = "") {
    return stored(std::string("{") + std::string(head) +
                  R"(,"request_origin":"engine_invoke","events":[)" + std::string(events) +
                  R"(],"dropped":0})");
  };
  const std::string good_head = R"("operation_id":"operation-0000000000000001","clock_domain":"clock-1")";
  // 32 hex digits is the longest id part that passes. The 33-digit cases append one more digit to
  // this.
  const std::string thirty_two(32, 'f');
  // The rules these cases probe: each id needs its own prefix and 1 to 32 hex digits. An execution
  // id may not be a request id, a parent may not be a clock domain, and an event's operation must
  // be its run's. `backend_ms` must not be negative, and `uncertainty_ms` must lie in 0 to 25. The
  // value 25.000000000000004 is the next double above 25.
  const std::vector<Refused> cases = {
      {"other schema version",
       std::string(R"({"schema_version":"operation-timing-store-v0.2","saved_at_unix_ms":1,"run":)") +
           run_with("") + "}"},
      {"operation id without digits", run_of(R"("operation_id":"operation-","clock_domain":"clock-1")")},
      {"operation id of 33 digits",
       run_of(R"("operation_id":"operation-)" + thirty_two + R"(0","clock_domain":"clock-1")")},
      {"operation id not hex", run_of(R"("operation_id":"operation-xyz","clock_domain":"clock-1")")},
      {"operation id with another prefix", run_of(R"("operation_id":"execution-1","clock_domain":"clock-1")")},
      {"clock domain without digits", run_of(R"("operation_id":"operation-1","clock_domain":"clock-")")},
      {"clock domain of 33 digits",
       run_of(R"("operation_id":"operation-1","clock_domain":"clock-)" + thirty_two + R"(1")")},
      {"request id without digits", run_of(good_head + R"(,"request_id":"request-")")},
      {"request id with another prefix", run_of(good_head + R"(,"request_id":"req-1")")},
      {"event of another operation",
       run_of(good_head, R"({"operation_id":"operation-2","execution_id":"execution-2","purpose":"engine","stage":"span_done","backend_ms":1})")},
      {"execution id without digits", run_of(good_head, event_of(R"(,"execution_id":"execution-","backend_ms":1)"))},
      {"execution id of 33 digits",
       run_of(good_head, event_of(R"(,"execution_id":"execution-)" + thirty_two + R"(0","backend_ms":1)"))},
      {"execution id as a request id", run_of(good_head, event_of(R"(,"execution_id":"request-1","backend_ms":1)"))},
      {"parent with another prefix",
       run_of(good_head, event_of(R"(,"execution_id":"execution-2","parent_execution_id":"clock-1","backend_ms":1)"))},
      {"backend_ms below zero", run_of(good_head, event_of(R"(,"execution_id":"execution-2","backend_ms":-1)"))},
      {"uncertainty just above 25",
       run_of(good_head, event_of(R"(,"execution_id":"execution-2","backend_ms":1,"uncertainty_ms":25.000000000000004)"))},
      {"uncertainty below zero",
       run_of(good_head, event_of(R"(,"execution_id":"execution-2","backend_ms":1,"uncertainty_ms":-0.5)"))},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_stored_run(c.document);
    // Every case must get through parsing, so the refusal comes from validation alone.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    auto valid = validate_stored_run(*read);
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().message(), "invalid timing snapshot");
  }
  // The same shapes at their limits pass.
  read_ok(run_of(R"("operation_id":"operation-)" + thirty_two + R"(","clock_domain":"clock-)" +
                 thirty_two + R"(","request_id":"request-)" + thirty_two + "\"",
                 R"({"operation_id":"operation-)" + thirty_two +
                     R"(","execution_id":"execution-)" + thirty_two + R"(","parent_execution_id":"request-)" +
                     thirty_two + R"(","purpose":"engine","stage":"span_done","backend_ms":0})"));
}

// Fills a run so that its budget is exactly `total`, from events costing c and c + 1 bytes.
TimingRun run_with_budget(uint64_t total) {
  TimingEvent shorter;
  shorter.operation_id = std::string(kOperation);
  shorter.execution_id = std::string(kOperation);
  shorter.stage = Stage::kSpanDone;
  shorter.backend_ms = 1.5;
  TimingEvent longer = shorter;
  // "1.25" prints one character longer than "1.5", so `longer` costs exactly one byte more. The
  // `EXPECT_EQ` below checks this.
  longer.backend_ms = 1.25;
  const uint64_t c = event_cost(shorter);
  EXPECT_EQ(event_cost(longer), c + 1);
  // `total` must be at least `kInitialRunBudget`, or this unsigned subtraction wraps.
  const uint64_t available = total - kInitialRunBudget;
  const uint64_t count = available / c;
  // The remainder of the division: one extra byte is needed from each of that many longer events.
  // For example, `available = 10*c + 3` gives 10 events, 3 of them longer, costing exactly `10*c +
  // 3`.
  const uint64_t long_ones = available - count * c;
  // The remainder is below `c`, and it must not exceed the event count, or there would not be
  // enough events to carry the extra bytes.
  EXPECT_LE(long_ones, count);
  TimingRun run;
  run.operation_id = std::string(kOperation);
  run.clock_domain = "clock-1";
  // The run's budget field is left unset; validation computes it from the events.
  for (uint64_t i = 0; i < count; ++i) run.events.push_back(i < long_ones ? longer : shorter);
  return run;
}

TEST_F(TimingReader, TheBudgetAllowsExactlyOneMebibyte) {
  // A run costing exactly `kRunBudgetLimit` is accepted, and the recomputed budget equals the
  // limit. It is accepted both as a value and after a text round trip.
  StoredRun at_limit{std::string(kStoredRunSchemaVersion), 1, run_with_budget(kRunBudgetLimit)};
  auto valid = validate_stored_run(at_limit);
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(valid->run.budget, kRunBudgetLimit);
  // Read back from its text, too.
  EXPECT_TRUE(read_stored_run(serialize_stored_run(at_limit)).has_value());

  // One byte more is refused both by validation directly and by `read_stored_run` on its
  // serialized text.
  StoredRun over{std::string(kStoredRunSchemaVersion), 1, run_with_budget(kRunBudgetLimit + 1)};
  EXPECT_FALSE(validate_stored_run(over).has_value());
  EXPECT_FALSE(read_stored_run(serialize_stored_run(over)).has_value());
}

}  // namespace
}  // namespace orvanta::observe
