// The o200k-family pretoken rules and steps: one implementation, with a
// compile-time switch for the two places where O200kNoContractions differs
// (no contraction suffix; every number character a pretoken of its own).
//
// How the rules follow the pattern (leftmost-first matching):
// - A pretoken is chosen by its first character c and the one after it, c2:
//   a letter or mark opens a letter run; a number a number group; a space
//   before a letter or mark, or any white space other than CR and LF or any
//   punctuation before one, is the one-character prefix of a letter run; a
//   space before punctuation leads a punctuation run; other white space goes
//   to the white-space rule. A mark is never taken as a prefix: at a start it
//   opens the letter run as a caseless letter, which ends the pretoken at the
//   same byte as the pattern's reading.
// - The letter run is "U*B+" or else "U+B*" (U: upper-only, caseless, marks;
//   B: lower-only, caseless, marks). Greedy U* then B+ with backtracking ends
//   the run after the B-stretch that follows the longest U-stretch when it
//   starts with a lower-only letter, otherwise just after the stretch's last
//   caseless letter or mark; a stretch of upper-only letters alone falls to
//   U+B*. So one forward scan with a "lower seen" flag and the end of the
//   last caseless character seen before it decides the run.
// - "\s*[\r\n]+" ends a white-space run after its last CR or LF byte,
//   "\s+(?!\S)" leaves the run's last character to the next pretoken unless
//   the run reaches the end, and "\s+" takes a run of one character.
#include "pretokenize/fast/o200k_family.h"

#include <array>

#include "pretokenize/unicode.h"
#include "util/panic.h"

namespace quorvex {

namespace {

// Character classes: the CASE_CLASSES values, which ASCII bytes get by byte
// tests.
constexpr unsigned UPPER = CASE_UPPER;            // A-Z; Lu, Lt
constexpr unsigned LOWER = CASE_LOWER;            // a-z; Ll
constexpr unsigned CASELESS = CASE_OTHER_LETTER;  // Lm, Lo
constexpr unsigned MARK = CASE_MARK;              // Mn, Mc, Me
constexpr unsigned NUMBER = CASE_NUMBER;          // 0-9; Nd, Nl, No
constexpr unsigned WHITE = CASE_SPACE;            // 0x09-0x0D, 0x20; the White_Space list
constexpr unsigned PUNCT = CASE_OTHER;            // every other byte below 0x80; everything else

constexpr std::array<uint8_t, 128> make_ascii_classes() {
    std::array<uint8_t, 128> t{};
    for (unsigned b = 0; b < 128; ++b) {
        if (b >= 'A' && b <= 'Z')
            t[b] = UPPER;
        else if (b >= 'a' && b <= 'z')
            t[b] = LOWER;
        else if (b >= '0' && b <= '9')
            t[b] = NUMBER;
        else if ((b >= 0x09 && b <= 0x0D) || b == 0x20)
            t[b] = WHITE;
        else
            t[b] = PUNCT;
    }
    return t;
}
constexpr std::array<uint8_t, 128> ASCII_CLASSES = make_ascii_classes();

// Classes 0 to 3: letters and marks, the characters a letter run takes.
inline bool letter_or_mark(unsigned cls) noexcept { return cls <= MARK; }

// Code point and length of the character whose lead byte (0x80 or above) is
// at p: in place while four bytes remain, through decode_utf8_at nearer the
// end; both read the same.
inline DecodedChar decode_at(const uint8_t* text, size_t len, size_t p) {
    if (p + 4 <= len) {
        const uint32_t b = text[p];
        if (b < 0xE0) return {((b & 0x1F) << 6) | (text[p + 1] & 0x3Fu), 2};
        if (b < 0xF0) return {((b & 0x0F) << 12) | ((text[p + 1] & 0x3Fu) << 6) | (text[p + 2] & 0x3Fu), 3};
        const uint32_t cp = ((b & 0x07) << 18) | ((text[p + 1] & 0x3Fu) << 12) | ((text[p + 2] & 0x3Fu) << 6) |
                            (text[p + 3] & 0x3Fu);
        return {cp < 0x10FFFF ? cp : 0x10FFFFu, 4};
    }
    return decode_utf8_at(text, len, p);
}

// Bit cp of U+0000..U+FFFF set when cp is a caseless letter or a mark: a
// letter run goes on through either alike, so a three-byte character of
// this kind needs one bit test instead of its class.
using CaselessBits = std::array<uint64_t, 1024>;

CaselessBits make_caseless_bits() {
    CaselessBits t{};
    const uint8_t* cases = CASE_CLASSES.bytes();
    for (uint32_t cp = 0; cp < 0x10000; ++cp) {
        const unsigned c = nibble_class_in(cases, cp);
        if (c == CASELESS || c == MARK) t[cp >> 6] |= uint64_t{1} << (cp & 63);
    }
    return t;
}

const uint64_t* caseless_bits() {
    static const CaselessBits bits = make_caseless_bits();
    return bits.data();
}

template <bool kContractions>
class Rules {
public:
    Rules(const uint8_t* text, size_t len) noexcept
        : text_(text), len_(len), cases_(CASE_CLASSES.bytes()), caseless_bits_(caseless_bits()) {}

    size_t pretoken_end(size_t p) const {
        const uint8_t b = text_[p];
        if (b < 0x80) {
            switch (ASCII_CLASSES[b]) {
                case UPPER:
                case LOWER:
                    return letter_pretoken(p, CharClass{ASCII_CLASSES[b], 1});
                case NUMBER:
                    return number_pretoken(p, 1);
                case WHITE:
                    if (b == 0x20) return after_space(p);
                    if (b == 0x0A || b == 0x0D) return white_space_rule(p);
                    return after_prefix(p, 1, WHITE);
                default:
                    return after_prefix(p, 1, PUNCT);
            }
        }
        const CharClass c = non_ascii_at(p);
        if (letter_or_mark(c.cls)) return letter_pretoken(p, c);
        if (c.cls == NUMBER) return number_pretoken(p, c.len);
        return after_prefix(p, c.len, c.cls);
    }

private:
    CharClass non_ascii_at(size_t p) const {
        const DecodedChar d = decode_at(text_, len_, p);
        return {nibble_class_in(cases_, d.code_point), d.len};
    }

    CharClass char_at(size_t p) const {
        const uint8_t b = text_[p];
        if (b < 0x80) return {ASCII_CLASSES[b], 1};
        return non_ascii_at(p);
    }

    // The letter run from p (a letter or mark), then the contraction suffix.
    size_t letter_pretoken(size_t p) const { return contraction_end(letter_run_end(p)); }
    // The same, with the run's first character already read.
    size_t letter_pretoken(size_t p, CharClass first) const {
        return contraction_end(letter_run_end(p, first));
    }

    size_t letter_run_end(size_t p) const { return letter_run_end(p, char_at(p)); }

    size_t letter_run_end(size_t p, CharClass first) const {
        // The first character is a letter or mark, which the loop below
        // would take whatever came before it.
        size_t q = p + first.len;
        bool lower = first.cls == LOWER;
        size_t caseless_end = first.cls >= CASELESS ? q : 0;  // 0: none (a set end is > p)
        // One exit test per character, the class's effects taken without
        // branches: the run's end is the only branch a word mispredicts. A
        // word of Chinese, Japanese or Hindi costs more by its start and end
        // than by its characters, and a loop of its own for runs of
        // three-byte caseless characters, or this loop kept out of line, was
        // slower on those languages; see bench/NOTES.md, section
        // src/pretokenize/fast/o200k_family.cpp.
        while (q < len_) {
            const uint8_t b = text_[q];
            unsigned cls, clen;
            if (b < 0x80) {
                cls = ASCII_CLASSES[b];
                clen = 1;
            } else {
                // decode_at's reading of a three-byte lead with four bytes
                // left.
                if ((b & 0xF0) == 0xE0 && q + 4 <= len_) {
                    const uint32_t cp = ((b & 0x0Fu) << 12) | ((text_[q + 1] & 0x3Fu) << 6) | (text_[q + 2] & 0x3Fu);
                    if ((caseless_bits_[cp >> 6] >> (cp & 63)) & 1) {
                        q += 3;
                        caseless_end = lower ? caseless_end : q;
                        continue;
                    }
                }
                const CharClass c = non_ascii_at(q);
                cls = c.cls;
                clen = c.len;
            }
            // An upper-case letter after a lower-case one ends the run, and
            // so does anything but a letter or mark.
            if (!letter_or_mark(cls) || (cls == UPPER && lower)) break;
            q += clen;
            lower |= cls == LOWER;
            caseless_end = cls >= CASELESS && !lower ? q : caseless_end;
        }
        if (lower || caseless_end == 0) return q;
        return caseless_end;
    }

    // "(?i:'s|'t|'re|'ve|'m|'ll|'d)?" after a letter run ending at e, by byte
    // tests; U+017F (C5 BF) folds to s.
    size_t contraction_end(size_t e) const {
        if constexpr (!kContractions) {
            return e;
        } else {
            if (e + 1 >= len_ || text_[e] != '\'') return e;
            const uint8_t b1 = text_[e + 1];
            const uint8_t f1 = b1 | 0x20;  // only A-Z and a-z fold onto these letters
            if (f1 == 's' || f1 == 't' || f1 == 'm' || f1 == 'd') return e + 2;
            if (e + 2 >= len_) return e;
            const uint8_t b2 = text_[e + 2];
            const uint8_t f2 = b2 | 0x20;
            if ((f1 == 'l' && f2 == 'l') || ((f1 == 'r' || f1 == 'v') && f2 == 'e')) return e + 3;
            if (b1 == 0xC5 && b2 == 0xBF) return e + 3;
            return e;
        }
    }

    // The number group from p, whose first character is `first_len` bytes.
    size_t number_pretoken(size_t p, unsigned first_len) const {
        size_t q = p + first_len;
        if constexpr (kContractions) {
            // "\p{N}{1,3}": up to two more number characters.
            const uint8_t* basics = nullptr;
            for (int i = 0; i < 2 && q < len_; ++i) {
                const uint8_t b = text_[q];
                if (b < 0x80) {
                    if (static_cast<uint8_t>(b - '0') >= 10) break;
                    ++q;
                    continue;
                }
                const DecodedChar d = decode_at(text_, len_, q);
                if (basics == nullptr) basics = BASIC_CLASSES.bytes();
                if (basic_class_in(basics, d.code_point) != BASIC_NUMBER) break;
                q += d.len;
            }
        }
        return q;
    }

    // The space at p: before a letter or mark it prefixes the letter run,
    // before punctuation it leads a punctuation run, before white space the
    // white-space rule decides, and otherwise (a number, the end) it stands
    // alone.
    size_t after_space(size_t p) const {
        const size_t n = p + 1;
        if (n >= len_) return n;
        const CharClass c2 = char_at(n);
        if (letter_or_mark(c2.cls)) return letter_pretoken(n, c2);
        if (c2.cls == WHITE) return white_space_rule(p);
        if (c2.cls == PUNCT) return punctuation_end(n + c2.len);
        return n;
    }

    // A character of class `cls` (white space other than the space, CR and
    // LF; or punctuation), `clen` bytes at p: the prefix of a letter run when
    // a letter or mark follows; otherwise the white-space rule, or a
    // punctuation run (a character alone at the end of the text).
    size_t after_prefix(size_t p, unsigned clen, unsigned cls) const {
        const size_t n = p + clen;
        if (n >= len_) return cls == WHITE ? white_space_rule(p) : n;
        const CharClass c2 = char_at(n);
        if (letter_or_mark(c2.cls)) return letter_pretoken(n, c2);
        if (cls == WHITE) return white_space_rule(p);
        return punctuation_end(n);
    }

    // The rest of a punctuation run from q (its first character lies before
    // q), then its tail of CR, LF and "/" bytes.
    size_t punctuation_end(size_t q) const {
        while (q < len_) {
            const uint8_t b = text_[q];
            if (b < 0x80) {
                if (ASCII_CLASSES[b] != PUNCT) break;
                ++q;
                continue;
            }
            const CharClass c = non_ascii_at(q);
            if (c.cls != PUNCT && c.cls != MARK) break;
            q += c.len;
        }
        while (q < len_ && (text_[q] == '\n' || text_[q] == '\r' || text_[q] == '/')) ++q;
        return q;
    }

    // White space from p (a white-space character), when it is no prefix.
    size_t white_space_rule(size_t p) const {
        size_t q = p, last = p, line_break_end = 0;
        unsigned chars = 0;
        while (q < len_) {
            const uint8_t b = text_[q];
            size_t next;
            if (b < 0x80) {
                if (ASCII_CLASSES[b] != WHITE) break;
                next = q + 1;
                if (b == '\n' || b == '\r') line_break_end = next;
            } else {
                const CharClass c = non_ascii_at(q);
                if (c.cls != WHITE) break;
                next = q + c.len;
            }
            last = q;
            q = next;
            ++chars;
        }
        if (line_break_end != 0) return line_break_end;  // "\s*[\r\n]+", also at the end of the text
        if (q >= len_ || chars == 1) return q;           // "\s+(?!\S)" at the end, or "\s+"
        return last;                                     // the last character starts the next pretoken
    }

    const uint8_t* text_;
    size_t len_;
    const uint8_t* cases_;
    const uint64_t* caseless_bits_;
};

template <bool kContractions>
size_t rules_end(const uint8_t* text, size_t len, size_t start) {
    QV_CHECK(start < len, "index out of bounds: pretoken start at or past the end of the text");
    return Rules<kContractions>(text, len).pretoken_end(start);
}

template <bool kContractions>
std::optional<PretokenSpan> step(FastIter& iter) {
    FastState& s = iter.state;
    if (s.pos >= iter.len) return std::nullopt;
    const size_t start = static_cast<size_t>(s.pos);
    const size_t end = Rules<kContractions>(iter.text, iter.len).pretoken_end(start);
    // A pretoken that stood still would make every caller loop forever.
    QV_CHECK(end > start && end <= iter.len, "o200k step: empty or out-of-range pretoken");
    s.pos = end;
    return PretokenSpan{start, end};
}

}  // namespace

// Flattened: the helpers of one cut are inlined into it, so the text, its
// length and the class table stay in registers instead of in a Rules object
// that each out-of-line helper reads back.
[[gnu::flatten]] size_t pretoken_end_o200k(const uint8_t* text, size_t len, size_t start) {
    return rules_end<true>(text, len, start);
}

[[gnu::flatten]] size_t pretoken_end_o200k_no_contractions(const uint8_t* text, size_t len, size_t start) {
    return rules_end<false>(text, len, start);
}

std::optional<PretokenSpan> next_pretoken_o200k(FastIter& iter) { return step<true>(iter); }

std::optional<PretokenSpan> next_pretoken_o200k_no_contractions(FastIter& iter) { return step<false>(iter); }

}  // namespace quorvex
