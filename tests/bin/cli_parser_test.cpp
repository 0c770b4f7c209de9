/*
 * Checks parse_args, which turns the words after the program name into a ParsedRequest, a
 * ListActions or a ParseError, always with /work as the current folder. One parameterized test
 * runs a table of refused argument lists through it. It checks each error's code, and whether
 * --json had been taken as a global option before parsing stopped. The other tests check accepted
 * requests field by field. The last one checks take_option_value, the helper that reads an
 * option's value in its inline or separate form.
 */
#include "bin/orvanta_cli/cli_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta::cli {
namespace {

// A relative path is joined to this folder and not normalized, so "dir/../a.7z" becomes
// "/work/dir/../a.7z".
constexpr std::string_view kCwd = "/work";
const std::string kInvalid{kCodeInvalidArguments};
const std::string kUnknown{kCodeUnknownAction};

ParseResult parse(const std::vector<std::string>& args) { return parse_args(args, kCwd); }

struct ErrorCase {
  std::vector<std::string> args;
  std::string code;
  // True only where --json came before the action word, or stands with no action word. A --json
  // after the action word, or after the word that fails, is not counted, as in {"archive.bogus",
  // "--json"}.
  bool json;
};

class ParserErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParserErrorTest, RefusesWithCodeAndJsonFlagSeenSoFar) {
  const ErrorCase& c = GetParam();
  ParseResult result = parse(c.args);
  // ASSERT rather than EXPECT, because std::get below would throw if the result held another
  // alternative.
  ASSERT_TRUE(std::holds_alternative<ParseError>(result));
  EXPECT_EQ(std::get<ParseError>(result).code, c.code);
  EXPECT_EQ(std::get<ParseError>(result).json, c.json);
}

// These rows pin down the following. An empty word, or a well-formed one such as file.quarantine,
// is an unknown action, while a word that is not UTF-8 text is invalid arguments. A separate value
// starting with '-' is refused. Global options other than --json, and --archive, --format and
// --password-stdin, may not repeat. --max-entries rejects 0, a sign '-', 2^64, a bare '+', a
// leading space and trailing letters. --filename-encoding is refused with archive.compress.
const ErrorCase kErrorCases[] = {
    {{}, kInvalid, false},
    {{"--json"}, kInvalid, true},
    {{"--json", "archive.bogus"}, kUnknown, true},
    {{"archive.bogus", "--json"}, kUnknown, false},
    {{""}, kUnknown, false},
    {{"file.quarantine"}, kUnknown, false},
    {{"--bogus", "--json"}, kInvalid, false},
    {{"--json=1"}, kInvalid, false},
    {{"-x"}, kInvalid, false},
    {{"archive.test", "--archive", "a.7z", "--json"}, kInvalid, false},
    {{"--json", "archive.test", "--archive", "a.7z", "--bogus"}, kInvalid, true},
    {{"archive.test", "--archive", "a.7z", "extra"}, kInvalid, false},
    {{"archive.test", "--archive", "a.7z", "archive.list"}, kInvalid, false},
    // Missing values.
    {{"archive.test", "--archive="}, kInvalid, false},
    {{"archive.test", "--archive"}, kInvalid, false},
    {{"archive.test", "--archive", "-x.zip"}, kInvalid, false},
    {{"--request-id"}, kInvalid, false},
    {{"--request-id=", "actions"}, kInvalid, false},
    {{"--locale", "--json", "actions"}, kInvalid, false},
    // Repetitions.
    {{"--request-id", "a", "--request-id", "b", "actions"}, kInvalid, false},
    {{"--json", "--locale=ja", "--locale=ja", "actions"}, kInvalid, true},
    {{"--filename-encoding", "utf8", "--filename-encoding", "utf8", "actions"}, kInvalid, false},
    {{"--password-stdin", "--password-stdin", "actions"}, kInvalid, false},
    {{"--password-stdin", "archive.list", "--archive", "a.zip", "--password-stdin"}, kInvalid, false},
    {{"archive.list", "--archive", "a.zip", "--password-stdin", "--password-stdin"}, kInvalid, false},
    {{"archive.list", "--archive", "a.zip", "--archive", "b.zip"}, kInvalid, false},
    {{"archive.compress", "--input", "a", "--output", "b.zip", "--format", "zip", "--format", "7z"},
     kInvalid, false},
    // Required options.
    {{"archive.inspect"}, kInvalid, false},
    {{"archive.extract", "--archive", "a.zip"}, kInvalid, false},
    {{"archive.extract_selected", "--archive", "a.zip", "--destination", "d"}, kInvalid, false},
    {{"archive.compress", "--output", "b.zip", "--format", "zip"}, kInvalid, false},
    {{"archive.compress", "--input", "a", "--format", "zip"}, kInvalid, false},
    {{"archive.compress", "--input", "a", "--output", "b.zip"}, kInvalid, false},
    // Options of another action.
    {{"archive.extract", "--archive", "a.zip", "--destination", "d", "--entry", "x"}, kInvalid, false},
    {{"archive.test", "--archive", "a.zip", "--max-entries", "5"}, kInvalid, false},
    {{"archive.inspect", "--archive", "a.zip", "--request-id", "x"}, kInvalid, false},
    // Value forms.
    {{"archive.list", "--archive", "a.zip", "--max-entries", "0"}, kInvalid, false},
    {{"archive.list", "--archive", "a.zip", "--max-entries=-1"}, kInvalid, false},
    {{"archive.list", "--archive", "a.zip", "--max-entries", "18446744073709551616"}, kInvalid, false},
    {{"archive.list", "--archive", "a.zip", "--max-entries", "+"}, kInvalid, false},
    {{"archive.list", "--archive", "a.zip", "--max-entries", ""}, kInvalid, false},
    {{"archive.list", "--archive", "a.zip", "--max-entries", "5x"}, kInvalid, false},
    {{"archive.list", "--archive", "a.zip", "--max-entries", " 5"}, kInvalid, false},
    {{"archive.compress", "--input", "a", "--output", "b.zip", "--format", "zip", "--solid", "True"},
     kInvalid, false},
    {{"--json", "--filename-encoding", "cp932", "archive.compress", "--input", "a", "--output",
      "b.zip", "--format", "zip"},
     kInvalid, true},
    {{"--password-stdin", "actions", "--json"}, kInvalid, false},
    {{"actions", "--json"}, kInvalid, false},
    {{"--archive-x", "a"}, kInvalid, false},
    {{"archive.test", "--archivex=a"}, kInvalid, false},
    // Arguments that are not UTF-8 text.
    {{"--json", "archive.test", "--archive", "a\xff.zip"}, kInvalid, true},
    {{"--locale", "\xc3"}, kInvalid, false},
    {{"archive.\xff"}, kInvalid, false},
};

INSTANTIATE_TEST_SUITE_P(Table, ParserErrorTest, ::testing::ValuesIn(kErrorCases));

// On a refused list this records a failure and returns an empty ParsedRequest instead of stopping,
// so the caller's expectations still run. The argument count tells calls apart in the message.
ParsedRequest accepted(const std::vector<std::string>& args) {
  ParseResult result = parse(args);
  EXPECT_TRUE(std::holds_alternative<ParsedRequest>(result)) << args.size();
  if (!std::holds_alternative<ParsedRequest>(result)) return {};
  return std::get<ParsedRequest>(result);
}

// ListActions keeps only the json flag, so other global options before the word are accepted and
// dropped. The table shows a --json after "actions" is refused.
TEST(Parser, ListsActionsWithGlobalOptionsIgnored) {
  EXPECT_EQ(parse({"actions"}), ParseResult(ListActions{false}));
  EXPECT_EQ(parse({"--json", "actions"}), ParseResult(ListActions{true}));
  EXPECT_EQ(parse({"--password-stdin", "--request-id", "r", "--locale=ja", "actions"}),
            ParseResult(ListActions{false}));
}

// --json may repeat, unlike the other global options. An inline value may begin with '-', as in
// --request-id=-r1. --filename-encoding is kept with archive.test.
TEST(Parser, GlobalOptionsAndPathsJoinedToTheCurrentFolder) {
  ParsedRequest r = accepted({"--json", "--json", "--request-id=-r1", "--locale", "ja-JP",
                              "--filename-encoding", "cp932", "archive.test", "--archive", "dir/../a.7z"});
  EXPECT_TRUE(r.json);
  EXPECT_EQ(r.request.request_id, "-r1");
  EXPECT_EQ(r.request.locale, "ja-JP");
  EXPECT_EQ(r.request.filename_encoding, "cp932");
  EXPECT_FALSE(r.request.password_stdin);
  EXPECT_EQ(r.request.command, CliCommand(TestCommand{"/work/dir/../a.7z"}));
}

// Options after the action word come in any order. Absolute paths pass unchanged, even with "//".
// An empty --archive stays empty rather than becoming /work. "+5" gives 5. --entry and --input
// keep their order and duplicates.
TEST(Parser, EveryActionWithItsOptions) {
  EXPECT_EQ(accepted({"archive.inspect", "--archive=/abs//a.zip"}).request.command,
            CliCommand(InspectCommand{"/abs//a.zip"}));
  EXPECT_EQ(accepted({"archive.list", "--max-entries", "+5", "--archive", ""}).request.command,
            CliCommand(ListCommand{"", 5}));
  EXPECT_EQ(accepted({"archive.list", "--archive", "a", "--max-entries=18446744073709551615"})
                .request.command,
            CliCommand(ListCommand{"/work/a", UINT64_MAX}));
  EXPECT_EQ(accepted({"archive.extract", "--archive=-x.zip", "--destination", "out",
                      "--conflict-policy", "rename-new"})
                .request.command,
            CliCommand(ExtractCommand{"/work/-x.zip", "/work/out", "rename-new"}));
  EXPECT_EQ(accepted({"archive.extract_selected", "--entry", "b/c.txt", "--archive", "a.zip",
                      "--entry=-dash", "--destination", "/d", "--entry", "b/c.txt"})
                .request.command,
            CliCommand(ExtractSelectedCommand{"/work/a.zip", "/d", {"b/c.txt", "-dash", "b/c.txt"},
                                              std::nullopt}));
  CompressCommand compress{{"/work/x", "/work/x", "/y"}, "/work/o.7z", "7z", "fast", false, "10m"};
  EXPECT_EQ(accepted({"archive.compress", "--input", "x", "--input=x", "--output", "o.7z",
                      "--format", "7z", "--profile", "fast", "--solid=false", "--input", "/y",
                      "--volume-size", "10m"})
                .request.command,
            CliCommand(compress));
}

// Accepted once, either before or after the action word; the table refuses a second one in either
// place.
TEST(Parser, PasswordStdinOnceAnywhere) {
  EXPECT_TRUE(accepted({"--password-stdin", "archive.test", "--archive", "a"}).request.password_stdin);
  EXPECT_TRUE(accepted({"archive.test", "--password-stdin", "--archive", "a"}).request.password_stdin);
}

TEST(Parser, FilenameEncodingAllowedWithExtraction) {
  EXPECT_EQ(accepted({"--filename-encoding", "cp932", "archive.extract", "--archive", "a",
                      "--destination", "d"})
                .request.filename_encoding,
            "cp932");
}

// The pair is the value and the number of words used: 2 for the separate form, where an empty next
// word still counts as a value, and 1 for the inline form, which splits at the first '=' so "x=y"
// survives. A next word starting with '-' gives nullopt.
TEST(TakeOptionValue, FormsOfValues) {
  const std::vector<std::string> args{"--archive", "", "--archive=x=y", "--archive", "-z"};
  EXPECT_EQ(take_option_value(args, 0, "--archive"), (std::pair<std::string, size_t>{"", 2}));
  EXPECT_EQ(take_option_value(args, 2, "--archive"), (std::pair<std::string, size_t>{"x=y", 1}));
  EXPECT_EQ(take_option_value(args, 3, "--archive"), std::nullopt);
}

}  // namespace
}  // namespace orvanta::cli
