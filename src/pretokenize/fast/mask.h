// The chunk-driver frame that every pretokenizer kind instantiates.
//
// Each kind `<family>` has
//   fill_chunk_<family>         the entry the encoder calls: picks one of four
//                               routes per call (EntryRoute)
//   fill_chunk_<family>_crc     its vector loop with the CRC-32C hash
//   fill_chunk_<family>_scalar  the scalar frame over its step, CRC-32C hash
// and the entry runs the multiplicative copies of both loops itself. The
// frames below are templates over the family's step (scalar frame) or its
// block kernel and pretoken rules (vector frame) and over the hash policy
// (MulHash / Crc32cHash from fast.h), so the kinds differ only in their rules
// and kernels. A family's drivers file instantiates them all: the entry, the
// two CRC-32C variants, and the PathDrivers of every path and hash that the
// test module forces; only the entry and the PathDrivers leave the file. A
// family without block kernels has no vector loop: scalar_entry,
// scalar_frame_crc and scalar_path_drivers below are all it needs.
//
// Instruction sets. The templates are always inlined into the function that
// instantiates them, so each instance is compiled for that function's target:
// a CRC instance inside a function carrying SSE4.2 (QV_TARGET_SSE42 for the
// scalar frame, QV_TARGET_VECTOR_LOOP_CRC for the vector loop), a
// multiplicative vector loop inside one carrying QV_TARGET_VECTOR_LOOP, the
// multiplicative scalar loop in baseline code. Nothing else in a drivers file
// carries a target, so the CRC32 and bit-manipulation instructions stay in
// the functions the feature word guards, e.g.
//
//   QV_TARGET_SSE42 size_t fill_chunk_r50k_scalar(const uint8_t* text, size_t len, FastIter& iter,
//                                                 PretokenRecord* out, PrefetchTarget cache) {
//       return fill_chunk_scalar<next_pretoken_r50k, Crc32cHash>(text, len, iter, out, cache);
//   }
//
// and the entry, compiled for the baseline, is
//
//   size_t fill_chunk_r50k(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
//                          PrefetchTarget cache) {
//       return dispatch_fill_chunk<fill_chunk_r50k_crc, vector_loop_own_mul,
//                                  fill_chunk_r50k_scalar, next_pretoken_r50k>(text, len, state, out, cache);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include <emmintrin.h>

#include "pretokenize/fast/fast.h"

namespace quorvex {

// ---------------------------------------------------------------------------
// Route choice

// The four routes of a chunk-driver entry.
enum class EntryRoute : uint8_t {
    VectorCrc,  // vector path and SSE4.2: the whole call goes to fill_chunk_<family>_crc
    VectorMul,  // vector path without SSE4.2: the entry's own vector loop, multiplicative hash
    ScalarCrc,  // no vector path, SSE4.2: fill_chunk_<family>_scalar over a FastIter
    ScalarMul,  // neither: the entry's own scalar loop, multiplicative hash
};

// Pure: the route a feature word selects. has_avx2_path is asked only when
// has_avx512_path does not hold.
constexpr EntryRoute entry_route(uint64_t features) noexcept {
    const bool vector = has_avx512_path(features) || has_avx2_path(features);
    const bool crc = (features & CPU_FEATURE_SSE42) != 0;
    if (vector) return crc ? EntryRoute::VectorCrc : EntryRoute::VectorMul;
    return crc ? EntryRoute::ScalarCrc : EntryRoute::ScalarMul;
}

// The route of this process (detecting the feature word first when needed).
inline EntryRoute entry_route() noexcept { return entry_route(cpu_features()); }

// ---------------------------------------------------------------------------
// Scalar frame

// The scalar chunk driver: asks the step for pretokens until it returns
// nothing (result: the records written) or PRETOKEN_CHUNK records are written
// (result: 256). Each record follows the record rule of fast.h with the
// policy's hash, prefetching its slot pair. The step keeps the state current,
// so nothing is written back; the next call continues where the step stopped.
//
// `Step` is the family's step, callable as Step(iter) ->
// std::optional<PretokenSpan>; `Iter` is FastIter for every kind but
// CjkSplit, which brings its own iterator. Instantiated with MulHash it is the
// entry's own scalar loop; with Crc32cHash it is fill_chunk_<family>_scalar
// (see the note at the top about the SSE4.2 target).
template <auto Step, class Hash, class Iter>
[[gnu::always_inline]] inline size_t fill_chunk_scalar(const uint8_t* text, size_t len, Iter& iter,
                                                       PretokenRecord* out, PrefetchTarget cache) {
    static_assert(std::is_same_v<decltype(Step(iter)), std::optional<PretokenSpan>>,
                  "a step returns std::optional<PretokenSpan>");
    size_t count = 0;
    while (count < PRETOKEN_CHUNK) {
        std::optional<PretokenSpan> span = Step(iter);
        if (!span) break;
        // A step that stood still or ran past the text would make the caller
        // loop forever or read out of bounds.
        QV_CHECK(span->start < span->end && span->end <= len, "pretoken step returned an empty or out-of-range span");
        write_pretoken_record<Hash>(out[count], text, len, span->start, span->end, cache);
        ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------
// Vector frame
//
// The vector loop: a family's block kernel says, for 64 bytes at a time, which
// bytes start a pretoken (`boundaries`) and which it leaves undecided
// (`slow`); the loop turns boundary bits into pretoken ends, lets the family's
// pretoken rules cut the undecided stretches and the last bytes of the text,
// and writes the records. It is instantiated per family, kernel and hash:
//
//   Kernel  callable as Kernel(text, len, n) for a grid block with
//           n + 64 <= len, returning an object with uint64_t `boundaries` and
//           `slow` (no bit in both; (0, all ones) when fewer than six bytes
//           follow the block). A family whose kernels take extra arguments (a
//           digit flag, a class table) passes a captureless lambda that adds
//           them. The kernel is called out of line, so the loop needs only the
//           instruction sets below, not the kernel's.
//   Rules   callable as Rules(text, len, start) for a pretoken start < len,
//           returning the end of that pretoken (start < end <= len): the
//           family's scalar definition of its pretokens.
//   Hash    MulHash or Crc32cHash.
//
// The loop runs only when a vector path exists, so it may use BMI1, BMI2,
// LZCNT and POPCNT (both paths have them): instantiate it inside a function
// carrying QV_TARGET_VECTOR_LOOP (multiplicative hash) or
// QV_TARGET_VECTOR_LOOP_CRC (CRC-32C hash; adds SSE4.2), one instance per
// kernel so that the kernel choice is made once per call.
//
// How a call goes. Pretoken ends are collected in batches: a batch has a base
// p0 (the start of its first pretoken, which is the state's `pos` when it
// starts) and stores ends as 16-bit offsets from p0, eight at a time through
// BIT_POSITIONS; then its records are written in one pass. Blocks lie on the
// state's grid (starts congruent to `next_block` modulo 64). In the block
// that holds a threshold t (p0, or the end the rules last gave after a slow
// stretch) only boundaries after t and slow bytes at or after t count: a
// kernel may mark starts inside a pretoken that began in an earlier block's
// slow stretch, and those all lie at or before t. A slow stretch is cut by
// the rules from the pretoken in progress up to the kernel's next sure
// boundary at or after the first slow byte (the end of the block when there is
// none). A threshold at which the kernel itself has no boundary counts as a
// slow byte too: the kernel's bits after it are those of a cut that does not
// start there (which a kernel may give after bytes that are not UTF-8, where
// the rules read other characters than a reader does), so the rules go on to
// the kernel's next boundary. A block that the text does not fill goes to the
// rules entirely (the tail). A batch ends when it holds as many ends as the
// call has room for records, at the tail, or when an end might not fit 16
// bits; a pretoken with no end within 16-bit reach of p0 is written alone.
//
// On return the state holds `pos` = the end of the last record, `next_block` =
// `block_base` = the grid block that holds `pos`, no pending bits and no
// masks, `slow_until` = `pos` and no look-ahead block (the look-ahead masks
// are left as they are). Only `pos` and `next_block` of the incoming state are
// read, so the loop continues from this shape, from the shape the family's
// step leaves, and from a fresh state alike; the block that holds `pos` is
// classified again.
//
// Every pretoken end the loop takes is a kernel boundary outside the slow
// bytes, read after a start the kernel shares, or an end of the rules; where
// the kernels agree with the rules from every start they share (the r50k and
// cl100k kernels do on any bytes) the records are those of the scalar frame
// over the family's step, whatever the grid and wherever calls and batches
// end.
// No allocation; no byte at or past `len` is read by the loop itself.

#define QV_TARGET_VECTOR_LOOP __attribute__((target("popcnt,bmi,bmi2,lzcnt")))
#define QV_TARGET_VECTOR_LOOP_CRC __attribute__((target("sse4.2,popcnt,bmi,bmi2,lzcnt")))

namespace vector_loop_detail {

// Offsets of one batch: k < room <= 256 before a block, a block adds at most
// 64 boundaries (the rules stop at the room), and a store writes up to seven
// lanes past the last offset.
inline constexpr size_t BATCH_OFFSETS = 400;
// A block that starts this far or further after p0 might give offsets above
// 0xFFFF (its last byte lies at + 63); the batch stops before it.
inline constexpr uint64_t BATCH_REACH = 0xFF81;  // 65409
inline constexpr uint64_t MAX_OFFSET = 0xFFFF;

// Bits strictly above bit i (i < 64), from bit i, and below bit i (i <= 64).
[[gnu::always_inline]] inline uint64_t bits_above(unsigned i) noexcept {
    return i >= 63 ? 0 : ~uint64_t{0} << (i + 1);
}
[[gnu::always_inline]] inline uint64_t bits_from(unsigned i) noexcept { return ~uint64_t{0} << i; }
[[gnu::always_inline]] inline uint64_t bits_below(unsigned i) noexcept {
    return i >= 64 ? ~uint64_t{0} : (uint64_t{1} << i) - 1;
}

// Appends, in rising order, blk - p0 + i for every set bit i of `mask`, given
// as delta = blk - p0 modulo 2^16 (negative in the block that holds p0; only
// bits after p0 are ever appended, so every sum is the true offset). One
// eight-lane store per byte of the mask up to its highest set byte; lanes past
// a byte's set bits are overwritten by the next store or lie at or past k.
[[gnu::always_inline]] inline void append_offsets(uint16_t* offs, size_t& k, uint64_t mask, uint64_t delta) noexcept {
    __m128i base = _mm_set1_epi16(static_cast<short>(static_cast<uint16_t>(delta)));
    const __m128i eight = _mm_set1_epi16(8);
    while (mask != 0) {
        const unsigned v = static_cast<unsigned>(mask & 0xFF);
        const __m128i row = _mm_load_si128(reinterpret_cast<const __m128i*>(BIT_POSITIONS[v].data()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(offs + k), _mm_add_epi16(row, base));
        k += static_cast<size_t>(__builtin_popcount(v));
        mask >>= 8;
        base = _mm_add_epi16(base, eight);
    }
}

// Bit i when the kernel has no boundary at i: a pretoken start of the rules
// there, which the kernel's cut does not share, makes the kernel's later bits
// those of another cut (a kernel's bits hold only after its own starts), so
// the rules go on from it as from a slow byte.
[[gnu::always_inline]] inline uint64_t unless_boundary(uint64_t boundaries, unsigned i) noexcept {
    return ~boundaries & (uint64_t{1} << i);
}

// The grid start at or below `pos` of the grid through g.
[[gnu::always_inline]] inline uint64_t grid_block_of(uint64_t g, uint64_t pos) noexcept {
    return g > pos ? g - (g - pos + 63) / 64 * 64 : g + (pos - g) / 64 * 64;
}

}  // namespace vector_loop_detail

template <auto Kernel, auto Rules, class Hash>
[[gnu::always_inline]] inline size_t fill_chunk_vector(const uint8_t* text, size_t len, FastState& state,
                                                       PretokenRecord* out, PrefetchTarget cache) {
    using namespace vector_loop_detail;
    uint64_t pos = state.pos;
    // g: the grid block where the last batch stopped collecting; blocks
    // between a batch's p0 and g hold no end after p0.
    uint64_t g = state.next_block;
    if (g > pos) g = grid_block_of(g, pos);
    size_t count = 0;
    alignas(16) uint16_t offs[BATCH_OFFSETS];

    while (pos < len && count < PRETOKEN_CHUNK) {
        const uint64_t p0 = pos;
        const size_t room = PRETOKEN_CHUNK - count;
        size_t k = 0;
        uint64_t blk = p0 >= g + 64 ? g + (p0 - g) / 64 * 64 : g;
        uint64_t t = p0;
        bool at_text_end = false;
        uint64_t lone_end = 0;  // with k = 0: the pretoken [p0, lone_end) is written alone
        const auto open_start = [&]() noexcept -> uint64_t { return k != 0 ? p0 + offs[k - 1] : p0; };

        for (;;) {
            if (blk > p0 && blk - p0 >= BATCH_REACH) {
                g = blk;
                if (k == 0) lone_end = Rules(text, len, p0);
                break;
            }
            if (blk + 64 > len) {
                // Tail: the rules cut what is left (every end fits: it is at
                // most len < blk + 64 <= p0 + 65472). Not through the
                // kernel on a padded copy of the tail: one kernel call on
                // such a block costs about what the rules it spares do, and
                // the rules still cut the last bytes (bench/NOTES.md, section
                // src/pretokenize/fast/mask.h).
                g = blk;
                uint64_t cur = open_start();
                while (cur < len && k < room) {
                    cur = Rules(text, len, cur);
                    offs[k++] = static_cast<uint16_t>(cur - p0);
                }
                at_text_end = cur >= len;
                break;
            }
            const auto masks = Kernel(text, len, blk);
            const uint64_t all_bnd = masks.boundaries, all_slow = masks.slow;
            uint64_t bnd = all_bnd, slow = all_slow;
            if (blk <= t) {
                const unsigned i = static_cast<unsigned>(t - blk);
                bnd &= bits_above(i);
                slow = (slow & bits_from(i)) | unless_boundary(all_bnd, i);
            }
            if (slow == 0) [[likely]] {
                append_offsets(offs, k, bnd, blk - p0);
                blk += 64;
                if (k >= room) {
                    g = blk;
                    break;
                }
                continue;
            }

            // Slow stretches of this block, one after another.
            bool batch_done = false;
            for (;;) {
                const unsigned s = static_cast<unsigned>(__builtin_ctzll(slow));
                append_offsets(offs, k, bnd & bits_below(s), blk - p0);
                if (k >= room) {
                    batch_done = true;
                    break;
                }
                const uint64_t sure = all_bnd & bits_from(s);
                const uint64_t resume = blk + (sure != 0 ? static_cast<unsigned>(__builtin_ctzll(sure)) : 64);
                uint64_t cur = open_start();
                while (cur < resume) {
                    const uint64_t e = Rules(text, len, cur);
                    if (e - p0 > MAX_OFFSET) {
                        if (k == 0) lone_end = e;
                        batch_done = true;
                        break;
                    }
                    offs[k++] = static_cast<uint16_t>(e - p0);
                    cur = e;
                    // Ends beyond the room would be dropped anyway.
                    if (k >= room) {
                        batch_done = true;
                        break;
                    }
                }
                if (batch_done) break;
                if (cur >= blk + 64) {
                    // The rules ran past this block: go on in the block that
                    // holds cur, after cur.
                    t = cur;
                    blk += (cur - blk) / 64 * 64;
                    break;
                }
                const unsigned c = static_cast<unsigned>(cur - blk);
                slow = (all_slow & bits_from(c)) | unless_boundary(all_bnd, c);
                bnd = all_bnd & bits_above(c);
                t = cur;
                if (slow == 0) {
                    append_offsets(offs, k, bnd, blk - p0);
                    blk += 64;
                    if (k >= room) batch_done = true;
                    break;
                }
            }
            if (batch_done) {
                g = blk;
                break;
            }
        }

        // Write the batch.
        PretokenRecord* dst = out + count;
        if (k == 0) {
            QV_CHECK(lone_end > p0 && lone_end <= len, "pretoken written alone lies outside the text");
            write_pretoken_record<Hash>(*dst, text, len, p0, lone_end, cache);
            ++count;
            pos = lone_end;
            continue;
        }
        if (k > room) k = room;
        const uint64_t last_end = p0 + offs[k - 1];
        uint64_t a = p0;
        if (last_end + 16 <= len) {
            for (size_t i = 0; i < k; ++i) {
                const uint64_t b = p0 + offs[i];
                write_pretoken_record<Hash, true>(dst[i], text, len, a, b, cache);
                a = b;
            }
        } else {
            for (size_t i = 0; i < k; ++i) {
                const uint64_t b = p0 + offs[i];
                write_pretoken_record<Hash>(dst[i], text, len, a, b, cache);
                a = b;
            }
        }
        count += k;
        pos = last_end;
        if (at_text_end) break;
    }

    const uint64_t block = grid_block_of(g, pos);
    state.pos = pos;
    state.next_block = block;
    state.block_base = block;
    state.pending = 0;
    state.boundaries = 0;
    state.slow = 0;
    state.slow_until = pos;
    state.lookahead_base = FAST_NONE;
    return count;
}

// The vector loop of one kernel and rules with each hash, under the loop's
// targets (a family's drivers instantiate them, one per kernel).
template <auto Kernel, auto Rules>
QV_TARGET_VECTOR_LOOP_CRC size_t vector_loop_crc(const uint8_t* text, size_t len, FastState& state,
                                                 PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_vector<Kernel, Rules, Crc32cHash>(text, len, state, out, cache);
}

template <auto Kernel, auto Rules>
QV_TARGET_VECTOR_LOOP size_t vector_loop_mul(const uint8_t* text, size_t len, FastState& state,
                                             PretokenRecord* out, PrefetchTarget cache) {
    return fill_chunk_vector<Kernel, Rules, MulHash>(text, len, state, out, cache);
}

// A family's fill_chunk_<family>_crc and the entry's own multiplicative block
// loop: the AVX-512 kernel where that path exists, the AVX2 one otherwise,
// chosen once per call.
template <auto KernelAvx512, auto KernelAvx2, auto Rules>
QV_TARGET_VECTOR_LOOP_CRC size_t vector_side_crc(const uint8_t* text, size_t len, FastState& state,
                                                 PretokenRecord* out, PrefetchTarget cache) {
    if (has_avx512_path()) return vector_loop_crc<KernelAvx512, Rules>(text, len, state, out, cache);
    return vector_loop_crc<KernelAvx2, Rules>(text, len, state, out, cache);
}

template <auto KernelAvx512, auto KernelAvx2, auto Rules>
QV_TARGET_VECTOR_LOOP size_t vector_side_mul(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                             PrefetchTarget cache) {
    if (has_avx512_path()) return vector_loop_mul<KernelAvx512, Rules>(text, len, state, out, cache);
    return vector_loop_mul<KernelAvx2, Rules>(text, len, state, out, cache);
}

// ---------------------------------------------------------------------------
// Entry

// The entry of every kind but CjkSplit, run at every call:
//   VectorCrc  fill_chunk_<family>_crc with the same arguments;
//   VectorMul  the family's vector loop with the multiplicative hash;
//   ScalarCrc  fill_chunk_<family>_scalar over a FastIter (state, text);
//   ScalarMul  the scalar frame with the multiplicative hash, the step running
//              directly on the caller's state.
template <ChunkDriver VectorCrc, ChunkDriver VectorMul, ScalarChunkDriver ScalarCrc, PretokenStep Step>
inline size_t dispatch_fill_chunk(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                                  PrefetchTarget cache) {
    switch (entry_route()) {
        case EntryRoute::VectorCrc:
            return VectorCrc(text, len, state, out, cache);
        case EntryRoute::VectorMul:
            return VectorMul(text, len, state, out, cache);
        case EntryRoute::ScalarCrc: {
            FastIter iter{state, text, len};
            return ScalarCrc(text, len, iter, out, cache);
        }
        case EntryRoute::ScalarMul:
            break;
    }
    FastIter iter{state, text, len};
    return fill_chunk_scalar<Step, MulHash>(text, len, iter, out, cache);
}

// ---------------------------------------------------------------------------
// Kinds without a vector loop

// fill_chunk_<family>_scalar of a family whose step is `Step`: the scalar
// frame with the CRC-32C hash, under the SSE4.2 target.
template <PretokenStep Step>
QV_TARGET_SSE42 size_t scalar_frame_crc(const uint8_t* text, size_t len, FastIter& iter, PretokenRecord* out,
                                        PrefetchTarget cache) {
    return fill_chunk_scalar<Step, Crc32cHash>(text, len, iter, out, cache);
}

// The entry of a family without a vector loop, on every processor: the scalar
// frame over the caller's state, with the CRC-32C hash exactly when the
// feature word has SSE4.2 (the variant the pretoken cache uses).
template <PretokenStep Step>
size_t scalar_entry(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out, PrefetchTarget cache) {
    FastIter iter{state, text, len};
    if ((cpu_features() & CPU_FEATURE_SSE42) != 0) return scalar_frame_crc<Step>(text, len, iter, out, cache);
    return fill_chunk_scalar<Step, MulHash>(text, len, iter, out, cache);
}

// ---------------------------------------------------------------------------
// Drivers by path and hash

// The scalar frames of a family as ChunkDrivers over the caller's state, for
// its PathDrivers: `Scalar` is its fill_chunk_<family>_scalar (CRC-32C),
// `Step` its step for the multiplicative frame.
template <ScalarChunkDriver Scalar>
size_t scalar_crc_on_state(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                           PrefetchTarget cache) {
    FastIter iter{state, text, len};
    return Scalar(text, len, iter, out, cache);
}

template <PretokenStep Step>
size_t scalar_mul_on_state(const uint8_t* text, size_t len, FastState& state, PretokenRecord* out,
                           PrefetchTarget cache) {
    FastIter iter{state, text, len};
    return fill_chunk_scalar<Step, MulHash>(text, len, iter, out, cache);
}

// The PathDrivers of a family with a vector loop: the scalar frame over its
// step on the scalar path (from a state whose `slow_until` is all ones the
// step never classifies a block, whatever kernels the processor has: the code
// the entry runs without a vector path), and the block loop over each vector
// path's own kernel.
template <PretokenStep Step, auto Rules, auto KernelAvx2, auto KernelAvx512>
constexpr PathDrivers vector_path_drivers() noexcept {
    return PathDrivers{{
        {scalar_crc_on_state<scalar_frame_crc<Step>>, scalar_mul_on_state<Step>},
        {vector_loop_crc<KernelAvx2, Rules>, vector_loop_mul<KernelAvx2, Rules>},
        {vector_loop_crc<KernelAvx512, Rules>, vector_loop_mul<KernelAvx512, Rules>},
    }};
}

// The PathDrivers of a family without a vector loop: its scalar frame on every
// path. The step must then give the same pretokens from a state made for a
// vector path (`slow_until` at the start) as from a scalar one.
template <PretokenStep Step>
constexpr PathDrivers scalar_path_drivers() noexcept {
    constexpr ChunkDriver crc = scalar_crc_on_state<scalar_frame_crc<Step>>;
    constexpr ChunkDriver mul = scalar_mul_on_state<Step>;
    return PathDrivers{{{crc, mul}, {crc, mul}, {crc, mul}}};
}

}  // namespace quorvex
