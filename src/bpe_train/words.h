// The data the merge loop works on, made once per training from the pretoken
// counts: one word per distinct pretoken (its ids and its count), the pairs
// of adjacent ids with the words that hold or held them (PairWords), the
// starting count of every byte pair, the initial vocabulary, and the byte
// ranks of the `huggingface` tie-break rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bpe_train/counts.h"
#include "util/panic.h"

namespace quorvex {

// A pair of adjacent ids as one word: left in the high half.
using PairKey = uint64_t;
constexpr PairKey pair_key(uint32_t left, uint32_t right) noexcept { return (uint64_t{left} << 32) | right; }
constexpr uint32_t pair_left(PairKey key) noexcept { return static_cast<uint32_t>(key >> 32); }
constexpr uint32_t pair_right(PairKey key) noexcept { return static_cast<uint32_t>(key); }

// The words: one per distinct pretoken, its ids (at first its bytes, one id
// per byte; only ever fewer as merges rewrite it, never none) and its number
// of occurrences. They lie back to back in one array of 32-bit cells, each a
// header of WORD_HEADER cells (the length, then the count, low half first)
// followed by its ids; a word is named by the place of its header, its word
// index, which rises with the order in which the words were made. A merge
// visits a word with one memory access, and the sets of PairWords name the
// places to fetch ahead.
// One word as its ids and its count.
struct Word {
    std::span<const uint32_t> ids;
    uint64_t count;
};

struct TrainingWords {
    static constexpr uint32_t WORD_HEADER = 3;

    std::vector<uint32_t> cells;
    std::vector<uint32_t> starts;  // every word's index, in order

    size_t size() const noexcept { return starts.size(); }
    uint32_t length(uint32_t word) const { return cells[word]; }
    uint64_t count_of(uint32_t word) const { return cells[word + 1] | uint64_t{cells[word + 2]} << 32; }
    std::span<const uint32_t> ids_of(uint32_t word) const { return {cells.data() + word + WORD_HEADER, length(word)}; }
    Word word(uint32_t index) const { return {ids_of(index), count_of(index)}; }

    // Appends a word (at least one id); returns its index.
    template <class Id>
    uint32_t add(std::span<const Id> ids, uint64_t count) {
        QV_CHECK(!ids.empty() && ids.size() <= UINT32_MAX, "a word of no ids or of 2^32 ids or more");
        QV_CHECK(cells.size() + WORD_HEADER + ids.size() <= UINT32_MAX,
                 "the distinct pretokens take 16 GiB or more");
        const auto word = static_cast<uint32_t>(cells.size());
        cells.push_back(static_cast<uint32_t>(ids.size()));
        cells.push_back(static_cast<uint32_t>(count));
        cells.push_back(static_cast<uint32_t>(count >> 32));
        cells.insert(cells.end(), ids.begin(), ids.end());
        starts.push_back(word);
        return word;
    }
};

// Every pair the training has met, numbered in the order first met (its
// handle, by which the queue knows it too), with the ordered set of the words
// that hold it or held it: ascending word indices, no repeats. Nothing is
// ever removed but the set of a pair when it is merged, which starts afresh
// if a later merge forms the pair again. Pairs are found through a table
// under the process's keyed hash.
class PairWords {
public:
    static constexpr uint32_t NO_PAIR = UINT32_MAX;

    size_t size() const noexcept { return keys_.size(); }
    // The handle of a pair, or NO_PAIR.
    uint32_t find(PairKey key) const noexcept;
    // The handle of a pair, numbered next when it is new.
    uint32_t find_or_insert(PairKey key);
    PairKey key(uint32_t handle) const { return keys_[handle]; }
    // Starts loading the slot where a lookup of the pair begins (a hint).
    void prefetch(PairKey key) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(slots_.data() + home(key));
    }
    std::vector<uint32_t>& words_of(uint32_t handle) { return sets_[handle]; }
    const std::vector<uint32_t>& words_of(uint32_t handle) const { return sets_[handle]; }

private:
    struct Slot {
        PairKey key;
        uint32_t handle;  // NO_PAIR: empty
    };
    size_t home(PairKey key) const noexcept;
    void grow();

    std::vector<Slot> slots_;  // power-of-two length, at most half used
    std::vector<PairKey> keys_;
    std::vector<std::vector<uint32_t>> sets_;
};

// The words of a counts map, numbered in the map's order, their ids the
// pretokens' bytes; an empty `pair_words` receives every byte pair that
// occurs with its words, numbered in the order of the pair (left byte, then
// right byte). The map is only read.
TrainingWords make_training_words(const PretokenCounts& counts, PairWords& pair_words);

// The count of every adjacent pair of words whose ids are all bytes, as
// (pair, count) in pair order, only pairs that occur: the sum over the pair's
// occurrences of their words' counts, overlapping occurrences included.
std::vector<std::pair<PairKey, int64_t>> count_pairs(const TrainingWords& words);

// The initial vocabulary: the 256 single bytes, then the special tokens in
// the order given, each byte string once: a special token of one byte is that
// byte's token, and a repeat is the token it repeats.
std::vector<std::string> initial_vocabulary(std::span<const std::string> special_tokens);

// The key of the `huggingface` rule for every token of the initial
// vocabulary, by id: the id HuggingFace's trainer gives the token, which
// numbers the special tokens first (each once, in the order given, one-byte
// ones included), then the other bytes by hf_byte_order: a permutation of
// the initial ids. A later token keys by its own id, above all of these, as
// that trainer numbers the tokens of merges after them in the same order.
std::vector<uint32_t> hf_initial_keys(std::span<const std::string> special_tokens);

// The rank of each byte among the characters HuggingFace's byte-level
// alphabet maps the bytes to: the printable bytes (33-126, 161-172, 174-255)
// first in byte order, then the others in byte order.
const std::array<uint32_t, 256>& hf_byte_order() noexcept;

}  // namespace quorvex
