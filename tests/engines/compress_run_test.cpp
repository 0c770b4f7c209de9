/*
 * Tests the 7zz road of compress_archive and verify_compressed_entries. The entry check runs after
 * a run with warnings: an archive that lists no entries is removed, but only while its identity
 * still matches the one recorded. Passwords must reach 7zz for both 7z and ZIP, with 7z headers
 * encrypted. kEmptyZip, a 22-byte ZIP end record, serves as an archive with nothing in it. A
 * lambda runner writes it and reports exit code 1 to drive the full road without a real 7zz run.
 */
#include "engines/compress_run.h"

#include <gtest/gtest.h>

#include "engines/compress_command.h"
#include "safefs/file_identity.h"
#include "compress_fixtures.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::folder_names;
using orvanta::testing::k7zz;
using orvanta::testing::read_file;
using orvanta::testing::run_7zz;
using orvanta::testing::run_program;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;

// An empty ZIP archive: the end-of-central-directory record alone.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

class CompressRun : public ::testing::Test {
 protected:
  CompressRun() {
    root = fs::canonical(dir.path());
    fs::create_directory(root / "in");
    fs::create_directory(root / "out");
    write_file(root / "in" / "a.txt", "alpha alpha alpha\n");
  }

  CompressRequest request(std::string format, std::string name) {
    CompressRequest r;
    r.program = k7zz;
    r.output = root / "out" / name;
    r.inputs = {root / "in" / "a.txt"};
    r.format = std::move(format);
    return r;
  }

  // value() throws if the identity cannot be read, which fails the test.
  FileIdentity identity_of(const fs::path& path) { return path_identity(path).value(); }

  TempDir dir;
  fs::path root;
};

TEST_F(CompressRun, PasswordsReach7zzForBothEncryptingFormats) {
  const auto password = platform::SecretBuffer::copy_of("s3cret pass");
  for (const char* name : {"x.7z", "x.zip"}) {
    SCOPED_TRACE(name);
    // The format comes from the extension: ".7z" gives "7z" and ".zip" gives "zip".
    CompressRequest r = request(fs::path(name).extension().string().substr(1), name);
    r.password = &password;
    const auto result = compress_archive(r, run_7zz);
    ASSERT_TRUE(result.has_value()) << result.error().failure;
    const std::string archive = (root / "out" / name).string();
    // Testing with a wrong password must end with exit code 2 for both formats.
    EXPECT_EQ(run_program({k7zz, "t", "-pwrong", archive}), 2);
    EXPECT_EQ(run_program({k7zz, "l", "-ps3cret pass", archive}), 0);
    EXPECT_EQ(run_program({k7zz, "t", "-ps3cret pass", archive}), 0);
  }
  // The 7z headers are encrypted: without the password nothing lists at all.
  EXPECT_NE(run_program({k7zz, "l", (root / "out" / "x.7z").string()}), 0);
}

TEST_F(CompressRun, EntryCheckRemovesOnlyAnEmptyArchiveAfterWarnings) {
  const fs::path empty = root / "out" / "empty.zip";
  write_file(empty, kEmptyZip);
  const FileIdentity id = identity_of(empty);
  // A clean run, an unknown identity and a single-file format are not checked.
  EXPECT_TRUE(verify_compressed_entries(k7zz, empty, "zip", nullptr, id, 0).has_value());
  EXPECT_TRUE(verify_compressed_entries(k7zz, empty, "zip", nullptr, std::nullopt, 1).has_value());
  EXPECT_TRUE(verify_compressed_entries(k7zz, empty, "gzip", nullptr, id, 1).has_value());
  // Nothing can be concluded without a working 7zz.
  EXPECT_TRUE(verify_compressed_entries("/nonexistent/7zz", empty, "zip", nullptr, id, 1).has_value());
  EXPECT_TRUE(fs::exists(empty));

  // An archive replaced by another file meanwhile is left alone, and the failure says so.
  const fs::path replaced = root / "out" / "replaced.zip";
  write_file(replaced, kEmptyZip);
  const FileIdentity old_id = identity_of(replaced);
  // The path now holds the former empty.zip, whose identity differs from old_id.
  fs::rename(empty, replaced);
  auto kept = verify_compressed_entries(k7zz, replaced, "zip", nullptr, old_id, 1);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().failure, kCompressNothingArchivedMessage);
  // The file is left in place, so the failure is partial.
  EXPECT_TRUE(kept.error().partial);
  EXPECT_TRUE(fs::exists(replaced));

  // With a matching identity the archive is removed, leaving nothing partial and nothing residual.
  auto removed = verify_compressed_entries(k7zz, replaced, "zip", nullptr, identity_of(replaced), 1);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().failure, kCompressNothingArchivedMessage);
  EXPECT_FALSE(removed.error().partial);
  EXPECT_TRUE(removed.error().residual_items.empty());
  EXPECT_TRUE(folder_names(root / "out").empty());
}

TEST_F(CompressRun, EntryCheckKeepsArchivesThatListEntries) {
  const auto password = platform::SecretBuffer::copy_of("pw");
  CompressRequest r = request("7z", "s.7z");
  r.password = &password;
  ASSERT_TRUE(compress_archive(r, run_7zz).has_value());
  const fs::path archive = root / "out" / "s.7z";
  // Encrypted headers: the listing reads the password from its input, after 7zz's prompt.
  EXPECT_TRUE(verify_compressed_entries(k7zz, archive, "7z", &password, identity_of(archive), 1)
                  .has_value());
  EXPECT_TRUE(fs::exists(archive));
}

TEST_F(CompressRun, ARunWithWarningsThatArchivedNothingLeavesNoArchive) {
  // 7zz reports warnings (exit code 1) and writes an archive without entries.
  const SevenZipCompressRunner warns = [](const fs::path&, const CompressArgs& args,
                                          const platform::SecretBuffer*,
                                          const std::vector<fs::path>&, const ProgressCallback&,
                                          const FinishStep& finish)
      -> std::expected<SevenZipCompressRunResult, EngineFailure> {
    // The argument after "--" is the path the runner writes to; compress_archive then treats that
    // file as the archive.
    const auto end = std::find(args.begin(), args.end(), "--");
    write_file(*(end + 1), kEmptyZip);
    finish(false);
    // Exit code 1 marks a run with warnings, which triggers the entry check.
    return SevenZipCompressRunResult{1};
  };
  const auto result = compress_archive(request("zip", "x.zip"), warns);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().failure, kCompressNothingArchivedMessage);
  EXPECT_FALSE(result.error().partial);
  // Neither the empty archive nor any temporary file is left in out.
  EXPECT_TRUE(folder_names(root / "out").empty());
}

}  // namespace
}  // namespace orvanta
