/*
 * Checks the exact text OwnedPathOutcome::display produces for each outcome kind, with and without
 * a residual. An io outcome shows its OsError's message, and with_residual appends the path and
 * whether it holds the moving item or a third party's.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "safefs/owned_path.h"

namespace orvanta {
namespace {

using platform::OsError;

TEST(OwnedPathOutcome, DisplaysEachKindWithOptionalResidual) {
  const ResidualPath moving{"/out/a.7z", true};
  const ResidualPath third_party{"/out/a.7z", false};
  struct Case {
    OwnedPathOutcome outcome;
    std::string text;
  };
  // failed() with no error still prints the residual notice, after an empty message.
  const Case cases[] = {
      {OwnedPathOutcome::target_occupied(), "出力先は既に占有されています"},
      {OwnedPathOutcome::not_owned(), "対象ファイルが本処理の作成物ではありません"},
      {OwnedPathOutcome::missing(), "対象ファイルが存在しません"},
      {OwnedPathOutcome::unsupported(),
       "このプラットフォームは no-replace rename を提供しないため確定できません"},
      {OwnedPathOutcome::failed(), "; 実体が残留しています"},
      {OwnedPathOutcome::failed(OsError::from_errno(EIO)),
       "Input/output error (os error 5); 実体が残留しています"},
      {OwnedPathOutcome::io(OsError::from_errno(EACCES)), "Permission denied (os error 13)"},
      {OwnedPathOutcome::io(OsError::of_kind(platform::ErrorKind::kOther, "出力先が不正です")),
       "出力先が不正です"},
      {OwnedPathOutcome::io(OsError::from_errno(EACCES)).with_residual(moving),
       "Permission denied (os error 13)（/out/a.7z に 移動中の本体）"},
      {OwnedPathOutcome::not_owned().with_residual(third_party),
       "対象ファイルが本処理の作成物ではありません（/out/a.7z に 第三者の実体）"},
      {OwnedPathOutcome::failed().with_residual(moving),
       "; 実体が残留しています（/out/a.7z に 移動中の本体）"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.outcome.display(), c.text);
  }
}

}  // namespace
}  // namespace orvanta
