// The byte-level encoder: rank-file construction, added tokens, document
// encoding and worker copies of a Tokenizer (bpe/bpe.h).
//
// The road of one document through `encode_into`:
//
//   text ──> added-token split (leftmost-longest Aho-Corasick over the raw
//            bytes) ──> per text segment: NFC when the tokenizer asks for it
//        ──> encode_pretokens: the kind's chunk driver writes up to 256
//            PretokenRecords, prefetching each record's cache slot pair
//        ──> fast path: the record's key in its home pair, ids inline
//            -> four ids stored, length advanced by the count
//        ──> lookup_piece_cached: full probe, spilled entries, pieces of 16
//            bytes or more (long_piece_cache)
//        ──> encode_piece_miss: merge (merge_small, or merge_fast / merge_map
//            for long pieces) and cache the result
//
// All of it runs on one thread per Tokenizer; the caches grow for the life of
// the encoder state and are never emptied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bpe/bpe.h"
#include "util/error_report.h"
#include "util/id_buffer.h"

namespace quorvex {

// ---------------------------------------------------------------------------
// Construction from a rank file

// A tokenizer from tokens in rank order: token i has id i and rank i. Each
// token of two bytes or more becomes the merge of the two ids its bytes merge
// to under the merges of the tokens before it, at its rank. Failed internal
// checks: a byte of a multi-byte token without a one-byte token; a token that
// does not merge to exactly two ids. The ErrorReport is build_byte_remapping's.
// `hash_features` selects the cache's hash variant (tests force one).
std::variant<Tokenizer, ErrorReport> from_ranks(std::vector<std::string> tokens);
std::variant<Tokenizer, ErrorReport> from_ranks(std::vector<std::string> tokens, uint64_t hash_features);

// ---------------------------------------------------------------------------
// Added tokens (load time: the caller owns the tokenizer exclusively)

// Adds `bytes` as an added token with `id`. When the decoder's slot at id is
// empty (or past its end: the decoder grows with empty entries to id + 1), the
// bytes are written there and into the encoder (copy-on-write); a slot that is
// taken keeps its bytes, and the token is added all the same. Then rebuilds
// the matcher over the old list plus this token.
void add_special_token(Tokenizer& t, std::string bytes, uint32_t id);

// Replaces the added tokens with `tokens` (empty contents dropped, stably
// sorted longest first), builds the matcher over them (absent for an empty
// list), restores the ordinary cache entries of the previous added tokens and
// caches each new one of 1 to 15 bytes that the encoder knows as its
// vocabulary id. Changes neither decoder nor encoder. A matcher that cannot be
// built is the failed check "added-token automaton construction cannot fail: ...".
void build_added_matcher(Tokenizer& t, std::vector<std::pair<std::string, uint32_t>> tokens);

// Sets ignore_merges and stores every vocabulary entry of 1 to 15 bytes again
// (in id order) as the one id the encoder gives for its bytes, overwriting the
// merged entries of the first prewarm. For the tokenizer.json loader.
void set_ignore_merges(Tokenizer& t);

// ---------------------------------------------------------------------------
// Encoding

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
// without a chunk driver (the cl100k, letters-and-marks and o200k families)
// are a failed internal check; the loaders refuse them before.
void encode_into(Tokenizer& t, const uint8_t* text, size_t len, IdBuffer& ids);

// Appends the ids of one segment.
void encode_pretokens(FastKind kind, IdBuffer& ids, Tokenizer& t, const Segment& segment);

// The slow path of one record. Sets the length of ids to n, appends the
// piece's ids (from the cache, or merged and cached by encode_piece_miss),
// leaves at least OUTPUT_HEADROOM free slots and returns the new length.
// Key words both 0 mark a piece of 16 bytes or more.
size_t lookup_piece_cached(Tokenizer& t, const uint8_t* start, size_t len, uint64_t key_lo, uint64_t key_hi,
                           uint64_t hash, IdBuffer& ids, size_t n);

// Merges a piece that no cache holds, caches its ids and appends them. For a
// piece of 1 to 15 bytes `slot` is the free slot its probe ended at; for a
// longer one the key words, hash and slot are 0 / null and unused.
void encode_piece_miss(Tokenizer& t, const uint8_t* bytes, size_t len, uint64_t key_lo, uint64_t key_hi,
                       uint64_t hash, PretokenCacheEntry* slot, IdBuffer& ids);

// ---------------------------------------------------------------------------
// Worker copies

// A copy of `tmpl` for encoding about `bytes` input bytes: shares its merges,
// pair ranks, decoder, encoder and matcher; copies its byte remapping,
// added-token list and settings; gets empty scratch and long-piece cache and
// a freshly prewarmed piece_cache sized for the input. Nothing the template's
// own encoding cached is carried over. Only reads the template.
Tokenizer fork_for_bytes(const Tokenizer& tmpl, uint64_t bytes);

// The sizing rules of fork_for_bytes, for an expected input of b bytes.
// Starting capacity of spill_ids: min(b >> 8, 16777216), none below 256.
uint64_t fork_spill_capacity(uint64_t b);
// Minimum piece_cache capacity: the power of two at or above
// clamp(trunc(b^0.62 * 3.45 * (4/3) * 1.4), 65536, 4194304).
uint64_t fork_cache_min_capacity(uint64_t b);
// Starting entries of long_piece_cache: min(b >> 13, 1048576), none below 8192.
uint64_t fork_long_piece_capacity(uint64_t b);

inline constexpr uint64_t MAX_CACHE_HINT = 4194304;

namespace detail {
// Appends the NFC form of valid UTF-8 text to `out`. ICU takes 32-bit
// lengths, so the text goes in pieces of at most `piece` bytes (8 to
// INT32_MAX), each cut before a character that starts a normalisation
// boundary; the result equals that of normalising the whole text unless half
// a piece holds no such character. encode_into uses pieces of 2^30 bytes.
void nfc_append(const uint8_t* text, size_t len, std::string& out, size_t piece);
}  // namespace detail

}  // namespace quorvex
