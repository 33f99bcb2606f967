// The o200k-family chunk drivers: each kind's entry, and its drivers of every
// path and hash variant, from the frames of pretokenize/fast/mask.h over the
// kind's step (fill_chunk_<kind>_scalar is scalar_frame_crc over it).
//
// Until the family has block kernels, the entries take the scalar side of the
// frame on every processor, vector paths included: the frame's vector loop
// needs kernels, and the scalar frame over the step cuts the same pretokens.
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/o200k_family.h"

namespace quorvex {

size_t fill_chunk_o200k(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                        PrefetchTarget cache) {
    return scalar_entry<next_pretoken_o200k>(text, len, state, out, cache);
}

size_t fill_chunk_o200k_no_contractions(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                        PrefetchTarget cache) {
    return scalar_entry<next_pretoken_o200k_no_contractions>(text, len, state, out, cache);
}

const PathDrivers O200K_PATH_DRIVERS = scalar_path_drivers<next_pretoken_o200k>();
const PathDrivers O200K_NO_CONTRACTIONS_PATH_DRIVERS = scalar_path_drivers<next_pretoken_o200k_no_contractions>();

}  // namespace quorvex
