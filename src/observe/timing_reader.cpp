/*
 * Reads a snapshot slot file back into a StoredRun and checks it. The JSON text is parsed, each
 * record is mapped onto its members by a RecordShape, either by key from an object or by position
 * from an array, and typed readers convert the members, reporting the first failure as a
 * TimingReadError message. validate_stored_run then checks the ids, the times and the rebuilt
 * budget and fills in the in-memory fields. read_stored_run joins the two steps and reduces every
 * failure to one invalid-snapshot error.
 */
#include "observe/timing_reader.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "observe/observer_state.h"
#include "observe/timing_events.h"

namespace orvanta::observe {
namespace {

template <class T>
using Result = std::expected<T, TimingReadError>;

// Every reader failure is a message in a TimingReadError; the helpers below only choose its text.
std::unexpected<TimingReadError> refuse(std::string message) {
  return std::unexpected(TimingReadError{std::move(message)});
}

// One member as the document gives it: nullptr when absent, else its value (which may be null).
using Member = const json::Value*;

// Optional readers treat an absent member and an explicit null alike as no value.
bool absent_or_null(Member member) { return member == nullptr || member->is_null(); }

// The member names of a record in declared order, and how many values its array form needs.
struct RecordShape {
  // Used only in error messages.
  std::string_view record;
  // Declared order: the object form is matched by these names and the array form by these
  // positions.
  std::span<const std::string_view> names;
  // Values beyond this count are optional trailing members that an array may leave off.
  size_t min_array_size;
};

// The members of a record given as an object. `skip` names a member that was already taken (the
// metadata tag); every other key must be one of the record's members and may appear only once.
Result<std::vector<Member>> members_from_object(const json::Object& object,
                                                const RecordShape& shape,
                                                std::string_view skip = {}) {
  // Indexed like shape.names, with nullptr for each member the object leaves out; for example
  // {"elapsed_us": 5, "calls": 2} gives slot 0 the 2 and slot 1 the 5. A repeated key, if the
  // object holds one, is refused.
  std::vector<Member> members(shape.names.size(), nullptr);
  for (const auto& [key, value] : object.members()) {
    // An empty skip turns skipping off, so no key is passed over.
    if (!skip.empty() && key == skip) continue;
    size_t index = 0;
    while (index < shape.names.size() && shape.names[index] != key) ++index;
    if (index == shape.names.size()) {
      return refuse("unknown field `" + key + "` in " + std::string(shape.record));
    }
    if (members[index] != nullptr) {
      return refuse("duplicate field `" + key + "` in " + std::string(shape.record));
    }
    members[index] = &value;
  }
  return members;
}

// The members of a record given as an array of values in declared order, from `first` on.
Result<std::vector<Member>> members_from_array(const json::Array& array, size_t first,
                                               const RecordShape& shape) {
  // The caller keeps first at most the array size; read_metadata refuses an empty array before
  // asking from position 1. For a CommitSummary, 13 values are accepted and zone_mark is then left
  // absent.
  const size_t count = array.size() - first;
  if (count < shape.min_array_size || count > shape.names.size()) {
    return refuse("invalid length " + std::to_string(count) + " for " + std::string(shape.record));
  }
  std::vector<Member> members(shape.names.size(), nullptr);
  for (size_t i = 0; i < count; ++i) members[i] = &array[first + i];
  return members;
}

// A record given as anything else, null included, is refused.
Result<std::vector<Member>> members_of(const json::Value& value, const RecordShape& shape) {
  if (value.is_object()) return members_from_object(value.as_object(), shape);
  if (value.is_array()) return members_from_array(value.as_array(), 0, shape);
  return refuse("invalid type: expected " + std::string(shape.record));
}

// ----- Values -----

std::unexpected<TimingReadError> missing(std::string_view name) {
  return refuse("missing field `" + std::string(name) + "`");
}

std::unexpected<TimingReadError> wrong_type(std::string_view name, std::string_view expected) {
  return refuse("invalid type for `" + std::string(name) + "`: expected " + std::string(expected));
}

// Null is not a string, so a required text refuses it.
Result<std::string> text(Member member, std::string_view name) {
  if (member == nullptr) return missing(name);
  if (!member->is_string()) return wrong_type(name, "a string");
  return member->as_string();
}

Result<std::optional<std::string>> optional_text(Member member, std::string_view name) {
  if (absent_or_null(member)) return std::nullopt;
  return text(member, name);
}

// Null is refused: the unsigned members are numbers, never optional values.
Result<uint64_t> unsigned_number(Member member, std::string_view name) {
  if (member == nullptr) return missing(name);
  uint64_t value = 0;
  // Whatever get_u64 cannot return as a 64-bit unsigned value is reported as the wrong type.
  if (!member->get_u64(value)) return wrong_type(name, "an unsigned integer");
  return value;
}

Result<std::optional<uint64_t>> optional_unsigned(Member member, std::string_view name) {
  if (absent_or_null(member)) return std::nullopt;
  return unsigned_number(member, name);
}

// Any JSON number; the JSON reader has already refused those a double cannot hold.
Result<double> floating(Member member, std::string_view name) {
  if (member == nullptr) return missing(name);
  switch (member->type()) {
    // Integer-typed numbers are widened to double, so an unsigned value above 2^53 may round.
    case json::Value::Type::kDouble: return member->as_double();
    case json::Value::Type::kUint: return static_cast<double>(member->as_uint());
    case json::Value::Type::kInt: return static_cast<double>(member->as_int());
    default: return wrong_type(name, "a number");
  }
}

Result<std::optional<double>> optional_floating(Member member, std::string_view name) {
  if (absent_or_null(member)) return std::nullopt;
  return floating(member, name);
}

Result<bool> flag(Member member, std::string_view name) {
  if (member == nullptr) return missing(name);
  if (!member->is_bool()) return wrong_type(name, "a boolean");
  return member->as_bool();
}

// Where an enumeration value stands decides whether {"name": {}} means {"name": null}.
enum class EnumPlace { kPlain, kMetadata };

// The name of an enumeration value: "name", or {"name": null} (or {"name": {}} in metadata).
Result<std::string_view> enumeration_name(const json::Value& value, std::string_view name,
                                          EnumPlace place) {
  // Accepts "x", {"x": null}, and in metadata {"x": {}}; a one-key object with any other value, or
  // an object with more keys, is refused as the wrong type.
  if (value.is_string()) return std::string_view(value.as_string());
  if (value.is_object() && value.as_object().size() == 1) {
    const auto& [key, inner] = value.as_object().members().front();
    const bool empty_object = inner.is_object() && inner.as_object().empty();
    if (inner.is_null() || (place == EnumPlace::kMetadata && empty_object)) {
      return std::string_view(key);
    }
  }
  return wrong_type(name, "an enumeration value");
}

// A well-shaped name that from_name does not know is reported as an unknown variant rather than a
// wrong type.
template <class E>
Result<E> enumeration(Member member, std::string_view name,
                      std::optional<E> (*from_name)(std::string_view),
                      EnumPlace place = EnumPlace::kPlain) {
  if (member == nullptr) return missing(name);
  auto variant = enumeration_name(*member, name, place);
  if (!variant) return std::unexpected(variant.error());
  if (auto value = from_name(*variant)) return *value;
  return refuse("unknown variant `" + std::string(*variant) + "` for `" + std::string(name) + "`");
}

template <class E>
Result<std::optional<E>> optional_enumeration(Member member, std::string_view name,
                                              std::optional<E> (*from_name)(std::string_view)) {
  // Optional enumerations are always read in the plain place, so the empty-object form is not
  // accepted for them.
  if (absent_or_null(member)) return std::nullopt;
  return enumeration(member, name, from_name);
}

// A stage is tried as a Stage, then as a FrontendStage; every failure has one message.
Result<TimingStage> timing_stage(Member member) {
  // A wrong shape and an unknown name give the same message, since the name is tried against both
  // stage tables.
  if (member == nullptr) return missing("stage");
  auto variant = enumeration_name(*member, "stage", EnumPlace::kPlain);
  if (variant) {
    if (auto stage = timing_stage_from_name(*variant)) return *stage;
  }
  return refuse(std::string(kNoTimingStageText));
}

// Unwraps a Result into `target`, returning its error from the enclosing function.
#define ORVANTA_TAKE(target, expression)                     \
  do {                                                       \
    auto taken_ = (expression);                              \
    if (!taken_) return std::unexpected(taken_.error());     \
    target = *std::move(taken_);                             \
  } while (false)

// ----- Records -----

constexpr std::array<std::string_view, 2> kMeasurementNames = {"calls", "elapsed_us"};
// Both measurement members are required in the array form too.
constexpr RecordShape kMeasurementShape{"CommitCallMeasurement", kMeasurementNames, 2};

// read_commit_summary reads these by index: 0 to 4 the scalars, 5 to 12 the always-present
// measurements, 13 the optional zone_mark.
constexpr std::array<std::string_view, 14> kSummaryNames = {
    "destination_pre_existed", "result",          "measurement_complete", "total_us",
    "unattributed_us",         "scan",            "preflight",            "source_revalidate",
    "target_ancestor",         "file_move",       "handle_release",       "backup_cleanup",
    "staging_cleanup",         "zone_mark"};
// The array form may end before `zone_mark`.
constexpr RecordShape kSummaryShape{"CommitSummary", kSummaryNames, 13};

constexpr std::array<std::string_view, 3> kEngineNames = {"kind", "format", "version"};
// The array form must give all three values, though format and version may be null there.
constexpr RecordShape kEngineShape{"Engine", kEngineNames, 3};
constexpr std::array<std::string_view, 3> kStatisticsNames = {"input_count", "input_bytes",
                                                              "output_bytes"};
constexpr RecordShape kStatisticsShape{"Statistics", kStatisticsNames, 3};
constexpr std::array<std::string_view, 1> kCommitSummaryMetadataNames = {"summary"};
constexpr RecordShape kCommitSummaryMetadataShape{"CommitSummary metadata",
                                                  kCommitSummaryMetadataNames, 1};

constexpr std::array<std::string_view, 9> kEventNames = {
    "operation_id", "execution_id",     "parent_execution_id", "purpose", "stage",
    "backend_ms",   "validation_scope", "uncertainty_ms",      "metadata"};
// All nine event members must appear in the array form, optional ones given as null.
constexpr RecordShape kEventShape{"TimingEvent", kEventNames, 9};

constexpr std::array<std::string_view, 8> kRunNames = {
    "operation_id",       "clock_domain", "request_origin", "request_id",
    "request_source",     "updated_at_unix_ms", "events",   "dropped"};
// In the object form optional members may be left out; in the array form every one of the eight is
// given.
constexpr RecordShape kRunShape{"TimingRun", kRunNames, 8};

constexpr std::array<std::string_view, 3> kStoredRunNames = {"schema_version", "saved_at_unix_ms",
                                                             "run"};
constexpr RecordShape kStoredRunShape{"StoredRun", kStoredRunNames, 3};

// The key that names the metadata variant; it is read before the other members and skipped when
// they are matched.
constexpr std::string_view kMetadataTag = "type";

// A null measurement reaches members_of and is refused there as the wrong type.
Result<CommitCallMeasurement> read_measurement(Member member, std::string_view name) {
  if (member == nullptr) return missing(name);
  std::vector<Member> m;
  ORVANTA_TAKE(m, members_of(*member, kMeasurementShape));
  CommitCallMeasurement measurement;
  ORVANTA_TAKE(measurement.calls, unsigned_number(m[0], kMeasurementNames[0]));
  ORVANTA_TAKE(measurement.elapsed_us, unsigned_number(m[1], kMeasurementNames[1]));
  return measurement;
}

Result<CommitSummary> read_commit_summary(Member member) {
  if (member == nullptr) return missing("summary");
  std::vector<Member> m;
  ORVANTA_TAKE(m, members_of(*member, kSummaryShape));
  CommitSummary summary;
  ORVANTA_TAKE(summary.destination_pre_existed, flag(m[0], kSummaryNames[0]));
  // The result is read in the metadata place, so the empty-object form of its name is accepted
  // here.
  ORVANTA_TAKE(summary.result, enumeration(m[1], kSummaryNames[1], &commit_result_from_name,
                                           EnumPlace::kMetadata));
  ORVANTA_TAKE(summary.measurement_complete, flag(m[2], kSummaryNames[2]));
  ORVANTA_TAKE(summary.total_us, unsigned_number(m[3], kSummaryNames[3]));
  ORVANTA_TAKE(summary.unattributed_us, unsigned_number(m[4], kSummaryNames[4]));
  // Same order as kSummaryNames from index 5, so entry i reads member 5 + i.
  CommitCallMeasurement* measurements[] = {
      &summary.scan,          &summary.preflight,      &summary.source_revalidate,
      &summary.target_ancestor, &summary.file_move,    &summary.handle_release,
      &summary.backup_cleanup, &summary.staging_cleanup};
  for (size_t i = 0; i < std::size(measurements); ++i) {
    ORVANTA_TAKE(*measurements[i], read_measurement(m[5 + i], kSummaryNames[5 + i]));
  }
  // Absent means a zero measurement; null is not a measurement.
  if (m[13] != nullptr) ORVANTA_TAKE(summary.zone_mark, read_measurement(m[13], kSummaryNames[13]));
  return summary;
}

// One to 32 characters, digits and dots only: "23.01" passes, "v23" and "" fail; where dots stand
// is not checked, so ".." passes.
bool is_version_text(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  for (char c : version) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

Result<EventMetadata> read_engine(const std::vector<Member>& m) {
  EngineMetadata engine;
  ORVANTA_TAKE(engine.kind, enumeration(m[0], kEngineNames[0], &timing_engine_kind_from_name,
                                        EnumPlace::kMetadata));
  std::optional<std::string> format;
  ORVANTA_TAKE(format, optional_text(m[1], kEngineNames[1]));
  if (format) {
    // The checked label, not the raw text, is stored; any refusal gives one fixed message.
    auto label = check_format_label(*format);
    if (!label) return refuse(std::string(kUnknownFormatText));
    engine.format = *std::move(label);
  }
  ORVANTA_TAKE(engine.version, optional_text(m[2], kEngineNames[2]));
  if (engine.version && !is_version_text(*engine.version)) {
    return refuse(std::string(kInvalidVersionText));
  }
  return EventMetadata(std::move(engine));
}

Result<EventMetadata> read_statistics(const std::vector<Member>& m) {
  StatisticsMetadata statistics;
  // Null and absent counters both read as no value, matching how absent counters are written.
  ORVANTA_TAKE(statistics.input_count, optional_unsigned(m[0], kStatisticsNames[0]));
  ORVANTA_TAKE(statistics.input_bytes, optional_unsigned(m[1], kStatisticsNames[1]));
  ORVANTA_TAKE(statistics.output_bytes, optional_unsigned(m[2], kStatisticsNames[2]));
  return EventMetadata(statistics);
}

Result<EventMetadata> read_commit_summary_metadata(const std::vector<Member>& m) {
  CommitSummaryMetadata metadata;
  ORVANTA_TAKE(metadata.summary, read_commit_summary(m[0]));
  return EventMetadata(metadata);
}

// One metadata variant: its tag, the shape of its remaining members, and the reader that builds it
// from them.
struct MetadataVariant {
  std::string_view tag;
  const RecordShape* shape;
  Result<EventMetadata> (*read)(const std::vector<Member>&);
};

constexpr MetadataVariant kMetadataVariants[] = {
    {"engine", &kEngineShape, &read_engine},
    {"statistics", &kStatisticsShape, &read_statistics},
    {"commit_summary", &kCommitSummaryMetadataShape, &read_commit_summary_metadata},
};

// The tag must be a string naming one of the three table entries; matching is exact.
Result<const MetadataVariant*> metadata_variant(const json::Value& tag) {
  if (!tag.is_string()) return wrong_type(kMetadataTag, "a string");
  for (const MetadataVariant& variant : kMetadataVariants) {
    if (variant.tag == tag.as_string()) return &variant;
  }
  return refuse("unknown variant `" + tag.as_string() + "` for `type`");
}

// An object with the tag "type" anywhere among its members, or an array [tag, values...].
Result<EventMetadata> read_metadata(const json::Value& value) {
  if (value.is_object()) {
    const json::Object& object = value.as_object();
    const json::Value* tag = nullptr;
    // The tag is found first, wherever it stands, because it decides the shape of the other
    // members; a second "type" key is refused here since members_from_object is told to skip it.
    for (const auto& [key, member] : object.members()) {
      if (key != kMetadataTag) continue;
      if (tag != nullptr) return refuse("duplicate field `type`");
      tag = &member;
    }
    if (tag == nullptr) return missing(kMetadataTag);
    const MetadataVariant* variant = nullptr;
    ORVANTA_TAKE(variant, metadata_variant(*tag));
    std::vector<Member> m;
    ORVANTA_TAKE(m, members_from_object(object, *variant->shape, kMetadataTag));
    return variant->read(m);
  }
  if (value.is_array()) {
    // Array form: the first element is the tag and the rest are the variant's values by position,
    // as in ["statistics", 1, null, 3].
    const json::Array& array = value.as_array();
    // An empty array has no tag; it is refused before front() is read.
    if (array.empty()) return refuse("invalid length 0 for metadata");
    const MetadataVariant* variant = nullptr;
    ORVANTA_TAKE(variant, metadata_variant(array.front()));
    std::vector<Member> m;
    ORVANTA_TAKE(m, members_from_array(array, 1, *variant->shape));
    return variant->read(m);
  }
  // A null metadata never gets here, since read_event treats it as none.
  return wrong_type("metadata", "an object");
}

Result<TimingEvent> read_event(const json::Value& value) {
  std::vector<Member> m;
  // Members are read in declared order, so the first failing one is the one reported.
  ORVANTA_TAKE(m, members_of(value, kEventShape));
  TimingEvent event;
  ORVANTA_TAKE(event.operation_id, text(m[0], kEventNames[0]));
  ORVANTA_TAKE(event.execution_id, text(m[1], kEventNames[1]));
  ORVANTA_TAKE(event.parent_execution_id, optional_text(m[2], kEventNames[2]));
  ORVANTA_TAKE(event.purpose, enumeration(m[3], kEventNames[3], &execution_purpose_from_name));
  ORVANTA_TAKE(event.stage, timing_stage(m[4]));
  ORVANTA_TAKE(event.backend_ms, floating(m[5], kEventNames[5]));
  ORVANTA_TAKE(event.validation_scope,
               optional_enumeration(m[6], kEventNames[6], &validation_scope_from_name));
  ORVANTA_TAKE(event.uncertainty_ms, optional_floating(m[7], kEventNames[7]));
  // Absent and null metadata both leave the event without metadata.
  if (!absent_or_null(m[8])) ORVANTA_TAKE(event.metadata, read_metadata(*m[8]));
  return event;
}

Result<TimingRun> read_run(Member member) {
  if (member == nullptr) return missing("run");
  std::vector<Member> m;
  ORVANTA_TAKE(m, members_of(*member, kRunShape));
  TimingRun run;
  ORVANTA_TAKE(run.operation_id, text(m[0], kRunNames[0]));
  ORVANTA_TAKE(run.clock_domain, text(m[1], kRunNames[1]));
  ORVANTA_TAKE(run.request_origin,
               enumeration(m[2], kRunNames[2], &request_origin_from_name));
  ORVANTA_TAKE(run.request_id, optional_text(m[3], kRunNames[3]));
  ORVANTA_TAKE(run.request_source,
               optional_enumeration(m[4], kRunNames[4], &request_source_from_name));
  // Absent reads as 0 (validation fills it in); null is refused.
  if (m[5] != nullptr) ORVANTA_TAKE(run.updated_at_unix_ms, unsigned_number(m[5], kRunNames[5]));
  // Events are required; one event that fails to read refuses the whole run.
  if (m[6] == nullptr) return missing(kRunNames[6]);
  if (!m[6]->is_array()) return wrong_type(kRunNames[6], "an array");
  run.events.reserve(m[6]->as_array().size());
  for (const json::Value& event : m[6]->as_array()) {
    TimingEvent read;
    ORVANTA_TAKE(read, read_event(event));
    run.events.push_back(std::move(read));
  }
  // dropped is required, unlike updated_at_unix_ms.
  ORVANTA_TAKE(run.dropped, unsigned_number(m[7], kRunNames[7]));
  return run;
}

#undef ORVANTA_TAKE

// ----- Validation -----

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "{prefix}-" followed by 1 to 32 hexadecimal digits of either case.
bool is_id_with_prefix(std::string_view id, std::string_view prefix) {
  // The length test guarantees at least one digit after the dash; with prefix "request",
  // "request-0aF" passes while "request-" and "request0a" fail.
  if (id.size() <= prefix.size() + 1 || !id.starts_with(prefix) || id[prefix.size()] != '-') {
    return false;
  }
  const std::string_view digits = id.substr(prefix.size() + 1);
  if (digits.size() > 32) return false;
  for (char c : digits) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// Both the operation and the execution prefix are accepted for execution ids.
bool is_execution_id(std::string_view id) {
  return is_id_with_prefix(id, kOperationIdPrefix) || is_id_with_prefix(id, kExecutionIdPrefix);
}

constexpr std::string_view kRequestIdPrefix = "request";
constexpr std::string_view kClockDomainPrefix = "clock";
// Upper bound on uncertainty_ms, inclusive: 25.0 passes, 25.1 fails.
constexpr double kMaxUncertaintyMs = 25.0;

// An event belongs to its run only by matching operation_id; a parent may be an execution id or a
// request id.
bool event_is_valid(const TimingEvent& event, const TimingRun& run) {
  if (event.operation_id != run.operation_id) return false;
  if (!is_execution_id(event.execution_id)) return false;
  if (event.parent_execution_id && !is_execution_id(*event.parent_execution_id) &&
      !is_id_with_prefix(*event.parent_execution_id, kRequestIdPrefix)) {
    return false;
  }
  // A comparison with NaN is false, so `!(x >= 0)` refuses NaN too; -0.0 passes.
  if (!std::isfinite(event.backend_ms) || !(event.backend_ms >= 0.0)) return false;
  if (event.uncertainty_ms) {
    const double u = *event.uncertainty_ms;
    if (!std::isfinite(u) || !(u >= 0.0) || u > kMaxUncertaintyMs) return false;
  }
  return true;
}

}  // namespace

// Every validation failure and, through read_stored_run, every parse failure becomes this one
// error value.
platform::OsError invalid_timing_snapshot() {
  return platform::OsError::of_kind(platform::ErrorKind::kOther,
                                    std::string(kInvalidTimingSnapshotText));
}

// Recognised by comparing with a freshly built value of the same kind and text.
bool is_invalid_timing_snapshot(const platform::OsError& error) {
  return error == invalid_timing_snapshot();
}

std::expected<StoredRun, TimingReadError> deserialize_stored_run(std::string_view bytes) {
  // Integer members are checked one by one; where any number is asked, a whole number beyond
  // 64 bits is the double it names.
  auto document = json::parse(bytes, json::LargeIntegers::kAsDouble);
  // The parser's reason is passed on as the message.
  if (!document) return refuse(document.error().reason);
  // The top level is itself a StoredRun record, as an object or a three-value array.
  auto m = members_of(*document, kStoredRunShape);
  if (!m) return std::unexpected(m.error());
  StoredRun stored;
  auto schema = text((*m)[0], kStoredRunNames[0]);
  if (!schema) return std::unexpected(schema.error());
  stored.schema_version = *std::move(schema);
  auto saved_at = unsigned_number((*m)[1], kStoredRunNames[1]);
  if (!saved_at) return std::unexpected(saved_at.error());
  stored.saved_at_unix_ms = *saved_at;
  auto run = read_run((*m)[2]);
  if (!run) return std::unexpected(run.error());
  stored.run = *std::move(run);
  return stored;
}

std::expected<StoredRun, platform::OsError> validate_stored_run(StoredRun stored) {
  const auto invalid = [] { return std::unexpected(invalid_timing_snapshot()); };
  TimingRun& run = stored.run;
  // The schema must match exactly; a run saved under any other version string is refused.
  if (stored.schema_version != kStoredRunSchemaVersion) return invalid();
  if (!is_id_with_prefix(run.operation_id, kOperationIdPrefix)) return invalid();
  if (!is_id_with_prefix(run.clock_domain, kClockDomainPrefix)) return invalid();
  if (run.request_id && !is_id_with_prefix(*run.request_id, kRequestIdPrefix)) return invalid();
  for (const TimingEvent& event : run.events) {
    if (!event_is_valid(event, run)) return invalid();
  }
  // Checked after each event, so a huge run stops early; the sum cannot overflow before that.
  uint64_t budget = kInitialRunBudget;
  for (const TimingEvent& event : run.events) {
    budget += event_cost(event);
    if (budget > kRunBudgetLimit) return invalid();
  }
  // The rebuilt charge becomes the in-memory budget; two events with pretty texts of 372 and 400
  // bytes give 1024 + 500 + 528 = 2052.
  run.budget = budget;
  // A run read without updated_at_unix_ms, or with 0, takes the save time.
  if (run.updated_at_unix_ms == 0) run.updated_at_unix_ms = stored.saved_at_unix_ms;
  return stored;
}

std::expected<StoredRun, platform::OsError> read_stored_run(std::string_view bytes) {
  auto stored = deserialize_stored_run(bytes);
  // The reader's message is dropped here; callers see only the invalid-snapshot error.
  if (!stored) return std::unexpected(invalid_timing_snapshot());
  return validate_stored_run(*std::move(stored));
}

}  // namespace orvanta::observe
