// Stable codes, failure records and verification results.
//
// A stable code is the machine-readable name of a failure, a verification check or an error:
// 1..96 bytes, first a-z, the rest a-z, 0-9, '-', '.', '_'. The records built on it exist only in
// valid states: their constructors check the code, and a VerificationResult derives its status
// from its checks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>


namespace orvanta {

bool is_stable_code(std::string_view text);

enum class FailureCategory : uint8_t {
  kInput = 0,
  kPolicy = 1,
  kConflict = 2,
  kEngine = 3,
  kIo = 4,
  kCancelled = 5,
  kTimeout = 6,
  kInternal = 7,
};
std::string_view failure_category_text(FailureCategory category);

// VerificationCheckStatus and VerificationStatus share one set of values.
enum class VerificationStatus : uint8_t {
  kPassed = 0,
  kWarning = 1,
  kFailed = 2,
  kNotSupported = 3,
};
using VerificationCheckStatus = VerificationStatus;
std::string_view verification_status_text(VerificationStatus status);

enum class VerificationRequirement : uint8_t {
  kRequired = 0,
  kOptional = 1,
};
std::string_view verification_requirement_text(VerificationRequirement requirement);

enum class VerificationError : uint8_t {
  InvalidStableCode = 0,
  TooManyVerificationChecks = 1,
  DuplicateVerificationCheck = 2,
};

enum class RecordValidationError : uint8_t {
  InvalidStableCode = 0,
  InvalidReceiptIdentifier = 1,
  ReceiptStateMismatch = 2,
  UnexpectedRollbackReference = 3,
  InconsistentReceipt = 4,
  InvalidArchiveInspectOutput = 5,
  InvalidArchiveListOutput = 6,
  TooManyArchiveMethods = 7,
};

struct FailureRecord {
  std::string code;
  FailureCategory category = FailureCategory::kInternal;
  bool retryable = false;

  friend bool operator==(const FailureRecord&, const FailureRecord&) = default;
};

struct VerificationCheck {
  std::string code;
  VerificationCheckStatus status = VerificationStatus::kNotSupported;
  VerificationRequirement requirement = VerificationRequirement::kRequired;

  friend bool operator==(const VerificationCheck&, const VerificationCheck&) = default;
};

// The one constructor of both records (a stable code and two one-byte fields), overloaded by the
// record: copies the code, or fails with InvalidStableCode.
std::expected<FailureRecord, VerificationError> stable_code_record_new(std::string_view code,
                                                                   FailureCategory category,
                                                                   bool retryable);
std::expected<VerificationCheck, VerificationError> stable_code_record_new(
    std::string_view code, VerificationCheckStatus status, VerificationRequirement requirement);

inline constexpr std::string_view kVerificationVersion = "0.1";
inline constexpr size_t kMaxVerificationChecks = 32;

class VerificationResult {
 public:
  const std::string& verification_version() const { return version_; }
  const std::vector<VerificationCheck>& checks() const { return checks_; }
  VerificationStatus status() const { return status_; }

  friend bool operator==(const VerificationResult&, const VerificationResult&) = default;

 private:
  friend std::expected<VerificationResult, VerificationError> verification_result_from_checks(
      std::vector<VerificationCheck> checks);
  VerificationResult() = default;

  std::string version_{kVerificationVersion};
  std::vector<VerificationCheck> checks_;
  VerificationStatus status_ = VerificationStatus::kNotSupported;
};

// At most 32 checks with distinct codes (byte-for-byte); the status is derived from them.
std::expected<VerificationResult, VerificationError> verification_result_from_checks(
    std::vector<VerificationCheck> checks);
// No checks, status not_supported.
VerificationResult verification_result_empty();

// The judgement of the runners and the receipt builder; `strict` is the action's supports_verify.
bool verification_result_passes(const VerificationResult& result, bool strict);


}  // namespace orvanta
