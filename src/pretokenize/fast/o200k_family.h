// The o200k family: two kinds that cut text by letter case.
//
//   O200k:
//     [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//     |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//     |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
//   O200kNoContractions: the same without the two contraction suffixes, and \p{N} for \p{N}{1,3}
//
// (each one line in the tokenizer.json that selects it; the loader compares the texts byte for byte). In words: a letter
// run is cut where an upper-case letter follows a lower-case one and may carry
// one leading non-letter character and (O200k) an English contraction; numbers
// come in groups of up to three (O200k) or one by one; a punctuation run takes
// the CR, LF and "/" bytes after it; white space that holds a line break ends
// after its last CR or LF.
//
// The pretoken rules (`pretoken_end_o200k`, `pretoken_end_o200k_no_contractions`)
// are the definition of these kinds' pretokens, for any bytes: they read no
// byte before the start they are given and keep no state, so they can be
// applied at any pretoken start. ASCII bytes are classified by byte tests; a
// byte of 0x80 or above starts a character whose length its value alone fixes
// (decode_utf8_at: below 0xE0 two bytes, then three, then four, taking the
// bytes after it whatever they are), classified by CASE_CLASSES (and, for the
// second and third digit of an O200k number group, BASIC_CLASSES). Such a
// character never plays the role of an ASCII byte: a decoded U+0027 is no
// apostrophe, a decoded U+000A no line break. Every path of the chunk drivers
// cuts exactly these pretokens, on invalid UTF-8 too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "pretokenize/fast/fast.h"

namespace quorvex {

// ---------------------------------------------------------------------------
// Pretoken rules (the scalar cut)

// End of the pretoken that starts at `start` (start < len): the offset just
// past it, always > start and <= len.
size_t pretoken_end_o200k(const uint8_t* text, size_t len, size_t start);
size_t pretoken_end_o200k_no_contractions(const uint8_t* text, size_t len, size_t start);

// ---------------------------------------------------------------------------
// Steps

// The next pretoken of iter's text as [start, end) offsets, or nothing once
// `pos` has reached the end of the text (any number of times, the state then
// unchanged). Reads and advances only iter.state.pos; any state built with
// FastState::at will do, on any processor.
std::optional<PretokenSpan> next_pretoken_o200k(FastIter& iter);
std::optional<PretokenSpan> next_pretoken_o200k_no_contractions(FastIter& iter);

// ---------------------------------------------------------------------------
// Chunk drivers
//
// The encoder calls the entry again and again with one FastState per text
// segment, each call writing up to PRETOKEN_CHUNK records (the frames are in
// pretokenize/fast/mask.h). This family has no block kernels yet, so every
// processor takes the scalar side of the frame: the step runs over the state
// and only `pos` moves. The hash variant still follows the feature word
// (CRC-32C exactly when it has SSE4.2, through fill_chunk_<kind>_scalar), as
// the pretoken cache's does.
size_t fill_chunk_o200k(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out, PrefetchTarget cache);
size_t fill_chunk_o200k_no_contractions(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                        PrefetchTarget cache);

// Each kind's scalar frame with each hash variant, on every path.
extern const PathDrivers O200K_PATH_DRIVERS;
extern const PathDrivers O200K_NO_CONTRACTIONS_PATH_DRIVERS;

}  // namespace quorvex
