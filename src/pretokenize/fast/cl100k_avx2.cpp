// The AVX2 block kernel of the cl100k family. Every function here carries the
// AVX2 + BMI target and runs only behind has_avx2_path(); the classifier is
// classify_block_avx2's and the rules are those of cl100k_kernel.h, both
// inlined under this target.
#include <immintrin.h>

#include "pretokenize/fast/classify_avx2.h"
#include "pretokenize/fast/cl100k_kernel.h"

namespace quorvex {

QV_TARGET_CL100K_AVX2 Cl100kBlockMasks block_boundaries_cl100k_avx2(const uint8_t* text, size_t len, size_t n,
                                                                    bool digit_groups) noexcept {
    // Six bytes after the block cover the character after byte 63 and the
    // two bytes an apostrophe looks at.
    if (len < n + 70) return cl100k_detail::ALL_SLOW;
    const ClassMasks m = classify_block_avx2_inline(text, n);
    if (m.non_ascii != 0 || !cl100k_detail::ascii_before(text, n)) [[unlikely]] {
        // Continuation bytes and three- and four-byte leads, by signed
        // compares (0x80-0xFF are the negative bytes).
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + n));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + n + 32));
        const auto gather = [](__m256i lo, __m256i hi) QV_TARGET_CL100K_AVX2 {
            return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(lo))} |
                   (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32);
        };
        const __m256i below_c0 = _mm256_set1_epi8(static_cast<char>(0xC0));
        const __m256i above_ef = _mm256_set1_epi8(static_cast<char>(0xEF));
        const __m256i above_df = _mm256_set1_epi8(static_cast<char>(0xDF));
        Utf8BlockMasks u;
        u.cont = gather(_mm256_cmpgt_epi8(below_c0, a), _mm256_cmpgt_epi8(below_c0, b)) & m.non_ascii;
        u.lead4 = gather(_mm256_cmpgt_epi8(a, above_ef), _mm256_cmpgt_epi8(b, above_ef)) & m.non_ascii;
        u.lead3 = gather(_mm256_cmpgt_epi8(a, above_df), _mm256_cmpgt_epi8(b, above_df)) & m.non_ascii & ~u.lead4;
        return block_boundaries_cl100k_non_ascii(text, len, n, digit_groups, m, u);
    }
    return cl100k_detail::ascii_block(text, n, m, digit_groups);
}

}  // namespace quorvex
