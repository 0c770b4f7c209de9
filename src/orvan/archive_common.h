// What the archive actions share: failure records from application failures, the built-in
// verification contracts of the mutating actions, and the filename-encoding option.
//
// Engines and the file-system layer report a failure as a value, an AppFailure (an application
// error code and a text; see core/app_failure.h); the handlers turn its code into a FailureRecord
// with a stable `archive.` code here. The tagged message is made from it only for the receipt and
// the printers. Every code built into the program goes through `builtin_failure` or the
// contracts, which stop the program (InternalFault) should a constant ever break the stable-code
// rule. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_failure.h"
#include "core/verification.h"
#include "json/value.h"

namespace orvanta {

enum class ResourceError : uint8_t;  // orvan/resource_store.h

// Fallback failure codes of the archive actions: the code of an engine failure whose message
// carries no tag of the failure table, or the tag ERR_ENGINE_FAILED.
inline constexpr std::string_view kInspectFailedCode = "archive.inspect_failed";  // also list
inline constexpr std::string_view kTestFailedCode = "archive.test_failed";
inline constexpr std::string_view kExtractFailedCode = "archive.extract_failed";
inline constexpr std::string_view kExtractSelectedFailedCode = "archive.extract_selected_failed";
inline constexpr std::string_view kCompressFailedCode = "archive.compress_failed";

inline constexpr std::string_view kInvalidRequestCode = "archive.invalid_request";
inline constexpr std::string_view kVerificationContractCode = "archive.verification_contract";
inline constexpr std::string_view kEngineUnavailableCode = "archive.engine_unavailable";

inline constexpr std::string_view kBuiltinFailureCodeFault =
    "組み込みの失敗 code は常に機械可読でなければなりません";
inline constexpr std::string_view kBuiltinCheckCodeFault =
    "組み込みの検証 code は常に機械可読でなければなりません";

// The fallback code of an archive action ("archive.inspect", "archive.list", "archive.test",
// "archive.extract", "archive.extract_selected", "archive.compress"); nothing for other names.
std::optional<std::string_view> fallback_failure_code(std::string_view action);

// The record of a code built into the program. A code that is not a stable code is a programming
// error: throws InternalFault with kBuiltinFailureCodeFault.
FailureRecord builtin_failure(std::string_view code, FailureCategory category, bool retryable);

// The fallback: `fallback_code`, `internal`, not retryable. `fallback_code` must be a built-in
// stable code (checked as by builtin_failure), as in every function below.
FailureRecord fallback_failure(std::string_view fallback_code);

// The failure record of an application failure: the failure code it names for itself, `internal`,
// not retryable, where it names one; else by its code: a code of the table gives its fixed record
// (ERR_ENGINE_FAILED: the fallback code, `engine`, not retryable); any other code, and a failure
// shown without a tag, gives the fallback.
FailureRecord failure_from_app_failure(const AppFailure& failure, std::string_view fallback_code);

// As failure_from_app_failure, with the compression readings of ERR_DEST_EXISTS, ERR_DEST_UNSAFE
// and ERR_INPUT_EMPTY looked at first.
FailureRecord compress_failure_from_app_failure(const AppFailure& failure,
                                                std::string_view fallback_code);

// The same two for a message, by the last tag it carries (no tag, an unclosed tag or an unknown
// name: the fallback), for a failure that arrives only as its message.
FailureRecord failure_from_tagged_message(std::string_view message, std::string_view fallback_code);
FailureRecord compress_failure_from_message(std::string_view message,
                                            std::string_view fallback_code);

// "archive.invalid_request", `input`, not retryable: an action's inputs or options could not be
// read. The reading error itself is never shown, so it is not taken.
FailureRecord failure_invalid_request();

// The failure of an action whose resource or secret could not be had from the store:
// "archive.secret_unavailable" (`input`, retryable) for a missing secret or one that is not valid
// text; "archive.resource_unavailable" (`input`, not retryable) for a missing resource;
// "archive.capability_unavailable" (`internal`) for everything else, retryable only when the
// store's lock is broken.
FailureRecord failure_for_resource_error(ResourceError error);

// One required check of a built-in contract: `passed` or `failed`. A code that is not a stable
// code throws InternalFault with kBuiltinCheckCodeFault.
VerificationCheck builtin_check(std::string_view code, bool passed);

// The answers of the extract verify step, one per check, in the order the receipt lists them.
// `entry_outcomes_match` is absent when the per-entry outcomes do not apply; its check is then left
// out.
struct ExtractCheckAnswers {
  bool resource_continuity = false;
  bool output_contract = false;
  bool destination_state = false;
  bool entry_count_matches = false;
  std::optional<bool> entry_outcomes_match;
};

struct CompressCheckAnswers {
  bool resource_continuity = false;
  bool output_contract = false;
  bool output_state = false;
  bool volume_structure = false;
  bool archive_lists = false;
};

struct QuarantineCheckAnswers {
  bool resource_continuity = false;
  bool output_contract = false;
  bool destination_state = false;
};

// The verification results of archive.extract / archive.extract_selected, archive.compress and
// file.quarantine: every check required, status `passed` when all passed, else `failed`. Should the
// result builder ever refuse the fixed list, extract answers "archive.verification_contract"
// (`internal`, not retryable); compress and quarantine throw InternalFault.
std::expected<VerificationResult, FailureRecord> verification_contract_extract(
    const ExtractCheckAnswers& answers);
VerificationResult verification_contract_compress(const CompressCheckAnswers& answers);
VerificationResult verification_contract_quarantine(const QuarantineCheckAnswers& answers);

// The code page the engine assumes for entry names; `kAuto` leaves it to the engine.
enum class FilenameEncoding : uint8_t {
  kAuto = 0,
  kUtf8 = 1,
  kCp932 = 2,
  kCp949 = 3,
  kGbk = 4,
  kBig5 = 5,
};

// "auto", "utf8", "cp932", "cp949", "gbk", "big5".
std::string_view filename_encoding_text(FilenameEncoding encoding);
// The encoding with exactly this name (byte for byte, so "UTF8" is none), or nothing.
std::optional<FilenameEncoding> filename_encoding_from_text(std::string_view text);

// Why a JSON value is not a filename encoding. The message is for logs and tests only: the
// actions replace every read failure by their invalid-request failure.
struct FilenameEncodingReadError {
  enum class Kind : uint8_t {
    kUnknownVariant,  // a string or key that names no encoding
    kInvalidType,     // neither a string nor an object, or a member value other than null
    kInvalidShape,    // an object without exactly one member
  };
  Kind kind;
  std::string message;

  friend bool operator==(const FilenameEncodingReadError&,
                         const FilenameEncodingReadError&) = default;
};

// Reads an encoding from its JSON forms: the name as a string ("cp932"), or an object whose only
// member has the name as key and null as value ({"cp932":null}). Names are compared byte for byte.
std::expected<FilenameEncoding, FilenameEncodingReadError> filename_encoding_from_value(
    const json::Value& value);
// The object branch of filename_encoding_from_value.
std::expected<FilenameEncoding, FilenameEncodingReadError> filename_encoding_from_json_map(
    const json::Object& object);
// The engine's charset switch: "-mcp=65001", "-mcp=932", "-mcp=949", "-mcp=936", "-mcp=950";
// nothing for kAuto.
std::optional<std::string_view> charset_switch(FilenameEncoding encoding);

// The engine argument list (command word first) with the encoding's charset switch: an existing
// "-mcp=" switch among the switches stays and no second one is added; otherwise the switch goes
// before the first
// argument after the command word that is empty, "--" or not a switch (at the end when there is
// none), so that it is never read as an operand. kAuto returns the list unchanged.
std::vector<std::string> apply_charset_switch(std::vector<std::string> args,
                                              FilenameEncoding encoding);

}  // namespace orvanta
