#include "bpe_train/bpe_train.h"

#include <string>

#include "bpe_train/apply_merge.h"
#include "bpe_train/words.h"
#include "util/bytes_map.h"
#include "util/console.h"
#include "util/interrupt.h"
#include "util/panic.h"
#include "util/pool.h"
#include "util/progress_bar.h"

namespace quorvex {

namespace {

TrainingResult train_words(TrainingWords& words, PairWords& pair_words, std::span<const std::string> special_tokens,
                           uint64_t vocab_size, TieBreaking rule, size_t min_parallel_words) {
    write_console(ConsoleStream::Out, std::to_string(words.size()) + " unique words\n");

    TrainingResult result;
    std::vector<std::string>& vocabulary = result.vocabulary;
    vocabulary = initial_vocabulary(special_tokens);
    // Every token's id by its bytes, so that each byte string has one id: a
    // merge that spells a special token makes that token's id. A merge's own
    // token is entered too, though no later merge can spell it, and so no
    // corpus shows whether it is. A word's tokens never straddle the ends of
    // a run of its tokens, so each merge rewrites such a run (left to right)
    // as it would rewrite the run's bytes alone: two tokens side by side after
    // k merges are what their bytes alone become after k merges. Were merge i
    // (A, B) and a later merge j (C, D) to spell the same bytes, those bytes
    // alone would be one token from merge i on (no merge splits a token), and
    // yet C, D after j - 1 merges. For the same reason at most one merge
    // spells each special token.
    BytesMap<uint32_t> ids_by_bytes;
    for (size_t id = 0; id < vocabulary.size(); ++id)
        ids_by_bytes.insert_or_assign(vocabulary[id], static_cast<uint32_t>(id));
    const std::vector<uint32_t> hf_keys = hf_initial_keys(special_tokens);
    MergeQueue queue(TieOrder(rule, pair_words, vocabulary, hf_keys));
    {
        std::vector<std::pair<uint32_t, int64_t>> entries;
        for (const auto& [key, count] : count_pairs(words)) {
            const uint32_t handle = pair_words.find(key);
            QV_CHECK(handle != PairWords::NO_PAIR, "a counted pair without its words");
            entries.emplace_back(handle, count);
        }
        queue.load(entries);
    }
    write_console(ConsoleStream::Out, "Starting merges\n");

    ProgressBar bar(vocab_size);
    MergeApplier applier;
    auto merge_loop = [&](PoolTeam& team) {
        while (!queue.empty() && vocabulary.size() < vocab_size) {
            // Between merges: a call told to stop leaves here.
            interruption_point();
            bar.set_position(vocabulary.size());
            // A pair whose occurrences are all gone stays queued at 0 or
            // below; merging it would only add a token no word holds.
            if (queue.top_count() <= 0) break;
            const PairKey key = pair_words.key(queue.pop().first);
            const uint32_t left = pair_left(key), right = pair_right(key);
            QV_CHECK(left < vocabulary.size() && right < vocabulary.size(), "a merged pair outside the vocabulary");
            result.merges.emplace_back(vocabulary[left], vocabulary[right]);
            std::string token = vocabulary[left];
            token += vocabulary[right];
            uint32_t new_id;
            if (const uint32_t* known = ids_by_bytes.find(token)) {
                new_id = *known;
            } else {
                new_id = static_cast<uint32_t>(vocabulary.size());
                ids_by_bytes.insert_or_assign(token, new_id);
                vocabulary.push_back(std::move(token));
            }
            const PairDeltas& deltas =
                applier.apply_merge(words, pair_words, left, right, new_id, team, min_parallel_words);
            for (size_t k = 0; k < deltas.size(); ++k) {
                // The queue's entries lie far apart: fetched ahead.
                if (k + 16 < deltas.size()) queue.prefetch_place(deltas[k + 16].handle);
                if (k + 8 < deltas.size()) queue.prefetch_entry(deltas[k + 8].handle);
                const PairDelta& d = deltas[k];
                // A pair out of the queue whose count did not grow (the merged
                // pair itself, which lost an overlapping occurrence, or a new
                // pair whose gains and losses cancel) could never be merged:
                // it stays out.
                if (queue.contains(d.handle))
                    queue.add(d.handle, d.change);
                else if (d.change > 0)
                    queue.push(d.handle, d.change);
            }
        }
    };
    // The merges' parallel steps run on a team of the pool, which waits
    // between them instead of being woken for each.
    pool_team(usable_thread_count(), merge_loop);
    bar.finish();
    return result;
}

}  // namespace

TrainingResult train_from_counts(const PretokenCounts& counts, std::span<const std::string> special_tokens,
                                 uint64_t vocab_size, TieBreaking rule, size_t min_parallel_words) {
    PairWords pair_words;
    TrainingWords words = make_training_words(counts, pair_words);
    return train_words(words, pair_words, special_tokens, vocab_size, rule, min_parallel_words);
}

TrainingResult train_from_counts(PretokenCounts&& counts, std::span<const std::string> special_tokens,
                                 uint64_t vocab_size, TieBreaking rule, size_t min_parallel_words) {
    PairWords pair_words;
    TrainingWords words = make_training_words(counts, pair_words);
    // The words hold every key's bytes now: the map and its keys go before
    // the merges start.
    counts = PretokenCounts();
    return train_words(words, pair_words, special_tokens, vocab_size, rule, min_parallel_words);
}

}  // namespace quorvex
