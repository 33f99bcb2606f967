// Unit tests of training: the byte ranks and initial keys of the huggingface
// rule, the initial vocabulary, the merge queue against a sorted-list model,
// one merge applied to words (a table of words, neighbours and overlaps:
// what each word becomes, the count changes and the word sets it joins, also
// when the merge makes an id the words hold already), the runs a word set is
// cut into, and whole trainings the same on every thread count and road.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bpe_train/apply_merge.h"
#include "bpe_train/bpe_train.h"
#include "bpe_train/merge_queue.h"
#include "bpe_train/words.h"
#include "check.h"
#include "util/indexed_heap.h"
#include "util/pool.h"
#include "util/progress_bar.h"

using namespace quorvex;

namespace {

using Ids = std::vector<uint32_t>;
using Deltas = std::map<std::pair<uint32_t, uint32_t>, int64_t>;

// Words and their pair sets, as make_training_words would give them for
// words of any ids.
struct Fixture {
    TrainingWords words;
    PairWords pairs;
    std::vector<uint32_t> index;  // word number -> word index

    explicit Fixture(const std::vector<std::pair<Ids, uint64_t>>& list) {
        for (const auto& [ids, count] : list) index.push_back(words.add(std::span<const uint32_t>(ids), count));
        std::map<PairKey, std::vector<uint32_t>> sets;
        for (uint32_t w : index) {
            const auto ids = words.ids_of(w);
            for (size_t i = 0; i + 1 < ids.size(); ++i) {
                auto& set = sets[pair_key(ids[i], ids[i + 1])];
                if (set.empty() || set.back() != w) set.push_back(w);
            }
        }
        for (auto& [key, set] : sets) pairs.words_of(pairs.find_or_insert(key)) = set;
    }

    Ids ids(size_t k) const {
        const auto s = words.ids_of(index[k]);
        return Ids(s.begin(), s.end());
    }
    std::set<uint32_t> set_of(uint32_t a, uint32_t b) const {
        const uint32_t h = pairs.find(pair_key(a, b));
        std::set<uint32_t> out;
        if (h == PairWords::NO_PAIR) return out;
        for (uint32_t w : pairs.words_of(h))
            out.insert(static_cast<uint32_t>(std::find(index.begin(), index.end(), w) - index.begin()));
        return out;
    }
    Deltas apply(uint32_t l, uint32_t r, uint32_t n, size_t threads, size_t min_parallel) {
        MergeApplier applier;
        Deltas out;
        run_in_arena(threads, [&] {
            pool_team(threads, [&](PoolTeam& team) {
                for (const PairDelta& d : applier.apply_merge(words, pairs, l, r, n, team, min_parallel)) {
                    const PairKey key = pairs.key(d.handle);
                    CHECK(out.emplace(std::pair{pair_left(key), pair_right(key)}, d.change).second);
                }
            });
        });
        return out;
    }
};

constexpr uint32_t L = 10, R = 11, N = 100, X = 1, Y = 2;

}  // namespace

TEST(hf_byte_order_rows) {
    const auto& order = hf_byte_order();
    const std::pair<int, uint32_t> rows[] = {{0x21, 0},   {0x41, 32},  {0x7E, 93},  {0xFF, 187}, {0x00, 188},
                                              {0x20, 220}, {0x7F, 221}, {0xAD, 255}, {0xA1, 94},  {0xAC, 105},
                                              {0xAE, 106}, {0xA0, 254}, {0x61, 64},  {0x78, 87}};
    for (const auto& [byte, rank] : rows) CHECK_EQ(order[byte], rank);
    std::set<uint32_t> all(order.begin(), order.end());
    CHECK_EQ(all.size(), 256u);
    CHECK_EQ(*all.rbegin(), 255u);
}

TEST(tie_breaking_texts) {
    CHECK(parse_tie_breaking("huggingface") == TieBreaking::Huggingface);
    CHECK(parse_tie_breaking("raw_token_ids") == TieBreaking::RawTokenIds);
    CHECK(parse_tie_breaking("assembled_bytes") == TieBreaking::AssembledBytes);
    for (const char* bad : {"Huggingface", "huggingface ", "", "raw", "assembled_bytes\n"})
        CHECK(!parse_tie_breaking(bad));
}

TEST(initial_vocabulary_and_keys) {
    // One id per byte string: a one-byte special token is its byte, a repeat
    // the token it repeats.
    const std::vector<std::string> specials = {"<s>", "a", "<s>", "", "hello", ""};
    const std::vector<std::string> vocab = initial_vocabulary(specials);
    CHECK_EQ(vocab.size(), 259u);
    CHECK(vocab[97] == "a" && vocab[256] == "<s>" && vocab[257] == "" && vocab[258] == "hello");
    // The special tokens key first in the order given, then the other bytes
    // by rank, without gaps.
    const std::vector<uint32_t> keys = hf_initial_keys(specials);
    CHECK_EQ(keys.size(), 259u);
    CHECK_EQ(keys[256], 0u);
    CHECK_EQ(keys['a'], 1u);
    CHECK_EQ(keys[257], 2u);
    CHECK_EQ(keys[258], 3u);
    CHECK_EQ(keys['!'], 4u);                      // rank 0
    CHECK_EQ(keys['b'], 4u + 65 - 1);             // rank 65, after the a
    CHECK_EQ(keys['0'], 4u + hf_byte_order()['0']);  // before the a
    CHECK_EQ(keys[0xAD], 258u);                   // the last rank
    std::set<uint32_t> all(keys.begin(), keys.end());
    CHECK_EQ(all.size(), keys.size());
    const std::vector<uint32_t> plain = hf_initial_keys({});
    CHECK(std::equal(plain.begin(), plain.end(), hf_byte_order().begin(), hf_byte_order().end()));
}

TEST(apply_merge_word_table) {
    // Each row: the word, what it becomes, the changes recorded (count 3),
    // and the pairs whose word set gains the word.
    struct Row {
        Ids before, after;
        Deltas deltas;
        std::vector<std::pair<uint32_t, uint32_t>> joins;
        uint32_t l = L, r = R, n = N;
    };
    const int64_t c = 3;
    const std::vector<Row> rows = {
        {{L, R}, {N}, {}, {}},
        {{X, L, R, Y}, {X, N, Y}, {{{X, L}, -c}, {{X, N}, c}, {{R, Y}, -c}, {{N, Y}, c}}, {{X, N}, {N, Y}}},
        {{L, R, L, R}, {N, N}, {{{R, L}, -c}, {{N, L}, 0}, {{N, N}, c}}, {{N, L}, {N, N}}},
        {{R, L, R}, {R, N}, {{{R, L}, -c}, {{R, N}, c}}, {{R, N}}},
        {{L, L, L}, {N, L}, {{{L, L}, -c}, {{N, L}, c}}, {{N, L}}, L, L},
        {{L, L, L, L}, {N, N}, {{{L, L}, -c}, {{N, L}, 0}, {{N, N}, c}}, {{N, L}, {N, N}}, L, L},
        {{L}, {L}, {}, {}},
        {{X, R, L, Y}, {X, R, L, Y}, {}, {}},  // listed, but no longer holds the pair
        // A merge that makes an id the word holds already (a token spelled
        // again): the new id as a neighbour on either side.
        {{N, L, R}, {N, N}, {{{N, L}, -c}, {{N, N}, c}}, {{N, N}}},
        {{L, R, N}, {N, N}, {{{R, N}, -c}, {{N, N}, c}}, {{N, N}}},
        {{N, L, R, N}, {N, N, N}, {{{N, L}, -c}, {{N, N}, 2 * c}, {{R, N}, -c}}, {{N, N}}},
        {{R, L, R, N}, {R, N, N}, {{{R, L}, -c}, {{R, N}, 0}, {{N, N}, c}}, {{R, N}, {N, N}}},
        {{L, R, L, R, N}, {N, N, N}, {{{R, L}, -c}, {{N, L}, 0}, {{N, N}, 2 * c}, {{R, N}, -c}}, {{N, N}}},
        {{N, L, L, N}, {N, N, N}, {{{N, L}, -c}, {{N, N}, 2 * c}, {{L, N}, -c}}, {{N, N}}, L, L},
        // ... and below the ids around it.
        {{200, L, R, 3}, {200, 3, 3}, {{{200, L}, -c}, {{200, 3}, c}, {{R, 3}, -c}, {{3, 3}, c}}, {{200, 3}, {3, 3}},
         L, R, 3},
    };
    for (const Row& row : rows) {
        for (size_t threads : {1, 4}) {
            Fixture f({{row.before, 3}});
            CHECK(f.ids(0) == row.before);
            // A word that does not hold the pair is listed under it all the
            // same, as a word that held it once is.
            std::vector<uint32_t>& listed = f.pairs.words_of(f.pairs.find_or_insert(pair_key(row.l, row.r)));
            if (listed.empty()) listed.push_back(f.index[0]);
            const Deltas got = f.apply(row.l, row.r, row.n, threads, 0);
            CHECK(f.ids(0) == row.after);
            Deltas want = row.deltas;
            CHECK(got == want);
            for (const auto& [a, b] : row.joins) CHECK(f.set_of(a, b).count(0) == 1);
        }
    }
}

TEST(apply_merge_is_the_same_cut_into_runs) {
    std::mt19937 rng(9);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::pair<Ids, uint64_t>> list;
        const size_t n = 1 + rng() % 40;
        for (size_t w = 0; w < n; ++w) {
            Ids ids(1 + rng() % 9);
            for (uint32_t& id : ids) id = rng() % 3;  // ids 0, 1, 2: pairs everywhere
            list.emplace_back(ids, 1 + rng() % 5);
        }
        const uint32_t l = rng() % 3, r = rng() % 3;
        Fixture serial(list);
        if (serial.pairs.find(pair_key(l, r)) == PairWords::NO_PAIR) continue;
        const Deltas expected = serial.apply(l, r, 7, 1, 0);
        for (size_t threads : {2, 3, 4, 8}) {
            Fixture parallel(list);
            CHECK(parallel.apply(l, r, 7, threads, 0) == expected);
            for (size_t k = 0; k < list.size(); ++k) CHECK(parallel.ids(k) == serial.ids(k));
            for (uint32_t a = 0; a < 8; ++a)
                for (uint32_t b = 0; b < 8; ++b) CHECK(parallel.set_of(a, b) == serial.set_of(a, b));
        }
    }
}

TEST(apply_merge_matches_a_recount) {
    // Words of ids 0 to 3, the new id 3 among them or not: every pair's
    // change is its count after the merge less its count before (the merged
    // pair aside, which has no occurrence left), and every pair that occurs
    // lists the words that hold it.
    std::mt19937 rng(17);
    for (int round = 0; round < 400; ++round) {
        std::vector<std::pair<Ids, uint64_t>> list;
        const uint32_t ids = round % 2 == 0 ? 3 : 4;
        const size_t n = 1 + rng() % 30;
        for (size_t w = 0; w < n; ++w) {
            Ids word(1 + rng() % 8);
            for (uint32_t& id : word) id = rng() % ids;
            list.emplace_back(word, 1 + rng() % 5);
        }
        const uint32_t l = rng() % 3, r = rng() % 3, made = 3;
        Fixture f(list);
        if (f.pairs.find(pair_key(l, r)) == PairWords::NO_PAIR) continue;
        auto recount = [&] {
            std::map<std::pair<uint32_t, uint32_t>, int64_t> counts;
            for (size_t k = 0; k < list.size(); ++k) {
                const Ids word = f.ids(k);
                for (size_t i = 0; i + 1 < word.size(); ++i)
                    counts[{word[i], word[i + 1]}] += static_cast<int64_t>(list[k].second);
            }
            return counts;
        };
        auto before = recount();
        const Deltas got = f.apply(l, r, made, 1 + round % 4, 0);
        auto after = recount();
        CHECK_EQ(after.count({l, r}), 0u);
        std::set<std::pair<uint32_t, uint32_t>> all;
        for (const auto& [p, c] : before) all.insert(p);
        for (const auto& [p, c] : after) all.insert(p);
        for (const auto& p : all) {
            if (p == std::pair{l, r}) continue;
            const auto it = got.find(p);
            CHECK_EQ(it == got.end() ? 0 : it->second, after[p] - before[p]);
        }
        for (size_t k = 0; k < list.size(); ++k) {
            const Ids word = f.ids(k);
            for (size_t i = 0; i + 1 < word.size(); ++i) CHECK(f.set_of(word[i], word[i + 1]).count(k) == 1);
        }
    }
}

TEST(runs_of_a_word_set) {
    CHECK_EQ(merge_run_length(8, 4, 0), 0u);   // at most 2 × T: the calling thread
    CHECK_EQ(merge_run_length(9, 4, 0), 3u);   // three runs of 3
    CHECK_EQ(merge_run_length(3, 1, 0), 0u);   // one thread: one run, on the calling thread
    CHECK_EQ(merge_run_length(100, 1, 0), 0u);
    CHECK_EQ(merge_run_length(100, 8, 200), 0u);  // below the parallel minimum
    CHECK_EQ(merge_run_length(1000, 8, 200), 125u);
    CHECK_EQ(merge_run_length(300, 8, 200), 100u);  // no run shorter than half the minimum
}

TEST(merge_queue_matches_a_sorted_model) {
    // The model: every live (handle -> priority); the first out is the
    // highest priority, ties by rank, then by handle.
    struct ByHandle {
        bool operator()(uint32_t a, uint32_t b) const { return a < b; }
    };
    std::mt19937 rng(21);
    for (int round = 0; round < 40; ++round) {
        IndexedMaxHeap<ByHandle> heap;
        std::map<uint32_t, std::pair<int64_t, uint64_t>> model;  // handle -> (priority, rank)
        auto first = [&] {
            return std::min_element(model.begin(), model.end(), [](const auto& a, const auto& b) {
                return std::tuple(-a.second.first, a.second.second, a.first) <
                       std::tuple(-b.second.first, b.second.second, b.first);
            });
        };
        if (round % 2 == 0) {
            std::vector<IndexedMaxHeap<ByHandle>::Entry> start;
            for (uint32_t h = 0; h < 50; h += 2) {
                const int64_t p = static_cast<int64_t>(rng() % 7);
                const uint64_t rank = rng() % 3;
                start.push_back({p, rank, h});
                model[h] = {p, rank};
            }
            heap.assign(start);
        }
        for (int op = 0; op < 3000; ++op) {
            const uint32_t h = rng() % 60;
            switch (rng() % 4) {
                case 0:
                    if (!model.count(h)) {
                        const int64_t p = static_cast<int64_t>(rng() % 9) - 2;
                        const uint64_t rank = rng() % 3;
                        heap.push(h, p, rank);
                        model[h] = {p, rank};
                    }
                    break;
                case 1:
                case 2:
                    if (model.count(h)) {
                        const int64_t d = static_cast<int64_t>(rng() % 9) - 4;
                        heap.add(h, d);
                        model[h].first += d;
                        CHECK_EQ(heap.priority(h), model[h].first);
                    }
                    break;
                case 3:
                    if (!model.empty()) {
                        const auto want = first();
                        CHECK_EQ(heap.top_priority(), want->second.first);
                        const auto [got, p] = heap.pop();
                        CHECK_EQ(got, want->first);
                        CHECK_EQ(p, want->second.first);
                        model.erase(want);
                    }
                    break;
            }
            CHECK_EQ(heap.size(), model.size());
            CHECK(heap.contains(h) == (model.count(h) == 1));
        }
        while (!model.empty()) {
            const auto want = first();
            CHECK_EQ(heap.pop().first, want->first);
            model.erase(want);
        }
        CHECK(heap.empty());
    }
}

TEST(merge_queue_orders_ties_by_the_rule) {
    // A space against a letter, and a merged token against bytes, at one
    // count: (space, a) against (a, b), and (ab, c) against (x, y).
    for (TieBreaking rule : {TieBreaking::Huggingface, TieBreaking::RawTokenIds, TieBreaking::AssembledBytes}) {
        std::vector<std::string> vocab = initial_vocabulary({});
        vocab.push_back("ab");  // 256
        PairWords pairs;
        const uint32_t sa = pairs.find_or_insert(pair_key(' ', 'a'));
        const uint32_t ab = pairs.find_or_insert(pair_key('a', 'b'));
        const uint32_t abc = pairs.find_or_insert(pair_key(256, 'c'));
        const uint32_t xy = pairs.find_or_insert(pair_key('x', 'y'));
        MergeQueue q(TieOrder(rule, pairs, vocab));
        q.load({{xy, 5}, {abc, 5}, {ab, 5}, {sa, 5}});
        std::vector<uint32_t> order;
        while (!q.empty()) order.push_back(q.pop().first);
        std::vector<uint32_t> want;
        if (rule == TieBreaking::Huggingface) want = {ab, xy, sa, abc};  // ranks: a 64, x 87, space 220; ids above
        if (rule == TieBreaking::RawTokenIds) want = {sa, ab, xy, abc};
        if (rule == TieBreaking::AssembledBytes) want = {sa, ab, abc, xy};  // " a" < "a"+"b" < "ab"+"c" < "x"
        CHECK(order == want);
    }
}

TEST(assembled_bytes_ties_on_equal_tokens_go_by_ids) {
    std::vector<std::string> vocab = initial_vocabulary({});
    vocab.push_back("ab");  // 256
    vocab.push_back("ab");  // 257: the same bytes
    PairWords pairs;
    const uint32_t hi = pairs.find_or_insert(pair_key(257, 'c'));
    const uint32_t lo = pairs.find_or_insert(pair_key(256, 'c'));
    const uint32_t longer = pairs.find_or_insert(pair_key(256, 0));  // "ab" then "\0"
    MergeQueue q(TieOrder(TieBreaking::AssembledBytes, pairs, vocab));
    q.push(hi, 2);
    q.push(longer, 2);
    q.push(lo, 2);
    CHECK_EQ(q.pop().first, longer);  // "\0" before "c"
    CHECK_EQ(q.pop().first, lo);
    CHECK_EQ(q.pop().first, hi);
}

TEST(training_is_the_same_on_every_road) {
    std::mt19937 rng(4);
    std::string text;
    const char* pieces[] = {"the ", "then ", "them ", "aaaa", "ab", "abab ", "x", "yz ", "\xe4\xb8\xad", "\n"};
    for (int i = 0; i < 4000; ++i) text += pieces[rng() % 10];
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (TieBreaking rule : {TieBreaking::Huggingface, TieBreaking::RawTokenIds, TieBreaking::AssembledBytes}) {
        PretokenCounts counts;
        run_in_arena(1, [&] { counts = count_pretokens_parallel(bytes, {}); });
        TrainingResult first;
        run_in_arena(1, [&] { first = train_from_counts(counts, std::vector<std::string>{"<s>"}, 400, rule); });
        CHECK(first.vocabulary.size() == 400 || first.merges.size() + 257 == first.vocabulary.size());
        for (size_t threads : {2, 4, 8}) {
            for (size_t min_parallel : {size_t{0}, MergeApplier::MIN_PARALLEL_WORDS}) {
                TrainingResult again;
                run_in_arena(threads, [&] {
                    again = train_from_counts(counts, std::vector<std::string>{"<s>"}, 400, rule, min_parallel);
                });
                CHECK(again.merges == first.merges);
                CHECK(again.vocabulary == first.vocabulary);
            }
        }
    }
}

TEST(progress_line) {
    using namespace std::chrono_literals;
    const std::string line = ProgressBar::render(25, 100, 3723s, 200);
    CHECK_EQ(line.substr(0, 12), "[01:02:03] [");
    CHECK(line.ends_with("] 25/100 (3h)"));
    CHECK_EQ(ProgressBar::render(100, 100, 5s, 200).find('>'), std::string::npos);
    CHECK(ProgressBar::render(100, 100, 5s, 200).ends_with("] 100/100 (0s)"));
    CHECK(ProgressBar::render(0, 0, 0s, 200).ends_with("] 0/0 (0s)"));
    CHECK(ProgressBar::render(7, 50000, 1s, 30).size() <= 29);  // a narrow terminal: the bar shrinks
}

QV_TEST_MAIN()
