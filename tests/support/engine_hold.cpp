#include "engine_hold.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace orvanta::testing {
namespace {

// Far longer than any run needs to reach its hold point, on a busy machine too; reaching it is a
// failure of the run, and it bounds the time every open on the mount waits for the reader.
constexpr auto kLimit = std::chrono::minutes(2);

std::string failed(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// The text of a procfs file, read with system calls alone: the reader may open nothing on the
// marked mount, or it waits for itself, and procfs is never that mount.
std::string read_proc(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The state letter of a /proc stat line ('R', 'S', 'T', 'Z', ...); 0 for none.
char state_in(const std::string& stat) {
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// Waits until every thread of `pid`, sent SIGSTOP, stands stopped; false once it has ended, or
// at `until`. A thread still on its way to the stop (finishing a system call) is looked at again.
bool stopped_whole(pid_t pid, std::chrono::steady_clock::time_point until) {
  const std::string proc = "/proc/" + std::to_string(pid);
  while (std::chrono::steady_clock::now() < until) {
    const char own = state_in(read_proc(proc + "/stat"));
    if (own == 0 || own == 'Z' || own == 'X') return false;
    DIR* tasks = ::opendir((proc + "/task").c_str());
    if (tasks == nullptr) return false;
    bool stopped = true;
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      // A thread that has gone, or is going, runs nothing more.
      const char state = state_in(read_proc(proc + "/task/" + task->d_name + "/stat"));
      if (state != 0 && state != 'T' && state != 'Z' && state != 'X') stopped = false;
    }
    ::closedir(tasks);
    if (stopped) return true;
    ::usleep(100);
  }
  return false;
}

}  // namespace

std::string engine_hold_unavailable() {
  if (::geteuid() != 0) return "only root can hold an engine at an open";
  const int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (group < 0) return "no fanotify permission events here (" + failed("fanotify_init") + ")";
  ::close(group);
  return "";
}

EngineHold::EngineHold(const HoldPoint& point) : point_(point) {
  std::error_code error;
  point_.below = std::filesystem::canonical(point.below, error);
  if (error) {
    failure_ = point.below.string() + ": " + error.message();
  } else if (wake_fd_ = ::eventfd(0, EFD_CLOEXEC); wake_fd_ < 0) {
    failure_ = failed("eventfd");
  } else {
    reader_ = std::thread([this] { read_events(); });
  }
  std::unique_lock lock(mutex_);
  if (!reader_.joinable()) state_ = State::kOver;
  changed_.wait(lock, [this] { return state_ != State::kArming; });
}

EngineHold::~EngineHold() {
  end();
  if (reader_.joinable()) reader_.join();
  release();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

pid_t EngineHold::wait_held() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return state_ == State::kOver; });
  return stopped_ ? held_ : 0;
}

void EngineHold::end() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void EngineHold::release() {
  std::lock_guard lock(mutex_);
  if (held_ != 0 && !released_) ::kill(held_, SIGCONT);
  released_ = true;
}

void EngineHold::finish(State state, pid_t held, bool stopped) {
  {
    std::lock_guard lock(mutex_);
    state_ = state;
    held_ = held;
    stopped_ = stopped;
  }
  changed_.notify_all();
}

void EngineHold::read_events() {
  // A file table of this thread's own, made before the group: a child forked by another thread
  // copies that thread's table, so none holds the group, which then ends (letting through
  // whatever still waits on it) the moment this thread closes it.
  if (::unshare(CLONE_FILES) != 0) {
    failure_ = failed("unshare");
    return finish(State::kOver, 0, false);
  }
  const int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (group < 0) {
    failure_ = failed("fanotify_init");
    return finish(State::kOver, 0, false);
  }
  if (::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD,
                      point_.below.c_str()) != 0) {
    failure_ = failed("fanotify_mark");
    ::close(group);
    return finish(State::kOver, 0, false);
  }
  finish(State::kArmed, 0, false);

  const std::string below = point_.below.string() + "/";
  const std::string engine = point_.engine + "\n";
  const std::string user = "\nUid:\t" + std::to_string(point_.user) + "\t";
  // Whether the open of the file behind the event's `fd` by `pid` is the chosen one. Only the path
  // is read for every open; the opener only when the path is the chosen file's.
  const auto chosen = [&](int fd, pid_t pid) {
    char target[PATH_MAX];
    const ssize_t size =
        ::readlink(("/proc/thread-self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (size <= 0) return false;
    const std::string_view path(target, static_cast<size_t>(size));
    if (!path.starts_with(below) || !path.ends_with(point_.ending)) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    return read_proc(proc + "/comm") == engine &&
           read_proc(proc + "/status").find(user) != std::string::npos;
  };

  const auto until = std::chrono::steady_clock::now() + kLimit;
  pid_t held = 0;
  alignas(fanotify_event_metadata) char buffer[4096];
  while (held == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready[2] = {{group, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(ready, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (ready[1].revents != 0) break;
    if ((ready[0].revents & POLLIN) == 0) continue;
    ssize_t size = ::read(group, buffer, sizeof buffer);
    if (size < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (size <= 0) break;
    for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
         FAN_EVENT_OK(event, size); event = FAN_EVENT_NEXT(event, size)) {
      if (event->fd < 0) continue;
      // Stopped before its open is let through: the signal waits until the open returns, so the
      // engine stands still with the file open and runs no further.
      if (held == 0 && event->pid > 1 && chosen(event->fd, event->pid) &&
          ::kill(event->pid, SIGSTOP) == 0) {
        held = event->pid;
      }
      const fanotify_response allow{event->fd, FAN_ALLOW};
      (void)!::write(group, &allow, sizeof allow);
      ::close(event->fd);
    }
  }
  // Anything that still waits on the group is let through as it closes.
  ::close(group);
  finish(State::kOver, held,
         held != 0 && stopped_whole(held, std::chrono::steady_clock::now() + kLimit));
}

bool hold_still(pid_t pid) {
  // Never 0 or -1, which would stop the test's own process group, or every process.
  return pid > 1 && ::kill(pid, SIGSTOP) == 0 &&
         stopped_whole(pid, std::chrono::steady_clock::now() + kLimit);
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(std::strtol(stat.c_str() + end + 4, nullptr, 10));
}

}  // namespace orvanta::testing
