// The characters just before a 64-byte block, as a UTF-8 reader splits the
// text, for the block paths of the kinds whose kernels read non-ASCII text.
//
// A block kernel that classes its first bytes needs the character that holds
// the byte before the block (it may reach into the block) and the character
// before that one. Finding them means stepping back over continuation bytes;
// the step back is bounded: at most three continuation bytes, the most a
// well-formed character has, so a long run of them (not UTF-8) costs four
// byte tests, not a walk to the start of the text.
//
// The answer is trusted only on well-formed UTF-8. The pretoken rules read
// characters forward from each pretoken start and take whatever bytes follow a
// lead, so around bytes that are not UTF-8 their characters need not be the
// ones a reader sees; a kernel that gets `well_formed` = false leaves its
// block to the rules. What is checked: every byte from the start of the
// sequence that holds the lowest byte of 0x80 or above among the four bytes
// before the block, up to the block, and the character before the prior one,
// each a complete shortest-form character (no surrogate, nothing above
// U+10FFFF, no stray continuation byte). The four bytes, not two: a four-byte
// lead three or four bytes before the block reaches the byte before it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex {

// One character: where it starts, its length and its code point.
struct NearChar {
    size_t start;
    uint32_t len;         // 1..4
    uint32_t code_point;  // the byte itself when len = 1
};

struct CharsBeforeBlock {
    // The bytes read are well-formed UTF-8 (see above); when false, nothing
    // else here is meaningful.
    bool well_formed;
    // The character that holds byte n - 1 (absent when n = 0); it may end
    // one to three bytes inside the block.
    bool has_prior;
    NearChar prior;
    // The character that ends just before `prior` (absent when `prior`
    // starts at offset 0).
    bool has_before;
    NearChar before;
};

// Whether b is a UTF-8 continuation byte (10xxxxxx).
inline bool is_continuation(uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// The general look-back of chars_before_block, out of line.
CharsBeforeBlock chars_before_block_general(const uint8_t* text, size_t len, size_t n) noexcept;

// The characters before the block at n. Reads bytes from at most seven
// before the block up to three bytes into it, never outside [0, len); the
// block paths call it with n + 70 <= len. Cannot fail.
//
// Inline first: when the bytes from the four before the block up to the
// block are ASCII bytes and two-byte characters (a lead of 0xC2-0xDF and a
// continuation byte; the last may cross into the block), the first of them
// whole, the characters are read directly: the text of Latin accents,
// Cyrillic, Greek, Hebrew and Arabic. The general look-back reads these bytes
// forward alike from the character that holds the lowest byte of 0x80 or
// above among the four (the bytes before it are ASCII), so the same prior and
// before characters come out. At least two characters are read from four
// bytes, so `before` is always found here. With this in front, the two
// together cost a warm encode of such text a fraction of what the general
// look-back alone did (bench/NOTES.md, section
// src/pretokenize/fast/char_before_block.h).
[[gnu::always_inline]] inline CharsBeforeBlock chars_before_block(const uint8_t* text, size_t len,
                                                                  size_t n) noexcept {
    const auto is_lead2 = [](uint8_t b) { return static_cast<uint8_t>(b - 0xC2) <= 0xDF - 0xC2; };
    if (n >= 5 && n < len) {
        size_t q = n - 4;
        if (!is_continuation(text[q]) || is_lead2(text[--q])) {
            NearChar before{}, cur{};
            for (;;) {
                const uint8_t b = text[q];
                before = cur;
                if (b < 0x80) {
                    cur = {q, 1, b};
                } else if (is_lead2(b) && is_continuation(text[q + 1])) {
                    cur = {q, 2, ((b & 0x1Fu) << 6) | (text[q + 1] & 0x3Fu)};
                } else {
                    break;
                }
                q += cur.len;
                if (q >= n) return {true, true, cur, true, before};
            }
        }
    }
    return chars_before_block_general(text, len, n);
}

// The well-formed character that starts at p (p < len), or length 0 when the
// bytes there are not one. Reads only bytes inside the text.
inline NearChar well_formed_char_at(const uint8_t* text, size_t len, size_t p) noexcept {
    const uint32_t b = text[p];
    if (b < 0x80) return {p, 1, b};
    uint32_t n, cp, min;
    if (b < 0xC2) {
        return {p, 0, 0};
    } else if (b < 0xE0) {
        n = 2, cp = b & 0x1F, min = 0x80;
    } else if (b < 0xF0) {
        n = 3, cp = b & 0x0F, min = 0x800;
    } else if (b < 0xF5) {
        n = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return {p, 0, 0};
    }
    if (len - p < n) return {p, 0, 0};
    for (uint32_t i = 1; i < n; ++i) {
        const uint8_t c = text[p + i];
        if ((c & 0xC0) != 0x80) return {p, 0, 0};
        cp = (cp << 6) | (c & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {p, 0, 0};
    return {p, n, cp};
}

// UTF-8 byte kinds of one 64-byte block, bit i for byte n + i. Leads of two
// bytes are the bytes of 0x80 and above in none of these masks.
struct Utf8BlockMasks {
    uint64_t cont;   // 0x80-0xBF
    uint64_t lead3;  // 0xE0-0xEF
    uint64_t lead4;  // 0xF0-0xFF
    // Optional (0: none known): leads of two- and three-byte characters that
    // are well-formed letters of BASIC_CLASSES, and of some (U+0080-U+0FFF)
    // that are well-formed "other" characters (lead_classes_avx2,
    // lead_classes_avx512).
    uint64_t letter = 0;
    uint64_t other = 0;
};

// The same masks a byte at a time (the kernels build them with their vector
// instructions); the caller guarantees n + 64 <= the text length.
Utf8BlockMasks utf8_block_masks_scalar(const uint8_t* text, size_t n) noexcept;

}  // namespace quorvex
