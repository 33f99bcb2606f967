// Document encoding with one encoder state (bpe/bpe.h). The road of one
// document, each step calling the next:
//
//   encode_into        the added-token split (leftmost-longest Aho-Corasick
//                      over the raw bytes), NFC per text segment when the
//                      vocabulary asks for it
//   encode_pretokens   the kind's chunk driver writes up to 256
//                      PretokenRecords, prefetching each record's cache slot
//                      pair; the fast path copies the ids of a record found in
//                      its home pair: four ids stored, length advanced by the
//                      count
//   lookup_piece_cached  the slow path of one record: full probe, spilled
//                      entries, pieces of 16 bytes or more (long_piece_cache)
//   encode_piece_miss  merge (merge_small, or merge_fast / merge_map for long
//                      pieces) and cache the result
//
// All of it runs on the one thread that owns the state; the caches grow until
// they pass their memory budget, when reset_caches starts them again. Every
// 64 KiB of text, between two chunks, is an interruption point
// (util/interrupt.h): a call told to stop leaves there with Interrupted, the
// state's caches whole and the ids of the chunks done in the output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bpe/bpe.h"
#include "util/id_buffer.h"

namespace quorvex {

// One piece of a document handed to encode_pretokens: a text segment (may be
// empty) or the id of an added token.
struct Segment {
    enum class Kind : uint8_t { Text, Special };
    Kind kind;
    uint32_t id;          // Special
    const uint8_t* text;  // Text
    size_t len;

    static Segment text_of(const uint8_t* text, size_t len) noexcept { return {Kind::Text, 0, text, len}; }
    static Segment special(uint32_t id) noexcept { return {Kind::Special, id, nullptr, 0}; }
};

// The spare records after PRETOKEN_CHUNK that the look-ahead prefetch reads.
inline constexpr size_t PREFETCH_DISTANCE = 16;
// Free output slots kept after every record resolved on the slow path: four
// per record of a full chunk.
inline constexpr size_t OUTPUT_HEADROOM = 4 * PRETOKEN_CHUNK;

// Appends the ids of text[0 .. len) to ids. Any bytes are accepted. Kinds
// without a chunk driver in this build are a failed internal check; the
// loaders refuse them before.
void encode_into(Tokenizer& t, const uint8_t* text, size_t len, IdBuffer& ids);

// The output room encode_into reserves for a document of `len` bytes (0 for
// a document too short to reserve any).
size_t document_output_room(const Tokenizer& t, size_t len);

// Appends the ids of one segment, pretokenized as `kind`.
void encode_pretokens(FastKind kind, IdBuffer& ids, Tokenizer& t, const Segment& segment);

// The slow path of one record. Sets the length of ids to n, appends the
// piece's ids (from the cache, or merged and cached by encode_piece_miss),
// leaves at least OUTPUT_HEADROOM free slots and returns the new length.
// Key words both 0 mark a piece of 16 bytes or more; `hash` is then the hash
// of its bytes (LongPieceCache::hash_of), or 0 when not computed yet.
size_t lookup_piece_cached(Tokenizer& t, const uint8_t* start, size_t len, uint64_t key_lo, uint64_t key_hi,
                           uint64_t hash, IdBuffer& ids, size_t n);

// Merges a piece that no cache holds, caches its ids and appends them. For a
// piece of 1 to 15 bytes `slot` is the free slot its probe ended at; for a
// longer one the key words and slot are 0 / null and unused, and `hash` is
// the hash of its bytes (LongPieceCache::hash_of) or 0 when not computed.
void encode_piece_miss(Tokenizer& t, const uint8_t* bytes, size_t len, uint64_t key_lo, uint64_t key_hi,
                       uint64_t hash, PretokenCacheEntry* slot, IdBuffer& ids);

}  // namespace quorvex
