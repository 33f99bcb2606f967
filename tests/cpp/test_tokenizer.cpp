// Unit tests of the Tokenizer core that need no Python: a small vocabulary
// built with from_ranks, encoded against a naive merge loop, the limit of
// spill_ids (lowered for the test), added tokens, shared vocabularies and
// fork sizing.
#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bpe/bpe.h"
#include "bpe/driver_choice.h"
#include "bpe/encode.h"
#include "check.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/hf_records.h"
#include "pretokenize/fast/r50k.h"
#include "util/interrupt.h"
#include "util/nfc.h"

using namespace quorvex;

namespace {

using Ids = std::vector<uint32_t>;

StateConfig spill_limited(uint64_t limit) {
    StateConfig config;
    config.spill_limit = limit;
    return config;
}

// 256 single bytes in order, then the multi-byte tokens of `extra`, each the
// merge of two earlier tokens.
std::vector<std::string> small_vocab(const std::vector<std::string>& extra) {
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
    tokens.insert(tokens.end(), extra.begin(), extra.end());
    return tokens;
}

const std::vector<std::string> EXTRA = {"th", "he", "the", " t", " the", "in", "ing", "an", "  ", "    ", "er"};

Vocabulary vocabulary(const std::vector<std::string>& extra = EXTRA) {
    auto built = from_ranks(small_vocab(extra));
    CHECK(std::holds_alternative<Vocabulary>(built));
    return std::move(std::get<Vocabulary>(built));
}

Tokenizer make(const std::vector<std::string>& extra = EXTRA) { return make_tokenizer(freeze(vocabulary(extra))); }

// The r50k pretokens of `text` (scalar step), each merged by tiktoken's loop.
Ids naive_encode(const std::vector<std::string>& extra, const std::string& text) {
    std::map<std::string, uint32_t> ranks;
    const std::vector<std::string> tokens = small_vocab(extra);
    for (size_t i = 0; i < tokens.size(); ++i) ranks[tokens[i]] = static_cast<uint32_t>(i);
    Ids out;
    R50kPretokens it(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, DriverPath::Scalar);
    while (auto piece = next_pretoken_slice_r50k_path(it, DriverPath::Scalar)) {
        const Ids ids =
            qvtest::tiktoken_merge(std::string(reinterpret_cast<const char*>(piece->data()), piece->size()), ranks);
        out.insert(out.end(), ids.begin(), ids.end());
    }
    return out;
}

Ids encode(Tokenizer& t, const std::string& text) {
    IdBuffer ids;
    encode_into(t, reinterpret_cast<const uint8_t*>(text.data()), text.size(), ids);
    return Ids(ids.data(), ids.data() + ids.size());
}

bool cached(const Tokenizer& t, const std::string& piece) {
    const PretokenKey key = cache_key_of(piece);
    return pretoken_cache_probe(t.piece_cache, key.lo, key.hi, cache_key_hash(key.lo, key.hi, hash_features(t.config)))
        .found;
}

template <class F>
bool throws_internal(F&& fn, const char* expect = nullptr) {
    try {
        fn();
    } catch (const InternalFailure& f) {
        return expect == nullptr || f.message.find(expect) != std::string::npos;
    }
    return false;
}

std::string random_text(std::mt19937& rng, size_t n) {
    static const char alphabet[] = "the ing an er  \n\tq'sx1";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
    return s;
}

}  // namespace

TEST(encodes_like_the_naive_merge_loop) {
    Tokenizer t = make();
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        const std::string text = random_text(rng, rng() % 400);
        CHECK(encode(t, text) == naive_encode(EXTRA, text));
        CHECK(encode(t, text) == naive_encode(EXTRA, text));
    }
    Tokenizer fork = fork_for_bytes(t, 12345);
    const std::string text = random_text(rng, 5000);
    CHECK(encode(fork, text) == encode(t, text));
}

TEST(forks_start_from_the_prewarmed_caches) {
    // Forks copy the prewarmed entries (as they are, or rehashed into a
    // larger table for a large input) and nothing the template cached since.
    Tokenizer t = make();
    const std::string text = "qzxjk qzxjkq thing thinge";
    CHECK(encode(t, text) == naive_encode(EXTRA, text));
    CHECK(cached(t, "qzxjk"));
    const Tokenizer fresh = make_tokenizer(t.vocab);
    for (const uint64_t bytes : {uint64_t{0}, uint64_t{12345}, uint64_t{1} << 26}) {
        Tokenizer fork = fork_for_bytes(t, bytes);
        CHECK(fork.prewarmed == t.prewarmed);
        CHECK(!cached(fork, "qzxjk"));
        CHECK_EQ(fork.piece_cache.len, fresh.piece_cache.len);
        CHECK(fork.piece_cache.capacity >= fork_cache_min_capacity(bytes));
        for (uint64_t i = 0; i < fresh.piece_cache.capacity; ++i) {
            const PretokenCacheEntry& e = fresh.piece_cache.entries[i];
            if (cache_slot_empty(e)) continue;
            const CacheProbe probe = pretoken_cache_probe(fork.piece_cache, e.key_lo, e.key_hi,
                                                          cache_key_hash(e.key_lo, e.key_hi, hash_features(fork.config)));
            CHECK(probe.found);
            if (!probe.found) continue;
            Ids want, got;
            append_cache_ids(e.value, e.extra, fresh.spill_ids, want);
            append_cache_ids(probe.slot->value, probe.slot->extra, fork.spill_ids, got);
            CHECK(want == got);
        }
        CHECK(encode(fork, text) == naive_encode(EXTRA, text));
        CHECK(cached(fork, "qzxjk"));
        CHECK(encode(fork, text) == naive_encode(EXTRA, text));
    }
}

TEST(spill_limit_stops_caching_without_changing_ids) {
    const std::shared_ptr<const Vocabulary> vocab = freeze(vocabulary());
    const size_t prewarmed = make_tokenizer(vocab).spill_ids.size();
    // No merges inside these: five ids each (spilled), and a long piece.
    const std::string spilling = "qzxjk";
    const std::string long_piece = " qzxjkqzxjkqzxjkqzxjk";
    const std::string text = spilling + long_piece + "\n" + spilling + long_piece;
    const Ids expected = naive_encode(EXTRA, text);

    Tokenizer t = make_tokenizer(vocab, 0, spill_limited(prewarmed + 4));  // room for four more ids, not five
    CHECK_EQ(t.spill_ids.size(), prewarmed);
    for (int i = 0; i < 3; ++i) CHECK(encode(t, text) == expected);
    CHECK_EQ(t.spill_ids.size(), prewarmed);
    CHECK(!cached(t, spilling));
    CHECK(t.long_piece_cache.empty());

    // Inline entries are not limited.
    CHECK(encode(t, "thing") == naive_encode(EXTRA, "thing"));
    CHECK(cached(t, "thing"));

    // Without the limit, both kinds are cached at their first occurrence.
    Tokenizer free = make_tokenizer(vocab);
    CHECK(encode(free, text) == expected);
    CHECK(cached(free, spilling));
    CHECK_EQ(free.long_piece_cache.size(), size_t{1});
    CHECK_EQ(free.spill_ids.size(), prewarmed + 5 + long_piece.size());
    CHECK(encode(free, text) == expected);

    // Exactly at the limit: the list may end at the limit, not past it.
    Tokenizer u = make_tokenizer(vocab, 0, spill_limited(prewarmed + 5));
    CHECK(encode(u, spilling) == naive_encode(EXTRA, spilling));
    CHECK(cached(u, spilling));
}

TEST(document_keyed_maps_bound_their_probes) {
    // With a bound of one slot, a key whose home is taken is refused; every
    // key taken is found, none refused is, and growth keeps the count right.
    BytesMap<uint32_t, 1> map;
    std::vector<bool> stored;
    for (uint32_t i = 0; i < 3000; ++i) stored.push_back(map.insert_or_assign("key " + std::to_string(i), i));
    const size_t taken = static_cast<size_t>(std::count(stored.begin(), stored.end(), true));
    CHECK(taken < stored.size() && taken > 0);
    size_t found = 0;
    for (uint32_t i = 0; i < 3000; ++i) {
        const uint32_t* value = map.find("key " + std::to_string(i));
        found += value != nullptr;
        if (value != nullptr) CHECK_EQ(*value, i);
    }
    CHECK_EQ(found, map.size());
    CHECK(map.size() <= taken);  // growth may drop a key that no longer fits its bound
}

TEST(flat_map_assigns_a_held_key_without_growing) {
    // Filled to its growth threshold (8 keys in 16 slots), the map takes new
    // values for the keys it holds in place; only a new key grows it.
    BytesMap<uint32_t> map;
    for (uint32_t i = 0; i < 8; ++i) CHECK(map.insert_or_assign("key " + std::to_string(i), i));
    const size_t room = map.room();
    for (uint32_t i = 0; i < 8; ++i) CHECK(map.insert_or_assign("key " + std::to_string(i), i + 100));
    CHECK_EQ(map.room(), room);
    CHECK_EQ(map.size(), size_t{8});
    for (uint32_t i = 0; i < 8; ++i) CHECK_EQ(*map.find("key " + std::to_string(i)), i + 100);
    CHECK(map.insert_or_assign("key 8", 8));
    CHECK(map.room() > room);
    for (uint32_t i = 0; i < 8; ++i) CHECK_EQ(*map.find("key " + std::to_string(i)), i + 100);
    CHECK_EQ(*map.find("key 8"), 8u);
}

template <size_t ProbeLimit>
void check_erase_against_oracle() {
    // Random inserts, replacements and erases over a few keys in maps of 16
    // to 64 slots, so that probe runs form and wrap past the table's end; an
    // erase that left a hole in a run would hide the entries behind it.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        BytesMap<uint32_t, ProbeLimit> map;
        std::map<std::string, uint32_t> oracle;
        const uint32_t keys = 4 + trial % 28;
        for (int step = 0; step < 200; ++step) {
            const std::string key = std::string("k").append(std::to_string(rng() % keys));
            if (rng() % 3 == 0) {
                CHECK_EQ(map.erase(key), oracle.erase(key) == 1);
            } else {
                const uint32_t value = rng();
                if (map.insert_or_assign(key, value)) oracle[key] = value;
            }
            CHECK_EQ(map.size(), oracle.size());
        }
        for (uint32_t k = 0; k < keys; ++k) {
            const std::string key = std::string("k").append(std::to_string(k));
            const uint32_t* found = map.find(key);
            const auto it = oracle.find(key);
            CHECK_EQ(found != nullptr, it != oracle.end());
            if (found != nullptr && it != oracle.end()) CHECK_EQ(*found, it->second);
        }
        size_t visited = 0;
        map.for_each([&](std::string_view key, uint32_t value) {
            ++visited;
            const auto it = oracle.find(std::string(key));
            CHECK(it != oracle.end() && it->second == value);
        });
        CHECK_EQ(visited, oracle.size());
    }
}

TEST(flat_maps_erase_keeps_every_other_entry_reachable) {
    check_erase_against_oracle<0>();
    check_erase_against_oracle<DOCUMENT_KEY_PROBE_LIMIT>();
    BytesMap<uint32_t> empty;
    CHECK(!empty.erase("x"));
    empty.insert_or_assign("", 5);  // the empty key is a key like any other
    CHECK(empty.erase(""));
    CHECK(empty.empty() && empty.find("") == nullptr);
}

TEST(flat_map_reserved_in_steps_is_whole_or_unchanged) {
    // 2^21 slots of 32 bytes: 32 huge-page steps, a call between each two.
    BytesMap<uint32_t, DOCUMENT_KEY_PROBE_LIMIT> map;
    size_t calls = 0;
    map.reserve_empty_in_steps(size_t{1} << 20, [&] { ++calls; });
    CHECK_EQ(map.room(), size_t{1} << 20);
    CHECK_EQ(calls, map.memory_bytes() / (size_t{2} << 20) - 1);
    for (uint32_t i = 0; i < 1000; ++i) CHECK(map.insert_or_assign("key " + std::to_string(i), i));
    for (uint32_t i = 0; i < 1000; ++i) CHECK(map.find("key " + std::to_string(i)) != nullptr);

    // Stopped after its third step: the map keeps its old table and works on.
    BytesMap<uint32_t, DOCUMENT_KEY_PROBE_LIMIT> stopped;
    stopped.reserve(100);
    const size_t room = stopped.room();
    calls = 0;
    bool thrown = false;
    try {
        stopped.reserve_empty_in_steps(size_t{1} << 20, [&] {
            if (++calls == 3) throw Interrupted{};
        });
    } catch (const Interrupted&) {
        thrown = true;
    }
    CHECK(thrown);
    CHECK_EQ(stopped.room(), room);
    CHECK(stopped.insert_or_assign("after", 7) && *stopped.find("after") == 7);
}

TEST(token_index_maps_bytes_to_ids_as_listed) {
    // Later ids win for repeated bytes, null and empty entries share the
    // empty key, ids start at first_id, and the table grows past what it
    // reserved (add_special_token adds to it).
    const TokenList tokens = {make_shared_bytes("ab"), nullptr, make_shared_bytes("cd"), make_shared_bytes("ab"),
                              empty_shared_bytes(), make_shared_bytes(std::string("\0x", 2))};
    const TokenIndex index = index_tokens(tokens, 10);
    CHECK_EQ(index.size(), size_t{4});
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"ab", 13}, {"cd", 12}, {"", 14}, {std::string("\0x", 2), 15}};
    for (const auto& [bytes, id] : expected) {
        const uint32_t* found = index.find(bytes);
        CHECK(found != nullptr && *found == id);
        CHECK(vocab_lookup(index).find(bytes) == std::optional<uint32_t>(id));
    }
    CHECK(index.find("a") == nullptr && index.find(std::string_view("\0", 1)) == nullptr);

    // A list that is mostly gaps (a vocabulary with one id far past the
    // rest) is sized by its keys, not by its length.
    TokenList sparse(4'000'000, empty_shared_bytes());
    sparse[7] = make_shared_bytes("ab");
    sparse.back() = make_shared_bytes("far");
    const TokenIndex sparse_index = index_tokens(sparse, 0);
    CHECK_EQ(sparse_index.size(), size_t{3});
    CHECK(*sparse_index.find("far") == 3'999'999 && *sparse_index.find("ab") == 7 && *sparse_index.find("") == 3'999'998);
    CHECK(sparse_index.memory_bytes() < (size_t{1} << 16));

    Vocabulary v = vocabulary();
    const uint32_t n = static_cast<uint32_t>(vocab_size(v));
    for (uint32_t i = 0; i < 200; ++i) add_special_token(v, "<s" + std::to_string(i) + ">", n + i);
    // Bytes the vocabulary has, at a free id: the encoder takes the new id.
    add_special_token(v, "the", n + 200);
    CHECK_EQ(v.encoder.size(), size_t{n} + 200);
    for (uint32_t i = 0; i < 200; ++i) CHECK(*v.encoder.find("<s" + std::to_string(i) + ">") == n + i);
    CHECK(*v.encoder.find("the") == n + 200);
    CHECK(*v.encoder.find("th") == 256);
}

TEST(seeded_hash_has_no_collisions_every_seed_shares) {
    // An earlier form of the hash multiplied (bytes 8-15 XOR a constant) by
    // the rest, so every string holding that constant there hashed alike
    // under any seed; likewise for the last 8 bytes against the constant
    // XOR the length.
    const uint64_t zeroing = 0x8ebc6af09c88c6e3ull;
    for (const uint64_t seed : {uint64_t{1}, uint64_t{0x517cc1b727220a95}, process_seed()}) {
        std::vector<uint64_t> hashes;
        for (uint64_t i = 0; i < 64; ++i) {
            char middle[24];
            std::memcpy(middle, &i, 8);
            std::memcpy(middle + 8, &zeroing, 8);
            std::memset(middle + 16, 'x', 8);
            hashes.push_back(hash_bytes_seeded(middle, 24, seed));
            char tail[16];
            const uint64_t last = zeroing ^ 16;
            std::memcpy(tail, &i, 8);
            std::memcpy(tail + 8, &last, 8);
            hashes.push_back(hash_bytes_seeded(tail, 16, seed));
        }
        std::sort(hashes.begin(), hashes.end());
        CHECK(std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end());
    }
}

TEST(from_ranks_derives_the_same_merges_when_pair_ranks_refuses) {
    // from_ranks derives through PairRanks until the table refuses a merge,
    // then through the merge map. 100 two-byte tokens whose pairs have one
    // of two neighbouring home slots (in a table of 256 slots for the 120
    // merges) make the 66th refused; the three-byte tokens after them are
    // derived through the merge map. Every merge must be the pair tiktoken's
    // loop gives over the earlier tokens, and build_pair_ranks refuses the
    // merges as a whole.
    std::vector<std::string> extra;
    const uint64_t home = pair_ranks_home(pair_ranks_key('a', 'a'), 64 - 8);
    for (uint32_t l = 0x21; l < 0x7F && extra.size() < 100; ++l)
        for (uint32_t r = 0; r < 256 && extra.size() < 100; ++r)
            if (((pair_ranks_home(pair_ranks_key(l, r), 64 - 8) - home) & 255) < 2)
                extra.push_back(std::string{static_cast<char>(l), static_cast<char>(r)});
    CHECK_EQ(extra.size(), size_t{100});
    for (size_t i = 0; i < 20; ++i) extra.push_back(extra[i * 5] + extra[i * 5 + 1].substr(0, 1));
    const std::vector<std::string> tokens = small_vocab(extra);
    Vocabulary v = vocabulary(extra);
    CHECK(v.pair_ranks == nullptr);
    std::map<std::string, uint32_t> earlier;
    std::vector<std::array<uint32_t, 3>> expected;
    for (uint32_t id = 0; id < tokens.size(); ++id) {
        if (tokens[id].size() >= 2) {
            const Ids parts = qvtest::tiktoken_merge(tokens[id], earlier);
            CHECK_EQ(parts.size(), size_t{2});
            if (parts.size() == 2) expected.push_back({parts[0], parts[1], id});
        }
        earlier[tokens[id]] = id;
    }
    CHECK(merges_by_priority(v) == expected);
}

// The span filter of a vocabulary that vouches that its merges join bytes,
// built on that word from the tokens in id order, must hold exactly the bits
// of the one built by checking each merge in slot order.
void check_vouched_span_filter(const Vocabulary& v) {
    CHECK(v.merges_join_bytes);
    const ByteRemapping* remap = v.byte_remapping ? &*v.byte_remapping : nullptr;
    const auto fast = build_span_filter(v.merges, v.decoder, remap, true);
    const auto checked = build_span_filter(v.merges, v.decoder, remap, false);
    CHECK(fast != nullptr && checked != nullptr);
    if (fast == nullptr || checked == nullptr) return;
    CHECK(fast->foreign == checked->foreign && fast->any_foreign == checked->any_foreign);
    CHECK_EQ(fast->lines.size(), checked->lines.size());
    CHECK(std::memcmp(fast->lines.data(), checked->lines.data(), fast->lines.size() * sizeof(SpanFilter::Line)) == 0);
}

TEST(span_filter_of_vouched_merges_equals_the_checked_one) {
    std::vector<std::vector<std::string>> lists = {small_vocab(EXTRA)};
    for (const char* name : {"r50k_base.tiktoken", "o200k_base.tiktoken"})
        if (auto path = qvtest::shared_data_file(std::string("tokenizers/") + name))
            lists.push_back(qvtest::read_rank_tokens(*path));
    for (std::vector<std::string>& list : lists) {
        auto built = from_ranks(std::move(list));
        CHECK(std::holds_alternative<Vocabulary>(built));
        if (std::holds_alternative<Vocabulary>(built)) check_vouched_span_filter(std::get<Vocabulary>(built));
    }
    // Byte-level tokenizer.json files, whose merges are found by their bytes
    // (llama3 lists many tokens under two or more splits; it merges nothing
    // while encoding, with ignore_merges, but its filter is built here).
    for (const char* name : {"gpt2", "gpt4o", "qwen3", "llama3"}) {
        auto path = qvtest::shared_data_file(std::string("hf/") + name + "/tokenizer.json");
        if (!path) continue;
        auto json = read_tokenizer_json(*path);
        CHECK(std::holds_alternative<TokenizerJson>(json));
        if (!std::holds_alternative<TokenizerJson>(json)) continue;
        auto loaded = load_hf_bpe(std::get<TokenizerJson>(json));
        CHECK(std::holds_alternative<Tokenizer>(loaded));
        if (std::holds_alternative<Tokenizer>(loaded)) check_vouched_span_filter(*std::get<Tokenizer>(loaded).vocab);
    }
}

TEST(from_ranks_failures) {
    CHECK(throws_internal([] { (void)from_ranks(small_vocab({"abc", "ab"})); }, "right: 2"));
    std::vector<std::string> missing = small_vocab({});
    missing['q'] = "";
    missing.push_back("aq");
    CHECK(throws_internal([&] { (void)from_ranks(missing); }, "0x71"));
    std::vector<std::string> no_newline = small_vocab({});
    no_newline['\n'] = "";
    auto built = from_ranks(no_newline);
    CHECK(std::holds_alternative<ErrorReport>(built));
    CHECK_EQ(std::get<ErrorReport>(built).message(),
             std::string("Byte remapping failed: no single-byte vocab entry for byte 0x0a"));
}

TEST(added_tokens_and_segments) {
    Vocabulary v = vocabulary();
    const uint32_t n = static_cast<uint32_t>(vocab_size(v));
    add_special_token(v, "<|endoftext|>", n);
    CHECK_EQ(vocab_size(v), size_t{n} + 1);
    Tokenizer t = make_tokenizer(freeze(std::move(v)));
    CHECK(encode(t, "<|endoftext|>") == Ids{n});
    Ids expected = naive_encode(EXTRA, "the");
    expected.push_back(n);
    const Ids tail = naive_encode(EXTRA, " thing");
    expected.insert(expected.end(), tail.begin(), tail.end());
    CHECK(encode(t, "the<|endoftext|> thing") == expected);
    CHECK(encode(t, "") == Ids{});

    IdBuffer ids;
    encode_pretokens(t.vocab->fast_kind, ids, t, Segment::special(77));
    encode_pretokens(t.vocab->fast_kind, ids, t, Segment::text_of(nullptr, 0));
    CHECK_EQ(ids.size(), size_t{1});
    CHECK_EQ(ids[0], 77u);
}

TEST(an_added_token_piece_without_a_cache_entry_keeps_its_ids) {
    // A piece equal to an added token the encoder knows resolves to the
    // encoder's id from the cache; after NFC, "e" + U+0301 is such a piece
    // ("é" merges to 256 but the added token took the encoder's entry). When
    // its entry is gone (as when its probe had no room), a miss gives the
    // same id, not the merge.
    Vocabulary v = vocabulary({"\xC3\xA9"});
    add_special_token(v, "\xC3\xA9", 300);
    v.normalize_nfc = true;
    Tokenizer t = make_tokenizer(freeze(std::move(v)));
    const std::string decomposed = "e\xCC\x81";
    CHECK(encode(t, decomposed) == Ids{300});
    const PretokenKey key = cache_key_of("\xC3\xA9");
    const CacheProbe probe =
        pretoken_cache_probe(t.piece_cache, key.lo, key.hi, cache_key_hash(key.lo, key.hi, hash_features(t.config)));
    CHECK(probe.found);
    *probe.slot = PretokenCacheEntry{0, 0, 0, 0};
    --t.piece_cache.len;
    CHECK(!cached(t, "\xC3\xA9"));
    CHECK(encode(t, decomposed) == Ids{300});
    CHECK(encode(t, decomposed + "." + decomposed) == (Ids{300, '.', 300}));
}

TEST(states_share_one_frozen_vocabulary) {
    Tokenizer t = make();
    Tokenizer fork = fork_for_bytes(t, 0);
    CHECK(fork.vocab == t.vocab);
    CHECK(fork.piece_cache.entries != t.piece_cache.entries);
    // Extending a vocabulary means building another one; states over the
    // first keep theirs.
    Vocabulary wider = *t.vocab;
    add_special_token(wider, "<x>", 400);
    Tokenizer other = make_tokenizer(freeze(std::move(wider)));
    CHECK_EQ(vocab_size(*t.vocab), size_t{256 + EXTRA.size()});
    CHECK_EQ(vocab_size(*other.vocab), size_t{401});
    CHECK(t.vocab->encoder.find(std::string_view("<x>")) == nullptr);
    CHECK(encode(other, "a<x>") == (Ids{'a', 400}));
    CHECK(encode(t, "a<x>") == naive_encode(EXTRA, "a<x>"));
    CHECK(encode(fork, "a<x>") == naive_encode(EXTRA, "a<x>"));
}

TEST(slow_path_leaves_headroom) {
    Tokenizer t = make();
    IdBuffer ids;
    const std::string piece = "qzxjqzxjqzxjqzxjqzxj";
    const size_t n = lookup_piece_cached(t, reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), 0, 0, 0,
                                         ids, 0);
    CHECK_EQ(n, piece.size());
    CHECK(ids.capacity() - ids.size() >= OUTPUT_HEADROOM);
}

TEST(fork_sizing) {
    CHECK_EQ(fork_cache_min_capacity(0), uint64_t{65536});
    CHECK_EQ(fork_cache_min_capacity(1000000), uint64_t{65536});
    CHECK_EQ(fork_cache_min_capacity(2909859), uint64_t{65536});
    CHECK_EQ(fork_cache_min_capacity(2909860), uint64_t{131072});
    CHECK_EQ(fork_cache_min_capacity(10000000), uint64_t{262144});
    CHECK_EQ(fork_cache_min_capacity(100000000), uint64_t{1048576});
    CHECK_EQ(fork_cache_min_capacity(778974034), uint64_t{2097152});
    CHECK_EQ(fork_cache_min_capacity(778974035), uint64_t{4194304});
    CHECK_EQ(fork_cache_min_capacity(UINT64_MAX), uint64_t{4194304});
    CHECK_EQ(fork_spill_capacity(255), uint64_t{0});
    CHECK_EQ(fork_spill_capacity(256), uint64_t{1});
    CHECK_EQ(fork_spill_capacity(uint64_t{1} << 32), uint64_t{16777216});
    CHECK_EQ(fork_long_piece_capacity(8191), uint64_t{0});
    CHECK_EQ(fork_long_piece_capacity(8192), uint64_t{1});
    CHECK_EQ(fork_long_piece_capacity(uint64_t{1} << 33), uint64_t{1048576});
}

TEST(nfc_leaves_characters_of_later_unicode_in_place) {
    // Marks and a composition HuggingFace tokenizers' Unicode 9.0 does not
    // know (U+1ACD, U+16FF0, U+11930) are starters that combine with
    // nothing; the marks it knows still move and compose around them.
    const std::pair<std::string, std::string> cases[] = {
        {"q\xcd\x85\xe1\xab\x8d", "q\xcd\x85\xe1\xab\x8d"},                  // U+0345 U+1ACD stay
        {"q\xe1\xab\x8d\xcd\x85\xcc\xb4", "q\xe1\xab\x8d\xcc\xb4\xcd\x85"},      // U+0334 moves before U+0345 only
        {"a\xf0\x96\xbf\xb0\xcc\x81", "a\xf0\x96\xbf\xb0\xcc\x81"},              // U+0301 does not reach the a
        {"a\xcc\x81\xf0\x96\xbf\xb0", "\xc3\xa1\xf0\x96\xbf\xb0"},              // before it, it does
        {"\xf0\x91\xa4\xb5\xf0\x91\xa4\xb0", "\xf0\x91\xa4\xb5\xf0\x91\xa4\xb0"},  // U+11935 U+11930 stay apart
        {"\xf0\x91\xa4\xb8", "\xf0\x91\xa4\xb8"},                            // U+11938 stays whole
    };
    for (const auto& [text, expected] : cases) {
        const auto* p = reinterpret_cast<const uint8_t*>(text.data());
        std::string out;
        nfc_append(p, text.size(), out);
        CHECK(out == expected);
        // ICU's own quick check passes only text that is in both forms.
        CHECK(needs_nfc(p, text.size()) || out == text);
    }
}

TEST(nfc_in_pieces_equals_nfc_of_the_whole) {
    // Decomposed Latin with stacked marks, Hangul jamo, composed text, and
    // marks of a later Unicode with marks around them.
    const std::string units[] = {"e\xcc\x81", "a\xcc\xa8\xcc\x81\xcc\xa3", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8",
                                 "\xc3\xa9", "x", " ", "\xe4\xb8\xad", "\xef\xac\x81", "\xe1\xba\x9b\xcc\xa3",
                                 "a\xe1\xab\x8d\xcc\x81", "\xcd\x85\xf0\x96\xbf\xb0\xcc\xb4"};
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        std::string text;
        for (int i = 0; i < 200; ++i) text += units[rng() % (sizeof units / sizeof units[0])];
        const auto* p = reinterpret_cast<const uint8_t*>(text.data());
        std::string whole;
        nfc_append(p, text.size(), whole, 0x7FFFFFFF);
        CHECK(whole != text);
        // Pieces of 24 bytes or more always find a boundary in their second half here.
        for (size_t piece : {24, 25, 31, 40, 64, 1000}) {
            std::string pieces = "prefix:";
            nfc_append(p, text.size(), pieces, piece);
            CHECK(pieces == "prefix:" + whole);
        }
    }
}

// ---------------------------------------------------------------------------
// Whole characters as starting ids

namespace {

// Text of multi-byte characters with skewed frequencies, a few ASCII letters
// and spaces, and stray bytes (a lone continuation byte, a lead byte without
// its continuation), so that training learns merges inside characters,
// across their edges and with spaces, at every priority.
struct CharText {
    std::vector<std::string> units = {"\xd0\xb0", "\xd0\xb5", "\xd0\xb1", "\xd1\x8b", "\xd0\xb6", " ", "a", "b",
                                      "\xe4\xb8\xad", "\xe6\x96\x87", "\xe3\x81\xae", "\xe3\x82\xa2", "\xd9\x84",
                                      "\xea\xb0\x80", "\x80", "\xd0", "\xe4\xb8", "\xc3\xa9", "\xef\xbc\x8c"};
    std::discrete_distribution<size_t> pick;
    explicit CharText(std::mt19937& rng) {
        std::vector<double> w;
        for (size_t i = 0; i < units.size(); ++i) w.push_back(1.0 / (1.0 + static_cast<double>(rng() % 12)));
        pick = std::discrete_distribution<size_t>(w.begin(), w.end());
    }
    std::string text(std::mt19937& rng, size_t units_count) {
        std::string s;
        for (size_t i = 0; i < units_count; ++i) s += units[pick(rng)];
        return s;
    }
};

// Greedy training on the bytes of `words`: `count` merges, each the most
// frequent adjacent pair (ties: the smaller pair), merged id 256 + k. With
// `shuffled`, merged ids are a permutation of those, so that a merge's
// priority need not exceed its parts'.
Vocabulary trained_vocabulary(std::mt19937& rng, const std::vector<std::string>& words, size_t count,
                              bool shuffled) {
    std::vector<Ids> seqs;
    for (const std::string& w : words) {
        Ids ids;
        for (unsigned char c : w) ids.push_back(c);
        seqs.push_back(ids);
    }
    std::vector<uint32_t> new_ids(count);
    std::iota(new_ids.begin(), new_ids.end(), 256u);
    if (shuffled) std::shuffle(new_ids.begin(), new_ids.end(), rng);
    TokenList tokens;
    for (int b = 0; b < 256; ++b) tokens.push_back(make_shared_bytes(std::string(1, static_cast<char>(b))));
    tokens.resize(256 + count, empty_shared_bytes());
    MergeMap merges;
    for (size_t k = 0; k < count; ++k) {
        std::map<std::pair<uint32_t, uint32_t>, size_t> counts;
        for (const Ids& w : seqs)
            for (size_t i = 0; i + 1 < w.size(); ++i) ++counts[{w[i], w[i + 1]}];
        std::pair<uint32_t, uint32_t> best{};
        size_t best_count = 0;
        for (const auto& [pair, c] : counts)
            if (c > best_count) best = pair, best_count = c;
        CHECK(best_count > 0);
        const uint32_t merged = new_ids[k];
        merges.insert_or_assign(best.first, best.second, merged);
        tokens[merged] = make_shared_bytes(*tokens[best.first] + *tokens[best.second]);
        qvtest::replace_pair(seqs, best.first, best.second, merged);
    }
    return build_vocabulary(std::move(merges), std::move(tokens), std::nullopt);
}

// A frozen vocabulary trained on 400 words of `source`, with 60 to 259
// merges (shuffled ids when `shuffled`).
std::shared_ptr<const Vocabulary> vocabulary_of_words(std::mt19937& rng, CharText& source, bool shuffled) {
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) words.push_back(source.text(rng, 1 + rng() % 8));
    return freeze(trained_vocabulary(rng, words, 60 + rng() % 200, shuffled));
}

// The leftmost pair of lowest priority merges until none does.
Ids naive_merge(const MergeMap& merges, const std::string& bytes) {
    Ids ids(bytes.begin(), bytes.end());
    for (auto& id : ids) id &= 0xFF;
    for (;;) {
        size_t at = SIZE_MAX;
        uint32_t best = NO_MERGE;
        for (size_t i = 0; i + 1 < ids.size(); ++i) {
            const uint32_t* m = merges.find(ids[i], ids[i + 1]);
            if (m != nullptr && *m < best) best = *m, at = i;
        }
        if (at == SIZE_MAX) return ids;
        ids[at] = best;
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
}

}  // namespace

TEST(whole_character_starts_merge_like_bytes) {
    std::mt19937 rng(11);
    size_t taken = 0, refused = 0;
    for (int round = 0; round < 12; ++round) {
        CharText source(rng);
        const std::shared_ptr<const Vocabulary> v = vocabulary_of_words(rng, source, round % 2);
        CHECK(v->char_starts != nullptr);
        if (!v->char_starts) continue;
        MergeScratch scratch;
        for (int i = 0; i < 400; ++i) {
            const std::string text = source.text(rng, rng() % 40);
            const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
            const Ids want = naive_merge(v->merges, text);
            Ids start(text.size() + 1);
            const size_t n = char_start_ids(*v->char_starts, nullptr, bytes, text.size(), start.data());
            start.resize(n);
            if (n < text.size()) ++taken;
            for (size_t p = 0; p + 1 < text.size(); ++p) {
                // A character with an entry that was not taken here.
                const uint64_t e = char_starts_entry(*v->char_starts, bytes + p, 2) |
                                   char_starts_entry(*v->char_starts, bytes + p, 3);
                if ((e & CharStarts::PRESENT) && !(e & CharStarts::STAYS_BYTES) && n == text.size()) ++refused;
            }
            Ids merged = start;
            merge_fast(*v->pair_ranks, merged, scratch);
            CHECK(merged == want);
            merged = start;
            merge_map(v->merges, merged, scratch);
            CHECK(merged == want);
            if (text.size() <= MERGE_SMALL_MAX_BYTES) {
                uint32_t out[MERGE_SMALL_MAX_BYTES];
                const size_t k = merge_small(nullptr, v->pair_ranks.get(), v->merges, v->char_starts.get(), bytes,
                                             text.size(), out);
                CHECK(Ids(out, out + k) == want);
            }
            // A single character: its entry holds what it merges to alone.
            for (size_t len : {2, 3}) {
                if (text.size() < len) continue;
                const uint64_t e = char_starts_entry(*v->char_starts, bytes, len);
                if (!(e & CharStarts::PRESENT)) continue;
                const Ids alone = naive_merge(v->merges, text.substr(0, len));
                if (e & CharStarts::STAYS_BYTES) {
                    CHECK(alone.size() == len);
                } else {
                    CHECK(alone.size() == (e & CharStarts::TWO_IDS ? 2u : 1u));
                    CHECK(alone[0] == (e & CharStarts::MAX_ID));
                }
            }
        }
        // Whole documents through the encoder (cut pieces, the cache and
        // long pieces), against each r50k pretoken merged naively.
        Tokenizer t = make_tokenizer(v);
        for (int i = 0; i < 60; ++i) {
            const std::string text = source.text(rng, rng() % 300);
            Ids want;
            R50kPretokens it(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, DriverPath::Scalar);
            while (auto piece = next_pretoken_slice_r50k_path(it, DriverPath::Scalar)) {
                const Ids ids = naive_merge(v->merges, std::string(reinterpret_cast<const char*>(piece->data()),
                                                                   piece->size()));
                want.insert(want.end(), ids.begin(), ids.end());
            }
            CHECK(encode(t, text) == want);
        }
    }
    // Both outcomes occur: characters started whole, and characters whose
    // neighbours ruled it out.
    CHECK(taken > 0);
    CHECK(refused > 0);
}

// The span filter finds every merge's window at the merge's own join (the
// bits of one position share a cache line, chosen by the join's two bytes):
// no position where a merge of the vocabulary may join is ever a cut point.
TEST(span_filter_never_cuts_at_a_merge_join) {
    std::mt19937 rng(12);
    size_t joins = 0;
    for (int round = 0; round < 8; ++round) {
        CharText source(rng);
        const std::shared_ptr<const Vocabulary> v = vocabulary_of_words(rng, source, round % 2);
        CHECK(v->span_filter != nullptr);
        if (!v->span_filter) continue;
        v->merges.for_each([&](uint32_t left, uint32_t right, uint32_t) {
            // A byte either side: the filter tests positions 2 .. len - 2.
            const std::string piece = "x" + *v->decoder[left] + *v->decoder[right] + "x";
            CHECK(!v->span_filter->cuttable(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(),
                                            1 + v->decoder[left]->size()));
            ++joins;
        });
    }
    CHECK(joins > 1000);
}

// A character whose lead byte merges with a space first must not start whole
// after a space, and may elsewhere.
TEST(whole_character_start_waits_for_a_space_merge) {
    // 256: " \xd0", 257: "\xd0\xb0", 258: " \xd0\xb0"
    TokenList tokens;
    for (int b = 0; b < 256; ++b) tokens.push_back(make_shared_bytes(std::string(1, static_cast<char>(b))));
    MergeMap merges;
    auto add = [&](uint32_t l, uint32_t r) {
        const uint32_t id = static_cast<uint32_t>(tokens.size());
        tokens.push_back(make_shared_bytes(*tokens[l] + *tokens[r]));
        merges.insert_or_assign(l, r, id);
        return id;
    };
    const uint32_t space_lead = add(0x20, 0xD0);
    const uint32_t a = add(0xD0, 0xB0);
    const uint32_t space_a = add(space_lead, 0xB0);
    const std::shared_ptr<const Vocabulary> v = freeze(build_vocabulary(std::move(merges), std::move(tokens), std::nullopt));
    CHECK(v->char_starts != nullptr);
    const std::string texts[] = {" \xd0\xb0", "\xd0\xb0\xd0\xb0", "x\xd0\xb0", " \xd0\xb0\xd0\xb0"};
    const Ids wants[] = {{space_a}, {a, a}, {'x', a}, {space_a, a}};
    for (size_t i = 0; i < 4; ++i) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(texts[i].data());
        uint32_t out[MERGE_SMALL_MAX_BYTES];
        const size_t k =
            merge_small(nullptr, v->pair_ranks.get(), v->merges, v->char_starts.get(), bytes, texts[i].size(), out);
        CHECK(Ids(out, out + k) == wants[i]);
    }
    Ids start(8);
    // After a space the character starts as bytes; after a letter whole.
    CHECK_EQ(char_start_ids(*v->char_starts, nullptr, reinterpret_cast<const uint8_t*>(" \xd0\xb0"), 3, start.data()),
             size_t{3});
    CHECK_EQ(char_start_ids(*v->char_starts, nullptr, reinterpret_cast<const uint8_t*>("x\xd0\xb0"), 3, start.data()),
             size_t{2});
}

QV_TEST_MAIN()
