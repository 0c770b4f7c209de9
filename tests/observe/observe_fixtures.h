// Small helpers shared by the observer tests.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "observe/observer_state.h"
#include "observe/timing_documents.h"

namespace orvanta::observe::testing {

// Remembers every snapshot it receives; `on_progress` runs inside the call when set.
class RecordingSink : public ProgressSink {
 public:
  void progress(const ProgressSnapshot& snapshot) override {
    {
      std::lock_guard lock(mutex_);
      snapshots_.push_back(snapshot);
    }
    if (on_progress) on_progress(snapshot);
  }
  std::vector<ProgressSnapshot> snapshots() const {
    std::lock_guard lock(mutex_);
    return snapshots_;
  }
  std::vector<ProgressPhase> phases() const {
    std::vector<ProgressPhase> phases;
    for (const ProgressSnapshot& s : snapshots()) phases.push_back(s.phase);
    return phases;
  }

  std::function<void(const ProgressSnapshot&)> on_progress;

 private:
  mutable std::mutex mutex_;
  std::vector<ProgressSnapshot> snapshots_;
};

// The held run of an operation, if any.
inline std::optional<TimingRun> held_run(const std::string& operation_id) {
  std::vector<TimingRun> runs = copy_held_runs(operation_id);
  if (runs.empty()) return std::nullopt;
  return runs.front();
}

inline std::vector<TimingStage> stages_of(const TimingRun& run) {
  std::vector<TimingStage> stages;
  for (const TimingEvent& event : run.events) stages.push_back(event.stage);
  return stages;
}

// The operation's progress record, read under its mutex.
inline ProgressRecord progress_of(OperationState& operation) {
  platform::BreakableMutex::Guard lock(operation.mutex);
  return operation.progress;
}

}  // namespace orvanta::observe::testing
