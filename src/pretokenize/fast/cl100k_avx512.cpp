// The AVX-512 block kernels of the cl100k family and of LettersMarks: the
// AVX2 kernels' masks, with the byte classes taken by 512-bit compares
// straight into mask registers. Every function here carries the AVX-512 + BMI
// target and runs only behind has_avx512_path(); only the classification
// differs from the AVX2 kernels, the rules are those of cl100k_kernel.h.
#include <immintrin.h>

#include "pretokenize/fast/classify_avx512.h"
#include "pretokenize/fast/cl100k_kernel.h"
#include "pretokenize/fast/letter_groups.h"

namespace quorvex {

namespace {

[[gnu::always_inline]] QV_TARGET_CL100K_AVX512 inline ClassMasks classify(const uint8_t* text, size_t n) noexcept {
    return classify_block_avx512_inline(_mm512_loadu_si512(text + n));
}

[[gnu::always_inline]] QV_TARGET_CL100K_AVX512 inline Utf8BlockMasks utf8_masks(const uint8_t* text, size_t n,
                                                                                const ClassMasks& m) noexcept {
    // The block's bytes and the two after it are readable (len >= n + 70).
    return utf8_masks_avx512<Utf8BlockMasks>(text, n, _mm512_loadu_si512(text + n), m.non_ascii);
}

}  // namespace

QV_CL100K_FAMILY_KERNELS(QV_TARGET_CL100K_AVX512, avx512)

}  // namespace quorvex
