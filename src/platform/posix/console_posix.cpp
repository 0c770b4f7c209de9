#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace orvanta::platform {

static_assert(sizeof(struct termios) <= 128, "EchoOffGuard keeps the settings in place");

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

sigset_t console_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

struct ConsoleSignals::State {
  std::function<void()> on_event;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

ConsoleSignals::ConsoleSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<ConsoleSignals> ConsoleSignals::start(std::function<void()> on_event) {
  const sigset_t set = console_signal_set();
  sigset_t previous;
  if (::pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) return nullptr;
  auto state = std::make_unique<State>();
  state->on_event = std::move(on_event);
  State* raw = state.get();
  try {
    state->thread = std::thread([raw, set] {
      for (;;) {
        siginfo_t info;
        int signal_number = ::sigwaitinfo(&set, &info);
        if (signal_number < 0) continue;  // EINTR
        if (raw->stopping.load()) return;
        raw->on_event();
      }
    });
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return nullptr;
  }
  return std::unique_ptr<ConsoleSignals>(new ConsoleSignals(std::move(state)));
}

ConsoleSignals::~ConsoleSignals() {
  state_->stopping.store(true);
  // A signal aimed at the thread itself wakes its wait; it sees the flag and returns.
  ::pthread_kill(state_->thread.native_handle(), SIGTERM);
  state_->thread.join();
}

EchoOffGuard::EchoOffGuard(int fd) : fd_(fd) {
  if (!::isatty(fd)) return;
  struct termios settings;
  if (::tcgetattr(fd, &settings) != 0) return;
  std::memcpy(saved_, &settings, sizeof settings);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) return;
  restore_ = true;
}

EchoOffGuard::~EchoOffGuard() {
  if (!restore_) return;
  struct termios settings;
  std::memcpy(&settings, saved_, sizeof settings);
  ::tcsetattr(fd_, TCSANOW, &settings);
}

}  // namespace orvanta::platform
