#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace orvanta::platform {

std::expected<std::optional<unsigned char>, OsError> read_byte(int fd) {
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return byte;
    if (n == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

void ignore_file_size_limit() { ::signal(SIGXFSZ, SIG_IGN); }

namespace {

// The terminal whose echo a guard holds off, and its settings before; fd -1 when there is none.
// The mutex orders a guard's changes against `end_process_by_signal`, which keeps it to the end.
struct EchoOffRecord {
  std::mutex mutex;
  int fd = -1;
  struct termios saved {};
};

EchoOffRecord& echo_off_record() {
  static EchoOffRecord record;
  return record;
}

constexpr tcflag_t kEchoFlags = ECHO | ECHOE | ECHOK | ECHONL;

// Called when the process is continued. A shell puts its own terminal settings back while a job
// is stopped (Ctrl+Z) and does not give the job its settings again when it resumes it (`fg`), so
// the echo a guard holds off would be on for the rest of the password. Only from the foreground:
// a change from the background would stop the process (SIGTTOU), and a process resumed in the
// background stops at its next read anyway (SIGTTIN) and gets another SIGCONT from its `fg`.
void turn_echo_off_again() {
  EchoOffRecord& record = echo_off_record();
  std::lock_guard lock(record.mutex);
  if (record.fd < 0 || ::tcgetpgrp(record.fd) != ::getpgrp()) return;
  struct termios settings;
  if (::tcgetattr(record.fd, &settings) != 0 || (settings.c_lflag & kEchoFlags) == 0) return;
  settings.c_lflag &= ~kEchoFlags;
  ::tcsetattr(record.fd, TCSANOW, &settings);
}

// The console signals the process did not start with set to ignored, and SIGCONT. One the caller
// ignores (`nohup` for SIGHUP, `trap ''`, a non-interactive shell for its background jobs' SIGINT
// and SIGQUIT) is left out and stays ignored for the whole run: a blocked signal reaches
// `sigwaitinfo` even when its disposition is to ignore it. Blocking SIGCONT keeps only its
// delivery: the kernel continues a stopped process when the signal is sent, blocked or not.
sigset_t console_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCONT);
  for (int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&set, signal_number);
  }
  return set;
}

// A member of `set`: a console signal where one is watched, else SIGCONT.
int first_member(const sigset_t& set) {
  for (int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    if (sigismember(&set, signal_number) == 1) return signal_number;
  }
  return SIGCONT;
}

}  // namespace

struct ConsoleSignals::State {
  std::function<void(int)> on_event;
  int wake_signal = 0;  // a watched signal, to wake the thread
  std::atomic<bool> stopping{false};
  std::thread thread;
};

ConsoleSignals::ConsoleSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<ConsoleSignals> ConsoleSignals::start(std::function<void(int)> on_event) {
  const sigset_t set = console_signal_set();
  auto state = std::make_unique<State>();
  state->on_event = std::move(on_event);
  state->wake_signal = first_member(set);
  sigset_t previous;
  if (::pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) return nullptr;
  State* raw = state.get();
  try {
    state->thread = std::thread([raw, set] {
      for (;;) {
        siginfo_t info;
        int signal_number = ::sigwaitinfo(&set, &info);
        if (signal_number < 0) continue;  // EINTR
        if (raw->stopping.load()) return;
        if (signal_number == SIGCONT) {
          turn_echo_off_again();
          continue;
        }
        raw->on_event(signal_number);
      }
    });
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return nullptr;
  }
  return std::unique_ptr<ConsoleSignals>(new ConsoleSignals(std::move(state)));
}

ConsoleSignals::~ConsoleSignals() {
  if (!state_->thread.joinable()) return;
  state_->stopping.store(true);
  // A watched signal aimed at the thread itself wakes its wait; it sees the flag and returns. An
  // ignored one would never reach it.
  ::pthread_kill(state_->thread.native_handle(), state_->wake_signal);
  state_->thread.join();
}

void end_process_by_signal(int signal_number) {
  EchoOffRecord& record = echo_off_record();
  // Never released: a password read that has not yet turned the echo off waits here until the
  // process ends.
  record.mutex.lock();
  if (record.fd >= 0) ::tcsetattr(record.fd, TCSANOW, &record.saved);
  // SIGQUIT's default action dumps core where that is enabled, and a core taken during the
  // password read would hold what was typed of it. The size limit of 0 stops a core written to a
  // file but not one piped to a program (a core pattern starting with '|'), which ignores it.
  // Clearing the dumpable flag stops both: the kernel takes no core at all of a process whose
  // flag is clear, whatever fs.suid_dumpable says (that setting only decides the flag a set-id
  // program gets when it starts). What this relies on is that nothing sets the flag again before
  // the signal ends the process: only an exec, or a change of the process's user ids, group ids
  // or capabilities, would, and none comes after this point.
  const struct rlimit no_core {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  // Not reached for the console signals, whose default action ends the process.
  ::_exit(128 + signal_number);
}

EchoOffGuard::EchoOffGuard(int fd) : fd_(fd) {
  if (!::isatty(fd)) return;
  EchoOffRecord& record = echo_off_record();
  std::lock_guard lock(record.mutex);
  if (record.fd >= 0) return;  // another guard holds the echo off already
  struct termios settings;
  if (::tcgetattr(fd, &settings) != 0) return;
  record.saved = settings;
  settings.c_lflag &= ~kEchoFlags;
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) return;
  record.fd = fd;
  restore_ = true;
}

EchoOffGuard::~EchoOffGuard() {
  if (!restore_) return;
  EchoOffRecord& record = echo_off_record();
  std::lock_guard lock(record.mutex);
  ::tcsetattr(fd_, TCSANOW, &record.saved);
  record.fd = -1;
}

}  // namespace orvanta::platform
