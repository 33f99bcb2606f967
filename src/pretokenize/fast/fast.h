// The fast-pretokenizer framework shared by every pretokenizer kind.
//
// A kind cuts text into pretokens without a regex engine. Its chunk driver
// writes up to PRETOKEN_CHUNK `PretokenRecord`s per call, resuming from a
// caller-owned `FastState`; the records carry the cache key and hash of each
// short pretoken so that the encoder can resolve it straight from the pretoken
// cache whose slots the driver prefetched.
//
// What lives here: the kind enumeration, records and scan state, the paths
// and hash variants a driver runs with, the AVX2 byte classifier of one
// 64-byte block, the UTF-8 step of the scalar paths, the record writers'
// tables, the pretoken hash, the rule by which a pretoken becomes a record,
// and the letter run the scalar rules of the r50k and cl100k families share.
// The chunk-driver frame is in pretokenize/fast/mask.h; the table of the kinds
// (what each one is and which drivers it has) in pretokenize/pretokenize.h.
//
// Nothing here allocates or fails on any input bytes; the text need not be
// valid UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "util/cpu_features.h"
#include "util/panic.h"


namespace quorvex {

// ---------------------------------------------------------------------------
// Kinds

// One byte naming a tokenizer's pretokenizer; fixed when the tokenizer is
// loaded, dispatched on by the encoder. The values are stable.
enum class FastKind : uint8_t {
    R50k = 0,
    Cl100k = 1,
    Cl100kSingleDigits = 2,
    LettersMarks = 3,
    Cl100kNewlineRuns = 4,
    CjkSplit = 5,
    O200k = 6,
    O200kNoContractions = 7,
};

// ---------------------------------------------------------------------------
// Records

// What a chunk driver writes for one pretoken.
//
// Pretoken of 1 to 15 bytes: `key_lo` holds bytes 0-7 little-endian, `key_hi`
// bytes 8-14 in bits 0-55 and the byte length in bits 56-63, zero past the
// pretoken's end; `hash` is cache_key_hash(key_lo, key_hi). These key words are
// exactly the key the pretoken cache stores the pretoken under.
// Pretoken of 16 bytes or more: both key words 0 and `hash` = the byte length.
// So the length is the top byte of `key_hi` when `key_hi` != 0, else `hash`.
struct PretokenRecord {
    uint64_t key_lo;
    uint64_t key_hi;
    uint64_t start;  // address of the pretoken's first byte in the text
    uint64_t hash;
};
static_assert(sizeof(PretokenRecord) == 32);

// Byte length of the pretoken a record describes.
inline uint64_t record_len(const PretokenRecord& rec) noexcept {
    return rec.key_hi != 0 ? rec.key_hi >> 56 : rec.hash;
}

// The most records one chunk-driver call writes. A call returns 0..256; 256
// tells the caller to call again.
inline constexpr size_t PRETOKEN_CHUNK = 256;

// Pretokens at least this long get no key (zero key words, hash = length).
inline constexpr size_t MAX_KEYED_PRETOKEN = 15;

// Where a chunk driver prefetches: the cache's slot array and its slot mask.
// The pair that a key's lookup probes first is at
// (const char*)slots + 32 * (hash & mask & ~1); slots are 32 bytes and a pair
// shares one 64-byte line. A null `slots` means: do not prefetch.
struct PrefetchTarget {
    const void* slots;
    uint64_t mask;
};

// ---------------------------------------------------------------------------
// Scan state

// "None" / "scalar rules only" marker of the FastState words.
inline constexpr uint64_t FAST_NONE = ~uint64_t{0};

// The resumable scan state of one text, for one kind. Offsets are byte offsets
// into the text; masks have bit i for the byte at `block_base` + i. The block
// grid is the set of 64-byte blocks whose starts are congruent modulo 64 to the
// offset at which the state was created; a block is classified only when all
// its 64 bytes lie inside the text. The field order is fixed (ten words).
struct FastState {
    uint64_t pos;                   // start of the next pretoken (end of the last handed out)
    uint64_t next_block;            // start of the next grid block to classify
    uint64_t block_base;            // block whose `boundaries` and `slow` are current
    uint64_t pending;               // boundaries after `pos`, before the first slow byte at/after `pos`, not yet handed out
    uint64_t boundaries;            // the block's boundary mask as its kernel returned it
    uint64_t slow;                  // the block's undecided bytes as its kernel returned them
    uint64_t slow_until;            // scalar rules decide pretokens starting before this; FAST_NONE = scalar only
    uint64_t lookahead_base;        // start of the already classified block after `block_base`; FAST_NONE = none
    uint64_t lookahead_boundaries;  // that block's boundary mask
    uint64_t lookahead_slow;        // that block's slow mask

    // A new state at offset s, which must be 0 or the end of a pretoken.
    // `vector_path` is whether has_avx512_path() or has_avx2_path() holds.
    static constexpr FastState at(uint64_t s, bool vector_path) noexcept {
        return FastState{s, s, s, 0, 0, 0, vector_path ? s : FAST_NONE, FAST_NONE, 0, 0};
    }
    // The same, asking the processor-feature word.
    static FastState at(uint64_t s) noexcept;
};
static_assert(sizeof(FastState) == 80);

// The borrowed iterator of a scalar step and scalar chunk driver: the caller's
// state, then the text. The step `next_pretoken_<family>` advances `state`.
struct FastIter {
    FastState& state;
    const uint8_t* text;
    size_t len;
};

// A pretoken as byte offsets [start, end) into the text; never empty.
struct PretokenSpan {
    size_t start;
    size_t end;
};

// A family's scalar step: the next pretoken, or nothing at the end of the text.
using PretokenStep = std::optional<PretokenSpan> (*)(FastIter& iter);

// A family's pretoken rules: the end of the pretoken that starts at `start`
// (start < len, a pretoken start), > start and <= len.
using PretokenRules = size_t (*)(const uint8_t* text, size_t len, size_t start);

// Every kind's chunk driver: writes records 0..count-1 of `out` (room for PRETOKEN_CHUNK) in text order,
// continuing without gap from `state.pos`, and returns count. 0 means the text
// is exhausted; fewer than 256 means the last record reaches the end.
using ChunkDriver = size_t (*)(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                               PrefetchTarget cache);

// A scalar chunk driver over a FastIter (the caller's state and the text).
using ScalarChunkDriver = size_t (*)(const uint8_t* text, size_t len, FastIter& iter, PretokenRecord* out,
                                     PrefetchTarget cache);

inline FastState FastState::at(uint64_t s) noexcept { return at(s, has_vector_path()); }

// ---------------------------------------------------------------------------
// Paths and hash variants

// What a chunk driver runs on a processor: the scalar frame over the family's
// step, or the vector loop with the family's AVX2 or AVX-512 block kernel.
enum class DriverPath : uint8_t { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// The path a feature word selects: Avx512 when has_avx512_path, else Avx2
// when has_avx2_path, else Scalar.
constexpr DriverPath driver_path(uint64_t features) noexcept {
    if (has_avx512_path(features)) return DriverPath::Avx512;
    if (has_avx2_path(features)) return DriverPath::Avx2;
    return DriverPath::Scalar;
}
inline DriverPath driver_path() noexcept { return driver_path(cpu_features()); }

// Whether this processor can run a path.
inline bool driver_path_available(DriverPath path) noexcept {
    switch (path) {
        case DriverPath::Scalar:
            return true;
        case DriverPath::Avx2:
            return has_avx2_path();
        case DriverPath::Avx512:
            return has_avx512_path();
    }
    return false;
}

// The two variants of the pretoken hash (see below).
enum class HashVariant : uint8_t { Crc32c = 0, Multiplicative = 1 };

// The variant a feature word selects: CRC-32C exactly when it has SSE4.2.
constexpr HashVariant hash_variant(uint64_t features) noexcept {
    return (features & CPU_FEATURE_SSE42) ? HashVariant::Crc32c : HashVariant::Multiplicative;
}

// A kind's chunk drivers on every path with every hash variant, indexed by
// DriverPath and HashVariant; each keeps the ChunkDriver contract. A kind
// without a vector loop runs its scalar frame on the vector paths too. The
// encoder calls the kind's entry, which picks among them by the feature word;
// the test module forces each of them.
struct PathDrivers {
    ChunkDriver drivers[3][2];

    ChunkDriver at(DriverPath path, HashVariant hash) const noexcept {
        return drivers[static_cast<size_t>(path)][static_cast<size_t>(hash)];
    }
};

// ---------------------------------------------------------------------------
// Block classification

// Byte classes of one 64-byte block, bit i for byte i of the block.
struct ClassMasks {
    uint64_t letter;      // 0x41-0x5A, 0x61-0x7A
    uint64_t digit;       // 0x30-0x39
    uint64_t space;       // 0x20
    uint64_t other_ws;    // 0x09, 0x0B, 0x0C
    uint64_t crlf;        // 0x0A, 0x0D
    uint64_t non_ascii;   // 0x80-0xFF
    uint64_t apostrophe;  // 0x27
};

// The masks of text[n .. n+64); the caller guarantees n + 64 <= the text
// length. Needs AVX2 (defined in fast_avx2.cpp).
QV_TARGET_AVX2 ClassMasks classify_block_avx2(const uint8_t* text, size_t n) noexcept;

// The same classification one byte at a time (reference for tests and for
// callers without AVX2); needs only baseline instructions.
ClassMasks classify_block_scalar(const uint8_t* text, size_t n) noexcept;

// ---------------------------------------------------------------------------
// UTF-8 step of the scalar paths

struct DecodedChar {
    uint32_t code_point;  // at most 0x10FFFF
    uint32_t len;         // bytes consumed, 1..4
};

// Decodes the sequence whose lead byte is text[pos] (0x80 or above; the caller
// guarantees pos < len). Continuation bytes are taken as they are, without a
// test of their top bits, so nothing is rejected: 0x80-0xDF lead two bytes,
// 0xE0-0xEF three, 0xF0-0xFF four (clamped to 0x10FFFF). A sequence cut by
// the end of the text gives (0x10FFFF, len - pos).
inline DecodedChar decode_utf8_at(const uint8_t* text, size_t len, size_t pos) {
    QV_CHECK(pos < len, "index out of bounds: decode_utf8_at past the end of the text");
    const uint32_t b = text[pos];
    const size_t rest = len - pos;
    if (b < 0xE0) {
        if (rest < 2) return {0x10FFFF, static_cast<uint32_t>(rest)};
        return {((b & 0x1F) << 6) | (text[pos + 1] & 0x3Fu), 2};
    }
    if (b < 0xF0) {
        if (rest < 3) return {0x10FFFF, static_cast<uint32_t>(rest)};
        return {((b & 0x0F) << 12) | ((text[pos + 1] & 0x3Fu) << 6) | (text[pos + 2] & 0x3Fu), 3};
    }
    if (rest < 4) return {0x10FFFF, static_cast<uint32_t>(rest)};
    uint32_t cp = ((b & 0x07) << 18) | ((text[pos + 1] & 0x3Fu) << 12) | ((text[pos + 2] & 0x3Fu) << 6) |
                  (text[pos + 3] & 0x3Fu);
    return {cp < 0x10FFFF ? cp : 0x10FFFFu, 4};
}

// A character as a family's scalar rules read it: its class in that family's
// classes and its length in bytes.
struct CharClass {
    unsigned cls;
    unsigned len;
};

// ---------------------------------------------------------------------------
// Tables of the record writers

namespace detail {
constexpr std::array<std::array<uint64_t, 2>, 16> make_prefix_masks() {
    std::array<std::array<uint64_t, 2>, 16> t{};
    for (size_t n = 0; n < 16; ++n) {
        t[n][0] = n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
        t[n][1] = n <= 8 ? 0 : (uint64_t{1} << (8 * (n - 8))) - 1;
    }
    return t;
}
constexpr std::array<std::array<uint16_t, 8>, 256> make_bit_positions() {
    std::array<std::array<uint16_t, 8>, 256> t{};
    for (size_t v = 0; v < 256; ++v) {
        size_t k = 0;
        for (uint16_t bit = 0; bit < 8; ++bit)
            if (v & (size_t{1} << bit)) t[v][k++] = bit;
    }
    return t;
}
}  // namespace detail

// Entry n = (lo, hi), read as 16 bytes: bytes 0..n-1 are 0xFF, bytes n..15
// zero. ANDed with 16 bytes loaded at a pretoken's start, keeps its n bytes.
alignas(64) inline constexpr std::array<std::array<uint64_t, 2>, 16> PREFIX_MASKS = detail::make_prefix_masks();

// Row v: the positions (0..7) of the set bits of byte value v in rising order,
// then zeros. Boundary masks become 16-bit offsets eight bits at a time.
alignas(64) inline constexpr std::array<std::array<uint16_t, 8>, 256> BIT_POSITIONS = detail::make_bit_positions();

// ---------------------------------------------------------------------------
// Pretoken hash (shared with the pretoken cache)

// Multiplicative variant, for processors without SSE4.2.
constexpr uint64_t cache_key_hash_mul(uint64_t key_lo, uint64_t key_hi) noexcept {
    uint64_t h = (key_lo ^ ((key_hi << 39) | (key_hi >> 25))) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}

// CRC-32C variant: crc(crc(0, key_lo), key_hi) with the SSE4.2 CRC32
// instruction on 64-bit operands, no initial or final inversion, zero-extended.
// Call only when the feature word has CPU_FEATURE_SSE42.
QV_TARGET_SSE42 inline uint64_t cache_key_hash_crc32c(uint64_t key_lo, uint64_t key_hi) noexcept {
    return __builtin_ia32_crc32di(__builtin_ia32_crc32di(0, key_lo), key_hi);
}

// The variant a feature word selects.
inline uint64_t cache_key_hash(uint64_t key_lo, uint64_t key_hi, uint64_t features) noexcept {
    return (features & CPU_FEATURE_SSE42) ? cache_key_hash_crc32c(key_lo, key_hi)
                                          : cache_key_hash_mul(key_lo, key_hi);
}

// The variant of this process. Drivers and the pretoken cache select it from
// the same word, so a record's hash and the cache's hash of that key agree.
inline uint64_t cache_key_hash(uint64_t key_lo, uint64_t key_hi) noexcept {
    return cache_key_hash(key_lo, key_hi, cpu_features());
}

// Hash policies for the driver templates. Crc32cHash::hash carries the SSE4.2
// target, so it is inlined only into callers compiled for SSE4.2 (the `_crc`
// and `_scalar` drivers); anywhere else it is an ordinary call.
struct MulHash {
    static constexpr bool CRC = false;
    static uint64_t hash(uint64_t key_lo, uint64_t key_hi) noexcept { return cache_key_hash_mul(key_lo, key_hi); }
};
struct Crc32cHash {
    static constexpr bool CRC = true;
    QV_TARGET_SSE42 static uint64_t hash(uint64_t key_lo, uint64_t key_hi) noexcept {
        return cache_key_hash_crc32c(key_lo, key_hi);
    }
};

// ---------------------------------------------------------------------------
// Record of one pretoken

struct PretokenKey {
    uint64_t lo;
    uint64_t hi;  // with the length in bits 56-63
};

inline uint64_t load_u64_le(const uint8_t* p) noexcept {
    uint64_t w;
    std::memcpy(&w, p, 8);  // x86-64 is little-endian
    return w;
}

// Key of the n bytes at p (1 <= n <= 15) by two loads; 16 bytes must be
// readable at p.
[[gnu::always_inline]] inline PretokenKey pretoken_key_loaded(const uint8_t* p, size_t n) noexcept {
    return {load_u64_le(p) & PREFIX_MASKS[n][0], (load_u64_le(p + 8) & PREFIX_MASKS[n][1]) | (uint64_t{n} << 56)};
}

// The n bytes at p (1 <= n <= 8) as a little-endian word, reading only those
// bytes: two loads of a power-of-two width that overlap in the middle, where
// they hold the same bytes.
[[gnu::always_inline]] inline uint64_t load_upto8_le(const uint8_t* p, size_t n) noexcept {
    if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        return uint64_t{head} | (uint64_t{tail} << (8 * (n - 4)));
    }
    if (n >= 2) {
        uint16_t head, tail;
        std::memcpy(&head, p, 2);
        std::memcpy(&tail, p + n - 2, 2);
        return uint64_t{head} | (uint64_t{tail} << (8 * (n - 2)));
    }
    return p[0];
}

// Key of the n bytes at p (1 <= n <= 15); reads only those n bytes (the last
// pretokens of a text). No copy through memory: a short text has a few such
// pretokens per call, and a word loaded from bytes just stored byte by byte
// waits for the stores.
[[gnu::always_inline]] inline PretokenKey pretoken_key_copied(const uint8_t* p, size_t n) noexcept {
    if (n <= 8) return {load_upto8_le(p, n), uint64_t{n} << 56};
    // Bytes 8 .. n-1 are the top n - 8 bytes of the word that ends at p + n.
    return {load_u64_le(p), (load_u64_le(p + n - 8) >> (8 * (16 - n))) | (uint64_t{n} << 56)};
}

// Prefetches (for reading, T1) the slot pair that a lookup of `hash` probes
// first. A hint only.
[[gnu::always_inline]] inline void prefetch_slot_pair(PrefetchTarget cache, uint64_t hash) noexcept {
    if (cache.slots != nullptr)
        __builtin_prefetch(static_cast<const char*>(cache.slots) + 32 * (hash & cache.mask & ~uint64_t{1}), 0, 2);
}

// Writes the record of text[a .. b) (b > a) into `rec`, prefetching its slot
// pair. kLoaded: the caller has checked that a + 16 <= len (a vector driver
// tests once per batch, against the end of the batch's last pretoken);
// otherwise the record makes the test itself. No byte at or past `len` is read.
template <class Hash, bool kLoaded = false>
[[gnu::always_inline]] inline void write_pretoken_record(PretokenRecord& rec, const uint8_t* text, size_t len,
                                                         size_t a, size_t b, PrefetchTarget cache) noexcept {
    const size_t n = b - a;
    if (n > MAX_KEYED_PRETOKEN) {
        rec = PretokenRecord{0, 0, reinterpret_cast<uint64_t>(text + a), n};
        return;
    }
    PretokenKey key = (kLoaded || a + 16 <= len) ? pretoken_key_loaded(text + a, n) : pretoken_key_copied(text + a, n);
    const uint64_t h = Hash::hash(key.lo, key.hi);
    prefetch_slot_pair(cache, h);
    rec = PretokenRecord{key.lo, key.hi, reinterpret_cast<uint64_t>(text + a), h};
}

// The record of text[a .. b) with the variant of this process's feature word;
// a convenience for tests and cold paths (drivers use write_pretoken_record).
PretokenRecord make_pretoken_record(const uint8_t* text, size_t len, size_t a, size_t b);

// Whether the four bytes before position n (all of them, below n = 4) are
// ASCII: then no character that starts before n reaches byte n - 1, and a
// block loop may enter at n on its ASCII kernel.
[[gnu::always_inline]] inline bool ascii_before(const uint8_t* text, size_t n) noexcept {
    if (n >= 4) {
        uint32_t w;
        __builtin_memcpy(&w, text + n - 4, 4);
        return (w & 0x80808080u) == 0;
    }
    for (size_t i = 0; i < n; ++i)
        if (text[i] & 0x80) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Letter runs of the scalar rules

// End of the letter run that continues at p, for a family whose class kLetter
// holds the ASCII letters and no other ASCII byte, and whose rules read the
// character at q (q < len) as CharAt(text, len, q, table). Eight bytes are
// tested at once while no byte of 0x80 or above is among them: the run ends at
// the lowest byte that is not an ASCII letter. Elsewhere the run takes one
// character at a time.
template <unsigned kLetter, auto CharAt>
size_t letter_run(const uint8_t* text, size_t len, size_t p, const uint8_t* table) {
    constexpr uint64_t HIGH = 0x8080808080808080ull;
    constexpr uint64_t ONES = 0x0101010101010101ull;
    while (p < len) {
        if (p + 8 <= len) {
            const uint64_t w = load_u64_le(text + p);
            if ((w & HIGH) == 0) {
                // Lower-cased bytes stay below 0x80, so these per-byte sums
                // never carry into the next byte: bit 7 of a byte says
                // ">= 'a'" and "> 'z'" respectively.
                const uint64_t lower = w | (0x20 * ONES);
                const uint64_t ge_a = lower + (0x80 - 'a') * ONES;
                const uint64_t gt_z = lower + (0x80 - 'z' - 1) * ONES;
                const uint64_t non_letter = (~ge_a | gt_z) & HIGH;
                if (non_letter != 0) return p + (static_cast<unsigned>(__builtin_ctzll(non_letter)) >> 3);
                p += 8;
                continue;
            }
        }
        const CharClass c = CharAt(text, len, p, table);
        if (c.cls != kLetter) break;
        p += c.len;
    }
    return p;
}

}  // namespace quorvex
