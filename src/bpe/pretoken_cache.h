// The pretoken cache: an encoder state's table from the bytes of a piece of 1
// to 15 bytes to the ids that piece encodes to.
//
// Keys are exactly the two key words of a PretokenRecord and the hash is
// exactly the record's hash (cache_key_hash), so the encoder resolves a record
// straight from the slot pair the chunk driver prefetched. The layout below is
// read by the drivers (prefetch) and by the encoder's fast path; it is fixed
// bit for bit.
//
// Slots are 32 bytes: key_lo, key_hi, value, extra. A slot pair (even index i,
// i + 1) is one 64-byte cache line. A key is probed from the pair at
// hash & mask & ~1, both slots of a pair before the next pair; the first pair
// with an empty slot ends the probe, since nothing is ever removed. The table
// is at most three quarters full and grows by doubling with a full rehash.
//
// A probe looks at no more than CACHE_PROBE_PAIRS pairs. The hash has no
// secret (the drivers compute it, and a CRC keeps its collisions whatever its
// seed), so a document can be built whose pieces all share one home pair; an
// unbounded probe would then walk further for every new piece, quadratic in
// the document. A key whose probe meets neither itself nor an empty slot
// within the bound is simply not cached: the encoder merges it each time, to
// the same ids. With random keys at three quarters full, about three keys in
// ten thousand are refused.
//
// An entry's ids, when at most four and the first fits 24 bits, are inline:
//   value = (first << 8) | (second << 32) | n,  extra = third | (fourth << 32)
// otherwise they are appended to the encoder state's `spill_ids`:
//   value = (offset << 32) | 0x80 | n,          extra = 0
// Missing inline ids read as 0, so a reader may copy all four and advance by n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/merge.h"
#include "pretokenize/fast/fast.h"
#include "util/panic.h"

namespace quorvex {

// The most slot pairs a probe looks at (2 KiB of slots).
inline constexpr uint64_t CACHE_PROBE_PAIRS = 32;

// The smallest table, in slots (2 MiB).
inline constexpr uint64_t MIN_CACHE_CAPACITY = 65536;
// The largest alignment of a slot block; every table of MIN_CACHE_CAPACITY
// slots or more is aligned to it.
inline constexpr uint64_t CACHE_MAX_ALIGNMENT = uint64_t{2} << 20;

// Bits of an entry's `value`.
inline constexpr uint64_t CACHE_COUNT_MASK = 0x7F;
inline constexpr uint64_t CACHE_SPILLED = 0x80;
// The largest first id an inline entry holds.
inline constexpr uint32_t CACHE_INLINE_FIRST_MAX = 0xFFFFFF;
// The most ids an inline entry holds.
inline constexpr size_t CACHE_INLINE_IDS = 4;

struct PretokenCacheEntry {
    uint64_t key_lo;  // bytes 0-7 of the piece, little-endian, zero-padded
    uint64_t key_hi;  // bytes 8-14, zero-padded; the byte length in bits 56-63
    uint64_t value;
    uint64_t extra;
};
static_assert(sizeof(PretokenCacheEntry) == 32);

// An empty slot has both key words 0; every stored key has its length in the
// top byte of key_hi, so none looks empty.
inline bool cache_slot_empty(const PretokenCacheEntry& e) noexcept { return (e.key_lo | e.key_hi) == 0; }

// The table. Owns its slot block (released on destruction); move-only. A
// default-constructed table has no block; the first insert allocates one of
// MIN_CACHE_CAPACITY slots. Chunk drivers read only `entries` and `mask`.
struct PretokenCache {
    PretokenCacheEntry* entries = nullptr;  // `capacity` zero-filled slots
    uint64_t capacity = 0;                  // a power of two, at least MIN_CACHE_CAPACITY
    uint64_t mask = 0;                      // capacity - 1
    uint64_t len = 0;                       // occupied slots; at most 3/4 of capacity

    PretokenCache() = default;
    PretokenCache(const PretokenCache&) = delete;
    PretokenCache& operator=(const PretokenCache&) = delete;
    PretokenCache(PretokenCache&& other) noexcept;
    PretokenCache& operator=(PretokenCache&& other) noexcept;
    ~PretokenCache();

    // What a chunk driver gets to prefetch into.
    PrefetchTarget prefetch_target() const noexcept { return PrefetchTarget{entries, mask}; }
};

// ---- creation, probe, insert, growth ---------------------------------------

// An empty table: the smallest power of two not below max(min_capacity,
// MIN_CACHE_CAPACITY), doubled while 3 x capacity < 4 x expected + 4. A size
// beyond any possible allocation is capacity_overflow(); failed allocation
// throws std::bad_alloc.
PretokenCache pretoken_cache_new(uint64_t expected, uint64_t min_capacity);

// Where a probe ended: the slot holding the key (found), or the first empty
// slot of the first pair that has one (where the key would go), or null when
// CACHE_PROBE_PAIRS pairs hold neither (the key is absent and has no room).
struct CacheProbe {
    PretokenCacheEntry* slot;
    bool found;
};

// The probe of a key with its hash. The table must have a block.
inline CacheProbe pretoken_cache_probe(const PretokenCache& cache, uint64_t key_lo, uint64_t key_hi,
                                       uint64_t hash) noexcept {
    PretokenCacheEntry* const slots = cache.entries;
    const uint64_t mask = cache.mask;
    uint64_t i = hash & mask & ~uint64_t{1};
    for (uint64_t pairs = 0; pairs < CACHE_PROBE_PAIRS; ++pairs) {
        PretokenCacheEntry* a = slots + i;
        PretokenCacheEntry* b = a + 1;
        if (a->key_lo == key_lo && a->key_hi == key_hi) return {a, true};
        if (b->key_lo == key_lo && b->key_hi == key_hi) return {b, true};
        if (cache_slot_empty(*a)) return {a, false};
        if (cache_slot_empty(*b)) return {b, false};
        i = (i + 2) & mask;
    }
    return {nullptr, false};
}

// Stores (value, extra) under a key: overwrites the entry of a key already
// present (len unchanged), or stores a new one, first growing the table when
// 3 x capacity < 4 x len + 4. `features` selects the hash variant used to
// rehash on growth; it must be the word the key's hash was computed with.
// False, and nothing stored, when the key's probe has no room.
bool pretoken_cache_insert(PretokenCache& cache, uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t value,
                           uint64_t extra, uint64_t features = cpu_features());

// The insert of a key known to be absent, whose probe ended at `slot` (the
// encoder's miss path, which probed already; null when it had no room):
// grows first when the table would pass three quarters, then stores in
// `slot` or, after growth, in the first empty slot of the new probe. Returns
// the slot written, or null when the probe has no room (nothing stored).
PretokenCacheEntry* pretoken_cache_store_new(PretokenCache& cache, PretokenCacheEntry* slot, uint64_t key_lo,
                                             uint64_t key_hi, uint64_t hash, uint64_t value, uint64_t extra,
                                             uint64_t features = cpu_features());

// Whether the next new key grows the table first (3 x capacity < 4 x len + 4).
// A table up to three quarters full leaves a key past its home pair often,
// which the encoder's slow path then finds. Growing at half full instead
// sped r50k up but made a fresh gpt4o table twice the size and its warm
// encodes slower; moving a key found past its home pair into a slot of that
// pair held by another such key changed nothing (the home pairs of the keys
// met on the slow path hold keys at home). See bench/NOTES.md, section
// src/bpe/pretoken_cache.h.
inline bool pretoken_cache_needs_growth(const PretokenCache& cache) noexcept {
    return cache.entries == nullptr || 3 * cache.capacity < 4 * cache.len + 4;
}

// Doubles the capacity and rehashes every entry (with the hash variant of
// `features`); an entry whose new probe has no room is left out. Slot
// pointers into the old block become invalid.
void pretoken_cache_grow(PretokenCache& cache, uint64_t features = cpu_features());

// A copy of `from` in a table of at least `min_capacity` slots (never fewer
// than from's): the block copied as it is when the capacities agree, else
// every entry rehashed, in slot order, with the hash variant of `features`
// (the one from's keys were hashed with); an entry whose new probe has no
// room is left out. `from` may have no block: the copy is then an empty table
// of the same sizing as pretoken_cache_new(0, min_capacity). New encoder
// states are made with it, so it is an interruption point (util/interrupt.h)
// every 2 MiB written: in a call told to stop it throws Interrupted, and
// nothing stays allocated.
PretokenCache pretoken_cache_copy(const PretokenCache& from, uint64_t min_capacity,
                                  uint64_t features = cpu_features());

// Releases a slot block made for `capacity` slots. The PretokenCache
// destructor calls it; call it directly only on a block taken out of a table.
void pretoken_cache_free(PretokenCacheEntry* entries, uint64_t capacity) noexcept;

// Byte size and alignment of the block of `capacity` slots: size = 32 x
// capacity, alignment = size rounded up to a power of two, clamped to
// [64, CACHE_MAX_ALIGNMENT]. capacity_overflow() when size + alignment is
// beyond any possible allocation.
struct CacheLayout {
    uint64_t size;
    uint64_t alignment;
};
CacheLayout pretoken_cache_layout(uint64_t capacity);

// ---- entries ---------------------------------------------------------------

struct CacheValue {
    uint64_t value;
    uint64_t extra;
};

// Packs ids[0 .. n) (1 <= n <= 127) as an entry, appending them to spill_ids
// when they do not fit inline. Returns nothing, and appends nothing, when the
// spill offset or the end of the list would pass 32 bits: such a piece is then
// not cached (it is merged again at each occurrence).
std::optional<CacheValue> pack_cache_ids(const uint32_t* ids, size_t n, std::vector<uint32_t>& spill_ids);

inline size_t cache_value_count(uint64_t value) noexcept { return static_cast<size_t>(value & CACHE_COUNT_MASK); }
inline bool cache_value_spilled(uint64_t value) noexcept { return (value & CACHE_SPILLED) != 0; }
inline uint32_t cache_value_offset(uint64_t value) noexcept { return static_cast<uint32_t>(value >> 32); }

// The four inline ids of an entry (the first count of them are meaningful).
inline void cache_inline_ids(uint64_t value, uint64_t extra, uint32_t out[CACHE_INLINE_IDS]) noexcept {
    out[0] = static_cast<uint32_t>(value >> 8) & CACHE_INLINE_FIRST_MAX;
    out[1] = static_cast<uint32_t>(value >> 32);
    out[2] = static_cast<uint32_t>(extra);
    out[3] = static_cast<uint32_t>(extra >> 32);
}

// Appends the ids of an entry to `out` (any vector-like type with push_back).
// A spilled entry reads spill_ids[offset, offset + n); an inline entry with a
// count above four, or a spill range past the end, is a failed internal check.
template <class Out>
void append_cache_ids(uint64_t value, uint64_t extra, const std::vector<uint32_t>& spill_ids, Out& out) {
    const size_t n = cache_value_count(value);
    if (cache_value_spilled(value)) {
        const size_t offset = cache_value_offset(value);
        QV_CHECK(offset <= spill_ids.size() && n <= spill_ids.size() - offset, "spilled cache entry out of range");
        for (size_t i = 0; i < n; ++i) out.push_back(spill_ids[offset + i]);
        return;
    }
    QV_CHECK(n <= CACHE_INLINE_IDS, "inline cache entry with more than four ids");
    uint32_t ids[CACHE_INLINE_IDS];
    cache_inline_ids(value, extra, ids);
    for (size_t i = 0; i < n; ++i) out.push_back(ids[i]);
}

// The key words of a piece of 1 to 15 bytes, as a PretokenRecord holds them;
// any other length is the failed internal check "length checked <= 15".
PretokenKey cache_key_of(std::string_view bytes);

// Packs ids[0 .. n) for the piece `bytes` (1 to 15 bytes) and stores them with
// pretoken_cache_insert, overwriting an entry for those bytes. Returns false
// when the ids could not be packed (see pack_cache_ids) or the key has no
// room, and nothing was stored.
bool pretoken_cache_store_ids(PretokenCache& cache, std::string_view bytes, const uint32_t* ids, size_t n,
                              std::vector<uint32_t>& spill_ids, uint64_t features = cpu_features());

// ---- prewarming ------------------------------------------------------------

// A view of a vocabulary map from token bytes to id (a tokenizer's
// `encoder`), so that this module needs no particular map type: the number of
// entries and a lookup function. The function (typically a lambda that
// captures the map by reference) is held by value; the map must outlive the
// view.
class VocabLookup {
public:
    using Find = std::function<std::optional<uint32_t>(std::string_view)>;

    // An empty vocabulary.
    VocabLookup() = default;
    // `size`: the number of entries of the map (0 means empty).
    VocabLookup(size_t size, Find find) : size_(size), find_(std::move(find)) {}

    bool empty() const noexcept { return size_ == 0; }
    size_t size() const noexcept { return size_; }
    std::optional<uint32_t> find(std::string_view bytes) const {
        if (size_ == 0 || !find_) return std::nullopt;
        return find_(bytes);
    }

private:
    size_t size_ = 0;
    Find find_;
};

// A new table holding every token of 1 to 15 bytes (tokens[id], gaps empty),
// in id order, the first token with given bytes keeping its entry: its single
// id from `encoder` when ignore_merges is set, the encoder is not empty and
// holds the bytes; otherwise the ids merge_small gives with the byte
// remapping, pair_ranks (may be null) and merges; a token of two or more bytes
// whose id is below `self_merging_below` takes its own id without merging
// (the caller knows those merge to themselves). Sized with
// pretoken_cache_new(c + c / 2, min_capacity), c the count of such tokens, so
// that a document's new pieces find room before the first growth. Spilled
// ids are appended to spill_ids.
PretokenCache prewarm_piece_cache(std::span<const std::string_view> tokens, const ByteRemapping* byte_remapping,
                                  const PairRanks* pair_ranks, const MergeMap& merges, bool ignore_merges,
                                  const VocabLookup& encoder, uint32_t self_merging_below,
                                  std::vector<uint32_t>& spill_ids, uint64_t min_capacity,
                                  uint64_t features = cpu_features());

// Stores each added token of 1 to 15 bytes whose bytes the encoder holds as
// the single id the encoder gives for them (not the added token's own id),
// overwriting any entry for those bytes, in list order. Nothing when the list
// or the encoder is empty; other tokens are skipped.
void cache_added_tokens(std::span<const std::string_view> added_tokens, const VocabLookup& encoder,
                        PretokenCache& cache, std::vector<uint32_t>& spill_ids, uint64_t features = cpu_features());

}  // namespace quorvex
