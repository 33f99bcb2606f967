// The cl100k-family chunk drivers, one set per kind from the templates below
// and those of pretokenize/fast/mask.h: the entry the encoder calls with its
// own multiplicative loops, the CRC-32C variants it hands calls to
// (fill_chunk_<kind>_crc is vector_side_crc, fill_chunk_<kind>_scalar is
// scalar_frame_crc, each over the kind's step), and the drivers of every path
// and hash variant. Each function carries the target of what it runs.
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

template <PretokenStep Step>
size_t entry(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out, PrefetchTarget cache) {
    return dispatch_fill_chunk<vector_side_crc<Step>, vector_side_mul<Step>, scalar_frame_crc<Step>, Step>(
        text, len, state, out, cache);
}

template <PretokenStep Step>
constexpr PathDrivers path_drivers() noexcept {
    const PathDrivers scalar = scalar_path_drivers<Step>();
    constexpr ChunkDriver crc = vector_side_crc<Step>, mul = vector_side_mul<Step>;
    return PathDrivers{{{scalar.drivers[0][0], scalar.drivers[0][1]}, {crc, mul}, {crc, mul}}};
}

}  // namespace

size_t fill_chunk_cl100k(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                         PrefetchTarget cache) {
    return entry<next_pretoken_cl100k>(text, len, state, out, cache);
}

size_t fill_chunk_cl100k_single_digits(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                       PrefetchTarget cache) {
    return entry<next_pretoken_cl100k_single_digits>(text, len, state, out, cache);
}

size_t fill_chunk_cl100k_newline_runs(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                      PrefetchTarget cache) {
    return entry<next_pretoken_cl100k_newline_runs>(text, len, state, out, cache);
}

const PathDrivers CL100K_PATH_DRIVERS = path_drivers<next_pretoken_cl100k>();
const PathDrivers CL100K_SINGLE_DIGITS_PATH_DRIVERS = path_drivers<next_pretoken_cl100k_single_digits>();
const PathDrivers CL100K_NEWLINE_RUNS_PATH_DRIVERS = path_drivers<next_pretoken_cl100k_newline_runs>();

}  // namespace quorvex
