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
// The budget is far above what encoding the whole shared corpus (36 MB in
// eleven languages) adds to one state, about 50 MB, so no real workload of
// that size resets.
#pragma once

#include <cstdint>

namespace quorvex {

inline constexpr uint64_t CACHE_BUDGET_BYTES = uint64_t{256} << 20;

}  // namespace quorvex
