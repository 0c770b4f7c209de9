// Reading a saved timing run back, strictly, and the validation every saved run passes, after
// reading and before writing alike.
//
// The reader takes one JSON document (no byte-order mark, nothing but whitespace after it, nesting
// at most 127 levels) and reads it as a StoredRun. Every record refuses members it does not know,
// a member given twice and a missing required member; members may come in any order. A record may
// also be given as an array of its member values in declared order. An enumeration value is its
// name, or an object whose only member is the name with null as its value (inside event metadata an
// empty object stands for that null too). Optional members may be absent or null, except
// `updated_at_unix_ms` and `zone_mark`, which may only be absent.
//
// Whatever goes wrong, callers outside the reader see only "invalid timing snapshot"; the reader's
// own messages are for tests. Nothing here keeps state; any thread may call it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "observe/timing_documents.h"
#include "platform/os_error.h"

namespace orvanta::observe {

inline constexpr std::string_view kInvalidTimingSnapshotText = "invalid timing snapshot";
inline constexpr std::string_view kInvalidVersionText = "invalid version";
inline constexpr std::string_view kNoTimingStageText =
    "data did not match any variant of untagged enum TimingStage";

// The one error the timing store raises of its own (invalid data).
platform::OsError invalid_timing_snapshot();
bool is_invalid_timing_snapshot(const platform::OsError& error);

// Why a document could not be read. The message never leaves the store.
struct TimingReadError {
  std::string message;
};

// The bytes of one slot file as a StoredRun, not yet validated. The run's `budget` is 0 and an
// absent `updated_at_unix_ms` is 0.
std::expected<StoredRun, TimingReadError> deserialize_stored_run(std::string_view bytes);

// Checks, in this order: the schema version; the run's operation id, clock domain and request id;
// each event's operation id (the run's), execution id, parent id, backend_ms (finite, not below
// zero) and uncertainty_ms (finite, 0 to 25); then the byte budget (1024, plus each event's pretty
// JSON length and 128) against 1,048,576. Returns the run with `budget` recomputed and an
// `updated_at_unix_ms` of 0 replaced by `saved_at_unix_ms`, or "invalid timing snapshot".
std::expected<StoredRun, platform::OsError> validate_stored_run(StoredRun stored);

// deserialize_stored_run, then validate_stored_run; every failure is "invalid timing snapshot".
std::expected<StoredRun, platform::OsError> read_stored_run(std::string_view bytes);

}  // namespace orvanta::observe
