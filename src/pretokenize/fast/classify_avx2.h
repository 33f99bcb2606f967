// The AVX2 byte classifier of one 64-byte block as an inline function, for
// the block kernels that classify under their own AVX2 target and want the
// masks in registers rather than through a call (classify_block_avx2 of
// fast.h is this function out of line). Include only from translation units
// whose functions carry an AVX2 target.
#pragma once

#include <immintrin.h>

#include "pretokenize/fast/fast.h"

namespace quorvex {

namespace classify_avx2_detail {

// Bytes b with (b - lo) <= span, unsigned, as a byte mask (0xFF per hit):
// the minimum of (b - lo) and span equals (b - lo) exactly when it is in range.
[[gnu::always_inline]] QV_TARGET_AVX2 inline __m256i in_range(__m256i v, uint8_t lo, uint8_t span) {
    const __m256i d = _mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(lo)));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(static_cast<char>(span))), d);
}

[[gnu::always_inline]] QV_TARGET_AVX2 inline uint64_t gather(__m256i lo_half, __m256i hi_half) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(lo_half)) |
           (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi_half))} << 32);
}

}  // namespace classify_avx2_detail

// The masks of text[n .. n+64); the caller guarantees n + 64 <= the text length.
[[gnu::always_inline]] QV_TARGET_AVX2 inline ClassMasks classify_block_avx2_inline(const uint8_t* text,
                                                                                   size_t n) noexcept {
    using namespace classify_avx2_detail;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + n));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + n + 32));
    const __m256i case_bit = _mm256_set1_epi8(0x20);
    const __m256i sp = _mm256_set1_epi8(0x20);
    const __m256i lf = _mm256_set1_epi8(0x0A);
    const __m256i cr = _mm256_set1_epi8(0x0D);
    const __m256i quote = _mm256_set1_epi8(0x27);

    const __m256i crlf_a = _mm256_or_si256(_mm256_cmpeq_epi8(a, lf), _mm256_cmpeq_epi8(a, cr));
    const __m256i crlf_b = _mm256_or_si256(_mm256_cmpeq_epi8(b, lf), _mm256_cmpeq_epi8(b, cr));

    ClassMasks m;
    m.letter = gather(in_range(_mm256_or_si256(a, case_bit), 0x61, 25),
                      in_range(_mm256_or_si256(b, case_bit), 0x61, 25));
    m.digit = gather(in_range(a, 0x30, 9), in_range(b, 0x30, 9));
    m.space = gather(_mm256_cmpeq_epi8(a, sp), _mm256_cmpeq_epi8(b, sp));
    m.crlf = gather(crlf_a, crlf_b);
    // 0x09..0x0D without the CR and LF bytes.
    m.other_ws = gather(_mm256_andnot_si256(crlf_a, in_range(a, 0x09, 4)),
                        _mm256_andnot_si256(crlf_b, in_range(b, 0x09, 4)));
    m.non_ascii = gather(a, b);  // movemask takes each byte's top bit
    m.apostrophe = gather(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(b, quote));
    return m;
}

}  // namespace quorvex
