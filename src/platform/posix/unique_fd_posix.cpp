#include <unistd.h>

#include "platform/unique_fd.h"

namespace orvanta::platform {

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is released either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace orvanta::platform
