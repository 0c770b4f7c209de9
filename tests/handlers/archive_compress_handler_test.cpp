/*
 * Tests archive.compress from start to end through the program's runtime with `ActionRun`,
 * checking each receipt, the line the receipt log stored for it, the files left on disk and the
 * verification checks. Some tests skip the runtime and call the handler's `validate`, `execute` or
 * `verify` directly on a request built the same way. Each fixture test gets a fresh temporary root
 * holding `in/docs/a.txt`, `in/b.txt` and an empty `out/`. All tests share one application-data
 * folder, registered as a global environment before any runtime is built.
 */
#include "handlers/archive_compress_handler.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "handlers/builtin_handlers.h"
#include "json/reader.h"
#include "orvan/action_runtime.h"
#include "orvan/output_builders.h"
#include "orvan/resource_store.h"
#include "../engines/compress_fixtures.h"
#include "../orvan/fake_child_scope.h"
#include "action_run_fixtures.h"
#include "temp_dir.h"

namespace orvanta::handlers {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::ActionRun;
using orvanta::testing::folder_names;
using orvanta::testing::k7zz;
using orvanta::testing::run_and_check_log;
using orvanta::testing::run_program;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;

// Registered at namespace scope so the environment exists before any test builds a runtime; the
// receipt log fixes its folder on first use. The pointer is kept only so the call runs during
// static initialisation, and gtest owns the environment.
const auto* const kAppData = ::testing::AddGlobalTestEnvironment(new orvanta::testing::AppDataFolder);

// One archive.compress request in its own store and the program's runtime.
ActionRun compress_run() { return ActionRun(std::string(kCompressAction)); }

// Needs a receipt that carries an output whose payload holds the compress variant; `std::get`
// throws `std::bad_variant_access` for any other payload.
const ArchiveCompressOutput& compress_output(const Receipt& receipt) {
  return std::get<ArchiveCompressOutput>(receipt.output->payload);
}

// "code=status" of every check, in order.
std::vector<std::string> checks(const VerificationResult& result) {
  // Each check becomes text such as "archive.compress.output_state=failed", so a whole run
  // compares as one ordered vector and a failure names the check.
  std::vector<std::string> texts;
  for (const VerificationCheck& check : result.checks()) {
    texts.push_back(check.code + "=" + std::string(verification_status_text(check.status)));
  }
  return texts;
}

// The five checks in the order `verify` reports them; the volume check sits at index 3, which the
// split-set test reads directly.
const std::vector<std::string> kAllPassed = {
    "archive.compress.resource_continuity=passed", "archive.compress.output_contract=passed",
    "archive.compress.output_state=passed",        "archive.compress.volume_structure=passed",
    "archive.compress.archive_lists=passed"};

class ArchiveCompress : public ::testing::Test {
 protected:
  ArchiveCompress() {
    // Canonicalised so every path built below `root` is absolute and has no symlinks in it.
    root = fs::canonical(dir.path());
    fs::create_directories(root / "in" / "docs");
    fs::create_directory(root / "out");
    write_file(root / "in" / "docs" / "a.txt", "alpha alpha alpha\n");
    write_file(root / "in" / "b.txt", "beta\n");
  }

  TempDir dir;
  fs::path root;
};

// Both formats write into the same `out` folder, so the final listing shows that each run left
// exactly its own archive and nothing else.
TEST_F(ArchiveCompress, AFolderAndAFileBecomeOneVerifiedArchive) {
  for (const char* format : {"zip", "7z"}) {
    SCOPED_TRACE(format);
    const fs::path output = root / "out" / (std::string("both.") + format);
    ActionRun run = compress_run();
    run.inputs({root / "in" / "docs", root / "in" / "b.txt"});
    run.output(output);
    run.option("format", json::Value(format));
    const Receipt receipt = run_and_check_log(run);
    EXPECT_EQ(receipt.result, ReceiptResult::kSucceeded);
    EXPECT_FALSE(receipt.failure.has_value());
    EXPECT_TRUE(receipt.reversible);
    const ArchiveCompressOutput& out = compress_output(receipt);
    EXPECT_EQ(out.applied, AppliedExtent::kAll);
    EXPECT_EQ(out.input_count, 2u);
    EXPECT_EQ(out.volume_count, 1u);
    EXPECT_EQ(out.display_name, output.filename().string());
    EXPECT_EQ(checks(receipt.verification), kAllPassed);
    // `7zz t` tests the archive independently of the handler's own checks; exit code 0 means every
    // entry could be read back.
    EXPECT_EQ(run_program({k7zz, "t", output.string()}), 0);
  }
  EXPECT_EQ(folder_names(root / "out"), (std::vector<std::string>{"both.7z", "both.zip"}));
}

TEST_F(ArchiveCompress, PasswordProtectedSplitSetIsVerifiedWithThePassword) {
  // Pseudo-random bytes barely compress, so the archive stays close to 1,200,000 bytes; with 512k
  // volumes (524,288 bytes) that is about 2.29 volumes, rounded up to the 3 expected below.
  std::string noise(1200000, '\0');
  uint32_t state = 7;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  write_file(root / "in" / "noise.bin", noise);
  ActionRun run = compress_run();
  run.inputs({root / "in" / "noise.bin"});
  run.output(root / "out" / "set.7z");
  run.password("pass word");
  run.option("format", json::Value("7z"));
  run.option("volume_size", json::Value("512k"));
  const Receipt receipt = run_and_check_log(run);
  EXPECT_EQ(receipt.result, ReceiptResult::kSucceeded);
  EXPECT_EQ(compress_output(receipt).volume_count, 3u);
  // A split set is named by its first member, with the `.001` suffix.
  EXPECT_EQ(compress_output(receipt).display_name, "set.7z.001");
  EXPECT_EQ(checks(receipt.verification), kAllPassed);
  // The password contains a space and travels as part of the single `-p` argument.
  EXPECT_EQ(run_program({k7zz, "t", "-ppass word", (root / "out" / "set.7z.001").string()}), 0);
}

TEST_F(ArchiveCompress, AnOutputTakenAfterTheRequestFailsAndIsLeftAlone) {
  const fs::path output = root / "out" / "x.zip";
  ActionRun run = compress_run();
  run.inputs({root / "in" / "b.txt"});
  run.output(output);
  run.option("format", json::Value("zip"));
  // The file appears after the destination was registered but before the run, so the handler meets
  // a file it did not make; it must fail with a conflict and leave that file's contents untouched.
  write_file(output, "someone else's");
  const Receipt receipt = run_and_check_log(run);
  EXPECT_EQ(receipt.result, ReceiptResult::kFailed);
  ASSERT_TRUE(receipt.failure.has_value());
  EXPECT_EQ(receipt.failure->code, "archive.compress_destination_conflict");
  EXPECT_EQ(receipt.failure->category, FailureCategory::kConflict);
  EXPECT_FALSE(receipt.failure->retryable);
  EXPECT_EQ(compress_output(receipt).applied, AppliedExtent::kNone);
  EXPECT_EQ(orvanta::testing::read_file(output), "someone else's");
  EXPECT_EQ(folder_names(root / "out"), (std::vector<std::string>{"x.zip"}));
}

TEST_F(ArchiveCompress, EngineRefusalsBecomeTheirCodes) {
  struct Case {
    const char* format;
    const char* output;  // below root
    const char* code;
  };
  // Three cases are refused by the engine for the format or extension; the last puts the output
  // inside the folder being compressed.
  const Case cases[] = {
      {"rar", "out/x.rar", "archive.create_not_supported"},
      {"zip", "out/x.7z", "archive.create_not_supported"},
      {"gzip", "out/x.gz", "archive.create_not_supported"},  // a folder for a single-file format
      {"zip", "in/x.zip", "archive.compress_output_unsafe"},  // inside the input folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ActionRun run = compress_run();
    run.inputs({root / "in"});
    run.output(root / c.output);
    run.option("format", json::Value(c.format));
    const Receipt receipt = run_and_check_log(run);
    ASSERT_TRUE(receipt.failure.has_value());
    EXPECT_EQ(receipt.failure->code, c.code);
    // Even a refused request reports its one input, because the only input given is `root/in`.
    EXPECT_EQ(compress_output(receipt).input_count, 1u);
    // Nothing was produced: the file checks fail, the listing is not run.
    auto verified = ArchiveCompressHandler().verify(run.request(), run.store(), receipt.output);
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(checks(*verified),
              (std::vector<std::string>{"archive.compress.resource_continuity=passed",
                                        "archive.compress.output_contract=passed",
                                        "archive.compress.output_state=failed",
                                        "archive.compress.volume_structure=failed",
                                        "archive.compress.archive_lists=passed"}));
  }
  // No case left anything in `out`, and `in` still holds only its original two entries, so the
  // `in/x.zip` case wrote nothing.
  EXPECT_TRUE(folder_names(root / "out").empty());
  EXPECT_EQ(folder_names(root / "in"), (std::vector<std::string>{"b.txt", "docs"}));
}

TEST_F(ArchiveCompress, CancellationBeforeTheWorkflowWritesNothing) {
  ActionRun run = compress_run();
  run.inputs({root / "in" / "b.txt"});
  run.output(root / "out" / "x.zip");
  run.option("format", json::Value("zip"));
  // Cancels as the attempt reaches the prepared state, so the runtime ends the attempt before the
  // workflow writes any file.
  run.before_move = [](AttemptState state, CancelCell& cell) {
    if (state == AttemptState::kPrepared) request_cancel(cell);
  };
  const Receipt receipt = run_and_check_log(run);
  EXPECT_EQ(receipt.result, ReceiptResult::kCancelled);
  EXPECT_TRUE(folder_names(root / "out").empty());

  // The workflow itself refuses to start once the task's cancellation was requested.
  CancelCell cell(std::make_shared<orvanta::testing::FakeChildScope>());
  request_cancel(cell);
  IgnoringExecuteSink sink;
  const MutationExecution outcome = ArchiveCompressHandler().execute(run.request(), run.store(), cell, sink);
  ASSERT_TRUE(outcome.failure.has_value());
  EXPECT_EQ(outcome.failure->code, "archive.execution_cancelled");
  EXPECT_EQ(outcome.failure->category, FailureCategory::kCancelled);
  // A cancelled compression can be retried and has nothing to reverse.
  EXPECT_TRUE(outcome.failure->retryable);
  EXPECT_FALSE(outcome.reversible);
  EXPECT_TRUE(folder_names(root / "out").empty());
}

TEST_F(ArchiveCompress, VerificationSeesWhatHappenedToTheOutput) {
  const fs::path output = root / "out" / "x.zip";
  ActionRun run = compress_run();
  run.inputs({root / "in" / "b.txt"});
  run.output(output);
  run.option("format", json::Value("zip"));
  ArchiveCompressHandler handler;
  // Builds a verification directly from a hand-made output, reusing the registered request and
  // store without running anything.
  auto verify = [&](ArchiveCompressOutput out) {
    return handler.verify(run.request(), run.store(), ActionOutput{std::move(out)});
  };
  // The last argument is the volume count `verify` holds the set to, as the 4 and 3 below show.
  ArchiveCompressOutput produced = compress_output_applied(output, 1, 1);

  // Nothing there: the produced file is missing, and 7zz cannot open it.
  EXPECT_FALSE(verify(produced).has_value());
  // An archive without entries.
  write_file(output, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // An empty archive still yields a result; only the final listing check fails.
  auto empty = verify(produced);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(checks(*empty).back(), "archive.compress.archive_lists=failed");
  fs::remove(output);

  // A split set whose members do not match the volume count, though 7zz lists it.
  write_file(root / "in" / "c.bin", std::string(3000, 'c'));
  // `-v1k` splits into 1 KiB volumes and `-mx=0` stores without compression, so 3000 bytes plus
  // headers fill four members.
  ASSERT_EQ(run_program({k7zz, "a", "-v1k", "-mx=0", (root / "out" / "x.7z").string(),
                         (root / "in" / "c.bin").string()}),
            0);
  ASSERT_EQ(folder_names(root / "out"),
            (std::vector<std::string>{"x.7z.001", "x.7z.002", "x.7z.003", "x.7z.004"}));
  auto counted = verify(compress_output_applied(root / "out" / "x.7z.001", 1, 4));
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(checks(*counted), kAllPassed);
  // Claiming 3 volumes for a 4-member set fails only the volume structure check, even though 7zz
  // can list the set.
  auto mismatch = verify(compress_output_applied(root / "out" / "x.7z.001", 1, 3));
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(checks(*mismatch)[3], "archive.compress.volume_structure=failed");
}

// `validate` returns an empty optional for a good request and a failure otherwise.
TEST(ArchiveCompressRequest, RefusesMalformedRequests) {
  const auto request = [](const std::string& input, const std::string& options) {
    ActionRequest r;
    r.action = std::string(kCompressAction);
    r.input = *json::parse(input);
    r.options = *json::parse(options);
    return r;
  };
  const std::string good_input = R"({"resources":[{"resource_id":"res-1"}],"destination":{"resource_id":"res-2"}})";
  ArchiveCompressHandler handler;
  EXPECT_FALSE(handler.validate(request(good_input, R"({"format":"zip"})")).has_value());

  // Each case breaks one rule: no format, an empty format, a format with a path separator, an
  // unknown option, no resources, an id starting with '-', or an id of 129 characters.
  const std::pair<std::string, std::string> refused[] = {
      {good_input, R"({})"},
      {good_input, R"({"format":""})"},
      {good_input, R"({"format":"a/b"})"},
      {good_input, R"({"format":"a\\b"})"},
      {good_input, R"({"format":"zip","extra":1})"},
      {R"({"resources":[],"destination":{"resource_id":"res-2"}})", R"({"format":"zip"})"},
      {R"({"resources":[{"resource_id":"-res"}],"destination":{"resource_id":"res-2"}})",
       R"({"format":"zip"})"},
      {R"({"resources":[{"resource_id":")" + std::string(129, 'a') +
           R"("}],"destination":{"resource_id":"res-2"}})",
       R"({"format":"zip"})"},
  };
  for (const auto& [input, options] : refused) {
    SCOPED_TRACE(input + " " + options);
    auto failure = handler.validate(request(input, options));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, "archive.invalid_request");
  }
  // Each map breaks the secrets rule once: an empty id, a secret not named "password", or an extra
  // secret beside the password.
  const std::map<std::string, std::string> bad_secrets[] = {
      {{"password", ""}}, {{"key", "secret-1"}}, {{"password", "secret-1"}, {"other", "secret-2"}}};
  for (const auto& secrets : bad_secrets) {
    ActionRequest r = request(good_input, R"({"format":"zip"})");
    r.secret_refs = secrets;
    auto failure = handler.validate(r);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, "archive.invalid_request");
  }
}

}  // namespace
}  // namespace orvanta::handlers
