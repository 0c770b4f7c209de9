/*
 * Tests the application error codes: their name and index tables, the " [QV:CODE]" tag added to
 * user messages and read back from them, and the mapping from OS errors to a code. Tags are
 * appended at the end and read from the last one. A message that passes through several layers
 * therefore still shows the code of the most recent failure.
 */
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "core/app_error.h"

namespace orvanta {
namespace {

using platform::ErrorKind;
using platform::OsError;

TEST(AppErrorCode, NamesAndIndexesRoundTrip) {
  EXPECT_EQ(app_error_code_name(AppErrorCode::ERR_PW_REQUIRED), "ERR_PW_REQUIRED");
  EXPECT_EQ(app_error_code_name(AppErrorCode::ERR_INTERNAL), "ERR_INTERNAL");
  // Walks every index below kAppErrorCodeCount, so each code must have a name that reads back to
  // the same code.
  for (size_t i = 0; i < kAppErrorCodeCount; ++i) {
    const AppErrorCode code = *app_error_code_from_index(i);
    EXPECT_EQ(app_error_code_from_name(app_error_code_name(code)), code);
  }
  // Index 51 is expected to fall outside the table, and unknown names are refused rather than
  // mapped to a default.
  EXPECT_FALSE(app_error_code_from_index(51));
  EXPECT_FALSE(app_error_code_from_name("ERR_NOPE"));
}

TEST(ErrorTag, AppendsOnceAndOnlyTheSameTag) {
  // An empty message still gets the tag together with its leading space.
  EXPECT_EQ(message_with_error_tag("", AppErrorCode::ERR_INTERNAL), " [QV:ERR_INTERNAL]");
  const std::string full = "Orvanta: 容量不足 [QV:ERR_DISK_FULL]";
  // A message already ending with the same tag is returned unchanged, while a different code is
  // appended after the existing tag.
  EXPECT_EQ(message_with_error_tag(full, AppErrorCode::ERR_DISK_FULL), full);
  const std::string twice = message_with_error_tag_owned(full, AppErrorCode::ERR_ACCESS_DENIED);
  EXPECT_EQ(twice, full + " [QV:ERR_ACCESS_DENIED]");
  EXPECT_EQ(error_tag_of_message(twice), "ERR_ACCESS_DENIED");
  // Shorter than the tag: never already tagged.
  EXPECT_EQ(message_with_error_tag("L]", AppErrorCode::ERR_DISK_FULL), "L] [QV:ERR_DISK_FULL]");
}

TEST(ErrorTag, ReadsTheLastTag) {
  struct Case {
    std::string message;
    std::optional<std::string> code;
  };
  // A tag counts only with a space before [QV: and a closing bracket. Text after it is allowed,
  // the last tag wins over earlier ones, and an empty code yields an empty but present result.
  const Case cases[] = {
      {"Orvanta: x [QV:ERR_TIMEOUT]", "ERR_TIMEOUT"},
      {"Orvanta: x [QV:ERR_TIMEOUT] more text", "ERR_TIMEOUT"},
      {"a [QV:ERR_DEST_EXISTS] b [QV:ERR_CANCELLED]", "ERR_CANCELLED"},
      {"entry [QV:fake] name [QV:ERR_DISK_FULL]", "ERR_DISK_FULL"},
      {"Orvanta: x [QV:ERR_TIMEOUT", std::nullopt},
      {"Orvanta: x [QV:]", ""},
      {"Orvanta: x[QV:ERR_TIMEOUT]", std::nullopt},
      {"no tag", std::nullopt},
  };
  for (const Case& c : cases) {
    auto tag = error_tag_of_message(c.message);
    if (c.code) {
      ASSERT_TRUE(tag) << c.message;
      EXPECT_EQ(*tag, *c.code);
    } else {
      EXPECT_FALSE(tag) << c.message;
    }
  }
}

TEST(AppErrorFromIo, ClassifiesSystemNumbersAndKinds) {
  struct Case {
    uint32_t number;
    AppErrorCode code;
  };
  // Each number is an OS system code; several numbers share one application code, and 0 or an
  // unlisted number falls back to ERR_INTERNAL.
  const Case cases[] = {
      {53, AppErrorCode::ERR_NETWORK_UNAVAILABLE}, {58, AppErrorCode::ERR_NETWORK_UNAVAILABLE},
      {59, AppErrorCode::ERR_NETWORK_UNAVAILABLE}, {64, AppErrorCode::ERR_NETWORK_UNAVAILABLE},
      {67, AppErrorCode::ERR_INPUT_NOT_FOUND},     {15, AppErrorCode::ERR_INPUT_NOT_FOUND},
      {2, AppErrorCode::ERR_INPUT_NOT_FOUND},      {32, AppErrorCode::ERR_ACCESS_DENIED},
      {33, AppErrorCode::ERR_ACCESS_DENIED},       {10013, AppErrorCode::ERR_ACCESS_DENIED},
      {19, AppErrorCode::ERR_DEST_NOT_WRITABLE},   {87, AppErrorCode::ERR_DEST_CAPABILITY_UNSUPPORTED},
      {1, AppErrorCode::ERR_DEST_CAPABILITY_UNSUPPORTED}, {50, AppErrorCode::ERR_DEST_CAPABILITY_UNSUPPORTED},
      {123, AppErrorCode::ERR_PATH_TOO_LONG},      {161, AppErrorCode::ERR_PATH_TOO_LONG},
      {111, AppErrorCode::ERR_PATH_TOO_LONG},      {995, AppErrorCode::ERR_TIMEOUT},
      {39, AppErrorCode::ERR_DISK_FULL},           {80, AppErrorCode::ERR_DEST_EXISTS},
      {0, AppErrorCode::ERR_INTERNAL},             {1392, AppErrorCode::ERR_INTERNAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_error_code_from_io(OsError::from_system_code(c.number, "x")), c.code) << c.number;
  }
  // An error built from a kind with no system number is classified by its kind instead.
  EXPECT_EQ(app_error_code_from_io(OsError::of_kind(ErrorKind::kNotFound, "gone")),
            AppErrorCode::ERR_INPUT_NOT_FOUND);
  EXPECT_EQ(app_error_code_from_io(OsError::of_kind(ErrorKind::kOther, "?")),
            AppErrorCode::ERR_INTERNAL);
  // Linux errors classify through their Windows-equivalent numbers.
  EXPECT_EQ(app_error_code_from_io(OsError::from_errno(ENOSPC)), AppErrorCode::ERR_DISK_FULL);
  EXPECT_EQ(app_error_code_from_io(OsError::from_errno(EROFS)), AppErrorCode::ERR_DEST_NOT_WRITABLE);
  EXPECT_EQ(app_error_code_from_io(OsError::from_errno(EEXIST)), AppErrorCode::ERR_DEST_EXISTS);
  EXPECT_EQ(app_error_code_from_io(OsError::from_errno(ECHILD)), AppErrorCode::ERR_INTERNAL);
}

}  // namespace
}  // namespace orvanta
