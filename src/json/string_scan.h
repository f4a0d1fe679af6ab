// The scan for the end of a run of plain string content, shared by the
// reader and the readers that look ahead of it.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmoor::json {

// The first byte in [p, end) that is a quote or a backslash, or with
// kControlBytesStop also a control byte (below 0x20); end when there is
// none. Rendered diagnostics make strings of several kilobytes common, so
// this loop is most of the reader's time. 32 bytes a step: keys and most
// values end within the first one, so the branch that ends the loop is
// taken once and predicted well.
template <bool kControlBytesStop>
[[gnu::always_inline]] inline const char* find_string_stop(const char* p,
                                                           const char* end) noexcept {
  auto stops = [](unsigned char c) {
    return c == '"' || c == '\\' || (kControlBytesStop && c < 0x20);
  };
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  [[maybe_unused]] const __m128i control_max = _mm_set1_epi8(0x1F);
  auto hits = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if constexpr (kControlBytesStop) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    }
    return static_cast<uint32_t>(_mm_movemask_epi8(hit));
  };
  while (end - p >= 32) {
    const uint32_t mask = hits(p) | (hits(p + 16) << 16);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  if (end - p >= 16) {
    if (const uint32_t mask = hits(p); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && !stops(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace velmoor::json
