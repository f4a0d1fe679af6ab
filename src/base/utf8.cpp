#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmoor {
namespace {

// Skips a prefix of plain ASCII, 16 bytes at a time where SSE2 is there
// (always on x86-64), 8 at a time otherwise.
size_t ascii_prefix(const unsigned char* p, size_t n) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  // Long runs of ASCII are the rule in the build tool's output: test 64
  // bytes per branch, then find the first high byte 16 at a time.
  for (; i + 64 <= n; i += 64) {
    const auto* q = reinterpret_cast<const __m128i*>(p + i);
    __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                               _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(v) != 0) break;
  }
#else
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
#endif
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Checks one multi-byte sequence starting at p[0] (>= 0x80). Returns its
// length when valid, 0 otherwise, with *bad set to the length of the bad
// part (0 when the input ends inside a sequence that could be completed).
size_t sequence(const unsigned char* p, size_t n, size_t* bad) noexcept {
  unsigned char b0 = p[0];
  size_t width;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k < width; ++k) {
    if (k >= n) {
      *bad = 0;
      return 0;
    }
    unsigned char b = p[k];
    unsigned char l = k == 1 ? lo : 0x80;
    unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *bad = k;
      return 0;
    }
  }
  return width;
}

}  // namespace

Utf8Check check_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    if (i >= n) break;
    size_t bad = 0;
    size_t width = sequence(p + i, n - i, &bad);
    if (width == 0) {
      Utf8Check check;
      check.valid = false;
      check.valid_up_to = i;
      if (bad != 0) check.error_len = bad;
      return check;
    }
    i += width;
  }
  Utf8Check check;
  check.valid_up_to = n;
  return check;
}

bool is_valid_utf8(std::string_view bytes) noexcept { return check_utf8(bytes).valid; }

}  // namespace velmoor
