// The non-ASCII block path of the cl100k family, which both kernels call out
// of line for a block that holds, or follows, bytes of 0x80 and above. It
// runs only behind a vector path, so it may use the bit-manipulation
// instructions every vector path has; the body is cl100k_kernel.h's, with the
// BASIC_CLASSES fold.
#include "pretokenize/fast/cl100k_kernel.h"

namespace quorvex {

QV_TARGET_VECTOR_LOOP Cl100kBlockMasks block_boundaries_cl100k_non_ascii(const uint8_t* text, size_t len, size_t n,
                                                                         bool digit_groups, const ClassMasks& masks,
                                                                         const Utf8BlockMasks& utf8) {
    return cl100k_detail::non_ascii_block<cl100k_detail::BasicFold>(text, len, n, digit_groups, masks, utf8);
}

}  // namespace quorvex
