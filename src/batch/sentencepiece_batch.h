// Batch encoding with a SentencePiece model: no pooled states and no planner.
// A document is never cut; in parallel mode whole documents are grouped into
// runs of about chunk_target bytes and each group is encoded on the pool with
// a fresh workspace, so that workers share nothing but the read-only model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "batch/batch.h"
#include "batch/chunks.h"
#include "bpe/sentencepiece.h"
#include "util/utf8.h"

namespace quorvex {

// The first document that is not valid UTF-8: its index and its fault.
struct InvalidDocument {
    size_t index;
    Utf8Fault fault;
};

// The ids of every document, in input order. Unless `all_text` says that
// every document came from a str (valid UTF-8 by construction), each is
// checked first and the first invalid one ends the call before anything is
// encoded. With `parallel` false everything runs on the calling thread.
std::variant<BatchTokens, InvalidDocument> encode_batch_flat_sp(const SentencePieceBPE& model,
                                                                std::span<const DocumentRef> documents, bool all_text,
                                                                bool parallel);

// The groups of a parallel batch: runs of consecutive documents, each closed
// as soon as its bytes reach `threshold`; every group holds at least one
// document. Returned as the index of each group's first document.
std::vector<size_t> group_starts_sp(std::span<const DocumentRef> documents, uint64_t threshold);

// One group with a fresh workspace.
ChunkOutput encode_docs_sp(const SentencePieceBPE& model, std::span<const DocumentRef> group);

}  // namespace quorvex
