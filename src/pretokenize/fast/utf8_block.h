// The UTF-8 byte kinds of a 64-byte block and a branch-free decoder of one
// character, for the non-ASCII block paths of the kernels.
//
// Those paths read a block character by character only to class each one; in
// text of one script the class changes from character to character (upper and
// lower case, letters and marks) while the character length does not, so they
// take the lengths from these masks and decode without a branch on the lead
// byte, and accumulate the classes by index rather than by a switch.
// The byte kinds are AVX2 code; the decoder is baseline. The AVX2 and
// AVX-512 kernels share both through their non-ASCII block paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "util/cpu_features.h"

namespace quorvex {

// Byte kinds of text[n .. n+64), bit i for byte n + i.
struct Utf8Kinds {
    uint64_t cont;   // 0x80-0xBF
    uint64_t lead2;  // 0xC0-0xDF
    uint64_t lead3;  // 0xE0-0xEF
    uint64_t lead4;  // 0xF0-0xFF
    uint64_t c0c1;   // 0xC0, 0xC1 (never a lead of well-formed UTF-8)
};

// Each byte's bits 7 to 4 come from the top bits of the block shifted left by
// 0 to 3 (16-bit shifts: a byte's top bit after a shift of k < 8 is its own
// bit 7 - k), so the kinds need four mask extractions a half instead of a
// compare per kind. Under the AVX2 target of the non-ASCII block paths.
[[gnu::always_inline]] QV_TARGET_AVX2 inline Utf8Kinds utf8_kinds(const uint8_t* text, size_t n) noexcept {
    Utf8Kinds k{0, 0, 0, 0, 0};
    const __m256i fe = _mm256_set1_epi8(static_cast<char>(0xFE));
    const __m256i c0 = _mm256_set1_epi8(static_cast<char>(0xC0));
    for (unsigned h = 0; h < 2; ++h) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + n + 32 * h));
        const unsigned shift = 32 * h;
        const uint64_t b7 = static_cast<uint32_t>(_mm256_movemask_epi8(v));
        const uint64_t b6 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(v, 1)));
        const uint64_t b5 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(v, 2)));
        const uint64_t b4 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(v, 3)));
        const uint64_t cc = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(v, fe), c0)));
        const uint64_t ge_c0 = b7 & b6, ge_e0 = ge_c0 & b5;
        k.cont |= (b7 & ~b6) << shift;
        k.lead2 |= (ge_c0 & ~b5) << shift;
        k.lead3 |= (ge_e0 & ~b4) << shift;
        k.lead4 |= (ge_e0 & b4) << shift;
        k.c0c1 |= cc << shift;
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
