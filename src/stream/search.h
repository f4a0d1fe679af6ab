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

// Reads `stream` to the end of its input and returns the first compiler
// artifact whose target is `crate_name`, both names normalized. Writes a
// progress line per item when the stream is verbose; after each would-block
// read, waits until input arrives, for at most 100 ms. Throws
// InternalFailure when a progress line cannot be written ("failed printing
// to stderr: ..."); the stream keeps its position.
// The message found always holds an ArtifactRecord.
std::optional<BuildMessage> find_artifact(MessageStream& stream, std::string_view crate_name);

}  // namespace velmoor
