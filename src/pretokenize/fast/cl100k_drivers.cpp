// The cl100k-family chunk drivers, one set per kind: the entry the encoder
// calls with its own multiplicative loops, the CRC-32C variants it hands calls
// to (fill_chunk_<kind>_crc, the block loop; fill_chunk_<kind>_scalar, the
// scalar frame over the kind's step), and the drivers of every path and hash
// variant. The block loop is mask.h's over the kernels of cl100k_avx2.cpp and
// cl100k_avx512.cpp, which it calls out of line under their own targets, and
// the kind's pretoken rules; its instances carry only the loop's targets, one
// per kernel, chosen once per call.
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/mask.h"

namespace quorvex {

namespace {

// The kernels with a kind's digit flag bound, as the loop calls them.
template <bool kDigitGroups>
constexpr auto KERNEL_AVX2 = [](const uint8_t* text, size_t len, size_t n) {
    return block_boundaries_cl100k_avx2(text, len, n, kDigitGroups);
};
template <bool kDigitGroups>
constexpr auto KERNEL_AVX512 = [](const uint8_t* text, size_t len, size_t n) {
    return block_boundaries_cl100k_avx512(text, len, n, kDigitGroups);
};

template <PretokenStep Step, PretokenRules kRules, bool kDigitGroups>
size_t entry(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out, PrefetchTarget cache) {
    return dispatch_fill_chunk<vector_side_crc<KERNEL_AVX512<kDigitGroups>, KERNEL_AVX2<kDigitGroups>, kRules>,
                               vector_side_mul<KERNEL_AVX512<kDigitGroups>, KERNEL_AVX2<kDigitGroups>, kRules>,
                               scalar_frame_crc<Step>, Step>(text, len, state, out, cache);
}

template <PretokenStep Step, PretokenRules kRules, bool kDigitGroups>
constexpr PathDrivers path_drivers() noexcept {
    return vector_path_drivers<Step, kRules, KERNEL_AVX2<kDigitGroups>, KERNEL_AVX512<kDigitGroups>>();
}

}  // namespace

size_t fill_chunk_cl100k(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                         PrefetchTarget cache) {
    return entry<next_pretoken_cl100k, pretoken_end_cl100k, true>(text, len, state, out, cache);
}

size_t fill_chunk_cl100k_single_digits(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                       PrefetchTarget cache) {
    return entry<next_pretoken_cl100k_single_digits, pretoken_end_cl100k_single_digits, false>(text, len, state,
                                                                                             out, cache);
}

size_t fill_chunk_cl100k_newline_runs(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                      PrefetchTarget cache) {
    return entry<next_pretoken_cl100k_newline_runs, pretoken_end_cl100k_newline_runs, true>(text, len, state, out,
                                                                                          cache);
}

const PathDrivers CL100K_PATH_DRIVERS = path_drivers<next_pretoken_cl100k, pretoken_end_cl100k, true>();
const PathDrivers CL100K_SINGLE_DIGITS_PATH_DRIVERS =
    path_drivers<next_pretoken_cl100k_single_digits, pretoken_end_cl100k_single_digits, false>();
const PathDrivers CL100K_NEWLINE_RUNS_PATH_DRIVERS =
    path_drivers<next_pretoken_cl100k_newline_runs, pretoken_end_cl100k_newline_runs, true>();

}  // namespace quorvex
