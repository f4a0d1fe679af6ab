/*
 * Fills a pattern in one pass from left to right, into a string reserved up front for pattern and
 * values together.
 */
#include "base/format.h"

namespace velmoor {
namespace {

constexpr std::string_view kPlaceholder = "{}";

}  // namespace

std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> values) {
  size_t length = pattern.size();
  for (std::string_view value : values) length += value.size();
  std::string text;
  text.reserve(length);
  const std::string_view* next = values.begin();
  for (;;) {
    // Only pattern text not yet copied is searched, so a "{}" inside a value is never filled.
    const size_t at = next == values.end() ? std::string_view::npos : pattern.find(kPlaceholder);
    if (at == std::string_view::npos) break;
    text.append(pattern.substr(0, at));
    text.append(*next++);
    pattern.remove_prefix(at + kPlaceholder.size());
  }
  text.append(pattern);
  return text;
}

}  // namespace velmoor
