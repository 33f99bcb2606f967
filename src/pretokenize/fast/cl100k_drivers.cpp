// The cl100k-family chunk drivers, LettersMarks among them, one set per kind:
// the entry the encoder calls with its own multiplicative loops, the CRC-32C
// variants it hands calls to (fill_chunk_<kind>_crc, the block loop;
// fill_chunk_<kind>_scalar, the scalar frame over the kind's step), and the
// drivers of every path and hash variant. The block loop is mask.h's over the kernels of cl100k_avx2.cpp and
// cl100k_avx512.cpp, which it calls out of line under their own targets, and
// the kind's pretoken rules; its instances carry only the loop's targets, one
// per kernel, chosen once per call.
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/mask.h"

namespace quorvex {

namespace {

// A kind's two kernels as the loop calls them, (text, len, n): the cl100k
// kernels with the kind's digit flag bound, or the LettersMarks kernels.
template <bool kDigitGroups>
struct Cl100kKernels {
    static constexpr auto avx2 = [](const uint8_t* text, size_t len, size_t n) {
        return block_boundaries_cl100k_avx2(text, len, n, kDigitGroups);
    };
    static constexpr auto avx512 = [](const uint8_t* text, size_t len, size_t n) {
        return block_boundaries_cl100k_avx512(text, len, n, kDigitGroups);
    };
};
struct LettersMarksKernels {
    static constexpr auto avx2 = block_boundaries_letters_marks_avx2;
    static constexpr auto avx512 = block_boundaries_letters_marks_avx512;
};

template <PretokenStep Step, PretokenRules kRules, class Kernels>
size_t entry(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out, PrefetchTarget cache) {
    return dispatch_fill_chunk<vector_side_crc<Kernels::avx512, Kernels::avx2, kRules>,
                               vector_side_mul<Kernels::avx512, Kernels::avx2, kRules>, scalar_frame_crc<Step>,
                               Step>(text, len, state, out, cache);
}

template <PretokenStep Step, PretokenRules kRules, class Kernels>
constexpr PathDrivers path_drivers() noexcept {
    return vector_path_drivers<Step, kRules, Kernels::avx2, Kernels::avx512>();
}

}  // namespace

size_t fill_chunk_cl100k(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                         PrefetchTarget cache) {
    return entry<next_pretoken_cl100k, pretoken_end_cl100k, Cl100kKernels<true>>(text, len, state, out, cache);
}

size_t fill_chunk_cl100k_single_digits(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                       PrefetchTarget cache) {
    return entry<next_pretoken_cl100k_single_digits, pretoken_end_cl100k_single_digits, Cl100kKernels<false>>(
        text, len, state, out, cache);
}

size_t fill_chunk_cl100k_newline_runs(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                      PrefetchTarget cache) {
    return entry<next_pretoken_cl100k_newline_runs, pretoken_end_cl100k_newline_runs, Cl100kKernels<true>>(
        text, len, state, out, cache);
}

size_t fill_chunk_letters_marks(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                PrefetchTarget cache) {
    return entry<next_pretoken_letters_marks, pretoken_end_letters_marks, LettersMarksKernels>(text, len, state, out,
                                                                                             cache);
}

const PathDrivers CL100K_PATH_DRIVERS =
    path_drivers<next_pretoken_cl100k, pretoken_end_cl100k, Cl100kKernels<true>>();
const PathDrivers CL100K_SINGLE_DIGITS_PATH_DRIVERS =
    path_drivers<next_pretoken_cl100k_single_digits, pretoken_end_cl100k_single_digits, Cl100kKernels<false>>();
const PathDrivers CL100K_NEWLINE_RUNS_PATH_DRIVERS =
    path_drivers<next_pretoken_cl100k_newline_runs, pretoken_end_cl100k_newline_runs, Cl100kKernels<true>>();
const PathDrivers LETTERS_MARKS_PATH_DRIVERS =
    path_drivers<next_pretoken_letters_marks, pretoken_end_letters_marks, LettersMarksKernels>();

}  // namespace quorvex
