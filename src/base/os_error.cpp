/*
 * Renders an error number by filling a pattern with what the platform layer says of it.
 */
#include "base/os_error.h"

#include "base/format.h"
#include "platform/platform.h"

namespace velmoor {
namespace {

// The system's text, the number and the kind.
constexpr std::string_view kDisplay = "{} (os error {})";
constexpr std::string_view kDescribe = "{} (os error {}, kind {})";

}  // namespace

std::string OsError::message() const { return platform::error_message(code); }

std::string_view OsError::kind() const { return platform::error_kind(code); }

std::string OsError::display() const {
  // The temporary strings live until the call returns, so the views in the list stay valid while
  // format_text copies them.
  return format_text(kDisplay, {message(), std::to_string(code)});
}

std::string OsError::describe() const {
  return format_text(kDescribe, {message(), std::to_string(code), kind()});
}

}  // namespace velmoor
