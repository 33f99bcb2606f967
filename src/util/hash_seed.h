// The seed of the hash tables whose keys come from input files (merge lists,
// vocabularies).
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace quorvex {

// Drawn once per process from the system's random source, so that no fixed set
// of keys can make a seeded table's probe runs long; without a random source
// the clock still varies it from one process to the next. Never 0, which
// tables may use to mean "not seeded yet".
inline uint64_t process_hash_seed() noexcept {
    static const uint64_t seed = [] {
        uint64_t s = 0;
        try {
            std::random_device source;
            s = (uint64_t{source()} << 32) ^ source();
        } catch (...) {
            s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
                0x9E3779B97F4A7C15ull;
        }
        return s | 1;
    }();
    return seed;
}

}  // namespace quorvex
