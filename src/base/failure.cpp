#include "base/failure.h"

#include <cstdlib>

#include "base/stderr.h"

namespace velmoor {
namespace {

std::string report(std::string_view head, std::string_view text, SourceLocation where) {
  std::string line;
  line.reserve(head.size() + text.size() + 64);
  line += "velmoor: ";
  line += head;
  line += " at ";
  line += where.file;
  line += ':';
  line += std::to_string(where.line);
  if (!text.empty()) {
    line += ": ";
    line += text;
  }
  line += '\n';
  return line;
}

}  // namespace

InternalFailure::InternalFailure(std::string text, SourceLocation where)
    : text_(std::move(text)), where_(where) {
  // Best effort: a report that cannot be written must not hide the failure.
  (void)write_stderr(report("internal failure", text_, where_));
}

void fail(std::string text, SourceLocation where) { throw InternalFailure(std::move(text), where); }

void fatal(std::string_view text, SourceLocation where) {
  (void)write_stderr(report("fatal error", text, where));
  std::abort();
}

}  // namespace velmoor
