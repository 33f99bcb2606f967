// Unit tests of the merge routines and PairRanks: every routine and path is
// checked against a naive merge loop written here, on random vocabularies
// learnt the way BPE training learns them and on the r50k rank file, whose
// merges are also checked against tiktoken's own rule (repeatedly merge the
// adjacent parts whose concatenation has the lowest rank).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bpe/merge.h"
#include "check.h"

using namespace quorvex;

namespace {

using Ids = std::vector<uint32_t>;
using qvtest::tiktoken_merge;

// ---------------------------------------------------------------------------
// The reference: a plain loop over a std::map of pairs.

struct RefMerge {
    uint32_t priority;
    uint32_t merged;
};
using RefTable = std::map<std::pair<uint32_t, uint32_t>, RefMerge>;

// Merge the leftmost pair of lowest priority until no pair merges.
Ids naive_merge(Ids ids, const RefTable& table) {
    for (;;) {
        size_t best_at = SIZE_MAX;
        RefMerge best{NO_MERGE, 0};
        for (size_t i = 0; i + 1 < ids.size(); ++i) {
            auto it = table.find({ids[i], ids[i + 1]});
            if (it == table.end() || it->second.priority == NO_MERGE) continue;
            if (it->second.priority < best.priority) {
                best = it->second;
                best_at = i;
            }
        }
        if (best_at == SIZE_MAX) return ids;
        ids[best_at] = best.merged;
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
    }
}

MergeMap to_merge_map(const RefTable& t) {
    MergeMap m;
    for (auto& [k, v] : t) m.insert_or_assign(k.first, k.second, v.merged);
    return m;
}

RankedMergeMap to_ranked_map(const RefTable& t) {
    RankedMergeMap m;
    for (auto& [k, v] : t) m.insert_or_assign(k.first, k.second, RankedMerge{v.merged, v.priority});
    return m;
}

std::string show(const Ids& ids) {
    std::string s = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) s.push_back(' ');
        s.append(std::to_string(ids[i]));
    }
    return s + "]";
}

// Reports the first mismatches in full and only counts the rest.
void ids_mismatch(const char* file, int line, const std::string& what) {
    static int reported = 0;
    if (++reported <= 20) {
        ::qvtest::fail(file, line, what);
    } else {
        ++::qvtest::Registry::get().failures;
    }
}

#define CHECK_IDS(got, want, context)                                                               \
    do {                                                                                          \
        const Ids& qv_g = (got);                                                                  \
        const Ids& qv_w = (want);                                                                 \
        if (qv_g != qv_w) {                                                                       \
            std::string qv_m(context);                                                            \
            qv_m.append(": got ").append(show(qv_g)).append(" want ").append(show(qv_w));         \
            ids_mismatch(__FILE__, __LINE__, qv_m);                                               \
        }                                                                                         \
    } while (0)

Ids run_fast(const PairRanks& pr, Ids ids, MergeScratch& s) {
    merge_fast(pr, ids, s);
    return ids;
}
Ids run_map(const MergeMap& m, Ids ids, MergeScratch& s) {
    merge_map(m, ids, s);
    return ids;
}
Ids run_ranked(const RankedMergeMap& m, Ids ids) {
    merge_ranked(m, ids);
    return ids;
}
Ids run_small(const ByteRemapping* remap, const PairRanks* pr, const MergeMap& m, const std::string& bytes) {
    uint32_t out[16];
    size_t n = merge_small(remap, pr, m, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
    return Ids(out, out + n);
}

// ---------------------------------------------------------------------------
// Random vocabularies learnt from random text

// Words over a small alphabet with skewed letter frequencies, so that pairs
// repeat and merges chain as in real text.
struct TextSource {
    std::mt19937_64& rng;
    std::vector<uint8_t> alphabet;
    std::discrete_distribution<size_t> pick;

    TextSource(std::mt19937_64& r, size_t letters) : rng(r) {
        std::vector<uint8_t> all(256);
        std::iota(all.begin(), all.end(), 0);
        std::shuffle(all.begin(), all.end(), rng);
        alphabet.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(letters));
        std::vector<double> w;
        for (size_t i = 0; i < letters; ++i) w.push_back(1.0 / (1.0 + static_cast<double>(i)));
        pick = std::discrete_distribution<size_t>(w.begin(), w.end());
    }
    std::string word() {
        size_t len = 1 + rng() % 10;
        std::string s;
        for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>(alphabet[pick(rng)]));
        return s;
    }
    // Exactly `len` bytes of running text.
    std::string text(size_t len) {
        std::string s;
        while (s.size() < len) s += word();
        s.resize(len);
        return s;
    }
};

// Greedy BPE training: merge the most frequent adjacent pair (ties: the
// smaller pair) in every word, `merges` times. new_id(k) names the id of the
// k-th merge; the table's priority is rank(k, merged id).
template <class NewId, class Rank>
RefTable learn_merges(std::vector<Ids> words, size_t merges, NewId new_id, Rank rank) {
    RefTable table;
    for (size_t k = 0; k < merges; ++k) {
        std::unordered_map<uint64_t, size_t> counts;
        for (const Ids& w : words)
            for (size_t i = 0; i + 1 < w.size(); ++i) ++counts[pack_pair(w[i], w[i + 1])];
        uint64_t best_key = 0;
        size_t best_count = 0;
        for (auto& [key, c] : counts) {
            if (c > best_count || (c == best_count && key < best_key)) {
                best_key = key;
                best_count = c;
            }
        }
        if (best_count == 0) break;
        const std::pair<uint32_t, uint32_t> best{static_cast<uint32_t>(best_key >> 32),
                                                 static_cast<uint32_t>(best_key)};
        if (table.count(best)) break;  // cannot happen: a merged pair never reappears
        const uint32_t merged = new_id(k);
        table[best] = RefMerge{rank(k, merged), merged};
        qvtest::replace_pair(words, best.first, best.second, merged);
    }
    return table;
}

// Distinct ids from a pool: `count` values in [lo, hi), shuffled or sorted.
std::vector<uint32_t> distinct_ids(std::mt19937_64& rng, size_t count, uint32_t lo, uint32_t hi, bool sorted) {
    std::vector<uint32_t> out;
    std::map<uint32_t, bool> seen;
    while (out.size() < count) {
        uint32_t v = lo + static_cast<uint32_t>(rng() % (hi - lo));
        if (seen.emplace(v, true).second) out.push_back(v);
    }
    if (sorted) std::sort(out.begin(), out.end());
    return out;
}

struct RandomVocab {
    ByteRemapping remap;    // byte -> starting id
    bool identity = false;  // remap[b] == b
    RefTable table;         // priority = merged id (byte-level tables)
    RefTable ranked;        // priority = rank != merged id
};

// A vocabulary whose byte ids lie below and above 2048 (or are the bytes
// themselves) and whose merged ids cross 2048; merged ids rise with the merge
// order as a trained vocabulary's do, or (shuffled) do not.
RandomVocab make_vocab(std::mt19937_64& rng, TextSource& src, bool identity, bool shuffled_ids, size_t merges) {
    RandomVocab v;
    v.identity = identity;
    // 256 byte ids + merged ids, all distinct.
    std::vector<uint32_t> pool = distinct_ids(rng, 256 + merges, 0, 6000, false);
    if (identity) {
        for (size_t b = 0; b < 256; ++b) v.remap[b] = static_cast<uint32_t>(b);
        std::vector<uint32_t> rest;
        for (uint32_t x : pool)
            if (x >= 256) rest.push_back(x);
        while (rest.size() < merges) rest.push_back(6000 + static_cast<uint32_t>(rest.size()));
        pool = rest;
    } else {
        for (size_t b = 0; b < 256; ++b) v.remap[b] = pool[b];
        pool.erase(pool.begin(), pool.begin() + 256);
    }
    std::vector<uint32_t> merged(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(merges));
    if (!shuffled_ids) std::sort(merged.begin(), merged.end());

    std::vector<Ids> words;
    for (size_t i = 0; i < 700; ++i) {
        std::string w = src.word();
        Ids ids;
        for (unsigned char c : w) ids.push_back(v.remap[c]);
        words.push_back(ids);
    }
    v.table = learn_merges(words, merges, [&](size_t k) { return merged[k]; },
                           [](size_t, uint32_t m) { return m; });
    // Ranked: ranks are the merge order spread out, merged ids anything
    // (some far beyond 21 bits).
    std::vector<uint32_t> wide = distinct_ids(rng, merges, 0, 0x7FFFFFFF, false);
    v.ranked = learn_merges(words, merges, [&](size_t k) { return k % 3 == 0 ? wide[k] : merged[k]; },
                            [](size_t k, uint32_t) { return static_cast<uint32_t>(7 * k + 3); });
    return v;
}

Ids bytes_to_ids(const std::string& s, const ByteRemapping& remap) {
    Ids ids;
    for (unsigned char c : s) ids.push_back(remap[c]);
    return ids;
}

// ---------------------------------------------------------------------------
// Rank files

struct RankFile {
    std::vector<std::string> tokens;  // by rank
    std::unordered_map<std::string, uint32_t> rank_of;
    ByteRemapping remap{};  // byte -> id of its one-byte token
    MergeMap merges;     // derived as the rank-file loader derives them
    RefTable table;      // the same, for the reference loop
    std::shared_ptr<const PairRanks> pair_ranks;
};

// Loads a rank file and derives its merges: each token of 2 bytes or more is
// merged from its byte ids with the merges of the tokens before it, must come
// out as exactly two ids, and that pair gets the token's rank.
std::optional<RankFile> load_rank_file(const std::string& name) {
    auto dir = qvtest::shared_data_dir();
    if (!dir) return std::nullopt;
    RankFile rf;
    rf.tokens = qvtest::read_rank_tokens(*dir / "tokenizers" / name);
    if (rf.tokens.empty()) return std::nullopt;
    for (size_t r = 0; r < rf.tokens.size(); ++r) rf.rank_of[rf.tokens[r]] = static_cast<uint32_t>(r);
    for (size_t b = 0; b < 256; ++b) rf.remap[b] = rf.rank_of.at(std::string(1, static_cast<char>(b)));
    MergeScratch scratch;
    for (size_t r = 0; r < rf.tokens.size(); ++r) {
        const std::string& t = rf.tokens[r];
        if (t.size() < 2) continue;
        Ids ids;
        for (char c : t) ids.push_back(rf.rank_of.at(std::string(1, c)));
        merge_map(rf.merges, ids, scratch);
        if (ids.size() != 2) {
            ::qvtest::fail(__FILE__, __LINE__, "rank-file token does not merge to two ids");
            return std::nullopt;
        }
        rf.merges.insert_or_assign(ids[0], ids[1], static_cast<uint32_t>(r));
        rf.table[{ids[0], ids[1]}] = RefMerge{static_cast<uint32_t>(r), static_cast<uint32_t>(r)};
    }
    rf.pair_ranks = build_pair_ranks(rf.merges, rf.tokens.size());
    return rf;
}

// Pieces of a text as a GPT-2 style split makes them, roughly: an optional
// space followed by a run of letters, of digits, or of other bytes.
std::vector<std::string> rough_pieces(const std::string& text) {
    auto cls = [](unsigned char c) {
        if (std::isalpha(c) || c >= 0x80) return 0;
        if (std::isdigit(c)) return 1;
        if (std::isspace(c)) return 2;
        return 3;
    };
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        if (text[j] == ' ' && j + 1 < text.size() && cls(static_cast<unsigned char>(text[j + 1])) != 2) ++j;
        int c = cls(static_cast<unsigned char>(text[j]));
        ++j;
        while (j < text.size() && cls(static_cast<unsigned char>(text[j])) == c) ++j;
        out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string read_file(const std::filesystem::path& p, size_t limit) {
    std::ifstream in(p, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (s.size() > limit) s.resize(limit);
    return s;
}

const RankFile* r50k() {
    static std::optional<RankFile> rf = load_rank_file("r50k_base.tiktoken");
    return rf ? &*rf : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Randomised agreement with the reference

TEST(merge_small_random_matches_reference) {
    std::mt19937_64 rng(1);
    for (int round = 0; round < 8; ++round) {
        TextSource src(rng, 6 + round * 3);
        const bool identity = round % 2 == 0;
        RandomVocab v = make_vocab(rng, src, identity, round % 4 == 1, 150 + 40 * round);
        MergeMap map = to_merge_map(v.table);
        auto pr = build_pair_ranks(map, 6000 + 256);
        CHECK(pr != nullptr);
        if (!pr) return;
        const ByteRemapping* remap = identity ? nullptr : &v.remap;
        for (int t = 0; t < 3000; ++t) {
            const size_t len = t % 17;
            std::string bytes = (t % 5 == 4) ? std::string() : src.text(len);
            while (bytes.size() < len) bytes.push_back(static_cast<char>(rng() & 0xFF));
            const Ids want = naive_merge(bytes_to_ids(bytes, v.remap), v.table);
            CHECK_IDS(run_small(remap, pr.get(), map, bytes), want, "merge_small with PairRanks");
            CHECK_IDS(run_small(remap, nullptr, map, bytes), want, "merge_small with the merge map");
        }
    }
}

TEST(merge_long_routines_random_match_reference) {
    std::mt19937_64 rng(2);
    MergeScratch scratch;  // shared across calls, as an encoder state keeps it
    for (int round = 0; round < 8; ++round) {
        TextSource src(rng, 5 + round * 3);
        RandomVocab v = make_vocab(rng, src, round % 2 == 1, round % 4 >= 2, 120 + 50 * round);
        MergeMap map = to_merge_map(v.table);
        RankedMergeMap ranked = to_ranked_map(v.ranked);
        auto pr = build_pair_ranks(map, 6000 + 256);
        CHECK(pr != nullptr);
        if (!pr) return;
        std::vector<size_t> lengths;
        for (size_t n = 0; n <= 100; ++n) lengths.push_back(n);
        for (int extra = 0; extra < 20; ++extra) {
            lengths.push_back(32);
            lengths.push_back(33);
        }
        for (size_t len : lengths) {
            for (int kind = 0; kind < 3; ++kind) {
                Ids ids;
                if (kind == 0) {
                    ids = bytes_to_ids(src.text(len), v.remap);
                } else if (kind == 1) {  // random letters, little structure
                    for (size_t i = 0; i < len; ++i) ids.push_back(v.remap[src.alphabet[rng() % src.alphabet.size()]]);
                } else {  // runs of one letter: ties everywhere
                    uint32_t a = v.remap[src.alphabet[0]], b = v.remap[src.alphabet[1]];
                    for (size_t i = 0; i < len; ++i) ids.push_back((rng() % 8 == 0) ? b : a);
                }
                const std::string ctx = "round " + std::to_string(round) + " len " + std::to_string(len);
                const Ids want = naive_merge(ids, v.table);
                CHECK_IDS(run_fast(*pr, ids, scratch), want, "merge_fast " + ctx);
                CHECK_IDS(run_map(map, ids, scratch), want, "merge_map " + ctx);
                CHECK_IDS(run_ranked(ranked, ids), naive_merge(ids, v.ranked), "merge_ranked " + ctx);
            }
        }
    }
}

// The short and the heap paths give the same ids: a 33-id input against the
// same input cut to 32 and merged separately is not comparable, but the heap
// path on 33..100 ids equals the reference, and so does the short path on
// every prefix of 2..32 ids.
TEST(merge_paths_agree_on_prefixes) {
    std::mt19937_64 rng(3);
    TextSource src(rng, 8);
    RandomVocab v = make_vocab(rng, src, false, false, 300);
    MergeMap map = to_merge_map(v.table);
    RankedMergeMap ranked = to_ranked_map(v.ranked);
    auto pr = build_pair_ranks(map, 6256);
    MergeScratch scratch;
    for (int t = 0; t < 200; ++t) {
        Ids all = bytes_to_ids(src.text(64), v.remap);
        for (size_t n = 0; n <= all.size(); ++n) {
            Ids ids(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
            CHECK_IDS(run_fast(*pr, ids, scratch), naive_merge(ids, v.table), "merge_fast prefix");
            CHECK_IDS(run_ranked(ranked, ids), naive_merge(ids, v.ranked), "merge_ranked prefix");
        }
    }
}

// The 64-bit-position heap path (taken from 2^32 - 1 ids on) merges like the
// others.
TEST(wide_heap_path_matches_reference) {
    std::mt19937_64 rng(8);
    TextSource src(rng, 9);
    RandomVocab v = make_vocab(rng, src, false, false, 250);
    MergeMap map = to_merge_map(v.table);
    RankedMergeMap ranked = to_ranked_map(v.ranked);
    auto pr = build_pair_ranks(map, 6256);
    for (size_t len = 0; len <= 100; ++len) {
        Ids ids = bytes_to_ids(src.text(len), v.remap);
        Ids a = ids, b = ids;
        a.resize(detail::merge_fast_wide(*pr, a.data(), a.size()));
        b.resize(detail::merge_ranked_wide(ranked, b.data(), b.size()));
        CHECK_IDS(a, naive_merge(ids, v.table), "wide merge_fast");
        CHECK_IDS(b, naive_merge(ids, v.ranked), "wide merge_ranked");
    }
}

// ---------------------------------------------------------------------------
// Real vocabulary

TEST(r50k_merges_match_reference_and_tiktoken_rule) {
    const RankFile* rf = r50k();
    if (rf == nullptr) {
        qvtest::report_missing_data("tokenizers/r50k_base.tiktoken");
        return;
    }
    CHECK_EQ(rf->tokens.size(), size_t{50256});
    CHECK_EQ(rf->merges.size(), size_t{50000});
    CHECK(rf->pair_ranks != nullptr);
    if (!rf->pair_ranks) return;
    auto dir = qvtest::shared_data_dir();
    MergeScratch scratch;
    size_t pieces = 0, long_pieces = 0;
    for (const char* corpus : {"en.txt", "de.txt", "ru.txt", "code.txt", "zh.txt", "emoji.txt"}) {
        const std::string text = read_file(*dir / "corpus" / corpus, 200000);
        if (text.empty()) continue;
        std::vector<std::string> ps = rough_pieces(text);
        // Long pieces: neighbours glued together, 16 to 200 bytes.
        for (size_t i = 0; i + 8 < ps.size() && i < 4000; i += 7) {
            std::string glued;
            for (size_t k = i; k < ps.size() && glued.size() < 16 + (i % 185); ++k) glued += ps[k];
            ps.push_back(glued);
        }
        for (const std::string& p : ps) {
            Ids bytes_ids;
            for (char c : p) bytes_ids.push_back(rf->rank_of.at(std::string(1, c)));
            const Ids want = tiktoken_merge(p, rf->rank_of);
            if (p.size() <= 16) {
                CHECK_IDS(run_small(&rf->remap, rf->pair_ranks.get(), rf->merges, p), want, "r50k merge_small");
                CHECK_IDS(run_small(&rf->remap, nullptr, rf->merges, p), want, "r50k merge_small (map)");
            }
            CHECK_IDS(run_fast(*rf->pair_ranks, bytes_ids, scratch), want, "r50k merge_fast");
            if (pieces % 4 == 0) {
                CHECK_IDS(run_map(rf->merges, bytes_ids, scratch), want, "r50k merge_map");
                CHECK_IDS(naive_merge(bytes_ids, rf->table), want, "r50k reference loop");
            }
            ++pieces;
            if (p.size() > SHORT_MERGE_MAX) ++long_pieces;
        }
    }
    CHECK(pieces > 10000);
    CHECK(long_pieces > 100);
}

TEST(r50k_ranked_merge_equals_byte_level_merge) {
    // The same merges as a ranked table (merged id = rank) through merge_ranked.
    const RankFile* rf = r50k();
    if (rf == nullptr) {
        qvtest::report_missing_data("tokenizers/r50k_base.tiktoken");
        return;
    }
    RankedMergeMap ranked;
    rf->merges.for_each([&](uint32_t l, uint32_t r, uint32_t m) { ranked.insert_or_assign(l, r, {m, m}); });
    std::mt19937_64 rng(4);
    MergeScratch scratch;
    for (int t = 0; t < 3000; ++t) {
        const size_t len = rng() % 101;
        std::string s;
        for (size_t i = 0; i < len; ++i) s.push_back("etaoin shrdlu"[rng() % 13]);
        Ids ids;
        for (char c : s) ids.push_back(rf->rank_of.at(std::string(1, c)));
        const Ids want = tiktoken_merge(s, rf->rank_of);
        CHECK_IDS(run_ranked(ranked, ids), want, "r50k merge_ranked");
        CHECK_IDS(run_fast(*rf->pair_ranks, ids, scratch), want, "r50k merge_fast random letters");
    }
}

// ---------------------------------------------------------------------------
// Edge cases

TEST(one_byte_and_empty_pieces) {
    MergeMap m;
    m.insert_or_assign('a', 'a', 300);
    auto pr = build_pair_ranks(m, 301);
    CHECK_IDS(run_small(nullptr, pr.get(), m, "a"), Ids{'a'}, "one byte");
    CHECK_IDS(run_small(nullptr, pr.get(), m, ""), Ids{}, "empty");
    ByteRemapping remap{};
    for (size_t b = 0; b < 256; ++b) remap[b] = static_cast<uint32_t>(1000 + b);
    CHECK_IDS(run_small(&remap, nullptr, m, "a"), Ids{1000 + 'a'}, "one byte remapped");
    MergeScratch s;
    CHECK_IDS(run_fast(*pr, Ids{7}, s), Ids{7}, "one id");
    CHECK_IDS(run_map(m, Ids{}, s), Ids{}, "no ids");
    RankedMergeMap rm;
    CHECK_IDS(run_ranked(rm, Ids{5}), Ids{5}, "one id ranked");
}

TEST(unmergeable_pieces_come_back_unchanged) {
    MergeMap m;
    m.insert_or_assign(1, 2, 500);
    auto pr = build_pair_ranks(m, 501);
    MergeScratch s;
    Ids ids;
    for (int i = 0; i < 50; ++i) ids.push_back(2 + (i % 3));  // 2 3 4 2 3 4 ...
    CHECK_IDS(run_fast(*pr, ids, s), ids, "fast");
    CHECK_IDS(run_map(m, ids, s), ids, "map");
    CHECK_IDS(run_small(nullptr, pr.get(), m, "bcdbcd"), (Ids{'b', 'c', 'd', 'b', 'c', 'd'}), "small");
    // No PairRanks and an empty map: the starting ids.
    MergeMap empty;
    CHECK_IDS(run_small(nullptr, nullptr, empty, "aaaa"), (Ids{'a', 'a', 'a', 'a'}), "empty map");
    RankedMergeMap rempty;
    CHECK_IDS(run_ranked(rempty, ids), ids, "ranked, empty map");
}

TEST(equal_priorities_merge_left_first) {
    // x x x with (x, x) -> y gives y x, on every path.
    const uint32_t x = 'x', y = 400;
    MergeMap m;
    m.insert_or_assign(x, x, y);
    auto pr = build_pair_ranks(m, 401);
    RankedMergeMap rm;
    rm.insert_or_assign(x, x, {y, 0});
    MergeScratch s;
    CHECK_IDS(run_small(nullptr, pr.get(), m, "xxx"), (Ids{y, x}), "small");
    CHECK_IDS(run_fast(*pr, Ids{x, x, x}, s), (Ids{y, x}), "fast");
    CHECK_IDS(run_map(m, Ids{x, x, x}, s), (Ids{y, x}), "map");
    CHECK_IDS(run_ranked(rm, Ids{x, x, x}), (Ids{y, x}), "ranked");
    // 33 and 35 x's on the heap path: pairs from the left, one x left over.
    for (size_t n : {size_t{32}, size_t{33}, size_t{35}}) {
        Ids in(n, x), want(n / 2, y);
        if (n % 2) want.push_back(x);
        CHECK_IDS(run_fast(*pr, in, s), want, "fast run of x");
        CHECK_IDS(run_map(m, in, s), want, "map run of x");
        CHECK_IDS(run_ranked(rm, in), want, "ranked run of x");
    }
}

TEST(created_pairs_merge_also_across_the_merged_position) {
    // a b c d: (b,c)->10 first, then (a,10)->11 (left of it), then (11,d)->12.
    MergeMap m;
    m.insert_or_assign('b', 'c', 300);
    m.insert_or_assign('a', 300, 301);
    m.insert_or_assign(301, 'd', 302);
    auto pr = build_pair_ranks(m, 303);
    MergeScratch s;
    CHECK_IDS(run_small(nullptr, pr.get(), m, "abcd"), Ids{302}, "small");
    CHECK_IDS(run_fast(*pr, Ids{'a', 'b', 'c', 'd'}, s), Ids{302}, "fast");
    // The same chain repeated to 40 ids, on the heap path.
    Ids in, want;
    for (int i = 0; i < 10; ++i) {
        in.insert(in.end(), {'a', 'b', 'c', 'd'});
        want.push_back(302);
    }
    CHECK_IDS(run_fast(*pr, in, s), want, "fast, heap path");
    CHECK_IDS(run_map(m, in, s), want, "map, heap path");
}

TEST(merge_ranked_heap_path_pushes_the_new_pairs_rank) {
    // 40 a's: (a,a)->b rank 5, (b,b)->c rank 9, (c,c)->d rank 20. The pairs
    // that merges create have other ranks than the merge that created them;
    // each must still merge.
    const uint32_t a = 1, b = 2, c = 3, d = 4;
    RankedMergeMap rm;
    rm.insert_or_assign(a, a, {b, 5});
    rm.insert_or_assign(b, b, {c, 9});
    rm.insert_or_assign(c, c, {d, 20});
    for (size_t n : {size_t{8}, size_t{32}, size_t{33}, size_t{40}, size_t{64}, size_t{100}}) {
        Ids in(n, a);
        RefTable t{{{a, a}, {5, b}}, {{b, b}, {9, c}}, {{c, c}, {20, d}}};
        CHECK_IDS(run_ranked(rm, in), naive_merge(in, t), "ranked run of " + std::to_string(n));
    }
    Ids in(40, a);
    CHECK_IDS(run_ranked(rm, in), (Ids{d, d, d, d, d}), "40 a's are five d's");
}

TEST(no_merge_values_are_not_merges) {
    // A ranked entry with rank 0xFFFFFFFF is no merge, on both paths.
    RankedMergeMap rm;
    rm.insert_or_assign(1, 1, {2, NO_MERGE});
    CHECK_IDS(run_ranked(rm, Ids(5, 1)), Ids(5, 1), "short");
    CHECK_IDS(run_ranked(rm, Ids(40, 1)), Ids(40, 1), "heap");
}

TEST(merge_small_refuses_more_than_16_bytes) {
    MergeMap m;
    uint32_t out[16];
    const std::string s17(17, 'a');
    bool threw = false;
    try {
        merge_small(nullptr, nullptr, m, reinterpret_cast<const uint8_t*>(s17.data()), 17, out);
    } catch (const InternalFailure& f) {
        threw = true;
        CHECK(f.message.find("16") != std::string::npos);
    }
    CHECK(threw);
    const std::string s16(16, 'a');
    CHECK_EQ(merge_small(nullptr, nullptr, m, reinterpret_cast<const uint8_t*>(s16.data()), 16, out), size_t{16});
}

TEST(scratch_is_reused_without_shrinking) {
    MergeMap m;
    m.insert_or_assign('a', 'b', 300);
    auto pr = build_pair_ranks(m, 301);
    MergeScratch s;
    Ids big(1000, 'a');
    merge_fast(*pr, big, s);
    const size_t cap = s.heap.capacity();
    CHECK(s.next.size() >= 1000);
    Ids small(40, 'a');
    merge_fast(*pr, small, s);
    CHECK(s.heap.capacity() >= cap);
}

// ---------------------------------------------------------------------------
// PairRanks

TEST(pair_ranks_of_an_empty_map) {
    MergeMap m;
    auto pr = build_pair_ranks(m, 256);
    CHECK(pr != nullptr);
    if (!pr) return;
    CHECK_EQ(pr->sparse.size(), size_t{64});
    CHECK_EQ(pr->mask, uint64_t{63});
    CHECK_EQ(pr->sparse_shift, uint32_t{58});
    CHECK_EQ(pr->dense_shift, uint32_t{11});
    CHECK(std::all_of(pr->sparse.begin(), pr->sparse.end(), [](uint64_t e) { return e == ~uint64_t{0}; }));
    CHECK_EQ(pr->dense.size(), size_t{4194304});
    CHECK(std::all_of(pr->dense.begin(), pr->dense.end(), [](uint32_t e) { return e == NO_MERGE; }));
    CHECK_EQ(pr->lookup(1, 2), NO_MERGE);
    CHECK_EQ(pr->lookup(5000, 70000), NO_MERGE);
}

TEST(pair_ranks_pinned_entry_and_home_slots) {
    CHECK_EQ(pair_ranks_key(300, 5000), uint64_t{0x25801388});
    CHECK_EQ((pair_ranks_key(300, 5000) << 21) | 70000, uint64_t{0x4B00271011170});
    CHECK_EQ(pair_ranks_home(0x25801388, 58), uint64_t{53});
    CHECK_EQ(pair_ranks_home(0x25801388, 44), uint64_t{883309});

    MergeMap one;
    one.insert_or_assign(300, 5000, 70000);
    auto pr = build_pair_ranks(one, 70001);
    CHECK(pr != nullptr);
    if (!pr) return;
    CHECK_EQ(pr->sparse[53], uint64_t{0x4B00271011170});
    CHECK(std::all_of(pr->dense.begin(), pr->dense.end(), [](uint32_t e) { return e == NO_MERGE; }));
    CHECK_EQ(pr->lookup(300, 5000), uint32_t{70000});
    CHECK_EQ(pr->lookup(5000, 300), NO_MERGE);

    // 262145 merges: 1048576 slots, sparse_shift 44; the entry is at its home
    // slot or further along an unbroken run.
    MergeMap many;
    many.insert_or_assign(300, 5000, 70000);
    std::mt19937_64 rng(5);
    while (many.size() < 262145) {
        uint32_t l = static_cast<uint32_t>(rng() % 0x200000), r = static_cast<uint32_t>(rng() % 0x200000);
        if (l == 300 && r == 5000) continue;
        many.insert_or_assign(l, r, static_cast<uint32_t>(rng() % 0x200000));
    }
    auto big = build_pair_ranks(many, 0x200000);
    CHECK(big != nullptr);
    if (!big) return;
    CHECK_EQ(big->sparse.size(), size_t{1048576});
    CHECK_EQ(big->sparse_shift, uint32_t{44});
    CHECK_EQ(big->lookup(300, 5000), uint32_t{70000});
    size_t slot = 883309;
    while (big->sparse[slot] != uint64_t{0x4B00271011170}) {
        CHECK(big->sparse[slot] != ~uint64_t{0});
        if (big->sparse[slot] == ~uint64_t{0}) break;
        slot = (slot + 1) & big->mask;
    }
    // Every merge is found, through dense or sparse (its filter word lets
    // every stored pair through); pairs that are not stored give no merge,
    // whether their filter word stops them or the sparse table answers.
    size_t wrong = 0;
    many.for_each([&](uint32_t l, uint32_t r, uint32_t m) { wrong += big->lookup(l, r) != m; });
    CHECK_EQ(wrong, size_t{0});
    size_t absent = 0;
    for (int i = 0; i < 200000; ++i) {
        const uint32_t l = static_cast<uint32_t>(rng() % 0x200000), r = static_cast<uint32_t>(rng() % 0x200000);
        if (many.find(l, r) != nullptr) continue;
        ++absent;
        wrong += big->lookup(l, r) != NO_MERGE;
    }
    CHECK(absent > 190000);
    CHECK_EQ(wrong, size_t{0});
}

TEST(pair_ranks_refused_at_its_limits_with_the_same_ids) {
    std::mt19937_64 rng(6);
    TextSource src(rng, 10);
    RandomVocab v = make_vocab(rng, src, true, false, 200);
    MergeMap base = to_merge_map(v.table);
    CHECK(build_pair_ranks(base, 6256) != nullptr);
    CHECK(build_pair_ranks(base, 0x200000) != nullptr);
    CHECK(build_pair_ranks(base, 0x200001) == nullptr);  // 2097153 tokens

    // An id of 0x200000 anywhere in one merge refuses the whole table.
    for (int where = 0; where < 3; ++where) {
        MergeMap m = base;
        m.insert_or_assign(where == 0 ? 0x200000 : 7, where == 1 ? 0x200000 : 8, where == 2 ? 0x200000 : 9000);
        CHECK(build_pair_ranks(m, 6256) == nullptr);
        // 0x1FFFFF is still fine.
        MergeMap ok = base;
        ok.insert_or_assign(where == 0 ? 0x1FFFFF : 7, where == 1 ? 0x1FFFFF : 8, where == 2 ? 0x1FFFFF : 9000);
        CHECK(build_pair_ranks(ok, 6256) != nullptr);
    }

    // Without PairRanks the ids are the same.
    MergeMap with_big = base;
    with_big.insert_or_assign(0, 1, 0x200000);
    CHECK(build_pair_ranks(with_big, 6256) == nullptr);
    auto pr = build_pair_ranks(base, 6256);
    MergeScratch s;
    for (int t = 0; t < 500; ++t) {
        std::string text = src.text(t % 80);
        Ids ids = bytes_to_ids(text, v.remap);
        const Ids want = naive_merge(ids, v.table);
        CHECK_IDS(run_fast(*pr, ids, s), want, "with PairRanks");
        CHECK_IDS(run_map(base, ids, s), want, "without PairRanks");
        if (text.size() <= 16) {
            CHECK_IDS(run_small(nullptr, nullptr, base, text), want, "merge_small without PairRanks");
            CHECK_IDS(run_small(nullptr, pr.get(), base, text), want, "merge_small with PairRanks");
        }
    }
}

TEST(pair_ranks_refused_when_one_home_slot_is_crowded) {
    // Merges whose keys share one home slot in a table of 256 slots (66
    // merges need 256 = smallest power of two >= 132). 65 fit (home + 64
    // after); a 66th would need a 66th slot, which refuses the whole table.
    const uint32_t shift = 56;
    std::vector<std::pair<uint32_t, uint32_t>> same;
    const uint64_t target = pair_ranks_home(pair_ranks_key(3000, 1), shift);
    for (uint32_t r = 1; same.size() < 66; ++r)
        if (pair_ranks_home(pair_ranks_key(3000, r), shift) == target) same.emplace_back(3000, r);
    MergeMap m65, m66;
    for (size_t i = 0; i < 66; ++i) {
        if (i < 65) m65.insert_or_assign(same[i].first, same[i].second, 10000 + static_cast<uint32_t>(i));
        m66.insert_or_assign(same[i].first, same[i].second, 10000 + static_cast<uint32_t>(i));
    }
    auto p65 = build_pair_ranks(m65, 20000);
    CHECK(p65 != nullptr);
    if (p65) {
        CHECK_EQ(p65->sparse.size(), size_t{256});
        for (size_t i = 0; i < 65; ++i)
            CHECK_EQ(p65->lookup(same[i].first, same[i].second), 10000 + static_cast<uint32_t>(i));
    }
    CHECK(build_pair_ranks(m66, 20000) == nullptr);
    // The ids through the map are unaffected.
    MergeScratch s;
    Ids in{3000, same[65].second, 3000, same[0].second};
    CHECK_IDS(run_map(m66, in, s), (Ids{10065, 10000}), "map after refusal");
}

TEST(pair_map_basics) {
    // Only the all-ones pair: the table itself is still unallocated.
    MergeMap lone;
    lone.insert_or_assign(NO_MERGE, NO_MERGE, 1);
    CHECK(lone.find(1, 2) == nullptr);
    CHECK_EQ(*lone.find(NO_MERGE, NO_MERGE), uint32_t{1});
    CHECK_EQ(lone.size(), size_t{1});
    MergeScratch s;
    Ids ids(40, NO_MERGE);
    merge_map(lone, ids, s);
    CHECK_EQ(ids.size(), size_t{20});

    MergeMap m;
    CHECK(m.empty());
    CHECK(m.find(1, 2) == nullptr);
    m.insert_or_assign(1, 2, 3);
    CHECK_EQ(*m.find(1, 2), uint32_t{3});
    m.insert_or_assign(1, 2, 4);
    CHECK_EQ(*m.find(1, 2), uint32_t{4});
    CHECK_EQ(m.size(), size_t{1});
    CHECK(!m.try_insert(1, 2, 5));
    CHECK_EQ(*m.find(1, 2), uint32_t{4});
    CHECK(m.try_insert(2, 1, 6));
    // The all-ones pair lives beside the table.
    CHECK(m.find(NO_MERGE, NO_MERGE) == nullptr);
    m.insert_or_assign(NO_MERGE, NO_MERGE, 7);
    CHECK_EQ(*m.find(NO_MERGE, NO_MERGE), uint32_t{7});
    CHECK_EQ(m.size(), size_t{3});
    std::map<uint64_t, uint32_t> seen;
    m.for_each([&](uint32_t l, uint32_t r, uint32_t v) { seen[pack_pair(l, r)] = v; });
    CHECK_EQ(seen.size(), size_t{3});
    // Many keys, then every one is found.
    std::mt19937_64 rng(7);
    std::map<uint64_t, uint32_t> ref;
    for (int i = 0; i < 100000; ++i) {
        uint32_t l = static_cast<uint32_t>(rng() % 5000), r = static_cast<uint32_t>(rng() % 5000);
        m.insert_or_assign(l, r, static_cast<uint32_t>(i));
        ref[pack_pair(l, r)] = static_cast<uint32_t>(i);
    }
    size_t wrong = 0;
    for (auto& [k, v] : ref) {
        const uint32_t* got = m.find(static_cast<uint32_t>(k >> 32), static_cast<uint32_t>(k));
        wrong += got == nullptr || *got != v;
    }
    CHECK_EQ(wrong, size_t{0});
}

QV_TEST_MAIN()
