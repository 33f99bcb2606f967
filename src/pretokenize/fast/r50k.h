// The r50k pretokenizer: hand-written emulation of the split pattern
//
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
//
// in three layers:
//
// 1. The pretoken rules (`pretoken_end_r50k`): from a pretoken start, where
//    that pretoken ends. They are the definition of this kind's pretokens, for
//    any bytes, valid UTF-8 or not; every other path reproduces them exactly.
// 2. The block kernels: for one 64-byte block, which bytes start a pretoken
//    (`boundaries`) and which bytes the kernel leaves to the rules (`slow`).
// 3. The steps `next_pretoken_r50k` / `next_pretoken_slice_r50k`, which walk a
//    text one pretoken per call, taking ends from block masks where they can
//    and from the rules inside slow regions and near the end of the text.
//
// Characters. The rules walk the text character by character from its start:
// an ASCII byte is one character; a byte of 0x80 or above starts a character
// whose length follows from that byte alone (below 0xE0 two bytes, stray
// continuation bytes and 0xC0/0xC1 included; 0xE0-0xEF three; 0xF0 and above
// four), taking the bytes after it whatever they are (decode_utf8_at). On
// invalid UTF-8 this walk can swallow ASCII bytes and run out of step with the
// character boundaries a reader would see, for a stretch whose length has no
// bound (a stray lead before a long run of two-byte characters). A block kernel
// therefore establishes where the walk stands at its block before it decides
// anything: from a few bytes of look-back when they pin it down, and otherwise
// by leaving the block's first bytes slow until every possible walk has met.
// Inside the block it follows the walk exactly, so that on every processor and
// for every block grid the pretokens are those of the rules, bytes for bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "pretokenize/fast/fast.h"

// The instruction sets of the two block kernels (their `has_*_path` tests).
#define QV_TARGET_R50K_AVX2 __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt")))
#define QV_TARGET_R50K_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,lzcnt,popcnt")))

namespace quorvex {

// ---------------------------------------------------------------------------
// Pretoken rules

// End of the pretoken that starts at `start` (start < len): the offset just
// past it, always > start and <= len. `start` must be a pretoken start (0 or
// the end of a pretoken); the result is the next one.
size_t pretoken_end_r50k(const uint8_t* text, size_t len, size_t start);

// ---------------------------------------------------------------------------
// Block kernels

// Masks of one 64-byte block text[n .. n+64), bit i for byte n + i.
// `boundaries`: a pretoken starts at n + i. `slow`: the kernel leaves byte
// n + i undecided. No bit is set in both; (0, all ones) decides nothing.
struct R50kBlockMasks {
    uint64_t boundaries;
    uint64_t slow;
};

// The kernels; the caller guarantees n + 64 <= len. A block is decided only
// when six bytes follow it (len >= n + 70); otherwise (0, all ones). Both
// return the same masks for every input. Each needs its instruction set
// (has_avx2_path / has_avx512_path).
QV_TARGET_R50K_AVX2 R50kBlockMasks block_boundaries_r50k_avx2(const uint8_t* text, size_t len, size_t n) noexcept;
QV_TARGET_R50K_AVX512 R50kBlockMasks block_boundaries_r50k_avx512(const uint8_t* text, size_t len, size_t n) noexcept;

// The general path of both kernels, for a block that holds a byte of 0x80 or
// above, or whose first bytes may belong to a character that starts before it.
// The masks are the block's ASCII classes as the kernel computed them
// (`whitespace` = 0x09-0x0D and 0x20). Requires len >= n + 70. Baseline code.
R50kBlockMasks block_boundaries_r50k_non_ascii(const uint8_t* text, size_t len, size_t n, uint64_t letter,
                                               uint64_t digit, uint64_t space, uint64_t whitespace,
                                               uint64_t non_ascii, uint64_t apostrophe);

// Signature of a block kernel, for the steps and the chunk drivers.
using R50kBlockKernel = R50kBlockMasks (*)(const uint8_t* text, size_t len, size_t n) noexcept;

// Shared by the two kernels: the pure-ASCII case, inlined into each under its
// own target. Not for use outside the r50k kernels.
namespace r50k_detail {

// Whether the character the rules' walk finds at `pos` (pos < len) is white
// space. Baseline code; reads the class table for bytes of 0x80 and above.
bool white_space_at(const uint8_t* text, size_t len, size_t pos);

// UTF-8 byte kinds of a block, bit i for byte n + i.
struct Utf8Masks {
    uint64_t cont;   // 0x80-0xBF
    uint64_t lead3;  // 0xE0-0xEF
    uint64_t lead4;  // 0xF0-0xFF
    // Optional (0: none known): leads of two- and three-byte characters that
    // decode to a letter, and of some (U+0080-U+0FFF) that decode to an
    // "other" character (lead_classes_avx2, lead_classes_avx512).
    uint64_t letter = 0;
    uint64_t other = 0;
};

// block_boundaries_r50k_non_ascii with the UTF-8 byte kinds the kernel
// already has. Baseline code.
R50kBlockMasks general_block(const uint8_t* text, size_t len, size_t n, uint64_t letter, uint64_t digit,
                             uint64_t space, uint64_t whitespace, uint64_t non_ascii, uint64_t apostrophe,
                             Utf8Masks utf8);

// Contractions over `starts`: an apostrophe that starts a pretoken and is
// followed by d/m/s/t (ll/re/ve) ends its pretoken two (three) bytes on. One in
// the last three bytes of the block makes itself and the bytes after it slow.
[[gnu::always_inline]] inline void apply_contractions(const uint8_t* text, size_t n, uint64_t apostrophe_starts,
                                                      uint64_t& starts, uint64_t& slow) noexcept {
    // The apostrophes are fixed before any of them changes `starts`; a visit
    // changes only the bits after its apostrophe, never another apostrophe.
    while (apostrophe_starts != 0) {
        const unsigned z = static_cast<unsigned>(__builtin_ctzll(apostrophe_starts));
        apostrophe_starts &= apostrophe_starts - 1;
        if (z > 60) {
            slow |= ~uint64_t{0} << z;
            break;
        }
        const uint8_t b1 = text[n + z + 1];
        const uint8_t b2 = text[n + z + 2];
        unsigned end;
        if (b1 == 'd' || b1 == 'm' || b1 == 's' || b1 == 't')
            end = z + 2;
        else if ((b1 == 'l' && b2 == 'l') || ((b1 == 'r' || b1 == 'v') && b2 == 'e'))
            end = z + 3;
        else
            continue;
        starts = (starts & ~(uint64_t{1} << (z + 1))) | (uint64_t{1} << end);
    }
}

// Pure-ASCII block whose walk is known to stand at byte n with an ASCII
// character before it (the four bytes before n are ASCII, or n < 4 and all of
// them are). `whitespace` includes the space. len >= n + 70.
[[gnu::always_inline]] inline R50kBlockMasks ascii_block(const uint8_t* text, size_t len, size_t n, uint64_t letter,
                                                         uint64_t digit, uint64_t space, uint64_t whitespace,
                                                         uint64_t apostrophe) noexcept {
    const uint64_t other = ~(letter | digit | whitespace);
    // The character before the block: bit 0's predecessor.
    uint64_t prev_letter = letter << 1, prev_digit = digit << 1, prev_ws = whitespace << 1;
    uint64_t prev_other = other << 1, prev_space = space << 1;
    if (n > 0) {
        const uint8_t c = text[n - 1];
        if (static_cast<uint8_t>((c | 0x20) - 0x61) <= 25)
            prev_letter |= 1;
        else if (static_cast<uint8_t>(c - 0x30) <= 9)
            prev_digit |= 1;
        else if (c == 0x20)
            prev_ws |= 1, prev_space |= 1;
        else if (static_cast<uint8_t>(c - 0x09) <= 4)
            prev_ws |= 1;
        else
            prev_other |= 1;
    }
    // A white-space byte ends its run when the character after it is not
    // white space; for byte 63 that is the character at n + 64.
    uint64_t next_ws = whitespace >> 1;
    if ((whitespace >> 63) && white_space_at(text, len, n + 64)) next_ws |= uint64_t{1} << 63;
    const uint64_t run_last = whitespace & ~next_ws;

    uint64_t starts = (letter & ~(prev_letter | prev_space)) | (digit & ~(prev_digit | prev_space)) |
                      (other & ~(prev_other | prev_space)) | (whitespace & (~prev_ws | run_last));
    uint64_t slow = 0;
    apply_contractions(text, n, apostrophe & starts, starts, slow);
    return {starts & ~slow, slow};
}

}  // namespace r50k_detail

// ---------------------------------------------------------------------------
// Steps

// The next pretoken of iter's text as [start, end) offsets, or nothing at the
// end of the text (any number of times); advances iter.state. The state must
// have been built with FastState::at at a pretoken start and passed unchanged
// between calls. Kernels: AVX-512 when has_avx512_path, else AVX2.
std::optional<PretokenSpan> next_pretoken_r50k(FastIter& iter);

// The same with the kernels of an explicit path, for tests; the path must be
// available. A state for `Scalar` is built with FastState::at(s, false).
std::optional<PretokenSpan> next_pretoken_r50k_path(FastIter& iter, DriverPath path);

// The owning iterator of PretokenizerIter and of pretoken counting: the text,
// then a scan state of its own started at a pretoken start.
struct R50kPretokens {
    const uint8_t* text;
    size_t len;
    FastState state;

    // Pretokens of text[start .. len); start must be 0 or a pretoken end.
    R50kPretokens(const uint8_t* text_, size_t len_, size_t start = 0) noexcept
        : text(text_), len(len_), state(FastState::at(start)) {}
    // The same for an explicit path (tests).
    R50kPretokens(const uint8_t* text_, size_t len_, size_t start, DriverPath path) noexcept
        : text(text_), len(len_), state(FastState::at(start, path != DriverPath::Scalar)) {}
};

// The next pretoken as a slice of the text, or nothing at its end; the same
// pretokens as next_pretoken_r50k over the same text and state.
std::optional<std::span<const uint8_t>> next_pretoken_slice_r50k(R50kPretokens& iter);
std::optional<std::span<const uint8_t>> next_pretoken_slice_r50k_path(R50kPretokens& iter, DriverPath path);

// ---------------------------------------------------------------------------
// Chunk drivers
//
// The encoder calls fill_chunk_r50k again and again with one FastState per
// text segment (built with FastState::at), each call writing up to
// PRETOKEN_CHUNK records; see pretokenize/fast/mask.h for the frames. On any
// bytes every path gives the pretokens of pretoken_end_r50k; only the `hash`
// words of short pretokens differ between the two hash variants.

// The entry, run at every call: with a vector path and SSE4.2 the call goes to
// fill_chunk_r50k_crc (the vector loop with the CRC-32C hash, AVX-512 kernel
// when has_avx512_path holds, else AVX2); with a vector path alone, to the
// entry's own vector loop with the multiplicative hash; without one, to
// fill_chunk_r50k_scalar (SSE4.2) or to the entry's own scalar loop.
size_t fill_chunk_r50k(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                       PrefetchTarget cache);

// The vector loop with each kernel and the scalar frame over the step, each
// with each hash variant.
extern const PathDrivers R50K_PATH_DRIVERS;

}  // namespace quorvex
