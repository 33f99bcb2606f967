// The r50k chunk drivers: the entry the encoder calls, its own scalar loop
// with the multiplicative hash, and the test-only driver on a forced path.
// Baseline code; the vector loops are in r50k_drivers_vector.cpp and the
// CRC-32C scalar loop in r50k_drivers_sse42.cpp, each under its own target.
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/r50k.h"

namespace quorvex {

size_t fill_chunk_r50k(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                       PrefetchTarget cache) {
    return dispatch_fill_chunk<fill_chunk_r50k_crc, fill_chunk_r50k_vector_mul, fill_chunk_r50k_scalar,
                               next_pretoken_r50k>(text, len, state, out, cache);
}

size_t fill_chunk_r50k_path(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                            PrefetchTarget cache, R50kPath path, HashVariant hash) {
    QV_CHECK(r50k_path_available(path), "r50k path not available on this processor");
    if (hash == HashVariant::Crc32c)
        QV_CHECK((cpu_features() & CPU_FEATURE_SSE42) != 0, "r50k driver: CRC-32C hash needs SSE4.2");
    if (path != R50kPath::Scalar) return fill_chunk_r50k_vector_path(text, len, state, out, cache, path, hash);

    // With `slow_until` all ones the step never classifies a block, whatever
    // kernels the processor has: the same code the entry runs without a
    // vector path.
    QV_CHECK(state.slow_until == FAST_NONE, "r50k scalar driver: state not built for the scalar path");
    FastIter iter{state, text, len};
    if (hash == HashVariant::Crc32c) return fill_chunk_r50k_scalar(text, len, iter, out, cache);
    return fill_chunk_scalar<next_pretoken_r50k, MulHash>(text, len, iter, out, cache);
}

}  // namespace quorvex
