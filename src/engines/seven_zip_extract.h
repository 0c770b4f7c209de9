// Extraction through 7zz, and what the selective extraction shares with it.
//
// Two roads, both through a private folder beside the destination (safefs/staging_area.h), which
// no other account may enter from its making to its removal, whatever 7zz does inside. A
// destination that does not exist yet, from an archive without a Zone.Identifier mark, is the
// folder 7zz fills inside the private folder, and the run finishes it there itself: every
// extracted item loses its setuid, setgid and sticky bits and whatever the umask takes away, every
// folder the owner write bit its archive entry lacks (7zz gives every folder all three owner bits;
// read and search stay, so that the run can check what it brought in), and the new folder gets
// what a folder made in the destination's place gets; then it comes into place whole, by one
// rename that replaces nothing, with every item as 7zz made it (links and names that differ only in
// case included). On a volume that keeps no modes no folder can be private, and 7zz fills the new
// folder in place. Any other destination is staged: the preflight inspects the archive when the
// destination exists (and tests it when it is encrypted), 7zz writes into the private folder, each
// staged folder loses the owner write bit its entry lacks, and the staging commit moves the
// verified items into place, with the mark, carrying each staged folder's mode; a new destination
// is then the staged folder, renamed into place whole.
//
// Names holding '~' may land on an existing short alias of another name: they are probed after
// the run, and a collision discards the result and runs the extraction once more with rename-new.
//
// A failed run removes what it made: the private folder, or the new destination made in place while
// it is still the folder this run created (never a link or a folder that replaced it). A new
// folder already in place stays when what follows fails.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_common/engine_records.h"
#include "engines/extracted_modes.h"
#include "engines/listing_cache.h"
#include "engines/seven_zip_listing.h"
#include "engines/seven_zip_runner.h"
#include "platform/secret_buffer.h"
#include "safefs/extraction_conflicts.h"
#include "safefs/file_identity.h"
#include "safefs/staging_area.h"
#include "safefs/staging_scan.h"
#include "safefs/zone_identifier.h"

namespace orvanta {

inline AppFailure ask_policy_failure() {
  return AppFailure{AppErrorCode::ERR_INTERNAL, "Orvanta: 同名ファイルの処理方法を確認してから解凍してください"};
}
inline AppFailure retry_collided_failure() {
  return AppFailure{AppErrorCode::ERR_INTERNAL, "Orvanta: 書き出しを確定できませんでした"};
}
inline AppFailure destination_not_cleaned_failure() {
  return AppFailure{AppErrorCode::ERR_DEST_NOT_WRITABLE, "Orvanta: 解凍先を片付けられませんでした"};
}
inline constexpr std::string_view kStagingPinText = "Orvanta: staging を固定できませんでした";

// The '~' names of a whole archive from a listing that runs beside the extraction into a new
// destination: they are needed only once 7zz has run (in the finishing step), as are the folders'
// modes, read from the same listing. The listing is kept by the request's listing cache as any
// other. Read from the request's thread only.
class TildeListing {
 public:
  // Starts the listing (SevenZipListingInBackground); its failure to start is returned as it is.
  static std::expected<std::shared_ptr<TildeListing>, AppFailure> start(
      const std::string& seven_zip, const std::string& archive,
      const platform::SharedSecret& password, std::optional<std::string_view> encoding);
  // The listed paths holding '~', in listing order, or the listing's message. The first call
  // waits for the listing; later calls return the same.
  const std::expected<std::vector<std::string>, AppFailure>& names();
  // The standard output of the listing once names() has read it; else null.
  const std::shared_ptr<const std::string>& output() const { return output_; }

 private:
  TildeListing() = default;
  std::string archive_;
  std::optional<std::string> encoding_;
  bool with_password_ = false;
  ListingCache::Watch watch_;
  std::unique_ptr<SevenZipListingInBackground> listing_;
  std::optional<std::expected<std::vector<std::string>, AppFailure>> names_;
  std::shared_ptr<const std::string> output_;
};

// What an extraction hands to each of its runs.
struct ExtractionContext {
  std::string seven_zip;
  std::string archive;
  std::filesystem::path destination;
  ExtractionConflictPolicy requested_policy = ExtractionConflictPolicy::kOverwrite;
  std::vector<std::string> tilde_names;
  platform::SharedSecret password;  // null: none
  std::optional<std::string> encoding;
  ProgressCallback progress;
  std::optional<ZoneIdentifierContent> zone;
  // The listing of the '~' names while it runs beside the extraction; its names then go before
  // `tilde_names`, and its failure fails the extraction as a listing failure does before a run.
  std::shared_ptr<TildeListing> tilde_listing;
  // The names a selective extraction asks for; none for a whole archive.
  std::optional<std::vector<std::string>> selection;
  // The archive's entries when the '~' guard listed them before the run; else null.
  std::shared_ptr<const std::vector<ListingRecord>> listed_entries;
};

// What an extraction entry asks for (the handler's request resolved to paths and texts).
struct EngineExtractRequest {
  std::string seven_zip;    // the 7zz program; unar is looked up beside it
  std::string archive;      // the archive to extract
  std::string destination;  // the folder the entries are committed into
  ExtractionConflictPolicy policy = ExtractionConflictPolicy::kOverwrite;  // names already there
  std::optional<std::string_view> password;  // none: no password given
  std::optional<std::string_view> encoding;  // the names' character set, when given
  ProgressCallback progress;                 // told of the run's progress; may be empty
  std::optional<ZoneIdentifierContent> zone;  // the mark each committed file gets, if any
};

ExtractOutcome engine_extract(const EngineExtractRequest& request);

// "-aoa", "-aos", "-aou"; ask fails with ask_policy_failure().
std::expected<std::string_view, AppFailure> sevenzip_policy_switch(ExtractionConflictPolicy policy);

// "x", "-o<output>", "-sccUTF-8", the policy switch, "-spd", "--", the archive.
std::expected<SevenZipArgs, AppFailure> sevenzip_extract_args(std::string_view archive,
                                                               std::string_view output,
                                                               ExtractionConflictPolicy policy);

// Where a 7zz extraction writes, as its command line names it. 7zz replaces every '*' in its
// "-o" folder by the archive's name, with no escape, so a folder whose path holds '*' is named by
// its own last name, relative to a working folder set to the folder that holds it; the archive is
// then named so that it resolves from there (other paths on the line must be absolute).
struct SevenZipOutputPlace {
  std::string output;          // the text after "-o"
  std::string working_folder;  // empty: ours
  std::string archive;         // the archive operand
};
// The place of `output`: itself and `archive` as they are when its path holds no '*'; else its
// last name in the folder above, and `archive` behind our current folder unless absolute. An
// output whose own name holds '*' cannot be named to 7zz and is refused as an unsafe destination
// ("Orvanta: パスの安全性を確認できませんでした", ERR_DEST_UNSAFE), as is a relative archive
// when our current folder cannot be read.
std::expected<SevenZipOutputPlace, AppFailure> sevenzip_output_place(
    const std::filesystem::path& output, std::string_view archive);

// Nothing for a destination that does not exist; else the inspection, and the test of an
// encrypted archive inside a validation span.
std::expected<void, AppFailure> preflight_inspect_and_test(
    const std::string& seven_zip, const std::string& archive,
    const std::filesystem::path& destination, std::optional<std::string_view> password,
    std::optional<std::string_view> encoding);

// What the '~' guard reads before a run: the listed entry paths holding '~' and, when it listed
// the archive, the entries listed (for the folders' modes after the run).
struct TildeEntries {
  std::vector<std::string> names;
  std::shared_ptr<const std::vector<ListingRecord>> listed;  // null: not listed
};

// Under the policy skip, the listed entry paths holding '~' (within the selection when one is
// given: selected names and entries compared with '\' as '/', without trailing '/', lower-cased)
// with the listed entries; under the other policies nothing, without running 7zz.
std::expected<TildeEntries, AppFailure> collect_tilde_entries(
    const std::string& seven_zip, const std::string& archive, ExtractionConflictPolicy policy,
    std::optional<std::string_view> password, std::optional<std::string_view> encoding,
    const std::optional<std::vector<std::string>>& selection);

// Removes the staging folder while it is still the one created; its failure as an outcome, which
// names the folder left: where it stands when it could not be removed (a failure at the clean-up,
// failed_at_cleanup), and where its descriptor shows it when someone renamed it (it is emptied
// there, and the swap is the failure).
std::optional<ExtractOutcome> cleanup_extract_staging(const StagingArea& area);
// A failed `outcome` after which the staging folder is removed: its own failure stays the run's,
// and what the removal left is named after it (the removal's failure alone for another outcome).
// Only the items left travel, never whether the run failed at its clean-up.
ExtractOutcome failed_and_cleaned(const StagingArea& area, ExtractOutcome outcome);
// Names in a failed `outcome` the items a failed clean-up (`cleanup`) left, each once.
void add_residuals_of(ExtractOutcome& outcome, const ExtractOutcome& cleanup);
// Failed, naming `path` as residual item (still owned when its identity is still `expected`).
ExtractOutcome staging_residue_outcome(const std::filesystem::path& path,
                                       const std::optional<FileIdentity>& expected,
                                       AppFailure failure);
// The staging commit with its stages; a failure cleans the staging folder up.
ExtractOutcome commit_extract_staging(const StagingArea& area,
                                      const std::filesystem::path& destination,
                                      ExtractionConflictPolicy policy, bool destination_existed,
                                      uint64_t processed_items,
                                      const std::optional<ZoneIdentifierContent>& zone);

// The new folder that 7zz fills and the run finishes itself, as made.
struct CreatedDestination {
  FileIdentity identity;
  HandDown handed_down;  // what it hands down, read when it was made
  // Its volume keeps modes; one that shows every item open (exFAT, ntfs-3g's default mount) keeps
  // none, and a change of mode there neither closes nor opens anything.
  bool keeps_modes = true;
};

// Where one run writes: the private folder's `items`, or the destination made in place.
struct ExtractionRoad {
  bool destination_existed = false;
  std::optional<StagingArea> staging;
  // The new folder the run finishes itself: the staging area's `items`, which then comes into
  // place whole, or without a staging area the destination made in place.
  std::optional<CreatedDestination> created;

  // What 7zz is told to write into: the private folder's `items`, by its path where nobody else
  // may rename along it, else below the folder it inherits (items_holder_of); or the destination
  // made in place.
  std::filesystem::path output(const std::filesystem::path& destination) const {
    return staging ? std::filesystem::path(items_through_inherited(*staging)) : destination;
  }
};

// Decides the road of one run and makes its folders: the private folder, whose `items` is the new
// folder where the destination does not exist and the archive carries no mark; on a volume that
// keeps no modes, where no folder can be private, the new destination in place instead, made
// with the owner's bits alone (a name taken meanwhile is then an existing destination, which
// cannot be staged there either).
std::expected<ExtractionRoad, ExtractOutcome> prepare_extraction_road(
    const ExtractionContext& context);
// A run that ends before 7zz starts: its folder goes, and a failure to remove it replaces
// `outcome`.
ExtractOutcome abandon_extraction_road(const ExtractionRoad& road,
                                       const std::filesystem::path& destination,
                                       ExtractOutcome outcome);
// What the two roads share once 7zz has ended.
//
// What a folder made by 7zz loses of the owner bits its entry lacks: write only. Its owner keeps
// read and search, as every folder the run makes does (safefs/staging_scan.h), so that the run can
// check what it brought in, and the commit go into a staged folder.
inline constexpr uint32_t kOwnerWrite = 0700 & ~kOwnerReadSearch;
// The destination without a trailing separator, so that it has a last name.
std::filesystem::path with_last_name(const std::filesystem::path& destination);
// The normalised forms of the names a selection asks for (none for a whole archive), and whether an
// entry path lies within them: its form is a selected one, or lies below one.
std::vector<std::string> selection_keys(const std::optional<std::vector<std::string>>& selection);
bool within_selection(const std::vector<std::string>& keys, std::string_view path);
// The archive's entries, once 7zz has run, for what the finishing step learns from them: from the
// listing that ran before or beside the run, else from the request's kept listing or a new one,
// which the verification after the run then finds kept (with a password it lists again: no
// listing with a password is kept). Unless `always`, none where the listing beside the run shows no
// folder whose entry lacks an owner bit, no entry for the folder 7zz writes into and no anti-item:
// nothing needs them then.
std::expected<std::shared_ptr<const std::vector<ListingRecord>>, AppFailure> entries_after_the_run(
    const ExtractionContext& context, bool always = false);
// Gives the folders 7zz wrote under `root` the owner write bit their `entries` list. A selective
// run narrows the folders it selected, not one made on the way to a selected entry.
std::expected<void, AppFailure> narrow_to_listed_modes(const ExtractionContext& context,
                                                       const std::vector<ListingRecord>& entries,
                                                       const std::filesystem::path& root);

// Runs 7zz with `args` (password inserted here) on a prepared road, then commits or cleans up. On
// a staged road 7zz inherits the folder that holds the private folder's `items`.
ExtractOutcome run_prepared_extraction(const ExtractionContext& context,
                                       ExtractionConflictPolicy effective_policy,
                                       const ExtractionRoad& road, SevenZipArgs args);
// One run under the requested policy, and once more under rename-new when it asks for it.
ExtractOutcome extract_with_single_retry(
    ExtractionConflictPolicy requested,
    const std::function<ExtractOutcome(ExtractionConflictPolicy)>& run);

ExtractOutcome sevenzip_extract(const ExtractionContext& context,
                                ExtractionConflictPolicy effective_policy);

using SevenZipExtractionRun =
    std::function<ExtractOutcome(const ExtractionContext&, ExtractionConflictPolicy)>;
// The 7zz road of an extraction entry: the '~' names (within `selection` when given), the
// context, then `run` under the requested policy and at most once more under rename-new.
ExtractOutcome extract_with_tilde_guard(const EngineExtractRequest& request,
                                        const std::optional<std::vector<std::string>>& selection,
                                        const SevenZipExtractionRun& run);

}  // namespace orvanta
