// The built program, sent a console signal before its request has become a task: while it waits
// for its password at a terminal or on a pipe, or in the first moments of an extraction. It ends
// by that signal, with the terminal's echo back on and nothing written; once the task exists the
// signal cancels it instead (exit code 2). A signal the caller set to ignored does neither.
// Stopped at its password prompt (Ctrl+Z) and continued, it keeps the echo off; killed by SIGKILL
// while an engine extracts, it takes the engine with it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"

extern char** environ;

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSevenZip[] = "/usr/bin/7zz";
// Far longer than any of these runs needs, on a busy machine too (a sanitized build under a load
// of 50 has taken 16 s to start): reaching it is a failure, not a measure.
constexpr auto kDeadline = std::chrono::seconds(120);

// Waits, up to the deadline, until `done` holds.
template <typename Done>
bool wait_until(Done done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True once the program has blocked the four console signals (its SigBlk line), the first thing
// its run does; before that they end it by their default action, whatever the program does.
bool blocks_console_signals(pid_t pid) {
  const uint64_t wanted = (1u << (SIGINT - 1)) | (1u << (SIGQUIT - 1)) | (1u << (SIGHUP - 1)) |
                          (1u << (SIGTERM - 1));
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("SigBlk:\t");
  return at != std::string::npos &&
         (std::stoull(status.substr(at + 8, 16), nullptr, 16) & wanted) == wanted;
}

// True once the program's main thread has started a child (the engine; the program starts its
// children from that thread only).
bool runs_a_child(pid_t pid) {
  const std::string pid_text = std::to_string(pid);
  return !read_file("/proc/" + pid_text + "/task/" + pid_text + "/children").empty();
}

// True once the program has ended (it stays waitable).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// A process's state letter from /proc ('R', 'S', 'T', 'Z', ...); 0 once it is gone.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// True when `pid` runs 7zz's extraction command ("7zz -y x ...", the command being the first
// argument that is not a switch): the engine a cancellation stops. A listing beside it is left to
// finish by itself, so it must not be held.
bool runs_an_extraction(pid_t pid) {
  std::istringstream argv(read_file("/proc/" + std::to_string(pid) + "/cmdline"));
  std::string argument;
  if (!std::getline(argv, argument, '\0') || !argument.ends_with("7zz")) return false;
  while (std::getline(argv, argument, '\0') && argument.starts_with('-')) {
  }
  return argument == "x";
}

// Every child of `pid`, with the thread of `pid` that started it: /proc lists a child under the
// thread that forked it.
struct StartedChild {
  pid_t pid = 0;
  pid_t started_by = 0;
};
std::vector<StartedChild> children_of(pid_t pid) {
  std::vector<StartedChild> children;
  std::error_code gone;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
    const pid_t thread = static_cast<pid_t>(std::stol(task.path().filename().string()));
    std::istringstream list(read_file(task.path() / "children"));
    for (pid_t child = 0; list >> child;) children.push_back({child, thread});
  }
  return children;
}

// Stops `pid`, a child of the test, and waits until it stands still; false when it had ended
// first. While the program is stopped it starts and reaps no child, so the ids keep naming them.
bool stop_program(pid_t pid) {
  ::kill(pid, SIGSTOP);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_code == CLD_STOPPED;
}

// Waits until `pid`, sent SIGSTOP, has stopped or ended.
void wait_stopped(pid_t pid) {
  EXPECT_TRUE(wait_until([&] {
    const char state = process_state(pid);
    return state == 'T' || state == 'Z' || state == 0;
  }));
}

// Stops the program, then its extraction engine, if one runs. Returns the engines stopped, or
// nothing when the program had ended first.
std::optional<std::vector<pid_t>> freeze(pid_t pid) {
  if (!stop_program(pid)) return std::nullopt;
  std::vector<pid_t> engines;
  for (const StartedChild& child : children_of(pid)) {
    if (runs_an_extraction(child.pid)) engines.push_back(child.pid);
  }
  for (pid_t engine : engines) ::kill(engine, SIGSTOP);
  for (pid_t engine : engines) wait_stopped(engine);
  return engines;
}

// True while the program's main thread waits in a read of its standard input.
bool reads_standard_input(pid_t pid) {
  const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
  return call.starts_with(std::to_string(SYS_read) + " 0x0 ");
}

bool terminal_echoes(int fd) {
  termios mode{};
  EXPECT_EQ(::tcgetattr(fd, &mode), 0);
  return (mode.c_lflag & ECHO) != 0;
}

size_t receipt_count(const fs::path& appdata) {
  const std::string log = read_file(appdata / "Orvanta" / "receipts" / "receipts-00001.jsonl");
  return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

// Names a run leaves behind in `folder` when it does not clean up: staging folders, reservations.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name.find(".orvanta") != std::string::npos) names.push_back(name);
  }
  return names;
}

// `big/random.bin`, random bytes, in a 7z archive at `archive` (made in `folder`) that takes 7zz
// seconds to extract: PPMd decodes random bytes slowly. Encrypted with `password` when one is
// given. Returns the file's content.
std::string write_slow_archive(const fs::path& folder, const fs::path& archive,
                               const std::string& password = "") {
  const std::string content = random_bytes(12 << 20, 41);
  fs::create_directories(folder / "big");
  write_file(folder / "big" / "random.bin", content);
  std::vector<std::string> command{kSevenZip, "a", "-t7z", "-m0=PPMd", "-mx1"};
  if (!password.empty()) command.push_back("-p" + password);
  command.insert(command.end(), {archive.string(), "big"});
  EXPECT_TRUE(run_tool(command, folder));
  fs::remove_all(folder / "big");
  return content;
}

// A WARC file, which the program hands to unar, holding one response of `size` zero bytes. They
// are a hole in the file, so it takes next to no room, while unar writes every byte and takes
// seconds for a few GiB.
void write_sparse_warc(const fs::path& path, uint64_t size) {
  const std::string http =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  const std::string head =
      "WARC/1.0\r\nWARC-Type: response\r\nWARC-Record-ID: <urn:uuid:1>\r\n"
      "WARC-Target-URI: http://example.com/big.bin\r\n"
      "Content-Type: application/http; msgtype=response\r\nContent-Length: " +
      std::to_string(http.size() + size) + "\r\n\r\n";
  write_file(path, head + http);
  fs::resize_file(path, head.size() + http.size() + size);
  std::ofstream(path, std::ios::binary | std::ios::app) << "\r\n\r\n";
}

// True when `pid` runs unar.
bool runs_unar(pid_t pid) {
  const std::string argv = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  return argv.substr(0, argv.find('\0')).ends_with("/unar");
}

// The bytes of the regular files under `folder/name` and under every `folder/.orvanta-*`: what an
// extraction into `name` has written so far.
uintmax_t written_bytes(const fs::path& folder, const std::string& name) {
  uintmax_t total = 0;
  std::error_code error;
  for (const auto& top : fs::directory_iterator(folder, error)) {
    const std::string leaf = top.path().filename().string();
    if (leaf != name && !leaf.starts_with(".orvanta-")) continue;
    // Tolerant of items that come and go while the engine runs.
    for (auto it = fs::recursive_directory_iterator(top.path(), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      std::error_code size_error;
      if (it->is_regular_file(size_error)) total += it->file_size(size_error);
    }
  }
  return total;
}

// A child of the program, held by a pidfd of the test's own, so that it can still be named once
// the program, its parent, has gone.
struct HeldChild {
  StartedChild child;
  int pidfd = -1;
};

// Stops the program, then every child it has. Nothing when the program had ended first.
std::optional<std::vector<HeldChild>> freeze_all(pid_t pid) {
  if (!stop_program(pid)) return std::nullopt;
  std::vector<HeldChild> held;
  for (const StartedChild& child : children_of(pid)) {
    held.push_back({child, static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0))});
    EXPECT_GE(held.back().pidfd, 0);
    ::pidfd_send_signal(held.back().pidfd, SIGSTOP, nullptr, 0);
  }
  for (const HeldChild& one : held) wait_stopped(one.child.pid);
  return held;
}

// Waits, up to the deadline, until the process behind `pidfd` has ended.
bool ends_in_time(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The program with its arguments and environment (APPDATA set), all made before a fork, so that
// the forked child has only to exec it.
class ProgramExec {
 public:
  ProgramExec(const std::vector<std::string>& args, const fs::path& appdata)
      : program_(program_path().string()), appdata_("APPDATA=" + appdata.string()) {
    argv_text_.push_back(program_);
    argv_text_.insert(argv_text_.end(), args.begin(), args.end());
    for (std::string& a : argv_text_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    envp_.push_back(appdata_.data());
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "APPDATA=", 8) != 0) envp_.push_back(*e);
    }
    envp_.push_back(nullptr);
  }
  ProgramExec(const ProgramExec&) = delete;
  ProgramExec& operator=(const ProgramExec&) = delete;

  // In the forked child: the console signals at their defaults, then the program.
  [[noreturn]] void exec() {
    start_console_signals({});
    ::execve(program_.c_str(), argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::string program_;
  std::vector<std::string> argv_text_;
  std::vector<char*> argv_;
  std::string appdata_;
  std::vector<char*> envp_;
};

using EarlySignalTest = ProgramFixture;

// Ctrl+C typed at the password prompt of a terminal (the pseudo-terminal's line discipline turns
// the byte into SIGINT for its foreground process group): the program ends by SIGINT, the echo
// its prompt turned off is back on, and nothing was extracted.
TEST_F(EarlySignalTest, CtrlCAtThePasswordPrompt) {
  write_file(work_ / "plain.txt", "hello\n");
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(terminal_echoes(terminal));
  ProgramExec exec({"--password-stdin", "archive.extract", "--archive", "plain.txt",
                    "--destination", "out"},
                   appdata_);
  const std::string cwd = work_.str();

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A session of its own, led by the program, with the terminal as its controlling terminal.
    ::close(master);
    if (::login_tty(terminal) != 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
    exec.exec();
  }
  EXPECT_TRUE(wait_until([&] { return !terminal_echoes(terminal); }));  // the prompt is up
  EXPECT_EQ(::write(master, "\x03", 1), 1);
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "still running: Ctrl+C was not taken";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
  EXPECT_TRUE(terminal_echoes(terminal));
  EXPECT_FALSE(fs::exists(work_ / "out"));
  EXPECT_FALSE(fs::exists(appdata_ / "Orvanta" / "receipts"));
  ::close(terminal);
  ::close(master);
}

// Ctrl+Z at the password prompt of a terminal, then the job continued in the foreground (`fg`).
// While the job is stopped its shell puts its own terminal settings back, echo on, and it leaves
// them so when it continues the job: the program turns the echo off again, the rest of the
// password does not show, and the password typed then opens the archive. The program runs as a
// job of a stand-in for the shell, which leads the session: a process group whose parent is in
// another session is orphaned, and the terminal's Ctrl+Z does not stop an orphaned group.
TEST_F(EarlySignalTest, CtrlZAndFgAtThePasswordPrompt) {
  const std::string password = "orvanta-typed";
  write_file(work_ / "secret.txt", "hidden\n");
  ASSERT_TRUE(run_tool({kSevenZip, "a", "-p" + password, "secret.7z", "secret.txt"}, work_.path()));
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  termios shell_settings{};
  ASSERT_EQ(::tcgetattr(terminal, &shell_settings), 0);
  ASSERT_TRUE(terminal_echoes(terminal));
  ProgramExec exec({"--password-stdin", "archive.extract", "--archive", "secret.7z",
                    "--destination", "out"},
                   appdata_);
  const std::string cwd = work_.str();

  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    ::close(master);
    if (::login_tty(terminal) != 0 || ::chdir(cwd.c_str()) != 0) _exit(125);
    const pid_t job = ::fork();
    if (job < 0) _exit(125);
    if (job == 0) {
      // A process group of its own in the terminal's foreground, as a shell starts a job.
      struct sigaction action {};
      sigemptyset(&action.sa_mask);
      action.sa_handler = SIG_IGN;
      ::sigaction(SIGTTOU, &action, nullptr);
      if (::setpgid(0, 0) != 0 || ::tcsetpgrp(0, ::getpid()) != 0) _exit(125);
      action.sa_handler = SIG_DFL;
      ::sigaction(SIGTTOU, &action, nullptr);
      exec.exec();
    }
    int status = 0;
    while (::waitpid(job, &status, 0) < 0) {
      if (errno != EINTR) _exit(125);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  pid_t job = 0;
  const std::string shell_text = std::to_string(shell);
  EXPECT_TRUE(wait_until([&] {
    std::istringstream(read_file("/proc/" + shell_text + "/task/" + shell_text + "/children")) >>
        job;
    return job > 0;
  }));
  EXPECT_TRUE(wait_until([&] { return !terminal_echoes(terminal); }));  // the prompt is up
  EXPECT_EQ(::write(master, "\x1a", 1), 1);
  EXPECT_TRUE(wait_until([&] { return process_state(job) == 'T'; })) << "Ctrl+Z did not stop it";
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &shell_settings), 0);  // as the shell does
  ASSERT_EQ(::kill(job, SIGCONT), 0);
  EXPECT_TRUE(wait_until([&] { return !terminal_echoes(terminal); })) << "the echo stays on";
  const std::string typed = password + "\n";
  EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(shell, &status, WNOHANG) == shell; });
  if (!ended) {
    ::kill(job, SIGKILL);
    ::waitpid(shell, &status, 0);
  }
  EXPECT_TRUE(ended) << "still running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(read_file(work_ / "out" / "secret.txt"), "hidden\n");
  EXPECT_TRUE(terminal_echoes(terminal));
  // What the terminal showed: the program's own lines, never the password.
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  std::string shown;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
  EXPECT_EQ(shown.find(password), std::string::npos) << shown;
  ::close(terminal);
  ::close(master);
}

// Each console signal that reaches a program waiting for its password on a pipe ends it by that
// signal, with nothing printed and no receipt.
TEST_F(EarlySignalTest, SignalsWhileThePasswordIsReadFromAPipe) {
  ProgramOptions o = options();
  o.stdin_data = "";  // the line never comes
  o.keep_stdin_open = true;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(signal_number));
    RunningProgram program(
        {"--json", "--password-stdin", "archive.test", "--archive", "missing.zip"}, o);
    ASSERT_TRUE(wait_until([&] { return reads_standard_input(program.pid()); }));
    ASSERT_EQ(::kill(program.pid(), signal_number), 0);
    ProgramResult result = program.finish_within(kDeadline);
    EXPECT_EQ(result.signal_number, signal_number);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(fs::exists(appdata_ / "Orvanta" / "receipts"));
}

// SIGTERM at a random moment in the first 0.3 s of an extraction that lasts seconds (PPMd over
// random bytes decodes slowly in 7zz), counted from the moment the program has blocked the signals
// (a sanitized build takes longer than that to get there): no run succeeds. A run ends by the
// signal, having written nothing (no destination, no staging folder, no receipt), or is cancelled
// (exit code 2, one receipt) with the destination absent or whole. The 100 runs go in four lanes
// side by side, each in a folder of its own with its own receipt log.
//
// On a busy machine the test's own thread may run seconds late, while 7zz, in a session and so a
// scheduling group of its own, runs at full speed: a signal meant for the first moments could then
// come after the whole file was written. So the program and its extraction engine are frozen
// (SIGSTOP) at the chosen moment and the signal is sent while they stand still: a run whose file
// was already whole by then is counted as late and may also succeed. Otherwise the engine stays
// stopped while the program takes the signal, so the extraction can only end by the cancellation.
TEST_F(EarlySignalTest, SigtermInTheFirstMomentsOfAnExtraction) {
  const std::string content = write_slow_archive(work_.path(), work_ / "big.7z");
  const std::string archive = (work_ / "big.7z").string();

  std::atomic<int> by_signal = 0;
  std::atomic<int> cancelled = 0;
  std::atomic<int> late = 0;
  const auto lane = [&](int lane_number) {
    ProgramOptions o = options();
    o.cwd = work_ / ("lane-" + std::to_string(lane_number));
    o.appdata = o.cwd / "appdata";
    fs::create_directories(o.appdata);
    const fs::path out = o.cwd / "out";
    std::mt19937 random(lane_number);
    std::uniform_int_distribution<int> delay_us(0, 300'000);
    size_t receipts = 0;
    for (int run = 0; run < 25; ++run) {
      SCOPED_TRACE("lane " + std::to_string(lane_number) + " run " + std::to_string(run));
      const int delay = delay_us(random);
      RunningProgram program({"archive.extract", "--archive", archive, "--destination", "out"}, o);
      ASSERT_TRUE(wait_until([&] { return blocks_console_signals(program.pid()); }));
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      const std::optional<std::vector<pid_t>> engines = freeze(program.pid());
      std::error_code no_file;
      const bool too_late =
          !engines || fs::file_size(out / "big" / "random.bin", no_file) == content.size();
      ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
      // A late run may still need its engine to finish; it is the stopped program's own child,
      // not yet reaped, so its id still names it.
      if (too_late && engines) {
        for (pid_t engine : *engines) ::kill(engine, SIGCONT);
      }
      ::kill(program.pid(), SIGCONT);
      const ProgramResult result = program.finish_within(kDeadline);
      const size_t receipts_now = receipt_count(o.appdata);
      EXPECT_EQ(leftovers(o.cwd), std::vector<std::string>{});
      if (result.signal_number == SIGTERM) {
        ++by_signal;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(receipts_now, receipts);
      } else {
        ++(too_late ? late : cancelled);
        if (too_late) {
          EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 2) << result.exit_code;
        } else {
          EXPECT_EQ(result.exit_code, 2) << "after " << delay << " us";
        }
        EXPECT_EQ(receipts_now, receipts + 1);
        EXPECT_TRUE(result.exit_code != 0 || fs::exists(out));
        if (fs::exists(out)) {
          EXPECT_TRUE(read_file(out / "big" / "random.bin") == content) << "not whole";
        }
      }
      receipts = receipts_now;
      fs::remove_all(out);
    }
  };
  {
    std::vector<std::jthread> lanes;
    for (int lane_number = 0; lane_number < 4; ++lane_number) lanes.emplace_back(lane, lane_number);
  }
  RecordProperty("ended_by_signal", by_signal.load());
  RecordProperty("cancelled", cancelled.load());
  RecordProperty("late", late.load());
}

// A console signal the caller set to ignored (`nohup`, `trap ''`, a non-interactive shell's
// background job) stays ignored: sent at the password prompt and again while 7zz extracts, it
// changes nothing, and the run succeeds with the archive whole at its destination. One lane per
// signal, side by side, each in a folder of its own.
TEST_F(EarlySignalTest, SignalsTheCallerIgnoredStayIgnored) {
  const fs::path archive = work_ / "secret.7z";
  const std::string content = write_slow_archive(work_.path(), archive, "orvanta");
  const auto lane = [&](int signal_number) {
    SCOPED_TRACE(::strsignal(signal_number));
    ProgramOptions o = options();
    o.cwd = work_ / ("lane-" + std::to_string(signal_number));
    fs::create_directories(o.cwd);
    o.stdin_data = "";
    o.keep_stdin_open = true;
    o.ignored_signals = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
    RunningProgram program({"--password-stdin", "archive.extract", "--archive", archive.string(),
                            "--destination", "out"},
                           o);
    ASSERT_TRUE(wait_until([&] { return reads_standard_input(program.pid()); }));
    ASSERT_EQ(::kill(program.pid(), signal_number), 0);
    program.send_stdin("orvanta\n");
    ASSERT_TRUE(
        wait_until([&] { return runs_a_child(program.pid()) || has_ended(program.pid()); }));
    ASSERT_EQ(::kill(program.pid(), signal_number), 0);
    const ProgramResult result = program.finish_within(kDeadline);
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(read_file(o.cwd / "out" / "big" / "random.bin") == content) << "not whole";
  };
  std::vector<std::jthread> lanes;
  for (int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    lanes.emplace_back(lane, signal_number);
  }
}

// With the others ignored, the one console signal left at its default acts as ever: it ends the
// run by the signal at the password prompt, and cancels the task while 7zz extracts.
TEST_F(EarlySignalTest, ASignalNotIgnoredStillActsBesideIgnoredOnes) {
  const fs::path archive = work_ / "big.7z";
  write_slow_archive(work_.path(), archive);
  ProgramOptions o = options();
  o.stdin_data = "";
  o.keep_stdin_open = true;
  o.ignored_signals = {SIGINT, SIGHUP, SIGTERM};
  {
    RunningProgram program({"--password-stdin", "archive.extract", "--archive", archive.string(),
                            "--destination", "out"},
                           o);
    ASSERT_TRUE(wait_until([&] { return reads_standard_input(program.pid()); }));
    ASSERT_EQ(::kill(program.pid(), SIGQUIT), 0);
    EXPECT_EQ(program.finish_within(kDeadline).signal_number, SIGQUIT);
  }
  {
    RunningProgram program(
        {"archive.extract", "--archive", archive.string(), "--destination", "out"}, o);
    ASSERT_TRUE(wait_until([&] { return runs_a_child(program.pid()); }));
    ASSERT_EQ(::kill(program.pid(), SIGQUIT), 0);
    EXPECT_EQ(program.finish_within(kDeadline).exit_code, 2);
  }
  EXPECT_FALSE(fs::exists(work_ / "out"));
}

// SIGKILL to the program alone (not its process group) while its engine extracts: every child
// it started ends with it, and the extraction writes nothing more. The program and its children
// are frozen (SIGSTOP) just before, and the children stay frozen: a child can then end only by the
// kill the program's death sends it, not by running into its closed output pipe (7zz writes its
// progress there), and the engine cannot finish on its own however late the test's thread runs.
// Every child must have been started by the program's main thread, the one thread that lasts as
// long as the process: a child dies with the thread that started it.
TEST_F(EarlySignalTest, SigkillEndsTheEnginesWithTheProgram) {
  write_slow_archive(work_.path(), work_ / "big.7z");
  write_sparse_warc(work_ / "big.warc", uint64_t{4} << 30);
  struct EngineCase {
    std::string archive;
    bool (*runs_engine)(pid_t pid);
  };
  const EngineCase cases[] = {{"big.7z", runs_an_extraction}, {"big.warc", runs_unar}};
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string out = "out-" + c.archive;
    RunningProgram program({"archive.extract", "--archive", c.archive, "--destination", out},
                           options());
    const auto engine_running = [&] {
      return std::ranges::any_of(children_of(program.pid()),
                                 [&](const StartedChild& one) { return c.runs_engine(one.pid); });
    };
    ASSERT_TRUE(wait_until([&] {
      return has_ended(program.pid()) || (engine_running() && written_bytes(work_.path(), out) > 0);
    }));
    const std::optional<std::vector<HeldChild>> children = freeze_all(program.pid());
    ASSERT_TRUE(children) << "the program ended before its engine was caught";
    const bool engine_caught = std::ranges::any_of(*children, [&](const HeldChild& held) {
      return c.runs_engine(held.child.pid) && process_state(held.child.pid) == 'T';
    });
    ASSERT_TRUE(engine_caught) << "the engine had finished before it was caught";
    const uintmax_t written = written_bytes(work_.path(), out);

    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
    EXPECT_EQ(program.finish_within(kDeadline).signal_number, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    for (const HeldChild& held : *children) {
      EXPECT_EQ(held.child.started_by, program.pid()) << "child " << held.child.pid;
      const bool ended = ends_in_time(held.pidfd);
      EXPECT_TRUE(ended) << "child " << held.child.pid << " outlived the program";
      if (!ended) ::pidfd_send_signal(held.pidfd, SIGKILL, nullptr, 0);
      ::close(held.pidfd);
    }
    RecordProperty("children_ended_ms_" + c.archive,
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - killed)
                                        .count()));
    EXPECT_EQ(written_bytes(work_.path(), out), written);
  }
}

}  // namespace
}  // namespace orvanta::testing
