// The body of the cl100k-family block kernels, shared by the AVX2 and AVX-512
// kernels (which differ only in how they classify the block's bytes) and by
// the non-ASCII block path. Not for use outside those.
//
// What a kernel answers for the block at n (bit i for byte n + i):
// `boundaries`, the bytes that start a pretoken, and `slow`, the bytes it
// leaves to the pretoken rules; never a bit in both. The rules below are the
// split pattern read as masks, one alternative after the other:
//
//   B1  punct = not letter, digit or whitespace (and, on the non-ASCII path,
//       the bytes of "other" characters); a CR/LF run right after a punct
//       byte is absorbed into that punctuation pretoken; free whitespace is
//       whitespace that is not absorbed.
//   B2  whitespace (or an absorbed CR/LF) that reaches byte 63 while the
//       character after the block is whitespace may run on: slow. A block of
//       whitespace only, so continued, decides nothing.
//   B3  digit starts: every digit, or with digit groups the first, fourth,
//       seventh ... digit of each run; a run whose groups began before the
//       block (after a number before the block, or after a slow byte) is slow.
//   B4  letter starts: a letter starts unless it continues a letter run, or
//       follows a space or other whitespace (its one-character prefix), or
//       follows a punct character that itself follows neither a space nor a
//       punct byte (then that character is the prefix).
//   B5  punct starts: unless after a punct byte or a space.
//   B6  whitespace starts: a whitespace character after a byte that is not
//       free whitespace, or followed by one.
//   B7  a whitespace run that holds CR/LF: one start at the run, one after its
//       last CR/LF and one at its last character when more follows.
//   B9  contractions: an apostrophe that starts a pretoken and is followed by
//       s, t, m, d, ll, re or ve (any case) ends its pretoken there. One that
//       may reach past the block, or is followed by a byte of 0x80 or above,
//       is slow.
//
// The rules know four classes of characters (letter, number, whitespace,
// other); a `Fold` turns a code point into one of them. The cl100k kinds fold
// by BASIC_CLASSES; LettersMarks, which reads letters and combining marks as
// one class, folds by MARK_CLASSES (MarkFold) and passes its fold to the same
// body, with single digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "pretokenize/fast/char_before_block.h"
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/fast.h"
#include "pretokenize/unicode.h"
#include "util/panic.h"

namespace quorvex {

namespace cl100k_detail {

inline constexpr uint64_t ALL_BITS = ~uint64_t{0};
inline constexpr uint64_t TOP_BIT = uint64_t{1} << 63;
inline constexpr Cl100kBlockMasks ALL_SLOW{0, ALL_BITS};

// The four classes of the rules, the values of BASIC_CLASSES.
inline constexpr unsigned LETTER = BASIC_LETTER;
inline constexpr unsigned NUMBER = BASIC_NUMBER;
inline constexpr unsigned WHITE = BASIC_SPACE;
inline constexpr unsigned OTHER = BASIC_OTHER;

// The class fold of the three cl100k kinds: the BASIC_CLASSES value.
struct BasicFold {
    static const uint8_t* table() { return BASIC_CLASSES.bytes(); }
    static unsigned of(const uint8_t* table, uint32_t cp) noexcept { return basic_class_in(table, cp); }
};

// The class fold of LettersMarks: the MARK_CLASSES value with combining marks
// read as letters, and punctuation, symbols and everything the table calls
// "other" as the rules' "other". Nibble c of the constant is the fold of
// MARK_CLASSES value c.
struct MarkFold {
    static constexpr uint64_t FOLDED = 0x3333333333330210ull;
    static_assert(((FOLDED >> 4 * MARK_LETTER) & 0xF) == LETTER && ((FOLDED >> 4 * MARK_NUMBER) & 0xF) == NUMBER &&
                  ((FOLDED >> 4 * MARK_SPACE) & 0xF) == WHITE && ((FOLDED >> 4 * MARK_MARK) & 0xF) == LETTER &&
                  ((FOLDED >> 4 * MARK_PUNCT_SYMBOL) & 0xF) == OTHER && ((FOLDED >> 4 * MARK_OTHER) & 0xF) == OTHER);
    static const uint8_t* table() { return MARK_CLASSES.bytes(); }
    static unsigned of(const uint8_t* table, uint32_t cp) noexcept {
        return static_cast<unsigned>(FOLDED >> (4 * nibble_class_in(table, cp))) & 0xF;
    }
};

[[gnu::always_inline]] inline uint64_t bits_below(unsigned i) noexcept {
    return i >= 64 ? ALL_BITS : (uint64_t{1} << i) - 1;
}
[[gnu::always_inline]] inline uint64_t bit(unsigned i) noexcept { return uint64_t{1} << i; }
[[gnu::always_inline]] inline unsigned lowest(uint64_t m) noexcept { return static_cast<unsigned>(__builtin_ctzll(m)); }
[[gnu::always_inline]] inline unsigned highest(uint64_t m) noexcept {
    return 63 - static_cast<unsigned>(__builtin_clzll(m));
}

// What the rules read of the characters before the block, each 0 or 1: the
// bit that stands for "byte i - 1" at bit 0.
struct RuleContext {
    uint64_t letter = 0;       // the prior character is a letter
    uint64_t number = 0;       // ... a number
    uint64_t white = 0;        // ... whitespace (CR/LF included)
    uint64_t space = 0;        // byte n - 1 is 0x20
    uint64_t other_white = 0;  // ... whitespace other than 0x20, CR and LF
    uint64_t punct = 0;        // ... an "other" character
    uint64_t prefixed = 0;     // ... an "other" character after 0x20 or an "other" character
    uint64_t spill = 0;        // the block's bytes that belong to the prior character (a mask)
};

// The masks the rules read, bit i for byte n + i.
struct RuleMasks {
    uint64_t letter;        // bytes of letters
    uint64_t digit;         // ASCII digits
    uint64_t space;         // 0x20
    uint64_t other_white;   // bytes of whitespace characters other than 0x20, CR, LF
    uint64_t crlf;          // CR, LF
    uint64_t punct;         // bytes of "other" characters
    uint64_t cont;          // bytes of a character other than its first
    uint64_t white_starts;  // first bytes of the whitespace characters the block settles
    uint64_t apostrophe;    // 0x27
};

// The context classes of an ASCII byte, as bits.
inline constexpr uint8_t CTX_LETTER = 1, CTX_NUMBER = 2, CTX_WHITE = 4, CTX_SPACE = 8, CTX_OTHER_WHITE = 16,
                         CTX_PUNCT = 32;

constexpr std::array<uint8_t, 128> make_context_classes() {
    std::array<uint8_t, 128> t{};
    for (unsigned b = 0; b < 128; ++b) {
        if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z')
            t[b] = CTX_LETTER;
        else if (b >= '0' && b <= '9')
            t[b] = CTX_NUMBER;
        else if (b == 0x20)
            t[b] = CTX_WHITE | CTX_SPACE;
        else if (b == 0x0A || b == 0x0D)
            t[b] = CTX_WHITE;
        else if (b >= 0x09 && b <= 0x0D)
            t[b] = CTX_WHITE | CTX_OTHER_WHITE;
        else
            t[b] = CTX_PUNCT;
    }
    return t;
}
inline constexpr std::array<uint8_t, 128> CONTEXT_CLASSES = make_context_classes();

// The context of the ASCII byte before the block, and of the one before it
// (`before`: CONTEXT_CLASSES of byte n - 2, 0 when there is none).
[[gnu::always_inline]] inline RuleContext context_of(unsigned prior, unsigned before) noexcept {
    RuleContext c;
    c.letter = prior & CTX_LETTER;
    c.number = (prior / CTX_NUMBER) & 1;
    c.white = (prior / CTX_WHITE) & 1;
    c.space = (prior / CTX_SPACE) & 1;
    c.other_white = (prior / CTX_OTHER_WHITE) & 1;
    c.punct = (prior / CTX_PUNCT) & 1;
    c.prefixed = c.punct & ((before & (CTX_SPACE | CTX_PUNCT)) != 0);
    return c;
}

// The context of a block whose four bytes before it are ASCII (or all bytes
// before it, when there are fewer): bytes n - 1 and n - 2 are characters.
[[gnu::always_inline]] inline RuleContext ascii_context(const uint8_t* text, size_t n) noexcept {
    if (n == 0) return RuleContext{};
    return context_of(CONTEXT_CLASSES[text[n - 1]], n >= 2 ? CONTEXT_CLASSES[text[n - 2]] : 0);
}

// Whether the character at p (p + 4 <= len) is whitespace to `Fold`, read by
// the rules' decoding (a lead takes the bytes after it as they are).
template <class Fold>
[[gnu::always_inline]] inline bool white_at(const uint8_t* text, size_t p) {
    const uint32_t b = text[p];
    if (b < 0x80) [[likely]]
        return (b == 0x20) | (b - 0x09 < 5);
    uint32_t cp;
    if (b < 0xE0) {
        cp = ((b & 0x1F) << 6) | (text[p + 1] & 0x3Fu);
    } else if (b < 0xF0) {
        cp = ((b & 0x0F) << 12) | ((text[p + 1] & 0x3Fu) << 6) | (text[p + 2] & 0x3Fu);
    } else {
        cp = ((b & 0x07) << 18) | ((text[p + 1] & 0x3Fu) << 12) | ((text[p + 2] & 0x3Fu) << 6) | (text[p + 3] & 0x3Fu);
        if (cp > 0x10FFFF) cp = 0x10FFFF;
    }
    return Fold::of(Fold::table(), cp) == WHITE;
}

// Each set bit of `seeds` with the bits of `run` that follow it without a gap:
// each stretch of `run` from its lowest seed on. By one carry: adding the
// stretches' first bits to their bits that are not seeds carries from each
// stretch's first bit up to its lowest seed (or one past its end), and the
// bits the carry changed below that are the ones dropped. Equal to a shift
// ladder (x |= (x << k) & y, y &= y << k for k = 1, 2, .., 32) in half the
// operations and a third of the dependent steps.
[[gnu::always_inline]] inline uint64_t fill_forward(uint64_t seeds, uint64_t run) noexcept {
    const uint64_t rest = run & ~seeds;
    const uint64_t firsts = run & ~(run << 1);
    return run & ~(((rest + firsts) ^ rest) & rest);
}

// Each set bit of `seeds` with the bits of `run` that precede it without a gap.
[[gnu::always_inline]] inline uint64_t fill_backward(uint64_t seeds, uint64_t run) noexcept {
    uint64_t x = seeds & run, y = run;
    x |= (x >> 1) & y, y &= y >> 1;
    x |= (x >> 2) & y, y &= y >> 2;
    x |= (x >> 4) & y, y &= y >> 4;
    x |= (x >> 8) & y, y &= y >> 8;
    x |= (x >> 16) & y, y &= y >> 16;
    x |= (x >> 32) & y;
    return x;
}

// The first, fourth, seventh ... digit of every run of `digit`, a run starting
// at bit 0 or after a byte that is not a digit. Without a loop: each start
// adds the one 3, 6, 12, 24 and 48 digits on while the run reaches that far.
[[gnu::always_inline]] inline uint64_t group_starts(uint64_t digit) noexcept {
    uint64_t s = digit & ~(digit << 1);
    if ((digit & (digit >> 1)) == 0) return s;
    uint64_t reach = digit & (digit >> 1) & (digit >> 2) & (digit >> 3);  // 4 digits from the bit
    s |= (s & reach) << 3;
    reach &= reach >> 3;  // 7
    s |= (s & reach) << 6;
    reach &= reach >> 6;  // 13
    s |= (s & reach) << 12;
    reach &= reach >> 12;  // 25
    s |= (s & reach) << 24;
    reach &= reach >> 24;  // 49
    s |= (s & reach) << 48;
    return s;
}

// The rules B1 to B10 over the masks of one block. `next_white`: the
// character after the block is whitespace (read only when byte 63 is
// whitespace). `slow` holds what the caller already leaves slow. Reads the two
// bytes after an apostrophe that starts a pretoken at bit 60 or below.
[[gnu::always_inline]] inline Cl100kBlockMasks block_rules(const uint8_t* text, size_t n, const RuleMasks& m,
                                                           const RuleContext& c, bool next_white, bool digit_groups,
                                                           uint64_t slow) noexcept {
    // B1. A CR/LF run whose first byte follows a punct byte is absorbed whole:
    // adding its first bit carries through the run.
    const uint64_t prev_punct = (m.punct << 1) | c.punct;
    const uint64_t seeds = m.crlf & prev_punct;
    const uint64_t absorbed = ((m.crlf + seeds) ^ m.crlf) & m.crlf;
    const uint64_t free_ws = (m.space | m.other_white | m.crlf) & ~absorbed;

    // B2. `trail`: the free whitespace that reaches byte 63.
    const uint64_t next = next_white ? ALL_BITS : 0;
    const uint64_t gaps = ~free_ws;
    const uint64_t trail = gaps == 0 ? ALL_BITS : ~(ALL_BITS >> __builtin_clzll(gaps));
    if ((trail & next) == ALL_BITS) [[unlikely]]
        return ALL_SLOW;
    slow |= (trail | (absorbed & TOP_BIT)) & next;

    // B3.
    uint64_t digit_starts = m.digit;
    if (digit_groups && m.digit != 0) {
        digit_starts = group_starts(m.digit);
        const uint64_t unsure = m.digit & ((slow << 1) | c.number);
        if (unsure != 0) [[unlikely]]
            slow |= fill_forward(unsure, m.digit);
    }

    // B4. `prefixed`: the bytes of punct characters that follow a space or a
    // punct byte (from each character's first byte through its last).
    const uint64_t prev_letter = (m.letter << 1) | c.letter;
    const uint64_t prev_space = (m.space << 1) | c.space;
    const uint64_t prev_other_white = (m.other_white << 1) | c.other_white;
    uint64_t prefixed = (((m.space | m.punct) << 1) | c.space | c.punct) & m.punct & ~m.cont;
    if (m.cont != 0) {
        if (c.spill != 0) prefixed |= c.prefixed;
        const uint64_t inner = m.punct & m.cont;
        prefixed |= (prefixed << 1) & inner;
        prefixed |= (prefixed << 1) & inner;
        prefixed |= (prefixed << 1) & inner;
    }
    const uint64_t prev_prefixed = (prefixed << 1) | (c.spill == 0 ? c.prefixed : 0);
    const uint64_t letter_starts =
        m.letter & ~m.cont & ~(prev_letter | prev_space | prev_other_white) & ~(prev_punct & ~prev_prefixed);

    // B5.
    const uint64_t punct_starts = m.punct & ~m.cont & ~(prev_punct | prev_space);

    // B6. `ends`: whitespace characters followed by a byte that is not free
    // whitespace, marked at their last byte and carried back to their first.
    const uint64_t prev_free = (free_ws << 1) | c.white;
    uint64_t ends = free_ws & ((gaps >> 1) | (TOP_BIT & ~next));
    if (m.cont != 0) {
        ends |= (ends & m.cont) >> 1;
        ends |= (ends & m.cont) >> 1;
    }
    const uint64_t char_starts = m.white_starts & ~absorbed;
    uint64_t white_starts = char_starts & (~prev_free | ends);

    // B7. The free runs that hold a CR/LF the block settles: one start at the
    // run, one after its last CR/LF and one at its last character, when they
    // differ (each run at once, by fills along the runs).
    const uint64_t settled = m.crlf & free_ws & ~slow;
    if (settled != 0) {
        const uint64_t runs = fill_forward(settled, free_ws) | fill_backward(settled, free_ws);
        const uint64_t crlf = m.crlf & runs;
        const uint64_t last_crlf = crlf & ~fill_backward((crlf >> 1) & free_ws, free_ws);
        uint64_t last_char = runs & (gaps >> 1 | TOP_BIT);
        if (m.cont != 0) {
            last_char |= (last_char & m.cont) >> 1;
            last_char |= (last_char & m.cont) >> 1;
        }
        white_starts = (white_starts & ~runs) | (runs & ~(free_ws << 1)) | ((last_crlf << 1) & runs) |
                       (last_char & char_starts & ~m.crlf);
    }

    // B8.
    uint64_t boundaries = letter_starts | punct_starts | digit_starts | white_starts;

    // B9. The apostrophes are fixed before the first visit; a visit changes
    // only the two bits after its own apostrophe.
    for (uint64_t todo = m.apostrophe & boundaries & ~slow; todo != 0; todo &= todo - 1) {
        const unsigned i = lowest(todo);
        if (i >= 61) {
            slow |= ALL_BITS << i;
            break;
        }
        const uint8_t c1 = text[n + i + 1];
        const uint8_t c2 = text[n + i + 2];
        if (c1 >= 0x80) {
            slow |= uint64_t{7} << i;
            continue;
        }
        const uint8_t l1 = c1 | 0x20;
        unsigned k;
        if (l1 == 'd' || l1 == 'm' || l1 == 's' || l1 == 't')
            k = 2;
        else if ((l1 == 'l' && (c2 & 0xDF) == 'L') || ((l1 == 'r' || l1 == 'v') && (c2 & 0xDF) == 'E'))
            k = 3;
        else
            continue;
        boundaries = (boundaries & ~bit(i + 1)) | bit(i + k);
    }

    // B10.
    return {boundaries & ~slow, slow};
}

// The rules over the ASCII class masks of a block whose four bytes before it
// are ASCII too. len >= n + 70.
[[gnu::always_inline]] inline Cl100kBlockMasks ascii_block(const uint8_t* text, size_t n, const ClassMasks& cm,
                                                           bool digit_groups) noexcept {
    RuleMasks m;
    m.letter = cm.letter;
    m.digit = cm.digit;
    m.space = cm.space;
    m.other_white = cm.other_ws;
    m.crlf = cm.crlf;
    m.punct = ~(cm.letter | cm.digit | cm.space | cm.other_ws | cm.crlf);
    m.cont = 0;
    m.white_starts = cm.space | cm.other_ws | cm.crlf;
    m.apostrophe = cm.apostrophe;
    return block_rules(text, n, m, ascii_context(text, n), white_at<BasicFold>(text, n + 64), digit_groups, 0);
}

// The non-ASCII block path: for a block that holds a byte of 0x80 or above,
// or one of whose four bytes before it does. `cm` and `u` are the block's
// class and UTF-8 masks. Well-formed UTF-8 from the characters before the
// block through the character after it gets the rules read per character:
// non-ASCII letters, "other" characters and whitespace of two or three bytes
// are settled in the block; numbers, whitespace that runs past the block and
// the bytes of a number or whitespace character begun before the block are
// slow with one byte of margin on each side. Anything else is left wholly to
// the pretoken rules: (0, all ones). len >= n + 70.
template <class Fold>
[[gnu::always_inline]] inline Cl100kBlockMasks non_ascii_block(const uint8_t* text, size_t len, size_t n,
                                                               bool digit_groups, const ClassMasks& cm,
                                                               const Utf8BlockMasks& u) {
    QV_CHECK(len >= n + 70, "cl100k block path needs six bytes after its block");
    const uint8_t* table = Fold::table();

    // The characters before the block.
    RuleContext c;
    if (n > 0) {
        const CharsBeforeBlock before = chars_before_block(text, len, n);
        if (!before.well_formed) return ALL_SLOW;
        const NearChar& p = before.prior;
        const NearChar& b = before.before;
        unsigned ahead = 0;  // the context classes of the character before the prior one
        if (before.has_before)
            ahead = b.len == 1 ? CONTEXT_CLASSES[b.code_point] : Fold::of(table, b.code_point) == OTHER ? CTX_PUNCT : 0;
        if (p.len == 1) {
            c = context_of(CONTEXT_CLASSES[p.code_point], ahead);
        } else {
            const unsigned cls = Fold::of(table, p.code_point);
            const unsigned prior = cls == LETTER ? CTX_LETTER
                                   : cls == NUMBER ? CTX_NUMBER
                                   : cls == WHITE  ? CTX_WHITE | CTX_OTHER_WHITE
                                                   : CTX_PUNCT;
            c = context_of(prior, ahead);
            if (p.start + p.len > n) c.spill = bits_below(static_cast<unsigned>(p.start + p.len - n));
        }
    }

    // Every continuation byte belongs to the lead before it (or to the prior
    // character), and nothing else does.
    const uint64_t leads = cm.non_ascii & ~u.cont;
    const uint64_t long_leads = u.lead3 | u.lead4;
    if ((c.spill | (leads << 1) | (long_leads << 2) | (u.lead4 << 3)) != u.cont) return ALL_SLOW;

    // A character that runs past the block: its bytes there are continuation
    // bytes. Otherwise the character after the block is well-formed.
    uint64_t crossing = 0;
    if (leads != 0) {
        const unsigned i = highest(leads);
        const unsigned k = (u.lead4 >> i) & 1 ? 4 : (u.lead3 >> i) & 1 ? 3 : 2;
        if (i + k > 64) {
            crossing = bit(i);
            for (unsigned j = 64; j < i + k; ++j)
                if ((text[n + j] & 0xC0) != 0x80) return ALL_SLOW;
        }
    }
    if (crossing == 0 && text[n + 64] >= 0x80 && well_formed_char_at(text, len, n + 64).len == 0) return ALL_SLOW;

    // The block's characters of 0x80 and above: one decode and one lookup
    // each; `bad` gathers forms that are not UTF-8 (overlong, surrogate, above
    // U+10FFFF, a lead that is no lead).
    uint64_t first_letter = 0, first_number = 0, first_white = 0;
    bool bad = false;
    uint64_t todo = leads;
    if constexpr (std::is_same_v<Fold, BasicFold>) {
        // Leads the kernel found to be well-formed letters or "other"
        // characters need neither.
        first_letter = u.letter & leads;
        todo &= ~(first_letter | u.other);
    }
    for (; todo != 0; todo &= todo - 1) {
        const unsigned i = lowest(todo);
        uint32_t w;  // the lead and the three bytes after it: n + i + 3 < len
        __builtin_memcpy(&w, text + n + i, 4);
        const uint32_t b = w & 0xFF;
        uint32_t cp;
        if (b < 0xE0) {
            cp = ((w & 0x1F) << 6) | ((w >> 8) & 0x3F);
            bad |= b < 0xC2;
        } else if (b < 0xF0) {
            cp = ((w & 0x0F) << 12) | ((w >> 2) & 0xFC0) | ((w >> 16) & 0x3F);
            bad |= (cp < 0x800) | ((cp & 0xF800) == 0xD800);
        } else {
            cp = ((w & 0x07) << 18) | ((w << 4) & 0x3F000) | ((w >> 10) & 0xFC0) | ((w >> 24) & 0x3F);
            bad |= (b > 0xF4) | (cp - 0x10000 > 0xFFFFF);
            cp = cp > 0x10FFFF ? 0x10FFFF : cp;
        }
        const unsigned cls = Fold::of(table, cp);
        const uint64_t at = bit(i);
        // Branch-free, so that consecutive characters do not wait on each other.
        first_letter |= cls == LETTER ? at : 0;
        first_number |= cls == NUMBER ? at : 0;
        first_white |= cls == WHITE ? at : 0;
    }
    if (bad) return ALL_SLOW;
    const auto spread = [&](uint64_t f) noexcept {
        return f | ((f & leads) << 1) | ((f & long_leads) << 2) | ((f & u.lead4) << 3);
    };
    const uint64_t first_other = leads & ~(first_letter | first_number | first_white);

    // Unsettled bytes, each slow with the byte before and the byte after it.
    uint64_t unsettled = spread(first_number) | spread(first_white & (crossing | u.lead4));
    if (c.number | c.white) unsettled |= c.spill;
    const uint64_t slow = unsettled | (unsettled << 1) | (unsettled >> 1);

    RuleMasks m;
    m.letter = cm.letter | spread(first_letter) | (c.letter ? c.spill : 0);
    m.digit = cm.digit;
    m.space = cm.space;
    m.other_white = cm.other_ws | spread(first_white) | (c.white ? c.spill : 0);
    m.crlf = cm.crlf;
    m.punct = ~(cm.letter | cm.digit | cm.space | cm.other_ws | cm.crlf | cm.non_ascii) | spread(first_other) |
              (c.punct ? c.spill : 0);
    m.cont = u.cont;
    m.white_starts = cm.space | cm.other_ws | cm.crlf | (first_white & ~crossing & ~u.lead4);
    m.apostrophe = cm.apostrophe;

    bool next_white = false;
    if ((m.space | m.other_white | m.crlf) >> 63) next_white = (slow >> 63) != 0 || white_at<Fold>(text, n + 64);
    return block_rules(text, n, m, c, next_white, digit_groups, slow);
}

// The LettersMarks non-ASCII block path as the kernel bodies call a family's
// path (its digit flag is always false).
[[gnu::always_inline]] inline Cl100kBlockMasks letters_marks_non_ascii(const uint8_t* text, size_t len, size_t n,
                                                                       bool /*digit_groups*/, const ClassMasks& masks,
                                                                       const Utf8BlockMasks& utf8) {
    return block_boundaries_letters_marks_non_ascii(text, len, n, masks, utf8);
}

}  // namespace cl100k_detail

// The kernels of one instruction set, defined once for both ISA files from
// that file's `classify(text, n)` (the block's ClassMasks) and
// `utf8_masks(text, n, masks)` (its UTF-8 byte kinds), both under TARGET: a
// body that hands a block holding, or following, a byte of 0x80 or above to
// `NonAscii` and settles the others itself, and its public instances, the
// cl100k kernels and the LettersMarks kernels (single digits). Six bytes after
// the block cover the character after byte 63 and the two bytes an
// apostrophe looks at.
#define QV_CL100K_FAMILY_KERNELS(TARGET, ISA)                                                             \
    namespace {                                                                                           \
    template <auto NonAscii>                                                                              \
    [[gnu::always_inline]] TARGET inline Cl100kBlockMasks kernel(const uint8_t* text, size_t len, size_t n, \
                                                                 bool digit_groups) noexcept {            \
        if (len < n + 70) return cl100k_detail::ALL_SLOW;                                                 \
        const ClassMasks m = classify(text, n);                                                           \
        if (m.non_ascii != 0 || !ascii_before(text, n)) [[unlikely]]                                      \
            return NonAscii(text, len, n, digit_groups, m, utf8_masks(text, n, m));                       \
        return cl100k_detail::ascii_block(text, n, m, digit_groups);                                      \
    }                                                                                                     \
    }                                                                                                     \
    TARGET Cl100kBlockMasks block_boundaries_cl100k_##ISA(const uint8_t* text, size_t len, size_t n,      \
                                                          bool digit_groups) noexcept {                   \
        return kernel<block_boundaries_cl100k_non_ascii>(text, len, n, digit_groups);                     \
    }                                                                                                     \
    TARGET Cl100kBlockMasks block_boundaries_letters_marks_##ISA(const uint8_t* text, size_t len,         \
                                                                 size_t n) noexcept {                     \
        return kernel<cl100k_detail::letters_marks_non_ascii>(text, len, n, false);                       \
    }

}  // namespace quorvex
