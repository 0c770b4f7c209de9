// The Japanese messages the command line shows for a failed action.
//
// The catalogue is closed: a failure code without a row, or a row whose category condition does
// not hold, gives the default message tagged ERR_INTERNAL, which reads as an archive that cannot
// be read: a failure that is not the archive's own needs a row of its own. The failure code, not
// the text, tells failures apart: several codes share one text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/verification.h"

namespace orvanta {

// The text of "archive.volume_first_missing", which the volume rules also give.
inline constexpr std::string_view kVolumeFirstMissingText =
    "Orvanta: 分割ファイルの先頭が見つかりません。すべての巻を同じフォルダーに置いてください";

// The text of "archive.access_denied", which the destination rules also give.
inline constexpr std::string_view kAccessDeniedText = "Orvanta: ファイルまたはフォルダーにアクセスできませんでした";

// The failures of the extraction through lsar and unar that are not the archive's own: a commit
// that could not be made safely (its private folder swapped, a new folder exchanged right after its
// rename into place) and a private folder that could not be removed. The engine gives them these
// texts and codes, and the catalogue shows these texts.
inline constexpr std::string_view kCommitFailedCode = "archive.commit_failed";
inline constexpr std::string_view kCommitFailedText = "Orvanta: 解凍結果を安全に確定できませんでした";
inline constexpr std::string_view kTempCleanupFailedCode = "archive.temp_cleanup_failed";
inline constexpr std::string_view kTempCleanupFailedText =
    "Orvanta: 一時データを安全に削除できませんでした";

// Where the failed action left what it extracted, for the rows that tell it apart.
enum class FailureLanding : uint8_t {
  kNotInPlace,  // nothing said, or nothing extracted stands as one whole
  kInPlace,     // a new folder came into place whole before the action failed
};

// The message for the failure's code (and, for some codes, its category or landing), ending in
// the tag " [QV:<name>]" of the row's application error code. `retryable` is not looked at.
std::string user_message_for_failure(const FailureRecord& failure,
                                     FailureLanding landing = FailureLanding::kNotInPlace);

// The line after the message of a failure that left items behind, before their paths: the text of
// "archive.extract.residual" without a tag, which the failure's own line carries.
std::string_view residual_items_line();

}  // namespace orvanta
