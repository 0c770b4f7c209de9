/*
 * Checks that an AppFailure turns its code and text into the tagged message exactly once, and that
 * stream output writes that same message. An untagged failure keeps its text bare under
 * ERR_INTERNAL. app_failure_from_io takes its code from the OS error and leaves the text
 * unchanged.
 */
#include <cerrno>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/app_failure.h"

namespace orvanta {
namespace {

TEST(AppFailure, BecomesTheTaggedMessageOnce) {
  const AppFailure failure{AppErrorCode::ERR_DEST_UNSAFE, "Orvanta: 解凍先の安全性を確認できませんでした"};
  EXPECT_EQ(failure.message(), "Orvanta: 解凍先の安全性を確認できませんでした [QV:ERR_DEST_UNSAFE]");
  std::ostringstream written;
  written << failure;
  EXPECT_EQ(written.str(), failure.message());
  // A text that passed through already tagged with the same code is not tagged twice.
  EXPECT_EQ((AppFailure{AppErrorCode::ERR_DEST_UNSAFE, failure.message()}).message(), failure.message());
}

TEST(AppFailure, AnUntaggedFailureShowsItsTextAloneAndCountsAsInternal) {
  // The code is still ERR_INTERNAL, so callers that switch on code treat an untagged failure as
  // internal.
  const AppFailure failure = AppFailure::untagged("unknown format");
  EXPECT_EQ(failure.message(), "unknown format");
  EXPECT_EQ(failure.code, AppErrorCode::ERR_INTERNAL);
}

TEST(AppFailure, TakesItsCodeFromTheSystemError) {
  const AppFailure full = app_failure_from_io("Orvanta: 書けません", platform::OsError::from_errno(ENOSPC));
  EXPECT_EQ(full.code, AppErrorCode::ERR_DISK_FULL);
  EXPECT_EQ(full.text, "Orvanta: 書けません");
  EXPECT_EQ(app_failure_from_io("x", platform::OsError::from_errno(EACCES)).message(),
            "x [QV:ERR_ACCESS_DENIED]");
}

}  // namespace
}  // namespace orvanta
