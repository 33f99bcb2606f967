// The CRC-32C scalar drivers of the cl100k family. Their own translation unit
// under the SSE4.2 target, so that the CRC32 instructions of the hash are
// inlined here and nowhere else; the entries call them only after the feature
// word has shown SSE4.2 (and no vector path).
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/mask.h"

namespace quorvex {

QV_TARGET_SSE42 size_t fill_chunk_cl100k_scalar(const uint8_t* text, size_t len, FastIter& iter, PretokenRecord* out,
                                                PrefetchTarget cache) {
    return fill_chunk_scalar<next_pretoken_cl100k, Crc32cHash>(text, len, iter, out, cache);
}

QV_TARGET_SSE42 size_t fill_chunk_cl100k_single_digits_scalar(const uint8_t* text, size_t len, FastIter& iter,
                                                              PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_scalar<next_pretoken_cl100k_single_digits, Crc32cHash>(text, len, iter, out, cache);
}

QV_TARGET_SSE42 size_t fill_chunk_cl100k_newline_runs_scalar(const uint8_t* text, size_t len, FastIter& iter,
                                                             PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_scalar<next_pretoken_cl100k_newline_runs, Crc32cHash>(text, len, iter, out, cache);
}

}  // namespace quorvex
