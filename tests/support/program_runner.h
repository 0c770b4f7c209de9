// Runs the built orvanta_cli as a child process, as a user runs it: its own arguments, the
// application-data folder in a temporary folder, standard input from a pipe, standard output and
// standard error captured in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::testing {

struct ProgramOptions {
  std::filesystem::path appdata;          // APPDATA of the child
  std::filesystem::path cwd;              // empty: the test's own
  std::optional<std::string> stdin_data;  // written to a pipe that is then closed; nothing: /dev/null
  bool keep_stdin_open = false;           // the pipe's write end stays open until the child ends
  bool close_stdout = false;              // standard output is a pipe whose reader is gone
  bool remove_cwd = false;                // the child removes `cwd` once inside it
  std::vector<std::string> env;           // more "NAME=value" entries of the child's environment
};

struct ProgramResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// The path of the built program under test.
std::filesystem::path program_path();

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

 private:
  std::filesystem::path capture_dir_;
  pid_t pid_ = -1;
  int stdin_writer_ = -1;
  bool finished_ = false;
};

ProgramResult run_program(const std::vector<std::string>& args, const ProgramOptions& options);

}  // namespace orvanta::testing
