// The search of a message stream for the compiler artifact of one crate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "messages/records.h"
#include "stream/stream.h"

namespace velmoor {

// `name` with every "-" read as "_", and nothing else changed.
std::string normalize(std::string_view name);

// True when `line` is sure to be skipped by the search without reading past
// its first member: the line opens with a "reason" whose value is a plain
// string other than the two reasons the search acts on. Whatever the rest of
// the line holds, it is then a compiler message, a build-script message or a
// text line, and the search treats those three alike. False means nothing:
// the line has to be classified in full.
bool skippable_at_a_glance(std::string_view line) noexcept;

// Reads `stream` to the end of its input and returns the first compiler
// artifact whose target is `crate_name`, both names normalized. Writes a
// progress line per item when the stream is verbose; after each would-block
// read, waits until input arrives, for at most 100 ms. Throws
// InternalFailure when a progress line cannot be written ("failed printing
// to stderr: ..."); the stream keeps its position.
// The message found always holds an ArtifactRecord.
std::optional<BuildMessage> find_artifact(MessageStream& stream, std::string_view crate_name);

}  // namespace velmoor
