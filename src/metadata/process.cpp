/*
 * Runs a child through platform::run_child and translates its outcome: a failed start is returned
 * as SpawnFailure, a broken pipe goes to fail, and a finished child gives a ChildOutput even when
 * its status is a failure.
 */
#include "metadata/process.h"

#include <utility>

#include "base/failure.h"
#include "base/format.h"
#include "platform/platform.h"

namespace velmoor {
namespace {

// The stream, and the error with its number and kind.
constexpr std::string_view kReadFailed = "failed to read the build tool's {}: {}";
constexpr std::string_view kStandardOutput = "standard output";
constexpr std::string_view kStandardError = "standard error";
// A failed wait for either pipe.
constexpr std::string_view kOutput = "output";

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

std::variant<ChildOutput, SpawnFailure> run_child(const std::string& program,
                                                  const std::vector<std::string>& args) {
  // A std::string can hold a NUL, but an argument passed to a process ends at the first one:
  // "a\0b" would arrive as "a". Hence the refusal before anything starts.
  if (holds_nul(program)) return SpawnFailure{OsError{0}, true};
  for (const std::string& arg : args) {
    if (holds_nul(arg)) return SpawnFailure{OsError{0}, true};
  }

  platform::ChildResult ran = platform::run_child(program, args);
  if (auto* failure = std::get_if<platform::StartFailure>(&ran)) {
    return SpawnFailure{OsError{failure->error}, false};
  }
  if (auto* failure = std::get_if<platform::PipeFailure>(&ran)) {
    // Waiting is tested first, since a failed wait belongs to neither stream.
    const std::string_view stream =
        failure->waiting ? kOutput : failure->standard_error ? kStandardError : kStandardOutput;
    fail(format_text(kReadFailed, {stream, OsError{failure->error}.describe()}));
  }
  platform::ChildExit& exit = std::get<platform::ChildExit>(ran);
  return ChildOutput{std::move(exit.out), std::move(exit.err), exit.succeeded};
}

}  // namespace velmoor
