// The words every reader of a message line shares: the key that names a
// line's kind, the names it may give, and where an artifact names its crate.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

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

}  // namespace velmoor
