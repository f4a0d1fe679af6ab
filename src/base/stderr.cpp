#include "base/stderr.h"

#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace velmoor {
namespace {

std::mutex& stderr_lock() {
  // Never destroyed: finalizers and worker threads may write during teardown.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

}  // namespace

int write_stderr(std::string_view text) noexcept {
  std::lock_guard<std::mutex> guard(stderr_lock());
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return 0;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace velmoor
