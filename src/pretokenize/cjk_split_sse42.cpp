// The CRC-32C copy of the CjkSplit scalar driver. It lives in its own
// translation unit under the SSE4.2 target so that the CRC32 instructions of
// the hash are inlined here and nowhere else; the baseline entry in
// cjk_split.cpp calls it only after the feature word has shown SSE4.2.
#include "pretokenize/cjk_split.h"
#include "pretokenize/fast/mask.h"

namespace quorvex {

QV_TARGET_SSE42 size_t fill_chunk_cjk_split_scalar(const uint8_t* text, size_t len, CjkSplitIter& iter,
                                                   PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_scalar<next_pretoken_cjk_split, Crc32cHash>(text, len, iter, out, cache);
}

}  // namespace quorvex
