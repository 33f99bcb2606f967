// The non-ASCII block paths of the cl100k family and of LettersMarks, which
// the kernels call out of line for a block that holds, or follows, bytes of
// 0x80 and above. They run only behind a vector path, so they may use the
// bit-manipulation instructions every vector path has; the body is
// cl100k_kernel.h's, with the BASIC_CLASSES fold for the cl100k kinds and the
// MARK_CLASSES fold (marks as letters) and single digits for LettersMarks.
#include "pretokenize/fast/cl100k_kernel.h"

namespace quorvex {

QV_TARGET_VECTOR_LOOP Cl100kBlockMasks block_boundaries_cl100k_non_ascii(const uint8_t* text, size_t len, size_t n,
                                                                         bool digit_groups, const ClassMasks& masks,
                                                                         const Utf8BlockMasks& utf8) {
    return cl100k_detail::non_ascii_block<cl100k_detail::BasicFold>(text, len, n, digit_groups, masks, utf8);
}

QV_TARGET_VECTOR_LOOP Cl100kBlockMasks block_boundaries_letters_marks_non_ascii(const uint8_t* text, size_t len,
                                                                                size_t n, const ClassMasks& masks,
                                                                                const Utf8BlockMasks& utf8) {
    return cl100k_detail::non_ascii_block<cl100k_detail::MarkFold>(text, len, n, false, masks, utf8);
}

}  // namespace quorvex
