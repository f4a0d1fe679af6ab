#include "stream/search.h"

#include <cstdint>
#include <utility>
#include <variant>

#include "base/failure.h"
#include "base/format.h"
#include "base/os_error.h"
#include "base/stderr.h"
#include "base/utf8.h"
#include "messages/artifact_scan.h"
#include "messages/messages.h"
#include "messages/skip.h"

namespace velmoor {
namespace {

constexpr std::string_view kFoundArtifact = "[velmoor] found artifact for ";
constexpr std::string_view kBuildSucceeded = "[velmoor] build finished (succeeded)\n";
constexpr std::string_view kBuildFailed = "[velmoor] build finished (failed)\n";
constexpr std::string_view kSkipping = "[velmoor] skipping non-artifact message\n";
constexpr std::string_view kWouldBlock =
    "[velmoor] metadata read error: resource temporarily unavailable\n";
constexpr std::string_view kReadError = "[velmoor] metadata read error: ";
constexpr std::string_view kNoArtifacts = "[velmoor] no artifacts\n";
constexpr std::string_view kNoMoreArtifacts = "[velmoor] no more artifacts\n";

// The longest wait for input after a read that would block.
constexpr int kWaitMilliseconds = 100;

// Progress lines, written only for a verbose stream. The line buffer is kept
// for the whole search so that writing a line allocates nothing.
class Progress {
 public:
  explicit Progress(bool verbose) : verbose_(verbose) {}

  void write(std::string_view text) {
    if (verbose_) emit(text);
  }

  // Inlined: a verbose search writes one of these for every artifact.
  [[gnu::always_inline]] void write(std::string_view head, std::string_view tail) {
    if (!verbose_) return;
    line_.assign(head);
    line_ += tail;
    line_ += '\n';
    emit(line_);
  }

 private:
  static constexpr std::string_view kPrintFailed = "failed printing to stderr: {}";

  static void emit(std::string_view text) {
    if (int error = write_stderr(text); error != 0) {
      fail(format_text(kPrintFailed, {OsError{error}.display()}));
    }
  }

  bool verbose_;
  std::string line_;
};

constexpr std::string_view kArtifactDidNotParse =
    "a line classified as a compiler artifact did not parse as one";

BuildMessage parse_artifact(std::string_view line) {
  BuildMessage message = parse_message_line(line);
  if (!std::holds_alternative<ArtifactRecord>(message)) {
    fail(std::string(kArtifactDidNotParse));
  }
  return message;
}

// Reads `stream` to the end of its input, handing every line that `kNext`
// delivers to `on_line`; read errors are dealt with here, alike for every
// search.
//
// A source that fails every read without ever delivering a byte (a
// directory opened as a file fails each read with EISDIR) would otherwise
// be retried forever, at full speed. So: a read failure that follows
// another one with no byte read in between means the source is stuck, and
// the search ends there as it does at the end of input. Its line is written
// only when it differs from the previous failure, so a repeating error is
// reported once. Would-block is not a failure of this kind: it is a source
// waiting for its writer, and the search keeps waiting and retrying it as
// long as it takes, without forgetting an earlier failure.
template <LineItem (*kNext)(MessageStream&), class OnLine>
[[gnu::always_inline]] inline void read_to_end(MessageStream& stream, Progress& progress, OnLine&& on_line) {
  int stuck_on = 0;
  for (;;) {
    LineItem item = kNext(stream);
    if (std::holds_alternative<EndOfInput>(item)) break;

    if (auto* error = std::get_if<ReadError>(&item)) {
      if (error->progressed) stuck_on = 0;
      if (error->kind == ReadError::kWouldBlock) {
        progress.write(kWouldBlock);
        (void)wait_for_input(stream, kWaitMilliseconds);
        continue;
      }
      if (error->kind == ReadError::kOther) {
        const bool stuck = stuck_on != 0;
        if (!stuck || error->code != stuck_on) progress.write(kReadError, error->text);
        if (stuck) break;
        stuck_on = error->code;
        continue;
      }
      progress.write(kReadError, error->text);
      continue;
    }

    stuck_on = 0;
    on_line(std::get<std::string_view>(item));
  }
}

// Without progress lines, a line matters only when it may be the artifact
// sought, as long as none has been found: every other line goes whether it
// is a text line, another message, the artifact of another crate or not even
// UTF-8 (a read error that a quiet search passes over just the same). So
// lines are tested as UTF-8 only once they may match, and once the artifact
// is found the rest of the input is only drained.
std::optional<BuildMessage> search_quietly(MessageStream& stream, std::string_view wanted) {
  std::optional<BuildMessage> found;
  Progress progress(false);
  std::string target_name;
  bool success = false;
  read_to_end<next_unchecked_line>(stream, progress, [&](std::string_view line) {
    if (found || cannot_be_artifact_of(line, wanted) || !is_valid_utf8(line)) return;
    if (classify_message_line(line, target_name, success) == MessageKind::kCompilerArtifact &&
        same_crate_name(wanted, target_name)) {
      found = parse_artifact(line);
    }
  });
  return found;
}

std::optional<BuildMessage> search_verbosely(MessageStream& stream, std::string_view wanted) {
  std::optional<BuildMessage> found;
  uint64_t artifacts = 0;
  Progress progress(true);

  // Reused for every line: classifying a line allocates nothing once the
  // longest target name has been seen.
  std::string target_name;
  bool success = false;

  read_to_end<next_line>(stream, progress, [&](std::string_view line) {
    // Most of a build's bytes are compiler messages with long rendered
    // diagnostics; whether such a line is well formed changes nothing here,
    // so it is skipped without being read.
    if (skippable_at_a_glance(line)) {
      progress.write(kSkipping);
      return;
    }
    switch (classify_message_line(line, target_name, success)) {
      case MessageKind::kCompilerArtifact:
        progress.write(kFoundArtifact, target_name);
        ++artifacts;
        if (!found && same_crate_name(wanted, target_name)) found = parse_artifact(line);
        break;
      case MessageKind::kBuildFinished:
        progress.write(success ? kBuildSucceeded : kBuildFailed);
        break;
      case MessageKind::kCompilerMessage:
      case MessageKind::kBuildScriptExecuted:
      case MessageKind::kTextLine:
        progress.write(kSkipping);
        break;
    }
  });

  progress.write(artifacts == 0 ? kNoArtifacts : kNoMoreArtifacts);
  return found;
}

}  // namespace

std::string normalize(std::string_view name) {
  std::string normalized(name);
  for (char& c : normalized) {
    if (c == '-') c = '_';
  }
  return normalized;
}

std::optional<BuildMessage> find_artifact(MessageStream& stream, std::string_view crate_name) {
  const std::string wanted = normalize(crate_name);
  return stream.verbose() ? search_verbosely(stream, wanted) : search_quietly(stream, wanted);
}

}  // namespace velmoor
