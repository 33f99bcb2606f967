// Batch encoding: many documents into one BatchTokens, on the calling thread
// or on the process-wide pool, with any model (batch/model.h) and the batch
// states its tokenizer keeps (batch/states.h).
//
// With `parallel` false everything runs on the calling thread with
// serial_state and the pool is never touched; with `parallel` true the
// documents are planned into chunks (batch/chunks.h) and encoded on the pool
// with the worker states. Both give the ids of encoding each document alone.
//
// Everything here runs with the interpreter lock released and touches no
// Python object. An interruptible call (util/interrupt.h) stops between two
// documents.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "batch/chunks.h"
#include "batch/model.h"
#include "batch/states.h"
#include "batch/tokens.h"
#include "util/byte_set.h"
#include "util/id_buffer.h"
#include "util/interrupt.h"
#include "util/pool.h"
#include "util/utf8.h"

namespace quorvex {

// The batch options read from the environment with the interpreter lock held,
// when the call starts (the environment is not read without it).
struct BatchEnv {
    // QUORVEX_NO_LPT present, with any value: uniform chunks instead of big
    // chunks first (plans that may cut only).
    bool uniform_chunks = false;
};

// The first document that cannot be encoded: its index and its fault (not
// valid UTF-8, or a byte without a token, its offset in the document).
struct InvalidDocument {
    size_t index;
    std::variant<Utf8Fault, UnencodableByte> fault;
};

uint64_t total_bytes(std::span<const DocumentRef> documents);

// The first document, in input order, that is not valid UTF-8.
std::optional<InvalidDocument> first_invalid_document(std::span<const DocumentRef> documents);

// The first document, in input order, that holds a byte of `unencodable`, and
// the first such byte in it; nothing read when the set is empty.
std::optional<InvalidDocument> first_unencodable_document(std::span<const DocumentRef> documents,
                                                          const ByteSet& unencodable);

namespace detail {

// The ids of one chunk of a plan over `documents`.
template <DocumentModel M>
ChunkOutput encode_document_chunk(const M& model, typename M::State& state, std::span<const DocumentRef> documents,
                                  const Chunk& chunk) {
    ChunkOutput out;
    if (const auto* fragment = std::get_if<FragmentChunk>(&chunk)) {
        out.tokens.reserve(first_ids_room(fragment->bytes.len));
        model.encode(state, fragment->bytes.data, fragment->bytes.len, out.tokens);
        out.lengths.push_back(out.tokens.size());
        out.continuation = !fragment->first;
        return out;
    }
    const RunChunk& run = std::get<RunChunk>(chunk);
    const std::span<const DocumentRef> members = documents.subspan(run.begin, run.end - run.begin);
    out.tokens.reserve(first_ids_room(total_bytes(members)));
    out.lengths.reserve(members.size());
    for (const DocumentRef& d : members) {
        interruption_point();
        const size_t before = out.tokens.size();
        model.encode(state, d.data, d.len, out.tokens);
        out.lengths.push_back(out.tokens.size() - before);
    }
    return out;
}

// The units a worker of a shared chunk claims at a time: about this many
// bytes, so that a claim costs little beside their encoding while what is
// left stays fine enough to share out.
inline constexpr uint64_t SHARED_BLOCK_BYTES = 16384;
inline constexpr uint32_t SHARED_BLOCK_MAX_UNITS = 1024;

// The ids of the units that `claim` hands out (unit(k): its bytes and whether
// it starts a document), one count per document begun or continued, as its
// worker claims them a block at a time; a first unit that does not start a
// document continues the last document of the piece before.
template <DocumentModel M, class UnitAt>
ChunkOutput encode_claimed_units(const M& model, typename M::State& state, size_t count, UnitAt&& unit,
                                 DocumentClaim& claim) {
    ChunkOutput out;
    const uint32_t first = claim.cursor();
    const uint32_t limit = std::min<uint32_t>(claim.limit(), static_cast<uint32_t>(count));
    if (first < limit) {
        uint64_t bytes = 0;
        for (uint32_t k = first; k < limit; ++k) bytes += unit(k).first.len;
        out.tokens.reserve(first_ids_room(bytes));
        out.lengths.reserve(limit - first);
    }
    for (;;) {
        // The block from the cursor, which only this worker moves.
        const uint32_t from = claim.cursor();
        uint32_t block = 0;
        uint64_t bytes = 0;
        while (from + block < count && block < SHARED_BLOCK_MAX_UNITS && bytes < SHARED_BLOCK_BYTES)
            bytes += unit(from + block++).first.len;
        uint32_t begin = 0, end = 0;
        if (block == 0 || !claim.next(block, begin, end)) break;
        for (uint32_t k = begin; k < end; ++k) {
            interruption_point();
            const auto [bytes_of, starts_document] = unit(k);
            if (starts_document || out.lengths.empty()) {
                if (!starts_document) out.continuation = true;
                out.lengths.push_back(0);
            }
            const size_t before = out.tokens.size();
            model.encode(state, bytes_of.data, bytes_of.len, out.tokens);
            out.lengths.back() += out.tokens.size() - before;
        }
    }
    return out;
}

// All documents on the calling thread, with serial_state; a second serial
// batch on the same tokenizer waits for the first.
template <DocumentModel M>
BatchTokens encode_documents_serial(const M& model, BatchStates<typename M::State>& states,
                                    std::span<const DocumentRef> documents) {
    return with_serial_state(model, states, total_bytes(documents), [&](typename M::State& state) {
        ChunkOutput out = encode_document_chunk(model, state, documents, RunChunk{0, documents.size()});
        return BatchTokens{std::move(out.tokens), std::move(out.lengths)};
    });
}

}  // namespace detail

// A plan over documents that hold `total` bytes, encoded on the pool; the
// result in plan order.
template <DocumentModel M>
BatchTokens encode_document_plan(const M& model, BatchStates<typename M::State>& states,
                                 std::span<const DocumentRef> documents, std::span<const Chunk> plan, uint64_t total) {
    // Every chunk is shared out at the end of the call, and before when the
    // chunks are fewer than the threads: a run by its documents, and, where
    // the model may cut them, a fragment or a run holding a big document by
    // units cut from them (made here, on the pool, for those chunks only).
    auto members = [&](size_t i) -> std::span<const DocumentRef> {
        const RunChunk& run = std::get<RunChunk>(plan[i]);
        return documents.subspan(run.begin, run.end - run.begin);
    };
    std::vector<std::vector<DocumentUnit>> units(plan.size());
    if constexpr (M::MAY_CUT_DOCUMENTS) {
        if (total >= SHARED_MIN_BYTES) {
            std::vector<size_t> to_cut;
            for (size_t i = 0; i < plan.size(); ++i) {
                if (const auto* fragment = std::get_if<FragmentChunk>(&plan[i])) {
                    if (fragment->bytes.len > 2 * SHARED_UNIT_BYTES) to_cut.push_back(i);
                } else if (std::ranges::any_of(members(i), [](const DocumentRef& d) {
                               return d.len > 2 * SHARED_UNIT_BYTES;
                           })) {
                    to_cut.push_back(i);
                }
            }
            if (!to_cut.empty()) {
                const CutsOf<M> cuts(model);
                pool_for_each_index(to_cut.size(), [&](size_t k) {
                    const size_t i = to_cut[k];
                    if (const auto* fragment = std::get_if<FragmentChunk>(&plan[i])) {
                        units[i] = cut_into_units(std::span(&fragment->bytes, 1), fragment->first, cuts.cuts());
                    } else {
                        units[i] = cut_into_units(members(i), true, cuts.cuts());
                    }
                });
            }
        }
    }
    return encode_chunks(
        model, states, plan.size(), total,
        [&](typename M::State& state, size_t i) {
            return detail::encode_document_chunk(model, state, documents, plan[i]);
        },
        [&](size_t i) -> size_t {
            if (!units[i].empty()) return units[i].size();
            const RunChunk* run = std::get_if<RunChunk>(&plan[i]);
            return run != nullptr ? run->end - run->begin : 0;
        },
        [&](typename M::State& state, size_t i, DocumentClaim& claim) {
            if (!units[i].empty()) {
                const std::vector<DocumentUnit>& of = units[i];
                return detail::encode_claimed_units(model, state, of.size(), [&](uint32_t k) {
                    return std::pair<DocumentRef, bool>{of[k].bytes, of[k].starts_document};
                }, claim);
            }
            const std::span<const DocumentRef> docs = members(i);
            return detail::encode_claimed_units(model, state, docs.size(), [&](uint32_t k) {
                return std::pair<DocumentRef, bool>{docs[k], true};
            }, claim);
        });
}

// The ids of every document, in input order. A model whose documents must be
// UTF-8 has each checked first, unless `known_utf8` says they all came from
// a str, and a model with unencodable bytes has each scanned for them: the
// first invalid one is the result and nothing is encoded. The documents are
// checked whole, before any is cut, so the fault is the first in document
// order, its offset counted in its document.
template <DocumentModel M>
std::variant<BatchTokens, InvalidDocument> encode_batch(const M& model, BatchStates<typename M::State>& states,
                                                        std::span<const DocumentRef> documents, bool parallel,
                                                        const BatchEnv& env = {}, bool known_utf8 = false) {
    if constexpr (M::DOCUMENTS_MUST_BE_UTF8) {
        if (!known_utf8)
            if (std::optional<InvalidDocument> invalid = first_invalid_document(documents)) return *invalid;
    }
    if (std::optional<InvalidDocument> invalid = first_unencodable_document(documents, model.unencodable_bytes()))
        return *invalid;
    if (!parallel) return detail::encode_documents_serial(model, states, documents);
    const CutsOf<M> cuts(model);
    const std::vector<Chunk> plan = plan_items(documents, pool_thread_count(), env.uniform_chunks, cuts.cuts());
    return encode_document_plan(model, states, documents, plan, total_bytes(documents));
}

}  // namespace quorvex
