/*
 * Pins the exact text that user_message_for_failure returns for a FailureRecord: a catalogue
 * message followed by " [QV:<tag>]". kRows lists each stable code with a category under which it
 * applies, and the first test checks every row that way. The later tests check the rules around
 * the table: retryable is ignored, most rows match on the code alone, a few match only under
 * certain categories and otherwise give kDefault tagged ERR_INTERNAL, one row changes with the
 * FailureLanding argument, and any code without a row gives that same default.
 */
#include "core/user_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvanta {
namespace {

// The fallback text, identical to the archive.unreadable and archive.inspect_failed messages, so
// only the tag tells a fallback from those rows.
constexpr std::string_view kDefault = "Orvanta: 圧縮ファイルの情報を取得できませんでした";

// Builds a record with retryable false; the tests vary only the code and the category.
FailureRecord failure(std::string code, FailureCategory category) {
  return FailureRecord{std::move(code), category, false};
}

// Appends the tag suffix in the form the function emits, e.g. tagged("X", "ERR_TIMEOUT") gives "X
// [QV:ERR_TIMEOUT]".
std::string tagged(std::string_view message, std::string_view tag) {
  return std::string(message) + " [QV:" + std::string(tag) + "]";
}

// One expected catalogue entry held as plain C strings so that the whole table can be constexpr.
struct CatalogueRow {
  const char* code;
  FailureCategory category;
  const char* message;
  const char* tag;
};

// Every row of the catalogue, with a category under which the row applies.
constexpr CatalogueRow kRows[] = {
    {"archive.damaged", FailureCategory::kIo, "Orvanta: 圧縮ファイルが壊れています", "ERR_ARCHIVE_DAMAGED"},
    {"archive.timeout", FailureCategory::kIo, "Orvanta: 処理が制限時間を超えたため終了しました", "ERR_TIMEOUT"},
    {"archive.disk_full", FailureCategory::kIo, "Orvanta: 解凍先の空き容量が足りません", "ERR_DISK_FULL"},
    {"archive.unreadable", FailureCategory::kIo, "Orvanta: 圧縮ファイルの情報を取得できませんでした", "ERR_ARCHIVE_UNREADABLE"},
    {"archive.test_failed", FailureCategory::kEngine, "Orvanta: 圧縮ファイルのチェックに失敗しました", "ERR_ENGINE_FAILED"},
    {"archive.input_empty", FailureCategory::kIo, "Orvanta: 解凍する項目が選択されていません", "ERR_INPUT_EMPTY"},
    {"archive.access_denied", FailureCategory::kIo, "Orvanta: ファイルまたはフォルダーにアクセスできませんでした", "ERR_ACCESS_DENIED"},
    {"archive.path_too_long", FailureCategory::kIo, "Orvanta: 解凍後のパスが長すぎます", "ERR_PATH_TOO_LONG"},
    {"archive.password_wrong", FailureCategory::kIo, "[PW_WRONG] パスワードが違うか、この圧縮ファイルを開けませんでした", "ERR_PW_WRONG"},
    {"archive.limit_exceeded", FailureCategory::kIo, "Orvanta: 圧縮ファイルのデータ量、項目数、または拡張情報が安全上限を超えています。小さく分けた圧縮ファイルでお試しください。", "ERR_ARCHIVE_LIMIT_EXCEEDED"},
    {"archive.engine_crashed", FailureCategory::kIo, "Orvanta: エンジンが異常終了しました", "ERR_ENGINE_CRASHED"},
    {"archive.inspect_failed", FailureCategory::kEngine, "Orvanta: 圧縮ファイルの情報を取得できませんでした", "ERR_ENGINE_FAILED"},
    {"archive.extract_failed", FailureCategory::kEngine, "Orvanta: 解凍に失敗しました", "ERR_ENGINE_FAILED"},
    {"archive.compress_failed", FailureCategory::kEngine, "Orvanta: 圧縮に失敗しました", "ERR_ENGINE_FAILED"},
    {"archive.compress_failed", FailureCategory::kInternal, "Orvanta: 圧縮に失敗しました", "ERR_INTERNAL"},
    {"archive.password_required", FailureCategory::kIo, "[PW_REQUIRED] この圧縮ファイルは暗号化されています。パスワードを入力してください", "ERR_PW_REQUIRED"},
    {"archive.entry_unsupported", FailureCategory::kIo, "Orvanta: この TAR には、一段展開で扱えない拡張ヘッダーやリンクが含まれています。通常のファイルとフォルダーの TAR でお試しください。", "ERR_ARCHIVE_ENTRY_UNSUPPORTED"},
    {"archive.unsupported_format", FailureCategory::kIo, "Orvanta: この形式には対応していません", "ERR_UNSUPPORTED_FORMAT"},
    {"archive.engine_unavailable", FailureCategory::kIo, "Orvanta: エンジン本体を起動できませんでした（再インストールしてください）", "ERR_ENGINE_LAUNCH"},
    {"archive.destination_unsafe", FailureCategory::kIo, "Orvanta: 解凍先を安全に決められませんでした", "ERR_DEST_UNSAFE"},
    {"archive.destination_exists", FailureCategory::kIo, "Orvanta: 同名の項目が既に存在します", "ERR_DEST_EXISTS"},
    {"archive.network_unavailable", FailureCategory::kIo, "Orvanta: ネットワーク上の場所に接続できませんでした", "ERR_NETWORK_UNAVAILABLE"},
    {"archive.volume_part_missing", FailureCategory::kIo, "Orvanta: 分割ファイルの一部が見つかりません", "ERR_VOLUME_PART_MISSING"},
    {"archive.execution_cancelled", FailureCategory::kIo, "Orvanta: 処理をキャンセルしました", "ERR_CANCELLED"},
    {"runtime.verification_failed", FailureCategory::kIo, "Orvanta: 解凍結果を確認できませんでした", "ERR_ENGINE_FAILED"},
    {"archive.resource_unavailable", FailureCategory::kIo, "Orvanta: 圧縮ファイルが見つかりませんでした", "ERR_INPUT_NOT_FOUND"},
    {"archive.destination_conflict", FailureCategory::kIo, "Orvanta: 解凍先の状態が変わりました。もう一度お試しください", "ERR_DEST_UNSAFE"},
    {"archive.volume_first_missing", FailureCategory::kIo, "Orvanta: 分割ファイルの先頭が見つかりません。すべての巻を同じフォルダーに置いてください", "ERR_VOLUME_FIRST_MISSING"},
    {"archive.compress_input_empty", FailureCategory::kIo, "Orvanta: 圧縮するファイルまたはフォルダーが選択されていません", "ERR_INPUT_EMPTY"},
    {"archive.create_not_supported", FailureCategory::kIo, "Orvanta: この形式での圧縮には対応していません（解凍のみ対応）", "ERR_CREATE_NOT_SUPPORTED"},
    {"archive.compress_output_exists", FailureCategory::kIo, "Orvanta: 同名の圧縮ファイルが既にあります。別の名前を指定してください", "ERR_DEST_EXISTS"},
    {"archive.compress_output_unsafe", FailureCategory::kIo, "Orvanta: 圧縮ファイルの保存先を確認できませんでした", "ERR_DEST_UNSAFE"},
    {"archive.zip_password_characters", FailureCategory::kIo, "Orvanta: ZIP のパスワードは半角英数字・記号・スペースを使用してください。日本語などを使う場合は 7z を選んでください。", "ERR_ZIP_PASSWORD_CHARACTERS"},
    {"archive.extract_selected_failed", FailureCategory::kEngine, "Orvanta: 選択した項目の解凍に失敗しました", "ERR_ENGINE_FAILED"},
    {"archive.destination_not_writable", FailureCategory::kIo, "Orvanta: 解凍先に書き込めませんでした", "ERR_DEST_NOT_WRITABLE"},
    {"archive.password_transport_too_long", FailureCategory::kIo, "Orvanta: このパスワードは長すぎます。UTF-8 で 262144 バイト以内にしてください。", "ERR_PASSWORD_TRANSPORT_TOO_LONG"},
    {"archive.password_transport_characters", FailureCategory::kIo, "Orvanta: このパスワードには改行や使用できない制御文字が含まれています。取り除いてからお試しください。", "ERR_PASSWORD_TRANSPORT_CHARACTERS"},
    {"archive.compress_destination_conflict", FailureCategory::kIo, "Orvanta: 保存先の状態が変わりました。もう一度お試しください", "ERR_DEST_UNSAFE"},
    {"archive.commit_failed", FailureCategory::kInternal, "Orvanta: 解凍結果を安全に確定できませんでした", "ERR_INTERNAL"},
    {"archive.temp_cleanup_failed", FailureCategory::kInternal, "Orvanta: 一時データを安全に削除できませんでした", "ERR_INTERNAL"},
    {"archive.extract.residual", FailureCategory::kConflict, "Orvanta: 削除できなかった項目が残っています", "ERR_INTERNAL"},
};

// Each row is looked up under its listed category; archive.compress_failed appears twice because
// its tag depends on whether that category is kEngine or kInternal.
TEST(UserMessages, EveryRowGivesItsTextAndTag) {
  for (const CatalogueRow& row : kRows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(user_message_for_failure(failure(row.code, row.category)), tagged(row.message, row.tag));
  }
}

TEST(UserMessages, RetryableDoesNotMatter) {
  FailureRecord record = failure("archive.disk_full", FailureCategory::kIo);
  // Only the retryable flag differs from the disk_full row, so the text must be unchanged.
  record.retryable = true;
  EXPECT_EQ(user_message_for_failure(record), tagged("Orvanta: 解凍先の空き容量が足りません", "ERR_DISK_FULL"));
}

TEST(UserMessages, UnconditionalRowsIgnoreTheCategory) {
  // Every integer from 0 through 7 is cast to a category, so archive.damaged must give the same
  // text whatever the category field holds.
  for (int category = 0; category <= 7; ++category) {
    EXPECT_EQ(user_message_for_failure(failure("archive.damaged", static_cast<FailureCategory>(category))),
              "Orvanta: 圧縮ファイルが壊れています [QV:ERR_ARCHIVE_DAMAGED]");
  }
}

// The two password rows start with a bracketed marker instead of the "Orvanta: " prefix every
// other row in kRows carries, and they still get the tag suffix.
TEST(UserMessages, PasswordMessagesHaveNoProductPrefix) {
  // kInput is not the category listed for this row in kRows, so this also shows the password rows
  // match on the code alone.
  const std::string wrong = user_message_for_failure(failure("archive.password_wrong", FailureCategory::kInput));
  EXPECT_EQ(wrong, "[PW_WRONG] パスワードが違うか、この圧縮ファイルを開けませんでした [QV:ERR_PW_WRONG]");
  const std::string required =
      user_message_for_failure(failure("archive.password_required", FailureCategory::kInput));
  EXPECT_TRUE(required.starts_with("[PW_REQUIRED] "));
}

// These four codes apply only under kEngine; under kIo, kInternal or kInput they give kDefault
// tagged ERR_INTERNAL rather than their own text and ERR_ENGINE_FAILED.
TEST(UserMessages, EngineOnlyRowsFallBackToTheDefaultForOtherCategories) {
  for (const char* code : {"archive.test_failed", "archive.inspect_failed", "archive.extract_failed",
                           "archive.extract_selected_failed"}) {
    for (FailureCategory category : {FailureCategory::kIo, FailureCategory::kInternal, FailureCategory::kInput}) {
      SCOPED_TRACE(code);
      EXPECT_EQ(user_message_for_failure(failure(code, category)), tagged(kDefault, "ERR_INTERNAL"));
    }
  }
  // The same code under kEngine gets its own row, so the fallback above comes from the category
  // alone.
  EXPECT_EQ(user_message_for_failure(failure("archive.extract_failed", FailureCategory::kEngine)),
            tagged("Orvanta: 解凍に失敗しました", "ERR_ENGINE_FAILED"));
}

// kEngine and kInternal each select one of the two compress_failed rows with different tags, while
// any other category, here kIo, falls through to the default.
TEST(UserMessages, CompressFailedDependsOnTheCategory) {
  EXPECT_EQ(user_message_for_failure(failure("archive.compress_failed", FailureCategory::kEngine)),
            tagged("Orvanta: 圧縮に失敗しました", "ERR_ENGINE_FAILED"));
  EXPECT_EQ(user_message_for_failure(failure("archive.compress_failed", FailureCategory::kInternal)),
            tagged("Orvanta: 圧縮に失敗しました", "ERR_INTERNAL"));
  EXPECT_EQ(user_message_for_failure(failure("archive.compress_failed", FailureCategory::kIo)),
            tagged(kDefault, "ERR_INTERNAL"));
}

// Only what a failed extraction left in place tells the two texts of its residue apart; every other
// row reads the same wherever the extraction landed.
TEST(UserMessages, ResidualDependsOnWhereTheExtractionLanded) {
  // The residual row is listed under kConflict; only the landing argument changes below.
  const FailureRecord residual = failure("archive.extract.residual", FailureCategory::kConflict);
  // kInPlace selects a second text for this code, while kNotInPlace gives the same text as its
  // kRows entry.
  EXPECT_EQ(user_message_for_failure(residual, FailureLanding::kInPlace),
            tagged("Orvanta: 解凍したフォルダーは配置されましたが、作業用フォルダーを削除できませんでした",
                   "ERR_INTERNAL"));
  EXPECT_EQ(user_message_for_failure(residual, FailureLanding::kNotInPlace),
            tagged("Orvanta: 削除できなかった項目が残っています", "ERR_INTERNAL"));
  // Passing kInPlace for every other row must leave its text and tag exactly as without the
  // argument.
  for (const CatalogueRow& row : kRows) {
    // Compares std::string with const char* by content, so exactly the residual row is skipped.
    if (row.code == residual.code) continue;
    SCOPED_TRACE(row.code);
    EXPECT_EQ(user_message_for_failure(failure(row.code, row.category), FailureLanding::kInPlace),
              tagged(row.message, row.tag));
  }
}

// kEngine is not the row's listed category, yet the code still matches its own row: the text
// equals kDefault but the tag is ERR_ARCHIVE_UNREADABLE instead of ERR_INTERNAL.
TEST(UserMessages, UnreadableSharesTheDefaultTextButNotItsTag) {
  EXPECT_EQ(user_message_for_failure(failure("archive.unreadable", FailureCategory::kEngine)),
            tagged(kDefault, "ERR_ARCHIVE_UNREADABLE"));
}

// Codes are matched exactly: an extra suffix, different case, a truncated code and the empty
// string all miss, as do codes with no row at all.
TEST(UserMessages, CodesWithoutARowGiveTheDefault) {
  for (const char* code : {"archive.invalid_request", "archive.secret_unavailable", "archive.capability_unavailable",
                           "cli.invalid_arguments", "cli.unknown_command", "archive.damaged.x", "archive.Damaged",
                           "archive.damage", ""}) {
    SCOPED_TRACE(code);
    // kEngine is the category under which the engine-only rows match, so each miss here comes from
    // the code alone.
    EXPECT_EQ(user_message_for_failure(failure(code, FailureCategory::kEngine)), tagged(kDefault, "ERR_INTERNAL"));
  }
}

}  // namespace
}  // namespace orvanta
