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

// Where read_message_line builds a compiler artifact: `take(context)` is
// called once, when the line names that reason, for the memory of the
// message. With `text_is_kept` that memory holds `text` itself, as LineMemory
// lays it out (messages/line_memory.h), and the records point into the line
// wherever it holds them as they are; otherwise they copy what they keep,
// and `text` may go once the line has been read.
struct ArtifactMemory {
  MessageArena (*take)(void* context);
  void* context;
  bool text_is_kept;
};

// The line reader's reading: the verdict of parse_message_line, with the
// message built only for a compiler artifact (into `artifact`, from
// `memory`); a line of any other kind is checked in full but nothing of it
// is kept. The memory taken for a line that then fails to be an artifact
// holds nothing of use.
MessageKind read_message_line(std::string_view text, const ArtifactMemory& memory,
                              BuildMessage& artifact);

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
