#include "engines/lsar_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine_common/active_child.h"
#include "json/reader.h"
#include "router_fixtures.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// Real runs use this installed lister; those tests assume it, and /usr/bin/arc, are present.
const fs::path kLsar = "/usr/bin/lsar";

// An ARC archive (a format 7zz does not read) made by the Debian arc tool from files in `dir`.
fs::path make_arc(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& leaf = "old.arc") {
  // The member names are relative because arc runs with `dir` as its working folder, so they
  // follow the `a` command and the archive's leaf name.
  std::vector<std::string> args{"a", leaf};
  for (const auto& [name, content] : files) {
    write_file(dir / name, content);
    args.push_back(name);
  }
  // EXPECT rather than ASSERT because the helper must still return a path; a failed arc then shows
  // up as a failed listing in the caller.
  EXPECT_EQ(testing::run_program("/usr/bin/arc", args, dir.path()).exit_code, 0);
  return dir / leaf;
}

// A stand-in for lsar: a shell script that uses only built-ins and exec (the job refuses new
// processes).
fs::path fake_engine(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path script = dir / name;
  write_file(script, "#!/bin/sh\n" + body + "\n");
  // Owner-only rwx is enough for the kernel to exec the script through its shebang line.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The error of a result, or `fallback` when it succeeded.
template <typename T, typename E>
E error_of(const std::expected<T, E>& result, E fallback = E{}) {
  // Callers pass a fallback that differs from the error they expect (such as kBusy), so a parse
  // that wrongly succeeds can never match.
  return result ? fallback : result.error();
}

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  // A failed parse has already marked the test failed; the empty Value lets the caller go on and
  // report more.
  return value ? *value : json::Value{};
}

// ---- The document, from captured real output and from hand-written cases ------------------------

TEST(LsarDocument, RealListingOfAnArcArchive) {
  TempDir dir;
  const fs::path archive =
      make_arc(dir, {{" spaced .txt", "world\n"}, {"notes.txt", std::string(3000, 'a')}});
  const testing::Captured out = testing::run_program(kLsar.string(), {"-ja", archive.string()});
  ASSERT_EQ(out.exit_code, 0);
  const auto document = parse_lsar_document(out.out);
  ASSERT_TRUE(document.has_value()) << out.out;

  const auto listing = lsar_document_listing(*document);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->archive_type, std::optional<std::string>("arc"));
  ASSERT_EQ(listing->entries.size(), 2u);
  // ARC keeps upper-case DOS names; lsar reports them as stored.
  EXPECT_EQ(listing->entries[0].size, 6u);
  EXPECT_EQ(listing->entries[1].size, 3000u);
  EXPECT_LT(listing->entries[1].packed_size, 3000u);  // compressed
  EXPECT_FALSE(listing->entries[0].modified.empty());

  // The 1234 is passed in as the physical size and comes back unchanged; no file size is read
  // here.
  const auto properties = lsar_document_properties(*document, 1234);
  ASSERT_TRUE(properties.has_value());
  EXPECT_EQ(properties->file_count, 2u);
  EXPECT_EQ(properties->directory_count, 0u);
  // 6 + 3000 = 3006.
  EXPECT_EQ(properties->unpacked_size, 3006u);
  EXPECT_TRUE(properties->unpacked_size_known);
  EXPECT_TRUE(properties->packed_size_known);
  EXPECT_TRUE(properties->ratio_available);
  EXPECT_EQ(properties->physical_size, std::optional<uint64_t>(1234));
  EXPECT_EQ(properties->encrypted, Tristate::kUnknown);
  EXPECT_EQ(properties->solid, Tristate::kUnknown);
  EXPECT_FALSE(properties->methods.empty());
}

TEST(LsarDocument, OutputThatIsNoDocumentIsUnreadable) {
  // Each of these is refused as unreadable: empty text, text after the value, a leading byte-order
  // mark, the non-ASCII name, and a repeated key.
  for (const std::string_view output :
       {std::string_view(""), std::string_view("{\"lsarContents\":[]} trailing"),
        std::string_view("\xEF\xBB\xBF{\"lsarContents\":[]}"),
        std::string_view("{\"lsarContents\":[{\"XADFileName\":\"caf\xC3\xA9\"}]}"),
        std::string_view("{\"a\":1,\"a\":2}")}) {
    EXPECT_EQ(error_of(parse_lsar_document(output), UnarFailure::kBusy), UnarFailure::kUnreadable)
        << output;
  }
  // Whitespace around the value, CR/LF included, is accepted.
  EXPECT_TRUE(parse_lsar_document(" \n{\"lsarContents\":[]}\r\n ").has_value());
}

TEST(LsarDocument, EntryFields) {
  struct Row {
    const char* entry;
    std::optional<ListingRecord> expected;  // none: unreadable
  };
  // A leading '+' is accepted in a size string. "-1", 1.5, -3, "1 2" and 2^64 all give 0, while
  // 2^64−1 is kept. A present but null XAD key does not fall back to the plain key, though a
  // missing one does. A name that is missing or not a string, or an entry that is not an object,
  // is unreadable. A directory is shown by "TRUE", 1, "Directory" or a trailing slash. An explicit
  // false or "type":"file" overrides the others. A numeric XADLastModificationDate blocks
  // "modified".
  const Row rows[] = {
      {R"({"XADFileName":"a","XADFileSize":"+42","XADCompressedSize":7,"modified":"t"})",
       ListingRecord{"a", "t", 42, 7, false}},
      {R"({"XADFileName":"a","XADFileSize":"-1"})", ListingRecord{"a", "", 0, 0, false}},
      {R"({"XADFileName":"a","XADFileSize":1.5})", ListingRecord{"a", "", 0, 0, false}},
      {R"({"XADFileName":"a","XADFileSize":-3})", ListingRecord{"a", "", 0, 0, false}},
      {R"({"XADFileName":"a","XADFileSize":null,"size":7})", ListingRecord{"a", "", 0, 0, false}},
      {R"({"XADFileName":"a","size":7,"compressedSize":"3"})", ListingRecord{"a", "", 7, 3, false}},
      {R"({"XADFileName":"a","XADFileSize":"1 2"})", ListingRecord{"a", "", 0, 0, false}},
      {R"({"XADFileName":"a","XADFileSize":"18446744073709551616"})",
       ListingRecord{"a", "", 0, 0, false}},
      {R"({"XADFileName":"a","XADFileSize":18446744073709551615})",
       ListingRecord{"a", "", 18446744073709551615ull, 0, false}},
      {R"({"XADFileName":5,"name":"b"})", std::nullopt},
      {R"({"name":"b"})", ListingRecord{"b", "", 0, 0, false}},
      {R"({"XADFileSize":1})", std::nullopt},
      {R"(["XADFileName"])", std::nullopt},
      {R"({"XADFileName":"d","isDirectory":"TRUE"})", ListingRecord{"d", "", 0, 0, true}},
      {R"({"XADFileName":"d","XADIsDirectory":1})", ListingRecord{"d", "", 0, 0, true}},
      {R"({"XADFileName":"d/","XADIsDirectory":false})", ListingRecord{"d/", "", 0, 0, false}},
      {R"({"XADFileName":"d","type":"Directory"})", ListingRecord{"d", "", 0, 0, true}},
      {R"({"XADFileName":"docs/"})", ListingRecord{"docs/", "", 0, 0, true}},
      {R"({"XADFileName":"d","XADIsDirectory":"yes","type":"file"})",
       ListingRecord{"d", "", 0, 0, false}},
      {R"({"XADFileName":" x ","XADLastModificationDate":3,"modified":"m"})",
       ListingRecord{" x ", "", 0, 0, false}},
      {R"({"XADFileName":"x","XADLastModificationDateString":"s","modified":"m"})",
       ListingRecord{"x", "s", 0, 0, false}},
  };
  for (const Row& row : rows) {
    const auto record = lsar_entry(parse(row.entry));
    if (row.expected) {
      ASSERT_TRUE(record.has_value()) << row.entry;
      EXPECT_EQ(*record, *row.expected) << row.entry;
    } else {
      EXPECT_FALSE(record.has_value()) << row.entry;
    }
  }
}

TEST(LsarDocument, FormatNames) {
  struct Row {
    const char* document;
    std::optional<std::string> expected;
  };
  // A leading XAD, a trailing Parser or Archive, and Unicode spaces are stripped and the rest
  // lower-cased. "XADParser" leaves "". A non-string lsarFormatName falls back to the properties.
  // "formatName" wins over "fileType". A wrongly typed key, or properties that are not an object,
  // give no name.
  const Row rows[] = {
      {R"({"lsarFormatName":"XADRARParser"})", "rar"},
      {R"({"lsarFormatName":" ZIP Archive "})", "zip"},
      {R"({"lsarFormatName":"XADParser"})", ""},
      {R"({"lsarFormatName":"\u00a0Zoo\u3000"})", "zoo"},
      {R"({"lsarFormatName":7,"lsarProperties":{"XADFileType":"LhA"}})", "lha"},
      {R"({"lsarProperties":{"fileType":"a","formatName":"b"}})", "b"},
      {R"({"lsarProperties":{"XADFormatName":3,"formatName":"b"}})", std::nullopt},
      {R"({"lsarProperties":[]})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(lsar_format_name(parse(row.document)), row.expected) << row.document;
  }
}

TEST(LsarDocument, PropertiesRules) {
  // With no entries, both totals are known zeros, but no ratio is given.
  auto p = lsar_document_properties(parse(R"({"lsarContents":[]})"), std::nullopt);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->file_count, 0u);
  EXPECT_EQ(p->directory_count, 0u);
  EXPECT_TRUE(p->unpacked_size_known);
  EXPECT_TRUE(p->packed_size_known);
  EXPECT_FALSE(p->ratio_available);
  EXPECT_EQ(p->encrypted, Tristate::kUnknown);

  // Files are a, b and c (3); d/ is the one directory. Unpacked is 4+0+2 = 6, unknown because b's
  // "-1" is no size. Packed is 2+1 = 3, unknown because c has none. Methods are deduplicated in
  // first-seen order, and c's null XADCompressionName keeps "Store" out. b's "true" makes the
  // archive encrypted.
  p = lsar_document_properties(parse(R"({"lsarContents":[
        {"XADFileName":"a","XADFileSize":4,"XADCompressedSize":2,"XADCompressionName":"LZMA",
         "XADIsEncrypted":0},
        {"XADFileName":"d/","XADCompressionName":"LZMA"},
        {"XADFileName":"b","XADFileSize":"-1","XADCompressedSize":1,"XADCompressionName":"Deflate",
         "isEncrypted":"true"},
        {"XADFileName":"c","XADCompressionName":null,"compressionName":"Store","size":2}]})"),
                               std::nullopt);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->file_count, 3u);
  EXPECT_EQ(p->directory_count, 1u);
  EXPECT_FALSE(p->unpacked_size_known);  // b's size is no number
  EXPECT_EQ(p->unpacked_size, 6u);
  EXPECT_FALSE(p->packed_size_known);    // c has none
  EXPECT_EQ(p->packed_size, 3u);
  EXPECT_EQ(p->methods, (std::vector<std::string>{"LZMA", "Deflate"}));
  EXPECT_EQ(p->encrypted, Tristate::kTrue);

  // Contents that are not an array, an entry that is not an object, and a missing lsarContents are
  // all refused.
  EXPECT_FALSE(lsar_document_properties(parse(R"({"lsarContents":{}})"), 1).has_value());
  EXPECT_FALSE(lsar_document_properties(parse(R"({"lsarContents":[1]})"), 1).has_value());
  EXPECT_FALSE(lsar_records(parse(R"({"other":[]})")).has_value());
}

TEST(LsarDocument, LeafCount) {
  const auto rec = [](std::string path, bool dir) { return ListingRecord{path, "", 0, 0, dir}; };
  // a/ holds a/b.txt, so it is no leaf; a/b.txt and the empty c/ are leaves, giving 2.
  EXPECT_EQ(count_listing_leaf_entries({rec("a/", true), rec("a/b.txt", false), rec("c/", true)}),
            2u);
  // a and a/b both hold something deeper, so only a/b/c counts.
  EXPECT_EQ(count_listing_leaf_entries({rec("a", true), rec("a/b", true), rec("a/b/c", false)}), 1u);
  // x// counts as a childless directory despite its doubled slash, so x// and y give 2.
  EXPECT_EQ(count_listing_leaf_entries({rec("x//", true), rec("y", false)}), 2u);
  EXPECT_EQ(count_listing_leaf_entries({}), 0u);
}

// ---- Time limit and arguments -----------------------------------------------------------------

TEST(LsarRun, TimeLimitGrowsWithTheArchive) {
  // The limit stays at 180 s below 5,242,880 bytes (5 MiB) and has grown by a second at exactly
  // that size. It is capped at 1800 s for 8.5 GB, and an unknown size gets the base.
  EXPECT_EQ(unar_time_limit_for_size(5242879), 180s);
  EXPECT_EQ(unar_time_limit_for_size(5242880), 181s);
  EXPECT_EQ(unar_time_limit_for_size(8'500'000'000ull), 1800s);
  EXPECT_EQ(unar_time_limit_for_size(std::nullopt), 180s);
  TempDir dir;
  // A file that cannot be found counts as an unknown size.
  EXPECT_EQ(unar_time_limit(dir / "missing.arc"), 180s);
  {
    // The scope closes the stream, so the empty file exists before it is resized.
    std::ofstream sparse(dir / "big.arc");
  }
  fs::resize_file(dir / "big.arc", 8'500'000'000ull);  // sparse: takes no space
  EXPECT_EQ(unar_time_limit(dir / "big.arc"), 1800s);
}

TEST(LsarRun, PasswordArgumentsOnlyWhenGiven) {
  // With no secret there is no -p at all; an empty secret still passes -p with an empty value.
  EXPECT_TRUE(unar_password_arguments(nullptr).empty());
  const auto empty = std::make_shared<const platform::SecretBuffer>();
  EXPECT_EQ(unar_password_arguments(empty), (std::vector<std::string>{"-p", ""}));
  const auto secret =
      std::make_shared<const platform::SecretBuffer>(platform::SecretBuffer::copy_of("a b\"c"));
  std::vector<std::string> args = unar_password_arguments(secret);
  // Spaces and quotes pass through verbatim as a single argument, since no shell is involved.
  EXPECT_EQ(args, (std::vector<std::string>{"-p", "a b\"c"}));
  wipe_arguments(args);
  // Wiping overwrites the password in place with NULs and keeps its length (5).
  EXPECT_EQ(args[1], std::string(5, '\0'));
}

// ---- Runs -----------------------------------------------------------------------------------

TEST(LsarRun, ListsAndInspectsARealArchive) {
  TempDir dir;
  const fs::path archive = make_arc(dir, {{"a.txt", "hello\n"}, {"b.txt", "world!\n"}});
  const auto listing = unar_list(kLsar, archive, nullptr);
  ASSERT_TRUE(listing.has_value()) << listing.error();
  ASSERT_EQ(listing->entries.size(), 2u);
  EXPECT_EQ(listing->archive_type, std::optional<std::string>("arc"));
  const auto properties = unar_inspect(kLsar, archive, nullptr);
  ASSERT_TRUE(properties.has_value()) << properties.error();
  EXPECT_EQ(properties->file_count, 2u);
  EXPECT_EQ(properties->physical_size, std::optional<uint64_t>(fs::file_size(archive)));
  // An empty registry shows that both runs released their reservations.
  EXPECT_EQ(process_reservation_registry().entry_count(), 0u);
}

TEST(LsarRun, ChildOutcomes) {
  TempDir dir;
  write_file(dir / "x.arc", "whatever");
  struct Row {
    const char* body;
    std::optional<AppFailure> expected;  // the failure; none for success
  };
  // A clean exit with no output, trailing text, and a nonzero exit despite a valid document are
  // all unreadable. The last row writes 3000 lines of 101 bytes (about 300 KB) to standard error,
  // far past a 64 KiB Linux pipe buffer, so the child would block if the runner stopped reading
  // it.
  const Row rows[] = {
      {"printf '{\"lsarContents\":[{\"XADFileName\":\"a\"}]}'", std::nullopt},
      {"exit 0", unar_failure_message(UnarFailure::kUnreadable)},
      {"printf '{\"lsarContents\":[]}x'", unar_failure_message(UnarFailure::kUnreadable)},
      {"printf '{\"lsarContents\":[]}'; exit 1", unar_failure_message(UnarFailure::kUnreadable)},
      // Standard error is drained however much the child writes, and never shown.
      {"i=0; while [ $i -lt 3000 ]; do printf '%0100d\\n' 0 >&2; i=$((i+1)); done; "
       "printf '{\"lsarContents\":[]}'",
       std::nullopt},
  };
  int n = 0;
  for (const Row& row : rows) {
    const fs::path lsar = fake_engine(dir, "lsar" + std::to_string(n++), row.body);
    const auto document = run_lsar(lsar, dir / "x.arc", nullptr);
    if (!row.expected) {
      EXPECT_TRUE(document.has_value()) << row.body << ": " << error_of(document);
    } else {
      EXPECT_EQ(error_of(document), *row.expected) << row.body;
    }
  }
  // A missing path fails to launch, and so does a bare name even though lsar is installed in
  // /usr/bin.
  EXPECT_EQ(error_of(run_lsar(dir / "no-such-lsar", dir / "x.arc", nullptr)),
            unar_failure_message(UnarFailure::kLaunchFailed));
  EXPECT_EQ(error_of(run_lsar("lsar", dir / "x.arc", nullptr)),
            unar_failure_message(UnarFailure::kLaunchFailed));
  EXPECT_EQ(process_reservation_registry().entry_count(), 0u);
}

TEST(LsarRun, TheArgumentsReachTheChild) {
  TempDir dir;
  write_file(dir / "x y.arc", "data");
  // The stand-in writes its arguments, one per line, into a file beside it.
  // The stand-in writes its arguments, one per line, into "args" in its working folder.
  const fs::path lsar = fake_engine(
      dir, "lsar", "printf '%s\\n' \"$@\" > args; printf '{\"lsarContents\":[]}'");
  const auto secret =
      std::make_shared<const platform::SecretBuffer>(platform::SecretBuffer::copy_of("pw"));
  // The expected order is -ja, then -p and the password, then the archive path kept as one
  // argument despite its space.
  ASSERT_TRUE(run_lsar(lsar, dir / "x y.arc", secret).has_value());
  // The working folder is lsar's own folder.
  EXPECT_EQ(testing::read_file(dir / "args"), "-ja\n-p\npw\n" + (dir / "x y.arc").string() + "\n");
}

TEST(LsarRun, DeadlineKillsTheListerAndReportsTimedOut) {
  TempDir dir;
  write_file(dir / "x.arc", "data");
  // exec makes sleep the child itself, so killing the child leaves no grandchild behind.
  const fs::path lsar = fake_engine(dir, "lsar", "exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  const auto document = run_lsar(lsar, dir / "x.arc", nullptr, UnarRunOptions{300ms});
  EXPECT_EQ(error_of(document), unar_failure_message(UnarFailure::kTimedOut));
  // Finishing well under the 60 s sleep shows the child was killed at the 300 ms deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(process_reservation_registry().entry_count(), 0u);
}

TEST(LsarRun, CancellingTheTaskStopsTheLister) {
  TempDir dir;
  write_file(dir / "x.arc", "data");
  const fs::path lsar = fake_engine(dir, "lsar", "exec sleep 60");
  // The scope is entered on the test thread, so run_lsar's child is reserved in it and the
  // canceller can reach it.
  const auto scope = child_scope_new();
  scope->enter();
  // The console handler's thread: close the task's scope and cancel its reservations.
  auto canceller = std::async(std::launch::async, [scope] {
    std::this_thread::sleep_for(300ms);
    scope->close();
    scope->cancel_all();
  });
  const auto document = run_lsar(lsar, dir / "x.arc", nullptr);
  canceller.get();
  EXPECT_EQ(error_of(document), unar_failure_message(UnarFailure::kCancelled));
  EXPECT_TRUE(is_unar_cancelled_message(error_of(document)));
  // The scope is closed now: the next run is refused as cancelled, not as busy.
  EXPECT_EQ(error_of(run_lsar(lsar, dir / "x.arc", nullptr)),
            unar_failure_message(UnarFailure::kCancelled));
  scope->take_current();
  EXPECT_EQ(process_reservation_registry().entry_count(), 0u);
}

}  // namespace
}  // namespace orvanta
