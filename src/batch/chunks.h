// Parallel batches: the chunk plan, the encoding of the chunks with pooled
// worker states, and the assembly of their results in input order.
//
// The planner keeps the input order and never sorts: small items (documents,
// or the windows of loaded files) are grouped into runs of at least a target
// size, and, where the model may cut, a document far larger than the target
// is cut at pretoken-safe points into fragments, so that one huge document
// still uses every thread and, joined again, yields exactly its ids. Sizing is
// big chunks first: the first four fifths of the bytes go into chunks of about
// twice the target and the rest into smaller tail chunks, so the workers,
// which take chunks in index order, start with long pieces of work and end
// with short ones (QUORVEX_NO_LPT: uniform chunks instead). A plan that may
// not cut is always uniform: whole items in runs of the target.
//
// Workers claim chunk indices from one counter, encode each chunk with the
// first worker slot they can try-lock, and put the result in that chunk's
// write-once slot; while others still work, finished chunks are copied in
// index order into the one output buffer (the appender), which is reserved
// for one id per input byte and becomes the result, shrunk to size.
//
// The first call of a new tokenizer makes every worker state at once; they
// copy the tokenizer's prewarmed piece cache rather than merging the whole
// vocabulary each (bpe/bpe.h). Tried and dropped: a table shared by the
// workers of a first call (insert-only, lock-free, published with release
// stores) from which a worker read the pieces another had merged. It took
// the redundant merges away, but its cross-core reads cost about as much as
// they saved: the call's CPU time did not move.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "batch/model.h"
#include "batch/states.h"
#include "batch/tokens.h"
#include "input/documents.h"
#include "util/pool.h"

namespace quorvex {

inline constexpr uint64_t CHUNKS_PER_THREAD = 16;
inline constexpr uint64_t LPT_TAIL_DIVISOR = 5;
inline constexpr uint64_t MIN_CHUNK_BYTES = 1048576;
// The most chunks one call of the appender copies before its worker goes back
// to encoding.
inline constexpr size_t APPEND_BATCH_MAX = 8;
// Chunk results holding at least this many ids are released by a pool job,
// off the calling thread.
inline constexpr uint64_t BACKGROUND_FREE_TOKENS = 8388608;

// total / (CHUNKS_PER_THREAD x threads), raised to MIN_CHUNK_BYTES when at
// most that: the target of batch chunks and file windows alike.
uint64_t chunk_target(uint64_t total, size_t threads);

// The sizing of one plan.
struct PlanSizing {
    uint64_t total = 0;
    uint64_t chunk_target = 0;
    uint64_t big_doc_bytes = 0;
    uint64_t head_bytes = 0;  // 0 with uniform sizing
    uint64_t head_target = 0;
    uint64_t tail_target = 0;
    bool uniform = false;
};

PlanSizing plan_sizing(uint64_t total, size_t threads, bool uniform);

// Whether a plan may cut a big document, and the texts no cut may fall inside.
struct Cuts {
    bool allowed = false;
    std::span<const std::string_view> uncuttable;
};

// The cutting a model allows.
template <DocumentModel M>
struct CutsOf {
    std::vector<std::string_view> uncuttable;
    explicit CutsOf(const M& model) {
        if constexpr (M::MAY_CUT_DOCUMENTS) uncuttable = model.uncuttable_texts();
    }
    Cuts cuts() const { return Cuts{M::MAY_CUT_DOCUMENTS, uncuttable}; }
};

// Whole items [begin, end), in order.
struct RunChunk {
    size_t begin = 0;
    size_t end = 0;
};
// One piece of a big document (item `item`); `first` only for its first piece.
struct FragmentChunk {
    size_t item;
    bool first;
    DocumentRef bytes;
};
using Chunk = std::variant<RunChunk, FragmentChunk>;

// The plan of items on `threads` threads: a pure function of the items'
// lengths (and, where big documents are cut, their bytes), the sizing and the
// texts no cut may split. Big chunks first unless `uniform` or no cut is
// allowed.
std::vector<Chunk> plan_items(std::span<const DocumentRef> items, size_t threads, bool uniform, const Cuts& cuts);

// The result of one chunk: its ids, one count per document begun or continued
// in it, and whether the first count continues the last document of the
// chunk before.
struct ChunkOutput {
    IdBuffer tokens;
    std::vector<uint64_t> lengths;
    bool continuation = false;
    // A window whose documents could not all be read: what stopped it.
    std::optional<DocumentFault> fault;
};

// Runs encode_chunk(0) .. encode_chunk(n - 1), one chunk on the calling
// thread and more on the pool, and assembles the results in chunk order, for
// chunks that hold `total` input bytes. A chunk that could not read all its
// documents makes the result empty and puts the first such fault, in chunk
// order, in `first_fault`.
BatchTokens run_chunks(size_t n, uint64_t total, const std::function<ChunkOutput(size_t)>& encode_chunk,
                       std::optional<DocumentFault>* first_fault);

// The same with a pooled worker state for each chunk: encode_chunk(state, i).
template <DocumentModel M, class EncodeChunk>
BatchTokens encode_chunks(const M& model, BatchStates<typename M::State>& states, size_t n, uint64_t total,
                          EncodeChunk&& encode_chunk, std::optional<DocumentFault>* first_fault = nullptr) {
    if (n == 0) return {};
    const uint64_t per_thread_bytes = total / std::max<uint64_t>(pool_thread_count(), 1);
    WorkerStates<typename M::State>& workers = worker_states_of(states);
    return run_chunks(
        n, total,
        [&](size_t i) {
            return with_worker_state(model, workers, per_thread_bytes,
                                     [&](typename M::State& state) { return encode_chunk(state, i); });
        },
        first_fault);
}

}  // namespace quorvex
