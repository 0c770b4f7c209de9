/*
 * Undoes a failed apply from its journal. Records are undone newest first: each moved-in item is
 * swapped with its backup when that works, and otherwise the item is deleted and the backup
 * renamed back. Folders the apply created are then removed. Every step reaches its folder through
 * undo_folder's walk and checks identities before touching a name, so an item that changed stays
 * where it is and is reported. The failures gathered in restore_failed and residuals decide, in
 * rolled_back_failure, whether the backup area is removed or kept.
 */
#include "safefs/plan_apply.h"

#include <utility>

#include "platform/fs.h"
#include "safefs/rename_no_replace.h"
#include "safefs/staging_area.h"

namespace orvanta::commit_apply {

namespace {

using enum AppErrorCode;

constexpr std::string_view kRestoreIncomplete = "Orvanta: 既存ファイルの復元を完了できませんでした";
constexpr std::string_view kBackupAreaLeft =
    "Orvanta: rollback 後の退避領域を完全に後始末できませんでした";

}  // namespace

CommitOutcome PlanApply::roll_back(AppFailure cause) {
  std::vector<CommitEntryRecord> restore_failed;
  std::vector<ResidualPath> residuals;
  // Newest first, so each name is returned to the state the earlier record left it in before that
  // earlier record is itself undone.
  for (auto record = main_.journal.rbegin(); record != main_.journal.rend(); ++record) {
    undo_record(*record, restore_failed, residuals);
  }
  // This runs after the journal, so folders are emptied of moved-in items before their removal is
  // tried.
  remove_created_folders(restore_failed, residuals);
  return rolled_back_failure(std::move(cause), std::move(restore_failed), std::move(residuals));
}

void PlanApply::undo_record(const JournalRecord& record,
                            std::vector<CommitEntryRecord>& restore_failed,
                            std::vector<ResidualPath>& residuals) {
  // One exchange puts the backup back and the moved-in item into the backup area at once. Once
  // exchange_unsupported_ is set, or when swap_back declines, the two-step path below runs
  // instead.
  if (record.moved && record.backup != kNoBackup && !exchange_unsupported_.load() &&
      swap_back(record, main_.backups[record.backup], restore_failed, residuals)) {
    return;
  }
  // If the moved-in item can't be removed, its name is still taken, so the backup is not restored
  // and stays in the area.
  if (record.moved && !remove_moved_in(record, restore_failed, residuals)) return;
  if (record.backup != kNoBackup) restore_backup(record, restore_failed, residuals);
}

bool PlanApply::remove_moved_in(const JournalRecord& record,
                                std::vector<CommitEntryRecord>& restore_failed,
                                std::vector<ResidualPath>& residuals) {
  // Through the folder it went into, found again by the walk: an item whose folder was moved
  // away or swapped is named as left behind, never counted as undone.
  const UniqueFd* folder = undo_folder(record.node);
  // A folder that can't be found again is treated as an I/O not-found failure, so the item is
  // named as a residual at its target path.
  std::expected<bool, OwnedPathOutcome> deleted =
      folder ? delete_at_if_identity_matches(*folder, record.leaf, *record.moved)
             : std::unexpected(OwnedPathOutcome::io(
                   platform::OsError::of_kind(platform::ErrorKind::kNotFound, {})));
  // Any success value counts, including the item already being gone, because the name is free
  // either way.
  if (deleted) return true;
  // The item moved in stays (or another took its name): its backup stays in the area.
  if (deleted.error().kind == OwnedPathKind::Io) {
    // Only I/O failures name a residual; when another item holds the name, the entry is only
    // recorded as not restored.
    residuals.push_back(ResidualPath{target_path(record.node, record.leaf), true});
  }
  restore_failed.push_back(CommitEntryRecord{record.relative_path, record.outcome});
  return false;
}

void PlanApply::restore_backup(const JournalRecord& record,
                               std::vector<CommitEntryRecord>& restore_failed,
                               std::vector<ResidualPath>& residuals) {
  const Backup& backup = main_.backups[record.backup];
  // Back through the folder found by the walk, never by a path that could lead elsewhere.
  auto restored = [&]() -> std::expected<PinnedItem, OwnedPathOutcome> {
    const UniqueFd* folder = undo_folder(backup.origin_node);
    // With no folder to restore into, the failure carries no residual, so only restore_failed
    // records it.
    if (folder == nullptr) return std::unexpected(OwnedPathOutcome::failed());
    auto held =
        open_pinned_at(backup_folder(), backup.path.filename().string(), PinUse::kRenameOrDelete);
    if (!held) {
      if (is_missing_item_error(held.error())) return std::unexpected(OwnedPathOutcome::missing());
      return std::unexpected(OwnedPathOutcome::io(held.error()));
    }
    // A different item under the backup's name is never moved.
    if (held->identity != backup.identity) return std::unexpected(OwnedPathOutcome::not_owned());
    return timer_.timed(CommitSlot::kFileMove, [&] {
      // The rename refuses rather than overwrite whatever now holds origin_leaf.
      return rename_pinned_no_replace(std::move(*held), *folder, backup.origin_leaf);
    });
  }();
  if (restored) {
    timer_.timed(CommitSlot::kHandleRelease, [&] { close_pinned_handle(std::move(*restored)); });
  } else {
    if (restored.error().residual) residuals.push_back(*restored.error().residual);
    restore_failed.push_back(CommitEntryRecord{record.relative_path, record.outcome});
  }
}

void PlanApply::remove_created_folders(std::vector<CommitEntryRecord>& restore_failed,
                                       std::vector<ResidualPath>& residuals) {
  // Newest first, so a folder made inside another created folder is removed before its parent.
  for (auto folder = created_.rbegin(); folder != created_.rend(); ++folder) {
    // Only the folder this apply made, found from the folder above it; a folder that cannot be
    // identified, or another that took the name, stays and is named.
    std::optional<ResidualPath> left;
    if (folder->node == kNoNode || !folder->identity) {
      left = ResidualPath{created_path(*folder), true};
    } else if (const UniqueFd* above = undo_folder(nodes_[folder->node].parent); above == nullptr) {
      left = ResidualPath{created_path(*folder), true};
    } else {
      const auto deleted =
          delete_at_if_identity_matches(*above, nodes_[folder->node].name, *folder->identity);
      if (!deleted) {
        // The residual flag is false only when another item holds the name.
        left = ResidualPath{created_path(*folder), deleted.error().kind != OwnedPathKind::NotOwned};
      } else if (!*deleted && lost_[folder->node]) {
        // Not under its name because it was moved away, as the rollback saw: it is still there.
        left = ResidualPath{created_path(*folder), true};
      }
      // Deleted, or already gone: undone.
    }
    if (left) {
      residuals.push_back(std::move(*left));
      restore_failed.push_back(
          CommitEntryRecord{folder->relative_path, CommitEntryOutcome::committed()});
    }
  }
}

CommitOutcome PlanApply::rolled_back_failure(AppFailure cause,
                                             std::vector<CommitEntryRecord> restore_failed,
                                             std::vector<ResidualPath> residuals) {
  CommitFailure failure;
  failure.cause = std::move(cause);
  failure.entries = main_.report.entries;
  // Nothing was left behind, so the backups are no longer needed and both their record and their
  // area are removed.
  if (restore_failed.empty() && residuals.empty()) {
    remove_backup_record();
    const std::optional<BackupAreaLeft> left = timer_.timed(
        CommitSlot::kBackupCleanup, [&] { return remove_backup_area(); });
    if (left) {
      // A cleanup left over by a swap reports that swap's own failure; anything else becomes a
      // generic internal failure.
      failure.cleanup_message =
          left->swapped ? *left->swapped : coded_failure(kBackupAreaLeft, ERR_INTERNAL);
      if (left->residual) failure.residuals.push_back(*left->residual);
    }
    // Failed moves from the apply are listed whether or not the rollback completed.
    failure.residuals.insert(failure.residuals.end(), main_.failed_moves.begin(),
                             main_.failed_moves.end());
    failure.rollback = RollbackOutcome::rolled_back();
    return std::unexpected(std::move(failure));
  }
  // Some entry was not restored, so the backup area is kept, because backups that were not put
  // back still sit in it.
  keep_backup_area();
  failure.residuals = std::move(residuals);
  failure.residuals.insert(failure.residuals.end(), main_.failed_moves.begin(),
                           main_.failed_moves.end());
  failure.restore_message = coded_failure(kRestoreIncomplete, ERR_INTERNAL);
  failure.rollback = RollbackOutcome::rollback_failed(std::move(restore_failed), true);
  return std::unexpected(std::move(failure));
}


bool PlanApply::swap_back(const JournalRecord& record, const Backup& backup,
                          std::vector<CommitEntryRecord>& restore_failed,
                          std::vector<ResidualPath>& residuals) {
  // The swap leaves the backup at record.leaf in the folder of record.node, so it only applies
  // when the backup came from that same folder.
  if (backup.origin_node != record.node) return false;
  // Through the folder found by the walk, as the two steps go; each file must still be the one
  // the journal names.
  const UniqueFd* folder = undo_folder(record.node);
  if (folder == nullptr) return false;
  const auto moved = open_pinned_at(*folder, record.leaf, PinUse::kRenameOrDelete);
  if (!moved || moved->identity != *record.moved) return false;
  const std::string backup_leaf = backup.path.filename().string();
  const auto kept = open_pinned_at(backup_folder(), backup_leaf, PinUse::kRenameOrDelete);
  if (!kept || kept->identity != backup.identity) return false;
  const auto swapped = timer_.timed(CommitSlot::kFileMove, [&] {
    return exchange_held(HeldName{*kept, backup_folder(), backup_leaf},
                         HeldName{*moved, *folder, record.leaf});
  });
  // An I/O error may come after the system already swapped. It is accepted when each name, checked
  // by identity, now holds the other item; otherwise false sends undo_record to the two-step path.
  if (!swapped && !(swapped.error().kind == OwnedPathKind::Io &&
                    arrived(*folder, record.leaf, backup.identity) &&
                    arrived(backup_folder(), backup_leaf, *record.moved))) {
    return false;
  }

  // Example: an item moved in as "Readme.md" over a backup first named "README.md" leaves the
  // backup at Readme.md after the swap, and it is renamed back to README.md here.
  if (record.leaf != backup.origin_leaf) {
    // Back under its own spelling.
    const auto respelled = timer_.timed(CommitSlot::kFileMove, [&] {
      return rename_held_from(HeldName{*kept, *folder, record.leaf}, *folder, backup.origin_leaf);
    });
    if (!respelled && !arrived(*folder, backup.origin_leaf, backup.identity)) {
      if (respelled.error().residual) residuals.push_back(*respelled.error().residual);
      restore_failed.push_back(CommitEntryRecord{record.relative_path, record.outcome});
    }
  }
  // The moved-in item now sits in the backup area under the backup's name and is deleted only if
  // it is still that item. Only an error counts as a failure; the item already being gone does
  // not.
  if (!delete_at_if_identity_matches(backup_folder(), backup_leaf, *record.moved)) {
    residuals.push_back(ResidualPath{backup.path, true});
  }
  return true;
}


}  // namespace orvanta::commit_apply
