// Unicode class tables of the pretokenizers.
//
// Every non-ASCII character a pretokenizer meets is classified by one table
// lookup instead of a property query. Three process-wide tables cover every
// code point U+0000..U+10FFFF, packed:
//
//   BASIC_CLASSES  2 bits per code point, code point 4k in bits 0-1 of byte k,
//                  4k+1 in bits 2-3, ... (278,528 bytes)
//   MARK_CLASSES   4 bits per code point, code point 2k in the low nibble of
//   CASE_CLASSES   byte k, 2k+1 in the high nibble (557,056 bytes each)
//
// Each is built on first use, from ICU's General_Category data, under its own
// one-time guard (a thread that comes during the build waits for it), and is
// never written or freed afterwards. White space is the list of
// is_white_space() below, whatever its category; everything no row claims
// (controls, format characters, private use, surrogates, unassigned code
// points, U+10FFFF) is in the table's "other" class.
//
// Lookups take code points of at most U+10FFFF and do no bounds check; the
// UTF-8 step (decode_utf8_at) never yields more.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvex {

// BASIC_CLASSES values.
inline constexpr unsigned BASIC_LETTER = 0;  // Lu Ll Lt Lm Lo
inline constexpr unsigned BASIC_NUMBER = 1;  // Nd Nl No
inline constexpr unsigned BASIC_SPACE = 2;   // white space
inline constexpr unsigned BASIC_OTHER = 3;   // everything else, marks, punctuation and symbols included

// The BASIC_CLASSES value of every byte below 0x80.
inline constexpr std::array<uint8_t, 128> BASIC_ASCII_CLASSES = [] {
    std::array<uint8_t, 128> t{};
    for (unsigned b = 0; b < 128; ++b) {
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))
            t[b] = BASIC_LETTER;
        else if (b >= '0' && b <= '9')
            t[b] = BASIC_NUMBER;
        else if ((b >= 0x09 && b <= 0x0D) || b == 0x20)
            t[b] = BASIC_SPACE;
        else
            t[b] = BASIC_OTHER;
    }
    return t;
}();

// MARK_CLASSES values.
inline constexpr unsigned MARK_LETTER = 0;       // Lu Ll Lt Lm Lo
inline constexpr unsigned MARK_NUMBER = 1;       // Nd Nl No
inline constexpr unsigned MARK_SPACE = 2;        // white space
inline constexpr unsigned MARK_MARK = 3;         // Mn Mc Me
inline constexpr unsigned MARK_PUNCT_SYMBOL = 4; // Pd Ps Pe Pc Po Pi Pf Sm Sc Sk So
inline constexpr unsigned MARK_OTHER = 5;

// CASE_CLASSES values.
inline constexpr unsigned CASE_UPPER = 0;         // Lu Lt
inline constexpr unsigned CASE_LOWER = 1;         // Ll
inline constexpr unsigned CASE_OTHER_LETTER = 2;  // Lm Lo
inline constexpr unsigned CASE_MARK = 3;          // Mn Mc Me
inline constexpr unsigned CASE_NUMBER = 4;        // Nd Nl No
inline constexpr unsigned CASE_SPACE = 5;         // white space
inline constexpr unsigned CASE_OTHER = 6;

// Number of code points each table covers.
inline constexpr uint32_t CODE_POINT_COUNT = 0x110000;

// White space wherever a pretokenizer or normalizer step speaks of it: these
// 25 code points and nothing else (U+001C..U+001F and U+180E are not).
constexpr bool is_white_space(uint32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// A lazily built, process-wide packed table. `bytes()` builds it on first use
// (once per process, other threads waiting) and afterwards costs one acquire
// load of the published pointer.
class LazyClassTable {
public:
    using Builder = const uint8_t* (*)();

    constexpr LazyClassTable(Builder build, size_t size) noexcept : data_(nullptr), build_(build), size_(size) {}
    LazyClassTable(const LazyClassTable&) = delete;
    LazyClassTable& operator=(const LazyClassTable&) = delete;

    // The packed bytes, building them first when this is the first use.
    const uint8_t* bytes() {
        const uint8_t* p = data_.load(std::memory_order_acquire);
        if (p == nullptr) [[unlikely]]
            p = build_slow();
        return p;
    }
    // Length of the packed array in bytes.
    constexpr size_t size() const noexcept { return size_; }
    // Whether the build has completed (does not build).
    bool is_built() const noexcept { return data_.load(std::memory_order_acquire) != nullptr; }

private:
    const uint8_t* build_slow();

    std::atomic<const uint8_t*> data_;
    Builder build_;
    size_t size_;
};

extern constinit LazyClassTable BASIC_CLASSES;  // 278,528 bytes
extern constinit LazyClassTable MARK_CLASSES;   // 557,056 bytes
extern constinit LazyClassTable CASE_CLASSES;   // 557,056 bytes

// Lookups in a packed array already obtained from bytes() (for hot loops that
// hoist the guard check).
inline unsigned basic_class_in(const uint8_t* table, uint32_t cp) noexcept {
    return (table[cp >> 2] >> ((cp & 3) * 2)) & 3;
}
inline unsigned nibble_class_in(const uint8_t* table, uint32_t cp) noexcept {
    return (table[cp >> 1] >> ((cp & 1) * 4)) & 0xF;
}

// Class of code point cp (at most U+10FFFF), building the table on first use.
inline unsigned basic_class(uint32_t cp) { return basic_class_in(BASIC_CLASSES.bytes(), cp); }
inline unsigned mark_class(uint32_t cp) { return nibble_class_in(MARK_CLASSES.bytes(), cp); }
inline unsigned case_class(uint32_t cp) { return nibble_class_in(CASE_CLASSES.bytes(), cp); }

}  // namespace quorvex
