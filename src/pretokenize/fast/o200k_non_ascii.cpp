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
#include "pretokenize/fast/utf8_block.h"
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

    // 2. The block's characters of 0x80 and above. Their lengths come from
    //    the byte kinds: when every continuation byte after the previous
    //    character is claimed by exactly one lead and no 0xC0 or 0xC1 leads,
    //    the block (with the bytes that a character crossing its end takes)
    //    is well-formed, and each lead is decoded without a test.
    const Utf8Kinds kinds = utf8_kinds(text, n);
    const uint64_t lead2 = kinds.lead2 & ~previn, lead3 = kinds.lead3 & ~previn, lead4 = kinds.lead4 & ~previn;
    const uint64_t cont = kinds.cont & ~previn;
    if (((lead2 | lead3 | lead4) & kinds.c0c1) != 0 || claimed_bytes(lead2, lead3, lead4) != cont) return ALL_SLOW;
    const uint64_t crossing = (lead2 >> 63) | (lead3 >> 62) | (lead4 >> 61);
    if (crossing != 0) {
        const unsigned z = highest(lead2 | lead3 | lead4);
        const unsigned w = 2 + static_cast<unsigned>(((lead3 | lead4) >> z) & 1) + static_cast<unsigned>((lead4 >> z) & 1);
        for (unsigned i = 64; i < z + w; ++i)
            if (!is_cont(text[n + i])) return ALL_SLOW;
    }
    // Each character's bytes go to the mask of its class, by index; a mark
    // right after a letter (or after such a mark) lies inside that letter's
    // run, which the rules continue through a mark exactly as through a
    // caseless letter, so it counts as one.
    // CASE_CLASSES values are 0-6; eight words (not sixteen) stay small
    // enough for the compiler to zero with plain stores instead of `rep stos`.
    uint64_t by_class[8] = {};
    uint64_t marks_alone = 0, spaces = 0;  // first bytes of the other marks, of white space
    // Where the last character read ends (0: before the block) and whether it
    // is a letter of any case or a mark that continues a letter run.
    unsigned last_end = previn != 0 ? highest(previn) + 1 : 0;
    bool last_in_letter_run = n > 0 && j <= CASE_OTHER_LETTER;
    for (uint64_t todo = lead2 | lead3 | lead4; todo != 0; todo &= todo - 1) {
        const unsigned z = lowest(todo);
        // The character before this one: the last one read, or an ASCII byte.
        const bool after_letter = z == last_end ? last_in_letter_run : ((m.letter >> (z - 1)) & 1) != 0;
        const unsigned w = 2 + static_cast<unsigned>(((lead3 | lead4) >> z) & 1) + static_cast<unsigned>((lead4 >> z) & 1);
        unsigned v = nibble_class_in(classes, decode_lead(text + n + z, w)) & 7;
        if (v == CASE_MARK && after_letter) v = CASE_OTHER_LETTER;
        by_class[v] |= ((uint64_t{1} << w) - 1) << z;
        if (v >= CASE_MARK) {
            marks_alone |= v == CASE_MARK ? bit(z) : 0;
            spaces |= v == CASE_SPACE ? bit(z) : 0;
        }
        last_end = z + w;
        last_in_letter_run = v <= CASE_OTHER_LETTER;
    }
    // Each mark outside a letter run leaves up to six bytes slow; a block
    // with several goes to the rules whole rather than in many short
    // stretches.
    if (__builtin_popcountll(marks_alone) >= MARKS_PER_SLOW_BLOCK) return ALL_SLOW;
    const uint64_t uppern = by_class[CASE_UPPER], caseless = by_class[CASE_OTHER_LETTER];
    const uint64_t letter = uppern | by_class[CASE_LOWER] | caseless;
    const uint64_t mark = by_class[CASE_MARK], other = mark | by_class[CASE_OTHER];
    const uint64_t wsna = by_class[CASE_SPACE];
    uint64_t seed = by_class[CASE_NUMBER], ws2 = 0, ws3 = 0;
    for (uint64_t todo = spaces; todo != 0; todo &= todo - 1) {
        // White space of two or three bytes inside the block starts a run at
        // its lead; longer or crossing white space is left to the rules.
        const unsigned z = lowest(todo);
        const unsigned w = 2 + static_cast<unsigned>(((lead3 | lead4) >> z) & 1) + static_cast<unsigned>((lead4 >> z) & 1);
        if (w <= 3 && z + w <= 64)
            (w == 2 ? ws2 : ws3) |= bit(z);
        else
            seed |= bit_range(z, z + w > 64 ? 64 : z + w);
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
