/*
 * Waits for a child process to end by polling its pidfd, which becomes readable once the process
 * exits. The result is true on exit, false on timeout or an interrupting signal, and an OsError
 * otherwise.
 */
#include <poll.h>

#include <cerrno>

#include "platform/process_wait.h"

namespace orvanta::platform {

std::expected<bool, OsError> wait_process_end(const ChildProcess& child, uint32_t timeout_ms) {
  struct pollfd entry {};
  entry.fd = child.pidfd();
  entry.events = POLLIN;
  const int rc = ::poll(&entry, 1, static_cast<int>(timeout_ms));
  if (rc < 0) {
    if (errno == EINTR) return false;
    return std::unexpected(OsError::last());
  }
  if (rc == 0) return false;
  // A closed or invalid pidfd is reported as EBADF rather than as an exit.
  if ((entry.revents & (POLLNVAL | POLLERR)) != 0) return std::unexpected(OsError::from_errno(EBADF));
  return true;
}

}  // namespace orvanta::platform
