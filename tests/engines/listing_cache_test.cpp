// The kept listing serves only while it still describes the archive: the same arguments, the same
// files, unchanged since before the run, settled, and one file only.
#include "engines/listing_cache.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;

// An archive block with Path, Type and Physical Size, then one entry block after the dashed line;
// it carries no Volumes line, so it may be kept.
constexpr const char* kListing =
    "--\nPath = a.zip\nType = zip\nPhysical Size = 4\n\n----------\nPath = a.txt\nSize = 1\n\n";

class ListingCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Only the file's identity matters to the cache here; this script is never run.
    write_file(seven_zip_, "#!/bin/sh\n");
    write_file(archive_, "zip!");
  }

  // Keeps kListing for the archive as a run without a password would.
  std::shared_ptr<const std::string> keep(ListingCache& cache) {
    // The watch is taken before the output exists, as before a real run, so any change made after
    // it counts against the listing.
    const ListingCache::Watch watch = ListingCache::watch(seven_zip_, archive_);
    auto output = std::make_shared<const std::string>(kListing);
    cache.keep(watch, std::nullopt, output);
    return output;
  }

  TempDir dir_;
  // Initialised after dir_, which is declared above, so the folder exists when these paths are
  // formed.
  std::string seven_zip_ = (dir_ / "7zz").string();
  std::string archive_ = (dir_ / "a.zip").string();
};

TEST_F(ListingCacheTest, ServesTheSameListingUntilAnArgumentOrAFileChanges) {
  struct Case {
    const char* name;
    std::function<void(ListingCacheTest&)> change;  // between the keeping and the look-up
    std::string seven_zip, archive;
    std::optional<std::string> encoding;
    bool served;
  };
  const std::string other = (dir_ / "b.zip").string();
  const Case cases[] = {
      {"as kept", nullptr, seven_zip_, archive_, std::nullopt, true},
      {"another archive path", nullptr, seven_zip_, other, std::nullopt, false},
      {"another 7zz", nullptr, (dir_ / "7z").string(), archive_, std::nullopt, false},
      {"an encoding", nullptr, seven_zip_, archive_, "utf8", false},
      {"archive grown", [](ListingCacheTest& t) { write_file(t.archive_, "zip!!"); }, seven_zip_,
       archive_, std::nullopt, false},
      {"archive replaced by another file",
       [](ListingCacheTest& t) {
         write_file(t.dir_ / "new.zip", "zip?");
         fs::rename(t.dir_ / "new.zip", t.archive_);
       },
       seven_zip_, archive_, std::nullopt, false},
      {"archive removed", [](ListingCacheTest& t) { fs::remove(t.archive_); }, seven_zip_,
       archive_, std::nullopt, false},
      {"7zz replaced",
       [](ListingCacheTest& t) {
         write_file(t.dir_ / "new7zz", "#!/bin/sh\n");
         fs::rename(t.dir_ / "new7zz", t.seven_zip_);
       },
       seven_zip_, archive_, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp is called again by hand so that every case starts from the same two files, undoing the
    // previous case's change.
    SetUp();
    // A settle time of 0 lets a just-written archive be kept; the large value in the next test
    // refuses it as changed too recently.
    ListingCache cache(0);
    const auto kept = keep(cache);
    if (c.change) c.change(*this);
    const auto served = cache.find(c.seven_zip, c.archive, c.encoding);
    // The very pointer that was kept must come back, not an equal copy; every other case must get
    // nullptr.
    EXPECT_EQ(served, c.served ? kept : nullptr);
  }
}

TEST_F(ListingCacheTest, KeepsOnlyASettledArchiveUnchangedByTheRun) {
  {
    SCOPED_TRACE("changed while 7zz listed it");
    ListingCache cache(0);
    const ListingCache::Watch watch = ListingCache::watch(seven_zip_, archive_);
    // The archive changes between the watch and keep, as if during the run, so keep must not store
    // the listing.
    write_file(archive_, "zip!!");
    cache.keep(watch, std::nullopt, std::make_shared<const std::string>(kListing));
    EXPECT_EQ(cache.find(seven_zip_, archive_, std::nullopt), nullptr);
  }
  {
    SCOPED_TRACE("changed too recently: a change in the same clock tick would go unseen");
    ListingCache cache(3'600'000'000'000);
    keep(cache);
    EXPECT_EQ(cache.find(seven_zip_, archive_, std::nullopt), nullptr);
  }
  {
    SCOPED_TRACE("a listing that read further volumes is not kept, and drops the earlier one");
    ListingCache cache(0);
    keep(cache);
    const std::string split =
        std::string("--\nPath = a.7z.001\nType = Split\nVolumes = 3\n") + kListing;
    // Kept for the same archive path as the listing before it, so refusing it must also remove
    // that earlier listing.
    cache.keep(ListingCache::watch(seven_zip_, archive_), std::nullopt,
               std::make_shared<const std::string>(split));
    EXPECT_EQ(cache.find(seven_zip_, archive_, std::nullopt), nullptr);
  }
}

TEST(ListingCacheVolumes, OnlyTheArchiveBlockCounts) {
  EXPECT_FALSE(ListingCache::names_volumes(kListing));
  // A Volumes line in the archive block, before the first dashed line, marks a listing that read
  // further volumes, whatever the archive's type.
  EXPECT_TRUE(ListingCache::names_volumes("--\nPath = s.zip\nType = zip\nMultivolume = +\n"
                                          "Volumes = 3\n\n----------\nPath = r.bin\n"));
  EXPECT_TRUE(ListingCache::names_volumes("--\nPath = s.7z.001\nType = Split\nVolumes = 3\n"));
  // An entry block is no archive block.
  EXPECT_FALSE(ListingCache::names_volumes("--\nPath = a.zip\n\n----------\nPath = x\n"
                                           "Volumes = 3\n"));
}

}  // namespace
}  // namespace orvanta
