#include "safefs/plan_apply.h"

#include <utility>

#include "platform/fs.h"
#include "safefs/backup_record.h"
#include "safefs/rename_no_replace.h"
#include "safefs/staging_area.h"

namespace orvanta::commit_apply {

namespace {

using platform::Symlinks;

using enum AppErrorCode;

constexpr std::string_view kExistingIsFolder = "Orvanta: 既存フォルダーをファイルで上書きできません";
constexpr std::string_view kExistingUnpinned = "Orvanta: 既存ファイルを固定できませんでした";
constexpr std::string_view kExistingNotMoved = "Orvanta: 既存ファイルを安全に退避できませんでした";

}  // namespace

std::expected<bool, AppFailure> PlanApply::replace_existing(Lane& lane, const CommitPlanItem& item,
                                                            PinnedItem& staged, const Place& parent,
                                                            const UniqueFd& folder,
                                                            const std::string& actual) {
  auto existing_file = existing_to_replace(lane, folder, actual);
  if (!existing_file) return std::unexpected(std::move(existing_file.error()));
  if (!exchange_unsupported_.load()) {
    auto swapped = swap_in(lane, item, staged, *existing_file, parent, folder);
    if (!swapped) return std::unexpected(std::move(swapped.error()));
    if (*swapped) {
      ++lane.report.overwritten;
      lane.staged_items.give_back(std::move(staged.parent_fd));
      lane.timer.timed(CommitSlot::kHandleRelease,
                       [&] { return close_pinned_handle(std::move(staged)); });
      return true;
    }
  }
  auto aside = move_aside(lane, item.relative_path, parent, std::move(*existing_file));
  if (!aside) return std::unexpected(std::move(aside.error()));
  ++lane.report.overwritten;
  lane.backups.push_back(std::move(*aside));
  // Under the name it was staged under, which the staged file is moved in as.
  lane.journal.push_back(JournalRecord{item.relative_path, parent.node,
                                       std::string(item.relative_path.name()),
                                       lane.backups.size() - 1, CommitEntryOutcome::overwritten(),
                                       std::nullopt});
  return false;
}

std::expected<PinnedItem, AppFailure> PlanApply::existing_to_replace(Lane& lane,
                                                                     const UniqueFd& folder,
                                                                     const std::string& actual) {
  // The folder was reached without a link: the existing item itself must not be one.
  const auto own = lane.timer.timed(CommitSlot::kTargetAncestor, [&] {
    return platform::stat_at(folder.get(), actual, Symlinks::kNoFollow);
  });
  if (!own) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
  if (own->is_symlink()) return std::unexpected(coded_failure(kReparsePointText, ERR_DEST_UNSAFE));
  if (own->is_directory()) {
    return std::unexpected(coded_failure(kExistingIsFolder, ERR_DEST_EXISTS));
  }
  auto existing = open_pinned_at(folder, actual, PinUse::kRenameOrDelete);
  if (!existing) return std::unexpected(app_failure_from_io(kExistingUnpinned, existing.error()));
  return std::move(*existing);
}

std::string PlanApply::next_backup_leaf(const Lane& lane) const {
  return std::to_string(lane.journal_base + lane.journal.size()) + ".bak";
}

std::expected<bool, AppFailure> PlanApply::swap_in(Lane& lane, const CommitPlanItem& item,
                                                   PinnedItem& staged, const PinnedItem& existing,
                                                   const Place& parent, const UniqueFd& folder) {
  const std::string backup_leaf = next_backup_leaf(lane);
  const std::string& actual = existing.leaf;
  auto parked = lane.timer.timed(CommitSlot::kFileMove, [&] {
    return rename_held_no_replace(staged, backup_folder(), backup_leaf);
  });
  if (!parked) {
    if (arrived(backup_folder(), backup_leaf, staged.identity)) {
      (void)return_to_staging(lane, staged, backup_leaf);
    } else {
      add_residual(lane.failed_moves, parked.error());
    }
    return std::unexpected(move_failed(kStagedNotMoved, parked.error()));
  }

  auto swapped = lane.timer.timed(CommitSlot::kFileMove, [&] {
    return exchange_held(HeldName{existing, folder, actual},
                         HeldName{staged, backup_folder(), backup_leaf});
  });
  // A check after the swap that failed leaves the swap to be looked at: it may have happened.
  if (!swapped && !(swapped.error().kind == OwnedPathKind::Io &&
                    arrived(folder, actual, staged.identity) &&
                    arrived(backup_folder(), backup_leaf, existing.identity))) {
    const bool back = return_to_staging(lane, staged, backup_leaf);
    if (swapped.error().kind == OwnedPathKind::Unsupported) {
      exchange_unsupported_.store(true);
      if (back) return false;
      return std::unexpected(coded_failure(kStagedNotMoved, ERR_INTERNAL));
    }
    add_residual(lane.failed_moves, swapped.error());
    return std::unexpected(move_failed(kExistingNotMoved, swapped.error()));
  }
  lane.backups.push_back(Backup{backup_staging_.path / backup_leaf, parent.node, actual, existing.identity});
  lane.journal.push_back(JournalRecord{item.relative_path, parent.node, actual,
                                       lane.backups.size() - 1, CommitEntryOutcome::overwritten(),
                                       staged.identity});
  note_removed(parent, actual);

  // The new file takes the name it was staged under, as a move in gives it (the names differ in
  // case only: under either the user's file is there).
  const std::string leaf(item.relative_path.name());
  if (actual != leaf) {
    auto respelled = lane.timer.timed(CommitSlot::kFileMove, [&] {
      return rename_held_from(HeldName{staged, folder, actual}, folder, leaf);
    });
    if (!respelled && !arrived(folder, leaf, staged.identity)) {
      note_added(parent, actual);
      add_residual(lane.failed_moves, respelled.error());
      return std::unexpected(move_failed(kStagedNotMoved, respelled.error()));
    }
    lane.journal.back().leaf = leaf;
  }
  note_added(parent, leaf);
  return true;
}

bool PlanApply::return_to_staging(Lane& lane, PinnedItem& staged, const std::string& backup_leaf) {
  auto back = lane.timer.timed(CommitSlot::kFileMove, [&] {
    return rename_held_from(HeldName{staged, backup_folder(), backup_leaf}, staged.parent_fd,
                            staged.leaf);
  });
  if (back || arrived(staged.parent_fd, staged.leaf, staged.identity)) return true;
  if (!delete_at_if_identity_matches(backup_folder(), backup_leaf, staged.identity)) {
    lane.failed_moves.push_back(ResidualPath{backup_staging_.path / backup_leaf, true});
  }
  return false;
}

std::expected<PlanApply::Backup, AppFailure> PlanApply::move_aside(Lane& lane,
                                                                   const RelativePath& relative_path,
                                                                   const Place& parent,
                                                                   PinnedItem existing) {
  // The user's name stands empty from this move until the new file's: the backup must say whose
  // it is before.
  if (auto recorded = ensure_backup_record(lane); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  const std::string backup_leaf = next_backup_leaf(lane);
  const std::string actual = existing.leaf;
  const FileIdentity identity = existing.identity;
  auto moved = lane.timer.timed(CommitSlot::kFileMove, [&] {
    return rename_pinned_no_replace(std::move(existing), backup_folder(), backup_leaf);
  });
  if (!moved) {
    if (arrived(backup_folder(), backup_leaf, identity)) {
      // Moved all the same (a check after the rename failed): the rollback must bring it back.
      lane.backups.push_back(Backup{backup_staging_.path / backup_leaf, parent.node, actual, identity});
      lane.journal.push_back(JournalRecord{relative_path, parent.node, actual,
                                           lane.backups.size() - 1,
                                           CommitEntryOutcome::overwritten(), std::nullopt});
    } else {
      add_residual(lane.failed_moves, moved.error());
    }
    return std::unexpected(move_failed(kExistingNotMoved, moved.error()));
  }
  lane.timer.timed(CommitSlot::kHandleRelease, [&] { close_pinned_handle(std::move(*moved)); });
  note_removed(parent, actual);
  return Backup{backup_staging_.path / backup_leaf, parent.node, actual, identity};
}

std::expected<void, AppFailure> PlanApply::ensure_backup_record(Lane& lane) {
  const std::lock_guard lock(record_mutex_);
  if (record_identity_) return {};
  auto written = lane.timer.timed(CommitSlot::kFileMove, [&] {
    return write_backup_record(backup_folder(), backup_record_text(plan_));
  });
  if (!written) return std::unexpected(app_failure_from_io(kExistingNotMoved, written.error()));
  record_identity_ = *written;
  return {};
}

void PlanApply::keep_backup_area() {
  // The swap never leaves a name empty, so it writes no record before its moves; a kept area must
  // still say where each backup belongs. A record that cannot be written leaves the area as it
  // is: the failure being reported already names what stayed behind.
  (void)ensure_backup_record(main_);
}

void PlanApply::remove_backup_record() {
  if (!record_identity_) return;
  // One that cannot be removed keeps the area, which is then named as left behind.
  (void)timer_.timed(CommitSlot::kBackupCleanup, [&] {
    return delete_at_if_identity_matches(backup_folder(), kBackupRecordName, *record_identity_);
  });
}

}  // namespace orvanta::commit_apply
