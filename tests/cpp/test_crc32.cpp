// The CRC-32 against zlib's crc32: every length up to 1024 at every alignment
// of a cache line, chained from varied starting values, on a few megabytes,
// and with the table code forced.
#include <zlib.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "check.h"
#include "input/crc32.h"
#include "util/cpu_features.h"

using namespace quorvex;

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

uint32_t zlib_crc(uint32_t crc, const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(::crc32_z(crc, p, n));
}

// The feature words each check runs under: the processor's own and none.
std::vector<uint64_t> feature_words() { return {cpu_features(), 0}; }

}  // namespace

TEST(crc32_feature_bits) {
    CpuidRegisters r;
    r.max_leaf = 1;
    r.leaf1_ecx = (1u << 1) | (1u << 19);
    const uint64_t w = cpu_features_from_registers(r);
    CHECK(w & CPU_FEATURE_PCLMUL);
    CHECK(w & CPU_FEATURE_SSE41);
    r.leaf1_ecx = 0;
    CHECK(!(cpu_features_from_registers(r) & (CPU_FEATURE_PCLMUL | CPU_FEATURE_SSE41)));
}

TEST(crc32_every_length_and_alignment) {
    const std::vector<uint8_t> data = random_bytes(1024 + 64, 1);
    const uint32_t starts[] = {0, 0xFFFFFFFFu, 0x12345678u};
    for (uint64_t features : feature_words()) {
        for (size_t align = 0; align < 64; ++align) {
            for (size_t len = 0; len <= 1024; ++len) {
                const uint8_t* p = data.data() + align;
                for (uint32_t start : starts) {
                    const uint32_t want = zlib_crc(start, p, len);
                    const uint32_t got = crc32_update(start, p, len, features);
                    if (got != want) {
                        CHECK_EQ(got, want);
                        return;
                    }
                }
            }
        }
    }
}

TEST(crc32_known_values) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    CHECK_EQ(crc32_update(0, check, 9), 0xCBF43926u);
    CHECK_EQ(crc32_update(0, nullptr, 0), 0u);
    CHECK_EQ(crc32_update(0x1234u, nullptr, 0), 0x1234u);
    // A long run of zeros and one of ones, where a wrong constant would show.
    const std::vector<uint8_t> zeros(100000, 0), ones(100000, 0xFF);
    CHECK_EQ(crc32_update(0, zeros.data(), zeros.size()), zlib_crc(0, zeros.data(), zeros.size()));
    CHECK_EQ(crc32_update(0, ones.data(), ones.size()), zlib_crc(0, ones.data(), ones.size()));
}

TEST(crc32_megabytes_chained) {
    const std::vector<uint8_t> data = random_bytes(5 << 20, 2);
    const uint32_t whole = zlib_crc(0, data.data(), data.size());
    for (uint64_t features : feature_words()) {
        CHECK_EQ(crc32_update(0, data.data(), data.size(), features), whole);
        // Chained over uneven pieces, as the gzip reader feeds it.
        std::mt19937 rng(3);
        uint32_t crc = 0;
        size_t at = 0;
        while (at < data.size()) {
            const size_t n = std::min<size_t>(data.size() - at, rng() % 300000);
            crc = crc32_update(crc, data.data() + at, n, features);
            at += n;
        }
        CHECK_EQ(crc, whole);
    }
}

TEST(crc32_join_joins_pieces) {
    const std::vector<uint8_t> data = random_bytes(300000, 4);
    const uint32_t whole = zlib_crc(0, data.data(), data.size());
    // Every split of a short prefix, then uneven pieces of the whole, joined
    // from the left and, pairwise, from the right.
    for (size_t len = 0; len <= 300; ++len) {
        const uint32_t want = zlib_crc(0, data.data(), len);
        for (size_t cut = 0; cut <= len; ++cut) {
            const uint32_t got = crc32_join(zlib_crc(0, data.data(), cut),
                                               zlib_crc(0, data.data() + cut, len - cut), len - cut);
            if (got != want) {
                CHECK_EQ(got, want);
                return;
            }
        }
    }
    std::mt19937 rng(5);
    std::vector<std::pair<uint32_t, size_t>> pieces;
    for (size_t at = 0; at < data.size();) {
        const size_t n = std::min<size_t>(data.size() - at, rng() % 70000);
        pieces.emplace_back(zlib_crc(0, data.data() + at, n), n);
        at += n;
    }
    uint32_t left = 0;
    for (const auto& [crc, n] : pieces) left = crc32_join(left, crc, n);
    CHECK_EQ(left, whole);
    while (pieces.size() > 1) {
        const auto [a, na] = pieces[pieces.size() - 2];
        const auto [b, nb] = pieces.back();
        pieces.pop_back();
        pieces.back() = {crc32_join(a, b, nb), na + nb};
    }
    CHECK_EQ(pieces[0].first, whole);
}

TEST(crc32_join_over_lengths_past_any_buffer) {
    // Lengths up to 2^63 - 1 bytes against zlib's own join (its length is
    // a signed 64-bit z_off_t here).
    static_assert(sizeof(z_off_t) == 8);
    std::mt19937_64 rng(6);
    const uint64_t lengths[] = {1, 255, 65536, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ABCull, ~0ull >> 1, ~0ull};
    for (const uint64_t len : lengths) {
        for (int i = 0; i < 8; ++i) {
            const uint32_t a = static_cast<uint32_t>(rng()), b = static_cast<uint32_t>(rng());
            if (len <= static_cast<uint64_t>(INT64_MAX))
                CHECK_EQ(crc32_join(a, b, len), static_cast<uint32_t>(::crc32_combine(a, b, static_cast<z_off_t>(len))));
        }
    }
    // Beyond zlib's signed lengths: joining is associative, whatever the split.
    const uint64_t half = ~0ull / 2;
    CHECK_EQ(crc32_join(crc32_join(0x1234u, 0x5678u, half), 0x9ABCu, half + 1),
             crc32_join(0x1234u, crc32_join(0x5678u, 0x9ABCu, half + 1), ~0ull));
}

QV_TEST_MAIN()
