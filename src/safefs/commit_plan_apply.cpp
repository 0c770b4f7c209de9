#include "safefs/commit_plan_apply.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/utf8.h"
#include "observe/execution_stack.h"
#include "core/app_failure.h"
#include "platform/fs.h"
#include "safefs/backup_record.h"
#include "safefs/file_primitives.h"
#include "safefs/rename_no_replace.h"
#include "safefs/staging_area.h"

namespace orvanta {

namespace {

namespace fs = std::filesystem;
using enum AppErrorCode;
using platform::OsError;
using platform::UniqueFd;

constexpr std::string_view kDestinationUncheckable = "Orvanta: 解凍先を確認できませんでした";
constexpr std::string_view kDestinationNotFolder = "Orvanta: 解凍先がフォルダーではありません";
constexpr std::string_view kBackupUnpinned = "Orvanta: 退避先を固定できませんでした";
constexpr std::string_view kFolderNotCreated = "Orvanta: 出力フォルダーを作成できませんでした";
constexpr std::string_view kFolderFileConflict =
    "Orvanta: フォルダーとファイルの競合を安全に解決できません";
constexpr std::string_view kExistingUncheckable = "Orvanta: 既存ファイルを確認できませんでした";
constexpr std::string_view kExistingIsFolder = "Orvanta: 既存フォルダーをファイルで上書きできません";
constexpr std::string_view kExistingUnpinned = "Orvanta: 既存ファイルを固定できませんでした";
constexpr std::string_view kExistingNotMoved = "Orvanta: 既存ファイルを安全に退避できませんでした";
constexpr std::string_view kNoRenameParent = "Orvanta: 改名先を作成できませんでした";
constexpr std::string_view kNoFreeName = "Orvanta: 改名先を確保できませんでした";
constexpr std::string_view kStagedNotMoved = "Orvanta: staging の項目を安全に確定できませんでした";
constexpr std::string_view kStagedChanged = "Orvanta: staging の項目が検証後に変化しました";
constexpr std::string_view kBackupsLeft =
    "Orvanta: 退避済みの既存ファイルを完全に後始末できませんでした";
constexpr std::string_view kRestoreIncomplete = "Orvanta: 既存ファイルの復元を完了できませんでした";
constexpr std::string_view kBackupAreaLeft =
    "Orvanta: rollback 後の退避領域を完全に後始末できませんでした";

// The longest path the system takes whole (PATH_MAX, 4,096 bytes with the terminator).
constexpr size_t kLongestWholePath = 4095;
// A run of files shorter than this is applied on the calling thread: for it, threads cost more
// than they save.
constexpr size_t kParallelFiles = 1024;
// The least number of files worth a lane of its own, and the most lanes.
constexpr size_t kFilesPerLane = 128;
constexpr size_t kMostLanes = 8;
// Candidates of the policy rename-new: name_1 to name_9999.
constexpr uint32_t kMaxRenameAttempts = 9999;
// The mode of a folder the commit creates: what any new folder gets (the umask applies).
constexpr uint32_t kNewFolderMode = 0777;

// The failure `text` with `code`, which tags it when it becomes a message.
AppFailure tagged(std::string_view text, AppErrorCode code) {
  return AppFailure{code, std::string(text)};
}
AppFailure from_io(std::string_view text, const OsError& error) {
  return app_failure_from_io(text, error);
}
// A failed move: the I/O error's code when a call failed, else an internal fault of the move.
AppFailure move_failed(std::string_view text, const OwnedPathOutcome& outcome) {
  if (outcome.kind == OwnedPathKind::Io && outcome.error) return from_io(text, *outcome.error);
  return tagged(text, ERR_INTERNAL);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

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

// A name that exists in a destination folder.
struct ExistingName {
  std::string name;     // its own spelling there
  bool listed = false;  // as the folder's listing holds it
};

// Whether the item `expected` is under `leaf` in `folder`: a move reported as failed may have
// happened all the same.
bool arrived(const UniqueFd& folder, const std::string& leaf, const FileIdentity& expected) {
  const auto found = open_pinned_at(folder, leaf, false);
  return found && found->identity == expected;
}

// The failure of a folder walk that failed on the staged side.
AppFailure walk_failure_text(WalkFailure failure) {
  switch (failure) {
    case WalkFailure::kLink:
      return tagged(kReparsePointText, ERR_DEST_UNSAFE);
    case WalkFailure::kChanged:
      return tagged(kStagedChanged, ERR_DEST_UNSAFE);
    case WalkFailure::kVanished:
    case WalkFailure::kNotFolder:
    case WalkFailure::kUnreadable:
      break;
  }
  return tagged(kPathUncheckableText, ERR_DEST_UNSAFE);
}

// A folder's path joined with a name in it, as a path's "/" would join them; a relative path
// ('/'-joined, "" for the top) joins the same way.
std::string join_path(std::string_view folder, std::string_view leaf) {
  std::string joined;
  joined.reserve(folder.size() + 1 + leaf.size());
  joined.append(folder);
  if (!joined.empty() && !joined.ends_with('/')) joined.push_back('/');
  joined.append(leaf);
  return joined;
}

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
  PlanApply(const fs::path& staging_root, const fs::path& destination, const CommitPlan& plan,
            ExtractionConflictPolicy policy, const std::optional<ZoneIdentifierContent>& zone,
            CommitTimer& timer, const CommitEnvironment& environment,
            FolderListingCache* listings);

  CommitOutcome run();

 private:
  // A destination folder the apply goes into, for the folder walk: node 0 is the destination.
  struct TargetNode {
    size_t parent = 0;
    size_t depth = 0;
    std::string name;
    FileIdentity identity;
  };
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
    // Whether a folder on the way from the destination is reached under another name: fixed once
    // the alias probe has answered, since it keeps every verdict (guarded by `names_mutex_`).
    mutable std::optional<bool> reached_by_alias;
    // A created folder's names (guarded by `names_mutex_`).
    mutable NamesByKey names;
  };
  // The place of the staged folder `item`, found in the folder of `parent` under `actual` as node
  // `node`: a folder that existed when `created` is false.
  Place place_in(const Place& parent, const CommitPlanItem& item, std::string_view actual,
                 size_t node, bool created) const;
  static constexpr size_t kNoNode = static_cast<size_t>(-1);

  // What one thread of the apply holds: its ways to the staged items and to the destination
  // folders (a descriptor or two each, never one per item), and what it did, in plan order.
  struct Lane {
    Lane(PlanApply& apply, CommitTimer& lane_timer)
        : timer(lane_timer),
          staged_items(apply.staging_root_, apply.plan_),
          walk([&apply](size_t node) {
            const TargetNode& n = apply.nodes_[node];
            return WalkNode{n.parent, n.depth, n.name, n.identity};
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

  // Counts a file placed in the destination, with its entry.
  void count_placed(Lane& lane, const CommitPlanItem& item, CommitEntryOutcome outcome,
                    ZoneState zone);

  CommitOutcome finish();
  CommitOutcome roll_back(AppFailure failure);
  // Undoes an overwrite by swapping the two files back in one step, so that the user's name
  // holds one of them at every moment of the rollback too; the new file, then in the backup
  // area, is deleted. False when the swap was not made (nothing changed): the caller takes the
  // two steps of deleting the new file and renaming the old one back.
  bool swap_back(const JournalRecord& record, const Backup& backup,
                 std::vector<CommitEntryRecord>& restore_failed,
                 std::vector<ResidualPath>& residuals);
  // The report of everything applied; the entries are moved into it.
  CommitReport take_report();
  void add_residual(std::vector<ResidualPath>& list, const OwnedPathOutcome& outcome) const;

  const fs::path& staging_root_;
  const fs::path& destination_;
  const CommitPlan& plan_;
  const ExtractionConflictPolicy policy_;
  const std::optional<ZoneIdentifierContent>& zone_;
  CommitTimer& timer_;
  const CommitEnvironment& environment_;

  fs::path backup_area_;
  FileIdentity backup_identity_;
  UniqueFd backup_fd_;
  bool lacks_named_streams_ = false;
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

// Out of the class: the lanes' vector can only be destroyed, should the constructor unwind, once
// FileLane is complete.
PlanApply::PlanApply(const fs::path& staging_root, const fs::path& destination,
                     const CommitPlan& plan, ExtractionConflictPolicy policy,
                     const std::optional<ZoneIdentifierContent>& zone, CommitTimer& timer,
                     const CommitEnvironment& environment, FolderListingCache* listings)
    : staging_root_(staging_root),
      destination_(destination),
      plan_(plan),
      policy_(policy),
      zone_(zone),
      timer_(timer),
      environment_(environment),
      alias_cache_(listings != nullptr ? std::move(*listings)
                                       : FolderListingCache(environment.names)),
      main_(*this, timer) {}

CommitOutcome PlanApply::run() {
  auto area = create_staging_area(destination_.string(), kBackupLabel);
  if (!area) return std::unexpected(plain_commit_failure(std::move(area.error())));
  backup_area_ = area->path;
  // The area is used through the folder opened here, which must be the folder just created.
  std::optional<PinnedItem> pinned;
  if (area->identity) {
    if (auto opened = open_pinned(backup_area_, false);
        opened && opened->identity == *area->identity) {
      pinned = std::move(*opened);
    }
  }
  if (!pinned) {
    if (auto parent = platform::open_directory_path(backup_area_.parent_path().string())) {
      (void)platform::unlink_at(parent->get(), backup_area_.filename().string(), true);
    }
    return std::unexpected(plain_commit_failure(tagged(kBackupUnpinned, ERR_INTERNAL)));
  }
  backup_identity_ = pinned->identity;
  backup_fd_ = std::move(pinned->fd);

  if (zone_) {
    lacks_named_streams_ = timer_.timed(CommitSlot::kZoneMark,
                                        [&] { return volume_lacks_named_streams(staging_root_); });
  }

  root_place_ = Place{};
  root_place_.path = destination_.native();
  root_place_.path_size = root_place_.path.size();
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
  return finish();
}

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

  // A lane stops at its first failure, and before an item beyond the lowest failure known: such
  // an item would not have been reached by the one-thread apply.
  std::atomic<size_t> lowest{end};
  const auto run_lane = [this, &lowest](FileLane& lane) {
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
  };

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
  const MonotonicReading before = timer_.timing_on() ? timer_.clock() : MonotonicReading{};
  {
    std::vector<std::jthread> threads;
    threads.reserve(starts.size() - 1);
    for (size_t r = 1; r < starts.size(); ++r) {
      FileLane* lane = file_lanes_[r].get();
      try {
        threads.emplace_back([&run_lane, lane] { run_lane(*lane); });
      } catch (const std::system_error&) {
        // No thread to be had: the range is applied here.
        run_lane(*lane);
      }
    }
    run_lane(*file_lanes_[0]);
  }
  if (timer_.timing_on()) {
    std::vector<const CommitTimer*> timers;
    uint64_t busy_us = 0;
    for (size_t r = 0; r < starts.size(); ++r) {
      timers.push_back(&file_lanes_[r]->own_timer);
      busy_us += file_lanes_[r]->busy_us;
    }
    timer_.add_shares(timers, busy_us, before, timer_.clock());
  }

  // The lanes' records in plan order. Entries and counts stop with the lane of the first failure,
  // as the one-thread apply stops there; journals do not, so that what later lanes did is undone.
  bool failed = false;
  std::optional<AppFailure> first_failure;
  std::exception_ptr fault;
  for (size_t r = 0; r < starts.size(); ++r) {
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

const PlanApply::Place* PlanApply::place_of(const RelativePath& relative_parent) const {
  if (relative_parent.empty()) return &root_place_;
  // A plan lists every folder before its contents: a folder not met yet is not in this plan.
  const auto it = places_.find(relative_parent);
  return it == places_.end() ? nullptr : &it->second;
}

bool PlanApply::reached_by_alias(const Place& parent, const ExistingName& existing) {
  // A name the folder's listing holds is its own name there, as the probe would find once more:
  // only the folders above may lead elsewhere. A path too long for the system to take whole is
  // probed whole, which fails and so counts as a collision, as it always did.
  const std::lock_guard lock(names_mutex_);
  if (existing.listed && parent.path_size + 1 + existing.name.size() <= kLongestWholePath) {
    if (!parent.reached_by_alias) {
      parent.reached_by_alias =
          probe_name_alias(alias_cache_, destination_, parent.relative.text());
    }
    return *parent.reached_by_alias;
  }
  return probe_name_alias(alias_cache_, destination_,
                          join_path(parent.relative.text(), existing.name));
}

std::optional<ExistingName> PlanApply::existing_name(const Place& parent, const UniqueFd& folder,
                                                     const std::string& leaf) {
  // The names are shared by the lanes; the system is asked outside the lock.
  auto listed = [&]() -> std::expected<std::optional<std::string>, OsError> {
    const std::lock_guard lock(names_mutex_);
    if (parent.created) return pick_name(parent.names, leaf);
    return alias_cache_.listings.find_listed(parent.path, leaf, false);
  }();
  std::string actual = leaf;
  const bool from_listing = listed && listed->has_value();
  if (from_listing) {
    actual = std::move(**listed);
  } else if (listed) {
    // Not listed: the name itself decides, and only a name that exists needs the fresh listing
    // that tells under which spelling.
    if (!platform::stat_at(folder.get(), leaf, true)) return std::nullopt;
    if (auto found = fresh_spelling(parent, folder, leaf)) actual = std::move(*found);
  }
  if (!platform::stat_at(folder.get(), actual, true)) return std::nullopt;
  return ExistingName{std::move(actual), from_listing};
}

std::optional<std::string> PlanApply::fresh_spelling(const Place& parent, const UniqueFd& folder,
                                                     const std::string& leaf) {
  if (parent.created) {
    // Put there by another process: the folder's names, read through its descriptor, are its
    // names from now on.
    auto names = platform::list_directory_at(folder.get());
    if (!names) return std::nullopt;
    NamesByKey fresh = names_by_key(std::move(*names));
    std::optional<std::string> found = pick_name(fresh, leaf);
    const std::lock_guard lock(names_mutex_);
    parent.names = std::move(fresh);
    return found;
  }
  const std::lock_guard lock(names_mutex_);
  auto found = alias_cache_.listings.find_ignoring_case(parent.path, leaf);
  if (!found || !found->has_value()) return std::nullopt;
  return std::move(**found);
}

void PlanApply::note_added(const Place& parent, std::string_view leaf) {
  const std::lock_guard lock(names_mutex_);
  if (!parent.created) {
    alias_cache_.listings.note_added(parent.path, leaf);
    return;
  }
  add_name(parent.names, leaf);
}

void PlanApply::note_removed(const Place& parent, std::string_view leaf) {
  const std::lock_guard lock(names_mutex_);
  if (!parent.created) {
    alias_cache_.listings.note_removed(parent.path, leaf);
    return;
  }
  remove_name(parent.names, leaf);
}

std::string PlanApply::target_path(size_t node, std::string_view leaf) const {
  // Built once at its full length: a deep folder's path is not copied again per level.
  std::vector<size_t> chain;
  size_t length = destination_.native().size() + 1 + leaf.size();
  for (size_t at = node; at != 0; at = nodes_[at].parent) {
    chain.push_back(at);
    length += nodes_[at].name.size() + 1;
  }
  std::string path;
  path.reserve(length);
  path = destination_.native();
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    if (!path.ends_with('/')) path.push_back('/');
    path.append(nodes_[*at].name);
  }
  if (!path.ends_with('/')) path.push_back('/');
  path.append(leaf);
  return path;
}

std::string PlanApply::created_path(const CreatedFolder& folder) const {
  if (folder.node == kNoNode) return folder.unidentified_path;
  return target_path(nodes_[folder.node].parent, nodes_[folder.node].name);
}

PlanApply::Place PlanApply::place_in(const Place& parent, const CommitPlanItem& item,
                                     std::string_view actual, size_t node, bool created) const {
  Place place;
  // As join_path joins them: the destination's path may end with its own '/'.
  const bool slash = !(&parent == &root_place_ && destination_.native().ends_with('/'));
  place.path_size = parent.path_size + (slash ? 1 : 0) + actual.size();
  place.created = created;
  if (!created) {
    place.path = parent.created ? target_path(parent.node, actual) : join_path(parent.path, actual);
  }
  place.node = node;
  // The plan's own path serves while every folder on the way, this one included, is spelled as
  // staged: the item's relative path is then its parent's with this very name below it.
  if (!parent.is_respelled && actual == item.relative_path.name()) {
    place.relative = item.relative_path;
  } else {
    place.relative = parent.relative.child(std::string(actual));
    place.is_respelled = true;
  }
  return place;
}

std::optional<size_t> PlanApply::add_node(size_t parent, const std::string& name,
                                          const UniqueFd& folder) {
  const auto identity = file_identity(folder.get());
  if (!identity) return std::nullopt;
  nodes_.push_back(TargetNode{parent, nodes_[parent].depth + 1, name, *identity});
  return nodes_.size() - 1;
}

std::expected<void, AppFailure> PlanApply::stand_at_destination(Lane& lane) {
  auto opened = open_without_reparse_points(destination_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto identity = file_identity(opened->fd.get());
  if (!identity) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
  if (nodes_.empty()) {
    nodes_.push_back(TargetNode{0, 0, {}, *identity});
  } else if (*identity != nodes_[0].identity) {
    return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
  }
  auto held = platform::duplicate_fd(opened->fd.get());
  if (!held) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
  lane.walk.stand_in(0, std::move(*held));
  lane.destination_handle = std::move(*opened);
  return {};
}

std::expected<const UniqueFd*, WalkFailure> PlanApply::walk_to(Lane& lane, size_t node) {
  if (lane.walk.standing()) {
    if (auto folder = lane.walk.go_to(node)) return folder;
    // The way from where the walk stood may be what changed: once more from the destination.
    lane.walk.leave();
  }
  if (!stand_at_destination(lane)) return std::unexpected(WalkFailure::kVanished);
  return lane.walk.go_to(node);
}

const UniqueFd* PlanApply::undo_folder(size_t node) {
  lost_.resize(nodes_.size(), false);
  const auto folder = walk_to(main_, node);
  if (!folder) {
    lost_[main_.walk.stuck_at()] = true;
    lost_[node] = true;
    return nullptr;
  }
  bool in_place = false;
  if (node == 0) {
    const auto state = name_state(main_.destination_handle);
    in_place = state && *state == NameState::kSame;
  } else if (auto above = platform::open_path_at((*folder)->get(), "..");
             above && check_walk_step(*above, nodes_[nodes_[node].parent].identity)) {
    const auto named = platform::stat_at(above->get(), nodes_[node].name, false);
    const auto held = platform::stat_fd((*folder)->get());
    in_place = named && held && named->same_inode(*held);
  }
  if (!in_place) {
    lost_[node] = true;
    main_.walk.leave();
    return nullptr;
  }
  return *folder;
}

std::expected<PinnedItem, AppFailure> PlanApply::revalidate(Lane& lane,
                                                           const CommitPlanItem& item) {
  return lane.timer.timed(CommitSlot::kSourceRevalidate,
                          [&] { return lane.staged_items.revalidate(item); });
}

std::expected<const UniqueFd*, AppFailure> PlanApply::target_folder(Lane& lane,
                                                                   const Place& place) {
  return lane.timer.timed(CommitSlot::kTargetAncestor,
                      [&]() -> std::expected<const UniqueFd*, AppFailure> {
    // Moves go through the folder found by the walk, so they land in it whatever its path leads
    // to later; each item still finds it under its name, or the folder is walked to again.
    if (lane.group_node == place.node) {
      if (const auto state = name_state(lane.group); state && *state == NameState::kSame) {
        return &lane.group.fd;
      }
      // No longer under its name: the walk starts again from the destination.
      lane.walk.leave();
    }
    lane.group_node.reset();
    lane.group = ItemHandle{};
    if (nodes_.empty()) {
      if (auto stood = stand_at_destination(lane); !stood) return std::unexpected(stood.error());
    }
    if (place.node == kNoNode) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
    auto folder = walk_to(lane, place.node);
    if (!folder) {
      if (folder.error() == WalkFailure::kLink) return std::unexpected(tagged(kReparsePointText, ERR_DEST_UNSAFE));
      return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
    }
    // The group's own descriptor, and the folder above it for the name check.
    ItemHandle group;
    auto held = platform::duplicate_fd((*folder)->get());
    if (!held) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
    group.fd = std::move(*held);
    // Read once for the whole group: every item's check compares the name with it.
    const auto status = platform::stat_fd(group.fd.get());
    if (!status) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
    note_held_inode(group, *status);
    if (place.node == 0) {
      auto above = platform::duplicate_fd(lane.destination_handle.parent_fd.get());
      if (!above) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
      group.parent_fd = std::move(*above);
      group.leaf = lane.destination_handle.leaf;
    } else {
      const TargetNode& node = nodes_[place.node];
      auto above = platform::open_path_at(group.fd.get(), "..");
      if (!above || !check_walk_step(*above, nodes_[node.parent].identity)) {
        return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
      }
      group.parent_fd = std::move(*above);
      group.leaf = node.name;
    }
    lane.group = std::move(group);
    lane.group_node = place.node;
    return &lane.group.fd;
  });
}

std::expected<void, AppFailure> PlanApply::apply_item(Lane& lane, const CommitPlanItem& item) {
  auto staged = revalidate(lane, item);
  if (!staged) return std::unexpected(std::move(staged.error()));

  const Place* found = place_of(item.relative_path.parent());
  if (found == nullptr) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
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
    if (!platform::make_directory_at(folder.get(), leaf, kNewFolderMode)) {
      return std::unexpected(tagged(kFolderNotCreated, ERR_DEST_NOT_WRITABLE));
    }
    // Its identity lets the rollback remove this folder and no other that took the name, and the
    // walk find it again.
    CreatedFolder created{item.relative_path, kNoNode, std::nullopt, {}};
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
    places_.insert_or_assign(item.relative_path, place_in(parent, item, leaf, created.node, true));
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
  const auto own = platform::stat_at(folder.get(), *actual, false);
  if (!own || !own->is_directory()) {
    return std::unexpected(tagged(kFolderFileConflict, ERR_DEST_EXISTS));
  }
  // The folder the items go into is the one just examined, reached from its folder by name.
  const auto node = lane.timer.timed(CommitSlot::kTargetAncestor, [&]() -> std::optional<size_t> {
    auto opened = platform::open_path_at(folder.get(), *actual);
    if (!opened) return std::nullopt;
    const auto status = platform::stat_fd(opened->get());
    if (!status || !status->is_directory() || !status->same_inode(*own)) return std::nullopt;
    return add_node(parent.node, *actual, *opened);
  });
  if (!node) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
  places_.insert_or_assign(item.relative_path,
                           place_in(parent, item, *actual, *node, false));
  return {};
}

std::expected<PinnedItem, AppFailure> PlanApply::existing_to_replace(Lane& lane,
                                                                     const UniqueFd& folder,
                                                                     const std::string& actual) {
  // The folder was reached without a link: the existing item itself must not be one.
  const auto own = lane.timer.timed(CommitSlot::kTargetAncestor,
                                    [&] { return platform::stat_at(folder.get(), actual, false); });
  if (!own) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
  if (own->is_symlink()) return std::unexpected(tagged(kReparsePointText, ERR_DEST_UNSAFE));
  if (own->is_directory()) {
    return std::unexpected(tagged(kExistingIsFolder, ERR_DEST_EXISTS));
  }
  auto existing = open_pinned_at(folder, actual, true);
  if (!existing) return std::unexpected(from_io(kExistingUnpinned, existing.error()));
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
    return rename_held_no_replace(staged, backup_fd_, backup_leaf);
  });
  if (!parked) {
    if (arrived(backup_fd_, backup_leaf, staged.identity)) {
      (void)return_to_staging(lane, staged, backup_leaf);
    } else {
      add_residual(lane.failed_moves, parked.error());
    }
    return std::unexpected(move_failed(kStagedNotMoved, parked.error()));
  }

  auto swapped = lane.timer.timed(CommitSlot::kFileMove, [&] {
    return exchange_held(HeldName{existing, folder, actual},
                         HeldName{staged, backup_fd_, backup_leaf});
  });
  // A check after the swap that failed leaves the swap to be looked at: it may have happened.
  if (!swapped && !(swapped.error().kind == OwnedPathKind::Io &&
                    arrived(folder, actual, staged.identity) &&
                    arrived(backup_fd_, backup_leaf, existing.identity))) {
    const bool back = return_to_staging(lane, staged, backup_leaf);
    if (swapped.error().kind == OwnedPathKind::Unsupported) {
      exchange_unsupported_.store(true);
      if (back) return false;
      return std::unexpected(tagged(kStagedNotMoved, ERR_INTERNAL));
    }
    add_residual(lane.failed_moves, swapped.error());
    return std::unexpected(move_failed(kExistingNotMoved, swapped.error()));
  }
  lane.backups.push_back(Backup{backup_area_ / backup_leaf, parent.node, actual, existing.identity});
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
    return rename_held_from(HeldName{staged, backup_fd_, backup_leaf}, staged.parent_fd,
                            staged.leaf);
  });
  if (back || arrived(staged.parent_fd, staged.leaf, staged.identity)) return true;
  if (!delete_at_if_identity_matches(backup_fd_, backup_leaf, staged.identity)) {
    lane.failed_moves.push_back(ResidualPath{backup_area_ / backup_leaf, true});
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
    return rename_pinned_no_replace(std::move(existing), backup_fd_, backup_leaf);
  });
  if (!moved) {
    if (arrived(backup_fd_, backup_leaf, identity)) {
      // Moved all the same (a check after the rename failed): the rollback must bring it back.
      lane.backups.push_back(Backup{backup_area_ / backup_leaf, parent.node, actual, identity});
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
  return Backup{backup_area_ / backup_leaf, parent.node, actual, identity};
}

std::expected<void, AppFailure> PlanApply::ensure_backup_record(Lane& lane) {
  const std::lock_guard lock(record_mutex_);
  if (record_identity_) return {};
  auto written = lane.timer.timed(CommitSlot::kFileMove, [&] {
    return write_backup_record(backup_fd_, backup_record_text(plan_));
  });
  if (!written) return std::unexpected(from_io(kExistingNotMoved, written.error()));
  record_identity_ = *written;
  return {};
}

void PlanApply::remove_backup_record() {
  if (!record_identity_) return;
  // One that cannot be removed keeps the area, which is then named as left behind.
  (void)timer_.timed(CommitSlot::kBackupCleanup, [&] {
    return delete_at_if_identity_matches(backup_fd_, kBackupRecordName, *record_identity_);
  });
}

std::expected<std::string, AppFailure> PlanApply::free_name(const Place& parent,
                                                            const UniqueFd& folder,
                                                            const std::string& leaf) {
  if (parent.path_size == 0) {
    return std::unexpected(tagged(kNoRenameParent, ERR_DEST_NOT_WRITABLE));
  }
  const std::string text = !leaf.empty() && platform::is_valid_utf8(leaf) ? leaf : std::string("file");
  for (uint32_t n = 1; n <= kMaxRenameAttempts; ++n) {
    auto candidate = unique_leaf_name(text, n);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    if (!existing_name(parent, folder, *candidate)) {
      return std::move(*candidate);
    }
  }
  return std::unexpected(tagged(kNoFreeName, ERR_DEST_NOT_WRITABLE));
}

std::expected<void, AppFailure> PlanApply::apply_file(Lane& lane, const CommitPlanItem& item,
                                                      PinnedItem staged, const Place& parent,
                                                      const std::string& leaf,
                                                      const UniqueFd& folder) {
  // The mark goes on the staged file before its target is looked at, skipped files included.
  ZoneState zone = ZoneState::kNone;
  if (zone_) {
    if (lacks_named_streams_) {
      zone = ZoneState::kNotApplied;
    } else {
      const ZoneWriteOutcome written = lane.timer.timed(CommitSlot::kZoneMark, [&] {
        return write_zone_identifier(staging_root_ / item.relative_path.text(), item.identity, *zone_);
      });
      if (!written) return std::unexpected(written.error());
      zone = *written == ZoneWriteStatus::kApplied ? ZoneState::kApplied : ZoneState::kNotApplied;
    }
  }

  std::string target_leaf = leaf;
  CommitEntryOutcome outcome = CommitEntryOutcome::committed();
  std::optional<Backup> backup;
  if (const std::optional<ExistingName> existing = existing_name(parent, folder, leaf)) {
    const std::string* actual = &existing->name;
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
      auto existing_file = existing_to_replace(lane, folder, *actual);
      if (!existing_file) return std::unexpected(std::move(existing_file.error()));
      if (!exchange_unsupported_.load()) {
        auto swapped = swap_in(lane, item, staged, *existing_file, parent, folder);
        if (!swapped) return std::unexpected(std::move(swapped.error()));
        if (*swapped) {
          ++lane.report.overwritten;
          lane.staged_items.give_back(std::move(staged.parent_fd));
          lane.timer.timed(CommitSlot::kHandleRelease,
                           [&] { return close_pinned_handle(std::move(staged)); });
          count_placed(lane, item, CommitEntryOutcome::overwritten(), zone);
          return {};
        }
      }
      auto aside = move_aside(lane, item.relative_path, parent, std::move(*existing_file));
      if (!aside) return std::unexpected(std::move(aside.error()));
      backup = std::move(*aside);
      ++lane.report.overwritten;
      outcome = CommitEntryOutcome::overwritten();
      lane.backups.push_back(*backup);
      lane.journal.push_back(JournalRecord{item.relative_path, parent.node, target_leaf,
                                           lane.backups.size() - 1, outcome, std::nullopt});
    }
  }

  auto moved = lane.timer.timed(CommitSlot::kFileMove, [&] {
    return rename_held_no_replace(staged, folder, target_leaf);
  });
  if (!moved) {
    if (arrived(folder, target_leaf, item.identity)) {
      // In place all the same (a check after the rename failed): the rollback must remove it.
      if (backup) {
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
  if (backup) {
    lane.journal.back().moved = identity;
  } else {
    lane.journal.push_back(
        JournalRecord{item.relative_path, parent.node, target_leaf, kNoBackup, outcome, identity});
  }

  count_placed(lane, item, std::move(outcome), zone);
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

CommitOutcome PlanApply::finish() {
  if (main_.name_collision) observe::note_operation_effect(1);

  std::vector<ResidualPath> residuals;
  bool incomplete = false;
  for (const Backup& backup : main_.backups) {
    const auto deleted = timer_.timed(CommitSlot::kBackupCleanup, [&] {
      return delete_at_if_identity_matches(backup_fd_, backup.path.filename().string(),
                                           backup.identity);
    });
    if (deleted) continue;  // deleted, or already gone
    incomplete = true;
    if (deleted.error().kind == OwnedPathKind::Io) {
      residuals.push_back(ResidualPath{backup.path, true});
    }
  }

  // Backups that could not be deleted keep the area: the items are in place all the same.
  const auto failed_after_applying = [&](std::vector<ResidualPath> left, RollbackOutcome rollback) {
    CommitFailure failure;
    failure.cause = tagged(kBackupsLeft, ERR_INTERNAL);
    failure.entries = main_.report.entries;
    failure.residuals = std::move(left);
    failure.rollback = std::move(rollback);
    failure.applied = take_report();
    return std::unexpected(std::move(failure));
  };
  if (incomplete) {
    return failed_after_applying(std::move(residuals),
                                 RollbackOutcome::not_attempted_backup_retained());
  }
  remove_backup_record();
  backup_fd_.reset();
  if (auto left = timer_.timed(CommitSlot::kBackupCleanup,
                               [&] { return remove_owned_item(backup_area_, backup_identity_); })) {
    return failed_after_applying({std::move(*left)}, RollbackOutcome::not_attempted());
  }
  return take_report();
}

CommitOutcome PlanApply::roll_back(AppFailure cause) {
  std::vector<CommitEntryRecord> restore_failed;
  std::vector<ResidualPath> residuals;

  for (auto record = main_.journal.rbegin(); record != main_.journal.rend(); ++record) {
    if (record->moved && record->backup != kNoBackup && !exchange_unsupported_.load() &&
        swap_back(*record, main_.backups[record->backup], restore_failed, residuals)) {
      continue;
    }
    if (record->moved) {
      // Through the folder it went into, found again by the walk: an item whose folder was moved
      // away or swapped is named as left behind, never counted as undone.
      const UniqueFd* folder = undo_folder(record->node);
      std::expected<bool, OwnedPathOutcome> deleted =
          folder ? delete_at_if_identity_matches(*folder, record->leaf, *record->moved)
                 : std::unexpected(OwnedPathOutcome::io(
                       platform::OsError::of_kind(platform::ErrorKind::kNotFound, {})));
      if (!deleted) {
        // The item moved in stays (or another took its name): its backup stays in the area.
        if (deleted.error().kind == OwnedPathKind::Io) {
          residuals.push_back(ResidualPath{target_path(record->node, record->leaf), true});
        }
        restore_failed.push_back(
            CommitEntryRecord{record->relative_path, record->outcome});
        continue;
      }
    }
    if (record->backup != kNoBackup) {
      const Backup& backup = main_.backups[record->backup];
      // Back through the folder found by the walk, never by a path that could lead elsewhere.
      auto restored = [&]() -> std::expected<PinnedItem, OwnedPathOutcome> {
        const UniqueFd* folder = undo_folder(backup.origin_node);
        if (folder == nullptr) return std::unexpected(OwnedPathOutcome::failed());
        auto held = open_pinned_at(backup_fd_, backup.path.filename().string(), true);
        if (!held) {
          if (is_missing_item_error(held.error())) return std::unexpected(OwnedPathOutcome::missing());
          return std::unexpected(OwnedPathOutcome::io(held.error()));
        }
        if (held->identity != backup.identity) return std::unexpected(OwnedPathOutcome::not_owned());
        return timer_.timed(CommitSlot::kFileMove, [&] {
          return rename_pinned_no_replace(std::move(*held), *folder, backup.origin_leaf);
        });
      }();
      if (restored) {
        timer_.timed(CommitSlot::kHandleRelease, [&] { close_pinned_handle(std::move(*restored)); });
      } else {
        if (restored.error().residual) residuals.push_back(*restored.error().residual);
        restore_failed.push_back(
            CommitEntryRecord{record->relative_path, record->outcome});
      }
    }
  }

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

  CommitFailure failure;
  failure.cause = std::move(cause);
  failure.entries = main_.report.entries;
  if (restore_failed.empty() && residuals.empty()) {
    remove_backup_record();
    backup_fd_.reset();
    const std::optional<ResidualPath> left = timer_.timed(
        CommitSlot::kBackupCleanup, [&] { return remove_owned_item(backup_area_, backup_identity_); });
    if (left) {
      failure.cleanup_message = tagged(kBackupAreaLeft, ERR_INTERNAL).message();
      failure.residuals.push_back(*left);
    }
    failure.residuals.insert(failure.residuals.end(), main_.failed_moves.begin(),
                             main_.failed_moves.end());
    failure.rollback = RollbackOutcome::rolled_back();
    return std::unexpected(std::move(failure));
  }
  failure.residuals = std::move(residuals);
  failure.residuals.insert(failure.residuals.end(), main_.failed_moves.begin(),
                           main_.failed_moves.end());
  failure.restore_message = tagged(kRestoreIncomplete, ERR_INTERNAL).message();
  failure.rollback = RollbackOutcome::rollback_failed(std::move(restore_failed), true);
  return std::unexpected(std::move(failure));
}

bool PlanApply::swap_back(const JournalRecord& record, const Backup& backup,
                          std::vector<CommitEntryRecord>& restore_failed,
                          std::vector<ResidualPath>& residuals) {
  if (backup.origin_node != record.node) return false;
  // Through the folder found by the walk, as the two steps go; each file must still be the one
  // the journal names.
  const UniqueFd* folder = undo_folder(record.node);
  if (folder == nullptr) return false;
  const auto moved = open_pinned_at(*folder, record.leaf, true);
  if (!moved || moved->identity != *record.moved) return false;
  const std::string backup_leaf = backup.path.filename().string();
  const auto kept = open_pinned_at(backup_fd_, backup_leaf, true);
  if (!kept || kept->identity != backup.identity) return false;
  const auto swapped = timer_.timed(CommitSlot::kFileMove, [&] {
    return exchange_held(HeldName{*kept, backup_fd_, backup_leaf},
                         HeldName{*moved, *folder, record.leaf});
  });
  if (!swapped && !(swapped.error().kind == OwnedPathKind::Io &&
                    arrived(*folder, record.leaf, backup.identity) &&
                    arrived(backup_fd_, backup_leaf, *record.moved))) {
    return false;
  }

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
  if (!delete_at_if_identity_matches(backup_fd_, backup_leaf, *record.moved)) {
    residuals.push_back(ResidualPath{backup.path, true});
  }
  return true;
}

}  // namespace

StagedItemFinder::StagedItemFinder(const fs::path& root, const CommitPlan& plan)
    : root_(root), walk_([this](size_t node) {
        const Node& n = nodes_[node];
        return WalkNode{n.parent, n.depth, n.name, n.identity};
      }) {
  nodes_.push_back(Node{});
  folders_.emplace(RelativePath(), 0);
  // Folders come before their contents in a plan: each finds its parent among those before it.
  for (const CommitPlanItem& item : plan.items) {
    if (!item.is_dir) continue;
    const auto parent = folders_.find(item.relative_path.parent());
    if (parent == folders_.end()) continue;
    nodes_.push_back(Node{parent->second, nodes_[parent->second].depth + 1,
                          std::string(item.relative_path.name()), item.identity});
    folders_.emplace(item.relative_path, nodes_.size() - 1);
  }
}

std::expected<const UniqueFd*, AppFailure> StagedItemFinder::folder_of(size_t node) {
  if (!walk_.standing()) {
    // From the root, which the first walk pins by the identity it reads now.
    auto opened = open_item(root_);
    if (!opened) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
    if (!root_pinned_) {
      const auto identity = file_identity(opened->fd.get());
      if (!identity) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
      nodes_[0].identity = *identity;
      root_pinned_ = true;
    } else if (auto checked = check_walk_step(opened->fd, nodes_[0].identity); !checked) {
      return std::unexpected(walk_failure_text(checked.error()));
    }
    walk_.stand_in(0, std::move(opened->fd));
  }
  auto folder = walk_.go_to(node);
  if (!folder) return std::unexpected(walk_failure_text(folder.error()));
  return *folder;
}

std::expected<PinnedItem, AppFailure> StagedItemFinder::revalidate(const CommitPlanItem& item) {
  const auto found = folders_.find(item.relative_path.parent());
  if (found == folders_.end()) return revalidate_staged_item(root_, item);
  if (lent_fd_ >= 0) {
    // The folder lent last was not given back: the walk starts again from the root.
    lent_fd_ = -1;
    walk_.leave();
  }
  auto folder = folder_of(found->second);
  if (!folder) return std::unexpected(std::move(folder.error()));
  lent_node_ = walk_.node();
  lent_fd_ = (*folder)->get();
  return revalidate_staged_item_in(walk_.leave(), item);
}

void StagedItemFinder::give_back(UniqueFd folder) {
  // Only the descriptor lent last (still open, so its number is its own); any other is closed.
  if (lent_fd_ < 0 || folder.get() != lent_fd_) return;
  walk_.stand_in(lent_node_, std::move(folder));
  lent_fd_ = -1;
}

CommitFailure plain_commit_failure(AppFailure cause) {
  CommitFailure failure;
  failure.cause = std::move(cause);
  failure.rollback = RollbackOutcome::not_attempted();
  return failure;
}

std::expected<void, AppFailure> check_target_ancestors(const fs::path& destination,
                                                       const CommitPlan& plan,
                                                       FolderListingCache* listings) {
  FolderListingCache own_listings;
  FolderListingCache& names = listings != nullptr ? *listings : own_listings;

  if (auto checked = check_ancestors_no_reparse(destination); !checked) return checked;
  const auto status = platform::stat_path(destination.string(), false);
  if (!status) return std::unexpected(tagged(kDestinationUncheckable, ERR_DEST_UNSAFE));
  if (!status->is_directory()) return std::unexpected(tagged(kDestinationNotFolder, ERR_DEST_UNSAFE));

  // Every prefix examined, by its relative path: where it is (its own name may differ in case),
  // or nothing when it does not exist.
  std::unordered_map<RelativePath, std::optional<std::string>, RelativePathHash> examined;
  // The folder whose names are being examined, opened once for all of them: the plan lists the
  // items of one folder together. Its path is resolved as a full path to a name in it would be.
  std::string open_folder_path;
  UniqueFd open_folder;
  const auto folder_at = [&](const std::string& at) -> std::expected<int, OsError> {
    if (!open_folder.valid() || open_folder_path != at) {
      open_folder.reset();
      auto opened = platform::open_directory_path(at);
      if (!opened) return std::unexpected(opened.error());
      open_folder = std::move(*opened);
      open_folder_path = at;
    }
    return open_folder.get();
  };
  // Examines `leaf` in the existing folder `at`: where it is, nothing when it does not exist.
  const auto examine = [&](const std::string& at, const std::string& leaf)
      -> std::expected<std::optional<std::string>, AppFailure> {
    std::string name = leaf;
    if (auto found = names.find_ignoring_case(at, leaf)) {
      if (!found->has_value()) return std::nullopt;  // nothing further down exists
      name = std::move(**found);
    }
    // The item's own attributes: a link is examined as the link, which it must not be. A folder
    // that cannot be opened answers for its names as a look-up through it would; a path too long
    // for the system to take whole is still asked whole, and fails as it always did.
    const auto own = [&]() -> std::expected<platform::FileStatus, OsError> {
      if (at.size() + 1 + name.size() > kLongestWholePath) {
        return platform::stat_path(join_path(at, name), false);
      }
      const auto folder = folder_at(at);
      if (!folder) return std::unexpected(folder.error());
      return platform::stat_at(*folder, name, false);
    }();
    if (!own) {
      if (is_missing_item_error(own.error())) return std::nullopt;
      return std::unexpected(from_io(kDestinationUncheckable, own.error()));
    }
    if (own->is_symlink()) return std::unexpected(tagged(kReparsePointText, ERR_DEST_UNSAFE));
    return join_path(at, name);
  };
  const std::string top = destination.native();
  for (const CommitPlanItem& item : plan.items) {
    // The plan lists folders before their contents, so an item's folder was examined already and
    // only its own name is left: no walk along the whole path per item.
    const RelativePath relative_parent = item.relative_path.parent();
    const std::optional<std::string>* folder = nullptr;
    if (!relative_parent.empty()) {
      const auto it = examined.find(relative_parent);
      if (it != examined.end()) folder = &it->second;
    }
    if (relative_parent.empty() || folder != nullptr) {
      if (folder != nullptr && !folder->has_value()) {
        // Nothing exists below a missing folder: a folder in it is noted as missing as well, so
        // that its own items are settled by one look-up too.
        if (item.is_dir) examined.try_emplace(item.relative_path, std::nullopt);
        continue;
      }
      auto [entry, fresh] = examined.try_emplace(item.relative_path);
      if (!fresh) continue;
      auto found =
          examine(folder != nullptr ? **folder : top, std::string(item.relative_path.name()));
      if (!found) return std::unexpected(std::move(found.error()));
      entry->second = std::move(*found);
      continue;
    }
    // An item whose folder is not in the plan: its prefixes one by one.
    std::string at = top;
    RelativePath prefix;
    for (const std::string_view name : item.relative_path.names()) {
      const std::string leaf(name);
      prefix = prefix.child(leaf);
      auto [entry, fresh] = examined.try_emplace(prefix);
      if (fresh) {
        auto found = examine(at, leaf);
        if (!found) return std::unexpected(std::move(found.error()));
        entry->second = std::move(*found);
      }
      if (!entry->second) break;
      at = *entry->second;
    }
  }
  return {};
}

CommitOutcome apply_commit_plan(const fs::path& staging_root, const fs::path& destination,
                                const CommitPlan& plan, ExtractionConflictPolicy policy,
                                const std::optional<ZoneIdentifierContent>& zone,
                                CommitTimer& timer, const CommitEnvironment& environment,
                                FolderListingCache* listings) {
  PlanApply apply(staging_root, destination, plan, policy, zone, timer, environment, listings);
  return apply.run();
}

std::optional<ResidualPath> remove_owned_item(const fs::path& path, const FileIdentity& expected) {
  const auto deleted = delete_if_identity_matches(path, expected);
  if (deleted && *deleted) return std::nullopt;
  if (!deleted && deleted.error().residual) return *deleted.error().residual;
  return ResidualPath{path, true};
}

}  // namespace orvanta
