// An open-addressing map from byte strings to a small value, the keys stored
// back to back in one arena: a lookup costs the hash, one slot line and one
// compare against the arena (a node-based map costs three dependent cache
// misses). Linear probing, at most half full, never shrinks except by clear().
// Keys are hashed with the process's seed (util/hash.h), since some of them
// come from documents.
//
// A map whose keys come from documents (a cache) also bounds its probes at
// ProbeLimit slots, so that no key set, however built, makes a lookup walk
// further: a key that finds no free slot within the bound is not stored
// (insert_or_assign says so), and one that a rehash cannot place within it is
// dropped. With ProbeLimit 0 every key is stored and probes end at a free slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/hash.h"
#include "util/huge_pages.h"
#include "util/panic.h"

namespace quorvex {

// The probe bound of the maps whose keys come from documents: with a seeded
// hash and at most half the slots used, about three keys in a million find
// no room within it.
inline constexpr size_t DOCUMENT_KEY_PROBE_LIMIT = 32;

template <class V, size_t ProbeLimit = 0>
class BytesMap {
public:
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Entries it takes without growing.
    size_t room() const noexcept { return slots_.size() / 2; }
    // Bytes of its slot table and key arena.
    size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(Slot) + arena_.capacity(); }
    // Makes room for `count` entries without growing, and for `key_bytes`
    // bytes of keys in the arena.
    void reserve(size_t count, size_t key_bytes = 0);
    // reserve for an empty map, its slots zeroed a huge page at a time with
    // between() called after each step but the last: a caller that may stop
    // there (throwing) leaves the map as it was. A new encoder state's table
    // is tens of megabytes for the largest inputs, and writing fresh memory
    // can take seconds on a loaded machine.
    template <class Between>
    void reserve_empty_in_steps(size_t count, Between&& between);
    // Forgets every entry and gives back the memory.
    void clear() noexcept;

    const V* find(const void* key, size_t len) const noexcept { return find_hashed(key, len, hash_of(key, len)); }
    const V* find(std::string_view key) const noexcept { return find(key.data(), key.size()); }
    // find, given the key's hash_of: a caller that prefetches a batch of keys
    // hashes each once.
    const V* find_hashed(const void* key, size_t len, uint64_t h) const noexcept;
    static uint64_t hash_of(const void* key, size_t len) noexcept { return hash_bytes(key, len); }
    static uint64_t hash_of(std::string_view key) noexcept { return hash_of(key.data(), key.size()); }
    // Stores value under key (at most 2^32 - 1 bytes), replacing an earlier
    // value in place (only a new key may grow the map); false, and nothing
    // stored, when a bounded probe has no room.
    bool insert_or_assign(const void* key, size_t len, const V& value) {
        return insert_or_assign_hashed(key, len, hash_of(key, len), value);
    }
    // insert_or_assign, given the key's hash_of (a caller that looked the key
    // up first hashes it once).
    // (Inlined: building a large map spends its time here.)
    [[gnu::always_inline]] bool insert_or_assign_hashed(const void* key, size_t len, uint64_t h, const V& value);
    bool insert_or_assign(std::string_view key, const V& value) {
        return insert_or_assign(key.data(), key.size(), value);
    }
    // Stores keys[i] under values[i] for each i, in order (a repeated key
    // takes the later value), in a map without a probe bound: the hashes of
    // a few dozen keys first, each slot fetched ahead, then their inserts.
    // For building a large map, whose inserts otherwise miss the cache at
    // nearly every slot; the caller hands over its keys a batch at a time.
    void insert_or_assign_batch(std::span<const std::string_view> keys, std::span<const V> values);
    // Removes the key's entry; false when there is none. The entries after it
    // in its probe run move back into the gap, so no lookup ever passes a
    // removed slot; its key bytes stay in the arena until clear().
    bool erase(std::string_view key) noexcept;

    // Starts loading the slot where a lookup of the key begins (a hint).
    void prefetch(const void* key, size_t len) const noexcept { prefetch_hashed(hash_of(key, len)); }
    void prefetch_hashed(uint64_t h) const noexcept {
        if (size_ != 0) __builtin_prefetch(slots_.data() + (h & mask_), 0, 3);
    }

    // Calls fn(std::string_view key, const V& value) for every entry, in slot order.
    template <class F>
    void for_each(F&& fn) const {
        for (const Slot& s : slots_)
            if (s.used) fn(std::string_view(arena_.data() + s.offset, s.len), s.value);
    }

private:
    struct Slot {
        uint64_t hash = 0;
        uint64_t offset = 0;  // of the key bytes in arena_
        uint32_t len = 0;
        bool used = false;
        V value{};
    };
    void rehash(size_t capacity);
    // The slots that hold `count` entries at most half full.
    static size_t slots_for(size_t count);
    // The most slots a probe looks at.
    static constexpr size_t probe_limit() noexcept { return ProbeLimit == 0 ? SIZE_MAX : ProbeLimit; }

    // Power-of-two length, or empty; large tables on huge pages.
    std::vector<Slot, HugePageAllocator<Slot>> slots_;
    std::string arena_;
    size_t size_ = 0;
    size_t mask_ = 0;
};

template <class V, size_t ProbeLimit>
size_t BytesMap<V, ProbeLimit>::slots_for(size_t count) {
    if (count > (SIZE_MAX / sizeof(Slot)) / 4) capacity_overflow();
    size_t want = 16;
    while (want < 2 * count) want *= 2;
    return want;
}

template <class V, size_t ProbeLimit>
void BytesMap<V, ProbeLimit>::reserve(size_t count, size_t key_bytes) {
    const size_t want = slots_for(count);
    if (want > slots_.size()) rehash(want);
    if (key_bytes != 0) arena_.reserve(arena_.size() + key_bytes);
}

template <class V, size_t ProbeLimit>
template <class Between>
void BytesMap<V, ProbeLimit>::reserve_empty_in_steps(size_t count, Between&& between) {
    QV_CHECK(size_ == 0, "a map with entries reserved in steps");
    const size_t want = slots_for(count);
    if (want <= slots_.size()) return;
    std::vector<Slot, HugePageAllocator<Slot>> fresh;
    fresh.reserve(want);
    // Each step value-initializes the slots up to its end, within the
    // reserved block: no step moves memory.
    write_in_huge_page_steps(
        want * sizeof(Slot), [&](uint64_t offset, uint64_t length) { fresh.resize((offset + length) / sizeof(Slot)); },
        between);
    slots_.swap(fresh);
    mask_ = want - 1;
}

template <class V, size_t ProbeLimit>
void BytesMap<V, ProbeLimit>::clear() noexcept {
    slots_.clear();
    slots_.shrink_to_fit();
    arena_.clear();
    arena_.shrink_to_fit();
    size_ = 0;
    mask_ = 0;
}

template <class V, size_t ProbeLimit>
void BytesMap<V, ProbeLimit>::rehash(size_t capacity) {
    std::vector<Slot, HugePageAllocator<Slot>> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    for (const Slot& s : old) {
        if (!s.used) continue;
        size_t i = static_cast<size_t>(s.hash) & mask_;
        size_t probes = 1;
        for (; slots_[i].used && probes < probe_limit(); ++probes) i = (i + 1) & mask_;
        if (slots_[i].used) {
            --size_;  // no room within the bound: dropped (its key bytes stay in the arena)
            continue;
        }
        slots_[i] = s;
    }
}

template <class V, size_t ProbeLimit>
const V* BytesMap<V, ProbeLimit>::find_hashed(const void* key, size_t len, uint64_t h) const noexcept {
    if (size_ == 0) return nullptr;
    const Slot* slots = slots_.data();
    size_t i = static_cast<size_t>(h) & mask_;
    // Ends: at most half the slots are used, and a bounded map stores no key
    // past its bound.
    for (size_t probes = 0; probes < probe_limit(); ++probes, i = (i + 1) & mask_) {
        const Slot& s = slots[i];
        if (!s.used) return nullptr;
        if (s.hash == h && s.len == len && std::memcmp(arena_.data() + s.offset, key, len) == 0) return &s.value;
    }
    return nullptr;
}

template <class V, size_t ProbeLimit>
inline bool BytesMap<V, ProbeLimit>::insert_or_assign_hashed(const void* key, size_t len, uint64_t h, const V& value) {
    if (len > 0xFFFFFFFFu) capacity_overflow();
    // The slot of the key, or the free slot that ends its probe; SIZE_MAX
    // when the probe reaches its bound first.
    const auto probe = [&]() -> size_t {
        size_t i = static_cast<size_t>(h) & mask_;
        for (size_t probes = 0;; ++probes, i = (i + 1) & mask_) {
            if (probes == probe_limit()) return SIZE_MAX;
            const Slot& s = slots_[i];
            if (!s.used || (s.hash == h && s.len == len && std::memcmp(arena_.data() + s.offset, key, len) == 0))
                return i;
        }
    };
    // A key it holds is assigned in place: only a new key may grow the map.
    size_t i = slots_.empty() ? SIZE_MAX : probe();
    if (i != SIZE_MAX && slots_[i].used) {
        slots_[i].value = value;
        return true;
    }
    if (2 * (size_ + 1) > slots_.size()) {
        if (size_ > (SIZE_MAX / sizeof(Slot)) / 4) capacity_overflow();
        rehash(slots_.empty() ? 16 : slots_.size() * 2);
        i = probe();
    }
    if (i == SIZE_MAX) return false;
    Slot& s = slots_[i];
    s.hash = h;
    s.offset = arena_.size();
    s.len = static_cast<uint32_t>(len);
    s.used = true;
    s.value = value;
    arena_.append(static_cast<const char*>(key), len);
    ++size_;
    return true;
}

template <class V, size_t ProbeLimit>
void BytesMap<V, ProbeLimit>::insert_or_assign_batch(std::span<const std::string_view> keys,
                                                     std::span<const V> values) {
    static_assert(ProbeLimit == 0, "a bounded map may refuse a key: insert it alone");
    QV_CHECK(keys.size() == values.size(), "a batch of keys and values of different lengths");
    constexpr size_t AHEAD = 32;
    std::array<uint64_t, AHEAD> hashes;
    for (size_t first = 0; first < keys.size(); first += AHEAD) {
        const size_t n = std::min(AHEAD, keys.size() - first);
        for (size_t k = 0; k < n; ++k) {
            hashes[k] = hash_of(keys[first + k]);
            prefetch_hashed(hashes[k]);
        }
        for (size_t k = 0; k < n; ++k)
            insert_or_assign_hashed(keys[first + k].data(), keys[first + k].size(), hashes[k], values[first + k]);
    }
}

template <class V, size_t ProbeLimit>
bool BytesMap<V, ProbeLimit>::erase(std::string_view key) noexcept {
    if (size_ == 0) return false;
    const uint64_t h = hash_of(key);
    size_t i = static_cast<size_t>(h) & mask_;
    for (size_t probes = 0;; ++probes, i = (i + 1) & mask_) {
        if (probes == probe_limit() || !slots_[i].used) return false;
        const Slot& s = slots_[i];
        if (s.hash == h && s.len == key.size() && std::memcmp(arena_.data() + s.offset, key.data(), key.size()) == 0)
            break;
    }
    // Backward shift: a later entry of the run whose home is not in the
    // cyclic range (gap, itself] is reached through the gap, so it moves
    // into it and leaves a gap of its own. Each move shortens its probe, so
    // a bounded map keeps its bound.
    size_t gap = i;
    for (size_t j = (gap + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
        const size_t home = static_cast<size_t>(slots_[j].hash) & mask_;
        if (((j - home) & mask_) >= ((j - gap) & mask_)) {
            slots_[gap] = slots_[j];
            gap = j;
        }
    }
    slots_[gap] = Slot{};
    --size_;
    return true;
}

}  // namespace quorvex
