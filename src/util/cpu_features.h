// The processor-feature word: which instruction sets this process may use,
// detected once with CPUID and XGETBV (the operating system's support for the
// AVX and AVX-512 register state included). Every SIMD dispatch of the
// pretokenizers and the pretoken cache's hash variant read this one word.
#pragma once

#include <atomic>
#include <cstdint>

// Target attributes for the instruction-set specific code. A function that
// carries one of these runs only after a dispatch on the feature word has
// established the instructions; declarations and definitions must carry the
// same attribute (GCC would otherwise treat them as distinct versions).
#define QV_TARGET_SSE42 __attribute__((target("sse4.2")))
#define QV_TARGET_AVX2 __attribute__((target("avx2")))
#define QV_TARGET_PCLMUL __attribute__((target("sse4.1,pclmul")))

namespace quorvex {

// Bits of the feature word. Only these are ever set.
inline constexpr uint64_t CPU_FEATURE_PCLMUL = uint64_t{1} << 1;
inline constexpr uint64_t CPU_FEATURE_SSE41 = uint64_t{1} << 9;
inline constexpr uint64_t CPU_FEATURE_SSE42 = uint64_t{1} << 11;
inline constexpr uint64_t CPU_FEATURE_AVX2 = uint64_t{1} << 15;
inline constexpr uint64_t CPU_FEATURE_AVX512F = uint64_t{1} << 19;
inline constexpr uint64_t CPU_FEATURE_AVX512BW = uint64_t{1} << 23;
inline constexpr uint64_t CPU_FEATURE_AVX512VL = uint64_t{1} << 25;
inline constexpr uint64_t CPU_FEATURE_BMI1 = uint64_t{1} << 57;
inline constexpr uint64_t CPU_FEATURE_BMI2 = uint64_t{1} << 58;
inline constexpr uint64_t CPU_FEATURE_LZCNT = uint64_t{1} << 59;
inline constexpr uint64_t CPU_FEATURE_POPCNT = uint64_t{1} << 61;
// Set in every detected word, so that a detected word is never zero.
inline constexpr uint64_t CPU_FEATURE_DETECTED = uint64_t{1} << 63;

// The bits each vector path needs, all of them.
inline constexpr uint64_t AVX512_PATH_FEATURES = CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW |
                                                 CPU_FEATURE_AVX512VL | CPU_FEATURE_BMI1 | CPU_FEATURE_BMI2 |
                                                 CPU_FEATURE_LZCNT | CPU_FEATURE_POPCNT;
inline constexpr uint64_t AVX2_PATH_FEATURES =
    CPU_FEATURE_AVX2 | CPU_FEATURE_BMI1 | CPU_FEATURE_BMI2 | CPU_FEATURE_LZCNT | CPU_FEATURE_POPCNT;

// The raw register values the feature word is computed from.
struct CpuidRegisters {
    uint32_t max_leaf = 0;      // CPUID leaf 0, EAX
    char vendor[12] = {};       // CPUID leaf 0, EBX EDX ECX ("GenuineIntel", "AuthenticAMD", ...)
    uint32_t leaf1_ecx = 0;     // CPUID leaf 1, ECX
    uint32_t leaf7_ebx = 0;     // CPUID leaf 7 subleaf 0, EBX (meaningful only when max_leaf >= 7)
    uint32_t max_ext_leaf = 0;  // CPUID leaf 0x80000000, EAX
    uint32_t ext1_ecx = 0;      // CPUID leaf 0x80000001, ECX (meaningful only when max_ext_leaf != 0)
    uint64_t xcr0 = 0;          // XGETBV(0); only meaningful when leaf 1 reports OSXSAVE
};

// Pure: the feature word (with CPU_FEATURE_DETECTED set) for these registers.
// Each feature counts only under its conditions:
//   PCLMULQDQ       leaf 1 ECX bit 1
//   SSE4.1          leaf 1 ECX bit 19
//   SSE4.2, POPCNT  leaf 1 ECX bits 20, 23
//   LZCNT           leaf 0x80000001 ECX bit 5, when max_ext_leaf != 0
//   AVX2            leaf 7 EBX bit 5, with XSAVE+OSXSAVE (leaf 1 ECX 26, 27) and XCR0 bits 1, 2
//   AVX-512F/BW/VL  leaf 7 EBX bits 16/30/31, with the AVX2 conditions, XCR0 bits 5, 6, 7
//                   (opmask and ZMM state), FMA and F16C (leaf 1 ECX 12, 29)
//   BMI1, BMI2      leaf 7 EBX bits 3, 8, except on "GenuineIntel" without usable AVX
//                   (leaf 1 ECX 28 with the same OS conditions): such parts report them
//                   without supporting them
// max_leaf 0 gives no feature; max_leaf < 7 gives no leaf-7 feature.
uint64_t cpu_features_from_registers(const CpuidRegisters& regs) noexcept;

// Reads the registers of the processor this thread runs on.
CpuidRegisters read_cpuid_registers() noexcept;

// The process-wide feature word: 0 until detected, then fixed for the process.
// Read and written as one relaxed atomic word; threads that find it zero at
// the same time each detect and store the same value.
extern std::atomic<uint64_t> CPU_FEATURES;

// Runs the detection, stores the word into CPU_FEATURES and returns it.
uint64_t detect_cpu_features() noexcept;

// The feature word, detecting it first when it is still zero.
inline uint64_t cpu_features() noexcept {
    uint64_t word = CPU_FEATURES.load(std::memory_order_relaxed);
    if (word == 0) [[unlikely]]
        word = detect_cpu_features();
    return word;
}

// Pure variants of the path tests, for a given feature word.
constexpr bool has_avx512_path(uint64_t features) noexcept {
    return (features & AVX512_PATH_FEATURES) == AVX512_PATH_FEATURES;
}
constexpr bool has_avx2_path(uint64_t features) noexcept {
    return (features & AVX2_PATH_FEATURES) == AVX2_PATH_FEATURES;
}
constexpr bool has_vector_path(uint64_t features) noexcept {
    return has_avx512_path(features) || has_avx2_path(features);
}

// AVX-512F, AVX-512BW, AVX-512VL, BMI1, BMI2, LZCNT and POPCNT. Cheap enough to
// ask once per block.
inline bool has_avx512_path() noexcept { return has_avx512_path(cpu_features()); }
// AVX2, BMI1, BMI2, LZCNT and POPCNT.
inline bool has_avx2_path() noexcept { return has_avx2_path(cpu_features()); }
// A vector path exists when either holds.
inline bool has_vector_path() noexcept { return has_vector_path(cpu_features()); }

}  // namespace quorvex
