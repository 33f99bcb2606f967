// Applying one merge to the training words: in every word PairWords lists for
// the pair (left, right), each occurrence is replaced by the new id, taken
// from left to right without overlap, and the count changes of the pairs
// around each occurrence are recorded (each weighted by its word's count).
//
// An occurrence with a left neighbour a loses (a, left) and gains (a, new);
// one with a right neighbour b loses (right, b) and gains (new, b). So the
// changes are kept per neighbour, found by the neighbour's id in a table as
// long as the vocabulary, two lookups an occurrence instead of four hashed
// ones; they become pair changes once the merge is through.
//
// Large word sets are cut into contiguous runs that the threads of a pool
// team rewrite in parallel, each run recording for itself; the runs are
// summed and their word sets united on the calling thread, in run order, so
// the result is the same for every thread count and every cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bpe_train/words.h"
#include "util/pool.h"

namespace quorvex {

// The net change of one pair's count in one merge (possibly 0).
struct PairDelta {
    uint32_t handle;  // in PairWords
    int64_t change;
};
// The changes of one merge, one per pair it touched.
using PairDeltas = std::vector<PairDelta>;

// What one run of an apply records, per neighbour of the merged pair's
// occurrences, in the order the neighbours were first met. Reused from merge
// to merge.
class RunRecord {
public:
    struct Neighbour {
        uint32_t id;
        int64_t lost = 0;    // the change of (id, left) or (right, id)
        int64_t gained = 0;  // the change of (id, new) or (new, id)
        // Where the new-id pair gained an occurrence (ascending, no repeats):
        // the run's share of the merge's new pair words.
        std::vector<uint32_t> words;
    };

    // Forgets every entry (keeping the memory) and starts recording a merge
    // whose new id is `new_id` (the tables grow past it when the words hold
    // larger ids).
    void start(uint32_t new_id);
    // An occurrence in `word` (of count c) with this id on its left / right.
    void left_neighbour(uint32_t word, uint32_t id, int64_t c);
    void right_neighbour(uint32_t word, uint32_t id, int64_t c);
    // Adds another run's neighbours, of later words than this run's.
    void absorb(RunRecord& later);

    std::span<Neighbour> lefts() { return {left_.data(), left_used_}; }
    std::span<Neighbour> rights() { return {right_.data(), right_used_}; }
    // The neighbour entry of an id, or null.
    Neighbour* left_of(uint32_t id) { return find(left_slot_, left_, id); }
    Neighbour* right_of(uint32_t id) { return find(right_slot_, right_, id); }

private:
    static Neighbour* find(std::vector<uint32_t>& slot, std::vector<Neighbour>& entries, uint32_t id) {
        return id < slot.size() && slot[id] != 0 ? &entries[slot[id] - 1] : nullptr;
    }
    static Neighbour& entry(std::vector<uint32_t>& slot, std::vector<Neighbour>& entries, size_t& used,
                            uint32_t id);

    std::vector<uint32_t> left_slot_, right_slot_;  // by id: entry index + 1, 0 for none
    std::vector<Neighbour> left_, right_;           // the first *_used_ are live
    size_t left_used_ = 0, right_used_ = 0;
};

// The working memory of the merges of one training.
class MergeApplier {
public:
    // Applies the merge of (left, right) into `new_id` (an id no word holds
    // yet, or the id of the token the merge spells again, which words may
    // hold already) to the words PairWords lists for the pair, which must be
    // listed;
    // adds every pair the merge creates to PairWords with the words that now
    // hold it; returns the net count changes, one per pair recorded. The
    // runs are those of merge_run_length for the team's thread count.
    const PairDeltas& apply_merge(TrainingWords& words, PairWords& pair_words, uint32_t left,
                                              uint32_t right, uint32_t new_id, PoolTeam& team,
                                              size_t min_parallel_words = MIN_PARALLEL_WORDS);

    // Below this many words a set is rewritten on the calling thread, where a
    // step of the team would cost more than it saves; no run is shorter than
    // half of it.
    static constexpr size_t MIN_PARALLEL_WORDS = 64;

private:
    std::vector<RunRecord> runs_;
    PairDeltas deltas_;
};

// The rewrite of one run of word indices, recording into `record`: the body
// of each team step of apply_merge, and of the serial case.
void apply_merge_chunk(std::span<const uint32_t> run, TrainingWords& words, uint32_t left, uint32_t right,
                       uint32_t new_id, RunRecord& record);

// The runs of apply_merge for a set of n words: nothing (the calling thread
// does it) when n <= 2 × threads, n < min_parallel_words or threads is 1,
// else the run length: ceil(n / threads), and at least min_parallel_words / 2.
size_t merge_run_length(size_t n, size_t threads, size_t min_parallel_words) noexcept;

}  // namespace quorvex
