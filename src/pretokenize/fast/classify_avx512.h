// The AVX-512 byte classifier of one 64-byte block: the masks of
// classify_block_avx2, bit for bit, taken by 512-bit compares straight into
// mask registers. Include only from translation units whose functions carry
// an AVX-512 (F, BW) target.
#pragma once

#include <immintrin.h>

#include "pretokenize/fast/fast.h"

#define QV_TARGET_CLASSIFY_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,lzcnt,popcnt")))

namespace quorvex {

namespace classify_avx512_detail {

// Bytes b of v with (b - lo) <= span, unsigned.
[[gnu::always_inline]] QV_TARGET_CLASSIFY_AVX512 inline uint64_t in_range(__m512i v, uint8_t lo,
                                                                          uint8_t span) noexcept {
    const __m512i d = _mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(lo)));
    return _mm512_cmple_epu8_mask(d, _mm512_set1_epi8(static_cast<char>(span)));
}

}  // namespace classify_avx512_detail

// The masks of the 64 bytes loaded in v.
[[gnu::always_inline]] QV_TARGET_CLASSIFY_AVX512 inline ClassMasks classify_block_avx512_inline(__m512i v) noexcept {
    using classify_avx512_detail::in_range;
    ClassMasks m;
    m.letter = in_range(_mm512_or_si512(v, _mm512_set1_epi8(0x20)), 0x61, 25);
    m.digit = in_range(v, 0x30, 9);
    m.space = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x20));
    m.crlf = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x0A)) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x0D));
    m.other_ws = in_range(v, 0x09, 4) & ~m.crlf;
    m.non_ascii = _mm512_movepi8_mask(v);
    m.apostrophe = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x27));
    return m;
}

// "A"-"Z" and "/" of the 64 bytes loaded in v.
[[gnu::always_inline]] QV_TARGET_CLASSIFY_AVX512 inline uint64_t upper_avx512(__m512i v) noexcept {
    return classify_avx512_detail::in_range(v, 0x41, 25);
}
[[gnu::always_inline]] QV_TARGET_CLASSIFY_AVX512 inline uint64_t slash_avx512(__m512i v) noexcept {
    return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x2F));
}

}  // namespace quorvex
