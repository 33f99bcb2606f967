// Groups of code points that are all letters, read with byte shuffles, so that
// the non-ASCII block paths of the vector kernels class most characters of a
// non-Latin block without a table lookup of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "util/cpu_features.h"

namespace quorvex {

// With b0, b1 the first two bytes of a character:
//   two bytes (0xC0 <= b0 < 0xE0): bit (b1 >> 3) & 7 of two[b0 & 0x1F], a group
//   of 8 code points;
//   three bytes (0xE0 <= b0 < 0xF0): bit (b1 >> 2) & 7 of
//   three[((b0 & 0x0F) << 1) | ((b1 >> 5) & 1)], 256 code points.
// A set bit: whatever the bits the index leaves out (the low bits of b1 and of
// b2 as the decoders take them), the character is well-formed UTF-8 (no
// overlong form, no surrogate) and its BASIC_CLASSES value is a letter.
// `kana` holds U+3000-U+30FF (punctuation, hiragana, katakana), whose letters
// share their 256 code points with marks and punctuation, one bit per code
// point: for lead 0xE3 and (b1 & 0x3C) == 0, bit b2 & 7 of
// kana[((b1 & 3) << 3) | ((b2 >> 3) & 7)], set when the code point is a letter.
// `indic` holds U+0800-U+0FFF (the Indic scripts, Sinhala, Thai, Lao,
// Tibetan), whose 256-point groups mix letters with marks, digits and
// punctuation, the same way, 256 code points a table: for lead 0xE0 and b1 of
// 0xA0 and above, table (b1 >> 2) & 7 (U+0800 + 256 times it). `indic_other`
// holds the code points there whose BASIC_CLASSES value is "other" (the vowel
// signs and other marks, the dandas: a third of the characters of Hindi
// text), which would otherwise be looked up one by one.
// `two_cp` and `two_other` hold the two-byte characters (U+0080-U+07FF) one
// bit per code point, 256 a table, for the leads whose group of eight mixes
// letters with other characters (Arabic's yeh and waw share theirs with
// marks, German's o-umlaut with the multiplication sign): table (b0 >> 2) & 7,
// row ((b0 & 3) << 3) | ((b1 >> 3) & 7), bit b1 & 7; letters, and "other"
// characters; the overlong leads 0xC0 and 0xC1 have no bit set.
// No "other" tables for CJK punctuation, the fullwidth forms or box drawing:
// they sped Chinese and Japanese up but slowed Korean, whose every block then
// read one more table (bench/NOTES.md, section
// src/pretokenize/fast/letter_groups.h).
struct LetterGroups {
    alignas(16) uint8_t two[32];
    alignas(16) uint8_t three[32];
    alignas(16) uint8_t kana[32];
    alignas(16) uint8_t indic[8][32];
    alignas(16) uint8_t indic_other[8][32];
    alignas(16) uint8_t two_cp[8][32];
    alignas(16) uint8_t two_other[8][32];
};

// The leads of a block whose characters the groups show to be well-formed
// letters, and well-formed "other" characters (of U+0080-U+0FFF only).
struct LeadClasses {
    uint64_t letter, other;
};

// Sets the bit of code point `offset` (below 0x800, counted from the first
// code point of the tables) in tables of one bit per code point, 256 a
// table, as read_ranges reads them: table offset >> 8, row
// (offset & 0xFF) >> 3 (code_point_row), bit offset & 7.
inline void set_code_point_bit(uint8_t (&tables)[8][32], unsigned offset) noexcept {
    tables[offset >> 8][(offset & 0xFF) >> 3] |= static_cast<uint8_t>(1u << (offset & 7));
}

// Built from BASIC_CLASSES; never changed afterwards.
LetterGroups build_letter_groups();

// The groups, built on first use. Inline, so that a kernel asking for them on
// each non-ASCII block pays the static's guard test, not a call: out of line,
// the call showed in a Russian encode (bench/NOTES.md, section
// src/pretokenize/fast/letter_groups.h).
inline const LetterGroups& letter_groups() {
    static const LetterGroups groups = build_letter_groups();
    return groups;
}

namespace letter_groups_detail {

// 1 << (bits & 7) in each byte, for bits of 0..7 per byte.
[[gnu::always_inline]] QV_TARGET_AVX2 inline __m256i one_bit_of(__m256i bits) noexcept {
    return _mm256_shuffle_epi8(_mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4,
                                                8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128),
                               bits);
}

// Bit `one_bit` (one_bit_of) of the 32-entry byte table at idx (0..31), for
// 32 bytes at once: one mask bit per byte.
[[gnu::always_inline]] QV_TARGET_AVX2 inline uint32_t table_bit(const uint8_t* table, __m256i idx,
                                                                 __m256i one_bit) noexcept {
    const __m256i lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
    const __m256i hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table + 16)));
    // Index bit 4 moves to each byte's top bit, which picks the upper half.
    const __m256i row = _mm256_blendv_epi8(_mm256_shuffle_epi8(lo, idx), _mm256_shuffle_epi8(hi, idx),
                                           _mm256_slli_epi16(idx, 3));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(row, one_bit), one_bit)));
}

// Bit (bits & 7) of the 32-entry byte table at idx (0..31), for 32 bytes at
// once: one mask bit per byte.
[[gnu::always_inline]] QV_TARGET_AVX2 inline uint32_t table_bits(const uint8_t* table, __m256i idx,
                                                                  __m256i bits) noexcept {
    return table_bit(table, idx, one_bit_of(bits));
}

// The row of a `three` table (groups of 256 code points) for the 32 bytes b0
// read as three-byte leads, b1 the bytes after them:
// ((b0 & 0x0F) << 1) | ((b1 >> 5) & 1).
[[gnu::always_inline]] QV_TARGET_AVX2 inline __m256i three_byte_row(__m256i b0, __m256i b1) noexcept {
    // 16-bit shifts; the masks drop the bits that cross between bytes.
    const __m256i low4 = _mm256_and_si256(b0, _mm256_set1_epi8(0x0F));
    return _mm256_or_si256(_mm256_add_epi8(low4, low4), _mm256_and_si256(_mm256_srli_epi16(b1, 5), _mm256_set1_epi8(1)));
}

// The group's bit in that row, (b1 >> 2) & 7, for table_bits.
[[gnu::always_inline]] QV_TARGET_AVX2 inline __m256i three_byte_group_bit(__m256i b1) noexcept {
    return _mm256_and_si256(_mm256_srli_epi16(b1, 2), _mm256_set1_epi8(7));
}

// The row of a table of one bit per code point over a range of 256 (the
// `kana` tables: U+3000-U+30FF) for the 32 bytes b1, b2 after three-byte
// leads: ((b1 & 3) << 3) | ((b2 >> 3) & 7); the code point's bit is b2 & 7.
[[gnu::always_inline]] QV_TARGET_AVX2 inline __m256i code_point_row(__m256i b1, __m256i b2) noexcept {
    return _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b1, _mm256_set1_epi8(3)), 3),
                           _mm256_and_si256(_mm256_srli_epi16(b2, 3), _mm256_set1_epi8(7)));
}

// The leads among `leads` (bit i for range_bytes[i]) classed by tables of one
// bit per code point, a pair for each range of 256 code points: the range is
// (range_bytes[i] >> 2) & 7 (range_src holds the same 32 bytes), the table's
// row and bit are `row` and `bit`. Bits of the first table of a pair go to
// `a`, of the second to `b`. A pair is read for each range the leads hold,
// found from its first lead; `first`, when given, is read before any lead is
// (its tables' place does not wait for the text).
template <size_t Ranges>
[[gnu::always_inline]] QV_TARGET_AVX2 inline void read_ranges(uint32_t leads, const uint8_t* range_bytes,
                                                              __m256i range_src, __m256i row, __m256i bit,
                                                              const uint8_t (&a_tables)[Ranges][32],
                                                              const uint8_t (&b_tables)[Ranges][32], uint32_t& a,
                                                              uint32_t& b, int first = -1) noexcept {
    // 16-bit shift; the mask drops the bits that cross between bytes.
    const __m256i range = _mm256_and_si256(_mm256_srli_epi16(range_src, 2), _mm256_set1_epi8(7));
    const auto read = [&](unsigned r) QV_TARGET_AVX2 {
        const uint32_t in_range = leads & static_cast<uint32_t>(_mm256_movemask_epi8(
                                              _mm256_cmpeq_epi8(range, _mm256_set1_epi8(static_cast<char>(r)))));
        a |= table_bits(a_tables[r], row, bit) & in_range;
        b |= table_bits(b_tables[r], row, bit) & in_range;
        leads &= ~in_range;
    };
    if (first >= 0) read(static_cast<unsigned>(first));
    while (leads != 0) read((range_bytes[__builtin_ctz(leads)] >> 2) & 7);
}

// The groups' answers for the 32 bytes at p, of which `lead2` are leads of
// two-byte characters and `lead3` of three-byte ones (bit i for p[i]).
// Reads p[0 .. 34).
[[gnu::always_inline]] QV_TARGET_AVX2 inline LeadClasses half(const LetterGroups& g, const uint8_t* p, uint32_t lead2,
                                                              uint32_t lead3) noexcept {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
    const __m256i seven = _mm256_set1_epi8(7);
    // 16-bit shifts; the masks drop the bits that cross between bytes.
    const __m256i two_bit = _mm256_and_si256(_mm256_srli_epi16(b1, 3), seven);
    uint32_t two = lead2 & table_bits(g.two, _mm256_and_si256(b0, _mm256_set1_epi8(0x1F)), two_bit);
    uint32_t three = table_bits(g.three, three_byte_row(b0, b1), three_byte_group_bit(b1));
    uint32_t other = 0;
    // Two-byte leads whose group of eight mixes classes, by code point, a
    // table for each 256 code points among them.
    uint32_t mixed = lead2 & ~two;
    if (mixed != 0)
        read_ranges(mixed, p, b0, code_point_row(b0, b1), _mm256_and_si256(b1, seven), g.two_cp, g.two_other, two,
                    other);
    // U+3000-U+30FF: code points of lead 0xE3 whose b1 & 0x3F is 0..3. Most
    // blocks outside Chinese and Japanese text have no 0xE3 byte.
    const __m256i e3 = _mm256_cmpeq_epi8(b0, _mm256_set1_epi8(static_cast<char>(0xE3)));
    if (!_mm256_testz_si256(e3, e3)) {
        const __m256i in_kana = _mm256_and_si256(
            e3, _mm256_cmpeq_epi8(_mm256_and_si256(b1, _mm256_set1_epi8(0x3C)), _mm256_setzero_si256()));
        three |= table_bits(g.kana, code_point_row(b1, b2), _mm256_and_si256(b2, seven)) &
                 static_cast<uint32_t>(_mm256_movemask_epi8(in_kana));
    }
    // U+0800-U+0FFF: code points of lead 0xE0 whose b1 is 0xA0 or above, a
    // table for each 256 of them that the half holds (mostly one).
    const __m256i b1_top = _mm256_and_si256(b1, _mm256_set1_epi8(0x20));
    uint32_t indic = lead3 & static_cast<uint32_t>(_mm256_movemask_epi8(
                                 _mm256_and_si256(_mm256_cmpeq_epi8(b0, _mm256_set1_epi8(static_cast<char>(0xE0))),
                                                  _mm256_cmpeq_epi8(b1_top, _mm256_set1_epi8(0x20)))));
    if (indic != 0)
        read_ranges(indic, p + 1, b1, code_point_row(b1, b2), _mm256_and_si256(b2, seven), g.indic, g.indic_other,
                    three, other);
    return {two | (lead3 & three), other};
}

}  // namespace letter_groups_detail

// The leads among `lead2` (0xC0-0xDF) and `lead3` (0xE0-0xEF) of the block
// text[n .. n+64) whose characters the groups show to be well-formed letters,
// and well-formed "other" characters. Reads text[n .. n+66).
[[gnu::always_inline]] QV_TARGET_AVX2 inline LeadClasses lead_classes_avx2(const uint8_t* text, size_t n,
                                                                           uint64_t lead2, uint64_t lead3) noexcept {
    const LetterGroups& g = letter_groups();
    const LeadClasses lo = letter_groups_detail::half(g, text + n, static_cast<uint32_t>(lead2),
                                                      static_cast<uint32_t>(lead3));
    const LeadClasses hi = letter_groups_detail::half(g, text + n + 32, static_cast<uint32_t>(lead2 >> 32),
                                                      static_cast<uint32_t>(lead3 >> 32));
    return {lo.letter | (hi.letter << 32), lo.other | (hi.other << 32)};
}

// The AVX-512 form of lead_classes_avx2, for the AVX-512 kernels (F and BW;
// the same target as theirs). The 32-entry tables are read with in-lane byte
// shuffles as above, the upper half picked by a masked shuffle on index bit 4,
// and each answer lands in a mask register: one pass over the 64 bytes where
// the AVX2 form takes two halves. Each table is read only when the block has
// a lead of its kind (Cyrillic and Arabic blocks rarely hold a three-byte one,
// CJK blocks a two-byte one): reading both tables every time, with no branch,
// was slower, and so was leaving a block of a few such leads to one lookup
// each (bench/NOTES.md, section src/pretokenize/fast/letter_groups.h).
#define QV_TARGET_LETTER_GROUPS_AVX512 \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,lzcnt,popcnt")))

namespace letter_groups_detail {

// The 16 bytes of `lane` in each of the four lanes. The same vbroadcasti32x4
// as _mm512_broadcast_i32x4, whose GCC 12 form starts from an undefined
// register and so warns (-Wmaybe-uninitialized) wherever it is inlined; a
// zero-masked broadcast that keeps every lane has nothing undefined in it.
[[gnu::always_inline]] QV_TARGET_LETTER_GROUPS_AVX512 inline __m512i broadcast_lane(__m128i lane) noexcept {
    return _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0xFFFF), lane);
}

// Bit (bits & 7) of the 32-entry byte table at idx (0..31), for 64 bytes at
// once: one mask bit per byte.
[[gnu::always_inline]] QV_TARGET_LETTER_GROUPS_AVX512 inline uint64_t table_bits_avx512(const uint8_t* table,
                                                                                      __m512i idx,
                                                                                      __m512i bits) noexcept {
    const __m512i lo = broadcast_lane(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
    const __m512i hi = broadcast_lane(_mm_load_si128(reinterpret_cast<const __m128i*>(table + 16)));
    const __mmask64 upper = _mm512_test_epi8_mask(idx, _mm512_set1_epi8(0x10));
    const __m512i row = _mm512_mask_shuffle_epi8(_mm512_shuffle_epi8(lo, idx), upper, hi, idx);
    const __m512i one_bit = _mm512_shuffle_epi8(
        broadcast_lane(_mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128)), bits);
    return _mm512_test_epi8_mask(row, one_bit);
}

// three_byte_row, three_byte_group_bit and code_point_row for 64 bytes.
[[gnu::always_inline]] QV_TARGET_LETTER_GROUPS_AVX512 inline __m512i three_byte_row_avx512(__m512i b0,
                                                                                         __m512i b1) noexcept {
    // 16-bit shifts; the masks drop the bits that cross between bytes.
    const __m512i low4 = _mm512_and_si512(b0, _mm512_set1_epi8(0x0F));
    return _mm512_or_si512(_mm512_add_epi8(low4, low4), _mm512_and_si512(_mm512_srli_epi16(b1, 5), _mm512_set1_epi8(1)));
}
[[gnu::always_inline]] QV_TARGET_LETTER_GROUPS_AVX512 inline __m512i three_byte_group_bit_avx512(__m512i b1) noexcept {
    return _mm512_and_si512(_mm512_srli_epi16(b1, 2), _mm512_set1_epi8(7));
}
[[gnu::always_inline]] QV_TARGET_LETTER_GROUPS_AVX512 inline __m512i code_point_row_avx512(__m512i b1,
                                                                                         __m512i b2) noexcept {
    return _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(b1, _mm512_set1_epi8(3)), 3),
                           _mm512_and_si512(_mm512_srli_epi16(b2, 3), _mm512_set1_epi8(7)));
}

// read_ranges for 64 bytes.
template <size_t Ranges>
[[gnu::always_inline]] QV_TARGET_LETTER_GROUPS_AVX512 inline void read_ranges_avx512(
    uint64_t leads, const uint8_t* range_bytes, __m512i range_src, __m512i row, __m512i bit,
    const uint8_t (&a_tables)[Ranges][32], const uint8_t (&b_tables)[Ranges][32], uint64_t& a, uint64_t& b,
    int first = -1) noexcept {
    const __m512i range = _mm512_and_si512(_mm512_srli_epi16(range_src, 2), _mm512_set1_epi8(7));
    const auto read = [&](unsigned r) QV_TARGET_LETTER_GROUPS_AVX512 {
        const uint64_t in_range = leads & _mm512_cmpeq_epi8_mask(range, _mm512_set1_epi8(static_cast<char>(r)));
        a |= table_bits_avx512(a_tables[r], row, bit) & in_range;
        b |= table_bits_avx512(b_tables[r], row, bit) & in_range;
        leads &= ~in_range;
    };
    if (first >= 0) read(static_cast<unsigned>(first));
    while (leads != 0) read((range_bytes[__builtin_ctzll(leads)] >> 2) & 7);
}

}  // namespace letter_groups_detail

// lead_classes_avx2's answer. Reads text[n .. n+66).
[[gnu::always_inline]] QV_TARGET_LETTER_GROUPS_AVX512 inline LeadClasses lead_classes_avx512(const uint8_t* text,
                                                                                           size_t n, uint64_t lead2,
                                                                                           uint64_t lead3) noexcept {
    using letter_groups_detail::code_point_row_avx512;
    using letter_groups_detail::read_ranges_avx512;
    using letter_groups_detail::table_bits_avx512;
    using letter_groups_detail::three_byte_group_bit_avx512;
    using letter_groups_detail::three_byte_row_avx512;
    const LetterGroups& g = letter_groups();
    const __m512i b0 = _mm512_loadu_si512(text + n);
    const __m512i b1 = _mm512_loadu_si512(text + n + 1);
    const __m512i seven = _mm512_set1_epi8(7);
    LeadClasses out{0, 0};
    if (lead2 != 0) {
        const __m512i two_bit = _mm512_and_si512(_mm512_srli_epi16(b1, 3), seven);
        out.letter |= lead2 & table_bits_avx512(g.two, _mm512_and_si512(b0, _mm512_set1_epi8(0x1F)), two_bit);
        // Leads whose group of eight mixes classes, by code point.
        uint64_t mixed = lead2 & ~out.letter;
        if (mixed != 0)
            read_ranges_avx512(mixed, text + n, b0, code_point_row_avx512(b0, b1), _mm512_and_si512(b1, seven),
                               g.two_cp, g.two_other, out.letter, out.other);
    }
    if (lead3 != 0) {
        uint64_t three = table_bits_avx512(g.three, three_byte_row_avx512(b0, b1), three_byte_group_bit_avx512(b1));
        // U+3000-U+30FF: leads 0xE3 whose next byte's low six bits are 0..3.
        const uint64_t kana = lead3 & _mm512_cmpeq_epi8_mask(b0, _mm512_set1_epi8(static_cast<char>(0xE3))) &
                              _mm512_testn_epi8_mask(b1, _mm512_set1_epi8(0x3C));
        // U+0800-U+0FFF: leads 0xE0 whose next byte is 0xA0 or above, a table
        // for each 256 code points the block holds (mostly one).
        uint64_t indic = lead3 & _mm512_cmpeq_epi8_mask(b0, _mm512_set1_epi8(static_cast<char>(0xE0))) &
                         _mm512_test_epi8_mask(b1, _mm512_set1_epi8(0x20));
        if ((kana | indic) != 0) {
            const __m512i b2 = _mm512_loadu_si512(text + n + 2);
            const __m512i row = code_point_row_avx512(b1, b2), bit = _mm512_and_si512(b2, seven);
            if (kana != 0) three |= table_bits_avx512(g.kana, row, bit) & kana;
            if (indic != 0)
                read_ranges_avx512(indic, text + n + 1, b1, row, bit, g.indic, g.indic_other, three, out.other);
        }
        out.letter |= lead3 & three;
    }
    return out;
}

// The UTF-8 masks of the AVX-512 kernels (r50k's and the cl100k family's,
// whose structs share these fields) for v = text[n .. n+64), given the bytes
// of 0x80 and above: the continuation bytes, the three- and four-byte leads,
// and the letter and "other" leads of lead_classes_avx512. Reads text[n .. n+66).
template <class Masks>
[[gnu::always_inline]] QV_TARGET_LETTER_GROUPS_AVX512 inline Masks utf8_masks_avx512(const uint8_t* text, size_t n,
                                                                                   __m512i v,
                                                                                   uint64_t non_ascii) noexcept {
    Masks u;
    u.cont = non_ascii & _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xC0)));
    const uint64_t from_e0 = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xE0)));
    u.lead4 = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xF0)));
    u.lead3 = from_e0 & ~u.lead4;
    const LeadClasses classes = lead_classes_avx512(text, n, non_ascii & ~u.cont & ~from_e0, u.lead3);
    u.letter = classes.letter;
    u.other = classes.other;
    return u;
}

}  // namespace quorvex
