// Processor-feature detection.
#include "util/cpu_features.h"

#include <cpuid.h>

#include <cstring>

namespace quorvex {

std::atomic<uint64_t> CPU_FEATURES{0};

namespace {

constexpr bool bit(uint64_t word, unsigned n) noexcept { return (word >> n) & 1; }

// XCR0 bits: SSE (1) and AVX (2) state; opmask (5), ZMM0-15 upper halves (6)
// and ZMM16-31 (7).
constexpr uint64_t XCR0_AVX_STATE = (1u << 1) | (1u << 2);
constexpr uint64_t XCR0_AVX512_STATE = (1u << 5) | (1u << 6) | (1u << 7);

}  // namespace

uint64_t cpu_features_from_registers(const CpuidRegisters& regs) noexcept {
    uint64_t word = CPU_FEATURE_DETECTED;
    if (regs.max_leaf == 0) return word;

    const uint32_t ecx1 = regs.leaf1_ecx;
    if (bit(ecx1, 1)) word |= CPU_FEATURE_PCLMUL;
    if (bit(ecx1, 19)) word |= CPU_FEATURE_SSE41;
    if (bit(ecx1, 20)) word |= CPU_FEATURE_SSE42;
    if (bit(ecx1, 23)) word |= CPU_FEATURE_POPCNT;
    if (regs.max_ext_leaf != 0 && bit(regs.ext1_ecx, 5)) word |= CPU_FEATURE_LZCNT;

    // The system saves the SSE and AVX register state: XSAVE, OSXSAVE, and
    // XCR0 bits 1 and 2. XCR0 is only meaningful when OSXSAVE is set.
    const bool os_avx = bit(ecx1, 26) && bit(ecx1, 27) && (regs.xcr0 & XCR0_AVX_STATE) == XCR0_AVX_STATE;
    const bool avx = os_avx && bit(ecx1, 28);
    // AVX-512 needs the opmask and ZMM state saved as well, and is counted
    // only together with FMA and F16C.
    const bool os_avx512 = os_avx && (regs.xcr0 & XCR0_AVX512_STATE) == XCR0_AVX512_STATE && bit(ecx1, 12) &&
                           bit(ecx1, 29);

    if (regs.max_leaf >= 7) {
        const uint32_t ebx7 = regs.leaf7_ebx;
        // Some Intel parts without AVX (Pentium, Celeron) report BMI1/BMI2
        // without implementing them.
        static constexpr char INTEL[12] = {'G', 'e', 'n', 'u', 'i', 'n', 'e', 'I', 'n', 't', 'e', 'l'};
        const bool bmi_trusted = !(std::memcmp(regs.vendor, INTEL, 12) == 0 && !avx);
        if (bmi_trusted && bit(ebx7, 3)) word |= CPU_FEATURE_BMI1;
        if (bmi_trusted && bit(ebx7, 8)) word |= CPU_FEATURE_BMI2;
        if (os_avx && bit(ebx7, 5)) word |= CPU_FEATURE_AVX2;
        if (os_avx512) {
            if (bit(ebx7, 16)) word |= CPU_FEATURE_AVX512F;
            if (bit(ebx7, 30)) word |= CPU_FEATURE_AVX512BW;
            if (bit(ebx7, 31)) word |= CPU_FEATURE_AVX512VL;
        }
    }
    return word;
}

CpuidRegisters read_cpuid_registers() noexcept {
    CpuidRegisters regs;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, eax, ebx, ecx, edx);
    regs.max_leaf = eax;
    std::memcpy(regs.vendor, &ebx, 4);
    std::memcpy(regs.vendor + 4, &edx, 4);
    std::memcpy(regs.vendor + 8, &ecx, 4);
    if (regs.max_leaf == 0) return regs;

    __cpuid(1, eax, ebx, ecx, edx);
    regs.leaf1_ecx = ecx;
    if (regs.max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        regs.leaf7_ebx = ebx;
    }
    __cpuid(0x80000000u, eax, ebx, ecx, edx);
    regs.max_ext_leaf = eax;
    if (regs.max_ext_leaf != 0) {
        __cpuid(0x80000001u, eax, ebx, ecx, edx);
        regs.ext1_ecx = ecx;
    }
    // XGETBV faults unless the system has enabled it (OSXSAVE).
    if ((regs.leaf1_ecx >> 27) & 1) {
        uint32_t lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        regs.xcr0 = (uint64_t{hi} << 32) | lo;
    }
    return regs;
}

uint64_t detect_cpu_features() noexcept {
    const uint64_t word = cpu_features_from_registers(read_cpuid_registers());
    CPU_FEATURES.store(word, std::memory_order_relaxed);
    return word;
}

}  // namespace quorvex
