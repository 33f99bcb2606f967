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
// write-once slot; while chunks are still unclaimed, finished ones are copied
// in index order into the one output buffer (the appender), which is reserved
// for one id per input byte and becomes the result, shrunk to size; what is
// left is copied in parallel at the end. A worker that finds no chunk left
// does not wait for the others: it takes the back half of the units still
// waiting in the chunk being encoded that has the most, and so on until none
// has two left. A unit is a document, or, where the model may cut, a part of
// about SHARED_UNIT_BYTES of a big one, so that a single document is shared
// out too. Without that, the last chunks of a call left most workers idle
// for a large part of it, and a document of a few MiB ran on one or two
// threads (bench/NOTES.md, section src/batch/chunks.h).
//
// The first call of a new tokenizer makes every worker state at once; they
// copy the tokenizer's prewarmed piece cache rather than merging the whole
// vocabulary each (bpe/bpe.h). A table of merged pieces shared by the workers
// of a first call cost about as much in cross-core reads as it saved
// (bench/NOTES.md, section src/batch/chunks.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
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
// The fewest input bytes for which a batch shares out the units of its
// chunks (a single chunk included) over every pool thread.
inline constexpr uint64_t SHARED_MIN_BYTES = 262144;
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

// Whether a plan may cut a big document, the texts no cut may fall inside,
// and which documents it may cut.
struct Cuts {
    bool allowed = false;
    std::span<const std::string_view> uncuttable;
    CutCondition condition = CutCondition::Any;
};

// The cutting a model allows.
template <DocumentModel M>
struct CutsOf {
    std::vector<std::string_view> uncuttable;
    CutCondition condition = CutCondition::Any;
    explicit CutsOf(const M& model) {
        if constexpr (M::MAY_CUT_DOCUMENTS) {
            uncuttable = model.uncuttable_texts();
            condition = model.cut_condition();
        }
    }
    Cuts cuts() const { return Cuts{M::MAY_CUT_DOCUMENTS, uncuttable, condition}; }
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
    // A streamed JSON Lines window: the line feeds it holds (before its fault,
    // when it has one), so that a fault's line can be numbered in the file.
    uint64_t line_feeds = 0;
};

// The units of a shared chunk (its documents, or parts of big ones) still to
// be encoded, [cursor, limit) by their index in the chunk: the worker that
// encodes them claims them from the front a block at a time, and a worker
// left without chunks may take the back half of what is left (split), which
// then becomes a range of its own.
class DocumentClaim {
public:
    DocumentClaim(uint32_t begin, uint32_t end) noexcept : packed_(pack(begin, end)) {}

    // The next unit its worker claims; only that worker moves it.
    uint32_t cursor() const noexcept { return low(packed_.load(std::memory_order_relaxed)); }
    uint32_t limit() const noexcept { return high(packed_.load(std::memory_order_relaxed)); }
    uint32_t remaining() const noexcept {
        const uint64_t v = packed_.load(std::memory_order_relaxed);
        return high(v) > low(v) ? high(v) - low(v) : 0;
    }

    // Its worker: the next `count` units (fewer at the limit) in [begin,
    // end); false when none is left.
    // Acquire, so that what a worker did before it split the range (counting
    // the piece it takes as open) is seen by this one once it sees the split.
    bool next(uint32_t count, uint32_t& begin, uint32_t& end) noexcept {
        uint64_t v = packed_.load(std::memory_order_acquire);
        for (;;) {
            const uint32_t c = low(v), l = high(v);
            if (c >= l) return false;
            const uint32_t e = l - c > count ? c + count : l;
            if (packed_.compare_exchange_weak(v, pack(e, l), std::memory_order_acquire)) {
                begin = c;
                end = e;
                return true;
            }
        }
    }

    // Another worker: the back half of what is left, when at least two
    // units are, in [begin, end); its worker keeps the front half.
    bool split(uint32_t& begin, uint32_t& end) noexcept {
        uint64_t v = packed_.load(std::memory_order_relaxed);
        for (;;) {
            const uint32_t c = low(v), l = high(v);
            if (c >= l || l - c < 2) return false;
            const uint32_t m = c + (l - c) / 2;
            if (packed_.compare_exchange_weak(v, pack(c, m), std::memory_order_release, std::memory_order_relaxed)) {
                begin = m;
                end = l;
                return true;
            }
        }
    }

private:
    static uint64_t pack(uint32_t cursor, uint32_t limit) noexcept { return uint64_t{limit} << 32 | cursor; }
    static uint32_t low(uint64_t v) noexcept { return static_cast<uint32_t>(v); }
    static uint32_t high(uint64_t v) noexcept { return static_cast<uint32_t>(v >> 32); }
    std::atomic<uint64_t> packed_;
};

// The least bytes of a document that a shared chunk cuts into units of its
// own, and the size of those units: a big document, or a fragment of one, is
// then shared out like a run of documents.
inline constexpr uint64_t SHARED_UNIT_BYTES = 65536;

// What a shared chunk encodes at a time: a whole document, or a part of a
// big one cut where encoding the parts apart gives the ids of the whole
// (`starts_document` only for its first part, or for a whole one).
struct DocumentUnit {
    DocumentRef bytes;
    bool starts_document = true;
};

// The units of `documents` (a run, or the one fragment of a big document,
// whose first part starts a document when `first_starts`): documents of more
// than 2 x SHARED_UNIT_BYTES cut as `cuts` allows at pretoken-safe points
// into parts of about SHARED_UNIT_BYTES, outside the texts no cut may fall
// inside; the others whole.
std::vector<DocumentUnit> cut_into_units(std::span<const DocumentRef> documents, bool first_starts,
                                         const Cuts& cuts);

// Chunks whose units idle workers may share once no chunk is left to claim:
// units(i) is the count of units of chunk i (one of fewer than two, or of
// more than a claim's 32-bit range holds, is encoded whole), and
// encode(i, claim) the ids of the units of chunk i that `claim` hands out as
// they are claimed, one count per document begun or continued.
struct ChunkSharing {
    std::function<size_t(size_t)> units;
    std::function<ChunkOutput(size_t, DocumentClaim&)> encode;
};

// Runs encode_chunk(0) .. encode_chunk(n - 1), one chunk on the calling
// thread and more on the pool, and assembles the results in chunk order, for
// chunks that hold `total` input bytes. A chunk that could not read all its
// documents makes the result empty and puts the first such fault, in chunk
// order, in `first_fault`. With `sharing`, a chunk of two or more units
// is encoded through sharing->encode instead, and every pool thread works
// (not only one per chunk): the workers that find no chunk left take halves
// of the units still waiting in the chunks being encoded, so that the
// last chunks of a call, or a call of fewer chunks than threads, do not
// leave them idle.
BatchTokens run_chunks(size_t n, uint64_t total, const std::function<ChunkOutput(size_t)>& encode_chunk,
                       std::optional<DocumentFault>* first_fault, const ChunkSharing* sharing = nullptr);

// A window of a file read as a stream (a compressed file inflated a block at
// a time): its own bytes, from malloc (they begin `start` bytes into the
// allocation), where they start in the file's decompressed bytes, and its
// index among the file's windows.
struct StreamWindow {
    struct Free {
        void operator()(uint8_t* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> bytes;
    size_t start = 0;
    size_t len = 0;
    uint64_t offset = 0;
    size_t index = 0;
    std::span<const uint8_t> span() const { return {bytes.get() + start, len}; }
};

// The target size of a streamed window: small, so that encoding starts soon
// after reading does and ends soon after it.
inline constexpr uint64_t STREAM_WINDOW_BYTES = 262144;
// Windows at most queued, read but not yet taken, per pool thread: enough
// that the worker reading seldom finds the queue full and turns to encoding.
inline constexpr size_t STREAM_WINDOWS_PER_THREAD = 8;

// Encodes the windows of a stream while it is still being read: whichever
// pool worker finds the reader free and fewer than STREAM_WINDOWS_PER_THREAD x
// threads windows waiting reads the next one (next_window: false at the end
// of the stream, or where it failed, which its caller keeps), and the others
// encode the windows waiting, oldest first (encode_window); the thread that
// made an interruptible call encodes but never reads, since a read may block
// where only that thread looks at signals. A window's bytes
// are freed once it is encoded, so the memory held is that of the queue, not
// of the file. Nobody waits for a job that has not started: a worker waits
// only while another reads. The results are assembled in window order. The
// stream is always read to its end (a read failure outranks a document
// fault), but after a window that could not read all its documents only the
// windows before it are encoded; the first such fault goes to `first_fault`,
// with the line feeds of the windows up to it (its own up to the fault) in
// `line_feeds_to_fault`, and the result is empty. Every window read, encoded
// or not, is handed once to check_window, outside next_window: by the worker
// that encodes it, just before, or the one that drops it, so that a checksum
// of the stream is not part of the reading, which only one worker does at a
// time.
BatchTokens run_streamed_chunks(const std::function<bool(StreamWindow&)>& next_window,
                                const std::function<void(const StreamWindow&)>& check_window,
                                const std::function<ChunkOutput(const StreamWindow&)>& encode_window,
                                std::optional<DocumentFault>* first_fault, uint64_t* line_feeds_to_fault);

// The same with a pooled worker state for each window: encode_window(state, window).
template <DocumentModel M, class EncodeWindow>
BatchTokens encode_streamed_chunks(const M& model, BatchStates<typename M::State>& states,
                                   const std::function<bool(StreamWindow&)>& next_window,
                                   const std::function<void(const StreamWindow&)>& check_window,
                                   uint64_t per_thread_bytes, EncodeWindow&& encode_window,
                                   std::optional<DocumentFault>* first_fault, uint64_t* line_feeds_to_fault) {
    WorkerStates<typename M::State>& workers = worker_states_of(states);
    return run_streamed_chunks(
        next_window, check_window,
        [&](const StreamWindow& window) {
            return with_worker_state(model, workers, per_thread_bytes,
                                     [&](typename M::State& state) { return encode_window(state, window); });
        },
        first_fault, line_feeds_to_fault);
}

// The chunks run with a pooled worker state for each piece of work:
// encode_chunk(state, i) for a chunk encoded whole, and, from
// SHARED_MIN_BYTES (below it a call is not worth waking the pool for beyond
// its chunks), shared_units(i) and encode_shared(state, i, claim) as in
// ChunkSharing.
template <DocumentModel M, class EncodeChunk, class SharedUnits, class EncodeShared>
BatchTokens encode_chunks(const M& model, BatchStates<typename M::State>& states, size_t n, uint64_t total,
                          EncodeChunk&& encode_chunk, SharedUnits&& shared_units, EncodeShared&& encode_shared,
                          std::optional<DocumentFault>* first_fault = nullptr) {
    if (n == 0) return {};
    const uint64_t per_thread_bytes = total / std::max<uint64_t>(pool_thread_count(), 1);
    WorkerStates<typename M::State>& workers = worker_states_of(states);
    const ChunkSharing sharing{
        [&](size_t i) { return shared_units(i); },
        [&](size_t i, DocumentClaim& claim) {
            return with_worker_state(model, workers, per_thread_bytes,
                                     [&](typename M::State& state) { return encode_shared(state, i, claim); });
        }};
    return run_chunks(
        n, total,
        [&](size_t i) {
            return with_worker_state(model, workers, per_thread_bytes,
                                     [&](typename M::State& state) { return encode_chunk(state, i); });
        },
        first_fault, total >= SHARED_MIN_BYTES ? &sharing : nullptr);
}

}  // namespace quorvex
