// Fuzz target: every pretokenizer kind of the table, differential.
//
// For each kind the build has and the input bytes (any bytes, valid UTF-8 or
// not): the kind's scalar step gives the reference pieces, which must tile the
// text. Then, from a start offset the input picks among the reference pieces'
// ends (0, or the end of any piece), the step again (from a state made for
// the scalar path and from one made for a vector path, as the encoder makes
// them on such a processor), the kind's pretoken rules where it has them
// apart from the step, its drivers on every path this processor has (scalar,
// AVX2, AVX-512) with each hash variant it has (CRC-32C with SSE4.2,
// multiplicative), and the entry the encoder calls must give exactly the
// reference pieces from that start: the same starts and lengths, and for
// chunk drivers the record words built here byte by byte (key, start address,
// hash computed bit by bit), in calls of 256 records until one returns fewer,
// the state ending at the text's end, whatever the block grid of the vector
// paths. The steps of the kinds with block kernels (r50k, the cl100k family)
// also run with the kernels of each vector path.
//
// The text is copied into an allocation of exactly its length, so that
// AddressSanitizer catches any read past its end.
//
// Input: byte 0 picks the start (modulo the number of pieces + 1), byte 1 bit
// 0 turns on prefetching from a small slot table and bits 1 to 6 move the
// block grid of the vector paths that many bytes from the start, the rest is
// the text.
//
// A new kind is fuzzed here as soon as the table has it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/fast.h"
#include "pretokenize/fast/r50k.h"
#include "pretokenize/pretokenize.h"

using namespace quorvex;

namespace {

constexpr size_t MAX_TEXT = size_t{1} << 16;

constexpr DriverPath ALL_PATHS[] = {DriverPath::Scalar, DriverPath::Avx2, DriverPath::Avx512};
const char* name_of(DriverPath p) { return p == DriverPath::Scalar ? "scalar" : p == DriverPath::Avx2 ? "avx2" : "avx512"; }
const char* name_of(HashVariant h) { return h == HashVariant::Crc32c ? "crc32c" : "mul"; }

std::vector<HashVariant> available_hashes() {
    if (cpu_features() & CPU_FEATURE_SSE42) return {HashVariant::Crc32c, HashVariant::Multiplicative};
    return {HashVariant::Multiplicative};
}

using Pieces = std::vector<PretokenSpan>;

// The pieces of a step from `start` to the end of the text.
template <class Next>
Pieces collect(size_t len, Next&& next) {
    Pieces out;
    // Every piece is at least one byte: more calls than bytes is a loop.
    for (size_t calls = 0; calls <= len + 1; ++calls) {
        std::optional<PretokenSpan> piece = next();
        if (!piece) return out;
        out.push_back(*piece);
    }
    fuzz::finding("a pretokenizer step gives more pieces than the text has bytes");
}

Pieces step_pieces(const PretokenizerKind& kind, const uint8_t* text, size_t len, size_t start, bool vector_state) {
    FastState state = FastState::at(start, vector_state);
    FastIter iter{state, text, len};
    return collect(len, [&] { return kind.step(iter); });
}

Pieces rule_pieces(const PretokenizerKind& kind, const uint8_t* text, size_t len, size_t start) {
    size_t at = start;
    return collect(len, [&]() -> std::optional<PretokenSpan> {
        if (at >= len) return std::nullopt;
        const PretokenSpan piece{at, kind.rules(text, len, at)};
        at = piece.end;
        return piece;
    });
}

// The step of a kind with block kernels (r50k, the cl100k family) with the
// kernels of a vector path; nothing for the other kinds.
std::optional<Pieces> step_pieces_on_path(FastKind kind, const uint8_t* text, size_t len, size_t start,
                                          DriverPath path) {
    FastState state = FastState::at(start, true);
    FastIter iter{state, text, len};
    if (kind == FastKind::R50k) return collect(len, [&] { return next_pretoken_r50k_path(iter, path); });
    if (is_cl100k_family(kind))
        return collect(len, [&] { return next_pretoken_cl100k_family_path(kind, iter, path); });
    return std::nullopt;
}

// ---- records built here ---------------------------------------------------------

uint32_t crc32c_bitwise(uint32_t crc, uint64_t word) {
    for (int i = 0; i < 8; ++i) {
        crc ^= static_cast<uint8_t>(word >> (8 * i));
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    return crc;
}

PretokenRecord expected_record(const uint8_t* text, PretokenSpan piece, HashVariant hash) {
    const size_t n = piece.end - piece.start;
    const uint64_t start = reinterpret_cast<uint64_t>(text + piece.start);
    if (n > MAX_KEYED_PRETOKEN) return {0, 0, start, n};
    uint64_t lo = 0, hi = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t b = text[piece.start + i];
        if (i < 8)
            lo |= b << (8 * i);
        else
            hi |= b << (8 * (i - 8));
    }
    hi |= uint64_t{n} << 56;
    uint64_t h;
    if (hash == HashVariant::Crc32c) {
        h = crc32c_bitwise(crc32c_bitwise(0, lo), hi);
    } else {
        h = (lo ^ ((hi << 39) | (hi >> 25))) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 32;
    }
    return {lo, hi, start, h};
}

std::string describe(const PretokenizerKind& kind, const std::string& driver, size_t start, size_t len) {
    return std::string(kind.name) + " " + driver + ", start " + std::to_string(start) + ", " + std::to_string(len) +
           " bytes";
}

void same_pieces(const Pieces& got, const Pieces& expected, const std::string& what) {
    if (got.size() != expected.size()) fuzz::finding(what + ": another number of pieces than the scalar step");
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].start != expected[i].start || got[i].end != expected[i].end)
            fuzz::finding(what + ": piece " + std::to_string(i) + " differs from the scalar step's");
}

// Runs a chunk driver to the end of the text and compares its records.
template <class Call>
void check_driver(const uint8_t* text, size_t len, FastState state, const Pieces& expected, HashVariant hash,
                  const std::string& what, Call&& call) {
    std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK + 1);
    const PretokenRecord sentinel{0x5151515151515151ull, 0x5151515151515151ull, 0, 0x5151515151515151ull};
    size_t k = 0;
    for (size_t calls = 0;; ++calls) {
        if (calls > len / PRETOKEN_CHUNK + 2) fuzz::finding(what + ": the driver does not come to an end");
        buffer[PRETOKEN_CHUNK] = sentinel;
        const uint64_t before = state.pos;
        const size_t n = call(state, buffer.data());
        fuzz::check(n <= PRETOKEN_CHUNK, "a chunk driver returned more than PRETOKEN_CHUNK records");
        fuzz::check(std::memcmp(&buffer[PRETOKEN_CHUNK], &sentinel, sizeof sentinel) == 0,
                    "a chunk driver wrote past its room");
        if (n == 0 && state.pos != before) fuzz::finding(what + ": the driver moved without writing a record");
        for (size_t r = 0; r < n; ++r, ++k) {
            if (k >= expected.size()) fuzz::finding(what + ": more records than the scalar step has pieces");
            const PretokenRecord want = expected_record(text, expected[k], hash);
            const PretokenRecord& got = buffer[r];
            if (got.key_lo != want.key_lo || got.key_hi != want.key_hi || got.start != want.start ||
                got.hash != want.hash)
                fuzz::finding(what + ": record " + std::to_string(k) + " differs from the scalar step's piece");
        }
        if (n < PRETOKEN_CHUNK) break;
    }
    if (k != expected.size()) fuzz::finding(what + ": fewer records than the scalar step has pieces");
    if (state.pos != len) fuzz::finding(what + ": the state does not end at the end of the text");
}

void check_kind(const PretokenizerKind& kind, const uint8_t* text, size_t len, uint8_t start_choice,
                unsigned grid_shift, PrefetchTarget cache) {
    const Pieces all = step_pieces(kind, text, len, 0, false);
    size_t at = 0;
    for (const PretokenSpan& piece : all) {
        if (piece.start != at || piece.end <= piece.start || piece.end > len)
            fuzz::finding(std::string(kind.name) + ": the scalar step's pieces do not tile the text");
        at = piece.end;
    }
    if (at != len) fuzz::finding(std::string(kind.name) + ": the scalar step's pieces do not reach the end");

    const size_t first = start_choice % (all.size() + 1);
    const size_t start = first == 0 ? 0 : all[first - 1].end;
    const Pieces expected(all.begin() + static_cast<ptrdiff_t>(first), all.end());
    same_pieces(step_pieces(kind, text, len, start, false), expected, describe(kind, "scalar step", start, len));
    if (has_vector_path())
        same_pieces(step_pieces(kind, text, len, start, true), expected,
                    describe(kind, "step on a vector state", start, len));
    if (kind.rules != nullptr) same_pieces(rule_pieces(kind, text, len, start), expected, describe(kind, "rules", start, len));

    for (DriverPath path : ALL_PATHS) {
        if (!driver_path_available(path)) continue;
        if (path != DriverPath::Scalar)
            if (const std::optional<Pieces> pieces = step_pieces_on_path(kind.kind, text, len, start, path))
                same_pieces(*pieces, expected, describe(kind, std::string(name_of(path)) + " step", start, len));
        // On a vector path the block grid runs through `grid_shift` bytes
        // before the start (or above it, when the start is nearer the text's
        // beginning), as in a call that resumes a scan begun elsewhere.
        FastState first_state = FastState::at(start, path != DriverPath::Scalar);
        if (path != DriverPath::Scalar && grid_shift != 0)
            first_state.next_block = first_state.block_base =
                start >= grid_shift ? start - grid_shift : start + 64 - grid_shift;
        for (HashVariant hash : available_hashes()) {
            const std::string what =
                describe(kind, std::string(name_of(path)) + "/" + name_of(hash) + " driver", start, len) +
                ", grid " + std::to_string(first_state.next_block % 64);
            check_driver(text, len, first_state, expected, hash, what, [&](FastState& state, PretokenRecord* out) {
                return fill_chunk_on_path(kind.kind, text, len, state, out, cache, path, hash);
            });
        }
    }
    const HashVariant own = (cpu_features() & CPU_FEATURE_SSE42) ? HashVariant::Crc32c : HashVariant::Multiplicative;
    check_driver(text, len, FastState::at(start), expected, own, describe(kind, "entry", start, len),
                 [&](FastState& state, PretokenRecord* out) { return kind.chunk_driver(text, len, state, out, cache); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size - 2 > MAX_TEXT) return 0;
    const size_t len = size - 2;
    // An allocation of exactly the text's length (one byte for an empty text).
    std::unique_ptr<uint8_t[]> text(new uint8_t[len == 0 ? 1 : len]);
    if (len != 0) std::memcpy(text.get(), data + 2, len);
    static std::vector<PretokenRecord> slots(1024);
    const PrefetchTarget cache = (data[1] & 1) ? PrefetchTarget{slots.data(), slots.size() - 1} : PrefetchTarget{nullptr, 0};
    fuzz::no_failed_check("pretokenizing", [&] {
        for (const PretokenizerKind& kind : PRETOKENIZER_KINDS)
            if (kind.built) check_kind(kind, text.get(), len, data[0], (data[1] >> 1) & 63, cache);
    });
    return 0;
}
