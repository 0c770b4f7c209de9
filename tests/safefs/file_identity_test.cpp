/*
 * Tests how items on disk are told apart: path_identity and FileIdentityReader produce a
 * FileIdentity made of a volume serial, 16 id bytes and a mechanism. File-handle ids are
 * preferred; a volume whose handles are unsupported, or whose handles follow names, falls back to
 * VolumeIndex64 built from the inode number, warns once, and is remembered in a shared
 * VolumeMechanismMap. FakeVolumes plugs FileQueries callbacks into the reader so the fallback,
 * error and race paths run without special file systems. Other tests use real temporary files, and
 * one mounts ramfs where allowed. Snapshots, identity-checked deletion and root-folder checks are
 * also covered.
 */
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "safefs/file_identity.h"
#include "safefs/file_primitives.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using platform::FileHandleId;
using platform::FileStatus;
using platform::OsError;
using platform::Symlinks;
using testing::TempDir;
using testing::write_file;

TEST(FileIdentity, DeletedAndRecreatedFileHasAnotherIdentity) {
  TempDir dir;
  const fs::path path = dir / "item";
  // ext4 hands a freed inode number to the next new file; the identity must still change.
  bool number_reused = false;
  // Several rounds raise the chance that the inode number is reused; the test passes either way
  // and only records whether reuse happened.
  for (int round = 0; round < 8; ++round) {
    write_file(path, "first");
    const auto first = path_identity(path);
    // The raw inode is read separately, only to detect reuse, and is not part of the assertions.
    const auto first_inode = platform::stat_path(path.string(), Symlinks::kNoFollow)->inode;
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->mechanism, IdentityMechanism::FileIdInfo);
    EXPECT_EQ(*path_identity(path), *first);  // stable for one item

    fs::remove(path);
    write_file(path, "second");
    const auto second = path_identity(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);
    if (platform::stat_path(path.string(), Symlinks::kNoFollow)->inode == first_inode) number_reused = true;
    fs::remove(path);
  }
  // RecordProperty writes to the test report and asserts nothing.
  RecordProperty("inode_number_reused", number_reused ? "yes" : "no");
}

TEST(FileIdentity, EqualOnlyWhenAllThreeFieldsAreEqual) {
  // Aggregate initialization zero-fills the rest of the 16-byte id, so setting byte 15 in other_id
  // gives a different identity.
  const FileIdentity base{7, {1, 2, 3}, IdentityMechanism::FileIdInfo};
  FileIdentity other_volume = base;
  other_volume.volume_serial = 8;
  FileIdentity other_mechanism = base;
  other_mechanism.mechanism = IdentityMechanism::VolumeIndex64;
  FileIdentity other_id = base;
  other_id.file_id[15] = 1;
  EXPECT_EQ(base, (FileIdentity{7, {1, 2, 3}, IdentityMechanism::FileIdInfo}));
  EXPECT_NE(base, other_volume);
  EXPECT_NE(base, other_mechanism);
  EXPECT_NE(base, other_id);

  // The 64-bit index is stored most significant byte first in the first eight bytes and the rest
  // are zero: 0x0102030405060708 becomes 1,2,…,8 followed by eight zeros.
  const FileIdentity by_index = volume_index_identity(9, 0x0102030405060708ULL);
  EXPECT_EQ(by_index.volume_serial, 9u);
  EXPECT_EQ(by_index.mechanism, IdentityMechanism::VolumeIndex64);
  EXPECT_EQ(by_index.file_id,
            (std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A file system stood in for: devices whose file-handle query fails with a given error.
struct FakeVolumes {
  std::map<uint64_t, int> handle_errno;  // device -> errno of the file-id query (0: works)
  // Maps each fake descriptor to its volume; at() throws for a descriptor that is not listed.
  std::map<int, uint64_t> device_of_fd;
  // Counts file-id queries so a test can prove that a remembered volume is not queried again.
  int file_id_calls = 0;
  // Collects each warning line passed to the sink.
  std::vector<std::string> warnings;

  FileQueries queries() {
    FileQueries q;
    // The fake inode is 1000 plus the descriptor, so fd 3 gives 1003 in the expected identities.
    q.volume_index = [this](int fd) -> std::expected<FileStatus, OsError> {
      FileStatus s;
      s.device = device_of_fd.at(fd);
      s.inode = 1000 + static_cast<uint64_t>(fd);
      return s;
    };
    q.file_id = [this](int fd) -> std::expected<FileHandleId, OsError> {
      ++file_id_calls;
      const uint64_t device = device_of_fd.at(fd);
      // operator[] inserts 0 for an unlisted device, so every volume not named in handle_errno
      // supports handles.
      if (const int e = handle_errno[device]; e != 0) {
        return std::unexpected(OsError::from_errno(e));
      }
      FileHandleId id;
      id.device = device;
      // Storing the descriptor in byte 0 gives different descriptors different handle ids.
      id.id[0] = static_cast<uint8_t>(fd);
      return id;
    };
    // Standard and basic info reuse the same fake status as the volume index query.
    q.standard_info = q.volume_index;
    q.basic_info = q.volume_index;
    return q;
  }
  WarningSink sink() {
    return [this](std::string_view line) { warnings.emplace_back(line); };
  }
};

TEST(FileIdentity, FallsBackPerVolumeAndWarnsOncePerVolume) {
  FakeVolumes fake;
  // fds 3 and 4 are on volume 1 (EOPNOTSUPP), fd 5 on volume 2 (ENOSYS), and fd 6 on volume 3,
  // which has working handles.
  fake.device_of_fd = {{3, 1}, {4, 1}, {5, 2}, {6, 3}};
  fake.handle_errno = {{1, EOPNOTSUPP}, {2, ENOSYS}, {3, 0}};
  VolumeMechanismMap volumes;
  const FileIdentityReader reader(fake.queries(), volumes, fake.sink());

  const auto a = reader.identity(3);
  ASSERT_TRUE(a.has_value());
  // The fallback identity is volume_index_identity(device, inode), here (1, 1003).
  EXPECT_EQ(*a, volume_index_identity(1, 1003));
  ASSERT_EQ(fake.warnings.size(), 1u);
  EXPECT_EQ(fake.warnings[0],
            "[orvanta] file identity 機構が VolumeIndex64 へ降格しました code=Some(50)\n");

  // The volume is remembered: no further file-id query and no further warning.
  const int calls = fake.file_id_calls;
  EXPECT_EQ(*reader.identity(4), volume_index_identity(1, 1004));
  EXPECT_EQ(fake.file_id_calls, calls);
  EXPECT_EQ(fake.warnings.size(), 1u);
  EXPECT_EQ(volumes.lookup(1), IdentityMechanism::VolumeIndex64);

  // Another volume without handles warns for itself; a volume with handles never does.
  EXPECT_EQ(reader.identity(5)->mechanism, IdentityMechanism::VolumeIndex64);
  // ENOSYS also causes a fallback, and it adds its own warning for volume 2.
  EXPECT_EQ(fake.warnings.size(), 2u);
  EXPECT_EQ(reader.identity(6)->mechanism, IdentityMechanism::FileIdInfo);
  EXPECT_EQ(volumes.lookup(3), IdentityMechanism::FileIdInfo);
  EXPECT_EQ(fake.warnings.size(), 2u);
}

// A FUSE volume's handles name the kernel's node of an item, which libfuse's high-level interface
// makes per name: the item moved by a link and an unlink would have another handle. Such a volume
// falls back to the inode number as one without handles does, asked once.
TEST(FileIdentity, AVolumeWhoseHandlesFollowNamesFallsBack) {
  FakeVolumes fake;
  fake.device_of_fd = {{3, 7}, {4, 7}, {5, 8}};
  int asked = 0;
  FileQueries queries = fake.queries();
  // The callback counts its calls; volume 7 answers true, so it falls back, and volume 8 answers
  // false.
  queries.handles_follow_names = [&](int fd) {
    ++asked;
    return fake.device_of_fd.at(fd) == 7;
  };
  VolumeMechanismMap volumes;
  const FileIdentityReader reader(queries, volumes, fake.sink());

  EXPECT_EQ(*reader.identity(3), volume_index_identity(7, 1003));
  EXPECT_EQ(*reader.identity(4), volume_index_identity(7, 1004));
  // Two descriptors on volume 7 produce a single warning, with the same code as unsupported
  // handles.
  EXPECT_EQ(fake.warnings,
            (std::vector<std::string>{
                "[orvanta] file identity 機構が VolumeIndex64 へ降格しました code=Some(50)\n"}));
  EXPECT_EQ(reader.identity(5)->mechanism, IdentityMechanism::FileIdInfo);
  EXPECT_EQ(reader.identity(5)->mechanism, IdentityMechanism::FileIdInfo);
  EXPECT_EQ(asked, 2);  // once per volume
}

TEST(FileIdentity, OtherFailuresAreErrorsNotFallBacks) {
  FakeVolumes fake;
  fake.device_of_fd = {{3, 1}, {4, 2}};
  fake.handle_errno = {{1, EACCES}, {2, 0}};
  VolumeMechanismMap volumes;
  const FileIdentityReader reader(fake.queries(), volumes, fake.sink());

  // Access denied on an unknown volume: the error, no warning, nothing recorded.
  const auto denied = reader.identity(3);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().errno_value(), EACCES);
  EXPECT_TRUE(fake.warnings.empty());
  EXPECT_EQ(volumes.lookup(1), std::nullopt);

  // A volume known to have file ids never falls back silently.
  ASSERT_TRUE(reader.identity(4).has_value());
  // Once volume 2 is recorded as FileIdInfo, an EOPNOTSUPP from it is returned as an error instead
  // of causing a downgrade.
  fake.handle_errno[2] = EOPNOTSUPP;
  const auto failed = reader.identity(4);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().errno_value(), EOPNOTSUPP);
  EXPECT_TRUE(fake.warnings.empty());
}

TEST(FileIdentity, AVolumeRecordedWithFileIdsMeanwhileMakesTheFailureAnError) {
  // Another thread records file ids for the volume while this one's query fails: the failure is
  // then a real error, not a reason to fall back.
  FakeVolumes fake;
  fake.device_of_fd = {{3, 1}};
  fake.handle_errno = {{1, EOPNOTSUPP}};
  VolumeMechanismMap volumes;
  FileQueries queries = fake.queries();
  const auto inner = queries.file_id;
  // The wrapper records FileIdInfo just before the failing query, which copies the race; the
  // reader must look at the map again after the failure, not only before it.
  queries.file_id = [&](int fd) {
    volumes.record(1, IdentityMechanism::FileIdInfo);
    return inner(fd);
  };
  const FileIdentityReader reader(queries, volumes, fake.sink());
  const auto result = reader.identity(3);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().errno_value(), EOPNOTSUPP);
  EXPECT_TRUE(fake.warnings.empty());
  EXPECT_EQ(volumes.lookup(1), IdentityMechanism::FileIdInfo);
}

TEST(FileIdentity, FallbackWarningNamesTheWindowsCode) {
  // The warning maps EOPNOTSUPP to code 50 and EINVAL to code 87.
  EXPECT_EQ(identity_fallback_warning(OsError::from_errno(EOPNOTSUPP)),
            "[orvanta] file identity 機構が VolumeIndex64 へ降格しました code=Some(50)\n");
  EXPECT_EQ(identity_fallback_warning(OsError::from_errno(EINVAL)),
            "[orvanta] file identity 機構が VolumeIndex64 へ降格しました code=Some(87)\n");
}

TEST(FileSnapshot, ReportsTheFirstQueryThatFailed) {
  TempDir dir;
  write_file(dir / "f", "12345");
  VolumeMechanismMap volumes;
  FileQueries queries = FileQueries::system();
  // The first query fails with EIO and the second succeeds but leaves EPERM in errno; the snapshot
  // must report EIO from the returned error.
  queries.standard_info = [](int) -> std::expected<FileStatus, OsError> {
    return std::unexpected(OsError::from_errno(EIO));
  };
  queries.basic_info = [](int fd) {
    errno = EPERM;  // whatever the thread's last error is afterwards, it is not the answer
    return platform::stat_fd(fd);
  };
  // An empty warning sink is passed, since no fallback happens here.
  const FileIdentityReader reader(queries, volumes, {});
  const auto snapshot = reader.snapshot(open_item(dir / "f")->fd.get());
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().errno_value(), EIO);

  queries.standard_info = platform::stat_fd;
  queries.basic_info = [](int) -> std::expected<FileStatus, OsError> {
    return std::unexpected(OsError::from_errno(EACCES));
  };
  const FileIdentityReader second(queries, volumes, {});
  // With standard info working, the failure of the basic info query is the one reported.
  EXPECT_EQ(second.snapshot(open_item(dir / "f")->fd.get()).error().errno_value(), EACCES);

  queries.standard_info = [](int fd) {
    auto status = platform::stat_fd(fd);
    // A negative size from the query is clamped to 0 in the snapshot.
    status->size = -5;
    return status;
  };
  queries.basic_info = platform::stat_fd;
  const FileIdentityReader negative(queries, volumes, {});
  EXPECT_EQ(negative.snapshot(open_item(dir / "f")->fd.get())->size, 0u);
}

TEST(FileSnapshot, FilesAndFolders) {
  TempDir dir;
  write_file(dir / "f", "12345");
  fs::create_directory(dir / "d");
  const auto file = file_snapshot(dir / "f");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size, 5u);
  EXPECT_TRUE(file->is_file);
  // A snapshot taken by path is expected to carry no last write time.
  EXPECT_EQ(file->last_write_time, std::nullopt);
  EXPECT_EQ(file->identity, *path_identity(dir / "f"));
  const auto folder = file_snapshot(dir / "d");
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(folder->is_file);
  // A missing path gives an error that is_missing_item_error recognizes.
  EXPECT_TRUE(is_missing_item_error(file_snapshot(dir / "none").error()));
}

TEST(DeleteIfIdentityMatches, DeletesOnlyTheExpectedItem) {
  TempDir dir;
  const fs::path path = dir / "f";
  // A missing path returns false rather than an error, even with a default identity.
  EXPECT_EQ(delete_if_identity_matches(path, FileIdentity{}), false);

  write_file(path, "ours");
  const FileIdentity ours = *path_identity(path);
  fs::remove(path);
  write_file(path, "theirs");  // likely the same inode number
  const auto replaced = delete_if_identity_matches(path, ours);
  ASSERT_FALSE(replaced.has_value());
  // A replaced item is NotOwned, nothing is left behind, and the new file's contents stay
  // untouched.
  EXPECT_EQ(replaced.error().kind, OwnedPathKind::NotOwned);
  EXPECT_EQ(replaced.error().residual, std::nullopt);
  EXPECT_EQ(testing::read_file(path), "theirs");

  EXPECT_EQ(delete_if_identity_matches(path, *path_identity(path)), true);
  EXPECT_FALSE(fs::exists(path));

  // Folders go only when empty.
  fs::create_directory(dir / "d");
  write_file(dir / "d" / "x", "");
  // A non-empty folder is an Io error carrying ENOTEMPTY, and nothing is removed.
  const auto busy = delete_if_identity_matches(dir / "d", *path_identity(dir / "d"));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, OwnedPathKind::Io);
  EXPECT_EQ(busy.error().error->errno_value(), ENOTEMPTY);
  fs::remove(dir / "d" / "x");
  EXPECT_EQ(delete_if_identity_matches(dir / "d", *path_identity(dir / "d")), true);

  // A link is deleted as a link.
  write_file(dir / "target", "kept");
  fs::create_symlink(dir / "target", dir / "link");
  // The link's identity is that of the link itself, so the link is deleted while its target keeps
  // its contents.
  EXPECT_EQ(delete_if_identity_matches(dir / "link", *path_identity(dir / "link")), true);
  EXPECT_EQ(testing::read_file(dir / "target"), "kept");
}

TEST(RootDirectoryIdentity, OnlyPlainFolders) {
  TempDir dir;
  fs::create_directory(dir / "d");
  write_file(dir / "f", "");
  fs::create_directory_symlink(dir / "d", dir / "dlink");

  // A plain folder's root identity equals its path identity; a link to a folder is refused as a
  // reparse point, and a file is refused without a system code.
  EXPECT_EQ(*root_directory_identity(dir / "d"), *path_identity(dir / "d"));
  EXPECT_EQ(root_directory_identity(dir / "dlink").error().message(),
            "reparse point is not an activation binding root");
  EXPECT_EQ(root_directory_identity(dir / "f").error().message(),
            "activation binding root must be a directory");
  EXPECT_EQ(root_directory_identity(dir / "f").error().system_code(), std::nullopt);
  EXPECT_TRUE(is_missing_item_error(root_directory_identity(dir / "none").error()));
}

// A volume without file handles: ramfs, when this process may mount one.
TEST(FileIdentity, RealVolumeWithoutFileHandlesFallsBack) {
  TempDir dir;
  const fs::path mount_point = dir / "ramfs";
  fs::create_directory(mount_point);
  // Mounting needs privilege, so the test is skipped when the mount fails.
  if (::mount("none", mount_point.c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount ramfs here";
  }
  struct Unmount {
    fs::path path;
    // A lazy detach unmounts even while busy; unmount is destroyed before dir, so the mount is
    // gone before the temporary folder is removed.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};

  write_file(mount_point / "a", "a");
  write_file(mount_point / "b", "b");
  auto handle = platform::query_file_handle_id(open_item(mount_point / "a")->fd.get());
  ASSERT_FALSE(handle.has_value());
  // On ramfs the handle query fails with system code 50, the same code as the fallback warning.
  ASSERT_EQ(handle.error().system_code(), 50u);

  ::testing::internal::CaptureStderr();
  const auto a = path_identity(mount_point / "a");
  const auto b = path_identity(mount_point / "b");
  const auto a_again = path_identity(mount_point / "a");
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->mechanism, IdentityMechanism::VolumeIndex64);
  EXPECT_EQ(*a, *a_again);
  EXPECT_NE(*a, *b);
  // Three lookups on the ramfs volume print one warning.
  EXPECT_EQ(warned, "[orvanta] file identity 機構が VolumeIndex64 へ降格しました code=Some(50)\n");
  // The volume outside keeps its own mechanism.
  write_file(dir / "outside", "");
  // The fallback applies per volume, so the temporary folder's own volume keeps FileIdInfo.
  EXPECT_EQ(path_identity(dir / "outside")->mechanism, IdentityMechanism::FileIdInfo);
}

}  // namespace
}  // namespace orvanta
