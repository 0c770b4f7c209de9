/*
 * Turns the timing records into JSON and converts their enums to and from fixed snake_case names.
 * The name tables in the anonymous namespace are exposed per enum type through the enum_texts
 * overloads, and the *_name and *_from_name functions go through enum_text and enum_from_text. The
 * *_to_value builders nest: a stored run wraps a timing run, which holds an array of events, each
 * of which may carry metadata, and a commit summary holds per-call measurements. Runs and stored
 * runs are always serialized compactly, while events and metadata use the form the caller asks
 * for.
 */
#include "observe/timing_documents.h"

#include <array>
#include <cstddef>
#include <string>

#include "json/writer.h"
#include "core/documents.h"

namespace orvanta::observe {
namespace {

// Twenty backend stage names. These are the strings written into each event's stage field, so
// changing a spelling changes every document written afterwards.
constexpr std::array<std::string_view, 20> kStageNames = {
    "request_received",       "invoke_received",   "span_started",
    "span_done",              "engine_started",    "engine_data_done",
    "commit_started",         "commit_done",       "validation_started",
    "validation_done",        "required_validation_done", "cleanup_done",
    "receipt_committed",      "process_exit_requested",   "engine_selected",
    "statistics_observed",    "commit_summary",    "terminal_succeeded",
    "terminal_failed",        "terminal_cancelled",
};
// None of these frontend names repeats one of the twenty backend names, so a stage name read back
// matches at most one of the two tables.
constexpr std::array<std::string_view, 6> kFrontendStageNames = {
    "ui_ready",         "result_actions_enabled", "result_visible",
    "reveal_requested", "reveal_completed",       "op_window_hidden",
};
constexpr std::array<std::string_view, 7> kExecutionPurposeNames = {
    "operation", "runtime_attempt", "engine",    "validation",
    "post_execution_validation",    "fallback",  "batch_item",
};
constexpr std::array<std::string_view, 3> kValidationScopeNames = {
    "pre_commit", "post_commit", "post_execution"};
constexpr std::array<std::string_view, 2> kRequestOriginNames = {"engine_invoke",
                                                                 "shell_native_enqueue"};
constexpr std::array<std::string_view, 2> kRequestSourceNames = {"initial_cli_received",
                                                                 "native_fifo_received"};
// These spellings are what each engine metadata object carries in its kind field.
constexpr std::array<std::string_view, 3> kTimingEngineKindNames = {"seven_zip", "native", "unar"};
constexpr std::array<std::string_view, 4> kCommitResultNames = {"succeeded", "failed", "cancelled",
                                                                "interrupted"};

// An absent value still writes its key, as JSON null, unlike the fields that timing_event_to_value
// leaves out entirely when empty.
template <typename T>
json::Value optional_or_null(const std::optional<T>& value) {
  if (!value) return json::Value(nullptr);
  return json::Value(*value);
}

}  // namespace

// Each overload returns a span over its static array, so no copy is made and the span stays valid
// for the whole program.
std::span<const std::string_view> enum_texts(Stage) { return kStageNames; }
std::span<const std::string_view> enum_texts(FrontendStage) { return kFrontendStageNames; }
std::span<const std::string_view> enum_texts(ExecutionPurpose) { return kExecutionPurposeNames; }
std::span<const std::string_view> enum_texts(ValidationScope) { return kValidationScopeNames; }
std::span<const std::string_view> enum_texts(RequestOrigin) { return kRequestOriginNames; }
std::span<const std::string_view> enum_texts(RequestSource) { return kRequestSourceNames; }
std::span<const std::string_view> enum_texts(TimingEngineKind) { return kTimingEngineKindNames; }
std::span<const std::string_view> enum_texts(CommitResult) { return kCommitResultNames; }

std::string_view stage_name(Stage stage) { return enum_text(stage); }
std::string_view frontend_stage_name(FrontendStage stage) {
  return enum_text(stage);
}
std::string_view timing_stage_name(const TimingStage& stage) {
  // The backend Stage alternative is tried first with get_if; otherwise the frontend alternative
  // is read with std::get.
  if (const Stage* own = std::get_if<Stage>(&stage)) return stage_name(*own);
  return frontend_stage_name(std::get<FrontendStage>(stage));
}
std::string_view execution_purpose_name(ExecutionPurpose purpose) {
  return enum_text(purpose);
}
std::string_view validation_scope_name(ValidationScope scope) {
  return enum_text(scope);
}
std::string_view request_origin_name(RequestOrigin origin) {
  return enum_text(origin);
}
std::string_view request_source_name(RequestSource source) {
  return enum_text(source);
}
std::string_view timing_engine_kind_name(TimingEngineKind kind) {
  return enum_text(kind);
}
std::string_view commit_result_name(CommitResult result) {
  return enum_text(result);
}

std::optional<Stage> stage_from_name(std::string_view name) {
  return enum_from_text<Stage>(name);
}
std::optional<FrontendStage> frontend_stage_from_name(std::string_view name) {
  return enum_from_text<FrontendStage>(name);
}
std::optional<TimingStage> timing_stage_from_name(std::string_view name) {
  // Backend names are tried first. For example, ui_ready is not a backend stage, so it comes back
  // as a FrontendStage. An unknown name yields nullopt.
  if (auto stage = stage_from_name(name)) return TimingStage(*stage);
  if (auto stage = frontend_stage_from_name(name)) return TimingStage(*stage);
  return std::nullopt;
}
std::optional<ExecutionPurpose> execution_purpose_from_name(std::string_view name) {
  return enum_from_text<ExecutionPurpose>(name);
}
std::optional<ValidationScope> validation_scope_from_name(std::string_view name) {
  return enum_from_text<ValidationScope>(name);
}
std::optional<RequestOrigin> request_origin_from_name(std::string_view name) {
  return enum_from_text<RequestOrigin>(name);
}
std::optional<RequestSource> request_source_from_name(std::string_view name) {
  return enum_from_text<RequestSource>(name);
}
std::optional<TimingEngineKind> timing_engine_kind_from_name(std::string_view name) {
  return enum_from_text<TimingEngineKind>(name);
}
std::optional<CommitResult> commit_result_from_name(std::string_view name) {
  return enum_from_text<CommitResult>(name);
}

std::string_view event_metadata_type(const EventMetadata& metadata) {
  // Chooses the type string by variant index alone: 0 is engine, 1 is statistics, and any other
  // index is commit_summary.
  switch (metadata.index()) {
    case 0: return "engine";
    case 1: return "statistics";
    default: return "commit_summary";
  }
}

// Each call measurement becomes an object holding its call count and its elapsed microseconds.
json::Value commit_call_measurement_to_value(const CommitCallMeasurement& measurement) {
  json::Object object;
  object.append("calls", measurement.calls);
  object.append("elapsed_us", measurement.elapsed_us);
  return object;
}

json::Value commit_summary_to_value(const CommitSummary& summary) {
  // Fields are appended in a fixed order: the scalars first, then the nine call measurements, each
  // nested as its own object.
  json::Object object;
  object.append("destination_pre_existed", summary.destination_pre_existed);
  object.append("result", commit_result_name(summary.result));
  object.append("measurement_complete", summary.measurement_complete);
  object.append("total_us", summary.total_us);
  object.append("unattributed_us", summary.unattributed_us);
  object.append("scan", commit_call_measurement_to_value(summary.scan));
  object.append("preflight", commit_call_measurement_to_value(summary.preflight));
  object.append("source_revalidate", commit_call_measurement_to_value(summary.source_revalidate));
  object.append("target_ancestor", commit_call_measurement_to_value(summary.target_ancestor));
  object.append("file_move", commit_call_measurement_to_value(summary.file_move));
  object.append("handle_release", commit_call_measurement_to_value(summary.handle_release));
  object.append("backup_cleanup", commit_call_measurement_to_value(summary.backup_cleanup));
  object.append("staging_cleanup", commit_call_measurement_to_value(summary.staging_cleanup));
  object.append("zone_mark", commit_call_measurement_to_value(summary.zone_mark));
  return object;
}

// The type field is written first, from the index, followed by the fields of whichever alternative
// get_if finds; the last branch reads the commit summary with std::get.
json::Value event_metadata_to_value(const EventMetadata& metadata) {
  json::Object object;
  object.append("type", event_metadata_type(metadata));
  if (const auto* engine = std::get_if<EngineMetadata>(&metadata)) {
    object.append("kind", timing_engine_kind_name(engine->kind));
    // A missing format or version is written as null, so every engine object has the same three
    // keys after type.
    object.append("format", optional_or_null(engine->format));
    object.append("version", optional_or_null(engine->version));
  } else if (const auto* statistics = std::get_if<StatisticsMetadata>(&metadata)) {
    object.append("input_count", optional_or_null(statistics->input_count));
    object.append("input_bytes", optional_or_null(statistics->input_bytes));
    object.append("output_bytes", optional_or_null(statistics->output_bytes));
  } else {
    object.append("summary",
                  commit_summary_to_value(std::get<CommitSummaryMetadata>(metadata).summary));
  }
  return object;
}

json::Value timing_event_to_value(const TimingEvent& event) {
  json::Object object;
  object.append("operation_id", event.operation_id);
  object.append("execution_id", event.execution_id);
  // parent_execution_id, validation_scope, uncertainty_ms and metadata are left out of the object
  // when absent, rather than written as null.
  if (event.parent_execution_id) object.append("parent_execution_id", *event.parent_execution_id);
  object.append("purpose", execution_purpose_name(event.purpose));
  object.append("stage", timing_stage_name(event.stage));
  object.append("backend_ms", event.backend_ms);
  if (event.validation_scope) {
    object.append("validation_scope", validation_scope_name(*event.validation_scope));
  }
  if (event.uncertainty_ms) object.append("uncertainty_ms", *event.uncertainty_ms);
  if (event.metadata) object.append("metadata", event_metadata_to_value(*event.metadata));
  return object;
}

json::Value timing_run_to_value(const TimingRun& run) {
  json::Object object;
  object.append("operation_id", run.operation_id);
  object.append("clock_domain", run.clock_domain);
  object.append("request_origin", request_origin_name(run.request_origin));
  // request_id and request_source likewise appear only when set; the events keep the run's order,
  // and dropped is always written.
  if (run.request_id) object.append("request_id", *run.request_id);
  if (run.request_source) object.append("request_source", request_source_name(*run.request_source));
  object.append("updated_at_unix_ms", run.updated_at_unix_ms);
  json::Array events;
  // Reserving the event count keeps the array from growing step by step while the events are
  // converted.
  events.reserve(run.events.size());
  for (const TimingEvent& event : run.events) events.push_back(timing_event_to_value(event));
  object.append("events", std::move(events));
  object.append("dropped", run.dropped);
  return object;
}

json::Value stored_run_to_value(const StoredRun& stored) {
  json::Object object;
  object.append("schema_version", stored.schema_version);
  object.append("saved_at_unix_ms", stored.saved_at_unix_ms);
  // The run is nested under the run key, after the schema version and the save time.
  object.append("run", timing_run_to_value(stored.run));
  return object;
}

namespace {

// kCompact selects the compact writer; any other form gives pretty output.
std::string write_form(const json::Value& value, JsonForm form) {
  return form == JsonForm::kCompact ? json::to_compact(value) : json::to_pretty(value);
}

}  // namespace

// Always compact, whatever the caller needs, unlike the event and metadata serializers below,
// which take a form.
std::string serialize_timing_run(const TimingRun& run) {
  return json::to_compact(timing_run_to_value(run));
}

std::string serialize_stored_run(const StoredRun& stored) {
  return json::to_compact(stored_run_to_value(stored));
}

std::string serialize_timing_event(const TimingEvent& event, JsonForm form) {
  return write_form(timing_event_to_value(event), form);
}

std::string serialize_event_metadata(const EventMetadata& metadata, JsonForm form) {
  return write_form(event_metadata_to_value(metadata), form);
}

// Writes the pretty form directly into a string reserved at 128 bytes; a larger event simply makes
// the string grow.
std::string event_budget_json(const TimingEvent& event) {
  std::string out;
  out.reserve(128);
  json::write_pretty(timing_event_to_value(event), out);
  return out;
}

}  // namespace orvanta::observe
