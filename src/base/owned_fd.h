// The one owner of a file descriptor.
#pragma once

#include <utility>

namespace velmoor {

// Closes its descriptor once, when it goes or is reset; moving hands the
// descriptor over. -1 is "none".
class OwnedFd {
 public:
  OwnedFd() noexcept = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and takes `fd`. errno is left as it
  // was, so that a close on the way out of a failure keeps that failure's
  // number.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace velmoor
