// The line rule: one line of text to one BuildMessage.
#pragma once

#include <string>
#include <string_view>

#include "messages/records.h"

namespace velmoor {

// Parses one line (UTF-8, untrimmed). Never fails: anything that is not one
// of the four known messages becomes a TextLineRecord holding `text` byte for
// byte. The message keeps copies of what it holds: `text` may go away.
BuildMessage parse_message_line(std::string_view text);

// The first block of the memory a message parsed from a line of `length`
// bytes is made in. The strings of its records take less than the line (a
// decoded string is never longer than its source, and keys and punctuation
// are not kept), and a record takes less than the keys that describe it, so
// a typical line's records fit in it; the few that do not get a second block.
size_t records_block_size(size_t length) noexcept;

// The verdict of parse_message_line, the line checked in full but nothing of
// it built or kept.
MessageKind message_kind(std::string_view text);

// The line rule's first test, which needs no reader: a line that opens no
// JSON object (its first byte that is not JSON whitespace is not "{", or it
// has none) is a text line, whatever follows.
inline bool opens_no_object(std::string_view line) noexcept {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c != '{';
  }
  return true;
}

// What the search needs of a line, without building any record: the same
// verdict as parse_message_line, the target's name for a compiler artifact
// (written to `target_name`) and the flag of a build-finished message
// (written to `success`). Neither output is touched for other kinds.
MessageKind classify_message_line(std::string_view text, std::string& target_name,
                                  bool& success);

}  // namespace velmoor
