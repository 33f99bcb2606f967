/*
 * Encodes a batch with a SentencePiece model. Unless all_text holds, every document is checked as
 * UTF-8 first. Then the batch is encoded either whole on the calling thread or as consecutive
 * groups of documents, each encoded on the pool with its own workspace. The per-group outputs are
 * merged in group order.
 */
#include "batch/sentencepiece_batch.h"

#include "util/pool.h"

namespace quorvex {

// For example, threshold 10 with lengths 4, 7, 3, 12, 1 gives starts 0, 2, 4. An empty span gives
// no groups, and threshold 0 puts every document in its own group.
std::vector<size_t> group_starts_sp(std::span<const DocumentRef> documents, uint64_t threshold) {
    std::vector<size_t> starts;
    uint64_t sum = 0;
    bool open = false;
    for (size_t i = 0; i < documents.size(); ++i) {
        if (!open) {
            starts.push_back(i);
            open = true;
            sum = 0;
        }
        sum += documents[i].len;
        // The document that reaches the threshold stays in its group, so a group may run over by
        // one document.
        if (sum >= threshold) open = false;
    }
    return starts;
}

ChunkOutput encode_docs_sp(const SentencePieceBPE& model, std::span<const DocumentRef> group) {
    const std::unique_ptr<SentencePieceWorkspace> workspace = new_sentencepiece_workspace();
    ChunkOutput out;
    out.lengths.reserve(group.size());
    for (const DocumentRef& d : group) {
        const size_t before = out.tokens.size();
        encode_document(model, *workspace, d.data, d.len, out.tokens);
        // A document's count is how much the shared buffer grew while encoding it.
        out.lengths.push_back(out.tokens.size() - before);
    }
    return out;
}

std::variant<BatchTokens, InvalidDocument> encode_batch_flat_sp(const SentencePieceBPE& model,
                                                                std::span<const DocumentRef> documents, bool all_text,
                                                                bool parallel) {
    // Every document is checked before anything is encoded, and the lowest invalid index is
    // returned.
    if (!all_text) {
        for (size_t i = 0; i < documents.size(); ++i)
            if (std::optional<Utf8Fault> fault = check_utf8_document(documents[i].data, documents[i].len))
                return InvalidDocument{i, *fault};
    }
    if (!parallel) {
        ChunkOutput out = encode_docs_sp(model, documents);
        return BatchTokens{std::move(out.tokens), std::move(out.lengths)};
    }
    uint64_t total = 0;
    for (const DocumentRef& d : documents) total += d.len;
    const std::vector<size_t> starts = group_starts_sp(documents, chunk_target(total, pool_thread_count()));
    auto group = [&](size_t g) {
        const size_t end = g + 1 < starts.size() ? starts[g + 1] : documents.size();
        return documents.subspan(starts[g], end - starts[g]);
    };
    std::vector<ChunkOutput> outputs(starts.size());
    // A single group runs on the calling thread without dispatching to the pool.
    if (starts.size() == 1)
        outputs[0] = encode_docs_sp(model, group(0));
    else
        pool_for_each_index(starts.size(), [&](size_t g) { outputs[g] = encode_docs_sp(model, group(g)); });
    // Each group wrote only its own slot of outputs, so the pool needed no lock.
    return merge_chunk_outputs(std::move(outputs));
}

}  // namespace quorvex
