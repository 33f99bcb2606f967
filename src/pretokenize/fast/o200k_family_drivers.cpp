// The o200k-family chunk drivers: the entries the encoder calls, their own
// scalar loops with the multiplicative hash, and the test-only drivers on a
// forced path. Baseline code; the CRC-32C scalar loops are in
// o200k_family_drivers_sse42.cpp under their own target.
//
// Until the family has block kernels, the entries take the scalar side of the
// frame on every processor, vector paths included: the frame's vector loop
// needs kernels, and the scalar frame over the step cuts the same pretokens.
// The hash variant follows the feature word, as the pretoken cache's does.
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/o200k_family.h"

namespace quorvex {

namespace {

template <PretokenStep Step, ScalarChunkDriver ScalarCrc>
size_t scalar_side(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out, PrefetchTarget cache,
                   HashVariant hash) {
    FastIter iter{state, text, len};
    if (hash == HashVariant::Crc32c) return ScalarCrc(text, len, iter, out, cache);
    return fill_chunk_scalar<Step, MulHash>(text, len, iter, out, cache);
}

HashVariant process_hash() noexcept {
    return (cpu_features() & CPU_FEATURE_SSE42) != 0 ? HashVariant::Crc32c : HashVariant::Multiplicative;
}

// What a test may force: a path this processor has, CRC-32C only with SSE4.2.
void check_forced(R50kPath path, HashVariant hash) {
    QV_CHECK(r50k_path_available(path), "o200k driver: path not available on this processor");
    if (hash == HashVariant::Crc32c)
        QV_CHECK((cpu_features() & CPU_FEATURE_SSE42) != 0, "o200k driver: CRC-32C hash needs SSE4.2");
}

}  // namespace

size_t fill_chunk_o200k(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                        PrefetchTarget cache) {
    return scalar_side<next_pretoken_o200k, fill_chunk_o200k_scalar>(text, len, state, out, cache, process_hash());
}

size_t fill_chunk_o200k_no_contractions(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                        PrefetchTarget cache) {
    return scalar_side<next_pretoken_o200k_no_contractions, fill_chunk_o200k_no_contractions_scalar>(
        text, len, state, out, cache, process_hash());
}

size_t fill_chunk_o200k_path(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                             PrefetchTarget cache, R50kPath path, HashVariant hash) {
    check_forced(path, hash);
    return scalar_side<next_pretoken_o200k, fill_chunk_o200k_scalar>(text, len, state, out, cache, hash);
}

size_t fill_chunk_o200k_no_contractions_path(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                             PrefetchTarget cache, R50kPath path, HashVariant hash) {
    check_forced(path, hash);
    return scalar_side<next_pretoken_o200k_no_contractions, fill_chunk_o200k_no_contractions_scalar>(
        text, len, state, out, cache, hash);
}

}  // namespace quorvex
