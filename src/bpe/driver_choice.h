// The chunk-driver path and hash variant an encoder state runs on in place of
// its kind's entry and this processor's hash variant. Only the test module
// makes states with one (StateConfig::driver_choice), to run the encoder on
// every path and hash this processor has; the records of such a driver and
// the state's piece_cache then share the chosen variant.
#pragma once

#include <cstdint>

#include "bpe/bpe.h"
#include "pretokenize/fast/fast.h"

namespace quorvex {

struct DriverChoice {
    DriverPath path;
    HashVariant hash;
};

// The feature word whose hash variant keys a state's piece_cache and its
// records: this processor's, with SSE4.2 set or cleared for a chosen variant.
inline uint64_t hash_features(const StateConfig& config) noexcept {
    const uint64_t cpu = cpu_features();
    if (config.driver_choice == nullptr) return cpu;
    return config.driver_choice->hash == HashVariant::Crc32c ? cpu | CPU_FEATURE_SSE42 : cpu & ~CPU_FEATURE_SSE42;
}

}  // namespace quorvex
