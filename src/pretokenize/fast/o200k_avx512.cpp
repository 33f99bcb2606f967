// The AVX-512 block kernels of the o200k family: the AVX2 kernels' masks, with
// the byte classes taken by 512-bit compares into mask registers. Every
// function here carries the AVX-512 + BMI target and runs only behind
// has_avx512_path(); only the classification differs from the AVX2 kernels,
// and the block paths they call read the groups of a block's leads with
// AVX-512 instructions too.
#include <immintrin.h>

#include "pretokenize/fast/cjk_groups.h"
#include "pretokenize/fast/classify_avx512.h"
#include "pretokenize/fast/o200k_kernel.h"

namespace quorvex {

namespace {

template <bool kContractions>
[[gnu::always_inline]] QV_TARGET_O200K_AVX512 inline O200kBlockMasks kernel(const uint8_t* text, size_t len,
                                                                            size_t n) noexcept {
    if (len < n + 70) return o200k_detail::ALL_SLOW;
    const __m512i v = _mm512_loadu_si512(text + n);
    if (o200k_detail::dense_block(_mm512_movepi8_mask(v))) [[unlikely]] {
        const __m512i d = _mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(0xE0)));
        if (o200k_detail::long_word_block(_mm512_cmple_epu8_mask(d, _mm512_set1_epi8(9)))) {
            if (o200k_detail::indic_block(_mm512_cmple_epu8_mask(d, _mm512_set1_epi8(1))))
                return o200k_detail::indic_block_masks<kContractions, true>(
                    text, len, n, classify_block_avx512_inline(v), UpperSlash{upper_avx512(v), slash_avx512(v)});
            return o200k_detail::long_word_block_masks<kContractions, true>(
                text, len, n, classify_block_avx512_inline(v), UpperSlash{upper_avx512(v), slash_avx512(v)},
                cjk_leads_avx512(text, n));
        }
    }
    return o200k_detail::classified_block<kContractions, true>(text, len, n, classify_block_avx512_inline(v),
                                                               UpperSlash{upper_avx512(v), slash_avx512(v)});
}

}  // namespace

QV_TARGET_O200K_AVX512 O200kBlockMasks block_boundaries_o200k_avx512(const uint8_t* text, size_t len,
                                                                     size_t n) noexcept {
    return kernel<true>(text, len, n);
}

QV_TARGET_O200K_AVX512 O200kBlockMasks block_boundaries_o200k_no_contractions_avx512(const uint8_t* text,
                                                                                     size_t len,
                                                                                     size_t n) noexcept {
    return kernel<false>(text, len, n);
}

}  // namespace quorvex
