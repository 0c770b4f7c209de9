// The operation observer's shared records: the process-wide observer state (the timing switch and
// the held runs), the observer ids, the per-operation state with its progress record, the
// execution context a thread's stack holds, and the progress snapshots an embedding caller may
// receive.
//
// Locking: the observer mutex guards ObserverState; each operation's own mutex guards its progress
// record. Where both are held, the operation's mutex is taken first. Both are breakable: when a
// thread unwinds out of a critical section the mutex is marked broken and every later observer
// call that needs it does nothing. Diagnostics never fail their callers, so nothing here reports
// an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_failure.h"
#include "observe/timing_documents.h"
#include "platform/breakable_mutex.h"

namespace orvanta::observe {

// At most this many runs are held; beginning another operation drops the oldest.
inline constexpr size_t kMaxHeldRuns = 4;

inline constexpr std::string_view kOperationIdPrefix = "operation";
inline constexpr std::string_view kExecutionIdPrefix = "execution";
inline constexpr std::string_view kSnapshotIdPrefix = "snapshot";

// ----- The process-wide observer state -----

struct ObserverState {
  bool persist = false;         // timing switched on; set once, never cleared
  std::deque<TimingRun> runs;   // oldest first, at most kMaxHeldRuns
};

// Holds the process-wide observer mutex for its lifetime. `state()` may be used only when
// `broken()` is false. Code run under the lock must not throw on purpose: an exception that
// unwinds through the lock breaks the observer for the rest of the process.
class ObserverLock {
 public:
  ObserverLock();
  ObserverLock(const ObserverLock&) = delete;
  ObserverLock& operator=(const ObserverLock&) = delete;

  bool broken() const { return guard_.broken(); }
  ObserverState& state();

 private:
  platform::BreakableMutex::Guard guard_;
};

// Switches timing on (for the rest of the process) and returns `timing_enabled()` afterwards.
bool set_timing_persistence();
// True when timing is on and the observer mutex is not broken.
bool timing_enabled();
// A lock-free answer that is false until timing is switched on. Only for skipping work early:
// callers that act on `true` still check `persist` under the mutex.
bool timing_switched_on_hint();

// Copies of the held runs, oldest first: all of them, or those of one operation. Empty when
// timing is off or the observer mutex is broken.
std::vector<TimingRun> copy_held_runs(std::optional<std::string_view> operation_id = std::nullopt);

// ----- Ids and clocks -----

// "{prefix}-{16 lower-case hex digits}" from one process-wide counter that starts at 1; all
// prefixes share it. Lock-free.
std::string next_observer_id(std::string_view prefix);

// The process clock (orvan/app_data.h): milliseconds since its origin, fixed at first use, and the
// text naming that origin, copied into every run.
double now_ms();
const std::string& clock_domain();

// ----- Operations -----

struct OperationStart {
  std::optional<std::string> request_id;
  double request_received_ms = 0.0;
  double invoke_received_ms = 0.0;
  std::optional<RequestSource> request_source;
};

// No request id, both times `now_ms()`, no source.
OperationStart operation_start_now();

enum class ProgressPhase : uint8_t {
  kPreparing = 0,
  kRunning = 1,
  kValidating = 2,
  kCommitting = 3,
  kFinishing = 4,
  kSucceeded = 5,
  kFailed = 6,
  kCancelled = 7,
};

// The effect levels an operation may note; the level only rises.
inline constexpr uint8_t kMaxOperationEffect = 2;

struct ProgressRecord {
  std::optional<uint32_t> counter_a;
  std::optional<uint32_t> counter_b;
  uint64_t sequence = 0;  // snapshots taken, saturating
  bool terminal = false;  // set by a terminal stage; later stage events are dropped
  std::optional<uint8_t> effect;
  ProgressPhase phase = ProgressPhase::kPreparing;
};

struct ProgressSnapshot {
  std::string operation_id;
  std::optional<uint32_t> counter_a;
  std::optional<uint32_t> counter_b;
  uint64_t sequence = 0;
  double at_ms = 0.0;
  uint32_t kind = 0;
  ProgressPhase phase = ProgressPhase::kPreparing;
};

// The receiver of an operation's progress, for programs that embed the observer. The observer
// calls only `progress`, never two calls nested on one thread, and never under a lock.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void attached(std::string_view /*operation_id*/) {}
  virtual void detached(std::string_view /*operation_id*/) {}
  virtual void progress(const ProgressSnapshot& snapshot) = 0;
};

// Shared between the operation's guard, every execution context of the operation and every event
// being recorded.
struct OperationState {
  OperationState(std::string id, std::shared_ptr<ProgressSink> sink, uint32_t operation_kind)
      : operation_id(std::move(id)), hook(std::move(sink)), kind(operation_kind) {}
  OperationState(const OperationState&) = delete;
  OperationState& operator=(const OperationState&) = delete;

  const std::string operation_id;
  const std::shared_ptr<ProgressSink> hook;
  const uint32_t kind;

  platform::BreakableMutex mutex;
  ProgressRecord progress;  // guarded by `mutex`
};

// A new operation with a fresh "operation-" id and a fresh progress record.
std::shared_ptr<OperationState> make_operation_state(uint32_t kind,
                                                     std::shared_ptr<ProgressSink> hook);

// Counts a snapshot (saturating) and returns it. Call with the operation's mutex held.
ProgressSnapshot progress_snapshot(const OperationState& operation, ProgressRecord& progress);

// Hands the snapshot to the operation's hook, if it has one. A snapshot produced while this thread
// is already inside a `progress` call is discarded. Call with no observer lock held.
void notify_progress_hook(const OperationState& operation, ProgressSnapshot snapshot);

// ----- Execution contexts -----

// One entry of a thread's execution stack, or a detached copy of one.
struct ExecutionContext {
  std::string execution_id;
  std::optional<std::string> parent_execution_id;
  std::shared_ptr<OperationState> operation;
  bool in_validation = false;  // this execution is, or lies inside, a validation span
  bool after_commit = false;   // a commit completed on the thread while it was on the stack
  std::optional<ValidationScope> scope;
  ExecutionPurpose purpose = ExecutionPurpose::kOperation;
};

// ----- Format labels -----

// Decides whether a format label is known, returning it in ASCII lower case, or a failure.
// The observer sits below the format catalogue, so the program installs the catalogue's checker
// once at start-up, before any operation begins.
using FormatLabelChecker = std::expected<std::string, AppFailure> (*)(std::string_view label);
void set_format_label_checker(FormatLabelChecker checker);

inline constexpr std::string_view kUnknownFormatText = "unknown format";

// The installed checker's answer; without a checker no label is known ("unknown format").
std::expected<std::string, AppFailure> check_format_label(std::string_view label);

}  // namespace orvanta::observe
