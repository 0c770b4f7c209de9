// The failures the codecs build, each with the code a caller branches on and the exact message the
// user reads.
#include <gtest/gtest.h>

#include <string>

#include "codecs/format_catalogue.h"
#include "codecs/native_messages.h"
#include "codecs/source_guard.h"
#include "codecs/tar_reader.h"

namespace orvanta {
namespace {

using Code = AppErrorCode;

// Each case pairs a built failure with the code a caller should branch on and the whole text a
// user should see; source_replacement_error is given an OS error carrying "gone", yet its expected
// text leaves that detail out.
TEST(CodecFailures, EachKeepsItsCodeAndItsExactMessage) {
  // One expected outcome per builder; message holds the full rendered string including the
  // trailing tag, not the stored text.
  struct Case {
    AppFailure failure;
    Code code;
    std::string message;
  };
  // tar_request_limit and request_limit_exceeded are expected to give the same code and the same
  // text, so keep the two in step when changing either wording.
  const Case cases[] = {
      {tar_extension_damaged(), Code::ERR_ARCHIVE_DAMAGED,
       "Orvanta: TAR の拡張情報が正しくありません [QV:ERR_ARCHIVE_DAMAGED]"},
      {tar_extension_unsupported(), Code::ERR_ARCHIVE_ENTRY_UNSUPPORTED,
       "Orvanta: この TAR の拡張情報には対応していません [QV:ERR_ARCHIVE_ENTRY_UNSUPPORTED]"},
      {tar_extension_limit(), Code::ERR_ARCHIVE_LIMIT_EXCEEDED,
       "Orvanta: TAR の拡張情報が安全な処理上限を超えています [QV:ERR_ARCHIVE_LIMIT_EXCEEDED]"},
      {tar_request_limit(), Code::ERR_ARCHIVE_LIMIT_EXCEEDED,
       "Orvanta: 書庫のデータ量・項目数・拡張情報が安全な処理上限を超えています [QV:ERR_ARCHIVE_LIMIT_EXCEEDED]"},
      {tar_truncated(), Code::ERR_ARCHIVE_DAMAGED, "Orvanta: tar データが途中で終わっています [QV:ERR_ARCHIVE_DAMAGED]"},
      {tar_checksum_failed(), Code::ERR_ARCHIVE_DAMAGED,
       "Orvanta: tar ヘッダーの検査に失敗しました [QV:ERR_ARCHIVE_DAMAGED]"},
      {tar_header_invalid(), Code::ERR_ARCHIVE_DAMAGED, "Orvanta: tar ヘッダーが正しくありません [QV:ERR_ARCHIVE_DAMAGED]"},
      {tar_name_invalid(), Code::ERR_ARCHIVE_DAMAGED, "Orvanta: tar の項目名が正しくありません [QV:ERR_ARCHIVE_DAMAGED]"},
      {tar_name_unsafe(), Code::ERR_DEST_UNSAFE, "Orvanta: tar に安全でない項目名があります [QV:ERR_DEST_UNSAFE]"},
      {tar_name_not_windows_safe(), Code::ERR_DEST_UNSAFE,
       "Orvanta: Windows で安全に扱えない TAR 項目名があります [QV:ERR_DEST_UNSAFE]"},
      {native_cancelled(), Code::ERR_CANCELLED, "Orvanta: 処理を取り消しました [QV:ERR_CANCELLED]"},
      {native_stream_damaged(), Code::ERR_ARCHIVE_DAMAGED,
       "Orvanta: 圧縮ファイルのデータを解凍できませんでした [QV:ERR_ARCHIVE_DAMAGED]"},
      {archive_unreadable(), Code::ERR_ARCHIVE_UNREADABLE,
       "Orvanta: 圧縮ファイルを読み込めませんでした [QV:ERR_ARCHIVE_UNREADABLE]"},
      {request_limit_exceeded(), Code::ERR_ARCHIVE_LIMIT_EXCEEDED,
       "Orvanta: 書庫のデータ量・項目数・拡張情報が安全な処理上限を超えています [QV:ERR_ARCHIVE_LIMIT_EXCEEDED]"},
      {staging_write_failed(), Code::ERR_DEST_NOT_WRITABLE,
       "Orvanta: staging へ書き込めませんでした [QV:ERR_DEST_NOT_WRITABLE]"},
      {source_replacement_error(platform::OsError::of_kind(platform::ErrorKind::kNotFound, "gone")),
       Code::ERR_DEST_UNSAFE, "Orvanta: 解凍による元の圧縮ファイルの置き換えを防止しました [QV:ERR_DEST_UNSAFE]"},
      // The catalogue's refusal shows no tag and counts as internal.
      {parse_format_label("nope").error(), Code::ERR_INTERNAL, "unknown format"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the expected message labels any failing expectation with the
    // case it came from.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.failure.code, c.code);
    // The rendered message is compared whole, so any change of wording, spacing or tag in a
    // builder fails here.
    EXPECT_EQ(c.failure.message(), c.message);
    // The text is held without its tag, so the tag appears exactly once.
    EXPECT_EQ(c.failure.text.find(" [QV:"), std::string::npos);
  }
  // The two native builders must render exactly their named constants, so code that compares
  // against those constants keeps matching what the builders produce.
  EXPECT_EQ(native_cancelled().message(), kNativeCancelledMessage);
  EXPECT_EQ(native_stream_damaged().message(), kNativeStreamDamagedMessage);
}

}  // namespace
}  // namespace orvanta
