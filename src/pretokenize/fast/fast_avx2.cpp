// AVX2 code of the framework: the byte classifier of one 64-byte block, out
// of line (its body is classify_avx2.h's, which kernels may inline). Every
// function here carries the AVX2 target and runs only behind a dispatch on the
// feature word.
#include "pretokenize/fast/classify_avx2.h"
#include "pretokenize/fast/fast.h"

namespace quorvex {

QV_TARGET_AVX2 ClassMasks classify_block_avx2(const uint8_t* text, size_t n) noexcept {
    return classify_block_avx2_inline(text, n);
}

}  // namespace quorvex
