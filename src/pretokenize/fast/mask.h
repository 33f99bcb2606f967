// The chunk-driver frame that every pretokenizer kind instantiates.
//
// Each kind `<family>` has
//   fill_chunk_<family>         the entry: picks one of four paths per call
//   fill_chunk_<family>_crc     its vector loop with the CRC-32C hash
//   fill_chunk_<family>_scalar  the scalar frame over its step, CRC-32C hash
// and the entry runs the multiplicative copies of both loops itself. The
// frames below are templates over the family's step (and, later, its block
// kernels) and the hash policy (MulHash / Crc32cHash from fast.h), so the
// kinds differ only in their rules and kernels.
//
// Instruction sets. The templates are always inlined into the driver that
// instantiates them, and the CRC hash carries the SSE4.2 target, so a CRC
// instance must be instantiated inside a function that itself carries an
// SSE4.2 (or wider) target, defined in its own translation unit, e.g.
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
//       return dispatch_fill_chunk<fill_chunk_r50k_crc, fill_chunk_r50k_vector_mul,
//                                  fill_chunk_r50k_scalar, next_pretoken_r50k>(text, len, state, out, cache);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "pretokenize/fast/fast.h"

namespace quorvex {

// ---------------------------------------------------------------------------
// Path choice

// The four paths of a chunk-driver entry.
enum class DriverPath : uint8_t {
    VectorCrc,  // vector path and SSE4.2: the whole call goes to fill_chunk_<family>_crc
    VectorMul,  // vector path without SSE4.2: the entry's own vector loop, multiplicative hash
    ScalarCrc,  // no vector path, SSE4.2: fill_chunk_<family>_scalar over a FastIter
    ScalarMul,  // neither: the entry's own scalar loop, multiplicative hash
};

// Pure: the path a feature word selects. has_avx2_path is asked only when
// has_avx512_path does not hold.
constexpr DriverPath driver_path(uint64_t features) noexcept {
    const bool vector = has_avx512_path(features) || has_avx2_path(features);
    const bool crc = (features & CPU_FEATURE_SSE42) != 0;
    if (vector) return crc ? DriverPath::VectorCrc : DriverPath::VectorMul;
    return crc ? DriverPath::ScalarCrc : DriverPath::ScalarMul;
}

// The path of this process (detecting the feature word first when needed).
inline DriverPath driver_path() noexcept { return driver_path(cpu_features()); }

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
// The vector loop template (block loop over the family's AVX-512 / AVX2
// kernels, batches of 16-bit offsets built through BIT_POSITIONS, slow regions
// and the tail cut by the family's pretoken rules, the overlong-pretoken
// record, and the state a call leaves) belongs here, beside the scalar frame,
// parameterised by the family's kernels and rules and by the hash policy:
// instantiated with Crc32cHash inside fill_chunk_<family>_crc and with MulHash
// for the entry's VectorMul path. It is written with the first family that
// has block kernels.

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
    switch (driver_path()) {
        case DriverPath::VectorCrc:
            return VectorCrc(text, len, state, out, cache);
        case DriverPath::VectorMul:
            return VectorMul(text, len, state, out, cache);
        case DriverPath::ScalarCrc: {
            FastIter iter{state, text, len};
            return ScalarCrc(text, len, iter, out, cache);
        }
        case DriverPath::ScalarMul:
            break;
    }
    FastIter iter{state, text, len};
    return fill_chunk_scalar<Step, MulHash>(text, len, iter, out, cache);
}

}  // namespace quorvex
