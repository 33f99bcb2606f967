// Huge pages for the tables that are read at random: a lookup into a table of
// tens of megabytes on 4 KiB pages misses the TLB nearly every time, and the
// page walk is paid before the line can even be fetched (prefetches included).
// On 2 MiB pages the same table takes a few dozen TLB entries.
//
// The kernel maps huge pages for a range marked with madvise(MADV_HUGEPAGE)
// when it is first touched, so the advice is given before anything is
// written. Where huge pages are off, or none is free, the advice changes
// nothing but speed.
//
// What a first touch costs depends on where the memory comes from: huge pages
// that the process freed a moment ago are written far faster than small
// pages, but more slowly once the guest kernel of a VM has reported its free
// 2 MiB blocks back to the host (it does so after a few seconds). Tokenizers
// made one after another recycle the memory; many alive at once pay for
// zeroing the huge pages of their growing tables. The figures are in
// bench/NOTES.md, section src/util/huge_pages.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace quorvex {

inline constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

// Marks the whole huge pages inside [p, p + bytes) for huge pages.
inline void advise_huge_pages(void* p, size_t bytes) noexcept {
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(HUGE_PAGE_BYTES - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Runs write(offset, length) over the bytes [0, size) a huge page at a time,
// calling between() after every step but the last: for writing fresh memory,
// whose first touch may be slow, where the caller may stop between steps (by
// throwing from between()).
template <class Write, class Between>
void write_in_huge_page_steps(uint64_t size, Write&& write, Between&& between) {
    for (uint64_t offset = 0; offset < size; offset += HUGE_PAGE_BYTES) {
        if (offset != 0) between();
        write(offset, std::min<uint64_t>(HUGE_PAGE_BYTES, size - offset));
    }
}

// The C library serves a block of this size or more from a mapping of its
// own: its mapping threshold rises to the size of freed blocks, never past
// this. Such a block is fresh memory whose every page faults when first
// written, unlike a smaller one, which is soon served from memory in use.
inline constexpr size_t ALWAYS_MAPPED_BYTES = size_t{32} << 20;

// Advises the room [p, p + bytes) that is about to be written front to back,
// if it is large enough to be a fresh mapping: one fault then maps 2 MiB
// instead of 4 KiB (what the faults cost a warm encode: bench/NOTES.md,
// section src/util/huge_pages.h). Smaller room, likely reused memory, is left
// as it is: advising pages already in use only sets the kernel to copy them
// into huge pages.
inline void advise_huge_pages_for_output(void* p, size_t bytes) noexcept {
    if (bytes >= ALWAYS_MAPPED_BYTES) advise_huge_pages(p, bytes);
}

// A std::allocator for tables read at random: a block of at least one huge
// page is aligned to one and advised, smaller ones come from operator new.
template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T) - HUGE_PAGE_BYTES) throw std::bad_alloc();
        const size_t bytes = n * sizeof(T);
        if (bytes < HUGE_PAGE_BYTES) return static_cast<T*>(::operator new(bytes));
        const size_t rounded = (bytes + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
        void* p = std::aligned_alloc(HUGE_PAGE_BYTES, rounded);
        if (p == nullptr) throw std::bad_alloc();
        advise_huge_pages(p, rounded);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n * sizeof(T) < HUGE_PAGE_BYTES)
            ::operator delete(p);
        else
            std::free(p);
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace quorvex
