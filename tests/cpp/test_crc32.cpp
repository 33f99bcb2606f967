// The CRC-32 against zlib's crc32: every length up to 1024 at every alignment
// of a cache line, chained from varied starting values, on a few megabytes,
// and with the table code forced.
#include <zlib.h>

#include <cstdint>
#include <random>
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

QV_TEST_MAIN()
