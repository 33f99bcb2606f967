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
#include "pretokenize/fast/utf8_block.h"

namespace quorvex {

namespace {

[[gnu::always_inline]] QV_TARGET_CL100K_AVX2 inline ClassMasks classify(const uint8_t* text, size_t n) noexcept {
    return classify_block_avx2_inline(text, n);
}

[[gnu::always_inline]] QV_TARGET_CL100K_AVX2 inline Utf8BlockMasks utf8_masks(const uint8_t* text, size_t n,
                                                                              const ClassMasks& m) noexcept {
    const Utf8Kinds k = utf8_kinds(text, n, m.non_ascii);
    Utf8BlockMasks u;
    u.cont = k.cont;
    u.lead3 = k.lead3;
    u.lead4 = k.lead4;
    // The block's bytes and the two after it are readable (len >= n + 70).
    const LeadClasses classes = lead_classes_avx2(text, n, k.lead2, k.lead3);
    u.letter = classes.letter;
    u.other = classes.other;
    return u;
}

}  // namespace

QV_CL100K_FAMILY_KERNELS(QV_TARGET_CL100K_AVX2, avx2)

}  // namespace quorvex
