// The deflate decoder. Its shape, for speed (what was measured, and what was
// tried and dropped, is in bench/NOTES.md, section src/input/inflate.cpp):
//  - A 64-bit bit buffer, refilled by one unaligned 8-byte load that takes
//    as many whole bytes as fit (the bits above the count then hold the next
//    input bytes, which the next refill ORs in again unchanged).
//  - Huffman codes decoded by one table lookup on the next ROOT bits; codes
//    longer than ROOT go through a second lookup in a subtable. An entry
//    carries its code length, its kind, and for lengths and distances the
//    base and the bits taken with the extra bits, so a symbol with its extra
//    bits costs one lookup and one shift. A length or distance whose code
//    and extra bits fit in the root has an entry per value of its extra
//    bits, holding the value itself (most lengths in text).
//  - A fast loop that runs while the input has FAST_INPUT bytes at hand and
//    the window room for the longest step (two literals and a longest match
//    with its over-copy): the buffer is refilled before a symbol's bits are
//    taken rather than after, so that the refill waits on nothing the next
//    lookup waits on; up to three literals per two refills, a length and
//    its distance per two; the entries that may follow a symbol (the next
//    literal's, the distance's) looked up before its kind is told apart,
//    and the next symbol's entry before a match is copied; matches copied in
//    32-, 16- or 8-byte words when the distance allows; built a second time
//    for processors with BMI2, which takes the variable shifts and masks in
//    fewer instructions.
//  - Everything else (block headers, stored blocks, the last bytes of an
//    input buffer, the end of the window) goes symbol by symbol through a
//    careful path that pulls input a byte at a time and stops anywhere.
// Other root sizes and entry layouts, wider copies and other bound checks
// were no faster on text.
#include "input/inflate.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "input/decompress.h"
#include "util/cpu_features.h"
#include "util/panic.h"

namespace quorvex {

namespace {

constexpr size_t HISTORY = READ_AFTER_HISTORY;  // the farthest a match reaches back
constexpr size_t REGION = size_t{1} << 18;  // new output between two slides of the window
constexpr size_t WINDOW = HISTORY + REGION;
constexpr size_t OVER_COPY = 32;  // what a word-wise match copy may write past its end
constexpr size_t MAX_MATCH = 258;
constexpr size_t FAST_INPUT = 24;  // the input bytes at hand the fast loop needs
constexpr unsigned MAX_CODE_BITS = 15;

// A table entry: bits 0-4 the bits its symbol takes (the code length, and
// for a length or a distance its extra bits too, so that one shift takes
// both), bit 7 EXTRA, 8-11 the code length (a subtable's index bits), 12-15
// the kind, 16-31 the value (a literal byte, a length or distance base, a
// code-length symbol, or a subtable's offset). A resolved length or distance
// counts its extra bits in its code length.
// Kind 0 is a code that means nothing: bad input, found out after its code
// length (a code the alphabet does not use, or one an incomplete code leaves
// out, which is found out after its first bit).
constexpr uint32_t UNUSED = 1 | 1u << 8;
constexpr uint32_t LITERAL = 1u << 12;  // also the symbols of the code-length code
constexpr uint32_t SUBTABLE = 2u << 12;
constexpr uint32_t BASE = 4u << 12;     // a length or a distance, base + extra bits
constexpr uint32_t END = 8u << 12;      // end of block
constexpr uint32_t KIND_MASK = 15u << 12;
// A BASE entry whose extra bits are still to be added to its value; the
// others (no extra bits, or resolved) hold the value itself.
constexpr uint32_t EXTRA = 1u << 7;

constexpr unsigned LIT_ROOT = 10;
constexpr unsigned DIST_ROOT = 8;
constexpr unsigned CODE_ROOT = 7;  // the code-length code is at most 7 bits long
// Subtables: a complete code whose subtree under a root entry is k bits deep
// has at least k + 1 symbols there, so each symbol needs at most 2^k / (k+1)
// subtable entries: 32/6 < 6 for the literal/length table (k <= 5), 128/8 =
// 16 for the distance table (k <= 7). Incomplete codes have no subtables.
constexpr size_t LIT_TABLE = (size_t{1} << LIT_ROOT) + 288 * 6;
constexpr size_t DIST_TABLE = (size_t{1} << DIST_ROOT) + 32 * 16;

constexpr uint32_t entry(uint32_t kind, unsigned bits, unsigned field, uint32_t value) {
    return kind | bits | field << 8 | value << 16;
}

// A symbol's entry for a code of `len` bits, from the one its alphabet gives
// (whose bits are its extra bits alone): it takes the code's bits and its
// extra bits (at most 15 + 13).
inline uint32_t with_code_length(uint32_t e, unsigned len) { return e + len + (len << 8); }

// The code length of an entry other than a subtable's.
inline unsigned code_length(uint32_t e) { return (e >> 8) & 15; }

// A length or distance: its base plus the extra bits that follow its code
// in `bits`. A BASE entry's bits 12-13 are clear, so (e >> 8) & 63 is its
// code length, which a 64-bit shift takes without a mask.
inline uint32_t based_value(uint32_t e, uint64_t bits) {
    return (e >> 16) + static_cast<uint32_t>((bits & ((uint64_t{1} << (e & 31)) - 1)) >> ((e >> 8) & 63));
}

// The same, for the fast loop, where most lengths are resolved.
inline uint32_t fast_based_value(uint32_t e, uint64_t bits) { return e & EXTRA ? based_value(e, bits) : e >> 16; }

constexpr std::array<uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> DIST_BASE = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> DIST_EXTRA = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block lists the code-length code's lengths.
constexpr std::array<uint8_t, 19> CODE_ORDER = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// What a table entry says of each symbol, before its code length is added.
struct SymbolEntries {
    std::array<uint32_t, 288> literal_length{};
    std::array<uint32_t, 32> distance{};
    std::array<uint32_t, 19> code_length{};
    constexpr SymbolEntries() {
        for (unsigned s = 0; s < 256; ++s) literal_length[s] = entry(LITERAL, 0, 0, s);
        literal_length[256] = entry(END, 0, 0, 0);
        for (unsigned s = 257; s < 286; ++s)
            literal_length[s] =
                entry(BASE | (LENGTH_EXTRA[s - 257] ? EXTRA : 0), LENGTH_EXTRA[s - 257], 0, LENGTH_BASE[s - 257]);
        // 286 and 287 take part in the fixed code but never in a stream; so
        // do distances 30 and 31: kind 0.
        for (unsigned s = 0; s < 30; ++s)
            distance[s] = entry(BASE | (DIST_EXTRA[s] ? EXTRA : 0), DIST_EXTRA[s], 0, DIST_BASE[s]);
        for (unsigned s = 0; s < 19; ++s) code_length[s] = entry(LITERAL, 0, 0, s);
    }
};
constexpr SymbolEntries SYMBOL_ENTRIES;

enum class Alphabet { LiteralLength, Distance, CodeLength };

const uint32_t* symbol_entries(Alphabet alphabet) {
    switch (alphabet) {
        case Alphabet::LiteralLength: return SYMBOL_ENTRIES.literal_length.data();
        case Alphabet::Distance: return SYMBOL_ENTRIES.distance.data();
        case Alphabet::CodeLength: return SYMBOL_ENTRIES.code_length.data();
    }
    return nullptr;
}

constexpr std::array<uint8_t, 256> BYTE_REVERSED = [] {
    std::array<uint8_t, 256> out{};
    for (unsigned i = 0; i < 256; ++i)
        for (unsigned bit = 0; bit < 8; ++bit)
            if (i & (1u << bit)) out[i] |= static_cast<uint8_t>(0x80u >> bit);
    return out;
}();

// A code of `bits` <= 15 bits, sent from its highest bit, as it arrives in
// the bit buffer: reversed.
unsigned reverse_bits(unsigned code, unsigned bits) {
    const unsigned reversed16 = unsigned{BYTE_REVERSED[code & 255]} << 8 | BYTE_REVERSED[(code >> 8) & 255];
    return reversed16 >> (16 - bits);
}

// Fills `table` (`capacity` entries) with the canonical Huffman code of the
// given code lengths (0: the symbol is unused), indexed by the next `root`
// input bits. False for a set of lengths that is over-subscribed, or
// incomplete other than a single code of one bit (which a stream with one
// distance, or none, may use; unused codes then decode as bad input). A set
// with no code at all gives a table of bad codes.
bool build_table(const uint8_t* lengths, unsigned count, Alphabet alphabet, unsigned root, uint32_t* table,
                 size_t capacity) {
    std::array<unsigned, MAX_CODE_BITS + 1> per_length{};
    for (unsigned s = 0; s < count; ++s) ++per_length[lengths[s]];
    per_length[0] = 0;
    unsigned longest = 0;
    int left = 1;  // codes of the current length not yet taken
    for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) {
        left = left * 2 - static_cast<int>(per_length[len]);
        if (left < 0) return false;
        if (per_length[len] != 0) longest = len;
    }
    if (left > 0 && longest > 1) return false;
    if (left > 0 && alphabet == Alphabet::CodeLength) return false;

    std::array<unsigned, MAX_CODE_BITS + 1> next_code{};
    unsigned code = 0;
    for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) {
        code = (code + per_length[len - 1]) << 1;
        next_code[len] = code;
    }

    const size_t root_size = size_t{1} << root;
    // A complete code covers every root entry with a code or a subtable.
    if (left > 0) std::fill(table, table + root_size, UNUSED);
    const uint32_t* const entries = symbol_entries(alphabet);
    std::array<uint16_t, 288> reversed;
    std::array<uint8_t, size_t{1} << LIT_ROOT> sub_bits;  // per root entry: the depth below it
    if (longest > root) std::fill(sub_bits.begin(), sub_bits.begin() + static_cast<std::ptrdiff_t>(root_size), 0);
    for (unsigned s = 0; s < count; ++s) {
        const unsigned len = lengths[s];
        if (len == 0) continue;
        const unsigned rev = reverse_bits(next_code[len]++, len);
        reversed[s] = static_cast<uint16_t>(rev);
        if (len <= root) {
            const uint32_t e = with_code_length(entries[s], len);
            const unsigned taken = e & 31;
            if ((e & EXTRA) && taken <= root) {
                // Resolved: the extra bits, the next ones after the code,
                // count as code bits and add to the value.
                const uint32_t resolved = (e & ~(EXTRA | 0xF00u)) | taken << 8;
                const uint32_t extra_mask = (uint32_t{1} << (taken - len)) - 1;
                for (size_t i = rev; i < root_size; i += size_t{1} << len)
                    table[i] = resolved + ((static_cast<uint32_t>(i >> len) & extra_mask) << 16);
            } else {
                for (size_t i = rev; i < root_size; i += size_t{1} << len) table[i] = e;
            }
        } else {
            const size_t prefix = rev & (root_size - 1);
            sub_bits[prefix] = std::max<uint8_t>(sub_bits[prefix], static_cast<uint8_t>(len - root));
        }
    }
    if (longest <= root) return true;
    size_t used = root_size;
    for (size_t prefix = 0; prefix < root_size; ++prefix) {
        if (sub_bits[prefix] == 0) continue;
        const size_t size = size_t{1} << sub_bits[prefix];
        QV_CHECK(used + size <= capacity, "a Huffman subtable outgrows its table");
        std::fill(table + used, table + used + size, UNUSED);
        table[prefix] = entry(SUBTABLE, root, sub_bits[prefix], static_cast<uint32_t>(used));
        used += size;
    }
    for (unsigned s = 0; s < count; ++s) {
        const unsigned len = lengths[s];
        if (len <= root) continue;
        const uint32_t sub = table[reversed[s] & (root_size - 1)];
        const size_t offset = sub >> 16;
        const size_t size = size_t{1} << ((sub >> 8) & 15);
        const uint32_t e = with_code_length(entries[s], len);
        for (size_t i = reversed[s] >> root; i < size; i += size_t{1} << (len - root)) table[offset + i] = e;
    }
    return true;
}

struct FixedTables {
    std::array<uint32_t, LIT_TABLE> lit{};
    std::array<uint32_t, DIST_TABLE> dist{};
    FixedTables() {
        std::array<uint8_t, 288> lengths{};
        std::fill(lengths.begin(), lengths.begin() + 144, 8);
        std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
        std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
        std::fill(lengths.begin() + 280, lengths.end(), 8);
        QV_CHECK(build_table(lengths.data(), 288, Alphabet::LiteralLength, LIT_ROOT, lit.data(), lit.size()),
                 "the fixed literal/length code");
        std::array<uint8_t, 32> dist_lengths;
        dist_lengths.fill(5);
        QV_CHECK(build_table(dist_lengths.data(), 32, Alphabet::Distance, DIST_ROOT, dist.data(), dist.size()),
                 "the fixed distance code");
    }
};

const FixedTables& fixed_tables() {
    static const FixedTables tables;
    return tables;
}

// The entry of a subtable's symbol, `bits` being those after the root's.
inline uint32_t subtable_entry(const uint32_t* table, uint32_t sub, uint64_t bits) {
    return table[(sub >> 16) + (bits & ((uint32_t{1} << ((sub >> 8) & 15)) - 1))];
}

inline uint32_t lookup(const uint32_t* table, unsigned root, uint64_t bits) {
    const uint32_t e = table[bits & ((uint32_t{1} << root) - 1)];
    return e & SUBTABLE ? subtable_entry(table, e, bits >> root) : e;
}

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // x86-64 is little-endian
}

// copy_match_fast for a distance (1 to 7) shorter than a word, out of the
// fast loop's line (few matches in text have one; a byte loop inline, which
// the compiler vectorizes, slowed the loop: bench/NOTES.md, section
// src/input/inflate.cpp): the first bytes one at a time, then words from the
// nearest multiple of the distance at least a word back.
[[gnu::noinline]] void copy_short_distance(uint8_t* out, size_t dist, size_t length) {
    if (dist == 1) {
        std::memset(out, out[-1], length);
        return;
    }
    const size_t step = (8 + dist - 1) / dist * dist;
    const size_t head = std::min(step, length);
    const uint8_t* const from = out - dist;
    for (size_t i = 0; i < head; ++i) out[i] = from[i];
    for (size_t i = head; i < length; i += 8) std::memcpy(out + i, out + i - step, 8);
}

// Copies a match of `length` bytes from `dist` bytes back, with dist <= the
// bytes before `out`; may write up to OVER_COPY bytes past the match.
inline void copy_match_fast(uint8_t* out, size_t dist, size_t length) {
    const uint8_t* from = out - dist;
    uint8_t* const end = out + length;
    if (dist >= 32) {
        // Both loads of a step come before its stores, and neither reads what
        // the step writes; most matches take one step.
        do {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
            out += 32;
            from += 32;
        } while (out < end);
    } else if (dist >= 16) {
        do {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
            out += 16;
            from += 16;
        } while (out < end);
    } else if (dist >= 8) {
        do {
            std::memcpy(out, from, 8);
            out += 8;
            from += 8;
        } while (out < end);
    } else {
        copy_short_distance(out, dist, length);
    }
}

enum class Mode : uint8_t { BlockHeader, Stored, Codes, Done };
enum class Pulled : uint8_t { Ok, End, Failed };

}  // namespace

struct Inflater::State {
    std::unique_ptr<uint8_t[]> window{new uint8_t[WINDOW + OVER_COPY]};
    // Decoding writes at `out`, before `end`, and may write OVER_COPY bytes
    // past it; [base, out) is the output a match may reach. They lie in the
    // window, or in the caller's buffer while read_after decodes into it.
    uint8_t* base = nullptr;
    uint8_t* end = nullptr;
    uint8_t* out = nullptr;      // where the next decoded byte goes
    uint8_t* handed = nullptr;   // the first decoded byte not yet handed out
    uint64_t bits = 0;           // the bit buffer: the next `nbits` input bits, lowest first
    unsigned nbits = 0;
    Mode mode = Mode::BlockHeader;
    bool last_block = false;
    uint32_t stored_left = 0;    // of the current stored block
    uint32_t match_left = 0;     // of a match cut short by the end of the window
    uint32_t match_dist = 0;
    const uint32_t* lit = nullptr;
    const uint32_t* dist = nullptr;
    std::optional<std::error_code> failure;
    bool bmi2 = false;  // the fast loop's BMI2 build runs
    std::array<uint32_t, LIT_TABLE> lit_table;
    std::array<uint32_t, DIST_TABLE> dist_table;

    uint8_t* limit() { return end; }

    void reset() {
        base = window.get();
        end = base + WINDOW;
        out = handed = base;
        bits = 0;
        nbits = 0;
        mode = Mode::BlockHeader;
        last_block = false;
        stored_left = match_left = match_dist = 0;
        failure.reset();
    }

    void fail(DecodeError error) { failure = make_error_code(error); }

    void drop(unsigned n) {
        bits >>= n;
        nbits -= n;
    }

    // Pulls whole input bytes into the bit buffer until it holds n <= 56 bits:
    // End when the input stops first (the bit buffer keeps what there was),
    // Failed when reading the file failed (failure is set).
    Pulled pull(BufferedInput& input, unsigned n) {
        while (nbits < n) {
            if (input.available() == 0) {
                if (std::optional<std::error_code> e = input.fill()) {
                    failure = *e;
                    return Pulled::Failed;
                }
                if (input.available() == 0) return Pulled::End;
            }
            bits |= uint64_t{*input.data()} << nbits;
            input.consume(1);
            nbits += 8;
        }
        return Pulled::Ok;
    }

    // Like pull, for bits that must be there.
    bool need(BufferedInput& input, unsigned n) {
        const Pulled p = pull(input, n);
        if (p == Pulled::End) fail(DecodeError::UnexpectedEof);
        return p == Pulled::Ok;
    }

    // The entry of the next code in `table`, its code bits in the bit
    // buffer; false (failure set) for a code that means nothing or input
    // that stops inside the code.
    bool next_entry(BufferedInput& input, const uint32_t* table, unsigned root, uint32_t& e) {
        const Pulled p = pull(input, MAX_CODE_BITS);
        if (p == Pulled::Failed) return false;
        e = lookup(table, root, bits);
        if (code_length(e) > nbits) {
            fail(DecodeError::UnexpectedEof);  // only when the input ended
            return false;
        }
        if ((e & KIND_MASK) == 0) {
            fail(DecodeError::CorruptDeflate);
            return false;
        }
        return true;
    }

    // A value with extra bits: the code bits and the extra bits consumed.
    bool take_based(BufferedInput& input, uint32_t e, uint32_t& value) {
        if (!need(input, e & 31)) return false;
        value = based_value(e, bits);
        drop(e & 31);
        return true;
    }

    void end_block(BufferedInput& input) {
        mode = last_block ? Mode::Done : Mode::BlockHeader;
        if (mode != Mode::Done) return;
        // The stream ends inside the current byte: whole bytes read ahead go back.
        drop(nbits & 7);
        std::array<uint8_t, 8> ahead;
        const size_t n = nbits / 8;
        for (size_t i = 0; i < n; ++i) ahead[i] = static_cast<uint8_t>(bits >> (8 * i));
        bits = 0;
        nbits = 0;
        input.unread(std::span<const uint8_t>(ahead.data(), n));
    }

    bool block_header(BufferedInput& input) {
        if (!need(input, 3)) return false;
        last_block = bits & 1;
        const unsigned type = (bits >> 1) & 3;
        drop(3);
        switch (type) {
            case 0: {
                drop(nbits & 7);
                if (!need(input, 32)) return false;
                const uint32_t len = bits & 0xFFFF;
                const uint32_t nlen = (bits >> 16) & 0xFFFF;
                drop(32);
                if (len != (~nlen & 0xFFFF)) {
                    fail(DecodeError::CorruptDeflate);
                    return false;
                }
                stored_left = len;
                mode = Mode::Stored;
                return true;
            }
            case 1:
                lit = fixed_tables().lit.data();
                dist = fixed_tables().dist.data();
                mode = Mode::Codes;
                return true;
            case 2:
                if (!dynamic_tables(input)) return false;
                lit = lit_table.data();
                dist = dist_table.data();
                mode = Mode::Codes;
                return true;
            default:
                fail(DecodeError::CorruptDeflate);
                return false;
        }
    }

    bool dynamic_tables(BufferedInput& input) {
        if (!need(input, 14)) return false;
        const unsigned nlen = 257 + (bits & 31);
        const unsigned ndist = 1 + ((bits >> 5) & 31);
        const unsigned ncode = 4 + ((bits >> 10) & 15);
        drop(14);
        if (nlen > 286 || ndist > 30) {
            fail(DecodeError::CorruptDeflate);
            return false;
        }
        std::array<uint8_t, 19> code_lengths{};
        for (unsigned i = 0; i < ncode; ++i) {
            if (!need(input, 3)) return false;
            code_lengths[CODE_ORDER[i]] = bits & 7;
            drop(3);
        }
        std::array<uint32_t, size_t{1} << CODE_ROOT> code_table;
        if (!build_table(code_lengths.data(), 19, Alphabet::CodeLength, CODE_ROOT, code_table.data(),
                         code_table.size())) {
            fail(DecodeError::CorruptDeflate);
            return false;
        }
        std::array<uint8_t, 286 + 30> lengths{};
        const unsigned total = nlen + ndist;
        for (unsigned i = 0; i < total;) {
            uint32_t e;
            if (!next_entry(input, code_table.data(), CODE_ROOT, e)) return false;
            drop(e & 31);
            const unsigned symbol = e >> 16;
            if (symbol < 16) {
                lengths[i++] = static_cast<uint8_t>(symbol);
                continue;
            }
            uint8_t value = 0;
            unsigned repeat;
            if (symbol == 16) {
                if (i == 0) {
                    fail(DecodeError::CorruptDeflate);
                    return false;
                }
                value = lengths[i - 1];
                if (!need(input, 2)) return false;
                repeat = 3 + (bits & 3);
                drop(2);
            } else if (symbol == 17) {
                if (!need(input, 3)) return false;
                repeat = 3 + (bits & 7);
                drop(3);
            } else {
                if (!need(input, 7)) return false;
                repeat = 11 + (bits & 127);
                drop(7);
            }
            if (repeat > total - i) {
                fail(DecodeError::CorruptDeflate);
                return false;
            }
            std::fill(lengths.begin() + i, lengths.begin() + i + repeat, value);
            i += repeat;
        }
        if (lengths[256] == 0 ||
            !build_table(lengths.data(), nlen, Alphabet::LiteralLength, LIT_ROOT, lit_table.data(), LIT_TABLE) ||
            !build_table(lengths.data() + nlen, ndist, Alphabet::Distance, DIST_ROOT, dist_table.data(),
                         DIST_TABLE)) {
            fail(DecodeError::CorruptDeflate);
            return false;
        }
        return true;
    }

    // Copies what the window takes of a stored block.
    bool stored(BufferedInput& input) {
        while (stored_left > 0 && out < limit()) {
            if (nbits >= 8) {  // whole bytes already in the bit buffer come first
                *out++ = static_cast<uint8_t>(bits);
                drop(8);
                --stored_left;
                continue;
            }
            if (input.available() == 0) {
                if (std::optional<std::error_code> e = input.fill()) {
                    failure = *e;
                    return false;
                }
                if (input.available() == 0) {
                    fail(DecodeError::UnexpectedEof);
                    return false;
                }
            }
            bits = 0;  // nbits is 0 here: drop the look-ahead copy of the bytes copied next
            const size_t n = std::min({size_t{stored_left}, input.available(), static_cast<size_t>(limit() - out)});
            std::memcpy(out, input.data(), n);
            input.consume(n);
            out += n;
            stored_left -= static_cast<uint32_t>(n);
        }
        if (stored_left == 0) end_block(input);
        return true;
    }

    // The rest of a match cut short, as far as the window takes it.
    void copy_pending() {
        const size_t n = std::min(size_t{match_left}, static_cast<size_t>(limit() - out));
        const uint8_t* from = out - match_dist;
        for (size_t i = 0; i < n; ++i) out[i] = from[i];
        out += n;
        match_left -= static_cast<uint32_t>(n);
    }

    // One symbol of a Huffman block, carefully.
    bool slow_symbol(BufferedInput& input) {
        uint32_t e;
        if (!next_entry(input, lit, LIT_ROOT, e)) return false;
        if (e & LITERAL) {
            drop(e & 31);
            *out++ = static_cast<uint8_t>(e >> 16);
            return true;
        }
        if (e & END) {
            drop(e & 31);
            end_block(input);
            return true;
        }
        uint32_t length, distance;
        if (!take_based(input, e, length)) return false;
        if (!next_entry(input, dist, DIST_ROOT, e) || !take_based(input, e, distance)) return false;
        if (distance > static_cast<size_t>(out - base)) {
            fail(DecodeError::CorruptDeflate);
            return false;
        }
        match_left = length;
        match_dist = distance;
        copy_pending();
        return true;
    }

    // Symbols of a Huffman block while the input has FAST_INPUT bytes at hand
    // and the window room for the longest step; stops at the end of the block
    // too.
    // One loop, compiled twice: with BMI2 its variable shifts and masks take
    // fewer instructions and no flags.
    bool fast_symbols(BufferedInput& input) { return bmi2 ? fast_symbols_bmi2(input) : fast_loop(input); }

    __attribute__((target("avx2,bmi,bmi2"))) bool fast_symbols_bmi2(BufferedInput& input) {
        return fast_loop(input);
    }

    [[gnu::always_inline]] inline bool fast_loop(BufferedInput& input) {
        const uint8_t* const in_start = input.data();
        const uint8_t* in = in_start;
        const uint8_t* const in_last = in_start + input.available() - FAST_INPUT;
        uint8_t* op = out;
        uint8_t* const out_last = limit() - (2 + MAX_MATCH);
        uint8_t* const first = base;
        const uint32_t* const lt = lit;
        const uint32_t* const dt = dist;
        uint64_t b = bits;
        unsigned n = nbits;
        bool ok = true;
        // Each refill leaves 56 to 63 bits, and comes before a symbol's bits
        // are taken rather than after, so that its load and shift wait for
        // nothing the lookups wait for. Between two refills at most 35 bits
        // are taken (a literal, then a length with its extra bits: 15 + 20),
        // or a distance with its extra bits (28); a look-ahead, made at a
        // refill or after a first literal, reads at most 30 bits (a length's
        // 20, then a root's 10), and any lookup at most 15 (the longest
        // code). A refill after a look at `in` reads 8 bytes from at most
        // 7 * k bytes past it (k refills before): up to three refills (two
        // in a run of literals, one before a distance's extra bits) read
        // within FAST_INPUT.
        const auto refill = [&] {
            b |= load_le64(in) << n;
            in += (63 - n) >> 3;
            n |= 56;
        };
        // Entries keep bits 5-7 clear: their low byte as a shift count is
        // the bits the symbol takes, since the 64-bit shift masks its count
        // to six bits.
        const auto take = [&](uint32_t e) {
            b >>= e & 63;
            n -= e & 63;
        };
        // The root entries of the symbol after e's, as a literal's next and
        // as a length's distance, are loaded before e's kind is told apart:
        // the kind is often mispredicted in text, and the path it turns to
        // then finds its next entry loaded (bench/NOTES.md, section
        // src/input/inflate.cpp).
        refill();
        uint32_t e = lookup(lt, LIT_ROOT, b);
        while (in <= in_last && op <= out_last) {
            refill();
            uint64_t after = b >> (e & 63);
            uint32_t lit_next = lt[after & ((uint32_t{1} << LIT_ROOT) - 1)];
            uint32_t dist_next = dt[after & ((uint32_t{1} << DIST_ROOT) - 1)];
            if (e & LITERAL) {
                *op++ = static_cast<uint8_t>(e >> 16);
                take(e);
                e = lit_next & SUBTABLE ? subtable_entry(lt, lit_next, b >> LIT_ROOT) : lit_next;
                after = b >> (e & 63);
                lit_next = lt[after & ((uint32_t{1} << LIT_ROOT) - 1)];
                dist_next = dt[after & ((uint32_t{1} << DIST_ROOT) - 1)];
                if (e & LITERAL) {
                    *op++ = static_cast<uint8_t>(e >> 16);
                    take(e);
                    e = lit_next & SUBTABLE ? subtable_entry(lt, lit_next, b >> LIT_ROOT) : lit_next;
                    refill();
                    after = b >> (e & 63);
                    lit_next = lt[after & ((uint32_t{1} << LIT_ROOT) - 1)];
                    dist_next = dt[after & ((uint32_t{1} << DIST_ROOT) - 1)];
                    if (e & LITERAL) {
                        *op++ = static_cast<uint8_t>(e >> 16);
                        take(e);
                        e = lit_next & SUBTABLE ? subtable_entry(lt, lit_next, b >> LIT_ROOT) : lit_next;
                        continue;
                    }
                }
            }
            if (e & BASE) {
                const uint32_t length = fast_based_value(e, b);
                take(e);
                const uint32_t d = dist_next & SUBTABLE ? subtable_entry(dt, dist_next, b >> DIST_ROOT) : dist_next;
                if (!(d & BASE)) {
                    ok = false;
                    break;
                }
                refill();
                const size_t distance = based_value(d, b);
                take(d);
                if (distance > static_cast<size_t>(op - first)) {
                    ok = false;
                    break;
                }
                // The next entry is looked up before the copy, so that it
                // waits neither for the copy's work nor for a mispredicted
                // branch of it.
                e = lookup(lt, LIT_ROOT, b);
                copy_match_fast(op, distance, length);
                op += length;
                continue;
            }
            if (e & END) {
                take(e);
                bits = b;
                nbits = n;
                out = op;
                input.consume(static_cast<size_t>(in - in_start));
                end_block(input);
                return true;
            }
            ok = false;
            break;
        }
        bits = b;
        nbits = n;
        out = op;
        input.consume(static_cast<size_t>(in - in_start));
        if (!ok) fail(DecodeError::CorruptDeflate);
        return ok;
    }

    // Decodes until the window is full, the stream ends, or it fails.
    void decode(BufferedInput& input) {
        while (out < limit()) {
            switch (mode) {
                case Mode::BlockHeader:
                    if (!block_header(input)) return;
                    break;
                case Mode::Stored:
                    if (!stored(input)) return;
                    break;
                case Mode::Codes:
                    if (match_left > 0) {
                        copy_pending();
                        break;
                    }
                    if (input.available() >= FAST_INPUT && out <= limit() - (2 + MAX_MATCH)) {
                        if (!fast_symbols(input)) return;
                        break;
                    }
                    if (!slow_symbol(input)) return;
                    break;
                case Mode::Done:
                    return;
            }
        }
    }
};

Inflater::Inflater(uint64_t features) : state_(std::make_unique<State>()) {
    constexpr uint64_t FAST_LOOP_BMI2 = CPU_FEATURE_AVX2 | CPU_FEATURE_BMI1 | CPU_FEATURE_BMI2;
    state_->bmi2 = (features & FAST_LOOP_BMI2) == FAST_LOOP_BMI2;
    state_->reset();
}

Inflater::~Inflater() = default;

void Inflater::reset() { state_->reset(); }

std::variant<size_t, std::error_code> Inflater::read(BufferedInput& input, uint8_t* out, size_t cap) {
    State& s = *state_;
    if (s.handed == s.out) {
        if (s.failure) return *s.failure;
        if (s.mode == Mode::Done) return size_t{0};
        if (s.out == s.limit()) {
            // Keep the history a match may reach, and decode after it.
            std::memmove(s.window.get(), s.out - HISTORY, HISTORY);
            s.base = s.window.get();
            s.out = s.handed = s.window.get() + HISTORY;
        }
        s.decode(input);
        if (s.handed == s.out) {
            if (s.failure) return *s.failure;
            QV_CHECK(s.mode == Mode::Done, "the deflate decoder made no progress");
            return size_t{0};
        }
    }
    const size_t n = std::min(cap, static_cast<size_t>(s.out - s.handed));
    std::memcpy(out, s.handed, n);
    s.handed += n;
    return n;
}

std::variant<size_t, std::error_code> Inflater::read_after(BufferedInput& input, uint8_t* out, size_t cap,
                                                           size_t before) {
    State& s = *state_;
    // The output a match may reach: the window's last bytes, which the
    // caller holds just before `out` once it has taken them all.
    const size_t history = std::min(static_cast<size_t>(s.out - s.window.get()), HISTORY);
    if (s.handed != s.out || s.failure || s.mode == Mode::Done || before < history || cap < READ_AFTER_MIN)
        return read(input, out, cap);
    s.base = out - history;
    s.out = out;
    s.end = out + (cap - OVER_COPY);
    s.decode(input);
    const size_t produced = static_cast<size_t>(s.out - out);
    // The history goes back to the window's start, for the next call.
    const size_t keep = std::min(history + produced, HISTORY);
    std::memcpy(s.window.get(), s.out - keep, keep);
    s.base = s.window.get();
    s.end = s.base + WINDOW;
    s.out = s.handed = s.base + keep;
    if (produced == 0) {
        if (s.failure) return *s.failure;
        QV_CHECK(s.mode == Mode::Done, "the deflate decoder made no progress");
    }
    return produced;
}

}  // namespace quorvex
