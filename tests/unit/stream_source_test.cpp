// Message sources: cutting real files and pipes into lines, read errors,
// descriptor ownership and opening message files.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>

#include "messages/messages.h"
#include "stream/stream.h"
#include "stream_test_support.h"

namespace velmoor {
namespace {

using testing::describe;
using testing::next_message;
using testing::open_stream;
using testing::Pipe;
using testing::read_until_end;
using testing::source_of;
using testing::StreamItem;
using testing::TempFile;
using testing::write_all;

// `items` holds what reading `input` to the end must yield, in the form describe() gives: "line:"
// plus the bytes, "error(kind):" plus the text, and a last "end".
struct LinesCase {
  const char* name;
  std::string input;
  std::vector<std::string> items;
};

std::string many_lines(std::vector<std::string>* items) {
  std::string input;
  for (int i = 0; i < 400; ++i) {
    std::string line(static_cast<size_t>(i * 37 % 3001), static_cast<char>('a' + i % 26));
    input += line + "\n";
    items->push_back("line:" + line);
  }
  items->push_back("end");
  return input;
}

// The table is shared by the file, pipe and unchecked tests. The first two compare with `items`,
// while the unchecked one uses `input` alone and works out its own expectation.
std::vector<LinesCase> lines_cases() {
  const std::string bad = "stream did not contain valid UTF-8";
  // An invalid line gives a single error in place of its text, and reading resumes after its line
  // feed. \xc3 announces a second byte that "(" cannot be, and \xed\xa0\x80 encodes a surrogate,
  // which UTF-8 forbids. With 8191 letters in front, \xc3 is byte 8192 and \xa9 byte 8193, so a
  // refill of 8192 bytes separates them.
  std::vector<LinesCase> cases = {
      {"empty input", "", {"end"}},
      {"two lines", "a\nb\n", {"line:a", "line:b", "end"}},
      {"last line without a line feed", "one\nlast", {"line:one", "line:last", "end"}},
      {"carriage return is kept", "x\r\n", {"line:x\r", "end"}},
      {"blank lines are lines", "\n\nz\n", {"line:", "line:", "line:z", "end"}},
      {"20000-byte line", std::string(20000, 'q') + "\ntail\n",
       {"line:" + std::string(20000, 'q'), "line:tail", "end"}},
      {"invalid UTF-8, then the next line", "\xff\xfe bad\nok\n",
       {"error(invalid-data):" + bad, "line:ok", "end"}},
      {"invalid UTF-8 in a line that straddles a refill",
       std::string(10000, 'a') + "\xc3(\nok\n", {"error(invalid-data):" + bad, "line:ok", "end"}},
      {"invalid last line without a line feed", "ok\n\xed\xa0\x80",
       {"line:ok", "error(invalid-data):" + bad, "end"}},
      {"a character split by a refill is still valid",
       std::string(8191, 'a') + "\xc3\xa9\n",
       {"line:" + std::string(8191, 'a') + "\xc3\xa9", "end"}},
  };
  // The ASCII fast path takes 64 and 16 bytes at a time: a bad byte, or a
  // good two-byte character, on either side of those boundaries.
  for (size_t at : {0, 15, 16, 63, 64, 65, 127, 150}) {
    std::string line(200, 'k');
    // A continuation byte with no lead byte before it is invalid wherever it stands.
    line[at] = '\x80';
    cases.push_back({"stray continuation byte in a long line", line + "\n",
                     {"error(invalid-data):" + bad, "end"}});
    line.replace(at, 1, "\xc3\xa9");
    cases.push_back({"two-byte character in a long line", line + "\n", {"line:" + line, "end"}});
  }
  LinesCase many{"400 lines across many refills", "", {}};
  // many_lines fills `many.items` through the pointer while its return value becomes the input, so
  // both halves of the case come from the same loop.
  many.input = many_lines(&many.items);
  cases.push_back(std::move(many));
  return cases;
}

TEST(StreamLines, FromAFile) {
  for (const LinesCase& c : lines_cases()) {
    SCOPED_TRACE(c.name);
    TempFile file(c.input);
    auto stream = open_stream(file.path());
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_until_end(*stream), c.items);
  }
}

// Without the UTF-8 test every line comes out as its bytes, the refused ones
// too, cut exactly where next_line cuts them.
TEST(StreamLines, UncheckedLinesAreTheBytesBetweenLineFeeds) {
  for (const LinesCase& c : lines_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    // Testing `at` against the size keeps a final line feed from adding an empty line: "a\nb\n"
    // gives a and b, then `at` is 4 and the loop stops. Without a final feed, the remainder is the
    // last line.
    for (size_t at = 0; at < c.input.size();) {
      const size_t feed = c.input.find('\n', at);
      expected.push_back("line:" + c.input.substr(at, feed == std::string::npos ? std::string::npos : feed - at));
      at = feed == std::string::npos ? c.input.size() : feed + 1;
    }
    expected.push_back("end");
    TempFile file(c.input);
    auto stream = open_stream(file.path());
    ASSERT_TRUE(stream);
    std::vector<std::string> items;
    for (;;) {
      LineItem item = next_unchecked_line(*stream);
      items.push_back(describe(item));
      // The cap stops a stream that never reports its end. The largest case needs just 401 items.
      if (std::holds_alternative<EndOfInput>(item) || items.size() > 100000) break;
    }
    EXPECT_EQ(items, expected);
  }
}

// A pipe delivers reads of whatever the writer has written so far, so lines
// and characters are cut at other places than by a file's full buffers.
TEST(StreamLines, FromAPipeWrittenInOddPieces) {
  for (const LinesCase& c : lines_cases()) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    // The writing needs its own thread because a pipe holds a limited amount, 64 KiB by default on
    // Linux, and the first 82 lines of the 400-line case already exceed that. Without a reader at
    // work, write_all would block for good. The thread uses `pipe.write` alone, while the main
    // thread moves `pipe.read` out.
    std::thread writer([&pipe, input = c.input] {
      // The sizes are used in rotation, so the input is cut after bytes 1, 8, 8199, 8202, 16395
      // and so on. Pieces of 8191 and 8193 bytes keep the cuts from lining up with multiples of
      // 8192.
      static constexpr size_t kPieces[] = {1, 7, 8191, 3, 8193, 100, 5000};
      size_t at = 0;
      for (size_t i = 0; at < input.size(); ++i) {
        size_t n = std::min(kPieces[i % std::size(kPieces)], input.size() - at);
        write_all(pipe.write.get(), std::string_view(input).substr(at, n));
        at += n;
      }
      // This pipe blocks, so the reader sees the end only once the write end is closed. Leaving it
      // open would hang read_until_end.
      pipe.write.reset();
    });
    auto stream = MessageStream::over_file(std::move(pipe.read), false, std::nullopt);
    std::vector<std::string> items = read_until_end(*stream);
    writer.join();
    EXPECT_EQ(items, c.items);
  }
}

TEST(StreamLines, EndIsNotSticky) {
  TempFile file("a\n");
  auto stream = open_stream(file.path());
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_until_end(*stream), (std::vector<std::string>{"line:a", "end"}));
  EXPECT_EQ(describe(next_line(*stream)), "end");
  file.append("b\nc");
  // "c" has no line feed but is handed out as a line because the input ends there. It is then
  // finished: the "d" appended later starts a new line and does not become "cd".
  EXPECT_EQ(read_until_end(*stream), (std::vector<std::string>{"line:b", "line:c", "end"}));
  file.append("d\n");
  EXPECT_EQ(read_until_end(*stream), (std::vector<std::string>{"line:d", "end"}));
}

TEST(StreamLines, MessagesGoThroughTheLineRule) {
  // One line for each outcome: a JSON record, plain text that keeps its carriage return, and
  // \xc0\x80, an overlong form that UTF-8 does not allow.
  TempFile file(testing::build_finished_line(true) + "\nplain text\r\n\xc0\x80\n");
  auto stream = open_stream(file.path());
  ASSERT_TRUE(stream);

  StreamItem finished = next_message(*stream);
  ASSERT_TRUE(std::holds_alternative<BuildMessage>(finished));
  // `record` points into `finished`, which therefore has to stay alive and unchanged while it is
  // used.
  auto* record = std::get_if<BuildFinishedRecord>(&std::get<BuildMessage>(finished));
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->success);

  StreamItem text = next_message(*stream);
  ASSERT_TRUE(std::holds_alternative<BuildMessage>(text));
  auto* line = std::get_if<TextLineRecord>(&std::get<BuildMessage>(text));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->text, "plain text\r");

  StreamItem invalid = next_message(*stream);
  ASSERT_TRUE(std::holds_alternative<ReadError>(invalid));
  EXPECT_EQ(std::get<ReadError>(invalid).kind, ReadError::kInvalidData);

  EXPECT_TRUE(std::holds_alternative<EndOfInput>(next_message(*stream)));
}

TEST(StreamLines, NonBlockingPipeKeepsAPartialLine) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK), 0);
  auto stream = MessageStream::over_file(std::move(pipe.read), false, std::nullopt);
  const std::string would_block =
      "error(would-block):Resource temporarily unavailable (os error 11)";

  LineItem empty = next_line(*stream);
  EXPECT_EQ(describe(empty), would_block);
  EXPECT_EQ(std::get<ReadError>(empty).code, EAGAIN);
  // `progressed` tells two would-block results apart: false when the call took no bytes at all,
  // true when it took some but no line was completed, as with the half message below.
  EXPECT_FALSE(std::get<ReadError>(empty).progressed);

  write_all(pipe.write.get(), R"({"reason":"build-)");
  LineItem partial = next_line(*stream);
  EXPECT_EQ(describe(partial), would_block);
  EXPECT_TRUE(std::get<ReadError>(partial).progressed);

  write_all(pipe.write.get(), "finished\",\"success\":true}\nnext");
  // The half taken by the failed call was kept and is joined to the rest, so the line equals the
  // complete message.
  EXPECT_EQ(describe(next_line(*stream)), "line:" + testing::build_finished_line(true));
  // "next" has arrived, but its line may still grow, so it is held back through repeated
  // would-block errors. It comes out as a line once the writer has closed its end.
  EXPECT_EQ(describe(next_line(*stream)), would_block);
  EXPECT_EQ(describe(next_line(*stream)), would_block);

  // A pipe whose writer has gone keeps yielding the end.
  pipe.write.reset();
  EXPECT_EQ(read_until_end(*stream), (std::vector<std::string>{"line:next", "end"}));
  EXPECT_EQ(describe(next_line(*stream)), "end");
}

// After a read that would block, the wait ends with the first byte that
// arrives (or the writer's going away), not at a fixed time; with nothing to
// come it gives up when its time is over.
TEST(StreamLines, WaitForInputEndsWhenTheSourceIsReady) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK), 0);
  auto stream = MessageStream::over_file(std::move(pipe.read), false, std::nullopt);

  // The time is in milliseconds, and zero asks without waiting.
  EXPECT_FALSE(wait_for_input(*stream, 0));
  EXPECT_FALSE(wait_for_input(*stream, 20));

  // A minute's wait that only a byte written meanwhile can end in time.
  std::thread writer([&] {
    // The delay gives the main thread time to start waiting. If the byte should come first, the
    // wait still returns true.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    write_all(pipe.write.get(), "line\n");
  });
  EXPECT_TRUE(wait_for_input(*stream, 60'000));
  writer.join();
  // The line has not been read yet, so the source is still ready: waiting does not consume input.
  // After next_line has taken it, the same call returns false.
  EXPECT_TRUE(wait_for_input(*stream, 0));
  EXPECT_EQ(describe(next_line(*stream)), "line:line");
  EXPECT_FALSE(wait_for_input(*stream, 0));

  pipe.write.reset();
  // A closed write end counts as ready although no byte will come, and the next read then reports
  // the end.
  EXPECT_TRUE(wait_for_input(*stream, 60'000));
  EXPECT_EQ(describe(next_line(*stream)), "end");
}

TEST(StreamLines, DirectoryFailsEveryRead) {
  char name[] = "/tmp/velmoor-dir-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  auto stream = open_stream(name);
  ::rmdir(name);
  ASSERT_TRUE(stream);
  // Asked twice to show that the error is neither replaced by an end of input nor counted as
  // progress. The open descriptor still refers to the directory after its name has been removed.
  for (int i = 0; i < 2; ++i) {
    LineItem item = next_line(*stream);
    EXPECT_EQ(describe(item), "error(other):Is a directory (os error 21)");
    EXPECT_EQ(std::get<ReadError>(item).code, EISDIR);
    EXPECT_FALSE(std::get<ReadError>(item).progressed);
  }
}

// F_GETFD fails on a number that is not open and changes nothing on one that is. Numbers are
// reused, so the answer is about the descriptor in question only if nothing was opened since it
// was closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(StreamDescriptors, FileStreamClosesItsDescriptor) {
  TempFile file("x\n");
  auto opened = open_message_file(file.path());
  ASSERT_TRUE(std::holds_alternative<OwnedFd>(opened));
  // The number is noted before ownership moves into the stream, since `opened` no longer holds the
  // descriptor after that.
  const int fd = std::get<OwnedFd>(opened).get();
  auto stream = MessageStream::over_file(std::get<OwnedFd>(std::move(opened)), true,
                                         MountInfo{"/mnt", std::nullopt});
  EXPECT_EQ(source_of(*stream), MessageStream::Source::kFile);
  EXPECT_TRUE(stream->verbose());
  ASSERT_TRUE(stream->mount());
  EXPECT_EQ(stream->mount()->mount_point, "/mnt");
  // Checking this first shows that it is the stream's destruction, and not an earlier step, that
  // closes the descriptor.
  EXPECT_TRUE(is_open(fd));
  stream.reset();
  EXPECT_FALSE(is_open(fd));
}

// Descriptor 0 is swapped for a pipe (or closed) and put back afterwards.
class StdinSwap {
 public:
  // `saved_` is initialized before the body replaces descriptor 0. dup2 makes a copy, so the
  // caller keeps `replacement` and may close it. A negative value leaves 0 closed.
  explicit StdinSwap(int replacement) : saved_(::dup(0)) {
    if (replacement >= 0) {
      EXPECT_EQ(::dup2(replacement, 0), 0);
    } else {
      ::close(0);
    }
  }
  // If descriptor 0 was closed at the start, dup gave -1 and 0 is closed again. Otherwise the copy
  // is put back; as a member, `saved_` is destroyed after this body and is still open for dup2.
  ~StdinSwap() {
    if (saved_.get() >= 0) {
      ::dup2(saved_.get(), 0);
    } else {
      ::close(0);
    }
  }

 private:
  OwnedFd saved_;
};

TEST(StreamDescriptors, StdinIsReadAndNeverClosed) {
  Pipe pipe;
  StdinSwap swap(pipe.read.get());
  // Descriptor 0 is now the pipe's only read end.
  pipe.read.reset();
  // No writer thread is needed for 12 bytes, which fit into the pipe. The write end is closed
  // before the reading starts, so the reads finish with the end instead of blocking.
  write_all(pipe.write.get(), "first\nsecond");
  pipe.write.reset();

  auto stream = MessageStream::over_stdin(false, std::nullopt);
  EXPECT_EQ(source_of(*stream), MessageStream::Source::kStdin);
  EXPECT_FALSE(stream->mount());
  EXPECT_EQ(read_until_end(*stream),
            (std::vector<std::string>{"line:first", "line:second", "end"}));
  stream.reset();
  EXPECT_TRUE(is_open(0));
}

TEST(StreamDescriptors, ClosedStdinReadsAsTheEnd) {
  // New descriptors get the lowest free number, so a file opened while this swap is active would
  // become descriptor 0 and be read as stdin.
  StdinSwap swap(-1);
  auto stream = MessageStream::over_stdin(false, std::nullopt);
  // Reading a closed descriptor fails with EBADF, which the stream reports over stdin as a plain
  // end of input and not as an error.
  EXPECT_EQ(describe(next_line(*stream)), "end");
  EXPECT_EQ(describe(next_line(*stream)), "end");
}

TEST(StreamOpen, ReadOnlyCloseOnExecAndThePathAsGiven) {
  char dir[] = "/tmp/velmoor-open-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string spaced = std::string(dir) + "/ a b ";
  // The temporary is destroyed at the end of the statement, so this just creates the file.
  OwnedFd(::open(spaced.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));

  auto opened = open_message_file(spaced);
  ASSERT_TRUE(std::holds_alternative<OwnedFd>(opened));
  const OwnedFd fd = std::get<OwnedFd>(std::move(opened));
  // The access mode is a value within the flags and not a bit of its own, so it has to be masked
  // out before it is compared.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  // With this flag the descriptor is closed when the process executes another program.
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);

  // No trimming: without the spaces it is another name.
  auto trimmed = open_message_file(std::string(dir) + "/a b");
  ASSERT_TRUE(std::holds_alternative<OpenError>(trimmed));
  EXPECT_EQ(std::get<OpenError>(trimmed).error.code, ENOENT);

  ::unlink(spaced.c_str());
  ::rmdir(dir);
}

TEST(StreamOpen, FailuresCarryNumberKindAndText) {
  struct Case {
    std::string path;
    int code;
    std::string_view kind;
    std::string text;
    std::string failure;
  };
  // A path containing a NUL fails without a system error number: the code is 0 and the message
  // gives the kind alone, where the first case has "os error 2, kind NotFound". The explicit
  // length 3 keeps the NUL in the string, which would otherwise end at "a". In the failure text it
  // is shown as \0.
  const Case cases[] = {
      {"/nonexistent/velmoor", ENOENT, "NotFound", "No such file or directory (os error 2)",
       "failed to open message file `/nonexistent/velmoor`: "
       "No such file or directory (os error 2, kind NotFound)"},
      {std::string("a\0b", 3), 0, "InvalidInput", "file name contained an unexpected NUL byte",
       "failed to open message file `a\\0b`: "
       "file name contained an unexpected NUL byte (kind InvalidInput)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    auto opened = open_message_file(c.path);
    ASSERT_TRUE(std::holds_alternative<OpenError>(opened));
    const OpenError& error = std::get<OpenError>(opened);
    EXPECT_EQ(error.error.code, c.code);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.text, c.text);
    EXPECT_EQ(open_failure_text(c.path, error), c.failure);
  }
}

}  // namespace
}  // namespace velmoor
