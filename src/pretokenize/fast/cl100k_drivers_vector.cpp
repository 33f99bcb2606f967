// The vector side of the cl100k-family chunk drivers, with the CRC-32C hash
// (fill_chunk_<kind>_crc, SSE4.2) and with the multiplicative one
// (fill_chunk_<kind>_vector_mul), under the targets every vector path has.
//
// This family has no block kernels yet, so the vector side runs the scalar
// frame over the kind's step, which cuts with the rules from `pos` whatever
// `slow_until` holds: the records are those of the scalar loops, and the state
// is left in the shape the step leaves (only `pos` moves), from which the
// vector block loop will continue once it replaces these bodies.
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/mask.h"

namespace quorvex {

namespace {

template <PretokenStep Step>
QV_TARGET_VECTOR_LOOP_CRC size_t vector_side_crc(const uint8_t* text, size_t len, FastState& state,
                                                 PretokenRecord* out, PrefetchTarget cache) {
    FastIter iter{state, text, len};
    return fill_chunk_scalar<Step, Crc32cHash>(text, len, iter, out, cache);
}

template <PretokenStep Step>
QV_TARGET_VECTOR_LOOP size_t vector_side_mul(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                             PrefetchTarget cache) {
    FastIter iter{state, text, len};
    return fill_chunk_scalar<Step, MulHash>(text, len, iter, out, cache);
}

}  // namespace

QV_TARGET_VECTOR_LOOP_CRC size_t fill_chunk_cl100k_crc(const uint8_t* text, size_t len, FastState& state,
                                                       PretokenRecord* out, PrefetchTarget cache) {
    return vector_side_crc<next_pretoken_cl100k>(text, len, state, out, cache);
}

QV_TARGET_VECTOR_LOOP_CRC size_t fill_chunk_cl100k_single_digits_crc(const uint8_t* text, size_t len,
                                                                     FastState& state, PretokenRecord* out,
                                                                     PrefetchTarget cache) {
    return vector_side_crc<next_pretoken_cl100k_single_digits>(text, len, state, out, cache);
}

QV_TARGET_VECTOR_LOOP_CRC size_t fill_chunk_cl100k_newline_runs_crc(const uint8_t* text, size_t len,
                                                                    FastState& state, PretokenRecord* out,
                                                                    PrefetchTarget cache) {
    return vector_side_crc<next_pretoken_cl100k_newline_runs>(text, len, state, out, cache);
}

QV_TARGET_VECTOR_LOOP size_t fill_chunk_cl100k_vector_mul(const uint8_t* text, size_t len, FastState& state,
                                                          PretokenRecord* out, PrefetchTarget cache) {
    return vector_side_mul<next_pretoken_cl100k>(text, len, state, out, cache);
}

QV_TARGET_VECTOR_LOOP size_t fill_chunk_cl100k_single_digits_vector_mul(const uint8_t* text, size_t len,
                                                                        FastState& state, PretokenRecord* out,
                                                                        PrefetchTarget cache) {
    return vector_side_mul<next_pretoken_cl100k_single_digits>(text, len, state, out, cache);
}

QV_TARGET_VECTOR_LOOP size_t fill_chunk_cl100k_newline_runs_vector_mul(const uint8_t* text, size_t len,
                                                                       FastState& state, PretokenRecord* out,
                                                                       PrefetchTarget cache) {
    return vector_side_mul<next_pretoken_cl100k_newline_runs>(text, len, state, out, cache);
}

}  // namespace quorvex
