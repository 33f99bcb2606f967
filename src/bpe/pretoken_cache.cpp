// The pretoken cache: slot block, probe, insert, growth, entry packing and
// prewarming.
#include "bpe/pretoken_cache.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "util/huge_pages.h"
#include "util/interrupt.h"

namespace quorvex {

namespace {

constexpr uint64_t SLOT_BYTES = sizeof(PretokenCacheEntry);
constexpr uint64_t MIN_ALIGNMENT = 64;  // one slot pair per cache line
// The largest block size (plus alignment) an allocation can have.
constexpr uint64_t MAX_ALLOCATION = static_cast<uint64_t>(PTRDIFF_MAX);

// How a new block is written: in steps of a huge page, with an interruption
// point (util/interrupt.h) before each step after the first when the block
// is made for a new encoder state. A state made for a large input zeroes or
// copies tens of megabytes; on a loaded machine whose free memory has been
// given back to the host, faulting that in has taken seconds, which a call
// told to stop must not wait for. A block being grown mid-encode is written
// in one go.
enum class Steps { Whole, Interruptible };

// Writes the bytes [0, size) of a block by write(offset, length), in Steps.
template <class Write>
void write_in_steps(uint64_t size, Steps steps, Write&& write) {
    if (steps == Steps::Whole) {
        write(0, size);
        return;
    }
    write_in_huge_page_steps(size, write, [] { interruption_point(); });
}

// A zero-filled block of `capacity` slots. The allocation is size +
// alignment bytes; `entries` is the first aligned address after its start (a
// whole alignment on when the start is aligned), so the word just before
// `entries` lies inside the allocation and holds the allocation's address.
//
// The zeros are written, not left to a lazy zero-filled allocation: the
// encoder's first touch of a slot is often a read (the probe, the driver's
// prefetch), which would map the kernel's shared zero page, and the write
// that follows would then replace that mapping with a fault that flushes the
// TLBs of every thread of the process: in a parallel batch, every worker's
// cache misses interrupt all the others. Nothing is left allocated when the
// zeroing is interrupted.
PretokenCacheEntry* allocate_block(uint64_t capacity, bool zero = true, Steps steps = Steps::Whole) {
    const CacheLayout layout = pretoken_cache_layout(capacity);
    std::unique_ptr<void, decltype(&std::free)> raw(std::malloc(static_cast<size_t>(layout.size + layout.alignment)),
                                                    &std::free);
    if (raw == nullptr) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw.get());
    const uintptr_t aligned = (start & ~static_cast<uintptr_t>(layout.alignment - 1)) + layout.alignment;
    void** before = reinterpret_cast<void**>(aligned) - 1;
    *before = raw.get();
    // Slots are read at random all over the block: on huge pages a probe
    // costs no TLB miss (a block of MIN_CACHE_CAPACITY slots or more is
    // 2 MiB-aligned). Asked before the first write, which maps the pages.
    advise_huge_pages(reinterpret_cast<void*>(aligned), static_cast<size_t>(layout.size));
    if (zero) {
        auto* bytes = reinterpret_cast<uint8_t*>(aligned);
        write_in_steps(layout.size, steps, [bytes](uint64_t offset, uint64_t length) {
            std::memset(bytes + offset, 0, static_cast<size_t>(length));
        });
    }
    raw.release();
    return reinterpret_cast<PretokenCacheEntry*>(aligned);
}

// The first empty slot of the probe of a key known to be absent, or null when
// the probe has no room.
PretokenCacheEntry* first_empty_slot(PretokenCacheEntry* slots, uint64_t mask, uint64_t hash) noexcept {
    uint64_t i = hash & mask & ~uint64_t{1};
    for (uint64_t pairs = 0; pairs < CACHE_PROBE_PAIRS; ++pairs) {
        if (cache_slot_empty(slots[i])) return slots + i;
        if (cache_slot_empty(slots[i + 1])) return slots + i + 1;
        i = (i + 2) & mask;
    }
    return nullptr;
}

}  // namespace

// ---- the table -------------------------------------------------------------

PretokenCache::PretokenCache(PretokenCache&& other) noexcept
    : entries(other.entries), capacity(other.capacity), mask(other.mask), len(other.len) {
    other.entries = nullptr;
    other.capacity = other.mask = other.len = 0;
}

PretokenCache& PretokenCache::operator=(PretokenCache&& other) noexcept {
    if (this != &other) {
        pretoken_cache_free(entries, capacity);
        entries = other.entries;
        capacity = other.capacity;
        mask = other.mask;
        len = other.len;
        other.entries = nullptr;
        other.capacity = other.mask = other.len = 0;
    }
    return *this;
}

PretokenCache::~PretokenCache() { pretoken_cache_free(entries, capacity); }

CacheLayout pretoken_cache_layout(uint64_t capacity) {
    if (capacity > MAX_ALLOCATION / SLOT_BYTES) capacity_overflow();
    const uint64_t size = capacity * SLOT_BYTES;
    uint64_t alignment = std::bit_ceil(size);  // size <= 2^63, so this is representable
    if (alignment < MIN_ALIGNMENT) alignment = MIN_ALIGNMENT;
    if (alignment > CACHE_MAX_ALIGNMENT) alignment = CACHE_MAX_ALIGNMENT;
    if (size > MAX_ALLOCATION - alignment) capacity_overflow();
    return {size, alignment};
}

namespace {

PretokenCache new_table(uint64_t expected, uint64_t min_capacity, Steps steps) {
    // Beyond this many slots the block cannot be allocated; checking first
    // keeps the arithmetic below from wrapping.
    constexpr uint64_t LIMIT = uint64_t{1} << 62;
    uint64_t capacity = min_capacity > MIN_CACHE_CAPACITY ? min_capacity : MIN_CACHE_CAPACITY;
    if (capacity > LIMIT) capacity_overflow();
    capacity = std::bit_ceil(capacity);
    if (expected > (LIMIT - 4) / 4) capacity_overflow();
    const uint64_t need = 4 * expected + 4;
    while (3 * capacity < need) capacity *= 2;  // capacity stays <= 2^62
    pretoken_cache_layout(capacity);            // fails before anything is allocated

    PretokenCache cache;
    cache.entries = allocate_block(capacity, true, steps);
    cache.capacity = capacity;
    cache.mask = capacity - 1;
    cache.len = 0;
    return cache;
}

}  // namespace

PretokenCache pretoken_cache_new(uint64_t expected, uint64_t min_capacity) {
    return new_table(expected, min_capacity, Steps::Whole);
}

void pretoken_cache_free(PretokenCacheEntry* entries, uint64_t capacity) noexcept {
    if (entries == nullptr) return;
    // The block was made for this capacity, so its layout is valid.
    (void)capacity;
    void* raw = *(reinterpret_cast<void**>(entries) - 1);
    std::free(raw);
}

PretokenCache pretoken_cache_copy(const PretokenCache& from, uint64_t min_capacity, uint64_t features) {
    if (from.entries == nullptr) return new_table(0, min_capacity, Steps::Interruptible);
    PretokenCache cache;
    if (std::bit_ceil(std::max(min_capacity, MIN_CACHE_CAPACITY)) <= from.capacity) {
        // Every byte is written by the copy, so the block is not zeroed first.
        // The table owns the block from here, so an interrupted copy frees it.
        cache.entries = allocate_block(from.capacity, false);
        cache.capacity = from.capacity;
        cache.mask = from.mask;
        auto* to = reinterpret_cast<uint8_t*>(cache.entries);
        const auto* source = reinterpret_cast<const uint8_t*>(from.entries);
        write_in_steps(from.capacity * SLOT_BYTES, Steps::Interruptible, [to, source](uint64_t offset, uint64_t length) {
            std::memcpy(to + offset, source + offset, static_cast<size_t>(length));
        });
        cache.len = from.len;
        return cache;
    }
    cache = new_table(0, min_capacity, Steps::Interruptible);
    constexpr uint64_t SLOTS_PER_STEP = HUGE_PAGE_BYTES / SLOT_BYTES;
    uint64_t len = 0;
    for (uint64_t i = 0; i < from.capacity; ++i) {
        if (i % SLOTS_PER_STEP == SLOTS_PER_STEP - 1) interruption_point();
        const PretokenCacheEntry& e = from.entries[i];
        if (cache_slot_empty(e)) continue;
        if (PretokenCacheEntry* slot =
                first_empty_slot(cache.entries, cache.mask, cache_key_hash(e.key_lo, e.key_hi, features))) {
            *slot = e;
            ++len;
        }
    }
    cache.len = len;
    return cache;
}

void pretoken_cache_grow(PretokenCache& cache, uint64_t features) {
    if (cache.entries == nullptr) {
        cache = pretoken_cache_new(0, 0);
        return;
    }
    if (cache.capacity > (uint64_t{1} << 62)) capacity_overflow();
    const uint64_t capacity = cache.capacity * 2;
    PretokenCacheEntry* fresh = allocate_block(capacity);
    const uint64_t mask = capacity - 1;
    const PretokenCacheEntry* old = cache.entries;
    uint64_t len = 0;
    for (uint64_t i = 0; i < cache.capacity; ++i) {
        const PretokenCacheEntry& e = old[i];
        if (cache_slot_empty(e)) continue;
        if (PretokenCacheEntry* slot = first_empty_slot(fresh, mask, cache_key_hash(e.key_lo, e.key_hi, features))) {
            *slot = e;
            ++len;
        }
    }
    pretoken_cache_free(cache.entries, cache.capacity);
    cache.entries = fresh;
    cache.capacity = capacity;
    cache.mask = mask;
    cache.len = len;
}

PretokenCacheEntry* pretoken_cache_store_new(PretokenCache& cache, PretokenCacheEntry* slot, uint64_t key_lo,
                                             uint64_t key_hi, uint64_t hash, uint64_t value, uint64_t extra,
                                             uint64_t features) {
    QV_CHECK((key_lo | key_hi) != 0, "pretoken cache key without its length");
    if (pretoken_cache_needs_growth(cache)) {
        pretoken_cache_grow(cache, features);
        slot = first_empty_slot(cache.entries, cache.mask, hash);
    }
    if (slot == nullptr) return nullptr;
    QV_CHECK(slot >= cache.entries && slot < cache.entries + cache.capacity && cache_slot_empty(*slot),
             "pretoken cache store into a slot that is not free");
    *slot = PretokenCacheEntry{key_lo, key_hi, value, extra};
    ++cache.len;
    return slot;
}

bool pretoken_cache_insert(PretokenCache& cache, uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t value,
                           uint64_t extra, uint64_t features) {
    if (cache.entries == nullptr) cache = pretoken_cache_new(0, 0);
    const CacheProbe probe = pretoken_cache_probe(cache, key_lo, key_hi, hash);
    if (probe.found) {
        probe.slot->value = value;
        probe.slot->extra = extra;
        return true;
    }
    return pretoken_cache_store_new(cache, probe.slot, key_lo, key_hi, hash, value, extra, features) != nullptr;
}

// ---- entries ---------------------------------------------------------------

std::optional<CacheValue> pack_cache_ids(const uint32_t* ids, size_t n, std::vector<uint32_t>& spill_ids) {
    QV_CHECK(n >= 1 && n <= CACHE_COUNT_MASK, "a cache entry holds 1 to 127 ids");
    if (n <= CACHE_INLINE_IDS && ids[0] <= CACHE_INLINE_FIRST_MAX) {
        uint32_t four[CACHE_INLINE_IDS] = {0, 0, 0, 0};
        std::memcpy(four, ids, n * sizeof(uint32_t));
        return CacheValue{(uint64_t{four[0]} << 8) | (uint64_t{four[1]} << 32) | n,
                          uint64_t{four[2]} | (uint64_t{four[3]} << 32)};
    }
    // Offsets are 32-bit: the list must end below 2^32 ids.
    const uint64_t offset = spill_ids.size();
    if (offset > uint64_t{0xFFFFFFFF} - n) return std::nullopt;
    spill_ids.insert(spill_ids.end(), ids, ids + n);
    return CacheValue{(offset << 32) | CACHE_SPILLED | n, 0};
}

PretokenKey cache_key_of(std::string_view bytes) {
    QV_CHECK(!bytes.empty() && bytes.size() <= MAX_KEYED_PRETOKEN, "length checked <= 15");
    return pretoken_key_copied(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool pretoken_cache_store_ids(PretokenCache& cache, std::string_view bytes, const uint32_t* ids, size_t n,
                              std::vector<uint32_t>& spill_ids, uint64_t features) {
    const PretokenKey key = cache_key_of(bytes);
    const size_t spilled_before = spill_ids.size();
    const std::optional<CacheValue> packed = pack_cache_ids(ids, n, spill_ids);
    if (!packed) return false;
    if (pretoken_cache_insert(cache, key.lo, key.hi, cache_key_hash(key.lo, key.hi, features), packed->value,
                              packed->extra, features))
        return true;
    spill_ids.resize(spilled_before);  // ids nothing points to
    return false;
}

// ---- prewarming ------------------------------------------------------------

PretokenCache prewarm_piece_cache(std::span<const std::string_view> tokens, const ByteRemapping* byte_remapping,
                                  const PairRanks* pair_ranks, const MergeMap& merges, bool ignore_merges,
                                  const VocabLookup& encoder, uint32_t self_merging_below,
                                  std::vector<uint32_t>& spill_ids, uint64_t min_capacity, uint64_t features) {
    uint64_t expected = 0;
    for (std::string_view t : tokens)
        if (!t.empty() && t.size() <= MAX_KEYED_PRETOKEN) ++expected;
    // Room for half as many again: filled to near three quarters, the table
    // would grow, rehashing every prewarmed entry, on the first few thousand
    // new pieces of nearly any document.
    PretokenCache cache = pretoken_cache_new(expected + expected / 2, min_capacity);

    const bool use_vocabulary = ignore_merges && !encoder.empty();
    uint32_t ids[MERGE_SMALL_MAX_BYTES];
    // Each token's key and hash are made AHEAD tokens early, and its slot
    // pair fetched then: the table of a large vocabulary misses the cache at
    // nearly every probe, and the tokens' stores are otherwise independent.
    // Merging from whole characters (CharStarts, as the encoder does) paid
    // nothing above the noise here (bench/NOTES.md, section
    // src/bpe/pretoken_cache.cpp).
    constexpr size_t AHEAD = 16;
    struct Pending {
        PretokenKey key;
        uint64_t hash;
    };
    std::array<Pending, AHEAD> ring{};  // a skipped token's slot is copied, never used
    auto prepare = [&](size_t id) {
        const std::string_view t = tokens[id];
        if (t.empty() || t.size() > MAX_KEYED_PRETOKEN) return;
        Pending& p = ring[id % AHEAD];
        p.key = cache_key_of(t);
        p.hash = cache_key_hash(p.key.lo, p.key.hi, features);
        __builtin_prefetch(cache.entries + (p.hash & cache.mask & ~uint64_t{1}), 1, 3);
    };
    for (size_t id = 0; id < AHEAD && id < tokens.size(); ++id) prepare(id);
    for (size_t id = 0; id < tokens.size(); ++id) {
        const std::string_view t = tokens[id];
        const Pending pending = ring[id % AHEAD];
        if (id + AHEAD < tokens.size()) prepare(id + AHEAD);
        if (t.empty() || t.size() > MAX_KEYED_PRETOKEN) continue;
        const PretokenKey key = pending.key;
        const uint64_t hash = pending.hash;
        const CacheProbe probe = pretoken_cache_probe(cache, key.lo, key.hi, hash);
        // The first token with these bytes keeps its entry; a token without
        // room is merged when a document holds it.
        if (probe.found || probe.slot == nullptr) continue;

        size_t n = 0;
        std::optional<uint32_t> own;
        if (use_vocabulary) own = encoder.find(t);
        if (own) {
            ids[0] = *own;
            n = 1;
        } else if (t.size() >= 2 && id < self_merging_below) {
            ids[0] = static_cast<uint32_t>(id);
            n = 1;
        } else {
            n = merge_small(byte_remapping, pair_ranks, merges, reinterpret_cast<const uint8_t*>(t.data()),
                            t.size(), ids);
        }
        const std::optional<CacheValue> packed = pack_cache_ids(ids, n, spill_ids);
        if (!packed) continue;
        pretoken_cache_store_new(cache, probe.slot, key.lo, key.hi, hash, packed->value, packed->extra, features);
    }
    return cache;
}

void cache_added_tokens(std::span<const std::string_view> added_tokens, const VocabLookup& encoder,
                        PretokenCache& cache, std::vector<uint32_t>& spill_ids, uint64_t features) {
    if (added_tokens.empty() || encoder.empty()) return;
    for (std::string_view t : added_tokens) {
        if (t.empty() || t.size() > MAX_KEYED_PRETOKEN) continue;
        const std::optional<uint32_t> id = encoder.find(t);
        if (!id) continue;
        const uint32_t one = *id;
        pretoken_cache_store_ids(cache, t, &one, 1, spill_ids, features);
    }
}

}  // namespace quorvex
