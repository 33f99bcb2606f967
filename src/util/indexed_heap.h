// An indexed max-heap over dense handles (0, 1, 2, ...): each handle is in the
// heap at most once, with a signed 64-bit priority that can be raised or
// lowered in place in logarithmic time, so the heap never holds stale
// duplicates.
//
// Entries of equal priority come out by a rank the caller gives each handle
// when it is pushed (the smaller first) and, where ranks are equal too, by
// the caller's `TieLess` on the two handles (the smaller first). With ranks
// that never tie, or a TieLess that is a strict total order, the heap's output
// does not depend on the order of its operations.
//
// Four children per node: half the depth of a binary heap, and the children
// a sift compares lie side by side in memory. Priority and rank travel with
// the handle in the heap's array, so a sift reads that array alone.
//
// A priority that rises moves its entry up at once. One that falls is only
// written down: the entry keeps its old priority in the heap, a bound from
// above, until it reaches the top, where the heap first settles it (takes
// the true priority and sifts it down) before it answers. The first entry out
// is the same as with every change applied at once: every entry's place is
// an upper bound of its priority, so a settled top outranks every true
// priority below it, ties included. Most falls never reach the top, and cost
// no sift at all.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "util/panic.h"

namespace quorvex {

template <class TieLess>
class IndexedMaxHeap {
public:
    struct Entry {
        int64_t priority;
        uint64_t rank;
        uint32_t handle;
    };

    explicit IndexedMaxHeap(TieLess tie_less = TieLess()) : tie_less_(std::move(tie_less)) {}

    size_t size() const noexcept { return heap_.size(); }
    bool empty() const noexcept { return heap_.empty(); }
    bool contains(uint32_t handle) const noexcept {
        return handle < position_.size() && position_[handle] != ABSENT;
    }

    // Hints for a caller about to touch many handles: start loading where a
    // handle's place is kept, and (once that is loaded) its entry.
    void prefetch_place(uint32_t handle) const noexcept {
        if (handle < position_.size()) __builtin_prefetch(position_.data() + handle);
    }
    void prefetch_entry(uint32_t handle) const noexcept {
        if (contains(handle)) __builtin_prefetch(heap_.data() + position_[handle]);
    }

    // The priority of a handle in the heap.
    int64_t priority(uint32_t handle) const {
        QV_CHECK(contains(handle), "no entry found for key");
        return true_[handle];
    }

    // The first handle out and its priority; the heap must not be empty.
    uint32_t top() {
        settle();
        return heap_[0].handle;
    }
    int64_t top_priority() {
        settle();
        return heap_[0].priority;
    }

    // Adds a handle that is not in the heap.
    void push(uint32_t handle, int64_t priority, uint64_t rank = 0) {
        if (handle >= position_.size()) grow_to(handle);
        QV_CHECK(position_[handle] == ABSENT, "the handle is in the heap already");
        QV_CHECK(heap_.size() < ABSENT, "a heap of 2^32 - 1 entries");
        heap_.push_back(Entry{priority, rank, handle});
        true_[handle] = priority;
        sift_up(heap_.size() - 1);
    }

    // Takes out the first handle, with its priority.
    std::pair<uint32_t, int64_t> pop() {
        settle();
        const Entry first = heap_[0];
        position_[first.handle] = ABSENT;
        const Entry last = heap_.back();
        heap_.pop_back();
        if (!heap_.empty()) {
            heap_[0] = last;
            sift_down(0);
        }
        return {first.handle, first.priority};
    }

    // Adds `delta` to the priority of a handle in the heap, in place.
    void add(uint32_t handle, int64_t delta) {
        QV_CHECK(contains(handle), "no entry found for key");
        true_[handle] += delta;
        const size_t i = position_[handle];
        if (true_[handle] > heap_[i].priority) {
            heap_[i].priority = true_[handle];
            sift_up(i);
        }
    }

    // Replaces the contents by these entries, handles distinct, in linear time.
    void assign(std::vector<Entry> entries) {
        heap_ = std::move(entries);
        position_.clear();
        true_.clear();
        QV_CHECK(heap_.size() < ABSENT, "a heap of 2^32 - 1 entries");
        for (size_t i = 0; i < heap_.size(); ++i) {
            const uint32_t handle = heap_[i].handle;
            if (handle >= position_.size()) grow_to(handle);
            QV_CHECK(position_[handle] == ABSENT, "the handle is in the heap already");
            position_[handle] = static_cast<uint32_t>(i);
            true_[handle] = heap_[i].priority;
        }
        for (size_t i = heap_.size() / ARITY + 1; i-- > 0;)
            if (i < heap_.size()) sift_down(i);
    }

private:
    static constexpr uint32_t ABSENT = UINT32_MAX;
    static constexpr size_t ARITY = 4;

    void grow_to(uint32_t handle) {
        const size_t size = std::max<size_t>(static_cast<size_t>(handle) + 1, position_.size() + position_.size() / 2);
        position_.resize(size, ABSENT);
        true_.resize(size, 0);
    }

    // Gives the top entry its true priority until the top has it.
    void settle() {
        QV_CHECK(!heap_.empty(), "the heap is empty");
        while (heap_[0].priority != true_[heap_[0].handle]) {
            heap_[0].priority = true_[heap_[0].handle];
            sift_down(0);
        }
    }

    // Whether a comes out before b.
    bool before(const Entry& a, const Entry& b) const {
        if (a.priority != b.priority) return a.priority > b.priority;
        if (a.rank != b.rank) return a.rank < b.rank;
        return tie_less_(a.handle, b.handle);
    }

    void place(size_t i, const Entry& e) {
        heap_[i] = e;
        position_[e.handle] = static_cast<uint32_t>(i);
    }

    void sift_up(size_t i) {
        const Entry e = heap_[i];
        while (i > 0) {
            const size_t parent = (i - 1) / ARITY;
            if (!before(e, heap_[parent])) break;
            place(i, heap_[parent]);
            i = parent;
        }
        place(i, e);
    }

    void sift_down(size_t i) {
        const size_t n = heap_.size();
        const Entry e = heap_[i];
        for (;;) {
            const size_t first = ARITY * i + 1;
            if (first >= n) break;
            const size_t last = first + ARITY < n ? first + ARITY : n;
            size_t best = first;
            for (size_t c = first + 1; c < last; ++c)
                if (before(heap_[c], heap_[best])) best = c;
            if (!before(heap_[best], e)) break;
            place(i, heap_[best]);
            i = best;
        }
        place(i, e);
    }

    std::vector<Entry> heap_;
    std::vector<uint32_t> position_;  // by handle: the place in heap_, or ABSENT
    std::vector<int64_t> true_;       // by handle: the priority, which the heap's copy bounds from above
    TieLess tie_less_;
};

}  // namespace quorvex
