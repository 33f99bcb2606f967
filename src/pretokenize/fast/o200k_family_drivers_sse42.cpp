// The CRC-32C scalar drivers of the o200k family. Their own translation unit
// under the SSE4.2 target, so that the CRC32 instructions of the hash are
// inlined here and nowhere else; the entries call them only after the feature
// word has shown SSE4.2.
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/o200k_family.h"

namespace quorvex {

QV_TARGET_SSE42 size_t fill_chunk_o200k_scalar(const uint8_t* text, size_t len, FastIter& iter, PretokenRecord* out,
                                               PrefetchTarget cache) {
    return fill_chunk_scalar<next_pretoken_o200k, Crc32cHash>(text, len, iter, out, cache);
}

QV_TARGET_SSE42 size_t fill_chunk_o200k_no_contractions_scalar(const uint8_t* text, size_t len, FastIter& iter,
                                                               PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_scalar<next_pretoken_o200k_no_contractions, Crc32cHash>(text, len, iter, out, cache);
}

}  // namespace quorvex
