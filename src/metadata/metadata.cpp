#include "metadata/metadata.h"

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/escape.h"
#include "base/utf8.h"
#include "metadata/process.h"

namespace velmoor {
namespace {

constexpr const char* kCargoVariable = "CARGO";
constexpr const char* kDefaultProgram = "cargo";

// The renderings of the kinds, indexed by MetadataError::Kind, and their
// fields: Rust's Debug form, `Name { field: value, ... }`.
constexpr std::array<std::string_view, 6> kKindNames = {
    "ProcessIo", "ToolExitFailure", "ToolExitFailureRawStderr", "StdoutNotUtf8", "NoJsonLine",
    "MetadataJson"};
static_assert(kKindNames.size() == static_cast<size_t>(MetadataError::Kind::kMetadataJson) + 1);

constexpr std::string_view kCodeField = "code";
constexpr std::string_view kKindField = "kind";
constexpr std::string_view kMessageField = "message";
constexpr std::string_view kStderrField = "stderr";
constexpr std::string_view kValidUpToField = "valid_up_to";
constexpr std::string_view kErrorLenField = "error_len";
constexpr std::string_view kLineField = "line";
constexpr std::string_view kColumnField = "column";
constexpr std::string_view kNone = "none";

// Writes `Name { a: 1, b: "x" }`, closed by finish(); a record without
// fields is its name alone.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  DebugStruct(const DebugStruct&) = delete;
  DebugStruct& operator=(const DebugStruct&) = delete;

  void finish() {
    if (fields_ > 0) out_ += " }";
  }

  // The field's name and separator; its value is for the caller to write.
  std::string& field(std::string_view name) {
    out_ += fields_++ == 0 ? " { " : ", ";
    out_ += name;
    out_ += ": ";
    return out_;
  }
  void field(std::string_view name, std::string_view text) { field(name) += text; }
  template <class Number>
  void number(std::string_view name, Number value) {
    field(name) += std::to_string(value);
  }
  void quoted(std::string_view name, std::string_view text, Quoting quoting = Quoting::kDebug) {
    append_quoted(field(name), text, quoting);
  }
  void utf8_position(size_t valid_up_to, const std::optional<size_t>& error_len) {
    number(kValidUpToField, valid_up_to);
    field(kErrorLenField) += error_len ? std::to_string(*error_len) : std::string(kNone);
  }

 private:
  std::string& out_;
  int fields_ = 0;
};

MetadataError make_error(MetadataError::Kind kind) {
  MetadataError error;
  error.kind = kind;
  return error;
}

}  // namespace

std::string MetadataError::render() const {
  std::string out;
  DebugStruct record(out, kKindNames[static_cast<size_t>(kind)]);
  switch (kind) {
    case Kind::kProcessIo:
      if (nul_in_argument) {
        record.field(kKindField, kInvalidInputKind);
        record.quoted(kMessageField, kNulInArgumentMessage);
      } else {
        record.number(kCodeField, os_error.code);
        record.field(kKindField, os_error.kind());
        record.quoted(kMessageField, os_error.message());
      }
      break;
    case Kind::kToolExitFailure:
      record.quoted(kStderrField, text);
      break;
    case Kind::kToolExitFailureRawStderr:
      record.quoted(kStderrField, text, Quoting::kDebugBytes);
      record.utf8_position(valid_up_to, error_len);
      break;
    case Kind::kStdoutNotUtf8:
      record.utf8_position(valid_up_to, error_len);
      break;
    case Kind::kNoJsonLine:
      break;
    case Kind::kMetadataJson:
      record.quoted(kMessageField, text);
      record.number(kLineField, line);
      record.number(kColumnField, column);
      break;
  }
  record.finish();
  return out;
}

MetadataResult query_metadata(const std::optional<std::string>& manifest_path) {
  // Read on every call: the caller may change CARGO between queries.
  std::string program = kDefaultProgram;
  if (const char* value = std::getenv(kCargoVariable); value != nullptr && is_valid_utf8(value)) {
    program = value;
  }
  std::vector<std::string> args = {"metadata", "--format-version", "1", "--no-deps"};
  if (manifest_path) {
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

  if (!output.succeeded()) {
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
