// The UTF-8 byte kinds of a 64-byte block and a branch-free decoder of one
// character, for the non-ASCII block paths of the kernels.
//
// Those paths read a block character by character only to class each one; in
// text of one script the class changes from character to character (upper and
// lower case, letters and marks) while the character length does not, so they
// take the lengths from these masks and decode without a branch on the lead
// byte, and accumulate the classes by index rather than by a switch.
// The byte kinds are AVX2 code; the decoder is baseline. The o200k AVX2 and
// AVX-512 kernels share both through their non-ASCII block path, and the
// cl100k AVX2 kernel takes its byte kinds from here too.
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

// Each byte's bits 6 to 4 come from the top bits of the block shifted left by
// 1 to 3 (16-bit shifts: a byte's top bit after a shift of k < 8 is its own
// bit 7 - k), and bit 7 is `non_ascii`, the block's bytes of 0x80 and above
// that the caller's classification holds (ClassMasks::non_ascii): three mask
// extractions a half besides the one of 0xC0 and 0xC1. The o200k non-ASCII
// block path and the cl100k AVX2 kernel (inlined there) both take their byte
// kinds from here. Signed compares (0x80-0xFF are the negative bytes; one
// compare and one extraction a kind, as many in all) were slower on o200k
// and no faster on cl100k (bench/NOTES.md, section
// src/pretokenize/fast/utf8_block.h).
[[gnu::always_inline]] QV_TARGET_AVX2 inline Utf8Kinds utf8_kinds(const uint8_t* text, size_t n,
                                                                  uint64_t non_ascii) noexcept {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + n));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + n + 32));
    const auto gather = [](__m256i lo, __m256i hi) QV_TARGET_AVX2 {
        return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(lo))} |
               (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32);
    };
    const __m256i fe = _mm256_set1_epi8(static_cast<char>(0xFE));
    const __m256i c0 = _mm256_set1_epi8(static_cast<char>(0xC0));
    const uint64_t b6 = gather(_mm256_slli_epi16(a, 1), _mm256_slli_epi16(b, 1));
    const uint64_t b5 = gather(_mm256_slli_epi16(a, 2), _mm256_slli_epi16(b, 2));
    const uint64_t b4 = gather(_mm256_slli_epi16(a, 3), _mm256_slli_epi16(b, 3));
    const uint64_t ge_c0 = non_ascii & b6, ge_e0 = ge_c0 & b5;
    Utf8Kinds k;
    k.cont = non_ascii & ~b6;
    k.lead2 = ge_c0 & ~b5;
    k.lead3 = ge_e0 & ~b4;
    k.lead4 = ge_e0 & b4;
    k.c0c1 = gather(_mm256_cmpeq_epi8(_mm256_and_si256(a, fe), c0), _mm256_cmpeq_epi8(_mm256_and_si256(b, fe), c0));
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
