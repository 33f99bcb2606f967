// SentencePiece document encoding: added tokens, the encode paths, the word
// splitter, the word caches and the initial symbols.
//
// Shape of the code, and why (what was measured, and what was tried and
// dropped, is in bench/NOTES.md, section src/bpe/sentencepiece.cpp):
// - Most models take a fast path (normalizers and Metaspace that only turn
//   spaces into U+2581 and add a prefix); the encoder then works on the raw
//   text and treats a space as U+2581, so nothing is copied before the words
//   are cut.
// - Words are found by scanning for candidate bytes (space, the lead byte of
//   U+2581, the punctuation bytes that may start a word) 32 bytes at a time
//   with SSE2, which baseline x86-64 has; only candidates are looked at.
// - A short word (up to 15 key bytes) is packed into two 64-bit words and
//   probed in one open-addressing map sized to the words seen: one 128-bit
//   product, usually one 16-byte compare, and one copy of its ids. No
//   direct-mapped table stands in front of that map: a fixed one gained
//   nothing on warm caches and cost on fresh ones, its memory zeroed on first
//   touch and every new word missing in it first. Longer words go to the
//   long-word cache, except a word of ASCII and Cyrillic letters whose
//   letters fit in 15 bytes at one byte each, keyed so in the short-word map
//   (pack_two_byte_key); a map of its own for words of 16 to 31 key bytes
//   was not better on every model.
// - Every cached word's ids live in one vector, so a cache entry is an
//   (offset, count) pair; when the 32-bit offsets would overflow, the caches
//   are emptied between words and filling starts again.
#include "bpe/sentencepiece.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "util/hash.h"
#include "util/huge_pages.h"
#include "util/interrupt.h"
#include "util/panic.h"
#include "util/quoted_text.h"
#include "util/utf8.h"

namespace quorvex {
namespace {

constexpr uint64_t RAW_MODE_BIT = uint64_t{1} << 62;
constexpr size_t NO_POSITION = SIZE_MAX;
// Text bytes between two interruption points.
constexpr uint64_t BYTES_PER_INTERRUPTION_POINT = uint64_t{64} << 10;

// Keeps the low `m` bytes of a word (m <= 8).
inline uint64_t low_bytes(uint64_t w, size_t m) { return m >= 8 ? w : (m == 0 ? 0 : w & (~uint64_t{0} >> (64 - 8 * m))); }

// The key of a short word of n bytes at p (key length n + prefixed <= 15);
// `avail` is how many bytes may be read from p.
inline WordKey pack_word_key(const uint8_t* p, size_t n, size_t avail, bool prefixed, bool raw) {
    uint64_t lo = 0, hi = 0;
    if (avail >= 16) {
        std::memcpy(&lo, p, 8);
        std::memcpy(&hi, p + 8, 8);
    } else {
        uint8_t buf[16] = {0};
        std::memcpy(buf, p, n);
        std::memcpy(&lo, buf, 8);
        std::memcpy(&hi, buf + 8, 8);
    }
    if (n <= 8) {
        lo = low_bytes(lo, n);
        hi = 0;
    } else {
        hi = low_bytes(hi, n - 8);
    }
    if (prefixed) {
        hi = (hi << 8) | (lo >> 56);
        lo = (lo << 8) | 0x20;
    }
    const uint64_t key_len = n + (prefixed ? 1 : 0);
    hi |= key_len << 56;
    if (raw) hi |= RAW_MODE_BIT;
    return WordKey{lo, hi};
}

// Marks the key of a word packed by pack_two_byte_key, so that it never
// equals the key of a word packed as it is.
constexpr uint64_t PACKED_MODE_BIT = uint64_t{1} << 61;

// The short-word key of a word of n bytes at p whose key is longer than
// SHORT_WORD_MAX bytes, when its characters are ASCII and U+0400-U+047F
// (Cyrillic: lead byte D0 or D1) and it fits in SHORT_WORD_MAX bytes once
// each letter takes one byte: ASCII as it is, D0 c as c (80-BF), D1 c as
// c + 0x40 (C0-FF), which reads back one way only. False otherwise.
// A Russian word of eight letters already passes 15 bytes: many Russian
// words are long only because of that, and took the long-word cache's copied
// key, byte-wise hash and compare, and its growth. Packed so, Russian is
// faster and the other languages unchanged. U+2581 is not packed as well,
// and the bytes are tested one at a time, not by vector masks: both were
// tried (bench/NOTES.md, section src/bpe/sentencepiece.cpp).
inline bool pack_two_byte_key(const uint8_t* p, size_t n, bool prefixed, bool raw, WordKey& key) {
    if (n + (prefixed ? 1 : 0) > 2 * SHORT_WORD_MAX) return false;
    uint8_t buf[16] = {0};
    size_t m = 0;
    if (prefixed) buf[m++] = 0x20;
    for (size_t i = 0; i < n;) {
        if (m == SHORT_WORD_MAX) return false;
        const uint8_t b = p[i];
        if (b < 0x80) {
            buf[m++] = b;
            ++i;
            continue;
        }
        if ((b & 0xFE) != 0xD0 || i + 1 >= n || (p[i + 1] & 0xC0) != 0x80) return false;
        buf[m++] = b == 0xD0 ? p[i + 1] : static_cast<uint8_t>(p[i + 1] + 0x40);
        i += 2;
    }
    std::memcpy(&key.lo, buf, 8);
    std::memcpy(&key.hi, buf + 8, 8);
    key.hi |= (uint64_t{m} << 56) | PACKED_MODE_BIT | (raw ? RAW_MODE_BIT : 0);
    return true;
}

// The short-word map's key of a word of n bytes at p (`avail` bytes readable
// from p), when it has one: its bytes when they fit, else its letters packed
// (pack_two_byte_key). False for a word the long-word cache holds.
inline bool short_word_key(const uint8_t* p, size_t n, size_t avail, bool prefixed, bool raw, WordKey& key) {
    if (n + (prefixed ? 1 : 0) <= SHORT_WORD_MAX) {
        key = pack_word_key(p, n, avail, prefixed, raw);
        return true;
    }
    return pack_two_byte_key(p, n, prefixed, raw, key);
}

// Whether w[0 .. n) holds a byte above `limit`.
inline bool has_byte_above(const uint8_t* w, size_t n, uint8_t limit) noexcept {
    const __m128i below = _mm_set1_epi8(static_cast<char>(limit));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // max(b, limit) == limit exactly when b <= limit.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, below), below)) != 0xFFFF) return true;
    }
    for (; i < n; ++i)
        if (w[i] > limit) return true;
    return false;
}

// Whether w[0 .. n) holds a lead byte of a three- or four-byte character.
inline bool has_wide_char(const uint8_t* w, size_t n) noexcept { return has_byte_above(w, n, 0xDF); }

// Whether w[0 .. n) holds a character from U+3000 on of three bytes, or one
// of four: CJK, kana, Hangul and the like, not the punctuation and symbols
// of U+0800-U+2FFF (dashes, quotes) that Latin and Cyrillic words hold.
inline bool has_cjk_like_char(const uint8_t* w, size_t n) noexcept { return has_byte_above(w, n, 0xE2); }

// ---- merging a word -----------------------------------------------------------
//
// Merging is a large share of a fresh per-document encode (bench/NOTES.md,
// section src/bpe/sentencepiece.cpp); each merge waits on the lookups of the
// pairs it forms.

inline bool has_bit(const std::vector<uint64_t>& bits, uint32_t t) noexcept {
    return t / 64 < bits.size() && ((bits[t / 64] >> (t % 64)) & 1) != 0;
}

// The merges of one word for a model whose lookup table has no slots (ids
// or ranks past 16 bits, or the table not derived yet): pairs that the
// model's side bits rule out at once, the others through the workspace's
// pair cache before the model's merge map.
struct WordPairLookup {
    const SentencePieceBPE& model;
    RankedPairCache::Entry* entries;
    static constexpr RankedPairCache::Entry NONE{~uint64_t{0}, NO_MERGE, 0};

    // The pair's cache entry, or null when the side bits rule it out.
    RankedPairCache::Entry* entry(uint32_t left, uint32_t right) const noexcept {
        // (No side bits: a model not derived yet; every pair is looked up.)
        if (!model.merge_lefts.empty() && (!has_bit(model.merge_lefts, left) || !has_bit(model.merge_rights, right)))
            return nullptr;
        const uint64_t key = pack_pair(left, right);
        return &entries[(key * PAIR_RANKS_MULTIPLIER) >> (64 - RankedPairCache::BITS)];
    }
    // Nothing is loaded ahead: only the table's slots are, and a model with
    // slots takes WordSlotLookup.
    void prefetch(const RankedPairCache::Entry*, uint32_t, uint32_t) const noexcept {}
    // Puts the pair's answer into its entry.
    void fill(RankedPairCache::Entry& e, uint32_t left, uint32_t right) const noexcept {
        e.key = pack_pair(left, right);
        e.rank = NO_MERGE;
        e.merged = 0;
        const MergeLookupTable& table = model.merge_lookup;
        if (table.has_filter() && !table.may_hold(left, right)) return;
        if (const RankedMerge* m = model.merges.find(left, right)) {
            e.rank = m->rank;
            e.merged = m->merged;
        }
    }
    // The pair's rank (NO_MERGE: none) and merged id, given its entry().
    const RankedPairCache::Entry& resolve(RankedPairCache::Entry* e, uint32_t left, uint32_t right) const noexcept {
        if (e == nullptr) return NONE;
        if (e->key != pack_pair(left, right)) fill(*e, left, right);
        return *e;
    }
};

// The same for a model whose lookup table has slots, through the
// workspace's slot cache: entries of 8 bytes instead of 16, so the cache
// holds twice the pairs in the same bytes, and an entry is the table's slot
// itself: faster than the 16-byte entries on most languages. The table is
// probed behind its filter, not before it (bench/NOTES.md, section
// src/bpe/sentencepiece.cpp, has the figures of both choices).
struct WordSlotLookup {
    const SentencePieceBPE& model;
    uint64_t* entries;
    struct Answer {
        uint32_t rank;
        uint32_t merged;
    };

    // The pair's cache entry, or null when the side bits rule it out (a pair
    // that passes them has both ids below 0xFFFF, as every merge's has).
    uint64_t* entry(uint32_t left, uint32_t right) const noexcept {
        if (!has_bit(model.merge_lefts, left) || !has_bit(model.merge_rights, right)) return nullptr;
        const uint64_t key = MergeLookupTable::slot_key(left, right);
        return &entries[(key * PAIR_RANKS_MULTIPLIER) >> (64 - SentencePieceWorkspace::SLOT_CACHE_BITS)];
    }
    // The table's slot is requested for every pair the side bits leave,
    // without waiting for the cache entry and the filter: a pair that misses
    // the cache then has its table line on the way while those two are read,
    // instead of after them, and a pair that hits (most do) costs one
    // needless prefetch. Faster than requesting it only after a cache miss
    // that the filter passes; the alternatives tried are in bench/NOTES.md,
    // section src/bpe/sentencepiece.cpp.
    void prefetch(const uint64_t* e, uint32_t left, uint32_t right) const noexcept {
        if (e != nullptr) model.merge_lookup.prefetch(left, right);
    }
    // Puts the table's answer for a pair that missed the cache into its entry,
    // and returns it. Kept out of line, so that the merge loops hold only the
    // cache hit (most lookups) and keep their registers: faster than inline
    // (bench/NOTES.md, section src/bpe/sentencepiece.cpp).
    [[gnu::noinline]] uint64_t fill(uint64_t* e, uint32_t left, uint32_t right) const noexcept {
        const uint64_t key = MergeLookupTable::slot_key(left, right);
        const MergeLookupTable& table = model.merge_lookup;
        uint64_t slot = table.may_hold(left, right) ? table.find(left, right) : MergeLookupTable::EMPTY;
        if (slot == MergeLookupTable::EMPTY) slot = (key << 32) | (uint64_t{MergeLookupTable::NO_RANK} << 16);
        *e = slot;
        return slot;
    }
    Answer resolve(uint64_t* e, uint32_t left, uint32_t right) const noexcept {
        if (e == nullptr) return {NO_MERGE, 0};
        const uint64_t key = MergeLookupTable::slot_key(left, right);
        uint64_t slot = *e;
        if ((slot >> 32) != key) [[unlikely]] slot = fill(e, left, right);
        const uint32_t rank = static_cast<uint32_t>(slot >> 16) & 0xFFFF;
        return {rank == MergeLookupTable::NO_RANK ? NO_MERGE : rank, static_cast<uint32_t>(slot) & 0xFFFF};
    }
};

// The ids a word merges on the stack; longer ones take merge_ranked's heap.
constexpr size_t WORD_MERGE_MAX = 64;

// Merges ids[0 .. n) (2 <= n <= WORD_MERGE_MAX) by rank, the leftmost of
// equal ranks first, as merge_ranked does. Merged-away positions stay in the
// arrays with no rank and are skipped through the links, so a merge moves
// nothing; the best pair is found without branches as the least
// (rank, position) of all positions, live or not. Packed SSE2 keys,
// prefetching the pairs a merge would form, no pair cache, other cache sizes,
// two words merged in turn and branch-free side bits were tried and dropped
// (bench/NOTES.md, section src/bpe/sentencepiece.cpp).
template <class Lookup>
size_t merge_word(uint32_t* ids, size_t n, const Lookup& lookup) {
    // Ranks past the last pair, up to a multiple of four, stay NO_MERGE.
    uint32_t rank[WORD_MERGE_MAX + 3];
    uint32_t merged[WORD_MERGE_MAX];
    uint8_t next[WORD_MERGE_MAX];
    uint8_t prev[WORD_MERGE_MAX];
    {
        // Every pair's table slot is requested before the first is read, so
        // that the reads overlap.
        decltype(lookup.entry(0, 0)) entry[WORD_MERGE_MAX];
        for (size_t i = 0; i + 1 < n; ++i) {
            entry[i] = lookup.entry(ids[i], ids[i + 1]);
            lookup.prefetch(entry[i], ids[i], ids[i + 1]);
        }
        for (size_t i = 0; i + 1 < n; ++i) {
            const auto e = lookup.resolve(entry[i], ids[i], ids[i + 1]);
            rank[i] = e.rank;
            merged[i] = e.merged;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        next[i] = static_cast<uint8_t>(i + 1);
        prev[i] = static_cast<uint8_t>(i - 1);
    }
    const size_t pairs = n - 1;
    const size_t scanned = (pairs + 3) & ~size_t{3};
    for (size_t i = pairs; i < scanned; ++i) rank[i] = NO_MERGE;
    size_t live = n;
    while (live > 1) {
        // Four running minima, so that the comparisons do not wait on one
        // another.
        uint64_t best[4] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
        for (size_t i = 0; i < scanned; i += 4) {
            for (size_t k = 0; k < 4; ++k) {
                const uint64_t key = (uint64_t{rank[i + k]} << 32) | (i + k);
                best[k] = key < best[k] ? key : best[k];
            }
        }
        const uint64_t best01 = best[0] < best[1] ? best[0] : best[1];
        const uint64_t best23 = best[2] < best[3] ? best[2] : best[3];
        const uint64_t least = best01 < best23 ? best01 : best23;
        if ((least >> 32) == NO_MERGE) break;
        const size_t at = static_cast<uint32_t>(least);
        const size_t gone = next[at];
        const size_t after = next[gone];
        ids[at] = merged[at];
        --live;
        next[at] = static_cast<uint8_t>(after);
        if (gone < pairs) rank[gone] = NO_MERGE;
        // The two new pairs' slots are requested together, before either is
        // read.
        const size_t before = prev[at];
        decltype(lookup.entry(0, 0)) right_entry = nullptr;
        decltype(lookup.entry(0, 0)) left_entry = nullptr;
        if (after < n) {
            prev[after] = static_cast<uint8_t>(at);
            right_entry = lookup.entry(ids[at], ids[after]);
            lookup.prefetch(right_entry, ids[at], ids[after]);
        }
        if (at > 0) {
            left_entry = lookup.entry(ids[before], ids[at]);
            lookup.prefetch(left_entry, ids[before], ids[at]);
        }
        if (after < n) {
            const auto e = lookup.resolve(right_entry, ids[at], ids[after]);
            rank[at] = e.rank;
            merged[at] = e.merged;
        } else {
            rank[at] = NO_MERGE;
        }
        if (at > 0) {
            const auto e = lookup.resolve(left_entry, ids[before], ids[at]);
            rank[before] = e.rank;
            merged[before] = e.merged;
        }
    }
    size_t out = 0;
    for (size_t i = 0; i < n; i = next[i]) ids[out++] = ids[i];
    return out;
}

// merge_word for a model whose lookup table has slots and a word of at most
// 8 * K + 1 ids: every rank fits in 16 bits (the table holds none past
// 0xFFFE), so the pairs' ranks live in K SSE2 registers for the whole merge,
// eight to a register, and the live positions in one 64-bit word. Picking a
// merge then touches no memory: the least rank is the minimum over the
// registers, and its leftmost position the first lane equal to it, the same
// pair merge_word picks (ranks are unique to a pair, so equal ranks are the
// same pair at several positions). Ranks are stored with their top bit
// flipped, so that the signed 16-bit minimum of SSE2 orders them as
// unsigned; no merge is 0xFFFF, flipped 0x7FFF, above every rank. Faster
// than merge_word on most languages; what it measured, and the variants
// tried and dropped, are in bench/NOTES.md, section
// src/bpe/sentencepiece.cpp.
template <size_t K>
size_t merge_short_word(uint32_t* ids, size_t n, const WordSlotLookup& lookup) {
    static_assert(K == 1 || K == 2 || K == 4, "one, two or four registers of ranks");
    constexpr uint16_t NONE = 0x7FFF;
    alignas(16) uint16_t rank16[8 * K];
    uint32_t merged[8 * K + 1];
    {
        uint64_t* entry[8 * K];
        for (size_t i = 0; i + 1 < n; ++i) {
            entry[i] = lookup.entry(ids[i], ids[i + 1]);
            lookup.prefetch(entry[i], ids[i], ids[i + 1]);
        }
        for (size_t i = 0; i + 1 < n; ++i) {
            const WordSlotLookup::Answer e = lookup.resolve(entry[i], ids[i], ids[i + 1]);
            rank16[i] = static_cast<uint16_t>(e.rank ^ 0x8000);  // NO_MERGE: 0x7FFF
            merged[i] = e.merged;
        }
        for (size_t i = n - 1; i < 8 * K; ++i) rank16[i] = NONE;
    }
    __m128i rank[K];
    __m128i lane[K];
    for (size_t k = 0; k < K; ++k) {
        rank[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(rank16 + 8 * k));
        lane[k] = _mm_setr_epi16(static_cast<short>(8 * k), static_cast<short>(8 * k + 1),
                                 static_cast<short>(8 * k + 2), static_cast<short>(8 * k + 3),
                                 static_cast<short>(8 * k + 4), static_cast<short>(8 * k + 5),
                                 static_cast<short>(8 * k + 6), static_cast<short>(8 * k + 7));
    }
    auto set_rank = [&](size_t at, uint32_t r) {
        const __m128i where = _mm_set1_epi16(static_cast<short>(at));
        const __m128i value = _mm_set1_epi16(static_cast<short>(r ^ 0x8000));
        for (size_t k = 0; k < K; ++k) {
            const __m128i hit = _mm_cmpeq_epi16(lane[k], where);
            rank[k] = _mm_or_si128(_mm_and_si128(hit, value), _mm_andnot_si128(hit, rank[k]));
        }
    };
    // Bit i: position i still holds a symbol. Position 0 is never merged
    // away, so every other live position has a live one before it.
    uint64_t live = (uint64_t{1} << n) - 1;
    for (;;) {
        __m128i least = rank[0];
        for (size_t k = 1; k < K; ++k) least = _mm_min_epi16(least, rank[k]);
        least = _mm_min_epi16(least, _mm_shuffle_epi32(least, 0x4E));
        least = _mm_min_epi16(least, _mm_shuffle_epi32(least, 0xB1));
        least = _mm_min_epi16(least, _mm_shufflehi_epi16(_mm_shufflelo_epi16(least, 0xB1), 0xB1));
        if ((_mm_cvtsi128_si32(least) & 0xFFFF) == NONE) break;
        uint64_t equal = 0;
        for (size_t k = 0; k < K; k += 2) {
            const __m128i low = _mm_cmpeq_epi16(rank[k], least);
            const __m128i high = k + 1 < K ? _mm_cmpeq_epi16(rank[k + 1], least) : _mm_setzero_si128();
            equal |= static_cast<uint64_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high))) << (8 * k);
        }
        const size_t at = static_cast<size_t>(std::countr_zero(equal));
        // Positions past i: ~((2 << i) - 1).
        const uint64_t past_at = live & ~((uint64_t{2} << at) - 1);
        const size_t gone = static_cast<size_t>(std::countr_zero(past_at));
        const uint64_t past_gone = past_at & (past_at - 1);
        ids[at] = merged[at];
        live &= ~(uint64_t{1} << gone);
        set_rank(gone, NO_MERGE);
        const uint64_t before_at = live & ((uint64_t{1} << at) - 1);
        const size_t before = before_at != 0 ? static_cast<size_t>(63 - std::countl_zero(before_at)) : 0;
        // The two new pairs' slots are requested together, before either is
        // read.
        uint64_t* right_entry = nullptr;
        uint64_t* left_entry = nullptr;
        const size_t after = past_gone != 0 ? static_cast<size_t>(std::countr_zero(past_gone)) : 0;
        if (past_gone != 0) {
            right_entry = lookup.entry(ids[at], ids[after]);
            lookup.prefetch(right_entry, ids[at], ids[after]);
        }
        if (at > 0) {
            left_entry = lookup.entry(ids[before], ids[at]);
            lookup.prefetch(left_entry, ids[before], ids[at]);
        }
        if (past_gone != 0) {
            const WordSlotLookup::Answer e = lookup.resolve(right_entry, ids[at], ids[after]);
            set_rank(at, e.rank);
            merged[at] = e.merged;
        } else {
            set_rank(at, NO_MERGE);
        }
        if (at > 0) {
            const WordSlotLookup::Answer e = lookup.resolve(left_entry, ids[before], ids[at]);
            set_rank(before, e.rank);
            merged[before] = e.merged;
        }
    }
    size_t out = 0;
    for (uint64_t m = live; m != 0; m &= m - 1) ids[out++] = ids[std::countr_zero(m)];
    return out;
}

// ---- initial symbols --------------------------------------------------------

inline void push_optional(std::vector<uint32_t>& ids, const OptionalId& entry) {
    if (entry.present) ids.push_back(entry.id);
}

// What the initial symbols hold for the character at t[i] (of valid UTF-8 up
// to len), a space being U+2581 when space_to_metaspace; its length goes to
// `n`, its own token's id to `id`. Read only for a model where some byte
// lacks its token.
inline CharKind char_kind_at(const SentencePieceBPE& model, const uint8_t* t, size_t len, size_t i,
                             bool space_to_metaspace, size_t& n, uint32_t& id) {
    const uint8_t b = t[i];
    if (b < 0x80) {
        n = 1;
        if (b == 0x20 && space_to_metaspace) {
            id = model.space_kind == CharKind::OwnToken ? model.space_ids[0] : 0;
            return model.space_kind;
        }
        id = model.ascii_ids[b].id;
        return model.ascii_kinds[b];
    }
    const uint32_t cp = decode_valid_utf8(t, len, i, &n);
    // A lone non-ASCII byte (never in valid UTF-8) has no character token.
    id = n == 1 ? CodePointIds::NONE : model.char_ids.get(cp);
    if (id != CodePointIds::NONE) return CharKind::OwnToken;
    for (size_t k = 0; k < n; ++k)
        if (!model.byte_fallback_ids[t[i + k]].present) return CharKind::Unknown;
    return CharKind::ByteTokens;
}

// chars_to_ids for a model where some byte lacks its token (`prefixed`: the
// word starts with a prefix U+2581), with the reference's rule for an unknown
// character: the whole character gives the unknown token, or nothing without
// one, and that id waits for the next character with a token of its own or
// for the end of the word, so that the byte tokens of the characters between
// come before it. Under fuse_unk the unknown characters that wait together
// give the id once, otherwise once each. Kept out of line, so that the
// common path's code stays as it was.
[[gnu::noinline, gnu::cold]] void chars_to_ids_with_unknowns(const SentencePieceBPE& model, const uint8_t* t,
                                                             size_t len, bool prefixed, bool space_to_metaspace,
                                                             std::vector<uint32_t>& ids) {
    bool waiting = false;
    auto own = [&](uint32_t id) {
        if (waiting) ids.push_back(model.unk_id.id);
        waiting = false;
        ids.push_back(id);
    };
    auto unknown = [&] {
        if (!model.unk_id.present) return;
        if (waiting && !model.fuse_unk) ids.push_back(model.unk_id.id);
        waiting = true;
    };
    auto space = [&] {
        switch (model.space_kind) {
            case CharKind::OwnToken: own(model.space_ids[0]); break;
            case CharKind::ByteTokens: ids.insert(ids.end(), model.space_ids.begin(), model.space_ids.end()); break;
            case CharKind::Unknown: unknown(); break;
        }
    };
    if (prefixed) space();
    for (size_t i = 0, n = 0; i < len; i += n) {
        if (t[i] == 0x20 && space_to_metaspace) {
            n = 1;
            space();
            continue;
        }
        uint32_t id = 0;
        switch (char_kind_at(model, t, len, i, space_to_metaspace, n, id)) {
            case CharKind::OwnToken: own(id); break;
            case CharKind::ByteTokens:
                for (size_t k = 0; k < n; ++k) ids.push_back(model.byte_fallback_ids[t[i + k]].id);
                break;
            case CharKind::Unknown: unknown(); break;
        }
    }
    if (waiting) ids.push_back(model.unk_id.id);
}

// ---- the word cutter ----------------------------------------------------------

// Finds candidate bytes 32 at a time.
struct CandidateScanner {
    __m128i lead_e2;
    __m128i space;
    __m128i breaks[8];
    unsigned break_count;
    bool with_space;

    CandidateScanner(const SentencePieceBPE& model, bool space_to_metaspace) {
        lead_e2 = _mm_set1_epi8(static_cast<char>(0xE2));
        space = _mm_set1_epi8(0x20);
        break_count = model.candidate_break_count;
        for (unsigned j = 0; j < break_count; ++j) breaks[j] = _mm_set1_epi8(static_cast<char>(model.candidate_breaks[j]));
        with_space = space_to_metaspace;
    }

    uint32_t mask16(__m128i v) const {
        __m128i m = _mm_cmpeq_epi8(v, lead_e2);
        if (with_space) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, space));
        for (unsigned j = 0; j < break_count; ++j) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, breaks[j]));
        return static_cast<uint32_t>(_mm_movemask_epi8(m));
    }

    uint32_t mask32(const uint8_t* p) const {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        return mask16(a) | (mask16(b) << 16);
    }
};

// Cuts text[0, len) into words and calls emit(start, end, first) for each, in
// order; `first` is true for the first word only. Every 64 KiB of text is an
// interruption point. With UNKNOWNS (a model where some byte lacks its token),
// a word goes on across a place where the reference, merging the text whole,
// would not give the same ids as two words: where the character after is
// unknown, or an unknown character's id still waits (chars_to_ids_with_unknowns)
// since the word's last character with a token of its own. A U+2581 under
// Split starts a word of the reference's too, and is always cut at.
template <bool UNKNOWNS, class Emit>
void for_each_word_of(const SentencePieceBPE& model, const uint8_t* t, size_t len, bool space_to_metaspace,
                      Emit&& emit) {
    const CandidateScanner scanner(model, space_to_metaspace);
    const bool split_every = model.word_split == WordSplit::Split;
    size_t start = 0;
    size_t run_end = NO_POSITION;
    bool emitted = false;
    // UNKNOWNS: the characters of the word before `scanned` have been read,
    // and `waiting` says whether an unknown one came after the last with a
    // token of its own. The first word may start with a prefix U+2581 that
    // the text does not hold.
    [[maybe_unused]] size_t scanned = 0;
    [[maybe_unused]] bool waiting = model.space_kind == CharKind::Unknown;

    // Whether the word may not end at c, for unknown characters.
    [[maybe_unused]] auto unknown_at_cut = [&](size_t c) {
        size_t n = 0;
        uint32_t id = 0;
        for (size_t i = scanned; i < c; i += n) {
            const CharKind kind = char_kind_at(model, t, len, i, space_to_metaspace, n, id);
            if (kind != CharKind::ByteTokens) waiting = kind == CharKind::Unknown;
        }
        scanned = c;
        return waiting || char_kind_at(model, t, len, c, space_to_metaspace, n, id) == CharKind::Unknown;
    };
    auto cut = [&](size_t c) {
        emit(start, c, !emitted);
        emitted = true;
        start = c;
        if constexpr (UNKNOWNS) {
            scanned = c;
            waiting = false;
        }
    };

    // Whether the character before position c (inside the current word) is
    // one that a token holds directly before U+2581.
    auto blocked_before = [&](size_t c) {
        const uint8_t last = t[c - 1];
        if (!row_bit(model.metaspace_blocker_bytes, last)) return false;
        size_t begin = c - 1;
        while (begin > start && (t[begin] & 0xC0) == 0x80) --begin;
        size_t n = 0;
        const uint32_t before = decode_valid_utf8(t, c, begin, &n);
        return std::binary_search(model.metaspace_blockers.begin(), model.metaspace_blockers.end(), before);
    };

    auto visit = [&](size_t c) {
        const uint8_t b = t[c];
        size_t d;
        if (b == 0x20 && space_to_metaspace) {
            d = 1;
        } else if (b == 0xE2) {
            if (c + 2 < len && t[c + 1] == 0x96 && t[c + 2] == 0x81) d = 3;
            else return;
        } else {
            // A punctuation byte: a word starts here when no token holds the
            // byte before it directly followed by it.
            if (c == start) return;
            uint8_t p = t[c - 1];
            if (space_to_metaspace && p == 0x20) p = 0x81;  // the last byte of the U+2581 it becomes
            if (row_bit(model.break_bitmap[b], p)) {
                if constexpr (UNKNOWNS) {
                    if (unknown_at_cut(c)) return;
                }
                cut(c);
            }
            return;
        }
        if (c == start || (!split_every && c == run_end) || (!split_every && blocked_before(c))) {
            run_end = c + d;
            return;
        }
        if constexpr (UNKNOWNS) {
            if (!split_every && unknown_at_cut(c)) {
                run_end = c + d;
                return;
            }
        }
        cut(c);
        run_end = c + d;
    };

    size_t base = 0;
    for (; base + 32 <= len; base += 32) {
        // A long text stops here once its call is told to (the words found
        // but not yet encoded are dropped with it).
        if (base % BYTES_PER_INTERRUPTION_POINT == BYTES_PER_INTERRUPTION_POINT - 32) [[unlikely]]
            interruption_point();
        uint32_t mask = scanner.mask32(t + base);
        while (mask != 0) {
            visit(base + static_cast<size_t>(__builtin_ctz(mask)));
            mask &= mask - 1;
        }
    }
    if (base < len) {
        // The tail: the last 32 bytes of the text, those before base shifted
        // out; a text shorter than that is copied into zero bytes, which are
        // never candidates.
        uint32_t mask;
        if (len >= 32) {
            mask = scanner.mask32(t + len - 32) >> (32 - (len - base));
        } else {
            uint8_t buf[32] = {0};
            std::memcpy(buf, t, len);
            mask = scanner.mask32(buf);
        }
        while (mask != 0) {
            visit(base + static_cast<size_t>(__builtin_ctz(mask)));
            mask &= mask - 1;
        }
    }
    if (start < len) emit(start, len, !emitted);
}

// The words of a model where some byte lacks its token, out of line like
// chars_to_ids_with_unknowns.
template <class Emit>
[[gnu::noinline, gnu::cold]] void for_each_word_with_unknowns(const SentencePieceBPE& model, const uint8_t* t,
                                                              size_t len, bool space_to_metaspace, Emit& emit) {
    for_each_word_of<true>(model, t, len, space_to_metaspace, emit);
}

template <class Emit>
void for_each_word(const SentencePieceBPE& model, const uint8_t* t, size_t len, bool space_to_metaspace, Emit&& emit) {
    if (model.every_byte_has_token) [[likely]]
        for_each_word_of<false>(model, t, len, space_to_metaspace, emit);
    else
        for_each_word_with_unknowns(model, t, len, space_to_metaspace, emit);
}

// ---- the encoder ----------------------------------------------------------------

struct DocumentEncoder {
    const SentencePieceBPE& model;
    SentencePieceWorkspace& ws;
    IdBuffer& out;

    // Puts word_ids into cached_ids; the range, or nothing when the word is
    // too long to cache at all. Empties the caches first when they would pass
    // the 32-bit offsets or are past half their memory budget.
    std::optional<WordRange> store_word_ids(size_t key_bytes) {
        const uint64_t n = ws.word_ids.size();
        const uint64_t largest = ws.cache_budget / 8;
        if (n > ws.cached_ids_limit || n * sizeof(uint32_t) > largest || key_bytes > largest) return std::nullopt;
        if (ws.cached_ids.size() + n > ws.cached_ids_limit || word_cache_bytes(ws) > ws.cache_budget / 2) {
            reset_word_caches(ws);
            ++ws.cache_resets;
        }
        const WordRange range{static_cast<uint32_t>(ws.cached_ids.size()), static_cast<uint32_t>(n)};
        ws.cached_ids.insert(ws.cached_ids.end(), ws.word_ids.begin(), ws.word_ids.end());
        return range;
    }

    void emit_ids(const uint32_t* ids, size_t count) {
        // Most words have a handful of ids: copy them inline rather than
        // through a library call.
        out.reserve_extra(count);
        uint32_t* dst = out.data() + out.size();
        for (size_t i = 0; i < count; ++i) dst[i] = ids[i];
        out.set_size(out.size() + count);
    }

    void emit_range(const WordRange& range) { emit_ids(ws.cached_ids.data() + range.offset, range.count); }

    // Fills word_ids with the merged ids of a word.
    void compute_word(const uint8_t* w, size_t n, bool with_prefix, bool space_to_metaspace) {
        std::vector<uint32_t>& ids = ws.word_ids;
        ids.clear();
        if (!model.every_byte_has_token) [[unlikely]] {
            chars_to_ids_with_unknowns(model, w, n, with_prefix, space_to_metaspace, ids);
        } else {
            if (with_prefix) ids.insert(ids.end(), model.space_ids.begin(), model.space_ids.end());
            chars_to_ids(model, w, n, space_to_metaspace, ids);
        }
        const size_t count = ids.size();
        if (count < 2 || model.merges.empty()) return;
        if (count > WORD_MERGE_MAX) {
            ids.resize(merge_ranked(model.merges, ws.pair_cache, ids.data(), count));
            return;
        }
        if (model.merge_lookup.has_slots()) {
            if (!ws.slot_cache) {
                ws.slot_cache.reset(new uint64_t[SentencePieceWorkspace::SLOT_CACHE_SIZE]);
                std::fill_n(ws.slot_cache.get(), SentencePieceWorkspace::SLOT_CACHE_SIZE, MergeLookupTable::EMPTY);
            }
            const WordSlotLookup lookup{model, ws.slot_cache.get()};
            size_t merged_count;
            if (count <= 9) merged_count = merge_short_word<1>(ids.data(), count, lookup);
            else if (count <= 17) merged_count = merge_short_word<2>(ids.data(), count, lookup);
            else if (count <= 33) merged_count = merge_short_word<4>(ids.data(), count, lookup);
            else merged_count = merge_word(ids.data(), count, lookup);
            ids.resize(merged_count);
            return;
        }
        ids.resize(merge_word(ids.data(), count, WordPairLookup{model, ws.pair_cache.entries.get()}));
    }

    // A long word cut into parts that merge alone, each through encode_word;
    // false, and nothing emitted, when it has no cut. Only a word with a
    // character of three or more bytes is looked at: the long words of
    // scripts written without spaces (CJK, Thai) are the ones with cuts,
    // while a word of one- and two-byte characters (Latin, Cyrillic, Greek)
    // nearly never has one, and looking cost more than the cuts saved.
    // Merged whole, such a word gives the same ids. The parts are encoded one
    // by one as they are found; batching or prefetching them, and merging
    // long parts without the long-word cache, were slower (bench/NOTES.md,
    // section src/bpe/sentencepiece.cpp).
    bool encode_cut_word(const uint8_t* w, size_t n, size_t avail, bool with_prefix, bool space_to_metaspace,
                         bool raw) {
        if (!may_cut(w, n)) return false;
        size_t part = 0;      // start of the part not yet encoded
        uint32_t before = 0;  // the character before i when it may start a cut, else 0
        size_t before_at = 0;                      // where that character starts
        uint32_t before_id = CodePointIds::NONE;   // and its token
        bool cut = false;
        // A part that is one character with a token of its own is that token.
        auto encode_part = [&](size_t end) {
            const bool prefixed = with_prefix && part == 0;
            if (part == before_at && before != 0 && !prefixed) emit_ids(&before_id, 1);
            else encode_word(w + part, end - part, avail - part, prefixed, space_to_metaspace, raw, true);
        };
        for (size_t i = 0; i < n;) {
            if (w[i] < 0x80) {
                before = 0;
                ++i;
                continue;
            }
            size_t len;
            const uint32_t cp = decode_valid_utf8(w, n, i, &len);
            const uint32_t id = len > 1 && cp != 0x2581 ? model.char_ids.get(cp) : CodePointIds::NONE;
            const bool whole_char = id != CodePointIds::NONE;
            if (whole_char && before != 0 && !token_pair(before, cp)) {
                encode_part(i);
                part = i;
                cut = true;
            }
            before = whole_char ? cp : 0;
            before_at = i;
            before_id = id;
            i += len;
        }
        if (!cut) return false;
        encode_part(n);
        return true;
    }

    // Whether a long word is one that encode_cut_word looks at.
    bool may_cut(const uint8_t* w, size_t n) const noexcept {
        return !model.token_char_pairs.empty() && has_wide_char(w, n);
    }

    // Whether a long word is cut before it is looked up (see encode_word).
    bool cut_first(const uint8_t* w, size_t n) const noexcept {
        return !model.token_char_pairs.empty() && has_cjk_like_char(w, n);
    }

    // Whether two characters stand next to each other in some token.
    bool token_pair(uint32_t first, uint32_t second) const noexcept {
        const std::vector<uint64_t>& firsts = model.token_pair_firsts;
        if (first < 0x10000 && !firsts.empty() && !has_bit(firsts, first)) return false;
        return model.token_char_pairs.find(first, second) != nullptr;
    }

    // The key of a long word in the long-word cache: a space when prefixed,
    // the word's bytes, its mode byte. A map of their own for the long words
    // without a prefix, spared the copy, was no better (bench/NOTES.md,
    // section src/bpe/sentencepiece.cpp).
    std::string& make_long_key(const uint8_t* w, size_t n, bool with_prefix, bool raw) {
        std::string& key = ws.long_key;
        key.clear();
        if (with_prefix) key.push_back(' ');
        key.append(reinterpret_cast<const char*>(w), n);
        key.push_back(raw ? '\1' : '\0');
        return key;
    }

    // One word through the caches. `avail`: bytes readable from w. `whole`:
    // the word is known to have no cut. `long_hash`: the hash of a long
    // word's key, when the caller has it (never for a word that cut_first).
    // `known_key`: the word's short key, when the caller has packed it.
    void encode_word(const uint8_t* w, size_t n, size_t avail, bool with_prefix, bool space_to_metaspace, bool raw,
                     bool whole = false, const uint64_t* long_hash = nullptr, const WordKey* known_key = nullptr) {
        const size_t key_len = n + (with_prefix ? 1 : 0);
        if (key_len == 0) return;
        // A caller passes a long hash only for a word that has no short key,
        // and a known key only for a word whose short key it has packed.
        WordKey short_key;
        bool is_short;
        if (known_key != nullptr) {
            short_key = *known_key;
            is_short = true;
        } else {
            is_short = long_hash == nullptr && short_word_key(w, n, avail, with_prefix, raw, short_key);
        }
        if (is_short) {
            if (const WordRange* found = ws.short_word_cache.find(short_key)) {
                emit_range(*found);
                return;
            }
            compute_word(w, n, with_prefix, space_to_metaspace);
            if (std::optional<WordRange> range = store_word_ids(0)) {
                if (ws.short_word_cache.insert(short_key, *range)) {
                    emit_range(*range);
                    return;
                }
                ws.cached_ids.resize(range->offset);  // no room: the word stays uncached
            }
            emit_ids(ws.word_ids.data(), ws.word_ids.size());
            return;
        }
        // A word that cut_first is cut before any lookup, and a word with a
        // cut then is neither looked up nor cached whole: most such words (a
        // run of Chinese between two spaces) are seen once, and their parts
        // are cached. Against caching them whole as well (and so looking
        // them up first), that is faster with fresh caches and slower with
        // warm ones, where cutting again costs more than one lookup; the
        // figures, and the choices in between that were dropped, are in
        // bench/NOTES.md, section src/bpe/sentencepiece.cpp. Other words that
        // may have a cut (a dash or a quote in a Latin word, which nearly
        // never has one) are looked up first and cached whole.
        const bool cut_before_lookup = !whole && long_hash == nullptr && cut_first(w, n);
        if (cut_before_lookup && encode_cut_word(w, n, avail, with_prefix, space_to_metaspace, raw)) return;
        std::string& key = make_long_key(w, n, with_prefix, raw);
        auto make_key = [&] { make_long_key(w, n, with_prefix, raw); };
        // Hashed once: the lookup and the insert of a miss both take it.
        const uint64_t hash = long_hash != nullptr ? *long_hash : ws.long_word_cache.hash_of(key);
        if (WordRange found; ws.long_word_cache.find_hashed(key.data(), key.size(), hash, found)) {
            emit_range(found);
            return;
        }
        const size_t emitted = out.size();
        if (!whole && !cut_before_lookup && encode_cut_word(w, n, avail, with_prefix, space_to_metaspace, raw)) {
            // The ids its parts gave are cached for the whole word as well, so
            // that the word seen again costs one lookup, not one per part.
            ws.word_ids.assign(out.data() + emitted, out.data() + out.size());
            make_key();  // the parts may have used the key buffer
            if (std::optional<WordRange> range = store_word_ids(key.size()))
                if (!ws.long_word_cache.insert_or_assign_hashed(key.data(), key.size(), hash, *range))
                    ws.cached_ids.resize(range->offset);
            return;
        }
        compute_word(w, n, with_prefix, space_to_metaspace);
        if (std::optional<WordRange> range = store_word_ids(key.size())) {
            if (ws.long_word_cache.insert_or_assign_hashed(key.data(), key.size(), hash, *range)) {
                emit_range(*range);
                return;
            }
            ws.cached_ids.resize(range->offset);  // no room: the word stays uncached
        }
        emit_ids(ws.word_ids.data(), ws.word_ids.size());
    }

    // Words are handled in batches so that the map reads of a batch overlap:
    // first every short word's key is packed and its home slot prefetched,
    // and every long word's key (unless it is cut first) hashed and its slot
    // in the long-word cache prefetched; then the map is probed and the
    // cached ids of the hits prefetched; then the ids are copied (misses and
    // long words go through encode_word, a long word with the hash it has and
    // a short word with its key, not packed again). What that spares, and
    // the prefetches tried and dropped, are in bench/NOTES.md, section
    // src/bpe/sentencepiece.cpp.
    struct PendingWord {
        size_t start;
        size_t len;
        bool prefixed;
        bool is_short;
        bool hit;
        bool cut_first;  // a long word cut before it is looked up: not hashed
        WordKey key;
        WordRange range;
        uint64_t long_hash;  // of a long word's key
    };
    static constexpr size_t WORD_BATCH = 32;

    void encode_words(const uint8_t* t, size_t len, bool with_prefix, bool space_to_metaspace, bool raw) {
        // Left unset: WordKey and WordRange zero themselves, and zeroing the
        // whole batch was a good share of encoding a one-word document
        // (bench/NOTES.md, section src/bpe/sentencepiece.cpp). An entry is
        // written when a word is cut and read only after that.
        union Batch {
            PendingWord words[WORD_BATCH];
            Batch() {}
        } storage;
        PendingWord* const batch = storage.words;
        size_t pending = 0;
        auto flush = [&] {
            for (size_t i = 0; i < pending; ++i) {
                PendingWord& w = batch[i];
                const WordRange* found = w.is_short ? ws.short_word_cache.find(w.key) : nullptr;
                w.hit = found != nullptr;
                if (w.hit) {
                    w.range = *found;
                    __builtin_prefetch(ws.cached_ids.data() + w.range.offset);
                }
            }
            const uint64_t resets = ws.cache_resets;
            for (size_t i = 0; i < pending; ++i) {
                const PendingWord& w = batch[i];
                // A hit stays good unless an earlier miss of this batch has
                // emptied the caches since it was checked.
                if (w.hit && ws.cache_resets == resets) emit_range(w.range);
                else
                    encode_word(t + w.start, w.len, len - w.start, w.prefixed, space_to_metaspace, raw, false,
                                w.is_short || w.cut_first ? nullptr : &w.long_hash, w.is_short ? &w.key : nullptr);
            }
            pending = 0;
        };
        for_each_word(model, t, len, space_to_metaspace, [&](size_t start, size_t end, bool first) {
            PendingWord& w = batch[pending++];
            w.start = start;
            w.len = end - start;
            w.prefixed = with_prefix && first;
            w.is_short = short_word_key(t + start, w.len, len - start, w.prefixed, raw, w.key);
            w.cut_first = !w.is_short && cut_first(t + start, w.len);
            if (w.is_short) {
                ws.short_word_cache.prefetch(w.key);
            } else if (!w.cut_first) {
                const std::string& key = make_long_key(t + start, w.len, w.prefixed, raw);
                w.long_hash = ws.long_word_cache.hash_of(key);
                ws.long_word_cache.prefetch_hashed(w.long_hash);
            }
            if (pending == WORD_BATCH) flush();
        });
        flush();
        // The words of short texts add up (a document cut by many added
        // tokens); for_each_word looks inside a long one.
        ws.bytes_since_interruption_point += len;
        if (ws.bytes_since_interruption_point >= BYTES_PER_INTERRUPTION_POINT) [[unlikely]] {
            ws.bytes_since_interruption_point = 0;
            interruption_point();
        }
    }

    // A piece of the general path, after Metaspace.
    void encode_piece(std::string_view piece) {
        const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
        if (model.word_split == WordSplit::Whole) {
            compute_word(p, piece.size(), false, false);
            emit_ids(ws.word_ids.data(), ws.word_ids.size());
            return;
        }
        encode_words(p, piece.size(), false, false, false);
    }

    void encode_segment(const uint8_t* t, size_t len, bool first) {
        if (model.fast_path != MetaspaceFastPath::General) {
            if (len == 0) return;
            const bool starts_with_space = t[0] == 0x20 || (len >= 3 && t[0] == 0xE2 && t[1] == 0x96 && t[2] == 0x81);
            bool with_prefix = false;
            switch (model.fast_path) {
                case MetaspaceFastPath::NoPrefix: with_prefix = false; break;
                case MetaspaceFastPath::AlwaysPrefix: with_prefix = true; break;
                case MetaspaceFastPath::PrefixUnlessSpace: with_prefix = !starts_with_space; break;
                case MetaspaceFastPath::PrefixFirstUnlessSpace: with_prefix = first && !starts_with_space; break;
                case MetaspaceFastPath::General: break;
            }
            encode_words(t, len, with_prefix, true, false);
            return;
        }
        size_t start_group = 0;
        const std::string_view normalized =
            apply_normalizers(model.normalizer_steps, std::string_view(reinterpret_cast<const char*>(t), len),
                              ws.normalize_buffers, &start_group);
        if (normalized.empty()) return;
        // The First prefix goes to a piece of the document's first segment that
        // starts inside the normalized start group: the reference adds it to a
        // piece aligned with the document's first character, also after a
        // normalized added token that stands inside the group.
        auto metaspace = [&](std::string_view piece) {
            const bool at_start = first && static_cast<size_t>(piece.data() - normalized.data()) < start_group;
            return apply_metaspace(model.metaspace_split, model.prepend_scheme, piece, at_start, ws.metaspace_buffer);
        };
        if (!model.normalized_added_matcher) {
            encode_piece(metaspace(normalized));
            return;
        }
        AddedTokenCutter cutter(normalized);
        model.normalized_added_matcher->for_each_leftmost_longest(
            reinterpret_cast<const uint8_t*>(normalized.data()), normalized.size(), [&](const AhoCorasickMatch& m) {
                QV_CHECK(m.pattern < model.normalized_added_tokens.size(), "normalized added-token match out of range");
                const AddedTokenRule& rule = model.normalized_added_tokens[m.pattern];
                const AddedTokenCutter::Cut cut = cutter.cut(rule.flags, m.start, m.end);
                if (!cut.segment.empty()) encode_piece(metaspace(cut.segment));
                if (cut.token) out.push_back(rule.id);
                return true;
            });
        const std::string_view rest = cutter.rest();
        if (!rest.empty()) encode_piece(metaspace(rest));
    }

    void encode_document(const uint8_t* t, size_t len) {
        if (!model.added_matcher) {
            encode_segment(t, len, true);
            return;
        }
        AddedTokenCutter cutter(std::string_view(reinterpret_cast<const char*>(t), len));
        bool first = true;
        model.added_matcher->for_each_leftmost_longest(t, len, [&](const AhoCorasickMatch& m) -> bool {
            QV_CHECK(m.pattern < model.raw_added_tokens.size(), "added-token match out of range");
            const AddedTokenRule& rule = model.raw_added_tokens[m.pattern];
            const AddedTokenCutter::Cut cut = cutter.cut(rule.flags, m.start, m.end);
            if (!cut.segment.empty())
                encode_segment(reinterpret_cast<const uint8_t*>(cut.segment.data()), cut.segment.size(), first);
            if (cut.token) {
                out.push_back(rule.id);
                first = false;
            }
            return true;
        });
        const std::string_view rest = cutter.rest();
        if (!rest.empty()) encode_segment(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), first);
    }
};

}  // namespace

// ---- small maps ---------------------------------------------------------

void CodePointIds::set(uint32_t code_point, uint32_t id) {
    if (code_point < 0x10000) {
        if (bmp_.empty()) bmp_.assign(0x10000, NONE);
        bmp_[code_point] = id;
        return;
    }
    if (2 * (astral_size_ + 1) > astral_.size()) {
        std::vector<std::pair<uint32_t, uint32_t>> old(astral_.empty() ? 64 : astral_.size() * 2, {0, 0});
        old.swap(astral_);
        const size_t mask = astral_.size() - 1;
        for (const auto& e : old) {
            if (e.first == 0) continue;
            size_t i = static_cast<size_t>(mix64(e.first)) & mask;
            while (astral_[i].first != 0) i = (i + 1) & mask;
            astral_[i] = e;
        }
    }
    const size_t mask = astral_.size() - 1;
    size_t i = static_cast<size_t>(mix64(code_point + 1)) & mask;
    while (astral_[i].first != 0 && astral_[i].first != code_point + 1) i = (i + 1) & mask;
    if (astral_[i].first == 0) ++astral_size_;
    astral_[i] = {code_point + 1, id};
}

uint32_t CodePointIds::get_astral(uint32_t code_point) const noexcept {
    if (astral_size_ == 0) return NONE;
    const size_t mask = astral_.size() - 1;
    size_t i = static_cast<size_t>(mix64(code_point + 1)) & mask;
    for (;;) {
        const auto& e = astral_[i];
        if (e.first == code_point + 1) return e.second;
        if (e.first == 0) return NONE;
        i = (i + 1) & mask;
    }
}

namespace {
// Both key words meet a secret word in one 64 x 64-bit product, folded: with
// the seed unknown, no document can choose keys that share a home (a keyless
// mix of lo ^ hi would let any two keys with the same XOR collide).
// The second secret word is mixed per call: kept beside the seed, it gained
// nothing (bench/NOTES.md, section src/bpe/sentencepiece.cpp).
inline size_t short_home(const WordKey& key, size_t mask) {
    static const uint64_t seed = process_seed();
    const __uint128_t product = static_cast<__uint128_t>(key.lo ^ seed) * (key.hi ^ mix64(seed));
    return static_cast<size_t>(static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64)) & mask;
}

inline bool empty_word_slot(const WordKey& key) { return key.lo == 0 && key.hi == 0; }
}  // namespace

void ShortWordMap::prefetch(const WordKey& key) const noexcept {
    if (size_ != 0) __builtin_prefetch(&slots_[short_home(key, mask_)]);
}

const WordRange* ShortWordMap::find(const WordKey& key) const noexcept {
    if (size_ == 0) return nullptr;
    size_t i = short_home(key, mask_);
    for (size_t probes = 0; probes < DOCUMENT_KEY_PROBE_LIMIT; ++probes, i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (s.key == key) return &s.range;
        if (empty_word_slot(s.key)) return nullptr;
    }
    return nullptr;
}

bool ShortWordMap::insert(const WordKey& key, const WordRange& range) {
    QV_CHECK(key.lo != 0 || key.hi != 0, "the empty word key is never cached");
    // The first free slot of a key's probe, or null.
    auto free_slot = [this](const WordKey& k) -> Slot* {
        size_t i = short_home(k, mask_);
        for (size_t probes = 0; probes < DOCUMENT_KEY_PROBE_LIMIT; ++probes, i = (i + 1) & mask_)
            if (empty_word_slot(slots_[i].key)) return &slots_[i];
        return nullptr;
    };
    if (2 * (size_ + 1) > slots_.size()) {
        // A plain rehash: the variants tried gained nothing (bench/NOTES.md,
        // section src/bpe/sentencepiece.cpp).
        std::vector<Slot, HugePageAllocator<Slot>> old(slots_.empty() ? 1024 : slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& s : old) {
            if (empty_word_slot(s.key)) continue;
            if (Slot* slot = free_slot(s.key))
                *slot = s;
            else
                --size_;  // no room within the bound: forgotten (its ids stay unused)
        }
    }
    Slot* slot = free_slot(key);
    if (slot == nullptr) return false;
    *slot = Slot{key, range};
    ++size_;
    return true;
}

void ShortWordMap::clear() noexcept {
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
    mask_ = 0;
}

bool LongWordMap::find_hashed(const void* key, size_t len, uint64_t h, WordRange& range) const noexcept {
    if (size_ == 0) return false;
    const uint64_t tag = h >> 32;
    size_t i = static_cast<size_t>(h >> shift_);
    for (size_t probes = 0; probes < DOCUMENT_KEY_PROBE_LIMIT; ++probes, i = (i + 1) & mask_) {
        const uint64_t slot = slots_[i];
        if (slot == 0) return false;
        if ((slot >> 32) == tag && same_key(record_at(slot), key, len)) {
            range = WordRange{arena_[record_at(slot)], arena_[record_at(slot) + 1]};
            return true;
        }
    }
    return false;
}

void LongWordMap::grow() {
    std::vector<uint64_t, HugePageAllocator<uint64_t>> old(slots_.empty() ? 256 : slots_.size() * 2, 0);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    for (const uint64_t slot : old) {
        if (slot == 0) continue;
        // The tag is the hash's top 32 bits, and a home needs fewer.
        size_t i = static_cast<size_t>(slot >> shift_);
        size_t probes = 1;
        for (; slots_[i] != 0 && probes < DOCUMENT_KEY_PROBE_LIMIT; ++probes) i = (i + 1) & mask_;
        if (slots_[i] != 0) {
            --size_;  // no room within the bound: forgotten (its record stays in the arena)
            continue;
        }
        slots_[i] = slot;
    }
}

bool LongWordMap::insert_or_assign_hashed(const void* key, size_t len, uint64_t h, const WordRange& range) {
    const size_t at = arena_.size();
    if (len > 0xFFFFFFFFu || at + RECORD_HEAD + len / 4 + 1 >= 0xFFFFFFFFu) return false;
    if (2 * (size_ + 1) > slots_.size()) grow();
    const uint64_t tag = h >> 32;
    size_t i = static_cast<size_t>(h >> shift_);
    for (size_t probes = 0;; ++probes, i = (i + 1) & mask_) {
        if (probes == DOCUMENT_KEY_PROBE_LIMIT) return false;
        const uint64_t slot = slots_[i];
        if (slot == 0) break;
        if ((slot >> 32) == tag && same_key(record_at(slot), key, len)) {
            arena_[record_at(slot)] = range.offset;
            arena_[record_at(slot) + 1] = range.count;
            return true;
        }
    }
    arena_.resize(at + RECORD_HEAD + (len + 3) / 4);
    arena_[at] = range.offset;
    arena_[at + 1] = range.count;
    arena_[at + 2] = static_cast<uint32_t>(len);
    std::memcpy(arena_.data() + at + RECORD_HEAD, key, len);
    slots_[i] = (tag << 32) | (at + 1);
    ++size_;
    return true;
}

// An empty map in its place: the memory goes back with the old one.
void LongWordMap::clear() noexcept { *this = LongWordMap(); }

std::unique_ptr<std::array<PairRow, 256>> new_pair_bitmap(const PairRow& row) {
    auto table = std::make_unique<std::array<PairRow, 256>>();
    table->fill(row);
    return table;
}

// ---- workspace --------------------------------------------------------------------

std::unique_ptr<SentencePieceWorkspace> new_sentencepiece_workspace(uint64_t cached_ids_limit, uint64_t cache_budget) {
    auto ws = std::make_unique<SentencePieceWorkspace>();
    ws->cached_ids_limit = cached_ids_limit;
    ws->cache_budget = cache_budget;
    return ws;
}

// The prewarmed words are copied, not shared: a workspace that probed the
// model's map behind its own was slower fresh, since the first sighting of
// each common word then leaves the batched probes for the one-word path and
// is stored again. Workspaces start small: sized for a whole pass they were
// faster fresh, but each would hold megabytes more however little it
// encodes. See bench/NOTES.md, section src/bpe/sentencepiece.cpp.
std::unique_ptr<SentencePieceWorkspace> new_sentencepiece_workspace(const SentencePieceBPE& model) {
    auto ws = new_sentencepiece_workspace();
    if (model.prewarmed_words) {
        ws->short_word_cache = model.prewarmed_words->short_word_cache;
        ws->cached_ids = model.prewarmed_words->cached_ids;
    }
    return ws;
}

void MergeLookupTable::build(const RankedMergeMap& merges) {
    filter_.clear();
    slots_.clear();
    if (merges.empty()) return;
    // Sixteen filter bits per merge: about one pair in fifty that is not a
    // merge passes.
    size_t words = 64;
    while (words < merges.size() / 4) words *= 2;
    filter_.assign(words, 0);
    filter_shift_ = 64 - static_cast<unsigned>(std::countr_zero(words));
    bool small = true;
    merges.for_each([&](uint32_t left, uint32_t right, const RankedMerge& m) {
        const uint64_t h = pack_pair(left, right) * FILTER_MULTIPLIER;
        filter_[h >> filter_shift_] |= (uint64_t{1} << ((h >> (filter_shift_ - 6)) & 63)) |
                                       (uint64_t{1} << ((h >> (filter_shift_ - 12)) & 63));
        small = small && left <= 0xFFFE && right <= 0xFFFE && m.merged <= 0xFFFF && m.rank < NO_RANK;
    });
    if (!small) return;
    size_t capacity = 16;
    while (capacity < 2 * merges.size()) capacity *= 2;
    slots_.assign(capacity, EMPTY);
    mask_ = capacity - 1;
    slot_shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    multiplier_ = mix64(process_seed()) | 1;
    merges.for_each([&](uint32_t left, uint32_t right, const RankedMerge& m) {
        const uint64_t key = slot_key(left, right);
        size_t i = home(key);
        while (slots_[i] != EMPTY) i = (i + 1) & mask_;
        slots_[i] = (key << 32) | (uint64_t{m.rank} << 16) | m.merged;
    });
}

void index_merge_sides(SentencePieceBPE& model) {
    size_t words = 0;
    model.merges.for_each([&](uint32_t left, uint32_t right, const RankedMerge&) {
        words = std::max(words, size_t{std::max(left, right)} / 64 + 1);
    });
    model.merge_lefts.assign(words, 0);
    model.merge_rights.assign(words, 0);
    model.merges.for_each([&](uint32_t left, uint32_t right, const RankedMerge&) {
        model.merge_lefts[left / 64] |= uint64_t{1} << (left % 64);
        model.merge_rights[right / 64] |= uint64_t{1} << (right % 64);
    });
    model.merge_lookup.build(model.merges);
}

void prewarm_words(SentencePieceBPE& model) {
    model.prewarmed_words.reset();
    if (model.word_split == WordSplit::Whole || model.merges.empty()) return;
    const bool space_to_metaspace = model.fast_path != MetaspaceFastPath::General;
    auto ws = new_sentencepiece_workspace();
    IdBuffer out;
    DocumentEncoder encoder{model, *ws, out};
    std::string word;
    for (const std::string& token : model.decoder) {
        if (token.size() <= METASPACE.size() || token.compare(0, METASPACE.size(), METASPACE) != 0) continue;
        const std::string_view rest = std::string_view(token).substr(METASPACE.size());
        // A word holds no second word start.
        if (rest.find(METASPACE) != std::string_view::npos || rest.find(' ') != std::string_view::npos) continue;
        word.clear();
        if (space_to_metaspace) {
            word.push_back(' ');
            word.append(rest);
        } else {
            word.assign(token);
        }
        if (word.size() > SHORT_WORD_MAX) continue;
        const auto* p = reinterpret_cast<const uint8_t*>(word.data());
        if (!is_valid_utf8(p, word.size())) continue;
        encoder.encode_word(p, word.size(), word.size(), false, space_to_metaspace, false);
        out.clear();
        if (ws->short_word_cache.size() >= PREWARMED_WORDS_MAX) break;
    }
    if (ws->short_word_cache.size() == 0) return;
    auto pre = std::make_shared<PrewarmedWords>();
    pre->short_word_cache = std::move(ws->short_word_cache);
    pre->cached_ids = std::move(ws->cached_ids);
    pre->cached_ids.shrink_to_fit();
    model.prewarmed_words = std::move(pre);
}

uint64_t word_cache_bytes(const SentencePieceWorkspace& ws) noexcept {
    return ws.cached_ids.capacity() * sizeof(uint32_t) + ws.short_word_cache.memory_bytes() +
           ws.long_word_cache.memory_bytes();
}

void reset_word_caches(SentencePieceWorkspace& ws) {
    ws.cached_ids = {};
    ws.short_word_cache.clear();
    ws.long_word_cache.clear();
}

// ---- symbols, encoding -------------------------------------------------------------------

// One id appended at a time, a branch on whether the byte has a token: the
// branch-free variant tried gained nothing (bench/NOTES.md, section
// src/bpe/sentencepiece.cpp).
void chars_to_ids(const SentencePieceBPE& model, const uint8_t* t, size_t len, bool space_to_metaspace,
                  std::vector<uint32_t>& ids) {
    if (!model.every_byte_has_token) [[unlikely]]
        return chars_to_ids_with_unknowns(model, t, len, false, space_to_metaspace, ids);
    size_t i = 0;
    while (i < len) {
        const uint8_t b = t[i];
        if (b < 0x80) {
            if (b == 0x20 && space_to_metaspace) ids.insert(ids.end(), model.space_ids.begin(), model.space_ids.end());
            else push_optional(ids, model.ascii_ids[b]);
            ++i;
            continue;
        }
        size_t n;
        const uint32_t cp = decode_valid_utf8(t, len, i, &n);
        // A lone non-ASCII byte (never in valid UTF-8) has no character token.
        const uint32_t id = n == 1 ? CodePointIds::NONE : model.char_ids.get(cp);
        if (id != CodePointIds::NONE) {
            ids.push_back(id);
        } else {
            for (size_t k = 0; k < n; ++k) push_optional(ids, model.byte_fallback_ids[t[i + k]]);
        }
        i += n;
    }
}

namespace {

// The scratch a document of one huge word grew goes back (bpe/cache_budget.h).
void release_workspace_scratch(SentencePieceWorkspace& ws) noexcept {
    release_large_scratch(ws.word_ids);
    release_large_scratch(ws.prefixed_word);
    release_large_scratch(ws.normalize_buffers.a);
    release_large_scratch(ws.normalize_buffers.b);
    release_large_scratch(ws.metaspace_buffer);
    release_large_scratch(ws.long_key);
}

// Releases the scratch when the document is done, also when it was stopped.
struct ScratchRelease {
    SentencePieceWorkspace& ws;
    ~ScratchRelease() { release_workspace_scratch(ws); }
};

}  // namespace

void encode_document(const SentencePieceBPE& model, SentencePieceWorkspace& workspace, const uint8_t* text,
                     size_t len, IdBuffer& out) {
    const ScratchRelease release{workspace};
    DocumentEncoder{model, workspace, out}.encode_document(text, len);
}

void encode_no_normalize(const SentencePieceBPE& model, SentencePieceWorkspace& workspace, const uint8_t* text,
                         size_t len, IdBuffer& out) {
    const ScratchRelease release{workspace};
    DocumentEncoder encoder{model, workspace, out};
    if (model.word_split == WordSplit::Whole) {
        encoder.compute_word(text, len, false, false);
        out.append(workspace.word_ids.data(), workspace.word_ids.size());
    } else {
        encoder.encode_words(text, len, false, false, true);
    }
}

std::vector<std::pair<size_t, size_t>> sentencepiece_words(const SentencePieceBPE& model, const uint8_t* text,
                                                           size_t len, bool space_to_metaspace) {
    std::vector<std::pair<size_t, size_t>> words;
    for_each_word(model, text, len, space_to_metaspace,
                  [&](size_t start, size_t end, bool) { words.emplace_back(start, end); });
    return words;
}

// ---- model views ---------------------------------------------------------------------

std::string display_form(const SentencePieceBPE& model) {
    return "SentencePieceBPE { vocab_size: " + std::to_string(model.decoder.size()) +
           ", merges_count: " + std::to_string(model.merges.size()) + " }";
}

std::vector<std::pair<uint32_t, uint32_t>> merges_by_rank(const SentencePieceBPE& model) {
    struct Entry {
        uint32_t rank, left, right;
    };
    std::vector<Entry> entries;
    entries.reserve(model.merges.size());
    model.merges.for_each([&](uint32_t left, uint32_t right, const RankedMerge& m) {
        entries.push_back({m.rank, left, right});
    });
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(entries.size());
    for (const Entry& e : entries) out.emplace_back(e.left, e.right);
    return out;
}

std::vector<std::pair<std::string_view, std::string_view>> merge_byte_pairs(const SentencePieceBPE& model) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const auto& [left, right] : merges_by_rank(model)) {
        QV_CHECK(left < model.decoder.size() && right < model.decoder.size(), "merge names an id past the vocabulary");
        pairs.emplace_back(model.decoder[left], model.decoder[right]);
    }
    return pairs;
}

std::string sentencepiece_decode(const SentencePieceBPE& model, const uint32_t* ids, size_t count) {
    std::string raw;
    for (size_t i = 0; i < count; ++i) {
        if (ids[i] < model.decoder.size()) raw.append(model.decoder[ids[i]]);
    }
    std::string text;
    text.reserve(raw.size());
    append_utf8_lossy(text, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    // The text is valid UTF-8 now, so E2 96 81 is always the character U+2581.
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t at = text.find(METASPACE); at != std::string::npos; at = text.find(METASPACE, pos)) {
        out.append(text, pos, at - pos);
        out.push_back(' ');
        pos = at + METASPACE.size();
    }
    out.append(text, pos, std::string::npos);
    bool drop_space = model.metaspace_split != 2 && model.prepend_scheme != PrependScheme::Never;
    for (const NormalizerStep& step : model.normalizer_steps)
        if (std::holds_alternative<NormalizerStep::Prepend>(step.step)) drop_space = true;
    if (drop_space && !out.empty() && out[0] == ' ') out.erase(0, 1);
    return out;
}

}  // namespace quorvex
