#include "safefs/staging_commit.h"

#include <limits>
#include <string_view>
#include <utility>

#include "observe/execution_stack.h"
#include "core/app_failure.h"
#include "platform/fs.h"
#include "safefs/file_primitives.h"
#include "safefs/name_alias.h"
#include "safefs/rename_no_replace.h"
#include "safefs/staging_area.h"
#include "safefs/staging_cleanup.h"
#include "safefs/staging_scan.h"

namespace orvanta {

namespace {

namespace fs = std::filesystem;
using enum AppErrorCode;
using observe::CommitResult;
using platform::OsError;

constexpr std::string_view kPinFailed = "Orvanta: staging を固定できませんでした";
constexpr std::string_view kAskUnresolved = "Orvanta: Ask は確定処理の前に解決してください";
constexpr std::string_view kOtherVolume = "Orvanta: staging と解凍先が同一 volume ではありません";
constexpr std::string_view kPriorStateChanged = "Orvanta: 解凍先の事前状態が変化しました";
constexpr std::string_view kStagingChanged = "Orvanta: staging が検証後に変化しました";
constexpr std::string_view kFinalRenameFailed = "Orvanta: staging を最終出力先へ確定できませんでした";

// A mask that keeps a folder private, for when the process's umask cannot be read.
constexpr uint32_t kPrivateUmask = 077;

// The failure `text` with `code`, which tags it when it becomes a message.
AppFailure tagged(std::string_view text, AppErrorCode code) {
  return AppFailure{code, std::string(text)};
}

CommitOutcome failed(AppFailure cause) {
  return std::unexpected(plain_commit_failure(std::move(cause)));
}

bool exists_following_links(const fs::path& path) {
  return platform::stat_path(path.string(), true).has_value();
}

// Emits the summary as interrupted when the commit is left before it emitted one itself.
class SummaryGuard {
 public:
  explicit SummaryGuard(CommitTimer& timer) : timer_(timer) {}
  SummaryGuard(const SummaryGuard&) = delete;
  SummaryGuard& operator=(const SummaryGuard&) = delete;
  ~SummaryGuard() { emit_commit_summary(timer_, CommitResult::kInterrupted, false); }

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

// A destination that did not exist: revalidate, mark, and one rename of the whole folder.
CommitOutcome commit_new_destination(const fs::path& staging, const fs::path& destination,
                                     const CommitPlan& plan,
                                     const std::optional<ZoneIdentifierContent>& zone,
                                     const FileIdentity& pinned, CommitTimer& timer) {
  if (auto usable = timer.timed(CommitSlot::kPreflight, [&] { return open_no_reparse(staging); });
      !usable) {
    return failed(std::move(usable.error()));
  }
  const auto now = timer.timed(CommitSlot::kPreflight, [&] { return path_identity(staging); });
  if (!now || *now != pinned) return failed(tagged(kStagingChanged, ERR_DEST_UNSAFE));

  StagedItemFinder staged_items(staging, plan);
  for (const CommitPlanItem& item : plan.items) {
    // Only the check: the pin is dropped at once, so no descriptor is held per item.
    auto checked = timer.timed(CommitSlot::kSourceRevalidate,
                               [&] { return staged_items.revalidate(item); });
    if (!checked) return failed(std::move(checked.error()));
    staged_items.give_back(std::move(checked->parent_fd));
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
        return write_zone_identifier(staging / item.relative_path, item.identity, *zone);
      });
      if (!written) return failed(written.error());
      if (*written == ZoneWriteStatus::kApplied) {
        ++report.zone_applied;
      } else {
        ++report.zone_not_applied;
      }
    }
  }

  if (auto moved = timed_staging_rename(timer, staging, destination, pinned, new_folder_mode());
      !moved) {
    return failed(final_rename_error(moved.error()));
  }
  report.entries.reserve(plan.items.size());
  for (const CommitPlanItem& item : plan.items) {
    report.entries.push_back(CommitEntryRecord{item.relative_path, CommitEntryOutcome::committed()});
  }
  report.committed = plan.items.size();
  return report;
}

// Everything between the pin of the staging folder and its clean-up.
CommitOutcome commit_pinned(const fs::path& staging, const fs::path& destination,
                            ExtractionConflictPolicy policy, bool destination_existed_before,
                            const std::optional<ZoneIdentifierContent>& zone,
                            const FileIdentity& pinned, CommitTimer& timer,
                            const CommitEnvironment& environment) {
  if (policy == ExtractionConflictPolicy::kAsk) return failed(tagged(kAskUnresolved, ERR_INTERNAL));

  auto parent = timer.timed(CommitSlot::kPreflight,
                            [&] { return resolve_staging_parent(destination.string()); });
  if (!parent) return failed(std::move(parent.error()));
  const auto same = timer.timed(CommitSlot::kPreflight, [&] { return same_volume(staging, *parent); });
  if (!same) return failed(same.error());
  if (!*same) return failed(tagged(kOtherVolume, ERR_DEST_UNSAFE));

  auto plan = timer.timed(CommitSlot::kScan, [&] { return build_commit_plan(staging); });
  if (!plan) return failed(std::move(plan.error()));

  const bool exists =
      timer.timed(CommitSlot::kPreflight, [&] { return exists_following_links(destination); });
  if (exists != destination_existed_before) {
    return failed(tagged(kPriorStateChanged, ERR_DEST_UNSAFE));
  }
  if (!exists) return commit_new_destination(staging, destination, *plan, zone, pinned, timer);

  FolderListingCache listings(environment.names);
  if (auto checked = timer.timed(CommitSlot::kPreflight, [&] {
        return check_target_ancestors(destination, *plan, &listings);
      });
      !checked) {
    return failed(std::move(checked.error()));
  }
  return apply_commit_plan(staging, destination, *plan, policy, zone, timer, environment);
}

CommitResult result_of(const CommitOutcome& outcome) {
  if (outcome) return CommitResult::kSucceeded;
  if (outcome.error().cause.code == ERR_CANCELLED) return CommitResult::kCancelled;
  return CommitResult::kFailed;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

// A destination path without trailing separators (the root stays "/").
fs::path without_trailing_separators(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

}  // namespace

CommitOutcome commit_staging(const fs::path& staging_path, const fs::path& destination_path,
                             ExtractionConflictPolicy policy, bool destination_existed_before,
                             const std::optional<ZoneIdentifierContent>& zone,
                             const CommitEnvironment& environment) {
  CommitTimer timer = CommitTimer::begin(destination_existed_before,
                                         observe::observation_active(), environment.clock);
  const SummaryGuard summary(timer);
  const fs::path staging = without_trailing_separators(staging_path);
  const fs::path destination = without_trailing_separators(destination_path);

  const auto pinned = timer.timed(CommitSlot::kPreflight, [&]() -> std::expected<FileIdentity, OsError> {
    auto item = open_pinned(staging, false);
    if (!item) return std::unexpected(item.error());
    return close_pinned_handle(std::move(*item));
  });

  CommitOutcome outcome;
  if (!pinned) {
    // Not identified, so never removed.
    outcome = failed(app_failure_from_io(kPinFailed, pinned.error()));
  } else {
    outcome = commit_pinned(staging, destination, policy, destination_existed_before, zone, *pinned,
                            timer, environment);
    if (exists_following_links(staging)) {
      const auto removed =
          timer.timed(CommitSlot::kStagingCleanup, [&]() -> std::expected<void, AppFailure> {
            if (!exists_following_links(staging)) return {};
            return remove_tree_if_same(staging, *pinned);
          });
      if (!removed && outcome) {
        // The items are in place: the failure keeps what was applied.
        CommitFailure failure = plain_commit_failure(removed.error());
        failure.entries = outcome->entries;
        failure.applied = std::move(*outcome);
        outcome = std::unexpected(std::move(failure));
      } else if (!removed) {
        outcome.error().cleanup_message = removed.error().message();
      }
    }
  }

  emit_commit_summary(timer, result_of(outcome), true);
  return outcome;
}

std::optional<observe::CommitSummary> emit_commit_summary(CommitTimer& timer, CommitResult result,
                                                          bool measurement_complete) {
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
  summary.measurement_complete = measurement_complete;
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

std::expected<void, OsError> timed_staging_rename(CommitTimer& timer, const fs::path& staging,
                                                  const fs::path& destination,
                                                  const FileIdentity& expected, uint32_t mode) {
  return timer.timed(CommitSlot::kFileMove, [&]() -> std::expected<void, OsError> {
    auto held = open_pinned(staging, true);
    if (!held) return std::unexpected(held.error());
    if (held->identity != expected) return std::unexpected(move_error(OwnedPathOutcome::not_owned()));
    const std::optional<std::string> leaf = last_component(destination.string());
    if (!leaf) return std::unexpected(OsError::from_errno(EINVAL));
    auto folder = platform::open_directory_path(destination.parent_path().string());
    if (!folder) return std::unexpected(folder.error());
    // The staging folder was made private; as the destination it is an ordinary new folder.
    if (auto opened = platform::set_permissions(held->fd.get(), mode); !opened) {
      return std::unexpected(opened.error());
    }
    auto moved = rename_pinned_no_replace(std::move(*held), *folder, *leaf);
    if (!moved) return std::unexpected(move_error(moved.error()));
    return {};
  });
}

bool timed_named_stream_probe(CommitTimer& timer, const fs::path& staging) {
  return timer.timed(CommitSlot::kZoneMark, [&] { return volume_lacks_named_streams(staging); });
}

AppFailure final_rename_error(const OsError& error) {
  return app_failure_from_io(kFinalRenameFailed, error);
}

uint32_t new_folder_mode() {
  const auto mask = platform::process_umask();
  return 0777 & ~(mask ? *mask : kPrivateUmask);
}

}  // namespace orvanta
