#include "engines/unar_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine_common/active_child.h"
#include "platform/fault_injection.h"
#include "safefs/staging_area.h"
#include "router_fixtures.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const fs::path kUnar = "/usr/bin/unar";

// An ARC archive (a format 7zz does not read) made by the Debian arc tool. ARC keeps no folders;
// arc on Linux stores the names as given.
fs::path make_arc(const fs::path& folder,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(folder / "src");
  std::vector<std::string> args{"a", "../old.arc"};
  for (const auto& [name, content] : files) {
    write_file(folder / "src" / name, content);
    args.push_back(name);
  }
  EXPECT_EQ(testing::run_program("/usr/bin/arc", args, folder / "src").exit_code, 0);
  return folder / "old.arc";
}

fs::path script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A folder with stand-ins for lsar and unar. The lister reports `contents` (the "lsarContents"
// array); the extractor runs `unar_body`, where $5 is the output folder.
fs::path fake_engines(const fs::path& folder, const std::string& contents,
                      const std::string& unar_body) {
  fs::create_directories(folder);
  script(folder / "lsar", "printf '%s' '{\"lsarContents\":" + contents + "}'");
  return script(folder / "unar", unar_body);
}

// No private folder is left beside the destination.
void expect_no_private_folders(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".orvanta-")) << entry.path();
  }
}

ExtractCompleted completed(const ExtractOutcome& outcome) {
  if (const auto* failed = std::get_if<ExtractFailed>(&outcome)) {
    ADD_FAILURE() << failed->failure;
  }
  const auto* done = std::get_if<ExtractCompleted>(&outcome);
  return done != nullptr ? *done : ExtractCompleted{};
}

ExtractFailed failed(const ExtractOutcome& outcome) {
  const auto* failure = std::get_if<ExtractFailed>(&outcome);
  EXPECT_NE(failure, nullptr);
  return failure != nullptr ? *failure : ExtractFailed{};
}

TEST(UnarArguments, Order) {
  const auto secret =
      std::make_shared<const platform::SecretBuffer>(platform::SecretBuffer::copy_of("pw"));
  EXPECT_EQ(unar_arguments("/a/x.arc", "/s", {}, false, nullptr),
            (std::vector<std::string>{"-D", "-q", "-f", "-o", "/s", "/a/x.arc"}));
  EXPECT_EQ(unar_arguments("/a/x.arc", "/s", {"0", "2"}, true, secret),
            (std::vector<std::string>{"-D", "-q", "-f", "-o", "/s", "-i", "-p", "pw", "/a/x.arc",
                                      "0", "2"}));
  EXPECT_EQ(lsar_path_beside("/opt/orvanta/unar"), fs::path("/opt/orvanta/lsar"));
  EXPECT_EQ(lsar_path_beside("/opt/orvanta/"), fs::path("/opt/orvanta/lsar"));
}

// The request of an extraction under overwrite, without password, progress or mark.
UnarExtractRequest overwriting(fs::path unar, fs::path archive, fs::path destination) {
  return {.unar = std::move(unar),
          .archive = std::move(archive),
          .destination = std::move(destination),
          .policy = ExtractionConflictPolicy::kOverwrite,
          .password = nullptr,
          .progress = {},
          .zone = std::nullopt,
          .options = {}};
}

TEST(UnarExtract, RealArchiveIntoNewAndExistingDestinations) {
  TempDir dir;
  const fs::path archive = make_arc(dir.path(), {{"a.txt", "alpha\n"}, {"b.txt", std::string(5000, 'b')}});
  int progress_calls = 0;
  const ProgressCallback progress = [&](uint8_t percent, uint32_t items) {
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(items, 0u);
    ++progress_calls;
  };
  const fs::path out = dir / "out";
  const ExtractCompleted done = completed(unar_extract({
      kUnar, archive, out, ExtractionConflictPolicy::kOverwrite, nullptr, progress, std::nullopt, {}}));
  EXPECT_EQ(done.processed_items, 2u);
  EXPECT_FALSE(done.in_place);
  EXPECT_EQ(progress_calls, 1);
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(read_file(out / "b.txt") == std::string(5000, 'b'));

  // Into an existing destination that holds one of the names: skip keeps it.
  write_file(out / "b.txt", "mine");
  fs::remove(out / "a.txt");
  const ExtractCompleted again = completed(unar_extract({
      kUnar, archive, out, ExtractionConflictPolicy::kSkip, nullptr, {}, std::nullopt, {}}));
  ASSERT_TRUE(again.commit_report.has_value());
  EXPECT_EQ(again.commit_report->skipped, 1u);
  EXPECT_EQ(read_file(out / "b.txt"), "mine");
  EXPECT_EQ(read_file(out / "a.txt"), "alpha\n");
  expect_no_private_folders(dir.path());
  EXPECT_EQ(process_reservation_registry().entry_count(), 0u);
}

TEST(UnarExtract, SelectedEntries) {
  TempDir dir;
  const fs::path archive =
      make_arc(dir.path(), {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}, {"c.txt", "gamma\n"}});
  const fs::path out = dir / "out";
  // The same path twice is extracted once.
  const ExtractCompleted done = completed(
      unar_extract_selected(overwriting(kUnar, archive, out), {"c.txt", "a.txt", "c.txt"}));
  EXPECT_EQ(done.processed_items, 2u);
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"a.txt", "c.txt"}));

  // Names are matched byte for byte: case and a trailing '/' count; an empty selection is wrong.
  for (const std::vector<std::string>& selection :
       {std::vector<std::string>{"A.TXT"}, std::vector<std::string>{"a.txt", "missing"},
        std::vector<std::string>{}}) {
    const ExtractFailed f =
        failed(unar_extract_selected(overwriting(kUnar, archive, dir / "out2"), selection));
    EXPECT_EQ(f.failure, unar_failure_message(UnarFailure::kBadSelection));
    EXPECT_FALSE(f.cancelled);
  }
  EXPECT_FALSE(fs::exists(dir / "out2"));
  expect_no_private_folders(dir.path());
}

TEST(UnarExtract, IndexesFollowTheListingPositions) {
  TempDir dir;
  write_file(dir / "x.arc", "data");
  // The stand-in extractor records its arguments and creates the entries named by the indexes.
  const fs::path unar = fake_engines(
      dir / "engines",
      R"([{"XADFileName":"a.txt"},{"XADFileName":"docs/"},{"XADFileName":"b/c.txt"}])",
      "printf '%s\\n' \"$@\" > ../args; printf x > \"$5/a.txt\"");
  const ExtractCompleted done = completed(unar_extract_selected(
      overwriting(unar, dir / "x.arc", dir / "out"), {"b/c.txt", "a.txt"}));
  EXPECT_EQ(done.processed_items, 1u);
  const std::string args = read_file(dir / "args");
  EXPECT_TRUE(args.ends_with((dir / "x.arc").string() + "\n0\n2\n")) << args;
  EXPECT_NE(args.find("\n-i\n"), std::string::npos) << args;

  // "docs" does not select "docs/".
  EXPECT_EQ(failed(unar_extract_selected(overwriting(unar, dir / "x.arc", dir / "out"), {"docs"}))
                .failure,
            unar_failure_message(UnarFailure::kBadSelection));
}

TEST(UnarExtract, RefusalsBeforeAnythingStarts) {
  TempDir dir;
  // Policy ask: nothing runs (a missing engine would otherwise fail to launch).
  const ExtractFailed ask = failed(unar_extract({dir / "none" / "unar", dir / "x.arc", dir / "out",
                                                ExtractionConflictPolicy::kAsk, nullptr, {},
                                                std::nullopt, {}}));
  EXPECT_EQ(ask.failure, unar_failure_message(UnarFailure::kAskUnresolved));
  // The listing's failure is passed on.
  const ExtractFailed launch = failed(unar_extract({dir / "none" / "unar", dir / "x.arc",
                                                   dir / "out", ExtractionConflictPolicy::kSkip,
                                                   nullptr, {}, std::nullopt, {}}));
  EXPECT_EQ(launch.failure, unar_failure_message(UnarFailure::kLaunchFailed));
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// lsar and unar end with an exception on an argument that is not UTF-8 (read as a damaged
// archive). A folder named in Shift-JIS bytes ("日本語") is refused before either starts (the
// engines here are missing: a start would fail to launch) and nothing is written.
TEST(UnarPathsNotUtf8, RefusedBeforeLsarOrUnarStarts) {
  TempDir dir;
  const fs::path legacy = dir / "\x93\xfa\x96\x7b\x8c\xea";
  fs::create_directory(legacy);
  write_file(legacy / "x.arc", "data");
  write_file(dir / "y.arc", "data");
  const fs::path unar = dir / "none" / "unar";
  const fs::path lsar = dir / "none" / "lsar";
  const AppFailure unreadable = unar_failure_message(UnarFailure::kUnreadable);
  const AppFailure unsafe{AppErrorCode::ERR_DEST_UNSAFE, "Orvanta: パスの安全性を確認できませんでした"};
  const auto failure_of = [](const ExtractOutcome& outcome) { return failed(outcome).failure; };
  struct Case {
    const char* name;
    std::function<AppFailure()> run;
    AppFailure expected;
  };
  const Case cases[] = {
      {"inspect", [&] { return unar_inspect(lsar, legacy / "x.arc", nullptr).error(); }, unreadable},
      {"list", [&] { return unar_list(lsar, legacy / "x.arc", nullptr).error(); }, unreadable},
      {"test", [&] { return unar_test(unar, legacy / "x.arc", nullptr, {}).error(); }, unreadable},
      {"extract archive",
       [&] { return failure_of(unar_extract(overwriting(unar, legacy / "x.arc", dir / "out"))); },
       unreadable},
      {"extract selected archive",
       [&] {
         return failure_of(
             unar_extract_selected(overwriting(unar, legacy / "x.arc", dir / "out"), {"a"}));
       },
       unreadable},
      {"extract destination",
       [&] { return failure_of(unar_extract(overwriting(unar, dir / "y.arc", legacy / "out"))); },
       unsafe},
      {"extract selected destination",
       [&] {
         return failure_of(
             unar_extract_selected(overwriting(unar, dir / "y.arc", legacy / "out"), {"a"}));
       },
       unsafe},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.expected) << c.name;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"y.arc", legacy.filename().string()}))
        << c.name;
    EXPECT_EQ(names_in(legacy), std::vector<std::string>{"x.arc"}) << c.name;
  }
}

TEST(UnarExtract, StagedTreeIsCountedAndUnsafeItemsAreRefusedByTheCommit) {
  TempDir dir;
  write_file(dir / "x.arc", "data");
  // Only empty folders: each is one item.
  const fs::path folders = fake_engines(dir / "e1", R"([{"XADFileName":"a/"},{"XADFileName":"b/c/"}])",
                                        "exec /bin/mkdir -p \"$5/a\" \"$5/b/c\"");
  const ExtractCompleted done = completed(unar_extract({
      folders, dir / "x.arc", dir / "o1", ExtractionConflictPolicy::kOverwrite, nullptr, {}, std::nullopt, {}}));
  EXPECT_EQ(done.processed_items, 2u);
  EXPECT_TRUE(fs::is_directory(dir / "o1" / "b" / "c"));

  // A link that unar made from a link entry never reaches the destination.
  const fs::path link = fake_engines(dir / "e2", R"([{"XADFileName":"lnk"}])",
                                     "exec /bin/ln -s /etc/passwd \"$5/lnk\"");
  const ExtractFailed f = failed(unar_extract({link, dir / "x.arc", dir / "o2",
                                              ExtractionConflictPolicy::kOverwrite, nullptr, {},
                                              std::nullopt, {}}));
  EXPECT_EQ(f.failure, unar_failure_message(UnarFailure::kCommitFailed));
  EXPECT_FALSE(fs::exists(dir / "o2"));
  expect_no_private_folders(dir.path());
}

// A volume that keeps no modes (ntfs-3g without "permissions" shows every item as 0777) cannot
// hold the private folder unar writes into: extraction and test are refused as an unsafe
// destination before unar starts, and no folder is left.
TEST(UnarExtract, AVolumeWithoutModesIsAnUnsafeDestination) {
  TempDir dir;
  write_file(dir / "x.arc", "data");
  const fs::path engines = fake_engines(dir / "e", R"([{"XADFileName":"a.txt"}])",
                                        "printf a > \"$5/a.txt\"");
  const AppFailure unsafe{AppErrorCode::ERR_DEST_UNSAFE,
                          "Orvanta: パスの安全性を確認できませんでした"};
  // Read afresh: this process may have found the volume keeping modes before.
  forget_volume_mode_verdicts();
  platform::fault_injection::read_modes_as_open(true);
  const ExtractFailed f = failed(unar_extract({engines, dir / "x.arc", dir / "out",
                                              ExtractionConflictPolicy::kOverwrite, nullptr, {},
                                              std::nullopt, {}}));
  const auto tested = unar_test(engines, dir / "x.arc", nullptr, {});
  platform::fault_injection::read_modes_as_open(false);
  forget_volume_mode_verdicts();
  EXPECT_EQ(f.failure, unsafe);
  ASSERT_FALSE(tested.has_value());
  EXPECT_EQ(tested.error(), unsafe);
  EXPECT_FALSE(fs::exists(dir / "out"));
  expect_no_private_folders(dir.path());
}

TEST(UnarExtract, ExitCodeBusyTimeoutAndCancel) {
  TempDir dir;
  write_file(dir / "x.arc", "data");
  const fs::path failing = fake_engines(dir / "e1", "[]", "printf x > \"$5/partial\"; exit 1");
  ExtractFailed f = failed(unar_extract({failing, dir / "x.arc", dir / "out",
                                        ExtractionConflictPolicy::kOverwrite, nullptr, {},
                                        std::nullopt, {}}));
  EXPECT_EQ(f.failure, unar_failure_message(UnarFailure::kExtractFailed));
  expect_no_private_folders(dir.path());

  // Another run holds the destination.
  {
    auto held = acquire_reservation({dir / "out"});
    ASSERT_TRUE(held.has_value());
    f = failed(unar_extract({failing, dir / "x.arc", dir / "out", ExtractionConflictPolicy::kOverwrite,
                            nullptr, {}, std::nullopt, {}}));
    EXPECT_EQ(f.failure, unar_failure_message(UnarFailure::kBusy));
    EXPECT_FALSE(f.cancelled);
  }
  expect_no_private_folders(dir.path());

  const fs::path slow = fake_engines(dir / "e2", "[]", "exec sleep 60");
  f = failed(unar_extract({slow, dir / "x.arc", dir / "out", ExtractionConflictPolicy::kOverwrite,
                          nullptr, {}, std::nullopt, UnarRunOptions{300ms}}));
  EXPECT_EQ(f.failure, unar_failure_message(UnarFailure::kTimedOut));
  EXPECT_FALSE(f.cancelled);
  expect_no_private_folders(dir.path());

  const auto scope = child_scope_new();
  scope->enter();
  auto canceller = std::async(std::launch::async, [scope] {
    // Wait until the extractor runs (the listing's reservation has come and gone).
    for (int i = 0; i < 200 && process_reservation_registry().path_count() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    scope->close();
    scope->cancel_all();
  });
  f = failed(unar_extract({slow, dir / "x.arc", dir / "out", ExtractionConflictPolicy::kOverwrite,
                          nullptr, {}, std::nullopt, {}}));
  canceller.get();
  scope->take_current();
  EXPECT_EQ(f.failure, unar_failure_message(UnarFailure::kCancelled));
  EXPECT_TRUE(f.cancelled);
  EXPECT_FALSE(fs::exists(dir / "out"));
  expect_no_private_folders(dir.path());
  EXPECT_EQ(process_reservation_registry().entry_count(), 0u);
}

// A private folder the run cannot remove (the stand-in leaves an immutable file in it, as root
// may): a run that otherwise went well fails with what its clean-up says and names the folder
// where it stands, with everything committed; a run that failed keeps its own failure and names
// the folder after it. (The stand-in may start no process: it ends in the exec of chattr, which
// fails on the missing name of the second case after it has made the first immutable.)
TEST(UnarExtract, APrivateFolderThatCannotBeRemovedIsNamed) {
  TempDir dir;
  write_file(dir / "x.arc", "data");
  write_file(dir / "probe", "");
  if (testing::run_program("/usr/bin/chattr", {"+i", (dir / "probe").string()}, dir.path())
          .exit_code != 0) {
    GTEST_SKIP() << "chattr +i is refused here";
  }
  ASSERT_EQ(testing::run_program("/usr/bin/chattr", {"-i", (dir / "probe").string()}, dir.path())
                .exit_code,
            0);
  const struct {
    const char* label;
    const char* extra;  // a further name for chattr; a missing one makes the stand-in fail
    AppFailure failure;
    bool at_cleanup;
  } cases[] = {
      {"unar ends well", "", unar_failure_message(UnarFailure::kTempCleanupFailed), true},
      {"unar fails", " missing", unar_failure_message(UnarFailure::kExtractFailed), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path shared = dir / (std::string("shared-") + (c.at_cleanup ? "well" : "failed"));
    fs::create_directory(shared);
    const fs::path unar =
        fake_engines(shared / "e", R"([{"XADFileName":"a.txt"}])",
                     "printf a > \"$5/a.txt\"; cd -P \"${5%/*}\" && : > stuck && exec "
                     "/usr/bin/chattr +i stuck" + std::string(c.extra));
    const ExtractFailed f =
        failed(unar_extract(overwriting(unar, dir / "x.arc", shared / "out")));
    std::string left;
    for (const std::string& name : names_in(shared)) {
      if (name.starts_with(".orvanta-staging-")) left = name;
    }
    ASSERT_NE(left, "") << f.failure;
    EXPECT_EQ(f.failure, c.failure);
    EXPECT_EQ(f.failed_at_cleanup, c.at_cleanup);
    EXPECT_EQ(f.residual_items, (std::vector<ResidualItem>{{shared / left, true}}));
    EXPECT_EQ(f.commit_details.has_value(), c.at_cleanup);
    EXPECT_EQ(fs::exists(shared / "out" / "a.txt"), c.at_cleanup);
    EXPECT_EQ(names_in(shared / left), std::vector<std::string>{"stuck"});
    EXPECT_EQ(testing::run_program("/usr/bin/chattr", {"-i", (shared / left / "stuck").string()},
                                   dir.path())
                  .exit_code,
              0);
  }
}

// unar reads '\' in its "-o" folder as a separator: below a folder whose name holds one, an
// extraction, a selection and a test are refused before unar starts and leave nothing anywhere.
// In the archive operand unar reads it as it is: such an archive extracts elsewhere.
TEST(UnarExtract, ABackslashAboveTheOutputIsRefusedNotInTheArchive) {
  TempDir dir;
  const fs::path folder = dir / "back\\slash";
  const fs::path archive = make_arc(folder, {{"a.txt", "alpha\n"}});
  fs::remove_all(folder / "src");
  fs::copy_file(archive, folder / "o\\ld.arc");
  const std::string before = testing::tree_text(dir.path());

  const ExtractFailed whole = failed(unar_extract(overwriting(kUnar, archive, folder / "out")));
  EXPECT_EQ(whole.failure.code, AppErrorCode::ERR_DEST_UNSAFE) << whole.failure;
  const ExtractFailed chosen =
      failed(unar_extract_selected(overwriting(kUnar, archive, folder / "out"), {"a.txt"}));
  EXPECT_EQ(chosen.failure.code, AppErrorCode::ERR_DEST_UNSAFE) << chosen.failure;
  const auto tested = unar_test(kUnar, archive, nullptr, {});
  ASSERT_FALSE(tested.has_value());
  EXPECT_EQ(tested.error().code, AppErrorCode::ERR_DEST_UNSAFE) << tested.error();
  EXPECT_EQ(testing::tree_text(dir.path()), before);
  EXPECT_EQ(process_reservation_registry().entry_count(), 0u);

  const ExtractCompleted done =
      completed(unar_extract(overwriting(kUnar, folder / "o\\ld.arc", dir / "out")));
  EXPECT_EQ(done.processed_items, 1u);
  EXPECT_EQ(testing::tree_text(dir / "out"), "a.txt=alpha\n");
  expect_no_private_folders(dir.path());
}

TEST(UnarTest, RealArchivePassesAndDamageIsReported) {
  TempDir dir;
  const fs::path archive = make_arc(dir.path(), {{"a.txt", std::string(4000, 'q')}});
  const auto passed = unar_test(kUnar, archive, nullptr, {});
  ASSERT_TRUE(passed.has_value()) << passed.error();
  EXPECT_FALSE(passed->warnings);
  expect_no_private_folders(dir.path());
  EXPECT_FALSE(fs::exists(dir / "orvanta-test-output"));

  // Flip bytes of the compressed data: the CRC no longer matches.
  std::string bytes = read_file(archive);
  for (size_t i = 40; i < bytes.size() - 4; i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  write_file(dir / "bad.arc", bytes);
  EXPECT_EQ(unar_test(kUnar, dir / "bad.arc", nullptr, {}).error(),
            unar_failure_message(UnarFailure::kDamaged));
  expect_no_private_folders(dir.path());
}

TEST(UnarTest, StandInOutcomes) {
  TempDir dir;
  write_file(dir / "x.arc", "data");
  EXPECT_EQ(unar_test(script(dir / "u1", "exit 1"), dir / "x.arc", nullptr, {}).error(),
            unar_failure_message(UnarFailure::kDamaged));
  EXPECT_EQ(unar_test(script(dir / "u2", "exec sleep 60"), dir / "x.arc", nullptr, {},
                      UnarRunOptions{300ms})
                .error(),
            unar_failure_message(UnarFailure::kTimedOut));
  EXPECT_TRUE(unar_test(script(dir / "u3", "printf x > \"$5/f\""), dir / "x.arc", nullptr, {})
                  .has_value());
  EXPECT_EQ(unar_test(dir / "missing", dir / "x.arc", nullptr, {}).error(),
            unar_failure_message(UnarFailure::kLaunchFailed));
  expect_no_private_folders(dir.path());
}

// A private folder taken from under unar (moved away, as another user of a shared folder without
// the sticky bit may) fails the test as an unsafe destination, whether unar then fails or ends
// well: never as a damaged archive, nor as a pass. The folder moved away is left where it went.
// (The stand-in may start no process: it moves the folder by exec, into "away", by the name that
// the folder it inherited has, as another user would.)
TEST(UnarTest, APrivateFolderTakenWhileUnarRunsIsAnUnsafeDestination) {
  TempDir dir;
  write_file(dir / "x.arc", "data");
  const std::string away = (dir / "away").string();
  const struct {
    const char* label;
    std::string body;
  } cases[] = {
      {"unar fails",
       "cd -P \"${5%/*}\" && exec mv \"$PWD\" '" + (dir / "missing").string() + "' '" + away + "'"},
      {"unar ends well", "cd -P \"${5%/*}\" && exec mv \"$PWD\" '" + away + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directory(dir / "away");
    const auto tested = unar_test(script(dir / "unar", c.body), dir / "x.arc", nullptr, {});
    ASSERT_FALSE(tested.has_value());
    EXPECT_EQ(tested.error().code, AppErrorCode::ERR_DEST_UNSAFE) << tested.error();
    EXPECT_FALSE(fs::is_empty(dir / "away"));
    expect_no_private_folders(dir.path());
    fs::remove_all(dir / "away");
  }
}

}  // namespace
}  // namespace orvanta
