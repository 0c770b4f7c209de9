// The texts the native codecs report, written once, and the failures built from them.
//
// A codec failure carries the code where it is detected and its text without the tag; its
// message() adds the tag once. Two failures are fixed values that callers compare against as a
// whole: the cancellation and the damaged stream.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.h"
#include "core/app_failure.h"

namespace orvanta {

// The two fixed messages as the user reads them, tag included.
inline constexpr std::string_view kNativeCancelledMessage =
    "Orvanta: 処理を取り消しました [QV:ERR_CANCELLED]";
inline constexpr std::string_view kNativeStreamDamagedMessage =
    "Orvanta: 圧縮ファイルのデータを解凍できませんでした [QV:ERR_ARCHIVE_DAMAGED]";

// Untagged texts.
inline constexpr std::string_view kNativeCancelledText = "Orvanta: 処理を取り消しました";
inline constexpr std::string_view kNativeStreamDamagedText = "Orvanta: 圧縮ファイルのデータを解凍できませんでした";
inline constexpr std::string_view kArchiveUnreadableText = "Orvanta: 圧縮ファイルを読み込めませんでした";
inline constexpr std::string_view kRequestLimitText =
    "Orvanta: 書庫のデータ量・項目数・拡張情報が安全な処理上限を超えています";
inline constexpr std::string_view kStagingWriteText = "Orvanta: staging へ書き込めませんでした";
inline constexpr std::string_view kOutputNameText = "Orvanta: 出力ファイル名を決定できませんでした";

static_assert(kNativeCancelledMessage.starts_with(kNativeCancelledText));
static_assert(kNativeStreamDamagedMessage.starts_with(kNativeStreamDamagedText));

// The failed result of a codec operation, for any std::expected<T, AppFailure>.
inline std::unexpected<AppFailure> fail(AppFailure failure) { return std::unexpected(std::move(failure)); }

// The cancellation of a native operation; its message is kNativeCancelledMessage. A native
// extraction counts as cancelled exactly when its failure equals this value.
inline AppFailure native_cancelled() {
  return AppFailure{AppErrorCode::ERR_CANCELLED, std::string(kNativeCancelledText)};
}

// Damaged, cut or trailing data in a compressed stream; its message is kNativeStreamDamagedMessage.
inline AppFailure native_stream_damaged() {
  return AppFailure{AppErrorCode::ERR_ARCHIVE_DAMAGED, std::string(kNativeStreamDamagedText)};
}

// The archive file cannot be opened for reading.
inline AppFailure archive_unreadable() {
  return AppFailure{AppErrorCode::ERR_ARCHIVE_UNREADABLE, std::string(kArchiveUnreadableText)};
}

// More data, entries or extension bytes than the safe limits allow.
inline AppFailure request_limit_exceeded() {
  return AppFailure{AppErrorCode::ERR_ARCHIVE_LIMIT_EXCEEDED, std::string(kRequestLimitText)};
}

// Decoded bytes could not be written into staging.
inline AppFailure staging_write_failed() {
  return AppFailure{AppErrorCode::ERR_DEST_NOT_WRITABLE, std::string(kStagingWriteText)};
}

}  // namespace orvanta
