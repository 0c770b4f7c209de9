// The apply of a commit plan, private to safefs: PlanApply carries one apply_commit_plan from
// the backup area's creation to the report or the rollback.
//
// Its parts live in files of their own: the merge of each item (plan_apply.cpp), the overwrite
// with its backups (plan_apply_backup.cpp), the destination's folders and names as the apply sees
// them (plan_apply_places.cpp), the lanes of a long run of files (plan_apply_lanes.cpp) and the
// rollback (plan_apply_rollback.cpp). An apply is used once, by run(), on one thread; its lanes
// share the names and the backup record under their mutexes, and the swap verdict as an atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_failure.h"
#include "platform/unique_fd.h"
#include "safefs/commit_apply_support.h"
#include "safefs/commit_plan_apply.h"
#include "safefs/file_primitives.h"
#include "safefs/folder_group.h"
#include "safefs/staging_area.h"

namespace orvanta::commit_apply {

namespace fs = std::filesystem;
using platform::UniqueFd;

// Why the staged file could not be placed, for the move in and for the overwrite's swap.
inline constexpr std::string_view kStagedNotMoved =
    "Orvanta: staging の項目を安全に確定できませんでした";

// A failed move: the I/O error's code when a call failed, ERR_DEST_UNSAFE when the volume cannot
// rename without replacing, else an internal fault of the move.
AppFailure move_failed(std::string_view text, const OwnedPathOutcome& outcome);
// Whether the item `expected` is under `leaf` in `folder`: a move reported as failed may have
// happened all the same.
bool arrived(const UniqueFd& folder, const std::string& leaf, const FileIdentity& expected);

// A name that exists in a destination folder.
struct ExistingName {
  std::string name;     // its own spelling there
  bool listed = false;  // as the folder's listing holds it
};


// One apply, from the backup area's creation to the report or the rollback.
//
// Items go in plan order, one by one on the calling thread, except a long run of files: files
// never create folders, and files of different folders do not touch each other's names, so a run
// of them is cut between folders into ranges that lanes apply at the same time. Each lane keeps
// its own record of what it did; the records are joined in plan order afterwards, so the journal,
// the report and the rollback are those of the one-thread apply. Lanes beyond the first failure
// are stopped; what they did before the stop is in the journal, and undone first.
class PlanApply {
 public:
  PlanApply(const PlanApplyRequest& request, CommitTimer& timer,
            const CommitEnvironment& environment, FolderListingCache* listings);

  CommitOutcome run();

 private:
  // A destination folder the apply goes into, for the folder walk: node 0 is the destination.
  using TargetNode = WalkFolder;
  // An existing file moved into the backup area: where it is now, where it came from (the folder's
  // node and the name there).
  struct Backup {
    fs::path path;
    size_t origin_node = 0;
    std::string origin_leaf;
    FileIdentity identity;
  };
  // Relative paths are the plan's own. A record is kept small, since there is one per file: its
  // full path is made only when the rollback names it, and a backup is kept apart.
  static constexpr size_t kNoBackup = static_cast<size_t>(-1);
  struct JournalRecord {
    RelativePath relative_path;
    size_t node = 0;  // the folder it went into
    std::string leaf;  // its name there
    size_t backup = kNoBackup;  // its entry in the lane's `backups`
    CommitEntryOutcome outcome;
    std::optional<FileIdentity> moved;  // the staged item, once it is in place
  };
  // A folder the apply created. Its path is made from its node when the rollback names it; only
  // a folder without a node keeps its path.
  struct CreatedFolder {
    RelativePath relative_path;
    size_t node = 0;  // its own node; kNoNode when its identity could not be read
    std::optional<FileIdentity> identity;
    std::string unidentified_path;  // without a node only
    uint32_t mode = 0777;  // the staged folder's, as the plan gives it
  };
  // Where the items of one staged folder go: the destination folder (under its own name, which
  // may differ in case), its path relative to the destination and its node. The relative path is
  // the plan's own as long as every folder on the way is spelled as staged, and is built on the
  // path of the folder above otherwise: a name per folder either way.
  //
  // A folder that existed is known by its path, the key of its listing in the commit's cache. A
  // folder the apply created holds only what the apply put there (or what another process put
  // there since, which a look-up of a name that is there finds): its names are kept here, and it
  // needs no path of its own, so a deep new tree costs no path per level.
  struct Place {
    std::string path;       // a folder that existed only
    size_t path_size = 0;   // the length of its path
    bool created = false;
    RelativePath relative;
    bool is_respelled = false;  // a folder on the way, this one included, is spelled otherwise
    size_t node = 0;
    // What a file made in this folder would take (safefs/folder_group.h): its group, and its
    // default access list (null: none). A file that lands in it is given these where the staging
    // folder handed down others; a folder the apply creates takes them from its parent. At the
    // destination, what the staging folder handed down.
    uint32_t group = 0;
    std::shared_ptr<const std::string> default_acl;
    // Whether a folder on the way from the destination is reached under another name: fixed once
    // the alias probe has answered, since it keeps every verdict (guarded by `names_mutex_`).
    mutable std::optional<bool> reached_by_alias;
    // A created folder's names (guarded by `names_mutex_`).
    mutable NamesByKey names;
  };
  // Whether a destination folder was there before the apply or the apply created it.
  enum class FolderOrigin { kExisted, kCreated };
  // The place of the staged folder `item`, found in the folder of `parent` under `actual` as node
  // `node`.
  Place place_in(const Place& parent, const CommitPlanItem& item, std::string_view actual,
                 size_t node, FolderOrigin origin) const;
  static constexpr size_t kNoNode = static_cast<size_t>(-1);

  // What one thread of the apply holds: its ways to the staged items and to the destination
  // folders (a descriptor or two each, never one per item), and what it did, in plan order.
  struct Lane {
    Lane(PlanApply& apply, CommitTimer& lane_timer)
        : timer(lane_timer),
          staged_items(apply.staging_root_, apply.plan_),
          walk([&apply](size_t node) {
            const TargetNode& n = apply.nodes_[node];
            return n.node();
          }) {}

    CommitTimer& timer;
    // Items come grouped by folder (the plan sorts by depth, then by path), so the staged folder
    // of the current items and their destination folder are found once per group and kept open.
    StagedItemFinder staged_items;
    // The walk between destination folders, and the folder of the current group of items with the
    // folder above it, for the check that its name still leads to it.
    FolderWalk walk;
    ItemHandle destination_handle;
    std::optional<size_t> group_node;
    ItemHandle group;

    // Journal records made before the lane's first item: the number of the next backup is this
    // plus the lane's own records (every file applied before makes one record under the policies
    // that make backups).
    size_t journal_base = 0;
    std::vector<JournalRecord> journal;
    std::vector<Backup> backups;  // in the order of the records that own them
    CommitReport report;  // its entries and counts
    std::vector<ResidualPath> failed_moves;
    bool name_collision = false;
  };
  // A lane of a run of files, with its own timer and, once it has run, its range and outcome.
  struct FileLane;

  // The path of `leaf` in the folder of `node`, as the place of that folder spells it.
  std::string target_path(size_t node, std::string_view leaf) const;
  std::string created_path(const CreatedFolder& folder) const;
  enum class ZoneState { kNone, kApplied, kNotApplied };

  std::expected<void, AppFailure> apply_item(Lane& lane, const CommitPlanItem& item);
  std::expected<void, AppFailure> apply_folder(Lane& lane, const CommitPlanItem& item,
                                               const Place& parent, const std::string& leaf,
                                               const UniqueFd& folder);
  std::expected<void, AppFailure> apply_file(Lane& lane, const CommitPlanItem& item,
                                             PinnedItem staged, const Place& parent,
                                             const std::string& leaf, const UniqueFd& folder);
  // Gives the staged file behind `fd`, which goes into the folder of `parent`, what a file made
  // there takes where the staging folder handed down another group or access list.
  std::expected<void, AppFailure> take_landing_rule(int fd, const Place& parent) const;
  // The mark on the staged file, when the commit came with one.
  std::expected<ZoneState, AppFailure> mark_zone(Lane& lane, const CommitPlanItem& item);
  // Under the policy overwrite: the existing file `actual` in `folder` makes way for the staged
  // file. True when the two were swapped (the staged file is in place, counted as overwritten but
  // without its entry); false when the existing file was moved aside, with its backup and journal
  // record made, and the staged file is still to be moved in under its own name.
  std::expected<bool, AppFailure> replace_existing(Lane& lane, const CommitPlanItem& item,
                                                   PinnedItem& staged, const Place& parent,
                                                   const UniqueFd& folder,
                                                   const std::string& actual);
  // Under the policy overwrite: the existing item `actual` in `folder`, which must be a file,
  // held for its move.
  std::expected<PinnedItem, AppFailure> existing_to_replace(Lane& lane, const UniqueFd& folder,
                                                            const std::string& actual);
  // The name the next backup of `lane` gets in the backup area.
  std::string next_backup_leaf(const Lane& lane) const;
  // Where the file system can swap two names: the staged file goes into the backup area under
  // its backup's name and then swaps places with `existing` in one step, so that the user's name
  // holds the old file or the new one at every moment; it then takes the name it was staged
  // under. True when done (its journal record made); false when the file system cannot swap
  // (the staged file is back in staging and nothing else changed).
  std::expected<bool, AppFailure> swap_in(Lane& lane, const CommitPlanItem& item,
                                          PinnedItem& staged, const PinnedItem& existing,
                                          const Place& parent, const UniqueFd& folder);
  // The staged file parked in the backup area as `backup_leaf` goes back where it was staged;
  // when it cannot, it is deleted from the area (a staged file not moved in goes with the staging
  // folder anyway), else named as left behind. Whether it is back in staging.
  bool return_to_staging(Lane& lane, PinnedItem& staged, const std::string& backup_leaf);
  // Under the policy overwrite, where the file system cannot swap: moves the existing item into
  // the backup area, after the area's record is written.
  std::expected<Backup, AppFailure> move_aside(Lane& lane, const RelativePath& relative_path,
                                               const Place& parent, PinnedItem existing);
  // Writes the backup area's record once, before the first backup is moved in by a rename.
  std::expected<void, AppFailure> ensure_backup_record(Lane& lane);
  // For a backup area that stays with backups in it (a rollback that could not restore everything,
  // or backups that could not be deleted): its record is written when the swap made none.
  void keep_backup_area();
  void remove_backup_record();
  std::expected<std::string, AppFailure> free_name(const Place& parent, const UniqueFd& folder,
                                                   const std::string& leaf);
  // The name under which `leaf` exists in the folder of `parent` (open as `folder`), ignoring
  // case: found in the folder's listing, or under its own name when the listing is older than the
  // entry (or the folder cannot be listed), and existing when its metadata can be read following
  // links.
  std::optional<ExistingName> existing_name(const Place& parent, const UniqueFd& folder,
                                            const std::string& leaf);
  // The spelling under which `leaf`, which exists in the folder of `parent` but is not among the
  // names known for it, is there: the folder's names are read again.
  std::optional<std::string> fresh_spelling(const Place& parent, const UniqueFd& folder,
                                            const std::string& leaf);
  void note_added(const Place& parent, std::string_view leaf);
  void note_removed(const Place& parent, std::string_view leaf);
  // The item found again in staging, and the destination folder it goes to.
  std::expected<PinnedItem, AppFailure> revalidate(Lane& lane, const CommitPlanItem& item);
  std::expected<const UniqueFd*, AppFailure> target_folder(Lane& lane, const Place& place);
  const Place* place_of(const RelativePath& relative_parent) const;
  // Whether the existing item `existing` in `parent` is reached under another name than its own,
  // or a folder above it is (the alias probe).
  bool reached_by_alias(const Place& parent, const ExistingName& existing);
  // A node for the folder `name` in the folder of node `parent`, opened as `folder`: nothing when
  // its identity cannot be read.
  std::optional<size_t> add_node(size_t parent, const std::string& name, const UniqueFd& folder);
  // The lane's walk stands in the destination, reached without a link; it must be the
  // destination the apply began with.
  std::expected<void, AppFailure> stand_at_destination(Lane& lane);
  // The folder of `node`, walked to from where the lane's walk stands, else from the destination.
  std::expected<const UniqueFd*, WalkFailure> walk_to(Lane& lane, size_t node);
  // For the rollback: walk_to, and the folder must still be under its name in the folder above
  // it. A folder found elsewhere or not at all is noted as lost.
  const UniqueFd* undo_folder(size_t node);

  // The end of the run of files that starts at `at` when lanes are worth it for that run, else
  // `at`; `lanes` is then how many.
  size_t file_run_end(size_t at, size_t& lanes) const;
  // Applies the files [begin, end) on `lanes` lanes at once and joins what they did to the main
  // lane's record, in plan order.
  std::expected<void, AppFailure> apply_files_in_lanes(size_t begin, size_t end, size_t lanes);
  // Runs the first `count` file lanes at once, the first on the calling thread, and adds their
  // shares to the commit's timer.
  void run_lanes(size_t count, size_t end);
  // Applies the range of `lane` up to its first failure, or up to an item at or beyond `lowest`,
  // the lowest failure any lane knows of.
  void run_lane(FileLane& lane, std::atomic<size_t>& lowest);
  // Joins the records of the first `count` file lanes to the main lane's, in plan order, and
  // empties them: the first failure, or an internal fault raised again here.
  std::expected<void, AppFailure> join_lanes(size_t count);

  // Counts a file placed in the destination, with its entry.
  void count_placed(Lane& lane, const CommitPlanItem& item, CommitEntryOutcome outcome,
                    ZoneState zone);

  // The backups and the backup area removed after a full apply: the report, else a failure that
  // keeps what was applied. `unclosed`: why a created folder could not be given its modes, which
  // fails the commit all the same.
  CommitOutcome finish(std::optional<AppFailure> unclosed);
  CommitOutcome roll_back(AppFailure failure);
  // Undoes one journal record: the item moved in deleted, its backup renamed back. What could not
  // be undone is added to `restore_failed` and `residuals`.
  void undo_record(const JournalRecord& record, std::vector<CommitEntryRecord>& restore_failed,
                   std::vector<ResidualPath>& residuals);
  // Deletes the item a record moved in, when it is still the one moved; false when it stays (its
  // backup then stays in the area).
  bool remove_moved_in(const JournalRecord& record, std::vector<CommitEntryRecord>& restore_failed,
                       std::vector<ResidualPath>& residuals);
  // Renames a record's backup back to where it came from.
  void restore_backup(const JournalRecord& record, std::vector<CommitEntryRecord>& restore_failed,
                      std::vector<ResidualPath>& residuals);
  // After a full apply: takes from each folder the apply created the owner bits its staged
  // folder's modes lack (an archive's 0555 folder), the deepest first, as it was made with them so
  // that items could go in. Keeps what the kernel gave it (the setgid bit, the bounds of a default
  // access list). A folder that cannot be reached, examined or given its modes keeps its owner
  // bits and the others are closed all the same; the items are in place, and the first such
  // failure is the commit's.
  std::expected<void, AppFailure> close_created_folders();
  // Removes the folders the apply created, the last first.
  void remove_created_folders(std::vector<CommitEntryRecord>& restore_failed,
                              std::vector<ResidualPath>& residuals);
  // The failure a rollback ends with: rolled back (the backup area removed) when nothing was left
  // behind, else with the restore message.
  CommitOutcome rolled_back_failure(AppFailure cause,
                                    std::vector<CommitEntryRecord> restore_failed,
                                    std::vector<ResidualPath> residuals);
  // Undoes an overwrite by swapping the two files back in one step, so that the user's name
  // holds one of them at every moment of the rollback too; the new file, then in the backup
  // area, is deleted. False when the swap was not made (nothing changed): the caller takes the
  // two steps of deleting the new file and renaming the old one back.
  bool swap_back(const JournalRecord& record, const Backup& backup,
                 std::vector<CommitEntryRecord>& restore_failed,
                 std::vector<ResidualPath>& residuals);
  // What the removal of the backup area left: the area where it stands (it could not be removed),
  // or, where another item stands under its name now, the failure that says so and the area,
  // emptied, where its descriptor shows it now (none where that cannot be told).
  struct BackupAreaLeft {
    std::optional<ResidualPath> residual;
    std::optional<AppFailure> swapped;
  };
  // The backup area's folder, held since its making.
  const UniqueFd& backup_folder() const { return backup_staging_.hold->folder; }
  // Removes the backup area, emptied, while its name leads to it.
  std::optional<BackupAreaLeft> remove_backup_area() const;
  // The report of everything applied; the entries are moved into it.
  CommitReport take_report();
  void add_residual(std::vector<ResidualPath>& list, const OwnedPathOutcome& outcome) const;

  const fs::path& staging_root_;
  const fs::path& destination_;
  const CommitPlan& plan_;
  const ExtractionConflictPolicy policy_;
  const std::optional<ZoneIdentifierContent>& zone_;
  const HandDown& handed_down_;
  CommitTimer& timer_;
  const CommitEnvironment& environment_;

  // The backup area; its path as made names what is left in it.
  StagingArea backup_staging_;
  bool lacks_named_streams_ = false;
  uint32_t umask_ = 077;  // the process's, read once per apply
  // Set when the file system refused to swap two names: overwrites take two renames from then on.
  std::atomic<bool> exchange_unsupported_{false};
  // The backup area's record, once written (lanes write it under the mutex).
  std::mutex record_mutex_;
  std::optional<FileIdentity> record_identity_;

  // The names of the destination as the commit sees them; lanes share them under the mutex.
  std::mutex names_mutex_;
  NameAliasCache alias_cache_;
  std::vector<CreatedFolder> created_;
  // Staged folder to its place in the destination.
  std::unordered_map<RelativePath, Place, RelativePathHash> places_;
  Place root_place_;
  // The destination folders met. Only folders add to these, never during a run of files.
  std::vector<TargetNode> nodes_;
  std::vector<bool> lost_;  // by node: the rollback found the folder moved away or gone

  // The lane of the calling thread, which holds the record of the whole apply; the lanes of runs
  // of files, made at the first run that needs them and kept for the next.
  Lane main_;
  std::vector<std::unique_ptr<FileLane>> file_lanes_;
};

struct PlanApply::FileLane {
  FileLane(PlanApply& apply, const CommitTimer& main_timer)
      : own_timer(CommitTimer::begin(main_timer.destination_pre_existed, main_timer.timing_on(),
                                     main_timer.clock)),
        lane(apply, own_timer) {}

  CommitTimer own_timer;
  Lane lane;
  size_t begin = 0;
  size_t end = 0;
  std::optional<AppFailure> failure;  // the first failure of the range
  std::exception_ptr fault;           // an internal fault, raised again on the calling thread
  uint64_t busy_us = 0;               // how long the lane ran
};

}  // namespace orvanta::commit_apply
