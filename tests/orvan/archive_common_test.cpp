/*
 * Tests the archive failure and verification helpers. Error tags are read from failure messages
 * and mapped to failure records through a per-tag table with per-action fallback codes. The
 * compress action has its own overrides, and an `AppFailure` maps by its code or by a code it
 * names. Built-in codes must be machine-readable. The file also checks the check lists that each
 * verification contract produces, and the filename encoding names and their charset switches.
 * `tag_table` restates the expected mapping independently, so the loops can compare every
 * `AppErrorCode` against it rather than against the code under test.
 */
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "core/app_failure.h"
#include "core/user_messages.h"
#include "orvan/archive_common.h"
#include "platform/internal_fault.h"

namespace orvanta {
namespace {

using Cat = FailureCategory;

// Fallback code for tests that don't depend on a particular action.
constexpr std::string_view kFallback = "archive.extract_failed";

// The expected reading of every tag; an empty code stands for the caller's fallback code.
struct Expected {
  // Empty means "use the caller's fallback code", as for `ERR_ENGINE_FAILED`.
  std::string code;
  Cat category;
  bool retryable;
};

// Built once on first use. Keys are the names `app_error_code_name` returns; a code missing here,
// such as `ERR_INTERNAL`, is expected to read as untagged.
const std::map<std::string, Expected>& tag_table() {
  static const std::map<std::string, Expected> table = {
      {"ERR_TIMEOUT", {"archive.timeout", Cat::kTimeout, true}},
      {"ERR_CANCELLED", {"archive.execution_cancelled", Cat::kCancelled, true}},
      {"ERR_ENGINE_LAUNCH", {"archive.engine_unavailable", Cat::kEngine, true}},
      {"ERR_ENGINE_CRASHED", {"archive.engine_crashed", Cat::kEngine, true}},
      {"ERR_ENGINE_FAILED", {"", Cat::kEngine, false}},
      {"ERR_DISK_FULL", {"archive.disk_full", Cat::kIo, true}},
      {"ERR_ACCESS_DENIED", {"archive.access_denied", Cat::kIo, true}},
      {"ERR_DEST_NOT_WRITABLE", {"archive.destination_not_writable", Cat::kIo, true}},
      {"ERR_NETWORK_UNAVAILABLE", {"archive.network_unavailable", Cat::kIo, true}},
      {"ERR_DEST_EXISTS", {"archive.destination_exists", Cat::kConflict, false}},
      {"ERR_DEST_UNSAFE", {"archive.destination_unsafe", Cat::kInput, false}},
      {"ERR_PATH_TOO_LONG", {"archive.path_too_long", Cat::kInput, false}},
      {"ERR_INPUT_NOT_FOUND", {"archive.resource_unavailable", Cat::kInput, false}},
      {"ERR_INPUT_EMPTY", {"archive.input_empty", Cat::kInput, false}},
      {"ERR_ARCHIVE_DAMAGED", {"archive.damaged", Cat::kInput, false}},
      {"ERR_ARCHIVE_UNREADABLE", {"archive.unreadable", Cat::kInput, false}},
      {"ERR_UNSUPPORTED_FORMAT", {"archive.unsupported_format", Cat::kInput, false}},
      {"ERR_ARCHIVE_ENTRY_UNSUPPORTED", {"archive.entry_unsupported", Cat::kInput, false}},
      {"ERR_ARCHIVE_LIMIT_EXCEEDED", {"archive.limit_exceeded", Cat::kInput, false}},
      {"ERR_VOLUME_PART_MISSING", {"archive.volume_part_missing", Cat::kInput, false}},
      {"ERR_VOLUME_FIRST_MISSING", {"archive.volume_first_missing", Cat::kInput, false}},
      {"ERR_CREATE_NOT_SUPPORTED", {"archive.create_not_supported", Cat::kInput, false}},
      {"ERR_PW_WRONG", {"archive.password_wrong", Cat::kInput, true}},
      {"ERR_PW_REQUIRED", {"archive.password_required", Cat::kInput, true}},
      {"ERR_ZIP_PASSWORD_CHARACTERS", {"archive.zip_password_characters", Cat::kInput, false}},
      {"ERR_PASSWORD_TRANSPORT_TOO_LONG",
       {"archive.password_transport_too_long", Cat::kInput, false}},
      {"ERR_PASSWORD_TRANSPORT_CHARACTERS",
       {"archive.password_transport_characters", Cat::kInput, false}},
  };
  return table;
}

// A tag not in the table yields the fallback under `kInternal`, not retryable. For example,
// "ERR_ENGINE_FAILED" with fallback "archive.extract_failed" gives {"archive.extract_failed",
// kEngine, false}: the category comes from the table, but the code comes from the fallback.
FailureRecord expected_record(std::string_view tag, std::string_view fallback) {
  const auto it = tag_table().find(std::string(tag));
  if (it == tag_table().end()) return {std::string(fallback), Cat::kInternal, false};
  const Expected& e = it->second;
  return {e.code.empty() ? std::string(fallback) : e.code, e.category, e.retryable};
}

// Crosses every archive action's fallback with every application error code, so each tag is
// checked under each fallback.
TEST(FailureFromTaggedMessage, EveryApplicationErrorCodeForEveryActionFallback) {
  const char* actions[] = {"archive.inspect", "archive.list", "archive.test", "archive.extract",
                           "archive.extract_selected", "archive.compress"};
  for (const char* action : actions) {
    const std::optional<std::string_view> fallback = fallback_failure_code(action);
    ASSERT_TRUE(fallback) << action;
    // The index loop assumes every index below `kAppErrorCodeCount` maps to a code, hence the
    // direct dereference.
    for (size_t i = 0; i < kAppErrorCodeCount; ++i) {
      const AppErrorCode code = *app_error_code_from_index(i);
      // The message text is the same for every code; only the appended tag should decide the
      // record.
      const std::string message =
          message_with_error_tag("Orvanta: 圧縮ファイルが壊れています", code);
      EXPECT_EQ(failure_from_tagged_message(message, *fallback),
                expected_record(app_error_code_name(code), *fallback))
          << action << " " << message;
    }
  }
}

// Inspect and list share one fallback. Lookup is exact, so other actions and different casing have
// none.
TEST(FailureFromTaggedMessage, PerActionFallbackCodes) {
  EXPECT_EQ(fallback_failure_code("archive.inspect"), "archive.inspect_failed");
  EXPECT_EQ(fallback_failure_code("archive.list"), "archive.inspect_failed");
  EXPECT_EQ(fallback_failure_code("archive.test"), "archive.test_failed");
  EXPECT_EQ(fallback_failure_code("archive.extract"), "archive.extract_failed");
  EXPECT_EQ(fallback_failure_code("archive.extract_selected"), "archive.extract_selected_failed");
  EXPECT_EQ(fallback_failure_code("archive.compress"), "archive.compress_failed");
  EXPECT_FALSE(fallback_failure_code("file.quarantine"));
  EXPECT_FALSE(fallback_failure_code("ARCHIVE.EXTRACT"));
}

// Each case here, except the engine-failed row, the double tag and the entry name, falls to the
// untagged fallback.
TEST(FailureFromTaggedMessage, UntaggedMalformedAndDisguisedTags) {
  struct Case {
    std::string message;
    FailureRecord expected;
  };
  const FailureRecord fallback{std::string(kFallback), Cat::kInternal, false};
  // The rules these rows pin down: a tag is the last " [QV:" in the message, including its leading
  // space, closed by "]". The text inside must equal a table name exactly. Text after the closing
  // bracket is allowed.
  const Case cases[] = {
      {"Orvanta: 解凍できませんでした", fallback},
      {"", fallback},
      {"Orvanta: x [QV:ERR_DISK_FULL", fallback},       // not closed
      {"Orvanta: x [QV:err_disk_full]", fallback},      // names are exact
      {"Orvanta: x [QV:ERR_INTERNAL]", fallback},       // a code outside the table
      {"Orvanta: x [QV:]", fallback},                   // empty tag text
      {"Orvanta: x[QV:ERR_DISK_FULL]", fallback},       // no space: no tag
      {"Orvanta: x [QV:ERR_DISK_FULL ]", fallback},     // text must equal the name
      {"Orvanta: x [QV:ERR_ENGINE_FAILED]", {std::string(kFallback), Cat::kEngine, false}},
      // Tagged twice: the later tag counts.
      {message_with_error_tag(message_with_error_tag("Orvanta: 容量", AppErrorCode::ERR_DISK_FULL),
                              AppErrorCode::ERR_ACCESS_DENIED),
       {"archive.access_denied", Cat::kIo, true}},
      // An entry name that looks like a tag, before the real one.
      {"Orvanta: 'a [QV:ERR_DISK_FULL].txt' が見つかりません [QV:ERR_INPUT_NOT_FOUND]",
       {"archive.resource_unavailable", Cat::kInput, false}},
      // A tag-like text after the real tag hides it: the last " [QV:" is read.
      {"Orvanta: 容量不足 [QV:ERR_DISK_FULL] 'b [QV:x].txt'", fallback},
      // An unclosed tag-like text after the real tag leaves no tag at all.
      {"Orvanta: 容量不足 [QV:ERR_DISK_FULL] 'b [QV:", fallback},
      // A real tag followed by more text still reads.
      {"Orvanta: 時間切れ [QV:ERR_TIMEOUT]\n7-Zip output", {"archive.timeout", Cat::kTimeout, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_from_tagged_message(c.message, kFallback), c.expected) << c.message;
  }
}

// The compress reading checks its three overrides first and then uses the shared table.
// `ERR_ENGINE_FAILED` and the untabled `ERR_INTERNAL` both land on the compress fallback, under
// the engine and internal categories respectively.
TEST(CompressFailureFromMessage, OverridesFirstThenTheTable) {
  struct Case {
    AppErrorCode tag;
    FailureRecord expected;
  };
  const Case cases[] = {
      {AppErrorCode::ERR_DEST_EXISTS, {"archive.compress_output_exists", Cat::kConflict, false}},
      {AppErrorCode::ERR_DEST_UNSAFE, {"archive.compress_output_unsafe", Cat::kInput, false}},
      {AppErrorCode::ERR_INPUT_EMPTY, {"archive.compress_input_empty", Cat::kInput, false}},
      {AppErrorCode::ERR_TIMEOUT, {"archive.timeout", Cat::kTimeout, true}},
      {AppErrorCode::ERR_ENGINE_FAILED, {"archive.compress_failed", Cat::kEngine, false}},
      {AppErrorCode::ERR_INTERNAL, {"archive.compress_failed", Cat::kInternal, false}},
  };
  for (const Case& c : cases) {
    const std::string message = message_with_error_tag("Orvanta: 圧縮できません", c.tag);
    EXPECT_EQ(compress_failure_from_message(message, kCompressFailedCode), c.expected) << message;
  }
  // The override is read from the last tag too.
  EXPECT_EQ(compress_failure_from_message("x [QV:ERR_DEST_EXISTS] [QV:ERR_DISK_FULL]",
                                          kCompressFailedCode),
            (FailureRecord{"archive.disk_full", Cat::kIo, true}));
  // An untagged message gets the compress fallback under `kInternal`.
  EXPECT_EQ(compress_failure_from_message("no tag", kCompressFailedCode),
            (FailureRecord{"archive.compress_failed", Cat::kInternal, false}));
}

// The failure's code chooses the record, by the same table as its message's tag; a failure shown
// without a tag is the fallback, whatever its text holds.
TEST(FailureFromAppFailure, TheCodeReadsAsItsTagDoes) {
  // For every code, a tagged `AppFailure` must map exactly as its message's tag does, on both the
  // general and the compress paths.
  for (size_t i = 0; i < kAppErrorCodeCount; ++i) {
    const AppFailure failure{*app_error_code_from_index(i), "Orvanta: 圧縮ファイルが壊れています"};
    EXPECT_EQ(failure_from_app_failure(failure, kFallback),
              failure_from_tagged_message(failure.message(), kFallback))
        << failure;
    EXPECT_EQ(compress_failure_from_app_failure(failure, kCompressFailedCode),
              compress_failure_from_message(failure.message(), kCompressFailedCode))
        << failure;
  }
  const FailureRecord fallback{std::string(kFallback), Cat::kInternal, false};
  EXPECT_EQ(fallback_failure(kFallback), fallback);
  // Tag-like text inside an untagged failure's message is ignored.
  EXPECT_EQ(failure_from_app_failure(AppFailure::untagged("起動失敗: x [QV:ERR_DISK_FULL]"), kFallback),
            fallback);
  EXPECT_EQ(compress_failure_from_app_failure(AppFailure::untagged("x [QV:ERR_DEST_EXISTS]"),
                                              kCompressFailedCode),
            (FailureRecord{"archive.compress_failed", Cat::kInternal, false}));
}

// A failure that names its own code (the commit and the clean-up of the lsar/unar road, which are
// not the archive's own) is recorded under it on every action, and shows its own text; by its code
// alone, ERR_INTERNAL, it would be the action's fallback, which reads as an unreadable archive.
TEST(FailureFromAppFailure, AFailureThatNamesItsCodeIsRecordedUnderIt) {
  // Each pair is a named code and the text recorded with it.
  const std::pair<std::string_view, std::string_view> named[] = {
      {kCommitFailedCode, kCommitFailedText}, {kTempCleanupFailedCode, kTempCleanupFailedText}};
  for (const auto& [code, text] : named) {
    SCOPED_TRACE(code);
    // The trailing argument is the code the failure names; the record should carry it, not the
    // fallback.
    const AppFailure failure{AppErrorCode::ERR_INTERNAL, std::string(text), true, code};
    for (const std::string_view fallback :
         {kTestFailedCode, kExtractFailedCode, kExtractSelectedFailedCode}) {
      const FailureRecord record = failure_from_app_failure(failure, fallback);
      EXPECT_EQ(record, (FailureRecord{std::string(code), Cat::kInternal, false}));
      // The user message for the named record is the failure's own text.
      EXPECT_EQ(user_message_for_failure(record), failure.message());
    }
    // The same code and text without a named code fall back to the action's fallback record.
    const AppFailure unnamed{AppErrorCode::ERR_INTERNAL, std::string(text)};
    EXPECT_EQ(failure_from_app_failure(unnamed, kExtractFailedCode),
              fallback_failure(kExtractFailedCode));
  }
}

TEST(BuiltinFailure, BuildsConstantsAndStopsOnABrokenCode) {
  EXPECT_EQ(builtin_failure("archive.extract.residual", Cat::kConflict, false),
            (FailureRecord{"archive.extract.residual", Cat::kConflict, false}));
  EXPECT_EQ(failure_invalid_request(),
            (FailureRecord{"archive.invalid_request", Cat::kInput, false}));
  // Rejected examples: empty, starting uppercase, containing a space, starting with a digit. Each
  // one must throw `InternalFault` with the fixed message.
  for (std::string_view bad : {"", "Archive.failed", "archive failed", "9archive"}) {
    try {
      builtin_failure(bad, Cat::kInternal, false);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const InternalFault& fault) {
      EXPECT_STREQ(fault.what(), "組み込みの失敗 code は常に機械可読でなければなりません");
    }
  }
  // A fallback code is a built-in code as well, whatever tag the message carries.
  EXPECT_THROW(failure_from_tagged_message("x", "Bad"), InternalFault);
  EXPECT_THROW(failure_from_tagged_message("x [QV:ERR_ENGINE_FAILED]", "Bad"), InternalFault);
  try {
    builtin_check("Bad code", true);
    ADD_FAILURE() << "accepted a broken check code";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "組み込みの検証 code は常に機械可読でなければなりません");
  }
}

// The checks of a result as (code, status) pairs, in order.
std::vector<std::pair<std::string, VerificationStatus>> listed(const VerificationResult& result) {
  // Besides listing the checks, this asserts that every check is required.
  std::vector<std::pair<std::string, VerificationStatus>> out;
  for (const VerificationCheck& check : result.checks()) {
    EXPECT_EQ(check.requirement, VerificationRequirement::kRequired) << check.code;
    out.emplace_back(check.code, check.status);
  }
  return out;
}

// Short aliases keep the status rows in the tables readable.
constexpr auto P = VerificationStatus::kPassed;
constexpr auto F = VerificationStatus::kFailed;

TEST(VerificationContract, Extract) {
  struct Case {
    ExtractCheckAnswers answers;
    std::vector<VerificationStatus> statuses;
    VerificationStatus status;
  };
  // The fifth answer is optional: `nullopt` leaves out the entry-outcomes check and gives four
  // checks. Any false answer fails the whole result.
  const Case cases[] = {
      {{true, true, true, true, std::nullopt}, {P, P, P, P}, P},
      {{true, true, true, true, true}, {P, P, P, P, P}, P},
      {{true, true, true, true, false}, {P, P, P, P, F}, F},
      {{false, true, true, true, std::nullopt}, {F, P, P, P}, F},
      {{true, true, false, true, true}, {P, P, F, P, P}, F},
      {{false, false, false, false, false}, {F, F, F, F, F}, F},
  };
  // Check codes in the order the contract emits them.
  const char* codes[] = {"archive.extract.resource_continuity", "archive.extract.output_contract",
                         "archive.extract.destination_state", "archive.extract.entry_count_matches",
                         "archive.extract.entry_outcomes_match"};
  for (const Case& c : cases) {
    auto result = verification_contract_extract(c.answers);
    ASSERT_TRUE(result);
    std::vector<std::pair<std::string, VerificationStatus>> expected;
    // Only as many codes as the row has statuses are expected, so the four-check rows end before
    // `entry_outcomes_match`.
    for (size_t i = 0; i < c.statuses.size(); ++i) expected.emplace_back(codes[i], c.statuses[i]);
    EXPECT_EQ(listed(*result), expected);
    EXPECT_EQ(result->status(), c.status);
    // Every extract result carries verification version "0.1".
    EXPECT_EQ(result->verification_version(), "0.1");
  }
}

TEST(VerificationContract, CompressAndQuarantine) {
  const char* compress_codes[] = {
      "archive.compress.resource_continuity", "archive.compress.output_contract",
      "archive.compress.output_state", "archive.compress.volume_structure",
      "archive.compress.archive_lists"};
  struct CompressCase {
    CompressCheckAnswers answers;
    std::vector<VerificationStatus> statuses;
    VerificationStatus status;
  };
  // All five compress checks are always present; a single false answer fails the result.
  const CompressCase compress_cases[] = {
      {{true, true, true, true, true}, {P, P, P, P, P}, P},
      {{true, true, true, true, false}, {P, P, P, P, F}, F},
      {{true, false, true, false, true}, {P, F, P, F, P}, F},
  };
  for (const CompressCase& c : compress_cases) {
    // Unlike the extract contract, this returns the result directly, with no wrapper to check.
    const VerificationResult result = verification_contract_compress(c.answers);
    std::vector<std::pair<std::string, VerificationStatus>> expected;
    for (size_t i = 0; i < 5; ++i) expected.emplace_back(compress_codes[i], c.statuses[i]);
    EXPECT_EQ(listed(result), expected);
    EXPECT_EQ(result.status(), c.status);
  }

  const char* quarantine_codes[] = {"file.quarantine.resource_continuity",
                                    "file.quarantine.output_contract",
                                    "file.quarantine.destination_state"};
  struct QuarantineCase {
    QuarantineCheckAnswers answers;
    std::vector<VerificationStatus> statuses;
    VerificationStatus status;
  };
  // The quarantine contract always yields three checks, each failing on its own false answer.
  const QuarantineCase quarantine_cases[] = {
      {{true, true, true}, {P, P, P}, P},
      {{true, true, false}, {P, P, F}, F},
      {{false, true, true}, {F, P, P}, F},
  };
  for (const QuarantineCase& c : quarantine_cases) {
    const VerificationResult result = verification_contract_quarantine(c.answers);
    std::vector<std::pair<std::string, VerificationStatus>> expected;
    for (size_t i = 0; i < 3; ++i) expected.emplace_back(quarantine_codes[i], c.statuses[i]);
    EXPECT_EQ(listed(result), expected);
    EXPECT_EQ(result.status(), c.status);
  }
}

TEST(FilenameEncoding, TextsAndSwitches) {
  struct Case {
    FilenameEncoding encoding;
    const char* text;
    std::optional<std::string_view> switch_text;
  };
  // Each encoding must round-trip between its text name and its value and give its switch text;
  // `auto` has no switch.
  const Case cases[] = {
      {FilenameEncoding::kAuto, "auto", std::nullopt},
      {FilenameEncoding::kUtf8, "utf8", "-mcp=65001"},
      {FilenameEncoding::kCp932, "cp932", "-mcp=932"},
      {FilenameEncoding::kCp949, "cp949", "-mcp=949"},
      {FilenameEncoding::kGbk, "gbk", "-mcp=936"},
      {FilenameEncoding::kBig5, "big5", "-mcp=950"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filename_encoding_text(c.encoding), c.text);
    EXPECT_EQ(filename_encoding_from_text(c.text), c.encoding);
    EXPECT_EQ(charset_switch(c.encoding), c.switch_text);
  }
  // Parsing is exact: case, hyphens, leading spaces, empty text and bare numbers are all refused.
  for (std::string_view bad : {"CP932", "UTF8", "utf-8", "", "932", " gbk"}) {
    EXPECT_FALSE(filename_encoding_from_text(bad)) << bad;
  }
}

TEST(FilenameEncoding, ApplyCharsetSwitch) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    FilenameEncoding encoding;
    Args expected;
  };
  // An empty string after the command word counts as the first operand. The command word at index
  // 0 and anything after "--" are never treated as switches.
  const Case cases[] = {
      // Goes before "--", before the first operand, or at the end.
      {{"l", "-slt", "--", "a.7z"}, FilenameEncoding::kCp932, {"l", "-slt", "-mcp=932", "--", "a.7z"}},
      {{"x", "-y", "a.7z", "-o"}, FilenameEncoding::kGbk, {"x", "-y", "-mcp=936", "a.7z", "-o"}},
      {{"t", "-slt"}, FilenameEncoding::kBig5, {"t", "-slt", "-mcp=950"}},
      {{"l"}, FilenameEncoding::kUtf8, {"l", "-mcp=65001"}},
      {{"l", "", "a.7z"}, FilenameEncoding::kCp949, {"l", "-mcp=949", "", "a.7z"}},
      // A switch already among the switches stays, and no second one is added.
      {{"l", "-mcp=932", "-slt", "--", "a.7z"},
       FilenameEncoding::kUtf8,
       {"l", "-mcp=932", "-slt", "--", "a.7z"}},
      // An operand that looks like the switch is a file name and stays.
      {{"l", "--", "-mcp=932"}, FilenameEncoding::kGbk, {"l", "-mcp=936", "--", "-mcp=932"}},
      // The command word is never taken for a switch.
      {{"-mcp=1", "--"}, FilenameEncoding::kGbk, {"-mcp=1", "-mcp=936", "--"}},
      // auto leaves the list as it is, an existing switch included.
      {{"l", "-mcp=932", "--", "a.7z"}, FilenameEncoding::kAuto, {"l", "-mcp=932", "--", "a.7z"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_charset_switch(c.args, c.encoding), c.expected);
  }
}

}  // namespace
}  // namespace orvanta
