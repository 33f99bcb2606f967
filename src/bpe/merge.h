// The BPE merge routines and their pair tables.
//
// A merge routine turns the ids of one piece into its BPE ids by repeatedly
// merging the adjacent pair with the best priority; among equal priorities the
// leftmost pair merges first. The routines differ only in where a pair's
// priority comes from and where their work space lives:
//
//   merge_small   bytes of a piece of at most 16 bytes (mapped to ids here);
//                 PairRanks when given, else the merge map; no allocation
//   merge_fast    ids, any length; PairRanks; priority = merged id
//   merge_map     ids, any length; MergeMap;  priority = merged id
//   merge_ranked  ids, any length; RankedMergeMap; priority = rank
//
// Up to SHORT_MERGE_MAX ids they work on the stack with a linear scan for the
// best pair; above it they use a min-heap of (priority, position) with lazy
// deletion: an element whose pair has changed since it was pushed is dropped
// when it surfaces. Either way the merges happen in the same order.
//
// The routines are plain functions of their arguments: they take the tables
// they read (shared read-only between encoder states) and the work space they
// write (owned by one encoder state), never a tokenizer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/hash.h"
#include "util/huge_pages.h"
#include "util/panic.h"

namespace quorvex {

// 0xFFFFFFFF: "none" in link arrays and "no merge" in every merge table. It is
// never a valid merged id, rank or priority.
inline constexpr uint32_t NO_MERGE = 0xFFFFFFFF;

// Inputs of up to this many ids are merged on the stack (linear scan); longer
// ones through the heap.
inline constexpr size_t SHORT_MERGE_MAX = 32;

// The longest piece merge_small takes, in bytes.
inline constexpr size_t MERGE_SMALL_MAX_BYTES = 16;

// Byte value to the id of its single-byte token.
using ByteRemapping = std::array<uint32_t, 256>;

// The id a byte starts a merge as: its remapped id, or the byte itself when
// the remapping is null (identity).
inline uint32_t byte_start_id(const ByteRemapping* byte_remapping, uint8_t b) noexcept {
    return byte_remapping != nullptr ? (*byte_remapping)[b] : b;
}

// A pair of ids as one 64-bit key: (left << 32) | right.
constexpr uint64_t pack_pair(uint32_t left, uint32_t right) noexcept {
    return (uint64_t{left} << 32) | right;
}

// ---------------------------------------------------------------------------
// Pair maps

// An open-addressing hash map from a pair of ids to a value: the general merge
// tables. At most half full, so every probe ends at an empty slot. The hash is
// keyed with a per-process random seed, so a crafted merge list cannot force
// long probe runs; iteration order is the slot order and may differ from one
// process to the next (nothing that depends on it changes an encoding).
template <class V>
class PairMap {
public:
    PairMap() = default;

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Makes room for `count` pairs without rehashing.
    void reserve(size_t count);

    // The value stored for (left, right), or nullptr.
    const V* find(uint32_t left, uint32_t right) const noexcept;

    // Stores value under (left, right), replacing an earlier value.
    void insert_or_assign(uint32_t left, uint32_t right, const V& value);

    // Starts loading the slot where (left, right) is looked up or stored (a
    // hint; a table about to grow may store it elsewhere).
    void prefetch(uint32_t left, uint32_t right) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(slots_.data() + home(pack_pair(left, right)), 1, 3);
    }

    // Stores value under (left, right) unless the pair is present; returns
    // whether it was stored (the first value for a pair wins).
    bool try_insert(uint32_t left, uint32_t right, const V& value);

    // Calls fn(left, right, value) for every pair, in slot order.
    template <class F>
    void for_each(F&& fn) const {
        if (has_all_ones_) fn(NO_MERGE, NO_MERGE, all_ones_value_);
        for (const Slot& s : slots_)
            if (s.key != EMPTY) fn(static_cast<uint32_t>(s.key >> 32), static_cast<uint32_t>(s.key), s.value);
    }

private:
    // The packed key of (NO_MERGE, NO_MERGE) marks an empty slot; that pair, if
    // ever stored, lives beside the table.
    static constexpr uint64_t EMPTY = ~uint64_t{0};
    struct Slot {
        uint64_t key;
        [[no_unique_address]] V value;  // a set (an empty V) keeps keys alone
    };

    size_t home(uint64_t key) const noexcept;
    V* slot_for_insert(uint64_t key, bool& fresh);
    void rehash(size_t capacity);

    std::vector<Slot, HugePageAllocator<Slot>> slots_;  // power-of-two length, or empty; large ones on huge pages
    size_t size_ = 0;
    uint64_t mask_ = 0;
    uint64_t seed_ = 0;  // fixed per process; set when the table is first allocated
    bool has_all_ones_ = false;
    V all_ones_value_{};
};

// The merge table of a byte-level vocabulary: pair to merged id, which is also
// the pair's priority (the lowest merged id merges first).
using MergeMap = PairMap<uint32_t>;

// One entry of a SentencePiece-style merge table: the id that replaces the pair
// and the pair's rank (the lowest rank merges first).
struct RankedMerge {
    uint32_t merged;
    uint32_t rank;
};
using RankedMergeMap = PairMap<RankedMerge>;

// ---------------------------------------------------------------------------
// PairRanks: the fast form of a MergeMap

// Limits under which PairRanks can be built: every id of the vocabulary (token
// list index, byte remapping value, merged id) fits in 21 bits.
inline constexpr uint32_t PAIR_RANKS_MAX_ID = 0x1FFFFF;
inline constexpr size_t PAIR_RANKS_MAX_TOKENS = 0x200000;
// An insert looks at the home slot and the 64 after it, and no further.
inline constexpr size_t PAIR_RANKS_PROBE_LIMIT = 65;
inline constexpr uint32_t PAIR_RANKS_DENSE_SHIFT = 11;
inline constexpr size_t PAIR_RANKS_DENSE_SIZE = size_t{1} << (2 * PAIR_RANKS_DENSE_SHIFT);  // 2048 x 2048
inline constexpr size_t PAIR_RANKS_MIN_SPARSE = 64;
inline constexpr uint64_t PAIR_RANKS_EMPTY = ~uint64_t{0};
inline constexpr uint64_t PAIR_RANKS_MULTIPLIER = 0x9E3779B97F4A7C15ull;

// Pairs of ids below 2048 are answered by one read of `dense`; every merge is
// also in `sparse`, an open-addressing table at most half full whose entries
// are (key << 21) | merged with key = (left << 21) | right: bits 0-20 the
// merged id, 21-41 the right id, 42-62 the left id, bit 63 zero (so no entry
// looks empty).
//
// In front of `sparse` stands `filter`, a Bloom filter of every merge, one
// 64-bit word per lookup: 8 to 16 bits a merge, so 256 KiB for a
// 200,000-merge vocabulary, which stays in the core's own
// cache where the 4 MiB sparse table does not. Most pairs a merge looks up
// do not merge (their share on cold text: bench/NOTES.md, section
// src/bpe/merge.h); the filter answers nearly all of those without touching
// `sparse`. It never refuses a stored pair, so the answers are the table's.
struct PairRanks {
    // All read at random by every merge: on huge pages.
    std::vector<uint32_t, HugePageAllocator<uint32_t>> dense;   // PAIR_RANKS_DENSE_SIZE entries; NO_MERGE = none
    std::vector<uint64_t, HugePageAllocator<uint64_t>> sparse;  // `capacity` entries; PAIR_RANKS_EMPTY = empty slot
    std::vector<uint64_t, HugePageAllocator<uint64_t>> filter;  // power-of-two count of words
    uint64_t mask = 0;             // capacity - 1
    uint32_t dense_shift = PAIR_RANKS_DENSE_SHIFT;
    uint32_t sparse_shift = 0;     // 64 - log2(capacity)
    uint32_t filter_shift = 0;     // 64 - log2(filter words), below 64 and at least 6 * PAIR_RANKS_FILTER_BITS

    // The merged id of (left, right), or NO_MERGE.
    uint32_t lookup(uint32_t left, uint32_t right) const noexcept {
        if (((left | right) >> PAIR_RANKS_DENSE_SHIFT) == 0)
            return dense[(size_t{left} << PAIR_RANKS_DENSE_SHIFT) | right];
        return lookup_sparse(left, right);
    }
    inline uint32_t lookup_sparse(uint32_t left, uint32_t right) const noexcept;
};

constexpr uint64_t pair_ranks_key(uint32_t left, uint32_t right) noexcept {
    return (uint64_t{left} << 21) | right;
}
constexpr uint64_t pair_ranks_home(uint64_t key, uint32_t sparse_shift) noexcept {
    return (key * PAIR_RANKS_MULTIPLIER) >> sparse_shift;
}

// The bits a key sets in its filter word: PAIR_RANKS_FILTER_BITS fields of 6
// bits of the key's product, taken just below the bits that choose the word
// (the top ones, the best mixed).
inline constexpr uint32_t PAIR_RANKS_FILTER_BITS = 4;
constexpr uint64_t pair_ranks_filter_bits(uint64_t product, uint32_t filter_shift) noexcept {
    uint64_t bits = 0;
    for (uint32_t k = 1; k <= PAIR_RANKS_FILTER_BITS; ++k)
        bits |= uint64_t{1} << ((product >> (filter_shift - 6 * k)) & 63);
    return bits;
}

// Linear probing from the home slot; no step limit is needed, since the table
// is at most half full and every run ends at an empty slot.
inline uint32_t PairRanks::lookup_sparse(uint32_t left, uint32_t right) const noexcept {
    // An id beyond 21 bits would alias another key; no such merge is stored.
    if ((left | right) > PAIR_RANKS_MAX_ID) return NO_MERGE;
    const uint64_t key = pair_ranks_key(left, right);
    const uint64_t product = key * PAIR_RANKS_MULTIPLIER;
    const uint64_t want = pair_ranks_filter_bits(product, filter_shift);
    if ((filter[product >> filter_shift] & want) != want) return NO_MERGE;
    const uint64_t* table = sparse.data();
    uint64_t i = product >> sparse_shift;
    for (;;) {
        const uint64_t entry = table[i];
        if ((entry >> 21) == key) return static_cast<uint32_t>(entry & PAIR_RANKS_MAX_ID);
        if (entry == PAIR_RANKS_EMPTY) return NO_MERGE;
        i = (i + 1) & mask;
    }
}

// Builds PairRanks from a merge map and the vocabulary size (the length of the
// token list), or returns null when its limits do not allow it: more than
// PAIR_RANKS_MAX_TOKENS tokens, an id above PAIR_RANKS_MAX_ID in any merge, or
// a merge that finds no free slot within PAIR_RANKS_PROBE_LIMIT slots of its
// home. The table is refused as a whole, never built in part; the merge
// routines give the same ids without it (through the merge map).
std::shared_ptr<const PairRanks> build_pair_ranks(const MergeMap& merges, size_t token_count);

// A table filled one merge at a time, for a caller that merges with the
// merges added so far (from_ranks derives each token's merge from those of
// the tokens before it): empty, with room for `count` merges.
std::unique_ptr<PairRanks> empty_pair_ranks(size_t count);
// Adds a merge (replacing the pair's earlier one); false, and nothing
// changed, when an id passes PAIR_RANKS_MAX_ID or the pair finds no free slot
// within PAIR_RANKS_PROBE_LIMIT slots of its home. At most `count` merges.
bool add_pair_rank(PairRanks& ranks, uint32_t left, uint32_t right, uint32_t merged) noexcept;

// ---------------------------------------------------------------------------
// RankedPairCache: recent ranked lookups of one encoder state

// A direct-mapped cache in front of a RankedMergeMap: the pairs a state
// looked up last, with their answer (no merge included), in 64 KiB that stay
// in the core's own caches. The merge map of a large vocabulary (16 MiB for
// gemma3) misses the caches on most reads; the pairs of a language's common
// words are a few thousand. Belongs to one state; valid for one map only.
struct RankedPairCache {
    static constexpr unsigned BITS = 12;
    struct Entry {
        uint64_t key = ~uint64_t{0};  // pack_pair(left, right); all ones: empty
        uint32_t rank = NO_MERGE;
        uint32_t merged = 0;
    };
    std::unique_ptr<Entry[]> entries{new Entry[size_t{1} << BITS]};
};

// ---------------------------------------------------------------------------
// CharStarts: whole characters as starting ids

// A two- or three-byte UTF-8 character c whose bytes merge, alone, to one or
// two ids can start a piece as those ids instead of as its bytes, when no
// merge that could join one of its partial tokens with a neighbour has a
// priority at or below the highest priority M among the merges inside it.
// Why that gives the same ids: (1) while c is unfinished a merge inside it of
// priority <= M is waiting, so every pair across its edges (priority > M)
// loses to it and nothing crosses an edge; the merges inside c therefore
// happen in the order they have alone. (2) Every merge outside c taken before
// c is finished beat that waiting merge, so its priority is <= M; starting
// from c's final ids, whose pairs with the neighbours are > M and which merge
// no further among themselves, takes the same outside merges in the same
// order, and both reach the same sequence once c is finished. A pair across
// the left edge has c's token at the left edge on its right and a token
// ending with the byte before c on its left; likewise on the right. So the
// test is kept per class of that neighbouring byte: each entry says for
// which classes of the byte before and the byte after it holds.
struct CharStarts {
    // The classes of a neighbouring byte; NONE: c is at the piece's edge,
    // which always allows.
    static constexpr uint32_t NONE = 0, SPACE = 1, ASCII = 2, CONTINUATION = 3, HIGH = 4;
    static constexpr uint32_t CLASSES = 5;
    // Entry bits: 0-23 first id, 24-47 second id, 48 two ids, 52-56 the
    // classes allowed before, 57-61 those allowed after, 62 alone the
    // character stays its bytes (no class is allowed then), 63 present.
    static constexpr uint64_t TWO_IDS = uint64_t{1} << 48;
    static constexpr uint64_t STAYS_BYTES = uint64_t{1} << 62;
    static constexpr uint32_t BEFORE_SHIFT = 52, AFTER_SHIFT = 57;
    static constexpr uint64_t PRESENT = uint64_t{1} << 63;
    static constexpr uint32_t MAX_ID = 0xFFFFFF;
    // Two-byte sequences (lead 0xC0-0xDF) at ((b0 & 0x1F) << 6) | (b1 & 0x3F),
    // three-byte ones (lead 0xE0-0xEF) at TWO_BYTE_ENTRIES plus
    // ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F); 0: none.
    static constexpr size_t TWO_BYTE_ENTRIES = 2048;
    static constexpr size_t ENTRIES = TWO_BYTE_ENTRIES + 65536;
    std::vector<uint64_t> entries;

    static constexpr size_t two_byte_index(uint8_t b0, uint8_t b1) noexcept {
        return (size_t{b0 & 0x1Fu} << 6) | (b1 & 0x3Fu);
    }
    static constexpr size_t three_byte_index(uint8_t b0, uint8_t b1, uint8_t b2) noexcept {
        return TWO_BYTE_ENTRIES + ((size_t{b0 & 0x0Fu} << 12) | (size_t{b1 & 0x3Fu} << 6) | (b2 & 0x3Fu));
    }

    static constexpr uint32_t byte_class(uint8_t b) noexcept { return BYTE_CLASSES[b]; }

  private:
    // byte_class by table: it is read twice for every character a missed
    // piece starts with, where a chain of compares cost char_start_ids
    // noticeably more (bench/NOTES.md, section src/bpe/merge.h).
    static constexpr std::array<uint8_t, 256> BYTE_CLASSES = [] {
        std::array<uint8_t, 256> classes{};
        for (size_t b = 0; b < 256; ++b)
            classes[b] = static_cast<uint8_t>(b == 0x20 ? SPACE : b < 0x80 ? ASCII : b < 0xC0 ? CONTINUATION : HIGH);
        return classes;
    }();
};

// One plus the index in CharStarts::entries of the character bytes[0 .. len)
// when len is 2 or 3 and they form one two- or three-byte sequence; else 0.
inline size_t char_starts_index(const uint8_t* bytes, size_t len) noexcept {
    auto continuation = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    const uint8_t b = bytes[0];
    if (len == 2 && (b & 0xE0) == 0xC0 && continuation(bytes[1])) return CharStarts::two_byte_index(b, bytes[1]) + 1;
    if (len == 3 && (b & 0xF0) == 0xE0 && continuation(bytes[1]) && continuation(bytes[2]))
        return CharStarts::three_byte_index(b, bytes[1], bytes[2]) + 1;
    return 0;
}

// The entry of the character bytes[0 .. len) when len is 2 or 3 and they form
// one two- or three-byte sequence; else 0.
inline uint64_t char_starts_entry(const CharStarts& char_starts, const uint8_t* bytes, size_t len) noexcept {
    const size_t index = char_starts_index(bytes, len);
    return index != 0 ? char_starts.entries[index - 1] : 0;
}

// Writes the starting ids of bytes[0 .. len) to out[0 .. result): each byte's
// own id (byte_remapping, or the byte when null), except for the characters
// `char_starts` allows in their place, which start as their ids. out must
// hold len ids.
size_t char_start_ids(const CharStarts& char_starts, const ByteRemapping* byte_remapping, const uint8_t* bytes,
                      size_t len, uint32_t* out);

// ---------------------------------------------------------------------------
// Work space and routines

// The reusable work space of the heap path of merge_fast and merge_map; one
// per encoder state. Keeps its capacity from call to call, so a warmed-up
// state merges without allocating.
struct MergeScratch {
    std::vector<uint32_t> next;
    std::vector<uint32_t> prev;
    std::vector<uint64_t> heap;  // min-heap of (priority << 32) | position
};

// Merges the bytes of one piece (len <= MERGE_SMALL_MAX_BYTES; a longer one is
// a failed internal check). Each byte b starts as (*byte_remapping)[b], or b
// when the remapping is null (identity). Pairs are looked up in *pair_ranks
// when it is given, else in `merges`. Writes the ids to out[0 .. result) and
// returns their count (0 for an empty piece). Allocates nothing.
size_t merge_small(const ByteRemapping* byte_remapping, const PairRanks* pair_ranks, const MergeMap& merges,
                   const uint8_t* bytes, size_t len, uint32_t out[MERGE_SMALL_MAX_BYTES]);
// The same, starting from whole characters where `char_starts` (when given)
// allows it.
size_t merge_small(const ByteRemapping* byte_remapping, const PairRanks* pair_ranks, const MergeMap& merges,
                   const CharStarts* char_starts, const uint8_t* bytes, size_t len,
                   uint32_t out[MERGE_SMALL_MAX_BYTES]);

// Merge ids[0 .. count) in place and return the new count; the surviving ids
// are at the front. Fewer than 2 ids are returned unchanged without lookups.
size_t merge_fast(const PairRanks& pair_ranks, uint32_t* ids, size_t count, MergeScratch& scratch);
size_t merge_map(const MergeMap& merges, uint32_t* ids, size_t count, MergeScratch& scratch);
// Ranks of NO_MERGE read as no merge. The heap path allocates per call.
size_t merge_ranked(const RankedMergeMap& merges, uint32_t* ids, size_t count);
// The same, reading and filling `cache` before the map.
size_t merge_ranked(const RankedMergeMap& merges, RankedPairCache& cache, uint32_t* ids, size_t count);

// The same on a vector, whose length becomes the result's.
void merge_fast(const PairRanks& pair_ranks, std::vector<uint32_t>& ids, MergeScratch& scratch);
void merge_map(const MergeMap& merges, std::vector<uint32_t>& ids, MergeScratch& scratch);
void merge_ranked(const RankedMergeMap& merges, std::vector<uint32_t>& ids);

namespace detail {
// The heap path with 64-bit positions, which the routines take for pieces of
// 2^32 - 1 ids or more; callable directly so that tests can reach it.
size_t merge_fast_wide(const PairRanks& pair_ranks, uint32_t* ids, size_t count);
size_t merge_ranked_wide(const RankedMergeMap& merges, uint32_t* ids, size_t count);
}  // namespace detail

// ---------------------------------------------------------------------------
// PairMap implementation

template <class V>
inline size_t PairMap<V>::home(uint64_t key) const noexcept {
    return static_cast<size_t>(mix64(key ^ seed_) & mask_);
}

template <class V>
const V* PairMap<V>::find(uint32_t left, uint32_t right) const noexcept {
    const uint64_t key = pack_pair(left, right);
    if (key == EMPTY) [[unlikely]]
        return has_all_ones_ ? &all_ones_value_ : nullptr;
    if (slots_.empty()) return nullptr;
    size_t i = home(key);
    const Slot* slots = slots_.data();
    for (;;) {  // ends: at most half the slots are taken
        if (slots[i].key == key) return &slots[i].value;
        if (slots[i].key == EMPTY) return nullptr;
        i = (i + 1) & mask_;
    }
}

template <class V>
void PairMap<V>::reserve(size_t count) {
    if (count > (PTRDIFF_MAX / sizeof(Slot)) / 4) capacity_overflow();
    size_t want = 16;
    while (want < 2 * count) want *= 2;
    if (want > slots_.size()) rehash(want);
}

template <class V>
void PairMap<V>::rehash(size_t capacity) {
    if (seed_ == 0) seed_ = process_seed();
    std::vector<Slot, HugePageAllocator<Slot>> old(capacity, Slot{EMPTY, V{}});
    old.swap(slots_);
    mask_ = capacity - 1;
    for (const Slot& s : old) {
        if (s.key == EMPTY) continue;
        size_t i = home(s.key);
        while (slots_[i].key != EMPTY) i = (i + 1) & mask_;
        slots_[i] = s;
    }
}

template <class V>
V* PairMap<V>::slot_for_insert(uint64_t key, bool& fresh) {
    if (key == EMPTY) [[unlikely]] {
        fresh = !has_all_ones_;
        if (fresh) {
            has_all_ones_ = true;
            ++size_;
        }
        return &all_ones_value_;
    }
    // Keep the table at most half full, counting the new key.
    if (2 * (size_ + 1) > slots_.size()) {
        if (size_ > (PTRDIFF_MAX / sizeof(Slot)) / 4) capacity_overflow();
        rehash(slots_.empty() ? 16 : slots_.size() * 2);
    }
    size_t i = home(key);
    for (;;) {
        if (slots_[i].key == key) {
            fresh = false;
            return &slots_[i].value;
        }
        if (slots_[i].key == EMPTY) {
            slots_[i].key = key;
            ++size_;
            fresh = true;
            return &slots_[i].value;
        }
        i = (i + 1) & mask_;
    }
}

template <class V>
void PairMap<V>::insert_or_assign(uint32_t left, uint32_t right, const V& value) {
    bool fresh = false;
    *slot_for_insert(pack_pair(left, right), fresh) = value;
}

template <class V>
bool PairMap<V>::try_insert(uint32_t left, uint32_t right, const V& value) {
    bool fresh = false;
    V* slot = slot_for_insert(pack_pair(left, right), fresh);
    if (fresh) *slot = value;
    return fresh;
}

}  // namespace quorvex
