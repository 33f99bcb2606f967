// The non-ASCII block paths of the o200k family, which both kernels of a kind
// call out of line for a block that holds, or follows, bytes of 0x80 and
// above. For now they decide nothing: the whole block goes to the pretoken
// rules, which is always a valid answer.
#include "pretokenize/fast/o200k_family.h"

namespace quorvex {

O200kBlockMasks block_boundaries_o200k_non_ascii(const uint8_t*, size_t, size_t, const ClassMasks&, UpperSlash) {
    return {0, ~uint64_t{0}};
}

O200kBlockMasks block_boundaries_o200k_no_contractions_non_ascii(const uint8_t*, size_t, size_t, const ClassMasks&,
                                                                 UpperSlash) {
    return {0, ~uint64_t{0}};
}

}  // namespace quorvex
