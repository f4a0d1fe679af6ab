#include "base/failure.h"

#include <cstdlib>

#include "base/format.h"
#include "base/stderr.h"

namespace velmoor {
namespace {

// The head, where the failure was raised, and its text when it has one.
constexpr std::string_view kReport = "velmoor: {} at {}:{}\n";
constexpr std::string_view kReportWithText = "velmoor: {} at {}:{}: {}\n";

std::string report(std::string_view head, std::string_view text, SourceLocation where) {
  const std::string line = std::to_string(where.line);
  if (text.empty()) return format_text(kReport, {head, where.file, line});
  return format_text(kReportWithText, {head, where.file, line, text});
}

}  // namespace

InternalFailure::InternalFailure(std::string text, SourceLocation where)
    : text_(std::move(text)), where_(where) {
  static constexpr std::string_view kInternalFailureHead = "internal failure";
  // Best effort: a report that cannot be written must not hide the failure.
  (void)write_stderr(report(kInternalFailureHead, text_, where_));
}

void fail(std::string text, SourceLocation where) { throw InternalFailure(std::move(text), where); }

void fatal(std::string_view text, SourceLocation where) {
  static constexpr std::string_view kFatalErrorHead = "fatal error";
  (void)write_stderr(report(kFatalErrorHead, text, where));
  std::abort();
}

}  // namespace velmoor
