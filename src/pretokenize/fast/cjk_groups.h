// The classes of the three-byte characters of Chinese and Japanese text, read
// with byte shuffles, for the o200k kernels' long-word block path: which leads
// of a block are caseless letters (Lm, Lo: the Han ideographs, kana, the
// prolonged sound mark) and which are other characters (CASE_OTHER: CJK and
// fullwidth punctuation, box drawing, arrows), without a lookup of their own.
// Each kernel file reads them under its own target (the AVX2 and the AVX-512
// form give the same masks).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "pretokenize/fast/letter_groups.h"
#include "pretokenize/fast/o200k_family.h"

namespace quorvex {

// With b0, b1, b2 the bytes of a three-byte character:
//   three_*     groups of 256 code points, all of the class: bit (b1 >> 2) & 7
//               of [((b0 & 0x0F) << 1) | ((b1 >> 5) & 1)], set only when every
//               code point of the group is well-formed UTF-8 in that form (no
//               overlong form, no surrogate) and of the class;
//   kana_*      U+3000-U+30FF (lead 0xE3, b1 & 0x3C zero) and
//   fullwidth_* U+FF00-U+FFFF (lead 0xEF, b1 & 0x3C all set), whose letters
//               share their groups with punctuation, marks, numbers and white
//               space, one bit per code point: bit b2 & 7 of
//               [((b1 & 3) << 3) | ((b2 >> 3) & 7)].
// From CASE_CLASSES on first use; never changed afterwards.
struct CjkGroups {
    alignas(16) uint8_t three_caseless[32];
    alignas(16) uint8_t three_other[32];
    alignas(16) uint8_t kana_caseless[32];
    alignas(16) uint8_t kana_other[32];
    alignas(16) uint8_t fullwidth_caseless[32];
    alignas(16) uint8_t fullwidth_other[32];
};

CjkGroups build_cjk_groups();

// Inline, as letter_groups() is: a kernel asks for the groups on each block.
inline const CjkGroups& cjk_groups() {
    static const CjkGroups groups = build_cjk_groups();
    return groups;
}

// The bytes of text[n .. n+64) that, read as the lead of a three-byte
// character, the groups show to be a caseless letter and another character
// (CjkLeads; a byte in neither needs a lookup). Reads text[n .. n+66).
[[gnu::always_inline]] QV_TARGET_AVX2 inline CjkLeads cjk_leads_avx2(const uint8_t* text, size_t n) noexcept {
    using letter_groups_detail::one_bit_of;
    using letter_groups_detail::table_bit;
    using letter_groups_detail::code_point_row;
    using letter_groups_detail::three_byte_group_bit;
    using letter_groups_detail::three_byte_row;
    const CjkGroups& g = cjk_groups();
    CjkLeads out{0, 0};
    const __m256i seven = _mm256_set1_epi8(7);
    const __m256i window_bits = _mm256_set1_epi8(0x3C);
    for (unsigned h = 0; h < 2; ++h) {
        const uint8_t* p = text + n + 32 * h;
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i idx = three_byte_row(b0, b1);
        const __m256i gbit = one_bit_of(three_byte_group_bit(b1));
        uint32_t caseless = table_bit(g.three_caseless, idx, gbit);
        uint32_t other = table_bit(g.three_other, idx, gbit);
        const __m256i window = _mm256_and_si256(b1, window_bits);
        const uint32_t kana = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(b0, _mm256_set1_epi8(static_cast<char>(0xE3))),
                             _mm256_cmpeq_epi8(window, _mm256_setzero_si256()))));
        const uint32_t fullwidth = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(b0, _mm256_set1_epi8(static_cast<char>(0xEF))),
                             _mm256_cmpeq_epi8(window, window_bits))));
        if ((kana | fullwidth) != 0) {
            const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
            const __m256i fidx = code_point_row(b1, b2);
            const __m256i fbit = one_bit_of(_mm256_and_si256(b2, seven));
            if (kana != 0) {
                caseless |= table_bit(g.kana_caseless, fidx, fbit) & kana;
                other |= table_bit(g.kana_other, fidx, fbit) & kana;
            }
            if (fullwidth != 0) {
                caseless |= table_bit(g.fullwidth_caseless, fidx, fbit) & fullwidth;
                other |= table_bit(g.fullwidth_other, fidx, fbit) & fullwidth;
            }
        }
        out.caseless |= uint64_t{caseless} << (32 * h);
        out.other |= uint64_t{other} << (32 * h);
    }
    return out;
}

// cjk_leads_avx2's answer in one pass over the 64 bytes, the tables read by
// 512-bit shuffles (the AVX-512 kernels' target).
[[gnu::always_inline]] QV_TARGET_LETTER_GROUPS_AVX512 inline CjkLeads cjk_leads_avx512(const uint8_t* text,
                                                                                     size_t n) noexcept {
    using letter_groups_detail::code_point_row_avx512;
    using letter_groups_detail::table_bits_avx512;
    using letter_groups_detail::three_byte_group_bit_avx512;
    using letter_groups_detail::three_byte_row_avx512;
    const CjkGroups& g = cjk_groups();
    const __m512i b0 = _mm512_loadu_si512(text + n);
    const __m512i b1 = _mm512_loadu_si512(text + n + 1);
    const __m512i seven = _mm512_set1_epi8(7);
    const __m512i idx = three_byte_row_avx512(b0, b1);
    const __m512i gbits = three_byte_group_bit_avx512(b1);
    CjkLeads out{table_bits_avx512(g.three_caseless, idx, gbits), table_bits_avx512(g.three_other, idx, gbits)};
    const __m512i window = _mm512_and_si512(b1, _mm512_set1_epi8(0x3C));
    const uint64_t kana = _mm512_cmpeq_epi8_mask(b0, _mm512_set1_epi8(static_cast<char>(0xE3))) &
                          _mm512_testn_epi8_mask(window, window);
    const uint64_t fullwidth = _mm512_cmpeq_epi8_mask(b0, _mm512_set1_epi8(static_cast<char>(0xEF))) &
                               _mm512_cmpeq_epi8_mask(window, _mm512_set1_epi8(0x3C));
    if ((kana | fullwidth) != 0) {
        const __m512i b2 = _mm512_loadu_si512(text + n + 2);
        const __m512i fidx = code_point_row_avx512(b1, b2);
        const __m512i fbits = _mm512_and_si512(b2, seven);
        if (kana != 0) {
            out.caseless |= table_bits_avx512(g.kana_caseless, fidx, fbits) & kana;
            out.other |= table_bits_avx512(g.kana_other, fidx, fbits) & kana;
        }
        if (fullwidth != 0) {
            out.caseless |= table_bits_avx512(g.fullwidth_caseless, fidx, fbits) & fullwidth;
            out.other |= table_bits_avx512(g.fullwidth_other, fidx, fbits) & fullwidth;
        }
    }
    return out;
}

}  // namespace quorvex
