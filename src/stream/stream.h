// Message streams over standard input or a file, read one line at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/os_error.h"
#include "messages/records.h"
#include "mount.h"

namespace velmoor {

// Interface contract (the implementation may add private members and
// helpers, but keeps these names and meanings):
//
//   class MessageStream;            the record boxed as a MessageStream handle
//     MessageStream::Source         kStdin = 0, kFile = 1
//     source(), verbose(), mount()  accessors
//     static std::unique_ptr<MessageStream> over_stdin(bool verbose,
//                                                      std::optional<MountInfo>);
//     static std::unique_ptr<MessageStream> over_file(int fd, bool verbose,
//                                                     std::optional<MountInfo>);
//        (takes ownership of fd; the destructor closes it, never fd 0 of stdin)
//
//   struct OpenError { OsError error (code 0 for the NUL case); std::string text; }
//   std::variant<int, OpenError> open_message_file(std::string_view path);
//        read-only, close-on-exec; a NUL in the path is the invalid-input
//        error "file name contained an unexpected NUL byte"
//   std::string open_failure_text(std::string_view path, const OpenError&);
//        the text of the internal failure fromFile throws
//
//   struct ReadError { enum Kind { kWouldBlock, kInvalidData, kOther } kind;
//                      std::string text; }   // display text
//   struct EndOfInput {};
//   using StreamItem = std::variant<BuildMessage, ReadError, EndOfInput>;
//   StreamItem next_message(MessageStream&);
//
// search.h:
//   std::optional<ArtifactRecord> find_artifact(MessageStream&, std::string_view crate_name);
//        drains the stream, writes progress lines when verbose, pauses on
//        would-block; throws InternalFailure("failed printing to stderr: ...")

}  // namespace velmoor
