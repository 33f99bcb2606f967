// The AVX2 block kernel of the r50k pretokenizer. Every function here carries
// the AVX2 + BMI target and runs only behind has_avx2_path().
#include <immintrin.h>

#include "pretokenize/fast/letter_groups.h"
#include "pretokenize/fast/r50k.h"

namespace quorvex {

QV_TARGET_R50K_AVX2 R50kBlockMasks block_boundaries_r50k_avx2(const uint8_t* text, size_t len, size_t n) noexcept {
    // Six bytes after the block cover the character after byte 63 and the
    // bytes an apostrophe looks at.
    if (len < n + 70) return {0, ~uint64_t{0}};
    const ClassMasks m = classify_block_avx2(text, n);
    const uint64_t whitespace = m.space | m.other_ws | m.crlf;
    if (m.non_ascii != 0 || !ascii_before(text, n)) [[unlikely]] {
        // Continuation bytes 0x80-0xBF and three- and four-byte leads, by
        // signed compares (0x80-0xFF are the negative bytes).
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + n));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + n + 32));
        const auto gather = [](__m256i lo, __m256i hi) QV_TARGET_R50K_AVX2 {
            return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(lo))} |
                   (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32);
        };
        const __m256i below_c0 = _mm256_set1_epi8(static_cast<char>(0xC0));
        const __m256i above_ef = _mm256_set1_epi8(static_cast<char>(0xEF));
        const __m256i above_df = _mm256_set1_epi8(static_cast<char>(0xDF));
        r50k_detail::Utf8Masks utf8;
        utf8.cont = gather(_mm256_cmpgt_epi8(below_c0, a), _mm256_cmpgt_epi8(below_c0, b));
        const uint64_t from_e0 = gather(_mm256_cmpgt_epi8(a, above_df), _mm256_cmpgt_epi8(b, above_df)) & m.non_ascii;
        utf8.lead4 = gather(_mm256_cmpgt_epi8(a, above_ef), _mm256_cmpgt_epi8(b, above_ef)) & m.non_ascii;
        utf8.lead3 = from_e0 & ~utf8.lead4;
        // The block's bytes and the two after it are readable (len >= n + 70).
        const LeadClasses classes = lead_classes_avx2(text, n, m.non_ascii & ~utf8.cont & ~from_e0, utf8.lead3);
        utf8.letter = classes.letter;
        utf8.other = classes.other;
        return r50k_detail::general_block(text, len, n, m.letter, m.digit, m.space, whitespace, m.non_ascii,
                                          m.apostrophe, utf8);
    }
    return r50k_detail::ascii_block(text, len, n, m.letter, m.digit, m.space, whitespace, m.apostrophe);
}

}  // namespace quorvex
