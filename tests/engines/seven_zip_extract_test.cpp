#include "engines/seven_zip_extract.h"
#include "engines/seven_zip_new_folder.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec_fixtures.h"
#include "core/app_error.h"
#include "engines/engine_entries.h"
#include "engines/engine_paths.h"
#include "engines/seven_zip_extract_selected.h"
#include "engines/seven_zip_runner.h"
#include "platform/fault_injection.h"
#include "platform/file_io.h"
#include "platform/stream_files.h"
#include "safefs/staging_area.h"
#include "safefs/zone_identifier.h"
#include "temp_dir.h"
#include "unprivileged_child.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::fix_tar_checksum;
using orvanta::testing::read_file;
using orvanta::testing::tar_end;
using orvanta::testing::tar_file;
using orvanta::testing::tar_folder;
using orvanta::testing::tar_member;
using orvanta::testing::tar_header;
using orvanta::testing::TarHeader;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

std::string tag_of(const std::string& message) {
  return std::string(error_tag_of_message(message).value_or(""));
}

// A stored (uncompressed) zip written byte by byte, so that it can hold what no archiver adds:
// "../" and absolute names, links pointing anywhere, setuid modes.
struct ZipEntry {
  std::string name;
  std::string data;  // a link's target for a link
  uint32_t mode = 0100644;
};

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries) {
    const uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    for (uint32_t v : {20u, 0u, 0u, 0u, 0x21u}) put16(out, v);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(e.data.size()));
    put32(out, static_cast<uint32_t>(e.data.size()));
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.data;
    put32(central, 0x02014b50);
    for (uint32_t v : {(3u << 8) | 20u, 20u, 0u, 0u, 0u, 0x21u}) put16(central, v);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(e.data.size()));
    put32(central, static_cast<uint32_t>(e.data.size()));
    for (uint32_t v : {static_cast<uint32_t>(e.name.size()), 0u, 0u, 0u, 0u}) put16(central, v);
    put32(central, e.mode << 16);
    put32(central, offset);
    central += e.name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  for (uint32_t v : {0u, 0u, static_cast<uint32_t>(entries.size()),
                     static_cast<uint32_t>(entries.size())}) {
    put16(out, v);
  }
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  write_file(path, out);
}

// Every item under `root` with its content ("<dir>", "-> target" for links).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> items;
  if (!fs::exists(fs::symlink_status(root))) return items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      items[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      items[rel] = "<dir>";
    } else {
      items[rel] = read_file(it->path());
    }
  }
  return items;
}

const ExtractCompleted* completed(const ExtractOutcome& outcome) {
  return std::get_if<ExtractCompleted>(&outcome);
}
const ExtractFailed* failed(const ExtractOutcome& outcome) {
  return std::get_if<ExtractFailed>(&outcome);
}
// The request of an extraction under overwrite, without password, encoding, progress or mark.
EngineExtractRequest overwriting(std::string seven_zip, std::string archive,
                                 std::string destination) {
  return {.seven_zip = std::move(seven_zip),
          .archive = std::move(archive),
          .destination = std::move(destination),
          .policy = ExtractionConflictPolicy::kOverwrite,
          .password = std::nullopt,
          .encoding = std::nullopt,
          .progress = {},
          .zone = std::nullopt};
}

std::string describe(const ExtractOutcome& outcome) {
  if (const auto* f = failed(outcome)) return "failed: " + f->failure.message();
  return completed(outcome) ? "completed" : "retry";
}

// The permission bits of an item, a link's own.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 077777;
  return st.st_mode & 07777;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A folder entry of a listing with its mode.
ListingRecord folder_entry(std::string path, uint32_t mode) {
  ListingRecord record;
  record.path = std::move(path);
  record.is_dir = true;
  record.mode = mode;
  return record;
}

class SevenZipExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = engine_path_7z();
    ASSERT_TRUE(path);
    seven_zip_ = *path;
    fs::create_directories(dir_ / "src" / "sub");
    write_file(dir_ / "src" / "a.txt", "alpha\n");
    write_file(dir_ / "src" / "sub" / "b.txt", std::string(5000, 'b'));
    fs::create_directories(work_);
  }

  std::string create(const std::string& name, std::vector<std::string> switches,
                     std::vector<std::string> inputs = {"src"}) {
    std::vector<std::string> list = {"a"};
    list.insert(list.end(), switches.begin(), switches.end());
    list.insert(list.end(), {"--", (dir_ / name).string()});
    for (const std::string& input : inputs) list.push_back((dir_ / input).string());
    auto result = run_sevenzip(seven_zip_, SevenZipArgs(list), {}, {}, {}, {});
    EXPECT_TRUE(result) << result.error();
    return (dir_ / name).string();
  }

  ExtractOutcome extract(const std::string& archive, const fs::path& destination,
                         ExtractionConflictPolicy policy = ExtractionConflictPolicy::kOverwrite,
                         std::optional<std::string_view> password = std::nullopt,
                         const std::optional<ZoneIdentifierContent>& zone = std::nullopt) {
    return engine_extract({.seven_zip = seven_zip_,
                           .archive = archive,
                           .destination = destination.string(),
                           .policy = policy,
                           .password = password,
                           .encoding = std::nullopt,
                           .progress = {},
                           .zone = zone});
  }

  // Names of the private folders left in the work folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".orvanta-")) names.push_back(name);
    }
    return names;
  }

  TempDir temp_;
  fs::path dir_ = temp_.path();
  fs::path work_ = dir_ / "work";
  std::string seven_zip_;
};

TEST_F(SevenZipExtract, NewDestinationIsWrittenInPlace) {
  const std::string archive = create("t.7z", {"-t7z"});
  uint32_t last_items = 0;
  const ExtractOutcome outcome =
      engine_extract({.seven_zip = seven_zip_,
                      .archive = archive,
                      .destination = (work_ / "out").string(),
                      .policy = ExtractionConflictPolicy::kOverwrite,
                      .password = std::nullopt,
                      .encoding = std::nullopt,
                      .progress = [&](uint8_t, uint32_t items) { last_items = items; },
                      .zone = std::nullopt});
  const auto* done = completed(outcome);
  ASSERT_TRUE(done) << describe(outcome);
  EXPECT_TRUE(done->in_place);
  EXPECT_FALSE(done->commit_report);
  EXPECT_EQ(done->processed_items, 4u);
  EXPECT_EQ(last_items, 4u);
  EXPECT_EQ(read_file(work_ / "out" / "src" / "a.txt"), "alpha\n");
  EXPECT_TRUE(leftovers().empty());
}

// Each system call of an extraction into a new folder failing in turn, at umask 002, for a zip and
// for a tar whose own entry "./" is read-only (0555: the folder takes that mode only once in
// place): a run that succeeds has brought every item in and given the folder what one made there
// with 0777 less the umask gets, narrowed by its entry (mode, no access list), so that no failed
// change of mode passes; a run that fails leaves no folder, or one already in place as a run that
// succeeds leaves it, which its outcome counts, and no private folder that its failure does not
// name, but one it could not prove its own.
TEST_F(SevenZipExtract, EachFailureAroundANewFolderFailsTheRunOrLeavesItRight) {
  const fs::path tar = dir_ / "t.tar";
  write_file(tar, tar_member({.name = "./", .type = '5', .mode = "0000555"}, "") +
                      tar_folder("src/") + tar_file("src/a.txt", "alpha\n") +
                      tar_folder("src/sub/") + tar_file("src/sub/b.txt", std::string(5000, 'b')) +
                      tar_end());
  const struct {
    std::string archive;
    mode_t folder_mode;  // what a folder made there gets, narrowed by the archive's entry
  } cases[] = {{create("t.zip", {"-tzip"}), 0775}, {tar.string(), 0555}};
  const mode_t umask = ::umask(002);
  const auto state_of = [](const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::string("(none)");
    const bool listed = ::lgetxattr(folder.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
    return std::to_string(st.st_mode & 07777) + (listed ? " with a list" : "");
  };
  const fs::path out = work_ / "new";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string made = std::to_string(c.folder_mode);
    fs::remove_all(out);
    platform::fault_injection::arm(platform::fault_injection::kNever, EIO);
    const ExtractOutcome whole = extract(c.archive, out);
    const uint64_t calls = platform::fault_injection::disarm();
    ASSERT_TRUE(completed(whole)) << describe(whole);
    EXPECT_EQ(state_of(out), made);
    const uint64_t processed = completed(whole)->processed_items;
    int succeeded = 0;
    for (uint64_t at = 0; at <= calls; ++at) {
      SCOPED_TRACE("call " + std::to_string(at) + " of " + std::to_string(calls));
      fs::remove_all(out);
      platform::fault_injection::arm(at, EIO);
      const ExtractOutcome outcome = extract(c.archive, out);
      platform::fault_injection::disarm();
      if (completed(outcome) || fs::exists(out)) {
        succeeded += completed(outcome) ? 1 : 0;
        // Only a failure to take the owner's write away, once in place, leaves it (and fails).
        const std::string kept = std::to_string(c.folder_mode | (completed(outcome) ? 0 : 0200));
        EXPECT_TRUE(state_of(out) == made || state_of(out) == kept)
            << state_of(out) << " " << describe(outcome);
        EXPECT_EQ(read_file(out / "src" / "a.txt"), "alpha\n");
        EXPECT_EQ(fs::file_size(out / "src" / "sub" / "b.txt"), 5000u);
      }
      std::vector<std::string> named;
      if (const auto* failure = failed(outcome)) {
        EXPECT_EQ(failure->landed_in_place, fs::exists(out) ? processed : 0u) << describe(outcome);
        for (const ResidualItem& item : failure->residual_items) {
          named.push_back(item.path.filename().string());
        }
      }
      // But for a private folder the run could not prove its own right after its making (its
      // open, status or listing failed): refused as one another put there, it stays, empty and
      // unnamed.
      const AppFailure unproved{AppErrorCode::ERR_DEST_UNSAFE, std::string(kPathUncheckableText)};
      for (const std::string& name : leftovers()) {
        if (failed(outcome) && failed(outcome)->failure == unproved && fs::is_empty(work_ / name)) {
          EXPECT_EQ(named, std::vector<std::string>{}) << describe(outcome);
        } else {
          EXPECT_NE(std::ranges::find(named, name), named.end()) << name << ": " << describe(outcome);
        }
        fs::remove_all(work_ / name);
      }
    }
    EXPECT_GT(succeeded, 0);
  }
  ::umask(umask);
}

TEST_F(SevenZipExtract, ExistingDestinationGoesThroughStagingUnderEachPolicy) {
  const std::string archive = create("t.zip", {"-tzip"});
  struct Case {
    ExtractionConflictPolicy policy;
    std::string a_txt;
    uint64_t overwritten, skipped, renamed;
  };
  for (const Case& c : {Case{ExtractionConflictPolicy::kOverwrite, "alpha\n", 1, 0, 0},
                        Case{ExtractionConflictPolicy::kSkip, "old\n", 0, 1, 0},
                        Case{ExtractionConflictPolicy::kRenameNew, "old\n", 0, 0, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    const fs::path out = work_ / "out";
    fs::remove_all(out);
    fs::create_directories(out / "src");
    write_file(out / "src" / "a.txt", "old\n");
    const ExtractOutcome outcome = extract(archive, out, c.policy);
    const auto* done = completed(outcome);
    ASSERT_TRUE(done) << describe(outcome);
    EXPECT_FALSE(done->in_place);
    ASSERT_TRUE(done->commit_report);
    EXPECT_EQ(done->commit_report->overwritten, c.overwritten);
    EXPECT_EQ(done->commit_report->skipped, c.skipped);
    EXPECT_EQ(done->commit_report->renamed, c.renamed);
    EXPECT_EQ(read_file(out / "src" / "a.txt"), c.a_txt);
    EXPECT_EQ(read_file(out / "src" / "sub" / "b.txt"), std::string(5000, 'b'));
    EXPECT_TRUE(leftovers().empty());
  }
  const ExtractOutcome ask = extract(archive, work_ / "out", ExtractionConflictPolicy::kAsk);
  ASSERT_TRUE(failed(ask));
  EXPECT_EQ(tag_of(failed(ask)->failure.message()), "ERR_INTERNAL");
}

TEST_F(SevenZipExtract, MarkedArchiveMarksTheExtractedFiles) {
  const std::string archive = create("m.7z", {"-t7z"});
  const std::string mark = normalized_zone_identifier_text(3);
  if (::setxattr(archive.c_str(), "user.Zone.Identifier", mark.data(), mark.size(), 0) != 0) {
    GTEST_SKIP() << "no user attributes here";
  }
  const auto zone = read_zone_identifier(archive);
  ASSERT_TRUE(zone);
  const ExtractOutcome outcome =
      extract(archive, work_ / "new", ExtractionConflictPolicy::kOverwrite, std::nullopt, zone);
  const auto* done = completed(outcome);
  ASSERT_TRUE(done) << describe(outcome);
  EXPECT_FALSE(done->in_place);
  ASSERT_TRUE(done->commit_report);
  EXPECT_EQ(done->commit_report->zone_applied, 2u);
  char value[256];
  const ssize_t size = ::getxattr((work_ / "new" / "src" / "sub" / "b.txt").c_str(),
                                  "user.Zone.Identifier", value, sizeof value);
  ASSERT_GT(size, 0);
  EXPECT_EQ(std::string(value, size), mark);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SevenZipExtract, EncryptedArchivePasswords) {
  const std::string archive = create("enc.7z", {"-t7z", "-psecret"});
  fs::create_directories(work_ / "have");
  write_file(work_ / "have" / "keep.txt", "keep");
  // An existing destination: the preflight tests the archive before anything is extracted.
  const ExtractOutcome wrong =
      extract(archive, work_ / "have", ExtractionConflictPolicy::kOverwrite, "nope");
  ASSERT_TRUE(failed(wrong)) << describe(wrong);
  EXPECT_EQ(tag_of(failed(wrong)->failure.message()), "ERR_PW_WRONG") << failed(wrong)->failure.message();
  EXPECT_EQ(tree_of(work_ / "have"), (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
  EXPECT_TRUE(leftovers().empty());

  const ExtractOutcome right =
      extract(archive, work_ / "have", ExtractionConflictPolicy::kOverwrite, "secret");
  ASSERT_TRUE(completed(right)) << describe(right);
  EXPECT_EQ(read_file(work_ / "have" / "src" / "a.txt"), "alpha\n");

  // A new destination: the run itself fails, and the folder it made goes.
  const ExtractOutcome fresh =
      extract(archive, work_ / "fresh", ExtractionConflictPolicy::kOverwrite, "nope");
  ASSERT_TRUE(failed(fresh)) << describe(fresh);
  EXPECT_EQ(tag_of(failed(fresh)->failure.message()), "ERR_PW_WRONG") << failed(fresh)->failure.message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "fresh")));
  EXPECT_TRUE(leftovers().empty());
}

// A 7zz that fails once somebody has put a folder of their own under the private folder's name (as
// a teammate may in a team folder without the sticky bit): it may have written through whatever
// stood there, and the run names the swap (an unsafe destination), not 7zz's failure, into a new
// folder as into an existing one. Without the swap the run reports how 7zz failed.
TEST_F(SevenZipExtract, AFailedRunInASwappedPrivateFolderNamesTheSwap) {
  const std::string archive = create("t.zip", {"-tzip"});
  for (const bool swapped : {true, false}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(swapped ? "swapped" : "not swapped") +
                   (existing ? ", an existing folder" : ", a new folder"));
      const fs::path fake = dir_ / "fake-7zz";
      write_file(fake, "#!/bin/sh\nout=\nfor a in \"$@\"; do case \"$a\" in -o*) out=\"${a#-o}\";; "
                       "esac; done\n[ -n \"$out\" ] || exec " + seven_zip_ + " \"$@\"\n" +
                       // 7zz is told its folder through the one it inherits: the swap goes
                       // by the private folder's name, as a teammate's would.
                       (swapped ? "area=$(readlink -f \"$(dirname \"$out\")\")\n"
                                  "mv \"$area\" \"$area.away\" && mkdir -p \"$area/items\"\n"
                                : "") +
                       "echo 'the run broke' >&2; exit 2\n");
      fs::permissions(fake, fs::perms::owner_all);
      const fs::path out = work_ / "out";
      fs::remove_all(out);
      if (existing) fs::create_directories(out);
      const ExtractOutcome outcome = engine_extract({.seven_zip = fake.string(),
                                                     .archive = archive,
                                                     .destination = out.string(),
                                                     .policy = ExtractionConflictPolicy::kOverwrite,
                                                     .password = std::nullopt,
                                                     .encoding = std::nullopt,
                                                     .progress = {},
                                                     .zone = std::nullopt});
      ASSERT_TRUE(failed(outcome)) << describe(outcome);
      const std::string message = failed(outcome)->failure.message();
      EXPECT_EQ(tag_of(message), swapped ? "ERR_DEST_UNSAFE" : "ERR_ENGINE_FAILED") << message;
      EXPECT_EQ(message.find("the run broke") != std::string::npos, !swapped) << message;
      for (const std::string& name : leftovers()) fs::remove_all(work_ / name);
    }
  }
}

// Whether 7zz is told the private folder by its path or reaches it through the descriptor it
// inherits (and names what it could not write by that descriptor's path), the failure names it by
// the private folder's path as made, into a new folder as into an existing one.
TEST_F(SevenZipExtract, A7zzFailureNamesThePrivateFolderAsMade) {
  write_file(dir_ / "clash.tar", tar_file("a", "f\n") + tar_file("a/y", "y\n") + tar_end());
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing folder" : "a new folder");
    const fs::path out = work_ / (existing ? "have" : "new");
    if (existing) fs::create_directories(out);
    const ExtractOutcome outcome = extract((dir_ / "clash.tar").string(), out);
    ASSERT_TRUE(failed(outcome)) << describe(outcome);
    const std::string message = failed(outcome)->failure.message();
    EXPECT_EQ(tag_of(message), "ERR_ENGINE_FAILED") << message;
    const size_t named = message.find((work_ / ".orvanta-staging-").string());
    ASSERT_NE(named, std::string::npos) << message;
    EXPECT_NE(message.find("/items/a/y", named), std::string::npos) << message;
    EXPECT_EQ(message.find("/proc/"), std::string::npos) << message;
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(SevenZipExtract, DamagedArchiveLeavesTheDestinationAsItWas) {
  std::string bytes = read_file(create("d.zip", {"-tzip", "-mx=0"}));
  const size_t at = bytes.find(std::string(100, 'b'));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 50] = 'X';
  write_file(dir_ / "d.zip", bytes);
  fs::create_directories(work_ / "have" / "src");
  write_file(work_ / "have" / "src" / "a.txt", "old\n");
  const auto before = tree_of(work_ / "have");
  const ExtractOutcome outcome = extract((dir_ / "d.zip").string(), work_ / "have");
  ASSERT_TRUE(failed(outcome)) << describe(outcome);
  EXPECT_FALSE(tag_of(failed(outcome)->failure.message()).empty()) << failed(outcome)->failure.message();
  EXPECT_EQ(tree_of(work_ / "have"), before);
  EXPECT_TRUE(leftovers().empty());

  // Into a new destination the partial result goes with the folder.
  const ExtractOutcome fresh = extract((dir_ / "d.zip").string(), work_ / "fresh");
  ASSERT_TRUE(failed(fresh)) << describe(fresh);
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "fresh")));
}

TEST_F(SevenZipExtract, DanglingLinkAtTheDestinationIsLeftAlone) {
  std::string bytes = read_file(create("d.zip", {"-tzip", "-mx=0"}));
  bytes[bytes.find(std::string(100, 'b')) + 50] = 'X';
  write_file(dir_ / "d.zip", bytes);
  fs::create_symlink(dir_ / "nowhere", work_ / "out");
  const ExtractOutcome outcome = extract((dir_ / "d.zip").string(), work_ / "out");
  ASSERT_TRUE(failed(outcome)) << describe(outcome);
  EXPECT_TRUE(fs::is_symlink(work_ / "out"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SevenZipExtract, SelectedEntriesInlineAndThroughAListFile) {
  const std::string archive = create("s.7z", {"-t7z"});
  // '\' is matched as the '/' that 7zz prints; repeats count once.
  const ExtractOutcome few =
      engine_extract_selected(overwriting(seven_zip_, archive, (work_ / "few").string()),
                              {"src\\sub\\b.txt", "src/sub/b.txt"});
  ASSERT_TRUE(completed(few)) << describe(few);
  EXPECT_EQ(tree_of(work_ / "few"),
            (std::map<std::string, std::string>{{"src", "<dir>"},
                                                {"src/sub", "<dir>"},
                                                {"src/sub/b.txt", std::string(5000, 'b')}}));

  fs::create_directories(dir_ / "many");
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) {
    const std::string name = "file-with-a-longer-name-" + std::to_string(i) + ".txt";
    write_file(dir_ / "many" / name, std::to_string(i));
    if (i % 2 == 0) names.push_back("many/" + name);
  }
  ASSERT_GT(selection_measure(names), kInlineSelectionLimit);
  const std::string big = create("many.7z", {"-t7z"}, {"many"});
  fs::create_directories(work_ / "existing");
  const ExtractOutcome listed = engine_extract_selected(
      overwriting(seven_zip_, big, (work_ / "existing").string()), names);
  ASSERT_TRUE(completed(listed)) << describe(listed);
  const auto tree = tree_of(work_ / "existing" / "many");
  EXPECT_EQ(tree.size(), 300u);
  EXPECT_EQ(tree.at("file-with-a-longer-name-598.txt"), "598");
  EXPECT_FALSE(tree.contains("file-with-a-longer-name-1.txt"));
  // The list file is gone.
  for (const auto& entry : fs::directory_iterator(platform::temporary_folder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(
        "orvanta_sel_" + std::to_string(::getpid()) + "_"));
  }
}

// Only the empty folder the run created goes: never one that holds anything, one that took its
// name meanwhile, or one the run did not create.
TEST_F(SevenZipExtract, EmptyCreatedDestinationIsRemovedAlone) {
  struct Case {
    const char* name;
    bool created_by_run;
    bool holds_a_file;
    bool replaced;
    bool removed;
  };
  for (const Case& c : {Case{"empty", true, false, false, true},
                        Case{"holding", true, true, false, false},
                        Case{"replaced", true, false, true, false},
                        Case{"not-created", false, false, false, false}}) {
    const fs::path folder = work_ / c.name;
    fs::create_directories(folder);
    ExtractionRoad road;
    if (c.created_by_run) road.created = CreatedDestination{*path_identity(folder), {}};
    if (c.holds_a_file) write_file(folder / "kept.txt", "kept");
    if (c.replaced) {
      fs::rename(folder, work_ / "moved-away");
      fs::create_directories(folder);
    }
    remove_created_destination_if_empty(road, folder.string() + "/");
    EXPECT_EQ(fs::exists(folder), !c.removed) << c.name;
  }
  EXPECT_EQ(read_file(work_ / "holding" / "kept.txt"), "kept");
}

// The list of a long selection lies in a private folder of the run's own (under XDG_RUNTIME_DIR
// when that is the user's private folder), never in the shared temporary folder, and goes with it.
TEST_F(SevenZipExtract, SelectionListFileLiesInAPrivateFolder) {
  const std::string archive = create("s.7z", {"-t7z"});
  const fs::path runtime = dir_ / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // A stand-in engine that records where its list file is, its folder's mode and owner, and what
  // the list holds.
  const fs::path record = dir_ / "record";
  const fs::path fake = dir_ / "fake-7zz";
  write_file(fake, "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in @*) f=\"${a#@}\"; "
                   "stat -c '%a %u' \"$(dirname \"$f\")\" > '" + record.string() + "'; "
                   "echo \"$f\" >> '" + record.string() + "'; cat \"$f\" >> '" + record.string() +
                   "';; esac; done\n");
  fs::permissions(fake, fs::perms::owner_all);
  std::vector<std::string> names;
  std::string listed;
  for (int i = 0; i < 900; ++i) {
    names.push_back("src/name-" + std::to_string(i) + ".txt");
    listed += "\"" + names.back() + "\"\n";
  }
  const ExtractOutcome outcome = engine_extract_selected(
      overwriting(fake.string(), archive, (work_ / "out").string()), names);
  if (previous) {
    ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_TRUE(completed(outcome)) << describe(outcome);
  const std::string recorded = read_file(record);
  const std::string expected_head = "700 " + std::to_string(::geteuid()) + "\n";
  ASSERT_TRUE(recorded.starts_with(expected_head)) << recorded;
  const size_t path_end = recorded.find('\n', expected_head.size());
  const fs::path list = recorded.substr(expected_head.size(), path_end - expected_head.size());
  EXPECT_EQ(list.parent_path().parent_path(), runtime);
  EXPECT_TRUE(list.filename().string().starts_with("orvanta_sel_" + std::to_string(::getpid()) + "_"))
      << list;
  EXPECT_EQ(recorded.substr(path_end + 1), listed);
  EXPECT_FALSE(fs::exists(list.parent_path()));
}

TEST_F(SevenZipExtract, SelectionRefusals) {
  const std::string archive = create("s.7z", {"-t7z"});
  const ExtractOutcome empty = engine_extract_selected(
      overwriting(seven_zip_, archive, (work_ / "o").string()), {});
  ASSERT_TRUE(failed(empty));
  EXPECT_EQ(tag_of(failed(empty)->failure.message()), "ERR_INPUT_EMPTY");
  write_file(dir_ / "notes.txt", "notes");
  const std::string xz = create("notes.txt.xz", {"-txz"}, {"notes.txt"});
  const ExtractOutcome other = engine_extract_selected(
      overwriting(seven_zip_, xz, (work_ / "o").string()), {"other"});
  ASSERT_TRUE(failed(other));
  EXPECT_EQ(tag_of(failed(other)->failure.message()), "ERR_INPUT_NOT_FOUND");
  const ExtractOutcome stem = engine_extract_selected(
      overwriting(seven_zip_, xz, (work_ / "o").string()), {"notes.txt"});
  ASSERT_TRUE(completed(stem)) << describe(stem);
  EXPECT_EQ(read_file(work_ / "o" / "notes.txt"), "notes");
}

// 7zz replaces every '*' in its "-o" folder by the archive's name: no output text may hold one.
TEST(SevenZipOutputPlace, AStarIsNeverHandedTo7zz) {
  const auto ours = platform::current_folder();
  ASSERT_TRUE(ours);
  struct Case {
    std::string output;
    std::string archive;
    SevenZipOutputPlace place;
  };
  for (const Case& c : {
           Case{"/a/b/out", "x.zip", {"/a/b/out", "", "x.zip"}},
           Case{"/a/w?d\\e/out", "/a/x.zip", {"/a/w?d\\e/out", "", "/a/x.zip"}},
           Case{"/a/w*d/out", "/a/w*d/x.zip", {"out", "/a/w*d", "/a/w*d/x.zip"}},
           Case{"/a/w*d/b/.orvanta-staging-1/", "/z.zip", {".orvanta-staging-1", "/a/w*d/b", "/z.zip"}},
           Case{"/a/w*d/out", "x.zip", {"out", "/a/w*d", *ours + "/x.zip"}},
           Case{"w*d/out", "/x.zip", {"out", "w*d", "/x.zip"}},
       }) {
    SCOPED_TRACE(c.output);
    const auto place = sevenzip_output_place(c.output, c.archive);
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(place->output, c.place.output);
    EXPECT_EQ(place->working_folder, c.place.working_folder);
    EXPECT_EQ(place->archive, c.place.archive);
  }
  for (const char* output : {"/a/w*d/d*z", "/a/d*z/", "d*z"}) {
    const auto refused = sevenzip_output_place(output, "/x.zip");
    ASSERT_FALSE(refused) << output;
    EXPECT_EQ(refused.error().code, AppErrorCode::ERR_DEST_UNSAFE) << output;
  }
}

// Below a folder whose name holds '*', every 7zz road writes where it should: a new folder, an
// existing one through staging, a selection inline and through a list file. A destination whose
// own name holds '*' is refused before anything is made.
TEST_F(SevenZipExtract, AStarAboveTheDestinationKeepsEveryRoadInside) {
  fs::create_directories(dir_ / "many");
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "file-with-a-longer-name-" + std::to_string(i) + ".txt";
    write_file(dir_ / "many" / name, std::to_string(i));
    names.push_back("many/" + name);
  }
  ASSERT_GT(selection_measure(names), kInlineSelectionLimit);
  const std::string archive = create("t.7z", {"-t7z"}, {"src", "many"});
  const fs::path starred = work_ / "w*d";
  fs::create_directories(starred / "existing" / "src");
  write_file(starred / "existing" / "src" / "a.txt", "old\n");

  const ExtractOutcome fresh = extract(archive, starred / "new");
  ASSERT_TRUE(completed(fresh)) << describe(fresh);
  EXPECT_EQ(completed(fresh)->processed_items, 305u);
  const ExtractOutcome existing = extract(archive, starred / "existing");
  ASSERT_TRUE(completed(existing)) << describe(existing);
  EXPECT_EQ(completed(existing)->commit_report->overwritten, 1u);
  const ExtractOutcome few = engine_extract_selected(
      overwriting(seven_zip_, archive, (starred / "few").string()), {"src/a.txt"});
  ASSERT_TRUE(completed(few)) << describe(few);
  const ExtractOutcome listed = engine_extract_selected(
      overwriting(seven_zip_, archive, (starred / "listed").string()), names);
  ASSERT_TRUE(completed(listed)) << describe(listed);

  EXPECT_EQ(tree_of(starred / "new").size(), 305u);
  EXPECT_TRUE(read_file(starred / "new" / "src" / "sub" / "b.txt") == std::string(5000, 'b'));
  EXPECT_EQ(read_file(starred / "existing" / "src" / "a.txt"), "alpha\n");
  EXPECT_EQ(tree_of(starred / "few"),
            (std::map<std::string, std::string>{{"src", "<dir>"}, {"src/a.txt", "alpha\n"}}));
  EXPECT_EQ(tree_of(starred / "listed" / "many").size(), 300u);

  for (const fs::path& refused : {starred / "d*z", work_ / "d*z"}) {
    const ExtractOutcome whole = extract(archive, refused);
    ASSERT_TRUE(failed(whole)) << describe(whole);
    EXPECT_EQ(failed(whole)->failure.code, AppErrorCode::ERR_DEST_UNSAFE);
    const ExtractOutcome chosen =
        engine_extract_selected(overwriting(seven_zip_, archive, refused.string()), {"src/a.txt"});
    ASSERT_TRUE(failed(chosen)) << describe(chosen);
    EXPECT_EQ(failed(chosen)->failure.code, AppErrorCode::ERR_DEST_UNSAFE);
  }
  std::vector<std::string> in_work;
  for (const auto& entry : fs::directory_iterator(work_)) {
    in_work.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(in_work, UnorderedElementsAre("w*d"));
  std::vector<std::string> in_starred;
  for (const auto& entry : fs::directory_iterator(starred)) {
    in_starred.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(in_starred, UnorderedElementsAre("new", "existing", "few", "listed"));
}

// --- Hostile archives ------------------------------------------------------------------------

// No item below `root` is a link that leads outside it, and none has a setuid, setgid or sticky
// bit.
void expect_contained(const fs::path& root) {
  const fs::path real_root = fs::canonical(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st{};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u) << it->path();
    if (S_ISLNK(st.st_mode)) {
      const fs::path target = fs::weakly_canonical(it->path().parent_path() /
                                                   fs::read_symlink(it->path()));
      const std::string rel = fs::relative(target, real_root).string();
      EXPECT_FALSE(rel.starts_with("..")) << it->path() << " -> " << target;
    }
  }
}

// Under skip, a whole archive extracted into a new folder has its '~' names listed while 7zz
// extracts. A stand-in 7zz breaks the listing, the extraction or both: a failed listing still fails
// the request with the listing's own message (as when it ran first), a failed run with the run's,
// and whatever the run wrote is gone.
TEST_F(SevenZipExtract, SkipIntoANewFolderListsBesideTheRun) {
  const std::string archive = create("t.zip", {"-tzip"});
  struct Case {
    const char* name;
    const char* listing;     // shell text run for "l" before the real 7zz; "" lets it run
    const char* extraction;  // the same for "x"
    bool listing_fails;
    bool run_fails;
  };
  const Case cases[] = {
      {"both run", "", "", false, false},
      {"listing fails", "echo 'the listing broke' >&2; exit 2", "", true, false},
      {"run fails", "", "echo 'the run broke' >&2; exit 2", false, true},
      {"both fail", "sleep 1; echo 'the listing broke' >&2; exit 2",
       "echo 'the run broke' >&2; exit 2", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path fake = dir_ / (std::string("fake-7zz-") + std::to_string(&c - cases));
    write_file(fake, std::string("#!/bin/sh\ncase \"$2\" in\n  l) ") + c.listing + ";;\n  x) " +
                         c.extraction + ";;\nesac\nexec " + seven_zip_ + " \"$@\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    const fs::path out = work_ / (std::string("out-") + std::to_string(&c - cases));
    const ExtractOutcome outcome = engine_extract({.seven_zip = fake.string(),
                                                   .archive = archive,
                                                   .destination = out.string(),
                                                   .policy = ExtractionConflictPolicy::kSkip,
                                                   .password = std::nullopt,
                                                   .encoding = std::nullopt,
                                                   .progress = {},
                                                   .zone = std::nullopt});
    if (!c.listing_fails && !c.run_fails) {
      ASSERT_TRUE(completed(outcome)) << describe(outcome);
      EXPECT_TRUE(completed(outcome)->in_place);
      EXPECT_EQ(read_file(out / "src" / "a.txt"), "alpha\n");
      continue;
    }
    ASSERT_TRUE(failed(outcome)) << describe(outcome);
    if (c.listing_fails) {
      const auto listed = list_archive_entries(fake.string(), archive, std::nullopt, std::nullopt);
      ASSERT_FALSE(listed);
      EXPECT_EQ(failed(outcome)->failure, listed.error());
    } else {
      EXPECT_THAT(failed(outcome)->failure.message(), HasSubstr("the run broke"));
    }
    EXPECT_FALSE(failed(outcome)->cancelled);
    EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
    EXPECT_TRUE(leftovers().empty());
  }
}

// The folders of the archives of the folder-mode tests, with the modes their entries list; the
// one with a file is read-only.
const std::map<std::string, mode_t> kListedFolders{
    {"d555", 0555}, {"d500", 0500}, {"d700", 0700}, {"d000", 0}};

class ListedFolderModes : public SevenZipExtract {
 protected:
  void SetUp() override {
    SevenZipExtract::SetUp();
    const fs::path tree = dir_ / "modes";
    for (const auto& [name, mode] : kListedFolders) fs::create_directories(tree / name);
    write_file(tree / "d555" / "f", "in a read-only folder");
    for (const auto& [name, mode] : kListedFolders) fs::permissions(tree / name, fs::perms(mode));
    tar_ = create("modes.tar", {"-ttar"}, {"modes"});
    for (const auto& [name, mode] : kListedFolders) fs::permissions(tree / name, fs::perms(0755));
    zip_ = (dir_ / "modes.zip").string();
    std::vector<ZipEntry> entries{{"modes/", "", 040755},
                                  {"modes/d555/f", "in a read-only folder", 0100644}};
    for (const auto& [name, mode] : kListedFolders) {
      entries.push_back({"modes/" + name + "/", "", 040000 | mode});
    }
    write_zip(zip_, entries);
  }

  std::string tar_;
  std::string zip_;
};

// 7zz gives every folder it makes all three owner bits; in a new destination a folder loses the
// owner's write bit where its archive entry lacks it, as bsdtar gives it, whichever listing tells
// it: one after the run (overwrite) or one beside it (skip). The owner keeps read and search, so
// that the run can check what it brought in. A selective run narrows the folders it selected,
// not one made on the way to a selected entry.
TEST_F(ListedFolderModes, NewDestinationFoldersKeepTheirListedOwnerBits) {
  const mode_t mask = current_umask();
  int run = 0;
  for (const std::string& archive : {tar_, zip_}) {
    for (const auto policy :
         {ExtractionConflictPolicy::kOverwrite, ExtractionConflictPolicy::kSkip}) {
      SCOPED_TRACE(archive + (policy == ExtractionConflictPolicy::kSkip ? " skip" : " overwrite"));
      const fs::path out = work_ / ("out-" + std::to_string(run++));
      const ExtractOutcome outcome = extract(archive, out, policy);
      ASSERT_TRUE(completed(outcome)) << describe(outcome);
      EXPECT_TRUE(completed(outcome)->in_place);
      for (const auto& [name, mode] : kListedFolders) {
        EXPECT_EQ(mode_of(out / "modes" / name), (mode | 0500) & ~mask) << name;
      }
      EXPECT_EQ(read_file(out / "modes" / "d555" / "f"), "in a read-only folder");
    }
  }
  const fs::path few = work_ / "few";
  const ExtractOutcome selected = engine_extract_selected(
      overwriting(seven_zip_, zip_, few.string()), {"modes/d555/f", "modes/d500"});
  ASSERT_TRUE(completed(selected)) << describe(selected);
  EXPECT_EQ(mode_of(few / "modes" / "d555"), 0777 & ~mask);
  EXPECT_EQ(mode_of(few / "modes" / "d500"), 0500 & ~mask);
  EXPECT_FALSE(fs::exists(few / "modes" / "d700"));
}

// Through staging (a marked archive into a new folder: the commit renames the staged folder into
// place as a whole) the same.
TEST_F(ListedFolderModes, StagedFoldersLoseTheOwnerWriteTheirEntriesLack) {
  const std::string mark = normalized_zone_identifier_text(3);
  if (::setxattr(zip_.c_str(), "user.Zone.Identifier", mark.data(), mark.size(), 0) != 0) {
    GTEST_SKIP() << "no user attributes here";
  }
  const mode_t mask = current_umask();
  const ExtractOutcome outcome = extract(
      zip_, work_ / "marked", ExtractionConflictPolicy::kOverwrite, std::nullopt,
      read_zone_identifier(zip_));
  ASSERT_TRUE(completed(outcome)) << describe(outcome);
  EXPECT_FALSE(completed(outcome)->in_place);
  for (const auto& [name, mode] : kListedFolders) {
    EXPECT_EQ(mode_of(work_ / "marked" / "modes" / name), (mode | 0500) & ~mask) << name;
  }
  EXPECT_TRUE(leftovers().empty());
}

// Listed paths reach folders below the root by names only: none through a link, none above the
// root, not the root itself; what is missing or no folder is left alone, and of two entries of one
// path the later decides.
TEST_F(ListedFolderModes, OnlyFoldersBelowTheRootAreReached) {
  const fs::path root = work_ / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "c");
  fs::create_directories(root / "odd ~1" / "\x01");
  fs::create_directories(dir_ / "outside" / "x");
  write_file(root / "file", "f");
  fs::create_symlink(dir_ / "outside", root / "link");
  const std::vector<ListingRecord> entries{
      folder_entry("./", 0500),          folder_entry(".", 0500),
      folder_entry("./a", 0555),         folder_entry("a//b/.", 0500),
      folder_entry("../outside", 0500),  folder_entry("a/../../outside", 0500),
      folder_entry((dir_ / "outside").string(), 0500),
      folder_entry("link", 0500),        folder_entry("link/x", 0500),
      folder_entry("file", 0500),        folder_entry("missing/deeper", 0500),
      folder_entry("c", 0500),           folder_entry("c", 0755),
      folder_entry("odd ~1/\x01", 0500), folder_entry("", 0500)};
  ASSERT_TRUE(narrow_listed_folder_modes(root, entries, 0700));
  // A narrowed folder loses the owner bits its entry lacks, and nothing else.
  const mode_t made = 0777 & ~current_umask();
  EXPECT_EQ(mode_of(root), made);
  EXPECT_EQ(mode_of(root / "a"), made & ~0200);
  EXPECT_EQ(mode_of(root / "a" / "b"), made & ~0200);
  EXPECT_EQ(mode_of(root / "c"), made);
  EXPECT_EQ(mode_of(root / "odd ~1"), made);
  EXPECT_EQ(mode_of(root / "odd ~1" / "\x01"), made & ~0200);
  EXPECT_EQ(mode_of(root / "file"), 0666 & made);
  EXPECT_EQ(fs::read_symlink(root / "link"), dir_ / "outside");
  EXPECT_EQ(mode_of(dir_ / "outside"), made);
  EXPECT_EQ(mode_of(dir_ / "outside" / "x"), made);
  // Staging narrows the owner's write bit alone.
  ASSERT_TRUE(narrow_listed_folder_modes(root, {folder_entry("c", 0)}, 0200));
  EXPECT_EQ(mode_of(root / "c"), made & ~0200);
}

// As the folders' owner, without root's way past permissions: a folder is narrowed only after
// everything below it, and left by its ".." before it loses its search bit; a chain deeper than
// the descriptors the process may hold is walked all the same.
TEST_F(ListedFolderModes, AnOwnerNarrowsDeepestFirstWithFewDescriptors) {
  if (const std::string why = testing::unprivileged_child_unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  fs::permissions(dir_, fs::perms(0755));
  fs::permissions(work_, fs::perms(0755));
  const fs::path root = work_ / "owned";
  std::vector<ListingRecord> entries{folder_entry("a", 0), folder_entry("a/b", 0100),
                                     folder_entry("a/b/c", 0400), folder_entry("a/b/c/d", 0)};
  fs::create_directories(root / "a" / "b" / "c" / "d");
  std::string deep = "z";
  for (int level = 0; level < 600; ++level) {
    entries.push_back(folder_entry(deep, 0500));
    if (level + 1 < 600) deep += "/z";
  }
  fs::create_directories(root / deep);
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::chown(item.path().c_str(), testing::kNobodyId, testing::kNobodyId), 0);
  }
  ASSERT_EQ(::chown(root.c_str(), testing::kNobodyId, testing::kNobodyId), 0);

  const std::string seen = testing::run_as_nobody([&]() -> std::string {
    const rlimit few{32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return "no limit";
    const auto narrowed = narrow_listed_folder_modes(root, entries, 0700);
    return narrowed ? "narrowed" : narrowed.error().message();
  });
  EXPECT_EQ(seen, "narrowed");
  const mode_t others = 0077 & ~current_umask();  // what the folders' group and others keep
  EXPECT_EQ(mode_of(root / "a"), others);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0100 | others);
  EXPECT_EQ(mode_of(root / "a" / "b" / "c"), 0400 | others);
  EXPECT_EQ(mode_of(root / "a" / "b" / "c" / "d"), others);
  EXPECT_EQ(mode_of(root / "z"), 0500 | others);
  EXPECT_EQ(mode_of(root / deep), 0500 | others);
}

class HostileArchives : public SevenZipExtract {
 protected:
  void SetUp() override {
    SevenZipExtract::SetUp();
    fs::create_directories(outside_);
  }
  // The folder a hostile archive aims at, beside the destination's folder.
  fs::path outside_ = dir_ / "outside";
};

TEST_F(HostileArchives, EscapingNamesAndLinksNeverReachOutside) {
  const std::string target = outside_.string();
  write_zip(dir_ / "evil.zip",
            {{"../../outside/dotdot.txt", "x"},
             {target + "/absolute.txt", "x"},
             {"up", "../../outside", 0120777},
             {"abs", target, 0120777},
             {"up/through.txt", "x"},
             {"abs/through.txt", "x"},
             {"suid.bin", "#!/bin/sh\n", 0106755},
             {"plain.txt", "plain"}});
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "staging" : "in place");
    const fs::path out = work_ / (existing ? "have" : "new");
    if (existing) fs::create_directories(out);
    const ExtractOutcome outcome = extract((dir_ / "evil.zip").string(), out);
    EXPECT_TRUE(fs::is_empty(outside_)) << describe(outcome);
    EXPECT_TRUE(leftovers().empty());
    // Links are refused: the operation fails instead of dropping them silently.
    const auto* failure = failed(outcome);
    ASSERT_TRUE(failure) << describe(outcome);
    if (fs::exists(out)) expect_contained(out);
  }
}

// A tar whose "." is a symbolic link: 7zz writes it as a link named "_" among the other members.
// Straight into a new folder too the run fails, whichever listing tells of the link (one beside
// the run under skip, one after it under overwrite), and the folder it made goes.
TEST_F(HostileArchives, ALinkForTheDestinationItselfFailsAndLeavesNothing) {
  TarHeader dot;
  dot.name = ".";
  dot.type = '2';
  std::string link = tar_header(dot);
  const std::string target = outside_.string();
  link.replace(157, target.size(), target);  // the header's link name
  fix_tar_checksum(link, 0);
  write_file(dir_ / "dot-link.tar",
             tar_file("a.txt", "a\n") + link + tar_file("b.txt", "b\n") + tar_end());
  for (const auto policy : {ExtractionConflictPolicy::kSkip, ExtractionConflictPolicy::kOverwrite}) {
    SCOPED_TRACE(policy == ExtractionConflictPolicy::kSkip ? "skip" : "overwrite");
    const fs::path out = work_ / "new";
    const ExtractOutcome outcome = extract((dir_ / "dot-link.tar").string(), out, policy);
    ASSERT_TRUE(failed(outcome)) << describe(outcome);
    EXPECT_EQ(tag_of(failed(outcome)->failure.message()), "ERR_DEST_UNSAFE");
    EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
    EXPECT_TRUE(fs::is_empty(outside_));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(HostileArchives, LinksInsideStayInPlaceAndAreRefusedInStaging) {
  write_zip(dir_ / "inner.zip", {{"plain.txt", "plain"}, {"inner", "plain.txt", 0120777}});
  const ExtractOutcome fresh = extract((dir_ / "inner.zip").string(), work_ / "new");
  ASSERT_TRUE(completed(fresh)) << describe(fresh);
  EXPECT_EQ(fs::read_symlink(work_ / "new" / "inner"), "plain.txt");
  expect_contained(work_ / "new");

  fs::create_directories(work_ / "have");
  const ExtractOutcome staged = extract((dir_ / "inner.zip").string(), work_ / "have");
  ASSERT_TRUE(failed(staged)) << describe(staged);
  EXPECT_EQ(tag_of(failed(staged)->failure.message()), "ERR_DEST_UNSAFE") << failed(staged)->failure.message();
  EXPECT_TRUE(fs::is_empty(work_ / "have"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(HostileArchives, SetuidBitsAndUmaskAreCleared) {
  write_zip(dir_ / "modes.zip", {{"suid.bin", "#!/bin/sh\n", 0106777},
                                 {"sticky/", "", 041777},
                                 {"sticky/file.txt", "f", 0102666}});
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "staging" : "in place");
    const fs::path out = work_ / (existing ? "have" : "new");
    if (existing) fs::create_directories(out);
    const ExtractOutcome outcome = extract((dir_ / "modes.zip").string(), out);
    ASSERT_TRUE(completed(outcome)) << describe(outcome);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const char* name : {"suid.bin", "sticky", "sticky/file.txt"}) {
      struct stat st{};
      ASSERT_EQ(::lstat((out / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07000, 0u) << name;
      EXPECT_EQ(st.st_mode & mask, 0u) << name;
    }
  }
}

// A tree wide and deep enough that its folders are handed between the walk's threads: every item,
// in whichever folder, loses its special bits and the umask's; links are not followed.
TEST_F(HostileArchives, ModesAreRestrictedThroughoutAWideTree) {
  const fs::path root = work_ / "wide";
  std::vector<fs::path> items;
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 6; ++b) {
      const fs::path folder = root / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
      fs::create_directories(folder / "c");
      items.push_back(folder);
      for (const char* leaf : {"x.bin", "c/y.bin"}) {
        write_file(folder / leaf, "x");
        items.push_back(folder / leaf);
      }
    }
  }
  write_file(outside_ / "target.bin", "t");
  ASSERT_EQ(::chmod((outside_ / "target.bin").c_str(), 04777), 0);
  fs::create_symlink(outside_ / "target.bin", root / "a3" / "link");
  for (const fs::path& item : items) ASSERT_EQ(::chmod(item.c_str(), 06777), 0) << item;
  ASSERT_EQ(::chmod((root / "a7").c_str(), 01777), 0);
  items.push_back(root / "a7");

  ASSERT_TRUE(restrict_extracted_modes(root, {}));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const fs::path& item : items) {
    struct stat st{};
    ASSERT_EQ(::lstat(item.c_str(), &st), 0) << item;
    EXPECT_EQ(st.st_mode & 07000, 0u) << item;
    EXPECT_EQ(st.st_mode & mask, 0u) << item;
  }
  struct stat target{};
  ASSERT_EQ(::stat((outside_ / "target.bin").c_str(), &target), 0);
  EXPECT_EQ(target.st_mode & 07777, 04777u);  // reached only through a link: left alone
}

TEST_F(HostileArchives, CaseTwinsReservedNamesAndHardLinks) {
  write_zip(dir_ / "names.zip", {{"Case.txt", "upper"},
                                 {"case.txt", "lower"},
                                 {"CON", "con"},
                                 {"aux.txt", "aux"}});
  const ExtractOutcome fresh = extract((dir_ / "names.zip").string(), work_ / "new");
  ASSERT_TRUE(completed(fresh)) << describe(fresh);
  fs::create_directories(work_ / "have");
  const ExtractOutcome staged = extract((dir_ / "names.zip").string(), work_ / "have");
  // Whatever the road decides for names that differ only in case, none is lost silently.
  if (completed(staged) != nullptr) {
    EXPECT_EQ(tree_of(work_ / "have").size(), 4u);
  } else {
    EXPECT_THAT(failed(staged)->failure.message(), HasSubstr("[QV:"));
  }

  fs::create_directories(dir_ / "hard");
  write_file(dir_ / "hard" / "one.txt", "linked");
  fs::create_hard_link(dir_ / "hard" / "one.txt", dir_ / "hard" / "two.txt");
  const std::string tar = create("hard.archive", {"-ttar", "-snh"}, {"hard"});
  const ExtractOutcome hard_new = extract(tar, work_ / "hard-new");
  EXPECT_TRUE(completed(hard_new)) << describe(hard_new);
  if (completed(hard_new)) {
    EXPECT_EQ(read_file(work_ / "hard-new" / "hard" / "two.txt"), "linked");
  }
  fs::create_directories(work_ / "hard-have");
  const ExtractOutcome hard_have = extract(tar, work_ / "hard-have");
  // The staging scan refuses hard links: the run fails and the destination stays empty.
  if (const auto* failure = failed(hard_have)) {
    EXPECT_TRUE(fs::is_empty(work_ / "hard-have")) << failure->failure.message();
  }
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace orvanta
