#include "base/failure.h"

#include <cstdlib>

#include "base/stderr.h"

namespace velmoor {
namespace {

// "velmoor: internal failure at src/mount.cpp:42: TEXT"
constexpr std::string_view kReportStart = "velmoor: ";
constexpr std::string_view kReportAt = " at ";
constexpr std::string_view kReportText = ": ";
constexpr std::string_view kInternalFailureHead = "internal failure";
constexpr std::string_view kFatalErrorHead = "fatal error";

std::string report(std::string_view head, std::string_view text, SourceLocation where) {
  std::string line;
  line.reserve(head.size() + text.size() + 64);
  line += kReportStart;
  line += head;
  line += kReportAt;
  line += where.file;
  line += ':';
  line += std::to_string(where.line);
  if (!text.empty()) {
    line += kReportText;
    line += text;
  }
  line += '\n';
  return line;
}

}  // namespace

InternalFailure::InternalFailure(std::string text, SourceLocation where)
    : text_(std::move(text)), where_(where) {
  // Best effort: a report that cannot be written must not hide the failure.
  (void)write_stderr(report(kInternalFailureHead, text_, where_));
}

void fail(std::string text, SourceLocation where) { throw InternalFailure(std::move(text), where); }

void fatal(std::string_view text, SourceLocation where) {
  (void)write_stderr(report(kFatalErrorHead, text, where));
  std::abort();
}

}  // namespace velmoor
