/*
 * Exercises the native runners (inspect, list, test, extract and selected extract) on archives
 * built in temporary folders with fixture encoders. The tests check results, progress reports and
 * exact user-facing messages, and that no staging or temporary files are left behind. Some calls
 * run as an unprivileged user. One test uses a fault-injection hook to swap the staging folder
 * right after it is made, and the cancellation tests cancel a child scope from inside the progress
 * callback. TMPDIR and g_parent are process-wide state that the tests set before a call and clear
 * after it.
 */
#include "codecs/native_runners.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "codec_fixtures.h"
#include "codecs/native_messages.h"
#include "engine_common/active_child.h"
#include "platform/fault_injection.h"
#include "temp_dir.h"
#include "unprivileged_child.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Collects the direct children's names, not recursively, so a test can show that only the expected
// items remain. directory_iterator throws if the folder is missing.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

// One tar entry for each pair, in the given order, followed by the end marker.
std::string tar_of(std::initializer_list<std::pair<std::string, std::string>> files) {
  std::string tar;
  for (const auto& [name, data] : files) tar += testing::tar_file(name, data);
  return tar + testing::tar_end();
}

// Records a test failure when the outcome is not ExtractFailed, yet still returns a placeholder.
// Chained .failure.message() calls therefore stay well-defined, and the mismatch shows "(not
// failed)".
ExtractFailed as_failed(const ExtractOutcome& outcome) {
  const auto* f = std::get_if<ExtractFailed>(&outcome);
  EXPECT_NE(f, nullptr);
  return f != nullptr ? *f : ExtractFailed{AppFailure::untagged("(not failed)"), false, {}, std::nullopt};
}

TEST(NativeRunners, InspectAndList) {
  TempDir dir;
  const std::string tar = tar_of({{"a.txt", std::string(5000, 'a')}});
  const fs::path archive = dir / "a.tar.lz4";
  testing::write_file(archive, testing::lz4_frame(tar));
  auto properties = native_inspect(archive);
  ASSERT_TRUE(properties) << properties.error();
  EXPECT_EQ(properties->archive_type, "tar.lz4");
  EXPECT_EQ(properties->methods, std::vector<std::string>{"tar.lz4"});
  EXPECT_EQ(properties->file_count, 1u);
  EXPECT_EQ(properties->directory_count, 0u);
  // The unpacked size is the length of the whole decompressed tar stream, headers and padding
  // included, not the member's 5000 bytes.
  EXPECT_EQ(properties->unpacked_size, tar.size());
  const uint64_t length = fs::file_size(archive);
  EXPECT_EQ(properties->physical_size, length);
  EXPECT_TRUE(properties->ratio_available);
  // The ratio is the archive's size over the unpacked size, times 100: for example, 300 over 6000
  // gives 5.
  EXPECT_DOUBLE_EQ(properties->ratio_percent, static_cast<double>(length) / static_cast<double>(tar.size()) * 100.0);
  EXPECT_EQ(properties->encrypted, Tristate::kFalse);

  const fs::path empty = dir / "empty.lz4";
  testing::write_file(empty, testing::lz4_frame(""));
  auto empty_properties = native_inspect(empty);
  ASSERT_TRUE(empty_properties);
  EXPECT_EQ(empty_properties->unpacked_size, 0u);
  // With 0 unpacked bytes the ratio would divide by zero, so it is reported as unavailable.
  EXPECT_FALSE(empty_properties->ratio_available);

  testing::write_file(dir / "photo.jpg.br", testing::brotli_stream("jpeg bytes"));
  auto listing = native_list(dir / "photo.jpg.br");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  // Nothing is decoded: the name is the archive's name with ".br" stripped, and the fourth field
  // equals the archive's size on disk.
  EXPECT_EQ(listing->front(), (ListingRecord{"photo.jpg", "", 0, fs::file_size(dir / "photo.jpg.br"), false}));

  // x.tar does not exist, yet the result is "unsupported" rather than "unreadable", so the format
  // check comes before any read.
  EXPECT_EQ(native_inspect(dir / "x.tar").error().message(),
            "Orvanta: この原生形式には対応していません [QV:ERR_UNSUPPORTED_FORMAT]");
  EXPECT_EQ(native_inspect(dir / "missing.lz4").error().message(),
            "Orvanta: 圧縮ファイルを読み込めませんでした [QV:ERR_ARCHIVE_UNREADABLE]");
}

// The listing names the decompressed file without decoding anything, but a file the user may not
// read is refused as the other roads refuse it; one the user may read lists as before.
TEST(NativeRunners, ListingRefusesAFileTheUserMayNotRead) {
  // The test needs a child that can drop to the nobody user, and the returned text gives the
  // reason when it cannot.
  if (const std::string why = testing::unprivileged_child_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  // 0755 lets nobody traverse the folder, so any refusal below comes only from the archive's own
  // mode.
  fs::permissions(dir.path(), fs::perms(0755));
  const std::string tar = tar_of({{"a.txt", "alpha"}});
  for (const auto& [name, data] :
       {std::pair{"data.tar.gz", testing::gzip_member(tar)}, std::pair{"data.tar.lz4", testing::lz4_frame(tar)}}) {
    SCOPED_TRACE(name);
    const fs::path archive = dir / name;
    testing::write_file(archive, data);
    const auto listed_as_nobody = [&] {
      return testing::run_as_nobody([&]() -> std::string {
        auto listing = native_list(archive);
        if (!listing) return listing.error().message();
        // Even a tar.gz lists as one stream named after the archive minus its codec suffix, as in
        // "data.tar".
        return listing->size() == 1 ? "listed " + listing->front().path : "listed wrongly";
      });
    };
    fs::permissions(archive, fs::perms(0644));
    EXPECT_EQ(listed_as_nobody(), "listed data.tar");
    // The file is given to another owner (which needs root), and 0600 then leaves nobody without
    // read access.
    ASSERT_EQ(::chown(archive.c_str(), 1234, 1234), 0);
    fs::permissions(archive, fs::perms(0600));
    EXPECT_EQ(listed_as_nobody(),
              "Orvanta: 圧縮ファイルを読み込めませんでした [QV:ERR_ACCESS_DENIED]");
  }
}

TEST(NativeRunners, TestEveryFormatAndLeaveNothingBehind) {
  TempDir dir;
  TempDir tmp;
  const std::string tar = tar_of({{"d/x", "1"}, {"y", "2"}});
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // Dropping the last 2 bytes cuts the final snappy frame, so the test must report the stream as
  // broken.
  std::string cut = testing::snappy_framed({tar});
  cut.resize(cut.size() - 2);
  // bad.tar.gz is a complete gzip member around a tar cut at 600 bytes, so the failure has to come
  // from reading the tar inside, not from the compression layer.
  const Case cases[] = {
      {"a.tar.gz", testing::gzip_member(tar), true},
      {"a.tar.lz4", testing::lz4_frame(tar), true},
      {"a.tar.br", testing::brotli_stream(tar), true},
      {"a.tar.sz", testing::snappy_framed({tar}), true},
      {"a.txt.sz", testing::snappy_framed({"text"}), true},
      {"cut.tar.sz", cut, false},
      {"bad.tar.gz", testing::gzip_member(tar.substr(0, 600)), false},
  };
  ::setenv("TMPDIR", tmp.str().c_str(), 1);
  for (const Case& c : cases) {
    testing::write_file(dir / c.name, c.bytes);
    std::vector<int> percents;
    auto tested = native_test(dir / c.name, [&](uint8_t percent, uint32_t) { percents.push_back(percent); });
    EXPECT_EQ(tested.has_value(), c.ok) << c.name;
    if (c.ok) {
      // Inputs this small report only the start and the end.
      EXPECT_EQ(percents, (std::vector<int>{0, 100})) << c.name;
    }
  }
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(NativeRunners, ExtractIntoANewAndAnExistingDestination) {
  TempDir dir;
  const fs::path archive = dir / "data.tar.gz";
  testing::write_file(archive, testing::gzip_member(tar_of({{"top.txt", "top"}, {"sub/inner.txt", "inner"}})));
  std::vector<int> percents;
  const ExtractOutcome outcome = native_extract(archive, dir / "out", ExtractionConflictPolicy::kSkip,
                                                [&](uint8_t p, uint32_t) { percents.push_back(p); }, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ExtractCompleted>(outcome)) << as_failed(outcome).failure.message();
  // The whole archive counts as one processed item although it holds two files.
  EXPECT_EQ(std::get<ExtractCompleted>(outcome).processed_items, 1u);
  EXPECT_FALSE(std::get<ExtractCompleted>(outcome).in_place);
  EXPECT_EQ(testing::read_file(dir / "out/sub/inner.txt"), "inner");
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  // Only the archive and the output folder remain: no staging folder is left beside them.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"data.tar.gz", "out"}));

  // A single stream into a folder that holds its name already: the conflict policy decides.
  fs::create_directories(dir / "existing");
  testing::write_file(dir / "existing/a.txt", "old");
  testing::write_file(dir / "a.txt.lz4", testing::lz4_frame("new"));
  // The destination already holds a.txt, and kRenameNew writes the decoded file under a new name
  // with "_1" put before the extension.
  const ExtractOutcome renamed = native_extract(dir / "a.txt.lz4", dir / "existing", ExtractionConflictPolicy::kRenameNew,
                                                {}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ExtractCompleted>(renamed)) << as_failed(renamed).failure.message();
  EXPECT_EQ(testing::read_file(dir / "existing/a.txt"), "old");
  EXPECT_EQ(testing::read_file(dir / "existing/a_1.txt"), "new");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.txt.lz4", "data.tar.gz", "existing", "out"}));

  // A tar inside LZ4 is streamed into the members: no intermediate payload file is made, so a
  // member may be called payload.tar.
  const std::string inner = tar_of({{"m.txt", std::string(200000, 'm')}, {"payload.tar", "p"}});
  testing::write_file(dir / "t.tar.lz4", testing::lz4_frame(inner));
  std::vector<int> lz4_percents;
  const ExtractOutcome lz4 = native_extract(dir / "t.tar.lz4", dir / "lz4out", ExtractionConflictPolicy::kSkip,
                                            [&](uint8_t p, uint32_t) { lz4_percents.push_back(p); }, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ExtractCompleted>(lz4)) << as_failed(lz4).failure.message();
  EXPECT_EQ(names_in(dir / "lz4out"), (std::set<std::string>{"m.txt", "payload.tar"}));
  // At least three reports that never go down. 100 comes only at completion, so the report before
  // it is at most 99.
  ASSERT_GE(lz4_percents.size(), 3u);
  EXPECT_TRUE(std::is_sorted(lz4_percents.begin(), lz4_percents.end()));
  EXPECT_EQ(lz4_percents.back(), 100);
  EXPECT_LE(lz4_percents[lz4_percents.size() - 2], 99);

  // A damaged stream fails as damaged even though its members were already written, and staging
  // goes away.
  std::string damaged = testing::lz4_frame(inner);
  // The data blocks still decode, so members reach the destination before the checksum at the
  // stream's end is checked.
  damaged[damaged.size() - 2] ^= 1;  // the content checksum
  testing::write_file(dir / "bad.tar.lz4", damaged);
  EXPECT_EQ(as_failed(native_extract(dir / "bad.tar.lz4", dir / "badout", ExtractionConflictPolicy::kSkip, {}, std::nullopt)).failure.message(),
            kNativeStreamDamagedMessage);
  std::filesystem::remove(dir / "bad.tar.lz4");

  // An unanswered kAsk policy reaching native_extract is refused as an internal error.
  EXPECT_EQ(as_failed(native_extract(archive, dir / "o2", ExtractionConflictPolicy::kAsk, {}, std::nullopt)).failure.message(),
            "Orvanta: 同名ファイルの処理方法を確認してから解凍してください [QV:ERR_INTERNAL]");
}

// Once its private folder is made, another user's folder takes its name, as only root could do
// here; the folder made is moved to "away".
fs::path g_parent;
// Finds the staging folder by its name prefix, moves it to "away", and makes a 0700 folder owned
// by nobody under the same name.
void put_another_users_folder_in_place() {
  for (const auto& item : fs::directory_iterator(g_parent)) {
    if (!item.path().filename().string().starts_with(".orvanta-staging-")) continue;
    EXPECT_EQ(::rename(item.path().c_str(), (g_parent / "away").c_str()), 0);
    EXPECT_EQ(::mkdir(item.path().c_str(), 0700), 0);
    EXPECT_EQ(::chown(item.path().c_str(), testing::kNobodyId, testing::kNobodyId), 0);
    return;
  }
  // No staging folder exists yet, so the hook re-arms itself to try again at the next hook point.
  platform::fault_injection::arm_hook(0, &put_another_users_folder_in_place);
}

// Another user's folder put under the private folder's name right after its making is refused and
// left as it is, and so is the folder made, moved away: the run fails as unsafe, and names neither,
// since nothing proves either the run's.
TEST(NativeRunners, AStagingFolderSwappedAtItsMakingIsLeftUnnamed) {
  if (const std::string why = testing::unprivileged_child_unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  TempDir dir;
  const fs::path archive = dir / "data.tar.gz";
  testing::write_file(archive, testing::gzip_member(tar_of({{"top.txt", "top"}})));
  g_parent = dir.path();
  platform::fault_injection::arm_hook(0, &put_another_users_folder_in_place);
  const ExtractOutcome outcome =
      native_extract(archive, dir / "out", ExtractionConflictPolicy::kSkip, {}, std::nullopt);
  // Disarmed right after the call, so no later test fires the hook.
  platform::fault_injection::disarm();
  const ExtractFailed failure = as_failed(outcome);
  EXPECT_EQ(failure.failure.code, AppErrorCode::ERR_DEST_UNSAFE) << failure.failure.message();
  // The streamed message reads front() only when the check fails, that is, only when the list is
  // not empty.
  EXPECT_TRUE(failure.residual_items.empty()) << failure.residual_items.front().path;
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(dir.path())) {
    struct stat st {};
    ASSERT_EQ(::lstat(item.path().c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      const std::string name = item.path().filename().string();
      // The first 17 characters are exactly ".orvanta-staging-", which drops the varying rest of
      // the name so the list compares the same on every run; the owner's uid is appended.
      left.push_back(name.substr(0, 17) + " " + std::to_string(st.st_uid));
    }
  }
  std::sort(left.begin(), left.end());
  const std::string nobody = std::to_string(testing::kNobodyId);
  // The swapped-in folder is still owned by nobody, and the moved one, "away", by uid 0, the user
  // running the test. No "out" folder exists.
  EXPECT_EQ(left, (std::vector<std::string>{".orvanta-staging- " + nobody, "away 0"}));
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(NativeRunners, HostileSingleStreamNamesAndTheSourceGuard) {
  TempDir dir;
  // "CON" is a reserved device name on Windows, and the output name is refused here too.
  testing::write_file(dir / "CON.lz4", testing::lz4_frame("x"));
  const ExtractFailed reserved = as_failed(native_extract(dir / "CON.lz4", dir / "out", ExtractionConflictPolicy::kSkip, {}, std::nullopt));
  EXPECT_EQ(reserved.failure.message(), "Orvanta: 出力ファイル名を決定できませんでした [QV:ERR_DEST_UNSAFE]");
  // The refusal comes before anything is made, not even the "out" folder.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"CON.lz4"});

  // The archive's own name, in another case, inside an archive extracted beside it.
  fs::create_directories(dir / "work");
  const fs::path archive = dir / "work/archive.tar.gz";
  // The member differs from the archive's name only in case, so extracting with kOverwrite into
  // the archive's own folder could replace the archive on a case-insensitive filesystem.
  testing::write_file(archive, testing::gzip_member(tar_of({{"ARCHIVE.TAR.GZ", "evil"}})));
  const ExtractFailed guarded = as_failed(native_extract(archive, dir / "work", ExtractionConflictPolicy::kOverwrite, {}, std::nullopt));
  EXPECT_EQ(guarded.failure.message(), "Orvanta: 解凍による元の圧縮ファイルの置き換えを防止しました [QV:ERR_DEST_UNSAFE]");
  // Nothing was written and the archive is untouched.
  EXPECT_EQ(names_in(dir / "work"), std::set<std::string>{"archive.tar.gz"});
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"CON.lz4", "work"}));
}

TEST(NativeRunners, ExtractSelectedNeedsTheListedNameExactly) {
  TempDir dir;
  const fs::path archive = dir / "data.tar.gz";
  testing::write_file(archive, testing::gzip_member(tar_of({{"a", "1"}, {"b", "2"}})));
  // "DATA.tar" differs only in case from the listed "data.tar" and is refused before any output
  // folder is made.
  EXPECT_EQ(as_failed(native_extract_selected(archive, dir / "o1", ExtractionConflictPolicy::kSkip, {"DATA.tar"}, {}, std::nullopt)).failure.message(),
            "Orvanta: 選択された項目が圧縮ファイルの内容と一致しません [QV:ERR_INPUT_NOT_FOUND]");
  EXPECT_FALSE(fs::exists(dir / "o1"));
  // Selecting the one listed name, "data.tar", extracts every member of the tar.
  const ExtractOutcome all = native_extract_selected(archive, dir / "o2", ExtractionConflictPolicy::kSkip, {"data.tar"}, {}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ExtractCompleted>(all));
  EXPECT_EQ(names_in(dir / "o2"), (std::set<std::string>{"a", "b"}));
}

TEST(NativeRunners, CancellationDuringALargeDecodeRemovesStaging) {
  TempDir dir;
  // Eight MiB of bytes computed from the index rather than a constant fill, so the decode lasts
  // over several progress reports.
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  testing::write_file(dir / "big.bin.lz4", testing::lz4_frame(big));

  // With the scope entered, the reservation native_extract makes is registered in it, and ids()
  // lists it.
  auto scope = child_scope_new();
  scope->enter();
  std::thread canceller;
  const ExtractOutcome outcome = native_extract(
      dir / "big.bin.lz4", dir / "out", ExtractionConflictPolicy::kSkip,
      [&](uint8_t percent, uint32_t) {
        // Only the first non-zero report starts the canceller; later reports return at once.
        if (percent == 0 || canceller.joinable()) return;
        // The newest id is the reservation native_extract made for this run.
        const uint64_t id = scope->ids().back();
        // The cancel comes from another thread, and the callback waits until the reservation sees
        // the request, so the decode is already cancelled when it resumes.
        canceller = std::thread([&] { scope->cancel_all(); });
        while (!reservation_cancel_requested(id)) std::this_thread::yield();
      },
      std::nullopt);
  // Joined before the outcome is checked, because the thread captures the scope by reference.
  canceller.join();
  child_scope_take_current();
  const ExtractFailed failed = as_failed(outcome);
  EXPECT_EQ(failed.failure.message(), kNativeCancelledMessage);
  EXPECT_TRUE(failed.cancelled);
  // Both the staging folder and the partly written output are gone.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"big.bin.lz4"});
}

// A closed task scope refuses the reservation with a message of its own that carries the tag
// ERR_CANCELLED; only the native cancellation itself marks the outcome cancelled.
TEST(NativeRunners, AClosedScopesRefusalIsNotANativeCancellation) {
  TempDir dir;
  testing::write_file(dir / "a.txt.lz4", testing::lz4_frame("a"));
  auto scope = child_scope_new();
  scope->enter();
  // Closed before the call, so reserving fails at once.
  scope->close();
  const ExtractOutcome outcome =
      native_extract(dir / "a.txt.lz4", dir / "out", ExtractionConflictPolicy::kSkip, {}, std::nullopt);
  child_scope_take_current();
  const ExtractFailed failed = as_failed(outcome);
  // The scope's own refusal is returned unchanged and is not marked as a cancellation.
  EXPECT_EQ(failed.failure, scope_closed_message());
  EXPECT_FALSE(failed.cancelled);
  // The refusal comes before the destination is created.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace orvanta
