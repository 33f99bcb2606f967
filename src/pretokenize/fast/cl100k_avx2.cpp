// The AVX2 block kernels of the cl100k family and of LettersMarks. Every
// function here carries the AVX2 + BMI target and runs only behind
// has_avx2_path(); the classifier is classify_block_avx2's and the rules are
// those of cl100k_kernel.h, both inlined under this target. The two kernels
// are one body that differs in the non-ASCII block path it hands to (the
// class fold) and in the digit flag, which LettersMarks fixes to single
// digits.
#include <immintrin.h>

#include "pretokenize/fast/classify_avx2.h"
#include "pretokenize/fast/cl100k_kernel.h"
#include "pretokenize/fast/letter_groups.h"

namespace quorvex {

namespace {

// The block's classes, and its continuation bytes and three- and four-byte
// leads by signed compares (0x80-0xFF are the negative bytes).
[[gnu::always_inline]] QV_TARGET_CL100K_AVX2 inline ClassMasks classify(const uint8_t* text, size_t n) noexcept {
    return classify_block_avx2_inline(text, n);
}

[[gnu::always_inline]] QV_TARGET_CL100K_AVX2 inline Utf8BlockMasks utf8_kinds(const uint8_t* text, size_t n,
                                                                              const ClassMasks& m) noexcept {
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
    const uint64_t from_e0 = gather(_mm256_cmpgt_epi8(a, above_df), _mm256_cmpgt_epi8(b, above_df)) & m.non_ascii;
    u.lead3 = from_e0 & ~u.lead4;
    // The block's bytes and the two after it are readable (len >= n + 70).
    u.letter = letter_leads_avx2(text, n, m.non_ascii & ~u.cont & ~from_e0, u.lead3);
    return u;
}

}  // namespace

QV_CL100K_FAMILY_KERNELS(QV_TARGET_CL100K_AVX2, avx2)

}  // namespace quorvex
