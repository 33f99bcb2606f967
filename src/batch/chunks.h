// Parallel byte-level batches: the chunk plan, the encoding of the chunks by
// pooled worker states, and the assembly of their results in input order.
//
// The planner keeps the input order and never sorts: small documents are
// grouped into `Docs` chunks of at least a target size, and a document far
// larger than the target is cut at pretoken-safe points into `Fragment`
// chunks, so that one huge document still uses every thread and, joined
// again, yields exactly its ids. Sizing is big chunks first: the first four
// fifths of the bytes go into chunks of about twice the target and the rest
// into smaller tail chunks, so the workers, which take chunks in index order,
// start with long pieces of work and end with short ones (QUORVEX_NO_LPT:
// uniform chunks instead).
//
// Workers claim chunk indices from one counter, encode each chunk with the
// first worker slot they can try-lock, and put the result in that chunk's
// write-once slot; while others still work, finished chunks are copied in
// index order into the one output buffer (the appender), which is reserved
// for one id per input byte and becomes the result, shrunk to size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "batch/batch.h"
#include "input/input.h"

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
// most that: the target of batch chunks, SentencePiece groups and file
// windows alike.
uint64_t chunk_target(uint64_t total, size_t threads);

// A group of whole documents, in input order.
struct DocsChunk {
    std::vector<DocumentRef> documents;
};
// One piece of a big document; `first` only for its first piece.
struct FragmentChunk {
    bool first;
    DocumentRef bytes;
};
// One window of a loaded file; its documents are found when it is encoded.
struct WindowChunk {
    std::span<const uint8_t> file;  // the whole file's bytes
    size_t file_index;
    ByteRange range;
    const FileFormat* format;
};
using Chunk = std::variant<DocsChunk, FragmentChunk, WindowChunk>;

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

// The plan of a batch: a pure function of the documents' lengths (and, where
// big documents are cut, their bytes), the sizing and the added-token texts
// that no cut may split.
std::vector<Chunk> plan_chunks(std::span<const DocumentRef> documents, const PlanSizing& sizing,
                               std::span<const std::string_view> added_tokens);

// The result of one chunk (or SentencePiece group): its ids, one count per
// document begun or continued in it, and whether the first count continues
// the last document of the chunk before.
struct ChunkOutput {
    IdBuffer tokens;
    std::vector<uint64_t> lengths;
    bool continuation = false;
    // A window whose documents could not all be read: what stopped it.
    std::optional<DocumentFault> fault;
};

// Plans a parallel byte-level batch and encodes it on the pool.
BatchTokens plan_and_encode(const Tokenizer& main, BatchStates& states, std::span<const DocumentRef> documents,
                            const BatchEnv& env, EncodeDocumentFn encode);

// Encodes a plan whose documents hold `total` bytes: one chunk on the calling
// thread, more on the pool; the result in plan order.
// A window whose documents could not all be read makes the result empty and
// puts the first such fault, in plan order, in `first_fault`.
BatchTokens encode_chunks(const Tokenizer& main, BatchStates& states, std::span<const Chunk> plan, uint64_t total,
                          EncodeDocumentFn encode, std::optional<DocumentFault>* first_fault = nullptr);

// Joins chunk results in order: the counts of a document cut into fragments
// folded into one, the ids back to back. Takes the outputs over.
BatchTokens merge_chunk_outputs(std::vector<ChunkOutput>&& outputs);

}  // namespace quorvex
