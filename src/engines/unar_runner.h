// The extractor of the rare formats: unar extraction, selective extraction and test.
//
// An extraction never writes into the destination. It lists the archive with lsar first, lets
// unar write everything (or the selected entries, by their positions in the listing) into a
// private staging folder beside the destination, checks the staged tree for names that an alias
// turns into another item, counts the staged files and empty folders, and hands the folder to the
// staging commit, which applies the conflict policy with backup and rollback and writes the
// Zone.Identifier mark. The destination stays reserved from before unar starts until after the
// commit. A test lets unar extract into a private folder in the archive's own folder and deletes
// it again. Every failure after a private folder was made removes that folder. Where it cannot, an
// extraction keeps its own failure and names the folder after it (one that failed at that removal
// alone fails with kTempCleanupFailed's text), and a test fails with kTempCleanupFailed. unar reads
// '\' in its output folder as a separator: a private folder whose path holds one is refused as an
// unsafe destination (ERR_DEST_UNSAFE) before unar starts, and removed.
//
// The child handling, the time limit, the waiting loop and the messages are those of lsar
// (engines/lsar_runner.h). Start runs only from the request's main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine_common/engine_records.h"
#include "engines/lsar_runner.h"
#include "platform/secret_buffer.h"
#include "safefs/commit_plan_apply.h"
#include "safefs/extraction_conflicts.h"
#include "safefs/staging_area.h"
#include "safefs/zone_identifier.h"

namespace orvanta {

// The path of lsar beside unar: the file name replaced (appended when the path has none).
std::filesystem::path lsar_path_beside(const std::filesystem::path& unar);

// "-D", "-q", "-f", "-o", the output folder, ["-i"], ["-p", password], the archive, [entries...].
// The caller wipes the list once the child has started (wipe_arguments).
std::vector<std::string> unar_arguments(const std::filesystem::path& archive,
                                        const std::filesystem::path& output_folder,
                                        const std::vector<std::string>& entry_arguments,
                                        bool with_indexes, const platform::SharedSecret& password);

// What an extraction hands to its finishing step.
struct UnarCommitContext {
  std::filesystem::path archive;
  StagingArea staging;
  std::filesystem::path destination;
  ExtractionConflictPolicy policy = ExtractionConflictPolicy::kOverwrite;  // never ask here
  bool destination_existed = false;
  std::vector<std::string> probe_names;  // listing paths holding '~'
  std::optional<ZoneIdentifierContent> zone;
};

// A committed extraction: the commit's report and the staged files and empty folders.
struct UnarCommitted {
  CommitReport report;
  uint64_t item_count = 0;
};

// The result of an extraction run: committed, a failure of the table, the commit's failure, or
// the refusal of the source-archive guard (its own message).
using UnarRunResult = std::variant<UnarCommitted, UnarFailure, CommitFailure, AppFailure>;

// Files and empty folders of a staged tree (links are counted, never entered): kCommitFailed when
// a folder cannot be listed or an entry not examined.
std::expected<uint64_t, UnarFailure> count_staged_items(const std::filesystem::path& staging);

// Probes the names (kNamesCollide on the first alias), counts the staged items, runs the
// source-archive guard under overwrite into an existing destination, and commits. A refusal of the
// guard or a failed commit is returned as it is; the caller removes the staging folder.
UnarRunResult commit_unar_staging(const UnarCommitContext& context);

// Committed: Completed with the report and the item count. A failure: Failed with its text,
// cancelled exactly for kCancelled. A commit failure: Failed with the text of kCommitFailed, or of
// kTempCleanupFailed where the commit placed everything and failed at its clean-up alone
// (failed_at_cleanup), and the commit's residual items and details. The guard's refusal: Failed
// with its message. The private folder `left` behind by a run that did not commit is named last.
ExtractOutcome extraction_outcome_from_unar(UnarRunResult result,
                                            std::optional<ResidualItem> left = std::nullopt);

// What an extraction through unar asks for.
struct UnarExtractRequest {
  std::filesystem::path unar;                // the unar program
  std::filesystem::path archive;             // the archive to extract
  std::filesystem::path destination;         // the folder the entries are committed into
  ExtractionConflictPolicy policy = ExtractionConflictPolicy::kOverwrite;  // names already there
  platform::SharedSecret password;           // null: none
  ProgressCallback progress;                 // told of the run's progress; may be empty
  std::optional<ZoneIdentifierContent> zone;  // the mark each committed file gets, if any
  UnarRunOptions options;                    // the run's time limit
};

// Extracts the whole archive into the request's destination through a staging folder. Paths unar
// cannot take are refused before anything runs or is written: an archive that is not UTF-8 as
// kUnreadable, a destination that is not UTF-8 or lies below a folder named with '\' (unar reads
// it as a separator in its output folder) as an unsafe destination (ERR_DEST_UNSAFE).
ExtractOutcome unar_extract(const UnarExtractRequest& request);

// Extracts the entries whose listing paths equal (byte for byte) the selected paths.
ExtractOutcome unar_extract_selected(const UnarExtractRequest& request,
                                     const std::vector<std::string>& selected);

// Extracts the archive into a private folder in its own folder and deletes it again. The test
// passes when unar exits with 0 and its output could be deleted. A private folder that is no longer
// the one made when unar has ended (another user of a shared folder renamed it, and maybe put
// another under its name) fails it, whether unar exited with 0 or not, as an unsafe destination
// (ERR_DEST_UNSAFE), never as a damaged archive; what holds the name then is left as it is. An
// archive path that is not UTF-8 is kUnreadable, and one in a folder below a folder named with '\'
// an unsafe destination, before anything runs or is written.
std::expected<EngineTestResult, AppFailure> unar_test(const std::filesystem::path& unar,
                                                       const std::filesystem::path& archive,
                                                       const platform::SharedSecret& password,
                                                       const ProgressCallback& progress,
                                                       const UnarRunOptions& options = {});

}  // namespace orvanta
