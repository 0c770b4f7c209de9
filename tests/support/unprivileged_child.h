// Code run as an ordinary user from a test that runs as root: a forked child that drops to the
// uid and gid 65534 (nobody) with no supplementary groups, as `setpriv --reuid=65534
// --regid=65534 --clear-groups` does, and reports one line of text back through a pipe.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace orvanta::testing {

inline constexpr uid_t kNobodyId = 65534;

// Why a test cannot drop to another user here; empty when it can.
inline std::string unprivileged_child_unavailable() {
  if (::geteuid() != 0) return "only root can run code as another user";
  return "";
}

// Runs `body` in a child as uid and gid 65534 and returns what it returned, or
// "(child could not drop its privileges)" / "(child died)".
inline std::string run_as_nobody(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "(no pipe)";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = "(child could not drop its privileges)";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(kNobodyId, kNobodyId, kNobodyId) == 0 &&
        ::setresuid(kNobodyId, kNobodyId, kNobodyId) == 0) {
      text = body();
    }
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "(child died)";
  return text;
}

}  // namespace orvanta::testing
