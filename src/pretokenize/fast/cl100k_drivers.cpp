// The cl100k-family chunk drivers: the entries the encoder calls, their own
// scalar loops with the multiplicative hash, and the test-only driver on a
// forced path. Baseline code; the vector side is in cl100k_drivers_vector.cpp,
// the kernels in cl100k_avx2.cpp and cl100k_avx512.cpp, and the CRC-32C scalar
// loops in cl100k_drivers_sse42.cpp, each under its own target.
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/mask.h"

namespace quorvex {

size_t fill_chunk_cl100k(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                         PrefetchTarget cache) {
    return dispatch_fill_chunk<fill_chunk_cl100k_crc, fill_chunk_cl100k_vector_mul, fill_chunk_cl100k_scalar,
                               next_pretoken_cl100k>(text, len, state, out, cache);
}

size_t fill_chunk_cl100k_single_digits(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                       PrefetchTarget cache) {
    return dispatch_fill_chunk<fill_chunk_cl100k_single_digits_crc, fill_chunk_cl100k_single_digits_vector_mul,
                               fill_chunk_cl100k_single_digits_scalar, next_pretoken_cl100k_single_digits>(
        text, len, state, out, cache);
}

size_t fill_chunk_cl100k_newline_runs(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                      PrefetchTarget cache) {
    return dispatch_fill_chunk<fill_chunk_cl100k_newline_runs_crc, fill_chunk_cl100k_newline_runs_vector_mul,
                               fill_chunk_cl100k_newline_runs_scalar, next_pretoken_cl100k_newline_runs>(
        text, len, state, out, cache);
}

namespace {

// The scalar loops of one kind, for the forced driver.
struct KindDrivers {
    ScalarChunkDriver scalar_crc;
    size_t (*scalar_mul)(const uint8_t* text, size_t len, FastIter& iter, PretokenRecord* out, PrefetchTarget cache);
};

template <PretokenStep Step>
size_t scalar_mul(const uint8_t* text, size_t len, FastIter& iter, PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_scalar<Step, MulHash>(text, len, iter, out, cache);
}

KindDrivers drivers_of(FastKind kind) {
    switch (kind) {
        case FastKind::Cl100k:
            return {fill_chunk_cl100k_scalar, scalar_mul<next_pretoken_cl100k>};
        case FastKind::Cl100kSingleDigits:
            return {fill_chunk_cl100k_single_digits_scalar, scalar_mul<next_pretoken_cl100k_single_digits>};
        case FastKind::Cl100kNewlineRuns:
            return {fill_chunk_cl100k_newline_runs_scalar, scalar_mul<next_pretoken_cl100k_newline_runs>};
        default:
            break;
    }
    internal_failure("not a cl100k-family pretokenizer kind: " + std::to_string(static_cast<unsigned>(kind)));
}

}  // namespace

size_t fill_chunk_cl100k_family_path(FastKind kind, const uint8_t* text, size_t len, FastState& state,
                                     PretokenRecord* out, PrefetchTarget cache, R50kPath path, HashVariant hash) {
    const KindDrivers drivers = drivers_of(kind);
    QV_CHECK(r50k_path_available(path), "cl100k path not available on this processor");
    const bool crc = hash == HashVariant::Crc32c;
    if (crc) QV_CHECK((cpu_features() & CPU_FEATURE_SSE42) != 0, "cl100k driver: CRC-32C hash needs SSE4.2");
    if (path != R50kPath::Scalar)
        return fill_chunk_cl100k_family_vector_path(kind, text, len, state, out, cache, path, hash);

    // With `slow_until` all ones the step never classifies a block, whatever
    // the processor has: the same code the entry runs without a vector path.
    QV_CHECK(state.slow_until == FAST_NONE, "cl100k scalar driver: state not built for the scalar path");
    FastIter iter{state, text, len};
    return crc ? drivers.scalar_crc(text, len, iter, out, cache) : drivers.scalar_mul(text, len, iter, out, cache);
}

}  // namespace quorvex
