/*
 * Checks the printers that turn a Receipt, the action list and command-line errors into bytes on
 * the two descriptors of an OutputStreams, along with the exit code each returns. Streams backs
 * both descriptors with files in a temporary folder, so a test can read back what went to standard
 * output and standard error. receipt_of builds receipts whose identity fields are constant. One
 * shared list of text cases is checked twice: once for its text bytes, and once to show that its
 * JSON form equals write_receipt_json's output plus a newline.
 */
#include "bin/orvanta_cli/printers.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvan/action_descriptors.h"
#include "platform/internal_fault.h"
#include "temp_dir.h"

namespace orvanta::cli {
namespace {

// Standard output and standard error as two files of a temporary folder.
class Streams {
 public:
  // Both files are opened read-write and truncated. The descriptors stay open until the
  // destructor, and out() and err() reread the files by path, so anything written is visible
  // without closing.
  Streams()
      : out_(::open((dir_ / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        err_(::open((dir_ / "err").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~Streams() {
    ::close(out_);
    ::close(err_);
  }
  OutputStreams streams() const { return {out_, err_}; }
  std::string out() const { return testing::read_file(dir_ / "out"); }
  std::string err() const { return testing::read_file(dir_ / "err"); }

 private:
  testing::TempDir dir_;
  int out_;
  int err_;
};

Receipt receipt_of(std::string action, ReceiptResult result, std::optional<ActionOutput> output) {
  Receipt receipt;
  receipt.recorded_at_unix_ms = 1700000000000;
  receipt.task_id = "task-1";
  receipt.attempt_id = "task-1:attempt-1";
  receipt.attempt = 1;
  receipt.request_id = "cli-1";
  receipt.action = std::move(action);
  receipt.action_version = "0.1";
  receipt.result = result;
  receipt.output = std::move(output);
  return receipt;
}

struct TextCase {
  std::string name;
  Receipt receipt;
  std::string out;
  std::string err;
  // The exit code print_receipt must return: 0 on success, 1 on failure, 2 on cancellation.
  int code;
};

ArchiveListOutput two_of_five() {
  ArchiveListOutput list;
  ArchiveListEntry entry;
  entry.name = "a.txt";
  list.entries.push_back(entry);
  // This name holds ESC, a newline and the C1 control U+009B (bytes C2 9B). The text form must
  // print them as \x1b, \x0a and \x9b, so the name can neither steer the terminal nor start a line
  // reading "fake: succeeded".
  entry.name = "d/\x1b[31mred\nfake: succeeded\xc2\x9b";
  list.entries.push_back(entry);
  list.total_count = 5;
  list.truncated = true;
  return list;
}

// With kCountOnly the cases expect entries_truncated=false even though true is passed here. Only
// per-entry accounting carries the flag into the text.
ArchiveExtractOutput extracted(EntryAccounting accounting, bool truncated) {
  ArchiveExtractOutput out;
  out.applied = AppliedExtent::kPartial;
  out.extracted_entry_count = 7;
  out.entry_accounting = accounting;
  out.entries_truncated = truncated;
  return out;
}

std::vector<TextCase> text_cases() {
  // bare leaves archive_type and encrypted unset, and the text form prints those as unknown; full
  // fills them in.
  ArchiveInspectOutput bare;
  bare.file_count = 3;
  bare.directory_count = 1;
  ArchiveInspectOutput full = bare;
  full.archive_type = "7z";
  full.encrypted = true;
  ArchiveCompressOutput compressed;
  compressed.applied = AppliedExtent::kAll;
  compressed.input_count = 2;
  compressed.volume_count = 1;
  // Success prints to standard output and returns 0. Failure prints "action: failed" to standard
  // error and returns 1. Cancellation prints its own message to standard error and returns 2. No
  // output, or file.quarantine's output, gives the header line alone.
  return {
      {"list", receipt_of("archive.list", ReceiptResult::kSucceeded, ActionOutput{two_of_five()}),
       "archive.list: succeeded\n  entries_shown=2 total=5 truncated=true\n  a.txt\n"
       "  d/\\x1b[31mred\\x0afake: succeeded\\x9b\n",
       "", 0},
      {"inspect unknowns",
       receipt_of("archive.inspect", ReceiptResult::kSucceeded, ActionOutput{bare}),
       "archive.inspect: succeeded\n  archive_type=unknown file_count=3 directory_count=1 "
       "encrypted=unknown\n",
       "", 0},
      {"inspect", receipt_of("archive.inspect", ReceiptResult::kSucceeded, ActionOutput{full}),
       "archive.inspect: succeeded\n  archive_type=7z file_count=3 directory_count=1 "
       "encrypted=true\n",
       "", 0},
      {"test", receipt_of("archive.test", ReceiptResult::kSucceeded,
                          ActionOutput{ArchiveTestOutput{.status = ArchiveTestStatus::kWarning}}),
       "archive.test: succeeded\n  status=Warning\n", "", 0},
      {"extract count only",
       receipt_of("archive.extract", ReceiptResult::kSucceeded,
                  ActionOutput{extracted(EntryAccounting::kCountOnly, true)}),
       "archive.extract: succeeded\n  applied=Partial extracted_entry_count=7 "
       "entries_truncated=false\n",
       "", 0},
      {"extract per entry",
       receipt_of("archive.extract_selected", ReceiptResult::kSucceeded,
                  ActionOutput{extracted(EntryAccounting::kPerEntry, true)}),
       "archive.extract_selected: succeeded\n  applied=Partial extracted_entry_count=7 "
       "entries_truncated=true\n",
       "", 0},
      {"compress", receipt_of("archive.compress", ReceiptResult::kSucceeded, ActionOutput{compressed}),
       "archive.compress: succeeded\n  applied=All volume_count=1 input_count=2\n", "", 0},
      {"quarantine", receipt_of("file.quarantine", ReceiptResult::kSucceeded,
                                ActionOutput{FileQuarantineOutput{}}),
       "file.quarantine: succeeded\n", "", 0},
      {"no output", receipt_of("archive.test", ReceiptResult::kSucceeded, std::nullopt),
       "archive.test: succeeded\n", "", 0},
      {"failed without record", receipt_of("archive.test", ReceiptResult::kFailed, std::nullopt),
       "", "archive.test: failed\n", 1},
      {"cancelled", receipt_of("archive.extract", ReceiptResult::kCancelled, std::nullopt), "",
       "archive.extract: キャンセルされました。\n", 2},
  };
}

TEST(ReceiptPrinter, TextFormBytesAndStreams) {
  for (const TextCase& c : text_cases()) {
    SCOPED_TRACE(c.name);
    // Fresh files for each case, so no bytes carry over from one case to the next.
    Streams s;
    EXPECT_EQ(print_receipt(c.receipt, false, s.streams()), c.code);
    EXPECT_EQ(s.out(), c.out);
    EXPECT_EQ(s.err(), c.err);
  }
}

TEST(ReceiptPrinter, FailedWithRecordAddsTheUserMessage) {
  Receipt receipt = receipt_of("archive.list", ReceiptResult::kFailed, std::nullopt);
  // With a FailureRecord, a second line on standard error gives the message mapped from its code,
  // ending in a bracketed tag.
  receipt.failure = FailureRecord{"archive.resource_unavailable", FailureCategory::kInput, false};
  Streams s;
  EXPECT_EQ(print_receipt(receipt, false, s.streams()), 1);
  EXPECT_EQ(s.out(), "");
  EXPECT_EQ(s.err(),
            "archive.list: failed\nOrvanta: 圧縮ファイルが見つかりませんでした "
            "[QV:ERR_INPUT_NOT_FOUND]\n");
}

// A failed extraction that left items: a run that failed at its clean-up alone says whether the
// new folder came into place (a count-only output that applied something) or items were left; any
// other failure says what failed, then that items were left. Each item follows on a line of its
// own, its control characters escaped; the JSON form has no place for them. A cancelled run that
// left items is recorded as failed, so that they are named, and exits as cancelled in both forms.
TEST(ReceiptPrinter, FailedWithResidualsNamesEachItem) {
  struct Case {
    const char* name;
    EntryAccounting accounting;
    FailureRecord failure;
    const char* message;
    int code = 1;
  };
  // This code alone gives the clean-up-only messages. The other failures below print their own
  // message first, then the line about items left.
  const FailureRecord residual{"archive.extract.residual", FailureCategory::kConflict, false};
  const Case cases[] = {
      {"in place", EntryAccounting::kCountOnly, residual,
       "Orvanta: 解凍したフォルダーは配置されましたが、作業用フォルダーを削除できませんでした "
       "[QV:ERR_INTERNAL]"},
      {"staged", EntryAccounting::kPerEntry, residual,
       "Orvanta: 削除できなかった項目が残っています [QV:ERR_INTERNAL]"},
      {"a damaged archive", EntryAccounting::kCountOnly,
       FailureRecord{"archive.damaged", FailureCategory::kEngine, false},
       "Orvanta: 圧縮ファイルが壊れています [QV:ERR_ARCHIVE_DAMAGED]\n"
       "Orvanta: 削除できなかった項目が残っています"},
      {"a swap, in place", EntryAccounting::kCountOnly,
       FailureRecord{"archive.destination_unsafe", FailureCategory::kInput, false},
       "Orvanta: 解凍先を安全に決められませんでした [QV:ERR_DEST_UNSAFE]\n"
       "Orvanta: 削除できなかった項目が残っています"},
      {"a swap through unar", EntryAccounting::kPerEntry,
       FailureRecord{"archive.commit_failed", FailureCategory::kInternal, false},
       "Orvanta: 解凍結果を安全に確定できませんでした [QV:ERR_INTERNAL]\n"
       "Orvanta: 削除できなかった項目が残っています"},
      {"a cancellation", EntryAccounting::kCountOnly,
       FailureRecord{"archive.execution_cancelled", FailureCategory::kCancelled, true},
       "Orvanta: 処理をキャンセルしました [QV:ERR_CANCELLED]\n"
       "Orvanta: 削除できなかった項目が残っています",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receipt receipt = receipt_of("archive.extract", ReceiptResult::kFailed,
                                 ActionOutput{extracted(c.accounting, false)});
    receipt.failure = c.failure;
    // The second path holds a newline and ESC, which must come back as \x0a and \x1b on its own
    // indented line.
    receipt.residuals = {ResidualPath{"/home/u/.orvanta-staging-1-2-0", true},
                         ResidualPath{"/home/u/out/a\nb\x1b", false}};
    Streams s;
    EXPECT_EQ(print_receipt(receipt, false, s.streams()), c.code);
    EXPECT_EQ(s.err(), "archive.extract: failed\n" + std::string(c.message) +
                           "\n  /home/u/.orvanta-staging-1-2-0\n"
                           "  /home/u/out/a\\x0ab\\x1b\n");
    Streams json;
    EXPECT_EQ(print_receipt(receipt, true, json.streams()), c.code);
    // The JSON form must return the same exit code and must not name the staging folder anywhere
    // on standard output.
    EXPECT_EQ(json.out().find("orvanta-staging"), std::string::npos) << json.out();
  }
}

TEST(ReceiptPrinter, JsonFormAlwaysOnStandardOutput) {
  for (const TextCase& c : text_cases()) {
    SCOPED_TRACE(c.name);
    Streams s;
    EXPECT_EQ(print_receipt(c.receipt, true, s.streams()), c.code);
    std::string expected;
    write_receipt_json(c.receipt, expected);
    EXPECT_EQ(s.out(), expected + "\n");
    EXPECT_EQ(s.err(), "");
  }
  // The JSON form keeps the name as JSON escapes it.
  Streams s;
  print_receipt(text_cases()[0].receipt, true, s.streams());
  EXPECT_NE(s.out().find(R"("d/\u001b[31mred\nfake: succeeded)"), std::string::npos) << s.out();
}

TEST(ReceiptPrinter, TextWriteFailureIsAnInternalFaultJsonIsIgnored) {
  testing::TempDir dir;
  testing::write_file(dir / "ro", "");
  int read_only = ::open((dir / "ro").c_str(), O_RDONLY | O_CLOEXEC);
  // One read-only descriptor stands for both streams, so every write fails.
  OutputStreams broken{read_only, read_only};
  Receipt receipt = receipt_of("archive.test", ReceiptResult::kSucceeded, std::nullopt);
  EXPECT_THROW(print_receipt(receipt, false, broken), InternalFault);
  EXPECT_THROW(print_cli_error("cli.invalid_arguments", CliErrorCategory::kInput, false, false,
                               broken),
               InternalFault);
  // The JSON form ignores the failed write and returns its usual code: 0 for this receipt, 1 for
  // any CLI error.
  EXPECT_EQ(print_receipt(receipt, true, broken), 0);
  EXPECT_EQ(print_cli_error("cli.invalid_arguments", CliErrorCategory::kInput, false, true, broken), 1);
  ::close(read_only);
}

// Every built-in definition except file.quarantine, in built-in order. The range-for keeps the
// returned vector alive while its elements are moved out.
std::vector<ActionDescriptor> cli_descriptors() {
  std::vector<ActionDescriptor> out;
  for (ActionDefinition& d : builtin_action_definitions()) {
    if (d.name != "file.quarantine") out.push_back(std::move(d));
  }
  return out;
}

TEST(ActionListPrinter, TableSortedByName) {
  Streams s;
  EXPECT_EQ(print_action_table(cli_descriptors(), s.streams()), 0);
  // The printer itself sorts: the given order starts with archive.inspect, while the table starts
  // with archive.compress. Columns are tab-separated under a header row.
  EXPECT_EQ(s.out(),
            "NAME\tVERSION\tRISK\tLOCALITY\tREVERSIBLE\tPREVIEW\tVERIFY\n"
            "archive.compress\t0.1\tR1\tlocal\ttrue\ttrue\ttrue\n"
            "archive.extract\t0.1\tR1\tlocal\ttrue\ttrue\ttrue\n"
            "archive.extract_selected\t0.1\tR1\tlocal\ttrue\ttrue\ttrue\n"
            "archive.inspect\t0.1\tR0\tlocal\tfalse\ttrue\ttrue\n"
            "archive.list\t0.1\tR0\tlocal\tfalse\ttrue\ttrue\n"
            "archive.test\t0.1\tR0\tlocal\tfalse\ttrue\ttrue\n");
  EXPECT_EQ(s.err(), "");
}

TEST(ActionListPrinter, JsonInTheGivenOrder) {
  Streams s;
  std::vector<ActionDescriptor> descriptors = cli_descriptors();
  EXPECT_EQ(print_action_list_json(descriptors, s.streams()), 0);
  std::string expected;
  write_action_descriptor_list_json(descriptors, expected);
  EXPECT_EQ(s.out(), expected + "\n");
  EXPECT_TRUE(s.out().starts_with(R"([{"name":"archive.inspect","version":"0.1","risk":"R0",)"))
      << s.out();
}

TEST(CliErrorPrinter, JsonObjectOnStandardError) {
  Streams s;
  EXPECT_EQ(print_cli_error("runtime.task_not_found", CliErrorCategory::kInput, false, true,
                            s.streams()),
            1);
  // One line of four members, whose category and retryable come from the arguments;
  // print_cli_error returns 1.
  EXPECT_EQ(s.err(),
            "{\"cli_error_version\":\"0.1\",\"code\":\"runtime.task_not_found\",\"category\":"
            "\"input\",\"retryable\":false}\n");
  EXPECT_EQ(s.out(), "");
}

TEST(CliErrorPrinter, TextMessageByCode) {
  const std::pair<std::string, std::string> cases[] = {
      {"cli.unknown_action", "Orvanta: 指定した操作は登録されていません。"},
      {"cli.invalid_arguments", "Orvanta: 起動引数が正しくありません。"},
      {"cli.capability_unavailable", "Orvanta: 指定したパスを扱えませんでした。"},
      {"runtime.receipt_persistence_failed",
       "Orvanta: 実行結果を記録できませんでした。処理自体は完了している可能性があります。"},
      {"archive.destination_unsafe", "Orvanta: 解凍先を安全に決められませんでした [QV:ERR_DEST_UNSAFE]"},
      {"archive.resource_unavailable",
       "Orvanta: 圧縮ファイルが見つかりませんでした [QV:ERR_INPUT_NOT_FOUND]"},
      {"archive.compress_output_unsafe",
       "Orvanta: 圧縮ファイルの保存先を確認できませんでした [QV:ERR_DEST_UNSAFE]"},
      {"archive.compress_output_exists",
       "Orvanta: 同名の圧縮ファイルが既にあります。別の名前を指定してください [QV:ERR_DEST_EXISTS]"},
      {"cli.internal_panic", "Orvanta: 内部エラーが発生しました。"},
      {"runtime.task_not_found", "Orvanta: 内部エラーが発生しました。"},
  };
  for (const auto& [code, message] : cases) {
    Streams s;
    // Every code is passed kInternal and retryable true, yet the text depends on the code alone.
    // Codes with no message of their own, such as runtime.task_not_found, get the internal-error
    // text.
    EXPECT_EQ(print_cli_error(code, CliErrorCategory::kInternal, true, false, s.streams()), 1);
    EXPECT_EQ(s.err(), message + "\n") << code;
    EXPECT_EQ(s.out(), "");
  }
}

TEST(EscapeControlCharacters, OnlyControlsChange) {
  EXPECT_EQ(escape_control_characters("plain 名前.txt"), "plain 名前.txt");
  // C0 controls including tab, DEL, and U+0080 to U+009F are written as \xNN of the code point, so
  // bytes C2 80 print as \x80. U+00A0, just past that range, stays as it is.
  EXPECT_EQ(escape_control_characters(std::string("\x01\t\x7f\xc2\x80\xc2\x9f\xc2\xa0", 9)),
            "\\x01\\x09\\x7f\\x80\\x9f\xc2\xa0");
}

}  // namespace
}  // namespace orvanta::cli
