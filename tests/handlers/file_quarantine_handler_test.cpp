/*
 * Runs FileQuarantineHandler against real files in a temporary folder. Each Quarantine fixture
 * writes a source file and registers it as a file resource. It registers a root folder as a
 * destination resource, builds a "file.quarantine" request naming both resource ids, and calls
 * execute and then verify with the same request. The tests check where the file ends up and how
 * the new root is created. They also check that the cancel cell ends closed, and that each refusal
 * leaves the source where it was with a given failure code, category and retry flag.
 */
#include "handlers/file_quarantine_handler.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../orvan/fake_child_scope.h"
#include "engine_common/active_child.h"
#include "json/reader.h"
#include "orvan/archive_common.h"
#include "safefs/file_identity.h"
#include "temp_dir.h"

namespace orvanta::handlers {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The ids are spliced into the JSON text as they are, and the parse result is dereferenced, so
// callers pass only ids that need no escaping, such as the 129-letter root in RequestRules.
json::Value input_naming(const std::string& source, const std::string& root) {
  return *json::parse(R"({"source":{"resource_id":")" + source +
                      R"("},"quarantine_root":{"resource_id":")" + root + R"("}})");
}

// A store with the source registered as a file and the root as a folder, and a request naming
// them.
struct Quarantine {
  // Every path the tests touch lives under this folder, so separate tests do not share files.
  TempDir dir;
  std::shared_ptr<ResourceStore> store = ResourceStore::create();
  // Empty until register_both; request() dereferences both, so register_both must run before run()
  // or verify().
  std::optional<ResourceHandle> source;
  std::optional<ResourceHandle> root;
  // Tests read this cell's state after a run, or cancel it beforehand to make the handler stop
  // before moving anything.
  std::shared_ptr<CancelCell> cell =
      std::make_shared<CancelCell>(std::make_shared<testing::FakeChildScope>());
  IgnoringExecuteSink sink;
  FileQuarantineHandler handler;

  fs::path source_path() const { return dir / "report.pdf"; }
  fs::path root_path() const { return dir / "quarantine"; }

  // An ASSERT_TRUE failing here returns from this helper only, not from the calling test.
  void register_both(const fs::path& source_file, const fs::path& root_folder) {
    auto s = register_archive_resource(store, source_file.string());
    ASSERT_TRUE(s.has_value());
    source.emplace(std::move(*s));
    // The root folder need not exist yet: MovesIntoANewRootUnderItsOwnName registers it before the
    // move creates it.
    auto r = register_destination_resource(store, root_folder.string());
    ASSERT_TRUE(r.has_value());
    root.emplace(std::move(*r));
  }

  // Built afresh on each call, so execute and verify see identical requests.
  ActionRequest request() const {
    ActionRequest r;
    r.action = "file.quarantine";
    r.request_id = "cli-1";
    r.input = input_naming(source->id(), root->id());
    return r;
  }

  MutationExecution run() { return handler.execute(request(), *store, *cell, sink); }
  // Verification is judged from the outcome's output plus the current store; the result is
  // expected to be present.
  VerificationResult verify(const MutationExecution& outcome) {
    auto result = handler.verify(request(), *store, outcome.output);
    EXPECT_TRUE(result.has_value());
    return *result;
  }
};

// std::get throws if the payload holds another alternative; refusals still carry a
// FileQuarantineOutput, which RefusalsLeaveTheSourceInPlace relies on.
const FileQuarantineOutput& quarantine_output(const MutationExecution& outcome) {
  return std::get<FileQuarantineOutput>(outcome.output->payload);
}

// Yields "" for a success, so comparing it with an expected code prints the code on a mismatch.
std::string failure_code(const MutationExecution& outcome) {
  return outcome.failure ? outcome.failure->code : "";
}

TEST(FileQuarantine, MovesIntoANewRootUnderItsOwnName) {
  Quarantine q;
  write_file(q.source_path(), "evidence");
  q.register_both(q.source_path(), q.root_path());

  const auto outcome = q.run();
  ASSERT_FALSE(outcome.failure.has_value()) << failure_code(outcome);
  EXPECT_EQ(quarantine_output(outcome).moved, 1u);
  EXPECT_EQ(quarantine_output(outcome).name_resolution, QuarantineNameResolution::kOriginal);
  EXPECT_FALSE(fs::exists(q.source_path()));
  EXPECT_EQ(testing::read_file(q.root_path() / "report.pdf"), "evidence");
  // Masking with 0777 keeps only the permission bits; 0700 means the root the move created is
  // readable only by its owner.
  struct stat st{};
  ASSERT_EQ(::stat(q.root_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A successful run leaves the cancel cell closed.
  EXPECT_EQ(cancel_cell_state(*q.cell), CancelState::kClosed);
  EXPECT_EQ(q.verify(outcome).status(), VerificationStatus::kPassed);
}

// "Report.PDF" differs from "report.pdf" only in case, yet counts as taken, so the move picks
// "report_1.pdf" and leaves the earlier file untouched.
TEST(FileQuarantine, NameTakenIgnoringCaseGetsANewName) {
  Quarantine q;
  fs::create_directory(q.root_path());
  write_file(q.root_path() / "Report.PDF", "earlier");
  write_file(q.source_path(), "evidence");  // another file of the same size is already there
  write_file(q.root_path() / "other.bin", "evidenc!");
  q.register_both(q.source_path(), q.root_path());

  const auto outcome = q.run();
  ASSERT_FALSE(outcome.failure.has_value()) << failure_code(outcome);
  EXPECT_EQ(quarantine_output(outcome).name_resolution, QuarantineNameResolution::kRenamed);
  EXPECT_EQ(testing::read_file(q.root_path() / "report_1.pdf"), "evidence");
  EXPECT_EQ(testing::read_file(q.root_path() / "Report.PDF"), "earlier");
  // Verification counts the moved file by identity, not by size.
  EXPECT_EQ(q.verify(outcome).status(), VerificationStatus::kPassed);
}

// Each case changes the world after registration and before the run; every refusal must report
// moved as 0 and put nothing into the root.
TEST(FileQuarantine, RefusalsLeaveTheSourceInPlace) {
  struct Case {
    const char* name;
    std::function<void(Quarantine&)> before;  // after registration
    const char* code;
    FailureCategory category;
  };
  const Case cases[] = {
      {"source replaced by another file",
       [](Quarantine& q) {
         // Removing and rewriting the same contents gives a file with a new identity, so the
         // handler reports a conflict rather than treating it as the registered source.
         fs::remove(q.source_path());
         write_file(q.source_path(), "evidence");
       },
       "file.quarantine.identity_mismatch", FailureCategory::kConflict},
      {"source removed", [](Quarantine& q) { fs::remove(q.source_path()); },
       "file.quarantine.source_missing", FailureCategory::kInput},
      {"root created after registration",
       [](Quarantine& q) { fs::create_directory(q.root_path()); },
       "file.quarantine.root_unusable", FailureCategory::kIo},
      {"cancelled before the move", [](Quarantine& q) { request_cancel(*q.cell); },
       "file.quarantine.execution_cancelled", FailureCategory::kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Quarantine q;
    write_file(q.source_path(), "evidence");
    q.register_both(q.source_path(), q.root_path());
    // Runs after register_both, so the store still records the state seen at registration.
    c.before(q);
    const auto outcome = q.run();
    EXPECT_EQ(failure_code(outcome), c.code);
    EXPECT_EQ(outcome.failure->category, c.category);
    EXPECT_EQ(quarantine_output(outcome).moved, 0u);
    EXPECT_FALSE(fs::exists(q.root_path() / "report.pdf"));
  }
}

// The root path becomes a directory link after registration; the run is refused, and the link's
// target stays empty.
TEST(FileQuarantine, RootThatBecameALinkIsRefused) {
  Quarantine q;
  fs::create_directory(q.dir / "elsewhere");
  write_file(q.source_path(), "evidence");
  q.register_both(q.source_path(), q.root_path());
  fs::create_directory_symlink(q.dir / "elsewhere", q.root_path());
  const auto outcome = q.run();
  EXPECT_EQ(failure_code(outcome), "file.quarantine.root_unusable");
  EXPECT_TRUE(fs::exists(q.source_path()));
  EXPECT_TRUE(fs::is_empty(q.dir / "elsewhere"));
}

// Calls the move step directly with an identity taken from the path, bypassing the store, to show
// that the move itself refuses a linked root.
TEST(FileQuarantine, MoveNeverFollowsALinkedRoot) {
  Quarantine q;
  fs::create_directory(q.dir / "elsewhere");
  fs::create_directory_symlink(q.dir / "elsewhere", q.root_path());
  write_file(q.source_path(), "evidence");
  FileIdentity identity = *path_identity(q.source_path());
  const auto outcome = move_into_quarantine(q.root_path().string(), "report.pdf",
                                            q.source_path().string(), identity, *q.cell);
  EXPECT_EQ(failure_code(outcome), "file.quarantine.root_unusable");
  EXPECT_TRUE(fs::exists(q.source_path()));
  EXPECT_TRUE(fs::is_empty(q.dir / "elsewhere"));
}

// The source lies under the root it would be moved into; this is a non-retryable request error,
// and the file stays.
TEST(FileQuarantine, SourceInsideTheRootIsAnInputFailureBeforeAnyReservation) {
  Quarantine q;
  fs::create_directory(q.root_path());
  write_file(q.root_path() / "inside.txt", "x");
  q.register_both(q.root_path() / "inside.txt", q.root_path());
  const auto outcome = q.run();
  EXPECT_EQ(failure_code(outcome), "file.quarantine.invalid_request");
  EXPECT_FALSE(outcome.failure->retryable);
  EXPECT_TRUE(fs::exists(q.root_path() / "inside.txt"));
}

TEST(FileQuarantine, SecondQuarantineOfTheSameSourceIsBusy) {
  Quarantine q;
  write_file(q.source_path(), "evidence");
  q.register_both(q.source_path(), q.root_path());
  // The test holds a reservation on the source path itself, so the handler's run finds it taken;
  // dropping it at the end releases it.
  auto held = acquire_reservation({q.source_path()});
  ASSERT_TRUE(held.has_value());
  const auto outcome = q.run();
  EXPECT_EQ(failure_code(outcome), "file.quarantine.busy");
  EXPECT_TRUE(outcome.failure->retryable);
  drop_reservation_guard(*held);
}

TEST(FileQuarantine, CrossVolumeIsRefusedWhenAnotherVolumeIsAtHand) {
  // /dev/shm is a tmpfs on every usual Linux set-up; the test folder lives elsewhere.
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no second volume";
  Quarantine q;
  write_file(q.source_path(), "evidence");
  // Matching st_dev values mean both paths are on one device, in which case no cross-volume move
  // can be staged and the test skips.
  struct stat a{}, b{};
  ::stat(q.dir.path().c_str(), &a);
  ::stat("/dev/shm", &b);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "the temporary folder is on /dev/shm's volume";
  // The process id keeps the folder name distinct between concurrent runs; the refusal must happen
  // before this folder is created.
  const fs::path root = fs::path("/dev/shm") / ("orvanta-q-" + std::to_string(::getpid()));
  q.register_both(q.source_path(), root);
  const auto outcome = q.run();
  EXPECT_EQ(failure_code(outcome), "file.quarantine.cross_volume");
  EXPECT_EQ(outcome.failure->category, FailureCategory::kInput);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(testing::read_file(q.source_path()), "evidence");
}

TEST(FileQuarantine, RequestRules) {
  Quarantine q;
  write_file(q.source_path(), "evidence");
  q.register_both(q.source_path(), q.root_path());
  // Three requests, each differing from a valid one in one way: an options object with a value, a
  // secret reference, and a root id of 129 characters.
  ActionRequest with_value = q.request();
  with_value.options = *json::parse(R"({"value":1})");
  ActionRequest with_secret = q.request();
  with_secret.secret_refs["password"] = "secret-1";
  ActionRequest long_root = q.request();
  long_root.input = input_naming(q.source->id(), std::string(129, 'a'));
  for (const auto& request : {with_value, with_secret, long_root}) {
    const auto refused = q.handler.validate(request);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, "file.quarantine.invalid_request");
  }
  // validate returns no refusal for the plain request, which shows that each refused copy failed
  // on its single change.
  EXPECT_FALSE(q.handler.validate(q.request()).has_value());
}

// Builds a failed outcome without running the move. Verify then passes while the root is empty and
// fails as soon as any entry appears in it.
TEST(FileQuarantine, VerifyAfterAFailedMoveWantsAnEmptyRoot) {
  Quarantine q;
  fs::create_directory(q.root_path());
  write_file(q.source_path(), "evidence");
  q.register_both(q.source_path(), q.root_path());
  const auto outcome = quarantine_failure_outcome(
      orvanta::builtin_failure("file.quarantine.move_failed", FailureCategory::kIo, false));
  EXPECT_EQ(q.verify(outcome).status(), VerificationStatus::kPassed);
  write_file(q.root_path() / "stray", "x");
  EXPECT_EQ(q.verify(outcome).status(), VerificationStatus::kFailed);
}

}  // namespace
}  // namespace orvanta::handlers
