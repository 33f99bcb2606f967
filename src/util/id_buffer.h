// A growable buffer of 32-bit token ids that every encoder appends to.
//
// Unlike std::vector it lets a writer store past the valid length: the
// byte-level fast path copies four ids at a time from a cache entry and then
// advances the length by the real count, so it only needs `capacity() - size()`
// to be at least four. The memory comes from malloc so that it can be handed to
// a NumPy array whose base object frees it.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/panic.h"

namespace quorvex {

class IdBuffer {
public:
    IdBuffer() = default;
    explicit IdBuffer(size_t capacity) { reserve(capacity); }
    IdBuffer(const IdBuffer&) = delete;
    IdBuffer& operator=(const IdBuffer&) = delete;
    IdBuffer(IdBuffer&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    IdBuffer& operator=(IdBuffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = other.data_;
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.data_ = nullptr;
            other.size_ = other.capacity_ = 0;
        }
        return *this;
    }
    ~IdBuffer() { std::free(data_); }

    uint32_t* data() { return data_; }
    const uint32_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    uint32_t operator[](size_t i) const { return data_[i]; }

    // `count` ids all equal to `value` (zero-filled memory from the allocator
    // for 0). std::bad_alloc when the heap refuses it; a size beyond any
    // possible allocation is capacity_overflow().
    static IdBuffer filled(size_t count, uint32_t value) {
        if (count > SIZE_MAX / sizeof(uint32_t) / 2) capacity_overflow();
        IdBuffer out;
        const size_t room = count == 0 ? 1 : count;
        void* memory = value == 0 ? std::calloc(room, sizeof(uint32_t)) : std::malloc(room * sizeof(uint32_t));
        if (memory == nullptr) throw std::bad_alloc();
        out.data_ = static_cast<uint32_t*>(memory);
        out.capacity_ = room;
        out.size_ = count;
        if (value != 0)
            for (size_t i = 0; i < count; ++i) out.data_[i] = value;
        return out;
    }

    // Makes room for at least `capacity` ids in total; grows geometrically.
    void reserve(size_t capacity) {
        if (capacity <= capacity_) return;
        if (capacity > SIZE_MAX / sizeof(uint32_t) / 2) capacity_overflow();
        size_t grown = capacity_ * 2;
        size_t target = capacity > grown ? capacity : grown;
        if (target < 16) target = 16;
        void* fresh = std::realloc(data_, target * sizeof(uint32_t));
        if (fresh == nullptr) throw std::bad_alloc();
        data_ = static_cast<uint32_t*>(fresh);
        capacity_ = target;
    }
    // reserve without failing: false (and nothing changed) when the size
    // cannot be represented or the heap refuses it.
    bool try_reserve(size_t capacity) noexcept {
        if (capacity <= capacity_) return true;
        if (capacity > SIZE_MAX / sizeof(uint32_t) / 2) return false;
        void* fresh = std::realloc(data_, capacity * sizeof(uint32_t));
        if (fresh == nullptr) return false;
        data_ = static_cast<uint32_t*>(fresh);
        capacity_ = capacity;
        return true;
    }
    // Makes room for `extra` more ids after the valid length.
    void reserve_extra(size_t extra) {
        if (extra > SIZE_MAX - size_) capacity_overflow();
        reserve(size_ + extra);
    }
    void push_back(uint32_t id) {
        if (size_ == capacity_) reserve(size_ + 1);
        data_[size_++] = id;
    }
    void append(const uint32_t* ids, size_t count) {
        reserve_extra(count);
        if (count != 0) std::memcpy(data_ + size_, ids, count * sizeof(uint32_t));
        size_ += count;
    }
    // Sets the valid length after a writer stored ids directly into data().
    void set_size(size_t size) {
        QV_CHECK(size <= capacity_, "id buffer length past its capacity");
        size_ = size;
    }
    void clear() { size_ = 0; }

    // Gives the unused capacity back to the allocator (keeping room for at
    // least one id, so that the memory is never a null pointer). A refused
    // reallocation keeps the larger block.
    void shrink_to_fit() noexcept {
        const size_t target = size_ == 0 ? 1 : size_;
        if (data_ == nullptr || target >= capacity_) return;
        if (void* fresh = std::realloc(data_, target * sizeof(uint32_t))) {
            data_ = static_cast<uint32_t*>(fresh);
            capacity_ = target;
        }
    }

    // Copies the ids into `out` (empty), a block of exactly their size (at
    // least one id), and keeps this buffer as it is; false, and `out` left
    // empty, when the heap refuses the block.
    bool copy_to_fitting_block(IdBuffer& out) const noexcept {
        const size_t target = fitting_capacity();
        void* fresh = std::malloc(target * sizeof(uint32_t));
        if (fresh == nullptr) return false;
        if (size_ != 0) std::memcpy(fresh, data_, size_ * sizeof(uint32_t));
        out.data_ = static_cast<uint32_t*>(fresh);
        out.size_ = size_;
        out.capacity_ = target;
        return true;
    }

    // A buffer that takes over `data`, a block from malloc of at least
    // `capacity` ids, with no valid ids yet.
    static IdBuffer adopt(uint32_t* data, size_t capacity) noexcept {
        IdBuffer out;
        out.data_ = data;
        out.capacity_ = data != nullptr ? capacity : 0;
        return out;
    }
    // Gives up ownership of the memory (to be released with std::free).
    uint32_t* release() {
        uint32_t* out = data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return out;
    }

private:
    size_t fitting_capacity() const { return size_ == 0 ? 1 : size_; }

    uint32_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The first room for the ids of `bytes` bytes of text (a document, or a
// chunk of a batch): a quarter of an id a byte, plus a few for short texts.
// Latin text gives about that much, so its ids grow the buffer once at most,
// where growing from nothing doubles it six to nine times; denser text grows
// it a few times more (the ratios measured: bench/NOTES.md, section
// src/util/id_buffer.h).
inline size_t first_ids_room(uint64_t bytes) noexcept { return static_cast<size_t>(bytes / 4 + 16); }

// ---- the block of the last large result dropped ----------------------------
//
// A large output is reserved at once (a document's room, a parallel batch's
// joined output), and glibc maps a block that large afresh: every page of it
// faults in again as the ids are written, at every call. When a result is
// dropped, its block is kept here instead (one block at most, of
// RECYCLED_MIN_BYTES to RECYCLED_MAX_BYTES), and the next large output is
// written in it, with no page to fault in (what that spares warm calls:
// bench/NOTES.md, section src/util/id_buffer.h). A block is kept only once
// its array is gone, so no live result is ever written again.
inline constexpr size_t RECYCLED_MIN_BYTES = size_t{4} << 20;
inline constexpr size_t RECYCLED_MAX_BYTES = size_t{128} << 20;

inline std::atomic<uint32_t*> recycled_ids_block{nullptr};

// Keeps a dropped result's block (from malloc) when its size fits, in place
// of the one kept before, which is freed: the newest output is the likeliest
// size of the next (a block that the next output could not take would
// otherwise stay kept and keep the later ones out). Frees it otherwise.
inline void recycle_ids_block(void* data) noexcept {
    const size_t bytes = data != nullptr ? malloc_usable_size(data) : 0;
    if (bytes >= RECYCLED_MIN_BYTES && bytes <= RECYCLED_MAX_BYTES) {
        std::free(recycled_ids_block.exchange(static_cast<uint32_t*>(data), std::memory_order_acq_rel));
        return;
    }
    std::free(data);
}

// The kept block for an output of `room` ids, when one is kept and holds
// them in at most twice that: `ids` (holding no ids) takes it over. A block
// too small would be grown, which moves a block of the heap, and one too
// large would be given back by the result; either stays kept. Rooms too small
// for any kept block to suit, or that `ids` already has, never look.
inline void take_recycled_ids_for(IdBuffer& ids, size_t room) noexcept {
    if (room < RECYCLED_MIN_BYTES / sizeof(uint32_t) / 2 || ids.capacity() >= room) return;
    uint32_t* data = recycled_ids_block.exchange(nullptr, std::memory_order_acq_rel);
    if (data == nullptr) return;
    const size_t capacity = malloc_usable_size(data) / sizeof(uint32_t);
    if (capacity >= room && capacity / 2 <= room) {
        ids = IdBuffer::adopt(data, capacity);
        return;
    }
    recycle_ids_block(data);
}

}  // namespace quorvex
