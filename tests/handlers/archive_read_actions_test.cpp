// archive.inspect, archive.list and archive.test run through the program's runtime on archives
// made by 7zz, each receipt compared with the line the receipt log stored.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../engines/router_fixtures.h"
#include "action_run_fixtures.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

// Registering at static initialisation makes gtest set up the AppDataFolder environment before any
// test runs, so every attempt in this program writes into that folder.
const auto* const kAppData = ::testing::AddGlobalTestEnvironment(new AppDataFolder);

// The archives every case reads, made once per test program.
class Archives {
 public:
  // The function-local static is built on the first call, so 7zz runs once per program and every
  // later call returns the same folder; failed EXPECTs in the constructor are reported against
  // whichever test calls first.
  static const Archives& get() {
    static const Archives archives;
    return archives;
  }
  fs::path ten_zip() const { return dir_ / "ten.zip"; }          // f0.txt .. f9.txt
  fs::path locked_7z() const { return dir_ / "locked.7z"; }      // names encrypted, "Secret"
  fs::path damaged_zip() const { return dir_ / "damaged.zip"; }  // one stored file, data altered

 private:
  // Fatal assertions cannot be used in a constructor, so each step uses EXPECT and the rest of the
  // setup still runs when one step fails.
  Archives() {
    const fs::path in = dir_ / "in";
    fs::create_directory(in);
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
      names.push_back("f" + std::to_string(i) + ".txt");
      write_file(in / names.back(), "content of file " + std::to_string(i) + "\n");
    }
    // The ten names are passed in order f0.txt..f9.txt, which the max_entries row later relies on
    // when it expects f0.txt and f2.txt at positions 0 and 2.
    EXPECT_TRUE(make_with_7zz(in, ten_zip(), {"-tzip"}, names));
    // -mhe=on encrypts the headers as well, so even reading the entry list needs the password;
    // only f0.txt goes in, hence a file_count of 1.
    EXPECT_TRUE(make_with_7zz(in, locked_7z(), {"-t7z", "-pSecret", "-mhe=on"}, {"f0.txt"}));
    write_file(in / "plain.txt", std::string(4096, 'A'));
    // -mx0 stores plain.txt without compression, so its 4096 'A' bytes appear verbatim in the zip.
    EXPECT_TRUE(make_with_7zz(in, damaged_zip(), {"-tzip", "-mx0"}, {"plain.txt"}));
    std::string bytes = read_file(damaged_zip());
    // The first run of 64 'A's is the start of the stored data; no name or header holds such a
    // run.
    const size_t data = bytes.find(std::string(64, 'A'));
    EXPECT_NE(data, std::string::npos);
    // If the data starts at offset N, byte N+100 becomes 'B'; 100 is below 4096, so only file
    // content changes and the entry headers stay readable. The guard keeps npos+100 from being
    // used as an index.
    if (data != std::string::npos) bytes[data + 100] = 'B';
    write_file(damaged_zip(), bytes);
  }

  // The only member, so it is constructed before the constructor body builds paths under it, and
  // as part of a static it lives until the program ends.
  TempDir dir_;
};

// One row of the table; an empty optional means the option is never set on the run, so the
// action's default applies.
struct ReadCase {
  const char* name;
  const char* action;
  fs::path archive;
  std::optional<std::string> password;
  std::optional<uint64_t> max_entries;
  ReceiptResult result;
  const char* failure;  // "" when the attempt succeeds or is cancelled
  // Checks the recorded output of a succeeded attempt.
  std::function<void(const ActionOutput&)> output;
  // Defaults to false so rows that omit it run to completion; every row that sets it has no output
  // check.
  bool cancel = false;
};

// std::get throws if the payload holds another output type, which gtest reports as a failure of
// the running test.
const ArchiveListOutput& listing(const ActionOutput& output) {
  return std::get<ArchiveListOutput>(output.payload);
}

// For example, max_entries 3 on ten_zip gives shown 3, total 10, truncated true, while max_entries
// 10 or 11 gives 10, 10, false.
void expect_listing(const ActionOutput& output, size_t shown, uint64_t total, bool truncated) {
  const ArchiveListOutput& list = listing(output);
  EXPECT_EQ(list.entries.size(), shown);
  EXPECT_EQ(list.total_count, total);
  EXPECT_EQ(list.truncated, truncated);
  EXPECT_EQ(list.archive_type, "zip");
  for (size_t i = 0; i < list.entries.size(); ++i) {
    EXPECT_EQ(list.entries[i].name_safety, EntryNameSafety::kPlain);
    EXPECT_FALSE(list.entries[i].is_dir);
  }
}

TEST(ArchiveReadActions, ReceiptsAsStoredInTheLog) {
  const Archives& a = Archives::get();
  const ReadCase cases[] = {
      {"inspect", "archive.inspect", a.ten_zip(), {}, {}, ReceiptResult::kSucceeded, "",
       [](const ActionOutput& out) {
         const auto& properties = std::get<ArchiveInspectOutput>(out.payload);
         EXPECT_EQ(properties.archive_type, "zip");
         EXPECT_EQ(properties.file_count, 10u);
         EXPECT_EQ(properties.encrypted, false);
       }},
      {"inspect with the password", "archive.inspect", a.locked_7z(), "Secret", {},
       ReceiptResult::kSucceeded, "",
       [](const ActionOutput& out) {
         const auto& properties = std::get<ArchiveInspectOutput>(out.payload);
         EXPECT_EQ(properties.archive_type, "7z");
         EXPECT_EQ(properties.file_count, 1u);
       }},
      {"inspect without the password", "archive.inspect", a.locked_7z(), {}, {},
       ReceiptResult::kFailed, "archive.password_required", nullptr},
      {"inspect cancelled", "archive.inspect", a.ten_zip(), {}, {}, ReceiptResult::kCancelled,
       "", nullptr, true},

      {"list", "archive.list", a.ten_zip(), {}, {}, ReceiptResult::kSucceeded, "",
       [](const ActionOutput& out) { expect_listing(out, 10, 10, false); }},
      {"list cut at max_entries", "archive.list", a.ten_zip(), {}, 3, ReceiptResult::kSucceeded,
       "",
       [](const ActionOutput& out) {
         expect_listing(out, 3, 10, true);
         EXPECT_EQ(listing(out).entries[0].name, "f0.txt");
         EXPECT_EQ(listing(out).entries[2].name, "f2.txt");
       }},
      {"list with max_entries at the count", "archive.list", a.ten_zip(), {}, 10,
       ReceiptResult::kSucceeded, "",
       [](const ActionOutput& out) { expect_listing(out, 10, 10, false); }},
      {"list with max_entries above the count", "archive.list", a.ten_zip(), {}, 11,
       ReceiptResult::kSucceeded, "",
       [](const ActionOutput& out) { expect_listing(out, 10, 10, false); }},
      {"list with max_entries 0", "archive.list", a.ten_zip(), {}, 0, ReceiptResult::kFailed,
       "archive.invalid_request", nullptr},
      {"list with a wrong password", "archive.list", a.locked_7z(), "Wrong", {},
       ReceiptResult::kFailed, "archive.password_wrong", nullptr},
      {"list cancelled", "archive.list", a.ten_zip(), {}, 3, ReceiptResult::kCancelled, "",
       nullptr, true},

      {"test", "archive.test", a.ten_zip(), {}, {}, ReceiptResult::kSucceeded, "",
       [](const ActionOutput& out) {
         EXPECT_EQ(std::get<ArchiveTestOutput>(out.payload).status, ArchiveTestStatus::kPassed);
       }},
      {"test of damaged data", "archive.test", a.damaged_zip(), {}, {}, ReceiptResult::kFailed,
       "archive.test_failed", nullptr},
      {"test without the password", "archive.test", a.locked_7z(), {}, {}, ReceiptResult::kFailed,
       "archive.password_required", nullptr},
      {"test cancelled", "archive.test", a.ten_zip(), {}, {}, ReceiptResult::kCancelled, "",
       nullptr, true},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ActionRun run(c.action);
    run.archive(c.archive);
    if (c.password) run.password(*c.password);
    // max_entries 0 is not treated as unset: it reaches the action and is refused as
    // archive.invalid_request.
    if (c.max_entries) run.option("max_entries", *c.max_entries);
    // cancel_as_execution_starts runs on the attempt's state moves, so the attempt is cancelled as
    // it starts executing.
    if (c.cancel) run.before_move = cancel_as_execution_starts;

    const Receipt receipt = run_and_check_log(run);
    EXPECT_EQ(receipt.action, c.action);
    EXPECT_EQ(receipt.result, c.result);
    EXPECT_EQ(failure_code(receipt), c.failure);
    // None of the three read actions produces a reversible receipt, whatever the outcome.
    EXPECT_FALSE(receipt.reversible);
    if (c.result == ReceiptResult::kSucceeded) {
      EXPECT_EQ(receipt.verification.status(), VerificationStatus::kPassed);
      // Every succeeded row supplies an output check; a row without one would throw on the call
      // below.
      ASSERT_TRUE(receipt.output.has_value());
      c.output(*receipt.output);
    } else {
      // Failed and cancelled attempts alike record no output, and their verification status is
      // kNotSupported rather than kFailed.
      EXPECT_FALSE(receipt.output.has_value());
      EXPECT_EQ(receipt.verification.status(), VerificationStatus::kNotSupported);
    }
  }
}

// The archive grows between execute and verify: the read actions' continuity checks fail, the
// attempt fails, and the output that did not pass is not recorded.
TEST(ArchiveReadActions, ArchiveChangedBeforeVerificationFailsTheAttempt) {
  const struct {
    const char* action;
    const char* continuity_check;
  } cases[] = {
      {"archive.inspect", "archive.resource_continuity"},
      {"archive.list", "archive.resource_continuity"},
      {"archive.test", "archive.test.resource_continuity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    TempDir dir;
    // Works on a copy so that appending bytes never touches the shared ten_zip that other tests
    // read.
    const fs::path archive = dir / "copy.zip";
    fs::copy_file(Archives::get().ten_zip(), archive);
    ActionRun run(c.action);
    run.archive(archive);
    // Appends four bytes only on the move in the executing state, so the archive seen at
    // verification is longer than the one the action read.
    run.before_move = [&](AttemptState state, CancelCell&) {
      if (state == AttemptState::kExecuting) std::ofstream(archive, std::ios::app) << "tail";
    };
    const Receipt receipt = run_and_check_log(run);
    EXPECT_EQ(receipt.result, ReceiptResult::kFailed);
    // The failure comes from the runtime's verification, not from an archive code, although the
    // archive itself stays readable.
    EXPECT_EQ(failure_code(receipt), "runtime.verification_failed");
    EXPECT_FALSE(receipt.output.has_value());
    EXPECT_EQ(receipt.verification.status(), VerificationStatus::kFailed);
    const auto& checks = receipt.verification.checks();
    ASSERT_FALSE(checks.empty());
    // The continuity check must come first in the list; archive.test reports it under its own
    // code.
    EXPECT_EQ(checks[0].code, c.continuity_check);
    EXPECT_EQ(checks[0].status, VerificationStatus::kFailed);
  }
}

}  // namespace
}  // namespace orvanta::testing
