// The r50k pretoken rules, the general block path and the steps.
//
// Why the kernels look behind their block. The rules' character walk (see
// r50k.h) decides every character from the text's start, so on invalid UTF-8
// the character boundaries near a block depend on bytes arbitrarily far before
// it: after a stray lead, a run of two-byte characters is read shifted by one
// byte for as long as it lasts, and an ASCII byte can be swallowed into the
// character before it. A kernel that guessed the walk's position from the
// block alone would cut such text differently from the rules, and differently
// for each block grid. So the general path below first runs the walk from up
// to four starting points a short distance back (one of them is the true
// walk), and trusts the block only from where they have all met.
#include "pretokenize/fast/r50k.h"

#include <emmintrin.h>

#include <array>
#include <cstring>

#include "pretokenize/unicode.h"
#include "util/panic.h"

namespace quorvex {

namespace {

// Character classes of the rules: BASIC_CLASSES values for non-ASCII
// characters, the same values for ASCII bytes.
constexpr unsigned LETTER = BASIC_LETTER;
constexpr unsigned NUMBER = BASIC_NUMBER;
constexpr unsigned WHITE = BASIC_SPACE;
constexpr unsigned OTHER = BASIC_OTHER;
constexpr unsigned NO_CLASS = 4;  // before the start of the text

constexpr const std::array<uint8_t, 128>& ASCII_CLASSES = BASIC_ASCII_CLASSES;

// Length of the character the walk starts at byte b, before the end of the
// text cuts it.
inline unsigned sequence_len(uint8_t b) noexcept { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// decode_utf8_at for a lead byte 0x80 or above with at least four bytes
// readable from it (inside a block kernel's reach), without the length tests.
inline DecodedChar decode_unchecked(const uint8_t* p) noexcept {
    const uint32_t b = p[0];
    if (b < 0xE0) return {((b & 0x1F) << 6) | (p[1] & 0x3Fu), 2};
    if (b < 0xF0) return {((b & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu), 3};
    const uint32_t cp = ((b & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return {cp < 0x10FFFF ? cp : 0x10FFFFu, 4};
}

// Class and length of the character the walk finds at p (p < len).
inline CharClass char_at(const uint8_t* text, size_t len, size_t p, const uint8_t* table) {
    const uint8_t b = text[p];
    if (b < 0x80) return {ASCII_CLASSES[b], 1};
    const DecodedChar d = decode_utf8_at(text, len, p);
    return {basic_class_in(table, d.code_point), d.len};
}

// End of the run of characters of class `cls` that continues at p.
inline size_t class_run(const uint8_t* text, size_t len, size_t p, unsigned cls, const uint8_t* table) {
    while (p < len) {
        const CharClass c = char_at(text, len, p, table);
        if (c.cls != cls) break;
        p += c.len;
    }
    return p;
}

// Rule W: white space from p. The run's last character is where the forward
// walk last stepped, which on any bytes is a character start (stepping back
// over 0x80-0xBF is not: 20 80 A0 61 would give an empty pretoken).
inline size_t white_space_rule(const uint8_t* text, size_t len, size_t p, const uint8_t* table) {
    size_t q = p, last = p;
    unsigned chars = 0;
    while (q < len) {
        const CharClass c = char_at(text, len, q, table);
        if (c.cls != WHITE) break;
        last = q;
        q += c.len;
        ++chars;
    }
    if (q >= len || chars == 1) return q;  // "\s+(?!\S)" at the end, or "\s+"
    return last;                           // leave the last character to the next pretoken
}

// Run of the class of the character at p (decoded by the caller), or rule W
// from `w_from` when it is white space.
inline size_t run_from_char(const uint8_t* text, size_t len, size_t p, CharClass c, size_t w_from,
                            const uint8_t* table) {
    switch (c.cls) {
        case LETTER:
            return letter_run<LETTER, char_at>(text, len, p + c.len, table);
        case WHITE:
            return white_space_rule(text, len, w_from, table);
        default:
            return class_run(text, len, p + c.len, c.cls, table);
    }
}

size_t pretoken_end(const uint8_t* text, size_t len, size_t p, const uint8_t* table) {
    const uint8_t c = text[p];
    if (c >= 0x80) return run_from_char(text, len, p, char_at(text, len, p, table), p, table);
    switch (ASCII_CLASSES[c]) {
        case LETTER:
            return letter_run<LETTER, char_at>(text, len, p + 1, table);
        case NUMBER:
            return class_run(text, len, p + 1, NUMBER, table);
        case WHITE:
            if (c == 0x20) {
                if (p + 1 == len) return p + 1;
                // The space prefixes a run of whatever follows, unless white
                // space follows.
                return run_from_char(text, len, p + 1, char_at(text, len, p + 1, table), p, table);
            }
            return white_space_rule(text, len, p, table);
        default:
            break;
    }
    if (c == '\'' && p + 1 < len) {
        const uint8_t b1 = text[p + 1];
        if (b1 == 'd' || b1 == 'm' || b1 == 's' || b1 == 't') return p + 2;
        if (p + 2 < len) {
            const uint8_t b2 = text[p + 2];
            if ((b1 == 'l' && b2 == 'l') || ((b1 == 'r' || b1 == 'v') && b2 == 'e')) return p + 3;
        }
    }
    return class_run(text, len, p + 1, OTHER, table);
}

// ---------------------------------------------------------------------------
// Where the walk stands at a block

// The character before a position: its class, and whether it is the space
// 0x20 (the only character that prefixes a run).
struct Context {
    unsigned cls;
    bool space;
};

inline Context context_of(const uint8_t* text, size_t len, size_t start, const uint8_t* table) {
    const uint8_t b = text[start];
    if (b < 0x80) return {ASCII_CLASSES[b], b == 0x20};
    return {basic_class_in(table, decode_utf8_at(text, len, start).code_point), false};
}

// Up to four walks of the rules' character walk, started at consecutive
// offsets w .. w+3; the walk from the text's start passes through one of them,
// since no character is longer than four bytes. Walks that meet share the rest
// of their way.
struct Walks {
    size_t pos[4];   // where each walk's next character starts
    size_t last[4];  // where its last character started (meaningful once it stepped)
    unsigned count;

    explicit Walks(size_t w) noexcept : pos{w, w + 1, w + 2, w + 3}, last{w, w, w, w}, count(w == 0 ? 1 : 4) {}

    unsigned lowest() const noexcept {
        unsigned i = 0;
        for (unsigned j = 1; j < count; ++j)
            if (pos[j] < pos[i]) i = j;
        return i;
    }
    bool met() const noexcept {
        for (unsigned j = 1; j < count; ++j)
            if (pos[j] != pos[0]) return false;
        return true;
    }
    // Steps walk i over one character; drops it when it lands on another
    // walk's position below `merge_below`.
    void step(const uint8_t* text, unsigned i, size_t merge_below) noexcept {
        last[i] = pos[i];
        pos[i] += sequence_len(text[pos[i]]);
        if (pos[i] >= merge_below) return;
        for (unsigned j = 0; j < count; ++j) {
            if (j != i && pos[j] == pos[i]) {
                pos[i] = pos[count - 1];
                last[i] = last[count - 1];
                --count;
                return;
            }
        }
    }
};

// How far the kernels look back for the walk. Four walks over the eight
// bytes before the block settle ASCII text and any run of three-byte
// characters; failing that, the nearest ASCII anchor (see below) within 64
// bytes settles the other scripts, whose words are shorter than that; failing
// that too, four walks over 64 bytes. Beyond that the block's first bytes are
// left slow instead, so a kernel costs a bounded amount on any input.
constexpr size_t SHORT_LOOK_BACK = 8;
constexpr size_t LONG_LOOK_BACK = 64;

struct Entry {
    bool known;      // the walk's position and the character before it are certain
    size_t start;    // first character start at or after the block start (known), or
                     // where all walks have met (not known; the block end when they never do)
    Context before;  // the character before `start` (known only)
};

// Runs each of `walks` until it stands at or past n; whether they all agree
// on where they stand and on the character before it. Walks that meet simply
// run on together; a window of at most 64 bytes bounds the work.
[[gnu::always_inline]] inline bool walk_to(Walks& walks, const uint8_t* text, size_t len, size_t n,
                                           const uint8_t* table, Entry& entry) {
    for (unsigned j = 0; j < walks.count; ++j) {
        size_t p = walks.pos[j], last = walks.last[j];
        while (p < n) {
            last = p;
            p += sequence_len(text[p]);
        }
        walks.pos[j] = p;
        walks.last[j] = last;
    }
    // Walks that reach the same position past n with different characters
    // before it disagree: the character before decides the first bit.
    if (!walks.met()) return false;
    const Context c = context_of(text, len, walks.last[0], table);
    for (unsigned j = 1; j < walks.count; ++j) {
        if (walks.last[j] == walks.last[0]) continue;
        const Context d = context_of(text, len, walks.last[j], table);
        if (d.cls != c.cls || d.space != c.space) return false;
    }
    entry = {true, walks.pos[0], c};
    return true;
}

// The highest offset q in [lo, hi] (hi < n) that certainly starts a character
// of the walk, whatever the walk did before: the byte before q is ASCII and no
// character starting two or three bytes before q is long enough to reach it.
// Returns SIZE_MAX when there is none.
size_t ascii_anchor(const uint8_t* text, size_t lo, size_t hi) {
    for (size_t q = hi; q >= lo && q >= 1; --q) {
        if (text[q - 1] >= 0x80) continue;
        if (q >= 2 && text[q - 2] >= 0xE0) continue;
        if (q >= 3 && text[q - 3] >= 0xF0) continue;
        return q;
    }
    return ~size_t{0};
}

// The short look-back of block_entry, all walks at once: the same walks as
// walk_to from Walks(w) with w = n - SHORT_LOOK_BACK (or 0), the same answer,
// but each step advances every walk by bit operations over the window's
// character lengths, so the steps neither load bytes nor branch on them.
[[gnu::always_inline]] inline bool short_walks_to(const uint8_t* text, size_t len, size_t n, const uint8_t* table,
                                                  Entry& entry) {
    if (n >= 4) {
        // Four ASCII bytes before the block: no character reaches past them, so
        // every walk crosses the last one and stands at n.
        uint32_t four;
        std::memcpy(&four, text + n - 4, 4);
        if ((four & 0x80808080u) == 0) {
            const uint8_t b = text[n - 1];
            entry = {true, n, {ASCII_CLASSES[b], b == 0x20}};
            return true;
        }
    }
    const size_t w = n > SHORT_LOOK_BACK ? n - SHORT_LOOK_BACK : 0;
    const unsigned k = static_cast<unsigned>(n - w);  // 1..8
    // Bit i for byte w + i: the walk steps 1, 2, 3 or 4 bytes from there.
    uint32_t len1 = 0, len2 = 0, len3 = 0, len4 = 0;
    if (k == SHORT_LOOK_BACK) {
        // The eight bytes at once; 0x80-0xFF are the negative bytes, so
        // signed compares class them.
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + w));
        const uint32_t non_ascii = static_cast<uint32_t>(_mm_movemask_epi8(v)) & 0xFF;
        const uint32_t from_e0 =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(0xDF))))) &
            non_ascii;
        len4 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF))))) &
               non_ascii;
        len1 = ~non_ascii & 0xFF;
        len2 = non_ascii & ~from_e0;
        len3 = from_e0 & ~len4;
    } else {
        for (unsigned i = 0; i < k; ++i) {
            const uint8_t b = text[w + i];
            const uint32_t bit = uint32_t{1} << i;
            len1 |= b < 0x80 ? bit : 0;
            len2 |= (b >= 0x80 && b < 0xE0) ? bit : 0;
            len3 |= (b >= 0xE0 && b < 0xF0) ? bit : 0;
            len4 |= b >= 0xF0 ? bit : 0;
        }
    }
    const uint32_t inside = (uint32_t{1} << k) - 1;
    // Positions whose character reaches byte n or beyond.
    const uint32_t crossing = ((len1 << 1) & ~inside) >> 1 | ((len2 << 2) & ~inside) >> 2 |
                              ((len3 << 3) & ~inside) >> 3 | ((len4 << 4) & ~inside) >> 4;
    uint32_t frontier = w == 0 ? 1u : 0xFu;
    uint32_t reached = frontier, lasts = 0, landed = 0;
    while (frontier != 0) {
        const uint32_t next =
            ((frontier & len1) << 1) | ((frontier & len2) << 2) | ((frontier & len3) << 3) | ((frontier & len4) << 4);
        lasts |= frontier & crossing;
        landed |= next & ~inside;
        frontier = next & inside & ~reached;
        reached |= next;
    }
    // The walks stand at one place past n only when one landing bit is set.
    if ((landed & (landed - 1)) != 0) return false;
    const unsigned first_last = static_cast<unsigned>(__builtin_ctz(lasts));
    const Context c = context_of(text, len, w + first_last, table);
    for (uint32_t rest = lasts & (lasts - 1); rest != 0; rest &= rest - 1) {
        const Context d = context_of(text, len, w + static_cast<unsigned>(__builtin_ctz(rest)), table);
        if (d.cls != c.cls || d.space != c.space) return false;
    }
    entry = {true, w + static_cast<unsigned>(__builtin_ctz(landed)), c};
    return true;
}

// The anchor step of block_entry from masks of the 64 bytes before the block,
// for n >= LONG_LOOK_BACK: ascii_anchor(text, n - 64, n - 1), found among
// the offsets at least three bytes into the window by bit operations and among
// the first three by ascii_anchor itself. When the bytes from the anchor to
// the block split into characters as a reader splits them, the entry follows
// without stepping the walk (true); otherwise `anchor` is the anchor
// (SIZE_MAX: none) for the caller's walk.
[[gnu::always_inline]] inline bool anchored_entry(const uint8_t* text, size_t len, size_t n, const uint8_t* table,
                                                  Entry& entry, size_t& anchor) {
    const size_t w = n - LONG_LOOK_BACK;
    uint64_t non_ascii = 0, from_c0 = 0, from_e0 = 0, from_f0 = 0;
    // Bytes 0x80-0xFF are the negative ones: signed compares class them.
    const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xBF)), e0 = _mm_set1_epi8(static_cast<char>(0xDF));
    const __m128i f0 = _mm_set1_epi8(static_cast<char>(0xEF));
    for (unsigned k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + w + 16 * k));
        const unsigned shift = 16 * k;
        non_ascii |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(v))} << shift;
        from_c0 |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, c0)))} << shift;
        from_e0 |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, e0)))} << shift;
        from_f0 |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, f0)))} << shift;
    }
    from_c0 &= non_ascii, from_e0 &= non_ascii, from_f0 &= non_ascii;
    // Anchors at bit 3 and above depend on window bytes only.
    const uint64_t anchors = (~non_ascii << 1) & ~(from_e0 << 2) & ~(from_f0 << 3) & ~uint64_t{7};
    if (anchors == 0) {
        anchor = ascii_anchor(text, w, w + 2);
        return false;
    }
    const unsigned q = 63 - static_cast<unsigned>(__builtin_clzll(anchors));
    anchor = w + q;
    const uint64_t cont = non_ascii & ~from_c0;
    const uint64_t from_q = ~uint64_t{0} << q;
    if ((cont >> q) & 1) return false;
    // From q the walk steps from character start to character start when
    // every continuation byte is claimed by exactly one of them and nothing
    // else is.
    const uint64_t starts = ~cont & from_q;
    const uint64_t lead2 = starts & from_c0 & ~from_e0, lead3 = starts & from_e0 & ~from_f0, lead4 = starts & from_f0;
    const uint64_t claimed = (lead2 << 1) | (lead3 << 1) | (lead3 << 2) | (lead4 << 1) | (lead4 << 2) | (lead4 << 3);
    if (claimed != (cont & from_q)) return false;
    const unsigned last = 63 - static_cast<unsigned>(__builtin_clzll(starts));
    const size_t at = w + last;
    entry = {true, at + sequence_len(text[at]), context_of(text, len, at, table)};
    return true;
}

// Where the rules' walk stands at block n.
[[gnu::always_inline]] inline Entry block_entry(const uint8_t* text, size_t len, size_t n, const uint8_t* table) {
    Entry entry{true, n, {NO_CLASS, false}};
    if (n == 0) return entry;
    if (short_walks_to(text, len, n, table, entry)) return entry;
    Walks walks(n > SHORT_LOOK_BACK ? n - SHORT_LOOK_BACK : 0);
    if (n <= SHORT_LOOK_BACK && walk_to(walks, text, len, n, table, entry)) return entry;
    if (n > SHORT_LOOK_BACK) {
        // An anchor below n (so that the walk steps at least once from it and
        // the character before n is its own).
        size_t q;
        if (n >= LONG_LOOK_BACK) {
            if (anchored_entry(text, len, n, table, entry, q)) return entry;
        } else {
            q = ascii_anchor(text, 1, n - 1);
        }
        if (q != ~size_t{0}) {
            Walks one(q);
            one.count = 1;
            if (walk_to(one, text, len, n, table, entry)) return entry;
        }
        walks = Walks(n > LONG_LOOK_BACK ? n - LONG_LOOK_BACK : 0);
        if (walk_to(walks, text, len, n, table, entry)) return entry;
    }
    // Follow the walks into the block until they meet; before that the block
    // is undecided.
    const size_t end = n + 64;
    while (!walks.met()) {
        const unsigned i = walks.lowest();
        if (walks.pos[i] >= end) return {false, end, {NO_CLASS, false}};
        walks.step(text, i, ~size_t{0});
    }
    return {false, walks.pos[0], {NO_CLASS, false}};
}

inline uint64_t low_bits(size_t k) noexcept { return k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1; }

}  // namespace

size_t pretoken_end_r50k(const uint8_t* text, size_t len, size_t start) {
    QV_CHECK(start < len, "index out of bounds: pretoken start at or past the end of the text");
    const size_t end = pretoken_end(text, len, start, BASIC_CLASSES.bytes());
    QV_CHECK(end > start && end <= len, "r50k pretoken rules made an empty or out-of-range pretoken");
    return end;
}

bool r50k_detail::white_space_at(const uint8_t* text, size_t len, size_t pos) {
    const uint8_t b = text[pos];
    if (b < 0x80) return ASCII_CLASSES[b] == WHITE;
    return basic_class(decode_utf8_at(text, len, pos).code_point) == WHITE;
}

// ---------------------------------------------------------------------------
// General block path

namespace {

// Class-by-class first-byte masks of the block's non-ASCII characters;
// `other` is what the three named masks leave.
struct FirstsByClass {
    uint64_t letter = 0, number = 0, white = 0;

    [[gnu::always_inline]] void add(unsigned cls, uint64_t bit) noexcept {
        // Branch-free, so that consecutive characters do not wait on each other.
        letter |= cls == LETTER ? bit : 0;
        number |= cls == NUMBER ? bit : 0;
        white |= cls == WHITE ? bit : 0;
    }
};

}  // namespace

R50kBlockMasks r50k_detail::general_block(const uint8_t* text, size_t len, size_t n, uint64_t letter, uint64_t digit,
                                          uint64_t space, uint64_t whitespace, uint64_t non_ascii,
                                          uint64_t apostrophe, Utf8Masks utf8) {
    QV_CHECK(len >= n + 70, "r50k block kernel needs six bytes after its block");
    const uint8_t* table = BASIC_CLASSES.bytes();
    const Entry entry = block_entry(text, len, n, table);
    if (entry.start >= n + 64) return {0, ~uint64_t{0}};
    const unsigned first = static_cast<unsigned>(entry.start - n);  // 0..63

    // Bytes before `first` belong to a character that starts before the block
    // (known entry) or lie where the walk is not yet certain.
    const uint64_t covered = low_bits(first);
    uint64_t slow = 0;
    if (!entry.known) {
        // The character where the walks met has an uncertain predecessor, so
        // its own start is undecided; an apostrophe there may or may not start
        // a contraction reaching three bytes on.
        slow = low_bits(first + 1);
        if (text[entry.start] == '\'') slow = low_bits(first + 4);
    }

    // The walk's characters of 0x80 and above from `first` on: every byte of
    // one takes its class; only its first byte can start a pretoken. A lead
    // takes the bytes after it whatever they are, ASCII included, and may
    // reach past the block.
    FirstsByClass by_class;
    uint64_t firsts, inner, span2, span3, span4;  // spanK: first bytes of K-byte characters
    size_t after = n + 64;  // where the walk's first character at or after the block end starts
    const uint64_t leads = non_ascii & ~utf8.cont & ~covered;
    const uint64_t lead3 = utf8.lead3 & ~covered, lead4 = utf8.lead4 & ~covered;
    const uint64_t lead2 = leads & ~lead3 & ~lead4;
    const uint64_t claimed = (lead2 << 1) | (lead3 << 1) | (lead3 << 2) | (lead4 << 1) | (lead4 << 2) | (lead4 << 3);
    if (claimed == (utf8.cont & ~covered)) {
        // Every continuation byte is claimed by exactly one lead and nothing
        // else is: the walk steps from lead to lead, as a reader would, and the
        // characters are known from the masks; only their classes need the
        // table, one independent lookup each.
        firsts = leads;
        span2 = lead2, span3 = lead3, span4 = lead4;
        // Leads the kernel found to be letters or "other" characters need no
        // lookup.
        by_class.letter = utf8.letter & leads & ~lead4;
        for (uint64_t todo = leads & ~by_class.letter & ~utf8.other; todo != 0; todo &= todo - 1) {
            const unsigned i = static_cast<unsigned>(__builtin_ctzll(todo));
            by_class.add(basic_class_in(table, decode_unchecked(text + n + i).code_point), uint64_t{1} << i);
        }
        const uint64_t crossing = (lead2 >> 63) | (lead3 >> 62) | (lead4 >> 61);
        if (crossing != 0) {
            const unsigned i = 63 - static_cast<unsigned>(__builtin_clzll(leads));
            after = n + i + sequence_len(text[n + i]);
        }
    } else {
        // Not UTF-8 as a reader would split it: follow the walk one character
        // at a time.
        firsts = span2 = span3 = span4 = 0;
        uint64_t todo = non_ascii & ~covered;
        while (todo != 0) {
            const unsigned i = static_cast<unsigned>(__builtin_ctzll(todo));
            const DecodedChar d = decode_unchecked(text + n + i);  // n + i + 3 < len
            const uint64_t bit = uint64_t{1} << i;
            by_class.add(basic_class_in(table, d.code_point), bit);
            firsts |= bit;
            span2 |= d.len == 2 ? bit : 0;
            span3 |= d.len == 3 ? bit : 0;
            span4 |= d.len == 4 ? bit : 0;
            if (i + d.len >= 64) {
                after = n + i + d.len;
                break;
            }
            todo &= ~low_bits(i + d.len);
        }
    }
    // All bytes of a character from its first byte's mask.
    const auto spread = [&](uint64_t f) noexcept {
        return f | ((f & (span2 | span3 | span4)) << 1) | ((f & (span3 | span4)) << 2) | ((f & span4) << 3);
    };
    inner = (spread(firsts) & ~firsts) | covered;
    const uint64_t starts_char = ~inner;
    const uint64_t ascii_char = ~(inner | firsts);
    const uint64_t other_firsts = firsts & ~(by_class.letter | by_class.number | by_class.white);

    uint64_t l = (letter & ascii_char) | spread(by_class.letter);
    uint64_t d = (digit & ascii_char) | spread(by_class.number);
    uint64_t w = (whitespace & ascii_char) | spread(by_class.white);
    uint64_t o = (~(letter | digit | whitespace | non_ascii) & ascii_char) | spread(other_firsts);
    const uint64_t sp = space & ascii_char;

    // The character before bit 0: before the text, the entry character (whose
    // remaining bytes then open the block with its class), or nothing known.
    uint64_t before_l = 0, before_d = 0, before_w = 0, before_o = 0, before_sp = 0;
    if (entry.known && entry.before.cls != NO_CLASS) {
        uint64_t* own = entry.before.cls == LETTER   ? &l
                        : entry.before.cls == NUMBER ? &d
                        : entry.before.cls == WHITE  ? &w
                                                     : &o;
        *own |= covered;
        before_l = entry.before.cls == LETTER;
        before_d = entry.before.cls == NUMBER;
        before_w = entry.before.cls == WHITE;
        before_o = entry.before.cls == OTHER;
        before_sp = entry.before.space;
    }
    const uint64_t prev_l = (l << 1) | before_l, prev_d = (d << 1) | before_d, prev_w = (w << 1) | before_w;
    const uint64_t prev_o = (o << 1) | before_o, prev_sp = (sp << 1) | before_sp;

    // A white-space character ends its run when the character after it is
    // not white space: a byte of w whose next byte is not in w is the last
    // byte of such a character; byte 63 looks at the walk's next character.
    uint64_t next_w = w >> 1;
    if ((w >> 63) && white_space_at(text, len, after)) next_w |= uint64_t{1} << 63;
    uint64_t last_bytes = w & ~next_w;
    // Move each such last byte to its character's first byte (at most three
    // back); one inside the entry character has its first byte before the
    // block and drops out.
    uint64_t run_last = last_bytes & starts_char;
    last_bytes &= ~starts_char;
    for (int k = 0; k < 3 && last_bytes != 0; ++k) {
        last_bytes >>= 1;
        run_last |= last_bytes & starts_char;
        last_bytes &= ~starts_char;
    }

    uint64_t starts = ((l & ~(prev_l | prev_sp)) | (d & ~(prev_d | prev_sp)) | (o & ~(prev_o | prev_sp)) |
                       (w & (~prev_w | run_last))) &
                      starts_char;
    apply_contractions(text, n, apostrophe & ascii_char & starts & ~slow, starts, slow);
    return {starts & ~slow, slow};
}

R50kBlockMasks block_boundaries_r50k_non_ascii(const uint8_t* text, size_t len, size_t n, uint64_t letter,
                                               uint64_t digit, uint64_t space, uint64_t whitespace,
                                               uint64_t non_ascii, uint64_t apostrophe) {
    QV_CHECK(len >= n + 70, "r50k block kernel needs six bytes after its block");
    r50k_detail::Utf8Masks utf8{0, 0, 0};
    for (uint64_t todo = non_ascii; todo != 0; todo &= todo - 1) {
        const unsigned i = static_cast<unsigned>(__builtin_ctzll(todo));
        const uint8_t b = text[n + i];
        if (b < 0xC0) utf8.cont |= uint64_t{1} << i;
        else if (b >= 0xF0) utf8.lead4 |= uint64_t{1} << i;
        else if (b >= 0xE0) utf8.lead3 |= uint64_t{1} << i;
    }
    return r50k_detail::general_block(text, len, n, letter, digit, space, whitespace, non_ascii, apostrophe, utf8);
}

// ---------------------------------------------------------------------------
// Steps

namespace {

// Bits strictly above bit k of a block; k may lie before the block (all bits).
inline uint64_t bits_after(uint64_t pos, uint64_t base) noexcept {
    if (pos < base) return ~uint64_t{0};
    const uint64_t k = pos - base;
    return k >= 63 ? 0 : ~uint64_t{0} << (k + 1);
}
inline uint64_t bits_from(uint64_t pos, uint64_t base) noexcept {
    return pos < base ? ~uint64_t{0} : ~uint64_t{0} << (pos - base);
}

// Hands out the lowest pending boundary as the end of the next pretoken.
inline PretokenSpan take_pending(FastState& s, size_t len) {
    const uint64_t b = static_cast<uint64_t>(__builtin_ctzll(s.pending));
    s.pending &= s.pending - 1;
    const PretokenSpan span{static_cast<size_t>(s.pos), static_cast<size_t>(s.block_base + b)};
    QV_CHECK(span.start < span.end && span.end <= len, "r50k step: a block boundary did not advance the scan");
    s.pos = span.end;
    return span;
}

// The step over a state, with the kernel of the chosen path (null: none).
std::optional<PretokenSpan> step(FastIter& iter, R50kBlockKernel kernel) {
    FastState& s = iter.state;
    const size_t len = iter.len;
    if (s.pending != 0) return take_pending(s, len);

    while (kernel != nullptr && s.pos >= s.slow_until) {
        uint64_t candidates;
        if (s.slow != 0 && s.pos < s.block_base + 64) {
            // The current block's masks still apply beyond the slow bytes the
            // rules just passed.
            const uint64_t later_slow = s.slow & bits_from(s.pos, s.block_base);
            if (later_slow != 0) {
                const unsigned first_slow = static_cast<unsigned>(__builtin_ctzll(later_slow));
                const uint64_t sure = s.boundaries & (~uint64_t{0} << first_slow);
                s.slow_until = s.block_base + (sure != 0 ? static_cast<unsigned>(__builtin_ctzll(sure)) : 64);
                candidates = s.boundaries & bits_after(s.pos, s.block_base) & low_bits(first_slow);
            } else {
                s.slow = 0;
                candidates = s.boundaries & bits_after(s.pos, s.block_base);
            }
        } else {
            s.slow = 0;
            uint64_t g = s.next_block;
            if (s.pos >= g + 64) g += (s.pos - g) / 64 * 64;  // stay on the state's grid
            if (g + 64 > len) {
                s.slow_until = FAST_NONE;  // the rest of the text is the rules'
                continue;
            }
            R50kBlockMasks m;
            if (s.lookahead_base == g)
                m = {s.lookahead_boundaries, s.lookahead_slow};
            else
                m = kernel(iter.text, len, g);
            s.block_base = g;
            s.next_block = g + 64;
            s.boundaries = m.boundaries;
            s.slow = m.slow;
            // Classify the next block now, while this one's data is at hand.
            if (g + 128 <= len) {
                const R50kBlockMasks ahead = kernel(iter.text, len, g + 64);
                s.lookahead_base = g + 64;
                s.lookahead_boundaries = ahead.boundaries;
                s.lookahead_slow = ahead.slow;
            } else {
                s.lookahead_base = FAST_NONE;
            }
            candidates = m.boundaries & bits_after(s.pos, g);
            const uint64_t later_slow = m.slow & bits_from(s.pos, g);
            if (later_slow != 0) {
                const unsigned first_slow = static_cast<unsigned>(__builtin_ctzll(later_slow));
                const uint64_t sure = m.boundaries & (~uint64_t{0} << first_slow);
                s.slow_until = g + (sure != 0 ? static_cast<unsigned>(__builtin_ctzll(sure)) : 64);
                candidates &= low_bits(first_slow);
            }
        }
        s.pending = candidates;
        if (s.pending != 0) return take_pending(s, len);
    }

    if (s.pos >= len) return std::nullopt;
    const size_t start = static_cast<size_t>(s.pos);
    const size_t end = pretoken_end(iter.text, len, start, BASIC_CLASSES.bytes());
    QV_CHECK(end > start && end <= len, "r50k pretoken rules made an empty or out-of-range pretoken");
    s.pos = end;
    return PretokenSpan{start, end};
}

inline R50kBlockKernel kernel_of(DriverPath path) noexcept {
    switch (path) {
        case DriverPath::Avx512:
            return block_boundaries_r50k_avx512;
        case DriverPath::Avx2:
            return block_boundaries_r50k_avx2;
        case DriverPath::Scalar:
            break;
    }
    return nullptr;
}

}  // namespace

std::optional<PretokenSpan> next_pretoken_r50k(FastIter& iter) {
    if (iter.state.pending != 0) return take_pending(iter.state, iter.len);
    // Without a vector path the state holds slow_until = all ones and no
    // kernel is ever asked for.
    return step(iter, kernel_of(driver_path()));
}

std::optional<PretokenSpan> next_pretoken_r50k_path(FastIter& iter, DriverPath path) {
    if (iter.state.pending != 0) return take_pending(iter.state, iter.len);
    QV_CHECK(driver_path_available(path), "r50k path not available on this processor");
    return step(iter, kernel_of(path));
}

std::optional<std::span<const uint8_t>> next_pretoken_slice_r50k(R50kPretokens& iter) {
    FastIter it{iter.state, iter.text, iter.len};
    const std::optional<PretokenSpan> span = next_pretoken_r50k(it);
    if (!span) return std::nullopt;
    return std::span<const uint8_t>(iter.text + span->start, span->end - span->start);
}

std::optional<std::span<const uint8_t>> next_pretoken_slice_r50k_path(R50kPretokens& iter, DriverPath path) {
    FastIter it{iter.state, iter.text, iter.len};
    const std::optional<PretokenSpan> span = next_pretoken_r50k_path(it, path);
    if (!span) return std::nullopt;
    return std::span<const uint8_t>(iter.text + span->start, span->end - span->start);
}

}  // namespace quorvex
