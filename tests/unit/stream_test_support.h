// Real files, pipes and a redirected descriptor 2 for the stream tests.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/owned_fd.h"
#include "messages/messages.h"
#include "stream/stream.h"

namespace velmoor::testing {

// Supplies stream tests with input and reads back what comes out. Tests put bytes into a temporary
// file or a pipe, open a file as a stream, then pull items one at a time, parsed into messages, or
// drain them as short texts. A separate pair of types swaps the process-wide descriptor 2 and
// restores it on destruction, so nested swaps must end in reverse order. Other helpers build JSON
// lines or load fixture files. Helpers that return a value record a failure and carry on, so
// callers can still receive a null stream or an empty string.
inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal that arrives before any byte is written leaves the view untouched, so the same
    // write is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "write: " << std::strerror(errno);
    // A write may take only part of the view, as on a pipe: if 4 of 10 bytes go out, the next pass
    // offers the remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

class TempFile {
 public:
  explicit TempFile(std::string_view content = {}) {
    // mkstemp overwrites the X characters in place, so this must be a writable array, and path_ is
    // copied from it only after the call.
    char name[] = "/tmp/velmoor-stream-XXXXXX";
    OwnedFd fd(::mkstemp(name));
    // EXPECT is used because the fatal ASSERT macros contain a return statement that a constructor
    // does not allow.
    EXPECT_GE(fd.get(), 0);
    path_ = name;
    write_all(fd.get(), content);
  }
  ~TempFile() { ::unlink(path_.c_str()); }

  const std::string& path() const { return path_; }

  void append(std::string_view bytes) const {
    // O_APPEND puts the bytes at the current end of the file, so a reader that already has the
    // file open can meet new data after reaching the end.
    OwnedFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND));
    ASSERT_GE(fd.get(), 0);
    write_all(fd.get(), bytes);
  }

 private:
  std::string path_;
};

struct Pipe {
  OwnedFd read;
  OwnedFd write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

inline std::unique_ptr<MessageStream> open_stream(const std::string& path, bool verbose = false) {
  auto opened = open_message_file(path);
  // On failure the test is marked failed but keeps running, so the caller must check for null
  // before using the stream.
  if (auto* error = std::get_if<OpenError>(&opened)) {
    ADD_FAILURE() << open_failure_text(path, *error);
    return nullptr;
  }
  return MessageStream::over_file(std::get<OwnedFd>(std::move(opened)), verbose, std::nullopt);
}

// Points descriptor 2 somewhere else for the life of the object, and puts the
// original back afterwards.
class StderrRedirect {
 public:
  explicit StderrRedirect(int target) : saved_(::dup(2)) {
    EXPECT_GE(saved_.get(), 0);
    // A negative target means descriptor 2 is closed rather than redirected; until it is restored,
    // the next descriptor opened may be given the number 2.
    if (target >= 0) {
      EXPECT_EQ(::dup2(target, 2), 2);
    } else {
      ::close(2);
    }
  }
  // The body runs before saved_ is destroyed, so the duplicate is still there to copy back.
  ~StderrRedirect() { ::dup2(saved_.get(), 2); }

 private:
  OwnedFd saved_;
};

// Collects everything written to descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture()
      : file_(::memfd_create("velmoor-stderr", MFD_CLOEXEC)),
        redirect_(std::make_unique<StderrRedirect>(file_.get())) {}

  std::string text() const {
    std::string out;
    char buffer[4096];
    // pread takes its own offset and leaves the one shared with descriptor 2 alone, so text() can
    // be called mid-capture without disturbing later writes. With 5000 bytes captured it reads
    // 4096, then 904, then 0 and stops.
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_.get(), buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

  // Puts descriptor 2 back early, so that assertion output is seen.
  void stop() { redirect_.reset(); }

 private:
  // Must stay declared before redirect_, whose initializer uses it; destruction runs in reverse,
  // so descriptor 2 is restored before this member goes.
  OwnedFd file_;
  std::unique_ptr<StderrRedirect> redirect_;
};

// What the stream was made over, which the module itself never asks.
struct StreamInternals {
  static MessageStream::Source source(const MessageStream& stream) { return stream.source_; }
};

inline MessageStream::Source source_of(const MessageStream& stream) {
  return StreamInternals::source(stream);
}

using StreamItem = std::variant<BuildMessage, ReadError, EndOfInput>;

// The next line parsed into a message, or a read error, or the end of input.
inline StreamItem next_message(MessageStream& stream) {
  LineItem item = next_line(stream);
  if (auto* line = std::get_if<std::string_view>(&item)) return parse_message_line(*line);
  // The error is reached through a pointer into the local item, so it needs an explicit move to
  // avoid a copy.
  if (auto* error = std::get_if<ReadError>(&item)) return std::move(*error);
  return EndOfInput{};
}

// One item as a short text, so that whole sequences compare in one assertion.
inline std::string describe(const LineItem& item) {
  if (auto* line = std::get_if<std::string_view>(&item)) return "line:" + std::string(*line);
  if (auto* error = std::get_if<ReadError>(&item)) {
    // Indexed by the error's kind, so the order here must follow the values of that enumeration.
    // Kind 0 with text "x" gives "error(would-block):x".
    static constexpr const char* kKinds[] = {"would-block", "invalid-data", "other"};
    return std::string("error(") + kKinds[error->kind] + "):" + error->text;
  }
  return "end";
}

// Reads up to and including the first end of input.
inline std::vector<std::string> read_until_end(MessageStream& stream) {
  std::vector<std::string> items;
  for (;;) {
    LineItem item = next_line(stream);
    items.push_back(describe(item));
    // Read errors do not end the loop. The size limit stops a stream that never ends after 100001
    // items, in which case the last entry need not be "end".
    if (std::holds_alternative<EndOfInput>(item) || items.size() > 100000) return items;
  }
}

// Both arguments are pasted in without JSON escaping, so they must not contain quotes or
// backslashes. The target name appears twice: "demo" also yields the file name
// /w/target/debug/libdemo.so. No newline is added.
inline std::string artifact_line(std::string_view target_name,
                                 std::string_view package_id = "pkg 0.1.0") {
  std::string line = R"({"reason":"compiler-artifact","package_id":")";
  line += package_id;
  line += R"(","manifest_path":"/w/Cargo.toml","target":{"kind":["cdylib"],)"
          R"("crate_types":["cdylib"],"name":")";
  line += target_name;
  line += R"(","src_path":"/w/src/lib.rs","edition":"2021","doc":true,"doctest":true,)"
          R"("test":true},"profile":{"opt_level":"0","debuginfo":2,"debug_assertions":true,)"
          R"("overflow_checks":true,"test":false},"features":[],)"
          R"("filenames":["/w/target/debug/lib)";
  line += target_name;
  line += R"(.so"],"executable":null,"fresh":false})";
  return line;
}

// Gives {"reason":"build-finished","success":true} for true, also without a trailing newline.
inline std::string build_finished_line(bool success) {
  return std::string(R"({"reason":"build-finished","success":)") + (success ? "true" : "false") +
         "}";
}

inline std::string read_fixture(std::string_view name) {
  std::string path = std::string(VELMOOR_SOURCE_DIR) + "/tests/fixtures/streams/";
  path += name;
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_GE(fd.get(), 0) << path;
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // End of file and a read error both end the loop, and whatever was gathered so far is
    // returned.
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

inline std::string fixture_path(std::string_view name) {
  return std::string(VELMOOR_SOURCE_DIR) + "/tests/fixtures/streams/" + std::string(name);
}

}  // namespace velmoor::testing
