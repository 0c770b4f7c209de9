/*
 * Starts and controls child programs on Linux, and keeps private temporary folders. spawn_child
 * checks the spec, lays out every argument, environment entry and limit in a ChildPlan before
 * fork, and the forked child does only system calls from then on: it starts a new session, moves
 * its descriptors into place, applies limits and an optional seccomp filter, and execs. A
 * close-on-exec status pipe carries a failed step back to the parent; end of file on it means the
 * exec worked. ChildProcess then holds the child through a pidfd, and ends and reaps it when
 * dropped. PrivateTempFolder makes a 0700 folder and deletes the files it wrote there, then the
 * folder itself.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/fs.h"
#include "platform/stream_files.h"

extern char** environ;

namespace orvanta::platform {
namespace {

// Added last to every child environment after any inherited LC_ALL= entry is dropped, so the child
// always runs under this locale.
constexpr std::string_view kLocaleOverride = "LC_ALL=C.UTF-8";

// What the child writes into the status pipe when a step before exec fails.
struct ChildFailure {
  // A SpawnFailure value; together with `error` it is 8 bytes, sent in one write and read back
  // whole by reported_child_failure.
  int32_t kind;
  // The errno of the failed step; 0 is read back as ECHILD.
  int32_t error;
};

// The descriptor the child keeps its status pipe on while it closes everything else.
constexpr int kChildStatusFd = 3;
// The inherited descriptor sits directly above the status descriptor, so one close_range from the
// next number closes everything else the child holds.
static_assert(kChildInheritedFd == kChildStatusFd + 1);

// Reads errno at once, so it must be called straight after the call that gave `fd`.
std::expected<UniqueFd, OsError> fd_or_error(int fd) {
  if (fd < 0) return std::unexpected(OsError::last());
  return UniqueFd(fd);
}

// Moves a descriptor above the standard three, so that the child's dup2 calls cannot overwrite a
// source they still need. Keeps it close-on-exec.
std::expected<UniqueFd, OsError> above_standard(UniqueFd fd) {
  // Example: a pipe end that came back as 1 is copied to the lowest free number of 3 or more.
  // Otherwise run_child's dup2 onto 0 could overwrite a source still needed for 1 or 2.
  if (fd.get() > 2) return fd;
  return fd_or_error(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A seccomp filter that refuses every new process and keeps threads possible: fork and vfork fail
// with EPERM, clone without CLONE_THREAD with EPERM, clone3 with ENOSYS (so that a thread library
// falls back to clone). Another system-call architecture than the native one is refused whole.
class NoNewProcessFilter {
 public:
  // The program reads the architecture and denies a foreign one, then reads the call number and
  // compares it against fork, vfork, clone3 and clone in turn; any other call falls through to the
  // final allow.
  NoNewProcessFilter() {
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif
    auto stmt = [&](uint16_t code, uint32_t k) { code_.push_back(BPF_STMT(code, k)); };
    auto jump = [&](uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
      code_.push_back(BPF_JUMP(code, k, jt, jf));
    };
    // SECCOMP_RET_DATA keeps only the low 16 bits, which the kernel returns as the call's errno.
    const uint32_t deny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    const uint32_t no_sys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
    // On a match, skip the deny and go on to load the call number.
    jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
    stmt(BPF_RET | BPF_K, deny);
    // From here on the accumulator holds the system-call number.
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
#if defined(__x86_64__)
    // The x32 numbers reach the same kernel entry points under other numbers.
    jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);
    // Reached only for numbers at or above the x32 bit; smaller numbers skip it.
    stmt(BPF_RET | BPF_K, deny);
#endif
#ifdef __NR_fork
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 0, 1);
    stmt(BPF_RET | BPF_K, deny);
#endif
#ifdef __NR_vfork
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 0, 1);
    stmt(BPF_RET | BPF_K, deny);
#endif
    // ENOSYS instead of EPERM: a library that sees clone3 missing falls back to clone, which the
    // next check can examine.
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1);
    stmt(BPF_RET | BPF_K, no_sys);
    // Not clone: skip the three instructions below and reach the final allow.
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3);
    // The clone flags are the first argument; CLONE_THREAD lies in its low 32 bits.
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0]));
    // CLONE_THREAD set: skip the deny and allow; a clone without it makes a process and is denied.
    jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0);
    stmt(BPF_RET | BPF_K, deny);
    // Every call not matched above is allowed, execve included.
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    // program_.filter points into code_, so the program is valid only inside the object that built
    // it.
    program_.len = static_cast<unsigned short>(code_.size());
    program_.filter = code_.data();
  }

  // The pointer stays valid while this object lives; spawn_child keeps it in an optional until
  // after the fork.
  const sock_fprog* program() const { return &program_; }

 private:
  std::vector<sock_filter> code_;
  sock_fprog program_{};
};

// Everything the child needs, built before the fork: after it only async-signal-safe calls run.
struct ChildPlan {
  std::vector<std::string> argument_storage;
  // Filled only after argument_storage is complete: growing that vector would move the strings and
  // so their buffers.
  std::vector<char*> argv;
  std::vector<std::string> environment_storage;
  std::vector<char*> envp;
  const char* program = nullptr;
  const char* working_folder = nullptr;
  // Entry n is the descriptor that becomes n in the child; each lies above 2.
  int standard_fds[3] = {-1, -1, -1};
  // Write end of the status pipe; moved to kChildStatusFd in the child.
  int status_fd = -1;
  int inherited_fd = -1;  // above kChildInheritedFd, so that no dup before it overwrites it
  // The pid before fork; the child compares it with getppid to find out whether the parent already
  // died.
  pid_t parent = 0;
  // Highest descriptor closed one by one when close_range fails.
  int highest_fd = 0;  // for closing by hand where close_range is missing
  // Used as both the soft and the hard limit, so the child cannot raise it again.
  std::optional<rlimit> address_space;
  const sock_fprog* filter = nullptr;
};

// Runs in the child: one write that may fail unheard, then _exit(127) without running any of the
// parent's exit handlers or destructors.
[[noreturn]] void child_fail(int status_fd, SpawnFailure kind, int error) {
  const ChildFailure failure{static_cast<int32_t>(kind), error};
  ssize_t ignored = ::write(status_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// The order matters: the session and death signal come first, the descriptors are arranged before
// any close, and the seccomp filter is the last step before execve.
[[noreturn]] void run_child(const ChildPlan& plan) {
  int status = plan.status_fd;
  // setsid makes the child the leader of a new process group whose id equals its pid, which
  // kill_job relies on.
  if (::setsid() < 0) child_fail(status, SpawnFailure::kStart, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(status, SpawnFailure::kStart, errno);
  // The parent may have died before the death signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);

  // The child inherits the parent's dispositions and signal mask; every one is reset to default
  // and every signal unblocked before exec.
  sigset_t empty;
  sigemptyset(&empty);
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &default_action, nullptr);  // numbers the kernel does not know fail: fine
  }
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // dup2 copies lack close-on-exec, so 0, 1 and 2 survive exec; their sources sit above 2 and so
  // are never overwritten here.
  for (int target = 0; target < 3; ++target) {
    if (::dup2(plan.standard_fds[target], target) < 0) {
      child_fail(status, SpawnFailure::kStart, errno);
    }
  }
  // dup3 with equal numbers fails with EINVAL, hence the check. The copy keeps O_CLOEXEC, so exec
  // closes it and the parent reads end of file.
  if (status != kChildStatusFd) {
    if (::dup3(status, kChildStatusFd, O_CLOEXEC) < 0) {
      child_fail(status, SpawnFailure::kStart, errno);
    }
    status = kChildStatusFd;
  }
  // With no inherited descriptor everything from 4 up is closed; with one, everything from the
  // number above kChildInheritedFd.
  int first_closed = kChildStatusFd + 1;
  if (plan.inherited_fd >= 0) {
    // dup2 leaves the copy open across exec.
    if (::dup2(plan.inherited_fd, kChildInheritedFd) < 0) {
      child_fail(status, SpawnFailure::kStart, errno);
    }
    first_closed = kChildInheritedFd + 1;
  }
  // The upper bound ~0U covers every descriptor.
  if (::close_range(static_cast<unsigned>(first_closed), ~0U, 0) != 0) {
    for (int fd = first_closed; fd <= plan.highest_fd; ++fd) ::close(fd);
  }

  // After the dup2 calls, so a relative working folder has no effect on the descriptors already in
  // place.
  if (plan.working_folder != nullptr && ::chdir(plan.working_folder) != 0) {
    child_fail(status, SpawnFailure::kStart, errno);
  }
  if (plan.address_space && ::setrlimit(RLIMIT_AS, &*plan.address_space) != 0) {
    child_fail(status, SpawnFailure::kLimits, errno);
  }
  // PR_SET_NO_NEW_PRIVS is what lets a process without privilege install a seccomp filter.
  if (plan.filter != nullptr) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, plan.filter) != 0) {
      child_fail(status, SpawnFailure::kLimits, errno);
    }
  }
  ::execve(plan.program, plan.argv.data(), plan.envp.data());
  // execve returns only when it fails.
  child_fail(status, SpawnFailure::kStart, errno);
}

// A copy of this process's environment without any LC_ALL entry. Example: LC_ALL=de_DE.UTF-8 is
// dropped and LC_ALL=C.UTF-8 is added at the end.
std::vector<std::string> child_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("LC_ALL=")) continue;
    entries.emplace_back(text);
  }
  entries.emplace_back(kLocaleOverride);
  return entries;
}

// The soft RLIMIT_NOFILE, capped at 65536; no limit, an unreadable limit and a larger one all give
// 65536.
int highest_descriptor_bound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 65536) {
    return 65536;
  }
  return static_cast<int>(limit.rlim_cur);
}

SpawnError spawn_error(SpawnFailure kind, OsError error) { return SpawnError{kind, std::move(error)}; }

}  // namespace

// ---------------------------------------------------------------------------------------------

std::expected<std::string, OsError> own_executable_path() {
  // readlink writes no terminating NUL, and a result that fills the buffer may be cut off, so the
  // buffer is doubled and the read repeated. Example: 4096 bytes come back, so the next try uses
  // 8192.
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(OsError::last());
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// stat follows links, and access checks X_OK for the real, not the effective, user.
bool is_executable_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Both ends are close-on-exec and lie above 2; run_child relies on this when it calls dup2.
std::expected<std::pair<UniqueFd, UniqueFd>, OsError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(OsError::last());
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto read_high = above_standard(std::move(read_end));
  if (!read_high) return std::unexpected(read_high.error());
  auto write_high = above_standard(std::move(write_end));
  if (!write_high) return std::unexpected(write_high.error());
  return std::pair{std::move(*read_high), std::move(*write_high)};
}

// Makes a pipe already holding `bytes` with its write end closed, so a reader gets those bytes and
// then end of file without any writer running.
std::expected<UniqueFd, OsError> prefilled_pipe(std::span<const unsigned char> bytes) {
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  auto& [read_end, write_end] = *pipe;
  // An empty input still asks for a capacity of 1, since a size of 0 cannot be requested.
  const size_t wanted = bytes.empty() ? 1 : bytes.size();
  if (wanted > static_cast<size_t>(INT_MAX)) {
    return std::unexpected(OsError::from_errno(EINVAL));
  }
  // The kernel may round the capacity up; it is read back from the read end of the same pipe to
  // check it.
  if (::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(wanted)) < 0) {
    return std::unexpected(OsError::last());
  }
  const int capacity = ::fcntl(read_end.get(), F_GETPIPE_SZ);
  if (capacity < 0) return std::unexpected(OsError::last());
  if (static_cast<size_t>(capacity) < wanted) return std::unexpected(OsError::from_errno(ENOSPC));
  const int flags = ::fcntl(write_end.get(), F_GETFL);
  // Non-blocking, so a buffer too small gives a short write or EAGAIN at once instead of a write
  // that waits forever with no reader.
  if (flags < 0 || ::fcntl(write_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(OsError::last());
  }
  if (!bytes.empty()) {
    const ssize_t written = ::write(write_end.get(), bytes.data(), bytes.size());
    if (written < 0) return std::unexpected(OsError::last());
    if (static_cast<size_t>(written) != bytes.size()) {
      return std::unexpected(OsError::from_errno(EAGAIN));
    }
  }
  // Closing the write end gives the reader end of file after the bytes.
  write_end.reset();
  return std::move(read_end);
}

std::expected<void, OsError> set_pipe_capacity(int fd, size_t bytes) {
  // The capacity must fit the int argument of fcntl.
  if (bytes > static_cast<size_t>(INT_MAX)) return std::unexpected(OsError::from_errno(EINVAL));
  if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes)) < 0) {
    return std::unexpected(OsError::last());
  }
  return {};
}

// One read, retried only on EINTR; 0 means end of file.
std::expected<size_t, OsError> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
}

// Reading both pipes as poll reports them stops a child that fills one pipe from blocking while
// the other is being read to its end.
std::expected<std::pair<std::string, std::string>, OsError> read_both_to_end(int first,
                                                                             int second) {
  std::pair<std::string, std::string> out;
  pollfd entries[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  std::string* sinks[2] = {&out.first, &out.second};
  char buffer[65536];
  int open_count = 2;
  while (open_count > 0) {
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, and the read then returns 0.
      if (entries[i].fd < 0 || entries[i].revents == 0) continue;
      auto n = read_some(entries[i].fd, buffer);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        // The entry is dropped after end of file, so poll waits only on the pipe still open.
        entries[i].fd = -1;  // poll skips negative descriptors
        --open_count;
      } else {
        sinks[i]->append(buffer, *n);
      }
    }
  }
  return out;
}

namespace {

// A program, folder or argument holding a zero character, or a program given without its full
// path, is refused before anything is made.
std::expected<void, SpawnError> check_child_spec(const ChildSpec& spec) {
  // The working folder is checked here; the arguments are checked one at a time below.
  if (holds_nul(spec.program) || holds_nul(spec.working_folder)) {
    return std::unexpected(spawn_error(SpawnFailure::kZeroCharacter, OsError::from_errno(EINVAL)));
  }
  for (const std::string& argument : spec.arguments) {
    if (holds_nul(argument)) {
      return std::unexpected(
          spawn_error(SpawnFailure::kZeroCharacter, OsError::from_errno(EINVAL)));
    }
  }
  // execve does no PATH search, so only an absolute program path is accepted.
  if (spec.program.empty() || spec.program[0] != '/') {
    return std::unexpected(spawn_error(SpawnFailure::kStart, OsError::from_errno(ENOENT)));
  }
  return {};
}

// The failed step the child reported on its status pipe before exiting; nothing when the pipe
// closed on exec (or ended early) without a whole report.
std::optional<SpawnError> reported_child_failure(int status_fd) {
  // Blocks until 8 bytes arrive or the pipe ends. It ends when the child execs or exits and the
  // parent has closed its own write end.
  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    auto n = read_some(status_fd,
                       std::span<char>(reinterpret_cast<char*>(&failure) + got, sizeof failure - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  if (got != sizeof failure) return std::nullopt;
  // from_errno needs a non-zero errno, so a report of 0 becomes ECHILD.
  return spawn_error(static_cast<SpawnFailure>(failure.kind),
                     OsError::from_errno(failure.error != 0 ? failure.error : ECHILD));
}

// Lays out in `plan` what the child runs and how: the program, its arguments (moved out of
// `spec`), the environment, the working folder and the limits, the seccomp filter kept in
// `filter`. The plan points into `spec` and `filter`, which must outlive the fork.
void plan_program(ChildSpec& spec, ChildPlan& plan, std::optional<NoNewProcessFilter>& filter) {
  // argv[0] is the program path itself, followed by the spec's arguments.
  plan.argument_storage.reserve(spec.arguments.size() + 1);
  plan.argument_storage.push_back(spec.program);
  for (std::string& argument : spec.arguments) plan.argument_storage.push_back(std::move(argument));
  for (std::string& argument : plan.argument_storage) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  plan.environment_storage = child_environment();
  for (std::string& entry : plan.environment_storage) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  // Points into spec.program; spawn_child owns `spec` by value, so it lives past the fork.
  plan.program = spec.program.c_str();
  // An empty working folder means no chdir in the child.
  plan.working_folder = spec.working_folder.empty() ? nullptr : spec.working_folder.c_str();
  // Read before fork, so that this is the child's parent pid.
  plan.parent = ::getpid();
  plan.highest_fd = highest_descriptor_bound();
  if (spec.limits.address_space) {
    // Soft and hard limit alike.
    plan.address_space = rlimit{*spec.limits.address_space, *spec.limits.address_space};
  }
  if (spec.limits.no_new_processes) {
    filter.emplace();
    plan.filter = filter->program();
  }
}

}  // namespace

// Order: check, plan, descriptors, fork; the parent then closes its copies of the child's ends,
// opens a pidfd, and reads the status pipe.
std::expected<SpawnedChild, SpawnError> spawn_child(ChildSpec spec) {
  if (auto checked = check_child_spec(spec); !checked) return std::unexpected(checked.error());

  ChildPlan plan;
  std::optional<NoNewProcessFilter> filter;
  plan_program(spec, plan, filter);

  // A child given no standard input reads /dev/null.
  UniqueFd input = std::move(spec.standard_input);
  if (!input) {
    auto null_input = fd_or_error(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) return std::unexpected(spawn_error(SpawnFailure::kPipe, null_input.error()));
    input = std::move(*null_input);
  }
  auto input_high = above_standard(std::move(input));
  if (!input_high) return std::unexpected(spawn_error(SpawnFailure::kPipe, input_high.error()));
  auto output = make_pipe();
  if (!output) return std::unexpected(spawn_error(SpawnFailure::kPipe, output.error()));
  auto error = make_pipe();
  if (!error) return std::unexpected(spawn_error(SpawnFailure::kPipe, error.error()));
  auto status = make_pipe();
  if (!status) return std::unexpected(spawn_error(SpawnFailure::kPipe, status.error()));
  UniqueFd inherited;
  if (spec.inherited_fd >= 0) {
    // The lowest free number above kChildInheritedFd, so none of the child's dup2 calls up to that
    // number can overwrite it.
    auto copy = fd_or_error(::fcntl(spec.inherited_fd, F_DUPFD_CLOEXEC, kChildInheritedFd + 1));
    if (!copy) return std::unexpected(spawn_error(SpawnFailure::kStart, copy.error()));
    inherited = std::move(*copy);
    plan.inherited_fd = inherited.get();
  }

  plan.standard_fds[0] = input_high->get();
  plan.standard_fds[1] = output->second.get();
  plan.standard_fds[2] = error->second.get();
  plan.status_fd = status->second.get();

  // Nothing between here and execve in the child allocates or throws; all of it was prepared
  // above.
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(spawn_error(SpawnFailure::kStart, OsError::last()));
  // run_child never returns.
  if (pid == 0) run_child(plan);

  // The parent keeps only the read ends.
  input_high->reset();
  // The parent must close every write end it handed the child; with the status write end still
  // open here, reported_child_failure would never see end of file.
  inherited.reset();
  output->second.reset();
  error->second.reset();
  status->second.reset();

  // Opened after fork; the pid cannot be reused before it is reaped, so the pidfd names this
  // child.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    // Without a pidfd the child cannot be held; its group and then the child itself are killed,
    // and the child is reaped.
    const OsError open_error = OsError::last();
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int ignored = 0;
    // Retries only on EINTR.
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(spawn_error(SpawnFailure::kDuplicate, open_error));
  }
  // From here on `process` ends and reaps the child on every path.
  ChildProcess process(pid, std::move(pidfd));

  // A failed step leaves the child about to exit; dropping `process` kills and reaps it.
  if (auto failure = reported_child_failure(status->first.get())) {
    // The child reported a failed step and exits; `process` reaps it.
    return std::unexpected(std::move(*failure));
  }
  return SpawnedChild{std::move(process), std::move(output->first), std::move(error->first)};
}

// ---------------------------------------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(std::exchange(other.reaped_, false)) {}

// The child held now is ended and reaped before the other one is taken over.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ && !reaped_) {
      kill_job();
      terminate();
      reap();
    }
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

// A child still running is killed with its process group, then reaped, so none is left as a
// zombie.
ChildProcess::~ChildProcess() {
  if (pidfd_ && !reaped_) {
    kill_job();
    terminate();
    reap();
  }
}

namespace {

// A normal exit gives its status; an end by signal gives 128 plus its number. Example: SIGKILL (9)
// gives 137.
int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// SIGKILL through a pidfd; a child that already ended counts as stopped.
std::expected<void, OsError> kill_process_by_pidfd(int pidfd) {
  // ESRCH means the process has already ended, which counts as success.
  if (::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return {};
  return std::unexpected(OsError::last());
}

// Whether the process behind a pidfd has ended (true also when it was reaped).
bool pidfd_process_ended(int pidfd) {
  // A timeout of 0: this only looks and never waits.
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

// WNOWAIT leaves the child waitable, so wait and poll can repeat and reap still collects it.
std::expected<int, OsError> ChildProcess::wait() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | WNOWAIT) == 0) {
      return exit_code_of(info);
    }
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
}

// With WNOHANG and a zeroed siginfo, si_pid stays 0 while the child still runs.
std::expected<std::optional<int>, OsError> ChildProcess::poll() {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
               WEXITED | WNOWAIT | WNOHANG) != 0) {
    return std::unexpected(OsError::last());
  }
  if (info.si_pid == 0) return std::optional<int>();
  return std::optional<int>(exit_code_of(info));
}

// ceil rounds up: 0.3 ms left becomes a 1 ms poll instead of a busy loop at 0. A poll error other
// than EINTR returns true.
bool ChildProcess::wait_ended_for(std::chrono::milliseconds timeout) const {
  if (!pidfd_ || reaped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{pidfd_.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

// Kills only the child, not the group; a child already reaped counts as stopped.
std::expected<void, OsError> ChildProcess::terminate() {
  if (reaped_) return {};
  return kill_process_by_pidfd(pidfd_.get());
}

// The group id equals the pid because the child called setsid.
std::expected<void, OsError> ChildProcess::kill_job() {
  if (reaped_ || pid_ <= 0) return std::unexpected(OsError::from_errno(ESRCH));
  return kill_process_group(pid_);
}

// No WNOWAIT here: this collects the child. reaped_ is set even when waitid fails for another
// reason than EINTR.
void ChildProcess::reap() {
  if (reaped_ || !pidfd_) return;
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                  WEXITED) != 0 &&
         errno == EINTR) {
  }
  reaped_ = true;
}

std::expected<void, OsError> kill_process_group(int32_t process_group) {
  // Ids 0 and 1 are refused: kill(0) would hit the caller's own group and kill(-1) every process
  // it may signal.
  if (process_group <= 1) return std::unexpected(OsError::from_errno(EINVAL));
  if (::kill(-process_group, SIGKILL) == 0 || errno == ESRCH) return {};
  return std::unexpected(OsError::last());
}

// A copy of the pidfd, so the handle can stop the child independently of the ChildProcess object.
std::expected<ProcessStopHandle, OsError> ProcessStopHandle::of(const ChildProcess& child) {
  if (!child.valid()) return std::unexpected(OsError::from_errno(EBADF));
  auto copy = duplicate_fd(child.pidfd());
  if (!copy) return std::unexpected(std::move(copy.error()));
  return ProcessStopHandle(std::move(*copy));
}

std::expected<void, OsError> ProcessStopHandle::stop() const {
  if (!pidfd_) return std::unexpected(OsError::from_errno(EBADF));
  // A process already ended counts as stopped without sending anything.
  if (pidfd_process_ended(pidfd_.get())) return {};
  return kill_process_by_pidfd(pidfd_.get());
}

// ---------------------------------------------------------------------------------------------

namespace {

// XDG_RUNTIME_DIR is used only when it is absolute, a folder, owned by the effective user and has
// no group or other bits; otherwise the general temporary folder.
std::string temp_base_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat st{};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0) {
      return runtime;
    }
  }
  return temporary_folder();
}

}  // namespace

// mkdtemp fills in the six X characters and creates the folder with mode 0700. The open does not
// follow a link, and the folder is removed again when the open fails.
std::expected<PrivateTempFolder, OsError> PrivateTempFolder::create() {
  std::string pattern = temp_base_folder();
  if (!pattern.ends_with('/')) pattern += '/';
  pattern += "orvanta-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(OsError::last());
  UniqueFd fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const OsError error = OsError::last();
    ::rmdir(pattern.c_str());
    return std::unexpected(error);
  }
  return PrivateTempFolder(std::move(pattern), std::move(fd));
}

PrivateTempFolder::PrivateTempFolder(PrivateTempFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      files_(std::exchange(other.files_, {})) {}

PrivateTempFolder& PrivateTempFolder::operator=(PrivateTempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
    files_ = std::exchange(other.files_, {});
  }
  return *this;
}

PrivateTempFolder::~PrivateTempFolder() { remove(); }

// Deletes through the folder descriptor only the names write_new_file created, then the folder by
// its path; the folder's removal fails while any other entry is left in it.
void PrivateTempFolder::remove() {
  if (!fd_) return;
  for (const std::string& name : files_) ::unlinkat(fd_.get(), name.c_str(), 0);
  files_.clear();
  // Only the folder that was made: it is ours and 0700, so nobody else put anything in it.
  ::rmdir(path_.c_str());
  fd_.reset();
}

std::expected<std::string, OsError> PrivateTempFolder::write_new_file(std::string_view name,
                                                                      std::string_view content) {
  // A single name inside the folder only: no separator, ".", ".." or empty name.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return std::unexpected(OsError::from_errno(EINVAL));
  }
  const std::string leaf(name);
  // O_EXCL with O_NOFOLLOW fails on any existing name, a link included; the file gets mode 0600.
  UniqueFd file(::openat(fd_.get(), leaf.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(OsError::last());
  // Recorded before writing, so a partly written file is deleted as well.
  files_.push_back(leaf);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    done += static_cast<size_t>(n);
  }
  // The path through the folder's name, for passing to a child program.
  return path_ + "/" + leaf;
}

}  // namespace orvanta::platform
