// The timing switch as a real program meets it: each case runs this executable again as a fresh
// process, with its own environment, that serves one "request" the way the command line does.
#include "observe/diagnostic_timing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "observe/execution_stack.h"
#include "observe/observer_state.h"
#include "observe/operation_timing_store.h"
#include "observe/timing_reader.h"
#include "temp_dir.h"

// The process environment; run_child copies it into each child, minus the variables it sets
// itself.
extern char** environ;

namespace orvanta::observe {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::read_file;
using orvanta::testing::TempDir;

// The child test runs only when this variable is present; its value is the exit code given to
// outcome_from_exit_code, so 0 and 2 take the succeeded and cancelled paths the parent test
// expects.
constexpr const char* kChildVariable = "ORVANTA_TEST_TIMING_CHILD_EXIT_CODE";

// Builds APPDATA/Orvanta/operation-timing-v1/run-<slot>.json, so slot 1 gives run-1.json; a
// missing file and a file read_stored_run rejects both give nullopt.
std::optional<StoredRun> read_slot(const fs::path& appdata, int slot) {
  const fs::path path = appdata / "Orvanta" / "operation-timing-v1" /
                        ("run-" + std::to_string(slot) + ".json");
  if (!fs::exists(path)) return std::nullopt;
  auto read = read_stored_run(read_file(path));
  if (!read) return std::nullopt;
  return *read;
}

// Reduces a run to its stage order, so a whole sequence can be compared in one EXPECT_EQ.
std::vector<TimingStage> stages_of(const TimingRun& run) {
  std::vector<TimingStage> stages;
  for (const TimingEvent& event : run.events) stages.push_back(event.stage);
  return stages;
}

// The child's side: what the program's main and its command-line run do for one request. Every
// call is made whatever the switch says, so that a switched-off process shows it writes nothing
// even when asked to.
TEST(DiagnosticTimingChild, ServesOneRequest) {
  const char* exit_code_text = std::getenv(kChildVariable);
  // A normal test run skips this case; only the execve in run_child sets the variable.
  if (exit_code_text == nullptr) GTEST_SKIP() << "runs only as a child of the tests below";
  const int exit_code = std::atoi(exit_code_text);

  // init_diagnostic_timing must run first, because timing_enabled reports what it read from this
  // process's environment.
  init_diagnostic_timing();
  const bool enabled = timing_enabled();
  OperationGuard guard = begin_operation_now(0);
  {
    // The inner block closes the attempt span before finish_operation, so its span_done lands
    // ahead of the terminal stage.
    ExecutionGuard attempt = enter_execution(ExecutionPurpose::kRuntimeAttempt);
    record_stage(Stage::kEngineStarted);
  }
  finish_operation(guard, outcome_from_exit_code(exit_code));
  if (enabled) {
    // Saved once at the finish, with the terminal stage last.
    const char* appdata = std::getenv("APPDATA");
    ASSERT_NE(appdata, nullptr);
    std::optional<StoredRun> saved;
    // Only a run with this process's clock domain counts, because a second child shares the folder
    // with the run an earlier child left in slot 0.
    for (int slot = 0; slot < 4 && !saved; ++slot) {
      saved = read_slot(appdata, slot);
      if (saved && saved->run.clock_domain != clock_domain()) saved.reset();
    }
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->run.operation_id, guard.operation->operation_id);
    // Exit code 0 maps to kTerminalSucceeded and 2 to kTerminalCancelled, as the parent test's
    // stage lists show.
    const Stage terminal = terminal_stage(outcome_from_exit_code(exit_code));
    EXPECT_EQ(saved->run.events.back().stage, TimingStage(terminal));
  }
  end_operation_scope(std::move(guard));
  // kProcessExitRequested follows the terminal stage in the saved file, so it is added after the
  // check above.
  flush_timing_at_exit();
}

// Runs the child with APPDATA and the switch as given (nothing: unset); returns its exit status.
int run_child(const fs::path& appdata, std::optional<std::string> timing, int exit_code) {
  // Drops APPDATA, the switch, the child variable and every GTEST_ variable, so the child sees
  // only the values pushed below and no inherited gtest setting changes which test it runs.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("APPDATA=") || entry.starts_with("ORVANTA_DIAGNOSTIC_TIMING=") ||
        entry.starts_with(std::string(kChildVariable) + "=") || entry.starts_with("GTEST_")) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("APPDATA=" + appdata.string());
  env.push_back(std::string(kChildVariable) + "=" + std::to_string(exit_code));
  // A nullopt leaves the switch unset, which is a different case from setting it to the empty
  // string.
  if (timing) env.push_back("ORVANTA_DIAGNOSTIC_TIMING=" + *timing);

  std::vector<char*> envp;
  // envp points into the strings held by env, so env must stay alive until execve.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Reruns this same test binary, with the filter limiting it to the child case.
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=DiagnosticTimingChild.ServesOneRequest";
  std::string quiet = "--gtest_brief=1";
  char* argv[] = {program.data(), filter.data(), quiet.data(), nullptr};

  const pid_t child = fork();
  if (child == 0) {
    execve(argv[0], argv, envp.data());
    // Reached only when execve fails; _exit skips the atexit handlers and stream flushes copied
    // from the parent.
    _exit(127);
  }
  // Returns -1 when fork or waitpid fails, otherwise the raw status for WIFEXITED and WEXITSTATUS.
  if (child < 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return status;
}

TEST(DiagnosticTiming, OnlyTheValueOneSwitchesItOn) {
  EXPECT_TRUE(diagnostic_timing_requested("1"));
  // Only the exact string "1" counts: leading zeros, surrounding whitespace, a trailing newline,
  // words and repeats are all refused.
  for (const char* value : {"", "0", "01", " 1", "1 ", "true", "1\n", "11"}) {
    EXPECT_FALSE(diagnostic_timing_requested(value)) << '"' << value << '"';
  }
  EXPECT_FALSE(diagnostic_timing_requested(std::nullopt));
}

TEST(DiagnosticTiming, SwitchedOffProcessesWriteNothing) {
  // Unset plus values the previous test refuses; each runs in its own child with a fresh, empty
  // APPDATA.
  const std::optional<std::string> values[] = {std::nullopt, "", "0", "01", " 1", "1 ", "true"};
  for (const auto& value : values) {
    SCOPED_TRACE(value ? '"' + *value + '"' : std::string("unset"));
    TempDir appdata;
    const int status = run_child(appdata.path(), value, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Exit status 0 means the child's own assertions passed; the folder must stay empty, so not
    // even the Orvanta directory or the lock file appears.
    EXPECT_TRUE(fs::is_empty(appdata.path()));
  }
}

TEST(DiagnosticTiming, ASwitchedOnProcessSavesItsRunWithTheExitEvent) {
  TempDir appdata;
  int status = run_child(appdata.path(), "1", 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::optional<StoredRun> first = read_slot(appdata.path(), 0);
  ASSERT_TRUE(first.has_value());
  // The operation counter starts at 1 in every process, so the first id ends in 0001.
  EXPECT_EQ(first->run.operation_id, "operation-0000000000000001");
  EXPECT_EQ(first->run.request_origin, RequestOrigin::kEngineInvoke);
  EXPECT_EQ(first->run.request_id, std::nullopt);
  // On success kRequiredValidationDone comes before the terminal stage; the cancelled list below
  // lacks it.
  const std::vector<TimingStage> expected = {
      Stage::kRequestReceived,        Stage::kInvokeReceived,    Stage::kSpanStarted,
      Stage::kEngineStarted,          Stage::kSpanDone,          Stage::kRequiredValidationDone,
      Stage::kTerminalSucceeded,      Stage::kProcessExitRequested};
  EXPECT_EQ(stages_of(first->run), expected);

  // A second process (exit code 2) starts its ids at 1 again but has its own clock: a new slot.
  status = run_child(appdata.path(), "1", 2);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::optional<StoredRun> second = read_slot(appdata.path(), 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->run.operation_id, "operation-0000000000000001");
  // With equal operation ids, only the clock domain sets the two runs apart.
  EXPECT_NE(second->run.clock_domain, first->run.clock_domain);
  const std::vector<TimingStage> cancelled = {
      Stage::kRequestReceived, Stage::kInvokeReceived,     Stage::kSpanStarted,
      Stage::kEngineStarted,   Stage::kSpanDone,           Stage::kTerminalCancelled,
      Stage::kProcessExitRequested};
  EXPECT_EQ(stages_of(second->run), cancelled);
  // Saving the second run left slot 0 unchanged.
  EXPECT_EQ(read_slot(appdata.path(), 0), first);

  const fs::path folder = appdata.path() / "Orvanta" / "operation-timing-v1";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Two run files and the lock file, and nothing else.
  EXPECT_EQ(names, (std::vector<std::string>{"run-0.json", "run-1.json", "store.lock"}));
}

}  // namespace
}  // namespace orvanta::observe
