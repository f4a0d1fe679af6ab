// Operating-system errors as the module shows them to people.
#pragma once

#include <string>
#include <string_view>

namespace velmoor {

struct OsError {
  int code = 0;

  // The C library's text for the error number, e.g. "No such file or directory".
  std::string message() const;
  // The error's kind, e.g. "NotFound", "PermissionDenied"; "Other" when the
  // number has no kind of its own.
  std::string_view kind() const;
  // "No such file or directory (os error 2)".
  std::string display() const;
  // "No such file or directory (os error 2, kind NotFound)": for failures
  // that must name the number, the kind and the text together.
  std::string describe() const;
};

// The kind name of an error raised by the module itself rather than by a
// system call, such as a NUL byte in a path.
inline constexpr std::string_view kInvalidInputKind = "InvalidInput";

}  // namespace velmoor
