#include "base/owned_fd.h"

#include <cerrno>

#include <unistd.h>

namespace velmoor {

void OwnedFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old < 0) return;
  const int saved = errno;
  // Never retried: Linux releases the descriptor even when close reports
  // EINTR, so a second close could hit a descriptor opened meanwhile by
  // another thread. Nothing else can be done about a failed close.
  (void)::close(old);
  errno = saved;
}

}  // namespace velmoor
