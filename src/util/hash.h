// Hashing for the maps of our own: a per-process random seed, a 64-bit mixer
// and a seeded hash of byte strings.
//
// The pretoken hash that chunk drivers write into records and the pretoken
// cache probes with is not here: its formula is fixed (cache_key_hash,
// pretokenize/fast/fast.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex {

// A random word fixed for the life of the process, never 0: drawn from the
// system random source, or from the clock when there is none. Maps keyed by
// document bytes mix it in so that a crafted document cannot pile its keys
// into one bucket.
uint64_t process_seed() noexcept;

// The splitmix64 finaliser: every input bit reaches every output bit, so the
// low bits a power-of-two table keeps are well spread.
constexpr uint64_t mix64(uint64_t x) noexcept {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A fast non-cryptographic hash of a byte string, keyed with process_seed().
uint64_t hash_bytes(const void* data, size_t len) noexcept;

// The same hash under a seed of the caller's choice: a fixed seed where every
// process must hash alike, process_seed() where inputs might be built to
// collide.
uint64_t hash_bytes_seeded(const void* data, size_t len, uint64_t seed) noexcept;

}  // namespace quorvex
