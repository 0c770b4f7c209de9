/*
 * Tests ResourceStore through its free functions: id assignment, table limits, path rules per
 * resource kind, secret storage and wiping, change detection, and the broken state. Each
 * registration returns a handle, and releasing or destroying the handle removes its entry. Ids
 * come from two counters, "res-N" and "secret-N", and released numbers are not handed out again.
 * The fixture gives each test a fresh store and a temporary folder, with helpers to create files
 * and folders and to pin modification times. After a fault inside the store's locked section,
 * every call except release reports kStoreBroken.
 */
#include "orvan/resource_store.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using platform::SecretBuffer;
using testing::TempDir;
using enum ResourceError;
using enum ResourceEntryKind;

class ResourceStoreTest : public ::testing::Test {
 protected:
  // Each test gets its own store, so the counters start at 1.
  ResourceStoreTest() : store_(ResourceStore::create()) {}

  // Writes the content under the temporary folder and returns the full path as a string.
  std::string file(const std::string& leaf, const std::string& content = "data") {
    testing::write_file(dir_ / leaf, content);
    return (dir_ / leaf).string();
  }
  std::string folder(const std::string& leaf) {
    fs::create_directories(dir_ / leaf);
    return (dir_ / leaf).string();
  }
  // Sets a path's modification time (without following a link) to a fixed second.
  static void set_mtime(const std::string& path, time_t seconds) {
    // Access time and modification time are both set to the given second with zero nanoseconds.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  TempDir dir_;
  std::shared_ptr<ResourceStore> store_;
};

// --- Ids ---

TEST_F(ResourceStoreTest, IdsCountUpAndAreNeverReused) {
  // Resources and secrets count separately: the second resource is res-2, yet the first secret is
  // secret-1.
  auto first = register_archive_resource(store_, file("a.zip"));
  auto second = register_destination_resource(store_, dir_.str() + "/out");
  auto secret = register_secret(store_, SecretBuffer::copy_of("pw"));
  ASSERT_TRUE(first && second && secret);
  EXPECT_EQ(first->id(), "res-1");
  EXPECT_EQ(second->id(), "res-2");
  EXPECT_EQ(secret->id(), "secret-1");

  // After release the id is gone, and the next resource is res-3 rather than a reused res-1.
  first->release();
  EXPECT_EQ(lookup_resource(*store_, "res-1", {kArchiveFile}).error(), kResourceMissing);
  auto third = register_archive_resource(store_, file("b.zip"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id(), "res-3");

  // Dropping a handle removes its entry too.
  { auto dropped = std::move(*third); }
  EXPECT_EQ(lookup_resource(*store_, "res-3", {kArchiveFile}).error(), kResourceMissing);
  secret->release();
  EXPECT_EQ(lookup_secret(*store_, "secret-1").error(), kSecretMissing);
}

TEST_F(ResourceStoreTest, CountersRunToTheLargestNumberAndStop) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Both counters are set to the largest uint64; one more id is issued, and the counter then
  // reports exhaustion instead of wrapping to 0.
  store_->set_next_numbers_for_testing(max, max);
  const std::string archive = file("a.zip");
  auto last = register_archive_resource(store_, archive);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id(), "res-18446744073709551615");
  EXPECT_EQ(register_archive_resource(store_, archive).error(), kResourceIdsExhausted);

  auto last_secret = register_secret(store_, SecretBuffer::copy_of("pw"));
  ASSERT_TRUE(last_secret);
  EXPECT_EQ(last_secret->id(), "secret-18446744073709551615");
  EXPECT_EQ(register_secret(store_, SecretBuffer::copy_of("pw")).error(), kSecretIdsExhausted);
}

// The same path can be registered many times; each registration takes its own slot.
TEST_F(ResourceStoreTest, TableHoldsAtMost128Resources) {
  const std::string archive = file("a.zip");
  std::vector<ResourceHandle> handles;
  for (int i = 0; i < 128; ++i) {
    auto handle = register_archive_resource(store_, archive);
    ASSERT_TRUE(handle) << i;
    handles.push_back(std::move(*handle));
  }
  EXPECT_EQ(register_archive_resource(store_, archive).error(), kTooManyResources);
  // Destroying one handle frees a slot, so the next registration succeeds.
  handles.pop_back();
  EXPECT_TRUE(register_archive_resource(store_, archive).has_value());
}

// --- Registrations ---

TEST_F(ResourceStoreTest, ArchiveMustBeAnExistingRegularFile) {
  // A folder or FIFO is refused as not a regular file; a missing path cannot be resolved.
  EXPECT_EQ(register_archive_resource(store_, folder("dir")).error(), kNotRegularFile);
  EXPECT_EQ(register_archive_resource(store_, dir_.str() + "/missing.zip").error(), kUnresolvable);
  const std::string fifo = dir_.str() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(register_archive_resource(store_, fifo).error(), kNotRegularFile);

  // A link is resolved: the store keeps the final path.
  const std::string target = file("real.zip", "12345");
  // The symlink is followed, and the lookup returns the canonical target path.
  fs::create_symlink(target, dir_ / "link.zip");
  auto handle = register_archive_resource(store_, dir_.str() + "/link.zip");
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->kind(), kArchiveFile);
  auto resolved = lookup_resource(*store_, handle->id(), {kArchiveFile});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path, fs::canonical(target).string());
  EXPECT_TRUE(resolved->present);

  // Extract registration records its archive with the archive kind.
  auto extract = register_extract_resources(store_, target);
  ASSERT_TRUE(extract);
  EXPECT_EQ(extract->kind(), kArchiveFile);
}

TEST_F(ResourceStoreTest, OutputMustBeNewUnderASafeParent) {
  folder("real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  // A dangling link, an existing folder and "/" all count as existing outputs, so the link is not
  // followed for this check.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.7z");
  const std::string existing = file("exists.7z");

  struct Case {
    std::string path;
    ResourceError error;
  };
  // Names ending in a dot, names like con.7z, names with a colon and names with bytes that are not
  // UTF-8 are refused. Parents reached through a link, parents that are files, ".." and relative
  // paths are refused as destinations.
  const Case cases[] = {
      {dir_.str() + "/missing/out.7z", kParentMissing},
      {existing, kOutputExists},
      {dir_.str() + "/dangling.7z", kOutputExists},
      {dir_.str() + "/real", kOutputExists},
      {dir_.str() + "/out.", kInvalidName},
      {dir_.str() + "/con.7z", kInvalidName},
      {dir_.str() + "/a:b.7z", kInvalidName},
      {dir_.str() + "/bad\xff.7z", kInvalidName},
      {dir_.str() + "/link/out.7z", kDestinationRefused},
      {dir_.str() + "/exists.7z/out.7z", kDestinationRefused},
      {dir_.str() + "/../out.7z", kDestinationRefused},
      {"relative.7z", kDestinationRefused},
      {"/", kOutputExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto registered = register_output_resource(store_, c.path);
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error(), c.error);
  }

  // The doubled slash and "." are normalized away, and the output is recorded as not present.
  auto output = register_output_resource(store_, dir_.str() + "//real/./new.7z");
  ASSERT_TRUE(output);
  auto resolved = lookup_resource(*store_, output->id(), {kOutputPath});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path, dir_.str() + "/real/new.7z");
  EXPECT_FALSE(resolved->present);
}

TEST_F(ResourceStoreTest, DestinationMayExistOrBeNew) {
  const std::string existing = folder("existing");
  // The trailing slash is dropped from the stored path.
  auto present = register_destination_resource(store_, existing + "/");
  ASSERT_TRUE(present);
  auto resolved = lookup_resource(*store_, present->id(), {kDestinationFolder});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path, existing);
  EXPECT_TRUE(resolved->present);

  auto fresh = register_destination_resource(store_, existing + "/new");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(lookup_resource(*store_, fresh->id(), {kDestinationFolder})->present);

  fs::create_directory_symlink(existing, dir_ / "link");
  // A linked folder, a file and a relative path are refused; AUX and a trailing space are invalid
  // names.
  EXPECT_EQ(register_destination_resource(store_, dir_.str() + "/link").error(), kDestinationRefused);
  EXPECT_EQ(register_destination_resource(store_, file("f")).error(), kDestinationRefused);
  EXPECT_EQ(register_destination_resource(store_, "out").error(), kDestinationRefused);
  EXPECT_EQ(register_destination_resource(store_, dir_.str() + "/missing/new").error(), kParentMissing);
  EXPECT_EQ(register_destination_resource(store_, existing + "/AUX").error(), kInvalidName);
  EXPECT_EQ(register_destination_resource(store_, existing + "/trailing ").error(), kInvalidName);
}

TEST_F(ResourceStoreTest, CompressInputsAreFilesOrFolders) {
  // A file and a folder are both accepted as compress inputs, with kind kInputPath.
  auto input_file = register_compress_inputs(store_, file("in.txt"));
  auto input_folder = register_compress_inputs(store_, folder("tree"));
  ASSERT_TRUE(input_file && input_folder);
  EXPECT_EQ(input_file->kind(), kInputPath);
  EXPECT_EQ(register_compress_inputs(store_, dir_.str() + "/missing").error(), kUnresolvable);

  // A FIFO or a device would make the engine wait on it for ever; a link to a file is followed.
  const std::string fifo = dir_.str() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(register_compress_inputs(store_, fifo).error(), kNotRegularFile);
  EXPECT_EQ(register_compress_inputs(store_, "/dev/null").error(), kNotRegularFile);
  const std::string link = dir_.str() + "/link";
  std::filesystem::create_symlink(file("linked.txt"), link);
  // The link to a regular file is accepted.
  EXPECT_TRUE(register_compress_inputs(store_, link));
}

// --- Lookups ---

TEST_F(ResourceStoreTest, LookupChecksTheKind) {
  auto archive = register_archive_resource(store_, file("a.zip"));
  auto output = register_output_resource(store_, dir_.str() + "/out.7z");
  ASSERT_TRUE(archive && output);
  // A kind outside the allowed set is reported as kResourceMissing, the same as an unknown id. Ids
  // match case-sensitively, so RES-1 is not found.
  EXPECT_EQ(lookup_resource(*store_, archive->id(), {kOutputPath}).error(), kResourceMissing);
  EXPECT_EQ(lookup_resource(*store_, output->id(), {kArchiveFile, kInputPath}).error(), kResourceMissing);
  EXPECT_TRUE(lookup_resource(*store_, archive->id(), {kArchiveFile, kInputPath}).has_value());
  EXPECT_EQ(lookup_resource(*store_, "res-99", {kArchiveFile}).error(), kResourceMissing);
  EXPECT_EQ(lookup_resource(*store_, "RES-1", {kArchiveFile}).error(), kResourceMissing);
}

TEST_F(ResourceStoreTest, SecretSizesAndCount) {
  // An empty secret is refused; 65537 bytes is too long, while 65536 is accepted.
  EXPECT_EQ(register_secret(store_, SecretBuffer()).error(), kSecretEmpty);
  EXPECT_EQ(register_secret(store_, SecretBuffer::copy_of(std::string(65537, 'x'))).error(), kSecretTooLong);
  std::vector<SecretHandle> handles;
  auto largest = register_secret(store_, SecretBuffer::copy_of(std::string(65536, 'x')));
  ASSERT_TRUE(largest);
  handles.push_back(std::move(*largest));
  // One large secret plus 15 more fills 16 slots, so the next one is refused.
  for (int i = 1; i < 16; ++i) {
    auto handle = register_secret(store_, SecretBuffer::copy_of("pw"));
    ASSERT_TRUE(handle) << i;
    handles.push_back(std::move(*handle));
  }
  EXPECT_EQ(register_secret(store_, SecretBuffer::copy_of("pw")).error(), kTooManySecrets);
}

TEST_F(ResourceStoreTest, SecretLookupSharesTheBytesAndChecksUtf8) {
  auto handle = register_secret(store_, SecretBuffer::copy_of("パスワード"));
  ASSERT_TRUE(handle);
  auto text = lookup_secret(*store_, handle->id());
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)->text(), "パスワード");
  // Two lookups return the same buffer pointer, so the bytes are shared, not copied.
  EXPECT_EQ(text->get(), lookup_secret(*store_, handle->id())->get());  // no copy

  auto binary = register_secret(store_, SecretBuffer::copy_of("\xff\xfe"));
  ASSERT_TRUE(binary);  // stored...
  // The secret is stored but never handed out.
  EXPECT_EQ(lookup_secret(*store_, binary->id()).error(), kSecretNotUtf8);  // ...but not handed out
  EXPECT_EQ(lookup_secret(*store_, "secret-9").error(), kSecretMissing);
}

// Records each wiped block's size and whether it was all zeros. The observer lambda captures
// nothing, so it writes here.
std::vector<std::pair<size_t, bool>> g_wiped;

TEST_F(ResourceStoreTest, ReleasedSecretIsZeroedOnceNoLookupHoldsIt) {
  g_wiped.clear();
  platform::set_secret_wipe_observer_for_testing([](std::span<const unsigned char> block) {
    g_wiped.emplace_back(block.size(), std::ranges::all_of(block, [](unsigned char b) { return b == 0; }));
  });
  auto handle = register_secret(store_, SecretBuffer::copy_of("correct horse"));
  ASSERT_TRUE(handle);
  // This lookup keeps a reference to the secret's bytes after the handle is released.
  auto in_use = lookup_secret(*store_, handle->id());
  ASSERT_TRUE(in_use);
  handle->release();
  EXPECT_TRUE(g_wiped.empty());  // the lookup still holds the bytes
  EXPECT_EQ((*in_use)->text(), "correct horse");
  // Dropping the last holder triggers exactly one wipe.
  in_use->reset();
  ASSERT_EQ(g_wiped.size(), 1u);
  // The block is at least the 13 bytes of the secret and is all zeros.
  EXPECT_GE(g_wiped[0].first, 13u);
  EXPECT_TRUE(g_wiped[0].second);

  // A refused secret is wiped at once.
  g_wiped.clear();
  // The refused secret is wiped during registration.
  EXPECT_EQ(register_secret(store_, SecretBuffer::copy_of(std::string(65537, 's'))).error(), kSecretTooLong);
  ASSERT_EQ(g_wiped.size(), 1u);
  EXPECT_TRUE(g_wiped[0].second);
  // Clearing the observer keeps later tests from writing to g_wiped.
  platform::set_secret_wipe_observer_for_testing(nullptr);
}

// --- Change tests ---

TEST_F(ResourceStoreTest, ArchivesAreComparedBySize) {
  const std::string path = file("a.zip", "12345");
  auto handle = register_archive_resource(store_, path);
  ASSERT_TRUE(handle);
  // An archive record keeps its size; the same size with a new time still counts as unchanged,
  // while a size change or removal does not.
  EXPECT_EQ(resource_unchanged(*store_, handle->id()), true);

  // Rewritten with the same size (and a new time): unchanged.
  testing::write_file(path, "abcde");
  set_mtime(path, 1000);
  EXPECT_EQ(resource_unchanged(*store_, handle->id()), true);

  testing::write_file(path, "123456");
  EXPECT_EQ(resource_unchanged(*store_, handle->id()), false);

  fs::remove(path);
  EXPECT_EQ(resource_unchanged(*store_, handle->id()), false);
  // An unknown id is an error, not a false result.
  EXPECT_EQ(resource_unchanged(*store_, "res-42").error(), kResourceMissing);
}

TEST_F(ResourceStoreTest, OtherKindsCompareSizeAndTime) {
  const std::string input = file("in.txt", "abc");
  // Size and time are pinned before registration so the recorded values are known.
  set_mtime(input, 5000);
  auto handle = register_compress_inputs(store_, input);
  ASSERT_TRUE(handle);
  EXPECT_EQ(resource_unchanged(*store_, handle->id()), true);
  set_mtime(input, 6000);
  EXPECT_EQ(resource_unchanged(*store_, handle->id()), false);
  // Restoring the old time makes it unchanged again, because the comparison is against the
  // recorded values.
  set_mtime(input, 5000);
  EXPECT_EQ(resource_unchanged(*store_, handle->id()), true);
}

TEST_F(ResourceStoreTest, AbsentDestinationIsUnchangedWhileItStaysAbsent) {
  const std::string destination = dir_.str() + "/out";
  auto handle = register_destination_resource(store_, destination);
  ASSERT_TRUE(handle);
  // A destination recorded as absent stays unchanged until it is created.
  EXPECT_EQ(resource_unchanged(*store_, handle->id()), true);
  fs::create_directory(destination);
  EXPECT_EQ(resource_unchanged(*store_, handle->id()), false);

  // A present one changes when something is added to it (its time moves) or it goes away.
  set_mtime(destination, 7000);
  auto present = register_destination_resource(store_, destination);
  ASSERT_TRUE(present);
  EXPECT_EQ(resource_unchanged(*store_, present->id()), true);
  testing::write_file(fs::path(destination) / "new", "x");
  EXPECT_EQ(resource_unchanged(*store_, present->id()), false);
  fs::remove_all(destination);
  EXPECT_EQ(resource_unchanged(*store_, present->id()), false);
}

TEST_F(ResourceStoreTest, IdentityMatchesComparesAnotherPathWithTheRecord) {
  auto archive = register_archive_resource(store_, file("a.zip", "12345"));
  ASSERT_TRUE(archive);
  // The other path matches when its size equals the recorded one and differs otherwise; a missing
  // path or unknown id gives false.
  EXPECT_TRUE(resource_identity_matches(*store_, archive->id(), file("same-size", "xxxxx")));
  EXPECT_FALSE(resource_identity_matches(*store_, archive->id(), file("other-size", "xx")));
  EXPECT_FALSE(resource_identity_matches(*store_, archive->id(), dir_.str() + "/missing"));
  EXPECT_FALSE(resource_identity_matches(*store_, "res-77", file("same-size", "xxxxx")));

  auto output = register_output_resource(store_, dir_.str() + "/out.7z");
  ASSERT_TRUE(output);
  // An output recorded as absent matches only a path that is still missing.
  EXPECT_TRUE(resource_identity_matches(*store_, output->id(), dir_.str() + "/still-missing"));
  EXPECT_FALSE(resource_identity_matches(*store_, output->id(), file("now-there")));
}

// --- The broken mutex ---

TEST_F(ResourceStoreTest, AFaultUnderTheMutexBreaksTheStore) {
  auto archive = register_archive_resource(store_, file("a.zip"));
  auto secret = register_secret(store_, SecretBuffer::copy_of("pw"));
  ASSERT_TRUE(archive && secret);

  // The exception passes through the locked section and leaves the store broken.
  EXPECT_THROW(store_->run_locked_for_testing([] { throw std::runtime_error("fault"); }), std::runtime_error);

  EXPECT_EQ(register_archive_resource(store_, file("b.zip")).error(), kStoreBroken);
  EXPECT_EQ(register_secret(store_, SecretBuffer::copy_of("pw")).error(), kStoreBroken);
  EXPECT_EQ(lookup_resource(*store_, archive->id(), {kArchiveFile}).error(), kStoreBroken);
  EXPECT_EQ(lookup_secret(*store_, secret->id()).error(), kStoreBroken);
  EXPECT_EQ(resource_unchanged(*store_, archive->id()).error(), kStoreBroken);
  // The identity check has no error channel, so it reports false here.
  EXPECT_FALSE(resource_identity_matches(*store_, archive->id(), dir_.str() + "/a.zip"));
  // Releasing still works.
  archive->release();
  secret->release();
}

TEST(SecretReferences, SkipsThePasswordEntry) {
  auto others = [](const std::map<std::string, std::string>& refs) {
    auto it = refs.begin();
    // The call moves it past any "password" key and returns false once it reaches end.
    return params_next_skipping_password(it, refs.end()) ? std::optional(it->first) : std::nullopt;
  };
  EXPECT_EQ(others({}), std::nullopt);
  EXPECT_EQ(others({{"password", "secret-1"}}), std::nullopt);
  EXPECT_EQ(others({{"password", "secret-1"}, {"token", "secret-2"}}), "token");
  // std::map sorts "api" before "password" and "password" before "token".
  EXPECT_EQ(others({{"api", "secret-2"}, {"password", "secret-1"}}), "api");
}

}  // namespace
}  // namespace orvanta
