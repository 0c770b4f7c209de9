/*
 * Tests the readers of the key = value listing that 7zz prints. Those readers turn it into
 * per-entry records and archive-wide properties, and several quick looks decide whether the full
 * reading is needed. The first part builds real archives in a temporary folder with 7zz, a zip
 * writer, tar, zstd or dpkg-deb, lists them with 7zz, and compares sorted records and the totals
 * with each case's expectations. The second part feeds hand-written listings, placed after a fixed
 * header, to show rules that real archives rarely exercise. The last parts run the listing program
 * itself, checking its failure tags, and test detection of bare single-stream files.
 */
#include "engines/seven_zip_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "engine_common/active_child.h"
#include "router_fixtures.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// ---- The readers on what the real 7zz prints for archives built here -------------------------

struct Entry {
  // The entry's name as the record holds it, with a trailing slash of a folder already dropped
  // ("dir/" is expected as "dir").
  std::string path;
  uint64_t size;
  // Zero where 7zz leaves the value empty, as in later entries of a solid block; in an expected
  // case kArchiveLength here is replaced by the archive's file size before comparing.
  uint64_t packed_size;
  bool is_dir;
  // Defaulted equality lets EXPECT_EQ compare whole vectors of entries member by member.
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Found by googletest through argument-dependent lookup, so a failed vector comparison prints each
// entry readably instead of as raw bytes.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{\"" << e.path << "\", " << e.size << ", " << e.packed_size << ", " << e.is_dir << "}";
}

// Stands for the archive file's length in an expected packed size.
constexpr uint64_t kArchiveLength = std::numeric_limits<uint64_t>::max();

// Expected archive-wide properties of one case; each *_known flag also decides whether the
// matching value is compared at all.
struct Expected {
  // Compared with the archive_type that the properties report for the archive.
  std::optional<std::string> type;
  uint64_t files = 0;
  uint64_t dirs = 0;
  bool unpacked_known = false;
  // Checked only when unpacked_known is set; for bzip2 and zstd 7zz prints no size, so the total
  // stays unknown.
  uint64_t unpacked = 0;
  // No expected packed total is stored: the test sums the expected entries' packed sizes instead,
  // after kArchiveLength has been replaced.
  bool packed_known = false;
  Tristate encrypted = Tristate::kUnknown;
  Tristate solid = Tristate::kUnknown;
  Tristate comment = Tristate::kUnknown;
};

// One parameter of RealListing; name becomes the test's suffix, so it must hold only letters,
// digits and underscores.
struct RealCase {
  const char* name;
  // Builds the archive in the folder and returns its path.
  std::function<fs::path(const TempDir&)> build;
  // Given to list_with_7zz; only the header-encrypted case needs one to list at all.
  std::string password;
  // Compared after both sides are sorted by path, so the order written here does not matter.
  std::vector<Entry> entries;
  Expected props;
};

// Builds the same small tree for every case: folders d and d/sub, d/a.txt and " spaced .txt" of 6
// bytes each, and notes.txt of 10 bytes, the sizes the cases expect.
fs::path make_tree(const TempDir& dir) {
  fs::create_directories(dir / "d" / "sub");
  write_file(dir / "d" / "a.txt", "hello\n");
  write_file(dir / " spaced .txt", "world\n");
  write_file(dir / "notes.txt", "some data\n");
  return dir.path();
}

// Builds the tree, then runs 7zz from the folder so that inputs are relative names and are stored
// as written.
fs::path with_7zz(const TempDir& dir, const std::string& leaf, std::vector<std::string> switches,
                  std::vector<std::string> inputs) {
  make_tree(dir);
  const fs::path archive = dir / leaf;
  // EXPECT rather than ASSERT because googletest's ASSERT macros only work in functions that
  // return void; a failure is still recorded, and the listing step then fails too.
  EXPECT_TRUE(testing::make_with_7zz(dir.path(), archive, switches, inputs)) << leaf;
  return archive;
}

// A comment that would make an entry, change the type and start an entry part if it were read as
// listing data.
const std::string kHostileComment =
    "first line\nPath = ../../evil\nType = rar\n\n----------\nPath = fake\nSize = 9\n{\nlast";

// Built once on first call and returned by reference, so ValuesIn reads from a vector that lives
// until the program ends.
const std::vector<RealCase>& real_cases() {
  static const std::vector<RealCase> cases = {
      {"sevenzip_folders_and_spaced_name",
       [](const TempDir& d) {
         // Non-solid, so each file has its own packed size of 10; unpacked total 6 + 6 = 12 and
         // packed total 0 + 0 + 10 + 10 = 20 over two folders and two files.
         return with_7zz(d, "t.7z", {"-ms=off"}, {"d", " spaced .txt"});
       },
       "",
       {{"d", 0, 0, true}, {"d/sub", 0, 0, true}, {" spaced .txt", 6, 10, false},
        {"d/a.txt", 6, 10, false}},
       {"7z", 2, 2, true, 12, true, Tristate::kFalse, Tristate::kFalse, Tristate::kUnknown}},
      // Entries after the first of a solid block print an empty "Packed Size": not known.
      {"solid_sevenzip",
       [](const TempDir& d) { return with_7zz(d, "s.7z", {"-ms=on"}, {"d/a.txt", "notes.txt"}); },
       "",
       {{"d/a.txt", 6, 20, false}, {"notes.txt", 10, 0, false}},
       {"7z", 2, 0, true, 16, false, Tristate::kFalse, Tristate::kTrue, Tristate::kUnknown}},
      {"encrypted_sevenzip",
       [](const TempDir& d) { return with_7zz(d, "e.7z", {"-pSECRET"}, {"notes.txt"}); },
       "",
       {{"notes.txt", 10, 16, false}},
       {"7z", 1, 0, true, 10, true, Tristate::kTrue, Tristate::kFalse, Tristate::kUnknown}},
      {"header_encrypted_sevenzip_with_password",
       [](const TempDir& d) {
         // With -mhe=on the header list itself is encrypted, so 7zz needs the case's password just
         // to list; files are still counted and sized once it is given.
         return with_7zz(d, "eh.7z", {"-pSECRET", "-mhe=on"}, {"notes.txt"});
       },
       "SECRET",
       {{"notes.txt", 10, 16, false}},
       {"7z", 1, 0, true, 10, true, Tristate::kTrue, Tristate::kFalse, Tristate::kUnknown}},
      {"zip_with_hostile_comment_spaces_and_typeless_mode",
       [](const TempDir& d) {
         // Written directly rather than with 7zz, so the zip carries exactly these names, Unix
         // modes and the comment built to look like listing data.
         const fs::path archive = d / "c.zip";
         // Expected totals: files 3 + 1 = 4 bytes unpacked, packed sizes equal to the sizes, one
         // folder "dir/" listed as "dir", and the comment seen as present.
         testing::write_zip(archive,
                            {{"  lead and trail  ", "abc", 0100644, false},
                             {"runme", "x", 06755, false},
                             {"dir/", "", 040755, true}},
                            kHostileComment);
         return archive;
       },
       "",
       {{"  lead and trail  ", 3, 3, false}, {"runme", 1, 1, false}, {"dir", 0, 0, true}},
       {"zip", 2, 1, true, 4, true, Tristate::kFalse, Tristate::kUnknown, Tristate::kTrue}},
      {"tar",
       [](const TempDir& d) { return with_7zz(d, "t.tar", {"-ttar"}, {"d"}); },
       "",
       {{"d", 0, 0, true}, {"d/a.txt", 6, 512, false}, {"d/sub", 0, 0, true}},
       {"tar", 1, 2, true, 6, true, Tristate::kUnknown, Tristate::kUnknown, Tristate::kUnknown}},
      {"tar_gz_lists_its_one_tar",
       [](const TempDir& d) {
         // The inner tar holding notes.txt is built first; 7zz lists it as a 2048-byte entry of
         // the gzip.
         with_7zz(d, "t.tar", {"-ttar"}, {"notes.txt"});
         // gzip holds a single stream, so its entry is the tar itself, with the whole .gz file's
         // length as packed size.
         return with_7zz(d, "t.tar.gz", {"-tgzip"}, {"t.tar"});
       },
       "",
       {{"t.tar", 2048, kArchiveLength, false}},
       {"gzip", 1, 0, true, 2048, true, Tristate::kUnknown, Tristate::kUnknown,
        Tristate::kUnknown}},
      // Single streams print an entry block without "Path": the stem names it. bzip2 and zstd
      // print no packed size: the stream is the whole file.
      {"bzip2_single_stream",
       [](const TempDir& d) { return with_7zz(d, "notes.txt.bz2", {"-tbzip2"}, {"notes.txt"}); },
       "",
       {{"notes.txt", 0, kArchiveLength, false}},
       {"bzip2", 1, 0, false, 0, true, Tristate::kUnknown, Tristate::kUnknown,
        Tristate::kUnknown}},
      {"xz_single_stream",
       [](const TempDir& d) { return with_7zz(d, "notes.txt.xz", {"-txz"}, {"notes.txt"}); },
       "",
       {{"notes.txt", 10, kArchiveLength, false}},
       {"xz", 1, 0, true, 10, true, Tristate::kUnknown, Tristate::kUnknown, Tristate::kUnknown}},
      {"zstd_single_stream",
       [](const TempDir& d) {
         // Made with the zstd program rather than 7zz; -q is quiet, -f overwrites and -o names the
         // output.
         make_tree(d);
         const fs::path archive = d / "notes.txt.zst";
         // 7zz prints no size for this stream, so the expected size is 0 and the unpacked total is
         // unknown.
         EXPECT_EQ(testing::run_program("/usr/bin/zstd",
                                        {"-q", "-f", (d / "notes.txt").string(), "-o",
                                         archive.string()})
                       .exit_code,
                   0);
         return archive;
       },
       "",
       {{"notes.txt", 0, kArchiveLength, false}},
       {"zstd", 1, 0, false, 0, true, Tristate::kUnknown, Tristate::kUnknown,
        Tristate::kUnknown}},
  };
  // Returned by reference to the static vector; ValuesIn copies from it once.
  return cases;
}

// Prints only the name, so googletest's parameter dump in a failure stays short.
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class RealListing : public ::testing::TestWithParam<RealCase> {};

// One fresh temporary folder per case keeps the archives and trees of different cases apart.
TEST_P(RealListing, RecordsAndPropertiesMatchTheArchive) {
  const RealCase& c = GetParam();
  TempDir dir;
  const fs::path archive = c.build(dir);
  // The password is passed through; an empty one for the unencrypted cases.
  const testing::Captured listing = testing::list_with_7zz(archive, c.password);
  ASSERT_EQ(listing.exit_code, 0) << listing.out;

  // Held as an optional because SingleStream and the properties reader take an optional length;
  // here it is always set, since file_size throws when the file is missing.
  const std::optional<uint64_t> length = fs::file_size(archive);
  // SingleStream supplies the stem (notes.txt for notes.txt.bz2) and the file length for a block
  // that prints no Path or no packed size.
  const std::vector<ListingRecord> records =
      parse_slt_listing(listing.out, SingleStream{archive_stem_name(archive), length});
  std::vector<Entry> entries;
  // Copies only the four fields that Entry compares; modified times and flags are left out.
  for (const ListingRecord& r : records) entries.push_back({r.path, r.size, r.packed_size, r.is_dir});
  // The order of a folder's items follows the file system's listing when the archive was made.
  std::vector<Entry> expected = c.entries;
  // Each kArchiveLength becomes the real file length, known only once the archive exists.
  for (Entry& e : expected) {
    if (e.packed_size == kArchiveLength) e.packed_size = fs::file_size(archive);
  }
  // Both sides are sorted by path because the entries' order follows the order in which the file
  // system listed them when the archive was made.
  const auto by_path = [](const Entry& a, const Entry& b) { return a.path < b.path; };
  std::sort(entries.begin(), entries.end(), by_path);
  std::sort(expected.begin(), expected.end(), by_path);
  EXPECT_EQ(entries, expected) << listing.out;

  // Read from the same output as the records, with the file length so that single streams get a
  // packed size.
  const ArchiveProperties p = sevenzip_listing_to_properties(listing.out, length);
  EXPECT_EQ(p.archive_type, c.props.type);
  EXPECT_EQ(p.file_count, c.props.files);
  EXPECT_EQ(p.directory_count, c.props.dirs);
  EXPECT_EQ(p.unpacked_size_known, c.props.unpacked_known);
  // A value that is not known is not compared, since the reader may leave any number in it.
  if (c.props.unpacked_known) {
    EXPECT_EQ(p.unpacked_size, c.props.unpacked);
  }
  EXPECT_EQ(p.packed_size_known, c.props.packed_known);
  if (c.props.packed_known) {
    // Expected packed total is the sum of the expected entries' packed sizes, for example 20 + 0 =
    // 20 in the solid case and the .gz file's length for the gzip case.
    EXPECT_EQ(p.packed_size, std::accumulate(expected.begin(), expected.end(), uint64_t{0},
                                             [](uint64_t sum, const Entry& e) {
                                               return sum + e.packed_size;
                                             }));
  }
  EXPECT_EQ(p.encrypted, c.props.encrypted);
  EXPECT_EQ(p.solid, c.props.solid);
  // The listing is printed on failure because the comment state depends on every entry's Comment
  // line.
  EXPECT_EQ(p.comment_present, c.props.comment) << listing.out;
}

// The lambda names each instance after its case, so failures read as
// SevenZip/RealListing.RecordsAndPropertiesMatchTheArchive/solid_sevenzip.
INSTANTIATE_TEST_SUITE_P(SevenZip, RealListing, ::testing::ValuesIn(real_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A .deb is an ar archive whose data.tar.* 7zz opens in turn: its one entry is the data.tar that
// 7zz extracts, as long as the member it comes from, never a name made from the package's file.
TEST(SevenZipListing, DebianPackageListsTheTarItsDataHolds) {
  // A minimal package tree: a control file with the fields dpkg-deb requires, and one file under
  // usr.
  TempDir dir;
  fs::create_directories(dir / "pkg" / "DEBIAN");
  fs::create_directories(dir / "pkg" / "usr" / "share" / "doc" / "hello");
  write_file(dir / "pkg" / "DEBIAN" / "control",
             "Package: hello\nVersion: 2.10-3\nArchitecture: amd64\nMaintainer: x <x@example.org>\n"
             "Description: test\n");
  write_file(dir / "pkg" / "usr" / "share" / "doc" / "hello" / "README", "hello\n");
  // One package for each data compression that dpkg-deb supports with -Z.
  for (const char* compression : {"xz", "zstd", "gzip"}) {
    // Each compression gets its own file name so that the three packages sit side by side.
    const fs::path deb = dir / (std::string("hello_2.10-3_amd64-") + compression + ".deb");
    ASSERT_EQ(testing::run_program("/usr/bin/dpkg-deb", {"-Z" + std::string(compression), "--build",
                                                         (dir / "pkg").string(), deb.string()})
                  .exit_code,
              0);
    // Picks the member by first letter: "xz" gives data.tar.xz, "zstd" gives data.tar.zst, and
    // "gzip" falls through to data.tar.gz.
    const std::string member = std::string("data.tar.") + (compression[0] == 'x' ? "xz"
                                                           : compression[0] == 'z' ? "zst"
                                                                                   : "gz");
    // "ar p" writes the member's bytes to standard output, so the captured length is the member's
    // exact size.
    const uint64_t member_size =
        testing::run_program("/usr/bin/ar", {"p", deb.string(), member}).out.size();
    // Guards the comparisons below against a member that ar did not find.
    ASSERT_GT(member_size, 0u);
    const testing::Captured listing = testing::list_with_7zz(deb);
    ASSERT_EQ(listing.exit_code, 0);
    // The SingleStream name is the package's stem, and the test checks that it is not used: 7zz
    // names the entry itself.
    const auto records = parse_slt_listing(
        listing.out, SingleStream{archive_stem_name(deb), fs::file_size(deb)});
    ASSERT_EQ(records.size(), 1u) << compression << listing.out;
    EXPECT_EQ(records[0].path, "data.tar") << compression;
    // The packed size is the member's length, not the whole package file's length.
    EXPECT_EQ(records[0].packed_size, member_size) << compression;
    // Given the file length, but the total must still come from the member's packed size that the
    // listing prints.
    const ArchiveProperties p = sevenzip_listing_to_properties(listing.out, fs::file_size(deb));
    EXPECT_EQ(p.file_count, 1u);
    EXPECT_TRUE(p.packed_size_known) << compression;
    EXPECT_EQ(p.packed_size, member_size) << compression;
  }
}

TEST(SevenZipListing, ModifiedKeepsTheSevenFractionalDigitsAndMethodsAreCollected) {
  TempDir dir;
  // Non-solid archive of the folder d, so the first record is an entry with its own modification
  // time.
  const fs::path archive = with_7zz(dir, "m.7z", {"-ms=off"}, {"d"});
  const testing::Captured listing = testing::list_with_7zz(archive);
  // Read without a SingleStream: a block without Path would make no record here.
  const auto records = parse_slt_listing(listing.out);
  ASSERT_FALSE(records.empty());
  // The modified value stays as 7zz wrote it, down to the seven digits after the seconds.
  EXPECT_TRUE(std::regex_match(records[0].modified,
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{7})")))
      << records[0].modified;
  const ArchiveProperties p = sevenzip_listing_to_properties(listing.out);
  // Methods are gathered once each; every entry here uses the default method, so only one is
  // listed.
  ASSERT_EQ(p.methods.size(), 1u);
  EXPECT_TRUE(p.methods[0].starts_with("LZMA2")) << p.methods[0];
  // One solid block or folder of packed data for the one compressed file.
  EXPECT_EQ(p.blocks, std::optional<uint64_t>(1));
  ASSERT_TRUE(p.physical_size.has_value());
  // The physical size from the archive block equals the file's length on disk.
  EXPECT_EQ(*p.physical_size, fs::file_size(archive));
  // Only the presence of the header size is checked; its value depends on 7zz's encoder.
  ASSERT_TRUE(p.header_size.has_value());
}

// ---- The readers on hand-written listings: the rules real archives rarely show ----------------

constexpr std::string_view kHead =
    "7-Zip (z) 26.02 (x64)\n\nListing archive: x\n\n--\nPath = x\nType = 7z\n\n----------\n";

// Prepends the fixed head, so the given entries come after the dashes that end the archive block.
std::string listing(std::string_view entries) { return std::string(kHead) + std::string(entries); }

// In a record only "Folder = +" or a "D" among the attribute letters marks a folder; "Folder =
// yes" does not.
TEST(SltListing, FolderAndAttributeRules) {
  const auto records = parse_slt_listing(listing(
      "Path = a\nFolder = -\nAttributes = D\n\n"
      "Path = b\nFolder = +\nAttributes = A\n\n"
      "Path = c\nAttributes = VvPM 0DA40000 0rwsr-sr-x\n\n"
      "Path = e\nAttributes =  -rw-r--r--\n\n"
      "Path = f\nFolder = yes\n"));
  ASSERT_EQ(records.size(), 5u);
  EXPECT_TRUE(records[0].is_dir);
  EXPECT_TRUE(records[1].is_dir);
  EXPECT_FALSE(records[2].is_dir);
  EXPECT_FALSE(records[3].is_dir);
  EXPECT_FALSE(records[4].is_dir);  // only "+" marks a folder in a record

  // The properties reader reads "Folder" with parse_listing_flag, so it counts "yes" as a folder:
  // a and f are folders and c is the one file.
  const ArchiveProperties p = sevenzip_listing_to_properties(listing(
      "Path = a\nAttributes = D\n\nPath = c\nAttributes = VvPM 0DA40000 0rwsr-sr-x\nSize = 1\n\n"
      "Path = f\nFolder = yes\n"));
  EXPECT_EQ(p.directory_count, 2u);
  EXPECT_EQ(p.file_count, 1u);
}

// A Hard Link value that is empty or only blanks names no target and does not mark the entry.
TEST(SltListing, HardLinkMarksOnlyANamedTarget) {
  const auto records = parse_slt_listing(listing(
      "Path = a\nHard Link = \n\nPath = b\nHard Link = a\n\nPath = c\nHard Link =  \n"));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_FALSE(records[0].is_hard_link);
  EXPECT_TRUE(records[1].is_hard_link);
  EXPECT_FALSE(records[2].is_hard_link);
}

// A tar shows an entry's mode as "Mode"; a zip or 7z as the last word of "Attributes", which an
// archive made on Windows lacks ("D"), and which 7zz prints with a type '0' where the archive
// gives no Unix type ("DV 0---------"): not a mode to go by.
TEST(SltListing, EntryModes) {
  // One single-entry listing and the mode expected from it, or nullopt when none can be trusted.
  struct Row {
    const char* lines;
    std::optional<uint32_t> mode;
  };
  // A mode is a type letter and three triads; s or S sets setuid or setgid and t or T sets sticky,
  // for example "-rwsr-S--T" gives 0700 + 04000 + 040 + 02000 + 01000 = 07740. When a line is
  // valid, a later one wins; an invalid later line keeps the earlier value.
  const Row rows[] = {
      {"Folder = +\nMode = dr-xr-xr-x\n", 0555},
      {"Mode = -rw-r--r--\n", 0644},
      {"Mode = drwxr-sr-x\n", 02755},
      {"Mode = -rwsr-S--T\n", 07740},
      {"Mode = d---------\n", 0},
      {"Attributes = D dr-xr-xr-x\n", 0555},
      {"Attributes = RD d--x------\n", 0100},
      {"Attributes = A -rw-r--r--\n", 0644},
      {"Attributes =  -rw-r--r--\n", 0644},
      {"Attributes = D\n", std::nullopt},
      {"Attributes = RD\n", std::nullopt},
      {"Attributes = DV 0---------\n", std::nullopt},
      {"Attributes = VvPM 0DA40000 0rwsr-sr-x\n", std::nullopt},
      {"Mode = \n", std::nullopt},
      {"Mode = drwxr-xr-xx\n", std::nullopt},
      {"Mode = dr-xr-qr-x\n", std::nullopt},
      {"Mode = drwxr-tr-x\n", std::nullopt},  // no sticky bit in the group's triad
      {"Mode = garbage\nAttributes = D dr-x------\n", 0500},
      {"Attributes = D drwx------\nMode = dr-x------\n", 0500},  // the later one
      {"Mode = dr-x------\nMode = nonsense\n", 0500},
  };
  // Each row becomes the only entry "d", so the record's mode comes from that row alone.
  for (const Row& row : rows) {
    const auto records = parse_slt_listing(listing(std::string("Path = d\n") + row.lines));
    ASSERT_EQ(records.size(), 1u) << row.lines;
    EXPECT_EQ(records[0].mode, row.mode) << row.lines;
  }
}

// The quick look through a listing finds every folder whose mode lacks an owner's bit; a name that
// ends like such a mode only costs the full reading.
TEST(SltListing, QuickLookForFoldersToNarrow) {
  // A listing and whether the quick look must report that some folder may need its mode narrowed.
  struct Row {
    const char* entries;
    bool may_narrow;
  };
  // A folder lacking an owner bit (dr-xr-xr-x, d---------, d--x------) is found even with CR LF
  // line ends or no final newline; a file lacking one is not counted, and a name ending in such a
  // mode is a false alarm the test allows.
  const Row rows[] = {
      {"Path = a\nMode = drwxr-xr-x\n\nPath = a/f\nMode = -r--------\n", false},
      {"Path = a\nAttributes = D drwxrwsr-x\n\nPath = b\nAttributes = D\n", false},
      {"Path = a dr-x------ b\nAttributes = D drwx------\n", false},
      {"Path = a\nMode = drwxr-xr-x\n\nPath = a/b\nMode = dr-xr-xr-x\n", true},
      {"Path = a\r\nMode = d---------\r\n", true},
      {"Path = a\nAttributes = RD d--x------", true},
      {"Path = a dr-x------\nAttributes = D drwx------\n", true},
  };
  for (const Row& row : rows) {
    // Each row is judged on its own listing, with the same head.
    EXPECT_EQ(listing_may_narrow_folders(listing(row.entries)), row.may_narrow) << row.entries;
  }
}

// The quick look finds every entry for the folder the archive is extracted into, whatever it is.
TEST(SltListing, QuickLookForAnEntryOfTheRoot) {
  // A listing and whether the quick look must report an entry for the extraction root itself.
  struct Row {
    const char* entries;
    bool may_list;
  };
  // ".", "./", "./." and ".." count, even as a link or hard link, or with CR line ends; "a",
  // "./a", "a." and an empty Path do not.
  const Row rows[] = {
      {"Path = a\nFolder = +\n\nPath = ./a\nSymbolic Link = x\n", false},
      {"Path = a.\nSymbolic Link = /etc\n", false},
      {"Path = \nFolder = +\n", false},
      {"Path = .\nFolder = +\nMode = drwxrwxrwx\n\nPath = ./a\n", true},
      {"Path = .\nMode = lrw-r--r--\nSymbolic Link = /etc\n\nPath = b\n", true},
      {"Path = a\n\nPath = ./\r\nHard Link = a\r\n", true},
      {"Path = ./.\nSymbolic Link = x", true},
      {"Path = ..\nFolder = +\n", true},  // only costs the full reading
  };
  // A false answer means the full reading can be skipped, so a true one is allowed wherever a root
  // entry is possible.
  for (const Row& row : rows) {
    EXPECT_EQ(listing_may_list_its_root(listing(row.entries)), row.may_list) << row.entries;
  }
}

// The quick look finds every anti-item the entries show; a name or comment that reads like one
// only costs the full reading.
TEST(SltListing, QuickLookForAntiItems) {
  // A listing and whether the quick look must report that anti-items may be present.
  struct Row {
    const char* entries;
    bool may_hold;
  };
  // Only an "Anti" line at the start of a line whose value is true counts, even inside a comment
  // block; a name holding "Anti = +" does not.
  const Row rows[] = {
      {"Path = a\nAnti = -\n\nPath = b\nAnti = \n", false},
      {"Path = Anti = +\nSize = 1\n", false},
      {"Path = a\nAnti = -\n\nPath = b\nAnti = +\n", true},
      {"Path = a\nAnti =  yes \r\n", true},
      {"Path = a\nAnti = +", true},
      {"Path = a\nComment = \n{\nAnti = +\n}\n", true},
  };
  // The quick look may over-report, but it must not miss any entry that parse_slt_listing marks as
  // an anti-item.
  for (const Row& row : rows) {
    EXPECT_EQ(listing_may_hold_anti_items(listing(row.entries)), row.may_hold) << row.entries;
    bool listed = false;
    for (const ListingRecord& r : parse_slt_listing(listing(row.entries))) listed |= r.is_anti;
    // Holds in every row: when the quick look says no, no record may be an anti-item.
    EXPECT_TRUE(row.may_hold || !listed) << row.entries;
  }
}

// What 7zz lists of a tar and of zips made here: each folder's mode as the archive holds it.
TEST(SltListing, RealEntryModes) {
  TempDir dir;
  fs::create_directories(dir / "m" / "ro");
  fs::create_directories(dir / "m" / "own");
  write_file(dir / "m" / "ro" / "f", "x");
  // The folders get these modes before the tar is made, so the tar stores them; both modes still
  // let 7zz read the folders' contents.
  fs::permissions(dir / "m" / "ro", fs::perms(0555));
  fs::permissions(dir / "m" / "own", fs::perms(0500));
  const fs::path tar = dir / "m.tar";
  ASSERT_TRUE(testing::make_with_7zz(dir.path(), tar, {"-ttar"}, {"m"}));
  const fs::path zip = dir / "m.zip";
  // The zip is written with explicit modes, including m/none with mode 0, which 7zz shows as "DV
  // 0---------".
  testing::write_zip(zip,
                     {{"m/", "", 040700, true},
                      {"m/ro/", "", 040555, true},
                      {"m/ro/f", "x", 0100644, false},
                      {"m/own/", "", 040500, true},
                      {"m/none/", "", 0, true}},
                     "");
  // Write permission is given back so that the temporary folder can be removed, since deleting
  // m/ro/f needs write access to m/ro.
  fs::permissions(dir / "m" / "ro", fs::perms(0755));
  fs::permissions(dir / "m" / "own", fs::perms(0755));
  for (const fs::path& archive : {tar, zip}) {
    SCOPED_TRACE(archive.filename().string());
    const testing::Captured listed = testing::list_with_7zz(archive);
    ASSERT_EQ(listed.exit_code, 0) << listed.out;
    std::map<std::string, std::optional<uint32_t>> modes;
    // Maps each path to its mode, so a missing path reads as nullopt through operator[].
    for (const ListingRecord& r : parse_slt_listing(listed.out)) modes[r.path] = r.mode;
    EXPECT_EQ(modes["m/ro"], std::optional<uint32_t>(0555)) << listed.out;
    EXPECT_EQ(modes["m/own"], std::optional<uint32_t>(0500));
    EXPECT_EQ(modes["m/ro/f"], std::optional<uint32_t>(0644));
    if (archive == zip) {
      EXPECT_EQ(modes["m/none"], std::nullopt);  // "DV 0---------": no Unix type, no mode
    }
  }
}

// A size value and the record size and total state expected from it.
TEST(SltListing, SizeValues) {
  struct Row {
    const char* value;
    uint64_t record_size;
    bool total_known;
  };
  // A leading plus and surrounding blanks are accepted; trailing junk, a lone sign or an empty
  // value give 0 and leave the total unknown, and 2^64 overflows while 2^64 - 1 fits.
  const Row rows[] = {
      {"+12", 12, true},   {"12", 12, true},        {"12x", 0, false},
      {"-", 0, false},     {"+", 0, false},         {"", 0, false},
      {" 7 ", 7, true},    {"18446744073709551615", std::numeric_limits<uint64_t>::max(), true},
      {"18446744073709551616", 0, false},
  };
  for (const Row& row : rows) {
    const std::string text = listing(std::string("Path = f\nSize = ") + row.value + "\n");
    const auto records = parse_slt_listing(text);
    ASSERT_EQ(records.size(), 1u) << row.value;
    EXPECT_EQ(records[0].size, row.record_size) << row.value;
    // One unreadable size is enough to make the unpacked total unknown.
    EXPECT_EQ(sevenzip_listing_to_properties(text).unpacked_size_known, row.total_known)
        << row.value;
  }
  // Two sizes whose sum does not fit make the total incomplete.
  EXPECT_FALSE(sevenzip_listing_to_properties(
                   listing("Path = a\nSize = 18446744073709551615\n\nPath = b\nSize = 1\n"))
                   .unpacked_size_known);
}

TEST(SltListing, BlocksWithoutEmptyLineGiveOneRecordButCountTwice) {
  // The second Path with no blank line between starts no new block for the record reader.
  const std::string text = listing("Path = one\nSize = 1\nPath = two\nSize = 2\n");
  const auto records = parse_slt_listing(text);
  // One record whose path and size are those of the last lines read.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, "two");
  const ArchiveProperties p = sevenzip_listing_to_properties(text);
  // The properties reader counts each Path line as an entry, so it sees two files and a total of 1
  // + 2 = 3.
  EXPECT_EQ(p.file_count, 2u);
  EXPECT_EQ(p.unpacked_size, 3u);
}

// "Path = " keeps the rest of its line. 7zz on Linux ends its lines in LF, so a CR before one is
// the name's own (a macOS "Icon\r"); a listing whose lines end in CR LF loses the CR of each line,
// and keeps a name's own CR before it.
TEST(SltListing, PathIsKeptAsWrittenWithItsOwnCarriageReturn) {
  // The value after "Path = " is kept whole: " x " with its blanks, "Icon\r" with its own CR, and
  // "\t".
  const std::string entries = "Path =  x \nSize = 1\n\nPath = Icon\r\nSize = 2\n\nPath = \t\n\n";
  std::string crlf;
  // Each LF becomes CR LF, so "Icon\r\n" turns into "Icon\r\r\n"; the reader drops one CR per line
  // and keeps the name's own.
  for (const char c : listing(entries)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Both the LF and the CR LF forms must give the same three records.
  for (const std::string& text : {listing(entries), crlf}) {
    const auto records = parse_slt_listing(text);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].path, " x ");
    EXPECT_EQ(records[0].size, 1u);
    EXPECT_EQ(records[1].path, "Icon\r");
    EXPECT_EQ(records[1].size, 2u);
    EXPECT_EQ(records[2].path, "\t");
    EXPECT_EQ(sevenzip_listing_to_properties(text).file_count, 3u);
  }
}

// Every name as the real 7zz lists it is name_as_listed of the name it writes: a tar and a zip
// holding each byte from 0x01 to 0x1f and 0x7f inside a name and at its end, and a byte that is
// no UTF-8.
TEST(SltListing, NamesAsListedAreWhat7zzLists) {
  // A tree of names holding each control byte, and one byte that is not UTF-8, archived with tar
  // and with 7zz.
  TempDir dir;
  const fs::path tree = dir / "n";
  fs::create_directories(tree);
  std::multiset<std::string> expected;
  // Writes the file and records the name that name_as_listed predicts; a multiset also compares
  // how many times each name occurs.
  const auto add = [&](const std::string& name) {
    write_file(tree / name, "x");
    expected.insert(name_as_listed(name));
  };
  // Walks bytes 1 to 0x1f, then jumps to 0x7f; after 0x7f the byte becomes 0x80 and the loop
  // stops, so '/' is never used.
  for (int byte = 1; byte <= 0x7f; byte = byte == 0x1f ? 0x7f : byte + 1) {
    const std::string bytes(1, static_cast<char>(byte));
    // The byte's number in each name keeps the names distinct even where different bytes are
    // listed alike.
    add("in" + bytes + "side" + std::to_string(byte));
    add("end" + std::to_string(byte) + bytes);
  }
  // A lone Latin-1 byte that is not valid UTF-8.
  add("caf\xe9");
  const fs::path tar = dir / "n.tar";
  // tar is run with -C on the tree and ".", so its names start with "./".
  ASSERT_EQ(testing::run_program("/usr/bin/tar", {"-cf", tar.string(), "-C", tree.string(), "."})
                .exit_code,
            0);
  const fs::path zip = dir / "n.zip";
  ASSERT_TRUE(testing::make_with_7zz(tree, zip, {"-tzip"}, {"."}));
  for (const fs::path& archive : {tar, zip}) {
    SCOPED_TRACE(archive.filename().string());
    const testing::Captured listed = testing::list_with_7zz(archive);
    ASSERT_EQ(listed.exit_code, 0) << listed.out;
    std::multiset<std::string> paths;
    for (const ListingRecord& r : parse_slt_listing(listed.out)) {
      // Folders are skipped, and the "./" that tar adds is removed so that names match those from
      // the zip.
      if (!r.is_dir) paths.insert(r.path.starts_with("./") ? r.path.substr(2) : r.path);
    }
    EXPECT_EQ(paths, expected);
  }
  // A line feed inside a name becomes "_", while a CR at its end is kept.
  EXPECT_EQ(name_as_listed("a\nb\r"), "a_b\r");
}

// A 7z made as the difference to an older one (a documented backup recipe) lists the items
// deleted since as anti-items: "Anti = +", the new items and their folder "Anti = -" (an item
// that did not change is not in it).
TEST(SltListing, AntiItemsOfADifferentialArchive) {
  TempDir dir;
  fs::create_directories(dir / "docs" / "sub");
  write_file(dir / "docs" / "a.txt", "a");
  write_file(dir / "docs" / "gone.txt", "g");
  write_file(dir / "docs" / "sub" / "c.txt", "c");
  // The full backup holds docs, a.txt, gone.txt, sub and sub/c.txt.
  ASSERT_TRUE(testing::make_with_7zz(dir.path(), dir / "full.7z", {}, {"docs"}));
  // Deleting and adding after the full backup gives the differential archive items to mark as anti
  // and items to add.
  fs::remove(dir / "docs" / "gone.txt");
  fs::remove_all(dir / "docs" / "sub");
  write_file(dir / "docs" / "new.txt", "n");
  // The -u- and -up…! switches leave full.7z as it is and write the differences to diff.7z; a.txt
  // is unchanged and so does not appear.
  ASSERT_EQ(testing::run_program(testing::kSevenZip,
                                 {"u", "-bso0", (dir / "full.7z").string(), "-u-",
                                  "-up0q3r2x2y2z0w2!" + (dir / "diff.7z").string(), "docs"},
                                 dir.path())
                .exit_code,
            0);
  const testing::Captured listed = testing::list_with_7zz(dir / "diff.7z");
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  // Maps each listed path to its anti flag, so the whole content can be compared at once.
  std::map<std::string, bool> anti;
  for (const ListingRecord& r : parse_slt_listing(listed.out)) anti[r.path] = r.is_anti;
  EXPECT_EQ(anti, (std::map<std::string, bool>{{"docs", false},
                                               {"docs/gone.txt", true},
                                               {"docs/new.txt", false},
                                               {"docs/sub", true},
                                               {"docs/sub/c.txt", true}}))
      << listed.out;
}

TEST(SltListing, IllFormedUtf8IsRepaired) {
  // 0xFF cannot start a UTF-8 sequence, so it is replaced by U+FFFD, whose bytes are EF BF BD.
  const auto records = parse_slt_listing(listing("Path = a\xff" "b\n"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, "a\xEF\xBF\xBD" "b");
}

TEST(SltListing, NothingBeforeTheDashesAndNothingWithoutThem) {
  // Entry lines with no dashes line before them are never read as entries.
  EXPECT_TRUE(parse_slt_listing("Path = x\nSize = 1\n").empty());
  EXPECT_TRUE(parse_slt_listing("").empty());
  // A listing with no archive block and no entries leaves every property at its default.
  const ArchiveProperties p = sevenzip_listing_to_properties("no listing here\n");
  EXPECT_EQ(p, ArchiveProperties{});
}

TEST(SltListing, MultiLineValuesAreNeverListingData) {
  // An entry comment holding fake lines, then a real entry; a comment cut short swallows the rest.
  const std::string text = listing(
      "Path = real\nComment = \n{\nPath = ../../evil\n\nFolder = +\n}\nSize = 5\n\n"
      "Path = second\nComment = \n{\n{\n}\nSize = 1\n\n");
  // The fake Path and Folder lines inside the first comment are skipped until "}", and the real
  // Size after it is read.
  const auto records = parse_slt_listing(text);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].path, "real");
  EXPECT_FALSE(records[0].is_dir);
  EXPECT_EQ(records[0].size, 5u);
  // A "{" inside a value does not nest: the first "}" ends it and the real "Size" is read.
  EXPECT_EQ(records[1].path, "second");
  EXPECT_EQ(records[1].size, 1u);
  // A multi-line entry comment counts as a comment present.
  EXPECT_EQ(sevenzip_listing_to_properties(text).comment_present, Tristate::kTrue);

  // A comment that is never closed swallows the rest of the listing, so entry b never appears.
  const auto cut = parse_slt_listing(listing("Path = a\nComment = \n{\nPath = b\n\n"));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].path, "a");
}

TEST(SltListing, ArchiveCommentStates) {
  // Builds a listing whose archive block holds the given lines, followed by the given entries.
  const auto comment = [](std::string_view archive_block, std::string_view entries) {
    return sevenzip_listing_to_properties(std::string("--\nPath = x\nType = zip\n") +
                                          std::string(archive_block) + "\n----------\n" +
                                          std::string(entries))
        .comment_present;
  };
  // An empty archive comment with no entries means there is no comment.
  EXPECT_EQ(comment("Comment = \n", ""), Tristate::kFalse);
  // An entry without a Comment line leaves it open whether a comment exists, so the state is
  // unknown.
  EXPECT_EQ(comment("Comment = \n", "Path = a\nSize = 1\n"), Tristate::kUnknown);
  EXPECT_EQ(comment("Comment = \n", "Path = a\nComment = \n"), Tristate::kFalse);
  EXPECT_EQ(comment("Comment = \n", "Path = a\nComment = hi\n"), Tristate::kTrue);
  // Any one-line or braced archive comment counts as present, even when its lines are blank.
  EXPECT_EQ(comment("Comment = one line\n", ""), Tristate::kTrue);
  EXPECT_EQ(comment("Comment = \n{\n\n}\n", ""), Tristate::kTrue);  // multi-line, even if blank
  // No Comment line anywhere means the state stays unknown.
  EXPECT_EQ(comment("", ""), Tristate::kUnknown);
}

TEST(SltListing, EncryptionStates) {
  // Only the encryption state is read from each listing.
  const auto encrypted = [](std::string_view entries) {
    return sevenzip_listing_to_properties(listing(entries)).encrypted;
  };
  // False needs a "-" on every entry; a missing flag gives unknown, and one "+" anywhere gives
  // true, even on a folder.
  EXPECT_EQ(encrypted("Path = a\nEncrypted = -\n\nPath = b\nEncrypted = -\n"), Tristate::kFalse);
  EXPECT_EQ(encrypted("Path = a\nEncrypted = -\n\nPath = b\n"), Tristate::kUnknown);
  EXPECT_EQ(encrypted("Path = a\nEncrypted = +\n\nPath = b\n"), Tristate::kTrue);
  EXPECT_EQ(encrypted("Path = d\nFolder = +\nEncrypted = +\n"), Tristate::kTrue);
  EXPECT_EQ(encrypted(""), Tristate::kUnknown);
}

TEST(SltListing, OnlyFoldersAndPathlessBlocks) {
  // Two folders and no Size line: zero files, and the unpacked total stays unknown.
  ArchiveProperties p =
      sevenzip_listing_to_properties(listing("Path = a\nFolder = +\n\nPath = b\nFolder = +\n"));
  EXPECT_EQ(p.file_count, 0u);
  EXPECT_EQ(p.directory_count, 2u);
  EXPECT_FALSE(p.unpacked_size_known);  // no size line was seen
  // A single Size line, even 0 on a folder, makes the total known.
  p = sevenzip_listing_to_properties(listing("Path = a\nFolder = +\nSize = 0\n"));
  EXPECT_TRUE(p.unpacked_size_known);

  // Without a name for it, a block without "Path" makes no record.
  EXPECT_TRUE(parse_slt_listing(listing("Size = 3\nPacked Size = 2\n")).empty());
  // The SingleStream names the pathless block "data"; modified stays empty and it is not a folder.
  const auto named = parse_slt_listing(listing("Size = 3\nPacked Size = 2\n"), {"data", 40});
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], (ListingRecord{"data", "", 3, 2, false}));
  // Without a packed size (bzip2, zstd) the stream is the whole file.
  for (const char* block : {"Size = \nPacked Size = \n", "Size = 3\n"}) {
    EXPECT_EQ(parse_slt_listing(listing(block), {"data", 40}),
              (std::vector<ListingRecord>{{"data", "", block[7] == '3' ? 3u : 0u, 40, false}}));
    p = sevenzip_listing_to_properties(listing(block), 40);
    EXPECT_TRUE(p.packed_size_known);
    EXPECT_EQ(p.packed_size, 40u);
    // Without a file length, the packed total cannot be known.
    EXPECT_FALSE(sevenzip_listing_to_properties(listing(block)).packed_size_known);
  }
}

TEST(SltListing, RatioAndMethods) {
  // Methods are kept once each in first-seen order, with an empty one skipped; the ratio is packed
  // over unpacked, 50 / 200 = 25 percent.
  const ArchiveProperties p = sevenzip_listing_to_properties(listing(
      "Path = a\nSize = 200\nPacked Size = 50\nMethod = LZMA\n\n"
      "Path = b\nSize = 0\nPacked Size = 0\nMethod = Deflate\n\n"
      "Path = c\nSize = 0\nPacked Size = 0\nMethod = LZMA\n\n"
      "Path = d\nSize = 0\nPacked Size = 0\nMethod = \n"));
  EXPECT_EQ(p.methods, (std::vector<std::string>{"LZMA", "Deflate"}));
  EXPECT_TRUE(p.ratio_available);
  EXPECT_DOUBLE_EQ(p.ratio_percent, 25.0);
  const ArchiveProperties empty =
      sevenzip_listing_to_properties(listing("Path = a\nSize = 0\nPacked Size = 9\n"));
  EXPECT_FALSE(empty.ratio_available);
}

TEST(ListingFlag, Values) {
  // Blanks are trimmed and case is ignored; only +, yes and true or -, no and false are read, and
  // anything else is unknown.
  EXPECT_EQ(parse_listing_flag(" + "), Tristate::kTrue);
  EXPECT_EQ(parse_listing_flag("YES"), Tristate::kTrue);
  EXPECT_EQ(parse_listing_flag("True"), Tristate::kTrue);
  EXPECT_EQ(parse_listing_flag("-"), Tristate::kFalse);
  EXPECT_EQ(parse_listing_flag("No"), Tristate::kFalse);
  EXPECT_EQ(parse_listing_flag("FALSE"), Tristate::kFalse);
  EXPECT_EQ(parse_listing_flag(""), Tristate::kUnknown);
  EXPECT_EQ(parse_listing_flag("1"), Tristate::kUnknown);
}

// ---- The listing run -------------------------------------------------------------------------

platform::SharedSecret secret(std::string_view text) {
  // Wraps the text as the shared password handle that run_sevenzip_listing takes.
  return std::make_shared<const platform::SecretBuffer>(platform::SecretBuffer::copy_of(text));
}

TEST(SevenZipListingRun, ListsAndReportsFailures) {
  TempDir dir;
  // One plain archive, one with encrypted headers, and a file that is no archive at all.
  const fs::path plain = with_7zz(dir, "p.7z", {}, {"notes.txt"});
  const fs::path hidden = with_7zz(dir, "h.7z", {"-pSECRET", "-mhe=on"}, {"notes.txt"});
  write_file(dir / "broken.7z", "this is no archive");

  // No password and no name-encoding setting: the plain archive lists with one entry.
  auto listed = run_sevenzip_listing(testing::kSevenZip, plain, nullptr, std::nullopt);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(parse_slt_listing(listed->standard_output).size(), 1u);

  // With the right password, the header-encrypted archive lists and reports itself encrypted.
  listed = run_sevenzip_listing(testing::kSevenZip, hidden, secret("SECRET"), std::nullopt);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(sevenzip_listing_to_properties(listed->standard_output).encrypted, Tristate::kTrue);

  // The error tag from a failure's message, or an empty string on success or when the message has
  // no tag.
  const auto tag = [](const std::expected<SevenZipCapture, AppFailure>& r) {
    return r ? std::string() : std::string(error_tag_of_message(r.error().message()).value_or(""));
  };
  // Header encryption without a password: 7zz asks and gives up (255).
  auto failed = run_sevenzip_listing(testing::kSevenZip, hidden, nullptr, std::nullopt);
  EXPECT_EQ(tag(failed), "ERR_PW_REQUIRED");
  // A wrong password gets its own tag, distinct from a missing one.
  failed = run_sevenzip_listing(testing::kSevenZip, hidden, secret("wrong"), std::nullopt);
  EXPECT_EQ(tag(failed), "ERR_PW_WRONG");

  // Not an archive, no password: the generic failure with the exit code and 7zz's own text.
  failed = run_sevenzip_listing(testing::kSevenZip, dir / "broken.7z", nullptr, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  // The message begins with a fixed prefix that carries 7zz's exit code 2, followed by a line
  // break and then 7zz's own text.
  EXPECT_TRUE(failed.error().message().starts_with("Orvanta: 処理に失敗しました（コード 2）…\n"))
      << failed.error();
  EXPECT_EQ(tag(failed), "ERR_ARCHIVE_UNREADABLE") << failed.error();

  // A name encoding of "latin1" is rejected with an internal-error message.
  failed = run_sevenzip_listing(testing::kSevenZip, plain, nullptr, "latin1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Orvanta: ファイル名の文字コード指定が正しくありません [QV:ERR_INTERNAL]");
  // Once the runs are done, the registry holds no child-process reservation.
  EXPECT_EQ(process_reservation_registry().entry_count(), 0u);
}

// ---- Single streams ----------------------------------------------------------------------------

TEST(SingleStream, RecognitionAndStandInRecord) {
  TempDir dir;
  // A bzip2 header is "BZh" followed by a block-size digit from 1 to 9, so "BZh" alone and "BZh0"
  // are rejected.
  write_file(dir / "notes.txt.bz2", "BZh9 rest of the stream");
  write_file(dir / "short.bz2", "BZh");
  write_file(dir / "zero.bz2", "BZh0....");
  // The length is given explicitly because the string holds a NUL byte that would otherwise end
  // it.
  write_file(dir / "a.xz", std::string("\xFD" "7zXZ\0tail", 10));
  // Cut inside the six-byte xz header, so the file is not recognized.
  write_file(dir / "cut.xz", std::string("\xFD" "7zXZ", 5));
  EXPECT_EQ(detect_single_stream_format(dir / "notes.txt.bz2"), SingleStreamFormat::kBzip2);
  EXPECT_EQ(detect_single_stream_format(dir / "short.bz2"), SingleStreamFormat::kNone);
  EXPECT_EQ(detect_single_stream_format(dir / "zero.bz2"), SingleStreamFormat::kNone);
  EXPECT_EQ(detect_single_stream_format(dir / "a.xz"), SingleStreamFormat::kXz);
  EXPECT_EQ(detect_single_stream_format(dir / "cut.xz"), SingleStreamFormat::kNone);
  // A missing file or a folder is not recognized and raises no error.
  EXPECT_EQ(detect_single_stream_format(dir / "missing.xz"), SingleStreamFormat::kNone);
  EXPECT_EQ(detect_single_stream_format(dir.path()), SingleStreamFormat::kNone);

  const auto record = single_stream_listing_record(dir / "notes.txt.bz2");
  ASSERT_TRUE(record.has_value());
  // The stem names the record, its size is 0, and its packed size is the file's 23 bytes.
  EXPECT_EQ(*record, (ListingRecord{"notes.txt", "", 0, 23, false}));
  // A file that is not recognized gets no record.
  EXPECT_FALSE(single_stream_listing_record(dir / "short.bz2").has_value());
}

TEST(SingleStream, AFifoIsNeverOpenedForReading) {
  TempDir dir;
  const fs::path fifo = dir / "pipe.xz";
  // Opening a FIFO for reading blocks until a writer opens it, so detection must return without
  // reading it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(detect_single_stream_format(fifo), SingleStreamFormat::kNone);
}

}  // namespace
}  // namespace orvanta
