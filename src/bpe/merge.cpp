// The BPE merge routines.
//
// Shape of the code, and why (what was measured, and what was tried and
// dropped, is in bench/NOTES.md, section src/bpe/merge.cpp):
// - Short inputs (the cached pieces, at most 15 bytes, and anything up to
//   SHORT_MERGE_MAX ids) keep the ids and one priority per adjacent pair in
//   stack arrays, compacted after each merge: the scan for the best pair then
//   only visits live pairs, and shifting at most 31 words is cheaper than
//   skipping dead slots of a linked list.
// - Long inputs use a doubly linked list over positions and a min-heap keyed
//   by (priority, position), so the first element of the heap is the pair the
//   linear scan would pick. Elements are never removed when their pair
//   changes; an element is dropped when it surfaces and its position no longer
//   holds a pair of that priority. Every pair present at any time has an
//   element with its current priority, so a surfacing element that still
//   matches is the lowest (priority, position) of the current list.
// - The heap is a plain binary heap with branch-free child selection: it
//   merges long pieces faster than std::pop_heap / std::push_heap, whose
//   sift-down branches on every level.
// - Every routine is one short-path template and one heap template,
//   instantiated per pair lookup; the routines differ in the lookup only. For
//   the byte-level tables the merged id is the priority, so one table read
//   gives both and the short path keeps no array of merged ids.
// - merge_ranked allocates its heap-path work space per call; merge_fast and
//   merge_map reuse the MergeScratch of their encoder state.
// - On new pieces of non-Latin text most pair lookups miss `dense` and most
//   of those pairs do not merge; PairRanks answers them from its Bloom
//   filter (merge.h), which stays in the core's cache where the sparse table
//   does not. The short path's time goes mostly to waiting on the loads of
//   its lookups; prefetching them, other tables beside or in place of
//   `dense`, and vector or interleaved forms of the loop were no faster
//   overall.
// - A byte-level piece is merged, not read off a trie of the reachable tokens
//   by pair validity: that exact alternative was slower on most languages and
//   gained little on the long pieces of Japanese and Chinese.
#include "bpe/merge.h"

#include "util/interrupt.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <string>

namespace quorvex {

namespace {

constexpr uint32_t NONE32 = 0xFFFFFFFF;

// A piece of millions of ids merges for seconds: the heap path looks for a
// stop (util/interrupt.h) every this many pairs it looks up to fill its heap
// and every this many pops of such a piece, so that Ctrl-C ends it too. A
// piece of fewer ids than this never looks.
constexpr uint64_t POPS_PER_INTERRUPTION_POINT = uint64_t{1} << 16;
constexpr uint64_t NONE64 = ~uint64_t{0};

// Priority and replacement id of one pair. For the byte-level tables both are
// the merged id; for ranked merges the priority is the rank.
struct PairMerge {
    uint32_t priority;  // NO_MERGE: the pair does not merge
    uint32_t merged;
};

// The pair lookups the merge templates are instantiated with: `(l, r)` gives
// the pair's PairMerge. MERGED_IS_PRIORITY marks the byte-level tables, whose
// merged id is the priority itself; the short path then keeps no second array
// and the heap path's pushes read one word. Each lookup is a small value type
// so that it inlines into every instantiation.
struct RanksLookup {
    static constexpr bool MERGED_IS_PRIORITY = true;
    const PairRanks& table;
    PairMerge operator()(uint32_t l, uint32_t r) const noexcept {
        const uint32_t p = table.lookup(l, r);
        return {p, p};
    }
};

struct MapLookup {
    static constexpr bool MERGED_IS_PRIORITY = true;
    const MergeMap& table;
    PairMerge operator()(uint32_t l, uint32_t r) const noexcept {
        const uint32_t* v = table.find(l, r);
        const uint32_t p = v != nullptr ? *v : NO_MERGE;
        return {p, p};
    }
};

struct RankedLookup {
    static constexpr bool MERGED_IS_PRIORITY = false;
    const RankedMergeMap& table;
    PairMerge operator()(uint32_t l, uint32_t r) const noexcept {
        const RankedMerge* m = table.find(l, r);
        if (m == nullptr) return {NO_MERGE, 0};
        return {m->rank, m->merged};
    }
};

struct CachedRankedLookup {
    static constexpr bool MERGED_IS_PRIORITY = false;
    const RankedMergeMap& table;
    RankedPairCache::Entry* entries;
    PairMerge operator()(uint32_t l, uint32_t r) const noexcept {
        const uint64_t key = pack_pair(l, r);
        RankedPairCache::Entry& e = entries[(key * PAIR_RANKS_MULTIPLIER) >> (64 - RankedPairCache::BITS)];
        if (e.key == key) return {e.rank, e.merged};
        const RankedMerge* m = table.find(l, r);
        e.key = key;
        e.rank = m == nullptr ? NO_MERGE : m->rank;
        e.merged = m == nullptr ? 0 : m->merged;
        return {e.rank, e.merged};
    }
};

// ---- short path ------------------------------------------------------------

// ids[0 .. n) with n <= SHORT_MERGE_MAX; prio[i] (and merged[i] for ranked
// lookups) belong to the pair (ids[i], ids[i + 1]) and are kept compacted
// alongside the ids.
template <class Lookup>
size_t merge_short(uint32_t* ids, size_t n, const Lookup& lookup) {
    constexpr bool KEEP_MERGED = !Lookup::MERGED_IS_PRIORITY;
    QV_CHECK(n <= SHORT_MERGE_MAX, "short merge path given more than 32 ids");
    uint32_t prio[SHORT_MERGE_MAX];
    [[maybe_unused]] uint32_t merged[KEEP_MERGED ? SHORT_MERGE_MAX : 1];
    auto set_pair = [&](size_t i) {
        const PairMerge m = lookup(ids[i], ids[i + 1]);
        prio[i] = m.priority;
        if constexpr (KEEP_MERGED) merged[i] = m.merged;
    };
    for (size_t i = 0; i + 1 < n; ++i) set_pair(i);
    while (n > 1) {
        const size_t pairs = n - 1;
        // Strictly smaller replaces: the leftmost of equal priorities wins.
        uint32_t best = prio[0];
        size_t at = 0;
        for (size_t i = 1; i < pairs; ++i) {
            if (prio[i] < best) {
                best = prio[i];
                at = i;
            }
        }
        if (best == NO_MERGE) break;
        // Pair `at` becomes one id; the id at + 1 and the pair at + 1 go.
        if constexpr (KEEP_MERGED) {
            ids[at] = merged[at];
        } else {
            ids[at] = best;
        }
        for (size_t k = at + 1; k + 1 < n; ++k) ids[k] = ids[k + 1];
        for (size_t k = at + 1; k + 1 < pairs; ++k) {
            prio[k] = prio[k + 1];
            if constexpr (KEEP_MERGED) merged[k] = merged[k + 1];
        }
        --n;
        if (at + 1 < n) set_pair(at);
        if (at > 0) set_pair(at - 1);
    }
    return n;
}

// ---- heap path -------------------------------------------------------------

// Heap elements pack (priority, position) into one integer, priority in the
// high half, so that integer order is the merge order: lowest priority first,
// leftmost among equals. Positions are 32-bit up to NONE32 - 1 ids (elements
// are u64, the MergeScratch heap) and 64-bit beyond (elements are u128).
template <class Pos>
struct HeapKey;
template <>
struct HeapKey<uint32_t> {
    using type = uint64_t;
    static constexpr uint32_t NONE = NONE32;
    static type make(uint32_t priority, uint32_t pos) noexcept { return (uint64_t{priority} << 32) | pos; }
    static uint32_t priority(type k) noexcept { return static_cast<uint32_t>(k >> 32); }
    static uint32_t pos(type k) noexcept { return static_cast<uint32_t>(k); }
};
template <>
struct HeapKey<uint64_t> {
    using type = unsigned __int128;
    static constexpr uint64_t NONE = NONE64;
    static type make(uint32_t priority, uint64_t pos) noexcept { return (type{priority} << 64) | pos; }
    static uint32_t priority(type k) noexcept { return static_cast<uint32_t>(k >> 64); }
    static uint64_t pos(type k) noexcept { return static_cast<uint64_t>(k); }
};

// A binary min-heap on a vector (parent <= children). Child selection is
// branch-free; popping moves the hole to a leaf and sifts the last element
// up from there, which rarely climbs. Built with std::make_heap(greater),
// which gives the same invariant.
template <class T>
void heap_push(std::vector<T>& heap, T value) {
    size_t i = heap.size();
    heap.push_back(value);
    T* a = heap.data();
    while (i > 0) {
        const size_t parent = (i - 1) >> 1;
        if (!(value < a[parent])) break;
        a[i] = a[parent];
        i = parent;
    }
    a[i] = value;
}

template <class T>
T heap_pop(std::vector<T>& heap) {
    T* a = heap.data();
    const T top = a[0];
    const T last = heap.back();
    heap.pop_back();
    const size_t n = heap.size();
    if (n == 0) return top;
    size_t i = 0;
    size_t child = 1;
    while (child + 1 < n) {
        child += a[child + 1] < a[child];
        a[i] = a[child];
        i = child;
        child = 2 * i + 1;
    }
    if (child < n) {
        a[i] = a[child];
        i = child;
    }
    while (i > 0) {
        const size_t parent = (i - 1) >> 1;
        if (!(last < a[parent])) break;
        a[i] = a[parent];
        i = parent;
    }
    a[i] = last;
    return top;
}

// The heap path over ids[0 .. count), count >= 2, with the given link and
// heap vectors (resized here). `lookup(l, r)` gives the pair's PairMerge.
template <class Pos, class Lookup>
size_t merge_heap(uint32_t* ids, size_t count, std::vector<Pos>& next, std::vector<Pos>& prev,
                  std::vector<typename HeapKey<Pos>::type>& heap, const Lookup& lookup) {
    using K = HeapKey<Pos>;
    constexpr Pos NONE = K::NONE;
    QV_CHECK(count >= 2 && count < static_cast<uint64_t>(NONE), "merge positions out of range");
    if (count > next.max_size()) capacity_overflow();
    next.resize(count);
    prev.resize(count);
    const Pos n = static_cast<Pos>(count);
    for (Pos i = 0; i < n; ++i) {
        next[i] = i + 1;
        prev[i] = i - 1;  // wraps to NONE at 0
    }
    next[n - 1] = NONE;

    const bool watched = count >= POPS_PER_INTERRUPTION_POINT;
    heap.clear();
    for (Pos j = 0; j + 1 < n; ++j) {
        if (watched && j % POPS_PER_INTERRUPTION_POINT == 0) [[unlikely]]
            interruption_point();
        const uint32_t p = lookup(ids[j], ids[j + 1]).priority;
        if (p != NO_MERGE) heap.push_back(K::make(p, j));
    }
    std::make_heap(heap.begin(), heap.end(), std::greater<typename K::type>());

    uint64_t pops = 0;
    while (!heap.empty()) {
        if (watched && ++pops % POPS_PER_INTERRUPTION_POINT == 0) [[unlikely]]
            interruption_point();
        const typename K::type top = heap_pop(heap);
        const uint32_t p = K::priority(top);
        const Pos i = K::pos(top);
        const Pos j = next[i];
        // Stale: position i was absorbed or lost its right neighbour, or its
        // pair changed since this element was pushed.
        if (j == NONE) continue;
        const PairMerge m = lookup(ids[i], ids[j]);
        if (m.priority != p) continue;

        ids[i] = m.merged;
        const Pos k = next[j];
        next[i] = k;
        if (k != NONE) prev[k] = i;
        next[j] = NONE;
        prev[j] = NONE;

        // The new pairs go in with their own priorities (an element carrying
        // the popped one would be dropped as stale when it surfaced).
        const Pos q = prev[i];
        if (q != NONE) {
            const uint32_t pq = lookup(ids[q], ids[i]).priority;
            if (pq != NO_MERGE) heap_push(heap, K::make(pq, q));
        }
        if (k != NONE) {
            const uint32_t pk = lookup(ids[i], ids[k]).priority;
            if (pk != NO_MERGE) heap_push(heap, K::make(pk, i));
        }
    }

    // Position 0 is never absorbed; survivors keep their order, and the one
    // at position i lands at out <= i, so compacting in place is safe.
    size_t out = 0;
    for (Pos i = 0; i != NONE; i = next[i]) ids[out++] = ids[i];
    return out;
}

// The heap path with 64-bit positions and work space of its own.
template <class Lookup>
size_t merge_heap_wide(uint32_t* ids, size_t count, const Lookup& lookup) {
    std::vector<uint64_t> next;
    std::vector<uint64_t> prev;
    std::vector<HeapKey<uint64_t>::type> heap;
    return merge_heap<uint64_t>(ids, count, next, prev, heap, lookup);
}

// The path for `count` ids.
template <class Lookup>
size_t merge_any(uint32_t* ids, size_t count, MergeScratch& scratch, const Lookup& lookup) {
    if (count < 2) return count;
    if (count <= SHORT_MERGE_MAX) return merge_short(ids, count, lookup);
    if (count >= NONE32) return merge_heap_wide(ids, count, lookup);
    return merge_heap<uint32_t>(ids, count, scratch.next, scratch.prev, scratch.heap, lookup);
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// Sizes an empty table for `count` merges: the sparse table at most half
// full, the filter at least 8 bits a merge in at least one cache line. Only
// the sizes; nothing is allocated.
void size_pair_ranks(PairRanks& ranks, size_t count, size_t& capacity, size_t& words) {
    if (count > (PTRDIFF_MAX / sizeof(uint64_t)) / 4) capacity_overflow();
    capacity = PAIR_RANKS_MIN_SPARSE;
    while (capacity < 2 * count) capacity *= 2;
    ranks.mask = capacity - 1;
    ranks.sparse_shift = 64 - static_cast<uint32_t>(std::countr_zero(capacity));
    ranks.dense_shift = PAIR_RANKS_DENSE_SHIFT;
    words = 8;
    while (words * 64 < 8 * count) words *= 2;
    ranks.filter_shift = 64 - static_cast<uint32_t>(std::countr_zero(words));
    // The fields below the word's bits must stay inside the product.
    QV_CHECK(ranks.filter_shift >= 6 * PAIR_RANKS_FILTER_BITS, "pair filter too large");
}

// The sparse slot of a pair's key: empty, or the key's own; null when none
// lies within PAIR_RANKS_PROBE_LIMIT slots of its home.
uint64_t* sparse_slot(PairRanks& ranks, uint64_t key) noexcept {
    uint64_t* sparse = ranks.sparse.data();
    uint64_t i = pair_ranks_home(key, ranks.sparse_shift);
    for (size_t tries = 0; tries < PAIR_RANKS_PROBE_LIMIT; ++tries, i = (i + 1) & ranks.mask)
        if (sparse[i] == PAIR_RANKS_EMPTY || (sparse[i] >> 21) == key) return sparse + i;
    return nullptr;
}

// A merge's entries in `dense` (ids below 2048) and in the filter.
void add_dense_and_filter(PairRanks& ranks, uint32_t left, uint32_t right, uint32_t merged) noexcept {
    if (((left | right) >> PAIR_RANKS_DENSE_SHIFT) == 0)
        ranks.dense[(size_t{left} << PAIR_RANKS_DENSE_SHIFT) | right] = merged;
    const uint64_t product = pair_ranks_key(left, right) * PAIR_RANKS_MULTIPLIER;
    ranks.filter[product >> ranks.filter_shift] |= pair_ranks_filter_bits(product, ranks.filter_shift);
}

}  // namespace

std::unique_ptr<PairRanks> empty_pair_ranks(size_t count) {
    auto ranks = std::make_unique<PairRanks>();
    size_t capacity = 0, words = 0;
    size_pair_ranks(*ranks, count, capacity, words);
    ranks->sparse.assign(capacity, PAIR_RANKS_EMPTY);
    ranks->filter.assign(words, 0);
    ranks->dense.assign(PAIR_RANKS_DENSE_SIZE, NO_MERGE);
    return ranks;
}

bool add_pair_rank(PairRanks& ranks, uint32_t left, uint32_t right, uint32_t merged) noexcept {
    if (left > PAIR_RANKS_MAX_ID || right > PAIR_RANKS_MAX_ID || merged > PAIR_RANKS_MAX_ID) return false;
    const uint64_t key = pair_ranks_key(left, right);
    uint64_t* slot = sparse_slot(ranks, key);
    if (slot == nullptr) return false;
    *slot = (key << 21) | merged;
    add_dense_and_filter(ranks, left, right, merged);
    return true;
}

std::shared_ptr<const PairRanks> build_pair_ranks(const MergeMap& merges, size_t token_count) {
    if (token_count > PAIR_RANKS_MAX_TOKENS) return nullptr;
    // Examine every merge before allocating anything.
    bool fits = true;
    merges.for_each([&](uint32_t left, uint32_t right, uint32_t merged) {
        if (left > PAIR_RANKS_MAX_ID || right > PAIR_RANKS_MAX_ID || merged > PAIR_RANKS_MAX_ID) fits = false;
    });
    if (!fits) return nullptr;

    auto ranks = std::make_shared<PairRanks>();
    size_t capacity = 0, words = 0;
    size_pair_ranks(*ranks, merges.size(), capacity, words);
    // The sparse table first: when it refuses, the 16 MiB dense table was
    // never touched. (The merge map holds each pair once, so every slot found
    // is an empty one.)
    ranks->sparse.assign(capacity, PAIR_RANKS_EMPTY);
    bool placed_all = true;
    merges.for_each([&](uint32_t left, uint32_t right, uint32_t merged) {
        if (!placed_all) return;
        const uint64_t key = pair_ranks_key(left, right);
        if (uint64_t* slot = sparse_slot(*ranks, key))
            *slot = (key << 21) | merged;
        else
            placed_all = false;
    });
    if (!placed_all) return nullptr;

    // The filter and `dense` in one pass.
    ranks->filter.assign(words, 0);
    ranks->dense.assign(PAIR_RANKS_DENSE_SIZE, NO_MERGE);
    merges.for_each([&](uint32_t left, uint32_t right, uint32_t merged) {
        add_dense_and_filter(*ranks, left, right, merged);
    });
    return ranks;
}

size_t char_start_ids(const CharStarts& char_starts, const ByteRemapping* byte_remapping, const uint8_t* bytes,
                      size_t len, uint32_t* out) {
    const uint64_t* const entries = char_starts.entries.data();
    auto continuation = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    size_t n = 0;
    size_t i = 0;
    while (i < len) {
        const uint8_t b = bytes[i];
        if (b >= 0xC0 && b < 0xF0) {
            const size_t k = b < 0xE0 ? 2 : 3;
            if (i + k <= len && continuation(bytes[i + 1]) && (k == 2 || continuation(bytes[i + 2]))) {
                const size_t index = k == 2 ? CharStarts::two_byte_index(b, bytes[i + 1])
                                            : CharStarts::three_byte_index(b, bytes[i + 1], bytes[i + 2]);
                const uint64_t e = entries[index];
                const uint32_t before = i == 0 ? CharStarts::NONE : CharStarts::byte_class(bytes[i - 1]);
                const uint32_t after = i + k == len ? CharStarts::NONE : CharStarts::byte_class(bytes[i + k]);
                if ((e >> (CharStarts::BEFORE_SHIFT + before)) & (e >> (CharStarts::AFTER_SHIFT + after)) & 1) {
                    out[n++] = static_cast<uint32_t>(e & CharStarts::MAX_ID);
                    if (e & CharStarts::TWO_IDS) out[n++] = static_cast<uint32_t>((e >> 24) & CharStarts::MAX_ID);
                    i += k;
                    continue;
                }
            }
        }
        out[n++] = byte_start_id(byte_remapping, b);
        ++i;
    }
    return n;
}

size_t merge_small(const ByteRemapping* byte_remapping, const PairRanks* pair_ranks, const MergeMap& merges,
                   const uint8_t* bytes, size_t len, uint32_t out[MERGE_SMALL_MAX_BYTES]) {
    return merge_small(byte_remapping, pair_ranks, merges, nullptr, bytes, len, out);
}

size_t merge_small(const ByteRemapping* byte_remapping, const PairRanks* pair_ranks, const MergeMap& merges,
                   const CharStarts* char_starts, const uint8_t* bytes, size_t len,
                   uint32_t out[MERGE_SMALL_MAX_BYTES]) {
    if (len > MERGE_SMALL_MAX_BYTES) [[unlikely]]
        internal_failure("range end index " + std::to_string(len) + " out of range for slice of length 16");
    size_t n = len;
    if (char_starts != nullptr) {
        n = char_start_ids(*char_starts, byte_remapping, bytes, len, out);
    } else if (byte_remapping != nullptr) {
        for (size_t i = 0; i < len; ++i) out[i] = (*byte_remapping)[bytes[i]];
    } else {
        for (size_t i = 0; i < len; ++i) out[i] = bytes[i];
    }
    if (n < 2) return n;
    if (pair_ranks != nullptr) return merge_short(out, n, RanksLookup{*pair_ranks});
    if (merges.empty()) return n;
    return merge_short(out, n, MapLookup{merges});
}

size_t merge_fast(const PairRanks& pair_ranks, uint32_t* ids, size_t count, MergeScratch& scratch) {
    return merge_any(ids, count, scratch, RanksLookup{pair_ranks});
}

size_t merge_map(const MergeMap& merges, uint32_t* ids, size_t count, MergeScratch& scratch) {
    if (count < 2 || merges.empty()) return count;
    return merge_any(ids, count, scratch, MapLookup{merges});
}

size_t merge_ranked(const RankedMergeMap& merges, uint32_t* ids, size_t count) {
    if (count < 2 || merges.empty()) return count;
    const RankedLookup lookup{merges};
    if (count <= SHORT_MERGE_MAX) return merge_short(ids, count, lookup);
    // Only the heap path needs work space, and it lives for this call only.
    MergeScratch local;
    return merge_any(ids, count, local, lookup);
}

size_t merge_ranked(const RankedMergeMap& merges, RankedPairCache& cache, uint32_t* ids, size_t count) {
    if (count < 2 || merges.empty()) return count;
    const CachedRankedLookup lookup{merges, cache.entries.get()};
    if (count <= SHORT_MERGE_MAX) return merge_short(ids, count, lookup);
    MergeScratch local;
    return merge_any(ids, count, local, lookup);
}

namespace detail {

size_t merge_fast_wide(const PairRanks& pair_ranks, uint32_t* ids, size_t count) {
    if (count < 2) return count;
    return merge_heap_wide(ids, count, RanksLookup{pair_ranks});
}

size_t merge_ranked_wide(const RankedMergeMap& merges, uint32_t* ids, size_t count) {
    if (count < 2) return count;
    return merge_heap_wide(ids, count, RankedLookup{merges});
}

}  // namespace detail

void merge_fast(const PairRanks& pair_ranks, std::vector<uint32_t>& ids, MergeScratch& scratch) {
    ids.resize(merge_fast(pair_ranks, ids.data(), ids.size(), scratch));
}

void merge_map(const MergeMap& merges, std::vector<uint32_t>& ids, MergeScratch& scratch) {
    ids.resize(merge_map(merges, ids.data(), ids.size(), scratch));
}

void merge_ranked(const RankedMergeMap& merges, std::vector<uint32_t>& ids) {
    ids.resize(merge_ranked(merges, ids.data(), ids.size()));
}

}  // namespace quorvex
