// The body of the o200k-family block kernels, shared by the AVX2 and AVX-512
// kernels of both kinds, which differ only in how they classify the block's
// bytes. Not for use outside those.
//
// The split pattern read as masks over an all-ASCII block (bit i for byte
// n + i; x << 1 moves each byte's property to the next byte, and the
// BlockContext supplies byte -1 at bit 0):
//   P     punctuation: no letter, digit or white space ("/" and "'" included)
//   TAIL  the CR, LF and "/" bytes a punctuation run takes after it, from a CR
//         or LF right after punctuation on; Pn = P outside TAIL
//   S     slow: an undetermined context at the block start, white space that
//         may run on past the block, (O200k) digit runs whose groups of three
//         began before the block or after a slow byte, apostrophes the block
//         cannot settle
//   starts: punctuation runs, case splits (an upper-case letter after a
//         lower-case one), letters without a one-character prefix, digit
//         groups, white-space runs (their last character stands alone before
//         what is not white space; a run with a line break ends after its last
//         CR or LF), and (O200k) the end of a contraction suffix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pretokenize/fast/cl100k_kernel.h"
#include "pretokenize/fast/fast.h"
#include "pretokenize/fast/o200k_family.h"

namespace quorvex {

namespace o200k_detail {

using cl100k_detail::ALL_BITS;
using cl100k_detail::bit;
using cl100k_detail::fill_forward;
using cl100k_detail::group_starts;
using cl100k_detail::lowest;
using cl100k_detail::TOP_BIT;

inline constexpr O200kBlockMasks ALL_SLOW{0, ALL_BITS};

// Bits [a, b) (a < b <= 64).
[[gnu::always_inline]] inline uint64_t bit_range(unsigned a, unsigned b) noexcept {
    return cl100k_detail::bits_below(b) & ~cl100k_detail::bits_below(a);
}

[[gnu::always_inline]] inline uint64_t flag(bool b) noexcept { return b ? 1 : 0; }

inline bool ascii_letter(uint8_t b) noexcept { return static_cast<uint8_t>((b | 0x20) - 'a') < 26; }
inline bool ascii_digit(uint8_t b) noexcept { return static_cast<uint8_t>(b - '0') < 10; }
inline bool ascii_white(uint8_t b) noexcept { return b == 0x20 || static_cast<uint8_t>(b - 0x09) < 5; }

// The context of a block whose bytes before it are ASCII (n >= 1 when called).
inline BlockContext ascii_block_context(const uint8_t* text, size_t len, size_t n) {
    BlockContext c{};
    const uint8_t g = text[n - 1];
    if (is_o200k_tail_byte(g)) {
        block_context_o200k(c, text, len, n);
        return c;
    }
    c.prev_letter = flag(ascii_letter(g));
    c.prev_upper = flag(static_cast<uint8_t>(g - 'A') < 26);
    c.prev_space = flag(g == 0x20);
    c.prev_other_ws = flag(g == 0x09 || g == 0x0B || g == 0x0C);
    c.prev_punct = flag(!ascii_letter(g) && !ascii_digit(g) && !ascii_white(g));
    c.prev_ws = flag(ascii_white(g));
    c.prev_digit = flag(ascii_digit(g));
    if (n >= 2) {
        const uint8_t c2 = text[n - 2];
        if (c2 == 0x20) {
            c.prev_prefix_blocked = 1;
        } else if (c2 == '/') {
            switch (punct_tail_run_o200k(text, len, n - 1)) {
                case TailRun::NotTail:
                    c.prev_prefix_blocked = 1;
                    break;
                case TailRun::InTail:
                    break;
                case TailRun::Undetermined:
                    c.undetermined = 1;
                    break;
            }
        } else {
            c.prev_prefix_blocked = flag(!ascii_letter(c2) && !ascii_digit(c2) && !ascii_white(c2));
        }
    }
    return c;
}

// The apostrophe pass of the O200k kernels: a candidate apostrophe (after a
// letter, starting a pretoken, not slow) followed by s, t, m, d, ll, re or ve
// in any case ends its letter run's pretoken after the suffix. `w` gains the
// bytes left to the rules. Reads bytes z - 3 .. z + 2 around a candidate at
// bit z, all inside the block.
[[gnu::always_inline]] inline void contraction_pass(const uint8_t* text, size_t n, uint64_t candidates,
                                                    uint64_t& starts, uint64_t& w) noexcept {
    unsigned last = 64;  // none
    for (uint64_t todo = candidates; todo != 0; todo &= todo - 1) {
        const unsigned z = lowest(todo);
        if (z <= 2) {
            w |= uint64_t{7} << z;
            continue;
        }
        if (z > 60) {
            w |= ALL_BITS << z;
            break;
        }
        if (z == last) continue;
        const uint8_t* t = text + n + z;
        const uint8_t l1 = t[-1] | 0x20;
        const uint8_t m2 = t[-2] | 0x20, m1 = l1;
        // After a suffix the kernel did not resolve (one that began before
        // the block or at a slow apostrophe), the rules decide.
        const bool after_short = t[-2] == '\'' && (l1 == 'd' || l1 == 'm' || l1 == 's' || l1 == 't');
        const bool after_long = t[-3] == '\'' && ((m2 == 'l' && m1 == 'l') || ((m2 == 'r' || m2 == 'v') && m1 == 'e') ||
                                                  (t[-2] == 0xC5 && t[-1] == 0xBF));
        if (after_short || after_long || t[1] >= 0x80) {
            w |= uint64_t{7} << z;
            continue;
        }
        const uint8_t c = t[1] | 0x20;
        const uint8_t c2 = t[2] & 0xDF;
        if (c == 'd' || c == 'm' || c == 's' || c == 't') {
            starts = (starts & ~(uint64_t{3} << z)) | bit(z + 2);
            last = z + 2;
        } else if ((c == 'l' && c2 == 'L') || ((c == 'r' || c == 'v') && c2 == 'E')) {
            starts = (starts & ~(uint64_t{7} << z)) | bit(z + 3);
            last = z + 3;
        }
    }
}

// The last step of the ASCII and non-ASCII blocks: the contraction suffixes
// (for the kind with them), then the masks from the `starts` and the slow
// bytes `s`; `pl`: a letter before each byte.
template <bool kContractions>
[[gnu::always_inline]] inline O200kBlockMasks finish_block(const uint8_t* text, size_t n, const ClassMasks& m,
                                                           uint64_t pl, uint64_t starts, uint64_t s) noexcept {
    uint64_t w = s;
    if constexpr (kContractions) {
        const uint64_t candidates = m.apostrophe & pl & starts & ~s;
        if (candidates != 0) contraction_pass(text, n, candidates, starts, w);
    }
    return {starts & ~w, w};
}

// The slow mask's last steps, shared by the ASCII and non-ASCII blocks: a
// white-space run (`ws`) that ends the block and may go on into the next one
// is slow, and, for the kind with contractions, so are digit runs whose
// grouping the block cannot settle alone. False when the whole block is such
// a white-space run: the block is all slow. `next_white` tells whether the
// character at n + 64 is white space that the run goes on into.
template <bool kContractions>
[[gnu::always_inline]] inline bool widen_slow_o200k(uint64_t& s, bool& next_white, uint64_t ws, uint64_t digit,
                                                    uint64_t prev_digit, const uint8_t* text, size_t n) {
    next_white = (ws >> 63) != 0 && ((s >> 63) != 0 || cl100k_detail::white_at<cl100k_detail::BasicFold>(
                                                                      text, n + 64));
    if (next_white) {
        if (ws == ALL_BITS) return false;
        s |= ALL_BITS << (64 - static_cast<unsigned>(__builtin_clzll(~ws)));
    }
    if constexpr (kContractions) {
        const uint64_t unsure = ((s << 1) | prev_digit) & digit;
        if (unsure != 0) [[unlikely]]
            s |= fill_forward(unsure, digit);
    }
    return true;
}

// Everything after the classes, for an all-ASCII block with ASCII bytes
// before it. `next_white`: whether the character at n + 64 is white space.
template <bool kContractions>
[[gnu::always_inline]] inline O200kBlockMasks ascii_block(const uint8_t* text, size_t len, size_t n,
                                                          const ClassMasks& m, UpperSlash us) {
    const BlockContext c = n == 0 ? BlockContext{} : ascii_block_context(text, len, n);
    const uint64_t pb = c.prev_prefix_blocked | c.prev_prefix_blocked_at;

    // Punctuation and tails.
    const uint64_t white = m.space | m.other_ws | m.crlf;
    const uint64_t p = ~(m.letter | m.digit | white);
    const uint64_t tail_bytes = us.slash | m.crlf;
    const uint64_t seeds = (m.crlf & ((p << 1) | c.prev_punct)) | (c.punct_tail ? tail_bytes & 1 : 0);
    const uint64_t tail = fill_forward(seeds, tail_bytes);
    const uint64_t pn = p & ~tail;

    // The slow mask.
    uint64_t s = 0;
    if (c.undetermined) s |= (fill_forward(tail_bytes & 1, tail_bytes) << 1) | 3;
    const uint64_t ws = white & ~tail;
    bool next_white = false;
    if (!widen_slow_o200k<kContractions>(s, next_white, ws, m.digit, c.prev_digit, text, n)) return ALL_SLOW;

    // Digit starts.
    const uint64_t k = kContractions ? group_starts(m.digit) : m.digit;

    // Letter starts and the case split.
    const uint64_t pl = (m.letter << 1) | c.prev_letter;
    const uint64_t pu = (us.upper << 1) | c.prev_upper;
    const uint64_t split = us.upper & ~pu & pl;
    const uint64_t psp = (m.space << 1) | c.prev_space;
    const uint64_t pow = (m.other_ws << 1) | c.prev_other_ws;
    const uint64_t ppn = (pn << 1) | c.prev_punct;
    const uint64_t pspp = ((pn | m.space) << 1) | c.prev_space | c.prev_punct;
    const uint64_t lstart = m.letter & ~(pl | psp | pow) & (~ppn | (pspp << 1) | pb);

    // Punctuation starts.
    const uint64_t pstart = pn & ~psp & ~ppn;

    // White-space starts: the first byte of each run and its last before a
    // byte that is not white space.
    const uint64_t pws = (ws << 1) | c.prev_ws;
    uint64_t y = ws & (~pws | (~ws >> 1) | (next_white ? 0 : TOP_BIT));
    // A run with a line break: one start at the run, one after its last CR or
    // LF and one at its last byte.
    for (uint64_t todo = m.crlf & ws & ~s; todo != 0;) {
        const unsigned cb = lowest(todo);
        const uint64_t below = ~ws & cl100k_detail::bits_below(cb);
        const unsigned a = below == 0 ? 0 : cl100k_detail::highest(below) + 1;
        const uint64_t above = ~ws & (ALL_BITS << cb);
        const unsigned b = above == 0 ? 64 : lowest(above);
        const uint64_t run = bit_range(a, b);
        const unsigned l = cl100k_detail::highest(m.crlf & run);
        y = (y & ~run) | bit(a);
        if (l + 1 < b) y |= bit(l + 1) | bit(b - 1);
        todo &= ~run;
    }

    return finish_block<kContractions>(text, n, m, pl, pstart | split | lstart | k | y, s);
}

// The kernel after its classification: the hand-off, then the ASCII rules.
// Blocks with a byte of 0x80 or above, or after one within four bytes (a lead
// byte there may take the bytes up to the block or into it as one character in
// the rules' reading), go to the non-ASCII path. A block with at least
// RULES_DENSITY bytes of 0x80 and above in a script of long words is a
// long-word block. Long words are told by script: a lead byte of 0xE0-0xE9
// (U+0800..U+9FFF: the Indic scripts, Thai, kana, CJK punctuation and
// ideographs). Blocks of other scripts (Cyrillic, Greek, Arabic, Hebrew,
// Hangul) go to the non-ASCII path, which classes most of their characters by
// groups and is faster on their short words (a dense block with no lead of a
// two- or four-byte character, Hangul, by a leaner reading of its own). A
// long-word block with a lead of 0xE0 or 0xE1 (the Indic scripts and Thai, with
// marks on most words; Vietnamese) goes to that leaner reading too
// (block_boundaries_o200k_indic), which takes the classes of U+0800-U+0FFF from
// one bit per code point, reads a mark as a caseless letter except right after
// punctuation, and places the character before the block through up to three
// marks back to their letter; a block with a lead of two or four bytes goes to
// the non-ASCII path, and one with a number, a mark right after punctuation, or
// any other character it does not read is left to the rules whole; with it,
// the rules cut hardly any of the bytes of Hindi. The other long-word blocks,
// Chinese and Japanese, go to the long-word block path
// (block_boundaries_o200k_cjk), which decides those whose characters of 0x80
// and above are all three-byte caseless letters and punctuation, classed by
// the CJK groups (cjk_groups.h, read under the kernel's own target) and a few
// lookups, hands those with a two- or four-byte character to the non-ASCII
// path, and leaves the rest to the rules, which then cut a small share of the
// bytes of Chinese and Japanese. Given to the non-ASCII path instead, those
// blocks were slower than with the rules: that path looks up kana, CJK
// punctuation and each ideograph after punctuation (where a mark would go on
// with the punctuation) one by one, which the CJK groups spare. The kernels
// test the density on the bytes' top bits before they classify anything, and
// the script only then (`leads`: the mask of the bytes 0xE0-0xE9). What each
// path measured, and the densities tried, are in bench/NOTES.md, section
// src/pretokenize/fast/o200k_kernel.h.
inline constexpr int RULES_DENSITY = 24;
[[gnu::always_inline]] inline bool dense_block(uint64_t non_ascii) noexcept {
    return __builtin_popcountll(non_ascii) >= RULES_DENSITY;
}
[[gnu::always_inline]] inline bool long_word_block(uint64_t leads) noexcept { return leads != 0; }

// A long-word block with a lead of 0xE0 or 0xE1 (`e0e1`: the mask of such
// bytes; the Indic scripts and Thai, with marks on most words) goes to the
// Indic block path; the others go to the long-word block path with their
// CjkLeads.
[[gnu::always_inline]] inline bool indic_block(uint64_t e0e1) noexcept { return e0e1 != 0; }

// kAvx512: the caller is an AVX-512 kernel (the block paths' `avx512`).
template <bool kContractions, bool kAvx512 = false>
[[gnu::always_inline]] inline O200kBlockMasks indic_block_masks(const uint8_t* text, size_t len, size_t n,
                                                                const ClassMasks& m, UpperSlash us) {
    if constexpr (kContractions)
        return block_boundaries_o200k_indic(text, len, n, m, us, kAvx512);
    else
        return block_boundaries_o200k_no_contractions_indic(text, len, n, m, us, kAvx512);
}

template <bool kContractions, bool kAvx512 = false>
[[gnu::always_inline]] inline O200kBlockMasks long_word_block_masks(const uint8_t* text, size_t len, size_t n,
                                                                    const ClassMasks& m, UpperSlash us,
                                                                    CjkLeads leads) {
    if constexpr (kContractions)
        return block_boundaries_o200k_cjk(text, len, n, m, us, leads, kAvx512);
    else
        return block_boundaries_o200k_no_contractions_cjk(text, len, n, m, us, leads, kAvx512);
}

template <bool kContractions, bool kAvx512 = false>
[[gnu::always_inline]] inline O200kBlockMasks classified_block(const uint8_t* text, size_t len, size_t n,
                                                               const ClassMasks& m, UpperSlash us) {
    if (m.non_ascii != 0 || !ascii_before(text, n)) [[unlikely]] {
        if constexpr (kContractions)
            return block_boundaries_o200k_non_ascii(text, len, n, m, us, kAvx512);
        else
            return block_boundaries_o200k_no_contractions_non_ascii(text, len, n, m, us, kAvx512);
    }
    return ascii_block<kContractions>(text, len, n, m, us);
}

}  // namespace o200k_detail

}  // namespace quorvex
