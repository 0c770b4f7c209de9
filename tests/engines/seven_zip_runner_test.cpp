/*
 * Tests the 7zz runner from building its argument list to controlling its process. The first group
 * runs nothing: it checks how SevenZipArgs gains charset, password and progress switches, and how
 * build_sevenzip_command moves a password out of the argument list into standard input. The
 * SevenZipRun fixture builds a small tree in a temporary folder and packs it with the real 7zz.
 * Its tests then check extraction, progress, passwords, failure tags, reservations, disk-full
 * classification, listings and observer events. The last group starts children that block on a
 * FIFO, or a shell script run as the engine, cancels them from a second thread through a child
 * scope, and reads /proc to check that no child or group remains.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app_error.h"
#include "engine_common/active_child.h"
#include "engines/engine_paths.h"
#include "engines/seven_zip_interface.h"
#include "engines/seven_zip_output.h"
#include "engines/seven_zip_runner.h"
#include "observe/execution_stack.h"
#include "observe/observer_state.h"
#include "observe/operation_observer.h"
#include "platform/child_process.h"
#include "platform/secret_buffer.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::read_file;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Wraps the text in a shared SecretBuffer, the form that insert_password_switch and the fixture
// helpers take for a password.
platform::SharedSecret secret(std::string_view text) {
  return std::make_shared<const platform::SecretBuffer>(platform::SecretBuffer::copy_of(text));
}

// Returns the tag that error_tag_of_message finds, or an empty string when there is none, so
// comparing with a tag name fails cleanly instead of touching an empty optional.
std::string tag_of(const std::string& message) {
  return std::string(error_tag_of_message(message).value_or(""));
}

// Reads the command's standard input to its end in 4096-byte pieces. "<null>" marks a command
// built with no input stream, which keeps an absent stream apart from an empty one. Reading uses
// up the stream, so each command can be checked only once.
std::string stdin_of(SevenZipCommand& command) {
  if (!command.standard_input) return "<null>";
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto n = platform::read_some(command.standard_input.get(), buffer);
    // A failed read and a zero-byte read both end the loop, so an error gives back whatever was
    // collected so far.
    if (!n || *n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

// --- Argument lists and the command ------------------------------------------------------------

TEST(SevenZipArgs, ExtractionWithCharsetAndPassword) {
  // The list already holds -sccUTF-8, so none is added. The -mcp and -p switches land before "--",
  // where 7zz still reads them as switches.
  const SevenZipArgs base{"x", "-o/out", "-sccUTF-8", "-aoa", "--", "/a.7z"};
  auto charset = apply_charset_switch(base, "cp932");
  ASSERT_TRUE(charset);
  // The list gains only a bare -p; the secret travels beside it and never as text in it.
  const SevenZipArgs with_password = insert_password_switch(*charset, secret("pw"));
  EXPECT_THAT(with_password.arguments(),
              ElementsAre("x", "-o/out", "-sccUTF-8", "-aoa", "-mcp=932", "-p", "--", "/a.7z"));
  // Building prepends -y, drops the -p and feeds the password to standard input; the progress
  // switches -bsp1 -bb1 sit before "--".
  auto command = build_sevenzip_command("/usr/bin/7zz", add_progress_switches(with_password));
  ASSERT_TRUE(command);
  // The password never reaches the command line: it waits in standard input.
  EXPECT_THAT(command->arguments, ElementsAre("-y", "x", "-o/out", "-sccUTF-8", "-aoa", "-mcp=932",
                                              "-bsp1", "-bb1", "--", "/a.7z"));
  EXPECT_EQ(stdin_of(*command), "pw");
}

TEST(SevenZipArgs, CharsetRules) {
  // A list that already names a code page keeps it: cp932 is not added beside -mcp=65001, and a
  // missing charset leaves the list untouched.
  const SevenZipArgs existing{"x", "-mcp=65001", "--", "a.7z"};
  EXPECT_THAT(apply_charset_switch(existing, "cp932")->arguments(),
              ElementsAre("x", "-mcp=65001", "--", "a.7z"));
  EXPECT_THAT(apply_charset_switch(existing, std::nullopt)->arguments(),
              ElementsAreArray(existing.arguments()));
  // Each accepted charset name paired with the -mcp switch it becomes; the names are lower case.
  const std::pair<const char*, const char*> switches[] = {
      {"utf8", "-mcp=65001"}, {"cp932", "-mcp=932"}, {"cp949", "-mcp=949"},
      {"gbk", "-mcp=936"},    {"big5", "-mcp=950"}};
  // With no "--" in the list, the switch goes right after the command word, ahead of the archive
  // name.
  for (const auto& [name, expected] : switches) {
    EXPECT_THAT(apply_charset_switch(SevenZipArgs{"l", "a.7z"}, name)->arguments(),
                ElementsAre("l", expected, "a.7z"));
  }
  // Appended when only switches follow the command word.
  EXPECT_THAT(apply_charset_switch(SevenZipArgs{"l", "-slt"}, "gbk")->arguments(),
              ElementsAre("l", "-slt", "-mcp=936"));
  // Names are matched exactly, so "UTF8" is refused with a message carrying the ERR_INTERNAL tag
  // instead of being passed on to 7zz.
  auto bad = apply_charset_switch(existing, "UTF8");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Orvanta: ファイル名の文字コード指定が正しくありません [QV:ERR_INTERNAL]");
}

TEST(SevenZipArgs, ProgressSwitchesBeforeTheEndOfSwitches) {
  // The progress switches go before "--" when the list has one, and at the end otherwise.
  EXPECT_THAT(add_progress_switches(SevenZipArgs{"t", "--", "a"}).arguments(),
              ElementsAre("t", "-bsp1", "-bb1", "--", "a"));
  EXPECT_THAT(add_progress_switches(SevenZipArgs{"t", "a"}).arguments(),
              ElementsAre("t", "a", "-bsp1", "-bb1"));
}

// The working folder stays with the list through every switch operation into the command.
TEST(BuildSevenZipCommand, WorkingFolderTravelsWithTheList) {
  SevenZipArgs args{"x", "-oout", "--", "/a/x.zip"};
  // The "*" in the folder name must reach the command unchanged after every switch operation.
  args.set_working_folder("/a/w*d");
  auto adjusted = apply_charset_switch(insert_password_switch(args, secret("pw")), "cp932");
  ASSERT_TRUE(adjusted);
  auto command = build_sevenzip_command("/usr/bin/7zz", add_progress_switches(*adjusted));
  ASSERT_TRUE(command);
  EXPECT_EQ(command->working_folder, "/a/w*d");
  // A list that never set a folder gives an empty working_folder.
  auto ours = build_sevenzip_command("/usr/bin/7zz", SevenZipArgs{"t", "--", "/a/x.zip"});
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->working_folder, "");
}

TEST(BuildSevenZipCommand, PasswordGoesToStandardInputForEveryCommand) {
  // A list to build, paired with the exact arguments the built command must carry.
  struct Case {
    SevenZipArgs args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // "-sccUTF-8" comes right after "-y" when missing; "t" loses the switch, "a" keeps "-p".
      {insert_password_switch(SevenZipArgs{"t", "--", "a.7z"}, secret("q\"uote")),
       {"-y", "-sccUTF-8", "t", "--", "a.7z"}},
      {insert_password_switch(SevenZipArgs{"a", "-t7z", "--", "a.7z", "in"}, secret("pw")),
       {"-y", "-sccUTF-8", "a", "-t7z", "-p", "--", "a.7z", "in"}},
      // A password written into the list by hand is moved all the same.
      {SevenZipArgs{"l", "-pplain", "--", "a.7z"}, {"-y", "-sccUTF-8", "l", "--", "a.7z"}},
  };
  for (const Case& c : cases) {
    auto command = build_sevenzip_command("/usr/bin/7zz", c.args);
    ASSERT_TRUE(command);
    EXPECT_THAT(command->arguments, ElementsAreArray(c.expected));
    // Every case here moved a password, the hand-written -pplain included, so each command must
    // have an input stream.
    EXPECT_NE(stdin_of(*command), "<null>");
  }
  // An empty password hides nothing and stays.
  auto empty = build_sevenzip_command("/usr/bin/7zz",
                                      insert_password_switch(SevenZipArgs{"t", "a"}, secret("")));
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->arguments, ElementsAre("-y", "t", "-p", "a"));
  // "<null>" here means no stream was made at all, so 7zz sees only the bare -p.
  EXPECT_EQ(stdin_of(*empty), "<null>");
}

TEST(BuildSevenZipCommand, PasswordTransportRefusals) {
  // Line feed, carriage return and \x1A are each refused. The entry "x" is swapped just below for
  // a password holding an embedded NUL, which a const char* could not carry.
  for (const char* bad : {"a\nb", "a\rb", "a\x1A", "x"}) {
    std::string password = bad;
    // The length-3 constructor keeps the NUL that a C string would cut off.
    if (password == "x") password = std::string("a\0b", 3);
    auto command = build_sevenzip_command(
        "/usr/bin/7zz", insert_password_switch(SevenZipArgs{"t", "a"}, secret(password)));
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), password_characters_message());
  }
  // 262144 characters is accepted and 262145 is refused, so the limit includes 262144 itself.
  auto at_limit = build_sevenzip_command(
      "/usr/bin/7zz",
      insert_password_switch(SevenZipArgs{"t", "a"}, secret(std::string(262144, 'p'))));
  EXPECT_TRUE(at_limit);
  auto too_long = build_sevenzip_command(
      "/usr/bin/7zz",
      insert_password_switch(SevenZipArgs{"t", "a"}, secret(std::string(262145, 'p'))));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), password_too_long_message());
}

// --- Runs of the real 7zz ------------------------------------------------------------------------

class SevenZipRun : public ::testing::Test {
 protected:
  // Finds 7zz through engine_path_7z and stops every fixture test early if it is missing or not
  // executable. Then writes src with three 300000-byte files and sub/a.txt.
  void SetUp() override {
    auto path = engine_path_7z();
    ASSERT_TRUE(path);
    seven_zip_ = *path;
    ASSERT_TRUE(platform::is_executable_file(seven_zip_)) << seven_zip_;
    fs::create_directories(dir_ / "src" / "sub");
    // The fixed seed gives the same file contents on every run.
    std::mt19937 random(7);
    for (int i = 0; i < 3; ++i) {
      std::string data(300000, '\0');
      for (char& c : data) c = static_cast<char>(random());
      write_file(dir_ / "src" / ("f" + std::to_string(i) + ".bin"), data);
    }
    write_file(dir_ / "src" / "sub" / "a.txt", "hello\n");
  }

  // Creates an archive of src/ with the real 7zz.
  void create(const std::string& name, std::vector<std::string> switches,
              platform::SharedSecret password = nullptr) {
    // The list reads "a", the given switches, "--", the archive path and the src folder, with no
    // reservation and no callbacks. A failing ASSERT returns only from create, so the calling test
    // goes on.
    std::vector<std::string> list = {"a"};
    list.insert(list.end(), switches.begin(), switches.end());
    list.insert(list.end(), {"--", (dir_ / name).string(), (dir_ / "src").string()});
    auto result = run_sevenzip(seven_zip_, insert_password_switch(SevenZipArgs(list), password),
                               {}, {}, {}, {});
    ASSERT_TRUE(result) << result.error();
  }

  // Holds a run's result together with what its callbacks saw: (p, n) progress pairs, item names,
  // and the failed flag of each finishing call.
  struct Run {
    std::expected<SevenZipRunSuccess, EngineFailure> result;
    std::vector<std::pair<int, uint32_t>> progress;
    std::vector<std::string> items;
    std::vector<bool> finished;
  };

  // The three lambdas capture r by reference. This holds because run_sevenzip returns before r is
  // returned.
  Run run(SevenZipArgs args, std::vector<fs::path> reserve = {}) {
    Run r;
    r.result = run_sevenzip(
        seven_zip_, args, std::move(reserve),
        [&](uint8_t p, uint32_t n) { r.progress.emplace_back(p, n); },
        [&](std::string_view name) { r.items.emplace_back(name); },
        [&](bool failed) { r.finished.push_back(failed); });
    return r;
  }

  // Extracts with -aoa into dir_/out and reserves that folder for the run; a null password leaves
  // the list without -p.
  Run extract(const std::string& archive, const std::string& out,
              platform::SharedSecret password = nullptr) {
    return run(insert_password_switch(
                   SevenZipArgs{"x", "-o" + (dir_ / out).string(), "-sccUTF-8", "-aoa", "--",
                                (dir_ / archive).string()},
                   password),
               {dir_ / out});
  }

  TempDir temp_;
  // dir_ is initialised from temp_, which is declared first, so the temporary folder exists before
  // dir_ reads its path.
  fs::path dir_ = temp_.path();
  std::string seven_zip_;
};

TEST_F(SevenZipRun, ExtractionCountsItemsAndReportsProgress) {
  create("t.7z", {"-t7z"});
  Run r = extract("t.7z", "out");
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->exit_code, 0);
  EXPECT_FALSE(r.result->warnings);
  // src, src/sub, three files and a.txt, each once.
  EXPECT_EQ(r.result->processed_items, 6u);
  EXPECT_EQ(r.items.size(), 6u);
  EXPECT_THAT(r.items, ::testing::Contains("src/sub/a.txt"));
  ASSERT_FALSE(r.progress.empty());
  // The last progress call reports 100 percent with all 6 items.
  EXPECT_EQ(r.progress.back(), std::make_pair(100, 6u));
  // Neither the percent nor the item count goes down from one call to the next.
  for (size_t i = 1; i < r.progress.size(); ++i) {
    EXPECT_GE(r.progress[i].first, r.progress[i - 1].first);
    EXPECT_GE(r.progress[i].second, r.progress[i - 1].second);
  }
  // The finishing callback ran once, with false for a successful run.
  EXPECT_THAT(r.finished, ElementsAre(false));
  EXPECT_EQ(read_file(dir_ / "out" / "src" / "sub" / "a.txt"), "hello\n");
  // The reservation is gone once the run returned.
  EXPECT_TRUE(acquire_reservation({dir_ / "out"}));
}

TEST_F(SevenZipRun, ZipAndTarRoundTrip) {
  create("t.zip", {"-tzip"});
  create("t.tar", {"-ttar"});
  // Each format must extract the same 6 items, and a test run with "t" must also end at 100
  // percent.
  for (const char* name : {"t.zip", "t.tar"}) {
    Run r = extract(name, std::string("out-") + name);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.result->processed_items, 6u) << name;
    Run t = run(SevenZipArgs{"t", "--", (dir_ / name).string()});
    ASSERT_TRUE(t.result) << t.result.error();
    EXPECT_EQ(t.progress.back().first, 100);
  }
}

TEST_F(SevenZipRun, PasswordsRightWrongAndMissing) {
  // The 7z password holds a non-ASCII letter, double quotes and a backslash, which a command line
  // would need to quote. -mhe=on also encrypts the headers, so even a listing needs the password.
  create("enc.7z", {"-t7z", "-mhe=on"}, secret("Pässword \"q\" \\"));
  create("aes.zip", {"-tzip", "-mem=AES256"}, secret("zip-secret"));
  struct Case {
    const char* archive;
    const char* right;
  };
  // Each archive is extracted three times, each into its own folder: with the right password, a
  // wrong one and none.
  for (const Case c : {Case{"enc.7z", "Pässword \"q\" \\"}, Case{"aes.zip", "zip-secret"}}) {
    Run right = extract(c.archive, std::string("right-") + c.archive, secret(c.right));
    ASSERT_TRUE(right.result) << c.archive << right.result.error();
    EXPECT_EQ(right.result->processed_items, 6u);

    Run wrong = extract(c.archive, std::string("wrong-") + c.archive, secret("nope"));
    ASSERT_FALSE(wrong.result) << c.archive;
    // A wrong password surfaces as an engine failure naming exit code 2, yet
    // classify_password_outcome still sorts it as kWrong, and password_failure_message swaps in
    // the wrong-password text.
    EXPECT_THAT(wrong.result.error().failure.message(), StartsWith("Orvanta: 処理に失敗しました（コード 2）…\n"));
    EXPECT_EQ(tag_of(wrong.result.error().failure.message()), "ERR_ENGINE_FAILED");
    EXPECT_EQ(classify_password_outcome(wrong.result.error()), PasswordOutcome::kWrong)
        << wrong.result.error();
    EXPECT_EQ(password_failure_message(wrong.result.error()), password_wrong_message());
    EXPECT_THAT(wrong.finished, ElementsAre(true));

    // With no password given, the hint is the password-required text, not the wrong-password one.
    Run missing = extract(c.archive, std::string("missing-") + c.archive);
    ASSERT_FALSE(missing.result) << c.archive;
    EXPECT_EQ(password_hint_message(missing.result.error()), password_required_message())
        << missing.result.error();
  }
}

// 4096 bytes of "j" match no archive format. The engine text classifies as unreadable, and the
// outcome kOther means no password message replaces the failure.
TEST_F(SevenZipRun, NotAnArchiveFailsAsUnreadable) {
  write_file(dir_ / "junk.7z", std::string(4096, 'j'));
  Run r = run(SevenZipArgs{"t", "--", (dir_ / "junk.7z").string()});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(tag_of(r.result.error().failure.message()), "ERR_ENGINE_FAILED");
  EXPECT_EQ(classify_engine_error_text(r.result.error().engine_text), AppErrorCode::ERR_ARCHIVE_UNREADABLE);
  EXPECT_EQ(classify_password_outcome(r.result.error()), PasswordOutcome::kOther);
}

TEST_F(SevenZipRun, EngineTextNeverCarriesATag) {
  // An entry named like a tag shows up in the failure text of a wrong password.
  write_file(dir_ / "src" / "x [QV:ERR_CANCELLED]", "t");
  create("tagged.zip", {"-tzip", "-mem=AES256"}, secret("pw"));
  Run r = extract("tagged.zip", "tagged", secret("other"));
  ASSERT_FALSE(r.result);
  // The bracket-colon form in the entry name comes back with a space instead of the colon, so the
  // only tag found is the runner's own ERR_ENGINE_FAILED.
  EXPECT_THAT(r.result.error().failure.message(), HasSubstr("x [QV ERR_CANCELLED]"));
  EXPECT_EQ(tag_of(r.result.error().failure.message()), "ERR_ENGINE_FAILED");
}

// A path with no file behind it fails at launch with ERR_ENGINE_LAUNCH, and the out reservation is
// released even though no child ever ran.
TEST_F(SevenZipRun, MissingEngineIsALaunchFailure) {
  auto r = run_sevenzip((dir_ / "no-7zz").string(), SevenZipArgs{"t", "--", "x.7z"},
                        {dir_ / "out"}, {}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().failure.message(), StartsWith("Orvanta: エンジンの起動に失敗しました: "));
  EXPECT_EQ(tag_of(r.error().failure.message()), "ERR_ENGINE_LAUNCH");
  EXPECT_TRUE(acquire_reservation({dir_ / "out"}));  // nothing stays reserved
}

// While out is held, a run asking for out/inner is refused, so a reservation also covers the
// folders beneath it.
TEST_F(SevenZipRun, BusyDestinationIsRefused) {
  create("t.7z", {"-t7z"});
  auto held = acquire_reservation({dir_ / "out"});
  ASSERT_TRUE(held);
  Run r = extract("t.7z", "out/inner");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().failure, reservation_busy_message());
  // The refusal comes before anything starts: no finishing callback runs and out is never created.
  EXPECT_TRUE(r.finished.empty());
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(SevenZipRun, FullDiskIsClassifiedAsDiskFull) {
  create("t.7z", {"-t7z"});
  const fs::path mount_point = dir_ / "small";
  fs::create_directories(mount_point);
  // Mounting needs privileges, so the test skips wherever mount fails. A 128k tmpfs cannot hold
  // the three 300000-byte files.
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=128k") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  // The mount is detached with MNT_DETACH right after the run and before any assert, so a failing
  // assert cannot leave it mounted, and a busy mount still goes away.
  Run r = run(SevenZipArgs{"x", "-o" + (mount_point / "out").string(), "-sccUTF-8", "-aoa", "--",
                           (dir_ / "t.7z").string()});
  ::umount2(mount_point.c_str(), MNT_DETACH);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(classify_engine_error_text(r.result.error().engine_text), AppErrorCode::ERR_DISK_FULL)
      << r.result.error();
  // A run with a password keeps this message: the disk is full, the password is not wrong.
  EXPECT_EQ(password_failure_message(r.result.error()), r.result.error().failure);
}

TEST_F(SevenZipRun, CaptureOfAListing) {
  create("t.7z", {"-t7z"});
  // run_sevenzip_capture hands back the whole standard output; -slt gives one "Path = " line per
  // entry.
  auto listing = run_sevenzip_capture(
      seven_zip_, SevenZipArgs{"l", "-slt", "-sccUTF-8", "--", (dir_ / "t.7z").string()});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->exit_code, 0);
  EXPECT_THAT(listing->standard_output, HasSubstr("Path = src/sub/a.txt"));

  // With encrypted headers, a listing fails without a password. listing_password_message maps that
  // failure to the password-required text, and a wrong password to the wrong-password text.
  create("enc.7z", {"-t7z", "-mhe=on"}, secret("pw"));
  auto locked = run_sevenzip_capture(
      seven_zip_, SevenZipArgs{"l", "-slt", "-sccUTF-8", "--", (dir_ / "enc.7z").string()});
  ASSERT_FALSE(locked);
  EXPECT_EQ(listing_password_message(locked.error()),
            password_required_message())
      << locked.error();
  auto wrong = run_sevenzip_capture(
      seven_zip_, insert_password_switch(
                      SevenZipArgs{"l", "-slt", "-sccUTF-8", "--", (dir_ / "enc.7z").string()},
                      secret("bad")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(listing_password_message(wrong.error()),
            password_wrong_message());

  // A launch failure carries no exit code, and its message starts with the capture runner's own
  // launch prefix.
  auto missing = run_sevenzip_capture((dir_ / "no-7zz").string(), SevenZipArgs{"l", "x"});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().exit_code);
  EXPECT_THAT(missing.error().failure.message(), StartsWith("起動失敗: "));
}

TEST_F(SevenZipRun, TheObserverRecordsTheEngineRun) {
  // Timing persistence is switched on and an operation begun, so the create run below is recorded
  // under that operation's id.
  ASSERT_TRUE(observe::set_timing_persistence());
  observe::OperationGuard operation = observe::begin_operation_now(0);
  create("t.7z", {"-t7z"});
  std::vector<observe::TimingEvent> engine_events;
  // The create call is the only run recorded for the operation; its engine events are picked out
  // by purpose.
  const std::vector<observe::TimingRun> runs =
      observe::copy_held_runs(operation.operation->operation_id);
  ASSERT_EQ(runs.size(), 1u);
  for (const observe::TimingEvent& event : runs.front().events) {
    if (event.purpose == observe::ExecutionPurpose::kEngine) engine_events.push_back(event);
  }
  std::vector<observe::TimingStage> stages;
  for (const auto& event : engine_events) stages.push_back(event.stage);
  // The engine span must show exactly these five stages, in this order.
  EXPECT_THAT(stages, ElementsAre(observe::TimingStage(observe::Stage::kSpanStarted),
                                  observe::TimingStage(observe::Stage::kEngineSelected),
                                  observe::TimingStage(observe::Stage::kEngineStarted),
                                  observe::TimingStage(observe::Stage::kEngineDataDone),
                                  observe::TimingStage(observe::Stage::kSpanDone)));
  ASSERT_EQ(engine_events.size(), 5u);
  // The second event, kEngineSelected, must carry EngineMetadata. std::get throws if it holds
  // another type, which fails the test; no version is recorded.
  const auto& engine = std::get<observe::EngineMetadata>(*engine_events[1].metadata);
  EXPECT_EQ(engine.kind, observe::TimingEngineKind::kSevenZip);
  EXPECT_EQ(engine.version, std::nullopt);
  // The guard is moved into end_operation_scope, which closes the operation this test began.
  observe::end_operation_scope(std::move(operation));
}

// --- Cancellation and the job ------------------------------------------------------------------

// The children of this process whose command is `name`.
std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string leaf = entry.path().filename();
    // Only numeric entries of /proc are processes.
    if (leaf.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name lies between the first "(" and the last ")" of stat; taking the last ")"
    // keeps a name that holds ")" whole.
    const size_t open = line.find('('), close = line.rfind(')');
    // A process that exits between the listing and the read leaves an empty line and is skipped
    // here.
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) != name) continue;
    // After ") " come the state letter and then the parent pid.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // Only direct children of this test process are counted.
    if (parent == ::getpid()) found.push_back(std::stoi(leaf));
  }
  return found;
}

// Signal 0 sent to the negated id probes the process group without signalling it. EPERM still
// means the group exists but cannot be signalled from here.
bool group_exists(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

// Waits until `probe` gives a non-empty answer.
template <typename Probe>
auto wait_for(Probe probe) {
  // Polls every 10 ms, up to 1000 times, then gives an empty value of the probe's type, which the
  // caller's size check rejects.
  for (int i = 0; i < 1000; ++i) {
    if (auto value = probe(); !value.empty()) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return decltype(probe()){};
}

TEST_F(SevenZipRun, CancelledThroughTheChildScopeLeavesNothingBehind) {
  // 7zz blocks opening a FIFO for reading until a writer comes: a run that never ends by itself.
  const fs::path fifo = dir_ / "blocked.7z";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The scope is entered on this thread, so the run below belongs to it and cancel_all can reach
  // its child.
  auto scope = child_scope_new();
  scope->enter();

  std::vector<pid_t> seen;
  std::string cmdline;
  // Waits for the single blocked 7zz child and copies its command line from /proc while it still
  // lives.
  std::thread canceller([&] {
    seen = wait_for([] { return children_named("7zz"); });
    if (seen.size() == 1) {
      cmdline = read_file(fs::path("/proc") / std::to_string(seen[0]) / "cmdline");
    }
    // close comes first, so the scope refuses new runs, as the end of this test checks, and only
    // then does cancel_all stop the running child.
    scope->close();
    scope->cancel_all();
  });
  std::vector<bool> finished_before_release;
  auto result = run_sevenzip(
      seven_zip_,
      insert_password_switch(SevenZipArgs{"t", "--", fifo.string()}, secret("TopSecret-42")),
      {dir_ / "reserved"}, {}, {},
      [&](bool failed) {
        finished_before_release.push_back(failed);
        // Still reserved while the finishing step runs.
        EXPECT_FALSE(acquire_reservation({dir_ / "reserved"}));
      });
  canceller.join();
  // The scope leaves this thread before the checks; the refused run below is wrapped in the same
  // enter and take_current pair.
  scope->take_current();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure.message(), "Orvanta: 処理をキャンセルしました [QV:ERR_CANCELLED]");
  EXPECT_THAT(finished_before_release, ElementsAre(true));
  ASSERT_EQ(seen.size(), 1u);
  // The check uses the child's pid as its group id; no group with that id may remain.
  EXPECT_FALSE(group_exists(seen[0]));
  EXPECT_TRUE(children_named("7zz").empty());  // reaped, not a zombie
  EXPECT_TRUE(scope->is_idle());
  // The password was handed over through standard input, never on the command line.
  EXPECT_THAT(cmdline, HasSubstr("blocked.7z"));
  EXPECT_EQ(cmdline.find("TopSecret-42"), std::string::npos);
  // The closed scope refuses the next run before anything starts.
  scope->enter();
  auto refused = run_sevenzip(seven_zip_, SevenZipArgs{"t", "--", fifo.string()}, {}, {}, {}, {});
  scope->take_current();
  ASSERT_FALSE(refused);
  EXPECT_EQ(tag_of(refused.error().failure.message()), "ERR_CANCELLED");
}

TEST_F(SevenZipRun, CancellationKillsWhatTheEngineStarted) {
  // A stand-in engine that starts a grandchild and waits for it.
  const fs::path fake = dir_ / "fake-7zz";
  // The script starts sleep in the background, writes its pid to a file and waits on it, so the
  // grandchild can be found by pid.
  write_file(fake, "#!/bin/sh\nsleep 60 &\necho $! > \"" + (dir_ / "grandchild").string() +
                       "\"\nwait\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto scope = child_scope_new();
  scope->enter();
  // Cancelling waits until the pid file has content, so the grandchild surely exists by then.
  std::thread canceller([&] {
    wait_for([&] { return read_file(dir_ / "grandchild"); });
    scope->close();
    scope->cancel_all();
  });
  auto result = run_sevenzip(fake.string(), SevenZipArgs{"t", "--", "x"}, {}, {}, {}, {});
  canceller.join();
  scope->take_current();
  ASSERT_FALSE(result);
  EXPECT_EQ(tag_of(result.error().failure.message()), "ERR_CANCELLED");
  const pid_t grandchild = std::stoi(read_file(dir_ / "grandchild"));
  // The killed grandchild may take a moment to disappear, so this polls up to 500 times at 10 ms.
  for (int i = 0; i < 500 && ::kill(grandchild, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::kill(grandchild, 0), 0);
}

// A capture started beside the request's thread answers as the capture runner does.
TEST_F(SevenZipRun, CaptureInBackgroundAnswersAsTheCapture) {
  create("t.7z", {"-t7z"});
  const std::vector<SevenZipArgs> commands = {
      SevenZipArgs{"l", "-slt", "-sccUTF-8", "--", (dir_ / "t.7z").string()},
      SevenZipArgs{"l", "-slt", "-sccUTF-8", "--", (dir_ / "missing.7z").string()}};
  // One good listing and one of a missing archive each run directly and in the background, and the
  // two answers must match field by field.
  for (const SevenZipArgs& args : commands) {
    // args[4] is the archive path, shown in any failure report.
    SCOPED_TRACE(args[4]);
    const auto direct = run_sevenzip_capture(seven_zip_, args);
    // start takes ownership of a reservation guard; an empty list reserves no folder.
    auto guard = acquire_reservation({});
    ASSERT_TRUE(guard);
    auto started = SevenZipCaptureInBackground::start(seven_zip_, args, std::move(*guard));
    ASSERT_TRUE(started);
    const auto later = (*started)->finish();
    // A run that nobody cancelled reports cancelled() as false.
    EXPECT_FALSE((*started)->cancelled());
    ASSERT_EQ(later.has_value(), direct.has_value());
    if (direct) {
      EXPECT_EQ(later->standard_output, direct->standard_output);
      EXPECT_EQ(later->exit_code, direct->exit_code);
    } else {
      EXPECT_EQ(later.error(), direct.error());
    }
  }
  // With a missing engine, start fails at once with the capture runner's launch prefix, before
  // finish is ever reached.
  auto guard = acquire_reservation({});
  ASSERT_TRUE(guard);
  auto missing = SevenZipCaptureInBackground::start((dir_ / "no-7zz").string(), SevenZipArgs{"l"},
                                                    std::move(*guard));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().failure.message(), StartsWith("起動失敗: "));

  // One never finished is stopped and reaped when it goes.
  const fs::path fifo = dir_ / "never.7z";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto held = acquire_reservation({});
  ASSERT_TRUE(held);
  auto dropped = SevenZipCaptureInBackground::start(
      seven_zip_, SevenZipArgs{"l", "-slt", "--", fifo.string()}, std::move(*held));
  ASSERT_TRUE(dropped);
  // Once the blocked 7zz is seen, reset must stop and reap it at once, because the check right
  // after does not poll.
  ASSERT_EQ(wait_for([] { return children_named("7zz"); }).size(), 1u);
  dropped->reset();
  EXPECT_TRUE(children_named("7zz").empty());
}

// A cancellation of the task stops both children of an extraction whose listing runs beside it:
// the canceller, which takes the listing first, waits for the listing's release, and that release
// must not wait for the request's thread, which is busy with the other child.
TEST_F(SevenZipRun, CancellationStopsACaptureInBackgroundAndTheRunBesideIt) {
  const fs::path listed = dir_ / "listed.7z";
  const fs::path extracted = dir_ / "extracted.7z";
  // Both archives are FIFOs, so both children block until they are cancelled.
  ASSERT_EQ(::mkfifo(listed.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(extracted.c_str(), 0600), 0);
  auto scope = child_scope_new();
  scope->enter();
  auto guard = acquire_reservation({});
  ASSERT_TRUE(guard);
  auto listing = SevenZipCaptureInBackground::start(
      seven_zip_, SevenZipArgs{"l", "-slt", "--", listed.string()}, std::move(*guard));
  ASSERT_TRUE(listing);

  std::vector<pid_t> seen;
  std::thread canceller([&] {
    // The canceller acts only once both 7zz children, the listing and the run, are alive.
    seen = wait_for([] {
      auto found = children_named("7zz");
      return found.size() == 2 ? found : std::vector<pid_t>{};
    });
    scope->close();
    scope->cancel_all();
  });
  // run_sevenzip returns only after the cancel; finish is called after that and must already hold
  // the cancelled answer.
  const auto run = run_sevenzip(seven_zip_, SevenZipArgs{"t", "--", extracted.string()},
                                {dir_ / "out"}, {}, {}, {});
  const auto capture = (*listing)->finish();
  canceller.join();
  scope->take_current();

  ASSERT_EQ(seen.size(), 2u);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().failure.message(), "Orvanta: 処理をキャンセルしました [QV:ERR_CANCELLED]");
  ASSERT_FALSE(capture);
  // cancelled() tells the listing's cancellation apart from an ordinary failure.
  EXPECT_TRUE((*listing)->cancelled());
  EXPECT_EQ(capture.error().failure.message(), "Orvanta: 処理をキャンセルしました [QV:ERR_CANCELLED]");
  for (pid_t pid : seen) EXPECT_FALSE(group_exists(pid));
  EXPECT_TRUE(children_named("7zz").empty());
  EXPECT_TRUE(scope->is_idle());
}

TEST_F(SevenZipRun, ExitCodesOfAStandInEngine) {
  const fs::path fake = dir_ / "fake-7zz";
  struct Case {
    const char* script;
    bool succeeds;
    bool warnings;
  };
  // Exit 1 counts as success with warnings, and so does exit 0 with a warnings summary printed.
  // Exit 2 and death by SIGSEGV are failures.
  const Case cases[] = {
      {"exit 1", true, true},
      {"printf 'Everything is Ok\\n\\nArchives with Warnings: 1\\n\\nWarnings: 2\\n"
       "Size: 1\\nCompressed: 1\\n'",
       true, true},
      {"exit 0", true, false},
      {"echo boom >&2; exit 2", false, false},
      {"kill -SEGV $$", false, false},
  };
  for (const Case& c : cases) {
    write_file(fake, std::string("#!/bin/sh\n") + c.script + "\n");
    fs::permissions(fake, fs::perms::owner_all);
    Run r;
    r.result = run_sevenzip(fake.string(), SevenZipArgs{"x", "--", "a"}, {},
                            [&](uint8_t p, uint32_t n) { r.progress.emplace_back(p, n); }, {}, {});
    EXPECT_EQ(r.result.has_value(), c.succeeds) << c.script;
    if (r.result) {
      EXPECT_EQ(r.result->warnings, c.warnings) << c.script;
      // A successful run still reports one final progress call of (100, 0), although the script
      // printed no progress.
      EXPECT_THAT(r.progress, ElementsAre(std::make_pair(100, 0u)));
    }
  }
  // The execute bit set in the loop survives the rewrite. Standard output and standard error are
  // joined as "outboom" after the exit code.
  write_file(fake, "#!/bin/sh\necho out; echo boom >&2; exit 2\n");
  auto failed = run_sevenzip(fake.string(), SevenZipArgs{"x", "--", "a"}, {}, {}, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().failure.message(),
            "Orvanta: 処理に失敗しました（コード 2）…\noutboom [QV:ERR_ENGINE_FAILED]");
  // A death by signal is reported as code 139, following the shell convention of 128 plus the
  // signal number, 11 for SIGSEGV.
  write_file(fake, "#!/bin/sh\nkill -SEGV $$\n");
  auto crashed = run_sevenzip(fake.string(), SevenZipArgs{"x", "--", "a"}, {}, {}, {}, {});
  ASSERT_FALSE(crashed);
  EXPECT_THAT(crashed.error().failure.message(), StartsWith("Orvanta: 処理に失敗しました（コード 139）…"));
}

}  // namespace
}  // namespace orvanta
