// The console side of the program: its standard streams and the console control events (Ctrl+C,
// Ctrl+\, a closed terminal, a termination request).
//
// Console control events never interrupt work through an asynchronous handler. `ConsoleSignals`
// blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM in the calling thread, which must be the process's
// only thread so that every later thread inherits the mask, and takes them on a thread of its
// own, calling the given function once per event; where an event is to end the process, that
// function ends it by the signal (`end_process_by_signal`). A console signal the process started
// with set to ignored (`nohup`, `trap ''`) is neither blocked nor taken: it stays ignored for the
// whole run, as the caller asked. The same thread takes SIGCONT, blocked with them: when a
// stopped process is continued (Ctrl+Z, then `fg`) while an `EchoOffGuard` holds a terminal's echo
// off, it turns the echo off again, since the shell put its own settings back meanwhile. SIGTSTP
// keeps its default action, and SIGCONT continues the process whether it is blocked or not.
// SIGPIPE is ignored by `ignore_broken_pipe`, so a write to a closed pipe fails with an error
// instead of ending the process, and SIGXFSZ by `ignore_file_size_limit`, so a write past the
// file-size limit (RLIMIT_FSIZE, `ulimit -f`) fails with EFBIG instead of ending the process with
// its staging folder left behind.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/private_files.h"  // write_all

namespace orvanta::platform {

inline constexpr int kStdinFd = 0;
inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;

// One byte from `fd`, or nothing at the end of input; interrupted reads are retried. Reading one
// byte at a time leaves everything after it unread in the stream.
std::expected<std::optional<unsigned char>, OsError> read_byte(int fd);

// SIGPIPE ignored for the whole process.
void ignore_broken_pipe();

// SIGXFSZ ignored for the whole process. Engine children start with default dispositions, so a
// child that writes past the limit still ends by the signal, and its run fails as the engine's.
void ignore_file_size_limit();

class ConsoleSignals {
 public:
  // Blocks the four signals, less those found ignored, and SIGCONT, and starts the thread that
  // takes them; `on_event` is given a console signal's number (never SIGCONT's). When the thread
  // cannot start, the signals are unblocked again and nothing is returned.
  static std::unique_ptr<ConsoleSignals> start(std::function<void(int signal_number)> on_event);

  // Stops and joins the thread. The signals stay blocked: one arriving now is simply not taken,
  // rather than ending the process in the middle of its shut-down.
  ~ConsoleSignals();
  ConsoleSignals(const ConsoleSignals&) = delete;
  ConsoleSignals& operator=(const ConsoleSignals&) = delete;

  struct State;

 private:
  explicit ConsoleSignals(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Ends the process by `signal_number` as if the signal had never been blocked, with the signal's
// default action (a shell shows 128 plus its number), after giving a terminal whose echo an
// `EchoOffGuard` holds off its settings back, and after making the process non-dumpable with a
// core size limit of 0, so that no core of a password read is taken. Safe to call from any thread
// but an asynchronous signal handler; no guard turns the echo off again once it has been called.
[[noreturn]] void end_process_by_signal(int signal_number);

// While it lives, a terminal on `fd` does not echo what is typed, also after the process was
// stopped and continued in the foreground (with a `ConsoleSignals` running); its previous settings
// come back when it goes, or when `end_process_by_signal` ends the process first. On anything but
// a terminal it does nothing.
class EchoOffGuard {
 public:
  explicit EchoOffGuard(int fd);
  ~EchoOffGuard();
  EchoOffGuard(const EchoOffGuard&) = delete;
  EchoOffGuard& operator=(const EchoOffGuard&) = delete;

 private:
  int fd_;
  bool restore_ = false;  // the settings before are kept where `end_process_by_signal` finds them
};

}  // namespace orvanta::platform
