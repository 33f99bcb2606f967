// Unit tests of the SentencePiece backend that need no Python: the loader on
// records built in C++, the word cutter, the caches and their reset, the
// normalizer steps, Metaspace, and the charsmap reader on hand-made tries.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bpe/sentencepiece.h"
#include "util/hash.h"
#include "load_tokenizer/hf_sentencepiece.h"
#include "check.h"

using namespace quorvex;

namespace {

const std::string MS = "\xE2\x96\x81";

TokenizerJson base_json(std::vector<std::string> extra = {}, std::vector<MergePair> merges = {}) {
    TokenizerJson json;
    json.model.byte_fallback = true;
    char name[8];
    for (unsigned b = 0; b < 256; ++b) {
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        json.model.vocab.push_back({name, b});
    }
    uint32_t id = 256;
    for (const std::string& t : extra) json.model.vocab.push_back({t, id++});
    json.model.merges = std::move(merges);
    return json;
}

SentencePieceBPE load(const TokenizerJson& json) {
    auto loaded = load_hf_sentencepiece(json);
    if (auto* report = std::get_if<ErrorReport>(&loaded)) {
        std::fprintf(stderr, "load failed: %s\n", report->render().c_str());
        return SentencePieceBPE{};
    }
    return std::move(std::get<SentencePieceBPE>(loaded));
}

std::string load_error(const TokenizerJson& json) {
    auto loaded = load_hf_sentencepiece(json);
    if (auto* report = std::get_if<ErrorReport>(&loaded)) return report->message();
    return "";
}

std::vector<uint32_t> encode(const SentencePieceBPE& m, SentencePieceWorkspace& ws, const std::string& text,
                             bool normalize = true) {
    IdBuffer out;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    if (normalize) encode_document(m, ws, p, text.size(), out);
    else encode_no_normalize(m, ws, p, text.size(), out);
    return std::vector<uint32_t>(out.data(), out.data() + out.size());
}

std::vector<std::string> words(const SentencePieceBPE& m, const std::string& text, bool stm = true) {
    std::vector<std::string> out;
    for (auto [a, b] : sentencepiece_words(m, reinterpret_cast<const uint8_t*>(text.data()), text.size(), stm))
        out.push_back(text.substr(a, b - a));
    return out;
}

PreTokenizerJson metaspace_record(std::optional<bool> split, std::optional<std::string> scheme) {
    PreTokenizerJson pre;
    pre.type = "Metaspace";
    pre.split = split;
    pre.prepend_scheme = std::move(scheme);
    return pre;
}

}  // namespace

TEST(byte_tokens) {
    CHECK_EQ(parse_byte_token("<0x0A>").value_or(0), 0x0A);
    CHECK_EQ(parse_byte_token("<0xfF>").value_or(0), 0xFF);
    CHECK_EQ(parse_byte_token("<0x+F>").value_or(0), 0x0F);
    CHECK(!parse_byte_token("<0x-1>"));
    CHECK(!parse_byte_token("<0x 1>"));
    CHECK(!parse_byte_token("<0x+>"));
    CHECK(!parse_byte_token("<0x0A"));
    CHECK(!parse_byte_token("<0X0A>"));
    CHECK_EQ(sentencepiece_token_bytes("<0xE2>"), std::string("\xE2"));
    CHECK_EQ(sentencepiece_token_bytes(MS), MS);
}

TEST(loader_refusals) {
    TokenizerJson json = base_json();
    json.model.byte_fallback = false;
    CHECK_EQ(load_error(json), std::string("Only byte_fallback tokenizers are supported"));
    json = base_json();
    json.model.type = "WordPiece";
    CHECK_EQ(load_error(json), std::string("Unsupported model type: WordPiece (expected BPE)"));
    json = base_json();
    json.model.vocab.push_back({"x", 0xFFFFFFFFu});
    CHECK_EQ(load_error(json), std::string("Unsupported token id: 4294967295 (ids must be below 4294967295)"));
    json = base_json();
    json.pre_tokenizer = metaspace_record(std::nullopt, std::string("sometimes"));
    CHECK_EQ(load_error(json), std::string("Unsupported Metaspace prepend_scheme: sometimes"));
}

TEST(fast_path_words_and_prefix) {
    TokenizerJson json = base_json({MS, "a", "b", "ab", MS + "a"}, {{"a", "b"}, {MS, "a"}});
    json.pre_tokenizer = metaspace_record(false, std::nullopt);
    SentencePieceBPE m = load(json);
    CHECK(m.word_split == WordSplit::SplitAtRuns);
    CHECK(m.fast_path == MetaspaceFastPath::PrefixUnlessSpace);
    CHECK((words(m, "ab  b") == std::vector<std::string>{"ab", "  b"}));
    auto ws = new_sentencepiece_workspace();
    // "▁a" merges; the second word starts with a space that is a U+2581 too.
    CHECK((encode(m, *ws, "a a") == std::vector<uint32_t>{260, 260}));
    CHECK((encode(m, *ws, "ab") == std::vector<uint32_t>{256, 259}));
    CHECK((encode(m, *ws, " ab") == std::vector<uint32_t>{256, 259}));
    // Without normalization a space is the byte token 0x20.
    CHECK((encode(m, *ws, " ab", false) == std::vector<uint32_t>{0x20, 259}));
    CHECK((encode(m, *ws, "ab") == std::vector<uint32_t>{256, 259}));
}

TEST(word_key_modes_are_separate) {
    TokenizerJson json = base_json({MS, "a"});
    json.pre_tokenizer = metaspace_record(false, std::string("never"));
    SentencePieceBPE m = load(json);
    auto ws = new_sentencepiece_workspace();
    CHECK((encode(m, *ws, " a") == std::vector<uint32_t>{256, 257}));
    CHECK((encode(m, *ws, " a", false) == std::vector<uint32_t>{0x20, 257}));
    CHECK((encode(m, *ws, " a") == std::vector<uint32_t>{256, 257}));
}

TEST(cache_reset_keeps_results) {
    TokenizerJson json = base_json({MS, "a", "b", "c"});
    json.pre_tokenizer = metaspace_record(false, std::nullopt);
    SentencePieceBPE m = load(json);
    auto ws = new_sentencepiece_workspace(7);
    auto fresh = new_sentencepiece_workspace();
    const std::string text = "a b c ab bc ca abc cba bca aaaaaaaaaaaaaaaaaaaaaaaaaaaa a b";
    for (int round = 0; round < 3; ++round) {
        CHECK(encode(m, *ws, text) == encode(m, *fresh, text));
        CHECK(ws->cached_ids.size() <= 7);
    }
    CHECK(ws->cache_resets > 0);
    reset_word_caches(*ws);
    CHECK(ws->cached_ids.empty() && ws->short_word_cache.size() == 0 && ws->long_word_cache.size() == 0);
    CHECK(encode(m, *ws, text) == encode(m, *fresh, text));
}

TEST(short_word_map_probes_are_bounded) {
    // Keys whose first word is the process seed share home slot 0 (one
    // factor of the hash product is 0): only the first
    // DOCUMENT_KEY_PROBE_LIMIT of them are taken, and finding any other stops
    // there.
    ShortWordMap map;
    const size_t count = DOCUMENT_KEY_PROBE_LIMIT + 8;
    for (size_t i = 0; i < count; ++i) {
        const WordKey key{process_seed(), (uint64_t{15} << 56) | (i + 1)};
        CHECK_EQ(map.insert(key, WordRange{static_cast<uint32_t>(i), 1}), i < DOCUMENT_KEY_PROBE_LIMIT);
    }
    CHECK_EQ(map.size(), DOCUMENT_KEY_PROBE_LIMIT);
    for (size_t i = 0; i < count; ++i) {
        const WordRange* found = map.find(WordKey{process_seed(), (uint64_t{15} << 56) | (i + 1)});
        CHECK_EQ(found != nullptr, i < DOCUMENT_KEY_PROBE_LIMIT);
        if (found != nullptr) CHECK_EQ(found->offset, static_cast<uint32_t>(i));
    }
}

TEST(long_word_map_keys) {
    // Keys given one hash share a home and a tag: the bytes tell them apart
    // (lengths that are prefixes of one another, a last byte that differs),
    // and only the first DOCUMENT_KEY_PROBE_LIMIT are taken.
    LongWordMap same;
    std::vector<std::string> keys = {std::string(1, '\0'), std::string(2, '\0'), "k", "k\1", "kk", std::string("kk\0", 3), "kl"};
    for (size_t i = 0; keys.size() < DOCUMENT_KEY_PROBE_LIMIT + 8; ++i) keys.push_back(std::string(20 + i % 7, 'x') + std::to_string(i));
    const uint64_t h = 0x0123456789ABCDEFull;
    for (size_t i = 0; i < keys.size(); ++i)
        CHECK_EQ(same.insert_or_assign_hashed(keys[i].data(), keys[i].size(), h, WordRange{static_cast<uint32_t>(i), 2}),
                 i < DOCUMENT_KEY_PROBE_LIMIT);
    CHECK_EQ(same.size(), DOCUMENT_KEY_PROBE_LIMIT);
    for (size_t i = 0; i < keys.size(); ++i) {
        WordRange found;
        CHECK_EQ(same.find_hashed(keys[i].data(), keys[i].size(), h, found), i < DOCUMENT_KEY_PROBE_LIMIT);
        if (i < DOCUMENT_KEY_PROBE_LIMIT) CHECK_EQ(found.offset, static_cast<uint32_t>(i));
    }
    WordRange found;
    CHECK(!same.find_hashed("k\2", 2, h, found));
    // Hashes that differ in the low half alone, in the tag's lowest bit (one
    // home), in the home.
    LongWordMap near;
    const uint64_t hashes[] = {h, h ^ 1, h ^ (uint64_t{1} << 32), h ^ (uint64_t{1} << 63)};
    const std::string near_keys[] = {"key0", "key1", "key2", "key3"};
    for (uint32_t i = 0; i < 4; ++i) CHECK(near.insert_or_assign_hashed(near_keys[i].data(), 4, hashes[i], WordRange{i, 1}));
    CHECK_EQ(near.size(), size_t{4});
    for (uint32_t i = 0; i < 4; ++i) CHECK(near.find_hashed(near_keys[i].data(), 4, hashes[i], found) && found.offset == i);

    // Many keys through growth, under hashes fixed for the test (a key that
    // finds no room within the probe bound is not stored, and with the
    // process's seed a few in a million do not); a second store of a key
    // replaces its range; clear forgets all and the map fills again.
    LongWordMap map;
    auto key_of = [](size_t i) { return "long word " + std::to_string(i * 7919) + std::string(i % 13, '-'); };
    for (int pass = 0; pass < 2; ++pass) {
        const size_t count = 50000;
        for (size_t i = 0; i < count; ++i) {
            const std::string k = key_of(i);
            CHECK(map.insert_or_assign_hashed(k.data(), k.size(), mix64(i), WordRange{uint32_t(i), 3}));
        }
        CHECK_EQ(map.size(), count);
        for (size_t i = 0; i < count; i += 7) {
            const std::string k = key_of(i);
            CHECK(map.insert_or_assign_hashed(k.data(), k.size(), mix64(i), WordRange{uint32_t(i), 4}));
        }
        CHECK_EQ(map.size(), count);
        for (size_t i = 0; i < count; ++i) {
            const std::string k = key_of(i);
            CHECK(map.find_hashed(k.data(), k.size(), mix64(i), found));
            CHECK(found.offset == i && found.count == (i % 7 == 0 ? 4u : 3u));
        }
        const std::string absent = key_of(count);
        CHECK(!map.find_hashed(absent.data(), absent.size(), mix64(count), found));
        CHECK(map.memory_bytes() > 0);
        map.clear();
        CHECK_EQ(map.size(), size_t{0});
        CHECK_EQ(map.memory_bytes(), size_t{0});
        CHECK(!map.find_hashed(absent.data(), absent.size(), mix64(count), found));
    }
}

TEST(metaspace_blockers) {
    // "a▁" holds an a directly before U+2581: no word starts at a U+2581
    // after an a (nor after a U+2581 run that follows one), one does after a b.
    TokenizerJson json = base_json({MS, "a", "b", "a" + MS, "a" + MS + "a"}, {{"a", MS}, {"a" + MS, "a"}});
    SentencePieceBPE m = load(json);
    CHECK(m.word_split == WordSplit::SplitAtRuns);
    CHECK((m.metaspace_blockers == std::vector<uint32_t>{'a'}));
    CHECK((words(m, "a" + MS + "a", false) == std::vector<std::string>{"a" + MS + "a"}));
    CHECK((words(m, "a" + MS + MS + "a b a", false) == std::vector<std::string>{"a" + MS + MS + "a b a"}));
    CHECK((words(m, "a b", true) == std::vector<std::string>{"a b"}));
    CHECK((words(m, "b" + MS + "a", false) == std::vector<std::string>{"b", MS + "a"}));
    auto ws = new_sentencepiece_workspace();
    CHECK((encode(m, *ws, "a" + MS + "a") == std::vector<uint32_t>{260}));
    CHECK((encode(m, *ws, "a" + MS + "a", false) == std::vector<uint32_t>{260}));
    CHECK((encode(m, *ws, "b" + MS + "a") == std::vector<uint32_t>{258, 256, 257}));
}

TEST(whole_word_split) {
    // Without a "▁" token the U+2581 of a text starts as byte tokens, which
    // the entries do not show: such a vocabulary is merged whole.
    TokenizerJson json = base_json({"a", "a" + MS}, {});
    SentencePieceBPE m = load(json);
    CHECK(m.word_split == WordSplit::Whole);
    CHECK(m.fast_path == MetaspaceFastPath::General);
    // Nor when a merged token's bytes are not those of its parts.
    json = base_json({MS, "a", "a" + MS, "<0x41>" + MS}, {{"<0x41>", MS}});
    m = load(json);
    CHECK(m.word_split == WordSplit::Whole);
    auto ws = new_sentencepiece_workspace();
    CHECK((encode(m, *ws, "A" + MS + "A") == std::vector<uint32_t>{259, 0x41}));
}

TEST(normalizer_steps) {
    std::vector<NormalizerStep> steps;
    steps.push_back(NormalizerStep{NormalizerStep::Strip{true, true}});
    steps.push_back(NormalizerStep{NormalizerStep::ReplaceSpaceRuns{" "}});
    steps.push_back(NormalizerStep{NormalizerStep::Replace{" ", MS}});
    steps.push_back(NormalizerStep{NormalizerStep::Prepend{MS}});
    NormalizeBuffers buffers;
    CHECK_EQ(std::string(apply_normalizers(steps, "\xE3\x80\x80 a   b  ", buffers)), MS + "a" + MS + "b");
    CHECK_EQ(std::string(apply_normalizers(steps, "", buffers)), std::string());
    const std::string same = "ab";
    CHECK(apply_normalizers({}, same, buffers).data() == same.data());
    std::string storage;
    CHECK_EQ(std::string(apply_metaspace(0, PrependScheme::First, "a b", true, storage)), MS + "a" + MS + "b");
    CHECK_EQ(std::string(apply_metaspace(0, PrependScheme::First, "a b", false, storage)), "a" + MS + "b");
    CHECK_EQ(std::string(apply_metaspace(2, PrependScheme::Always, "a b", true, storage)), std::string("a b"));
    CHECK_EQ(trailing_white_space_start("a \xC2\xA0\xE3\x80\x80"), size_t{1});
    CHECK_EQ(leading_white_space("\xE2\x80\xA8x"), size_t{3});
}

TEST(byte_substitution_all_lengths) {
    std::vector<NormalizerStep> steps{NormalizerStep{NormalizerStep::Replace{"a", "z"}}};
    NormalizeBuffers buffers;
    for (size_t n = 1; n < 80; ++n) {
        std::string text, want;
        for (size_t i = 0; i < n; ++i) {
            text.push_back(i % 3 == 0 ? 'a' : static_cast<char>('a' + 1 + i % 7 + (i % 5 == 0 ? 0x80 - 'a' : 0)));
            want.push_back(text.back() == 'a' ? 'z' : text.back());
        }
        CHECK_EQ(std::string(apply_normalizers(steps, text, buffers)), want);
    }
}

TEST(charsmap_reader) {
    // A hand-made trie with the one key "a": the root's offset is 0, so the
    // node of 'a' is unit 0 ^ 0x61; it has a leaf and offset 1, so the leaf is
    // unit 0x61 ^ 1 = 0x60, whose value 0 points at the replacement "x".
    std::vector<uint32_t> units(0x62, 0);
    units[0] = 0;                                // root: offset 0
    units[0x61] = 0x61 | (1u << 8) | (1u << 10);  // label 'a', has leaf, offset 1
    units[0x60] = 0;                             // leaf value 0 (its label bit 31 is clear, so it is no 'a' node)
    std::string blob(4, '\0');
    const uint32_t size = static_cast<uint32_t>(units.size() * 4);
    std::memcpy(blob.data(), &size, 4);
    blob.append(reinterpret_cast<const char*>(units.data()), units.size() * 4);
    blob.append("x\0", 2);
    auto parsed = PrecompiledCharsmap::parse(blob);
    CHECK(std::holds_alternative<PrecompiledCharsmap>(parsed));
    const PrecompiledCharsmap& map = std::get<PrecompiledCharsmap>(parsed);
    const uint8_t a[] = {'a', 'b'};
    CHECK(map.transform(a, 2).value_or("?") == "x");
    const uint8_t b[] = {'b'};
    CHECK(!map.transform(b, 1));
    std::string out;
    map.normalize("bab\xC3\xA9", out);
    CHECK_EQ(out, std::string("bxb\xC3\xA9"));
    CHECK(std::holds_alternative<std::string>(PrecompiledCharsmap::parse(std::string("\x10\0\0\0", 4))));
    CHECK(std::holds_alternative<std::string>(PrecompiledCharsmap::parse(std::string("\0\0\0\0\xFF", 5))));
}

TEST(fresh_workspace_holds_nothing) {
    auto ws = new_sentencepiece_workspace();
    CHECK(ws->cached_ids.empty() && ws->short_word_cache.size() == 0 && ws->long_word_cache.size() == 0);
    const WordKey key{0x61, uint64_t{1} << 56};
    CHECK(ws->short_word_cache.find(key) == nullptr);
    ws->short_word_cache.prefetch(key);
}

// The word merge's lookup table answers exactly as the merge map: every
// stored pair passes the filter and, in the 16-bit slots, has its rank and
// merged id; no other pair is found. Ids past 16 bits leave the slots out.
TEST(merge_lookup_table_matches_merges) {
    std::mt19937_64 rng(7);
    for (const uint32_t id_limit : {uint32_t{300}, uint32_t{40000}, uint32_t{0xFFFF}, uint32_t{70000}}) {
        RankedMergeMap merges;
        std::vector<std::pair<uint32_t, uint32_t>> stored;
        for (uint32_t rank = 0; rank < 5000; ++rank) {
            const uint32_t left = static_cast<uint32_t>(rng() % id_limit);
            const uint32_t right = static_cast<uint32_t>(rng() % id_limit);
            const uint32_t merged = static_cast<uint32_t>(rng() % std::min<uint32_t>(id_limit, 0x10000));
            if (merges.try_insert(left, right, RankedMerge{merged, rank})) stored.emplace_back(left, right);
        }
        MergeLookupTable table;
        table.build(merges);
        CHECK(table.has_filter());
        CHECK(table.has_slots() == (id_limit <= 0xFFFF));
        auto check_pair = [&](uint32_t left, uint32_t right) {
            const RankedMerge* m = merges.find(left, right);
            if (m != nullptr) CHECK(table.may_hold(left, right));
            if (!table.has_slots()) return;
            const uint64_t slot = table.find(left, right);
            if (m == nullptr) {
                CHECK(slot == MergeLookupTable::EMPTY);
            } else {
                CHECK_EQ((slot >> 16) & 0xFFFF, m->rank);
                CHECK_EQ(slot & 0xFFFF, m->merged);
            }
        };
        for (const auto& [left, right] : stored) {
            check_pair(left, right);
            check_pair(right, left);
            check_pair(left, right + 1);
        }
        for (int i = 0; i < 20000; ++i)
            check_pair(static_cast<uint32_t>(rng() % id_limit), static_cast<uint32_t>(rng() % id_limit));
    }
    // A table with nothing built finds nothing to filter or probe.
    MergeLookupTable empty;
    empty.build(RankedMergeMap{});
    CHECK(!empty.has_filter() && !empty.has_slots());
}

QV_TEST_MAIN()
