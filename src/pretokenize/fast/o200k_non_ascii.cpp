// The non-ASCII block paths of the o200k family, which both kernels of a kind
// call out of line for a block that holds, or follows, bytes of 0x80 and
// above. One body serves both kinds; the kind without contractions has no
// digit groups and no apostrophe pass.
//
// The characters of the block are decoded one per loop turn and classed by
// CASE_CLASSES; their bytes join the kernel's masks, and the rules of the
// ASCII kernel then run over characters instead of bytes: a continuation byte
// never starts a pretoken, a punctuation prefix may be one to four bytes long,
// and a white-space character starts a pretoken at its lead. What the masks
// cannot settle is slow: numbers (a group of up to three may span ASCII and
// other digits), combining marks (both letter classes and punctuation to the
// pattern), white space of four bytes or running past the block, an upper-
// case letter after a caseless one (whether it starts depends on what follows).
//
// Only well-formed UTF-8 is decided. The pretoken rules decode forward from
// wherever they stand, taking the bytes after a lead whatever they are and
// reading a stray continuation byte as a lead, so around ill-formed bytes their
// characters depend on where they started. A block whose bytes, or the
// characters before it, or the character after it, are not complete sequences
// (a lead without its continuation bytes, a stray continuation byte, 0xC0 or
// 0xC1 where a character starts) is left to the rules whole, and so is the
// block after it (its look-back finds the same bytes). Complete sequences of
// values that are not characters (surrogates, values above U+10FFFF, leads
// 0xF5-0xFF) are decoded alike by both readers and stay fast inside a block.
#include "pretokenize/fast/char_before_block.h"
#include "pretokenize/fast/o200k_kernel.h"
#include "pretokenize/unicode.h"

namespace quorvex {

namespace {

using namespace o200k_detail;
using cl100k_detail::bits_below;
using cl100k_detail::highest;

// The number of combining marks in a block from which it is left to the rules
// whole.
constexpr unsigned MARKS_PER_SLOW_BLOCK = 3;

inline bool is_cont(uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// The ASCII classes of the pretoken rules (CASE_CLASSES values).
inline unsigned ascii_case_class(uint8_t b) noexcept {
    if (static_cast<uint8_t>(b - 'A') < 26) return CASE_UPPER;
    if (static_cast<uint8_t>(b - 'a') < 26) return CASE_LOWER;
    if (ascii_digit(b)) return CASE_NUMBER;
    if (ascii_white(b)) return CASE_SPACE;
    return CASE_OTHER;
}

// What the previous character contributes to the block.
struct PrevChar {
    BlockContext c{};
    uint64_t in = 0;  // its bytes inside the block
    unsigned cls = CASE_OTHER;
};

// The prefix flag and context of the character before the previous one,
// from its class.
inline void before_class(BlockContext& c, unsigned t, uint64_t& blocked) noexcept {
    blocked = flag(t == CASE_MARK || t == CASE_OTHER);
    if (t == CASE_MARK) c.undetermined = 1;
}

// Step 1: the previous character and the context (n >= 1). False when the
// characters before the block are not well-formed.
inline bool previous_char(const uint8_t* text, size_t len, size_t n, const uint8_t* classes, PrevChar& out) {
    const uint8_t g = text[n - 1];
    if (g < 0x80 && is_o200k_tail_byte(g)) {
        // Its look-back checks the characters before the run itself.
        block_context_o200k(out.c, text, len, n);
        out.cls = CASE_SPACE;  // no in-block copies
        return true;
    }
    if (g < 0x80 && ascii_before(text, n)) {
        out.c = ascii_block_context(text, len, n);
        out.cls = ascii_case_class(g);
        return true;
    }
    // A lead byte up to four bytes back may reach the bytes before the block.
    const CharsBeforeBlock near = chars_before_block(text, len, n);
    if (!near.well_formed) return false;
    if (g < 0x80 && (n == 1 || text[n - 2] < 0x80)) {
        out.c = ascii_block_context(text, len, n);
        out.cls = ascii_case_class(g);
        return true;
    }
    BlockContext& c = out.c;
    const NearChar& p = near.prior;
    uint64_t blocked = 0;
    unsigned j;
    if (p.len == 1) {
        j = ascii_case_class(g);
        // text[n - 2] is the last byte of a multi-byte character.
        if (!near.has_before || near.before.len < 2) return false;
        before_class(c, nibble_class_in(classes, near.before.code_point), blocked);
    } else {
        j = nibble_class_in(classes, p.code_point);
        const size_t e = p.start + p.len;
        if (e > n) out.in = bits_below(static_cast<unsigned>(e - n));
        if (p.start > 0) {
            const uint8_t b = text[p.start - 1];
            if (b == '/') {
                switch (punct_tail_run_o200k(text, len, p.start)) {
                    case TailRun::Undetermined:
                        c.undetermined = 1;
                        break;
                    case TailRun::NotTail:
                        blocked = 1;
                        break;
                    case TailRun::InTail:
                        break;
                }
            } else if (b < 0x80) {
                blocked = flag(b == 0x20 || ascii_case_class(b) == CASE_OTHER);
            } else {
                if (!near.has_before) return false;
                before_class(c, nibble_class_in(classes, near.before.code_point), blocked);
            }
        }
        if (e > n)
            c.prev_prefix_blocked_at = blocked << (e - n);
        else
            c.prev_prefix_blocked = blocked;
        blocked = 0;
    }
    if (p.len == 1) c.prev_prefix_blocked = blocked;
    out.cls = j;
    c.prev_digit = flag(j == CASE_NUMBER);
    switch (j) {
        case CASE_UPPER:
            c.prev_letter = 1, c.prev_upper = 1;
            break;
        case CASE_LOWER:
            c.prev_letter = 1;
            break;
        case CASE_OTHER_LETTER:
            c.prev_letter = 1, c.prev_caseless = 1;
            break;
        case CASE_SPACE:
            c.prev_ws = 1;
            c.prev_space = flag(g == 0x20);
            c.prev_other_ws = flag(g >= 0x80 || (g != 0x20 && g != 0x0A && g != 0x0D));
            break;
        case CASE_NUMBER:
            break;
        default:  // marks and other characters
            c.prev_punct = 1;
            break;
    }
    return true;
}

template <bool kContractions>
[[gnu::always_inline]] inline O200kBlockMasks non_ascii_block(const uint8_t* text, size_t len, size_t n,
                                                              const ClassMasks& m, UpperSlash us) {
    QV_CHECK(len >= n + 70, "o200k block path needs six bytes after its block");
    const uint8_t* classes = CASE_CLASSES.bytes();

    // 1. The previous character.
    PrevChar prev;
    if (n > 0 && !previous_char(text, len, n, classes, prev)) return ALL_SLOW;
    const BlockContext& c = prev.c;
    const uint64_t previn = prev.in;
    const unsigned j = prev.cls;
    const uint64_t letterin = j <= CASE_OTHER_LETTER ? previn : 0;
    const uint64_t caselessin = j == CASE_OTHER_LETTER ? previn : 0;
    const uint64_t wsin = j == CASE_SPACE ? previn : 0;
    const uint64_t seedin = j == CASE_SPACE || j == CASE_NUMBER ? previn : 0;
    const uint64_t punctin = j == CASE_MARK || j == CASE_OTHER ? previn : 0;
    const uint64_t markin = n > 0 && j == CASE_MARK ? previn | 1 : 0;

    // 2. The block's characters of 0x80 and above.
    uint64_t letter = 0, uppern = 0, caseless = 0, mark = 0, other = 0, wsna = 0, ws2 = 0, ws3 = 0, seed = 0;
    uint64_t lead2 = 0, lead3 = 0, lead4 = 0, cont = 0;
    unsigned marks_seen = 0;
    for (uint64_t todo = m.non_ascii & ~previn; todo != 0;) {
        const unsigned z = lowest(todo);
        const uint8_t* t = text + n + z;
        const uint32_t b = t[0];
        if (b < 0xC2) return ALL_SLOW;  // a stray continuation byte, 0xC0 or 0xC1
        uint32_t cp;
        unsigned w;
        if (b < 0xE0) {
            if (!is_cont(t[1])) return ALL_SLOW;
            w = 2, cp = ((b & 0x1F) << 6) | (t[1] & 0x3Fu);
        } else if (b < 0xF0) {
            if (!is_cont(t[1]) || !is_cont(t[2])) return ALL_SLOW;
            w = 3, cp = ((b & 0x0F) << 12) | ((t[1] & 0x3Fu) << 6) | (t[2] & 0x3Fu);
        } else {
            if (!is_cont(t[1]) || !is_cont(t[2]) || !is_cont(t[3])) return ALL_SLOW;
            w = 4, cp = ((b & 0x07) << 18) | ((t[1] & 0x3Fu) << 12) | ((t[2] & 0x3Fu) << 6) | (t[3] & 0x3Fu);
            if (cp > 0x10FFFF) cp = 0x10FFFF;
        }
        const uint64_t ch = bit_range(z, z + w > 64 ? 64 : z + w);
        const unsigned v = nibble_class_in(classes, cp);
        switch (v) {
            case CASE_UPPER:
                letter |= ch, uppern |= ch;
                break;
            case CASE_LOWER:
                letter |= ch;
                break;
            case CASE_OTHER_LETTER:
                letter |= ch, caseless |= ch;
                break;
            case CASE_MARK:
                // Each mark leaves up to six bytes slow; a block with several
                // (scripts that write vowels as marks) goes to the rules whole
                // rather than in many short stretches.
                if (++marks_seen == MARKS_PER_SLOW_BLOCK) return ALL_SLOW;
                mark |= ch, other |= ch;
                break;
            case CASE_NUMBER:
                seed |= ch;
                break;
            case CASE_SPACE:
                wsna |= ch;
                if (w <= 3 && z + w <= 64)
                    (w == 2 ? ws2 : ws3) |= bit(z);
                else
                    seed |= ch;
                break;
            default:
                other |= ch;
                break;
        }
        (w == 2 ? lead2 : w == 3 ? lead3 : lead4) |= bit(z);
        cont |= ch & ~bit(z);
        todo &= ~ch;
    }
    // The character after the block, when it is not one the block began, is
    // read by both readers alike only when it is a complete sequence.
    {
        const uint8_t b = text[n + 64];
        const bool begun = ((lead2 | lead3 | lead4) >> 63) != 0 || (((lead3 | lead4) >> 62) & 1) != 0 ||
                           ((lead4 >> 61) & 1) != 0;
        if (!begun && b >= 0x80 && well_formed_char_at(text, len, n + 64).len == 0) {
            // Complete sequences of non-characters are fine; anything else is not.
            unsigned w = b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            if (w == 0) return ALL_SLOW;
            for (unsigned i = 1; i < w; ++i)
                if (!is_cont(text[n + 64 + i])) return ALL_SLOW;
        }
    }

    // 3. Joined masks.
    const uint64_t p = other | punctin | ~(m.non_ascii | m.letter | m.digit | m.space | m.other_ws | m.crlf);
    const uint64_t tail_bytes = us.slash | m.crlf;
    const uint64_t seeds = (m.crlf & ((p << 1) | c.prev_punct)) | (c.punct_tail ? tail_bytes & 1 : 0);
    const uint64_t tail = fill_forward(seeds, tail_bytes);
    const uint64_t pn = p & ~tail;
    const uint64_t upall = us.upper | uppern | (j == CASE_UPPER ? previn : 0);
    const uint64_t nonstart = cont | previn;
    const uint64_t upstart = upall & ~nonstart;
    const uint64_t px = c.prev_caseless | ((caseless | caselessin) << 1);
    const uint64_t marks = mark | markin;

    // 4. The slow mask.
    const uint64_t x0 = seed | seedin;
    uint64_t s = x0 | (x0 << 1) | (x0 >> 1);
    if (marks != 0) s |= (marks >> 1) | marks | (marks << 1) | (marks << 2) | (marks << 3) | (marks << 4);
    s |= px & upstart;
    if (c.undetermined) s |= (fill_forward(tail_bytes & 1, tail_bytes) << 1) | 3;
    const uint64_t ws = ~tail & (wsna | wsin | m.other_ws | m.space | m.crlf);
    bool next_white = false;
    if (!widen_slow_o200k<kContractions>(s, next_white, ws, m.digit, c.prev_digit, text, n)) return ALL_SLOW;

    // 5. Starts.
    const uint64_t k = kContractions ? group_starts(m.digit) : m.digit;
    const uint64_t letall = letter | letterin | m.letter;
    const uint64_t pl = c.prev_letter | (letall << 1);
    const uint64_t pu = c.prev_upper | (upall << 1);
    const uint64_t psp = (m.space << 1) | c.prev_space;
    const uint64_t ppn = (pn << 1) | c.prev_punct;
    const uint64_t pspp = ((pn | m.space) << 1) | c.prev_space | c.prev_punct;
    const uint64_t pow = c.prev_other_ws | nonstart | ((wsna | wsin | m.other_ws) << 1);
    const uint64_t pb = c.prev_prefix_blocked | c.prev_prefix_blocked_at;
    const uint64_t split = upstart & ~(pu | px) & pl;
    const uint64_t prefix_ok = ~ppn | pb | ((pspp & ~(lead2 | lead3 | lead4 | nonstart)) << 1) |
                               ((pspp & lead2) << 2) | ((pspp & lead3) << 3) | ((pspp & lead4) << 4);
    const uint64_t lstart = letall & ~(pow | pl | psp) & prefix_ok;
    const uint64_t pstart = pn & ~(nonstart | ppn | psp);

    const uint64_t wasc = (m.space | m.crlf | m.other_ws) & ws;
    const uint64_t wsstart = (ws2 | ws3 | wasc) & ~tail;
    const uint64_t pws = c.prev_ws | (ws << 1);
    const uint64_t nx = next_white ? 0 : ALL_BITS;
    uint64_t y = wsstart & (~pws | ((~ws >> 1) & wasc) | ((~ws >> 2) & ws2) | ((~ws >> 3) & ws3) |
                            (nx & ((wasc & TOP_BIT) | (ws2 & bit(62)) | (ws3 & bit(61)))));
    for (uint64_t todo = m.crlf & ws & ~s; todo != 0;) {
        const unsigned cb = lowest(todo);
        const uint64_t below = ~ws & bits_below(cb);
        const unsigned a = below == 0 ? 0 : highest(below) + 1;
        const uint64_t above = ~ws & (ALL_BITS << cb);
        const unsigned b = above == 0 ? 64 : lowest(above);
        const uint64_t run = bit_range(a, b);
        const unsigned l = highest(m.crlf & run);
        y = (y & ~run) | bit(a);
        if (l + 1 < b) {
            const uint64_t last = wsstart & bit_range(l + 1, b);
            y |= bit(l + 1) | (last == 0 ? TOP_BIT : bit(highest(last)));
        }
        todo &= ~run;
    }

    uint64_t starts = y | pstart | split | lstart | k;
    uint64_t wslow = s;
    if constexpr (kContractions) {
        const uint64_t candidates = m.apostrophe & pl & starts & ~s;
        if (candidates != 0) contraction_pass(text, n, candidates, starts, wslow);
    }
    return {starts & ~wslow, wslow};
}

}  // namespace

QV_TARGET_VECTOR_LOOP O200kBlockMasks block_boundaries_o200k_non_ascii(const uint8_t* text, size_t len, size_t n,
                                                                       const ClassMasks& masks,
                                                                       UpperSlash upper_slash) {
    return non_ascii_block<true>(text, len, n, masks, upper_slash);
}

QV_TARGET_VECTOR_LOOP O200kBlockMasks block_boundaries_o200k_no_contractions_non_ascii(const uint8_t* text,
                                                                                       size_t len, size_t n,
                                                                                       const ClassMasks& masks,
                                                                                       UpperSlash upper_slash) {
    return non_ascii_block<false>(text, len, n, masks, upper_slash);
}

}  // namespace quorvex
