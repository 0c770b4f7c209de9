// The built program, run as a user runs it.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

// Text-form message for a malformed command line. A trailing --json after the action's own options
// is not taken as the switch: it gets this text, not JSON.
const std::string kInvalidText = "Orvanta: 起動引数が正しくありません。\n";
// Text-form message for an unregistered action name. "file.quarantine" gets it as well, so only
// the six archive actions are registered.
const std::string kUnknownText = "Orvanta: 指定した操作は登録されていません。\n";
// Text-form message for an internal failure, such as a write to a closed standard output in
// ClosedStandardOutput.
const std::string kInternalText = "Orvanta: 内部エラーが発生しました。\n";
// Builds the single JSON line the --json form writes on standard error; retryable is false in
// every expectation here. For example, ("cli.unknown_action", "input") gives
// {"cli_error_version":"0.1","code":"cli.unknown_action","category":"input","retryable":false}
// followed by a newline.
std::string cli_error_json(const std::string& code, const std::string& category) {
  return "{\"cli_error_version\":\"0.1\",\"code\":\"" + code + "\",\"category\":\"" + category +
         "\",\"retryable\":false}\n";
}
// Exact standard output of `actions` in text form: a tab-separated header, then one row per action
// in name order, each row ending in a newline. The JSON listing uses a different order.
const std::string kActionTable =
    "NAME\tVERSION\tRISK\tLOCALITY\tREVERSIBLE\tPREVIEW\tVERIFY\n"
    "archive.compress\t0.1\tR1\tlocal\ttrue\ttrue\ttrue\n"
    "archive.extract\t0.1\tR1\tlocal\ttrue\ttrue\ttrue\n"
    "archive.extract_selected\t0.1\tR1\tlocal\ttrue\ttrue\ttrue\n"
    "archive.inspect\t0.1\tR0\tlocal\tfalse\ttrue\ttrue\n"
    "archive.list\t0.1\tR0\tlocal\tfalse\ttrue\ttrue\n"
    "archive.test\t0.1\tR0\tlocal\tfalse\ttrue\ttrue\n";

// Every test gets a plain.txt that exists but is not an archive, so a case can name a real input
// that fails only as an archive.
class ProgramTest : public ProgramFixture {
 protected:
  ProgramTest() { write_file(work_ / "plain.txt", "hello\n"); }
  ProgramResult run(const std::vector<std::string>& args) { return run_program(args, options()); }
};

// One expected run. out and err are compared whole, so every trailing newline must match.
struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int exit_code;
};

// Nearly every case is refused for its grammar: a repeated or empty option, an option the action
// does not take, a value starting with "-", or a path that is not UTF-8. Where --json stands
// decides the form: "--json archive.bogus" answers in JSON, "archive.bogus --json" in text.
TEST_F(ProgramTest, GrammarAndListing) {
  const std::string invalid_json = cli_error_json("cli.invalid_arguments", "input");
  const Case cases[] = {
      {{}, "", kInvalidText, 1},
      {{"--json", "archive.bogus"}, "", cli_error_json("cli.unknown_action", "input"), 1},
      {{"archive.bogus", "--json"}, "", kUnknownText, 1},
      {{"file.quarantine", "--source", "x"}, "", kUnknownText, 1},
      {{"--json", "archive.test", "--archive"}, "", invalid_json, 1},
      {{"--json", "archive.test", "--archive="}, "", invalid_json, 1},
      {{"archive.test", "--archive", "-a.zip"}, "", kInvalidText, 1},
      {{"archive.list", "--archive", "a.zip", "--archive", "b.zip"}, "", kInvalidText, 1},
      {{"--json", "archive.test", "--archive", "a.zip", "--destination", "d"}, "", invalid_json, 1},
      {{"archive.test", "--archive", "a.zip", "--json"}, "", kInvalidText, 1},
      {{"--json", "--filename-encoding", "utf8", "archive.compress", "--input", "plain.txt",
        "--output", "o.zip", "--format", "zip"},
       "", invalid_json, 1},
      {{"--json", "archive.test", "--archive", "bad\xff.zip"}, "", invalid_json, 1},
      {{"--password-stdin", "archive.list", "--archive", "a.zip", "--password-stdin"}, "",
       kInvalidText, 1},
      {{"--json", "--locale", "ja", "--locale", "en", "actions"}, "", invalid_json, 1},
      {{"--json", "archive.extract", "--archive", "a.zip", "--destination", "d", "--entry", "x"}, "",
       invalid_json, 1},
      {{"archive.extract_selected", "--archive", "a.zip", "--destination", "d"}, "", kInvalidText, 1},
      {{"archive.list", "--archive", "a.zip", "--max-entries", "0"}, "", kInvalidText, 1},
      {{"archive.compress", "--input", "a", "--output", "o.zip", "--format", "zip", "--solid", "yes"},
       "", kInvalidText, 1},
      {{"actions"}, kActionTable, "", 0},
      {{"--password-stdin", "--locale", "ja", "actions"}, kActionTable, "", 0},
      {{"actions", "--json"}, "", kInvalidText, 1},
      // Checks of the facade.
      {{"--filename-encoding", "UTF8", "archive.test", "--archive", "plain.txt"}, "", kInvalidText, 1},
      {{"--json", "archive.extract", "--archive", "plain.txt", "--destination", "out",
        "--conflict-policy", "ask"},
       "", invalid_json, 1},
      {{"archive.compress", "--input", "plain.txt", "--output", "o.7z", "--format", "7z",
        "--volume-size", "10M"},
       "", kInvalidText, 1},
      {{"archive.test", "--archive", "missing.zip"},
       "", "Orvanta: 圧縮ファイルが見つかりませんでした [QV:ERR_INPUT_NOT_FOUND]\n", 1},
      {{"--json", "archive.test", "--archive", "missing.zip"}, "",
       cli_error_json("archive.resource_unavailable", "input"), 1},
      {{"archive.extract", "--archive", "plain.txt", "--destination", "no/parent/out"}, "",
       "Orvanta: 解凍先を安全に決められませんでした [QV:ERR_DEST_UNSAFE]\n", 1},
      {{"archive.compress", "--input", "plain.txt", "--output", "plain.txt", "--format", "zip"}, "",
       "Orvanta: 同名の圧縮ファイルが既にあります。別の名前を指定してください [QV:ERR_DEST_EXISTS]\n", 1},
      {{"--json", "--request-id=-x", "archive.test", "--archive", "plain.txt"}, "", invalid_json, 1},
  };
  // The arguments are joined into the trace so a failing case names its command line.
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    ProgramResult result = run(c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exit_code, c.exit_code);
  }
}

TEST_F(ProgramTest, ActionListAsJsonInCommandLineOrder) {
  ProgramResult result = run({"--json", "actions"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // last starts at 0, so the first name may appear anywhere. Each later name's object must start
  // at or after the one before it, which fixes the order inspect, list, test, extract,
  // extract_selected, compress.
  size_t last = 0;
  for (const char* name : {"archive.inspect", "archive.list", "archive.test", "archive.extract",
                           "archive.extract_selected", "archive.compress"}) {
    size_t at = result.out.find(std::string("{\"name\":\"") + name + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GE(at, last);
    last = at;
  }
  // The unregistered action stays out of the JSON array, and the output ends with the array's
  // closing bracket and a newline.
  EXPECT_EQ(result.out.find("file.quarantine"), std::string::npos);
  EXPECT_TRUE(result.out.ends_with("]\n"));
}

TEST_F(ProgramTest, ListingLeavesStandardInputUnread) {
  ProgramOptions o = options();
  o.stdin_data = "never read\n";
  // The test finishing with exit 0 and the table shows --password-stdin is never acted on for
  // `actions`.
  o.keep_stdin_open = true;  // reading it would block for ever
  ProgramResult result = run_program({"--password-stdin", "actions"}, o);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, kActionTable);
}

// Two refusals of the password line. An empty input gives no line at all; the bytes 0xFF 0xFE are
// not UTF-8 text. Both count as invalid arguments, and each is reported in text or JSON form as
// --json decides.
TEST_F(ProgramTest, PasswordLineThatIsEmptyOrNotText) {
  ProgramOptions o = options();
  o.stdin_data = "";
  ProgramResult empty = run_program({"--password-stdin", "archive.test", "--archive", "plain.txt"}, o);
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, kInvalidText);
  // Here --password-stdin comes after the action, which the grammar also accepts.
  o.stdin_data = "\xff\xfe\n";
  ProgramResult not_text =
      run_program({"--json", "archive.test", "--password-stdin", "--archive", "plain.txt"}, o);
  EXPECT_EQ(not_text.exit_code, 1);
  EXPECT_EQ(not_text.err, cli_error_json("cli.invalid_arguments", "input"));
}

// The same closed standard output gives opposite outcomes depending on the form.
TEST_F(ProgramTest, ClosedStandardOutput) {
  ProgramOptions o = options();
  o.close_stdout = true;
  // Text form: the failed write is an internal fault, reported on standard error.
  ProgramResult text = run_program({"actions"}, o);
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.err, kInternalText);
  // JSON form: write errors are ignored.
  ProgramResult json = run_program({"--json", "actions"}, o);
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.err, "");
}

// Timing files go under APPDATA. With the switch on, the action list writes nothing, but a failed
// request writes run-0.json holding the store's version marker and the terminal_failed outcome.
TEST_F(ProgramTest, DiagnosticTimingCoversTheRequestOnly) {
  const fs::path store = appdata_ / "Orvanta" / "operation-timing-v1";
  ProgramOptions o = options();
  o.env = {"ORVANTA_DIAGNOSTIC_TIMING=1"};
  ProgramResult listing = run_program({"actions"}, o);
  EXPECT_EQ(listing.exit_code, 0);
  EXPECT_FALSE(fs::exists(store / "run-0.json"));  // no operation for the action list
  ProgramResult request = run_program({"archive.test", "--archive", "missing.zip"}, o);
  EXPECT_EQ(request.exit_code, 1);
  const std::string run = read_file(store / "run-0.json");
  EXPECT_NE(run.find("operation-timing-store-v0.1"), std::string::npos) << run;
  EXPECT_NE(run.find("terminal_failed"), std::string::npos) << run;
  // Without the switch nothing is written.
  fs::remove_all(store);
  run_program({"archive.test", "--archive", "missing.zip"}, options());
  EXPECT_FALSE(fs::exists(store));
}

// An empty path (a script's unset variable: `--destination "$OUT"`) names no folder: the current
// folder, which holds the user's own "hello/hello.txt", is never taken in its place, whatever the
// conflict policy. Each run is refused before anything is touched.
TEST_F(ProgramTest, AnEmptyPathNamesNoFolder) {
  // 7zz packs the archive from a copy that is then deleted. The only "hello" left is the user's
  // own, and its text differs from the archive's, so any extraction into the current folder would
  // show.
  const fs::path packed = work_ / "packed";
  fs::create_directories(packed / "hello");
  write_file(packed / "hello" / "hello.txt", "from the archive\n");
  const fs::path archive = work_ / "hello.zip";
  ASSERT_TRUE(run_tool({"/usr/bin/7zz", "a", "-tzip", archive.string(), "hello"}, packed));
  fs::remove_all(packed);
  fs::create_directories(work_ / "hello");
  write_file(work_ / "hello" / "hello.txt", "USER DATA\n");
  // The current folder as the user sees it: the receipts' folder aside, its names and "hello".
  const auto current_folder = [&] {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(work_.path())) {
      // The receipts' folder under APPDATA is left out, since runs may write there.
      if (item.path() != appdata_) names.insert(item.path().filename().string());
    }
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    return text + tree_text(work_ / "hello");
  };
  // Snapshot taken once. Each case must leave the names and hello's tree exactly as they were.
  const std::string before = current_folder();

  // Extract and compress report an empty destination with different texts under the same code. An
  // empty --archive is reported as not found rather than unsafe.
  const std::string dest_unsafe = "Orvanta: 解凍先を安全に決められませんでした [QV:ERR_DEST_UNSAFE]\n";
  const std::string not_found = "Orvanta: 圧縮ファイルが見つかりませんでした [QV:ERR_INPUT_NOT_FOUND]\n";
  const Case cases[] = {
      {{"archive.extract", "--archive", "hello.zip", "--destination", "", "--conflict-policy",
        "overwrite"},
       "", dest_unsafe, 1},
      {{"archive.extract", "--archive", "hello.zip", "--destination", ""}, "", dest_unsafe, 1},
      {{"archive.extract_selected", "--archive", "hello.zip", "--destination", "", "--entry",
        "hello/hello.txt", "--conflict-policy", "rename-new"},
       "", dest_unsafe, 1},
      {{"archive.compress", "--input", "plain.txt", "--output", "", "--format", "zip"}, "",
       "Orvanta: 圧縮ファイルの保存先を確認できませんでした [QV:ERR_DEST_UNSAFE]\n", 1},
      {{"archive.test", "--archive", ""}, "", not_found, 1},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Each argument is quoted so an empty one shows as '' in the trace.
    for (const std::string& a : c.args) trace += "'" + a + "' ";
    SCOPED_TRACE(trace);
    const ProgramResult result = run(c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(current_folder(), before);
  }
}

// remove_cwd makes the program run in a current folder that no longer exists. Even an unknown
// action in JSON form then fails as cli.capability_unavailable in the internal category, not as
// unknown_action.
TEST_F(ProgramTest, DeletedCurrentFolder) {
  fs::path gone = work_ / "gone";
  fs::create_directories(gone);
  ProgramOptions o = options();
  o.cwd = gone;
  o.remove_cwd = true;
  ProgramResult json = run_program({"archive.bogus", "--json"}, o);
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.err, cli_error_json("cli.capability_unavailable", "internal"));
  // The folder is recreated before the second run with the same options. `actions`, which
  // otherwise succeeds, then fails with the text-form path message.
  fs::create_directories(gone);
  ProgramResult text = run_program({"actions"}, o);
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.err, "Orvanta: 指定したパスを扱えませんでした。\n");
}

}  // namespace
}  // namespace orvanta::testing
