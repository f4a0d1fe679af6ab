#include "base/stderr.h"

#include <mutex>

#include "platform/platform.h"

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
  return platform::write_standard_error(text);
}

}  // namespace velmoor
