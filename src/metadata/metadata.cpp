#include "metadata/metadata.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "metadata/process.h"

namespace velmoor {
namespace {

constexpr const char* kCargoVariable = "CARGO";
constexpr const char* kDefaultProgram = "cargo";

constexpr char kHexDigits[] = "0123456789abcdef";

// Characters that would not show as themselves in a message: controls, the
// invisible formatting characters, line and paragraph separators, and
// noncharacters. Everything else, space included, stands for itself.
bool is_printable(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) {
    return false;
  }
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c >= 0xE0000 && c <= 0xE0FFF) return false;
  return true;
}

// Decodes the sequence at text[i] (known to be valid UTF-8) and moves i past it.
char32_t next_code_point(std::string_view text, size_t& i) noexcept {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if (b0 < 0xE0) {
    char32_t c = (char32_t{b0 & 0x1Fu} << 6) | (byte(i + 1) & 0x3Fu);
    i += 2;
    return c;
  }
  if (b0 < 0xF0) {
    char32_t c = (char32_t{b0 & 0x0Fu} << 12) | (char32_t{byte(i + 1) & 0x3Fu} << 6) | (byte(i + 2) & 0x3Fu);
    i += 3;
    return c;
  }
  char32_t c = (char32_t{b0 & 0x07u} << 18) | (char32_t{byte(i + 1) & 0x3Fu} << 12) |
               (char32_t{byte(i + 2) & 0x3Fu} << 6) | (byte(i + 3) & 0x3Fu);
  i += 4;
  return c;
}

void append_hex(std::string& out, uint32_t value) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

// Valid UTF-8 written as the inside of a double-quoted string.
void append_escaped(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t begin = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (is_printable(c)) {
      out.append(text.substr(begin, i - begin));
    } else {
      out += "\\u{";
      append_hex(out, static_cast<uint32_t>(c));
      out += '}';
    }
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text);
  out += '"';
}

// Bytes that need not be UTF-8: the valid stretches as text, each byte of a
// bad sequence as \xNN.
void append_byte_string(std::string& out, std::string_view bytes) {
  out += "b\"";
  while (!bytes.empty()) {
    Utf8Check check = check_utf8(bytes);
    append_escaped(out, bytes.substr(0, check.valid_up_to));
    bytes.remove_prefix(check.valid_up_to);
    size_t bad = check.valid ? 0 : check.error_len.value_or(bytes.size());
    for (size_t k = 0; k < bad; ++k) {
      auto b = static_cast<unsigned char>(bytes[k]);
      out += "\\x";
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 0xF];
    }
    bytes.remove_prefix(bad);
  }
  out += '"';
}

void append_utf8_position(std::string& out, size_t valid_up_to, const std::optional<size_t>& error_len) {
  out += "valid_up_to: ";
  out += std::to_string(valid_up_to);
  out += ", error_len: ";
  out += error_len ? std::to_string(*error_len) : "none";
}

MetadataError make_error(MetadataError::Kind kind) {
  MetadataError error;
  error.kind = kind;
  return error;
}

}  // namespace

std::string MetadataError::render() const {
  std::string out;
  switch (kind) {
    case Kind::kProcessIo:
      out = "ProcessIo { ";
      if (nul_in_argument) {
        out += "kind: ";
        out += kInvalidInputKind;
        out += ", message: ";
        append_quoted(out, kNulInArgumentMessage);
      } else {
        out += "code: ";
        out += std::to_string(os_error.code);
        out += ", kind: ";
        out += os_error.kind();
        out += ", message: ";
        append_quoted(out, os_error.message());
      }
      out += " }";
      break;
    case Kind::kToolExitFailure:
      out = "ToolExitFailure { stderr: ";
      append_quoted(out, text);
      out += " }";
      break;
    case Kind::kToolExitFailureRawStderr:
      out = "ToolExitFailureRawStderr { stderr: ";
      append_byte_string(out, text);
      out += ", ";
      append_utf8_position(out, valid_up_to, error_len);
      out += " }";
      break;
    case Kind::kStdoutNotUtf8:
      out = "StdoutNotUtf8 { ";
      append_utf8_position(out, valid_up_to, error_len);
      out += " }";
      break;
    case Kind::kNoJsonLine:
      out = "NoJsonLine";
      break;
    case Kind::kMetadataJson:
      out = "MetadataJson { message: ";
      append_quoted(out, text);
      out += ", line: ";
      out += std::to_string(line);
      out += ", column: ";
      out += std::to_string(column);
      out += " }";
      break;
  }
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
