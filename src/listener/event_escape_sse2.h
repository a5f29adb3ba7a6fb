// Escaping looks at 16 bytes at a time where the processor has SSE2 (every
// x86-64 one): which bytes of a block are escaped, and by how much each grows.
// Defines QIV_EVENTS_SSE2 there; elsewhere the byte-wise paths run alone.
#pragma once

#include "listener/event_escape.h"

#if defined(__x86_64__) || defined(_M_X64)
#define QIV_EVENTS_SSE2 1
#include <emmintrin.h>

namespace qiv {

// Per byte of a 16-byte block: how much it grows, and the mask of bytes that grow.
struct BlockGrowth {
    __m128i amp, lt, gt, quot, lf;
    explicit BlockGrowth(Escape mode)
        : amp(_mm_set1_epi8('&')),
          lt(_mm_set1_epi8('<')),
          gt(_mm_set1_epi8('>')),
          quot(_mm_set1_epi8('"')),
          // A byte no text holds after the comparison: the attribute escape leaves line feeds alone.
          lf(_mm_set1_epi8(mode == Escape::text ? '\n' : '&')) {}
    __m128i special(__m128i v) const {
        return _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot))),
                            _mm_cmpeq_epi8(v, lf));
    }
    __m128i growth(__m128i v, Escape mode) const {
        __m128i g = _mm_and_si128(_mm_cmpeq_epi8(v, amp), _mm_set1_epi8(4));
        g = _mm_or_si128(g, _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), _mm_set1_epi8(3)));
        g = _mm_or_si128(g, _mm_and_si128(_mm_cmpeq_epi8(v, quot), _mm_set1_epi8(5)));
        if (mode == Escape::text) g = _mm_or_si128(g, _mm_and_si128(_mm_cmpeq_epi8(v, lf), _mm_set1_epi8(3)));
        return g;
    }
};

}  // namespace qiv
#endif
