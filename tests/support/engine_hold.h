// An engine (7zz, unar) held still at a known point of its run: the moment it opens a chosen file.
// A fanotify permission event on that open stops the engine before the open is let through, so it
// stands still with the file open (made, when the open creates it) and the rest still to come,
// however late the test's own threads run. Needs root and a kernel with fanotify permission
// events.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace orvanta::testing {

// The open that holds an engine: the program named `engine` (as /proc/<pid>/comm gives it) of the
// real uid `user` opening a file below the folder `below` whose path ends with `ending`.
struct HoldPoint {
  std::string engine;
  uid_t user = 0;
  std::filesystem::path below;
  std::string ending;
};

// Why no engine can be held here (not root, no fanotify permission events); empty when it can.
std::string engine_hold_unavailable();

// Armed from its making until the engine is held, the run is over (end()) or two minutes have
// passed. While armed, every open on the mount that holds `below` waits for its reader thread,
// which lets each through at once: arm it just before the run it is to hold. The reader keeps the
// fanotify group in a file table of its own, so a child that the test forks meanwhile holds no copy
// of it. Its methods are called from one thread, but for end(), which the thread that runs the
// program calls once the run is over.
class EngineHold {
 public:
  explicit EngineHold(const HoldPoint& point);
  // Disarms it, and lets a held engine go on.
  ~EngineHold();
  EngineHold(const EngineHold&) = delete;
  EngineHold& operator=(const EngineHold&) = delete;

  // Why it could not be armed; empty once armed.
  const std::string& failure() const { return failure_; }

  // Waits until the engine is held: stopped (every thread of it) with the chosen file open. Its
  // pid, which names it as long as it is held; 0 when it was disarmed first.
  pid_t wait_held();

  // The run is over: a hold not taken by now is not taken.
  void end();

  // Lets the held engine go on (SIGCONT); does nothing when none is held or it was let go.
  void release();

 private:
  enum class State { kArming, kArmed, kOver };

  void read_events();
  void finish(State state, pid_t held, bool stopped);

  HoldPoint point_;
  int wake_fd_ = -1;  // an eventfd that end() writes to
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kArming;
  pid_t held_ = 0;       // sent SIGSTOP at the chosen open
  bool stopped_ = false;  // and seen to stand still, every thread of it
  bool released_ = false;
  std::string failure_;
  std::thread reader_;
};

// Stops `pid` (SIGSTOP), such as the program that waits for a held engine, and waits until every
// thread of it stands still; false when it ended first.
bool hold_still(pid_t pid);

// The parent of `pid`, from /proc; 0 once it is gone.
pid_t parent_of(pid_t pid);

}  // namespace orvanta::testing
