// The CjkSplit step and its chunk drivers (see cjk_split.h for the rules).
//
// The step decides one pretoken from the character at the position and the
// characters after it. Pattern 3's alternatives, tried in order at a character
// c followed by d (d in the same segment), reduce to:
//
//   c ASCII punctuation, d ASCII letter        c and the ASCII letter run after it
//   c letter or mark                           the letter-and-mark run
//   c not CR/LF/letter/punct, d letter or mark c and the letter-and-mark run after it
//   c punct, or c the space and d punct        [space] punct run, then the CR/LF run
//   c white space                              the white-space rule (ws_rule below)
//   anything else (an "other" character)       the stretch of such characters
//
// and the digit groups and CJK runs of the first two patterns end every run.
#include "pretokenize/cjk_split.h"

#include <array>

#include "pretokenize/fast/mask.h"
#include "pretokenize/unicode.h"

namespace quorvex {

namespace {

// What a character is to the rules. A plain segment holds only the kinds up
// to Other; numbers and the three CJK kinds end it.
enum Kind : uint8_t {
    K_ALPHA,      // ASCII letter (a byte)
    K_LETTER,     // non-ASCII letter
    K_MARK,       // mark
    K_NUMBER,     // ASCII digit or non-ASCII number
    K_APUNCT,     // one of the 32 ASCII punctuation and symbol bytes
    K_PUNCT,      // non-ASCII punctuation or symbol
    K_SPACE,      // the byte 0x20
    K_CRLF,       // the bytes 0x0A, 0x0D
    K_WS,         // 0x09, 0x0B, 0x0C and non-ASCII white space
    K_OTHER,      // ASCII control bytes and every other non-ASCII character
    K_CJK_LM,     // CJK letter or mark
    K_CJK_PS,     // CJK punctuation or symbol
    K_CJK_OTHER,  // any other CJK character (unassigned ones included)
    K_END,        // past the end of the text
};

using KindSet = uint16_t;
constexpr KindSet bit(Kind k) noexcept { return KindSet(1u << k); }
constexpr bool in(Kind k, KindSet set) noexcept { return (set >> k) & 1; }

constexpr KindSet LETTER_MARK = bit(K_ALPHA) | bit(K_LETTER) | bit(K_MARK);
constexpr KindSet PUNCT_SYMBOL = bit(K_APUNCT) | bit(K_PUNCT);
constexpr KindSet WHITE_SPACE = bit(K_SPACE) | bit(K_CRLF) | bit(K_WS);
// What ends a plain segment: a digit group, a CJK run, the end of the text.
constexpr KindSet SEGMENT_END = bit(K_NUMBER) | bit(K_CJK_LM) | bit(K_CJK_PS) | bit(K_CJK_OTHER) | bit(K_END);

constexpr std::array<Kind, 128> make_ascii_kinds() {
    std::array<Kind, 128> t{};
    for (unsigned b = 0; b < 128; ++b) {
        Kind k = K_OTHER;
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))
            k = K_ALPHA;
        else if (b >= '0' && b <= '9')
            k = K_NUMBER;
        else if (b == 0x20)
            k = K_SPACE;
        else if (b == 0x0A || b == 0x0D)
            k = K_CRLF;
        else if (b == 0x09 || b == 0x0B || b == 0x0C)
            k = K_WS;
        else if ((b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) ||
                 (b >= 0x7B && b <= 0x7E))
            k = K_APUNCT;
        t[b] = k;
    }
    return t;
}
constexpr std::array<Kind, 128> ASCII_KINDS = make_ascii_kinds();

// MARK_CLASSES value -> kind, outside the CJK ranges and inside them.
constexpr Kind PLAIN_KIND[16] = {K_LETTER, K_NUMBER, K_WS,    K_MARK,  K_PUNCT, K_OTHER, K_OTHER, K_OTHER,
                                 K_OTHER,  K_OTHER,  K_OTHER, K_OTHER, K_OTHER, K_OTHER, K_OTHER, K_OTHER};
constexpr Kind CJK_KIND[16] = {K_CJK_LM,    K_CJK_OTHER, K_CJK_OTHER, K_CJK_LM,    K_CJK_PS,    K_CJK_OTHER,
                               K_CJK_OTHER, K_CJK_OTHER, K_CJK_OTHER, K_CJK_OTHER, K_CJK_OTHER, K_CJK_OTHER,
                               K_CJK_OTHER, K_CJK_OTHER, K_CJK_OTHER, K_CJK_OTHER};

constexpr bool is_cjk(uint32_t cp) noexcept {
    return cp - 0x4E00u <= 0x9FA5u - 0x4E00u || cp - 0x3040u <= 0x30FFu - 0x3040u;
}

constexpr bool is_ascii_letter(uint8_t b) noexcept { return static_cast<uint8_t>((b | 0x20) - 0x61) <= 25; }

struct Char {
    Kind kind;
    uint32_t len;  // bytes, 1..4
};

constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;

// Bit 7 of each byte of an ASCII-only word (no top bit set) that is not an
// ASCII letter. Each byte is lower-cased with 0x20 and tested for 'a'..'z'; no
// lane carries into the next, since every lane stays below 0x80 + 0x1F.
inline uint64_t non_letter_bits(uint64_t w) noexcept {
    const uint64_t lower = w | 0x2020202020202020ull;
    const uint64_t ge_a = lower + 0x1F1F1F1F1F1F1F1Full;  // top bit set when the lane >= 0x61
    const uint64_t gt_z = lower + 0x0505050505050505ull;  // top bit set when the lane >= 0x7B
    return ~(ge_a & ~gt_z) & HIGH_BITS;
}

// The text as the step reads it: every read is below `len`.
struct Scanner {
    const uint8_t* text;
    size_t len;
    const uint8_t* marks;  // MARK_CLASSES

    // The character that starts at q (q < len).
    Char at(size_t q) const {
        const uint8_t b = text[q];
        if (b < 0x80) return {ASCII_KINDS[b], 1};
        const DecodedChar d = decode_utf8_at(text, len, q);
        const unsigned cls = nibble_class_in(marks, d.code_point);
        return {is_cjk(d.code_point) ? CJK_KIND[cls] : PLAIN_KIND[cls], d.len};
    }

    Kind kind_at(size_t q) const { return q < len ? at(q).kind : K_END; }

    // From q over the characters whose kind is in `set`.
    size_t run(size_t q, KindSet set) const {
        while (q < len) {
            const Char c = at(q);
            if (!in(c.kind, set)) break;
            q += c.len;
        }
        return q;
    }

    // From q over letters and marks of a plain segment; ASCII letters eight
    // bytes at a time.
    size_t letter_mark_run(size_t q) const {
        while (q < len) {
            if (len - q >= 8) {
                const uint64_t w = load_u64_le(text + q);
                if ((w & HIGH_BITS) == 0) {
                    const uint64_t stop = non_letter_bits(w);
                    if (stop == 0) {
                        q += 8;
                        continue;
                    }
                    return q + (static_cast<unsigned>(__builtin_ctzll(stop)) >> 3);
                }
            }
            const uint8_t b = text[q];
            if (b < 0x80) {
                if (!is_ascii_letter(b)) return q;
                ++q;
                continue;
            }
            const Char c = at(q);
            if (!in(c.kind, LETTER_MARK)) return q;
            q += c.len;
        }
        return q;
    }

    // From q over ASCII letters only (alternative 1).
    size_t ascii_letter_run(size_t q) const {
        while (len - q >= 8) {
            const uint64_t w = load_u64_le(text + q);
            if ((w & HIGH_BITS) != 0) break;
            const uint64_t stop = non_letter_bits(w);
            if (stop != 0) return q + (static_cast<unsigned>(__builtin_ctzll(stop)) >> 3);
            q += 8;
        }
        while (q < len && is_ascii_letter(text[q])) ++q;
        return q;
    }

    size_t crlf_run(size_t q) const {
        while (q < len && (text[q] == 0x0A || text[q] == 0x0D)) ++q;
        return q;
    }

    // Alternative 3 from q (the first punctuation or symbol character).
    size_t punct_run(size_t q) const { return crlf_run(run(q, PUNCT_SYMBOL)); }

    // From q (just after an "other" character that is not followed by a
    // letter or mark of its segment) over further such characters: the stretch
    // ends before the first character of another kind and before an other
    // character that a letter or mark follows (where alternative 2 starts).
    size_t other_stretch(size_t q, Kind other, KindSet letters) const {
        while (q < len) {
            const Char c = at(q);
            if (c.kind != other) break;
            const size_t next = q + c.len;
            if (in(kind_at(next), letters)) break;
            q = next;
        }
        return q;
    }

    // The white-space rule from p (a white-space character that no earlier
    // alternative takes): after the run's last CR/LF when it has one
    // (\s*[\r\n]+); the whole run when it reaches the segment's end
    // (\s+(?!\S)); else the run without its last character when it has two or
    // more; else the one character (\s+).
    //
    // The last character's start comes from this forward walk. Stepping back
    // over 0x80-0xBF bytes would disagree with the walk on a stray
    // continuation byte (20 80 A0 61: the walk reads 80 A0 as one character,
    // the step back would land on 20 and give an empty pretoken).
    size_t ws_rule(size_t p) const {
        size_t q = p, last = p, after_crlf = 0, chars = 0;
        while (q < len) {
            const Char c = at(q);
            if (!in(c.kind, WHITE_SPACE)) break;
            if (c.kind == K_CRLF) after_crlf = q + 1;
            last = q;
            q += c.len;
            ++chars;
        }
        if (after_crlf != 0) return after_crlf;
        if (in(kind_at(q), SEGMENT_END)) return q;
        return chars >= 2 ? last : q;
    }

    // End of the pretoken that starts at p (p < len).
    size_t pretoken_end(size_t p) const {
        const Char c = at(p);
        const size_t n = p + c.len;  // just after c
        switch (c.kind) {
            case K_NUMBER: {
                size_t q = n;
                for (int group = 1; group < 3 && q < len; ++group) {
                    const Char d = at(q);
                    if (d.kind != K_NUMBER) break;
                    q += d.len;
                }
                return q;
            }
            case K_CJK_LM:
                return run(n, bit(K_CJK_LM));
            case K_CJK_PS:
                return run(n, bit(K_CJK_PS));  // a CJK run holds no CR or LF
            case K_CJK_OTHER:
                if (kind_at(n) == K_CJK_LM) return run(n, bit(K_CJK_LM));
                return other_stretch(n, K_CJK_OTHER, bit(K_CJK_LM));
            case K_ALPHA:
            case K_LETTER:
            case K_MARK:
                return letter_mark_run(n);
            case K_APUNCT:
                if (n < len && is_ascii_letter(text[n])) return ascii_letter_run(n);
                return punct_run(n);
            case K_PUNCT:
                return punct_run(n);
            case K_SPACE: {
                const Kind d = kind_at(n);
                if (in(d, PUNCT_SYMBOL)) return punct_run(n);
                if (in(d, LETTER_MARK)) return letter_mark_run(n);
                if (in(d, WHITE_SPACE)) return ws_rule(p);
                return n;  // before a segment's end or an other character
            }
            case K_WS:
                if (in(kind_at(n), LETTER_MARK)) return letter_mark_run(n);
                return ws_rule(p);
            case K_CRLF:
                return ws_rule(p);
            case K_OTHER:
                if (in(kind_at(n), LETTER_MARK)) return letter_mark_run(n);
                return other_stretch(n, K_OTHER, LETTER_MARK);
            case K_END:
                break;
        }
        internal_failure("cjk_split: no rule for the character at the position");
    }
};

}  // namespace

std::optional<PretokenSpan> next_pretoken_cjk_split(CjkSplitIter& iter) {
    const size_t p = iter.pos;
    const size_t end = iter.end;
    if (p >= end) return std::nullopt;
    QV_CHECK(end <= iter.len, "cjk_split: end offset past the text");
    const Scanner scanner{iter.text, end, MARK_CLASSES.bytes()};
    const size_t q = scanner.pretoken_end(p);
    // A pretoken that stood still would make every caller loop forever.
    QV_CHECK(q > p && q <= end, "cjk_split: empty or out-of-range pretoken");
    iter.pos = q;
    return PretokenSpan{p, q};
}

namespace {

QV_TARGET_SSE42 size_t fill_chunk_cjk_split_scalar(const uint8_t* text, size_t len, CjkSplitIter& iter,
                                                   PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_scalar<next_pretoken_cjk_split, Crc32cHash>(text, len, iter, out, cache);
}

size_t scalar_mul(const uint8_t* text, size_t len, CjkSplitIter& iter, PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_scalar<next_pretoken_cjk_split, MulHash>(text, len, iter, out, cache);
}

// A scalar frame over a copy of the state's `pos`, written back after it.
template <size_t (*Scalar)(const uint8_t*, size_t, CjkSplitIter&, PretokenRecord*, PrefetchTarget)>
size_t on_state(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out, PrefetchTarget cache) {
    uint64_t pos = state.pos;
    const uint64_t end = len;
    CjkSplitIter iter{pos, end, text, len};
    const size_t count = Scalar(text, len, iter, out, cache);
    state.pos = pos;
    return count;
}

}  // namespace

size_t fill_chunk_cjk_split(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                            PrefetchTarget cache) {
    if ((cpu_features() & CPU_FEATURE_SSE42) != 0)
        return on_state<fill_chunk_cjk_split_scalar>(text, len, state, out, cache);
    return on_state<scalar_mul>(text, len, state, out, cache);
}

const PathDrivers CJK_SPLIT_PATH_DRIVERS{{
    {on_state<fill_chunk_cjk_split_scalar>, on_state<scalar_mul>},
    {on_state<fill_chunk_cjk_split_scalar>, on_state<scalar_mul>},
    {on_state<fill_chunk_cjk_split_scalar>, on_state<scalar_mul>},
}};

}  // namespace quorvex
