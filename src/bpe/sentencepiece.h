// The SentencePiece-style BPE backend: a byte-fallback BPE model loaded from a
// tokenizer.json (`SentencePieceBPE`), the mutable state of one encoder
// (`SentencePieceWorkspace`) and the document encoder.
//
// A document is cut four times: at the raw added tokens; into segments that
// the model's encode path handles (normalizer steps, normalized added tokens
// and Metaspace on the general path; spaces straight to U+2581 on the fast
// paths); into words at spaces, U+2581 and some punctuation; and each word
// into initial symbols (single-character tokens, else byte-fallback tokens,
// else the unknown token) that are merged by rank. Words are cached in the
// workspace, so a word seen before costs one cache probe and one copy of its
// ids.
//
// The model is immutable once loaded and may be read by any number of threads
// at once; a workspace serves one encoder (one thread) at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bpe/added_tokens.h"
#include "bpe/cache_budget.h"
#include "bpe/merge.h"
#include "bpe/sp_normalize.h"
#include "util/aho_corasick.h"
#include "util/bytes_map.h"
#include "util/error_report.h"
#include "util/hash.h"
#include "util/huge_pages.h"
#include "util/id_buffer.h"

namespace quorvex {

// ---- Constants and small types ----------------------------------------------

// The longest short word, in key bytes (a prefixed word's leading space counted).
inline constexpr size_t SHORT_WORD_MAX = 15;
// The only bytes other than a space or U+2581 that can start a word:
// . , " ) ; : ! ? in this order.
inline constexpr std::array<uint8_t, 8> BREAK_PUNCTUATION = {0x2E, 0x2C, 0x22, 0x29, 0x3B, 0x3A, 0x21, 0x3F};
// The ids a workspace may cache before its caches are reset (32-bit offsets).
inline constexpr uint64_t CACHED_IDS_LIMIT = 0xFFFFFFFFull;

// How normalized text is cut into words.
enum class WordSplit : uint8_t {
    SplitAtRuns = 0,  // a word starts at a space or U+2581 that does not follow another one
    Split = 1,        // a word starts at every space or U+2581
    Whole = 2,        // no words: each segment is merged whole, without a cache
};

// The encode path of a model.
enum class MetaspaceFastPath : uint8_t {
    NoPrefix = 0,                // words straight from the raw text, spaces as U+2581, no prefix
    AlwaysPrefix = 1,            // the same, U+2581 before every non-empty segment
    PrefixUnlessSpace = 2,       // prefix unless the segment begins with a space or U+2581
    PrefixFirstUnlessSpace = 3,  // the same, for the first segment of a document only
    General = 255,               // normalizer steps, normalized added tokens, Metaspace, then words
};

// One added token.
struct AddedTokenRule {
    std::string content;  // for a normalized token, after the normalizer steps
    uint32_t id = 0;
    AddedTokenFlags flags;  // lstrip, rstrip, single_word (bpe/added_tokens.h)
};

// An optional id: a 32-bit presence word (1 = present), then the id.
struct OptionalId {
    uint32_t present = 0;
    uint32_t id = 0;
};

// What the initial symbols hold for a character: its own token, a
// byte-fallback token for each of its bytes, or, when a byte lacks one, the
// unknown token (unknown).
enum class CharKind : uint8_t { OwnToken = 0, ByteTokens = 1, Unknown = 2 };

// 256 bits; bit p is bit p % 64 of word p / 64.
using PairRow = std::array<uint64_t, 4>;

inline bool row_bit(const PairRow& row, uint8_t p) { return ((row[p >> 6] >> (p & 63)) & 1) != 0; }

// A table of 256 rows each equal to `row` (all zero for an all-zero row).
std::unique_ptr<std::array<PairRow, 256>> new_pair_bitmap(const PairRow& row);

// Code point to the id of its single-character token, for the characters of
// 0x80 and above: a direct table for the Basic Multilingual Plane, a small
// open-addressing table above it. Derived from `encoder` at load.
class CodePointIds {
public:
    static constexpr uint32_t NONE = 0xFFFFFFFF;
    void set(uint32_t code_point, uint32_t id);
    uint32_t get(uint32_t code_point) const noexcept {
        if (code_point < 0x10000) return bmp_.empty() ? NONE : bmp_[code_point];
        return get_astral(code_point);
    }

private:
    uint32_t get_astral(uint32_t code_point) const noexcept;
    std::vector<uint32_t> bmp_;                            // 65536 entries once any is set
    std::vector<std::pair<uint32_t, uint32_t>> astral_;  // (code point + 1, id); 0 = empty
    size_t astral_size_ = 0;
};

// Pairs of code points (both 0x80 or above), in a set fixed once filled: a
// pair map whose values take no room.
using CodePointPairSet = PairMap<std::monostate>;

// The merges of a model once more, in the form its word merge reads fastest:
// a filter of two bits per pair in one 64-bit word, which tells most pairs
// that do not merge without reading a table, and, when every id and rank
// fits in 16 bits (llama2's 32k vocabulary), the merges themselves in 8-byte
// slots, half the bytes of the general map's, so that more of them stay in
// the caches; probed linearly under a multiplier drawn per process. Empty
// until derived (index_merge_sides); then exact: a pair is in the slots if
// and only if it is in the model's merges, with the same rank and merged id.
// What it gains: bench/NOTES.md, section src/bpe/sentencepiece.h.
class MergeLookupTable {
public:
    static constexpr uint64_t EMPTY = ~uint64_t{0};
    // A rank no slot holds, so that 16 bits can also say "no merge".
    static constexpr uint32_t NO_RANK = 0xFFFF;
    static uint64_t slot_key(uint32_t left, uint32_t right) noexcept { return (uint64_t{left} << 16) | right; }
    bool has_filter() const noexcept { return !filter_.empty(); }
    bool has_slots() const noexcept { return !slots_.empty(); }
    // False when (left, right) is certainly not a merge (needs has_filter()).
    bool may_hold(uint32_t left, uint32_t right) const noexcept {
        const uint64_t h = pack_pair(left, right) * FILTER_MULTIPLIER;
        const uint64_t want = (uint64_t{1} << ((h >> (filter_shift_ - 6)) & 63)) |
                              (uint64_t{1} << ((h >> (filter_shift_ - 12)) & 63));
        return (filter_[h >> filter_shift_] & want) == want;
    }
    // Starts loading the slot a find of (left, right) reads first (needs has_slots()).
    void prefetch(uint32_t left, uint32_t right) const noexcept {
        __builtin_prefetch(&slots_[home(slot_key(left, right))]);
    }
    // The slot of (left, right): slot_key in bits 32-63, rank in bits 16-31
    // (never NO_RANK), merged id in bits 0-15; EMPTY when the pair is not a
    // merge (needs has_slots()).
    uint64_t find(uint32_t left, uint32_t right) const noexcept {
        if (left > 0xFFFE || right > 0xFFFE) return EMPTY;
        const uint64_t key = slot_key(left, right);
        for (size_t i = home(key);; i = (i + 1) & mask_) {  // ends: at most half full
            const uint64_t slot = slots_[i];
            if ((slot >> 32) == key || slot == EMPTY) return slot;
        }
    }
    void build(const RankedMergeMap& merges);

private:
    static constexpr uint64_t FILTER_MULTIPLIER = 0x9E3779B97F4A7C15ull;
    size_t home(uint64_t key) const noexcept { return static_cast<size_t>((key * multiplier_) >> slot_shift_); }
    std::vector<uint64_t> filter_;
    unsigned filter_shift_ = 64;
    std::vector<uint64_t> slots_;
    uint64_t multiplier_ = 0;
    unsigned slot_shift_ = 64;
    size_t mask_ = 0;
};

// ---- The model ------------------------------------------------------------------

struct PrewarmedWords;

struct SentencePieceBPE {
    // Token bytes by id: a "<0xHH>" vocabulary token holds the byte HH, every
    // other token its UTF-8 bytes; an id that names nothing holds "". Its
    // length is the vocabulary size.
    std::vector<std::string> decoder;
    std::vector<AddedTokenRule> raw_added_tokens;         // matched in the raw text by added_matcher
    std::vector<AddedTokenRule> normalized_added_tokens;  // found in normalized text
    std::vector<NormalizerStep> normalizer_steps;
    // The ids of one space turned into U+2581, and of the U+2581 prefix.
    std::vector<uint32_t> space_ids;
    // Row b, bit p: a word may start at a punctuation byte b that follows a byte p.
    std::array<PairRow, 256> break_bitmap{};
    std::array<OptionalId, 256> byte_fallback_ids{};
    std::array<OptionalId, 128> ascii_ids{};
    // Whether every byte has its "<0xHH>" token, so that no character is
    // unknown. When one lacks it, words take the slower path that knows
    // unknown characters (chars_to_ids, the word cutter), and the fields
    // below are read: the unknown token (absent: an unknown character gives
    // nothing), whether unknown characters that wait together for it give
    // it once (fuse_unk), and the kinds of the ASCII characters and of a
    // space turned into U+2581 (space_ids).
    bool every_byte_has_token = true;
    bool fuse_unk = false;
    OptionalId unk_id;
    std::array<CharKind, 128> ascii_kinds{};
    CharKind space_kind = CharKind::OwnToken;
    std::optional<AhoCorasick> added_matcher;  // over raw_added_tokens, pattern index = position
    RankedMergeMap merges;                     // (left, right) -> (merged id, rank)
    BytesMap<uint32_t> encoder;                // every vocabulary token's bytes -> id
    std::array<uint8_t, 8> break_bytes{};      // BREAK_PUNCTUATION[j] when its row is non-zero, else 0
    uint8_t metaspace_split = 2;  // 0: Metaspace, split false; 1: split true; 2: no Metaspace
    PrependScheme prepend_scheme = PrependScheme::Always;  // read only when metaspace_split < 2
    WordSplit word_split = WordSplit::SplitAtRuns;
    // Under SplitAtRuns: the characters (code points, ascending) before which
    // a U+2581 run starts no word, since a token holds the character directly
    // followed by U+2581; bit b of the row is set when one of them ends in
    // byte b.
    std::vector<uint32_t> metaspace_blockers;
    PairRow metaspace_blocker_bytes{};
    MetaspaceFastPath fast_path = MetaspaceFastPath::General;

    // Derived at load for the encoder's speed; they add no behaviour.
    std::optional<AhoCorasick> normalized_added_matcher;  // over normalized_added_tokens
    CodePointIds char_ids;                                // non-ASCII single-character tokens
    // Every two adjacent characters of any token, both non-ASCII and other
    // than U+2581. A long word is cut between two characters with tokens of
    // their own whose pair is not here: no merge can join them (the merged
    // token would hold the pair), so the parts merge alone, and through the
    // word caches, to the same ids (the whole word is then cached too).
    CodePointPairSet token_char_pairs;
    // Bit c of the Basic Multilingual Plane: c is the first character of
    // some pair in token_char_pairs. A character without its bit starts no
    // pair, so a cut after it needs no probe of the set (with llama2 nearly
    // every CJK character). Empty: every pair is probed.
    std::vector<uint64_t> token_pair_firsts;
    // Bit t: token t is the left part of some merge (merge_lefts), the right
    // part of some merge (merge_rights); a pair whose left or right lacks
    // its bit merges to nothing, known without a lookup. Derived from
    // `merges` by index_merge_sides; while empty, every pair is looked up.
    std::vector<uint64_t> merge_lefts;
    std::vector<uint64_t> merge_rights;
    // `merges` for the word merge's lookups; derived by index_merge_sides
    // too, and read only once it has been.
    MergeLookupTable merge_lookup;
    std::array<uint8_t, 8> candidate_breaks{};            // the non-zero break_bytes, packed
    uint8_t candidate_break_count = 0;
    // The word caches every new workspace starts from (prewarm_words); null
    // when the model caches no words.
    std::shared_ptr<const PrewarmedWords> prewarmed_words;
};

// "SentencePieceBPE { vocab_size: {}, merges_count: {} }".
std::string display_form(const SentencePieceBPE& model);

// The merges as (left id, right id), lowest rank first.
std::vector<std::pair<uint32_t, uint32_t>> merges_by_rank(const SentencePieceBPE& model);
// The same as the bytes of the two parts.
std::vector<std::pair<std::string_view, std::string_view>> merge_byte_pairs(const SentencePieceBPE& model);

// Decodes ids: the decoder bytes of every id below the vocabulary size (others
// skipped), as lossy UTF-8 (one U+FFFD per maximal invalid part), every U+2581
// turned into a space, and one leading space dropped when the model has a
// Metaspace whose prepend_scheme is not Never or any Prepend step.
std::string sentencepiece_decode(const SentencePieceBPE& model, const uint32_t* ids, size_t count);

// ---- The workspace ------------------------------------------------------------------

// A short word's cache key: bytes 0-7 in `lo`, bytes 8-14 in `hi` with the
// byte length in the top byte of `hi` and the raw-mode flag in bit 62 (words
// of encode_no_normalize never share entries with those of encode_document).
// A longer word of ASCII and Cyrillic letters whose letters, packed to one
// byte each, fit in 15 bytes has those bytes as its key, with bit 61 set.
struct WordKey {
    uint64_t lo = 0;
    uint64_t hi = 0;
    bool operator==(const WordKey&) const = default;
};

// `count` ids of `cached_ids` from `offset`, even for a word of one or two
// ids: holding those in the range itself gained nothing (bench/NOTES.md,
// section src/bpe/sentencepiece.h).
struct WordRange {
    uint32_t offset = 0;
    uint32_t count = 0;
};

// Every short word ever cached, by key: linear probing under a seeded hash,
// at most half full, probes bounded at DOCUMENT_KEY_PROBE_LIMIT slots (the
// keys come from documents; see util/bytes_map.h). It grows with the words it
// holds, so a workspace that sees few words stays small and in cache.
class ShortWordMap {
public:
    size_t size() const noexcept { return size_; }
    size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }
    const WordRange* find(const WordKey& key) const noexcept;
    // Starts loading the first slot a find of `key` reads.
    void prefetch(const WordKey& key) const noexcept;
    // Stores a key not present and not all-zero; false, and nothing stored,
    // when its probe has no room.
    bool insert(const WordKey& key, const WordRange& range);
    void clear() noexcept;

private:
    // 24 bytes, so one slot in four straddles two cache lines; slots of 32
    // bytes, so that none does, gained nothing for a third more memory
    // (bench/NOTES.md, section src/bpe/sentencepiece.h).
    struct Slot {
        WordKey key;  // all zero: empty
        WordRange range;
    };
    // On huge pages once past one: a document's words probe it at random,
    // and on 4 KiB pages nearly every probe of a large map missed the TLB
    // (its cost: bench/NOTES.md, section src/bpe/sentencepiece.h).
    std::vector<Slot, HugePageAllocator<Slot>> slots_;
    size_t size_ = 0;
    size_t mask_ = 0;
};

// Every long word ever cached, by its key bytes: linear probing, at most
// half full, probes bounded at DOCUMENT_KEY_PROBE_LIMIT slots, like the
// short-word map. A slot is 8 bytes: the top 32 bits of the key's seeded
// hash and where its record starts in the arena; the record holds the
// range, the key's length and its bytes. A key's home is the top bits of its
// hash, so a rehash reads the home from the slot alone, and the slots, a
// quarter of the 32 bytes of a BytesMap slot, cost a quarter of the memory to
// touch and move as the map grows on a fresh workspace (what it measured
// against the BytesMap it replaced: bench/NOTES.md, section
// src/bpe/sentencepiece.h).
class LongWordMap {
public:
    size_t size() const noexcept { return size_; }
    size_t memory_bytes() const noexcept {
        return slots_.capacity() * sizeof(uint64_t) + arena_.capacity() * sizeof(uint32_t);
    }
    static uint64_t hash_of(std::string_view key) noexcept { return hash_bytes(key.data(), key.size()); }
    // Puts the range stored under key, given its hash_of, into `range`;
    // false when there is none.
    bool find_hashed(const void* key, size_t len, uint64_t h, WordRange& range) const noexcept;
    // Starts loading the slot where a lookup of the hash begins (a hint).
    void prefetch_hashed(uint64_t h) const noexcept {
        if (size_ != 0) __builtin_prefetch(slots_.data() + (h >> shift_));
    }
    // Stores range under key, replacing an earlier range; false, and nothing
    // stored, when the probe has no room or the arena is full.
    bool insert_or_assign_hashed(const void* key, size_t len, uint64_t h, const WordRange& range);
    void clear() noexcept;

private:
    // A record in the arena: the range's offset and count, the key's
    // length, then its bytes in as many 32-bit words as they fill.
    static constexpr size_t RECORD_HEAD = 3;
    // The record of a used slot (whose low half is never 0).
    static size_t record_at(uint64_t slot) noexcept { return static_cast<size_t>(static_cast<uint32_t>(slot)) - 1; }
    bool same_key(size_t record, const void* key, size_t len) const noexcept {
        return arena_[record + 2] == len && std::memcmp(arena_.data() + record + RECORD_HEAD, key, len) == 0;
    }
    void grow();
    std::vector<uint64_t, HugePageAllocator<uint64_t>> slots_;  // 0: empty
    std::vector<uint32_t> arena_;
    size_t size_ = 0;
    size_t mask_ = 0;
    unsigned shift_ = 64;
};

struct SentencePieceWorkspace {
    std::vector<uint32_t> cached_ids;  // the ids of every cached word, back to back
    std::vector<uint32_t> word_ids;  // scratch: the symbols of the word being merged
    RankedPairCache pair_cache;      // recent lookups in the model's merges
    // Recent lookups of the word merge in merge_lookup's slots, for a model
    // whose table has slots, kept in the slots' own 8-byte form (a pair that
    // does not merge has rank NO_RANK; all ones: empty): twice the pairs of
    // pair_cache in the same 64 KiB. SLOT_CACHE_SIZE entries, allocated on
    // first use. What its filling costs a fresh workspace is small
    // (bench/NOTES.md, section src/bpe/sentencepiece.h).
    static constexpr unsigned SLOT_CACHE_BITS = 13;
    static constexpr size_t SLOT_CACHE_SIZE = size_t{1} << SLOT_CACHE_BITS;
    std::unique_ptr<uint64_t[]> slot_cache;
    std::string prefixed_word;       // scratch: a space and the word
    ShortWordMap short_word_cache;
    // Long words by their bytes followed by one mode byte (0 encode, 1 raw).
    LongWordMap long_word_cache;
    // The caches are emptied, between words, before cached_ids would grow past
    // this many ids, and when they are past half the budget
    // (bpe/cache_budget.h); lower in the tests' workspaces.
    uint64_t cached_ids_limit = CACHED_IDS_LIMIT;
    uint64_t cache_budget = CACHE_BUDGET_BYTES;
    uint64_t cache_resets = 0;  // how often that happened
    // Scratch of the general path.
    NormalizeBuffers normalize_buffers;
    std::string metaspace_buffer;
    std::string long_key;
    // (The scratch above is kept from document to document up to
    // KEPT_SCRATCH_BYTES a vector.)
    // Text bytes whose words were encoded since the last interruption point
    // between two texts, across texts and documents.
    uint64_t bytes_since_interruption_point = 0;
};

// A fresh workspace with empty caches, which allocate as they fill.
std::unique_ptr<SentencePieceWorkspace> new_sentencepiece_workspace(uint64_t cached_ids_limit = CACHED_IDS_LIMIT,
                                                                    uint64_t cache_budget = CACHE_BUDGET_BYTES);

// The short-word cache of a workspace that has encoded the first
// PREWARMED_WORDS_MAX word-initial vocabulary tokens, in id order, as words:
// each token "\u2581w" of at most SHORT_WORD_MAX key bytes, keyed as the
// words of the model's encode path hold it (" w" on the fast paths, which
// read a space as U+2581). The ids are those merging gives, computed by the
// same routine, so a hit gives what a miss would. Shared by the model's
// workspaces, which copy it when they start: a new tokenizer, or each worker
// of a first batch, finds the common words merged. SentencePiece vocabularies
// list their pieces by score, so the first ones are the common words; a
// larger table cost more in cache misses on every hit than it saved
// (bench/NOTES.md, section src/bpe/sentencepiece.h).
inline constexpr size_t PREWARMED_WORDS_MAX = 16384;
struct PrewarmedWords {
    ShortWordMap short_word_cache;
    std::vector<uint32_t> cached_ids;
};

// Fills model.merge_lefts, merge_rights and merge_lookup from model.merges.
void index_merge_sides(SentencePieceBPE& model);

// Fills model.prewarmed_words (or leaves it null when the model's words are
// not cached). Reads only what the rest of loading has built, the merge sides
// included.
void prewarm_words(SentencePieceBPE& model);

// A fresh workspace for `model`: its caches start as a copy of the model's
// prewarmed words, when it has any.
std::unique_ptr<SentencePieceWorkspace> new_sentencepiece_workspace(const SentencePieceBPE& model);

// Empties every cache of a workspace (cached ids, both maps) and gives their
// memory back.
void reset_word_caches(SentencePieceWorkspace& workspace);

// Bytes held by the word caches (cached_ids and both maps).
uint64_t word_cache_bytes(const SentencePieceWorkspace& workspace) noexcept;

// ---- Encoding ------------------------------------------------------------------------

// Appends the ids of one document (valid UTF-8) to `out`. Every 64 KiB of
// text is an interruption point (util/interrupt.h): a call told to stop
// leaves there with Interrupted, the workspace's caches whole; the same for
// encode_no_normalize.
void encode_document(const SentencePieceBPE& model, SentencePieceWorkspace& workspace, const uint8_t* text,
                     size_t len, IdBuffer& out);

// Appends the ids of a text encoded unchanged: no normalizer steps, no
// Metaspace or prefix, no added tokens; a space is an ordinary character.
void encode_no_normalize(const SentencePieceBPE& model, SentencePieceWorkspace& workspace, const uint8_t* text,
                         size_t len, IdBuffer& out);

// The words of a text as encode_words cuts it, as (start, end) byte offsets
// (for tests; `space_to_metaspace` as on the fast paths).
std::vector<std::pair<size_t, size_t>> sentencepiece_words(const SentencePieceBPE& model, const uint8_t* text,
                                                           size_t len, bool space_to_metaspace);

// The initial symbols of a text (before merging).
void chars_to_ids(const SentencePieceBPE& model, const uint8_t* text, size_t len, bool space_to_metaspace,
                  std::vector<uint32_t>& ids);

}  // namespace quorvex
