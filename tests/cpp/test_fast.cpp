// Unit tests of the fast-pretokenizer framework (feature word, hash, tables,
// UTF-8 step, block classifier, UTF-8 byte kinds, record rule, scalar chunk
// frame) and of the Unicode class tables.
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "pretokenize/fast/char_before_block.h"
#include "pretokenize/fast/fast.h"
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/utf8_block.h"
#include "pretokenize/unicode.h"

using namespace quorvex;

namespace {

// ---------------------------------------------------------------------------
// Feature word

constexpr uint32_t bitv(unsigned n) { return uint32_t{1} << n; }

// A processor that has everything, with a system that saves all vector state.
CpuidRegisters full_registers(const char* vendor = "GenuineIntel") {
    // Every register field is filled in, so each test can clear single bits from this baseline and
    // see what the cleared bit alone changes. The basic and extended maximum leaves are set high
    // enough that leaf 7 and extended leaf 1 are read.
    CpuidRegisters r;
    r.max_leaf = 0x16;
    std::memcpy(r.vendor, vendor, 12);
    // Leaf 1 ECX here includes the bits the tests below clear by name: 12 and 29 (which AVX-512
    // needs), 23 (POPCNT), 26 (XSAVE), 27 (OSXSAVE) and 28 (AVX).
    r.leaf1_ecx = bitv(12) | bitv(20) | bitv(23) | bitv(26) | bitv(27) | bitv(28) | bitv(29);
    r.leaf7_ebx = bitv(3) | bitv(5) | bitv(8) | bitv(16) | bitv(30) | bitv(31);
    r.max_ext_leaf = 0x80000008;
    r.ext1_ecx = bitv(5);
    // Among the bits in this XCR0 value are 0x20, 0x40 and 0x80; clearing any one of them removes
    // AVX-512 in feature_word_avx512_without_zmm_state_takes_avx2_path.
    r.xcr0 = 0xE7;
    return r;
}

}  // namespace

// With everything present, the word holds exactly the detected bit, SSE4.2 and the two path
// feature sets, and nothing more. Only SSE4.2 decides between the CRC and multiplicative routes.
TEST(feature_word_full_processor) {
    uint64_t w = cpu_features_from_registers(full_registers());
    CHECK(w & CPU_FEATURE_DETECTED);
    CHECK(w & CPU_FEATURE_SSE42);
    CHECK(has_avx512_path(w));
    CHECK(has_avx2_path(w));
    // Exact equality, not just the bits being set, so any feature bit that
    // cpu_features_from_registers adds without a reason shows up here.
    CHECK_EQ(w, CPU_FEATURE_DETECTED | CPU_FEATURE_SSE42 | AVX512_PATH_FEATURES | AVX2_PATH_FEATURES);
    CHECK(entry_route(w) == EntryRoute::VectorCrc);
    CHECK(entry_route(w & ~CPU_FEATURE_SSE42) == EntryRoute::VectorMul);
}

// An AVX2 processor that lacks any one of BMI1, BMI2, POPCNT or LZCNT keeps its AVX2 bit but gets
// no vector path. Its entry route then falls back to a scalar route that still follows SSE4.2.
TEST(feature_word_avx2_without_bmi_lzcnt_popcnt_has_no_vector_path) {
    // Each pair is a leaf and a bit to clear. Leaf -1 stands for extended leaf 0x80000001, whose
    // ECX is ext1_ecx.
    const std::pair<int, uint32_t> drops[] = {{7, 8}, {7, 3}, {1, 23}, {-1, 5}};  // BMI2, BMI1, POPCNT, LZCNT
    for (auto [leaf, b] : drops) {
        CpuidRegisters r = full_registers();
        if (leaf == 7) r.leaf7_ebx &= ~bitv(b);
        if (leaf == 1) r.leaf1_ecx &= ~bitv(b);
        if (leaf == -1) r.ext1_ecx &= ~bitv(b);
        uint64_t w = cpu_features_from_registers(r);
        // AVX2 itself stays reported; only the path predicates, which also need the
        // bit-manipulation set, turn false.
        CHECK(w & CPU_FEATURE_AVX2);
        CHECK(!has_avx2_path(w));
        CHECK(!has_avx512_path(w));
        CHECK(!has_vector_path(w));
        CHECK(entry_route(w) == EntryRoute::ScalarCrc);
        CHECK(entry_route(w & ~CPU_FEATURE_SSE42) == EntryRoute::ScalarMul);
    }
}

// Clearing any one of the three state bits drops all three AVX-512 feature bits together, while
// the AVX2 path stays.
TEST(feature_word_avx512_without_zmm_state_takes_avx2_path) {
    // One at a time, each of the three XCR0 bits that AVX-512 needs saved.
    for (uint64_t missing : {0x20u, 0x40u, 0x80u}) {
        CpuidRegisters r = full_registers();
        r.xcr0 &= ~missing;
        uint64_t w = cpu_features_from_registers(r);
        CHECK(!(w & (CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW | CPU_FEATURE_AVX512VL)));
        CHECK(!has_avx512_path(w));
        CHECK(has_avx2_path(w));
    }
}

// Bit 12 and bit 29 of leaf 1 ECX are each required for the AVX-512 bits. Without either one, the
// processor still qualifies for the AVX2 path.
TEST(feature_word_avx512_needs_fma_and_f16c) {
    for (unsigned b : {12u, 29u}) {
        CpuidRegisters r = full_registers();
        r.leaf1_ecx &= ~bitv(b);
        uint64_t w = cpu_features_from_registers(r);
        CHECK(!(w & (CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW | CPU_FEATURE_AVX512VL)));
        CHECK(!has_avx512_path(w));
        CHECK(has_avx2_path(w));
    }
}

// Uses a non-Intel vendor string so that BMI stays reported, which isolates the effect of the
// operating-system state bits on AVX.
TEST(feature_word_avx_needs_system_state) {
    // The system does not save AVX state: no AVX2, no AVX-512.
    CpuidRegisters r = full_registers("AuthenticAMD");
    r.xcr0 = 0x3;
    uint64_t w = cpu_features_from_registers(r);
    CHECK(!(w & CPU_FEATURE_AVX2));
    CHECK(!has_vector_path(w));
    // BMI survives missing AVX state only because the vendor is not GenuineIntel; the next test
    // covers the Intel rule.
    CHECK(w & CPU_FEATURE_BMI1);  // not Intel: BMI still counts
    // OSXSAVE clear: XCR0 is not to be trusted whatever it says.
    r = full_registers("AuthenticAMD");
    r.leaf1_ecx &= ~bitv(27);
    w = cpu_features_from_registers(r);
    CHECK(!(w & CPU_FEATURE_AVX2));
    CHECK(!(w & CPU_FEATURE_AVX512F));
    // XSAVE clear likewise.
    r = full_registers("AuthenticAMD");
    r.leaf1_ecx &= ~bitv(26);
    CHECK(!(cpu_features_from_registers(r) & CPU_FEATURE_AVX2));
}

// For GenuineIntel, BMI1 and BMI2 count only when AVX is both reported and saved by the system.
// Another vendor string with the same bits keeps them.
TEST(feature_word_genuine_intel_bmi_rule) {
    // Intel without AVX (the CPUID bit clear): BMI1/BMI2 do not count.
    CpuidRegisters r = full_registers("GenuineIntel");
    r.leaf1_ecx &= ~bitv(28);
    uint64_t w = cpu_features_from_registers(r);
    CHECK(!(w & CPU_FEATURE_BMI1));
    CHECK(!(w & CPU_FEATURE_BMI2));
    CHECK(!has_vector_path(w));
    // Intel whose AVX bit is set but whose system does not save AVX state.
    r = full_registers("GenuineIntel");
    r.xcr0 = 0x3;
    w = cpu_features_from_registers(r);
    CHECK(!(w & CPU_FEATURE_BMI1));
    CHECK(!(w & CPU_FEATURE_BMI2));
    // The same processors under another vendor string keep BMI1/BMI2.
    r = full_registers("AuthenticAMD");
    r.leaf1_ecx &= ~bitv(28);
    w = cpu_features_from_registers(r);
    CHECK(w & CPU_FEATURE_BMI1);
    CHECK(w & CPU_FEATURE_BMI2);
    // Intel with usable AVX keeps them.
    w = cpu_features_from_registers(full_registers("GenuineIntel"));
    CHECK(w & CPU_FEATURE_BMI1);
    CHECK(w & CPU_FEATURE_BMI2);
}

// The leaf maxima gate which registers are read. With leaf 0 as the maximum, no feature bit but
// the detected one is set, however the other fields are filled.
TEST(feature_word_leaf_limits) {
    CpuidRegisters r = full_registers();
    r.max_leaf = 0;
    CHECK_EQ(cpu_features_from_registers(r), CPU_FEATURE_DETECTED);
    r = full_registers();
    // With leaf 6 as the maximum, leaf 7 is out of reach. AVX2, AVX-512 and BMI vanish, while leaf
    // 1 (SSE4.2, POPCNT) and the extended leaf (LZCNT) still count; AVX stays out of the word.
    r.max_leaf = 6;
    uint64_t w = cpu_features_from_registers(r);
    CHECK_EQ(w, CPU_FEATURE_DETECTED | CPU_FEATURE_SSE42 | CPU_FEATURE_POPCNT | CPU_FEATURE_LZCNT);
    r = full_registers();
    // With no extended leaves, LZCNT is gone, and with it every vector path, since both paths need
    // LZCNT.
    r.max_ext_leaf = 0;
    w = cpu_features_from_registers(r);
    CHECK(!(w & CPU_FEATURE_LZCNT));
    CHECK(!has_vector_path(w));
    CHECK(w & CPU_FEATURE_SSE42);
    // Nothing set at all but the basic leaves present.
    CpuidRegisters empty;
    // A zero-initialised register set with leaf 1 present still yields the detected bit, so a word
    // is never 0 once detection has run.
    empty.max_leaf = 1;
    CHECK_EQ(cpu_features_from_registers(empty), CPU_FEATURE_DETECTED);
}

// Runs on the real processor. The cached CPU_FEATURES, a fresh detect_cpu_features call and the
// compiler's own __builtin_cpu_supports probe must all agree.
TEST(feature_word_of_this_process) {
    uint64_t w = cpu_features();
    CHECK(w != 0);
    CHECK(w & CPU_FEATURE_DETECTED);
    // The cached atomic word is filled by the time cpu_features returns, since the two are
    // compared right after.
    CHECK_EQ(CPU_FEATURES.load(), w);
    CHECK_EQ(detect_cpu_features(), w);  // detection is repeatable
    // Agrees with the compiler's own probe for the bits it knows.
    CHECK_EQ((w & CPU_FEATURE_SSE42) != 0, __builtin_cpu_supports("sse4.2") != 0);
    CHECK_EQ((w & CPU_FEATURE_AVX2) != 0, __builtin_cpu_supports("avx2") != 0);
    CHECK_EQ((w & CPU_FEATURE_POPCNT) != 0, __builtin_cpu_supports("popcnt") != 0);
    CHECK_EQ((w & CPU_FEATURE_BMI2) != 0, __builtin_cpu_supports("bmi2") != 0);
    CHECK_EQ((w & CPU_FEATURE_AVX512BW) != 0, __builtin_cpu_supports("avx512bw") != 0);
    CHECK_EQ(has_avx512_path(), has_avx512_path(w));
    CHECK_EQ(has_avx2_path(), has_avx2_path(w));
    std::printf("feature word %016llx: avx512 path %d, avx2 path %d, sse4.2 %d\n",
                static_cast<unsigned long long>(w), has_avx512_path(), has_avx2_path(),
                (w & CPU_FEATURE_SSE42) != 0);
}

// FastState::at puts pos, next_block, block_base and slow_until at the given offset, with every
// mask cleared. The lookahead is empty (FAST_NONE). The second argument chooses a vector start
// (slow_until equals pos) or a scalar one (slow_until is FAST_NONE).
TEST(fast_state_at) {
    FastState v = FastState::at(7, true);
    CHECK_EQ(v.pos, 7u);
    CHECK_EQ(v.next_block, 7u);
    CHECK_EQ(v.block_base, 7u);
    CHECK_EQ(v.pending, 0u);
    CHECK_EQ(v.boundaries, 0u);
    CHECK_EQ(v.slow, 0u);
    CHECK_EQ(v.slow_until, 7u);
    CHECK_EQ(v.lookahead_base, FAST_NONE);
    CHECK_EQ(v.lookahead_boundaries, 0u);
    CHECK_EQ(v.lookahead_slow, 0u);
    FastState s = FastState::at(7, false);
    CHECK_EQ(s.slow_until, FAST_NONE);
    FastState here = FastState::at(0);
    // With no second argument, the start follows this processor: vector exactly when
    // has_vector_path is true.
    CHECK_EQ(here.slow_until, has_vector_path() ? 0u : FAST_NONE);
    // These assertions pin the struct layout and two enumerator values, so a change to either
    // fails to compile here rather than passing silently.
    static_assert(offsetof(FastState, lookahead_slow) == 72);
    static_assert(static_cast<uint8_t>(FastKind::O200kNoContractions) == 7);
    static_assert(static_cast<uint8_t>(FastKind::CjkSplit) == 5);
}

// ---------------------------------------------------------------------------
// Hash

namespace {

using qvtest::crc32c_reference;

// Decides whether the CRC-32C hash instruction may be executed, so tests skip or branch on it.
bool have_sse42() { return (cpu_features() & CPU_FEATURE_SSE42) != 0; }

}  // namespace

// Keys are the record's two words. Key 0x636261 with 0x03 in the top byte of key_hi is the three
// bytes "abc" with their length in byte 15. The pinned results catch any change to either hash
// function.
TEST(hash_pinned_values) {
    CHECK_EQ(cache_key_hash_mul(0x636261, 0x0300000000000000ull), 0x814A15F1BB921804ull);
    CHECK_EQ(cache_key_hash_mul(0x61, 0x0100000000000000ull), 0xB2AA5D5309935EA6ull);
    CHECK_EQ(cache_key_hash_mul(0, 0), 0u);
    // The CRC-32C hash of a key is CRC-32C over key_lo, then over key_hi, starting from 0. The
    // portable reference gives the expected values even on processors without SSE4.2.
    CHECK_EQ(crc32c_reference(crc32c_reference(0, 0x636261), 0x0300000000000000ull), 0x11784B0Au);
    CHECK_EQ(crc32c_reference(crc32c_reference(0, 0x61), 0x0100000000000000ull), 0x74B37D7Fu);
    if (have_sse42()) {
        CHECK_EQ(cache_key_hash_crc32c(0x636261, 0x0300000000000000ull), 0x11784B0Aull);
        CHECK_EQ(cache_key_hash_crc32c(0x61, 0x0100000000000000ull), 0x74B37D7Full);
        CHECK_EQ(cache_key_hash_crc32c(0, 0), 0u);
        CHECK_EQ(cache_key_hash(0x61, 0x0100000000000000ull), 0x74B37D7Full);
    } else {
        CHECK_EQ(cache_key_hash(0x61, 0x0100000000000000ull), 0xB2AA5D5309935EA6ull);
    }
    // The dispatch on a given word.
    CHECK_EQ(cache_key_hash(0x61, 0x0100000000000000ull, CPU_FEATURE_DETECTED), 0xB2AA5D5309935EA6ull);
}

// Ten thousand random key pairs: the instruction-based hash must equal the two-step reference, and
// the Crc32cHash and MulHash policy types must equal the free functions.
TEST(hash_crc32c_matches_reference) {
    if (!have_sse42()) return;
    std::mt19937_64 rng(42);
    for (int i = 0; i < 10000; ++i) {
        uint64_t lo = rng(), hi = rng();
        uint64_t want = crc32c_reference(crc32c_reference(0, lo), hi);
        CHECK_EQ(cache_key_hash_crc32c(lo, hi), want);
        CHECK_EQ(Crc32cHash::hash(lo, hi), want);
        CHECK_EQ(MulHash::hash(lo, hi), cache_key_hash_mul(lo, hi));
    }
}

// ---------------------------------------------------------------------------
// Tables

TEST(prefix_masks_rows) {
    // Row n has its first n bytes set to 0xFF and the rest 0, stored as two little-endian words.
    // Row 9, for example, is all ones in word 0 and 0xFF in word 1.
    CHECK_EQ(PREFIX_MASKS[0][0], 0u);
    CHECK_EQ(PREFIX_MASKS[0][1], 0u);
    CHECK_EQ(PREFIX_MASKS[1][0], 0xFFu);
    CHECK_EQ(PREFIX_MASKS[1][1], 0u);
    CHECK_EQ(PREFIX_MASKS[7][0], 0x00FFFFFFFFFFFFFFull);
    CHECK_EQ(PREFIX_MASKS[8][0], ~0ull);
    CHECK_EQ(PREFIX_MASKS[8][1], 0u);
    CHECK_EQ(PREFIX_MASKS[9][0], ~0ull);
    CHECK_EQ(PREFIX_MASKS[9][1], 0xFFu);
    CHECK_EQ(PREFIX_MASKS[15][0], ~0ull);
    CHECK_EQ(PREFIX_MASKS[15][1], 0x00FFFFFFFFFFFFFFull);
    // A byte-by-byte sweep of all 16 rows, after the spot checks above.
    for (size_t n = 0; n < 16; ++n) {
        uint8_t bytes[16];
        std::memcpy(bytes, PREFIX_MASKS[n].data(), 16);
        for (size_t i = 0; i < 16; ++i) CHECK_EQ(bytes[i], i < n ? 0xFF : 0x00);
    }
    // The table must be 16-byte aligned, as the check requires.
    CHECK_EQ(reinterpret_cast<uintptr_t>(PREFIX_MASKS.data()) % 16, 0u);
}

// Row v lists the positions of v's set bits in ascending order, padded with zeros. For 0xA5 = 1010
// 0101 binary, the set bits are 0, 2, 5 and 7, which is the row {0, 2, 5, 7, 0, 0, 0, 0}.
TEST(bit_positions_rows) {
    const std::array<uint16_t, 8> zero{0, 0, 0, 0, 0, 0, 0, 0};
    const std::array<uint16_t, 8> a5{0, 2, 5, 7, 0, 0, 0, 0};
    const std::array<uint16_t, 8> ff{0, 1, 2, 3, 4, 5, 6, 7};
    const std::array<uint16_t, 8> x80{7, 0, 0, 0, 0, 0, 0, 0};
    CHECK(BIT_POSITIONS[0] == zero);
    CHECK(BIT_POSITIONS[0xA5] == a5);
    CHECK(BIT_POSITIONS[0xFF] == ff);
    CHECK(BIT_POSITIONS[0x80] == x80);
    // Recomputes every one of the 256 rows bit by bit. The zero padding after the last set bit is
    // checked as well.
    for (unsigned v = 0; v < 256; ++v) {
        unsigned k = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (v >> b & 1) CHECK_EQ(BIT_POSITIONS[v][k++], b);
        for (; k < 8; ++k) CHECK_EQ(BIT_POSITIONS[v][k], 0);
    }
    CHECK_EQ(reinterpret_cast<uintptr_t>(BIT_POSITIONS.data()) % 16, 0u);
}

// ---------------------------------------------------------------------------
// UTF-8 step

namespace {

// Copies the bytes into a buffer of exactly their length, so decode_utf8_at sees the end of text
// right after them.
DecodedChar decode(std::initializer_list<int> bytes) {
    std::vector<uint8_t> v;
    for (int b : bytes) v.push_back(static_cast<uint8_t>(b));
    return decode_utf8_at(v.data(), v.size(), 0);
}

// A decoded character matches only when both its code point and its length in bytes match.
bool same(DecodedChar d, uint32_t cp, uint32_t len) { return d.code_point == cp && d.len == len; }

}  // namespace

// The decoder is lenient. The lead byte alone sets the length, results above U+10FFFF come out as
// U+10FFFF, and overlong forms and surrogates pass through as their values.
TEST(decode_utf8_cases) {
    CHECK(same(decode({0xC3, 0xA9}), 0xE9, 2));
    CHECK(same(decode({0xE2, 0x82, 0xAC}), 0x20AC, 3));
    CHECK(same(decode({0xF0, 0x9F, 0x98, 0x80}), 0x1F600, 4));
    CHECK(same(decode({0xF4, 0x90, 0x80, 0x80}), 0x10FFFF, 4));
    // 0xF8 is not a UTF-8 lead byte; it is still read as a four-byte sequence.
    CHECK(same(decode({0xF8, 0x88, 0x80, 0x80}), 0x8000, 4));
    CHECK(same(decode({0xFF, 0xBF, 0xBF, 0xBF}), 0x10FFFF, 4));
    // A surrogate encoding is not rejected: it decodes to 0xD800 with length 3.
    CHECK(same(decode({0xED, 0xA0, 0x80}), 0xD800, 3));
    CHECK(same(decode({0xC0, 0x80}), 0, 2));
    // A lone continuation byte takes a two-byte length too, so the next character is consumed
    // along with it.
    CHECK(same(decode({0x80, 0x41}), 1, 2));  // stray continuation: the 0x41 joins the sequence
    CHECK(same(decode({0xF4, 0x8F, 0xBF, 0xBF}), 0x10FFFF, 4));
    // Cut by the end of the text: U+10FFFF and the rest of the text.
    CHECK(same(decode({0xC3}), 0x10FFFF, 1));
    CHECK(same(decode({0xE2, 0x82}), 0x10FFFF, 2));
    CHECK(same(decode({0xF0, 0x9F, 0x98}), 0x10FFFF, 3));
    CHECK(same(decode({0xF0}), 0x10FFFF, 1));
    // Decoding in the middle of a text.
    const uint8_t text[] = {'a', 0xC3, 0xA9, 'b', 0xE2, 0x82};
    CHECK(same(decode_utf8_at(text, sizeof text, 1), 0xE9, 2));
    CHECK(same(decode_utf8_at(text, sizeof text, 4), 0x10FFFF, 2));
}

// For every possible pair of first two bytes, the result stays at or below U+10FFFF. The length is
// 2 below 0xE0, 3 below 0xF0 and 4 otherwise, counting from 0x80, where stray continuation bytes
// also take 2.
TEST(decode_utf8_all_two_byte_sequences_and_bounds) {
    for (unsigned b0 = 0x80; b0 < 0x100; ++b0)
        for (unsigned b1 = 0; b1 < 0x100; ++b1) {
            const uint8_t t[4] = {static_cast<uint8_t>(b0), static_cast<uint8_t>(b1), 0x80, 0x80};
            DecodedChar d = decode_utf8_at(t, 4, 0);
            CHECK(d.code_point <= 0x10FFFF);
            // Trailing 0x80 bytes give three- and four-byte leads enough continuation bytes that
            // the length is not cut short by the end of the buffer.
            CHECK(d.len == (b0 < 0xE0 ? 2u : b0 < 0xF0 ? 3u : 4u));
        }
    // Decoding at an offset equal to the length is outside the text and throws InternalFailure
    // rather than reading past the buffer.
    bool threw = false;
    const uint8_t t[1] = {0xC3};
    try {
        decode_utf8_at(t, 1, 1);
    } catch (const InternalFailure&) {
        threw = true;
    }
    CHECK(threw);
}

// ---------------------------------------------------------------------------
// Block classifier

namespace {

// The classifier's contract written out byte by byte. Letters and digits are ASCII only, 0x0A and
// 0x0D form their own class, 0x0B and 0x0C count with tab, and any byte from 0x80 up sets
// non_ascii.
ClassMasks classify_by_definition(const uint8_t* p) {
    ClassMasks m{};
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned b = p[i];
        const uint64_t at = uint64_t{1} << i;
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) m.letter |= at;
        if (b >= '0' && b <= '9') m.digit |= at;
        if (b == 0x20) m.space |= at;
        if (b == 0x09 || b == 0x0B || b == 0x0C) m.other_ws |= at;
        if (b == 0x0A || b == 0x0D) m.crlf |= at;
        if (b >= 0x80) m.non_ascii |= at;
        if (b == 0x27) m.apostrophe |= at;
    }
    return m;
}

// Comparing raw bytes is valid because both sides start from a value-initialised ClassMasks.
bool same_masks(const ClassMasks& a, const ClassMasks& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether this processor has AVX2; a test without it says that it skipped.
bool has_avx2(const char* what) {
    if (cpu_features() & CPU_FEATURE_AVX2) return true;
    std::printf("%s: skipped, no AVX2\n", what);
    return false;
}

// Every byte value at every position of the two halves of the blocks at
// 0 .. 256.
std::vector<uint8_t> every_byte_everywhere() {
    // 320 bytes leave room for 257 windows of 64, starting at offsets 0 through 256.
    std::vector<uint8_t> all(256 + 64);
    // 7 is odd, so 256 consecutive values of i*7+3 modulo 256 take every byte value once. Position
    // j of the window at offset n holds (n+j)*7+3, and so sees every value as n moves through 256
    // offsets.
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + 3);
    return all;
}

}  // namespace

// Bytes 0..319 in order, with windows stepped by 8, so that every byte value appears at every
// position that is a multiple of 8 into a window.
TEST(classify_block_scalar_matches_definition) {
    std::vector<uint8_t> all(256 + 64);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    // The second argument is an offset into the buffer; the reference is given the already-offset
    // pointer.
    for (size_t n = 0; n + 64 <= all.size(); n += 8)
        CHECK(same_masks(classify_block_scalar(all.data(), n), classify_by_definition(all.data() + n)));
}

// The AVX2 classifier is checked against both the definition and the scalar version, over every
// offset and 2000 random windows.
TEST(classify_block_avx2_matches_scalar) {
    if (!has_avx2("classify_block_avx2")) return;
    const std::vector<uint8_t> all = every_byte_everywhere();
    for (size_t n = 0; n + 64 <= all.size(); ++n)
        CHECK(same_masks(classify_block_avx2(all.data(), n), classify_by_definition(all.data() + n)));
    // Random blocks, uniform bytes and bytes drawn from the interesting set.
    std::mt19937_64 rng(7);
    // Bytes on and around each class edge, such as '/' and ':' beside the digits or '@' and '['
    // beside the capitals, so range comparisons that are off by one show up.
    const uint8_t pick[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x08, 0x20, 0x27, 0x2F, 0x30, 0x39, 0x3A, 0x40,
                            0x41, 0x5A, 0x5B, 0x60, 0x61, 0x7A, 0x7B, 0x7F, 0x80, 0xC1, 0xDA, 0xFF};
    // 577 bytes; n is drawn below 514, so the window at n ends at or before byte 577.
    std::vector<uint8_t> buf(64 * 9 + 1);  // odd length: unaligned offsets near the end
    for (int round = 0; round < 2000; ++round) {
        for (auto& b : buf)
            b = (round & 1) ? pick[rng() % sizeof pick] : static_cast<uint8_t>(rng());
        // Odd rounds draw from the edge bytes, even rounds draw uniformly at random.
        const size_t n = rng() % (buf.size() - 63);
        ClassMasks v = classify_block_avx2(buf.data(), n);
        CHECK(same_masks(v, classify_block_scalar(buf.data(), n)));
        CHECK(same_masks(v, classify_by_definition(buf.data() + n)));
    }
}

namespace {

// utf8_kinds out of line under its target, so that the test calls it only
// behind the feature check.
QV_TARGET_AVX2 Utf8Kinds utf8_kinds_avx2(const uint8_t* text, size_t n) {
    // Passes the classifier's non_ascii mask, so that utf8_kinds only sorts bytes already known to
    // be 0x80 or above.
    return utf8_kinds(text, n, classify_block_avx2(text, n).non_ascii);
}

}  // namespace

// Each bit of the kinds comes from the byte's range: continuation 0x80 to 0xBF, two-byte lead 0xC0
// to 0xDF, three-byte lead 0xE0 to 0xEF, and four-byte lead from 0xF0 up. c0c1 overlaps lead2 for
// 0xC0 and 0xC1.
TEST(utf8_kinds_match_bytes) {
    if (!has_avx2("utf8_kinds")) return;
    // The kinds the cl100k kernels read also against utf8_block_masks_scalar.
    const std::vector<uint8_t> all = every_byte_everywhere();
    for (size_t n = 0; n + 64 <= all.size(); ++n) {
        Utf8Kinds want{0, 0, 0, 0, 0};
        for (unsigned i = 0; i < 64; ++i) {
            const uint8_t b = all[n + i];
            const uint64_t at = uint64_t{1} << i;
            if (b >= 0x80 && b < 0xC0) want.cont |= at;
            if (b >= 0xC0 && b < 0xE0) want.lead2 |= at;
            if (b >= 0xE0 && b < 0xF0) want.lead3 |= at;
            // Every byte from 0xF0 through 0xFF counts as a four-byte lead, matching how the
            // decoder treats them.
            if (b >= 0xF0) want.lead4 |= at;
            if (b == 0xC0 || b == 0xC1) want.c0c1 |= at;
        }
        const Utf8Kinds k = utf8_kinds_avx2(all.data(), n);
        CHECK(k.cont == want.cont && k.lead2 == want.lead2 && k.lead3 == want.lead3 && k.lead4 == want.lead4 &&
              k.c0c1 == want.c0c1);
        // The scalar block masks must agree on the three kinds they share with the vector kinds.
        const Utf8BlockMasks u = utf8_block_masks_scalar(all.data(), n);
        CHECK(u.cont == k.cont && u.lead3 == k.lead3 && u.lead4 == k.lead4);
    }
}

// ---------------------------------------------------------------------------
// Record rule

namespace {

// Builds one record for bytes a to b of s with the multiplicative hash. By default it uses no
// prefetch target.
PretokenRecord record_mul(const std::string& s, size_t a, size_t b, PrefetchTarget cache = {nullptr, 0}) {
    PretokenRecord r;
    write_pretoken_record<MulHash>(r, reinterpret_cast<const uint8_t*>(s.data()), s.size(), a, b, cache);
    return r;
}

// Records of the same bytes at different places: equal but for the start.
bool same_key_and_hash(const PretokenRecord& x, const PretokenRecord& y) {
    // Leaves out start, since copies of a pretoken at different places in a text have different
    // addresses.
    return x.key_lo == y.key_lo && x.key_hi == y.key_hi && x.hash == y.hash;
}

}  // namespace

// A pretoken of up to 15 bytes holds its bytes in little-endian order in key_lo, then in key_hi,
// with its length in the top byte of key_hi. Its hash is taken over those two words.
TEST(record_rule_short_pretokens) {
    std::string text = "abc";
    PretokenRecord r = record_mul(text, 0, 3);
    CHECK_EQ(r.key_lo, 0x636261u);
    // The top byte of key_hi is the length, 3.
    CHECK_EQ(r.key_hi, 0x0300000000000000ull);
    CHECK_EQ(r.start, reinterpret_cast<uint64_t>(text.data()));
    CHECK_EQ(r.hash, 0x814A15F1BB921804ull);
    CHECK_EQ(record_len(r), 3u);

    PretokenRecord a = record_mul("a", 0, 1);
    CHECK_EQ(a.key_lo, 0x61u);
    CHECK_EQ(a.key_hi, 0x0100000000000000ull);
    CHECK_EQ(a.hash, 0xB2AA5D5309935EA6ull);

    // Process variant through make_pretoken_record.
    PretokenRecord p = make_pretoken_record(reinterpret_cast<const uint8_t*>(text.data()), 3, 0, 3);
    CHECK_EQ(p.key_lo, 0x636261u);
    // make_pretoken_record picks the hash from this processor's features: CRC-32C with SSE4.2,
    // multiplicative otherwise.
    CHECK_EQ(p.hash, have_sse42() ? 0x11784B0Aull : 0x814A15F1BB921804ull);

    // 15 bytes: keys and hash; bytes 8-14 in key_hi.
    std::string s15 = "0123456789abcde";
    PretokenRecord r15 = record_mul(s15, 0, 15);
    CHECK_EQ(r15.key_lo, 0x3736353433323130ull);
    // Bytes 8 to 14 ("89abcde") fill the low seven bytes of key_hi, and the length 15 is 0x0F in
    // the top byte.
    CHECK_EQ(r15.key_hi, 0x0F65646362613938ull);
    CHECK_EQ(r15.hash, cache_key_hash_mul(r15.key_lo, r15.key_hi));
    CHECK_EQ(record_len(r15), 15u);
}

// A pretoken of 16 bytes or more has zero key words, and its hash field holds its length.
// record_len still recovers the length, and start still points into the text.
TEST(record_rule_long_pretokens) {
    std::string s(100, 'x');
    PretokenRecord r16 = record_mul(s, 3, 19);
    // Taken from offset 3, so the start check below shows the address is where the pretoken
    // begins, not where the text begins.
    CHECK_EQ(r16.key_lo, 0u);
    CHECK_EQ(r16.key_hi, 0u);
    CHECK_EQ(r16.hash, 16u);
    CHECK_EQ(r16.start, reinterpret_cast<uint64_t>(s.data() + 3));
    CHECK_EQ(record_len(r16), 16u);
    PretokenRecord r100 = record_mul(s, 0, 100);
    CHECK_EQ(r100.hash, 100u);
}

// One pretoken is recorded in two settings: followed by 40 bytes of 0xAA, and as the last bytes of
// its text. The keys must not depend on which setting is used, so no byte after the pretoken may
// leak into them.
TEST(record_rule_loads_equal_copies) {
    // The same pretoken in the middle of a long text (keys by loads) and at
    // the end of a text (keys by copy), every length, with garbage after it.
    std::mt19937_64 rng(3);
    for (size_t n = 1; n <= 15; ++n) {
        std::string tok;
        for (size_t i = 0; i < n; ++i) tok.push_back(static_cast<char>(rng()));
        // The filler 0xAA bytes would show in the key if the loads were not masked to the
        // pretoken's length.
        std::string mid = "q" + tok + std::string(40, '\xAA');
        std::string end = "qq" + tok;
        PretokenRecord x = record_mul(mid, 1, 1 + n);
        PretokenRecord y = record_mul(end, 2, 2 + n);
        CHECK(same_key_and_hash(x, y));
        PretokenRecord z;
        // The second template argument set to true must still give the same key and hash as the
        // default.
        write_pretoken_record<MulHash, true>(z, reinterpret_cast<const uint8_t*>(mid.data()), mid.size(), 1, 1 + n,
                                             PrefetchTarget{nullptr, 0});
        CHECK(same_key_and_hash(x, z));
        // Byte-for-byte meaning of the key words.
        uint8_t key[16] = {};
        std::memcpy(key, tok.data(), n);
        // Byte 15 holds the length, as in record_rule_short_pretokens.
        key[15] = static_cast<uint8_t>(n);
        uint64_t lo, hi;
        std::memcpy(&lo, key, 8);
        std::memcpy(&hi, key + 8, 8);
        CHECK_EQ(x.key_lo, lo);
        CHECK_EQ(x.key_hi, hi);
        CHECK_EQ(record_len(x), n);
        if (have_sse42()) {
            PretokenRecord c = make_pretoken_record(reinterpret_cast<const uint8_t*>(end.data()), end.size(), 2, 2 + n);
            CHECK_EQ(c.hash, crc32c_reference(crc32c_reference(0, lo), hi));
        }
    }
}

// A prefetch target only hints at a slot, so a record written with a target must equal one written
// without.
TEST(record_rule_prefetch_targets) {
    // A real slot array: prefetching is only a hint, but must address inside it.
    alignas(64) static uint8_t slots[32 * 64];
    std::string s = "hello world, and more bytes after it";
    // The array is 32 groups of 64 bytes, to go with the 63 passed beside it.
    PretokenRecord r = record_mul(s, 0, 5, PrefetchTarget{slots, 63});
    CHECK_EQ(r.hash, cache_key_hash_mul(r.key_lo, r.key_hi));
    PretokenRecord q = record_mul(s, 0, 5);
    CHECK(qvtest::same_record(r, q));
}

// ---------------------------------------------------------------------------
// Scalar chunk frame, over a toy step that cuts the text into runs of equal
// bytes (never longer than `max_run`), and the entry dispatch.

namespace {

// Cuts a run of one repeated byte, at most 20 bytes long. It advances state.pos past the run, and
// at the end of the text it returns nothing and leaves pos unchanged.
std::optional<PretokenSpan> next_run(FastIter& it) {
    size_t a = it.state.pos;
    if (a >= it.len) return std::nullopt;
    size_t b = a + 1;
    while (b < it.len && it.text[b] == it.text[a] && b - a < 20) ++b;
    it.state.pos = b;
    return PretokenSpan{a, b};
}

// The scalar frame over the toy step, with the multiplicative hash.
size_t toy_scalar_mul(const uint8_t* text, size_t len, FastIter& it, PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_scalar<next_run, MulHash>(text, len, it, out, cache);
}

// The CRC-32C instance is compiled for SSE4.2, so tests call it only after have_sse42.
QV_TARGET_SSE42 size_t toy_scalar_crc(const uint8_t* text, size_t len, FastIter& it, PretokenRecord* out,
                                      PrefetchTarget cache) {
    return fill_chunk_scalar<next_run, Crc32cHash>(text, len, it, out, cache);
}

// Counts calls of the toy vector driver, so a test can tell whether the dispatch took a vector
// route.
int vector_calls = 0;
size_t toy_vector(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out, PrefetchTarget cache) {
    ++vector_calls;
    FastIter it{state, text, len};
    return fill_chunk_scalar<next_run, MulHash>(text, len, it, out, cache);
}

// Routes through dispatch_fill_chunk with toy_vector in both vector slots, so
// entry_dispatch_follows_feature_word can tell a vector route from a scalar one.
size_t toy_entry(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out, PrefetchTarget cache) {
    return dispatch_fill_chunk<toy_vector, toy_vector, toy_scalar_crc, next_run>(text, len, state, out, cache);
}

// Runs a scalar driver to the end and returns all records.
template <class Driver>
std::vector<PretokenRecord> run_all(const std::string& s, Driver driver, std::vector<size_t>* counts = nullptr) {
    // A scalar start state. It is shared by every call below, so each call resumes where the
    // previous one stopped.
    FastState st = FastState::at(0, false);
    FastIter it{st, reinterpret_cast<const uint8_t*>(s.data()), s.size()};
    std::vector<PretokenRecord> all;
    PretokenRecord buf[PRETOKEN_CHUNK];
    alignas(64) static uint8_t slots[32 * 1024];
    // The guard bounds the loop if a driver never returns a short count.
    for (int guard = 0; guard < 100000; ++guard) {
        size_t n = driver(it.text, it.len, it, buf, PrefetchTarget{slots, 1023});
        if (counts) counts->push_back(n);
        all.insert(all.end(), buf, buf + n);
        // A call of fewer than PRETOKEN_CHUNK records marks the end. A text whose pretokens fill
        // calls exactly therefore ends with one call that returns 0.
        if (n < PRETOKEN_CHUNK) break;
    }
    return all;
}

}  // namespace

// Neighbouring runs alternate between two letters, so each run is one pretoken. 600 records are
// 256, then 256, then 88 per call, and their starts must chain end to end from the text's first
// byte to its last.
TEST(scalar_frame_chunks_and_continuity) {
    // 600 runs of lengths 1..3 alternating letters: calls return 256, 256, 88.
    std::string s;
    // Run lengths cycle 1, 2, 3, well under the toy step's cap of 20.
    for (int i = 0; i < 600; ++i) s.append(1 + i % 3, static_cast<char>('a' + i % 2));
    std::vector<size_t> counts;
    std::vector<PretokenRecord> recs = run_all(s, toy_scalar_mul, &counts);
    CHECK(counts == (std::vector<size_t>{256, 256, 88}));
    CHECK_EQ(recs.size(), 600u);
    uint64_t expect = reinterpret_cast<uint64_t>(s.data());
    for (const auto& r : recs) {
        CHECK_EQ(r.start, expect);
        expect += record_len(r);
        CHECK_EQ(r.hash, cache_key_hash_mul(r.key_lo, r.key_hi));
    }
    CHECK_EQ(expect, reinterpret_cast<uint64_t>(s.data() + s.size()));

    // Exactly 256 pretokens: 256, then 0.
    std::string t;
    // 256 single letters that alternate, so 256 pretokens: one full call, then one empty call.
    for (int i = 0; i < 256; ++i) t.push_back(static_cast<char>('a' + i % 2));
    counts.clear();
    run_all(t, toy_scalar_mul, &counts);
    CHECK(counts == (std::vector<size_t>{256, 0}));

    // Empty text and a state at the end: 0 records, pos unchanged.
    counts.clear();
    CHECK(run_all(std::string(), toy_scalar_mul, &counts).empty());
    CHECK(counts == (std::vector<size_t>{0}));
    // A state already at the end of the text yields no records and leaves pos where it was.
    FastState st = FastState::at(3, false);
    FastIter it{st, reinterpret_cast<const uint8_t*>("abc"), 3};
    PretokenRecord buf[PRETOKEN_CHUNK];
    CHECK_EQ(toy_scalar_mul(it.text, 3, it, buf, PrefetchTarget{nullptr, 0}), 0u);
    CHECK_EQ(st.pos, 3u);
}

// The two hash variants must produce the same keys and starts. The hashes must each match the
// reference record of their own variant.
TEST(scalar_frame_crc_variant) {
    if (!have_sse42()) return;
    // 300 runs of 1 to 19 equal letters, each letter unlike its neighbours':
    // every run is one pretoken, short (hashed) or of 16 bytes or more (its length).
    std::string s;
    std::vector<size_t> ends;
    for (int i = 0; i < 300; ++i) {
        // The letter cycles through three, so neighbours differ. Lengths 1 to 19 mix short
        // pretokens with ones of 16 bytes or more, and none reaches the toy step's cap of 20.
        s.append(1 + i % 19, static_cast<char>('a' + i % 3));
        ends.push_back(s.size());
    }
    const auto* text = reinterpret_cast<const uint8_t*>(s.data());
    std::vector<PretokenRecord> m = run_all(s, toy_scalar_mul);
    std::vector<PretokenRecord> c = run_all(s, toy_scalar_crc);
    CHECK_EQ(m.size(), ends.size());
    CHECK_EQ(c.size(), ends.size());
    for (size_t i = 0; i < ends.size() && i < m.size() && i < c.size(); ++i) {
        const size_t a = i == 0 ? 0 : ends[i - 1];
        // Same key words and start in both; each hash is its own variant's hash of the key.
        CHECK(qvtest::same_record(m[i], qvtest::reference_record(text, a, ends[i], false)));
        CHECK(qvtest::same_record(c[i], qvtest::reference_record(text, a, ends[i], true)));
    }
}

// "aaabbbbcc d" is five runs: aaa, bbbb, cc, space, d. The toy vector driver must be called
// exactly when the entry route is a vector one.
TEST(entry_dispatch_follows_feature_word) {
    std::string s = "aaabbbbcc d";
    FastState st = FastState::at(0);
    PretokenRecord buf[PRETOKEN_CHUNK];
    vector_calls = 0;
    size_t n = toy_entry(reinterpret_cast<const uint8_t*>(s.data()), s.size(), st, buf, PrefetchTarget{nullptr, 0});
    // Five records fit in one call, so n is 5 and pos reaches the end.
    CHECK_EQ(n, 5u);
    CHECK_EQ(st.pos, s.size());
    const EntryRoute path = entry_route();
    CHECK_EQ(vector_calls, (path == EntryRoute::VectorCrc || path == EntryRoute::VectorMul) ? 1 : 0);
    CHECK_EQ(buf[1].key_lo, 0x62626262u);
    // The toy vector loop hashes multiplicatively; only the ScalarCrc path uses CRC-32C.
    const uint64_t word = path == EntryRoute::ScalarCrc ? CPU_FEATURE_SSE42 : CPU_FEATURE_DETECTED;
    CHECK_EQ(buf[1].hash, cache_key_hash(buf[1].key_lo, buf[1].key_hi, word));
}

// ---------------------------------------------------------------------------
// Unicode class tables

TEST(unicode_tables_built_once_under_contention) {
    // First use of the tables in this process: several threads race for each.
    CHECK(!BASIC_CLASSES.is_built());
    // These checks assume nothing earlier in this process has touched the tables, so that the
    // threads below race over the first build.
    CHECK(!MARK_CLASSES.is_built());
    CHECK(!CASE_CLASSES.is_built());
    // Each of eight threads records the address it got for each table. After the join, all must
    // see one non-null buffer per table.
    const uint8_t* seen[8][3] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&seen, t] {
            seen[t][0] = BASIC_CLASSES.bytes();
            seen[t][1] = MARK_CLASSES.bytes();
            seen[t][2] = CASE_CLASSES.bytes();
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t)
        for (int k = 0; k < 3; ++k) {
            CHECK(seen[t][k] != nullptr);
            CHECK_EQ(seen[t][k], seen[0][k]);
        }
    CHECK(BASIC_CLASSES.is_built());
    // The basic table packs four code points into each byte (2 bits each) and the other two pack
    // two (4 bits each). Over the 0x110000 code points, that gives 278528 and 557056 bytes.
    CHECK_EQ(BASIC_CLASSES.size(), 278528u);
    CHECK_EQ(MARK_CLASSES.size(), 557056u);
    CHECK_EQ(CASE_CLASSES.size(), 557056u);
}

namespace {

// One expected class for each of the three tables.
struct Classes {
    unsigned basic, mark, cased;
};
// True only when all three tables agree with the expected classes for cp.
bool classes_are(uint32_t cp, Classes c) {
    return basic_class(cp) == c.basic && mark_class(cp) == c.mark && case_class(cp) == c.cased;
}

}  // namespace

// Scans every code point: the white-space class must coincide across the three tables and with
// is_white_space, and must cover exactly 25 code points.
TEST(unicode_white_space) {
    const Classes WS{BASIC_SPACE, MARK_SPACE, CASE_SPACE};
    unsigned count = 0;
    for (uint32_t cp = 0; cp < CODE_POINT_COUNT; ++cp) {
        const bool ws = basic_class(cp) == BASIC_SPACE;
        CHECK_EQ(ws, is_white_space(cp));
        CHECK_EQ(ws, mark_class(cp) == MARK_SPACE);
        CHECK_EQ(ws, case_class(cp) == CASE_SPACE);
        count += ws;
    }
    // 25 is the size of the Unicode White_Space property.
    CHECK_EQ(count, 25u);
    CHECK(classes_are(0x85, WS));
    CHECK(classes_are(0xA0, WS));
    CHECK(classes_are(0x3000, WS));
    CHECK(classes_are(0x200B, {BASIC_OTHER, MARK_OTHER, CASE_OTHER}));  // zero width space, Cf
    CHECK(classes_are(0x180E, {BASIC_OTHER, MARK_OTHER, CASE_OTHER}));
    // U+001C to U+001F, which some definitions of space include, are classed other here.
    for (uint32_t cp = 0x1C; cp <= 0x1F; ++cp) CHECK(classes_are(cp, {BASIC_OTHER, MARK_OTHER, CASE_OTHER}));
    // U+0008 other, U+0009..U+000B white space.
    CHECK_EQ(BASIC_CLASSES.bytes()[2], 0b10101011);
}

// Spot checks of general categories: titlecase letters count as upper case, modifier and other
// letters count as "other letter", and all three number categories count as numbers. Controls,
// private use, surrogates and unassigned code points are other everywhere.
TEST(unicode_categories) {
    CHECK(classes_are(0x0301, {BASIC_OTHER, MARK_MARK, CASE_MARK}));  // combining acute accent
    CHECK(classes_are(0x01C5, {BASIC_LETTER, MARK_LETTER, CASE_UPPER}));  // Lt
    CHECK(classes_are(0x02B0, {BASIC_LETTER, MARK_LETTER, CASE_OTHER_LETTER}));  // Lm
    CHECK(classes_are(0x4E00, {BASIC_LETTER, MARK_LETTER, CASE_OTHER_LETTER}));  // Lo
    CHECK(classes_are(0x2164, {BASIC_NUMBER, MARK_NUMBER, CASE_NUMBER}));  // Nl
    CHECK(classes_are(0x00B2, {BASIC_NUMBER, MARK_NUMBER, CASE_NUMBER}));  // No
    CHECK(classes_are(0x0661, {BASIC_NUMBER, MARK_NUMBER, CASE_NUMBER}));  // Nd
    CHECK(classes_are('A', {BASIC_LETTER, MARK_LETTER, CASE_UPPER}));
    CHECK(classes_are('z', {BASIC_LETTER, MARK_LETTER, CASE_LOWER}));
    CHECK(classes_are(0xE9, {BASIC_LETTER, MARK_LETTER, CASE_LOWER}));
    CHECK(classes_are('7', {BASIC_NUMBER, MARK_NUMBER, CASE_NUMBER}));
    CHECK(classes_are('!', {BASIC_OTHER, MARK_PUNCT_SYMBOL, CASE_OTHER}));
    CHECK(classes_are('+', {BASIC_OTHER, MARK_PUNCT_SYMBOL, CASE_OTHER}));  // Sm
    CHECK(classes_are(0x20AC, {BASIC_OTHER, MARK_PUNCT_SYMBOL, CASE_OTHER}));  // Sc
    CHECK(classes_are(0x1F600, {BASIC_OTHER, MARK_PUNCT_SYMBOL, CASE_OTHER}));  // So
    CHECK(classes_are(0x00, {BASIC_OTHER, MARK_OTHER, CASE_OTHER}));  // Cc
    CHECK(classes_are(0x7F, {BASIC_OTHER, MARK_OTHER, CASE_OTHER}));
    CHECK(classes_are(0xE000, {BASIC_OTHER, MARK_OTHER, CASE_OTHER}));  // private use
    CHECK(classes_are(0x10FFFF, {BASIC_OTHER, MARK_OTHER, CASE_OTHER}));  // unassigned
    CHECK(classes_are(0x10FFFD, {BASIC_OTHER, MARK_OTHER, CASE_OTHER}));  // private use
    CHECK(classes_are(0x0378, {BASIC_OTHER, MARK_OTHER, CASE_OTHER}));  // unassigned
    // No surrogate code point is treated as a letter, number, mark or space.
    for (uint32_t cp = 0xD800; cp <= 0xDFFF; ++cp) CHECK(classes_are(cp, {BASIC_OTHER, MARK_OTHER, CASE_OTHER}));
    // The top nibble of the last byte of each 4-bit table is U+10FFFF's.
    CHECK_EQ(MARK_CLASSES.bytes()[MARK_CLASSES.size() - 1] >> 4, MARK_OTHER);
    CHECK_EQ(CASE_CLASSES.bytes()[CASE_CLASSES.size() - 1] >> 4, CASE_OTHER);
    // In the 2-bit table, U+10FFFF is the top pair of the last byte; the 4-bit tables keep it in
    // the high nibble of their last byte.
    CHECK_EQ(BASIC_CLASSES.bytes()[BASIC_CLASSES.size() - 1] >> 6, BASIC_OTHER);
}

// Relations that must hold at every code point: letters and numbers agree across tables, anything
// basic calls other is a mark, punctuation or other in the mark table, and marks coincide with the
// case table's mark class.
TEST(unicode_tables_agree_with_each_other) {
    // The three tables classify by the same categories: letters, numbers and
    // white space coincide; marks and punctuation are "other" in the basic table.
    for (uint32_t cp = 0; cp < CODE_POINT_COUNT; ++cp) {
        const unsigned b = basic_class(cp), m = mark_class(cp), c = case_class(cp);
        // These upper bounds are the largest class value each table may store.
        CHECK(b <= 3 && m <= 5 && c <= 6);
        if (b == BASIC_LETTER) CHECK(m == MARK_LETTER && c <= CASE_OTHER_LETTER);
        if (b == BASIC_NUMBER) CHECK(m == MARK_NUMBER && c == CASE_NUMBER);
        if (b == BASIC_OTHER) CHECK(m >= MARK_MARK);
        CHECK_EQ(m == MARK_MARK, c == CASE_MARK);
        if (m == MARK_PUNCT_SYMBOL || m == MARK_OTHER) CHECK(c == CASE_OTHER);
    }
}

QV_TEST_MAIN()
