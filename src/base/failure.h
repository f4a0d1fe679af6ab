// Internal failures: the one way native code gives up on a JavaScript call.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace velmoor {

// Where a failure was raised. std::source_location would do, but clang 14
// cannot build it against libstdc++ 12, and the fuzzers are built with clang.
struct SourceLocation {
  const char* file;
  unsigned line;

  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }
};

// Raised by core and frame code alike; caught only by the call frame, which
// turns it into a thrown JavaScript Error. The constructor reports the failure
// on standard error, so a failure is reported where it arises even when the
// catch is far away.
class InternalFailure : public std::exception {
 public:
  explicit InternalFailure(std::string text,
                           SourceLocation where = SourceLocation::current());

  const std::string& text() const noexcept { return text_; }
  SourceLocation where() const noexcept { return where_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
  SourceLocation where_;
};

[[noreturn]] void fail(std::string text, SourceLocation where = SourceLocation::current());

// Reports the condition on standard error and aborts the process. For what
// cannot be turned into a JavaScript exception: failures while loading, inside
// the failure conversion, and in finalizers.
[[noreturn]] void fatal(std::string_view text, SourceLocation where = SourceLocation::current());

}  // namespace velmoor
