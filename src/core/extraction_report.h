// What an extraction run reports about the items it committed into the destination.
//
// The staging commit produces these records and the engine run hands them to the extraction
// output builders (orvan/output_builders.h), which turn them into the extraction output. Paths
// are relative to the destination and are compared component by component (so "a//b" and "a/b"
// are the same item). All records are plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/action_outputs.h"
#include "core/relative_path.h"

namespace orvanta {

// What became of one committed item.
struct CommitEntryOutcome {
  enum class Kind : uint8_t { kCommitted = 0, kOverwritten = 1, kSkipped = 2, kRenamed = 3 };
  Kind kind = Kind::kCommitted;
  std::string new_name;  // the final name it was placed under; kRenamed only

  static CommitEntryOutcome committed() { return {Kind::kCommitted, {}}; }
  static CommitEntryOutcome overwritten() { return {Kind::kOverwritten, {}}; }
  static CommitEntryOutcome skipped() { return {Kind::kSkipped, {}}; }
  static CommitEntryOutcome renamed(std::string new_name) {
    return {Kind::kRenamed, std::move(new_name)};
  }

  friend bool operator==(const CommitEntryOutcome&, const CommitEntryOutcome&) = default;
};

struct CommitEntryRecord {
  // Relative to the destination. A chain of names shared with the commit's plan, so that a deep
  // tree's report costs a name per entry, not the whole path of each.
  RelativePath path;
  CommitEntryOutcome outcome;

  friend bool operator==(const CommitEntryRecord&, const CommitEntryRecord&) = default;
};

// A successful extraction.
struct ExtractionReport {
  std::optional<ZoneIdentifierSummary> zone_identifier;
  // Absent when the run gives no account item by item.
  std::optional<std::vector<CommitEntryRecord>> entries;
  uint64_t reported_entry_count = 0;  // the engine run's own count
  // Where the run gives no account item by item but knows what it brought in: the path below the
  // destination of every item.
  std::optional<std::vector<RelativePath>> landed_paths = std::nullopt;

  friend bool operator==(const ExtractionReport&, const ExtractionReport&) = default;
};

// What became of the destination after a failed commit.
struct RollbackOutcome {
  enum class Kind : uint8_t {
    kNotAttempted = 0,                // no rollback took place
    kNotAttemptedBackupRetained = 1,  // none took place, and a backup of replaced items remains
    kRolledBack = 2,                  // every change was undone
    kRollbackFailed = 3,              // some items could not be restored
  };
  Kind kind = Kind::kNotAttempted;
  std::vector<CommitEntryRecord> restore_failures;  // kRollbackFailed only
  bool backup_retained = false;                     // kRollbackFailed only

  static RollbackOutcome not_attempted() { return {Kind::kNotAttempted, {}, false}; }
  static RollbackOutcome not_attempted_backup_retained() {
    return {Kind::kNotAttemptedBackupRetained, {}, false};
  }
  static RollbackOutcome rolled_back() { return {Kind::kRolledBack, {}, false}; }
  static RollbackOutcome rollback_failed(std::vector<CommitEntryRecord> restore_failures,
                                         bool backup_retained) {
    return {Kind::kRollbackFailed, std::move(restore_failures), backup_retained};
  }

  friend bool operator==(const RollbackOutcome&, const RollbackOutcome&) = default;
};

// A failed extraction.
struct ExtractionFailureReport {
  std::string message;  // the user message, ending in its application error tag
  std::optional<std::vector<CommitEntryRecord>> entries;
  RollbackOutcome rollback;
  uint64_t landed_in_place = 0;  // the items of a new folder that stand in place all the same
  // Where such a folder came in whole and only the clean-up failed: the path below the destination
  // of every item found in it (as ExtractionReport::landed_paths).
  std::optional<std::vector<RelativePath>> landed_paths = std::nullopt;

  friend bool operator==(const ExtractionFailureReport&, const ExtractionFailureReport&) = default;
};

}  // namespace orvanta
