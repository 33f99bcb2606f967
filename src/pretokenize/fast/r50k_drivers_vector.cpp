// The vector loops of the r50k chunk drivers: the frame of mask.h over the
// r50k block kernels and pretoken rules, with the CRC-32C hash
// (fill_chunk_r50k_crc, SSE4.2) and with the multiplicative one
// (fill_chunk_r50k_vector_mul). Both carry the bit-manipulation instructions
// that every vector path has; the kernels themselves are called out of line
// under their own targets, so nothing wider than those leaks in here. Each
// hash has one instance per kernel, chosen once per call.
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/r50k.h"

namespace quorvex {

namespace {

template <auto Kernel>
QV_TARGET_VECTOR_LOOP_CRC size_t r50k_vector_crc(const uint8_t* text, size_t len, FastState& state,
                                                 PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_vector<Kernel, pretoken_end_r50k, Crc32cHash>(text, len, state, out, cache);
}

template <auto Kernel>
QV_TARGET_VECTOR_LOOP size_t r50k_vector_mul(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                             PrefetchTarget cache) {
    return fill_chunk_vector<Kernel, pretoken_end_r50k, MulHash>(text, len, state, out, cache);
}

}  // namespace

QV_TARGET_VECTOR_LOOP_CRC size_t fill_chunk_r50k_crc(const uint8_t* text, size_t len, FastState& state,
                                                     PretokenRecord* out, PrefetchTarget cache) {
    if (has_avx512_path()) return r50k_vector_crc<block_boundaries_r50k_avx512>(text, len, state, out, cache);
    return r50k_vector_crc<block_boundaries_r50k_avx2>(text, len, state, out, cache);
}

QV_TARGET_VECTOR_LOOP size_t fill_chunk_r50k_vector_mul(const uint8_t* text, size_t len, FastState& state,
                                                        PretokenRecord* out, PrefetchTarget cache) {
    if (has_avx512_path()) return r50k_vector_mul<block_boundaries_r50k_avx512>(text, len, state, out, cache);
    return r50k_vector_mul<block_boundaries_r50k_avx2>(text, len, state, out, cache);
}

size_t fill_chunk_r50k_vector_path(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                   PrefetchTarget cache, R50kPath path, HashVariant hash) {
    QV_CHECK(path != R50kPath::Scalar && r50k_path_available(path), "r50k vector loop: kernel not available");
    const bool avx512 = path == R50kPath::Avx512;
    if (hash == HashVariant::Crc32c) {
        QV_CHECK((cpu_features() & CPU_FEATURE_SSE42) != 0, "r50k driver: CRC-32C hash needs SSE4.2");
        return avx512 ? r50k_vector_crc<block_boundaries_r50k_avx512>(text, len, state, out, cache)
                      : r50k_vector_crc<block_boundaries_r50k_avx2>(text, len, state, out, cache);
    }
    return avx512 ? r50k_vector_mul<block_boundaries_r50k_avx512>(text, len, state, out, cache)
                  : r50k_vector_mul<block_boundaries_r50k_avx2>(text, len, state, out, cache);
}

}  // namespace quorvex
