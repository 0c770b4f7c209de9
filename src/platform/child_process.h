// Child processes: the engines run as children in a job of their own.
//
// A child is started by absolute path (never a PATH search, never a shell). Everything it needs is
// prepared before the fork (its argument and environment vectors, its pipes, its limits); in the
// child only async-signal-safe calls run: it becomes the leader of a new session (its process
// group is its job, and a terminal's Ctrl+C never reaches it), dies with the thread that started
// it, starts with an empty signal mask and default dispositions, receives its three standard
// descriptors (and, where asked, one more at kChildInheritedFd), closes every other descriptor,
// changes to its working folder, takes its limits and execs. A failure of any of these comes back
// to the parent through a close-on-exec status pipe.
//
// The parent holds the child by a pidfd. `wait` leaves the child a zombie, so its process id,
// which is also its job's id, cannot be reused: the job can be killed safely until `reap`. Only
// `reap` (or the destructor) removes the zombie; nothing here ever waits for "any" child.
//
// The environment of every child is the parent's, with LC_ALL=C.UTF-8 so that the engines' texts
// do not depend on the user's locale. Start children only from the request's main thread: a child
// dies with the thread that forked it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace orvanta::platform {

// Names and fixed places of the external engines. Each is looked for first in the program's own
// folder, then at its fixed path.
inline constexpr std::string_view kEngine7zName = "7zz";
inline constexpr std::string_view kEngineLsarName = "lsar";
inline constexpr std::string_view kEngineUnarName = "unar";
inline constexpr std::string_view kEngineFixedFolder = "/usr/bin";

// The running program's own path (/proc/self/exe).
std::expected<std::string, OsError> own_executable_path();
// Whether `path` names a regular file the process may execute.
bool is_executable_file(const std::string& path);

// What limits a child's job.
struct ChildLimits {
  // The address-space limit (RLIMIT_AS) in bytes.
  std::optional<uint64_t> address_space;
  // Refuse every new process (fork, vfork, clone without CLONE_THREAD, clone3) with a seccomp
  // filter; threads stay possible.
  bool no_new_processes = false;
};

// The number a child finds its inherited descriptor at (ChildSpec::inherited_fd): the first after
// the standard three and the status pipe, which closes on exec.
inline constexpr int kChildInheritedFd = 4;

// How a child is started. `program` must be absolute.
struct ChildSpec {
  std::string program;
  std::vector<std::string> arguments;  // argv[1] and on; argv[0] is the program path
  std::string working_folder;          // empty: the parent's
  UniqueFd standard_input;             // invalid: /dev/null
  ChildLimits limits;
  // A descriptor of the parent's that the child keeps open across exec, at kChildInheritedFd (a
  // folder it is told paths below as held_path(kChildInheritedFd) + "/..."); -1: none. Borrowed:
  // the caller keeps it open until spawn_child returns. No other descriptor reaches the child.
  int inherited_fd = -1;
};

// Why a start failed. The numbers are the failure kinds of the engine launch.
enum class SpawnFailure : uint8_t {
  kZeroCharacter = 0,  // the program, the folder or an argument holds a NUL byte
  kPipe = 1,           // a pipe or the null input could not be made
  kStart = 2,          // fork, exec, the working folder or the standard descriptors failed
  kLimits = 3,         // the job's limits could not be set
  kAssign = 4,         // not produced on Linux (the job exists from the start)
  kResume = 5,         // not produced on Linux (the child is never suspended)
  kDuplicate = 6,      // the process handle could not be duplicated
};

struct SpawnError {
  SpawnFailure kind = SpawnFailure::kStart;
  OsError error = OsError::of_kind(ErrorKind::kOther, "");
};

class ChildProcess;

// A started child and the read ends of its standard output and standard error pipes.
struct SpawnedChild;

std::expected<SpawnedChild, SpawnError> spawn_child(ChildSpec spec);

// A started child. Destroying one that was not reaped kills its job and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool valid() const { return pidfd_.valid(); }
  int32_t pid() const { return pid_; }
  // The job's id: the child leads its own process group.
  int32_t process_group() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  // Waits until the child has ended and returns its exit code: the status it exited with, or 128
  // plus the signal that ended it. The child stays a zombie until `reap`.
  std::expected<int, OsError> wait();
  // The exit code if the child has ended, nothing while it runs.
  std::expected<std::optional<int>, OsError> poll();
  // Returns when the child has ended or `timeout` has passed, whichever comes first; true when it
  // has ended. Leaves the child as it is (no wait, no reap). An error of the wait counts as ended,
  // so that a caller pacing its reads by this never waits longer than it would without it.
  bool wait_ended_for(std::chrono::milliseconds timeout) const;
  // Sends SIGKILL to the child alone.
  std::expected<void, OsError> terminate();
  // Sends SIGKILL to every process of the child's job. Not possible after `reap`.
  std::expected<void, OsError> kill_job();
  // Waits for the child and removes its zombie; the process id may be reused afterwards.
  void reap();

 private:
  friend std::expected<SpawnedChild, SpawnError> spawn_child(ChildSpec spec);
  ChildProcess(int32_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  int32_t pid_ = -1;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

struct SpawnedChild {
  ChildProcess process;
  UniqueFd standard_output;  // read end
  UniqueFd standard_error;   // read end
};

// Sends SIGKILL to a process group. A group that no longer exists counts as stopped.
std::expected<void, OsError> kill_process_group(int32_t process_group);
// A handle that can only stop one child: a descriptor of the child of its own, so it stays usable
// whatever becomes of the ChildProcess (moved, reaped). Stopping a child that already ended, or
// was reaped, succeeds.
class ProcessStopHandle {
 public:
  ProcessStopHandle() = default;
  // A handle on `child`; EBADF for a child that is not valid.
  static std::expected<ProcessStopHandle, OsError> of(const ChildProcess& child);
  bool valid() const { return pidfd_.valid(); }
  // SIGKILL to the child alone; EBADF for an empty handle.
  std::expected<void, OsError> stop() const;

 private:
  explicit ProcessStopHandle(UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}
  UniqueFd pidfd_;
};

// A close-on-exec pipe: read end, write end. Neither end is 0, 1 or 2.
std::expected<std::pair<UniqueFd, UniqueFd>, OsError> make_pipe();

// A pipe that already holds `bytes` and whose write end is closed: the reader gets the bytes and
// then the end of the file. The pipe is sized to hold them, and they are written in one
// non-blocking write; a refused size, a failed or a short write is an error.
std::expected<UniqueFd, OsError> prefilled_pipe(std::span<const unsigned char> bytes);

// Asks for a pipe buffer of at least `bytes` (F_SETPIPE_SZ on either end). The kernel may refuse
// (a user over its pipe allowance, a size above /proc/sys/fs/pipe-max-size); the pipe then keeps
// its size.
std::expected<void, OsError> set_pipe_capacity(int fd, size_t bytes);

// One read of up to `buffer.size()` bytes; 0 at the end. EINTR is retried.
std::expected<size_t, OsError> read_some(int fd, std::span<char> buffer);
// Reads two streams to their ends at once (neither blocks the other): their bytes, in order.
std::expected<std::pair<std::string, std::string>, OsError> read_both_to_end(int first,
                                                                             int second);

// A private folder of this process for short-lived files handed to a child (list files): a fresh
// folder made 0700 by mkdtemp under $XDG_RUNTIME_DIR when it is set to a private folder of this
// user, else under $TMPDIR when it is absolute, else under /tmp. Removed with everything in it when
// the object goes away.
class PrivateTempFolder {
 public:
  static std::expected<PrivateTempFolder, OsError> create();
  PrivateTempFolder(PrivateTempFolder&& other) noexcept;
  PrivateTempFolder& operator=(PrivateTempFolder&& other) noexcept;
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  ~PrivateTempFolder();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Creates `name` in the folder (O_CREAT | O_EXCL | O_NOFOLLOW, 0600) and writes `content`.
  std::expected<std::string, OsError> write_new_file(std::string_view name,
                                                     std::string_view content);

 private:
  PrivateTempFolder(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void remove();

  std::string path_;
  UniqueFd fd_;
  std::vector<std::string> files_;
};

}  // namespace orvanta::platform
