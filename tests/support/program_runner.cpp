/*
 * Starts the built program as a forked child, with its standard streams wired to a pipe,
 * /dev/null, a caller's descriptor or files in a private temporary folder, then waits for it and
 * reads the captured files back. The constructor builds argv and envp before forking, so the child
 * only opens, duplicates, changes folder, sets limits and signals, then execs. send_stdin may
 * write once more to a kept-open stdin pipe. finish or finish_within reaps the child and sets
 * finished_, so the destructor kills and reaps only a child no call has reaped. run_program is the
 * one-shot form, and run_tool runs other tools with their output discarded.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "temp_dir.h"

extern char** environ;

namespace orvanta::testing {

std::filesystem::path program_path() { return ORVANTA_CLI_PATH; }

void start_console_signals(const std::vector<int>& ignored) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // Only these four console signals are reset; every other signal keeps the disposition the test
  // process has.
  for (int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    const bool ignore =
        std::find(ignored.begin(), ignored.end(), signal_number) != ignored.end();
    action.sa_handler = ignore ? SIG_IGN : SIG_DFL;
    ::sigaction(signal_number, &action, nullptr);
  }
  // The blocked set survives exec, so an empty mask replaces whatever the forking thread had
  // blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

RunningProgram::RunningProgram(const std::vector<std::string>& args, const ProgramOptions& options) {
  char pattern[] = "/tmp/orvanta-program-XXXXXX";
  capture_dir_ = ::mkdtemp(pattern);
  int in_pipe[2] = {-1, -1};
  if (options.stdin_data) {
    EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  }
  int out_pipe[2] = {-1, -1};
  if (options.close_stdout) {
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    ::close(out_pipe[0]);
  }
  std::vector<std::string> env_text;
  // The APPDATA and ORVANTA_DIAGNOSTIC_TIMING inherited from the test are dropped. APPDATA then
  // comes only from options, and the timing variable appears only if options.env adds it;
  // options.env entries go last.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "APPDATA=", 8) != 0 &&
        std::strncmp(*e, "ORVANTA_DIAGNOSTIC_TIMING=", 26) != 0) {
      env_text.emplace_back(*e);
    }
  }
  env_text.push_back("APPDATA=" + options.appdata.string());
  env_text.insert(env_text.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  // envp and argv point into env_text and argv_text, which must stay alive until the child's
  // execve; every string is built before the fork.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = program_path().string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out_path = (capture_dir_ / "out").string();
  const std::string err_path = (capture_dir_ / "err").string();
  const std::string cwd = options.cwd.string();

  pid_ = ::fork();
  if (pid_ == 0) {
    // Standard input is chosen in order: the stdin_data pipe, then the caller's stdin_fd, then
    // /dev/null.
    int in = options.stdin_data       ? in_pipe[0]
             : options.stdin_fd >= 0 ? options.stdin_fd
                                     : ::open("/dev/null", O_RDONLY);
    int out = options.close_stdout ? out_pipe[1] : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit code 126 marks a setup failure in the child, and 127 below marks a failed execve. The
    // O_CLOEXEC pipe originals close at exec, while their dup2 copies on 0 and 1 stay open.
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(126);
    if (options.no_stdout) ::close(1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    // With remove_cwd the program starts inside a folder that no longer exists.
    if (options.remove_cwd && ::rmdir(cwd.c_str()) != 0) _exit(126);
    if (options.file_size_limit) {
      const struct rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    start_console_signals(options.ignored_signals);
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its copy of the write end, so the child holds the only writer of a pipe that
  // has no reader.
  if (options.close_stdout) ::close(out_pipe[1]);
  // The data is written before the child is waited for, so data larger than the pipe buffer blocks
  // until the child reads it. A failed or zero-length write ends the loop without reporting it.
  if (options.stdin_data) {
    ::close(in_pipe[0]);
    size_t done = 0;
    const std::string& data = *options.stdin_data;
    while (done < data.size()) {
      ssize_t n = ::write(in_pipe[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // With keep_stdin_open the write end is handed to send_stdin; otherwise closing it here gives
    // the child end-of-file.
    if (options.keep_stdin_open) {
      stdin_writer_ = in_pipe[1];
    } else {
      ::close(in_pipe[1]);
    }
  }
}

void RunningProgram::send_stdin(const std::string& data) {
  ASSERT_GE(stdin_writer_, 0);
  // A child that has already ended makes the write fail with EPIPE; its SIGPIPE, blocked here,
  // is taken back so that it does not end the test instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(stdin_writer_, data.data() + done, data.size() - done);
    if (n <= 0) {
      const timespec now{};
      // The zero timeout makes sigtimedwait only take a pending SIGPIPE, without waiting for one.
      if (errno == EPIPE) ::sigtimedwait(&pipe_signal, nullptr, &now);
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(stdin_writer_);
  stdin_writer_ = -1;
}

ProgramResult RunningProgram::finish() {
  ProgramResult result;
  int status = 0;
  // The loop repeats only on EINTR. Any other waitpid error leaves status 0, which reads as exit
  // code 0.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  finished_ = true;
  if (stdin_writer_ >= 0) ::close(stdin_writer_);
  stdin_writer_ = -1;
  // A normal exit sets exit_code and leaves signal_number 0. A death by signal sets signal_number
  // and leaves exit_code at -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal_number = WTERMSIG(status);
  result.out = read_file(capture_dir_ / "out");
  result.err = read_file(capture_dir_ / "err");
  return result;
}

ProgramResult RunningProgram::finish_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The child is polled every 10 ms, so a 500 ms limit gives about 50 checks before SIGKILL;
  // finish then reaps the killed child.
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    // WNOWAIT: the child stays waitable for `finish`.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return finish();
    }
    ::usleep(10'000);
  }
  ::kill(pid_, SIGKILL);
  return finish();
}

RunningProgram::~RunningProgram() {
  // Skips a child that was already reaped, or a failed fork whose pid_ is -1.
  if (!finished_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    finish();
  }
  std::error_code ignored;
  // The error_code form keeps a missing or half-removed capture folder from throwing out of the
  // destructor.
  std::filesystem::remove_all(capture_dir_, ignored);
}

ProgramResult run_program(const std::vector<std::string>& args, const ProgramOptions& options) {
  RunningProgram program(args, options);
  return program.finish();
}

bool run_tool(std::vector<std::string> argv, const std::filesystem::path& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams of the tool go to /dev/null, and it starts in cwd; addchdir_np is a
  // glibc extension.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a full path.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool killed by a signal counts as a failure, the same as a nonzero exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace orvanta::testing
