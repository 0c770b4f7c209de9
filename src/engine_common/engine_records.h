// The records every engine answers in.
//
// 7zz, lsar/unar and the native codecs fill the same records, so that the engine entries can
// dispatch to any of them and hand one kind of result to the action handlers. How each engine
// fills a record is told beside that engine. Also here: the progress and item callbacks that
// every engine reports through, and the two operations on '~' names that the extractions share
// (a name holding '~' may be the short alias of another item in the destination).
//
// All records are plain values; nothing here keeps state or fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_failure.h"
#include "core/relative_path.h"
#include "core/extraction_report.h"
#include "safefs/commit_plan_apply.h"

namespace orvanta {

// A three-valued flag: false, true, not known.
enum class Tristate : uint8_t { kFalse = 0, kTrue = 1, kUnknown = 2 };

// One entry of an archive listing.
struct ListingRecord {
  std::string path;      // the name as the engine prints it, with its own separators
  std::string modified;  // the time exactly as the engine prints it; empty when it gives none
  uint64_t size = 0;         // unpacked; 0 when unknown or invalid
  uint64_t packed_size = 0;  // 0 when unknown or invalid
  bool is_dir = false;
  // A second name of an earlier entry's content (tar): 7zz makes it as a link and reports no
  // processed line for it.
  bool is_hard_link = false;
  // A symbolic link of a tar: 7zz makes it and reports no processed line for it either.
  bool is_symbolic_link = false;
  // An anti-item of a 7z ("Anti = +"): the mark of an item deleted since the archive this one
  // updates. 7zz reports a processed line for it and makes nothing.
  bool is_anti = false;
  // The permission bits (of 07777) the archive gives the entry, where its listing shows them (a
  // tar's "Mode", the Unix part of a zip's or 7z's "Attributes"); none otherwise.
  std::optional<uint32_t> mode = std::nullopt;

  friend bool operator==(const ListingRecord&, const ListingRecord&) = default;
};

// The result of an inspection.
struct ArchiveProperties {
  std::optional<uint64_t> physical_size;  // as the engine reports it, else the file's length
  std::optional<uint64_t> header_size;
  bool unpacked_size_known = false;
  uint64_t unpacked_size = 0;  // sum of the entries' sizes
  bool packed_size_known = false;
  uint64_t packed_size = 0;  // sum of the entries' packed sizes
  std::optional<uint64_t> blocks;
  bool ratio_available = false;  // see update_ratio
  double ratio_percent = 0.0;
  std::vector<std::string> methods;  // distinct non-empty method names, in order of appearance
  std::optional<std::string> archive_type;
  uint64_t file_count = 0;       // entries with a path that are not folders
  uint64_t directory_count = 0;  // entries with a path that are folders
  Tristate encrypted = Tristate::kUnknown;
  Tristate solid = Tristate::kUnknown;
  Tristate comment_present = Tristate::kUnknown;

  // Sets ratio_available (both sums known and unpacked_size above 0) and ratio_percent
  // (packed / unpacked * 100, in floating point; 0 when not available).
  void update_ratio();
  // Appends a method name unless it is empty or already listed.
  void add_method(std::string_view method);

  friend bool operator==(const ArchiveProperties&, const ArchiveProperties&) = default;
};

// The result of a listing: the entries in the engine's order.
struct ArchiveListing {
  std::vector<ListingRecord> entries;
  std::optional<std::string> archive_type;

  friend bool operator==(const ArchiveListing&, const ArchiveListing&) = default;
};

// The result of a successful test.
struct EngineTestResult {
  bool warnings = false;

  friend bool operator==(const EngineTestResult&, const EngineTestResult&) = default;
};

// Something a failed run left behind because removing it failed.
struct ResidualItem {
  std::filesystem::path path;  // as used for the file-system call
  bool still_owned = false;    // still known to be the object this run created

  friend bool operator==(const ResidualItem&, const ResidualItem&) = default;
};

// The residual items of a failed commit.
std::vector<ResidualItem> residual_items_of(const std::vector<ResidualPath>& residuals);
// Adds `item` to `items` unless they name it already.
void push_residual_item(std::vector<ResidualItem>& items, ResidualItem item);

// What a failed staging commit tells about the destination: the entry results as far as the
// commit got, and the rollback state with its backup flag.
struct CommitDetails {
  std::vector<CommitEntryRecord> entries;
  RollbackOutcome rollback;

  friend bool operator==(const CommitDetails&, const CommitDetails&) = default;
};

CommitDetails commit_details_of(const CommitFailure& failure);

// The outcome of an extraction (7zz, unar and native alike).
struct ExtractCompleted {
  // The staging commit's report; absent when 7zz filled a new destination the run finished itself.
  std::optional<CommitReport> commit_report;
  bool in_place = false;         // true exactly in that case
  uint64_t processed_items = 0;  // the processed-item lines 7zz printed; 0 for the other engines
  // In that case, the path below the destination of every item found in the new folder once 7zz
  // had ended; empty otherwise.
  std::vector<RelativePath> landed_paths;

  friend bool operator==(const ExtractCompleted&, const ExtractCompleted&) = default;
};

struct ExtractFailed {
  AppFailure failure;
  bool cancelled = false;
  std::vector<ResidualItem> residual_items;
  std::optional<CommitDetails> commit_details;  // only for a failed staging commit
  // The items of a new folder that came into place whole before the run failed after all (the
  // processed items); 0 when none did.
  uint64_t landed_in_place = 0;
  // The run failed at its clean-up alone: everything had come in, and its private folder or the
  // backups could not be removed (a folder someone renamed is no clean-up failure). `failure` is
  // then the clean-up's.
  bool failed_at_cleanup = false;
  // Where a new folder came into place whole and only the clean-up failed after it: the path below
  // the destination of every item found in it once 7zz had ended (as
  // ExtractCompleted::landed_paths), for the entry check. None otherwise.
  std::optional<std::vector<RelativePath>> landed_paths = std::nullopt;

  friend bool operator==(const ExtractFailed&, const ExtractFailed&) = default;
};

// Only inside the 7zz extraction: try again under the policy rename-new. Never returned by an
// entry operation.
struct ExtractRetryRenameNew {
  friend bool operator==(const ExtractRetryRenameNew&, const ExtractRetryRenameNew&) = default;
};

using ExtractOutcome = std::variant<ExtractCompleted, ExtractFailed, ExtractRetryRenameNew>;

// A failed outcome from a plain failure: cancelled exactly when its code is ERR_CANCELLED, no
// residual items, no commit details.
ExtractOutcome extract_failed_from(AppFailure failure);

// The extraction documents of an outcome, for every engine alike: the only place where the
// commit's records become them. A completed run gives the commit's entries (none for an in-place
// run, which gives no account item by item), the mark's counts when a mark was requested, and the
// processed items as the run's own count. A failed run gives the failed commit's entries (an empty
// list when the commit failed before it placed anything) and its rollback, or no entries and no
// rollback when it failed before any commit.
ExtractionReport extraction_report_of(const ExtractCompleted& completed);
ExtractionFailureReport extraction_failure_report_of(const ExtractFailed& failed);

// The outcome of a compression.
struct CompressSucceeded {
  std::string output;  // the output path as text (invalid parts replaced by U+FFFD)
  uint32_t volume_count = 1;

  friend bool operator==(const CompressSucceeded&, const CompressSucceeded&) = default;
};

struct CompressFailed {
  AppFailure failure;
  std::vector<ResidualItem> residual_items;  // never two equal items
  bool partial = false;  // part of the output may have been produced or left behind

  // Adds an item unless an equal one is listed.
  void add_residual(ResidualItem item);

  friend bool operator==(const CompressFailed&, const CompressFailed&) = default;
};

using CompressResult = std::variant<CompressSucceeded, CompressFailed>;

// A failed engine run, with what its callers branch on besides the failure: the engine's exit
// code, when the engine ran and exited with a failing one, the engine's own output and error
// text as the failure's text holds it (its tags neutralised), and the archive path the engine was
// given, as it was given (the engine may print it anywhere in that text, and it is outside input).
// A failure found before or around the run (the command, the reservation, the launch, a
// cancellation) has none of them.
struct EngineFailure {
  EngineFailure(AppFailure failure) : failure(std::move(failure)) {}  // NOLINT: implicit
  EngineFailure(AppFailure failure, int32_t exit_code, std::string engine_text,
                std::string archive = {})
      : failure(std::move(failure)),
        exit_code(exit_code),
        engine_text(std::move(engine_text)),
        archive(std::move(archive)) {}

  AppFailure failure;
  std::optional<int32_t> exit_code;
  std::string engine_text;
  std::string archive;  // empty when the run named none

  friend bool operator==(const EngineFailure&, const EngineFailure&) = default;
};

// Writes the failure's message (for test and diagnostic output).
std::ostream& operator<<(std::ostream& out, const EngineFailure& failure);

// Progress of a run: percent 0..100 and the processed items so far. Every engine reports through
// one; the action handlers supply it. May be empty (nothing is reported).
using ProgressCallback = std::function<void(uint8_t percent, uint32_t processed_items)>;
// One processed item, by its name inside the archive. May be empty.
using ItemCallback = std::function<void(std::string_view name)>;

// Copies of the names that contain '~', in order.
std::vector<std::string> tilde_names_of_entries(const std::vector<std::string>& entries);
// In entry order, copies of the entry names that equal a selected name byte for byte and contain
// '~'.
std::vector<std::string> selected_tilde_names_of_entries(const std::vector<std::string>& entries,
                                                         const std::vector<std::string>& selected);

}  // namespace orvanta
