// Applying a commit plan to a destination folder that already exists: the item-by-item merge with
// backup, restore and rollback, and the check of the destination tree that comes before it.
//
// Every staged item is moved in plan order (folders before their contents) by a rename that never
// replaces. Under the policy overwrite an existing file goes into a private backup area beside the
// destination, named "{n}.bak", and the staged file takes its place: the staged file waits in the
// area under that name and the two then swap names in one step, so that the user's name holds the
// old file or the new one at every moment, a killed run included. Where the file system cannot
// swap, the existing file is moved aside and the staged file moved in by two renames, after the
// area's record (safefs/backup_record.h) has said whose each backup is. Under skip the staged
// file stays where it is; under rename-new, and whenever the alias probe finds that a name reaches
// an entry under another name, the file goes in under the first free name that unique_leaf_name
// gives. Every move is written down in a journal, every folder created in a list. When an item
// fails, the journal is undone in reverse (an overwrite swapped back, or the item moved in deleted
// and its backup renamed back), created folders are removed, and the backup area is removed when
// nothing stayed behind, else kept with its record of whose each backup is. When all succeed, the
// backups and the backup area are deleted. A volume that cannot move a file without the risk of
// replacing (no renameat2 flags, no hard links) fails the first such move with ERR_DEST_UNSAFE.
//
// The destination is treated as case-insensitive, as on Windows: an existing README.TXT is the
// target of a staged Readme.txt, and a staged folder d merges into an existing folder D. The
// folder listings behind that are cached for one commit and told about the commit's own changes.
//
// Nothing holds one descriptor per item: an item moved in or aside is remembered by its path and
// its FileIdentity, and found again and checked before it is deleted or renamed back. Moves are
// made relative to the descriptor of the destination folder that was checked to be reached without
// a symbolic link, and of the backup area.
//
// A long run of files (a thousand or more, which never create folders) is applied by a few lanes
// at once, each taking the files of whole folders; their records are joined in plan order, so the
// journal, the report and the rollback are what one thread would give.
//
// The check of the destination tree is in safefs/target_ancestors.h, the finder of staged items
// in safefs/staged_item_finder.h; both come with this header.
//
// A failure carries its application error code and text (core/app_failure.h); failures of called
// operations pass through unchanged. One apply runs on the caller's thread, with lanes that have
// ended before it goes on, and keeps no state beyond its call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "observe/timing_documents.h"
#include "core/app_failure.h"
#include "core/extraction_report.h"
#include "platform/unique_fd.h"
#include "safefs/extraction_conflicts.h"
#include "safefs/folder_group.h"
#include "safefs/commit_timer.h"
#include "safefs/file_identity.h"
#include "safefs/folder_walk.h"
#include "safefs/name_alias.h"
#include "safefs/owned_path.h"
#include "safefs/staged_item_finder.h"
#include "safefs/staging_scan.h"
#include "safefs/target_ancestors.h"
#include "safefs/zone_identifier.h"

namespace orvanta {

// --- Outcomes ----------------------------------------------------------------------------------

// A commit that succeeded.
struct CommitReport {
  bool zone_requested = false;     // a Zone.Identifier content came with the commit
  uint64_t zone_applied = 0;       // moved files that received the mark
  uint64_t zone_not_applied = 0;   // moved files that did not (no named streams, or left unmarked)
  std::vector<CommitEntryRecord> entries;  // in plan order
  uint64_t committed = 0;          // folders created plus files moved in (overwritten, renamed too)
  uint64_t overwritten = 0;        // files whose existing namesake was moved aside
  uint64_t skipped = 0;            // files left in staging under the policy skip
  uint64_t renamed = 0;            // files placed under a new name

  friend bool operator==(const CommitReport&, const CommitReport&) = default;
};

// A commit that failed.
struct CommitFailure {
  AppFailure cause;                         // why the commit failed
  std::vector<CommitEntryRecord> entries;   // as far as the apply got
  std::vector<ResidualPath> residuals;      // items left on disk that were meant to go
  std::optional<AppFailure> restore_message;  // the rollback could not restore everything
  std::optional<AppFailure> cleanup_message;  // a private folder could not be removed afterwards
  RollbackOutcome rollback;
  // Present when every item is in place although the commit failed afterwards (a folder it made
  // could not be given its mode, or the backups or the staging folder could not be removed): what
  // was applied, so that what is reported matches the destination. `entries` then holds the same
  // records.
  std::optional<CommitReport> applied;
  // The commit failed at its clean-up alone: every item is in place (`applied`), and the backups
  // or the staging folder could not be removed; `cause` is the clean-up's. A folder that someone
  // renamed, or one whose items vanished, is not that.
  bool at_cleanup = false;

  // The cause as the user reads it: "text [QV:CODE]".
  std::string message() const { return cause.message(); }

  friend bool operator==(const CommitFailure&, const CommitFailure&) = default;
};

using CommitOutcome = std::expected<CommitReport, CommitFailure>;

// A failure with a cause only: no entries, residuals or further messages, no rollback.
CommitFailure plain_commit_failure(AppFailure cause);

// --- Surroundings ------------------------------------------------------------------------------

// What a commit takes from its surroundings; tests stand in for parts of it.
struct CommitEnvironment {
  // The look-ups behind the case-insensitive destination and the alias probe.
  NameLookup names = NameLookup::system();
  // The clock of the commit's timer.
  CommitTimer::Clock clock = read_monotonic_clock;
  // Called after each plan item of an apply has been dealt with (tests change the file system
  // there, as another process could). An apply with this hook takes its items one at a time.
  std::function<void(const CommitPlanItem&)> item_applied;
  // How many threads an apply uses for a long run of files (0: as many as the machine runs at
  // once, at most 8), fewer when the process may hold few descriptors.
  unsigned apply_threads = 0;
};


// What one apply moves where: the plan built from the staged tree at `staging_root`, the existing
// `destination`, the conflict policy (never ask) and the mark every staged file gets first, when
// given. It refers to the caller's values, which outlive the call.
struct PlanApplyRequest {
  const std::filesystem::path& staging_root;
  const std::filesystem::path& destination;
  const CommitPlan& plan;
  ExtractionConflictPolicy policy;
  const std::optional<ZoneIdentifierContent>& zone;
  // What the staging folder was made to hand down (safefs/folder_group.h): what the scan gave the
  // staged items, which a file landing in a folder that hands down another group or access list
  // is given anew.
  HandDown handed_down = {};
};

// Applies the request's plan. The outcome lists every item in plan order; on failure everything
// done is undone as far as possible. `listings`, when given, are the listings the destination
// check took (with the environment's look-ups): the apply takes them over (the cache is left moved
// from), so that no folder is listed twice.
CommitOutcome apply_commit_plan(const PlanApplyRequest& request, CommitTimer& timer,
                                const CommitEnvironment& environment = {},
                                FolderListingCache* listings = nullptr);

// Deletes the item at `path` when it is `expected` (a folder only when empty). Nothing when it was
// deleted; otherwise the item left behind: the failure's residual, else `path` itself.
std::optional<ResidualPath> remove_owned_item(const std::filesystem::path& path,
                                              const FileIdentity& expected);

}  // namespace orvanta
