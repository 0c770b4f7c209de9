/*
 * Exercises the CLI facade, mainly execute_cli_request and the current-task slot. Refusals are
 * checked in order: option texts are refused before the archive is looked at, registration
 * problems come next, and the request id is checked only after the registrations pass.
 * resolve_request_id either accepts a given id or counts up a generated one. The current-task
 * tests show that cancel and console events reach only a registered task, and that a cancel
 * landing before the runner's first check still yields a recorded, cancelled receipt.
 */
#include "handlers/cli_facade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../orvan/fake_child_scope.h"
#include "action_run_fixtures.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

// The attempts that run here record their receipts in a private folder.
const auto* const kAppData = ::testing::AddGlobalTestEnvironment(new testing::AppDataFolder);

using testing::TempDir;

class CliFacadeTest : public ::testing::Test {
 protected:
  // a.zip holds plain text, not a zip; the tests only reach steps before it is opened, or cancel
  // before the action runs. taken.zip exists so that compressing onto it conflicts.
  CliFacadeTest() {
    testing::write_file(dir_ / "a.zip", "not really a zip");
    std::filesystem::create_directories(dir_ / "in");
    testing::write_file(dir_ / "taken.zip", "x");
  }
  std::string path(const std::string& leaf) const { return (dir_ / leaf).string(); }

  // When the request unexpectedly succeeds, a default CliError is returned so the comparison fails
  // too, instead of calling error() on a value.
  static CliError refused(CliCommand command, CliRequestOptions options = {}) {
    auto outcome = execute_cli_request(std::move(command), std::move(options));
    EXPECT_FALSE(outcome.has_value());
    return outcome ? CliError{} : outcome.error();
  }

  TempDir dir_;
};

// Shared by every malformed-text refusal: input category with the flag false.
const CliError kInvalid{"cli.invalid_arguments", CliErrorCategory::kInput, false};

TEST_F(CliFacadeTest, OptionTextsCheckedBeforeAnything) {
  CliRequestOptions upper;
  // The upper-case spelling is refused even though the archive below does not exist.
  upper.filename_encoding = "UTF8";
  // The archive does not exist: the encoding is refused before the archive is looked at.
  EXPECT_EQ(refused(InspectCommand{path("missing.zip")}, std::move(upper)), kInvalid);
  // Conflict-policy texts "ask" and "Overwrite" are refused; below, format texts containing '/' or
  // '\', an empty format and "10M" in the last field are refused too.
  EXPECT_EQ(refused(ExtractCommand{path("missing.zip"), path("out"), "ask"}), kInvalid);
  EXPECT_EQ(refused(ExtractCommand{path("missing.zip"), path("out"), "Overwrite"}), kInvalid);
  EXPECT_EQ(refused(CompressCommand{{path("in")}, path("o.7z"), "7z/x", {}, {}, {}}), kInvalid);
  EXPECT_EQ(refused(CompressCommand{{path("in")}, path("o.7z"), "a\\b", {}, {}, {}}), kInvalid);
  EXPECT_EQ(refused(CompressCommand{{path("in")}, path("o.7z"), "", {}, {}, {}}), kInvalid);
  EXPECT_EQ(refused(CompressCommand{{path("in")}, path("o.7z"), "7z", {}, {}, "10M"}), kInvalid);
}

TEST_F(CliFacadeTest, RegistrationErrorsMapToTheirCodes) {
  const CliError unavailable{"archive.resource_unavailable", CliErrorCategory::kInput, false};
  EXPECT_EQ(refused(InspectCommand{path("missing.zip")}), unavailable);
  // ListCommand on an existing folder is refused as unavailable, like a missing file.
  EXPECT_EQ(refused(ListCommand{path("in"), 5}), unavailable);  // a folder is no archive
  // One missing source among several is enough to refuse the whole request.
  EXPECT_EQ(refused(CompressCommand{{path("in"), path("missing")}, path("o.zip"), "zip", {}, {}, {}}),
            unavailable);
  EXPECT_EQ(refused(ExtractCommand{path("a.zip"), path("no/such/parent"), std::nullopt}),
            (CliError{"archive.destination_unsafe", CliErrorCategory::kInput, false}));
  EXPECT_EQ(refused(CompressCommand{{path("in")}, path("taken.zip"), "zip", {}, {}, {}}),
            (CliError{"archive.compress_output_exists", CliErrorCategory::kConflict, false}));
  EXPECT_EQ(refused(CompressCommand{{path("in")}, path("no/such/o.zip"), "zip", {}, {}, {}}),
            (CliError{"archive.compress_output_unsafe", CliErrorCategory::kInput, false}));
}

TEST_F(CliFacadeTest, EmptyPasswordAndLongPassword) {
  CliRequestOptions empty;
  // emplace gives a password that is present but empty, which counts as invalid text rather than
  // as no password.
  empty.password.emplace();
  EXPECT_EQ(refused(TestCommand{path("a.zip")}, std::move(empty)), kInvalid);
  CliRequestOptions long_password;
  // 65537 bytes is refused under an internal capability code, not as invalid input.
  long_password.password = platform::SecretBuffer::copy_of(std::string(65537, 'p'));
  EXPECT_EQ(refused(TestCommand{path("a.zip")}, std::move(long_password)),
            (CliError{"cli.capability_unavailable", CliErrorCategory::kInternal, false}));
}

TEST_F(CliFacadeTest, RequestIdCheckedAfterTheRegistrations) {
  auto with_id = [](std::string id) {
    CliRequestOptions options;
    options.request_id = std::move(id);
    return options;
  };
  // With a missing archive the over-long 129-character id is not what gets reported, which shows
  // registrations are checked first; with a.zip present the same id is refused.
  EXPECT_EQ(refused(TestCommand{path("missing.zip")}, with_id(std::string(129, 'r'))).code,
            "archive.resource_unavailable");
  EXPECT_EQ(refused(TestCommand{path("a.zip")}, with_id(std::string(129, 'r'))), kInvalid);
  EXPECT_EQ(refused(TestCommand{path("a.zip")}, with_id("-r")), kInvalid);
}

TEST(ResolveRequestId, GivenOrCounted) {
  EXPECT_EQ(resolve_request_id(std::string("Req-1.a_b")), "Req-1.a_b");
  // 128 characters is accepted while 129 is refused above, and ids with a space, an empty id or a
  // leading dash are refused.
  EXPECT_EQ(resolve_request_id(std::string(128, '9')), std::string(128, '9'));
  EXPECT_FALSE(resolve_request_id(std::string("a b")).has_value());
  EXPECT_FALSE(resolve_request_id(std::string("")).has_value());
  auto first = resolve_request_id(std::nullopt);
  auto second = resolve_request_id(std::nullopt);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->starts_with("cli-"));
  // Generated ids are "cli-" followed by a counter, so two calls in a row differ by exactly one.
  EXPECT_EQ(std::stoull(second->substr(4)), std::stoull(first->substr(4)) + 1);
}

TEST(CurrentTask, CancelReachesOnlyTheRegisteredTask) {
  // With no task registered there is nothing to cancel, so the call returns false.
  EXPECT_FALSE(cancel_current_task());
  auto scope = std::make_shared<testing::FakeChildScope>();
  auto cell = std::make_shared<CancelCell>(scope);
  set_current_task(TaskHandle{"task-1", "task-1:attempt-1", cell});
  EXPECT_TRUE(cancel_current_task());
  EXPECT_TRUE(cancel_state_is_requested(cancel_cell_state(*cell)));
  clear_current_task();
  EXPECT_FALSE(cancel_current_task());
}

// Once a task has been registered a console event never ends the process: it cancels the task
// while there is one and does nothing after it has been cleared (the result is still printed).
TEST(CurrentTask, ConsoleEventAfterTheFirstRegistrationNeverEndsTheProcess) {
  // Any call to this callback would end the process, so calling it at all fails the test.
  const auto end_process = [] { ADD_FAILURE() << "the process would end"; };
  auto cell = std::make_shared<CancelCell>(std::make_shared<testing::FakeChildScope>());
  set_current_task(TaskHandle{"task-1", "task-1:attempt-1", cell});
  take_console_event(end_process);
  EXPECT_TRUE(cancel_state_is_requested(cancel_cell_state(*cell)));
  clear_current_task();
  // After clearing there is no task to cancel; the event is simply taken and the process keeps
  // running.
  take_console_event(end_process);
}

// A console event that lands after the task has become current but before the runner's first
// check (which refuses the attempt as runtime.cancellation_pending) ends the request with a
// cancelled receipt, as one that lands a moment later does; the action is never run.
TEST_F(CliFacadeTest, CancelBeforeTheRunnersFirstCheckGivesACancelledReceipt) {
  // The hook fires right after the task becomes current, so the cancel lands before the runner
  // checks for a pending cancellation.
  set_task_registered_hook_for_testing([] { EXPECT_TRUE(cancel_current_task()); });
  // The destructor removes the hook even when an ASSERT below returns early, so later tests run
  // without it.
  struct RemoveHook {
    ~RemoveHook() { set_task_registered_hook_for_testing(nullptr); }
  } remove_hook;
  const size_t lines_before = testing::stored_log_lines().size();

  auto read = execute_cli_request(TestCommand{path("a.zip")}, {});
  ASSERT_TRUE(read.has_value()) << read.error().code;
  EXPECT_EQ(read->result, ReceiptResult::kCancelled);
  EXPECT_EQ(read->action, "archive.test");
  EXPECT_FALSE(read->output.has_value());
  EXPECT_FALSE(read->failure.has_value());

  auto extract =
      execute_cli_request(ExtractCommand{path("a.zip"), path("out"), std::nullopt}, {});
  ASSERT_TRUE(extract.has_value()) << extract.error().code;
  EXPECT_EQ(extract->result, ReceiptResult::kCancelled);
  EXPECT_FALSE(extract->output.has_value());
  // No out folder exists afterwards, which shows the extract never ran.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));

  // Each cancelled attempt is recorded, and the slot is free again.
  EXPECT_EQ(testing::stored_log_lines().size(), lines_before + 2);
  EXPECT_FALSE(cancel_current_task());
}

}  // namespace
}  // namespace orvanta
