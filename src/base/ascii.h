// ASCII letters compared without regard to case, as Windows compares drive
// letters, server and share names and file name extensions.
#pragma once

#include <string_view>

namespace velmoor {

inline bool same_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

inline bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view ending) noexcept {
  return text.size() >= ending.size() &&
         same_ignoring_ascii_case(text.substr(text.size() - ending.size()), ending);
}

}  // namespace velmoor
