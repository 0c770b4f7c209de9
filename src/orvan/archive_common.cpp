/*
 * Turns application failures and tagged messages into FailureRecords through fixed constant
 * tables, builds the built-in verification contracts of extract, compress and quarantine, and
 * reads and writes the filename-encoding option. Tag lookups go through find_row over kTagTable;
 * compression first looks at kCompressOverrides, and a failure that names its own failure code
 * bypasses both tables. Every built-in code passes through builtin_failure or builtin_check, which
 * throw InternalFault when stable_code_record_new refuses it. All tables are constexpr and no
 * state is shared, so calls can come in any order.
 */
#include "orvan/archive_common.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "core/app_error.h"
#include "orvan/resource_store.h"
#include "platform/internal_fault.h"

namespace orvanta {

namespace {

using Cat = FailureCategory;

// One reading of an application error code. In kTagTable only the ERR_ENGINE_FAILED row has an
// empty code; failure_from_app_failure then uses the caller's fallback code but keeps the row's
// category and retryable flag.
struct TagRow {
  AppErrorCode tag;
  std::string_view code;  // empty: the caller's fallback code
  FailureCategory category;
  bool retryable;
};

// Searched front to back, and the first matching tag wins. Each tag appears once, so the order
// matters only in relation to kCompressOverrides, which is searched on its own and before this
// table. Example: ERR_DISK_FULL gives "archive.disk_full", io, retryable.
constexpr std::array kTagTable = {
    TagRow{AppErrorCode::ERR_TIMEOUT, "archive.timeout", Cat::kTimeout, true},
    TagRow{AppErrorCode::ERR_CANCELLED, "archive.execution_cancelled", Cat::kCancelled, true},
    TagRow{AppErrorCode::ERR_ENGINE_LAUNCH, kEngineUnavailableCode, Cat::kEngine, true},
    TagRow{AppErrorCode::ERR_ENGINE_CRASHED, "archive.engine_crashed", Cat::kEngine, true},
    TagRow{AppErrorCode::ERR_ENGINE_FAILED, "", Cat::kEngine, false},
    TagRow{AppErrorCode::ERR_DISK_FULL, "archive.disk_full", Cat::kIo, true},
    TagRow{AppErrorCode::ERR_ACCESS_DENIED, "archive.access_denied", Cat::kIo, true},
    TagRow{AppErrorCode::ERR_DEST_NOT_WRITABLE, "archive.destination_not_writable", Cat::kIo, true},
    TagRow{AppErrorCode::ERR_NETWORK_UNAVAILABLE, "archive.network_unavailable", Cat::kIo, true},
    TagRow{AppErrorCode::ERR_DEST_EXISTS, "archive.destination_exists", Cat::kConflict, false},
    TagRow{AppErrorCode::ERR_DEST_UNSAFE, "archive.destination_unsafe", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_PATH_TOO_LONG, "archive.path_too_long", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_INPUT_NOT_FOUND, "archive.resource_unavailable", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_INPUT_EMPTY, "archive.input_empty", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_ARCHIVE_DAMAGED, "archive.damaged", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_ARCHIVE_UNREADABLE, "archive.unreadable", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_UNSUPPORTED_FORMAT, "archive.unsupported_format", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_ARCHIVE_ENTRY_UNSUPPORTED, "archive.entry_unsupported", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_ARCHIVE_LIMIT_EXCEEDED, "archive.limit_exceeded", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_VOLUME_PART_MISSING, "archive.volume_part_missing", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_VOLUME_FIRST_MISSING, "archive.volume_first_missing", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_CREATE_NOT_SUPPORTED, "archive.create_not_supported", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_PW_WRONG, "archive.password_wrong", Cat::kInput, true},
    TagRow{AppErrorCode::ERR_PW_REQUIRED, "archive.password_required", Cat::kInput, true},
    TagRow{AppErrorCode::ERR_ZIP_PASSWORD_CHARACTERS, "archive.zip_password_characters", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_PASSWORD_TRANSPORT_TOO_LONG, "archive.password_transport_too_long", Cat::kInput,
           false},
    TagRow{AppErrorCode::ERR_PASSWORD_TRANSPORT_CHARACTERS, "archive.password_transport_characters",
           Cat::kInput, false},
};

// Reuses tags of kTagTable with compression codes. ERR_DEST_EXISTS becomes
// "archive.compress_output_exists" instead of "archive.destination_exists", with the same conflict
// category and no retry. Every code here is non-empty, so no fallback substitution applies.
constexpr std::array kCompressOverrides = {
    TagRow{AppErrorCode::ERR_DEST_EXISTS, "archive.compress_output_exists", Cat::kConflict, false},
    TagRow{AppErrorCode::ERR_DEST_UNSAFE, "archive.compress_output_unsafe", Cat::kInput, false},
    TagRow{AppErrorCode::ERR_INPUT_EMPTY, "archive.compress_input_empty", Cat::kInput, false},
};

template <size_t N>
const TagRow* find_row(const std::array<TagRow, N>& table, const AppFailure& failure) {
  // A failure whose tag is not shown matches no row in any table, so both callers end in the
  // fallback, even when its code has a row.
  if (!failure.shows_tag) return nullptr;
  for (const TagRow& row : table) {
    if (row.tag == failure.code) return &row;
  }
  return nullptr;
}

struct ActionFallback {
  std::string_view action;
  std::string_view code;
};

// Both inspect and list map to kInspectFailedCode; an action not listed here gets nothing from
// fallback_failure_code.
constexpr std::array kActionFallbacks = {
    ActionFallback{"archive.inspect", kInspectFailedCode},
    ActionFallback{"archive.list", kInspectFailedCode},
    ActionFallback{"archive.test", kTestFailedCode},
    ActionFallback{"archive.extract", kExtractFailedCode},
    ActionFallback{"archive.extract_selected", kExtractSelectedFailedCode},
    ActionFallback{"archive.compress", kCompressFailedCode},
};

struct EncodingRow {
  FilenameEncoding encoding;
  std::string_view text;
  std::string_view switch_text;  // empty for auto
};

// The order of these rows fixes the list in encoding_unknown_variant's message and the search
// order of every lookup. kAuto has an empty switch, so charset_switch gives nothing for it.
constexpr std::array kEncodings = {
    EncodingRow{FilenameEncoding::kAuto, "auto", ""},
    EncodingRow{FilenameEncoding::kUtf8, "utf8", "-mcp=65001"},
    EncodingRow{FilenameEncoding::kCp932, "cp932", "-mcp=932"},
    EncodingRow{FilenameEncoding::kCp949, "cp949", "-mcp=949"},
    EncodingRow{FilenameEncoding::kGbk, "gbk", "-mcp=936"},
    EncodingRow{FilenameEncoding::kBig5, "big5", "-mcp=950"},
};

constexpr std::string_view kCharsetSwitchPrefix = "-mcp=";

// Builds the result of a fixed contract list; the lists are constants, so a refusal here is a
// programming error rather than a verification finding.
std::expected<VerificationResult, VerificationError> contract_result(
    std::initializer_list<std::pair<std::string_view, std::optional<bool>>> answers) {
  std::vector<VerificationCheck> checks;
  checks.reserve(answers.size());
  for (const auto& [code, passed] : answers) {
    // An absent answer drops its check entirely and does not count as a failure: extract with
    // entry_outcomes_match absent yields four checks, not five.
    if (passed) checks.push_back(builtin_check(code, *passed));
  }
  // Whether the result is passed or failed is left to verification_result_from_checks; here it is
  // fed only built-in checks.
  return verification_result_from_checks(std::move(checks));
}

VerificationResult contract_result_or_fault(
    std::initializer_list<std::pair<std::string_view, std::optional<bool>>> answers) {
  auto result = contract_result(answers);
  // Compress and quarantine treat a refused list as a fault, while verification_contract_extract
  // maps the same refusal to a failure record.
  if (!result) throw InternalFault(std::string(kBuiltinCheckCodeFault));
  return *std::move(result);
}

}  // namespace

std::optional<std::string_view> fallback_failure_code(std::string_view action) {
  for (const ActionFallback& row : kActionFallbacks) {
    if (row.action == action) return row.code;
  }
  return std::nullopt;
}

FailureRecord builtin_failure(std::string_view code, FailureCategory category, bool retryable) {
  // Category and retryable flag are taken as given; only the code is checked, and a refusal throws
  // instead of returning.
  auto record = stable_code_record_new(code, category, retryable);
  if (!record) throw InternalFault(std::string(kBuiltinFailureCodeFault));
  return *std::move(record);
}

FailureRecord fallback_failure(std::string_view fallback_code) {
  return builtin_failure(fallback_code, FailureCategory::kInternal, false);
}

FailureRecord failure_from_app_failure(const AppFailure& failure, std::string_view fallback_code) {
  // A failure code the failure carries for itself wins over any tag, and it is always internal and
  // not retryable, even when its tag has a row.
  if (!failure.failure_code.empty()) {
    return builtin_failure(failure.failure_code, FailureCategory::kInternal, false);
  }
  const TagRow* row = find_row(kTagTable, failure);
  if (row == nullptr) return fallback_failure(fallback_code);
  // Example: ERR_ENGINE_FAILED with fallback kExtractFailedCode yields "archive.extract_failed",
  // engine, not retryable. A tag with no row yields the fallback as internal.
  const std::string_view code = row->code.empty() ? fallback_code : row->code;
  return builtin_failure(code, row->category, row->retryable);
}

FailureRecord compress_failure_from_app_failure(const AppFailure& failure,
                                                std::string_view fallback_code) {
  // Only the three override tags are read differently; every other failure, including one that
  // carries its own failure code, goes on to the general mapping.
  if (const TagRow* row = find_row(kCompressOverrides, failure)) {
    return builtin_failure(row->code, row->category, row->retryable);
  }
  return failure_from_app_failure(failure, fallback_code);
}

namespace {

// The failure a message reads as: its last tag, when it names a code.
AppFailure app_failure_of_tagged_message(std::string_view message) {
  const auto tag = error_tag_of_message(message);
  // With no tag, or a tag naming no known code, the failure is built as untagged from the whole
  // message, which the mappers treat as the fallback case.
  const auto code = tag ? app_error_code_from_name(*tag) : std::nullopt;
  if (!code) return AppFailure::untagged(std::string(message));
  return AppFailure{*code, std::string(message)};
}

}  // namespace

FailureRecord failure_from_tagged_message(std::string_view message,
                                          std::string_view fallback_code) {
  return failure_from_app_failure(app_failure_of_tagged_message(message), fallback_code);
}

FailureRecord compress_failure_from_message(std::string_view message,
                                            std::string_view fallback_code) {
  return compress_failure_from_app_failure(app_failure_of_tagged_message(message), fallback_code);
}

FailureRecord failure_invalid_request() {
  return builtin_failure(kInvalidRequestCode, FailureCategory::kInput, false);
}

FailureRecord failure_for_resource_error(ResourceError error) {
  switch (error) {
    case ResourceError::kSecretMissing:
    case ResourceError::kSecretNotUtf8:
      return builtin_failure("archive.secret_unavailable", FailureCategory::kInput, true);
    case ResourceError::kResourceMissing:
      return builtin_failure("archive.resource_unavailable", FailureCategory::kInput, false);
    case ResourceError::kStoreBroken:
      return builtin_failure("archive.capability_unavailable", FailureCategory::kInternal, true);
    // Every other ResourceError value lands here: internal and not retryable, unlike kStoreBroken.
    default:
      return builtin_failure("archive.capability_unavailable", FailureCategory::kInternal, false);
  }
}

VerificationCheck builtin_check(std::string_view code, bool passed) {
  auto check = stable_code_record_new(
      code, passed ? VerificationStatus::kPassed : VerificationStatus::kFailed,
      VerificationRequirement::kRequired);
  if (!check) throw InternalFault(std::string(kBuiltinCheckCodeFault));
  return *std::move(check);
}

std::expected<VerificationResult, FailureRecord> verification_contract_extract(
    const ExtractCheckAnswers& answers) {
  // The checks keep this order in the result, matching the field order of ExtractCheckAnswers.
  auto result = contract_result({
      {"archive.extract.resource_continuity", answers.resource_continuity},
      {"archive.extract.output_contract", answers.output_contract},
      {"archive.extract.destination_state", answers.destination_state},
      {"archive.extract.entry_count_matches", answers.entry_count_matches},
      {"archive.extract.entry_outcomes_match", answers.entry_outcomes_match},
  });
  // Unlike compress and quarantine, a refused list is reported as the verification_contract
  // failure and is not thrown.
  if (!result) {
    return std::unexpected(
        builtin_failure(kVerificationContractCode, FailureCategory::kInternal, false));
  }
  return *std::move(result);
}

VerificationResult verification_contract_compress(const CompressCheckAnswers& answers) {
  return contract_result_or_fault({
      {"archive.compress.resource_continuity", answers.resource_continuity},
      {"archive.compress.output_contract", answers.output_contract},
      {"archive.compress.output_state", answers.output_state},
      {"archive.compress.volume_structure", answers.volume_structure},
      {"archive.compress.archive_lists", answers.archive_lists},
  });
}

VerificationResult verification_contract_quarantine(const QuarantineCheckAnswers& answers) {
  return contract_result_or_fault({
      {"file.quarantine.resource_continuity", answers.resource_continuity},
      {"file.quarantine.output_contract", answers.output_contract},
      {"file.quarantine.destination_state", answers.destination_state},
  });
}

std::string_view filename_encoding_text(FilenameEncoding encoding) {
  for (const EncodingRow& row : kEncodings) {
    if (row.encoding == encoding) return row.text;
  }
  // A value outside the table reads as "auto".
  return "auto";
}

std::optional<FilenameEncoding> filename_encoding_from_text(std::string_view text) {
  for (const EncodingRow& row : kEncodings) {
    if (row.text == text) return row.encoding;
  }
  return std::nullopt;
}

namespace {

FilenameEncodingReadError encoding_unknown_variant(std::string_view text) {
  // For the text "UTF8" the message is: unknown variant `UTF8`, expected one of `auto`, `utf8`,
  // `cp932`, `cp949`, `gbk`, `big5`.
  std::string message = "unknown variant `" + std::string(text) + "`, expected one of ";
  for (size_t i = 0; i < kEncodings.size(); ++i) {
    if (i > 0) message += ", ";
    message += "`" + std::string(kEncodings[i].text) + "`";
  }
  return {FilenameEncodingReadError::Kind::kUnknownVariant, std::move(message)};
}

FilenameEncodingReadError encoding_invalid_type(std::string_view expected) {
  return {FilenameEncodingReadError::Kind::kInvalidType,
          "invalid type, expected " + std::string(expected)};
}

}  // namespace

std::expected<FilenameEncoding, FilenameEncodingReadError> filename_encoding_from_json_map(
    const json::Object& object) {
  // An empty object and one with two members both give kInvalidShape, before any key is looked at.
  if (object.size() != 1) {
    return std::unexpected(FilenameEncodingReadError{
        FilenameEncodingReadError::Kind::kInvalidShape,
        "expected an object with exactly one member"});
  }
  const auto& [key, member] = object.members().front();
  const std::optional<FilenameEncoding> encoding = filename_encoding_from_text(key);
  // The key is checked before the value, so {"bogus":1} reports an unknown variant and not an
  // invalid type.
  if (!encoding) return std::unexpected(encoding_unknown_variant(key));
  if (!member.is_null()) return std::unexpected(encoding_invalid_type("unit variant"));
  return *encoding;
}

std::expected<FilenameEncoding, FilenameEncodingReadError> filename_encoding_from_value(
    const json::Value& value) {
  // A string that names nothing gives kUnknownVariant; numbers, arrays, booleans and null give
  // kInvalidType.
  if (value.is_string()) {
    if (auto encoding = filename_encoding_from_text(value.as_string())) return *encoding;
    return std::unexpected(encoding_unknown_variant(value.as_string()));
  }
  if (value.is_object()) return filename_encoding_from_json_map(value.as_object());
  return std::unexpected(encoding_invalid_type("enum FilenameEncoding"));
}

std::optional<std::string_view> charset_switch(FilenameEncoding encoding) {
  for (const EncodingRow& row : kEncodings) {
    // The row is matched by encoding, so only kAuto, whose switch is empty, gives nothing.
    if (row.encoding == encoding && !row.switch_text.empty()) return row.switch_text;
  }
  return std::nullopt;
}

std::vector<std::string> apply_charset_switch(std::vector<std::string> args,
                                              FilenameEncoding encoding) {
  const std::optional<std::string_view> wanted = charset_switch(encoding);
  if (!wanted) return args;
  // Only the switches between the command word and the first operand (or "--") are options; a
  // "-mcp=" text after them is a file name and stays untouched.
  size_t insert_at = args.size();
  // Index 0, the command word, is never inspected. Example: {"x","-y","a.7z"} with kUtf8 stops at
  // i=2, finds no "-mcp=" in "-y", and gives {"x","-y","-mcp=65001","a.7z"}. When every argument
  // is a switch, insert_at stays at the size and the switch is appended.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg == "--" || arg.front() != '-') {
      insert_at = i;
      break;
    }
  }
  // A charset switch the caller already chose stays, and no second one is added.
  for (size_t i = 1; i < insert_at; ++i) {
    if (args[i].starts_with(kCharsetSwitchPrefix)) return args;
  }
  // insert_at is at most args.size(), so inserting there is within the list, and inserting at the
  // end is allowed.
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(insert_at), std::string(*wanted));
  return args;
}

}  // namespace orvanta
