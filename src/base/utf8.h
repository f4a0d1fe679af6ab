// UTF-8 validation with the details the module reports about bad input.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmoor {

struct Utf8Check {
  bool valid = true;
  // Bytes that are valid UTF-8 before the first bad sequence (the whole
  // length when valid).
  size_t valid_up_to = 0;
  // Length of the bad sequence; absent when the input ends inside a
  // sequence that could still have been completed.
  std::optional<size_t> error_len;
};

// Fast path for runs of ASCII; the verdict of check_utf8 without its details.
bool is_valid_utf8(std::string_view bytes) noexcept;

Utf8Check check_utf8(std::string_view bytes) noexcept;

}  // namespace velmoor
