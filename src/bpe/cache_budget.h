// The memory budget of an encoder state's caches.
//
// The caches of a byte-level state (piece_cache, spill_ids, long_piece_cache)
// and of a SentencePiece workspace (the word caches and their ids) would
// otherwise grow for as long as new words keep coming. When what encoding has
// added to them passes half the budget, they are emptied between two pieces
// and start again as a fresh state (the prewarmed entries included); ids do
// not change, only the work of merging pieces again. One store can at most
// double each table, so a state stays below its fresh size twice over plus
// the budget. A piece or word whose ids or bytes alone pass an eighth of the
// budget is not cached at all.
//
// The budget is far above what encoding the whole shared corpus adds to one
// state (bench/NOTES.md, section src/bpe/cache_budget.h), so no real workload
// of that size resets.
//
// The scratch space of a state (the ids of the piece or word being merged and
// the merge's work space) is kept from one piece to the next, but only up to
// KEPT_SCRATCH_BYTES a vector: a piece of millions of bytes (a long run of one
// character, a base64 blob, minified data with no pretoken boundary) grows it
// to about 20 bytes a byte on the byte-level heap path, which a state kept
// for its whole life (a gigabyte after one 50 MB piece, in every worker state
// of a batch that met one). Given back after such a piece, it costs one
// allocation the next time, beside merging millions of ids.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex {

inline constexpr uint64_t CACHE_BUDGET_BYTES = uint64_t{256} << 20;

inline constexpr size_t KEPT_SCRATCH_BYTES = size_t{4} << 20;

// Gives back the memory of a scratch vector or string whose capacity is past
// KEPT_SCRATCH_BYTES.
template <class Scratch>
void release_large_scratch(Scratch& scratch) noexcept {
    if (scratch.capacity() * sizeof(typename Scratch::value_type) > KEPT_SCRATCH_BYTES) Scratch().swap(scratch);
}

}  // namespace quorvex
