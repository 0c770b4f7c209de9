// Timing documents: the records the operation observer keeps and the timing store saves, their
// enumerations, and their two JSON forms.
//
// Every record is written with its members in declared order. Optional members are left out when
// absent, except the values of "engine" and "statistics" metadata, which are written as null. The
// compact form (no whitespace) is what the snapshot files hold; the pretty form (two-space
// indentation) is what a run's byte budget is measured on, so both must stay byte-exact.
//
// Everything here is plain data and pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"

namespace orvanta::observe {

// ----- Enumerations (the numbers are the order of declaration) -----

enum class Stage : uint8_t {
  kRequestReceived = 0,
  kInvokeReceived = 1,
  kSpanStarted = 2,
  kSpanDone = 3,
  kEngineStarted = 4,
  kEngineDataDone = 5,
  kCommitStarted = 6,
  kCommitDone = 7,
  kValidationStarted = 8,
  kValidationDone = 9,
  kRequiredValidationDone = 10,
  kCleanupDone = 11,
  kReceiptCommitted = 12,
  kProcessExitRequested = 13,
  kEngineSelected = 14,
  kStatisticsObserved = 15,
  kCommitSummary = 16,
  kTerminalSucceeded = 17,
  kTerminalFailed = 18,
  kTerminalCancelled = 19,
};

// Stages of a graphical front end. This program never records them, but a run may hold them.
enum class FrontendStage : uint8_t {
  kUiReady = 0,
  kResultActionsEnabled = 1,
  kResultVisible = 2,
  kRevealRequested = 3,
  kRevealCompleted = 4,
  kOpWindowHidden = 5,
};

// The stage of an event: either kind, written as the bare name.
using TimingStage = std::variant<Stage, FrontendStage>;

enum class ExecutionPurpose : uint8_t {
  kOperation = 0,
  kRuntimeAttempt = 1,
  kEngine = 2,
  kValidation = 3,
  kPostExecutionValidation = 4,
  kFallback = 5,
  kBatchItem = 6,
};

enum class ValidationScope : uint8_t {
  kPreCommit = 0,
  kPostCommit = 1,
  kPostExecution = 2,
};

enum class RequestOrigin : uint8_t {
  kEngineInvoke = 0,
  kShellNativeEnqueue = 1,
};

enum class RequestSource : uint8_t {
  kInitialCliReceived = 0,
  kNativeFifoReceived = 1,
};

// The engine of engine metadata. Its own type on purpose: the engine router numbers its engine
// kinds in another order, and in documents only the name counts.
enum class TimingEngineKind : uint8_t {
  kSevenZip = 0,
  kNative = 1,
  kUnar = 2,
};

enum class CommitResult : uint8_t {
  kSucceeded = 0,
  kFailed = 1,
  kCancelled = 2,
  kInterrupted = 3,
};

// The document names of every enumeration, and the way back (exact spelling only).
// The texts of each enumeration, in declared order (the document enumeration tables).
std::span<const std::string_view> enum_texts(Stage);
std::span<const std::string_view> enum_texts(FrontendStage);
std::span<const std::string_view> enum_texts(ExecutionPurpose);
std::span<const std::string_view> enum_texts(ValidationScope);
std::span<const std::string_view> enum_texts(RequestOrigin);
std::span<const std::string_view> enum_texts(RequestSource);
std::span<const std::string_view> enum_texts(TimingEngineKind);
std::span<const std::string_view> enum_texts(CommitResult);

std::string_view stage_name(Stage stage);
std::string_view frontend_stage_name(FrontendStage stage);
std::string_view timing_stage_name(const TimingStage& stage);
std::string_view execution_purpose_name(ExecutionPurpose purpose);
std::string_view validation_scope_name(ValidationScope scope);
std::string_view request_origin_name(RequestOrigin origin);
std::string_view request_source_name(RequestSource source);
std::string_view timing_engine_kind_name(TimingEngineKind kind);
std::string_view commit_result_name(CommitResult result);

std::optional<Stage> stage_from_name(std::string_view name);
std::optional<FrontendStage> frontend_stage_from_name(std::string_view name);
// A `Stage` name first, then a `FrontendStage` name.
std::optional<TimingStage> timing_stage_from_name(std::string_view name);
std::optional<ExecutionPurpose> execution_purpose_from_name(std::string_view name);
std::optional<ValidationScope> validation_scope_from_name(std::string_view name);
std::optional<RequestOrigin> request_origin_from_name(std::string_view name);
std::optional<RequestSource> request_source_from_name(std::string_view name);
std::optional<TimingEngineKind> timing_engine_kind_from_name(std::string_view name);
std::optional<CommitResult> commit_result_from_name(std::string_view name);

// ----- Records -----

// The timed calls of one commit phase; both counters saturate.
struct CommitCallMeasurement {
  uint64_t calls = 0;
  uint64_t elapsed_us = 0;

  friend bool operator==(const CommitCallMeasurement&, const CommitCallMeasurement&) = default;
};

// The measurements of one staging commit. Every member is always written.
struct CommitSummary {
  bool destination_pre_existed = false;
  CommitResult result = CommitResult::kSucceeded;
  bool measurement_complete = false;
  uint64_t total_us = 0;
  uint64_t unattributed_us = 0;
  CommitCallMeasurement scan;
  CommitCallMeasurement preflight;
  CommitCallMeasurement source_revalidate;
  CommitCallMeasurement target_ancestor;
  CommitCallMeasurement file_move;
  CommitCallMeasurement handle_release;
  CommitCallMeasurement backup_cleanup;
  CommitCallMeasurement staging_cleanup;
  CommitCallMeasurement zone_mark;

  friend bool operator==(const CommitSummary&, const CommitSummary&) = default;
};

// Metadata "engine": absent `format` and `version` are written as null.
struct EngineMetadata {
  TimingEngineKind kind = TimingEngineKind::kSevenZip;
  std::optional<std::string> format;
  std::optional<std::string> version;

  friend bool operator==(const EngineMetadata&, const EngineMetadata&) = default;
};

// Metadata "statistics": absent counters are written as null.
struct StatisticsMetadata {
  std::optional<uint64_t> input_count;
  std::optional<uint64_t> input_bytes;
  std::optional<uint64_t> output_bytes;

  friend bool operator==(const StatisticsMetadata&, const StatisticsMetadata&) = default;
};

// Metadata "commit_summary".
struct CommitSummaryMetadata {
  CommitSummary summary;

  friend bool operator==(const CommitSummaryMetadata&, const CommitSummaryMetadata&) = default;
};

using EventMetadata = std::variant<EngineMetadata, StatisticsMetadata, CommitSummaryMetadata>;

// The tag written as the metadata's first member "type".
std::string_view event_metadata_type(const EventMetadata& metadata);

struct TimingEvent {
  std::string operation_id;
  std::string execution_id;
  std::optional<std::string> parent_execution_id;
  ExecutionPurpose purpose = ExecutionPurpose::kOperation;
  TimingStage stage = Stage::kRequestReceived;
  double backend_ms = 0.0;
  std::optional<ValidationScope> validation_scope;
  std::optional<double> uncertainty_ms;
  std::optional<EventMetadata> metadata;

  friend bool operator==(const TimingEvent&, const TimingEvent&) = default;
};

// One operation's timing record. `budget` lives only in memory: it is the byte count charged to
// the run by the event budget and is never written.
struct TimingRun {
  std::string operation_id;
  std::string clock_domain;
  RequestOrigin request_origin = RequestOrigin::kEngineInvoke;
  std::optional<std::string> request_id;
  std::optional<RequestSource> request_source;
  uint64_t updated_at_unix_ms = 0;
  std::vector<TimingEvent> events;
  uint64_t dropped = 0;
  uint64_t budget = 0;

  friend bool operator==(const TimingRun&, const TimingRun&) = default;
};

inline constexpr std::string_view kStoredRunSchemaVersion = "operation-timing-store-v0.1";

// The content of one snapshot slot file.
struct StoredRun {
  std::string schema_version{kStoredRunSchemaVersion};
  uint64_t saved_at_unix_ms = 0;
  TimingRun run;

  friend bool operator==(const StoredRun&, const StoredRun&) = default;
};

// ----- JSON -----

// The trees in declared order (objects built with json::Object::append).
json::Value commit_call_measurement_to_value(const CommitCallMeasurement& measurement);
json::Value commit_summary_to_value(const CommitSummary& summary);
json::Value event_metadata_to_value(const EventMetadata& metadata);
json::Value timing_event_to_value(const TimingEvent& event);
json::Value timing_run_to_value(const TimingRun& run);
json::Value stored_run_to_value(const StoredRun& stored);

enum class JsonForm : uint8_t { kCompact, kPretty };

// The texts. Writing into memory cannot fail: a non-finite number is written as null and text
// that is not UTF-8 is repaired by the JSON writer, so every record has a text.
std::string serialize_timing_run(const TimingRun& run);  // compact
std::string serialize_stored_run(const StoredRun& stored);  // compact
std::string serialize_timing_event(const TimingEvent& event, JsonForm form);
std::string serialize_event_metadata(const EventMetadata& metadata, JsonForm form);

// The pretty text of an event, on which the run budget is measured.
std::string event_budget_json(const TimingEvent& event);

}  // namespace orvanta::observe
