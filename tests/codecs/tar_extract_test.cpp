/*
 * Drives tar extraction end to end through three entry points: read_tar_gz_stream for tar in gzip,
 * extract_tar_file for a plain tar file, and test_tar_stream for tar inside LZ4, Brotli or Snappy.
 * Archives are built member by member with the fixtures and extracted into a staging folder inside
 * a TempDir. The tests then inspect the tree, file contents and permission bits. Hostile members
 * must fail with a set message and leave nothing outside staging. Case-insensitive name clashes,
 * folder modes, the end of the gzip stream, the byte cap and cancellation are each checked on
 * their own.
 */
#include "codecs/tar_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "codec_fixtures.h"
#include "codecs/native_messages.h"
#include "temp_dir.h"
#include "unprivileged_child.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::TarHeader;
using testing::TempDir;

// A byte cap far above any archive built here, so the limit is reached only where a test passes a
// smaller cap.
constexpr uint64_t kCap = 68719476736ull;

// Lists every item under root, relative to it, with a trailing slash on folders. A sorted set
// makes comparisons independent of iteration order.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> items;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    items.insert(fs::relative(item.path(), root).string() + (item.is_directory() ? "/" : ""));
  }
  return items;
}

// Builds one tar member with the size taken from data and the mode as the seven-digit octal text a
// header holds. Type '0' is a regular file and '5' a folder.
std::string member(const std::string& name, char type, std::string_view data = "", std::string mode = "0000644") {
  TarHeader h;
  h.name = name;
  h.type = type;
  h.size = data.size();
  h.mode = std::move(mode);
  return testing::tar_member(h, data);
}

// Extracts `tar` wrapped in gzip into a fresh staging folder "work/staging" of `dir`.
std::expected<void, AppFailure> extract_gz(const TempDir& dir, const std::string& tar, uint64_t cap = kCap) {
  // create_directories also makes work, so a later listing of dir shows both work/ and
  // work/staging/.
  fs::create_directories(dir / "work/staging");
  testing::write_file(dir / "a.tar.gz", testing::gzip_member(tar));
  return read_tar_gz_stream(dir / "a.tar.gz", dir / "work/staging", CancellationFlag(), cap, 100000);
}

// Messages compared literally. The two unsupported messages differ only in their error code:
// extract_tar_file refuses links and devices with the second one.
const std::string kUnsupportedFull = "Orvanta: tar に対応していない項目があります [QV:ERR_ARCHIVE_ENTRY_UNSUPPORTED]";
const std::string kUnsupportedBasic = "Orvanta: tar に対応していない項目があります [QV:ERR_UNSUPPORTED_FORMAT]";
const std::string kCreateFailed = "Orvanta: tar の項目を staging に作成できませんでした [QV:ERR_DEST_NOT_WRITABLE]";
const std::string kFolderFailed = "Orvanta: staging にフォルダーを作成できませんでした [QV:ERR_DEST_NOT_WRITABLE]";
const std::string kFolderData = "Orvanta: tar のフォルダー項目が正しくありません [QV:ERR_ARCHIVE_DAMAGED]";

// Each hostile member follows a harmless ok.txt, so part of the extraction has already been
// written when it fails. Both modes are checked: tar in gzip and a plain payload.tar.
TEST(TarExtract, HostileMembersAreRefusedAndNothingLandsOutsideStaging) {
  struct Case {
    const char* what;
    std::string hostile;
    std::string full_error;   // tar in gzip
    std::string basic_error;  // payload.tar of tar in LZ4, Brotli or Snappy
  };
  // The repeated-name and file-under-ok.txt rows fail only because ok.txt already exists, which is
  // why every archive starts with it. A folder that carries data is refused in both modes.
  const Case cases[] = {
      {"../ name", member("../escaped", '0', "x"), tar_name_unsafe().message(), tar_name_unsafe().message()},
      {"deep ../ name", member("a/../../escaped", '0', "x"), tar_name_unsafe().message(), tar_name_unsafe().message()},
      {"absolute name", member("/tmp/escaped", '0', "x"), tar_name_unsafe().message(), tar_name_unsafe().message()},
      {"symbolic link", member("link", '2'), tar_extension_unsupported().message(), kUnsupportedBasic},
      {"hard link", member("hard", '1'), tar_extension_unsupported().message(), kUnsupportedBasic},
      {"character device", member("dev", '3'), tar_extension_unsupported().message(), kUnsupportedBasic},
      {"block device", member("blk", '4'), tar_extension_unsupported().message(), kUnsupportedBasic},
      {"FIFO", member("fifo", '6'), tar_extension_unsupported().message(), kUnsupportedBasic},
      {"reserved Windows name", member("dir/CON.txt", '0', "x"), tar_name_not_windows_safe().message(),
       tar_name_not_windows_safe().message()},
      {"repeated name", member("ok.txt", '0', "again"), kCreateFailed, kCreateFailed},
      {"file over a folder path", member("ok.txt/inner", '0', "x"), kFolderFailed, kFolderFailed},
      {"folder with data", member("d", '5', "x"), kFolderData, kFolderData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tar = member("ok.txt", '0', "fine") + c.hostile + testing::tar_end();
    {
      TempDir dir;
      auto result = extract_gz(dir, tar);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.full_error);
      std::set<std::string> outside = tree(dir.path());
      // Removing everything under staging leaves only what lies elsewhere; an escaped file would
      // stay in the set and break the equality below.
      for (const std::string& item : tree(dir / "work/staging")) outside.erase("work/staging/" + item);
      EXPECT_EQ(outside, (std::set<std::string>{"a.tar.gz", "work/", "work/staging/"}));
    }
    {
      TempDir dir;
      fs::create_directories(dir / "staging");
      testing::write_file(dir / "payload.tar", tar);
      auto result = extract_tar_file(dir / "payload.tar", dir / "staging", CancellationFlag());
      if (c.basic_error.empty()) {
        EXPECT_TRUE(result) << result.error();
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.basic_error);
      }
      std::set<std::string> outside = tree(dir.path());
      for (const std::string& item : tree(dir / "staging")) outside.erase("staging/" + item);
      EXPECT_EQ(outside, (std::set<std::string>{"payload.tar", "staging/"}));
    }
  }
}

// When names differ only in letter case, a file gets _1 before its extension (A.txt becomes
// A_1.txt, dir/X becomes Dir/X_1). Folders merge under the first spelling, so Dir/, DIR/ and dir/
// all land in Dir, and the later Dir/sub joins the existing sub.
TEST(TarExtract, NamesFollowTheCaseInsensitiveRule) {
  TempDir dir;
  const std::string tar = member("a.txt", '0', "1") + member("A.txt", '0', "2") + member("Dir/", '5') +
                          member("DIR/x", '0', "3") + member("dir/sub/y", '0', "4") + member("dir/X", '0', "5") +
                          member("Dir/sub", '5') + testing::tar_end();
  auto result = extract_gz(dir, tar);
  ASSERT_TRUE(result) << result.error();
  const fs::path staging = dir / "work/staging";
  EXPECT_EQ(tree(staging), (std::set<std::string>{"a.txt", "A_1.txt", "Dir/", "Dir/x", "Dir/X_1", "Dir/sub/",
                                                  "Dir/sub/y"}));
  EXPECT_EQ(testing::read_file(staging / "A_1.txt"), "2");
  EXPECT_EQ(testing::read_file(staging / "Dir/X_1"), "5");
}

// Under umask 022, the setuid bit is dropped (04755 gives 0755) and team's 02775 becomes 0755. A
// folder keeps the modes of the member that first creates it, so f stays 0755, and late, created
// by late/x, ignores its later 0700. Implied folders get 0755. The closed folders still receive
// their files and end with 0555 and 0000.
TEST(TarExtract, ModesTimesAndFolders) {
  TempDir dir;
  TarHeader timed;
  timed.name = "timed";
  timed.mtime = "01234567012";  // octal seconds
  const auto folder = [](const std::string& name, const std::string& mode) {
    return member(name, '5', "", mode);
  };
  const std::string tar =
      member("setuid", '0', "x", "0004755") + member("ro", '0', "y", "0000444") +
      testing::tar_member(timed, "") +
      // The member that makes a folder gives it its modes; later members for it change nothing.
      folder("f/", "0000755") + member("f/x", '0') + folder("f/", "0000700") +
      member("late/x", '0') + folder("late/", "0000700") + member("implied/deep/y", '0') +
      folder("private/", "0000700") + folder("team/", "0002775") +
      // Folders the owner may not write or enter get their modes once everything is in.
      folder("closed/", "0000555") + folder("closed/in/", "0000000") + member("closed/in/z", '0', "z") +
      member("closed/y", '0', "y") + testing::tar_end();
  // The umask is set so that implied and masked modes are predictable, and it is put back right
  // after so later tests see the old value.
  const mode_t mask = ::umask(022);
  auto result = extract_gz(dir, tar);
  ::umask(mask);
  ASSERT_TRUE(result) << result.error();
  const fs::path staging = dir / "work/staging";
  const struct {
    const char* path;
    mode_t mode;
  } expected[] = {
      {"setuid", 0755},  {"ro", 0444},       {"f", 0755},       {"late", 0755},
      {"implied", 0755}, {"implied/deep", 0755}, {"private", 0700}, {"team", 0755},
      {"closed", 0555},  {"closed/in", 0000},
  };
  for (const auto& e : expected) {
    struct stat st {};
    ASSERT_EQ(::stat((staging / e.path).c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
  }
  EXPECT_EQ(testing::read_file(staging / "closed/in/z"), "z");
  struct stat st {};
  ASSERT_EQ(::stat((staging / "timed").c_str(), &st), 0);
  // The header's octal mtime text becomes the file's modification time in whole seconds.
  EXPECT_EQ(st.st_mtim.tv_sec, 01234567012);
}

// As the user who runs the program, for whom permissions hold as they do not for root: folders
// the owner may not write or enter are filled first and closed last, the deepest first.
TEST(TarExtract, FoldersTheOwnerMayNotWriteAreFilledFirstAsTheUser) {
  // Skips when a child cannot run as the unprivileged id; the permission checks would not bite for
  // root.
  if (const std::string why = testing::unprivileged_child_unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  TempDir dir;
  // dir must be searchable by nobody to reach mine. mine is handed to nobody so the child can
  // create staging and the archive inside it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path mine = dir / "mine";
  fs::create_directory(mine);
  ASSERT_EQ(::chown(mine.c_str(), testing::kNobodyId, testing::kNobodyId), 0);
  const auto folder = [](const std::string& name, const std::string& mode) {
    return member(name, '5', "", mode);
  };
  // "a" may be listed but not entered, "a/b" entered but not written.
  const std::string tar = folder("a/", "0000600") + folder("a/b/", "0000500") +
                          member("a/b/f", '0', "f") + folder("a/c/", "0000000") +
                          member("a/c/g", '0', "g") + testing::tar_end();
  // The lambda runs as nobody and returns the failure message, or an empty string on success,
  // which the parent then compares.
  const std::string failure = testing::run_as_nobody([&]() -> std::string {
    ::umask(022);
    fs::create_directory(mine / "staging");
    testing::write_file(mine / "a.tar.gz", testing::gzip_member(tar));
    auto extracted = read_tar_gz_stream(mine / "a.tar.gz", mine / "staging", CancellationFlag(), kCap, 100000);
    return extracted ? "" : extracted.error().message();
  });
  EXPECT_EQ(failure, "");
  const fs::path staging = mine / "staging";
  EXPECT_EQ(testing::read_file(staging / "a/b/f"), "f");
  EXPECT_EQ(testing::read_file(staging / "a/c/g"), "g");
  // The restrictive modes are seen after extraction returned successfully, so they were set after
  // the files beneath them were written.
  for (const auto& [path, mode] : {std::pair{"a", 0600u}, {"a/b", 0500u}, {"a/c", 0000u}}) {
    struct stat st {};
    ASSERT_EQ(::stat((staging / path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

// After the two zero blocks that end the tar, more zero fill is accepted, even in a separate gzip
// member. A single zero block, non-zero bytes in a later member or a damaged member fails with the
// damaged-stream message. No staging folder is passed here.
TEST(TarExtract, EndOfTheGzipStream) {
  const std::string body = member("a", '0', "data");
  struct Case {
    const char* what;
    std::string gz;
    bool ok;
  };
  const Case cases[] = {
      {"two zero blocks and 9 KiB of fill", testing::gzip_member(body + testing::tar_end() + std::string(9216, '\0')), true},
      {"fill in a second member", testing::gzip_member(body + testing::tar_end()) + testing::gzip_member(std::string(512, '\0')), true},
      {"a single zero block", testing::gzip_member(body + std::string(512, '\0')), false},
      {"non-zero bytes after the end", testing::gzip_member(body + testing::tar_end()) + testing::gzip_member("junk"), false},
      {"a damaged second member", testing::gzip_member(body + testing::tar_end()) + "\x1f\x8b\x08garbage", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::write_file(dir / "t.tar.gz", c.gz);
    auto tested = read_tar_gz_stream(dir / "t.tar.gz", std::nullopt, CancellationFlag(), kCap, 100000);
    EXPECT_EQ(tested.has_value(), c.ok) << c.what;
    if (!c.ok && !tested) {
      EXPECT_EQ(tested.error().message(), kNativeStreamDamagedMessage) << c.what;
    }
  }
}

// A 100000-byte member against a cap of 50000 fails with the request-limit message. The same
// stream passes when the cap equals the uncompressed tar size exactly, so a stream of exactly the
// cap is allowed.
TEST(TarExtract, CapAndCancellation) {
  TempDir dir;
  // A stream larger than the cap is D, even where the member loop saw only a cut member.
  const std::string big = member("big", '0', std::string(100000, 'b')) + testing::tar_end();
  testing::write_file(dir / "b.tar.gz", testing::gzip_member(big));
  auto limited = read_tar_gz_stream(dir / "b.tar.gz", std::nullopt, CancellationFlag(), 50000, 100000);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), tar_request_limit().message());
  ASSERT_TRUE(read_tar_gz_stream(dir / "b.tar.gz", std::nullopt, CancellationFlag(), big.size(), 100000));

  // A flag cancelled before the call yields the cancelled message, even with a real destination
  // given.
  CancellationFlag flag;
  flag.cancel();
  auto cancelled = read_tar_gz_stream(dir / "b.tar.gz", dir.path(), flag, kCap, 100000);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), kNativeCancelledMessage);
}

// test_tar_stream reads tar in other codecs with no limits: a folder with data is read past and a
// link gets the basic unsupported message. Stream damage outranks any tar error, and a tar cut
// inside a sound stream reports truncation.
TEST(TarExtract, StreamedTestOfTarInOtherCodecs) {
  TempDir dir;
  const std::string good = member("d/", '5') + member("d/f", '0', "abc") + testing::tar_end();
  const std::string folder_data = member("d", '5', "x") + testing::tar_end();
  const std::string link = member("l", '2') + testing::tar_end();
  struct Case {
    const char* what;
    std::string file;
    std::string error;
  };
  std::string cut = testing::lz4_frame(good);
  // Dropping the last 3 bytes leaves an unfinished frame, so the error must be the stream's rather
  // than the tar's.
  cut.resize(cut.size() - 3);
  // good.substr(0, 700) keeps the first 512-byte header and 188 bytes of the second, so the tar
  // ends mid-header inside a complete frame.
  const Case cases[] = {
      {"lz4", testing::lz4_frame(good), ""},
      {"brotli", testing::brotli_stream(good), ""},
      {"snappy", testing::snappy_framed({good}), ""},
      // Without limits a folder's data is read past.
      {"folder with data", testing::lz4_frame(folder_data), ""},
      {"link", testing::lz4_frame(link), kUnsupportedBasic},
      // Damage in the stream outranks what the member checks saw.
      {"cut stream", cut, std::string(kNativeStreamDamagedMessage)},
      {"junk after the stream", testing::lz4_frame(good) + "junk", std::string(kNativeStreamDamagedMessage)},
      {"cut tar in a sound stream", testing::lz4_frame(good.substr(0, 700)), tar_truncated().message()},
  };
  for (const Case& c : cases) {
    // The codec is picked from the row name; every row not named brotli or snappy is LZ4.
    const NativeCodec codec = std::string_view(c.what) == "brotli"   ? NativeCodec::kBrotli
                              : std::string_view(c.what) == "snappy" ? NativeCodec::kSnappy
                                                                     : NativeCodec::kLz4;
    testing::write_file(dir / "s.tar.x", c.file);
    auto tested = test_tar_stream(dir / "s.tar.x", codec, CancellationFlag());
    if (c.error.empty()) {
      EXPECT_TRUE(tested) << c.what << ": " << tested.error();
    } else {
      ASSERT_FALSE(tested) << c.what;
      EXPECT_EQ(tested.error().message(), c.error) << c.what;
    }
  }
}

// A root member named payload.tar clashes with the archive file itself, which sits in staging.
// Creation fails with the create-failed message instead of writing over the source.
TEST(TarExtract, PayloadNameAtTheRootIsTaken) {
  TempDir dir;
  fs::create_directories(dir / "staging");
  const std::string tar = member("payload.tar", '0', "inner") + testing::tar_end();
  testing::write_file(dir / "staging/payload.tar", tar);
  auto result = extract_tar_file(dir / "staging/payload.tar", dir / "staging", CancellationFlag());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kCreateFailed);
}

}  // namespace
}  // namespace orvanta
