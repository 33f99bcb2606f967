// The non-ASCII block paths of the o200k family, which both kernels of a kind
// call out of line for a block that holds, or follows, bytes of 0x80 and
// above. One body serves both kinds; the kind without contractions has no
// digit groups and no apostrophe pass. Called by an AVX-512 kernel, a path
// reads the groups of a block's leads with AVX-512 instructions.
//
// The characters of the block are classed by CASE_CLASSES: most through
// groups of code points of one class (below), the rest decoded one per loop
// turn; their bytes join the kernel's masks, and the rules of the
// ASCII kernel then run over characters instead of bytes: a continuation byte
// never starts a pretoken, a punctuation prefix may be one to four bytes long,
// and a white-space character starts a pretoken at its lead. What the masks
// cannot settle is slow: numbers (a group of up to three may span ASCII and
// other digits), combining marks (both letter classes and punctuation to the
// pattern), white space of four bytes or running past the block, an upper-
// case letter after a caseless one (whether it starts depends on what follows).
// A dense block whose characters of 0x80 and above are all of three bytes
// (Hangul) is read first by a leaner path that needs none of the general
// reading of marks and white space (three_byte_chars_block); the kernels give
// the blocks dense in Chinese and Japanese characters to a path of their own
// (cjk_block), which classes those by the CJK groups and shares the rest.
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
#include <immintrin.h>

#include "pretokenize/fast/char_before_block.h"
#include "pretokenize/fast/letter_groups.h"
#include "pretokenize/fast/o200k_kernel.h"
#include "pretokenize/fast/utf8_block.h"
#include "pretokenize/unicode.h"

namespace quorvex {

namespace {

using namespace o200k_detail;
using cl100k_detail::bits_below;
using cl100k_detail::highest;
using letter_groups_detail::code_point_row;
using letter_groups_detail::one_bit_of;
using letter_groups_detail::read_ranges;
using letter_groups_detail::table_bit;
using letter_groups_detail::table_bits;
using letter_groups_detail::three_byte_group_bit;
using letter_groups_detail::three_byte_row;

// The number of combining marks in a block from which it is left to the rules
// whole.
constexpr int MARKS_PER_SLOW_BLOCK = 3;

// The ASCII classes of the pretoken rules (CASE_CLASSES values).
inline unsigned ascii_case_class(uint8_t b) noexcept {
    if (static_cast<uint8_t>(b - 'A') < 26) return CASE_UPPER;
    if (static_cast<uint8_t>(b - 'a') < 26) return CASE_LOWER;
    if (ascii_digit(b)) return CASE_NUMBER;
    if (ascii_white(b)) return CASE_SPACE;
    return CASE_OTHER;
}

// Groups of code points that share one class, read with byte shuffles so
// that most characters of a block are classed without a lookup of their own.
// A group's code: its CASE_CLASSES value when every code point of it has that
// value (and is well-formed UTF-8 in the group's byte form), except that
// GROUP_LETTER_OR_MARK stands for any mix of caseless letters and marks
// (marks alone included), and GROUP_MIXED for everything else. The three bits
// of the code are three bit tables, each of 32 bytes: byte `index`, bit `bit`.
//   two     two-byte characters: index b0 & 0x1F, bit (b1 >> 3) & 7 (8 code points)
//   three   three-byte characters: index ((b0 & 0x0F) << 1) | ((b1 >> 5) & 1),
//           bit (b1 >> 2) & 7 (256 code points)
//   e0, e3  three-byte characters with lead 0xE0 and b1 of 0xA0 and above
//           (U+0800..U+0FFF), and with lead 0xE3 and b1 below 0xA0
//           (U+3000..U+37FF): index b1 & 0x1F, bit (b2 >> 3) & 7 (8 code
//           points), for the scripts whose 256-point groups are mixed
//           (Indic scripts, kana and CJK punctuation)
constexpr unsigned GROUP_LETTER_OR_MARK = CASE_MARK;
constexpr unsigned GROUP_MIXED = 7;
static_assert(CASE_OTHER < GROUP_MIXED);

struct CaseGroups {
    alignas(16) uint8_t two[3][32];
    alignas(16) uint8_t three[3][32];
    alignas(16) uint8_t e0[3][32];
    alignas(16) uint8_t e3[3][32];
};

// The code of the code points first, first + step, ... (count of them);
// `well_formed` tells which of them the group's byte form reaches without an
// overlong form or a surrogate.
template <class WellFormed>
unsigned group_code(const uint8_t* classes, uint32_t first, uint32_t count, WellFormed well_formed) {
    unsigned seen = 0;  // bit per class
    for (uint32_t cp = first; cp < first + count; ++cp) {
        if (!well_formed(cp)) return GROUP_MIXED;
        seen |= 1u << nibble_class_in(classes, cp);
    }
    if (seen == (1u << CASE_UPPER) || seen == (1u << CASE_LOWER) || seen == (1u << CASE_OTHER_LETTER) ||
        seen == (1u << CASE_NUMBER) || seen == (1u << CASE_SPACE) || seen == (1u << CASE_OTHER))
        return static_cast<unsigned>(__builtin_ctz(seen));
    if ((seen & ~((1u << CASE_OTHER_LETTER) | (1u << CASE_MARK))) == 0) return GROUP_LETTER_OR_MARK;
    return GROUP_MIXED;
}

inline void set_code(uint8_t (&planes)[3][32], unsigned index, unsigned bit, unsigned code) {
    for (unsigned k = 0; k < 3; ++k)
        if ((code >> k) & 1) planes[k][index] |= static_cast<uint8_t>(1u << bit);
}

// The groups' tables, built once. Out of line, so that a block path asking
// for them inlines case_groups below, the static's guard test: with the build
// in its initializer the compiler kept case_groups out of line, a call that
// showed in the o200k driver's profile (bench/NOTES.md, section
// src/pretokenize/fast/o200k_non_ascii.cpp).
[[gnu::noinline]] CaseGroups build_case_groups() {
    const uint8_t* classes = CASE_CLASSES.bytes();
    const auto three_byte = [](uint32_t cp) { return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF); };
    CaseGroups g{};
    for (unsigned i = 0; i < 32; ++i) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            set_code(g.two, i, bit,
                     group_code(classes, (i << 6) | (bit << 3), 8, [](uint32_t cp) { return cp >= 0x80; }));
            set_code(g.three, i, bit,
                     group_code(classes, ((i >> 1) << 12) | (((i & 1) << 5 | (bit << 2)) << 6), 256, three_byte));
            set_code(g.e0, i, bit, group_code(classes, 0x800 | (i << 6) | (bit << 3), 8, three_byte));
            set_code(g.e3, i, bit, group_code(classes, 0x3000 | (i << 6) | (bit << 3), 8, three_byte));
        }
    }
    return g;
}

inline const CaseGroups& case_groups() {
    static const CaseGroups groups = build_case_groups();
    return groups;
}

// The three code bits of a group table for 32 bytes.
struct Planes32 {
    uint32_t p[3];
};
[[gnu::always_inline]] QV_TARGET_O200K_AVX2 inline Planes32 table_code(const uint8_t (&planes)[3][32], __m256i idx,
                                                                        __m256i one_bit) noexcept {
    return {{table_bit(planes[0], idx, one_bit), table_bit(planes[1], idx, one_bit),
             table_bit(planes[2], idx, one_bit)}};
}

// The same for 64 bytes, with the table's row and the bit's index (not the
// bit itself) as letter_groups.h's table_bits_avx512 takes them.
struct Planes64 {
    uint64_t p[3];
};
[[gnu::always_inline]] QV_TARGET_O200K_AVX512 inline Planes64 table_code_avx512(const uint8_t (&planes)[3][32],
                                                                                 __m512i idx, __m512i bit) noexcept {
    using letter_groups_detail::table_bits_avx512;
    return {{table_bits_avx512(planes[0], idx, bit), table_bits_avx512(planes[1], idx, bit),
             table_bits_avx512(planes[2], idx, bit)}};
}

// The codes of the groups of 256 code points (CaseGroups::three) that the
// bytes read as three-byte leads fall in, b0 and b1 the bytes at p and p + 1.
[[gnu::always_inline]] QV_TARGET_O200K_AVX2 inline Planes32 three_byte_code(const CaseGroups& g, __m256i b0,
                                                                             __m256i b1) noexcept {
    return table_code(g.three, three_byte_row(b0, b1), one_bit_of(three_byte_group_bit(b1)));
}
[[gnu::always_inline]] QV_TARGET_O200K_AVX512 inline Planes64 three_byte_code_avx512(const CaseGroups& g, __m512i b0,
                                                                                      __m512i b1) noexcept {
    return table_code_avx512(g.three, letter_groups_detail::three_byte_row_avx512(b0, b1),
                             letter_groups_detail::three_byte_group_bit_avx512(b1));
}

// The group codes of the leads of text[n .. n+64) (their code bits in
// plane[0..2] at the lead's bit; GROUP_MIXED where no group settles it).
// Reads text[n .. n+66). The leads of mixed groups are looked up one by one
// later: tables of one code per code point for them were no faster on
// Vietnamese (bench/NOTES.md, section
// src/pretokenize/fast/o200k_non_ascii.cpp).
struct LeadCodes {
    uint64_t plane[3];
};
QV_TARGET_O200K_AVX2 LeadCodes lead_group_codes(const uint8_t* text, size_t n, uint64_t lead2, uint64_t lead3) {
    const CaseGroups& g = case_groups();
    // Leads that are neither two- nor three-byte ones (four-byte leads) get
    // all three bits: GROUP_MIXED. The codes gather in scalars (see
    // lead_group_codes_avx512).
    const uint64_t rest = ~(lead2 | lead3);
    uint64_t p0 = rest, p1 = rest, p2 = rest;
    const auto add = [&](const Planes32& t, uint32_t leads, unsigned shift) {
        p0 |= uint64_t{t.p[0] & leads} << shift;
        p1 |= uint64_t{t.p[1] & leads} << shift;
        p2 |= uint64_t{t.p[2] & leads} << shift;
    };
    const __m256i seven = _mm256_set1_epi8(7);
    const __m256i low5 = _mm256_set1_epi8(0x1F);
    for (unsigned h = 0; h < 2; ++h) {
        const uint8_t* p = text + n + 32 * h;
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const unsigned shift = 32 * h;
        // 16-bit shifts; the masks drop the bits that cross between bytes.
        if (const uint32_t lead2_here = static_cast<uint32_t>(lead2 >> shift); lead2_here != 0)
            add(table_code(g.two, _mm256_and_si256(b0, low5),
                           one_bit_of(_mm256_and_si256(_mm256_srli_epi16(b1, 3), seven))),
                lead2_here, shift);
        const uint32_t lead3_here = static_cast<uint32_t>(lead3 >> shift);
        if (lead3_here != 0) {
            const __m256i upper_half = _mm256_cmpeq_epi8(_mm256_and_si256(b1, _mm256_set1_epi8(0x20)),
                                                         _mm256_set1_epi8(0x20));
            const uint32_t e0_here = lead3_here & static_cast<uint32_t>(_mm256_movemask_epi8(
                _mm256_and_si256(_mm256_cmpeq_epi8(b0, _mm256_set1_epi8(static_cast<char>(0xE0))), upper_half)));
            const uint32_t e3_here = lead3_here & static_cast<uint32_t>(_mm256_movemask_epi8(
                _mm256_andnot_si256(upper_half, _mm256_cmpeq_epi8(b0, _mm256_set1_epi8(static_cast<char>(0xE3))))));
            if (const uint32_t coarse3 = lead3_here & ~(e0_here | e3_here); coarse3 != 0)
                add(three_byte_code(g, b0, b1), coarse3, shift);
            if ((e0_here | e3_here) != 0) {
                const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
                const __m256i fidx = _mm256_and_si256(b1, low5);
                const __m256i fbit = one_bit_of(_mm256_and_si256(_mm256_srli_epi16(b2, 3), seven));
                if (e0_here != 0) add(table_code(g.e0, fidx, fbit), e0_here, shift);
                if (e3_here != 0) add(table_code(g.e3, fidx, fbit), e3_here, shift);
            }
        }
    }
    return {{p0, p1, p2}};
}

// lead_group_codes for the AVX-512 kernels: one pass over the 64 bytes, each
// answer straight into a mask register; with the AVX-512 forms of the
// three-byte readers below, faster than the AVX2 forms on the scripts of
// short non-Latin words. The codes gather in scalars, not in arrays: with
// arrays, the compiler stored the masks to the stack one word at a time and
// read them back two at a time, a stall. Figures: bench/NOTES.md, section
// src/pretokenize/fast/o200k_non_ascii.cpp.
QV_TARGET_O200K_AVX512 LeadCodes lead_group_codes_avx512(const uint8_t* text, size_t n, uint64_t lead2,
                                                        uint64_t lead3) {
    const CaseGroups& g = case_groups();
    // Leads that are neither two- nor three-byte ones (four-byte leads) get
    // all three bits: GROUP_MIXED.
    const uint64_t rest = ~(lead2 | lead3);
    uint64_t p0 = rest, p1 = rest, p2 = rest;
    const auto add = [&](const Planes64& t, uint64_t leads) {
        p0 |= t.p[0] & leads;
        p1 |= t.p[1] & leads;
        p2 |= t.p[2] & leads;
    };
    const __m512i b0 = _mm512_loadu_si512(text + n);
    const __m512i b1 = _mm512_loadu_si512(text + n + 1);
    const __m512i seven = _mm512_set1_epi8(7);
    const __m512i low5 = _mm512_set1_epi8(0x1F);
    if (lead2 != 0) {
        // 16-bit shifts; the masks drop the bits that cross between bytes.
        add(table_code_avx512(g.two, _mm512_and_si512(b0, low5), _mm512_and_si512(_mm512_srli_epi16(b1, 3), seven)),
            lead2);
    }
    if (lead3 != 0) {
        const uint64_t upper_half = _mm512_test_epi8_mask(b1, _mm512_set1_epi8(0x20));
        const uint64_t is_e0 =
            lead3 & upper_half & _mm512_cmpeq_epi8_mask(b0, _mm512_set1_epi8(static_cast<char>(0xE0)));
        const uint64_t is_e3 =
            lead3 & ~upper_half & _mm512_cmpeq_epi8_mask(b0, _mm512_set1_epi8(static_cast<char>(0xE3)));
        if (const uint64_t coarse3 = lead3 & ~(is_e0 | is_e3); coarse3 != 0)
            add(three_byte_code_avx512(g, b0, b1), coarse3);
        if ((is_e0 | is_e3) != 0) {
            const __m512i b2 = _mm512_loadu_si512(text + n + 2);
            const __m512i fidx = _mm512_and_si512(b1, low5);
            const __m512i fbit = _mm512_and_si512(_mm512_srli_epi16(b2, 3), seven);
            if (is_e0 != 0) add(table_code_avx512(g.e0, fidx, fbit), is_e0);
            if (is_e3 != 0) add(table_code_avx512(g.e3, fidx, fbit), is_e3);
        }
    }
    return {{p0, p1, p2}};
}

// The bytes of text[n .. n+64) that, read as the lead of a three-byte
// character, fall in a group of 256 code points (CaseGroups' `three`) of
// caseless letters and marks (`runs`), and of punctuation. Reads
// text[n .. n+65).
struct ThreeByteLeads {
    uint64_t runs, punct;
};

// The runs and the punctuation among leads whose group codes come as three
// bit planes (plane k holds bit k of each lead's code): codes
// CASE_OTHER_LETTER and GROUP_LETTER_OR_MARK (0b010, 0b011) are runs,
// CASE_OTHER (0b110) is punctuation.
inline ThreeByteLeads runs_and_punct(uint64_t p0, uint64_t p1, uint64_t p2) noexcept {
    return {p1 & ~p2, p1 & p2 & ~p0};
}
QV_TARGET_O200K_AVX2 ThreeByteLeads three_byte_leads(const uint8_t* text, size_t n) {
    const CaseGroups& g = case_groups();
    ThreeByteLeads out{0, 0};
    for (unsigned h = 0; h < 2; ++h) {
        const uint8_t* p = text + n + 32 * h;
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const Planes32 t = three_byte_code(g, b0, b1);
        const ThreeByteLeads sets = runs_and_punct(t.p[0], t.p[1], t.p[2]);
        out.runs |= sets.runs << (32 * h);
        out.punct |= sets.punct << (32 * h);
    }
    return out;
}

// One bit per code point of U+0800-U+0FFF (the Indic scripts, Sinhala, Thai,
// Lao, Tibetan), whose groups of eight still mix letters and marks with
// digits, punctuation and unassigned code points (Tamil's vowel signs share
// theirs with gaps): caseless letters and marks (`runs`) and punctuation
// (`punct`), 256 code points a table, table (b1 >> 2) & 7 for lead 0xE0 and
// b1 of 0xA0 and above, row code_point_row(b1, b2), bit b2 & 7.
struct IndicCodePoints {
    alignas(16) uint8_t runs[8][32];
    alignas(16) uint8_t punct[8][32];
};

// Built once, out of line like build_case_groups.
[[gnu::noinline]] IndicCodePoints build_indic_code_points() {
    const uint8_t* classes = CASE_CLASSES.bytes();
    IndicCodePoints t{};
    for (unsigned c = 0; c < 0x800; ++c) {
        const unsigned cls = nibble_class_in(classes, 0x800 + c);
        if (cls == CASE_OTHER_LETTER || cls == CASE_MARK) set_code_point_bit(t.runs, c);
        if (cls == CASE_OTHER) set_code_point_bit(t.punct, c);
    }
    return t;
}

inline const IndicCodePoints& indic_code_points() {
    static const IndicCodePoints table = build_indic_code_points();
    return table;
}

// The same for the leads among `lead3` of a block of the Indic scripts or
// Thai: leads of 0xE0 with b1 of 0xA0 and above by IndicCodePoints, a table
// for each 256 code points the half holds (mostly one), the others by
// `three`, each table read only for a half of the block that has such leads.
// Reads text[n .. n+66).
QV_TARGET_O200K_AVX2 ThreeByteLeads indic_three_byte_leads(const uint8_t* text, size_t n, uint64_t lead3) {
    const CaseGroups& g = case_groups();
    ThreeByteLeads out{0, 0};
    for (unsigned h = 0; h < 2; ++h) {
        const uint32_t leads = static_cast<uint32_t>(lead3 >> (32 * h));
        if (leads == 0) continue;
        const uint8_t* p = text + n + 32 * h;
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i upper_half =
            _mm256_cmpeq_epi8(_mm256_and_si256(b1, _mm256_set1_epi8(0x20)), _mm256_set1_epi8(0x20));
        uint32_t e0 = leads & static_cast<uint32_t>(_mm256_movemask_epi8(
                                  _mm256_and_si256(_mm256_cmpeq_epi8(b0, _mm256_set1_epi8(static_cast<char>(0xE0))),
                                                   upper_half)));
        uint32_t runs = 0, punct = 0;
        if ((leads & ~e0) != 0) {
            const Planes32 t = three_byte_code(g, b0, b1);
            const ThreeByteLeads sets = runs_and_punct(t.p[0], t.p[1], t.p[2]);
            runs = static_cast<uint32_t>(sets.runs) & ~e0;
            punct = static_cast<uint32_t>(sets.punct) & ~e0;
        }
        if (e0 != 0) {
            const IndicCodePoints& cps = indic_code_points();
            const __m256i seven = _mm256_set1_epi8(7);
            const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
            // U+0900-U+09FF (Devanagari, Bengali) first, from tables whose
            // place does not wait for the text; then the others, each found
            // from its first lead.
            read_ranges(e0, p + 1, b1, code_point_row(b1, b2), _mm256_and_si256(b2, seven), cps.runs, cps.punct, runs,
                        punct, 1);
        }
        out.runs |= uint64_t{runs} << (32 * h);
        out.punct |= uint64_t{punct} << (32 * h);
    }
    return out;
}

// three_byte_leads and indic_three_byte_leads for the AVX-512 kernels, in one
// pass over the 64 bytes.
QV_TARGET_O200K_AVX512 ThreeByteLeads three_byte_leads_avx512(const uint8_t* text, size_t n) {
    const Planes64 t =
        three_byte_code_avx512(case_groups(), _mm512_loadu_si512(text + n), _mm512_loadu_si512(text + n + 1));
    return runs_and_punct(t.p[0], t.p[1], t.p[2]);
}

QV_TARGET_O200K_AVX512 ThreeByteLeads indic_three_byte_leads_avx512(const uint8_t* text, size_t n, uint64_t lead3) {
    const __m512i b0 = _mm512_loadu_si512(text + n);
    const __m512i b1 = _mm512_loadu_si512(text + n + 1);
    uint64_t e0 = lead3 & _mm512_test_epi8_mask(b1, _mm512_set1_epi8(0x20)) &
                  _mm512_cmpeq_epi8_mask(b0, _mm512_set1_epi8(static_cast<char>(0xE0)));
    ThreeByteLeads out{0, 0};
    if ((lead3 & ~e0) != 0) {
        const Planes64 t = three_byte_code_avx512(case_groups(), b0, b1);
        const ThreeByteLeads sets = runs_and_punct(t.p[0], t.p[1], t.p[2]);
        out.runs = sets.runs & ~e0;
        out.punct = sets.punct & ~e0;
    }
    if (e0 != 0) {
        const IndicCodePoints& cps = indic_code_points();
        const __m512i b2 = _mm512_loadu_si512(text + n + 2);
        // Devanagari's range first, as above.
        const __m512i row = letter_groups_detail::code_point_row_avx512(b1, b2);
        letter_groups_detail::read_ranges_avx512(e0, text + n + 1, b1, row, _mm512_and_si512(b2, _mm512_set1_epi8(7)),
                                                 cps.runs, cps.punct, out.runs, out.punct, 1);
    }
    return out;
}

// lead_group_codes and the three_byte_leads stay out of line: inlined into the
// block paths, they made the o200k chunk driver slower (bench/NOTES.md,
// section src/pretokenize/fast/o200k_non_ascii.cpp).
//
// The number of characters of 0x80 and above in a block from which they are
// classed by groups; fewer are looked up one by one, which costs less than
// reading the group tables.
constexpr int GROUP_LEADS = 8;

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
//
// One look-back for every block: a look-back of its own for a letter of two
// bytes right after another character of two bytes sped the chunk driver up
// but left a warm encode within the noise (bench/NOTES.md, section
// src/pretokenize/fast/o200k_non_ascii.cpp).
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
        // Only a character that may be a prefix or lie in a punctuation run
        // needs the one before it.
        if (j > CASE_OTHER_LETTER) before_class(c, nibble_class_in(classes, near.before.code_point), blocked);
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
                // A mark right after a letter lies in a letter run (the rules
                // go on through it as through a caseless letter, or, after a
                // contraction, open a run with it as one).
                if (j == CASE_MARK && ascii_letter(b)) j = CASE_OTHER_LETTER;
                blocked = flag(b == 0x20 || ascii_case_class(b) == CASE_OTHER);
            } else {
                if (!near.has_before) return false;
                const unsigned t = nibble_class_in(classes, near.before.code_point);
                if (j == CASE_MARK && t <= CASE_OTHER_LETTER)
                    j = CASE_OTHER_LETTER;
                else if (j > CASE_OTHER_LETTER)
                    before_class(c, t, blocked);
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

// Whether the three bytes at p are a well-formed character of three bytes
// (no overlong form, no surrogate), and its code point.
inline bool three_byte_char(const uint8_t* p, uint32_t& cp) noexcept {
    const uint32_t b0 = p[0], b1 = p[1], b2 = p[2];
    cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
    return (b0 & 0xF0) == 0xE0 && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && cp >= 0x800 &&
           cp - 0xD800 >= 0x800;
}

// The previous character's context (n >= 1) in the two cases most common in
// text of three-byte characters, without the general look-back: a caseless
// letter or mark of three bytes right after a letter of three bytes, or after
// up to MARKS_BACK more such marks that follow one (the rules go on through
// them all as through the letter's run), and a space right after a caseless
// letter of three bytes or punctuation of three bytes. Where previous_char
// reads these bytes it gives the same context, except that it places a mark
// only right after a letter, and leaves one after another mark to the rules.
// False otherwise (`out` unchanged).
constexpr unsigned MARKS_BACK = 3;
inline bool three_byte_before(const uint8_t* text, size_t n, const uint8_t* classes, PrevChar& out) {
    if (n < 6) return false;
    uint32_t cp, before;
    if (text[n - 1] == 0x20) {
        if (!three_byte_char(text + n - 4, before)) return false;
        const unsigned t = nibble_class_in(classes, before);
        if (t != CASE_OTHER_LETTER && t != CASE_OTHER) return false;
        out.c = BlockContext{};
        out.c.prev_ws = 1;
        out.c.prev_space = 1;
        out.c.prev_prefix_blocked = flag(t == CASE_OTHER);
        out.in = 0;
        out.cls = CASE_SPACE;
        return true;
    }
    const auto lead3_at = [&](size_t q) { return (text[q] & 0xF0) == 0xE0; };
    const size_t q = lead3_at(n - 1) ? n - 1 : lead3_at(n - 2) ? n - 2 : n - 3;
    if (!three_byte_char(text + q, cp) || !three_byte_char(text + q - 3, before)) return false;
    const unsigned j = nibble_class_in(classes, cp);
    if (j != CASE_OTHER_LETTER) {
        if (j != CASE_MARK) return false;
        // A mark goes on with a letter's run when the marks before it, back
        // to that letter, are all of three bytes (Indic vowel signs followed
        // by a nasal sign, a virama before a joiner mark).
        size_t r = q - 3;  // where `before` starts
        unsigned t = nibble_class_in(classes, before);
        for (unsigned back = 0; t == CASE_MARK; ++back) {
            if (back == MARKS_BACK || r < 3 || !three_byte_char(text + r - 3, before)) return false;
            r -= 3;
            t = nibble_class_in(classes, before);
        }
        if (t > CASE_OTHER_LETTER) return false;
    }
    out.c = BlockContext{};
    out.c.prev_letter = 1;
    out.c.prev_caseless = 1;
    out.in = q + 3 > n ? bits_below(static_cast<unsigned>(q + 3 - n)) : 0;
    out.cls = CASE_OTHER_LETTER;
    return true;
}

// The character after the block, when it is not one the block began, is
// read by both readers alike only when it is a complete sequence (of a
// character or of a non-character): a lead of 0xC2 or above with its
// continuation bytes.
inline bool next_char_complete(const uint8_t* text, size_t n, uint64_t lead2, uint64_t lead3,
                               uint64_t lead4) {
    const uint8_t b = text[n + 64];
    const bool begun =
        ((lead2 | lead3 | lead4) >> 63) != 0 || (((lead3 | lead4) >> 62) & 1) != 0 || ((lead4 >> 61) & 1) != 0;
    if (begun || b < 0x80) return true;
    const unsigned w = b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (w == 0) return false;
    for (unsigned i = 1; i < w; ++i)
        if (!is_continuation(text[n + 64 + i])) return false;
    return true;
}

// The bytes of a block's characters of 0x80 and above, by class, as the
// block paths' first steps find them (each mask over the characters' bytes
// unless told otherwise).
struct CharMasks {
    uint64_t lead2, lead3, lead4, cont;  // the byte kinds, without the previous character's bytes
    uint64_t uppern;                     // upper-case letters
    uint64_t letter;                     // letters of any case, marks inside letter runs
    uint64_t caseless;                   // caseless letters, marks inside their runs
    uint64_t other;                      // punctuation, marks outside letter runs
    uint64_t wsna;                       // white space
    uint64_t seed;                       // slow: numbers, white space the block cannot settle
    uint64_t mark;                       // marks outside letter runs
    uint64_t ws2, ws3;                   // leads of white space of two and of three bytes
};

// Steps 3 to 5 of a block path: the characters joined with the ASCII masks,
// the slow mask and the starts.
template <bool kContractions>
[[gnu::always_inline]] QV_TARGET_O200K_AVX2 inline O200kBlockMasks joined_block(const uint8_t* text, size_t n,
                                                                               const ClassMasks& m, UpperSlash us,
                                                                               const PrevChar& prev,
                                                                               const CharMasks& x) {
    const BlockContext& c = prev.c;
    const uint64_t previn = prev.in;
    const unsigned j = prev.cls;
    const uint64_t letterin = j <= CASE_OTHER_LETTER ? previn : 0;
    const uint64_t caselessin = j == CASE_OTHER_LETTER ? previn : 0;
    const uint64_t wsin = j == CASE_SPACE ? previn : 0;
    const uint64_t seedin = j == CASE_SPACE || j == CASE_NUMBER ? previn : 0;
    const uint64_t punctin = j == CASE_MARK || j == CASE_OTHER ? previn : 0;
    const uint64_t markin = n > 0 && j == CASE_MARK ? previn | 1 : 0;
    const uint64_t lead2 = x.lead2, lead3 = x.lead3, lead4 = x.lead4, cont = x.cont;
    const uint64_t uppern = x.uppern, letter = x.letter, caseless = x.caseless, other = x.other;
    const uint64_t wsna = x.wsna, seed = x.seed, mark = x.mark, ws2 = x.ws2, ws3 = x.ws3;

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
    if (marks != 0) {
        const uint64_t near = (marks >> 1) | marks | (marks << 1) | (marks << 2) | (marks << 3) | (marks << 4);
        // A mark read as punctuation takes the CR, LF and "/" after it as its
        // tail, but the rules may read it as a letter, and then a "/" after
        // those line breaks is the prefix of the next letter run instead: the
        // whole tail stays slow, however far it runs past the mark.
        s |= near | fill_forward(near & tail & tail_bytes, tail_bytes);
    }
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

    return finish_block<kContractions>(text, n, m, pl, y | pstart | split | lstart | k, s);
}

// For a block whose characters of 0x80 and above are all of three bytes
// (`kinds` has no lead of two or four bytes): false when it holds bytes that
// are not UTF-8 (a continuation byte no lead claims, a character cut short,
// also past the block's end) or follows a mark, which the callers' block
// paths leave to the rules. Otherwise `prev` is the previous character, and
// `lead3` and `cont` the leads and continuation bytes of the characters that
// start in the block.
[[gnu::always_inline]] inline bool well_formed_three_byte_block(const uint8_t* text, size_t len, size_t n,
                                                                const Utf8Kinds& kinds, const uint8_t* classes,
                                                                PrevChar& prev, uint64_t& lead3, uint64_t& cont) {
    if (n > 0 && !three_byte_before(text, n, classes, prev) && !previous_char(text, len, n, classes, prev))
        return false;
    if (prev.cls == CASE_MARK) return false;
    lead3 = kinds.lead3 & ~prev.in;
    cont = kinds.cont & ~prev.in;
    if (claimed_bytes(0, lead3, 0) != cont) return false;
    if ((lead3 >> 62) != 0) {
        const unsigned z = highest(lead3);
        for (unsigned i = 64; i < z + 3; ++i)
            if (!is_continuation(text[n + i])) return false;
    }
    return next_char_complete(text, n, 0, lead3, 0);
}

// The block path of a block whose characters of 0x80 and above are all of
// three bytes and each a caseless letter, a mark or punctuation (Hangul text,
// mostly; with kIndic, Indic and Thai text): the classes come from groups of
// 256 code points (with kIndic, one bit per code point for U+0800-U+0FFF)
// and, where a group mixes them, from one lookup per character, and none of
// the general path's reading of marks and white space is needed. A mark
// differs from a caseless letter only where a punctuation run may take it:
// right after punctuation. Everywhere else the rules read it as they read a
// caseless letter (it opens a letter run at a pretoken start, after a prefix
// and after a space, and goes on with one), so such marks join the caseless
// letters. Any other block (a mark right after punctuation, a previous
// character that is a mark the look-back cannot place, characters of other
// classes, bytes that are not UTF-8) is declined: (0, all ones). `kinds`: the
// block's byte kinds, with no lead of two or four bytes.
template <bool kContractions, bool kIndic>
[[gnu::always_inline]] QV_TARGET_O200K_AVX2 inline O200kBlockMasks three_byte_chars_block(const uint8_t* text,
                                                                                         size_t len, size_t n,
                                                                                         const ClassMasks& m,
                                                                                         UpperSlash us,
                                                                                         const Utf8Kinds& kinds,
                                                                                         bool avx512) {
    const uint8_t* classes = CASE_CLASSES.bytes();
    PrevChar prev;
    uint64_t lead3, cont;
    if (!well_formed_three_byte_block(text, len, n, kinds, classes, prev, lead3, cont)) return ALL_SLOW;
    const uint64_t previn = prev.in;

    // Classes by groups, the mixed groups by lookup.
    ThreeByteLeads sets;
    if (avx512)
        sets = kIndic ? indic_three_byte_leads_avx512(text, n, lead3) : three_byte_leads_avx512(text, n);
    else
        sets = kIndic ? indic_three_byte_leads(text, n, lead3) : three_byte_leads(text, n);
    uint64_t maybe_mark = lead3 & sets.runs;
    uint64_t punct_leads = lead3 & sets.punct;
    const auto lookup = [&](unsigned z) -> unsigned { return nibble_class_in(classes, decode_lead(text + n + z, 3)); };
    for (uint64_t todo = lead3 & ~(maybe_mark | punct_leads); todo != 0; todo &= todo - 1) {
        const unsigned z = lowest(todo);
        const unsigned cls = lookup(z);
        if (cls == CASE_OTHER_LETTER || cls == CASE_MARK)
            maybe_mark |= bit(z);
        else if (cls == CASE_OTHER)
            punct_leads |= bit(z);
        else
            return ALL_SLOW;
    }
    const auto char_bytes = [](uint64_t x) { return x | (x << 1) | (x << 2); };
    const uint64_t other = char_bytes(punct_leads);
    // Punctuation before each byte: ASCII ("/" included), the block's own,
    // or the previous character's (bit 0, or where it ends inside the block).
    const uint64_t ascii_punct = ~(m.non_ascii | m.letter | m.digit | m.space | m.other_ws | m.crlf);
    const bool prev_punct = n > 0 && (prev.cls == CASE_OTHER || text[n - 1] == '/');
    const uint64_t after_punct = ((ascii_punct | other) << 1) | (prev_punct ? previn + 1 : 0);
    for (uint64_t todo = maybe_mark & after_punct; todo != 0; todo &= todo - 1)
        if (lookup(lowest(todo)) == CASE_MARK) return ALL_SLOW;
    const uint64_t caseless = char_bytes(maybe_mark);
    return joined_block<kContractions>(text, n, m, us, prev,
                                       {0, lead3, 0, cont, 0, caseless, caseless, other, 0, 0, 0, 0, 0});
}

template <bool kContractions>
[[gnu::always_inline]] QV_TARGET_O200K_AVX2 inline O200kBlockMasks non_ascii_block(const uint8_t* text, size_t len,
                                                                                  size_t n, const ClassMasks& m,
                                                                                  UpperSlash us, bool avx512) {
    QV_CHECK(len >= n + 70, "o200k block path needs six bytes after its block");
    const uint8_t* classes = CASE_CLASSES.bytes();
    const Utf8Kinds kinds = utf8_kinds(text, n, m.non_ascii);
    if (dense_block(m.non_ascii) && (kinds.lead2 | kinds.lead4) == 0) {
        const O200kBlockMasks r = three_byte_chars_block<kContractions, false>(text, len, n, m, us, kinds, avx512);
        if (r.slow != ALL_BITS) return r;
    }

    // 1. The previous character.
    PrevChar prev;
    if (n > 0 && !previous_char(text, len, n, classes, prev)) return ALL_SLOW;
    const uint64_t previn = prev.in;
    const unsigned j = prev.cls;
    const uint64_t letterin = j <= CASE_OTHER_LETTER ? previn : 0;

    // 2. The block's characters of 0x80 and above. Their lengths come from
    //    the byte kinds: when every continuation byte after the previous
    //    character is claimed by exactly one lead and no 0xC0 or 0xC1 leads,
    //    the block (with the bytes that a character crossing its end takes)
    //    is well-formed, and each lead is decoded without a test.
    const uint64_t lead2 = kinds.lead2 & ~previn, lead3 = kinds.lead3 & ~previn, lead4 = kinds.lead4 & ~previn;
    const uint64_t cont = kinds.cont & ~previn;
    if (((lead2 | lead3 | lead4) & kinds.c0c1) != 0 || claimed_bytes(lead2, lead3, lead4) != cont) return ALL_SLOW;
    const uint64_t crossing = (lead2 >> 63) | (lead3 >> 62) | (lead4 >> 61);
    if (crossing != 0) {
        const unsigned z = highest(lead2 | lead3 | lead4);
        const unsigned w = 2 + static_cast<unsigned>(((lead3 | lead4) >> z) & 1) + static_cast<unsigned>((lead4 >> z) & 1);
        for (unsigned i = 64; i < z + w; ++i)
            if (!is_continuation(text[n + i])) return ALL_SLOW;
    }
    // Each character's class code (CASE_CLASSES values are 0-6) comes from
    // its group where one settles it, from its own lookup otherwise, as three
    // bit planes over the leads; the class masks come from the planes.
    const uint64_t leads = lead2 | lead3 | lead4;
    LeadCodes codes{{leads, leads, leads}};
    if (__builtin_popcountll(leads) >= GROUP_LEADS)
        codes = avx512 ? lead_group_codes_avx512(text, n, lead2, lead3) : lead_group_codes(text, n, lead2, lead3);
    uint64_t l0 = codes.plane[0] & leads, l1 = codes.plane[1] & leads, l2 = codes.plane[2] & leads;
    const uint64_t by_lookup = l0 & l1 & l2;
    l0 &= ~by_lookup, l1 &= ~by_lookup, l2 &= ~by_lookup;
    const auto width = [&](unsigned z) {
        return 2 + static_cast<unsigned>(((lead3 | lead4) >> z) & 1) + static_cast<unsigned>((lead4 >> z) & 1);
    };
    const auto lookup = [&](unsigned z) -> uint64_t {
        return nibble_class_in(classes, decode_lead(text + n + z, width(z)));
    };
    for (uint64_t todo = by_lookup; todo != 0; todo &= todo - 1) {
        const unsigned z = lowest(todo);
        const uint64_t v = lookup(z);
        l0 |= (v & 1) << z, l1 |= ((v >> 1) & 1) << z, l2 |= ((v >> 2) & 1) << z;
    }
    // The bytes of the characters whose leads are in x.
    const auto char_bytes = [&](uint64_t x) {
        return x | (x << 1) | ((x & (lead3 | lead4)) << 2) | ((x & lead4) << 3);
    };
    const uint64_t plane0 = char_bytes(l0), plane1 = char_bytes(l1), plane2 = char_bytes(l2);
    const uint64_t chars = leads | cont;  // the bytes of the characters read
    const uint64_t uppern = chars & ~(plane0 | plane1 | plane2);
    const uint64_t lowern = plane0 & ~(plane1 | plane2);
    const uint64_t letter_or_mark = plane0 & plane1 & ~plane2;  // caseless letters or marks
    // A mark right after a letter (or after such a mark) lies inside that
    // letter's run, which the rules continue through a mark exactly as
    // through a caseless letter, so it counts as one; and so does every
    // caseless letter or mark after a caseless letter. The runs of such
    // characters that start right after a letter's last byte (an ASCII
    // letter, a letter read here, or the previous character when it is a
    // letter) are all caseless; the first character of any other run is
    // looked up: a letter makes its whole run caseless, a mark stays a mark.
    const uint64_t letter_before = letterin | m.letter | (chars & ~plane2 & ~(plane0 & plane1));
    const uint64_t prev_bit = previn == 0 && n > 0 && j <= CASE_OTHER_LETTER ? 1 : 0;
    const uint64_t lm_leads = letter_or_mark & leads;
    uint64_t run_seeds = lm_leads & ((letter_before << 1) | prev_bit);
    uint64_t mark = 0;
    // The first characters of the other runs, looked up independently of
    // one another; a run whose first character is a mark is read on below.
    for (uint64_t todo = lm_leads & ~(((letter_before | letter_or_mark) << 1) | prev_bit); todo != 0;
         todo &= todo - 1) {
        const unsigned z = lowest(todo);
        if (lookup(z) == CASE_MARK)
            mark |= ((uint64_t{1} << width(z)) - 1) << z;
        else
            run_seeds |= bit(z);
    }
    uint64_t in_run = fill_forward(run_seeds, letter_or_mark);
    for (uint64_t rest = lm_leads & ~(in_run | mark); rest != 0; rest = lm_leads & ~(in_run | mark)) {
        const unsigned z = lowest(rest);
        if (lookup(z) == CASE_MARK)
            mark |= ((uint64_t{1} << width(z)) - 1) << z;
        else
            in_run |= fill_forward(bit(z), letter_or_mark);
    }
    const uint64_t caseless = (plane1 & ~plane0 & ~plane2) | in_run;
    const uint64_t marks_alone = mark & leads;  // first bytes of the other marks
    // Each mark outside a letter run leaves up to six bytes slow; a block
    // with several goes to the rules whole rather than in many short
    // stretches.
    if (__builtin_popcountll(marks_alone) >= MARKS_PER_SLOW_BLOCK) return ALL_SLOW;
    const uint64_t letter = uppern | lowern | caseless;
    const uint64_t other = mark | (plane1 & plane2 & ~plane0);
    const uint64_t wsna = plane0 & plane2 & ~plane1;
    const uint64_t spaces = wsna & leads;  // first bytes of white space
    uint64_t seed = plane2 & ~(plane0 | plane1), ws2 = 0, ws3 = 0;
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
    if (!next_char_complete(text, n, lead2, lead3, lead4)) return ALL_SLOW;

    return joined_block<kContractions>(text, n, m, us, prev,
                                       {lead2, lead3, lead4, cont, uppern, letter, caseless, other, wsna, seed, mark,
                                        ws2, ws3});
}


// The most leads a long-word block looks up one by one (characters outside
// the CJK groups, cjk_groups.h) before it is left to the rules.
constexpr int CJK_LOOKUPS = 6;

// The block path of a block dense in leads of 0xE2-0xE9 (Chinese and Japanese
// text, mostly), which the kernels would otherwise leave to the rules whole:
// taken when its characters of 0x80 and above are all of three bytes and each
// a caseless letter (the Han ideographs, kana, the prolonged sound mark) or
// another character (CJK and fullwidth punctuation, box drawing). To both
// letter classes of the pattern a caseless letter is a letter, so such a
// block is cut as an ASCII block with no upper-case letter among these
// characters: a run of letters is one pretoken and punctuation before it its
// prefix. A block with a lead of two or four bytes (a no-break space among
// ideographs; an em dash among Cyrillic letters) goes to the non-ASCII path,
// which reads such blocks faster than the rules. Any other block (a mark, a
// number, white space or a cased letter of three bytes, more than
// CJK_LOOKUPS characters outside the groups, a previous character that is a
// mark, bytes that are not UTF-8) is declined: (0, all ones). `sets`:
// cjk_leads_avx2's answer for the block (or cjk_leads_avx512's, the same).
template <bool kContractions>
[[gnu::always_inline]] QV_TARGET_O200K_AVX2 inline O200kBlockMasks cjk_block(const uint8_t* text, size_t len,
                                                                            size_t n, const ClassMasks& m,
                                                                            UpperSlash us, CjkLeads sets,
                                                                            bool avx512) {
    QV_CHECK(len >= n + 70, "o200k block path needs six bytes after its block");
    const Utf8Kinds kinds = utf8_kinds(text, n, m.non_ascii);
    if ((kinds.lead2 | kinds.lead4) != 0) return non_ascii_block<kContractions>(text, len, n, m, us, avx512);
    const uint8_t* classes = CASE_CLASSES.bytes();
    PrevChar prev;
    uint64_t lead3, cont;
    if (!well_formed_three_byte_block(text, len, n, kinds, classes, prev, lead3, cont)) return ALL_SLOW;

    uint64_t caseless_leads = lead3 & sets.caseless;
    uint64_t other_leads = lead3 & sets.other;
    const uint64_t rest = lead3 & ~(caseless_leads | other_leads);
    if (__builtin_popcountll(rest) > CJK_LOOKUPS) return ALL_SLOW;
    for (uint64_t todo = rest; todo != 0; todo &= todo - 1) {
        const unsigned z = lowest(todo);
        const unsigned cls = nibble_class_in(classes, decode_lead(text + n + z, 3));
        if (cls == CASE_OTHER_LETTER)
            caseless_leads |= bit(z);
        else if (cls == CASE_OTHER)
            other_leads |= bit(z);
        else
            return ALL_SLOW;
    }
    const auto char_bytes = [](uint64_t x) { return x | (x << 1) | (x << 2); };
    const uint64_t caseless = char_bytes(caseless_leads);
    return joined_block<kContractions>(text, n, m, us, prev,
                                       {0, lead3, 0, cont, 0, caseless, caseless, char_bytes(other_leads), 0, 0, 0,
                                        0, 0});
}

// The block path of a block dense in leads of 0xE0 and 0xE1 (the Indic
// scripts and Thai; Vietnamese, whose letters of U+1E00-U+1EFF sit among
// two-byte ones): the three-byte reading, and the general one for a block
// with a lead of two or four bytes (Vietnamese text; an emoji or a no-break
// space among Devanagari words), faster than giving such blocks to the rules
// whole on Vietnamese text and on emoji (bench/NOTES.md, section
// src/pretokenize/fast/o200k_non_ascii.cpp). A block the three-byte reading
// declines goes to the rules whole, not to the general path, whose reading of
// the marks of these scripts would mostly leave it to them after all.
template <bool kContractions>
[[gnu::always_inline]] QV_TARGET_O200K_AVX2 inline O200kBlockMasks indic_script_block(const uint8_t* text, size_t len,
                                                                                     size_t n, const ClassMasks& m,
                                                                                     UpperSlash us, bool avx512) {
    QV_CHECK(len >= n + 70, "o200k block path needs six bytes after its block");
    const Utf8Kinds kinds = utf8_kinds(text, n, m.non_ascii);
    if ((kinds.lead2 | kinds.lead4) != 0) return non_ascii_block<kContractions>(text, len, n, m, us, avx512);
    return three_byte_chars_block<kContractions, true>(text, len, n, m, us, kinds, avx512);
}

}  // namespace

QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_indic(const uint8_t* text, size_t len, size_t n,
                                                                   const ClassMasks& masks, UpperSlash upper_slash,
                                                                   bool avx512) {
    return indic_script_block<true>(text, len, n, masks, upper_slash, avx512);
}

QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_no_contractions_indic(const uint8_t* text, size_t len,
                                                                                   size_t n, const ClassMasks& masks,
                                                                                   UpperSlash upper_slash,
                                                                                   bool avx512) {
    return indic_script_block<false>(text, len, n, masks, upper_slash, avx512);
}

QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_cjk(const uint8_t* text, size_t len, size_t n,
                                                                 const ClassMasks& masks, UpperSlash upper_slash,
                                                                 CjkLeads leads, bool avx512) {
    return cjk_block<true>(text, len, n, masks, upper_slash, leads, avx512);
}

QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_no_contractions_cjk(const uint8_t* text, size_t len,
                                                                                 size_t n, const ClassMasks& masks,
                                                                                 UpperSlash upper_slash,
                                                                                 CjkLeads leads, bool avx512) {
    return cjk_block<false>(text, len, n, masks, upper_slash, leads, avx512);
}

QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_non_ascii(const uint8_t* text, size_t len, size_t n,
                                                                       const ClassMasks& masks,
                                                                       UpperSlash upper_slash, bool avx512) {
    return non_ascii_block<true>(text, len, n, masks, upper_slash, avx512);
}

QV_TARGET_O200K_AVX2 O200kBlockMasks block_boundaries_o200k_no_contractions_non_ascii(const uint8_t* text,
                                                                                       size_t len, size_t n,
                                                                                       const ClassMasks& masks,
                                                                                       UpperSlash upper_slash,
                                                                                       bool avx512) {
    return non_ascii_block<false>(text, len, n, masks, upper_slash, avx512);
}

}  // namespace quorvex
