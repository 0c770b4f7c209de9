// The built program end to end on real archives made here with 7zz and tar (and a small web
// archive written byte by byte, which lsar and unar read): every action word in both print forms,
// passwords on standard input, cancellation by a console signal, a closed standard output, and
// the receipt log.
//
// Outputs are compared byte for byte. What truly varies between runs is masked: the receipt's
// "recorded_at_unix_ms" is checked to lie within the run and then written as MS, and the
// archive's own size (which depends on the tools' versions) is taken from the file as {size}.
// Times in listings are those of the files, set here, read in UTC (TZ=UTC).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "program_runner.h"
#include "temp_dir.h"

extern char** environ;

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSevenZip[] = "/usr/bin/7zz";

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Replaces every "recorded_at_unix_ms":N by "recorded_at_unix_ms":MS after checking that N lies
// within [from, to].
std::string mask_record_time(std::string text, int64_t from, int64_t to) {
  const std::string key = "\"recorded_at_unix_ms\":";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const size_t digits = at + key.size();
    size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == digits) continue;
    const int64_t value = std::stoll(text.substr(digits, end - digits));
    EXPECT_GE(value, from);
    EXPECT_LE(value, to);
    text.replace(digits, end - digits, "MS");
  }
  return text;
}

// "{size:NAME}" becomes the size of the file NAME in `dir`.
std::string expand_sizes(std::string text, const fs::path& dir) {
  for (size_t at = text.find("{size:"); at != std::string::npos; at = text.find("{size:")) {
    const size_t end = text.find('}', at);
    const std::string name = text.substr(at + 6, end - at - 6);
    text.replace(at, end - at + 1, std::to_string(fs::file_size(dir / name)));
  }
  return text;
}

// --- The expected receipts, as the program prints them with --json. -----------------------------

std::string check(const std::string& code, const std::string& status = "passed",
                  const std::string& requirement = "required") {
  return R"({"code":")" + code + R"(","status":")" + status + R"(","requirement":")" + requirement +
         R"("})";
}
std::string verification(const std::string& status, const std::vector<std::string>& checks) {
  std::string joined;
  for (const std::string& c : checks) joined += (joined.empty() ? "" : ",") + c;
  return R"({"verification_version":"0.1","status":")" + status + R"(","checks":[)" + joined + "]}";
}
// `middle` holds the members between "verification" and "reversible" (output, failure), each
// followed by a comma.
std::string receipt(const std::string& action, const std::string& result,
                    const std::string& verification_json, const std::string& middle,
                    bool reversible) {
  return R"({"receipt_version":"0.1","recorded_at_unix_ms":MS,"task_id":"task-1","attempt_id":"task-1:attempt-1","attempt":1,"request_id":"cli-1","action":")" +
         action + R"(","action_version":"0.1","result":")" + result + R"(","verification":)" +
         verification_json + "," + middle + R"("reversible":)" + (reversible ? "true" : "false") +
         "}\n";
}
std::string list_entry(const std::string& name, int size, int packed, const std::string& modified,
                       bool dir) {
  return R"({"name":")" + name + R"(","name_safety":"plain","size":)" + std::to_string(size) +
         R"(,"packed_size":)" + std::to_string(packed) + R"(,"modified":")" + modified +
         R"(","is_dir":)" + (dir ? "true" : "false") + "}";
}
std::string extracted_entry(const std::string& name, const std::string& disposition,
                            const std::string& renamed_to = "") {
  return R"({"name":")" + name + R"(","name_safety":"plain","disposition":")" + disposition + "\"" +
         (renamed_to.empty() ? "" : R"(,"renamed_to":")" + renamed_to + "\"") + "}";
}
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

const std::string kInspectChecks =
    verification("passed", {check("archive.resource_continuity"), check("archive.output_contract"),
                            check("archive.physical_size_available", "passed", "optional"),
                            check("archive.type_available", "passed", "optional")});
const std::string kListChecks = verification(
    "passed", {check("archive.resource_continuity"), check("archive.output_contract"),
               check("archive.listing_count_consistent"), check("archive.listing_complete"),
               check("archive.type_available", "passed", "optional")});
const std::string kTestChecks = verification(
    "passed", {check("archive.test.resource_continuity"), check("archive.test.output_contract")});
const std::vector<std::string> kExtractCheckList = {
    check("archive.extract.resource_continuity"), check("archive.extract.output_contract"),
    check("archive.extract.destination_state"), check("archive.extract.entry_count_matches")};
// Written straight into a new destination: the entries are counted, not named.
const std::string kExtractInPlaceChecks = verification("passed", kExtractCheckList);
// Committed from a staging folder: each entry's outcome is known and checked.
std::string staged_extract_checks() {
  std::vector<std::string> checks = kExtractCheckList;
  checks.push_back(check("archive.extract.entry_outcomes_match"));
  return verification("passed", checks);
}
const std::string kNoChecks = verification("not_supported", {});

const std::string kModified = "2024-01-01 00:00:00.0000000";  // as 7zz lists zip and 7z times
const std::string kZipEntries =
    joined({list_entry("docs", 0, 0, kModified, true), list_entry("docs/a.txt", 6, 6, kModified, false),
            list_entry("docs/sub", 0, 0, kModified, true),
            list_entry("docs/sub/b.txt", 12, 12, kModified, false)});
const std::string kTreeFiles = "docs/\ndocs/a.txt=alpha\ndocs/sub/\ndocs/sub/b.txt=bravo bravo\n";

std::string inspect_text(const std::string& type, const std::string& encrypted) {
  return "archive.inspect: succeeded\n  archive_type=" + type +
         " file_count=2 directory_count=2 encrypted=" + encrypted + "\n";
}
const std::string kTestPassedText = "archive.test: succeeded\n  status=Passed\n";
const std::string kTestPassedJson =
    receipt("archive.test", "succeeded", kTestChecks,
            R"("output":{"kind":"archive_test","result":{"output_version":"0.1","status":"passed"}},)",
            false);
std::string extract_in_place_json(const std::string& action, int count) {
  return receipt(action, "succeeded", kExtractInPlaceChecks,
                 R"("output":{"kind":"archive_extract","applied":{"output_version":"0.2","applied":"all","extracted_entry_count":)" +
                     std::to_string(count) +
                     R"(,"entry_accounting":"count_only","rollback":"not_attempted","backup_retained":false}},)",
                 false);
}
std::string extract_staged_json(int count, const std::vector<std::string>& entries) {
  return receipt("archive.extract", "succeeded", staged_extract_checks(),
                 R"("output":{"kind":"archive_extract","applied":{"output_version":"0.2","applied":"all","extracted_entry_count":)" +
                     std::to_string(count) + R"(,"entry_accounting":"per_entry","entries":[)" +
                     joined(entries) + R"(],"entries_total_count":)" +
                     std::to_string(entries.size()) +
                     R"(,"entries_truncated":false,"rollback":"not_attempted","backup_retained":false}},)",
                 true);
}

// --- The fixture: a small tree and its archives in a fresh folder. -----------------------------

class ArchiveProgramTest : public ProgramFixture {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);  // for 7zz's listing times, in the program's engine runs too
    fs::create_directories(work_ / "docs" / "sub");
    write_file(work_ / "docs" / "a.txt", "alpha\n");
    write_file(work_ / "docs" / "sub" / "b.txt", "bravo bravo\n");
    ASSERT_TRUE(run_tool({"/usr/bin/touch", "-h", "-d", "2024-01-01 00:00:00 UTC", "docs",
                          "docs/a.txt", "docs/sub", "docs/sub/b.txt"},
                         work_.path()));
    ASSERT_TRUE(run_tool({kSevenZip, "a", "-tzip", "tree.zip", "docs"}, work_.path()));
    ASSERT_TRUE(run_tool({kSevenZip, "a", "-t7z", "tree.7z", "docs"}, work_.path()));
    const std::vector<std::string> tar = {"/usr/bin/tar", "--sort=name", "--owner=0", "--group=0",
                                          "--numeric-owner"};
    std::vector<std::string> plain = tar, gzipped = tar;
    plain.insert(plain.end(), {"-cf", "tree.tar", "docs"});
    gzipped.insert(gzipped.end(), {"-czf", "tree.tar.gz", "docs"});
    ASSERT_TRUE(run_tool(plain, work_.path()));
    ASSERT_TRUE(run_tool(gzipped, work_.path()));
    // A web archive of one response, read through lsar and unar.
    const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nalpha\n";
    write_file(work_ / "site.warc",
               "WARC/1.0\r\nWARC-Type: response\r\nWARC-Target-URI: http://example.com/docs/a.txt\r\n"
               "WARC-Date: 2024-01-01T00:00:00Z\r\n"
               "WARC-Record-ID: <urn:uuid:12345678-1234-1234-1234-123456789abc>\r\n"
               "Content-Type: application/http; msgtype=response\r\nContent-Length: " +
                   std::to_string(http.size()) + "\r\n\r\n" + http + "\r\n\r\n");
    // Cut short: the central directory is gone.
    write_file(work_ / "broken.zip", read_file(work_ / "tree.zip").substr(0, 200));
    fs::create_directories(work_ / "existing" / "docs");
    write_file(work_ / "existing" / "docs" / "a.txt", "older\n");
    write_file(work_ / "existing" / "keep.txt", "kept\n");
  }

  fs::path receipt_log() const { return appdata_ / "Orvanta" / "receipts" / "receipts-00001.jsonl"; }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(receipt_log()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Runs the program; `masked_out` is its standard output with the receipt time masked (the time
  // must fall within the run).
  struct Run {
    ProgramResult result;
    std::string masked_out;
  };
  Run run(const std::vector<std::string>& args, const ProgramOptions& o) {
    const int64_t from = now_ms();
    Run r{run_program(args, o), {}};
    r.masked_out = mask_record_time(r.result.out, from, now_ms());
    return r;
  }
  Run run(const std::vector<std::string>& args) { return run(args, options()); }
};

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int exit_code;
  std::string destination = {};  // a folder whose tree is compared with `tree`
  std::string tree = {};
};

std::string trace_of(const std::vector<std::string>& args) {
  std::string trace;
  for (const std::string& a : args) trace += a + " ";
  return trace;
}

// Each request adds exactly one line to the receipt log, and with --json that line holds the
// receipt printed on standard output.
TEST_F(ArchiveProgramTest, EveryActionWordInBothForms) {
  const std::string zip_list_json = receipt(
      "archive.list", "succeeded", kListChecks,
      R"("output":{"kind":"archive_list","listing":{"output_version":"0.1","archive_type":"zip","entries":[)" +
          kZipEntries + R"(],"total_count":4,"truncated":false}},)",
      false);
  const std::string seven_zip_entries =
      joined({list_entry("docs", 0, 0, kModified, true), list_entry("docs/sub", 0, 0, kModified, true),
              list_entry("docs/a.txt", 6, 22, kModified, false),
              list_entry("docs/sub/b.txt", 12, 0, kModified, false)});
  const std::string tree_entries = "  docs\n  docs/a.txt\n  docs/sub\n  docs/sub/b.txt\n";
  const Case cases[] = {
      // zip, through 7zz
      {{"archive.inspect", "--archive", "tree.zip"}, inspect_text("zip", "false"), "", 0},
      {{"--json", "archive.inspect", "--archive", "tree.zip"},
       receipt("archive.inspect", "succeeded", kInspectChecks,
               R"("output":{"kind":"archive_inspect","properties":{"output_version":"0.1","archive_type":"zip","physical_size":{size:tree.zip},"unpacked_size":18,"packed_size":18,"file_count":2,"directory_count":2,"encrypted":false,"methods":["Store"],"ratio_percent":100.0}},)",
               false),
       "", 0},
      {{"archive.list", "--archive", "tree.zip"},
       "archive.list: succeeded\n  entries_shown=4 total=4 truncated=false\n" + tree_entries, "", 0},
      {{"--json", "archive.list", "--archive", "tree.zip"}, zip_list_json, "", 0},
      {{"archive.list", "--archive", "tree.zip", "--max-entries", "2"},
       "archive.list: succeeded\n  entries_shown=2 total=4 truncated=true\n  docs\n  docs/a.txt\n",
       "", 0},
      {{"archive.test", "--archive", "tree.zip"}, kTestPassedText, "", 0},
      {{"--json", "archive.test", "--archive", "tree.zip"}, kTestPassedJson, "", 0},
      // The global options come before the action word; the id given is the receipt's.
      {{"--json", "--request-id", "nightly.7", "--locale", "ja", "archive.test", "--archive",
        "tree.zip"},
       std::string(kTestPassedJson).replace(kTestPassedJson.find("cli-1"), 5, "nightly.7"), "", 0},
      {{"archive.extract", "--archive", "tree.zip", "--destination", "zip-out"},
       "archive.extract: succeeded\n  applied=All extracted_entry_count=4 entries_truncated=false\n",
       "", 0, "zip-out", kTreeFiles},
      {{"--json", "archive.extract", "--archive", "tree.zip", "--destination", "zip-out-json"},
       extract_in_place_json("archive.extract", 4), "", 0, "zip-out-json", kTreeFiles},
      // Into a folder that exists: staged, then committed entry by entry.
      {{"--json", "archive.extract", "--archive", "tree.zip", "--destination", "existing",
        "--conflict-policy", "rename-new"},
       extract_staged_json(3, {extracted_entry("docs/sub", "committed"),
                               extracted_entry("docs/a.txt", "renamed", "a_1.txt"),
                               extracted_entry("docs/sub/b.txt", "committed")}),
       "", 0, "existing",
       "docs/\ndocs/a.txt=older\ndocs/a_1.txt=alpha\ndocs/sub/\ndocs/sub/b.txt=bravo bravo\n"
       "keep.txt=kept\n"},
      {{"archive.extract_selected", "--archive", "tree.zip", "--destination", "picked",
        "--entry", "docs/sub/b.txt"},
       "archive.extract_selected: succeeded\n  applied=All extracted_entry_count=1 "
       "entries_truncated=false\n",
       "", 0, "picked", "docs/\ndocs/sub/\ndocs/sub/b.txt=bravo bravo\n"},
      {{"--json", "archive.extract_selected", "--archive", "tree.zip", "--destination",
        "picked-json", "--entry", "docs/a.txt", "--entry", "docs/sub/b.txt"},
       extract_in_place_json("archive.extract_selected", 2), "", 0, "picked-json",
       "docs/\ndocs/a.txt=alpha\ndocs/sub/\ndocs/sub/b.txt=bravo bravo\n"},
      // 7z, through 7zz
      {{"archive.inspect", "--archive", "tree.7z"}, inspect_text("7z", "false"), "", 0},
      {{"--json", "archive.inspect", "--archive", "tree.7z"},
       receipt("archive.inspect", "succeeded", kInspectChecks,
               R"("output":{"kind":"archive_inspect","properties":{"output_version":"0.1","archive_type":"7z","physical_size":{size:tree.7z},"header_size":181,"unpacked_size":18,"file_count":2,"directory_count":2,"encrypted":false,"solid":true,"methods":["LZMA2:12"],"blocks":1}},)",
               false),
       "", 0},
      {{"--json", "archive.list", "--archive", "tree.7z"},
       receipt("archive.list", "succeeded", kListChecks,
               R"("output":{"kind":"archive_list","listing":{"output_version":"0.1","archive_type":"7z","entries":[)" +
                   seven_zip_entries + R"(],"total_count":4,"truncated":false}},)",
               false),
       "", 0},
      {{"archive.test", "--archive", "tree.7z"}, kTestPassedText, "", 0},
      // plain tar, through 7zz: no encryption flag in its listing
      {{"archive.inspect", "--archive", "tree.tar"}, inspect_text("tar", "unknown"), "", 0},
      {{"archive.list", "--archive", "tree.tar"},
       "archive.list: succeeded\n  entries_shown=4 total=4 truncated=false\n" + tree_entries, "", 0},
      // tar in gzip, read natively: listed as the one tar inside, extracted through staging
      {{"--json", "archive.list", "--archive", "tree.tar.gz"},
       receipt("archive.list", "succeeded", kListChecks,
               R"("output":{"kind":"archive_list","listing":{"output_version":"0.1","archive_type":"tar.gz","entries":[{"name":"tree.tar","name_safety":"plain","size":0,"packed_size":{size:tree.tar.gz},"modified":"","is_dir":false}],"total_count":1,"truncated":false}},)",
               false),
       "", 0},
      {{"archive.test", "--archive", "tree.tar.gz"}, kTestPassedText, "", 0},
      {{"--json", "archive.extract", "--archive", "tree.tar.gz", "--destination", "tgz-out"},
       extract_staged_json(4, {extracted_entry("docs", "committed"),
                               extracted_entry("docs/sub", "committed"),
                               extracted_entry("docs/a.txt", "committed"),
                               extracted_entry("docs/sub/b.txt", "committed")}),
       "", 0, "tgz-out", kTreeFiles},
      // A web archive, through lsar and unar: no times, no folders of its own
      {{"archive.list", "--archive", "site.warc"},
       "archive.list: succeeded\n  entries_shown=1 total=1 truncated=false\n  example.com/docs/a.txt\n",
       "", 0},
      {{"archive.inspect", "--archive", "site.warc"}, "archive.inspect: succeeded\n  "
       "archive_type=warc file_count=1 directory_count=0 encrypted=unknown\n", "", 0},
      {{"--json", "archive.extract", "--archive", "site.warc", "--destination", "warc-out"},
       extract_staged_json(3, {extracted_entry("example.com", "committed"),
                               extracted_entry("example.com/docs", "committed"),
                               extracted_entry("example.com/docs/a.txt", "committed")}),
       "", 0, "warc-out", "example.com/\nexample.com/docs/\nexample.com/docs/a.txt=alpha\n"},
      // Failed receipts: the text form goes to standard error.
      {{"archive.test", "--archive", "broken.zip"}, "",
       "archive.test: failed\nOrvanta: 圧縮ファイルのチェックに失敗しました [QV:ERR_ENGINE_FAILED]\n", 1},
      {{"--json", "archive.test", "--archive", "broken.zip"},
       receipt("archive.test", "failed", kNoChecks,
               R"("failure":{"code":"archive.test_failed","category":"engine","retryable":false},)",
               false),
       "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(trace_of(c.args));
    const size_t lines_before = log_lines().size();
    const Run r = run(c.args);
    EXPECT_EQ(r.masked_out, expand_sizes(c.out, work_.path()));
    EXPECT_EQ(r.result.err, c.err);
    EXPECT_EQ(r.result.exit_code, c.exit_code);
    if (!c.destination.empty()) {
      EXPECT_EQ(tree_text(work_ / c.destination), c.tree);
    }

    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), lines_before + 1);
    auto logged = json::parse(lines.back());
    ASSERT_TRUE(logged.has_value()) << lines.back();
    const json::Value* logged_receipt = logged->as_object().find("receipt");
    ASSERT_NE(logged_receipt, nullptr);
    const json::Value* logged_result = logged_receipt->as_object().find("result");
    ASSERT_NE(logged_result, nullptr);
    EXPECT_EQ(logged_result->as_string(), c.exit_code == 0 ? "succeeded" : "failed");
    if (c.args.front() == "--json") {
      // The printed receipt, with its true time, is the logged one.
      auto printed = json::parse(r.result.out);
      ASSERT_TRUE(printed.has_value());
      EXPECT_EQ(json::sort_keys(*printed), *logged_receipt);
    }
  }
}


const std::string kPasswordWrong =
    "[PW_WRONG] パスワードが違うか、この圧縮ファイルを開けませんでした [QV:ERR_PW_WRONG]\n";

// The password line, from a file and from a pipe, on archives encrypted with it (the 7z one with
// its names encrypted too). Only the first line is read, and only its line end is removed.
TEST_F(ArchiveProgramTest, PasswordLineOnStandardInput) {
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-t7z", "-psecret", "-mhe=on", "enc.7z", "docs"}, work_.path()));
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-tzip", "-psecret", "enc.zip", "docs"}, work_.path()));
  struct PasswordCase {
    bool from_file;  // else through a pipe
    std::string input;
    size_t consumed;  // bytes of a file input read by the program
    Case expected;
  };
  const PasswordCase cases[] = {
      {true, "secret\nnext line\n", 7,
       {{"archive.test", "--password-stdin", "--archive", "enc.7z"}, kTestPassedText, "", 0}},
      {false, "secret\r\n", 0,
       {{"--json", "--password-stdin", "archive.extract", "--archive", "enc.7z", "--destination",
         "enc-7z-out"},
        extract_in_place_json("archive.extract", 4), "", 0, "enc-7z-out", kTreeFiles}},
      {false, "secret", 0,
       {{"archive.extract_selected", "--archive", "enc.zip", "--destination", "enc-zip-out",
         "--entry", "docs/a.txt", "--password-stdin"},
        "archive.extract_selected: succeeded\n  applied=All extracted_entry_count=1 "
        "entries_truncated=false\n",
        "", 0, "enc-zip-out", "docs/\ndocs/a.txt=alpha\n"}},
      {true, "wrong\nsecret\n", 6,
       {{"archive.test", "--password-stdin", "--archive", "enc.7z"}, "",
        "archive.test: failed\n" + kPasswordWrong, 1}},
      // Blanks are part of the password.
      {false, "secret \n", 0,
       {{"archive.test", "--archive", "enc.zip", "--password-stdin"}, "",
        "archive.test: failed\n" + kPasswordWrong, 1}},
      {false, "wrong\n", 0,
       {{"--json", "archive.extract", "--archive", "enc.zip", "--destination", "never",
         "--password-stdin"},
        receipt("archive.extract", "failed", kNoChecks,
                R"("output":{"kind":"archive_extract","applied":{"output_version":"0.2","applied":"none","extracted_entry_count":0,"entry_accounting":"count_only","rollback":"not_attempted","backup_retained":false}},"failure":{"code":"archive.password_wrong","category":"input","retryable":true},)",
                false),
        "", 1}},
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(trace_of(c.expected.args) + (c.from_file ? "< file" : "< pipe"));
    ProgramOptions o = options();
    int file_fd = -1;
    if (c.from_file) {
      write_file(work_ / "password-input", c.input);
      file_fd = ::open((work_ / "password-input").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(file_fd, 0);
      o.stdin_fd = file_fd;
    } else {
      o.stdin_data = c.input;
    }
    const Run r = run(c.expected.args, o);
    EXPECT_EQ(r.masked_out, c.expected.out);
    EXPECT_EQ(r.result.err, c.expected.err);
    EXPECT_EQ(r.result.exit_code, c.expected.exit_code);
    if (!c.expected.destination.empty()) {
      EXPECT_EQ(tree_text(work_ / c.expected.destination), c.expected.tree);
    }
    if (c.from_file) {
      // The rest of the input is left where it was: the line was read byte by byte.
      EXPECT_EQ(::lseek(file_fd, 0, SEEK_CUR), static_cast<off_t>(c.consumed));
      ::close(file_fd);
    }
  }
  EXPECT_FALSE(fs::exists(work_ / "never"));
}

bool terminal_echoes(int fd) {
  termios mode{};
  EXPECT_EQ(::tcgetattr(fd, &mode), 0);
  return (mode.c_lflag & ECHO) != 0;
}

// Typed at a terminal, the password is not echoed, and the terminal's echo is back afterwards.
TEST_F(ArchiveProgramTest, PasswordTypedAtATerminalIsNotEchoed) {
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-t7z", "-psecret", "enc.7z", "docs"}, work_.path()));
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_TRUE(terminal_echoes(terminal));

  ProgramOptions o = options();
  o.stdin_fd = terminal;
  RunningProgram program({"archive.test", "--password-stdin", "--archive", "enc.7z"}, o);
  bool echo_off = false;
  for (int i = 0; i < 6000 && !echo_off; ++i) {
    echo_off = !terminal_echoes(terminal);
    if (!echo_off) ::usleep(10'000);
  }
  ASSERT_TRUE(echo_off);
  ASSERT_EQ(::write(master, "secret\n", 7), 7);
  ProgramResult result = program.finish();
  EXPECT_EQ(result.out, kTestPassedText);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(terminal_echoes(terminal));

  // Nothing came back to the typist's side of the terminal.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char echoed[64];
  const ssize_t n = ::read(master, echoed, sizeof echoed);
  EXPECT_LE(n, 0) << std::string(echoed, n > 0 ? static_cast<size_t>(n) : 0);
  ::close(terminal);
  ::close(master);
}

// --- Cancellation -----------------------------------------------------------------------------

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  std::string name;
};

std::optional<ProcessInfo> process_info(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  rest >> state >> info.parent >> info.group;
  return info;
}

std::vector<std::string> command_line_of(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    args.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return args;
}

// Waits until `parent` runs 7zz with `command` ("x" extracts, "a" adds).
std::optional<ProcessInfo> wait_for_engine(pid_t parent, const std::string& command) {
  for (int i = 0; i < 12000; ++i) {
    for (const auto& item : fs::directory_iterator("/proc")) {
      const std::string leaf = item.path().filename().string();
      if (leaf.find_first_not_of("0123456789") != std::string::npos) continue;
      auto info = process_info(std::stoi(leaf));
      if (!info || info->parent != parent || info->name != "7zz") continue;
      const std::vector<std::string> args = command_line_of(info->pid);
      if (std::find(args.begin(), args.end(), command) != args.end()) return info;
    }
    ::usleep(5'000);
  }
  return std::nullopt;
}

// Names in `folder` that a run leaves behind when it does not clean up: staging folders,
// temporary outputs and their reservation companions.
std::vector<std::string> leftovers_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name.find(".orvanta") != std::string::npos || name.ends_with(".part")) {
      names.push_back(name);
    }
  }
  return names;
}

// Waits until a staging folder appears in `folder`: a native extraction has begun writing.
bool wait_for_staging(const fs::path& folder) {
  for (int i = 0; i < 12000; ++i) {
    for (const auto& item : fs::directory_iterator(folder)) {
      if (item.path().filename().string().starts_with(".orvanta-staging")) return true;
    }
    ::usleep(5'000);
  }
  return false;
}

// A console signal during a long extraction cancels the task: exit code 2, the cancelled receipt,
// no engine process left, the destination as it was and no staging folder left. The archives are
// large enough to be mid-run when the signal comes: PPMd over random bytes decodes slowly in 7zz,
// and 48 MiB of random bytes take the native tar-in-gzip reader a while.
TEST_F(ArchiveProgramTest, ConsoleSignalCancelsARunningExtraction) {
  fs::create_directories(work_ / "big");
  for (int i = 0; i < 6; ++i) {
    write_file(work_ / "big" / ("part-" + std::to_string(i) + ".bin"), random_bytes(1 << 20, i));
  }
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-t7z", "-m0=PPMd", "-mx1", "big.7z", "big"}, work_.path()));
  fs::create_directories(work_ / "large");
  write_file(work_ / "large" / "random.bin", random_bytes(48 << 20, 7));
  ASSERT_TRUE(run_tool({"/usr/bin/tar", "-czf", "large.tar.gz", "large"}, work_.path()));

  struct CancelCase {
    int signal_number;  // Ctrl+C, Ctrl+Break, or the session's end
    bool native;        // read inside the program; else 7zz runs
    std::vector<std::string> args;
    std::string destination;
    std::string out;
    std::string err;
  };
  const std::string cancelled_text = "archive.extract: キャンセルされました。\n";
  const CancelCase cases[] = {
      {SIGINT, false, {"archive.extract", "--archive", "big.7z", "--destination", "big-out"},
       "big-out", "", cancelled_text},
      // An existing destination: extracted into a staging folder beside it.
      {SIGTERM, false,
       {"--json", "archive.extract", "--archive", "big.7z", "--destination", "existing"},
       "existing", receipt("archive.extract", "cancelled", kNoChecks, "", false), ""},
      {SIGQUIT, true,
       {"archive.extract", "--archive", "large.tar.gz", "--destination", "large-out"}, "large-out",
       "", cancelled_text},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(trace_of(c.args));
    const bool existed = fs::exists(work_ / c.destination);
    const std::string tree_before = existed ? tree_text(work_ / c.destination) : "";
    const size_t lines_before = log_lines().size();

    const int64_t from = now_ms();
    RunningProgram program(c.args, options());
    std::optional<ProcessInfo> engine;
    if (c.native) {
      ASSERT_TRUE(wait_for_staging(work_.path()));
    } else {
      engine = wait_for_engine(program.pid(), "x");
      ASSERT_TRUE(engine.has_value());
      EXPECT_EQ(engine->group, engine->pid);  // the engine leads a process group of its own
    }
    ASSERT_EQ(::kill(program.pid(), c.signal_number), 0);
    ProgramResult result = program.finish();

    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(mask_record_time(result.out, from, now_ms()), c.out);
    EXPECT_EQ(result.err, c.err);
    if (engine) {
      // Nothing of the engine's process group is left, not even unreaped.
      const int signalled = ::kill(-engine->group, 0);
      const int error = errno;
      EXPECT_EQ(signalled, -1);
      EXPECT_EQ(error, ESRCH);
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(engine->pid)));
    }
    EXPECT_EQ(fs::exists(work_ / c.destination), existed);
    if (existed) {
      EXPECT_EQ(tree_text(work_ / c.destination), tree_before);
    }
    EXPECT_EQ(leftovers_in(work_.path()), std::vector<std::string>{});

    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_NE(lines.back().find(R"("result":"cancelled")"), std::string::npos) << lines.back();
  }
}

// With standard output closed the work is still done and recorded: the JSON form ignores the
// failed write, the text form reports it as an internal fault.
TEST_F(ArchiveProgramTest, ClosedStandardOutput) {
  ProgramOptions o = options();
  o.close_stdout = true;
  ProgramResult text =
      run_program({"archive.extract", "--archive", "tree.zip", "--destination", "text-out"}, o);
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.err, "Orvanta: 内部エラーが発生しました。\n");
  EXPECT_EQ(tree_text(work_ / "text-out"), kTreeFiles);
  ProgramResult json_form = run_program(
      {"--json", "archive.extract", "--archive", "tree.zip", "--destination", "json-out"}, o);
  EXPECT_EQ(json_form.exit_code, 0);
  EXPECT_EQ(json_form.err, "");
  EXPECT_EQ(tree_text(work_ / "json-out"), kTreeFiles);


  // Descriptor 1 not open at all: whatever the program opens may get it, yet the printed receipt
  // lands in none of those files.
  o.close_stdout = false;
  o.no_stdout = true;
  ProgramResult no_text =
      run_program({"archive.extract", "--archive", "tree.zip", "--destination", "no-out"}, o);
  EXPECT_EQ(no_text.exit_code, 1);
  EXPECT_EQ(no_text.err, "Orvanta: 内部エラーが発生しました。\n");
  EXPECT_EQ(tree_text(work_ / "no-out"), kTreeFiles);
  ProgramResult no_json = run_program(
      {"--json", "archive.extract", "--archive", "tree.zip", "--destination", "no-out-json"}, o);
  EXPECT_EQ(no_json.exit_code, 0);
  EXPECT_EQ(no_json.err, "");
  EXPECT_EQ(tree_text(work_ / "no-out-json"), kTreeFiles);

  const std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) {
    auto logged = json::parse(line);
    ASSERT_TRUE(logged.has_value()) << line;
    EXPECT_EQ(logged->as_object().find("receipt")->as_object().find("result")->as_string(),
              "succeeded");
  }
}

// Entry names cannot drive the terminal in the text form: control characters (C0, DEL, C1) are
// written as \xNN. The JSON form keeps the names as they are.
TEST_F(ArchiveProgramTest, ControlCharactersInNamesAreEscapedInText) {
  const std::vector<std::string> names = {"c1\xc2\x9bx.txt", "del\x7fx.txt", "esc\x1b[2Jx.txt",
                                          "tab\tx.txt"};
  fs::create_directories(work_ / "hostile" / "n");
  for (const std::string& name : names) write_file(work_ / "hostile" / "n" / name, "");
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-tzip", "../hostile.zip", "n"}, work_ / "hostile"));

  const Run text = run({"archive.list", "--archive", "hostile.zip"});
  EXPECT_EQ(text.result.out,
            "archive.list: succeeded\n  entries_shown=5 total=5 truncated=false\n  n\n"
            "  n/c1\\x9bx.txt\n  n/del\\x7fx.txt\n  n/esc\\x1b[2Jx.txt\n  n/tab\\x09x.txt\n");
  EXPECT_EQ(text.result.exit_code, 0);

  const Run json_form = run({"--json", "archive.list", "--archive", "hostile.zip"});
  auto printed = json::parse(json_form.result.out);
  ASSERT_TRUE(printed.has_value()) << json_form.result.out;
  const json::Array& entries = printed->as_object()
                                   .find("output")->as_object()
                                   .find("listing")->as_object()
                                   .find("entries")->as_array();
  ASSERT_EQ(entries.size(), 5u);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(entries[i + 1].as_object().find("name")->as_string(), "n/" + names[i]);
  }
}

// 7zz makes a tar's hard links without a processed line for them: a whole tree extracted into a
// new folder is a success, its links staying inside it; into an existing folder they are refused.
TEST_F(ArchiveProgramTest, TarWithHardLinks) {
  fs::create_directories(work_ / "linked" / "d");
  write_file(work_ / "linked" / "d" / "f", "shared");
  fs::create_hard_link(work_ / "linked" / "d" / "f", work_ / "linked" / "d" / "h");
  fs::create_hard_link(work_ / "linked" / "d" / "f", work_ / "linked" / "g");
  ASSERT_TRUE(run_tool({"/usr/bin/tar", "--sort=name", "-cf", "../linked.tar", "d", "g"},
                       work_ / "linked"));

  const Run fresh = run({"archive.extract", "--archive", "linked.tar", "--destination", "fresh"});
  EXPECT_EQ(fresh.result.exit_code, 0) << fresh.result.out << fresh.result.err;
  EXPECT_NE(fresh.result.out.find("archive.extract: succeeded"), std::string::npos);
  for (const char* name : {"d/f", "d/h", "g"}) {
    EXPECT_EQ(read_file(work_ / "fresh" / name), "shared") << name;
  }

  fs::create_directories(work_ / "linked-into");
  const Run into = run({"archive.extract", "--archive", "linked.tar", "--destination", "linked-into"});
  EXPECT_EQ(into.result.exit_code, 1);
  EXPECT_NE(into.result.err.find("[QV:ERR_DEST_UNSAFE]"), std::string::npos) << into.result.err;
  EXPECT_TRUE(fs::is_empty(work_ / "linked-into"));
}

// Names that 7zz prints raw (carriage returns, backspaces) or that hold '\\': every entry is
// extracted and counted as the archive lists it, and a name archive.list shows selects that entry.
TEST_F(ArchiveProgramTest, NamesAsTheArchiveHoldsThem) {
  const fs::path raw = work_ / "raw";
  fs::create_directories(raw);
  const std::vector<std::string> names = {"x\b\b- y", "b\r- z", "a\\b.txt", "plain.txt"};
  for (const std::string& name : names) write_file(raw / name, name + "\n");
  std::vector<std::string> tar = {"/usr/bin/tar", "--no-unquote", "-cf", "../raw.tar"};
  tar.insert(tar.end(), names.begin(), names.end());
  ASSERT_TRUE(run_tool(tar, raw));

  const Run whole = run({"archive.extract", "--archive", "raw.tar", "--destination", "whole"});
  EXPECT_EQ(whole.result.exit_code, 0) << whole.result.out << whole.result.err;
  EXPECT_EQ(whole.result.out,
            "archive.extract: succeeded\n  applied=All extracted_entry_count=4 "
            "entries_truncated=false\n");
  for (const std::string& name : names) EXPECT_EQ(read_file(work_ / "whole" / name), name + "\n");

  const Run one = run({"archive.extract_selected", "--archive", "raw.tar", "--destination", "one",
                       "--entry", "a\\b.txt"});
  EXPECT_EQ(one.result.exit_code, 0) << one.result.out << one.result.err;
  EXPECT_EQ(tree_text(work_ / "one"), "a\\b.txt=a\\b.txt\n");

  // A package lists the data.tar that extraction writes, and that name selects it.
  fs::create_directories(work_ / "pkg" / "DEBIAN");
  write_file(work_ / "pkg" / "DEBIAN" / "control",
             "Package: hello\nVersion: 2.10-3\nArchitecture: amd64\nMaintainer: x <x@example.org>\n"
             "Description: test\n");
  write_file(work_ / "pkg" / "hello.txt", "hello\n");
  ASSERT_TRUE(run_tool({"/usr/bin/dpkg-deb", "--build", "pkg", "hello_2.10-3_amd64.deb"}, work_.path()));
  const Run listed = run({"archive.list", "--archive", "hello_2.10-3_amd64.deb"});
  EXPECT_EQ(listed.result.out,
            "archive.list: succeeded\n  entries_shown=1 total=1 truncated=false\n  data.tar\n");
  const Run data = run({"archive.extract_selected", "--archive", "hello_2.10-3_amd64.deb",
                        "--destination", "data", "--entry", "data.tar"});
  EXPECT_EQ(data.result.exit_code, 0) << data.result.out << data.result.err;
  EXPECT_TRUE(fs::is_regular_file(work_ / "data" / "data.tar"));
}

// A selection of a name the archive does not hold extracts nothing and fails; the folder the run
// made for it goes with it, and a folder that was there before stays as it was, empty or not.
TEST_F(ArchiveProgramTest, SelectionOfNoEntryLeavesNoNewFolder) {
  fs::create_directories(work_ / "was-empty");
  const std::string existing_before = tree_text(work_ / "existing");
  struct Pick {
    std::string archive;
    std::string destination;
    bool existed;
  };
  for (const Pick& pick : {Pick{"tree.zip", "new-zip", false}, Pick{"tree.7z", "new-7z", false},
                           Pick{"tree.7z", "new-slash/", false},
                           Pick{"tree.zip", "was-empty", true}, Pick{"tree.7z", "existing", true}}) {
    const Run r = run({"--json", "archive.extract_selected", "--archive", pick.archive,
                       "--destination", pick.destination, "--entry", "nothere.txt"});
    const std::string trace = pick.archive + " -> " + pick.destination;
    EXPECT_EQ(r.result.exit_code, 1) << trace << r.result.out << r.result.err;
    EXPECT_NE(r.result.out.find(R"("result":"failed")"), std::string::npos) << trace << r.result.out;
    EXPECT_NE(r.result.out.find(R"("applied":"none","extracted_entry_count":0)"),
              std::string::npos)
        << trace << r.result.out;
    EXPECT_EQ(fs::exists(work_ / pick.destination), pick.existed) << trace;
  }
  EXPECT_TRUE(fs::is_empty(work_ / "was-empty"));
  EXPECT_EQ(tree_text(work_ / "existing"), existing_before);
}

// An unencrypted zip whose entry is named like 7zz's password phrase and whose data is damaged is
// damaged, not locked, wherever it lies: neither the entry's name nor the folders holding the
// archive decide anything. 7zz names the archive's folder in its scan display (past some 66 bytes
// shortened to "start . end/", where no part of the archive's path is found), a folder may open
// like 7zz's error report ("_ERROR:"), and where 7zz cannot open the archive (the listing is given
// the path with U+FFFD for a byte that is no UTF-8) it prints the path bare. Encrypted archives in
// the same folders keep their password verdicts.
TEST_F(ArchiveProgramTest, DamagedEntryNamedLikeAPhrase) {
  write_file(work_ / "Wrong password.txt", std::string(4000, 'w'));
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-tzip", "-mx0", "named.zip", "Wrong password.txt"},
                       work_.path()));
  std::string bytes = read_file(work_ / "named.zip");
  bytes[bytes.find(std::string(64, 'w')) + 100] = 'X';
  write_file(work_ / "named.zip", bytes);
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-t7z", "-psecret", "-mhe=on", "enc.7z", "docs"},
                       work_.path()));
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-tzip", "-psecret", "enc.zip", "docs"}, work_.path()));
  const fs::path downloads =
      fs::path("Downloads") / "A very long folder name for the downloads of this week" / "unpacked";
  struct Place {
    fs::path folder;  // where the archives lie, under the test's folder
    bool opens;       // 7zz's listing opens the archives there
  };
  const Place places[] = {
      {".", true},
      {"Wrong password", true},
      {downloads / "Wrong password", true},
      {downloads / "Cannot open encrypted archive", true},
      {downloads / "Enter password", true},
      {downloads / "Break signaled", true},
      {"_ERROR:Wrong password", true},
      {"Wrong password\xff", false},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.folder.string());
    if (place.folder != ".") {
      fs::create_directories(work_ / place.folder);
      for (const char* name : {"named.zip", "enc.7z", "enc.zip"}) {
        fs::copy_file(work_ / name, work_ / place.folder / name);
      }
    }
    ProgramOptions o = options();
    o.cwd = work_ / place.folder;
    const auto code_of = [&](const std::vector<std::string>& args,
                             std::optional<std::string> password) {
      ProgramOptions with = o;
      with.stdin_data = std::move(password);
      const Run r = run(args, with);
      EXPECT_EQ(r.result.exit_code, 1) << r.result.out << r.result.err;
      const std::string key = R"("failure":{"code":")";
      const size_t at = r.result.out.find(key);
      if (at == std::string::npos) return r.result.out + r.result.err;
      return r.result.out.substr(at + key.size(), r.result.out.find('"', at + key.size()) -
                                                       at - key.size());
    };
    EXPECT_EQ(code_of({"--json", "archive.test", "--archive", "named.zip"}, std::nullopt),
              "archive.test_failed");
    EXPECT_EQ(code_of({"--json", "archive.extract", "--archive", "named.zip", "--destination",
                       "named"},
                      std::nullopt),
              "archive.extract_failed");
    EXPECT_EQ(code_of({"--json", "archive.test", "--archive", "enc.7z", "--password-stdin"},
                      "wrong\n"),
              "archive.password_wrong");
    EXPECT_EQ(code_of({"--json", "archive.test", "--archive", "enc.zip"}, std::nullopt),
              "archive.password_required");
    if (place.opens) {
      EXPECT_EQ(code_of({"--json", "archive.extract", "--archive", "enc.zip", "--destination",
                         "enc", "--password-stdin"},
                        "wrong\n"),
                "archive.password_wrong");
      EXPECT_EQ(code_of({"--json", "archive.extract", "--archive", "enc.7z", "--destination",
                         "enc"},
                        std::nullopt),
                "archive.password_required");
    }
  }
}

// When the receipt cannot be written to the log the request is reported as not recorded.
TEST_F(ArchiveProgramTest, ReceiptThatCannotBeRecorded) {
  ProgramOptions o = options();
  o.appdata = work_ / "docs" / "a.txt";  // a file: no folder can be made in it
  ProgramResult text = run_program({"archive.test", "--archive", "tree.zip"}, o);
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err,
            "Orvanta: 実行結果を記録できませんでした。処理自体は完了している可能性があります。\n");
  ProgramResult json_form = run_program({"--json", "archive.test", "--archive", "tree.zip"}, o);
  EXPECT_EQ(json_form.exit_code, 1);
  EXPECT_EQ(json_form.out, "");
  EXPECT_EQ(json_form.err,
            "{\"cli_error_version\":\"0.1\",\"code\":\"runtime.receipt_persistence_failed\","
            "\"category\":\"internal\",\"retryable\":false}\n");
}

// --- Compression ------------------------------------------------------------------------------

const std::string kCompressChecks = verification(
    "passed", {check("archive.compress.resource_continuity"), check("archive.compress.output_contract"),
               check("archive.compress.output_state"), check("archive.compress.volume_structure"),
               check("archive.compress.archive_lists")});

TEST_F(ArchiveProgramTest, CompressThenReadBack) {
  {
    ProgramResult probe = run_program(
        {"--json", "archive.compress", "--input", "docs", "--output", "probe.zip", "--format", "zip"},
        options());
    if (probe.err.find("runtime.handler_not_found") != std::string::npos) {
      GTEST_SKIP() << "archive.compress has no handler in this build";
    }
  }
  const Case cases[] = {
      {{"archive.compress", "--input", "docs", "--output", "docs.7z", "--format", "7z"},
       "archive.compress: succeeded\n  applied=All volume_count=1 input_count=1\n", "", 0},
      {{"--json", "archive.compress", "--input", "docs/a.txt", "--input", "docs/sub/b.txt",
        "--output", "two.zip", "--format", "zip"},
       receipt("archive.compress", "succeeded", kCompressChecks,
               R"("output":{"kind":"archive_compress","applied":{"output_version":"0.1","applied":"all","input_count":2,"volume_count":1,"display_name":"two.zip"}},)",
               true),
       "", 0},
      {{"archive.extract", "--archive", "docs.7z", "--destination", "docs-back"},
       "archive.extract: succeeded\n  applied=All extracted_entry_count=4 entries_truncated=false\n",
       "", 0, "docs-back", kTreeFiles},
      {{"archive.extract", "--archive", "two.zip", "--destination", "two-back"},
       "archive.extract: succeeded\n  applied=All extracted_entry_count=2 entries_truncated=false\n",
       "", 0, "two-back", "a.txt=alpha\nb.txt=bravo bravo\n"},
      // 7zz only reads rar: refused, and nothing is left behind.
      {{"archive.compress", "--input", "docs", "--output", "docs.rar", "--format", "rar"}, "",
       "archive.compress: failed\nOrvanta: この形式での圧縮には対応していません（解凍のみ対応） "
       "[QV:ERR_CREATE_NOT_SUPPORTED]\n",
       1},
      {{"--json", "archive.compress", "--input", "docs", "--output", "docs.rar", "--format", "rar"},
       receipt("archive.compress", "failed", kNoChecks,
               R"("output":{"kind":"archive_compress","applied":{"output_version":"0.1","applied":"none","input_count":1,"volume_count":0}},"failure":{"code":"archive.create_not_supported","category":"input","retryable":false},)",
               false),
       "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(trace_of(c.args));
    const Run r = run(c.args);
    EXPECT_EQ(r.masked_out, c.out);
    EXPECT_EQ(r.result.err, c.err);
    EXPECT_EQ(r.result.exit_code, c.exit_code);
    if (!c.destination.empty()) {
      EXPECT_EQ(tree_text(work_ / c.destination), c.tree);
    }
  }

  // An archive made with a password from standard input needs it to be read.
  ProgramOptions with_password = options();
  with_password.stdin_data = "secret\n";
  EXPECT_EQ(run({"archive.compress", "--input", "docs", "--output", "locked.7z", "--format", "7z",
                 "--password-stdin"},
                with_password)
                .result.exit_code,
            0);
  EXPECT_EQ(run({"archive.test", "--archive", "locked.7z"}).result.err,
            "archive.test: failed\n[PW_REQUIRED] この圧縮ファイルは暗号化されています。"
            "パスワードを入力してください [QV:ERR_PW_REQUIRED]\n");
  EXPECT_EQ(run({"archive.test", "--archive", "locked.7z", "--password-stdin"}, with_password)
                .masked_out,
            kTestPassedText);

  // A console signal while 7zz compresses: cancelled, and neither the output nor its temporary
  // file is left.
  fs::create_directories(work_ / "big");
  for (int i = 0; i < 12; ++i) {
    write_file(work_ / "big" / ("part-" + std::to_string(i) + ".bin"), random_bytes(1 << 20, i));
  }
  RunningProgram program(
      {"archive.compress", "--input", "big", "--output", "big.7z", "--format", "7z"}, options());
  ASSERT_TRUE(wait_for_engine(program.pid(), "a").has_value());
  ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
  ProgramResult cancelled = program.finish();
  EXPECT_EQ(cancelled.exit_code, 2);
  EXPECT_EQ(cancelled.err, "archive.compress: キャンセルされました。\n");
  EXPECT_FALSE(fs::exists(work_ / "big.7z"));
  EXPECT_EQ(leftovers_in(work_.path()), std::vector<std::string>{});
}

// A file of 16 MiB or more goes through the native ZIP writer, not 7zz: its mode comes back on
// extraction as it does for a smaller file.
TEST_F(ArchiveProgramTest, NativeZipKeepsTheFileMode) {
  std::string text;
  for (int line = 0; text.size() < (17u << 20); ++line) {
    text += "line " + std::to_string(line) + " of a large and very compressible text\n";
  }
  write_file(work_ / "large.txt", text);
  // What the extraction gives the file depends on the mask.
  struct RestoreMask {
    mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restore{::umask(022)};
  const std::pair<fs::perms, std::string> cases[] = {{fs::perms(0755), "exec"},
                                                     {fs::perms(0644), "plain"}};
  for (const auto& [mode, name] : cases) {
    SCOPED_TRACE(name);
    fs::permissions(work_ / "large.txt", mode);
    ASSERT_EQ(run({"archive.compress", "--input", "large.txt", "--output", name + ".zip",
                   "--format", "zip"})
                  .result.exit_code,
              0);
    // The native writer records version 2.0 on Unix; 7zz would record its own version.
    const std::string zip = read_file(work_ / (name + ".zip"));
    ASSERT_GE(zip.size(), 22u);
    const size_t end_record = zip.size() - 22;
    size_t directory = 0;
    for (int i = 3; i >= 0; --i) {
      directory = directory << 8 | static_cast<uint8_t>(zip[end_record + 16 + i]);
    }
    ASSERT_LT(directory + 6, zip.size());
    EXPECT_EQ(zip.substr(directory + 4, 2), std::string("\x14\x03", 2));

    ASSERT_EQ(run({"archive.extract", "--archive", name + ".zip", "--destination", name})
                  .result.exit_code,
              0);
    const fs::path back = work_ / name / "large.txt";
    EXPECT_EQ(fs::status(back).permissions(), mode);
    EXPECT_EQ(fs::file_size(back), text.size());
  }
}

}  // namespace
}  // namespace orvanta::testing
