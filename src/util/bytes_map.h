// An open-addressing map from byte strings to a small value, the keys stored
// back to back in one arena: a lookup costs the hash, one slot line and one
// compare against the arena (a node-based map costs three dependent cache
// misses). Linear probing, at most half full, never shrinks except by clear().
// Keys are hashed with the process's seed (util/hash.h), since some of them
// come from documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/hash.h"
#include "util/panic.h"

namespace quorvex {

template <class V>
class BytesMap {
public:
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Entries it takes without growing.
    size_t room() const noexcept { return slots_.size() / 2; }
    // Bytes of its slot table and key arena.
    size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(Slot) + arena_.capacity(); }
    // Makes room for `count` entries without growing.
    void reserve(size_t count);
    // Forgets every entry and gives back the memory.
    void clear() noexcept;

    const V* find(const void* key, size_t len) const noexcept;
    const V* find(std::string_view key) const noexcept { return find(key.data(), key.size()); }
    // Stores value under key (at most 2^32 - 1 bytes), replacing an earlier value.
    void insert_or_assign(const void* key, size_t len, const V& value);
    void insert_or_assign(std::string_view key, const V& value) { insert_or_assign(key.data(), key.size(), value); }

    // Starts loading the slot where a lookup of the key begins (a hint).
    void prefetch(const void* key, size_t len) const noexcept {
        if (size_ != 0) __builtin_prefetch(slots_.data() + (hash_bytes(key, len) & mask_), 0, 3);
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

    std::vector<Slot> slots_;  // power-of-two length, or empty
    std::string arena_;
    size_t size_ = 0;
    size_t mask_ = 0;
};

template <class V>
void BytesMap<V>::reserve(size_t count) {
    if (count > (SIZE_MAX / sizeof(Slot)) / 4) capacity_overflow();
    size_t want = 16;
    while (want < 2 * count) want *= 2;
    if (want > slots_.size()) rehash(want);
}

template <class V>
void BytesMap<V>::clear() noexcept {
    slots_.clear();
    slots_.shrink_to_fit();
    arena_.clear();
    arena_.shrink_to_fit();
    size_ = 0;
    mask_ = 0;
}

template <class V>
void BytesMap<V>::rehash(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    for (const Slot& s : old) {
        if (!s.used) continue;
        size_t i = static_cast<size_t>(s.hash) & mask_;
        while (slots_[i].used) i = (i + 1) & mask_;
        slots_[i] = s;
    }
}

template <class V>
const V* BytesMap<V>::find(const void* key, size_t len) const noexcept {
    if (size_ == 0) return nullptr;
    const uint64_t h = hash_bytes(key, len);
    const Slot* slots = slots_.data();
    for (size_t i = static_cast<size_t>(h) & mask_;; i = (i + 1) & mask_) {  // ends: at most half are used
        const Slot& s = slots[i];
        if (!s.used) return nullptr;
        if (s.hash == h && s.len == len && std::memcmp(arena_.data() + s.offset, key, len) == 0) return &s.value;
    }
}

template <class V>
void BytesMap<V>::insert_or_assign(const void* key, size_t len, const V& value) {
    if (len > 0xFFFFFFFFu) capacity_overflow();
    if (2 * (size_ + 1) > slots_.size()) {
        if (size_ > (SIZE_MAX / sizeof(Slot)) / 4) capacity_overflow();
        rehash(slots_.empty() ? 16 : slots_.size() * 2);
    }
    const uint64_t h = hash_bytes(key, len);
    size_t i = static_cast<size_t>(h) & mask_;
    for (;; i = (i + 1) & mask_) {
        Slot& s = slots_[i];
        if (!s.used) break;
        if (s.hash == h && s.len == len && std::memcmp(arena_.data() + s.offset, key, len) == 0) {
            s.value = value;
            return;
        }
    }
    Slot& s = slots_[i];
    s.hash = h;
    s.offset = arena_.size();
    s.len = static_cast<uint32_t>(len);
    s.used = true;
    s.value = value;
    arena_.append(static_cast<const char*>(key), len);
    ++size_;
}

}  // namespace quorvex
