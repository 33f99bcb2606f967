// The UTF-8 byte kinds of a 64-byte block and a branch-free decoder of one
// character, for the non-ASCII block paths of the kernels.
//
// Those paths read a block character by character only to class each one; in
// text of one script the class changes from character to character (upper and
// lower case, letters and marks) while the character length does not, so they
// take the lengths from these masks and decode without a branch on the lead
// byte, and accumulate the classes by index rather than by a switch.
// Baseline code (SSE2); the AVX2 and AVX-512 kernels share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace quorvex {

// Byte kinds of text[n .. n+64), bit i for byte n + i.
struct Utf8Kinds {
    uint64_t cont;   // 0x80-0xBF
    uint64_t lead2;  // 0xC0-0xDF
    uint64_t lead3;  // 0xE0-0xEF
    uint64_t lead4;  // 0xF0-0xFF
    uint64_t c0c1;   // 0xC0, 0xC1 (never a lead of well-formed UTF-8)
};

[[gnu::always_inline]] inline Utf8Kinds utf8_kinds(const uint8_t* text, size_t n) noexcept {
    Utf8Kinds k{0, 0, 0, 0, 0};
    // Signed compares: 0x80-0xFF are the negative bytes, in the same order.
    const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xBF));
    const __m128i e0 = _mm_set1_epi8(static_cast<char>(0xDF));
    const __m128i f0 = _mm_set1_epi8(static_cast<char>(0xEF));
    const __m128i fe = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i c0v = _mm_set1_epi8(static_cast<char>(0xC0));
    for (unsigned q = 0; q < 4; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + n + 16 * q));
        const uint64_t high = static_cast<uint32_t>(_mm_movemask_epi8(v));
        // ASCII bytes compare above every negative byte: keep the high ones.
        const uint64_t ge_c0 = high & static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, c0)));
        const uint64_t ge_e0 = high & static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, e0)));
        const uint64_t ge_f0 = high & static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, f0)));
        const uint64_t cc = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, fe), c0v)));
        k.cont |= (high & ~ge_c0) << (16 * q);
        k.lead2 |= (ge_c0 & ~ge_e0) << (16 * q);
        k.lead3 |= (ge_e0 & ~ge_f0) << (16 * q);
        k.lead4 |= ge_f0 << (16 * q);
        k.c0c1 |= cc << (16 * q);
    }
    return k;
}

// The continuation bytes that the leads of the three masks claim, inside the
// block (a character that crosses the block end claims bytes past it too,
// which the caller checks).
[[gnu::always_inline]] inline uint64_t claimed_bytes(uint64_t lead2, uint64_t lead3, uint64_t lead4) noexcept {
    return (lead2 << 1) | (lead3 << 1) | (lead3 << 2) | (lead4 << 1) | (lead4 << 2) | (lead4 << 3);
}

// The code point of the w-byte character (w = 2, 3 or 4) whose lead is at p,
// taking the continuation bytes' low six bits as they are, clamped to
// 0x10FFFF: decode_utf8_at's value. Four bytes must be readable at p.
[[gnu::always_inline]] inline uint32_t decode_lead(const uint8_t* p, unsigned w) noexcept {
    uint32_t x;
    std::memcpy(&x, p, 4);  // little-endian: p[0] in bits 0-7
    const uint32_t b0 = x & 0xFF, b1 = (x >> 8) & 0x3F, b2 = (x >> 16) & 0x3F, b3 = (x >> 24) & 0x3F;
    const uint32_t full = ((b0 & (0x7Fu >> w)) << 18) | (b1 << 12) | (b2 << 6) | b3;
    const uint32_t cp = full >> (6 * (4 - w));
    return cp < 0x10FFFF ? cp : 0x10FFFFu;
}

}  // namespace quorvex
