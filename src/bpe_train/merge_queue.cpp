/*
 * Parses the names of the tie-break rules and orders pairs of equal count for the merge queue.
 * TieOrder gives each pair a cheap 64-bit rank, and a full comparison for when two ranks are
 * equal. MergeQueue::load fills an empty heap in one call, with each entry's rank worked out once.
 */
#include "bpe_train/merge_queue.h"

#include <tuple>

namespace quorvex {

// Only these exact lowercase texts match; "HuggingFace" or text with padding gives nullopt.
std::optional<TieBreaking> parse_tie_breaking(std::string_view text) noexcept {
    if (text == "huggingface") return TieBreaking::Huggingface;
    if (text == "raw_token_ids") return TieBreaking::RawTokenIds;
    if (text == "assembled_bytes") return TieBreaking::AssembledBytes;
    return std::nullopt;
}

bool TieOrder::operator()(uint32_t a, uint32_t b) const {
    const PairKey ka = pairs_->key(a), kb = pairs_->key(b);
    const uint32_t la = pair_left(ka), ra = pair_right(ka), lb = pair_left(kb), rb = pair_right(kb);
    switch (rule_) {
        case TieBreaking::Huggingface:
            // The key is one-to-one, so the keys of two pairs never tie.
            return std::make_pair(hf_key(la), hf_key(ra)) < std::make_pair(hf_key(lb), hf_key(rb));
        case TieBreaking::RawTokenIds:
            return ka < kb;
        case TieBreaking::AssembledBytes: {
            const std::vector<std::string>& v = *vocabulary_;
            QV_CHECK(la < v.size() && ra < v.size() && lb < v.size() && rb < v.size(), "a pair outside the vocabulary");
            if (const int c = v[la].compare(v[lb]); c != 0) return c < 0;
            if (const int c = v[ra].compare(v[rb]); c != 0) return c < 0;
            return ka < kb;  // two ids with equal bytes
        }
    }
    return ka < kb;
}

uint64_t TieOrder::rank(uint32_t handle) const {
    const PairKey key = pairs_->key(handle);
    switch (rule_) {
        case TieBreaking::Huggingface:
            // Packs the two 32-bit keys so that comparing the numbers matches comparing the pairs:
            // keys 3 and 5 give (3 << 32) | 5.
            return uint64_t{hf_key(pair_left(key))} << 32 | hf_key(pair_right(key));
        case TieBreaking::RawTokenIds:
            return key;
        case TieBreaking::AssembledBytes: {
            // Zero past the token's end: a shorter token that is a prefix
            // ranks at most equal, and equal ranks go to operator().
            const std::string& left = (*vocabulary_)[pair_left(key)];
            uint64_t r = 0;
            // Big-endian packing keeps byte order: "ab" gives 0x6162000000000000, so numeric order
            // equals the order of the first eight bytes.
            for (size_t i = 0; i < 8; ++i) r = r << 8 | (i < left.size() ? static_cast<uint8_t>(left[i]) : 0);
            return r;
        }
    }
    return 0;
}

// Every rank is computed before assign builds the heap from all the entries at once.
void MergeQueue::load(const std::vector<std::pair<uint32_t, int64_t>>& entries) {
    QV_CHECK(heap_.empty(), "the queue is loaded twice");
    std::vector<IndexedMaxHeap<TieOrder>::Entry> all;
    all.reserve(entries.size());
    for (const auto& [handle, count] : entries) all.push_back({count, order_.rank(handle), handle});
    heap_.assign(std::move(all));
}

}  // namespace quorvex
