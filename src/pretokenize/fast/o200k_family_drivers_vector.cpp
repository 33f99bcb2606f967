// The o200k-family chunk drivers, one set per kind: the entry the encoder
// calls, which runs the multiplicative loops itself; the CRC-32C variants it
// hands calls to (fill_chunk_<kind>_crc, the block loop; the scalar frame over
// the kind's step); and the drivers of every path and hash variant. The block
// loop is mask.h's over the kernels of o200k_avx2.cpp and o200k_avx512.cpp,
// called out of line under their own targets, and the kind's pretoken rules.
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/o200k_family.h"

namespace quorvex {

namespace {

// fill_chunk_<kind>_crc and the entry's own block loop, with the AVX-512
// kernel where that path exists.
constexpr ChunkDriver fill_chunk_o200k_crc =
    vector_side_crc<block_boundaries_o200k_avx512, block_boundaries_o200k_avx2, pretoken_end_o200k>;
constexpr ChunkDriver fill_chunk_o200k_vector_mul =
    vector_side_mul<block_boundaries_o200k_avx512, block_boundaries_o200k_avx2, pretoken_end_o200k>;
constexpr ChunkDriver fill_chunk_o200k_no_contractions_crc =
    vector_side_crc<block_boundaries_o200k_no_contractions_avx512, block_boundaries_o200k_no_contractions_avx2,
                    pretoken_end_o200k_no_contractions>;
constexpr ChunkDriver fill_chunk_o200k_no_contractions_vector_mul =
    vector_side_mul<block_boundaries_o200k_no_contractions_avx512, block_boundaries_o200k_no_contractions_avx2,
                    pretoken_end_o200k_no_contractions>;

}  // namespace

size_t fill_chunk_o200k(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                        PrefetchTarget cache) {
    return dispatch_fill_chunk<fill_chunk_o200k_crc, fill_chunk_o200k_vector_mul,
                               scalar_frame_crc<next_pretoken_o200k>, next_pretoken_o200k>(text, len, state, out,
                                                                                           cache);
}

size_t fill_chunk_o200k_no_contractions(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                        PrefetchTarget cache) {
    return dispatch_fill_chunk<fill_chunk_o200k_no_contractions_crc, fill_chunk_o200k_no_contractions_vector_mul,
                               scalar_frame_crc<next_pretoken_o200k_no_contractions>,
                               next_pretoken_o200k_no_contractions>(text, len, state, out, cache);
}

const PathDrivers O200K_PATH_DRIVERS =
    vector_path_drivers<next_pretoken_o200k, pretoken_end_o200k, block_boundaries_o200k_avx2,
                        block_boundaries_o200k_avx512>();
const PathDrivers O200K_NO_CONTRACTIONS_PATH_DRIVERS =
    vector_path_drivers<next_pretoken_o200k_no_contractions, pretoken_end_o200k_no_contractions,
                        block_boundaries_o200k_no_contractions_avx2, block_boundaries_o200k_no_contractions_avx512>();

}  // namespace quorvex
