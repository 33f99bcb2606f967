// The AVX2 block kernels of the o200k family. Every function here carries the
// AVX2 + BMI target and runs only behind has_avx2_path(); the classifier is
// classify_block_avx2's plus the "A"-"Z" and "/" masks, and the rules are
// those of o200k_kernel.h, all inlined under this target.
#include <immintrin.h>

#include "pretokenize/fast/cjk_groups.h"
#include "pretokenize/fast/classify_avx2.h"
#include "pretokenize/fast/o200k_kernel.h"

namespace quorvex {

namespace {

[[gnu::always_inline]] QV_TARGET_O200K_AVX2 inline UpperSlash upper_slash(const uint8_t* text, size_t n) noexcept {
    using namespace classify_avx2_detail;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + n));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + n + 32));
    const __m256i slash = _mm256_set1_epi8(0x2F);
    return {gather(in_range(a, 0x41, 25), in_range(b, 0x41, 25)),
            gather(_mm256_cmpeq_epi8(a, slash), _mm256_cmpeq_epi8(b, slash))};
}

template <bool kContractions>
[[gnu::always_inline]] QV_TARGET_O200K_AVX2 inline O200kBlockMasks kernel(const uint8_t* text, size_t len,
                                                                          size_t n) noexcept {
    // Six bytes after the block cover the character after byte 63.
    if (len < n + 70) return o200k_detail::ALL_SLOW;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + n));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + n + 32));
    if (o200k_detail::dense_block(classify_avx2_detail::gather(a, b))) [[unlikely]] {
        using classify_avx2_detail::gather;
        using classify_avx2_detail::in_range;
        if (o200k_detail::long_word_block(gather(in_range(a, 0xE0, 9), in_range(b, 0xE0, 9)))) {
            if (o200k_detail::indic_block(gather(in_range(a, 0xE0, 1), in_range(b, 0xE0, 1))))
                return o200k_detail::indic_block_masks<kContractions>(text, len, n, classify_block_avx2_inline(text, n),
                                                                      upper_slash(text, n));
            return o200k_detail::long_word_block_masks<kContractions>(
                text, len, n, classify_block_avx2_inline(text, n), upper_slash(text, n), cjk_leads_avx2(text, n));
        }
    }
    return o200k_detail::classified_block<kContractions>(text, len, n, classify_block_avx2_inline(text, n),
                                                         upper_slash(text, n));
}

}  // namespace

QV_TARGET_O200K_AVX2 UpperSlash classify_upper_slash_avx2(const uint8_t* text, size_t n) noexcept {
    return upper_slash(text, n);
}

QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_avx2(const uint8_t* text, size_t len, size_t n) noexcept {
    return kernel<true>(text, len, n);
}

QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_no_contractions_avx2(const uint8_t* text, size_t len,
                                                                                 size_t n) noexcept {
    return kernel<false>(text, len, n);
}

}  // namespace quorvex
