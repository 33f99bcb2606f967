// The r50k chunk drivers: the entry the encoder calls with its own
// multiplicative loops, the CRC-32C variants it hands calls to
// (fill_chunk_r50k_crc, fill_chunk_r50k_scalar), and the drivers of every path
// and hash variant. Each loop carries the target of what it runs (see
// pretokenize/fast/mask.h); the block kernels are called out of line under
// their own targets, so nothing wider than the loop's target leaks in. The
// vector loops have one instance per kernel, chosen once per call.
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/r50k.h"

namespace quorvex {

namespace {

template <auto Kernel>
QV_TARGET_VECTOR_LOOP_CRC size_t vector_loop_crc(const uint8_t* text, size_t len, FastState& state,
                                                 PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_vector<Kernel, pretoken_end_r50k, Crc32cHash>(text, len, state, out, cache);
}

template <auto Kernel>
QV_TARGET_VECTOR_LOOP size_t vector_loop_mul(const uint8_t* text, size_t len, FastState& state,
                                             PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_vector<Kernel, pretoken_end_r50k, MulHash>(text, len, state, out, cache);
}

QV_TARGET_VECTOR_LOOP_CRC size_t fill_chunk_r50k_crc(const uint8_t* text, size_t len, FastState& state,
                                                     PretokenRecord* out, PrefetchTarget cache) {
    if (has_avx512_path()) return vector_loop_crc<block_boundaries_r50k_avx512>(text, len, state, out, cache);
    return vector_loop_crc<block_boundaries_r50k_avx2>(text, len, state, out, cache);
}

// The entry's own vector loop.
QV_TARGET_VECTOR_LOOP size_t vector_loop_own_mul(const uint8_t* text, size_t len, FastState& state,
                                                 PretokenRecord* out, PrefetchTarget cache) {
    if (has_avx512_path()) return vector_loop_mul<block_boundaries_r50k_avx512>(text, len, state, out, cache);
    return vector_loop_mul<block_boundaries_r50k_avx2>(text, len, state, out, cache);
}

QV_TARGET_SSE42 size_t fill_chunk_r50k_scalar(const uint8_t* text, size_t len, FastIter& iter, PretokenRecord* out,
                                              PrefetchTarget cache) {
    return fill_chunk_scalar<next_pretoken_r50k, Crc32cHash>(text, len, iter, out, cache);
}

}  // namespace

size_t fill_chunk_r50k(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                       PrefetchTarget cache) {
    return dispatch_fill_chunk<fill_chunk_r50k_crc, vector_loop_own_mul, fill_chunk_r50k_scalar,
                               next_pretoken_r50k>(text, len, state, out, cache);
}

// The scalar frame runs the step over the caller's state; from a state whose
// `slow_until` is all ones the step never classifies a block, whatever kernels
// the processor has: the code the entry runs without a vector path.
const PathDrivers R50K_PATH_DRIVERS{{
    {scalar_crc_on_state<fill_chunk_r50k_scalar>, scalar_mul_on_state<next_pretoken_r50k>},
    {vector_loop_crc<block_boundaries_r50k_avx2>, vector_loop_mul<block_boundaries_r50k_avx2>},
    {vector_loop_crc<block_boundaries_r50k_avx512>, vector_loop_mul<block_boundaries_r50k_avx512>},
}};

}  // namespace quorvex
