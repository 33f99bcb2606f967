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

template <auto Kernel, PretokenRules kRules>
QV_TARGET_VECTOR_LOOP_CRC size_t vector_loop_crc(const uint8_t* text, size_t len, FastState& state,
                                                 PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_vector<Kernel, kRules, Crc32cHash>(text, len, state, out, cache);
}

template <auto Kernel, PretokenRules kRules>
QV_TARGET_VECTOR_LOOP size_t vector_loop_mul(const uint8_t* text, size_t len, FastState& state,
                                             PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_vector<Kernel, kRules, MulHash>(text, len, state, out, cache);
}

// fill_chunk_<kind>_crc.
template <PretokenRules kRules, class Kernels>
QV_TARGET_VECTOR_LOOP_CRC size_t vector_side_crc(const uint8_t* text, size_t len, FastState& state,
                                                 PretokenRecord* out, PrefetchTarget cache) {
    if (has_avx512_path()) return vector_loop_crc<Kernels::avx512, kRules>(text, len, state, out, cache);
    return vector_loop_crc<Kernels::avx2, kRules>(text, len, state, out, cache);
}

// The entry's own block loop.
template <PretokenRules kRules, class Kernels>
QV_TARGET_VECTOR_LOOP size_t vector_side_mul(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                             PrefetchTarget cache) {
    if (has_avx512_path()) return vector_loop_mul<Kernels::avx512, kRules>(text, len, state, out, cache);
    return vector_loop_mul<Kernels::avx2, kRules>(text, len, state, out, cache);
}

template <PretokenStep Step, PretokenRules kRules, class Kernels>
size_t entry(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out, PrefetchTarget cache) {
    return dispatch_fill_chunk<vector_side_crc<kRules, Kernels>, vector_side_mul<kRules, Kernels>,
                               scalar_frame_crc<Step>, Step>(text, len, state, out, cache);
}

// The scalar frame runs the step over the caller's state; from a state whose
// `slow_until` is all ones the step never classifies a block, whatever kernels
// the processor has: the code the entry runs without a vector path.
template <PretokenStep Step, PretokenRules kRules, class Kernels>
constexpr PathDrivers path_drivers() noexcept {
    return PathDrivers{{
        {scalar_crc_on_state<scalar_frame_crc<Step>>, scalar_mul_on_state<Step>},
        {vector_loop_crc<Kernels::avx2, kRules>, vector_loop_mul<Kernels::avx2, kRules>},
        {vector_loop_crc<Kernels::avx512, kRules>, vector_loop_mul<Kernels::avx512, kRules>},
    }};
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
