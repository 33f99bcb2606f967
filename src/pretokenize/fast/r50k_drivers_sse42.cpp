// The CRC-32C scalar driver of r50k. Its own translation unit under the SSE4.2
// target, so that the CRC32 instructions of the hash are inlined here and
// nowhere else; the entry calls it only after the feature word has shown
// SSE4.2 (and no vector path).
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/r50k.h"

namespace quorvex {

QV_TARGET_SSE42 size_t fill_chunk_r50k_scalar(const uint8_t* text, size_t len, FastIter& iter, PretokenRecord* out,
                                              PrefetchTarget cache) {
    return fill_chunk_scalar<next_pretoken_r50k, Crc32cHash>(text, len, iter, out, cache);
}

}  // namespace quorvex
