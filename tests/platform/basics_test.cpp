/*
 * Checks platform basics: how OsError maps an errno to an ErrorKind and a system code and formats
 * its message, the saturating conversion of timespec parts to Unix milliseconds and nanoseconds,
 * filling memory with random bytes, and how BreakableMutex marks itself broken when an exception
 * leaves while a guard is held.
 */
#include <cerrno>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/breakable_mutex.h"
#include "platform/clock.h"
#include "platform/os_error.h"
#include "platform/random.h"

namespace orvanta::platform {
namespace {

// Each error keeps its own errno, while several errnos share a system code and kind: EACCES and
// EPERM both give 5 and permission denied, and ECHILD gives code 0 and kind other.
TEST(OsError, KeepsErrnoAndAttachesWindowsNumber) {
  struct Case {
    int errno_value;
    uint32_t system_code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, 2, ErrorKind::kNotFound},        {ENOTDIR, 3, ErrorKind::kNotADirectory},
      {EACCES, 5, ErrorKind::kPermissionDenied}, {EPERM, 5, ErrorKind::kPermissionDenied},
      {EEXIST, 183, ErrorKind::kAlreadyExists},  {ENOSPC, 112, ErrorKind::kStorageFull},
      {EDQUOT, 112, ErrorKind::kStorageFull},    {ENAMETOOLONG, 206, ErrorKind::kInvalidFileName},
      {EILSEQ, 123, ErrorKind::kInvalidFileName}, {ETIMEDOUT, 1460, ErrorKind::kTimedOut},
      {EXDEV, 17, ErrorKind::kOther},            {ESTALE, 59, ErrorKind::kOther},
      {ENOSYS, 50, ErrorKind::kUnsupported},     {ENOTEMPTY, 145, ErrorKind::kOther},
      {ENOTSUP, 50, ErrorKind::kUnsupported},    {EINVAL, 87, ErrorKind::kInvalidArgument},
      {EBADF, 6, ErrorKind::kBadDescriptor},     {ECHILD, 0, ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    const OsError e = OsError::from_errno(c.errno_value);
    EXPECT_EQ(e.errno_value(), c.errno_value);
    EXPECT_EQ(e.system_code(), c.system_code) << c.errno_value;
    EXPECT_EQ(e.kind(), c.kind) << c.errno_value;
  }
}

TEST(OsError, OfAKindIsTheErrorACallGivesForIt) {
  for (ErrorKind kind : {ErrorKind::kNotFound, ErrorKind::kPermissionDenied,
                         ErrorKind::kAlreadyExists, ErrorKind::kTimedOut, ErrorKind::kStorageFull,
                         ErrorKind::kInvalidFileName, ErrorKind::kNotADirectory,
                         ErrorKind::kInvalidArgument, ErrorKind::kUnsupported,
                         ErrorKind::kBadDescriptor, ErrorKind::kOther}) {
    EXPECT_EQ(OsError::of(kind).kind(), kind) << static_cast<int>(kind);
  }
  // of(kind) builds the error a failing call would give for that kind, so it equals from_errno of
  // the matching errno, message included.
  EXPECT_EQ(OsError::of(ErrorKind::kInvalidArgument), OsError::from_errno(EINVAL));
  EXPECT_EQ(OsError::of(ErrorKind::kNotFound).message(), "No such file or directory (os error 2)");
}

TEST(OsError, DisplayTextNamesTheErrno) {
  EXPECT_EQ(OsError::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
  // An error made from a kind and a text carries no system code, and its message is the text
  // alone, without the "(os error N)" suffix.
  const OsError made = OsError::of_kind(ErrorKind::kTimedOut, "timed out");
  EXPECT_EQ(made.system_code(), std::nullopt);
  EXPECT_EQ(made.kind(), ErrorKind::kTimedOut);
  EXPECT_EQ(made.message(), "timed out");
}

TEST(Clock, UnixTimeSaturatesAndIsZeroBefore1970) {
  // A time before the epoch gives 0, even when its nanoseconds bring it within a nanosecond of
  // zero.
  EXPECT_EQ(unix_ms_from_timespec(-1, 999'999'999), 0u);
  EXPECT_EQ(unix_ms_from_timespec(0, 0), 0u);
  // 1 s plus 2,500,000 ns is 1000 + 2 = 1002 ms; the leftover half millisecond is dropped.
  EXPECT_EQ(unix_ms_from_timespec(1, 2'500'000), 1002u);
  const int64_t max_s = std::numeric_limits<int64_t>::max();
  // Scaling the largest seconds value to milliseconds overflows 64 bits, so the result saturates
  // at the largest uint64_t.
  EXPECT_EQ(unix_ms_from_timespec(max_s, 0), std::numeric_limits<uint64_t>::max());
  // About 9.2e15 seconds times 1e9 also overflows 64 bits, so the nanosecond form saturates too.
  EXPECT_EQ(unix_ns_from_timespec(max_s / 1000, 0), std::numeric_limits<uint64_t>::max());
  EXPECT_GT(unix_time_ms(), 1'700'000'000'000u);
}

TEST(Random, FillsBytes) {
  uint64_t a = 0, b = 0;
  ASSERT_TRUE(fill_random(&a, sizeof a));
  ASSERT_TRUE(fill_random(&b, sizeof b));
  EXPECT_NE(a, b);  // 2^-64 chance of a false failure
}

TEST(BreakableMutex, BrokenOnlyWhenAHolderUnwinds) {
  BreakableMutex mutex;
  { auto guard = mutex.lock(); }
  // A guard that is released normally leaves the mutex unbroken.
  EXPECT_FALSE(mutex.broken());
  try {
    auto guard = mutex.lock();
    // The exception unwinds through the held guard, and that is what marks the mutex broken.
    throw std::runtime_error("fault inside the critical section");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.broken());
  // The mark stays: a later lock still returns a guard, and that guard reports the mutex as
  // broken.
  EXPECT_TRUE(mutex.lock().broken());
}

}  // namespace
}  // namespace orvanta::platform
