/*
 * Stores the new descriptor first, then closes the old one unless it is negative.
 */
#include "base/owned_fd.h"

namespace velmoor {

void OwnedFd::reset(platform::Descriptor fd) noexcept {
  const platform::Descriptor old = std::exchange(fd_, fd);
  if (old >= 0) platform::close_descriptor(old);
}

}  // namespace velmoor
