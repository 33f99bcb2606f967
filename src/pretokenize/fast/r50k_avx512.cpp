// The AVX-512 block kernel of the r50k pretokenizer: the same masks as the
// AVX2 kernel, with the byte classes taken by 512-bit compares straight into
// mask registers. Every function here carries the AVX-512 + BMI target and
// runs only behind has_avx512_path().
#include <immintrin.h>

#include "pretokenize/fast/letter_groups.h"
#include "pretokenize/fast/r50k.h"

namespace quorvex {

namespace {

// Bytes b of v with (b - lo) <= span, unsigned.
QV_TARGET_R50K_AVX512 inline uint64_t in_range(__m512i v, uint8_t lo, uint8_t span) noexcept {
    const __m512i d = _mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(lo)));
    return _mm512_cmple_epu8_mask(d, _mm512_set1_epi8(static_cast<char>(span)));
}

}  // namespace

QV_TARGET_R50K_AVX512 R50kBlockMasks block_boundaries_r50k_avx512(const uint8_t* text, size_t len,
                                                                  size_t n) noexcept {
    if (len < n + 70) return {0, ~uint64_t{0}};
    const __m512i v = _mm512_loadu_si512(text + n);
    const uint64_t letter = in_range(_mm512_or_si512(v, _mm512_set1_epi8(0x20)), 0x61, 25);
    const uint64_t digit = in_range(v, 0x30, 9);
    const uint64_t space = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x20));
    const uint64_t whitespace = in_range(v, 0x09, 4) | space;
    const uint64_t non_ascii = _mm512_movepi8_mask(v);
    const uint64_t apostrophe = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x27));
    if (non_ascii != 0 || !ascii_before(text, n)) [[unlikely]] {
        // The block's bytes and the two after it are readable (len >= n + 70).
        return r50k_detail::general_block(text, len, n, letter, digit, space, whitespace, non_ascii, apostrophe,
                                          utf8_masks_avx512<r50k_detail::Utf8Masks>(text, n, v, non_ascii));
    }
    return r50k_detail::ascii_block(text, len, n, letter, digit, space, whitespace, apostrophe);
}

}  // namespace quorvex
