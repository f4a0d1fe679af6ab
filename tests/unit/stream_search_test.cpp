// The artifact search: matching, progress lines byte for byte, read errors
// and the ways writing to descriptor 2 can go.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/failure.h"
#include "records_test_support.h"
#include "stream/search.h"
#include "stream_test_support.h"

namespace velmoor {
namespace {

using testing::artifact_line;
using testing::build_finished_line;
using testing::open_stream;
using testing::Pipe;
using testing::StderrCapture;
using testing::StderrRedirect;
using testing::TempFile;
using testing::write_all;

// `artifact` is valid only while `found` is alive, so pass the two around together. `found` is
// declared first and therefore destroyed last.
struct Outcome {
  std::optional<BuildMessage> found;       // the memory `artifact` views
  std::optional<ArtifactRecord> artifact;
  std::string transcript;
};

// Runs one search with stderr captured. The capture has to exist before find_artifact prints its
// first line, and its text is taken before the capture is destroyed on return. A result that holds
// some other kind of message makes std::get throw, which fails the test.
Outcome search(MessageStream& stream, std::string_view crate) {
  StderrCapture capture;
  Outcome outcome;
  outcome.found = find_artifact(stream, crate);
  if (outcome.found) outcome.artifact = std::get<ArtifactRecord>(*outcome.found);
  outcome.transcript = capture.text();
  return outcome;
}

// The stream and the temporary file are gone by the time the caller looks at the Outcome, so these
// tests also need the found message to outlive the stream it came from. A failed open yields an
// empty Outcome, because gtest's ASSERT macros cannot be used in a function that returns a value.
Outcome search_file(const std::string& content, std::string_view crate, bool verbose = true) {
  TempFile file(content);
  auto stream = open_stream(file.path(), verbose);
  if (!stream) return {};
  return search(*stream, crate);
}

TEST(Normalize, OnlyHyphensChange) {
  // Each hyphen is replaced one for one, also at the ends and when doubled: "--a-b-" keeps its six
  // characters and becomes "__a_b_". Case, a trailing space and the bytes of a multi-byte
  // character come through unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"my-crate", "my_crate"},
      {"my_crate", "my_crate"},
      {"--a-b-", "__a_b_"},
      {"My-Crate ", "My_Crate "},
      {"caf\xc3\xa9-x", "caf\xc3\xa9_x"},
  };
  for (const auto& [name, normalized] : cases) EXPECT_EQ(normalize(name), normalized) << name;
}

TEST(FindArtifact, NamesAreComparedWithHyphensReadAsUnderscores) {
  struct Case {
    const char* target;
    const char* crate;
    bool matches;
  };
  // Hyphens may stand on either side, or on both. Case still counts, and so does length: neither
  // the prefix "my_crat" nor a trailing space matches. An empty name matches an empty name.
  const Case cases[] = {
      {"my-crate", "my_crate", true}, {"my-crate", "my-crate", true},
      {"my_crate", "my-crate", true}, {"My_crate", "my_crate", false},
      {"My_crate", "my-crate", false}, {"my_crate", "my_crate ", false},
      {"my_crate", "my_crat", false},  {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " / " + c.crate);
    Outcome outcome = search_file(artifact_line(c.target) + "\n", c.crate, false);
    ASSERT_EQ(outcome.artifact.has_value(), c.matches);
    if (c.matches) {
      // The record keeps the name as the message spelled it: a search for "my_crate" that hits
      // "my-crate" returns "my-crate", not the normalized form.
      EXPECT_EQ(outcome.artifact->target.name, c.target);
    }
    EXPECT_EQ(outcome.transcript, "");
  }
}

TEST(FindArtifact, VerboseTranscriptOfMixedMessages) {
  // Seven input lines give seven progress lines and a closing one. The blank line counts as a
  // non-artifact message, and the last line is handled although no line feed follows it. Neither
  // the match on the third line nor the first build-finished message stops the reading, so `b` is
  // still logged.
  const std::string input = artifact_line("a") + "\n" + "   Compiling b v0.1.0\n" +
                            artifact_line("my_crate", "mine 1.0.0") + "\n" +
                            build_finished_line(false) + "\n" + "\n" + artifact_line("b") +
                            "\n" + build_finished_line(true);
  Outcome outcome = search_file(input, "my-crate");
  ASSERT_TRUE(outcome.artifact);
  EXPECT_EQ(outcome.artifact->package_id, "mine 1.0.0");
  EXPECT_EQ(testing::strings(outcome.artifact->filenames),
            std::vector<std::string>{"/w/target/debug/libmy_crate.so"});
  EXPECT_EQ(outcome.transcript,
            "[velmoor] found artifact for a\n"
            "[velmoor] skipping non-artifact message\n"
            "[velmoor] found artifact for my_crate\n"
            "[velmoor] build finished (failed)\n"
            "[velmoor] skipping non-artifact message\n"
            "[velmoor] found artifact for b\n"
            "[velmoor] build finished (succeeded)\n"
            "[velmoor] no more artifacts\n");
}

TEST(FindArtifact, FirstOfTwoWinsAndLaterOnesAreOnlyLogged) {
  const std::string input = artifact_line("my-crate", "first") + "\n" +
                            artifact_line("my_crate", "second") + "\n";
  // Both names normalize to "my_crate", so package_id is what tells which of the two was returned.
  Outcome outcome = search_file(input, "my_crate");
  ASSERT_TRUE(outcome.artifact);
  EXPECT_EQ(outcome.artifact->package_id, "first");
  EXPECT_EQ(outcome.transcript,
            "[velmoor] found artifact for my-crate\n"
            "[velmoor] found artifact for my_crate\n"
            "[velmoor] no more artifacts\n");
}

TEST(FindArtifact, NothingFound) {
  // The closing line depends on whether any artifact was seen, not on whether the crate was found:
  // `other` does not match "my-crate", yet the search ends with "no more artifacts" instead of "no
  // artifacts".
  const std::pair<std::string, std::string> cases[] = {
      {"", "[velmoor] no artifacts\n"},
      {"text\n" + build_finished_line(true) + "\n",
       "[velmoor] skipping non-artifact message\n[velmoor] build finished (succeeded)\n"
       "[velmoor] no artifacts\n"},
      {artifact_line("other") + "\n",
       "[velmoor] found artifact for other\n[velmoor] no more artifacts\n"},
  };
  for (const auto& [input, transcript] : cases) {
    Outcome outcome = search_file(input, "my-crate");
    EXPECT_FALSE(outcome.artifact);
    EXPECT_EQ(outcome.transcript, transcript);
  }
}

// Real captures of cargo builds (one with the compiler's own progress lines
// mixed in, one that fails), each with the transcript it must give.
TEST(FindArtifact, TranscriptsOfRealBuilds) {
  const char* const captures[][2] = {
      {"workspace-build-with-prose.txt", "workspace-build-with-prose.transcript"},
      {"failed-build.jsonl", "failed-build.transcript"},
  };
  for (const auto& [capture, transcript] : captures) {
    SCOPED_TRACE(capture);
    auto stream = open_stream(testing::fixture_path(capture), true);
    ASSERT_TRUE(stream);
    Outcome outcome = search(*stream, "my-crate");
    ASSERT_TRUE(outcome.artifact);
    EXPECT_EQ(outcome.artifact->target.name, "my_crate");
    EXPECT_EQ(testing::strings(outcome.artifact->target.crate_types),
              (std::vector<std::string>{"cdylib", "rlib"}));
    EXPECT_EQ(outcome.transcript, testing::read_fixture(transcript));

    // The capture is opened again because the first stream has already been read to its end.
    // Turning verbose off must silence the progress lines without changing whether the artifact is
    // found.
    auto quiet = open_stream(testing::fixture_path(capture), false);
    ASSERT_TRUE(quiet);
    Outcome silent = search(*quiet, "my-crate");
    EXPECT_TRUE(silent.artifact);
    EXPECT_EQ(silent.transcript, "");
  }
}

TEST(FindArtifact, InvalidUtf8CostsOneLine) {
  // A lone \xff can never occur in UTF-8. The error uses up that line alone, and the search goes
  // on to the artifact behind it.
  Outcome outcome = search_file("\xff\n" + artifact_line("x") + "\n", "x");
  EXPECT_TRUE(outcome.artifact);
  EXPECT_EQ(outcome.transcript,
            "[velmoor] metadata read error: stream did not contain valid UTF-8\n"
            "[velmoor] found artifact for x\n"
            "[velmoor] no more artifacts\n");
}

TEST(FindArtifact, SecondSearchReadsOnlyWhatArrivedSince) {
  TempFile file(artifact_line("my_crate", "old") + "\n");
  auto stream = open_stream(file.path(), true);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(search(*stream, "my-crate").artifact);

  // The first search read on to the end of the file after its match, so nothing is left here. "no
  // artifacts" also shows that the memory of having seen one does not carry over from the previous
  // search.
  Outcome again = search(*stream, "my-crate");
  EXPECT_FALSE(again.artifact);
  EXPECT_EQ(again.transcript, "[velmoor] no artifacts\n");

  file.append(artifact_line("my_crate", "new") + "\n");
  Outcome grown = search(*stream, "my-crate");
  ASSERT_TRUE(grown.artifact);
  EXPECT_EQ(grown.artifact->package_id, "new");
}

// A directory fails every read with EISDIR: the search must end, and say so once.
TEST(FindArtifact, SourceThatFailsEveryReadEndsTheSearch) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char name[] = "/tmp/velmoor-dir-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  auto stream = open_stream(name, true);
  ::rmdir(name);
  ASSERT_TRUE(stream);
  // The second round shows that the failure is not remembered as an end: a new search reads again
  // and reports the same error once more.
  for (int round = 0; round < 2; ++round) {
    Outcome outcome = search(*stream, "x");
    EXPECT_FALSE(outcome.artifact);
    EXPECT_EQ(outcome.transcript,
              "[velmoor] metadata read error: Is a directory (os error 21)\n"
              "[velmoor] no artifacts\n");
  }
}

// Counts occurrences, overlapping ones included, since the scan resumes one character after each
// hit: "aa" is found twice in "aaa".
size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// The writer sends half a line, waits, then sends the rest: the search
// pauses on each would-block read (a few lines, not thousands) and the line
// still arrives whole.
TEST(FindArtifact, WouldBlockPausesAndALineSplitByThePauseArrivesWhole) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK), 0);
  auto stream = MessageStream::over_file(std::move(pipe.read), true, std::nullopt);
  const std::string line = artifact_line("my_crate") + "\n";
  const size_t half = line.size() / 2;
  // The thread uses `pipe`, `line` and `half` by reference, so it must be joined before they go
  // out of scope. The join also comes before the first ASSERT that could return early, because
  // destroying a joinable std::thread ends the process.
  std::thread writer([&] {
    write_all(pipe.write.get(), std::string_view(line).substr(0, half));
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    write_all(pipe.write.get(), std::string_view(line).substr(half));
    // Closing the write end turns the reader's would-block errors into an end of input.
    pipe.write.reset();
  });
  Outcome outcome = search(*stream, "my-crate");
  writer.join();

  ASSERT_TRUE(outcome.artifact);
  // The search words this error itself, in lower case and without a number, whereas a directory's
  // read error is logged with the system's text and number.
  const std::string would_block =
      "[velmoor] metadata read error: resource temporarily unavailable\n";
  const size_t pauses = count(outcome.transcript, would_block);
  EXPECT_GE(pauses, 2u);
  // Thirty lines over the writer's 350 ms sleep is about one every 12 ms. A loop that retried
  // without waiting would go far beyond that.
  EXPECT_LE(pauses, 30u);
  // A wait ends as soon as bytes arrive, so one can also fall between the
  // last line and the writer's closing its end.
  std::string others = outcome.transcript;
  // The would-block lines can fall at varying places, so they are all cut out before the rest is
  // compared exactly.
  for (size_t at; (at = others.find(would_block)) != std::string::npos;) others.erase(at, would_block.size());
  EXPECT_EQ(others, "[velmoor] found artifact for my_crate\n[velmoor] no more artifacts\n");
}

TEST(FindArtifact, ClosedStderrDropsTheLines) {
  TempFile file(artifact_line("my_crate") + "\n" + build_finished_line(true) + "\n");
  auto stream = open_stream(file.path(), true);
  ASSERT_TRUE(stream);
  // Declared outside the block so that the result outlives the redirect and is checked after it.
  // find_artifact is called directly because search() would put its own capture on stderr.
  std::optional<BuildMessage> found;
  {
    StderrRedirect closed(-1);
    found = find_artifact(*stream, "my-crate");
  }
  EXPECT_TRUE(found);
}

TEST(FindArtifact, BrokenPipeOnStderrIsThrownAndTheStreamKeepsItsPlace) {
  TempFile file(artifact_line("a") + "\n" + artifact_line("b") + "\n");
  auto stream = open_stream(file.path(), true);
  ASSERT_TRUE(stream);
  // By default, writing to a pipe without a reader kills the process with SIGPIPE. With the signal
  // ignored, the write fails with EPIPE (32) instead, which is the error expected below.
  auto* previous = std::signal(SIGPIPE, SIG_IGN);
  std::string failure;
  {
    Pipe pipe;
    // With its only read end closed, the pipe fails the first progress line.
    pipe.read.reset();
    StderrRedirect broken(pipe.write.get());
    try {
      find_artifact(*stream, "b");
    } catch (const InternalFailure& e) {
      // The text is copied out and compared after the redirect is over. If nothing is thrown,
      // `failure` stays empty and the comparison fails.
      failure = e.text();
    }
  }
  std::signal(SIGPIPE, previous);
  EXPECT_EQ(failure, "failed printing to stderr: Broken pipe (os error 32)");

  // The failed line was the first one; the next search starts after it.
  Outcome rest = search(*stream, "b");
  EXPECT_TRUE(rest.artifact);
  EXPECT_EQ(rest.transcript, "[velmoor] found artifact for b\n[velmoor] no more artifacts\n");
}

}  // namespace
}  // namespace velmoor
