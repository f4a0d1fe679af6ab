// The words every reader of a message line shares: the key that names a
// line's kind, the names it may give, where an artifact names its crate, and
// how the build tool opens a line; and the limits of a full read of a line.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "json/reader.h"
#include "messages/records.h"

namespace velmoor {

inline constexpr std::string_view kReasonKey = "reason";
// The target record of an artifact, and the key in it that names the crate.
inline constexpr std::string_view kTargetKey = "target";
inline constexpr std::string_view kTargetNameKey = "name";

// Indexed by MessageKind; a text line has no reason of its own.
inline constexpr std::array<std::string_view, 4> kReasons = {
    "compiler-artifact", "compiler-message", "build-script-executed", "build-finished"};
static_assert(kReasons.size() == static_cast<size_t>(MessageKind::kTextLine));

inline constexpr std::string_view reason_of(MessageKind kind) noexcept {
  return kReasons[static_cast<size_t>(kind)];
}

// How the build tool opens every message line: compact, "reason" first.
inline constexpr std::string_view kCompactOpening = R"({"reason":)";
static_assert(kCompactOpening.substr(2, kReasonKey.size()) == kReasonKey &&
              kCompactOpening.size() == kReasonKey.size() + 4);

// Real cargo output nests less than 20 levels; this only has to stop
// pathological input well before the native stack is in danger (the line
// rule's table functions recurse once per nested record). Whatever reads a
// line ahead of the line rule keeps the same limits, so that it never passes
// over a value the line rule would refuse; a failed read must not allocate.
inline constexpr json::Options kLineOptions{.max_depth = 512, .describe_errors = false};

}  // namespace velmoor
