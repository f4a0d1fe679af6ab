// The quiet search's shortcut past compiler artifacts of other crates.
#pragma once

#include <string_view>

namespace velmoor {

// True when `name`, with every "-" read as "_", equals `wanted`, which is
// already read that way.
bool same_crate_name(std::string_view wanted, std::string_view name) noexcept;

// True when `line` is certain not to be the compiler artifact of the crate
// `wanted` (its name with "-" read as "_"), told from the first members of
// the line without reading the rest: a top-level "reason" that is not
// "compiler-artifact", or the "name" of the top-level "target" object naming
// another crate. Keys and values are read by the JSON reader's own rules,
// escapes decoded, so they are what the line rule would see; whatever the
// rest of the line holds, it is then a text line, another message or the
// artifact of another crate. False means nothing: the line has to be
// classified in full.
//
// `line` need not be valid UTF-8: bytes that are not make the line no
// message at all.
bool cannot_be_artifact_of(std::string_view line, std::string_view wanted);

}  // namespace velmoor
