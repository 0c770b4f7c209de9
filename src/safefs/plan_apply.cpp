#include "safefs/plan_apply.h"

#include <limits>
#include <utility>

#include "core/saturating_add.h"
#include "observe/execution_stack.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "safefs/folder_group.h"
#include "safefs/rename_no_replace.h"
#include "safefs/staging_area.h"
#include "safefs/staging_cleanup.h"

namespace orvanta::commit_apply {

namespace {

using platform::Symlinks;
using platform::Unlink;

using enum AppErrorCode;

constexpr std::string_view kFolderNotCreated = "Orvanta: 出力フォルダーを作成できませんでした";
constexpr std::string_view kFolderFileConflict =
    "Orvanta: フォルダーとファイルの競合を安全に解決できません";
constexpr std::string_view kNoRenameParent = "Orvanta: 改名先を作成できませんでした";
constexpr std::string_view kNoFreeName = "Orvanta: 改名先を確保できませんでした";
constexpr std::string_view kBackupsLeft =
    "Orvanta: 退避済みの既存ファイルを完全に後始末できませんでした";

// Candidates of the policy rename-new: name_1 to name_9999.
constexpr uint32_t kMaxRenameAttempts = 9999;

}  // namespace

AppFailure move_failed(std::string_view text, const OwnedPathOutcome& outcome) {
  // A volume that cannot move without the risk of replacing (no renameat2 flags, no hard links)
  // is no safe destination.
  if (outcome.kind == OwnedPathKind::Unsupported) return coded_failure(text, ERR_DEST_UNSAFE);
  if (outcome.kind == OwnedPathKind::Io && outcome.error) {
    return app_failure_from_io(text, *outcome.error);
  }
  return coded_failure(text, ERR_INTERNAL);
}

bool arrived(const UniqueFd& folder, const std::string& leaf, const FileIdentity& expected) {
  const auto found = open_pinned_at(folder, leaf, PinUse::kHold);
  return found && found->identity == expected;
}

// Out of the class: the lanes' vector can only be destroyed, should the constructor unwind, once
// FileLane is complete.
PlanApply::PlanApply(const PlanApplyRequest& request, CommitTimer& timer,
                     const CommitEnvironment& environment, FolderListingCache* listings)
    : staging_root_(request.staging_root),
      destination_(request.destination),
      plan_(request.plan),
      policy_(request.policy),
      zone_(request.zone),
      handed_down_(request.handed_down),
      timer_(timer),
      environment_(environment),
      alias_cache_(listings != nullptr ? std::move(*listings)
                                       : FolderListingCache(environment.names)),
      main_(*this, timer) {}

CommitOutcome PlanApply::run() {
  auto area = create_staging_area_reporting(destination_.string(), kBackupLabel);
  if (!area) {
    // A backup area made and not removed again stays where it was made: it is named.
    CommitFailure failure = plain_commit_failure(std::move(area.error().failure));
    if (area.error().created) failure.residuals.push_back(ResidualPath{*area.error().created, true});
    return std::unexpected(std::move(failure));
  }
  // Used through the folder held since its making, never by its name again.
  backup_staging_ = std::move(*area);

  if (zone_) {
    lacks_named_streams_ = timer_.timed(CommitSlot::kZoneMark,
                                        [&] { return volume_lacks_named_streams(staging_root_); });
  }

  root_place_ = Place{};
  root_place_.path = destination_.native();
  root_place_.path_size = root_place_.path.size();
  // What the staged files carry: the scan gave each what the staging folder hands down.
  root_place_.group = group_made_under(handed_down_);
  if (handed_down_.default_acl) {
    root_place_.default_acl = std::make_shared<const std::string>(*handed_down_.default_acl);
  }
  umask_ = platform::process_umask().value_or(umask_);
  main_.report.entries.reserve(plan_.items.size());
  main_.journal.reserve(plan_.items.size());
  for (size_t at = 0; at < plan_.items.size();) {
    size_t lanes = 1;
    if (const size_t end = file_run_end(at, lanes); end > at) {
      if (auto applied = apply_files_in_lanes(at, end, lanes); !applied) {
        return roll_back(std::move(applied.error()));
      }
      at = end;
      continue;
    }
    const CommitPlanItem& item = plan_.items[at++];
    if (auto applied = apply_item(main_, item); !applied) {
      return roll_back(std::move(applied.error()));
    }
    if (environment_.item_applied) environment_.item_applied(item);
  }
  auto closed = close_created_folders();
  return finish(closed ? std::nullopt : std::optional<AppFailure>(std::move(closed.error())));
}

std::expected<void, AppFailure> PlanApply::close_created_folders() {
  const auto closed = [&](const CreatedFolder& folder,
                          uint32_t lacking) -> std::expected<void, AppFailure> {
    if (folder.node == kNoNode) {
      return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
    }
    const auto reached = walk_to(main_, folder.node);
    if (!reached) {
      return std::unexpected(coded_failure(
          reached.error() == WalkFailure::kLink ? kReparsePointText : kPathUncheckableText,
          ERR_DEST_UNSAFE));
    }
    const auto status = platform::stat_fd((*reached)->get());
    if (!status) return std::unexpected(app_failure_from_io(kPathUncheckableText, status.error()));
    if (auto set = platform::set_permissions((*reached)->get(), status->permissions() & ~lacking);
        !set) {
      return std::unexpected(app_failure_from_io(kPathUncheckableText, set.error()));
    }
    return {};
  };
  // The plan's order puts a folder before the folders inside it. One that fails does not keep the
  // others open; the first failure is the commit's.
  std::expected<void, AppFailure> first = {};
  for (auto folder = created_.rbegin(); folder != created_.rend(); ++folder) {
    const uint32_t lacking = kOwnerBits & ~folder->mode;
    if (lacking == 0) continue;
    if (auto done = closed(*folder, lacking); !done && first) first = std::move(done);
  }
  return first;
}

std::expected<void, AppFailure> PlanApply::apply_item(Lane& lane, const CommitPlanItem& item) {
  auto staged = revalidate(lane, item);
  if (!staged) return std::unexpected(std::move(staged.error()));

  const Place* found = place_of(item.relative_path.parent());
  if (found == nullptr) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
  const Place& parent = *found;
  const std::string leaf(item.relative_path.name());
  auto folder = target_folder(lane, parent);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (item.is_dir) {
    lane.staged_items.give_back(std::move(staged->parent_fd));
    return apply_folder(lane, item, parent, leaf, **folder);
  }
  return apply_file(lane, item, std::move(*staged), parent, leaf, **folder);
}

std::expected<void, AppFailure> PlanApply::apply_folder(Lane& lane, const CommitPlanItem& item,
                                                        const Place& parent,
                                                        const std::string& leaf,
                                                        const UniqueFd& folder) {
  const std::optional<ExistingName> existing = existing_name(parent, folder, leaf);
  if (!existing) {
    // Made with the staged folder's modes, less the umask (the kernel does not apply it under a
    // default access list), and with every owner bit until the apply is over.
    const uint32_t made = (item.mode & 0777 & ~umask_) | kOwnerBits;
    if (!platform::make_directory_at(folder.get(), leaf, made)) {
      return std::unexpected(coded_failure(kFolderNotCreated, ERR_DEST_NOT_WRITABLE));
    }
    // Its identity lets the rollback remove this folder and no other that took the name, and the
    // walk find it again.
    CreatedFolder created{item.relative_path, kNoNode, std::nullopt, {}, item.mode};
    if (auto opened = platform::open_path_at(folder.get(), leaf)) {
      if (const std::optional<size_t> node = add_node(parent.node, leaf, *opened)) {
        created.node = *node;
        created.identity = nodes_[*node].identity;
      }
    }
    if (created.node == kNoNode) {
      created.unidentified_path =
          parent.created ? target_path(parent.node, leaf) : join_path(parent.path, leaf);
    }
    note_added(parent, leaf);
    Place place = place_in(parent, item, leaf, created.node, FolderOrigin::kCreated);
    place.group = parent.group;
    place.default_acl = parent.default_acl;
    places_.insert_or_assign(item.relative_path, std::move(place));
    created_.push_back(std::move(created));
    lane.report.entries.push_back(CommitEntryRecord{item.relative_path, CommitEntryOutcome::committed()});
    ++lane.report.committed;
    return {};
  }

  const std::string* actual = &existing->name;
  if (const std::lock_guard lock(names_mutex_); probe_name_alias(
          alias_cache_, destination_, join_path(parent.relative.text(), *actual))) {
    lane.name_collision = true;
  }
  const auto own = platform::stat_at(folder.get(), *actual, Symlinks::kNoFollow);
  if (!own || !own->is_directory()) {
    return std::unexpected(coded_failure(kFolderFileConflict, ERR_DEST_EXISTS));
  }
  // The folder the items go into is the one just examined, reached from its folder by name; what
  // it hands down is read there once.
  std::expected<std::optional<std::string>, platform::OsError> default_acl;
  const auto node = lane.timer.timed(CommitSlot::kTargetAncestor, [&]() -> std::optional<size_t> {
    auto opened = platform::open_path_at(folder.get(), *actual);
    if (!opened) return std::nullopt;
    const auto status = platform::stat_fd(opened->get());
    if (!status || !status->is_directory() || !status->same_inode(*own)) return std::nullopt;
    default_acl = platform::default_acl_of(opened->get());
    if (!default_acl) return std::nullopt;
    return add_node(parent.node, *actual, *opened);
  });
  // A folder whose rule cannot be read (a volume that keeps it from a user who may not list the
  // folder) takes nothing in.
  if (!default_acl) {
    return std::unexpected(app_failure_from_io(kPathUncheckableText, default_acl.error()));
  }
  if (!node) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
  Place place = place_in(parent, item, *actual, *node, FolderOrigin::kExisted);
  place.group = group_made_in(*own);
  if (*default_acl) {
    place.default_acl = root_place_.default_acl && *root_place_.default_acl == **default_acl
                            ? root_place_.default_acl
                            : std::make_shared<const std::string>(std::move(**default_acl));
  }
  places_.insert_or_assign(item.relative_path, std::move(place));
  return {};
}

std::expected<std::string, AppFailure> PlanApply::free_name(const Place& parent,
                                                            const UniqueFd& folder,
                                                            const std::string& leaf) {
  if (parent.path_size == 0) {
    return std::unexpected(coded_failure(kNoRenameParent, ERR_DEST_NOT_WRITABLE));
  }
  const std::string text = !leaf.empty() && platform::is_valid_utf8(leaf) ? leaf : std::string("file");
  for (uint32_t n = 1; n <= kMaxRenameAttempts; ++n) {
    auto candidate = unique_leaf_name(text, n);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    if (!existing_name(parent, folder, *candidate)) {
      return std::move(*candidate);
    }
  }
  return std::unexpected(coded_failure(kNoFreeName, ERR_DEST_NOT_WRITABLE));
}

std::expected<void, AppFailure> PlanApply::take_landing_rule(int fd, const Place& parent) const {
  // Places that hand down what the destination does share its list.
  const bool same_acl = parent.default_acl == root_place_.default_acl;
  if (parent.group == root_place_.group && same_acl) return {};
  const auto untaken = [](const platform::OsError& error) {
    return std::unexpected(app_failure_from_io(kPathUncheckableText, error));
  };
  const auto status = platform::stat_fd(fd);
  if (!status) return untaken(status.error());
  if (parent.group != root_place_.group) {
    if (auto taken = take_handed_down_group(fd, *status, status->permissions(), parent.group);
        !taken) {
      return untaken(taken.error());
    }
  }
  if (same_acl) return {};
  // The list a file made there takes, bounded by the file's own bits; without one the umask bounds
  // them. The kernel sets the bits from the list it is given.
  std::optional<std::string> acl;
  if (parent.default_acl) acl = access_acl_made_under(*parent.default_acl, status->permissions());
  if (auto given = platform::set_access_acl(fd, acl); !given) return untaken(given.error());
  if (acl) return {};
  const uint32_t wanted = status->permissions() & ~umask_;
  if (wanted == status->permissions()) return {};
  if (auto set = platform::set_permissions(fd, wanted); !set) return untaken(set.error());
  return {};
}

std::expected<PlanApply::ZoneState, AppFailure> PlanApply::mark_zone(Lane& lane,
                                                                    const CommitPlanItem& item) {
  if (!zone_) return ZoneState::kNone;
  if (lacks_named_streams_) return ZoneState::kNotApplied;
  const ZoneWriteOutcome written = lane.timer.timed(CommitSlot::kZoneMark, [&] {
    return write_zone_identifier(staging_root_ / item.relative_path.text(), item.identity, *zone_);
  });
  if (!written) return std::unexpected(written.error());
  return *written == ZoneWriteStatus::kApplied ? ZoneState::kApplied : ZoneState::kNotApplied;
}

std::expected<void, AppFailure> PlanApply::apply_file(Lane& lane, const CommitPlanItem& item,
                                                      PinnedItem staged, const Place& parent,
                                                      const std::string& leaf,
                                                      const UniqueFd& folder) {
  // The mark goes on the staged file before its target is looked at, skipped files included.
  const auto zone = mark_zone(lane, item);
  if (!zone) return std::unexpected(std::move(zone.error()));
  if (auto taken = take_landing_rule(staged.fd.get(), parent); !taken) return taken;

  std::string target_leaf = leaf;
  CommitEntryOutcome outcome = CommitEntryOutcome::committed();
  bool backed_up = false;
  if (const std::optional<ExistingName> existing = existing_name(parent, folder, leaf)) {
    bool new_name = policy_ == ExtractionConflictPolicy::kRenameNew;
    if (reached_by_alias(parent, *existing)) {
      lane.name_collision = true;
      new_name = true;
    }
    if (!new_name && policy_ == ExtractionConflictPolicy::kSkip) {
      lane.staged_items.give_back(std::move(staged.parent_fd));
      ++lane.report.skipped;
      lane.report.entries.push_back(CommitEntryRecord{item.relative_path, CommitEntryOutcome::skipped()});
      return {};
    }
    if (new_name) {
      auto name = free_name(parent, folder, leaf);
      if (!name) return std::unexpected(std::move(name.error()));
      target_leaf = std::move(*name);
      ++lane.report.renamed;
      outcome = CommitEntryOutcome::renamed(platform::to_valid_utf8(target_leaf));
    } else {
      auto replaced = replace_existing(lane, item, staged, parent, folder, existing->name);
      if (!replaced) return std::unexpected(std::move(replaced.error()));
      if (*replaced) {
        count_placed(lane, item, CommitEntryOutcome::overwritten(), *zone);
        return {};
      }
      backed_up = true;
      outcome = CommitEntryOutcome::overwritten();
    }
  }

  auto moved = lane.timer.timed(CommitSlot::kFileMove, [&] {
    return rename_held_no_replace(staged, folder, target_leaf);
  });
  if (!moved) {
    if (arrived(folder, target_leaf, item.identity)) {
      // In place all the same (a check after the rename failed): the rollback must remove it.
      if (backed_up) {
        lane.journal.back().moved = item.identity;
      } else {
        lane.journal.push_back(JournalRecord{item.relative_path, parent.node, target_leaf,
                                             kNoBackup, outcome, item.identity});
      }
    } else {
      add_residual(lane.failed_moves, moved.error());
    }
    return std::unexpected(move_failed(kStagedNotMoved, moved.error()));
  }
  // The staged folder's descriptor serves the next item of the folder.
  lane.staged_items.give_back(std::move(staged.parent_fd));
  const FileIdentity identity = lane.timer.timed(
      CommitSlot::kHandleRelease, [&] { return close_pinned_handle(std::move(staged)); });
  note_added(parent, target_leaf);
  if (backed_up) {
    lane.journal.back().moved = identity;
  } else {
    lane.journal.push_back(
        JournalRecord{item.relative_path, parent.node, target_leaf, kNoBackup, outcome, identity});
  }

  count_placed(lane, item, std::move(outcome), *zone);
  return {};
}

void PlanApply::count_placed(Lane& lane, const CommitPlanItem& item, CommitEntryOutcome outcome,
                             ZoneState zone) {
  lane.report.entries.push_back(CommitEntryRecord{item.relative_path, std::move(outcome)});
  if (zone == ZoneState::kApplied) {
    lane.report.zone_applied = saturating_add(lane.report.zone_applied, 1);
  }
  if (zone == ZoneState::kNotApplied) {
    lane.report.zone_not_applied = saturating_add(lane.report.zone_not_applied, 1);
  }
  ++lane.report.committed;
}

void PlanApply::add_residual(std::vector<ResidualPath>& list,
                             const OwnedPathOutcome& outcome) const {
  if (outcome.residual) list.push_back(*outcome.residual);
}

CommitReport PlanApply::take_report() {
  CommitReport report = std::move(main_.report);
  report.zone_requested = zone_.has_value();
  return report;
}

std::optional<PlanApply::BackupAreaLeft> PlanApply::remove_backup_area() const {
  auto removed = remove_emptied_area(backup_staging_);
  if (removed) return std::nullopt;
  // Found under another name: nothing of the user's is in it, and the failure names the swap and
  // the emptied area where it stands now, as its descriptor tells (never by its old name).
  if (removed.error().code == ERR_DEST_UNSAFE) {
    std::optional<ResidualPath> moved;
    if (auto now = staging_folder_moved_to(backup_staging_)) moved = ResidualPath{*now, true};
    return BackupAreaLeft{std::move(moved), removed.error()};
  }
  return BackupAreaLeft{ResidualPath{staging_folder_now(backup_staging_), true}, std::nullopt};
}

CommitOutcome PlanApply::finish(std::optional<AppFailure> unclosed) {
  if (main_.name_collision) observe::note_operation_effect(1);

  std::vector<ResidualPath> residuals;
  bool incomplete = false;
  for (const Backup& backup : main_.backups) {
    const auto deleted = timer_.timed(CommitSlot::kBackupCleanup, [&] {
      return delete_at_if_identity_matches(backup_folder(), backup.path.filename().string(),
                                           backup.identity);
    });
    if (deleted) continue;  // deleted, or already gone
    incomplete = true;
    if (deleted.error().kind == OwnedPathKind::Io) {
      residuals.push_back(ResidualPath{backup.path, true});
    }
  }

  // Backups that could not be deleted keep the area: the items are in place all the same. A
  // folder left unclosed came first, and is the cause then.
  const auto failed_after_applying = [&](std::vector<ResidualPath> left, RollbackOutcome rollback,
                                         std::optional<AppFailure> cause = std::nullopt) {
    CommitFailure failure;
    failure.cause = unclosed ? std::move(*unclosed)
                    : cause  ? std::move(*cause)
                             : coded_failure(kBackupsLeft, ERR_INTERNAL);
    failure.entries = main_.report.entries;
    failure.residuals = std::move(left);
    failure.rollback = std::move(rollback);
    failure.applied = take_report();
    failure.at_cleanup = !unclosed && !cause;
    return std::unexpected(std::move(failure));
  };
  if (incomplete) {
    keep_backup_area();
    return failed_after_applying(std::move(residuals),
                                 RollbackOutcome::not_attempted_backup_retained());
  }
  remove_backup_record();
  if (auto left = timer_.timed(CommitSlot::kBackupCleanup,
                               [&] { return remove_backup_area(); })) {
    std::vector<ResidualPath> area;
    if (left->residual) area.push_back(std::move(*left->residual));
    return failed_after_applying(std::move(area), RollbackOutcome::not_attempted(),
                                 std::move(left->swapped));
  }
  if (unclosed) return failed_after_applying({}, RollbackOutcome::not_attempted());
  return take_report();
}

}  // namespace orvanta::commit_apply
