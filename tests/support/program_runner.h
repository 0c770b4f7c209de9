// Runs the built orvanta_cli as a child process, as a user runs it: its own arguments, the
// application-data folder in a temporary folder, standard input from a pipe, standard output and
// standard error captured in files.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace orvanta::testing {

struct ProgramOptions {
  std::filesystem::path appdata;          // APPDATA of the child
  std::filesystem::path cwd;              // empty: the test's own
  std::optional<std::string> stdin_data;  // written to a pipe that is then closed; nothing: /dev/null
  int stdin_fd = -1;                      // when set (and no stdin_data): the child's standard input,
                                          // a descriptor the caller keeps (a file, a terminal)
  bool keep_stdin_open = false;           // the pipe's write end stays open until the child ends
  bool close_stdout = false;              // standard output is a pipe whose reader is gone
  bool no_stdout = false;                 // descriptor 1 is not open at all
  bool remove_cwd = false;                // the child removes `cwd` once inside it
  std::vector<std::string> env;           // more "NAME=value" entries of the child's environment
  std::optional<uint64_t> file_size_limit;  // RLIMIT_FSIZE of the child, in bytes (`ulimit -f`)
  // Console signals the child starts with set to ignored (`nohup`, `trap ''`); the others start
  // with their default action, whatever the test process was given.
  std::vector<int> ignored_signals;
};

struct ProgramResult {
  int exit_code = -1;     // -1 when the child did not exit normally
  int signal_number = 0;  // the signal that ended the child; 0 when it exited
  std::string out;
  std::string err;
};

// The path of the built program under test.
std::filesystem::path program_path();

// In a forked child about to exec the program: the console signals in `ignored` set to ignored,
// the others to their default action (a test run from a background job inherits SIGINT and
// SIGQUIT ignored), and no signal blocked. Only async-signal-safe calls.
void start_console_signals(const std::vector<int>& ignored);

// A started child; `finish` waits for it and collects its output.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& args, const ProgramOptions& options);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Writes to the child's standard input (kept open with keep_stdin_open) and closes it.
  void send_stdin(const std::string& data);
  ProgramResult finish();
  // As `finish`, but a child still running after `limit` is killed first (exit_code -1).
  ProgramResult finish_within(std::chrono::milliseconds limit);

 private:
  std::filesystem::path capture_dir_;
  pid_t pid_ = -1;
  int stdin_writer_ = -1;
  bool finished_ = false;
};

ProgramResult run_program(const std::vector<std::string>& args, const ProgramOptions& options);

// Runs a tool (7zz, tar, ...) by its full path in `cwd`, its output dropped; true on exit code 0.
bool run_tool(std::vector<std::string> argv, const std::filesystem::path& cwd);

// A test's own folder, where the program runs, with its application-data folder inside.
class ProgramFixture : public ::testing::Test {
 protected:
  ProgramFixture() { std::filesystem::create_directories(appdata_); }
  ProgramOptions options() const {
    ProgramOptions o;
    o.appdata = appdata_;
    o.cwd = work_.path();
    return o;
  }

  TempDir work_;
  std::filesystem::path appdata_ = work_ / "appdata";
};

}  // namespace orvanta::testing
