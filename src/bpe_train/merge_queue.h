// The merge loop's queue: every queued pair with its count as the loop knows
// it, highest count first. Among pairs of equal count the tie-break rule's
// key decides, the smaller first, and then (left, right), so that the first
// pair out is the rule's winner among all pairs of the highest count, and
// every rule is reproducible whatever the order of the queue's operations
// (and so whatever the thread count).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bpe_train/words.h"
#include "util/indexed_heap.h"

namespace quorvex {

// The tie-break rules, by the `tie_breaking` text that names them:
// - Huggingface ("huggingface"): (k(left), k(right)), k(id) the id the
//   HuggingFace trainer gives the token (hf_initial_keys for the initial
//   vocabulary, the id itself for later tokens): that trainer breaks ties by
//   its ids, which number the special tokens, then the byte alphabet in
//   character order, then the merges.
// - RawTokenIds ("raw_token_ids"): (left, right).
// - AssembledBytes ("assembled_bytes"): the tokens' bytes, left then right,
//   compared as byte strings (a prefix first).
enum class TieBreaking : uint8_t { Huggingface = 0, RawTokenIds = 1, AssembledBytes = 2 };

// Exactly one of the three texts; nothing for any other.
std::optional<TieBreaking> parse_tie_breaking(std::string_view text) noexcept;

// The order of queued pairs of equal count, by handle: the rule's key, then
// (left, right). Reads the pairs and the vocabulary as they are at each
// comparison (both only grow, and a token's bytes never change).
// `initial_keys` are the Huggingface keys of the initial vocabulary's tokens
// (hf_initial_keys); the bytes' ranks serve a vocabulary without special
// tokens. All three are the caller's, and outlive the order.
class TieOrder {
public:
    TieOrder(TieBreaking rule, const PairWords& pairs, const std::vector<std::string>& vocabulary,
             std::span<const uint32_t> initial_keys = hf_byte_order())
        : rule_(rule), pairs_(&pairs), vocabulary_(&vocabulary), initial_keys_(initial_keys) {}
    bool operator()(uint32_t a, uint32_t b) const;

    // A number per pair that orders pairs as operator() does wherever two
    // numbers differ: the whole key for the two integer rules, the first
    // eight bytes of the left token for AssembledBytes. Sifts compare it
    // first and call operator() only on equal numbers.
    uint64_t rank(uint32_t handle) const;

private:
    // The Huggingface key of a token.
    uint32_t hf_key(uint32_t id) const noexcept { return id < initial_keys_.size() ? initial_keys_[id] : id; }

    TieBreaking rule_;
    const PairWords* pairs_;
    const std::vector<std::string>* vocabulary_;
    std::span<const uint32_t> initial_keys_;
};

// The queue of pair counts, by pair handle.
class MergeQueue {
public:
    explicit MergeQueue(TieOrder order) : order_(order), heap_(order) {}

    bool empty() const noexcept { return heap_.empty(); }
    size_t size() const noexcept { return heap_.size(); }
    bool contains(uint32_t handle) const noexcept { return heap_.contains(handle); }
    int64_t count(uint32_t handle) const { return heap_.priority(handle); }
    int64_t top_count() { return heap_.top_priority(); }
    // The first pair out: the highest count, ties settled by the rule.
    std::pair<uint32_t, int64_t> pop() { return heap_.pop(); }
    void push(uint32_t handle, int64_t count) { heap_.push(handle, count, order_.rank(handle)); }
    void add(uint32_t handle, int64_t change) { heap_.add(handle, change); }
    void prefetch_place(uint32_t handle) const noexcept { heap_.prefetch_place(handle); }
    void prefetch_entry(uint32_t handle) const noexcept { heap_.prefetch_entry(handle); }
    // Loads (handle, count) entries into an empty queue.
    void load(const std::vector<std::pair<uint32_t, int64_t>>& entries);

private:
    TieOrder order_;
    IndexedMaxHeap<TieOrder> heap_;
};

}  // namespace quorvex
