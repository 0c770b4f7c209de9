#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "safefs/entry_names.h"
#include "safefs/name_alias.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using platform::FileStatus;
using platform::OsError;
using testing::TempDir;
using testing::write_file;

TEST(OrdinalCase, UpperCasesEachUtf16Unit) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"Readme.txt", "README.TXT", true},
      {"straße", "STRASSE", false},  // no full case mapping: ß has no single upper-case unit
      {"café", "CAFÉ", true},
      {"ǅ", "Ǆ", true},             // title case upper-cases to the capital
      {"σ", "Σ", true},
      {"ς", "Σ", true},
      {"\U00010428", "\U00010400", false},  // outside the BMP: each surrogate is left as it is
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"\xff", "\xc3\xbf", false},  // a raw byte never equals a character
      {"i", "I", true},
      {"ı", "I", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equals_ordinal_ignore_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

class FolderNames : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  TempDir dir_;
};

TEST_F(FolderNames, FindsAnExistingNameThatDiffersOnlyInCase) {
  write_file(root() / "README.TXT", "");
  fs::create_directory(root() / "Docs");
  FolderListingCache cache;
  EXPECT_EQ(*cache.find_ignoring_case(root(), "Readme.txt"), "README.TXT");
  EXPECT_EQ(*cache.find_ignoring_case(root(), "README.TXT"), "README.TXT");
  EXPECT_EQ(*cache.find_ignoring_case(root(), "docs"), "Docs");
  EXPECT_EQ(*cache.find_ignoring_case(root(), "other"), std::nullopt);
  EXPECT_EQ(*cache.find_ignoring_case(root() / "missing", "x"), std::nullopt);
  EXPECT_EQ(*cache.find_ignoring_case(root() / "README.TXT", "x"), std::nullopt);

  // A case-sensitive folder may hold both: the exact name wins, else the first in byte order.
  write_file(root() / "readme.txt", "");
  FolderListingCache fresh;
  EXPECT_EQ(*fresh.find_ignoring_case(root(), "readme.txt"), "readme.txt");
  EXPECT_EQ(*fresh.find_ignoring_case(root(), "Readme.TXT"), "README.TXT");
}

TEST_F(FolderNames, ListsOnceAndFollowsWhatTheCommitReports) {
  write_file(root() / "a", "");
  int listings = 0;
  NameLookup lookup = NameLookup::system();
  const auto list = lookup.list;
  lookup.list = [&](const std::string& folder) {
    ++listings;
    return list(folder);
  };
  FolderListingCache cache(lookup);
  EXPECT_EQ(*cache.find_ignoring_case(root(), "A"), "a");
  EXPECT_EQ(*cache.find_ignoring_case(root(), "B"), std::nullopt);
  EXPECT_EQ(listings, 1);

  // An exact name created since the listing is still found, by a direct look-up.
  write_file(root() / "new", "");
  EXPECT_EQ(*cache.find_ignoring_case(root(), "new"), "new");
  // Entries the commit adds or removes are reported to the cache.
  cache.note_added(root(), "Made");
  EXPECT_EQ(*cache.find_ignoring_case(root(), "MADE"), "Made");
  cache.note_removed(root(), "a");
  EXPECT_EQ(*cache.find_ignoring_case(root(), "A"), std::nullopt);
  cache.invalidate(root());
  EXPECT_EQ(*cache.find_ignoring_case(root(), "A"), "a");
}

// A file system with aliases stood in for: names reachable by look-up but listed under another
// name, as a vfat folder reaches LONGNA~1.TXT.
struct FakeFs {
  std::map<std::string, std::vector<std::string>> listed;  // folder -> names as listed
  std::map<std::string, std::string> reachable;           // path -> listed name it reaches
  std::map<std::string, int> failing;  // path -> errno of its look-up or listing
  std::vector<std::string> looked_up;

  NameLookup lookup() {
    return NameLookup{
        [this](const std::string& path) -> std::expected<FileStatus, OsError> {
          looked_up.push_back(path);
          if (auto it = failing.find(path); it != failing.end()) {
            return std::unexpected(OsError::from_errno(it->second));
          }
          if (!reachable.contains(path)) return std::unexpected(OsError::from_errno(ENOENT));
          return FileStatus{};
        },
        [this](const std::string& folder)
            -> std::expected<std::vector<std::string>, OsError> {
          if (auto it = failing.find(folder); it != failing.end()) {
            return std::unexpected(OsError::from_errno(it->second));
          }
          if (auto it = listed.find(folder); it != listed.end()) return it->second;
          return std::unexpected(OsError::from_errno(ENOENT));
        },
    };
  }
};

TEST(NameAliasProbe, ReportsANameReachedThroughAnAlias) {
  FakeFs fake;
  fake.listed["/dest"] = {"longname.txt", "Docs"};
  fake.listed["/dest/docs"] = {"Readme.txt"};  // a folder lists under any spelling of its name
  fake.reachable = {{"/dest/longname.txt", "longname.txt"},
                    {"/dest/LONGNA~1.TXT", "longname.txt"},
                    {"/dest/docs", "Docs"},
                    {"/dest/DOCUME~1", "Docs"},
                    {"/dest/docs/README.TXT", "Readme.txt"}};

  NameAliasCache cache(fake.lookup());
  EXPECT_TRUE(probe_name_alias(cache, "/dest", "LONGNA~1.TXT"));
  EXPECT_FALSE(probe_name_alias(cache, "/dest", "longname.txt"));
  // Equal ignoring case is no collision, in a folder or a file.
  EXPECT_FALSE(probe_name_alias(cache, "/dest", "docs/README.TXT"));
  // An alias anywhere on the way is found.
  EXPECT_TRUE(probe_name_alias(cache, "/dest", "DOCUME~1/new.txt"));
  EXPECT_EQ(cache.verdicts.at("DOCUME~1"), true);
  EXPECT_FALSE(cache.verdicts.contains("DOCUME~1/new.txt"));
}

TEST(NameAliasProbe, ProbesEachPrefixOnceAndSkipsWildcards) {
  FakeFs fake;
  fake.listed["/dest"] = {"sub"};
  fake.listed["/dest/sub"] = {};
  fake.reachable = {{"/dest/sub", "sub"}};
  NameAliasCache cache(fake.lookup());

  // The first element does not exist: false, each prefix looked up once.
  EXPECT_FALSE(probe_name_alias(cache, "/dest", "none/a/b"));
  EXPECT_EQ(fake.looked_up,
            (std::vector<std::string>{"/dest/none", "/dest/none/a", "/dest/none/a/b"}));
  fake.looked_up.clear();
  EXPECT_FALSE(probe_name_alias(cache, "/dest", "none/a/c"));
  EXPECT_EQ(fake.looked_up, (std::vector<std::string>{"/dest/none/a/c"}));

  // Shared folders are probed once for all items under them.
  fake.looked_up.clear();
  EXPECT_FALSE(probe_name_alias(cache, "/dest", "sub/x"));
  EXPECT_FALSE(probe_name_alias(cache, "/dest", "sub/y"));
  EXPECT_EQ(fake.looked_up,
            (std::vector<std::string>{"/dest/sub", "/dest/sub/x", "/dest/sub/y"}));

  // A name with a wildcard character is not probed.
  fake.looked_up.clear();
  EXPECT_FALSE(probe_name_alias(cache, "/dest", "sub/what?.txt"));
  EXPECT_FALSE(probe_name_alias(cache, "/dest", "sub/*"));
  EXPECT_TRUE(fake.looked_up.empty());

  // Root, "." and ".." elements are skipped.
  EXPECT_FALSE(probe_name_alias(cache, "/dest", "./sub/../x"));
  EXPECT_TRUE(cache.verdicts.contains("sub/x"));
}

TEST(NameAliasProbe, AnEntryThatCannotBeExaminedIsACollision) {
  FakeFs fake;
  fake.listed["/dest"] = {"a"};
  fake.failing = {{"/dest/locked", EACCES}, {"/dest/bad", EILSEQ}, {"/dest/file/x", ENOTDIR}};
  fake.reachable = {{"/dest/unlisted", "?"}};
  NameAliasCache cache(fake.lookup());
  EXPECT_TRUE(probe_name_alias(cache, "/dest", "locked"));
  EXPECT_FALSE(probe_name_alias(cache, "/dest", "bad"));
  EXPECT_FALSE(probe_name_alias(cache, "/dest", "file/x"));
  // Reachable, but its folder cannot be listed: treated as a collision.
  fake.failing["/dest"] = EACCES;
  EXPECT_TRUE(probe_name_alias(cache, "/dest", "unlisted"));
}

TEST(NameAliasProbe, CaseOnlyDifferencesOnARealFolderAreNoCollision) {
  TempDir dir;
  write_file(dir / "README.TXT", "");
  fs::create_directory(dir / "Sub");
  write_file(dir / "Sub" / "f", "");
  NameAliasCache cache;
  EXPECT_FALSE(probe_name_alias(cache, dir.path(), "Readme.txt"));
  EXPECT_FALSE(probe_name_alias(cache, dir.path(), "README.TXT"));
  EXPECT_FALSE(probe_name_alias(cache, dir.path(), "Sub/f"));
  EXPECT_FALSE(probe_name_alias(cache, dir.path(), "SUB/F"));
}

}  // namespace
}  // namespace orvanta
