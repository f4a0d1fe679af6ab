/*
 * Runs the build tool's metadata command, sorts the outcome into a parsed workspace or one kind of
 * error, and renders such an error as text. query_metadata chooses the program and arguments,
 * hands them to run_child and tests the result in a fixed order: a failed start, a failing exit,
 * output that is not UTF-8, and last the JSON reply, which parse_metadata_output reads. Each
 * failing step fills just the fields its kind uses, and MetadataError::render picks its fields by
 * that same kind.
 */
#include "metadata/metadata.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/escape.h"
#include "base/format.h"
#include "base/utf8.h"
#include "metadata/process.h"
#include "platform/platform.h"

namespace velmoor {
namespace {

constexpr const char* kCargoVariable = "CARGO";
constexpr const char* kDefaultProgram = "cargo";

// Rust's Debug form of each kind, indexed by MetadataError::Kind; the
// strings go in quoted.
constexpr std::array<std::string_view, 6> kRenderings = {
    "ProcessIo { code: {}, kind: {}, message: {} }",
    "ToolExitFailure { stderr: {} }",
    "ToolExitFailureRawStderr { stderr: {}, valid_up_to: {}, error_len: {} }",
    "StdoutNotUtf8 { valid_up_to: {}, error_len: {} }",
    "NoJsonLine",
    "MetadataJson { message: {}, line: {}, column: {} }",
};
// Checks the count alone: two entries swapped against the enumeration would still compile and
// render under the wrong name.
static_assert(kRenderings.size() == static_cast<size_t>(MetadataError::Kind::kMetadataJson) + 1);
// A process that was never started has no error number.
constexpr std::string_view kProcessIoRefused = "ProcessIo { kind: {}, message: {} }";
// An error length that is not known.
constexpr std::string_view kNone = "none";

std::string debug_string(std::string_view text) { return quoted(text, Quoting::kDebug); }

// A length of 1 gives "1"; an empty optional gives the word, so the placeholder is filled either
// way.
std::string error_len_text(const std::optional<size_t>& error_len) {
  return error_len ? std::to_string(*error_len) : std::string(kNone);
}

MetadataError make_error(MetadataError::Kind kind) {
  MetadataError error;
  error.kind = kind;
  return error;
}

}  // namespace

std::string MetadataError::render() const {
  const std::string_view rendering = kRenderings[static_cast<size_t>(kind)];
  switch (kind) {
    case Kind::kProcessIo:
      // No system call failed here and the code is 0, so this form leaves the number out and
      // states a fixed kind and message.
      if (nul_in_argument) {
        return format_text(kProcessIoRefused, {kInvalidInputKind, debug_string(kNulInArgumentMessage)});
      }
      return format_text(rendering, {std::to_string(os_error.code), os_error.kind(),
                                     debug_string(os_error.message())});
    case Kind::kToolExitFailure:
      return format_text(rendering, {debug_string(text)});
    case Kind::kToolExitFailureRawStderr:
      // This text failed the UTF-8 check, so it is quoted as bytes, unlike the other kinds' texts.
      return format_text(rendering, {quoted(text, Quoting::kDebugBytes), std::to_string(valid_up_to),
                                     error_len_text(error_len)});
    case Kind::kStdoutNotUtf8:
      return format_text(rendering, {std::to_string(valid_up_to), error_len_text(error_len)});
    case Kind::kNoJsonLine:
      // This rendering has no placeholders and is returned below as it stands.
      break;
    case Kind::kMetadataJson:
      return format_text(rendering, {debug_string(text), std::to_string(line), std::to_string(column)});
  }
  return std::string(rendering);
}

MetadataResult query_metadata(const std::optional<std::string>& manifest_path) {
  // Read on every call: the caller may change CARGO between queries.
  std::string program = kDefaultProgram;
  // A value that is not valid UTF-8 counts as unset: the default program stays.
  if (std::optional<std::string> value = platform::environment_variable(kCargoVariable);
      value && is_valid_utf8(*value)) {
    program = std::move(*value);
  }
  std::vector<std::string> args = {"metadata", "--format-version", "1", "--no-deps"};
  if (manifest_path) {
    // Flag and path are separate elements, so a path with spaces needs no quoting.
    args.emplace_back("--manifest-path");
    args.push_back(*manifest_path);
  }

  auto ran = run_child(program, args);
  if (auto* failure = std::get_if<SpawnFailure>(&ran)) {
    MetadataError error = make_error(MetadataError::Kind::kProcessIo);
    error.os_error = failure->error;
    error.nul_in_argument = failure->nul_in_argument;
    return error;
  }
  ChildOutput& output = std::get<ChildOutput>(ran);

  // The exit status is judged before standard output is looked at, so whatever a failed run
  // printed there is dropped.
  if (!output.succeeded()) {
    // Checked before the text is moved into the error; valid_up_to then still refers to the bytes
    // stored beside it.
    Utf8Check check = check_utf8(output.err);
    if (check.valid) {
      MetadataError error = make_error(MetadataError::Kind::kToolExitFailure);
      error.text = std::move(output.err);
      return error;
    }
    MetadataError error = make_error(MetadataError::Kind::kToolExitFailureRawStderr);
    error.text = std::move(output.err);
    error.valid_up_to = check.valid_up_to;
    error.error_len = check.error_len;
    return error;
  }

  // Meets the precondition of parse_metadata_output. The error keeps the position, not the output
  // itself.
  Utf8Check check = check_utf8(output.out);
  if (!check.valid) {
    MetadataError error = make_error(MetadataError::Kind::kStdoutNotUtf8);
    error.valid_up_to = check.valid_up_to;
    error.error_len = check.error_len;
    return error;
  }
  return parse_metadata_output(output.out);
}

}  // namespace velmoor
