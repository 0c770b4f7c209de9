// The lister of the rare formats: lsar, its JSON listing, and the run skeleton lsar and unar share.
//
// Archives the router gives to the unar family are listed by lsar ("-ja": one JSON document on
// standard output) and extracted by unar (engines/unar_runner.h). Both run as children in a
// limited job (1.5 GiB of address space, no further processes) under a time limit that grows with
// the archive's size: 180 seconds plus one for every full 5242880 bytes, at most 1800. The calling
// thread polls the child every 50 ms; one thread reads standard output to its end, another keeps
// the first and last 32768 bytes of standard error; at the deadline (or when the wait fails) one
// canceller thread kills the job through the reservation registry. A cancellation of the task
// reaches the child through the same registry and is learnt after the child has ended.
//
// The document is read with the strict JSON reader: it must be ASCII and one JSON value. That
// reader refuses what lsar never writes (a member name given twice, an integer beyond 64 bits);
// such a document is unreadable rather than read by a guess.
//
// lsar and unar take a password only on their command line, where other local users can see it
// while they run; it is put there only when a password was given. No message carries the child's
// exit code or its error output. Start runs only from the request's main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine_common/active_child.h"
#include "engine_common/engine_records.h"
#include "engines/child_process.h"
#include "json/value.h"
#include "platform/secret_buffer.h"

namespace orvanta {

// Every failure of the unar family is one of these, each with its text and code
// (unar_failure_message).
enum class UnarFailure : uint8_t {
  kBusy = 0,
  kLaunchFailed = 1,
  kUnreadable = 2,
  kDamaged = 3,
  kExtractFailed = 4,
  kCancelled = 5,
  kTimedOut = 6,
  kBadSelection = 7,
  kAskUnresolved = 8,
  kCommitFailed = 9,
  kTempCleanupFailed = 10,
  kNamesCollide = 11,
};

// The user-facing failure of each kind, with its application error code; kCommitFailed and
// kTempCleanupFailed, which are not the archive's own, also name their failure codes
// (core/user_messages.h), so that they never read as an archive that cannot be read.
AppFailure unar_failure_message(UnarFailure failure);
// Whether a failure is exactly that of kCancelled.
bool is_unar_cancelled_message(const AppFailure& failure);

// The time limit of one run: 180 s + min(size / 5242880, 1620) s; 180 s when the size (links
// followed) cannot be read.
std::chrono::seconds unar_time_limit(const std::filesystem::path& archive);
std::chrono::seconds unar_time_limit_for_size(std::optional<uint64_t> size);

// "-p" and the password as one argument when a password is given (an empty one included), else
// nothing. The caller wipes the returned texts once the child has started (wipe_arguments).
std::vector<std::string> unar_password_arguments(const platform::SharedSecret& password);
// Overwrites the bytes of every argument with zeros.
void wipe_arguments(std::vector<std::string>& arguments);

// --- Reading the lister's document ---------------------------------------------------------------

// A JSON number without sign, fraction or exponent, or a string of digits with one optional
// leading '+', fitting in 64 bits; looked up under `key`, and under `alias` only when `key` is
// absent. Anything else is none.
std::optional<uint64_t> lsar_u64_field(const json::Object& entry, std::string_view key,
                                       std::string_view alias);
// JSON true/false, an unsigned integer (0 false, else true), or "true"/"false" in any ASCII case.
std::optional<bool> lsar_bool_field(const json::Object& entry, std::string_view key,
                                    std::string_view alias);
// One element of "lsarContents" as a record: it must be an object with a text name.
std::expected<ListingRecord, UnarFailure> lsar_entry(const json::Value& value);
// The archive's format name: "lsarFormatName", else the first present of the properties' name
// keys; "XAD…Parser" stripped, white space trimmed, lower-cased, "zip archive" read as "zip".
std::optional<std::string> lsar_format_name(const json::Value& document);

// Standard output as the document: ASCII only, one JSON value with only white space around it.
std::expected<json::Value, UnarFailure> parse_lsar_document(std::string_view output);
// The records of "lsarContents" (which must be an array), in document order.
std::expected<std::vector<ListingRecord>, UnarFailure> lsar_records(const json::Value& document);
// The listing of a document: its records and its format name.
std::expected<ArchiveListing, UnarFailure> lsar_document_listing(const json::Value& document);
// The properties of a document; `physical_size` is the archive file's size, when it was read.
std::expected<ArchiveProperties, UnarFailure> lsar_document_properties(
    const json::Value& document, std::optional<uint64_t> physical_size);

// Files and empty folders of a listing: records that are not folders, and folder records that no
// other record lies below (paths compared byte for byte with trailing '/' removed; only '/'
// separates).
uint64_t count_listing_leaf_entries(const std::vector<ListingRecord>& records);

// --- Running the lister and the extractor --------------------------------------------------------

// What the waiting loop hands to the finishing step of a run.
struct UnarRunState {
  std::optional<std::string> standard_output;      // none when its reader failed
  std::optional<CapturedOutput> standard_error;     // none when the capture failed
  uint32_t exit_code = 0;                           // 0 when it could not be read
  bool cancel_requested = false;                    // the reservation's mark after the child ended
  bool timed_out = false;                           // the deadline passed or the wait failed
  bool failed = false;  // the exit code could not be read, or a reader gave no result
};

// The verdict of a finished run, in this order: a failed run is `engine_failure` (kUnreadable for
// lsar, kExtractFailed for unar), then kTimedOut, then kCancelled, then a non-zero exit code is
// `engine_failure` again; none when unar or lsar exited with 0.
std::optional<UnarFailure> unar_run_failure(const UnarRunState& state, UnarFailure engine_failure);

// What a run may be given beside its arguments. Tests shorten the time limit.
struct UnarRunOptions {
  // Replaces the archive's time limit when set.
  std::optional<std::chrono::milliseconds> time_limit;
};

// A child of the unar family that has ended, still attached to its reservation.
class UnarChildRun {
 public:
  UnarChildRun(UnarChildRun&& other) noexcept;
  UnarChildRun& operator=(UnarChildRun&&) noexcept = delete;
  UnarChildRun(const UnarChildRun&) = delete;
  ~UnarChildRun();

  uint64_t reservation_id() const { return reservation_id_; }
  const UnarRunState& state() const { return state_; }
  UnarRunState& state() { return state_; }
  // Releases the reservation (waiting for a canceller at work), reaps the child and joins the
  // canceller thread. Call once the finishing step is done; the destructor does it otherwise.
  void finish();

 private:
  friend std::expected<UnarChildRun, UnarFailure> run_unar_family_child(
      ActiveReservation guard, const std::filesystem::path& program,
      const std::vector<std::string>& arguments, std::chrono::milliseconds time_limit,
      const ProgressCallback* progress, int inherited);
  UnarChildRun() = default;

  uint64_t reservation_id_ = 0;
  platform::ChildProcess process_;
  std::optional<std::thread> canceller_;
  UnarRunState state_;
  bool finished_ = true;
};

// Starts `program` in its limited job (working folder: the program's folder) attached to the
// reservation, with the descriptor `inherited` (-1: none) at platform::kChildInheritedFd, starts
// the two readers, calls `progress` once with (0, 0) when given, and waits with the 50 ms polling
// loop and the deadline. Failures before the child runs: kLaunchFailed.
std::expected<UnarChildRun, UnarFailure> run_unar_family_child(
    ActiveReservation guard, const std::filesystem::path& program,
    const std::vector<std::string>& arguments, std::chrono::milliseconds time_limit,
    const ProgressCallback* progress, int inherited = -1);

// The reservation for a run of the unar family: a refusal with the code ERR_CANCELLED (the task's
// scope is closed) is kCancelled, every other refusal kBusy.
std::expected<ActiveReservation, UnarFailure> acquire_unar_reservation(
    std::vector<std::filesystem::path> paths);

// Runs lsar "-ja" [-p password] archive and returns its document, or the text of kBusy,
// kLaunchFailed, kUnreadable, kCancelled or kTimedOut. An archive path that is not UTF-8, which
// lsar cannot take, is kUnreadable without a run.
std::expected<json::Value, AppFailure> run_lsar(const std::filesystem::path& lsar,
                                                 const std::filesystem::path& archive,
                                                 const platform::SharedSecret& password,
                                                 const UnarRunOptions& options = {});

// The inspection and the listing of an archive through lsar.
std::expected<ArchiveProperties, AppFailure> unar_inspect(const std::filesystem::path& lsar,
                                                           const std::filesystem::path& archive,
                                                           const platform::SharedSecret& password,
                                                           const UnarRunOptions& options = {});
std::expected<ArchiveListing, AppFailure> unar_list(const std::filesystem::path& lsar,
                                                     const std::filesystem::path& archive,
                                                     const platform::SharedSecret& password,
                                                     const UnarRunOptions& options = {});

}  // namespace orvanta
