/*
 * Turns a failure record into the tagged message the command line shows, by scanning a fixed
 * catalogue of rows in order. Each row pairs a stable failure code with a condition, a text and
 * the application error code whose tag is appended. user_message_for_failure takes the first row
 * whose code matches and whose condition holds for the record's category and the caller's landing.
 * When no row matches, it falls back to the default text tagged ERR_INTERNAL. residual_items_line
 * hands out the untagged residual text for the printers to place before the leftover paths.
 */
#include "core/user_messages.h"

#include <array>
#include <string_view>

#include "core/app_error.h"

namespace orvanta {

namespace {

// Which failures a row applies to: by their category, or by where the action left its result.
enum class Condition : uint8_t {
  kAny,
  // Holds only when the record's category is kEngine; a record with the same code and any other
  // category falls through to later rows or to the default.
  kEngineOnly,
  kInternalOnly,
  // Looks only at the landing the caller passes, never at the record's category.
  kInPlaceOnly,
};

// One catalogue entry. Every member is a view into static text or an enum, so the whole array can
// be constexpr and no row owns memory.
struct Row {
  std::string_view code;
  Condition condition;
  std::string_view message;
  // The code whose tag message_with_error_tag appends. It does not follow from the failure code:
  // several codes share ERR_ENGINE_FAILED, ERR_DEST_UNSAFE or ERR_INTERNAL.
  AppErrorCode tag;
};

// Shared by the unreadable row, the inspect_failed row and the fallback, so those three give the
// same text and differ only in their tags (ERR_ARCHIVE_UNREADABLE, ERR_ENGINE_FAILED,
// ERR_INTERNAL).
constexpr std::string_view kArchiveInfoText = "Orvanta: 圧縮ファイルの情報を取得できませんでした";
// Used by both compress_failed rows, which differ only in tag: ERR_ENGINE_FAILED for an engine
// failure and ERR_INTERNAL for an internal one.
constexpr std::string_view kCompressFailedText = "Orvanta: 圧縮に失敗しました";
constexpr std::string_view kDefaultMessage = kArchiveInfoText;
// A failed run whose clean-up left items: the printers name each after the message.
constexpr std::string_view kResidualInPlaceText =
    "Orvanta: 解凍したフォルダーは配置されましたが、作業用フォルダーを削除できませんでした";
// Appears twice: tagged, through the general residual row, and untagged, through
// residual_items_line.
constexpr std::string_view kResidualText = "Orvanta: 削除できなかった項目が残っています";

using enum AppErrorCode;

// "archive.compress_failed" and "archive.extract.residual" have two rows each; lookup takes the
// first whose condition holds.
constexpr std::array kCatalogue = {
    Row{"archive.damaged", Condition::kAny, "Orvanta: 圧縮ファイルが壊れています", ERR_ARCHIVE_DAMAGED},
    Row{"archive.timeout", Condition::kAny, "Orvanta: 処理が制限時間を超えたため終了しました", ERR_TIMEOUT},
    Row{"archive.disk_full", Condition::kAny, "Orvanta: 解凍先の空き容量が足りません", ERR_DISK_FULL},
    Row{"archive.unreadable", Condition::kAny, kArchiveInfoText, ERR_ARCHIVE_UNREADABLE},
    Row{"archive.test_failed", Condition::kEngineOnly, "Orvanta: 圧縮ファイルのチェックに失敗しました",
        ERR_ENGINE_FAILED},
    Row{"archive.input_empty", Condition::kAny, "Orvanta: 解凍する項目が選択されていません", ERR_INPUT_EMPTY},
    Row{"archive.access_denied", Condition::kAny, kAccessDeniedText, ERR_ACCESS_DENIED},
    Row{"archive.path_too_long", Condition::kAny, "Orvanta: 解凍後のパスが長すぎます", ERR_PATH_TOO_LONG},
    Row{"archive.password_wrong", Condition::kAny,
        "[PW_WRONG] パスワードが違うか、この圧縮ファイルを開けませんでした", ERR_PW_WRONG},
    Row{"archive.limit_exceeded", Condition::kAny,
        "Orvanta: 圧縮ファイルのデータ量、項目数、または拡張情報が安全上限を超えています。小さく分けた圧縮ファイルでお試しください。",
        ERR_ARCHIVE_LIMIT_EXCEEDED},
    Row{"archive.engine_crashed", Condition::kAny, "Orvanta: エンジンが異常終了しました", ERR_ENGINE_CRASHED},
    Row{"archive.inspect_failed", Condition::kEngineOnly, kArchiveInfoText, ERR_ENGINE_FAILED},
    Row{"archive.extract_failed", Condition::kEngineOnly, "Orvanta: 解凍に失敗しました", ERR_ENGINE_FAILED},
    Row{"archive.compress_failed", Condition::kEngineOnly, kCompressFailedText, ERR_ENGINE_FAILED},
    Row{"archive.compress_failed", Condition::kInternalOnly, kCompressFailedText, ERR_INTERNAL},
    Row{"archive.password_required", Condition::kAny,
        "[PW_REQUIRED] この圧縮ファイルは暗号化されています。パスワードを入力してください", ERR_PW_REQUIRED},
    Row{"archive.entry_unsupported", Condition::kAny,
        "Orvanta: この TAR には、一段展開で扱えない拡張ヘッダーやリンクが含まれています。通常のファイルとフォルダーの TAR でお試しください。",
        ERR_ARCHIVE_ENTRY_UNSUPPORTED},
    Row{"archive.unsupported_format", Condition::kAny, "Orvanta: この形式には対応していません",
        ERR_UNSUPPORTED_FORMAT},
    Row{"archive.engine_unavailable", Condition::kAny,
        "Orvanta: エンジン本体を起動できませんでした（再インストールしてください）", ERR_ENGINE_LAUNCH},
    Row{"archive.destination_unsafe", Condition::kAny, "Orvanta: 解凍先を安全に決められませんでした",
        ERR_DEST_UNSAFE},
    Row{"archive.destination_exists", Condition::kAny, "Orvanta: 同名の項目が既に存在します", ERR_DEST_EXISTS},
    Row{"archive.network_unavailable", Condition::kAny, "Orvanta: ネットワーク上の場所に接続できませんでした",
        ERR_NETWORK_UNAVAILABLE},
    Row{"archive.volume_part_missing", Condition::kAny, "Orvanta: 分割ファイルの一部が見つかりません",
        ERR_VOLUME_PART_MISSING},
    Row{"archive.execution_cancelled", Condition::kAny, "Orvanta: 処理をキャンセルしました", ERR_CANCELLED},
    Row{"runtime.verification_failed", Condition::kAny, "Orvanta: 解凍結果を確認できませんでした",
        ERR_ENGINE_FAILED},
    Row{"archive.resource_unavailable", Condition::kAny, "Orvanta: 圧縮ファイルが見つかりませんでした",
        ERR_INPUT_NOT_FOUND},
    Row{"archive.destination_conflict", Condition::kAny,
        "Orvanta: 解凍先の状態が変わりました。もう一度お試しください", ERR_DEST_UNSAFE},
    Row{"archive.volume_first_missing", Condition::kAny, kVolumeFirstMissingText,
        ERR_VOLUME_FIRST_MISSING},
    Row{"archive.compress_input_empty", Condition::kAny,
        "Orvanta: 圧縮するファイルまたはフォルダーが選択されていません", ERR_INPUT_EMPTY},
    Row{"archive.create_not_supported", Condition::kAny,
        "Orvanta: この形式での圧縮には対応していません（解凍のみ対応）", ERR_CREATE_NOT_SUPPORTED},
    Row{"archive.compress_output_exists", Condition::kAny,
        "Orvanta: 同名の圧縮ファイルが既にあります。別の名前を指定してください", ERR_DEST_EXISTS},
    Row{"archive.compress_output_unsafe", Condition::kAny, "Orvanta: 圧縮ファイルの保存先を確認できませんでした",
        ERR_DEST_UNSAFE},
    Row{"archive.zip_password_characters", Condition::kAny,
        "Orvanta: ZIP のパスワードは半角英数字・記号・スペースを使用してください。日本語などを使う場合は 7z を選んでください。",
        ERR_ZIP_PASSWORD_CHARACTERS},
    Row{"archive.extract_selected_failed", Condition::kEngineOnly, "Orvanta: 選択した項目の解凍に失敗しました",
        ERR_ENGINE_FAILED},
    Row{"archive.destination_not_writable", Condition::kAny, "Orvanta: 解凍先に書き込めませんでした",
        ERR_DEST_NOT_WRITABLE},
    Row{"archive.password_transport_too_long", Condition::kAny,
        "Orvanta: このパスワードは長すぎます。UTF-8 で 262144 バイト以内にしてください。",
        ERR_PASSWORD_TRANSPORT_TOO_LONG},
    Row{"archive.password_transport_characters", Condition::kAny,
        "Orvanta: このパスワードには改行や使用できない制御文字が含まれています。取り除いてからお試しください。",
        ERR_PASSWORD_TRANSPORT_CHARACTERS},
    Row{"archive.compress_destination_conflict", Condition::kAny,
        "Orvanta: 保存先の状態が変わりました。もう一度お試しください", ERR_DEST_UNSAFE},
    Row{kCommitFailedCode, Condition::kAny, kCommitFailedText, ERR_INTERNAL},
    Row{kTempCleanupFailedCode, Condition::kAny, kTempCleanupFailedText, ERR_INTERNAL},
    Row{"archive.extract.residual", Condition::kInPlaceOnly, kResidualInPlaceText, ERR_INTERNAL},
    Row{"archive.extract.residual", Condition::kAny, kResidualText, ERR_INTERNAL},
};

// Decides whether a row applies. kEngineOnly and kInternalOnly compare the category, and
// kInPlaceOnly compares the landing. Example: a compress_failed record of category kIo satisfies
// neither compress_failed row and gets the default message.
bool condition_holds(Condition condition, FailureCategory category, FailureLanding landing) {
  switch (condition) {
    case Condition::kAny:
      return true;
    case Condition::kEngineOnly:
      return category == FailureCategory::kEngine;
    case Condition::kInternalOnly:
      return category == FailureCategory::kInternal;
    case Condition::kInPlaceOnly:
      return landing == FailureLanding::kInPlace;
  }
  // Reached only for a value outside the enumerators, and such a row then never matches.
  return false;
}

}  // namespace

std::string_view residual_items_line() { return kResidualText; }

// Scans in catalogue order, so for the repeated codes the row order decides. A residual failure
// with landing kInPlace stops at the in-place row, and any other landing reaches the general row
// after it.
std::string user_message_for_failure(const FailureRecord& failure, FailureLanding landing) {
  for (const Row& row : kCatalogue) {
    // The code is compared first, so condition_holds runs only for rows of the failure's own code.
    if (row.code == failure.code && condition_holds(row.condition, failure.category, landing)) {
      return message_with_error_tag(row.message, row.tag);
    }
  }
  // No row matched. This happens for an unknown code, or for a known code whose rows all have
  // failing conditions, such as archive.test_failed with a category other than kEngine.
  return message_with_error_tag(kDefaultMessage, ERR_INTERNAL);
}

}  // namespace orvanta
