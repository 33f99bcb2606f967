// The vector side of the cl100k-family chunk drivers: the block loop of mask.h
// over the cl100k kernels and each kind's pretoken rules, with the CRC-32C hash
// (fill_chunk_<kind>_crc, SSE4.2) and with the multiplicative one
// (fill_chunk_<kind>_vector_mul). Both carry the bit-manipulation instructions
// that every vector path has; the kernels are called out of line under their
// own targets, so nothing wider leaks in here. Each kind and hash has one
// instance per kernel, chosen once per call.
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/mask.h"

namespace quorvex {

namespace {

// The kernels with a kind's digit flag bound, as the loop calls them.
template <bool kDigitGroups>
constexpr auto KERNEL_AVX2 = [](const uint8_t* text, size_t len, size_t n) {
    // The digit flag is a template argument, so each instance is a (text, len, n) kernel with the
    // flag fixed, usable as the loop's Kernel template argument.
    return block_boundaries_cl100k_avx2(text, len, n, kDigitGroups);
};
template <bool kDigitGroups>
constexpr auto KERNEL_AVX512 = [](const uint8_t* text, size_t len, size_t n) {
    return block_boundaries_cl100k_avx512(text, len, n, kDigitGroups);
};

using Rules = size_t (*)(const uint8_t*, size_t, size_t);

// mask.h's block loop with the CRC-32C hash under the CRC loop target; there is one instance per
// kernel and rules pair.
template <auto Kernel, Rules kRules>
QV_TARGET_VECTOR_LOOP_CRC size_t loop_crc(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                          PrefetchTarget cache) {
    return fill_chunk_vector<Kernel, kRules, Crc32cHash>(text, len, state, out, cache);
}

// The same loop with the multiplicative hash under the plain loop target, which lacks the CRC
// target that loop_crc carries.
template <auto Kernel, Rules kRules>
QV_TARGET_VECTOR_LOOP size_t loop_mul(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                      PrefetchTarget cache) {
    return fill_chunk_vector<Kernel, kRules, MulHash>(text, len, state, out, cache);
}

template <Rules kRules, bool kDigitGroups>
QV_TARGET_VECTOR_LOOP_CRC size_t vector_crc(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                            PrefetchTarget cache) {
    // The kernel is chosen once per call: AVX-512 when has_avx512_path holds, the AVX2 kernel
    // otherwise.
    if (has_avx512_path()) return loop_crc<KERNEL_AVX512<kDigitGroups>, kRules>(text, len, state, out, cache);
    return loop_crc<KERNEL_AVX2<kDigitGroups>, kRules>(text, len, state, out, cache);
}

template <Rules kRules, bool kDigitGroups>
QV_TARGET_VECTOR_LOOP size_t vector_mul(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                        PrefetchTarget cache) {
    // The same once-per-call choice as vector_crc, for the multiplicative hash.
    if (has_avx512_path()) return loop_mul<KERNEL_AVX512<kDigitGroups>, kRules>(text, len, state, out, cache);
    return loop_mul<KERNEL_AVX2<kDigitGroups>, kRules>(text, len, state, out, cache);
}

// A kind's loop on an explicit kernel and hash.
template <Rules kRules, bool kDigitGroups>
size_t vector_path(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out, PrefetchTarget cache,
                   bool avx512, bool crc) {
    // Unlike vector_crc and vector_mul, the kernel and hash come from the arguments rather than
    // the feature word, so the AVX2 kernel can run on a processor that also has the AVX-512 path.
    if (crc)
        return avx512 ? loop_crc<KERNEL_AVX512<kDigitGroups>, kRules>(text, len, state, out, cache)
                      : loop_crc<KERNEL_AVX2<kDigitGroups>, kRules>(text, len, state, out, cache);
    return avx512 ? loop_mul<KERNEL_AVX512<kDigitGroups>, kRules>(text, len, state, out, cache)
                  : loop_mul<KERNEL_AVX2<kDigitGroups>, kRules>(text, len, state, out, cache);
}

}  // namespace

QV_TARGET_VECTOR_LOOP_CRC size_t fill_chunk_cl100k_crc(const uint8_t* text, size_t len, FastState& state,
                                                       PretokenRecord* out, PrefetchTarget cache) {
    // Cl100k keeps digit groups (flag true), matching pretoken_end_cl100k, which takes up to three
    // numbers per pretoken.
    return vector_crc<pretoken_end_cl100k, true>(text, len, state, out, cache);
}

QV_TARGET_VECTOR_LOOP_CRC size_t fill_chunk_cl100k_single_digits_crc(const uint8_t* text, size_t len,
                                                                     FastState& state, PretokenRecord* out,
                                                                     PrefetchTarget cache) {
    // Single digits clears the flag, matching rules that take one number per pretoken.
    return vector_crc<pretoken_end_cl100k_single_digits, false>(text, len, state, out, cache);
}

QV_TARGET_VECTOR_LOOP_CRC size_t fill_chunk_cl100k_newline_runs_crc(const uint8_t* text, size_t len,
                                                                    FastState& state, PretokenRecord* out,
                                                                    PrefetchTarget cache) {
    // Shares the digit flag with Cl100k; only its rules differ (a whitespace run reaching the end
    // of the text is not kept whole).
    return vector_crc<pretoken_end_cl100k_newline_runs, true>(text, len, state, out, cache);
}

QV_TARGET_VECTOR_LOOP size_t fill_chunk_cl100k_vector_mul(const uint8_t* text, size_t len, FastState& state,
                                                          PretokenRecord* out, PrefetchTarget cache) {
    // The multiplicative entries mirror the CRC ones kind for kind, with the same rules and flags.
    return vector_mul<pretoken_end_cl100k, true>(text, len, state, out, cache);
}

QV_TARGET_VECTOR_LOOP size_t fill_chunk_cl100k_single_digits_vector_mul(const uint8_t* text, size_t len,
                                                                        FastState& state, PretokenRecord* out,
                                                                        PrefetchTarget cache) {
    return vector_mul<pretoken_end_cl100k_single_digits, false>(text, len, state, out, cache);
}

QV_TARGET_VECTOR_LOOP size_t fill_chunk_cl100k_newline_runs_vector_mul(const uint8_t* text, size_t len,
                                                                       FastState& state, PretokenRecord* out,
                                                                       PrefetchTarget cache) {
    return vector_mul<pretoken_end_cl100k_newline_runs, true>(text, len, state, out, cache);
}

size_t fill_chunk_cl100k_family_vector_path(FastKind kind, const uint8_t* text, size_t len, FastState& state,
                                            PretokenRecord* out, PrefetchTarget cache, R50kPath path,
                                            HashVariant hash) {
    // Rejects the scalar path and any vector path this processor lacks before a kernel is chosen.
    QV_CHECK(path != R50kPath::Scalar && r50k_path_available(path), "cl100k block loop: kernel not available");
    // Any path that passed the check and is not Avx512 runs the AVX2 kernel.
    const bool avx512 = path == R50kPath::Avx512;
    const bool crc = hash == HashVariant::Crc32c;
    // Only the CRC-32C hash is checked against the feature word; the multiplicative hash needs no
    // SSE4.2.
    if (crc) QV_CHECK((cpu_features() & CPU_FEATURE_SSE42) != 0, "cl100k driver: CRC-32C hash needs SSE4.2");
    switch (kind) {
        case FastKind::Cl100k:
            return vector_path<pretoken_end_cl100k, true>(text, len, state, out, cache, avx512, crc);
        case FastKind::Cl100kSingleDigits:
            return vector_path<pretoken_end_cl100k_single_digits, false>(text, len, state, out, cache, avx512, crc);
        case FastKind::Cl100kNewlineRuns:
            return vector_path<pretoken_end_cl100k_newline_runs, true>(text, len, state, out, cache, avx512, crc);
        // Any kind outside the three cl100k kinds, LettersMarks included, leaves the switch.
        default:
            break;
    }
    // Reports the kind's numeric value, since no name is at hand for an unexpected value.
    internal_failure("not a cl100k-family pretokenizer kind: " + std::to_string(static_cast<unsigned>(kind)));
}

}  // namespace quorvex
