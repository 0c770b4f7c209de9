// The commit of a staging folder: the one way extracted results reach the user's folder.
//
// An engine run fills the staging folder inside a private folder beside the destination (a staging
// area's `items`: safefs/staging_area.h) and, once it has succeeded, hands it here with the
// destination, the conflict policy, whether the destination existed when the operation began, and
// the source archive's Zone.Identifier mark. The commit proves the staging folder to be the one
// made (the private folder found without following a link under its name, and `items` in it, each
// with the identity recorded when it was made: open_staged_items), checks that it shares the
// destination's volume, scans it into a plan and checks that the destination is still as the
// operation found it. Before anything reaches the destination the area is proved again, and the
// plan to have been scanned from it; a staging area that is not the one made fails the commit
// with kStagingChangedText (ERR_DEST_UNSAFE). Then:
//   - a destination that did not exist: every staged item is revalidated and marked, the staging
//     folder is given the mode any new folder gets, and it becomes the destination by one rename
//     that never replaces (an item that appeared under the destination's name meanwhile stays and
//     the commit fails with ERR_DEST_EXISTS);
//   - a destination that exists: its tree is checked and the plan applied item by item with backup
//     and rollback (safefs/commit_plan_apply.h).
// A volume that can move nothing without the risk of replacing (one that refuses renameat2's flags
// and has no hard links) fails either road with ERR_DEST_UNSAFE.
// Whatever happened after the first proof, the staging folder is removed if it is still there
// (only while it is still the folder made; after a full apply by removing the plan's emptied
// folders, with the removal of the whole tree as the fall-back when anything else is found there),
// then the private folder around it (while it is still the folder made): another item under
// either name is left, and fails the commit, unless it failed already because the area changed.
// When diagnostic timing is on, one commit summary with the time spent in each phase goes to the
// operation observer, also when the commit is left by a fault.
//
// A failure carries its application error code and text (core/app_failure.h); failures of called
// operations pass through unchanged. A commit runs on the caller's thread and keeps no
// process-wide state; the scan of a wide tree, the revalidation of a wide plan and the apply of a
// long run of files are spread over a few worker threads that have ended before the commit goes
// on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "observe/timing_documents.h"
#include "safefs/commit_plan_apply.h"
#include "safefs/extraction_conflicts.h"
#include "safefs/file_identity.h"
#include "safefs/owned_path.h"
#include "safefs/staging_area.h"
#include "safefs/zone_identifier.h"

namespace orvanta {

// Commits the items of the staging area `staging` (its `items` folder, the staging folder of the
// commit) into `destination`. `destination_existed_before` is what the caller recorded before the
// engine ran; `zone` is the source archive's mark, when it had one. The policy ask is refused
// (ERR_INTERNAL): it must be resolved before. The folder is first given back what it was made with
// (owner-only access and what it hands down), and its items then take what it was made to hand
// down, whatever the engine did to the folder itself.
CommitOutcome commit_staging(const StagingArea& staging,
                             const std::filesystem::path& destination,
                             ExtractionConflictPolicy policy, bool destination_existed_before,
                             const std::optional<ZoneIdentifierContent>& zone,
                             const CommitEnvironment& environment = {});

// Whether a commit's measurement covers the whole commit, or stopped where the commit was cut
// short.
enum class CommitMeasurement { kComplete, kInterrupted };

// Emits the timer's summary (stage commit_summary with its metadata) and returns it; nothing when
// timing is off or the summary was already emitted.
std::optional<observe::CommitSummary> emit_commit_summary(CommitTimer& timer,
                                                          observe::CommitResult result,
                                                          CommitMeasurement measurement);

// The move of a whole staging folder onto the absent `destination` (slot file_move): the folder
// must still be `expected`; it is given `mode` (permission bits, with the setgid bit where it hands
// down a team folder's group: safefs/folder_group.h), and renamed without replacing.
// A failure is the outcome of that move (TargetOccupied for an occupied destination, Unsupported
// where the volume cannot move without the risk of replacing, Io for a call that failed).
std::expected<void, OwnedPathOutcome> timed_staging_rename(CommitTimer& timer,
                                                           const std::filesystem::path& staging,
                                                           const std::filesystem::path& destination,
                                                           const FileIdentity& expected,
                                                           uint32_t mode);

// Revalidates every item of `plan`, scanned from `staging` (slot source_revalidate): each must
// still be the item scanned. The outcome is the one a single StagedItemFinder going through the
// plan in order would give: the failure of the first item that fails. A plan of a thousand items
// or more is cut, between the runs of items that share a folder, into ranges revalidated at the
// same time by up to eight workers, each with a finder of its own; the slot then gains the wall
// time of the whole once, with one call per item revalidated.
std::expected<void, AppFailure> timed_plan_revalidation(CommitTimer& timer,
                                                        const std::filesystem::path& staging,
                                                        const CommitPlan& plan);

// volume_lacks_named_streams for the staging folder (slot zone_mark).
bool timed_named_stream_probe(CommitTimer& timer, const std::filesystem::path& staging);

// "Orvanta: staging を最終出力先へ確定できませんでした", with the code the failed move stands for:
// ERR_DEST_UNSAFE where the volume cannot rename without replacing. kStagingChangedText
// (ERR_DEST_UNSAFE) where the name no longer led to the staging folder made.
AppFailure final_rename_error(const OwnedPathOutcome& outcome);

// The permission bits of a folder made now where `handed_down` holds (safefs/folder_group.h): 0777
// without the process's umask (0700 when the umask cannot be read, so that nothing becomes more
// open than it was), bounded by the default access list handed down, where there is one.
uint32_t new_folder_mode(const HandDown& handed_down = {});

}  // namespace orvanta
