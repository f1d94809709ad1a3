// The run of string bytes that need no look of their own, found sixteen at a
// time: long strings (a blob's base64 text, a post's body) are mostly such
// bytes, and the per-byte loops of the reader and the writer take over at
// the first byte that needs one.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrel::json::detail {

// Length of the leading run of [p, p + n) without a quotation mark, a
// backslash or a control character (below 0x20); with NonAsciiStops, bytes
// from 0x80 up end the run too (the reader checks their UTF-8 itself). The
// run may be reported short, by less than sixteen bytes; never long.
template <bool NonAsciiStops>
inline std::size_t plain_run(const char* p, std::size_t n) {
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x20);
    const __m128i last_control = _mm_set1_epi8(0x1F);
    while (n - k >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        if constexpr (NonAsciiStops) {
            hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, below_space));  // signed: below 0x20 or from 0x80
        } else {
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control));
        }
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        k += 16;
    }
#else
    (void)p;
    (void)n;
#endif
    return k;
}

}  // namespace nimbrel::json::detail
