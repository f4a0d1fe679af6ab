// The search's shortcut past lines that cannot matter to it.
#pragma once

#include <string_view>

namespace velmoor {

// True when `line` is sure to be skipped by the search without reading past
// its first member: the line opens with a "reason" key, written without
// escapes, whose value is a string without escapes naming neither of the
// two kinds the search acts on (compiler artifacts and build-finished
// messages). Whatever the rest of the line holds, it is then a compiler
// message, a build-script message or a text line, and the search treats
// those three alike. False means nothing: the line has to be classified in
// full.
bool skippable_at_a_glance(std::string_view line) noexcept;

}  // namespace velmoor
