#include "safefs/staging_commit.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/saturating_add.h"
#include "observe/execution_stack.h"
#include "core/app_failure.h"
#include "platform/fs.h"
#include "safefs/commit_apply_support.h"
#include "safefs/file_primitives.h"
#include "safefs/folder_group.h"
#include "safefs/name_alias.h"
#include "safefs/rename_no_replace.h"
#include "safefs/staging_area.h"
#include "safefs/staging_cleanup.h"
#include "safefs/staging_scan.h"

namespace orvanta {

namespace {

namespace fs = std::filesystem;
using enum AppErrorCode;
using commit_apply::coded_failure;
using observe::CommitResult;
using platform::OsError;
using platform::Symlinks;

constexpr std::string_view kPinFailed = "Orvanta: staging を固定できませんでした";
constexpr std::string_view kAskUnresolved = "Orvanta: Ask は確定処理の前に解決してください";
constexpr std::string_view kOtherVolume = "Orvanta: staging と解凍先が同一 volume ではありません";
constexpr std::string_view kPriorStateChanged = "Orvanta: 解凍先の事前状態が変化しました";
constexpr std::string_view kStagingChanged = kStagingChangedText;
constexpr std::string_view kFinalRenameFailed = "Orvanta: staging を最終出力先へ確定できませんでした";

CommitOutcome failed(AppFailure cause) {
  return std::unexpected(plain_commit_failure(std::move(cause)));
}

bool exists_following_links(const fs::path& path) {
  return platform::stat_path(path.string(), Symlinks::kFollow).has_value();
}

// Emits the summary as interrupted when the commit is left before it emitted one itself.
class SummaryGuard {
 public:
  explicit SummaryGuard(CommitTimer& timer) : timer_(timer) {}
  SummaryGuard(const SummaryGuard&) = delete;
  SummaryGuard& operator=(const SummaryGuard&) = delete;
  ~SummaryGuard() {
    emit_commit_summary(timer_, CommitResult::kInterrupted, CommitMeasurement::kInterrupted);
  }

 private:
  CommitTimer& timer_;
};

// The error a failed no-replace move stands for.
OsError move_error(const OwnedPathOutcome& outcome) {
  switch (outcome.kind) {
    case OwnedPathKind::TargetOccupied:
      return OsError::from_errno(EEXIST);
    case OwnedPathKind::Missing:
      return OsError::from_errno(ENOENT);
    case OwnedPathKind::Unsupported:
      return OsError::from_errno(ENOTSUP);
    case OwnedPathKind::Io:
      if (outcome.error) return *outcome.error;
      break;
    case OwnedPathKind::Failed:
      if (outcome.cause) return *outcome.cause;
      break;
    case OwnedPathKind::NotOwned:
      break;
  }
  return OsError::of_kind(platform::ErrorKind::kOther, outcome.display());
}

// Plans with fewer items are revalidated on the calling thread: for them threads cost more than
// they save.
constexpr size_t kParallelRevalidationItems = 1024;
// The least number of items worth a worker of its own, and the most workers.
constexpr size_t kItemsPerWorker = 512;
constexpr size_t kMostRevalidationWorkers = 8;

// Revalidates the items of one range in plan order with a finder of its own, until the first
// that fails or until an item beyond a failure already found (at `lowest`, the lowest index that
// failed so far, lowered here), which could no longer be the first.
class RangeRevalidation {
 public:
  RangeRevalidation(size_t begin, size_t end) : begin_(begin), end_(end) {}

  void run(const fs::path& staging, const CommitPlan& plan, std::atomic<size_t>& lowest,
           std::atomic<uint64_t>& revalidated) {
    uint64_t done = 0;
    try {
      StagedItemFinder staged_items(staging, plan);
      for (size_t at = begin_; at < end_ && at < lowest.load(); ++at) {
        auto checked = staged_items.revalidate(plan.items[at]);
        ++done;
        if (!checked) {
          failure_ = std::move(checked.error());
          size_t known = lowest.load();
          while (at < known && !lowest.compare_exchange_weak(known, at)) {
          }
          break;
        }
        // Only the check: the pin is dropped at once, so no descriptor is held per item.
        staged_items.give_back(std::move(checked->parent_fd));
      }
    } catch (...) {
      fault_ = std::current_exception();
      lowest.store(0);  // a fault stops every worker
    }
    revalidated.fetch_add(done);
  }

  const std::optional<AppFailure>& failure() const { return failure_; }
  const std::exception_ptr& fault() const { return fault_; }

 private:
  size_t begin_;
  size_t end_;
  std::optional<AppFailure> failure_;  // the first failure of the range
  std::exception_ptr fault_;           // an internal fault, raised again on the calling thread
};

// timed_plan_revalidation; the calling thread takes the first range.
std::expected<void, AppFailure> revalidate_staged_items(const fs::path& staging,
                                                        const CommitPlan& plan,
                                                        CommitTimer& timer) {
  const size_t n = plan.items.size();
  const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const size_t workers = std::min({kMostRevalidationWorkers, hardware, n / kItemsPerWorker});
  const std::vector<size_t> starts = n < kParallelRevalidationItems || workers < 2
                                         ? std::vector<size_t>{0}
                                         : plan_ranges_by_folder(plan, 0, n, workers);
  if (starts.size() < 2) {
    StagedItemFinder staged_items(staging, plan);
    for (const CommitPlanItem& item : plan.items) {
      // Only the check: the pin is dropped at once, so no descriptor is held per item.
      auto checked = timer.timed(CommitSlot::kSourceRevalidate,
                                 [&] { return staged_items.revalidate(item); });
      if (!checked) return std::unexpected(std::move(checked.error()));
      staged_items.give_back(std::move(checked->parent_fd));
    }
    return {};
  }

  std::vector<RangeRevalidation> ranges;
  ranges.reserve(starts.size());
  for (size_t r = 0; r < starts.size(); ++r) {
    ranges.emplace_back(starts[r], r + 1 < starts.size() ? starts[r + 1] : n);
  }
  std::atomic<size_t> lowest{n};
  std::atomic<uint64_t> revalidated{0};
  const MonotonicReading before = timer.timing_on() ? timer.clock() : MonotonicReading{};
  {
    std::vector<std::jthread> threads;
    threads.reserve(ranges.size() - 1);
    for (size_t r = 1; r < ranges.size(); ++r) {
      RangeRevalidation* range = &ranges[r];
      try {
        threads.emplace_back([&staging, &plan, &lowest, &revalidated, range] {
          range->run(staging, plan, lowest, revalidated);
        });
      } catch (const std::system_error&) {
        // No thread to be had: the range is revalidated here.
        range->run(staging, plan, lowest, revalidated);
      }
    }
    ranges[0].run(staging, plan, lowest, revalidated);
  }
  if (timer.timing_on()) {
    timer.add_calls(CommitSlot::kSourceRevalidate, revalidated.load(), before, timer.clock());
  }
  for (const RangeRevalidation& range : ranges) {
    if (range.fault()) std::rethrow_exception(range.fault());
  }
  // Each range stopped at its own first failure, and the ranges follow the plan's order.
  for (const RangeRevalidation& range : ranges) {
    if (range.failure()) return std::unexpected(*range.failure());
  }
  return {};
}

// Gives the staging folder, held as the one made, back what it was made with where the engine took
// it, before its items are judged by what it hands down.
std::expected<void, AppFailure> restore_staging_folder(const platform::UniqueFd& held,
                                                       const HandDown& handed_down) {
  const auto status = platform::stat_fd(held.get());
  if (!status) return std::unexpected(app_failure_from_io(kPinFailed, status.error()));
  if (auto restored = restore_hand_down(held.get(), *status, handed_down); !restored) {
    return std::unexpected(app_failure_from_io(kPinFailed, restored.error()));
  }
  return {};
}

// Gives each staged folder whose modes lack an owner bit (an archive's 0555 folder) those modes,
// the deepest first, once everything inside it is checked and marked: the scan left it open to
// the owner. Done inside the private folder, before the one rename shows the tree.
std::expected<void, AppFailure> close_staged_folders(const fs::path& staging, const CommitPlan& plan) {
  // The plan's order puts a folder before the folders inside it.
  for (auto item = plan.items.rbegin(); item != plan.items.rend(); ++item) {
    if (!item->is_dir || (item->mode & kOwnerBits) == kOwnerBits) continue;
    auto staged = revalidate_staged_item(staging, *item);
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (auto set = platform::set_permissions(staged->fd.get(), item->mode); !set) {
      return std::unexpected(app_failure_from_io(kPathUncheckableText, set.error()));
    }
  }
  return {};
}

// Whether the staging area is still the one made and `plan` was scanned from its `items`. The scan
// goes by name, which another user of a shared folder may point elsewhere while it runs and back
// before the area is looked at again. All the plan's items were listed below the one folder the
// scan opened; nothing but this process moves an item into or out of the `items` made, inside its
// private folder, so an item of the plan's first level found in it, with the identity scanned,
// proves that folder was the one made, and an empty plan needs it empty. Every later step checks
// each item against the plan, which then holds none but the items made.
std::expected<void, AppFailure> check_plan_source(const StagingArea& area, const CommitPlan& plan) {
  auto items = open_staged_items(area);
  if (!items) return std::unexpected(std::move(items.error()));
  if (plan.items.empty()) {
    const auto names = platform::list_directory_at(items->get());
    if (!names) return std::unexpected(app_failure_from_io(kPinFailed, names.error()));
    if (names->empty()) return {};
  } else if (revalidate_staged_item_in(std::move(*items), plan.items.front())) {
    return {};
  }
  return std::unexpected(coded_failure(kStagingChanged, ERR_DEST_UNSAFE));
}

// A destination that did not exist: revalidate, mark, and one rename of the whole folder.
CommitOutcome commit_new_destination(const fs::path& staging, const fs::path& destination,
                                     const CommitPlan& plan,
                                     const std::optional<ZoneIdentifierContent>& zone,
                                     const FileIdentity& pinned, CommitTimer& timer,
                                     uint32_t mode) {
  if (auto usable = timer.timed(CommitSlot::kPreflight, [&] { return open_no_reparse(staging); });
      !usable) {
    return failed(std::move(usable.error()));
  }
  const auto now = timer.timed(CommitSlot::kPreflight, [&] { return path_identity(staging); });
  if (!now || *now != pinned) return failed(coded_failure(kStagingChanged, ERR_DEST_UNSAFE));

  if (auto checked = timed_plan_revalidation(timer, staging, plan); !checked) {
    return failed(std::move(checked.error()));
  }

  CommitReport report;
  report.zone_requested = zone.has_value();
  if (zone) {
    const bool lacks_streams = timed_named_stream_probe(timer, staging);
    for (const CommitPlanItem& item : plan.items) {
      if (item.is_dir) continue;
      if (lacks_streams) {
        ++report.zone_not_applied;
        continue;
      }
      const ZoneWriteOutcome written = timer.timed(CommitSlot::kZoneMark, [&] {
        return write_zone_identifier(staging / item.relative_path.text(), item.identity, *zone);
      });
      if (!written) return failed(written.error());
      if (*written == ZoneWriteStatus::kApplied) {
        ++report.zone_applied;
      } else {
        ++report.zone_not_applied;
      }
    }
  }

  if (auto closed = timer.timed(CommitSlot::kPreflight,
                                [&] { return close_staged_folders(staging, plan); });
      !closed) {
    return failed(std::move(closed.error()));
  }
  // Held beside the rename, for a check after it that fails: the folder may have moved all the
  // same.
  auto folder = open_pinned(staging, PinUse::kHold);
  const auto moved = timed_staging_rename(timer, staging, destination, pinned, mode);
  report.entries.reserve(plan.items.size());
  for (const CommitPlanItem& item : plan.items) {
    report.entries.push_back(CommitEntryRecord{item.relative_path, CommitEntryOutcome::committed()});
  }
  report.committed = plan.items.size();
  if (moved) return report;
  CommitFailure failure = plain_commit_failure(final_rename_error(moved.error()));
  if (folder && folder->identity == pinned) {
    const auto held = platform::stat_fd(folder->fd.get());
    const auto staged = platform::stat_path(staging.string(), Symlinks::kNoFollow);
    const bool left = staged ? held && !staged->same_inode(*held)
                             : held && is_missing_item_error(staged.error());
    if (left) {
      // It left the private folder: in place, whole, as after a rename that succeeds, or moved on
      // at once by someone who may rename there (a teammate's exchange), where it stays, named
      // where its descriptor shows it now.
      const auto there = path_identity(destination);
      if (!there || *there != pinned) {
        if (auto now = platform::fd_final_path(folder->fd.get())) {
          failure.residuals.push_back(ResidualPath{*now, true});
        }
      }
      failure.entries = report.entries;
      failure.applied = std::move(report);
    }
  }
  return std::unexpected(std::move(failure));
}

// What a commit leaves in the staging folder, for its clean-up.
struct StagingLeft {
  std::optional<CommitPlan> plan;  // the plan, once the scan has built it
  // The plan was applied in full to an existing destination and nothing was skipped: every file
  // was moved out, and only the plan's folders, empty, stayed behind.
  bool emptied = false;
  // The area was found not to be the one made, or the plan not scanned from it: the failure says
  // so, and a clean-up that finds another item under a name of the area adds nothing to it.
  bool changed = false;
};

// One commit as commit_staging took it, the paths without trailing separators.
struct StagingCommitRequest {
  const StagingArea& area;
  const fs::path& staging;
  const platform::UniqueFd& held;  // the staging folder, proved to be the one made
  const HandDown& handed_down;      // what the staging folder was made to hand down
  const fs::path& destination;
  ExtractionConflictPolicy policy;
  bool destination_existed_before;
  const std::optional<ZoneIdentifierContent>& zone;
};

// Everything between the pin of the staging folder and its clean-up. The area is proved to be the
// one made before the scan and again before anything reaches the destination.
CommitOutcome commit_pinned(const StagingCommitRequest& request, const FileIdentity& pinned,
                            CommitTimer& timer, const CommitEnvironment& environment,
                            StagingLeft& left) {
  const fs::path& staging = request.staging;
  const fs::path& destination = request.destination;
  const ExtractionConflictPolicy policy = request.policy;
  const std::optional<ZoneIdentifierContent>& zone = request.zone;
  if (policy == ExtractionConflictPolicy::kAsk) return failed(coded_failure(kAskUnresolved, ERR_INTERNAL));

  auto parent = timer.timed(CommitSlot::kPreflight,
                            [&] { return resolve_staging_parent(destination.string()); });
  if (!parent) return failed(std::move(parent.error()));
  const auto same = timer.timed(CommitSlot::kPreflight, [&] { return same_volume(staging, *parent); });
  if (!same) return failed(same.error());
  if (!*same) return failed(coded_failure(kOtherVolume, ERR_DEST_UNSAFE));

  if (auto restored = timer.timed(CommitSlot::kPreflight, [&] {
        return restore_staging_folder(request.held, request.handed_down);
      });
      !restored) {
    return failed(std::move(restored.error()));
  }
  auto scanned = timer.timed(CommitSlot::kScan,
                             [&] { return build_commit_plan(staging, request.handed_down); });
  if (!scanned) return failed(std::move(scanned.error()));
  const CommitPlan& plan = left.plan.emplace(std::move(*scanned));

  const bool exists =
      timer.timed(CommitSlot::kPreflight, [&] { return exists_following_links(destination); });
  if (exists != request.destination_existed_before) {
    return failed(coded_failure(kPriorStateChanged, ERR_DEST_UNSAFE));
  }
  if (auto source = timer.timed(CommitSlot::kPreflight,
                                [&] { return check_plan_source(request.area, plan); });
      !source) {
    left.changed = true;
    return failed(std::move(source.error()));
  }
  if (!exists) {
    // As a new folder made where it lands, with the setgid bit of a team folder's.
    const uint32_t mode =
        new_folder_mode(request.handed_down) | (request.handed_down.group ? kSetGroupBit : 0);
    return commit_new_destination(staging, destination, plan, zone, pinned, timer, mode);
  }

  FolderListingCache listings(environment.names);
  if (auto checked = timer.timed(CommitSlot::kPreflight, [&] {
        return check_target_ancestors(destination, plan, &listings);
      });
      !checked) {
    return failed(std::move(checked.error()));
  }
  CommitOutcome applied = apply_commit_plan(
      {staging, destination, plan, policy, zone, request.handed_down}, timer,
                                            environment, &listings);
  left.emptied = applied.has_value() && applied->skipped == 0;
  return applied;
}

CommitResult result_of(const CommitOutcome& outcome) {
  if (outcome) return CommitResult::kSucceeded;
  if (outcome.error().cause.code == ERR_CANCELLED) return CommitResult::kCancelled;
  return CommitResult::kFailed;
}

// Removes what is left of a staging area after a commit: the staged items' folder while it is
// still the one made (after a full apply by removing the plan's emptied folders, without listing
// the tree again, which is done only when something else turns up), then the private folder
// around it (remove_staging_area_made), everything reached through the area's descriptors.
std::expected<void, AppFailure> remove_staging_folders(CommitTimer& timer, const StagingArea& area,
                                                       const fs::path& staging,
                                                       const FileIdentity& pinned,
                                                       const StagingLeft& left) {
  return timer.timed(CommitSlot::kStagingCleanup, [&]() -> std::expected<void, AppFailure> {
    if (exists_following_links(staging)) {
      auto removed = left.emptied && left.plan ? remove_emptied_staging(staging, pinned, *left.plan)
                                               : remove_tree_if_same(staging, pinned);
      if (!removed) return removed;
    }
    // A staging folder that is the private folder itself (one filled by hand) is gone by now, or
    // stands in place as the destination.
    if (area.items == area.path) return {};
    return remove_staging_area_made(area);
  });
}

// A staging folder that could not be removed: a commit that had succeeded fails, keeping what it
// applied (the items are in place); a failed one carries the clean-up's failure beside its cause.
void note_cleanup_failure(CommitOutcome& outcome, AppFailure failure) {
  if (!outcome) {
    outcome.error().cleanup_message = std::move(failure);
    return;
  }
  const bool swapped = failure.code == ERR_DEST_UNSAFE;
  CommitFailure failed_after = plain_commit_failure(std::move(failure));
  failed_after.entries = outcome->entries;
  failed_after.applied = std::move(*outcome);
  failed_after.at_cleanup = !swapped;
  outcome = std::unexpected(std::move(failed_after));
}

// A destination path without trailing separators (the root stays "/").
fs::path without_trailing_separators(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

}  // namespace

CommitOutcome commit_staging(const StagingArea& area, const fs::path& destination_path,
                             ExtractionConflictPolicy policy, bool destination_existed_before,
                             const std::optional<ZoneIdentifierContent>& zone,
                             const CommitEnvironment& environment) {
  CommitTimer timer = CommitTimer::begin(destination_existed_before,
                                         observe::observation_active(), environment.clock);
  const SummaryGuard summary(timer);
  // Every step reaches the staged items through the private folder's descriptor, never by its
  // name, which anyone who may rename what the run made beside the destination may point
  // elsewhere.
  const fs::path staging = area.items_reach();
  const fs::path destination = without_trailing_separators(destination_path);

  auto held = timer.timed(CommitSlot::kPreflight, [&] { return open_staged_items(area); });

  CommitOutcome outcome;
  if (!held) {
    // Not the area made, or not proved so: nothing of it is removed here.
    outcome = failed(std::move(held.error()));
  } else {
    const FileIdentity& pinned = *area.items_identity;
    StagingLeft left;
    outcome = commit_pinned({area, staging, *held, area.handed_down, destination, policy,
                             destination_existed_before, zone},
                            pinned, timer, environment, left);
    if (auto removed = remove_staging_folders(timer, area, staging, pinned, left);
        !removed && !left.changed) {
      note_cleanup_failure(outcome, std::move(removed.error()));
    }
    // Once the staging folder is held, the commit touches nothing of the request's input: an item
    // that vanished under it belongs to a destination changed by someone else (another run moved a
    // file away), never to a missing archive.
    if (!outcome && outcome.error().cause.code == ERR_INPUT_NOT_FOUND) {
      outcome.error().cause.code = ERR_DEST_UNSAFE;
      outcome.error().at_cleanup = false;
    }
  }

  emit_commit_summary(timer, result_of(outcome), CommitMeasurement::kComplete);
  return outcome;
}

std::optional<observe::CommitSummary> emit_commit_summary(CommitTimer& timer, CommitResult result,
                                                          CommitMeasurement measurement) {
  if (!timer.timing_on() || timer.emitted) return std::nullopt;
  timer.emitted = true;
  const uint64_t total_us = elapsed_microseconds(timer.start, timer.clock());
  uint64_t measured_us = 0;
  for (const observe::CommitCallMeasurement& slot : timer.slots) {
    measured_us = saturating_add(measured_us, slot.elapsed_us);
  }

  observe::CommitSummary summary;
  summary.destination_pre_existed = timer.destination_pre_existed;
  summary.result = result;
  summary.measurement_complete = measurement == CommitMeasurement::kComplete;
  summary.total_us = total_us;
  summary.unattributed_us = measured_us > total_us ? 0 : total_us - measured_us;
  summary.scan = timer.slot(CommitSlot::kScan);
  summary.preflight = timer.slot(CommitSlot::kPreflight);
  summary.source_revalidate = timer.slot(CommitSlot::kSourceRevalidate);
  summary.target_ancestor = timer.slot(CommitSlot::kTargetAncestor);
  summary.file_move = timer.slot(CommitSlot::kFileMove);
  summary.handle_release = timer.slot(CommitSlot::kHandleRelease);
  summary.backup_cleanup = timer.slot(CommitSlot::kBackupCleanup);
  summary.staging_cleanup = timer.slot(CommitSlot::kStagingCleanup);
  summary.zone_mark = timer.slot(CommitSlot::kZoneMark);
  observe::record_stage_with_metadata(observe::Stage::kCommitSummary,
                                      observe::CommitSummaryMetadata{summary});
  return summary;
}

std::expected<void, OwnedPathOutcome> timed_staging_rename(CommitTimer& timer,
                                                           const fs::path& staging,
                                                           const fs::path& destination,
                                                           const FileIdentity& expected,
                                                           uint32_t mode) {
  return timer.timed(CommitSlot::kFileMove, [&]() -> std::expected<void, OwnedPathOutcome> {
    auto held = open_pinned(staging, PinUse::kRenameOrDelete);
    if (!held) return std::unexpected(OwnedPathOutcome::io(held.error()));
    if (held->identity != expected) return std::unexpected(OwnedPathOutcome::not_owned());
    const std::optional<std::string> leaf = last_component(destination.string());
    if (!leaf) return std::unexpected(OwnedPathOutcome::io(OsError::from_errno(EINVAL)));
    auto folder = platform::open_directory_path(destination.parent_path().string());
    if (!folder) return std::unexpected(OwnedPathOutcome::io(folder.error()));
    // The staging folder was made private; as the destination it is an ordinary new folder.
    if (auto opened = platform::set_permissions(held->fd.get(), mode); !opened) {
      return std::unexpected(OwnedPathOutcome::io(opened.error()));
    }
    auto moved = rename_pinned_no_replace(std::move(*held), *folder, *leaf);
    if (!moved) return std::unexpected(std::move(moved.error()));
    return {};
  });
}

std::expected<void, AppFailure> timed_plan_revalidation(CommitTimer& timer, const fs::path& staging,
                                                        const CommitPlan& plan) {
  return revalidate_staged_items(staging, plan, timer);
}

bool timed_named_stream_probe(CommitTimer& timer, const fs::path& staging) {
  return timer.timed(CommitSlot::kZoneMark, [&] { return volume_lacks_named_streams(staging); });
}

AppFailure final_rename_error(const OwnedPathOutcome& outcome) {
  // A volume that cannot move without the risk of replacing (no renameat2 flags, no hard links)
  // is no safe destination.
  if (outcome.kind == OwnedPathKind::Unsupported) {
    return coded_failure(kFinalRenameFailed, ERR_DEST_UNSAFE);
  }
  // The name no longer led to the staging folder made.
  if (outcome.kind == OwnedPathKind::NotOwned) return coded_failure(kStagingChanged, ERR_DEST_UNSAFE);
  return app_failure_from_io(kFinalRenameFailed, move_error(outcome));
}

uint32_t new_folder_mode(const HandDown& handed_down) {
  return permissions_made_under(handed_down);
}

}  // namespace orvanta
