// The texts the native codecs report, written once. Messages that carry their tag in the text are
// complete; the others are tagged with message_with_error_tag where they are raised.
#pragma once

#include <string_view>

namespace orvanta {

// Complete texts, tag included.
inline constexpr std::string_view kNativeCancelledMessage =
    "Orvanta: 処理を取り消しました [QV:ERR_CANCELLED]";
inline constexpr std::string_view kNativeStreamDamagedMessage =
    "Orvanta: 圧縮ファイルのデータを解凍できませんでした [QV:ERR_ARCHIVE_DAMAGED]";

// Untagged texts.
inline constexpr std::string_view kArchiveUnreadableText = "Orvanta: 圧縮ファイルを読み込めませんでした";
inline constexpr std::string_view kRequestLimitText =
    "Orvanta: 書庫のデータ量・項目数・拡張情報が安全な処理上限を超えています";
inline constexpr std::string_view kStagingWriteText = "Orvanta: staging へ書き込めませんでした";
inline constexpr std::string_view kOutputNameText = "Orvanta: 出力ファイル名を決定できませんでした";

}  // namespace orvanta
