#include "util/hash.h"

#include <chrono>
#include <cstring>
#include <random>

namespace quorvex {

uint64_t process_seed() noexcept {
    static const uint64_t seed = [] {
        uint64_t s = 0;
        try {
            std::random_device rd;
            s = (uint64_t{rd()} << 32) ^ rd();
        } catch (...) {
            // No system random source: the clock still varies per process.
            s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
                0x9E3779B97F4A7C15ull;
        }
        return s | 1;
    }();
    return seed;
}

namespace {

inline uint64_t mix128(uint64_t a, uint64_t b) noexcept {
    const __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t load64(const uint8_t* p) noexcept {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

constexpr uint64_t K0 = 0xa0761d6478bd642full;
constexpr uint64_t K1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t K2 = 0x8ebc6af09c88c6e3ull;

}  // namespace

uint64_t hash_bytes(const void* data, size_t len) noexcept {
    static const uint64_t seed = process_seed();
    return hash_bytes_seeded(data, len, seed);
}

uint64_t hash_bytes_seeded(const void* data, size_t len, uint64_t seed) noexcept {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t h = seed ^ mix128(len ^ K0, K1);
    // Both factors of every product carry a word derived from the seed: were
    // one of them the input XOR a constant, an input equal to that constant
    // would zero the product, and every string holding it there would hash
    // alike under every seed.
    const uint64_t s = mix64(seed ^ K2);
    size_t n = len;
    // 16 bytes per round; the tail is read with two overlapping loads when
    // the string has 8 bytes or more, byte by byte otherwise.
    while (n > 16) {
        h = mix128(load64(p) ^ K1 ^ h, load64(p + 8) ^ s);
        p += 16;
        n -= 16;
    }
    uint64_t a = 0, b = 0;
    if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
    } else {
        for (size_t i = 0; i < n; ++i) a |= uint64_t{p[i]} << (8 * i);
    }
    return mix128(a ^ K1 ^ h, b ^ s ^ len);
}

}  // namespace quorvex
