// The AVX-512 block kernel of the cl100k family: the AVX2 kernel's masks, with
// the byte classes taken by 512-bit compares straight into mask registers.
// Every function here carries the AVX-512 + BMI target and runs only behind
// has_avx512_path(); only the classification differs from the AVX2 kernel,
// the rules are those of cl100k_kernel.h.
#include <immintrin.h>

#include "pretokenize/fast/classify_avx512.h"
#include "pretokenize/fast/cl100k_kernel.h"

namespace quorvex {

QV_TARGET_CL100K_AVX512 Cl100kBlockMasks block_boundaries_cl100k_avx512(const uint8_t* text, size_t len, size_t n,
                                                                        bool digit_groups) noexcept {
    if (len < n + 70) return cl100k_detail::ALL_SLOW;
    const __m512i v = _mm512_loadu_si512(text + n);
    const ClassMasks m = classify_block_avx512_inline(v);
    if (m.non_ascii != 0 || !cl100k_detail::ascii_before(text, n)) [[unlikely]] {
        Utf8BlockMasks u;
        u.cont = m.non_ascii & _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xC0)));
        u.lead4 = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xF0)));
        u.lead3 = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xE0))) & ~u.lead4;
        return block_boundaries_cl100k_non_ascii(text, len, n, digit_groups, m, u);
    }
    return cl100k_detail::ascii_block(text, n, m, digit_groups);
}

}  // namespace quorvex
