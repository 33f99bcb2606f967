// BPE training from pretoken counts: the words and pair statistics, a queue
// of pair counts, and the merge loop, which takes the pair of the highest
// count (ties settled by the TieBreaking rule), appends the new token (unless
// the vocabulary holds its bytes already), applies the merge to the words and
// feeds the count changes back into the queue, until the vocabulary is full
// or no pair of a positive count is left.
//
// Console: "{n} unique words" and "Starting merges" on standard output, then a
// progress bar on standard error when it is a terminal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bpe_train/apply_merge.h"
#include "bpe_train/counts.h"
#include "bpe_train/merge_queue.h"

namespace quorvex {

struct TrainingResult {
    // (left bytes, right bytes) of every merge, in merge order.
    std::vector<std::pair<std::string, std::string>> merges;
    // Every token's bytes by id, each byte string once: the 256 bytes, the
    // special tokens (initial_vocabulary), then the token of every merge
    // that spells bytes not yet there. A merge that spells a token already
    // there makes its id and adds none, so merges can outnumber the tokens
    // after the special ones.
    std::vector<std::string> vocabulary;
};

// Trains on the counted pretokens (only read) up to `vocab_size` tokens,
// 256 bytes and special tokens included; a vocab_size below the initial
// vocabulary's size still gives all of it and no merge. Merges run on the
// pool of the calling thread when the process may use it (those over at least
// `min_parallel_words` words in parallel; tests lower it to see small inputs
// take the parallel road), else on the calling thread alone. The result does
// not depend on either.
TrainingResult train_from_counts(const PretokenCounts& counts, std::span<const std::string> special_tokens,
                                 uint64_t vocab_size, TieBreaking rule,
                                 size_t min_parallel_words = MergeApplier::MIN_PARALLEL_WORDS);
// The same, releasing the counts (and the key blocks of an owned map) as
// soon as the words are made.
TrainingResult train_from_counts(PretokenCounts&& counts, std::span<const std::string> special_tokens,
                                 uint64_t vocab_size, TieBreaking rule,
                                 size_t min_parallel_words = MergeApplier::MIN_PARALLEL_WORDS);

}  // namespace quorvex
