#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app_error.h"
#include "engines/seven_zip_output.h"
#include "engines/seven_zip_runner.h"
#include "platform/utf8.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// --- Classification of failure text --------------------------------------------------------------

struct ClassifyCase {
  const char* text;
  AppErrorCode code;
};

TEST(ClassifyEngineErrorText, EveryRuleInOrder) {
  const ClassifyCase cases[] = {
      {"ERROR: There is not enough space on the disk", AppErrorCode::ERR_DISK_FULL},
      {"NOT ENOUGH SPACE", AppErrorCode::ERR_DISK_FULL},
      {"disk full while writing", AppErrorCode::ERR_DISK_FULL},
      {"Access is denied.", AppErrorCode::ERR_ACCESS_DENIED},
      {"access denied : x", AppErrorCode::ERR_ACCESS_DENIED},
      {"ERROR: CRC Failed : a.txt", AppErrorCode::ERR_ARCHIVE_DAMAGED},
      {"ERROR: Data Error in encrypted file. Wrong password? : a.txt",
       AppErrorCode::ERR_ARCHIVE_DAMAGED},
      {"Unexpected end of data", AppErrorCode::ERR_ARCHIVE_DAMAGED},
      {"ERROR: Headers Error", AppErrorCode::ERR_ARCHIVE_DAMAGED},
      {"ERROR: t.zip\nOpen ERROR: Cannot open the file as [zip] archive\n",
       AppErrorCode::ERR_ARCHIVE_UNREADABLE},
      {"  Open ERROR: Cannot open the file as [7z] archive  \r\n",
       AppErrorCode::ERR_ARCHIVE_UNREADABLE},
      // A format name with a dot is not rule 9, and nothing else matches.
      {"Open ERROR: Cannot open the file as [x.y] archive", AppErrorCode::ERR_ENGINE_FAILED},
      {"Cannot open the file as archive", AppErrorCode::ERR_ARCHIVE_UNREADABLE},
      {"Can not open the file as archive", AppErrorCode::ERR_ARCHIVE_UNREADABLE},
      {"x.bin is not supported archive", AppErrorCode::ERR_ARCHIVE_UNREADABLE},
      {"ERROR: Unsupported Method : a.txt", AppErrorCode::ERR_ARCHIVE_UNREADABLE},
      {"The network path was not found.", AppErrorCode::ERR_NETWORK_UNAVAILABLE},
      {"Cannot perform the requested operation", AppErrorCode::ERR_NETWORK_UNAVAILABLE},
      {"An unexpected network error occurred.", AppErrorCode::ERR_NETWORK_UNAVAILABLE},
      {"The specified network name is no longer available.",
       AppErrorCode::ERR_NETWORK_UNAVAILABLE},
      {"something else entirely", AppErrorCode::ERR_ENGINE_FAILED},
      {"", AppErrorCode::ERR_ENGINE_FAILED},
  };
  for (const ClassifyCase& c : cases) {
    EXPECT_EQ(classify_engine_error_text(c.text), c.code) << c.text;
  }
}

TEST(ClassifyEngineErrorText, LinuxErrnoFormsComeFirst) {
  const ClassifyCase cases[] = {
      {"ERROR: errno=28 : No space left on device : out/a.bin", AppErrorCode::ERR_DISK_FULL},
      {"errno=122 : Disk quota exceeded", AppErrorCode::ERR_DISK_FULL},
      {"Cannot open output file : errno=13 : Permission denied : out/a",
       AppErrorCode::ERR_ACCESS_DENIED},
      {"errno=1 : Operation not permitted", AppErrorCode::ERR_ACCESS_DENIED},
      {"errno=30 : Read-only file system", AppErrorCode::ERR_DEST_NOT_WRITABLE},
      {"errno=100 : Network is down", AppErrorCode::ERR_NETWORK_UNAVAILABLE},
      {"errno=101 :", AppErrorCode::ERR_NETWORK_UNAVAILABLE},
      {"errno=107 :", AppErrorCode::ERR_NETWORK_UNAVAILABLE},
      {"errno=112 :", AppErrorCode::ERR_NETWORK_UNAVAILABLE},
      {"errno=113 :", AppErrorCode::ERR_NETWORK_UNAVAILABLE},
      {"errno=116 : Stale file handle", AppErrorCode::ERR_NETWORK_UNAVAILABLE},
      // Before the phrases: a full disk that also broke a CRC check is a full disk.
      {"CRC Failed\nerrno=28 : No space left on device", AppErrorCode::ERR_DISK_FULL},
      // Numbers without a class, or without the " :" form, fall through to the phrases.
      {"errno=2 : No such file or directory", AppErrorCode::ERR_ENGINE_FAILED},
      {"errno=28: no", AppErrorCode::ERR_ENGINE_FAILED},
      {"errno=2 : x\nerrno=13 : y", AppErrorCode::ERR_ACCESS_DENIED},
  };
  for (const ClassifyCase& c : cases) {
    EXPECT_EQ(classify_engine_error_text(c.text), c.code) << c.text;
  }
}

TEST(ClassifyEngineErrorText, EntryNamesDecideNothing) {
  // Processed-item lines and listing paths are archive content, not engine text.
  EXPECT_EQ(classify_engine_error_text("- disk full.txt\n- crc failed\n"
                                       "\b\b\b\b- errno=28 : x\nPath = access denied\n"),
            AppErrorCode::ERR_ENGINE_FAILED);
  EXPECT_EQ(classify_engine_error_text("- data error.txt\nERROR: Headers Error\n"),
            AppErrorCode::ERR_ARCHIVE_DAMAGED);
}

// What 7zz prints in one failed run, and the verdicts its own words give.
struct RunShape {
  std::string what;
  std::string archive;  // the archive operand 7zz was given
  std::string out, err;
  int code;
  AppErrorCode classified;
  PasswordOutcome password;
};

// What 7zz's progress display leaves on its line: the display, erased byte by byte.
std::string erased(const std::string& display) {
  const size_t n = display.size();
  return display + std::string(n, '\b') + std::string(n, ' ') + std::string(n, '\b');
}

// Every verdict of a run of that shape, handed over as run_sevenzip hands it (the output through
// the live reader) and as the listing's capture does (the text with U+FFFD for bytes that are no
// UTF-8).
void expect_verdicts(const RunShape& shape) {
  SCOPED_TRACE(shape.what);
  SevenZipOutputReader reader({}, {});
  reader.feed(shape.out);
  reader.finish();
  const EngineFailure message =
      sevenzip_exit_failure_message(shape.code, reader.collected(), shape.err, shape.archive);
  EXPECT_EQ(classify_password_outcome(message), shape.password);
  const std::string text = platform::to_valid_utf8(shape.out + shape.err);
  EXPECT_EQ(classify_engine_error_text(text, shape.archive), shape.classified);
  const AppFailure verdict = shape.password == PasswordOutcome::kWrong ? password_wrong_message()
                             : shape.password == PasswordOutcome::kRequired
                                 ? password_required_message()
                                 : password_other_message();
  EXPECT_EQ(listing_password_message(shape.code, text, shape.archive), verdict);
  // A run given a password keeps the environment's failures and says PW_OTHER for the rest.
  const bool environment = shape.classified == AppErrorCode::ERR_ACCESS_DENIED;
  EXPECT_EQ(password_failure_message(message),
            environment && shape.password == PasswordOutcome::kOther ? message.failure : verdict);
  EXPECT_EQ(password_hint_message(message),
            shape.password == PasswordOutcome::kOther ? message.failure : verdict);
}

// 7zz's answer when it cannot open the archive it was given: it names no archive, and prints the
// path bare after the system error.
std::string cannot_open(const std::string& printed_archive) {
  return "\nERROR: errno=2 : No such file or directory\n" + printed_archive +
         "\n\n\n\nSystem ERROR:\nerrno=2 : No such file or directory\n";
}

// Names that spell 7zz's phrases decide nothing wherever 7zz prints them: in the lines of processed
// items, in its error reports, as the archive's own path (announced or not), and in its progress
// display, whole or shortened.
TEST(EngineVerdicts, NamesDecideNoVerdict) {
  const char* const names[] = {
      "Wrong password.txt",      "Cannot open encrypted archive", "Break signaled",
      "Enter password",          "disk full.txt",                 "not enough space",
      "access denied",           "data error",                    "errno=28 : No space left on device : x",
      "errno=13 : Permission denied",
      "Open ERROR: Cannot open the file as [zip] archive",       "network path was not found",
      "x\rdisk full",            "x\b\bWrong password",           "a : Wrong password : b",
      // Opens like an error report once the display before it is read as a line's start.
      "_ERROR:Wrong password",
      // A byte that is no UTF-8: three bytes of U+FFFD in the text, one in 7zz's count.
      "Wrong password\xff",
      // Paths ending in white space lose it where a failure's text is trimmed.
      "Enter password ",         "Wrong password\t",
      // Moves back over "ERROR: CRC Failed : " and overwrites it, as 7zz erases a display.
      "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b                    "
      "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b- x",
      // Erasures as 7zz would write them for what stands before the name: the 13 bytes of
      // "  0M Scan /d/", and the 18 of "  0%", its erasure and "T ".
      "\b\b\b\b\b\b\b\b\b\b\b\b\b             \b\b\b\b\b\b\b\b\b\b\b\b\bWrong password",
      "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b                  "
      "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\bWrong password",
  };
  const std::string kCannotOpenSummary =
      "\nCan't open as archive: 1\nFiles: 0\nSize:       0\nCompressed: 0\n";
  for (const std::string name : names) {
    SCOPED_TRACE(name);
    const std::string folder = "/d/" + name + "/";
    const std::string scan = "\nScanning the drive for archives:\n" + erased("  0M Scan " + folder);
    const RunShape shapes[] = {
        {"test of a damaged entry in a folder of that name", folder + "t.zip",
         scan + "1 file, 6900 bytes (7 KiB)\n\nTesting archive: " + folder + "t.zip\n--\nPath = " +
             folder + "t.zip\nType = zip\n\n  0%\b\b\b\b    \b\b\b\bT a.txt\n\nSub items Errors: 1\n",
         "ERROR: CRC Failed : a.txt\n", 2, AppErrorCode::ERR_ARCHIVE_DAMAGED,
         PasswordOutcome::kOther},
        {"no password given for an archive in a folder of that name", folder + "t.7z",
         scan + "1 file, 6900 bytes (7 KiB)\n\nTesting archive: " + folder + "t.7z\n" +
             kCannotOpenSummary,
         "ERROR: " + folder + "t.7z\n", 255, AppErrorCode::ERR_ENGINE_FAILED,
         PasswordOutcome::kOther},
        {"archive in a folder of that name that 7zz cannot open", folder + "t.zip", scan,
         cannot_open(folder + "t.zip"), 2, AppErrorCode::ERR_ENGINE_FAILED, PasswordOutcome::kOther},
        {"listing of an archive in a folder of that name that 7zz cannot open", folder + "t.zip",
         "\nScanning the drive for archives:\n", cannot_open(folder + "t.zip"), 2,
         AppErrorCode::ERR_ENGINE_FAILED, PasswordOutcome::kOther},
        {"test of a damaged entry", "/d/t.zip",
         "Testing archive: /d/t.zip\n--\nPath = /d/t.zip\nType = zip\n\n  0%\b\b\b\b    \b\b\b\bT " +
             name + "\n\nSub items Errors: 1\n\nArchives with Errors: 1\n",
         "ERROR: Data Error : " + name + "\n", 2, AppErrorCode::ERR_ARCHIVE_DAMAGED,
         PasswordOutcome::kOther},
        {"extraction of a damaged entry", "/d/t.zip",
         "Extracting archive: /d/t.zip\n\n  0%\b\b\b\b    \b\b\b\b- " + name +
             "\n\nSub items Errors: 1\n",
         "ERROR: CRC Failed : " + name + "\n", 2, AppErrorCode::ERR_ARCHIVE_DAMAGED,
         PasswordOutcome::kOther},
        {"entry that cannot be written", "/d/t.zip",
         "Extracting archive: /d/t.zip\n- " + name + "\n\nSub items Errors: 1\n",
         "ERROR: Cannot open output file : errno=13 : Permission denied : /out/" + name + "\n", 2,
         AppErrorCode::ERR_ACCESS_DENIED, PasswordOutcome::kOther},
        {"dangerous link", "/d/t.tar", "Extracting archive: /d/t.tar\n\nSub items Errors: 1\n",
         "ERROR: Dangerous link path was ignored : " + name + " : ../" + name + "\n", 2,
         AppErrorCode::ERR_ENGINE_FAILED, PasswordOutcome::kOther},
        {"extraction of an archive of that name that is no archive", "/d/" + name,
         "Extracting archive: /d/" + name + "\n  0%\b\b\b\b    \b\b\b\b\nCan't open as archive: 1\n",
         "ERROR: /d/" + name + "\n/d/" + name +
             "\nOpen ERROR: Cannot open the file as [zip] archive\n\n\nERRORS:\nIs not archive\n",
         2, AppErrorCode::ERR_ARCHIVE_UNREADABLE, PasswordOutcome::kOther},
        {"listing of an archive of that name that is no archive", "/d/" + name,
         "Listing archive: /d/" + name + "\n\n\nErrors: 1\n",
         "ERROR: /d/" + name + " : /d/" + name +
             "\nOpen ERROR: Cannot open the file as [zip] archive\n",
         2, AppErrorCode::ERR_ARCHIVE_UNREADABLE, PasswordOutcome::kOther},
        {"archive of that name whose password is wrong", "/d/" + name,
         "Testing archive: /d/" + name + "\n" + kCannotOpenSummary,
         "ERROR: /d/" + name + " : Cannot open encrypted archive. Wrong password?\n", 2,
         AppErrorCode::ERR_ENGINE_FAILED, PasswordOutcome::kWrong},
        {"no password given for an archive of that name", "/d/" + name,
         "Testing archive: /d/" + name + "\n" + kCannotOpenSummary, "ERROR: /d/" + name + "\n", 255,
         AppErrorCode::ERR_ENGINE_FAILED, PasswordOutcome::kOther},
    };
    for (const RunShape& shape : shapes) expect_verdicts(shape);
  }

  // 7zz prints a line feed in a path as '_', the bare path included.
  expect_verdicts({"archive that 7zz cannot open in a folder whose name holds a line feed",
                   "/d/a\nWrong password/t.zip",
                   "\nScanning the drive for archives:\n" + erased("  0M Scan /d/a_Wrong password/"),
                   cannot_open("/d/a_Wrong password/t.zip"), 2, AppErrorCode::ERR_ENGINE_FAILED,
                   PasswordOutcome::kOther});

  // Past some 66 bytes 7zz shortens the path in its scan display to "start . end/", where no part
  // of the archive's path is found. The displays are 7zz 26.02's own, for archives in a folder
  // named like a phrase under kUnder: a damaged zip there is damaged, and encrypted archives there
  // keep their password verdicts.
  const std::string kUnder =
      "/tmp/u/Downloads/A very long folder name for the downloads of this week/unpacked/";
  const std::pair<std::string, std::string> displays[] = {
      {"Wrong password",
       "  0M Scan /tmp/u/Downloads/A very long fol . his week/unpacked/Wrong password/"},
      {"Cannot open encrypted archive",
       "  0M Scan /tmp/u/Downloads/A very long  . Cannot open encrypted archive/"},
      {"Enter password",
       "  0M Scan /tmp/u/Downloads/A very long fol . his week/unpacked/Enter password/"},
      {"Break signaled",
       "  0M Scan /tmp/u/Downloads/A very long fol . his week/unpacked/Break signaled/"},
      {"_ERROR:Wrong password",
       "  0M Scan /tmp/u/Downloads/A very long fo . unpacked/_ERROR:Wrong password/"},
      // 7zz counts the byte that is no UTF-8 as one; the text holds U+FFFD, three.
      {"Wrong password\xff",
       "  0M Scan /tmp/u/Downloads/A very long fold . is week/unpacked/Wrong password\xff/"},
  };
  for (const auto& [folder, display] : displays) {
    SCOPED_TRACE(folder);
    const std::string scan = "\nScanning the drive for archives:\n" + erased(display);
    const std::string zip = kUnder + folder + "/t.zip";
    const std::string seven = kUnder + folder + "/enc.7z";
    const std::string zip_test = scan + "1 file, 4170 bytes (5 KiB)\n\nTesting archive: " + zip +
                                 "\n--\nPath = " + zip + "\nType = zip\nPhysical Size = 4170\n\n" +
                                 erased("  0%") + "T a.txt\n" + erased("  0%");
    const std::string errors = "\nSub items Errors: 1\n\nArchives with Errors: 1\n\nSub items Errors: 1\n";
    const RunShape shapes[] = {
        {"damaged zip", zip, zip_test + erased("100%") + errors, "ERROR: CRC Failed : a.txt\n", 2,
         AppErrorCode::ERR_ARCHIVE_DAMAGED, PasswordOutcome::kOther},
        {"damaged zip, stopped", zip, zip_test, "ERROR: CRC Failed : a.txt\n", 255,
         AppErrorCode::ERR_ARCHIVE_DAMAGED, PasswordOutcome::kOther},
        {"zip that 7zz cannot open", zip, scan, cannot_open(zip), 2,
         AppErrorCode::ERR_ENGINE_FAILED, PasswordOutcome::kOther},
        {"encrypted zip and a wrong password", zip,
         zip_test + "\nEnter password (will not be echoed):\n" + erased("100%") + errors,
         "ERROR: Wrong password : a.txt\n", 2, AppErrorCode::ERR_ENGINE_FAILED,
         PasswordOutcome::kWrong},
        {"encrypted zip and no password", zip,
         zip_test + "\nEnter password (will not be echoed):\n\n", "\n\nBreak signaled\n", 255,
         AppErrorCode::ERR_ENGINE_FAILED, PasswordOutcome::kRequired},
        {"7z with encrypted names and a wrong password", seven,
         scan + "1 file, 206 bytes (1 KiB)\n\nTesting archive: " + seven +
             "\n\nEnter password (will not be echoed):\n" + erased("  0%") +
             "\nCan't open as archive: 1\nFiles: 0\nSize:       0\nCompressed: 0\n",
         "ERROR: " + seven + "\nCannot open encrypted archive. Wrong password?\n\nERRORS:\nHeaders Error\n",
         2, AppErrorCode::ERR_ARCHIVE_DAMAGED, PasswordOutcome::kWrong},
        {"7z with encrypted names and no password", seven,
         scan + "1 file, 206 bytes (1 KiB)\n\nTesting archive: " + seven +
             "\n\nEnter password (will not be echoed):\n\n",
         "\n\nBreak signaled\n", 255, AppErrorCode::ERR_ENGINE_FAILED, PasswordOutcome::kRequired},
    };
    for (const RunShape& shape : shapes) expect_verdicts(shape);
  }
}

// What is left of 7zz's words where archive paths and displays crowd together: the longest part of
// a path goes first wherever it stands, however the shorter ones overlap it, and each display on a
// line ends at the erasure that fits it (a percentage at the first, a size display at the last).
TEST(EngineOwnText, CrowdedPathsAndDisplays) {
  const std::string fffd(platform::kReplacementCharacter);
  std::string twenty_replaced;
  for (int i = 0; i < 20; ++i) twenty_replaced += fffd;
  const auto erasure = [](size_t n) {
    return std::string(n, '\b') + std::string(n, ' ') + std::string(n, '\b');
  };
  struct Case {
    const char* what;
    std::string archive;
    std::string text;
    std::string own;
  };
  const Case cases[] = {
      {"a folder found first from the left, inside a later place of the path", "/a/a/b",
       "Symbolic Link = /a/a/a/b\nERROR: x : /a/a/a/a/b/c\n", "Symbolic Link = /a\n\nERROR: x\n"},
      {"a folder overlapping itself", "/x/x/x/t.tar", "Symbolic Link = /x/x/x/x/x/y\n",
       "Symbolic Link = \nx\ny\n"},
      {"the path and a folder adjacent, both ways round", "/d/e/t.zip",
       "Symbolic Link = /d/e/t.zip/d/e/\nSymbolic Link = /d/e//d/e/t.zip\n",
       "Symbolic Link = \n\n\nSymbolic Link = \n\n\n"},
      {"the announced path and the given one overlapping", "/m/n/b.tar",
       "Listing archive: /m/n/a.tar\n\nSymbolic Link = /m/n/a.tar/m/n/b.tar /m/n/a/m/n/b\nErrors: 1\n",
       "Listing archive: \n\nSymbolic Link = \n\n \na\nb\nErrors: 1\n"},
      {"a path ending in white space, trimmed and not", " /s/p/t.tar ",
       "x /s/p/t.tar  /s/p/t.tar /s/p/\n", "x\n\n/s/p/\n"},
      {"size displays back to back", "/w/t.zip",
       erased("  0M Scan /w/") + erased("  0M Scan /w/q/") + erased("  1M Scan /w/q/r/") +
           "Wrong password\n",
       "Wrong password\n"},
      {"percentages back to back, then an item", "/w/t.zip",
       erased("  0%") + erased(" 12% 3") + erased("100%") + "T a.txt\nok\n", "ok\n"},
      {"a size display whose folder holds an erasure that fits it", "/w/t.zip",
       erased("  0M Scan /w/ab" + erasure(15) + "cd/") + "Break signaled\n", "Break signaled\n"},
      {"a size display of 20 bytes that are no UTF-8, as 7zz counts them", "/w/t.zip",
       "  0M Scan /w/" + twenty_replaced + "/" + erasure(34) + erased(" 50%") + "Enter password\n",
       "Enter password\n"},
      {"a percentage, a size display, and one left unerased", "/w/t.zip",
       erased("  7%") + erased("  0M Scan /w/") + "  3M Scan /w/\n", "  3M Scan \n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_own_text(c.text, c.archive), c.own) << c.what;
}

// --- Password verdicts ---------------------------------------------------------------------------

// A run that 7zz ended with `code`, as run_sevenzip reports it.
EngineFailure failure(int code, std::string_view text) {
  return EngineFailure{
      AppFailure{AppErrorCode::ERR_ENGINE_FAILED,
                 "Orvanta: 処理に失敗しました（コード " + std::to_string(code) + "）…\n" + std::string(text)},
      code, std::string(text)};
}

// A failure of the runner itself, before or around the engine's run: no exit code.
EngineFailure own(AppErrorCode code, std::string text) {
  return EngineFailure{AppFailure{code, std::move(text)}};
}

TEST(PasswordOutcome, ByExitCodeAndPhrase) {
  const std::pair<EngineFailure, PasswordOutcome> cases[] = {
      {failure(2, "ERROR: Wrong password : a.txt"), PasswordOutcome::kWrong},
      {failure(2, "Cannot open encrypted archive. Wrong password?"), PasswordOutcome::kWrong},
      {failure(2, "ERROR: CRC Failed"), PasswordOutcome::kOther},
      {failure(255, "Break signaled"), PasswordOutcome::kRequired},
      {failure(255, "Enter password (will not be echoed):"), PasswordOutcome::kRequired},
      {failure(255, "nothing"), PasswordOutcome::kOther},
      {failure(7, "Wrong password"), PasswordOutcome::kOther},
      {failure(0, ""), PasswordOutcome::kNone},
      {failure(1, ""), PasswordOutcome::kNone},
      {own(AppErrorCode::ERR_CANCELLED, "Orvanta: 処理をキャンセルしました"), PasswordOutcome::kOther},
      {own(AppErrorCode::ERR_INTERNAL, "Orvanta: x（コード abc）"), PasswordOutcome::kOther},
      {EngineFailure{AppFailure::untagged("Orvanta: x"), 2, "Wrong password"}, PasswordOutcome::kWrong},
      // The phrase must come from the engine, not from an entry's name.
      {failure(2, "- Wrong password.txt\n\b\b- Cannot open encrypted archive\nERROR: Data Error"),
       PasswordOutcome::kOther},
  };
  for (const auto& [message, outcome] : cases) {
    EXPECT_EQ(classify_password_outcome(message), outcome) << message;
  }
}

// The verdict reads the exit code the run carries, never the words of its message: another
// wording of the same run gives the same verdict, and a message that merely spells an exit code
// gives none.
TEST(PasswordOutcome, TheExitCodeTravelsWithTheFailure) {
  const std::string engine_text = "ERROR: Wrong password : a.txt";
  for (const char* wording : {"Orvanta: 処理に失敗しました（コード 2）…\n", "Orvanta: 7zz exited (2)\n",
                              "Orvanta: 処理に失敗しました\n"}) {
    const EngineFailure run{AppFailure{AppErrorCode::ERR_ENGINE_FAILED, wording + engine_text}, 2,
                            engine_text};
    EXPECT_EQ(classify_password_outcome(run), PasswordOutcome::kWrong) << wording;
    EXPECT_EQ(password_failure_message(run), password_wrong_message()) << wording;
    EXPECT_EQ(password_hint_message(run), password_wrong_message()) << wording;
  }
  const EngineFailure spelled = own(AppErrorCode::ERR_ENGINE_FAILED,
                                    "Orvanta: 処理に失敗しました（コード 2）…\n" + engine_text);
  EXPECT_EQ(classify_password_outcome(spelled), PasswordOutcome::kOther);
  EXPECT_EQ(password_failure_message(spelled), spelled.failure);
  EXPECT_EQ(password_hint_message(spelled), spelled.failure);
}

TEST(PasswordMessages, FailureAndHint) {
  const EngineFailure wrong = failure(2, "ERROR: Wrong password : a.txt");
  EXPECT_EQ(password_failure_message(wrong), password_wrong_message());
  EXPECT_EQ(password_hint_message(wrong), password_wrong_message());
  EXPECT_EQ(password_wrong_message().message(),
            "[PW_WRONG] パスワードが違うか、この圧縮ファイルを開けませんでした [QV:ERR_PW_WRONG]");

  const EngineFailure required = failure(255, "Break signaled");
  EXPECT_EQ(password_failure_message(required), password_required_message());
  EXPECT_EQ(password_hint_message(required), password_required_message());

  const EngineFailure other = failure(255, "something");
  EXPECT_EQ(password_failure_message(other), password_other_message());
  EXPECT_EQ(password_hint_message(other), other.failure);
  EXPECT_EQ(password_failure_message(failure(1, "")), password_other_message());
}

TEST(PasswordMessages, FailuresThatSayNothingOfThePasswordPassThrough) {
  const EngineFailure cancelled = own(AppErrorCode::ERR_CANCELLED, "Orvanta: 処理をキャンセルしました");
  EXPECT_EQ(password_failure_message(cancelled), cancelled.failure);
  EXPECT_EQ(password_hint_message(cancelled), cancelled.failure);
  const EngineFailure launch =
      own(AppErrorCode::ERR_ENGINE_LAUNCH, "Orvanta: エンジンの起動に失敗しました: x");
  EXPECT_EQ(password_failure_message(launch), launch.failure);
  const EngineFailure busy =
      own(AppErrorCode::ERR_INTERNAL, "Orvanta: 他の処理を実行中です。完了までお待ちください");
  EXPECT_EQ(password_failure_message(busy), busy.failure);
  for (const char* text : {"ERROR: errno=28 : No space left on device : out/a",
                           "errno=13 : Permission denied", "errno=30 : Read-only file system",
                           "The network path was not found"}) {
    const EngineFailure message = failure(2, text);
    EXPECT_EQ(password_failure_message(message), message.failure) << text;
  }
  // A damaged archive is still "could not open" for a run with a password.
  EXPECT_EQ(password_failure_message(failure(2, "CRC Failed")), password_other_message());
}

TEST(PasswordMessages, TransportMessagesKeepTheirText) {
  EXPECT_EQ(password_failure_message(password_too_long_message()), password_too_long_message());
  EXPECT_EQ(password_failure_message(password_characters_message()),
            password_characters_message());
  EXPECT_EQ(password_too_long_message().message(),
            "Orvanta: このパスワードは長すぎます。UTF-8 で 262144 バイト以内にしてください。 "
            "[QV:ERR_PASSWORD_TRANSPORT_TOO_LONG]");
}

TEST(PasswordMessages, Listing) {
  EXPECT_EQ(listing_password_message(EngineFailure{password_characters_message()}),
            password_characters_message());
  EXPECT_EQ(listing_password_message(EngineFailure{AppFailure::untagged("起動失敗: x")}),
            password_other_message());
  EXPECT_EQ(listing_password_message(EngineFailure{AppFailure{}, 255, "Enter password"}),
            password_required_message());
  EXPECT_EQ(listing_password_message(255, "Enter password"), password_required_message());
  EXPECT_EQ(listing_password_message(255, "nothing"), password_other_message());
  EXPECT_EQ(listing_password_message(2, "Cannot open encrypted archive"), password_wrong_message());
  EXPECT_EQ(listing_password_message(2, "Path = Wrong password\n"), password_other_message());
  EXPECT_EQ(listing_password_message(7, "Wrong password"), password_other_message());
}

TEST(ErrorOutcome, CancelledByTag) {
  auto outcome = std::get<ExtractFailed>(
      error_outcome_from_message(AppFailure{AppErrorCode::ERR_CANCELLED, "Orvanta: 処理をキャンセルしました"}));
  EXPECT_TRUE(outcome.cancelled);
  outcome = std::get<ExtractFailed>(error_outcome_from_message(failure(2, "x").failure));
  EXPECT_FALSE(outcome.cancelled);
}

TEST(NeutralizeEngineTags, NoEngineTextCarriesATag) {
  // The output's end and the error text's start are joined first.
  const EngineFailure joined = sevenzip_exit_failure_message(2, "x [QV\n", ":ERR_CANCELLED]\n");
  EXPECT_EQ(joined.engine_text, "x [QV ERR_CANCELLED]");
  EXPECT_EQ(joined.failure.text.find(" [QV:"), std::string::npos) << joined;

  for (const char* engine : {"- x [QV:ERR_CANCELLED]\n [QV: [QV:", " [QV:[QV:ERR_CANCELLED]",
                             "a [QV:[QV:[QV:X] b"}) {
    const std::string text = neutralize_engine_tags(engine);
    EXPECT_EQ(text.find(" [QV:"), std::string::npos) << engine;
    EXPECT_FALSE(error_tag_of_message(text)) << engine;
  }
}

// --- Summary -------------------------------------------------------------------------------------

TEST(SevenZipSummary, WarningsOnlyInTheExactShape) {
  const std::string ok_line = "\b\b\b\b  100%\b\b\b\bEverything is Ok";
  auto summary = [&](std::string warnings, bool with_archives_line, std::string extra) {
    std::string s = "Testing archive: t.7z\n" + ok_line + "\n\n";
    if (with_archives_line) s += "Archives with Warnings: 1\n\n";
    s += "Warnings: " + warnings + "\n" + extra + "Folders: 1\nFiles: 3\nSize:       10\n"
         "Compressed: 5\n";
    return s;
  };
  EXPECT_TRUE(parse_sevenzip_summary(summary("1", true, "")));
  EXPECT_FALSE(parse_sevenzip_summary(summary("0", true, "")));
  EXPECT_FALSE(parse_sevenzip_summary(summary("1", false, "")));
  EXPECT_FALSE(parse_sevenzip_summary(summary("1", true, "Something: else\n")));
  EXPECT_FALSE(parse_sevenzip_summary("Archives with Warnings: 1\nWarnings: 1\nFiles: x\n"
                                      "Size: 1\nCompressed: 1\n"));
  EXPECT_FALSE(parse_sevenzip_summary("Everything is Ok\nSize: 1\nCompressed: 1\n"));
  // Only progress remnants may stand before "Everything is Ok".
  EXPECT_FALSE(parse_sevenzip_summary("Done. Everything is Ok\nArchives with Warnings: 1\n"
                                      "Warnings: 2\nSize: 1\nCompressed: 1\n"));
  EXPECT_TRUE(parse_sevenzip_summary("12% 3 \bEverything is Ok\r\nArchives with Warnings: 1\r\n"
                                     "Warnings: 2\r\nSize: 1\r\nCompressed: 1\r\n"));
}

// --- Live output ---------------------------------------------------------------------------------

TEST(ProgressPercent, Table) {
  const std::pair<const char*, std::optional<uint8_t>> cases[] = {
      {"   5%", 5}, {"12% 3", 12}, {"100%", 100}, {"250%", 100}, {"45 %", std::nullopt},
      {"abc", std::nullopt}, {"%", std::nullopt}, {"99999999999%", std::nullopt},
      {"4294967295%", 100}, {"7", std::nullopt},
  };
  for (const auto& [line, percent] : cases) EXPECT_EQ(parse_progress_percent(line), percent) << line;
}

struct Recorded {
  std::vector<std::pair<int, uint32_t>> progress;
  std::vector<std::string> items;
  SevenZipOutputReader reader{
      [this](uint8_t p, uint32_t n) { progress.emplace_back(p, n); },
      [this](std::string_view name) { items.emplace_back(name); }};
};

// Feeds `output` in pieces of `step` bytes, then ends it.
void feed_in_steps(SevenZipOutputReader& reader, std::string_view output, size_t step) {
  for (size_t at = 0; at < output.size(); at += step) reader.feed(output.substr(at, step));
  reader.finish();
}

TEST(SevenZipOutputReader, ItemsAndRisingPercentagesWhateverTheSplit) {
  // What 7zz on Linux writes: progress erased with backspaces, items after them.
  const std::string output =
      "Extracting archive: t.7z\n  0%\b\b\b\b    \b\b\b\b- src/\n  5%\b\b\b\b12% 3\b\b\b\b\b"
      "12%\b\b\b- src/a.txt\r\n100% 1\b\b\b\b\b\b      \b\b\b\b\b\b- src/f1.bin\n- \n"
      "45 %\nEverything is Ok\n\nSize: 6\nCompressed: 2";
  for (size_t step : {output.size(), size_t{1}, size_t{7}}) {
    Recorded r;
    feed_in_steps(r.reader, output, step);
    EXPECT_THAT(r.items, ElementsAre("src/", "src/a.txt", "src/f1.bin")) << step;
    EXPECT_THAT(r.progress, ElementsAre(Pair(0, 0u), Pair(0, 1u), Pair(5, 1u), Pair(12, 1u),
                                        Pair(12, 2u), Pair(100, 2u), Pair(100, 3u)))
        << step;
    EXPECT_EQ(r.reader.item_count(), 3u);
    EXPECT_TRUE(r.reader.collected().ends_with("Size: 6\nCompressed: 2\n"));
    EXPECT_NE(r.reader.collected().find("  0%\b\b\b\b    \b\b\b\b- src/\n"), std::string::npos);
  }
}

// 7zz prints a name's carriage returns and backspaces as they are: each item is still one line.
TEST(SevenZipOutputReader, NamesHoldingCarriageReturnsAndBackspacesAreOneItemEach) {
  const std::string output =
      "  0%\b\b\b\b    \b\b\b\b- b\r- z\n  0%\b\b\b\b    \b\b\b\b- plain.txt\n"
      " 20% 1\b\b\b\b\b\b      \b\b\b\b\b\b- x\b\b- y\n"
      " 40% 2\b\b\b\b\b\b      \b\b\b\b\b\b- q\b90%\n"
      " 80% 3\b\b\b\b\b\b      \b\b\b\b\b\bEverything is Ok\n";
  for (size_t step : {output.size(), size_t{1}, size_t{5}}) {
    Recorded r;
    feed_in_steps(r.reader, output, step);
    EXPECT_THAT(r.items, ElementsAre("b\r- z", "plain.txt", "x\b\b- y", "q\b90%")) << step;
    EXPECT_EQ(r.reader.item_count(), 4u);
    // A percentage inside a name is no progress.
    EXPECT_EQ(r.reader.last_percent(), 80) << step;
    EXPECT_NE(r.reader.collected().find("- b\r- z\n"), std::string::npos);
  }
  EXPECT_EQ(item_name_start("  0%\b\b\b\b    \b\b\b\bT a", "T "), 18u);
  EXPECT_FALSE(item_name_start("ERROR: x\b- y", "- "));
  EXPECT_FALSE(item_name_start("Path = - y", "- "));
}

// 7zz erases a progress display, whatever it holds, with one backspace per byte, as many spaces
// and as many backspaces again, and may then print an item on the same line. The first three
// outputs are 7zz's own (x -bsp1 -bb1 into a pipe, from the end of the archive's header on).
TEST(SevenZipOutputReader, ItemsAfterAnyErasedDisplay) {
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"the last file of a solid block after a big skipped one",
       "\n  0%\b\b\b\b    \b\b\b\b 14% . big200.txt\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b       "
       "          \b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b 61% . big200.txt\b\b\b\b\b\b\b\b\b\b\b"
       "\b\b\b\b\b\b                 \b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b- z.txt\n100% 1\b\b\b"
       "\b\b\b      \b\b\b\b\b\bEverything is Ok\n",
       {"z.txt"}},
      {"three names of a volume set",
       "\n  0%\b\b\b\b    \b\b\b\b  1%\b\b\b\b    \b\b\b\b 52%\b\b\b\b    \b\b\b\b100% . src"
       "/data/a.bin\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b                     \b\b\b\b\b"
       "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b- src/docs/n3.txt\n100% 4\b\b\b\b\b\b      \b\b\b\b"
       "\b\b- src/docs/n5.txt\n100% 6\b\b\b\b\b\b      \b\b\b\b\b\b- src/z.bin\n100% 7\b\b\b"
       "\b\b\b      \b\b\b\b\b\bEverything is Ok\n",
       {"src/docs/n3.txt", "src/docs/n5.txt", "src/z.bin"}},
      {"a skipped name of 17 characters in 23 bytes",
       "\n  0%\b\b\b\b    \b\b\b\b 86% . big大きい.txt\b\b\b\b"
       "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b                       \b\b\b\b\b\b\b\b\b\b\b"
       "\b\b\b\b\b\b\b\b\b\b\b\b- z.txt\n100% 1\b\b\b\b\b\b      \b\b\b\b\b\bEverything is O"
       "k\n",
       {"z.txt"}},
      {"names that hold carriage returns, backspaces and markers",
       "  0%\b\b\b\b    \b\b\b\b- x\b\b- y\n"
       " 10% 1 . a\b\b\b\b\b\b\b\b\b\b          \b\b\b\b\b\b\b\b\b\b- b\r- z\n"
       "  0%\b\b\b\b    \b\b\b\b- \b\b- w\n",
       {"x\b\b- y", "b\r- z", "\b\b- w"}},
      // A skipped name that moves back over the display does not erase it: the display still
      // shows its own text where the name's marker stands.
      {"a display that a name moves back over",
       " 40% . \b\b\b\b\b\b\b- fake\b\b\b\b\b\b\b\b\b\b\b\b\b              \b\b\b\b\b\b\b\b\b\b"
       "\b\b\b\b- real\n"
       " 50% . q\b\b\b\b\b\b\b\b- fake\nEverything is Ok\n",
       {"real"}},
  };
  for (const Case& c : cases) {
    for (size_t step : {c.output.size(), size_t{1}, size_t{9}}) {
      SCOPED_TRACE(std::string(c.what) + " / step " + std::to_string(step));
      Recorded r;
      feed_in_steps(r.reader, c.output, step);
      EXPECT_EQ(r.items, c.items);
      EXPECT_EQ(r.reader.item_count(), c.items.size());
    }
  }
}

TEST(SevenZipOutputReader, InvalidUtf8IsReplaced) {
  Recorded r;
  r.reader.feed("- bad\xff.txt\n");
  r.reader.finish();
  EXPECT_THAT(r.items, ElementsAre("bad\xEF\xBF\xBD.txt"));
}

}  // namespace
}  // namespace orvanta
