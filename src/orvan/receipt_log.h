// The receipt log: an append-only log of JSON lines in numbered segment files.
//
// Every append takes the log's in-process mutex and then an exclusive lock on the first byte of
// ".receipt-log-v1.lock" (polled every 50 ms for at most 10 s), reads every segment back and
// refuses to write into a log holding a line it does not understand, appends one envelope line
// to the newest segment (or a new one), and prunes the log to the 8 highest-numbered segments.
// The segments are read and checked before the lock; under the lock only those that changed since
// are read again. A failed write leaves the log as it was: the segment
// is cut back to its size before the write, and a cut-back that fails is done by the next append,
// which finds the place in the lock file (only a place at the start of the segment or right after
// a line feed; any other place leaves the segment as it is and refuses the append).
// Failures carry no detail; the runtime reports them as one error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/value.h"
#include "orvan/workflow_records.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace orvanta {

enum class ReceiptLogKind { kReceipt, kWorkflowReceipt, kPolicyAudit };

// "receipt", "workflow_receipt", "policy_audit".
std::string_view receipt_log_kind_text(ReceiptLogKind kind);

// A failure of the log; deliberately without detail.
struct ReceiptLogFailure {};

enum class ReceiptLineClass { kInvalid, kLegacyReceipt, kReceipt, kWorkflowReceipt, kPolicyAudit };

struct ClassifiedLine {
  ReceiptLineClass line_class = ReceiptLineClass::kInvalid;
  std::string record_id;  // empty for legacy lines
  json::Value record;     // the record member (for reference checks)
};

// Classifies one line of a segment (without its line feed) by the accepted envelope shapes.
// `valid_policy_audit` decides whether a policy-audit record is valid.
ClassifiedLine classify_receipt_log_line(
    std::string_view line, const std::function<bool(const json::Value&)>& valid_policy_audit);

// "receipts-" + number zero-padded to at least five digits + ".jsonl".
std::string segment_file_name(uint64_t number);

// The segment number a file name stands for: "receipts-" [+] digits ".jsonl", within 64 bits.
std::optional<uint64_t> segment_number_of(std::string_view name);

// A version-4 UUID in its lower-case text form, or nothing when the random source fails.
std::optional<std::string> new_record_id();
bool is_record_id(std::string_view text);

struct ReceiptLogLimits {
  uint64_t lock_wait_ms = 10'000;
  uint64_t lock_poll_ms = 50;
  uint64_t segment_line_limit = 1000;
  uint64_t segment_byte_limit = 524'288;
  size_t segments_kept = 8;
};

// A log inside the application folder: `app_folder` (the folder "Orvanta") and the log's own
// folder `name` in it are both opened through the checked opening of the application folder
// (platform::open_checked_dir: no link, a folder, owned by the user, no write for group or
// others), so nobody else can swap either folder.
struct ReceiptLogPlace {
  std::string app_folder;
  std::string name;
};

// A segment as one append found it (receipt_log.cpp).
struct CheckedSegment;

class ReceiptLog {
 public:
  // Writes `data` at the end of the open segment; the default writes with the OS. Tests inject
  // short or failing writes through it.
  using Writer = std::function<std::expected<void, platform::OsError>(int fd, std::string_view data)>;

  // A log in `folder`, opened (and created with its missing parents) through the checked
  // opening.
  explicit ReceiptLog(std::string folder, ReceiptLogLimits limits = {},
                      std::function<bool(const json::Value&)> valid_policy_audit = nullptr);
  explicit ReceiptLog(ReceiptLogPlace place, ReceiptLogLimits limits = {},
                      std::function<bool(const json::Value&)> valid_policy_audit = nullptr);

  // Appends one record (its value form) under its envelope kind; returns the new record id.
  // A workflow receipt is passed too: every step that refers to a run receipt must find exactly
  // one matching receipt line in a segment that survives the append.
  std::expected<std::string, ReceiptLogFailure> append(ReceiptLogKind kind, json::Value record,
                                                       const WorkflowReceipt* workflow = nullptr);

  const std::string& folder() const { return folder_; }
  void set_writer_for_test(Writer writer) { writer_ = std::move(writer); }

 private:
  // One record on its way into the log, under its new record id.
  struct RecordToAppend {
    ReceiptLogKind kind;
    json::Value record;
    const std::string& record_id;
    const WorkflowReceipt* workflow = nullptr;
  };

  std::expected<std::string, ReceiptLogFailure> append_locked(
      int dir_fd, int lock_fd, const std::unordered_map<std::string, CheckedSegment>& checked,
      RecordToAppend entry);

  std::expected<platform::UniqueFd, platform::OsError> open_folder() const;

  std::string folder_;
  std::optional<ReceiptLogPlace> place_;
  ReceiptLogLimits limits_;
  std::function<bool(const json::Value&)> valid_policy_audit_;
  Writer writer_;
  std::mutex mutex_;
};

// The segments of a folder as (number, file name), sorted by number; a missing folder has none.
std::expected<std::vector<std::pair<uint64_t, std::string>>, ReceiptLogFailure>
list_receipt_segments(const std::string& folder);

// Deletes the lowest-numbered segments until `keep` remain.
std::expected<void, ReceiptLogFailure> prune_receipt_segments(const std::string& folder, size_t keep);

}  // namespace orvanta
