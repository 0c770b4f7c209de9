#include "safefs/zone_identifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/xattr.h"
#include "safefs/file_identity.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

using orvanta::testing::TempDir;
using orvanta::testing::write_file;

constexpr char kAttr[] = "user.Zone.Identifier";

ZoneIdentifierContent normalized(uint32_t zone) {
  return {"[ZoneTransfer]\r\nZoneId=" + std::to_string(zone) + "\r\n", zone};
}

// UTF-16 little-endian bytes of `units`, after the FF FE byte-order mark.
std::string utf16le(std::u16string_view units) {
  std::string out = "\xFF\xFE";
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// `head`, then filler lines, then `tail` placed so that the whole is exactly `total` bytes.
std::string sized(const std::string& head, const std::string& tail, size_t total) {
  std::string out = head;
  while (out.size() + tail.size() + 50 <= total) out += "Comment=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n";
  out += "Pad=";
  out.append(total - out.size() - tail.size() - 2, 'p');
  out += "\r\n" + tail;
  if (out.size() != total) std::abort();
  return out;
}

const std::string kMark =
    "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://example.test/downloads/\r\n"
    "HostUrl=https://files.example.test/a.zip\r\n";

struct ParseCase {
  const char* name;
  std::string bytes;
  std::optional<ZoneIdentifierContent> expected;
};

class ParseZoneIdentifierTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseZoneIdentifierTest, GivesTheContentToCarryOver) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parse_zone_identifier(c.bytes), c.expected);
}

std::string case_name(const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Table, ParseZoneIdentifierTest,
    ::testing::Values(
        // Clean marks are carried over byte for byte, further lines included.
        ParseCase{"CleanUtf8KeptAsRead", kMark, ZoneIdentifierContent{kMark, 3}},
        ParseCase{"Utf8BomDropped", "\xEF\xBB\xBF" + kMark, ZoneIdentifierContent{kMark, 3}},
        ParseCase{"LineFeedsOnlyKept", "[ZoneTransfer]\nZoneId=4\n",
                  ZoneIdentifierContent{"[ZoneTransfer]\nZoneId=4\n", 4}},
        ParseCase{"CaseAndWhiteSpaceIgnored", "  [zonetransfer] \r\n\tzoneid = 3 \r\n\r\n",
                  ZoneIdentifierContent{"  [zonetransfer] \r\n\tzoneid = 3 \r\n\r\n", 3}},
        ParseCase{"UnicodeWhiteSpaceTrimmed", "[ZoneTransfer]\r\n\xE3\x80\x80ZoneId\xC2\xA0=3\r\n",
                  ZoneIdentifierContent{"[ZoneTransfer]\r\n\xE3\x80\x80ZoneId\xC2\xA0=3\r\n", 3}},
        ParseCase{"LeadingZerosAndLargestZone", "[ZoneTransfer]\r\nZoneId=04294967295",
                  ZoneIdentifierContent{"[ZoneTransfer]\r\nZoneId=04294967295", 4294967295u}},
        ParseCase{"OtherSectionWithoutZoneKept",
                  "[ZoneTransfer]\r\nZoneId=3\r\n[Other]\r\nZoneIdent=9\r\nflag\r\n",
                  ZoneIdentifierContent{"[ZoneTransfer]\r\nZoneId=3\r\n[Other]\r\nZoneIdent=9\r\nflag\r\n",
                                        3}},
        ParseCase{"RepeatedEqualZonesKept", "[ZoneTransfer]\r\nZoneId=3\r\nZoneId=3\r\n",
                  ZoneIdentifierContent{"[ZoneTransfer]\r\nZoneId=3\r\nZoneId=3\r\n", 3}},
        ParseCase{"ExactlyMaxBytesKept", sized("[ZoneTransfer]\r\nZoneId=3\r\n", "", 4096),
                  ZoneIdentifierContent{sized("[ZoneTransfer]\r\nZoneId=3\r\n", "", 4096), 3}},
        // UTF-16 is never clean.
        ParseCase{"Utf16Normalized", utf16le(u"[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=about:internet\r\n"),
                  normalized(3)},
        ParseCase{"Utf16SurrogatesAndOddByte",
                  utf16le(u"[ZoneTransfer]\r\nReferrerUrl=\U0001F600\xD800x\r\nZoneId=4\r\n") + "\x33",
                  normalized(4)},
        ParseCase{"Utf16NulUnitsLeftOut", utf16le(std::u16string(u"ZoneId=\0" u"5", 9)), normalized(5)},
        // Zones below 3 are not carried over.
        ParseCase{"ZoneTwo", "[ZoneTransfer]\r\nZoneId=2\r\n", std::nullopt},
        ParseCase{"ZoneZero", "[ZoneTransfer]\r\nZoneId=0\r\n", std::nullopt},
        ParseCase{"HighestOfTwoAndOne", "[ZoneTransfer]\r\nZoneId=1\r\nZoneId=2\r\n", std::nullopt},
        // Inconsistent or unusual marks are normalised with the highest zone.
        ParseCase{"TwoZones", "[ZoneTransfer]\r\nZoneId=3\r\nZoneId=4\r\n", normalized(4)},
        ParseCase{"ZoneTwoAndThree", "[ZoneTransfer]\r\nZoneId=3\r\nZoneId=2\r\n", normalized(3)},
        ParseCase{"PlusSign", "[ZoneTransfer]\r\nZoneId=+3\r\nZoneId=3\r\n", normalized(3)},
        ParseCase{"MinusSign", "[ZoneTransfer]\r\nZoneId=3\r\nZoneId=-3\r\n", normalized(3)},
        ParseCase{"EmptyValue", "[ZoneTransfer]\r\nZoneId=\r\nZoneId=3\r\n", normalized(3)},
        ParseCase{"ValueTooLarge", "[ZoneTransfer]\r\nZoneId=4294967296\r\nZoneId=3\r\n", normalized(3)},
        ParseCase{"ValueWithText", "[ZoneTransfer]\r\nZoneId=3 # internet\r\nZoneId=3\r\n", normalized(3)},
        ParseCase{"OnlyBadValue", "[ZoneTransfer]\r\nZoneId=-3\r\n", std::nullopt},
        ParseCase{"CommentFirst", "; downloaded\r\n[ZoneTransfer]\r\nZoneId=3\r\n", normalized(3)},
        ParseCase{"OtherSectionFirst", "[Other]\r\n[ZoneTransfer]\r\nZoneId=3\r\n", normalized(3)},
        ParseCase{"KeyLineFirst", "HostUrl=x\r\n[ZoneTransfer]\r\nZoneId=3\r\n", normalized(3)},
        ParseCase{"ZoneOutsideAnySection", "ZoneId=3\r\n", normalized(3)},
        ParseCase{"ZoneAlsoInOtherSection", "[ZoneTransfer]\r\nZoneId=3\r\n[Other]\r\nZoneId=3\r\n",
                  normalized(3)},
        ParseCase{"HeaderWithTrailingText", "[ZoneTransfer] x\r\nZoneId=3\r\n", normalized(3)},
        ParseCase{"NulByte", std::string("[ZoneTransfer]\r\nZoneId=\0" "3\r\n", 27), normalized(3)},
        ParseCase{"InvalidUtf8", "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=\xC0\xAF\xED\xA0\x80\xF4\x90\r\n",
                  normalized(3)},
        // Longer than 4096 bytes: the last, cut line is ignored and the result normalised.
        ParseCase{"OverMaxNormalized", sized("[ZoneTransfer]\r\nZoneId=3\r\n", "", 4097), normalized(3)},
        ParseCase{"OverMaxCutLineIgnored", sized("[ZoneTransfer]\r\nZoneId=3\r\n", "ZoneId=-4", 4097),
                  normalized(3)},
        ParseCase{"OverMaxWholeLastLineCounts", sized("[ZoneTransfer]\r\n", "ZoneId=5\nX", 4097),
                  normalized(5)},
        ParseCase{"OverMaxOnlyZoneCut", sized("[ZoneTransfer]\r\n", "ZoneId=3", 4098), std::nullopt},
        ParseCase{"OverMaxUtf16",
                  utf16le(u"[ZoneTransfer]\r\nZoneId=3\r\n" + std::u16string(2100, u' ') + u"ZoneId=9"),
                  normalized(3)},
        // Nothing to carry over.
        ParseCase{"Empty", "", std::nullopt},
        ParseCase{"KeyWithoutValue", "[ZoneTransfer]\r\nZoneId\r\n", std::nullopt},
        ParseCase{"CarriageReturnsOnly", "[ZoneTransfer]\rZoneId=3\r", std::nullopt},
        ParseCase{"Garbage", std::string("\x00\x01\xFE\xFF\x80garbage=\x9F", 14), std::nullopt}),
    case_name);

TEST(ZoneIdentifierText, NormalizedForm) {
  EXPECT_EQ(normalized_zone_identifier_text(3), "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(normalized_zone_identifier_text(4294967295u), "[ZoneTransfer]\r\nZoneId=4294967295\r\n");
}

// Sets the mark of `path` directly, or skips the test when the file system keeps no user attributes.
#define SET_MARK_OR_SKIP(path, value)                                                           \
  do {                                                                                          \
    const std::string v_ = (value);                                                             \
    if (::setxattr((path).c_str(), kAttr, v_.data(), v_.size(), 0) != 0) {                      \
      GTEST_SKIP() << "cannot set a user attribute of " << v_.size() << " bytes here: "         \
                   << std::strerror(errno);                                                     \
    }                                                                                           \
  } while (0)

TEST(ReadZoneIdentifier, ReadsTheMarkOfAFile) {
  TempDir dir;
  const auto archive = dir / "a.zip";
  write_file(archive, "PK");
  EXPECT_EQ(read_zone_identifier(archive), std::nullopt);  // no mark yet
  SET_MARK_OR_SKIP(archive, kMark);
  EXPECT_EQ(read_zone_identifier(archive), (ZoneIdentifierContent{kMark, 3}));

  // A link to a marked archive reaches the archive's mark.
  const auto link = dir / "link.zip";
  ASSERT_EQ(::symlink(archive.c_str(), link.c_str()), 0);
  EXPECT_EQ(read_zone_identifier(link), (ZoneIdentifierContent{kMark, 3}));
}

TEST(ReadZoneIdentifier, NothingToCarryOver) {
  TempDir dir;
  EXPECT_EQ(read_zone_identifier(dir / "missing.zip"), std::nullopt);
  const auto archive = dir / "a.zip";
  write_file(archive, "PK");
  SET_MARK_OR_SKIP(archive, "[ZoneTransfer]\r\nZoneId=2\r\n");
  EXPECT_EQ(read_zone_identifier(archive), std::nullopt);
}

TEST(ReadZoneIdentifier, LongMarkIsReadAsItsFirstBytes) {
  // A zone line cut at byte 4097 must not count; the earlier one does. ext4 keeps values of about
  // 4000 bytes at most, tmpfs up to the system limit: use whichever takes the long value.
  const std::string value = sized("[ZoneTransfer]\r\nZoneId=3\r\n", "ZoneId=4\r\n", 4105);
  TempDir dir;
  std::filesystem::path archive = dir / "a.zip";
  write_file(archive, "PK");
  std::optional<TempDir> shm_dir;
  if (::setxattr(archive.c_str(), kAttr, value.data(), value.size(), 0) != 0 &&
      ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
    shm_dir.emplace();
    ::unsetenv("TMPDIR");
    archive = *shm_dir / "a.zip";
    write_file(archive, "PK");
  }
  SET_MARK_OR_SKIP(archive, value);
  EXPECT_EQ(read_zone_identifier(archive), normalized(3));
}

TEST(VolumeLacksNamedStreams, ProbesTheVolume) {
  TempDir dir;
  const auto file = dir / "f";
  write_file(file, "x");
  const bool user_xattrs = ::getxattr(dir.path().c_str(), kAttr, nullptr, 0) >= 0 || errno != ENOTSUP;
  EXPECT_EQ(volume_lacks_named_streams(dir.path()), !user_xattrs);
  EXPECT_EQ(volume_lacks_named_streams(file), !user_xattrs);
  // A query that fails for another reason does not stop the write.
  EXPECT_FALSE(volume_lacks_named_streams(dir / "missing"));
  // procfs keeps no user attributes.
  if (::getxattr("/proc/self", kAttr, nullptr, 0) < 0 && errno == ENOTSUP) {
    EXPECT_TRUE(volume_lacks_named_streams("/proc/self"));
  }
}


// ---- Writing the mark on staged files ----

constexpr char kChanged[] = "Orvanta: 書き出し前の項目が検証後に変化しました";

ZoneWriteOutcome refused() {
  return std::unexpected(AppFailure{AppErrorCode::ERR_DEST_UNSAFE, kChanged});
}

// The mark of `path` read back directly, or nothing.
std::optional<std::string> mark_of(const std::filesystem::path& path) {
  char buffer[65536];
  const ssize_t got = ::lgetxattr(path.c_str(), kAttr, buffer, sizeof buffer);
  if (got < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(got));
}

struct FileState {
  mode_t mode;
  timespec atime, mtime;
};

FileState state_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {st.st_mode & 07777, st.st_atim, st.st_mtim};
}

void expect_same_state(const FileState& before, const FileState& after) {
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_EQ(after.atime.tv_sec, before.atime.tv_sec);
  EXPECT_EQ(after.atime.tv_nsec, before.atime.tv_nsec);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
}

class WriteZoneIdentifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (volume_lacks_named_streams(dir_.path())) {
      GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    }
    write_file(file_, "data");
    // Old, distinct times, so that a write that touched them shows.
    const timespec times[2] = {{1'000'000'000, 111}, {1'100'000'000, 222}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
    auto identity = path_identity(file_);
    ASSERT_TRUE(identity.has_value());
    identity_ = *identity;
  }

  TempDir dir_;
  std::filesystem::path file_ = dir_ / "staged.txt";
  FileIdentity identity_;
  const ZoneIdentifierContent content_{kMark, 3};
};

TEST_F(WriteZoneIdentifierTest, WritesTheMarkOnTheVerifiedFile) {
  const FileState before = state_of(file_);
  EXPECT_EQ(write_zone_identifier(file_, identity_, content_), ZoneWriteStatus::kApplied);
  EXPECT_EQ(mark_of(file_), kMark);
  expect_same_state(before, state_of(file_));
  // What was written reads back as the same content.
  EXPECT_EQ(read_zone_identifier(file_), content_);
}

TEST_F(WriteZoneIdentifierTest, ReadOnlyFileIsMarkedAndReadOnlyAgain) {
  ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
  const FileState before = state_of(file_);
  EXPECT_EQ(write_zone_identifier(file_, identity_, content_), ZoneWriteStatus::kApplied);
  EXPECT_EQ(mark_of(file_), kMark);
  expect_same_state(before, state_of(file_));
}

TEST_F(WriteZoneIdentifierTest, ExistingMarkIsNeverReplaced) {
  ASSERT_EQ(::setxattr(file_.c_str(), kAttr, "old", 3, 0), 0);
  ASSERT_EQ(::chmod(file_.c_str(), 0400), 0);
  const FileState before = state_of(file_);
  EXPECT_EQ(write_zone_identifier(file_, identity_, content_), refused());
  EXPECT_EQ(mark_of(file_), "old");
  expect_same_state(before, state_of(file_));
}

TEST_F(WriteZoneIdentifierTest, FailedWriteLeavesNoMarkAndRestoresTheFile) {
  ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
  const FileState before = state_of(file_);
  // Larger than any file system keeps in one attribute.
  const ZoneIdentifierContent huge{std::string(70000, 'x'), 3};
  EXPECT_EQ(write_zone_identifier(file_, identity_, huge), ZoneWriteStatus::kNotApplied);
  EXPECT_EQ(mark_of(file_), std::nullopt);
  expect_same_state(before, state_of(file_));
}

TEST_F(WriteZoneIdentifierTest, ItemReplacedAfterVerificationIsRefused) {
  // A new file under the name (ext4 may even hand it the freed inode number).
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  write_file(file_, "other");
  EXPECT_EQ(write_zone_identifier(file_, identity_, content_), refused());
  EXPECT_EQ(mark_of(file_), std::nullopt);

  // A link to the verified file, or a folder, in its place.
  const auto elsewhere = dir_ / "elsewhere";
  write_file(elsewhere, "x");
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), file_.c_str()), 0);
  EXPECT_EQ(write_zone_identifier(file_, identity_, content_), refused());
  EXPECT_EQ(mark_of(elsewhere), std::nullopt);
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  ASSERT_EQ(::mkdir(file_.c_str(), 0700), 0);
  EXPECT_EQ(write_zone_identifier(file_, identity_, content_), refused());
  EXPECT_EQ(mark_of(file_), std::nullopt);
}

TEST_F(WriteZoneIdentifierTest, WhatCannotBeMarkedIsLeftUnmarked) {
  // Nothing under the name.
  EXPECT_EQ(write_zone_identifier(dir_ / "missing", identity_, content_), ZoneWriteStatus::kNotApplied);

  // The verified item is not a regular file: a FIFO, which must not block the open.
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto fifo_identity = path_identity(fifo);
  ASSERT_TRUE(fifo_identity.has_value());
  EXPECT_EQ(write_zone_identifier(fifo, *fifo_identity, content_), ZoneWriteStatus::kNotApplied);
}

// Runs `write` in a child process that has dropped root for the user nobody; true when the child
// reports that the outcome was `wanted`.
bool outcome_as_nobody(const std::function<ZoneWriteOutcome()>& write, const ZoneWriteOutcome& wanted) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    _exit(write() == wanted ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Root may write attributes of any file; these cases need an ordinary user, which only root can
// become. The folder is opened to that user.
#define NEEDS_ROOT_TO_ACT_AS_NOBODY()                                                     \
  do {                                                                                    \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the write as another user"; \
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);                                     \
  } while (0)

TEST_F(WriteZoneIdentifierTest, OwnReadOnlyFileIsMadeWritableForTheMark) {
  // Without write permission an ordinary user cannot write the attribute at all.
  NEEDS_ROOT_TO_ACT_AS_NOBODY();
  ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
  const FileState before = state_of(file_);
  EXPECT_TRUE(outcome_as_nobody([&] { return write_zone_identifier(file_, identity_, content_); },
                                ZoneWriteStatus::kApplied));
  EXPECT_EQ(mark_of(file_), kMark);
  expect_same_state(before, state_of(file_));
}

TEST_F(WriteZoneIdentifierTest, FileThatCannotBeMadeWritableIsLeftUnchanged) {
  // Another user's read-only file: its mode cannot be changed, so it is not marked and nothing
  // else about it changes.
  NEEDS_ROOT_TO_ACT_AS_NOBODY();
  ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
  const FileState before = state_of(file_);
  EXPECT_TRUE(outcome_as_nobody([&] { return write_zone_identifier(file_, identity_, content_); },
                                ZoneWriteStatus::kNotApplied));
  EXPECT_EQ(mark_of(file_), std::nullopt);
  expect_same_state(before, state_of(file_));
}
}  // namespace
}  // namespace orvanta
