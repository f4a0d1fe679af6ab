// The one owner of a file descriptor.
#pragma once

#include <utility>

#include "platform/platform.h"

namespace velmoor {

// Closes its descriptor (a file descriptor, or a HANDLE on Windows) once,
// when it goes or is reset; moving hands the descriptor over. -1 is "none".
class OwnedFd {
 public:
  OwnedFd() noexcept = default;
  explicit OwnedFd(platform::Descriptor fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  platform::Descriptor get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  [[nodiscard]] platform::Descriptor release() noexcept { return std::exchange(fd_, platform::kNoDescriptor); }

  // Closes the descriptor held, if any, and takes `fd`. The last error
  // number is left as it was, so that a close on the way out of a failure
  // keeps that failure's number.
  void reset(platform::Descriptor fd = platform::kNoDescriptor) noexcept;

 private:
  platform::Descriptor fd_ = platform::kNoDescriptor;
};

}  // namespace velmoor
