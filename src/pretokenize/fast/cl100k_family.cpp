// The cl100k-family pretoken rules and steps.
//
// One routine cuts all four kinds: it is a template over the number of
// numbers a digit group takes (3, or 1 for single digits), over rule W1 (a
// whitespace run that reaches the end of the text is one pretoken) and over
// the class fold that turns a code point into one of the four classes the
// rules know. The fold is what LettersMarks, which reads letters and
// combining marks as one class, changes (MARK_CLASSES, marks as letters); the
// three cl100k kinds share BASIC_CLASSES.
//
// Speed: a pretoken is cut in one forward pass over its characters plus, for
// most rules, one look at the character after it. ASCII letter runs, the bulk
// of most text, are scanned eight bytes at a time; a character of 0x80 or above
// is decoded in place whenever four bytes of text remain from its first byte
// (decode_utf8_at, with its length tests, only near the end of the text).
#include "pretokenize/fast/cl100k_family.h"

#include <array>

#include "pretokenize/fast/cl100k_kernel.h"
#include "pretokenize/unicode.h"
#include "util/panic.h"

namespace quorvex {

namespace {

// The classes of the rules. For characters of 0x80 and above they are the
// BASIC_CLASSES values, so that the cl100k fold is the table itself.
constexpr unsigned LETTER = BASIC_LETTER;
constexpr unsigned NUMBER = BASIC_NUMBER;
constexpr unsigned WHITE = BASIC_SPACE;
constexpr unsigned OTHER = BASIC_OTHER;

constexpr const std::array<uint8_t, 128>& ASCII_CLASSES = BASIC_ASCII_CLASSES;

inline bool is_crlf(uint8_t b) noexcept { return b == 0x0A || b == 0x0D; }

using cl100k_detail::BasicFold;
using cl100k_detail::MarkFold;

// Class and length of the character of 0x80 or above at p (p < len). Decoded
// in place when four bytes remain (the same value and length decode_utf8_at
// gives), through decode_utf8_at otherwise.
template <class Fold>
[[gnu::always_inline]] inline CharClass multi_byte_char(const uint8_t* text, size_t len, size_t p,
                                                        const uint8_t* table) {
    if (len - p >= 4) {
        const uint8_t* q = text + p;
        const uint32_t b = q[0];
        uint32_t cp;
        unsigned n;
        if (b < 0xE0) {
            cp = ((b & 0x1F) << 6) | (q[1] & 0x3Fu);
            n = 2;
        } else if (b < 0xF0) {
            cp = ((b & 0x0F) << 12) | ((q[1] & 0x3Fu) << 6) | (q[2] & 0x3Fu);
            n = 3;
        } else {
            cp = ((b & 0x07) << 18) | ((q[1] & 0x3Fu) << 12) | ((q[2] & 0x3Fu) << 6) | (q[3] & 0x3Fu);
            if (cp > 0x10FFFF) cp = 0x10FFFF;
            n = 4;
        }
        return {Fold::of(table, cp), n};
    }
    const DecodedChar d = decode_utf8_at(text, len, p);
    return {Fold::of(table, d.code_point), d.len};
}

// Class and length of the character at p (p < len).
template <class Fold>
[[gnu::always_inline]] inline CharClass char_at(const uint8_t* text, size_t len, size_t p, const uint8_t* table) {
    const uint8_t b = text[p];
    if (b < 0x80) return {ASCII_CLASSES[b], 1};
    return multi_byte_char<Fold>(text, len, p, table);
}

// R3: the number run that continues at p after its first number, ending after
// kMaxNumbers numbers in all.
template <unsigned kMaxNumbers, class Fold>
[[gnu::always_inline]] inline size_t number_run(const uint8_t* text, size_t len, size_t p, const uint8_t* table) {
    for (unsigned taken = 1; taken < kMaxNumbers && p < len; ++taken) {
        const CharClass c = char_at<Fold>(text, len, p, table);
        if (c.cls != NUMBER) break;
        p += c.len;
    }
    return p;
}

// R4 after its first other character: the run of other characters that
// continues at p, then every CR and LF byte after it.
template <class Fold>
size_t other_run(const uint8_t* text, size_t len, size_t p, const uint8_t* table) {
    while (p < len) {
        const CharClass c = char_at<Fold>(text, len, p, table);
        if (c.cls != OTHER) break;
        p += c.len;
    }
    while (p < len && is_crlf(text[p])) ++p;
    return p;
}

// R5 from s, whose character is whitespace. The run's last character is where
// the forward walk last stepped, which on any bytes is a character start.
template <bool kEndRunWhole, class Fold>
size_t white_space_rule(const uint8_t* text, size_t len, size_t s, const uint8_t* table) {
    size_t q = s, last = s, after_crlf = 0;
    unsigned chars = 0;
    while (q < len) {
        const uint8_t b = text[q];
        unsigned n = 1;
        if (b < 0x80) {
            if (ASCII_CLASSES[b] != WHITE) break;
            if (is_crlf(b)) after_crlf = q + 1;
        } else {
            const CharClass c = multi_byte_char<Fold>(text, len, q, table);
            if (c.cls != WHITE) break;
            n = c.len;
        }
        last = q;
        q += n;
        ++chars;
    }
    if (kEndRunWhole && q >= len) return len;  // W1: \s++$
    if (after_crlf != 0) return after_crlf;     // W2: \s*[\r\n] (and \s*[\r\n]+)
    if (q >= len || chars == 1) return q;       // W3: \s+(?!\S) at the end; W5: \s+
    return last;                                // W4: leave the last character to the next pretoken
}

// R1: the end of the contraction that the apostrophe at s starts, or 0.
inline size_t contraction_end(const uint8_t* text, size_t len, size_t s) noexcept {
    if (s + 1 >= len) return 0;
    const uint8_t b1 = text[s + 1];
    const uint8_t l1 = b1 | 0x20;  // ASCII letters lower-cased; the tests below name only letters
    if (l1 == 's' || l1 == 't' || l1 == 'd' || l1 == 'm') return s + 2;
    if (s + 2 >= len) return 0;
    const uint8_t b2 = text[s + 2];
    const uint8_t l2 = b2 | 0x20;
    if (b1 == 0xC5 && b2 == 0xBF) return s + 3;  // U+017F folds to s
    if ((l1 == 'l' && l2 == 'l') || ((l1 == 'r' || l1 == 'v') && l2 == 'e')) return s + 3;
    return 0;
}

// The rules of a kind from the pretoken start s (s < len).
template <unsigned kMaxNumbers, bool kEndRunWhole, class Fold>
size_t cut(const uint8_t* text, size_t len, size_t s, const uint8_t* table) {
    const uint8_t c = text[s];
    CharClass first;
    if (c < 0x80) {
        first = {ASCII_CLASSES[c], 1};
        if (first.cls == LETTER) return letter_run<LETTER, char_at<Fold>>(text, len, s + 1, table);
        if (first.cls == NUMBER) return number_run<kMaxNumbers, Fold>(text, len, s + 1, table);
        if (is_crlf(c)) return white_space_rule<kEndRunWhole, Fold>(text, len, s, table);
        if (c == '\'') {
            if (const size_t e = contraction_end(text, len, s)) return e;
        }
    } else {
        first = multi_byte_char<Fold>(text, len, s, table);
        if (first.cls == LETTER) return letter_run<LETTER, char_at<Fold>>(text, len, s + first.len, table);
        if (first.cls == NUMBER) return number_run<kMaxNumbers, Fold>(text, len, s + first.len, table);
    }
    // Whitespace other than CR/LF, or an other character: a possible prefix.
    const size_t next = s + first.len;
    if (next < len) {
        const CharClass n = char_at<Fold>(text, len, next, table);
        if (n.cls == LETTER) return letter_run<LETTER, char_at<Fold>>(text, len, next + n.len, table);  // R2
        if (first.cls == OTHER) return other_run<Fold>(text, len, next, table);          // R4, no space
        if (c == ' ' && n.cls == OTHER) return other_run<Fold>(text, len, next + n.len, table);  // R4, space
    } else if (first.cls == OTHER) {
        return next;  // R4: the run is this one character
    }
    return white_space_rule<kEndRunWhole, Fold>(text, len, s, table);
}

template <unsigned kMaxNumbers, bool kEndRunWhole, class Fold>
size_t checked_cut(const uint8_t* text, size_t len, size_t start) {
    QV_CHECK(start < len, "index out of bounds: pretoken start at or past the end of the text");
    const size_t end = cut<kMaxNumbers, kEndRunWhole, Fold>(text, len, start, Fold::table());
    // A pretoken that stood still would make every caller loop forever.
    QV_CHECK(end > start && end <= len, "cl100k pretoken rules made an empty or out-of-range pretoken");
    return end;
}

using Kernel = Cl100kFamilyKernel;

// A kind's two kernels with its digit flag bound.
template <bool kDigitGroups>
struct Cl100kKernels {
    static Cl100kBlockMasks avx2(const uint8_t* text, size_t len, size_t n) noexcept {
        return block_boundaries_cl100k_avx2(text, len, n, kDigitGroups);
    }
    static Cl100kBlockMasks avx512(const uint8_t* text, size_t len, size_t n) noexcept {
        return block_boundaries_cl100k_avx512(text, len, n, kDigitGroups);
    }
};
struct LettersMarksKernels {
    static constexpr Kernel avx2 = block_boundaries_letters_marks_avx2;
    static constexpr Kernel avx512 = block_boundaries_letters_marks_avx512;
};

// The kernel a vector path uses: AVX-512 when has_avx512_path holds.
template <class Kernels>
Kernel process_kernel() noexcept {
    if (has_avx512_path()) return Kernels::avx512;
    QV_CHECK(has_avx2_path(), "cl100k step: block masks asked for on a processor without a vector path");
    return Kernels::avx2;
}

template <class Kernels>
Kernel path_kernel(DriverPath path) noexcept {
    return path == DriverPath::Avx512 ? Kernels::avx512 : path == DriverPath::Avx2 ? Kernels::avx2 : nullptr;
}

// Hands out the lowest pending boundary as the end of the pretoken at `pos`.
inline PretokenSpan take_pending(FastIter& iter) {
    FastState& s = iter.state;
    const uint64_t bit = static_cast<uint64_t>(__builtin_ctzll(s.pending));
    s.pending &= s.pending - 1;
    const PretokenSpan span{static_cast<size_t>(s.pos), static_cast<size_t>(s.block_base + bit)};
    QV_CHECK(span.start < span.end && span.end <= iter.len, "cl100k step: a block boundary did not advance the scan");
    s.pos = span.end;
    return span;
}

// Mask mode: takes the boundaries of the block that holds `pos` (classifying
// blocks as the scan reaches them, one block ahead) until one is pending, or
// until the bytes from `pos` must be cut by the rules (`slow_until` set past
// `pos`, or FAST_NONE at the last whole block). A boundary is taken only from
// `pos` on when the kernel itself has a boundary at `pos`: past a start that
// the rules reached through a slow stretch, the kernel's bits are those of a
// cut that may disagree there, so the rules go on to the kernel's next
// boundary instead.
inline void take_block_masks(FastIter& iter, Kernel kernel) {
    FastState& s = iter.state;
    const size_t len = iter.len;
    while (s.pos >= s.slow_until) {
        uint64_t from;  // the block's bits at or after `pos`
        if (s.slow != 0 && s.pos < s.block_base + 64) {
            // Back from a slow stretch that ended in this block.
            from = ~uint64_t{0} << (s.pos - s.block_base);
        } else {
            s.slow = 0;
            while (s.next_block + 64 <= s.pos) s.next_block += 64;
            if (s.next_block + 64 > len) {
                s.slow_until = FAST_NONE;  // no whole block left: the rules cut the rest
                return;
            }
            Cl100kBlockMasks masks;
            if (s.lookahead_base == s.next_block)
                masks = {s.lookahead_boundaries, s.lookahead_slow};
            else
                masks = kernel(iter.text, len, s.next_block);
            s.block_base = s.next_block;
            s.next_block += 64;
            s.boundaries = masks.boundaries;
            s.slow = masks.slow;
            if (s.block_base + 128 <= len) {
                const Cl100kBlockMasks ahead = kernel(iter.text, len, s.next_block);
                s.lookahead_base = s.next_block;
                s.lookahead_boundaries = ahead.boundaries;
                s.lookahead_slow = ahead.slow;
            } else {
                s.lookahead_base = FAST_NONE;
            }
            from = s.pos > s.block_base ? ~uint64_t{0} << (s.pos - s.block_base) : ~uint64_t{0};
        }
        uint64_t slow = s.slow & from;
        uint64_t at = 0;  // the bit of `pos`, when it lies in the block
        if (s.pos >= s.block_base) {
            at = uint64_t{1} << (s.pos - s.block_base);
            if ((s.boundaries & at) == 0) {
                slow |= at;
                s.slow |= at;
            }
        }
        if (slow != 0) {
            const unsigned f = static_cast<unsigned>(__builtin_ctzll(slow));
            s.pending = s.boundaries & from & ((uint64_t{1} << f) - 1);
            const uint64_t sure = s.boundaries & (~uint64_t{0} << f);
            s.slow_until = s.block_base + (sure != 0 ? static_cast<unsigned>(__builtin_ctzll(sure)) : 64);
        } else {
            s.pending = s.boundaries & from;
            s.slow = 0;  // nothing slow is left at or after `pos` in this block
        }
        // A boundary at `pos` starts the pretoken being cut; it is no end.
        s.pending &= ~at;
        if (s.pending != 0) return;
    }
}

// The step of a kind: pending boundaries first, then the block masks in mask
// mode, then the rules from `pos`. `kernel` null: the rules only.
template <size_t (*Rules)(const uint8_t*, size_t, size_t)>
std::optional<PretokenSpan> step(FastIter& iter, Kernel kernel) {
    FastState& s = iter.state;
    if (s.pending != 0) return take_pending(iter);
    if (kernel != nullptr && s.pos >= s.slow_until) {
        take_block_masks(iter, kernel);
        if (s.pending != 0) return take_pending(iter);
    }
    if (s.pos >= iter.len) return std::nullopt;
    const size_t start = static_cast<size_t>(s.pos);
    const size_t end = Rules(iter.text, iter.len, start);
    s.pos = end;
    return PretokenSpan{start, end};
}

// The step with the kernels of this process (none when `slow_until` is
// FAST_NONE, so that a scalar state never asks for the feature word's path).
template <size_t (*Rules)(const uint8_t*, size_t, size_t), class Kernels>
std::optional<PretokenSpan> process_step(FastIter& iter) {
    const bool mask_mode = iter.state.slow_until != FAST_NONE && iter.state.pos >= iter.state.slow_until &&
                           iter.state.pending == 0;
    return step<Rules>(iter, mask_mode ? process_kernel<Kernels>() : nullptr);
}

}  // namespace

size_t pretoken_end_cl100k(const uint8_t* text, size_t len, size_t start) {
    return checked_cut<3, true, BasicFold>(text, len, start);
}

size_t pretoken_end_cl100k_single_digits(const uint8_t* text, size_t len, size_t start) {
    return checked_cut<1, false, BasicFold>(text, len, start);
}

size_t pretoken_end_cl100k_newline_runs(const uint8_t* text, size_t len, size_t start) {
    return checked_cut<3, false, BasicFold>(text, len, start);
}

size_t pretoken_end_letters_marks(const uint8_t* text, size_t len, size_t start) {
    return checked_cut<1, false, MarkFold>(text, len, start);
}

std::optional<PretokenSpan> next_pretoken_cl100k(FastIter& iter) {
    return process_step<pretoken_end_cl100k, Cl100kKernels<true>>(iter);
}

std::optional<PretokenSpan> next_pretoken_cl100k_single_digits(FastIter& iter) {
    return process_step<pretoken_end_cl100k_single_digits, Cl100kKernels<false>>(iter);
}

std::optional<PretokenSpan> next_pretoken_cl100k_newline_runs(FastIter& iter) {
    return process_step<pretoken_end_cl100k_newline_runs, Cl100kKernels<true>>(iter);
}

std::optional<PretokenSpan> next_pretoken_letters_marks(FastIter& iter) {
    return process_step<pretoken_end_letters_marks, LettersMarksKernels>(iter);
}

Cl100kFamilyKernel cl100k_family_kernel(FastKind kind, DriverPath path) {
    QV_CHECK(path != DriverPath::Scalar, "cl100k kernels: the scalar path has no kernel");
    switch (kind) {
        case FastKind::Cl100k:
        case FastKind::Cl100kNewlineRuns:
            return path_kernel<Cl100kKernels<true>>(path);
        case FastKind::Cl100kSingleDigits:
            return path_kernel<Cl100kKernels<false>>(path);
        case FastKind::LettersMarks:
            return path_kernel<LettersMarksKernels>(path);
        default:
            break;
    }
    internal_failure("not a cl100k-family pretokenizer kind: " + std::to_string(static_cast<unsigned>(kind)));
}

std::optional<PretokenSpan> next_pretoken_cl100k_family_path(FastKind kind, FastIter& iter, DriverPath path) {
    QV_CHECK(driver_path_available(path), "cl100k step: path not available on this processor");
    const Kernel kernel = path == DriverPath::Scalar ? nullptr : cl100k_family_kernel(kind, path);
    switch (kind) {
        case FastKind::Cl100k:
            return step<pretoken_end_cl100k>(iter, kernel);
        case FastKind::Cl100kSingleDigits:
            return step<pretoken_end_cl100k_single_digits>(iter, kernel);
        case FastKind::Cl100kNewlineRuns:
            return step<pretoken_end_cl100k_newline_runs>(iter, kernel);
        case FastKind::LettersMarks:
            return step<pretoken_end_letters_marks>(iter, kernel);
        default:
            break;
    }
    internal_failure("not a cl100k-family pretokenizer kind: " + std::to_string(static_cast<unsigned>(kind)));
}

}  // namespace quorvex
