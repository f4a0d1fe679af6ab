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

// The one decoder. Validation alone does not need the code point, and the
// stream checks every line it reads: kValue leaves its arithmetic out.
template <bool kValue>
Utf8Char decode(const unsigned char* p, size_t n) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return Utf8Char{b0, 1, 0};
  size_t width;
  char32_t c = 0;
  // The second byte's range also rules out overlong forms, surrogates and
  // code points past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    if constexpr (kValue) c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if constexpr (kValue) c = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if constexpr (kValue) c = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return Utf8Char{0, 0, 1};
  }
  for (size_t k = 1; k < width; ++k) {
    if (k >= n) return Utf8Char{0, 0, 0};
    const unsigned char b = p[k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      return Utf8Char{0, 0, static_cast<uint8_t>(k)};
    }
    if constexpr (kValue) c = (c << 6) | (b & 0x3Fu);
  }
  return Utf8Char{c, static_cast<uint8_t>(width), 0};
}

}  // namespace

Utf8Char decode_utf8(std::string_view bytes) noexcept {
  return decode<true>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Utf8Check check_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    if (i >= n) break;
    const Utf8Char c = decode<false>(p + i, n - i);
    if (c.length == 0) {
      Utf8Check check;
      check.valid = false;
      check.valid_up_to = i;
      if (c.bad != 0) check.error_len = c.bad;
      return check;
    }
    i += c.length;
  }
  Utf8Check check;
  check.valid_up_to = n;
  return check;
}

bool is_valid_utf8(std::string_view bytes) noexcept { return check_utf8(bytes).valid; }

size_t floor_char_boundary(std::string_view text, size_t at) noexcept {
  if (at >= text.size()) return text.size();
  size_t cut = at;
  while (at - cut < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace velmoor
