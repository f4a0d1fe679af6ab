#include "stream/stream.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/escape.h"
#include "base/format.h"
#include "base/utf8.h"
#include "messages/messages.h"
#include "platform/platform.h"

namespace velmoor {
namespace {

constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// The path quoted, and the error with its number and kind.
constexpr std::string_view kOpenFailed = "failed to open message file {}: {}";
// An error of the module's own has a kind but no number.
constexpr std::string_view kErrorWithKind = "{} (kind {})";

// Every stream over standard input reads the one standard input; a read
// holds this lock so that two streams never split one read between them.
std::mutex& stdin_lock() {
  // Never destroyed: a stream may still be read during teardown.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

platform::ReadResult read_once(MessageStream::Source source, platform::Descriptor fd, char* buffer,
                               size_t size) noexcept {
  if (source == MessageStream::Source::kStdin) {
    std::lock_guard<std::mutex> guard(stdin_lock());
    return platform::read_standard_input(buffer, size);
  }
  return platform::read_some(fd, buffer, size);
}

ReadError os_read_error(const platform::ReadResult& failed, bool progressed) {
  const int code = failed.error;
  ReadError error;
  error.kind = failed.would_block ? ReadError::kWouldBlock : ReadError::kOther;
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
  input_.fd = source == Source::kStdin ? platform::standard_input() : input_.file.get();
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
      const platform::ReadResult read = read_once(source_, in.fd, in.buffer.get(), kBufferSize);
      // A failed read leaves the partial line in `line`: the rest of it comes
      // with a later read and the line is delivered whole.
      if (read.error != 0) return os_read_error(read, progressed);
      in.position = 0;
      in.fill = read.bytes;
      if (read.bytes == 0) {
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

bool wait_for_input(const MessageStream& stream, int timeout_ms) {
  return platform::wait_readable(stream.input_.fd, timeout_ms);
}

std::string_view OpenError::kind() const noexcept {
  return error.code == 0 ? kInvalidInputKind : error.kind();
}

std::variant<OwnedFd, OpenError> open_message_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return OpenError{OsError{0}, std::string(kNulInPathText)};
  }
  std::variant<platform::Descriptor, int> opened = platform::open_read_only(path);
  if (opened.index() == 0) return OwnedFd(std::get<0>(opened));
  const OsError error{std::get<1>(opened)};
  return OpenError{error, error.display()};
}

std::string open_failure_text(std::string_view path, const OpenError& error) {
  const std::string why = error.error.code != 0 ? error.error.describe()
                                                : format_text(kErrorWithKind, {error.text, error.kind()});
  return format_text(kOpenFailed, {quoted(path, Quoting::kPath), why});
}

}  // namespace velmoor
