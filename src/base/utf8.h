// UTF-8: the one decoder, validation with the details the module reports
// about bad input, and character boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmoor {

// The character at the start of some bytes, or why there is none.
struct Utf8Char {
  char32_t code_point = 0;
  // Bytes the character takes, 1 to 4; 0 when the bytes there are not
  // valid UTF-8.
  uint8_t length = 0;
  // When not valid: the length of the bad part, 0 when the bytes end inside
  // a sequence that could still have been completed.
  uint8_t bad = 0;
};

// Decodes the character at the start of `bytes`, which must not be empty.
// Valid means the shortest form of a code point up to U+10FFFF that is not
// a surrogate.
Utf8Char decode_utf8(std::string_view bytes) noexcept;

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

// The largest index no greater than `at` that is not inside a character of
// `text` (UTF-8): `at` itself unless it falls on a continuation byte.
// Backs up three bytes at the most, the longest a character's tail can be.
size_t floor_char_boundary(std::string_view text, size_t at) noexcept;

}  // namespace velmoor
