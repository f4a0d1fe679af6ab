// Text quoted for people to read in the module's messages: each form marks
// where the text begins and ends, and writes what would not show as itself
// as an escape.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmoor {

enum class Quoting : uint8_t {
  // "text" as Rust's Debug writes a string: \\ \" \t \r \n \0, and every
  // other character that would not show as itself (controls, invisible
  // formatting characters, line and paragraph separators, noncharacters)
  // as \u{hex}. Bytes that are not UTF-8 are written as \xNN.
  kDebug,
  // b"bytes": kDebug's escapes, for bytes that need not be UTF-8.
  kDebugBytes,
  // "text" for the JSON reader's messages: \\ \" \t \r \n, the other ASCII
  // controls as \u{hex}, every other byte as it is.
  kMessage,
  // `path` for failure texts: a NUL byte as \0, every other byte as it is.
  kPath,
};

// Appends `text` to `out`, quoted and escaped in the form `quoting` names.
void append_quoted(std::string& out, std::string_view text, Quoting quoting);

// `text` quoted and escaped in the form `quoting` names.
std::string quoted(std::string_view text, Quoting quoting);

}  // namespace velmoor
