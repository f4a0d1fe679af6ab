// Message streams over standard input or a file, read one line at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/os_error.h"
#include "base/owned_fd.h"
#include "messages/records.h"
#include "mount.h"

namespace velmoor {

namespace testing {
struct StreamInternals;
}  // namespace testing

// What one failed read of a stream yields. `text` is what people see:
// "Is a directory (os error 21)", or "stream did not contain valid UTF-8".
struct ReadError {
  enum Kind : uint8_t { kWouldBlock, kInvalidData, kOther };
  Kind kind = kOther;
  std::string text;
  // The error number; 0 for a line that is not valid UTF-8.
  int code = 0;
  // Bytes arrived during the failed attempt. They are not lost: they stay in
  // the stream as the start of the line that the next attempt completes.
  bool progressed = false;
};

struct EndOfInput {};

// One line without its line feed, before the line rule has looked at it. The
// view points into the stream and is valid until the next read of the stream.
using LineItem = std::variant<std::string_view, ReadError, EndOfInput>;

class MessageStream {
 public:
  enum class Source : uint8_t { kStdin = 0, kFile = 1 };

  static constexpr size_t kBufferSize = 8192;

  // Reads descriptor 0, which the stream shares and never closes.
  static std::unique_ptr<MessageStream> over_stdin(bool verbose, std::optional<MountInfo> mount);
  // Reads `file`, which the stream closes when it is destroyed (or when it
  // cannot be made).
  static std::unique_ptr<MessageStream> over_file(OwnedFd file, bool verbose,
                                                  std::optional<MountInfo> mount);

  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

  bool verbose() const noexcept { return verbose_; }
  const std::optional<MountInfo>& mount() const noexcept { return mount_; }

 private:
  friend LineItem next_line(MessageStream& stream);
  friend LineItem next_unchecked_line(MessageStream& stream);
  friend bool wait_for_input(const MessageStream& stream, int timeout_ms);
  // The unit tests check which source a stream was made over; nothing in
  // the module needs to ask.
  friend struct testing::StreamInternals;

  struct Input {
    std::unique_ptr<char[]> buffer;
    size_t position = 0;
    size_t fill = 0;
    // The descriptor read: standard input, or the one `file` owns.
    platform::Descriptor fd = platform::kNoDescriptor;
    OwnedFd file;
  };

  MessageStream(Source source, OwnedFd file, bool verbose, std::optional<MountInfo> mount);

  // next_line and next_unchecked_line.
  template <bool kCheckUtf8>
  LineItem read_line();

  Source source_;
  bool verbose_;
  Input input_;
  std::optional<MountInfo> mount_;
  // A line that does not lie whole in the buffer is assembled here. It keeps
  // its bytes across a failed read, so a line that arrives in pieces is still
  // one line; its capacity is kept, so steady reading allocates nothing.
  std::string line_;
  // line_ holds the line handed out by the last read, not a partial one.
  bool line_handed_out_ = false;
};

// Reading without parsing: the next line's bytes, checked to be
// UTF-8, or a read error, or the end of input. Lines that lie whole in the
// read buffer are not copied.
LineItem next_line(MessageStream& stream);

// The same without the UTF-8 test, for a reader that tests only the lines it
// keeps (is_valid_utf8) and lets the others go whatever their bytes: a line
// that next_line would refuse comes out as a line, and nothing else differs.
LineItem next_unchecked_line(MessageStream& stream);

// Waits until the stream's source has something for the next read (bytes,
// its end or an error), for at most `timeout_ms` milliseconds, resuming an
// interrupted wait for the time left. True when the source is ready, false
// when the time ran out.
bool wait_for_input(const MessageStream& stream, int timeout_ms);

struct OpenError {
  OsError error;  // code 0 when the path itself was refused
  std::string text;

  std::string_view kind() const noexcept;
};

inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

// Opens a message file read-only and close-on-exec, handing the path to the
// system as it is.
std::variant<OwnedFd, OpenError> open_message_file(std::string_view path);

// The text of the failure that opening a message file ends in: the path, the
// error number, its kind and the system's text.
std::string open_failure_text(std::string_view path, const OpenError& error);

}  // namespace velmoor
