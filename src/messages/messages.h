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

// The same for a line that was read straight into the memory of its message,
// so that the message costs one allocation: `text` must lie in `memory`,
// in a first block sized by line_block_size. The records point
// into the line wherever it holds them as they are, and a text line is the
// line itself.
BuildMessage parse_message_line_in(MessageArena memory, std::string_view text);

// Memory for a line of `length` bytes and the records made of it, in one
// block: take the line's own room first.
MessageArena message_arena_for(size_t length) noexcept;

// The line rule's first test, which needs no reader: a line that opens no
// JSON object (its first byte that is not JSON whitespace is not "{", or it
// has none) is a text line, whatever follows.
inline bool opens_no_object(std::string_view line) noexcept {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c != '{';
  }
  return true;
}

// The first block for a line of `length` bytes that is copied into it and
// parsed there: the line's own room (one byte more, for the terminating
// zero the copy brings), then what its records need.
size_t line_block_size(size_t length) noexcept;

// A caller's own block of line_block_size(length) bytes, whose start holds
// the line, made the memory of its message for parse_message_line_in. The
// block stays the caller's and must outlive the message.
inline MessageArena message_arena_over(char* block, size_t size, size_t length) {
  MessageArena memory(block, size);
  (void)memory.allocate(length + 1, 1);
  return memory;
}

// What the search needs of a line, without building any record: the same
// verdict as parse_message_line, the target's name for a compiler artifact
// (written to `target_name`) and the flag of a build-finished message
// (written to `success`). Neither output is touched for other kinds.
MessageKind classify_message_line(std::string_view text, std::string& target_name,
                                  bool& success);

}  // namespace velmoor
