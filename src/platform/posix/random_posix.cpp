/*
 * Fills a buffer from the kernel's getrandom, looping because a call may return fewer bytes than
 * asked or be interrupted by a signal.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/random.h"

namespace orvanta::platform {

std::expected<void, OsError> fill_random(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = getrandom(bytes, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace orvanta::platform
