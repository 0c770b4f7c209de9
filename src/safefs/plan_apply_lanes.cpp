#include "safefs/plan_apply.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "core/saturating_add.h"
#include "platform/fs.h"

namespace orvanta::commit_apply {

namespace {

// A run of files shorter than this is applied on the calling thread: for it, threads cost more
// than they save.
constexpr size_t kParallelFiles = 1024;
// The least number of files worth a lane of its own, and the most lanes.
constexpr size_t kFilesPerLane = 128;
constexpr size_t kMostLanes = 8;

// Adds the entries and counts of `part`, which follows, to `report`.
void append_report(CommitReport& report, CommitReport&& part) {
  std::move(part.entries.begin(), part.entries.end(), std::back_inserter(report.entries));
  report.committed = saturating_add(report.committed, part.committed);
  report.overwritten = saturating_add(report.overwritten, part.overwritten);
  report.skipped = saturating_add(report.skipped, part.skipped);
  report.renamed = saturating_add(report.renamed, part.renamed);
  report.zone_applied = saturating_add(report.zone_applied, part.zone_applied);
  report.zone_not_applied = saturating_add(report.zone_not_applied, part.zone_not_applied);
}

}  // namespace

size_t PlanApply::file_run_end(size_t at, size_t& lanes) const {
  // The hook sees the items one at a time in plan order, and a run is taken whole from its start.
  if (environment_.item_applied || plan_.items[at].is_dir ||
      (at > 0 && !plan_.items[at - 1].is_dir)) {
    return at;
  }
  size_t end = at;
  while (end < plan_.items.size() && !plan_.items[end].is_dir) ++end;
  const size_t files = end - at;
  if (files < kParallelFiles) return at;
  // Each lane holds a few descriptors (two walks, a folder and the one above it, an item): a
  // process with a low limit keeps to fewer lanes.
  size_t most = environment_.apply_threads != 0
                    ? environment_.apply_threads
                    : std::min<size_t>(kMostLanes, std::thread::hardware_concurrency());
  most = std::min({most, files / kFilesPerLane, platform::open_file_limit() / 64});
  if (most < 2) return at;
  lanes = most;
  return end;
}

std::expected<void, AppFailure> PlanApply::apply_files_in_lanes(size_t begin, size_t end,
                                                                size_t lanes) {
  const std::vector<size_t> starts = plan_ranges_by_folder(plan_, begin, end, lanes);
  // Every lane walks from the destination the main lane stands on.
  if (nodes_.empty()) {
    if (auto stood = stand_at_destination(main_); !stood) return std::unexpected(stood.error());
  }
  while (file_lanes_.size() < starts.size()) {
    file_lanes_.push_back(std::make_unique<FileLane>(*this, timer_));
  }

  const size_t journal_start = main_.journal.size();
  for (size_t r = 0; r < starts.size(); ++r) {
    FileLane& lane = *file_lanes_[r];
    lane.begin = starts[r];
    lane.end = r + 1 < starts.size() ? starts[r + 1] : end;
    lane.failure.reset();
    lane.fault = nullptr;
    lane.busy_us = 0;
    lane.own_timer.slots = {};
    lane.lane.journal_base = journal_start + (lane.begin - begin);
  }
  run_lanes(starts.size(), end);
  return join_lanes(starts.size());
}

void PlanApply::run_lane(FileLane& lane, std::atomic<size_t>& lowest) {
  const bool timing = lane.own_timer.timing_on();
  const MonotonicReading started = timing ? lane.own_timer.clock() : MonotonicReading{};
  try {
    for (size_t at = lane.begin; at < lane.end && at < lowest.load(); ++at) {
      if (auto applied = apply_item(lane.lane, plan_.items[at]); !applied) {
        lane.failure = std::move(applied.error());
        size_t known = lowest.load();
        while (at < known && !lowest.compare_exchange_weak(known, at)) {
        }
        break;
      }
    }
  } catch (...) {
    lane.fault = std::current_exception();
    lowest.store(0);  // a fault stops every lane
  }
  if (timing) lane.busy_us = elapsed_microseconds(started, lane.own_timer.clock());
}

void PlanApply::run_lanes(size_t count, size_t end) {
  // A lane stops at its first failure, and before an item beyond the lowest failure known: such
  // an item would not have been reached by the one-thread apply.
  std::atomic<size_t> lowest{end};
  const MonotonicReading before = timer_.timing_on() ? timer_.clock() : MonotonicReading{};
  {
    std::vector<std::jthread> threads;
    threads.reserve(count - 1);
    for (size_t r = 1; r < count; ++r) {
      FileLane* lane = file_lanes_[r].get();
      try {
        threads.emplace_back([this, &lowest, lane] { run_lane(*lane, lowest); });
      } catch (const std::system_error&) {
        // No thread to be had: the range is applied here.
        run_lane(*lane, lowest);
      }
    }
    run_lane(*file_lanes_[0], lowest);
  }
  if (timer_.timing_on()) {
    std::vector<const CommitTimer*> timers;
    uint64_t busy_us = 0;
    for (size_t r = 0; r < count; ++r) {
      timers.push_back(&file_lanes_[r]->own_timer);
      busy_us += file_lanes_[r]->busy_us;
    }
    timer_.add_shares(timers, busy_us, before, timer_.clock());
  }
}

std::expected<void, AppFailure> PlanApply::join_lanes(size_t count) {
  // The lanes' records in plan order. Entries and counts stop with the lane of the first failure,
  // as the one-thread apply stops there; journals do not, so that what later lanes did is undone.
  bool failed = false;
  std::optional<AppFailure> first_failure;
  std::exception_ptr fault;
  for (size_t r = 0; r < count; ++r) {
    Lane& lane = file_lanes_[r]->lane;
    const size_t backup_offset = main_.backups.size();
    for (JournalRecord& record : lane.journal) {
      if (record.backup != kNoBackup) record.backup += backup_offset;
      main_.journal.push_back(std::move(record));
    }
    std::move(lane.backups.begin(), lane.backups.end(), std::back_inserter(main_.backups));
    std::move(lane.failed_moves.begin(), lane.failed_moves.end(),
              std::back_inserter(main_.failed_moves));
    if (!failed) {
      append_report(main_.report, std::move(lane.report));
      main_.name_collision = main_.name_collision || lane.name_collision;
      if (file_lanes_[r]->failure) {
        failed = true;
        first_failure = std::move(file_lanes_[r]->failure);
      }
    }
    if (file_lanes_[r]->fault && !fault) fault = file_lanes_[r]->fault;
    lane.journal.clear();
    lane.backups.clear();
    lane.failed_moves.clear();
    lane.report = {};
    lane.name_collision = false;
  }
  if (fault) std::rethrow_exception(fault);
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

}  // namespace orvanta::commit_apply
