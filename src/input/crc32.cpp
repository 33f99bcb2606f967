// CRC-32 by folding. The message is read as one polynomial over GF(2), its
// first bit the highest power; the CRC register after it is M(x)·x^32 mod P.
// Loaded little-endian, a 16-byte block holds x^127 in bit 0 and x^0 in bit
// 127, so each 64-bit half is a polynomial of degree < 64 in the same reflected
// order, the low half the higher-degree one.
//
// Four 128-bit accumulators cover 64 consecutive bytes. Moving an accumulator
// A = H·x^64 + L past the next 64 bytes multiplies it by x^512, which modulo P
// is H·(x^576 mod P) + L·(x^512 mod P): two carry-less products of at most 96
// bits, XORed with the 16 bytes that land in the same place. At the end the
// accumulators fold into one the same way (by x^128), the remaining whole
// blocks follow, and the last 16-byte accumulator and the tail go through
// zlib, whose register then holds the CRC of the whole input.
//
// The constants: the carry-less product of two reflected 64-bit halves lands
// one place lower than a reflected 128-bit value would have it (bit k of the
// product stands for x^(126-k)), so the factor for "times x^n" is
// x^(n-1) mod P, bit-reversed into the upper 32 bits of its 64-bit operand.
#include "input/crc32.h"

#include <immintrin.h>
#include <zlib.h>

#include <array>

#include "util/cpu_features.h"

namespace quorvex {

namespace {

// The generator x^32 + x^26 + ... + 1, highest power not included.
constexpr uint32_t CRC32_POLY = 0x04C11DB7;

// x^n mod P, bit m standing for x^m.
constexpr uint32_t x_pow_mod(unsigned n) {
    uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) r = (r << 1) ^ ((r & 0x80000000u) ? CRC32_POLY : 0);
    return r;
}

// The multiplier that moves a reflected 64-bit half by x^n modulo P.
constexpr uint64_t fold_constant(unsigned n) {
    const uint32_t r = x_pow_mod(n - 1);
    uint64_t out = 0;
    for (unsigned m = 0; m < 32; ++m)
        if ((r >> m) & 1) out |= uint64_t{1} << (63 - m);
    return out;
}

// Sanity of the derivation: x^32 mod P is the polynomial itself less x^32.
static_assert(x_pow_mod(32) == CRC32_POLY);
static_assert(x_pow_mod(31) == 0x80000000u);

constexpr uint64_t K_576 = fold_constant(576), K_512 = fold_constant(512);  // past 64 bytes
constexpr uint64_t K_192 = fold_constant(192), K_128 = fold_constant(128);  // past 16 bytes

// Below this many bytes the table code is as fast and the setup is not worth it.
constexpr size_t FOLD_MIN_BYTES = 256;

QV_TARGET_PCLMUL inline __m128i fold(__m128i acc, __m128i k, __m128i next) noexcept {
    const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x00);  // low (higher-degree) half × k.lo
    const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x11);  // high half × k.hi
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

QV_TARGET_PCLMUL inline __m128i load(const uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Needs len >= 64.
QV_TARGET_PCLMUL uint32_t crc32_fold(uint32_t crc, const uint8_t* p, size_t len) noexcept {
    // The starting register is XORed into the first four bytes, as the table
    // code does byte by byte.
    __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    __m128i a1 = load(p + 16), a2 = load(p + 32), a3 = load(p + 48);
    p += 64;
    len -= 64;
    const __m128i k64 = _mm_set_epi64x(static_cast<long long>(K_512), static_cast<long long>(K_576));
    while (len >= 64) {
        a0 = fold(a0, k64, load(p));
        a1 = fold(a1, k64, load(p + 16));
        a2 = fold(a2, k64, load(p + 32));
        a3 = fold(a3, k64, load(p + 48));
        p += 64;
        len -= 64;
    }
    const __m128i k16 = _mm_set_epi64x(static_cast<long long>(K_128), static_cast<long long>(K_192));
    __m128i a = fold(fold(fold(a0, k16, a1), k16, a2), k16, a3);
    while (len >= 16) {
        a = fold(a, k16, load(p));
        p += 16;
        len -= 16;
    }
    // The accumulator is congruent to everything read so far with the starting
    // register already in it: its CRC from a zero register (zlib's starting
    // value ~0) is the register after all of it.
    alignas(16) uint8_t block[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(block), a);
    const uLong so_far = ::crc32_z(0xFFFFFFFFul, block, 16);
    return static_cast<uint32_t>(::crc32_z(so_far, p, len));
}

// Joining: CRC(A B) = CRC(A)·x^(8·|B|) + CRC(B) mod P. The inversions
// cancel: the final one of CRC(A), moved past B, is the starting one that
// CRC(B) holds moved past B. Here polynomials are held reflected, as the
// register holds them: bit 31 stands for x^0, bit 0 for x^31.
constexpr uint32_t REFLECTED_POLY = 0xEDB88320u;

// a·b mod P.
constexpr uint32_t multiply_mod(uint32_t a, uint32_t b) noexcept {
    uint32_t product = 0;
    for (uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
        if (a & bit) product ^= b;
        b = (b & 1) ? (b >> 1) ^ REFLECTED_POLY : b >> 1;  // b·x
    }
    return product;
}

// x^(2^k) mod P for k < 67 (8·len for any 64-bit len), each the square of
// the one before.
constexpr std::array<uint32_t, 67> X_POW_POW2 = [] {
    std::array<uint32_t, 67> out{};
    out[0] = 0x40000000u;  // x
    for (size_t k = 1; k < out.size(); ++k) out[k] = multiply_mod(out[k - 1], out[k - 1]);
    return out;
}();

static_assert(X_POW_POW2[4] == 0x00008000u);        // x^16
static_assert(X_POW_POW2[5] == REFLECTED_POLY);     // x^32 mod P: P less its x^32
static_assert(multiply_mod(0x80000000u, 0x12345678u) == 0x12345678u);  // 1·b

constexpr uint64_t FOLD_FEATURES = CPU_FEATURE_PCLMUL | CPU_FEATURE_SSE41;

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len, uint64_t features) noexcept {
    if (len == 0) return crc;  // zlib gives 0 for a null buffer; an empty input changes nothing
    if (len >= FOLD_MIN_BYTES && (features & FOLD_FEATURES) == FOLD_FEATURES) return crc32_fold(crc, data, len);
    return static_cast<uint32_t>(::crc32_z(crc, data, len));
}

uint32_t crc32_join(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) noexcept {
    // x^(8·len_b) as the product of x^(2^k) over the bits k of 8·len_b,
    // taken from bit 3 on so that 8·len_b cannot overflow.
    uint32_t shifted = crc_a;
    for (unsigned k = 3; len_b != 0; ++k, len_b >>= 1)
        if (len_b & 1) shifted = multiply_mod(X_POW_POW2[k], shifted);
    return shifted ^ crc_b;
}

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len) noexcept {
    return crc32_update(crc, data, len, cpu_features());
}

}  // namespace quorvex
