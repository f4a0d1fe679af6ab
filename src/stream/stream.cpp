#include "stream/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "base/escape.h"
#include "base/format.h"
#include "base/utf8.h"
#include "messages/messages.h"

namespace velmoor {
namespace {

constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// The path quoted, and the error with its number and kind.
constexpr std::string_view kOpenFailed = "failed to open message file {}: {}";
// An error of the module's own has a kind but no number.
constexpr std::string_view kErrorWithKind = "{} (kind {})";

// Every stream over standard input reads the one descriptor 0; a read holds
// this lock so that two streams never split one read between them.
std::mutex& stdin_lock() {
  // Never destroyed: a stream may still be read during teardown.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// One read of at most `size` bytes: the byte count, or -errno. Interrupted
// reads are repeated; descriptor 0 not being open reads as the end of input.
ssize_t read_once(MessageStream::Source source, int fd, char* buffer, size_t size) noexcept {
  for (;;) {
    ssize_t n;
    int error;
    if (source == MessageStream::Source::kStdin) {
      std::lock_guard<std::mutex> guard(stdin_lock());
      n = ::read(fd, buffer, size);
      error = errno;
    } else {
      n = ::read(fd, buffer, size);
      error = errno;
    }
    if (n >= 0) return n;
    if (error == EINTR) continue;
    if (error == EBADF && source == MessageStream::Source::kStdin) return 0;
    return -error;
  }
}

int64_t monotonic_ns() noexcept {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

ReadError os_read_error(int code, bool progressed) {
  ReadError error;
  error.kind = code == EAGAIN ? ReadError::kWouldBlock : ReadError::kOther;
  error.text = OsError{code}.display();
  error.code = code;
  error.progressed = progressed;
  return error;
}

LineItem checked(std::string_view line) {
  if (is_valid_utf8(line)) return line;
  ReadError error;
  error.kind = ReadError::kInvalidData;
  error.text = std::string(kInvalidUtf8Text);
  error.progressed = true;
  return error;
}

}  // namespace

MessageStream::MessageStream(Source source, OwnedFd file, bool verbose,
                             std::optional<MountInfo> mount)
    : source_(source), verbose_(verbose), mount_(std::move(mount)) {
  input_.buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  input_.file = std::move(file);
  input_.fd = source == Source::kStdin ? STDIN_FILENO : input_.file.get();
}

std::unique_ptr<MessageStream> MessageStream::over_stdin(bool verbose,
                                                         std::optional<MountInfo> mount) {
  return std::unique_ptr<MessageStream>(
      new MessageStream(Source::kStdin, OwnedFd(), verbose, std::move(mount)));
}

std::unique_ptr<MessageStream> MessageStream::over_file(OwnedFd file, bool verbose,
                                                        std::optional<MountInfo> mount) {
  return std::unique_ptr<MessageStream>(
      new MessageStream(Source::kFile, std::move(file), verbose, std::move(mount)));
}

// Inlined into each of its two callers, which are then as fast as one
// function of their own each.
template <bool kCheckUtf8>
[[gnu::always_inline]] inline LineItem MessageStream::read_line() {
  Input& in = input_;
  std::string& line = line_;
  if (line_handed_out_) {
    line.clear();
    line_handed_out_ = false;
  }
  auto deliver = [](std::string_view bytes) -> LineItem {
    if constexpr (kCheckUtf8) {
      return checked(bytes);
    } else {
      return bytes;
    }
  };
  bool progressed = false;
  for (;;) {
    if (in.position == in.fill) {
      ssize_t n = read_once(source_, in.fd, in.buffer.get(), kBufferSize);
      // A failed read leaves the partial line in `line`: the rest of it comes
      // with a later read and the line is delivered whole.
      if (n < 0) return os_read_error(static_cast<int>(-n), progressed);
      in.position = 0;
      in.fill = static_cast<size_t>(n);
      if (n == 0) {
        if (line.empty()) return EndOfInput{};
        line_handed_out_ = true;
        return deliver(line);
      }
      progressed = true;
    }
    const char* start = in.buffer.get() + in.position;
    size_t available = in.fill - in.position;
    const void* feed = std::memchr(start, '\n', available);
    if (feed != nullptr) {
      size_t length = static_cast<size_t>(static_cast<const char*>(feed) - start);
      in.position += length + 1;
      if (line.empty()) return deliver(std::string_view(start, length));
      line.append(start, length);
      line_handed_out_ = true;
      return deliver(line);
    }
    line.append(start, available);
    in.position = in.fill;
  }
}

LineItem next_line(MessageStream& stream) { return stream.read_line<true>(); }

LineItem next_unchecked_line(MessageStream& stream) { return stream.read_line<false>(); }

StreamItem next_message(MessageStream& stream) {
  LineItem item = next_line(stream);
  if (auto* line = std::get_if<std::string_view>(&item)) return parse_message_line(*line);
  if (auto* error = std::get_if<ReadError>(&item)) return std::move(*error);
  return EndOfInput{};
}

bool wait_for_input(const MessageStream& stream, int timeout_ms) {
  const int64_t deadline = monotonic_ns() + int64_t{timeout_ms} * 1'000'000;
  pollfd source{stream.input_.fd, POLLIN, 0};
  for (;;) {
    const int64_t left = std::max<int64_t>(deadline - monotonic_ns(), 0);
    // Rounded up, so that a wait that times out has used all of its time.
    const int ready = ::poll(&source, 1, static_cast<int>((left + 999'999) / 1'000'000));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno == EINTR) continue;
    // Should poll itself fail, the wait becomes a plain pause, so that a
    // source that keeps saying "would block" is still retried only so often.
    timespec pause{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return false;
  }
}

std::string_view OpenError::kind() const noexcept {
  return error.code == 0 ? kInvalidInputKind : error.kind();
}

std::variant<OwnedFd, OpenError> open_message_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return OpenError{OsError{0}, std::string(kNulInPathText)};
  }
  const std::string terminated(path);
  for (;;) {
    const int fd = ::open(terminated.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return OwnedFd(fd);
    int code = errno;
    if (code == EINTR) continue;
    return OpenError{OsError{code}, OsError{code}.display()};
  }
}

std::string open_failure_text(std::string_view path, const OpenError& error) {
  const std::string why = error.error.code != 0 ? error.error.describe()
                                                : format_text(kErrorWithKind, {error.text, error.kind()});
  return format_text(kOpenFailed, {quoted(path, Quoting::kPath), why});
}

}  // namespace velmoor
