// Unit tests of the pretoken cache: capacities, block layout, entry packing,
// probing in slot pairs, growth, prewarming and the added-token entries, with
// both hash variants, and agreement with the records the chunk drivers write.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bpe/merge.h"
#include "bpe/pretoken_cache.h"
#include "check.h"
#include "pretokenize/fast/fast.h"
#include "util/interrupt.h"

using namespace quorvex;

namespace {

using Ids = std::vector<uint32_t>;

// The two hash variants, as feature words. The CRC-32C one only where the
// processor has SSE4.2.
constexpr uint64_t MUL_FEATURES = CPU_FEATURE_DETECTED;
constexpr uint64_t CRC_FEATURES = CPU_FEATURE_DETECTED | CPU_FEATURE_SSE42;

std::vector<uint64_t> hash_variants() {
    std::vector<uint64_t> v{MUL_FEATURES};
    if (cpu_features() & CPU_FEATURE_SSE42) v.push_back(CRC_FEATURES);
    return v;
}

bool throws_internal(auto&& fn, const char* expect = nullptr) {
    try {
        fn();
    } catch (const InternalFailure& f) {
        if (expect != nullptr && f.message.find(expect) == std::string::npos) {
            std::fprintf(stderr, "unexpected message: %s\n", f.message.c_str());
            return false;
        }
        return true;
    }
    return false;
}

struct Key {
    uint64_t lo, hi, hash;
};

Key key_of(const std::string& bytes, uint64_t features) {
    PretokenKey k = cache_key_of(bytes);
    return {k.lo, k.hi, cache_key_hash(k.lo, k.hi, features)};
}

// The ids an entry of the table holds for `bytes`, or nothing.
std::optional<Ids> cached(const PretokenCache& cache, const std::vector<uint32_t>& spill, const std::string& bytes,
                          uint64_t features) {
    Key k = key_of(bytes, features);
    CacheProbe p = pretoken_cache_probe(cache, k.lo, k.hi, k.hash);
    if (!p.found) return std::nullopt;
    Ids ids;
    append_cache_ids(p.slot->value, p.slot->extra, spill, ids);
    return ids;
}

// Distinct byte strings of 1 to 15 bytes.
std::string nth_key(uint64_t i) {
    std::string s = std::to_string(i);
    s.insert(s.begin(), 'k');
    if (i % 3 == 0) s += std::string(i % 11, static_cast<char>('a' + i % 26));
    return s.substr(0, 15);
}

std::vector<std::string> many_keys(size_t count) {
    std::vector<std::string> out;
    std::map<std::string, bool> seen;
    for (uint64_t i = 0; out.size() < count; ++i) {
        std::string s = nth_key(i);
        if (seen.emplace(s, true).second) out.push_back(s);
    }
    return out;
}

// Keys whose home pairs coincide, for a table of `capacity` slots.
std::vector<std::string> colliding_keys(size_t count, uint64_t capacity, uint64_t features) {
    const uint64_t mask = (capacity - 1) & ~uint64_t{1};
    const uint64_t target = key_of("c0", features).hash & mask;
    std::vector<std::string> out{"c0"};
    for (uint64_t i = 1; out.size() < count; ++i) {
        std::string s = std::to_string(i);
        s.insert(s.begin(), 'c');
        if ((key_of(s, features).hash & mask) == target) out.push_back(s);
    }
    return out;
}

VocabLookup lookup_of(const std::unordered_map<std::string, uint32_t>& m) {
    return VocabLookup(m.size(), [&m](std::string_view b) -> std::optional<uint32_t> {
        auto it = m.find(std::string(b));
        if (it == m.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Capacities and the block

TEST(cache_new_capacities) {
    CHECK_EQ(pretoken_cache_new(0, 0).capacity, uint64_t{65536});
    CHECK_EQ(pretoken_cache_new(49151, 0).capacity, uint64_t{65536});
    CHECK_EQ(pretoken_cache_new(49152, 0).capacity, uint64_t{131072});
    CHECK_EQ(pretoken_cache_new(0, 100000).capacity, uint64_t{131072});
    CHECK_EQ(pretoken_cache_new(0, 65537).capacity, uint64_t{131072});
    CHECK_EQ(pretoken_cache_new(0, 4194304).capacity, uint64_t{4194304});
    CHECK_EQ(pretoken_cache_new(98303, 0).capacity, uint64_t{131072});
    CHECK_EQ(pretoken_cache_new(98304, 0).capacity, uint64_t{262144});
    PretokenCache c = pretoken_cache_new(0, 0);
    CHECK_EQ(c.mask, uint64_t{65535});
    CHECK_EQ(c.len, uint64_t{0});
    CHECK_EQ(MIN_CACHE_CAPACITY, uint64_t{65536});
}

TEST(cache_block_is_aligned_and_zeroed) {
    for (uint64_t min : {uint64_t{0}, uint64_t{131072}, uint64_t{1} << 20}) {
        PretokenCache c = pretoken_cache_new(0, min);
        CHECK_EQ(reinterpret_cast<uintptr_t>(c.entries) % CACHE_MAX_ALIGNMENT, uintptr_t{0});
        bool zero = true;
        for (uint64_t i = 0; i < c.capacity; ++i)
            zero = zero && c.entries[i].key_lo == 0 && c.entries[i].key_hi == 0 && c.entries[i].value == 0 &&
                   c.entries[i].extra == 0;
        CHECK(zero);
        // The allocation's address sits in the word before the slots, inside
        // the allocation and below the slots by less than the alignment.
        const uintptr_t raw = reinterpret_cast<uintptr_t>(*(reinterpret_cast<void**>(c.entries) - 1));
        CHECK(raw < reinterpret_cast<uintptr_t>(c.entries));
        CHECK(reinterpret_cast<uintptr_t>(c.entries) - raw <= CACHE_MAX_ALIGNMENT);
    }
}

TEST(cache_layout_rule) {
    CHECK_EQ(pretoken_cache_layout(65536).size, uint64_t{2097152});
    CHECK_EQ(pretoken_cache_layout(65536).alignment, uint64_t{2097152});
    CHECK_EQ(pretoken_cache_layout(1 << 22).alignment, uint64_t{2097152});
    CHECK_EQ(pretoken_cache_layout(1).alignment, uint64_t{64});
    CHECK_EQ(pretoken_cache_layout(2).alignment, uint64_t{64});
    CHECK_EQ(pretoken_cache_layout(4).alignment, uint64_t{128});
    CHECK_EQ(pretoken_cache_layout(1024).alignment, uint64_t{32768});
    // Beyond any possible allocation: capacity overflow, never an abort.
    CHECK(throws_internal([] { pretoken_cache_layout(uint64_t{1} << 58); }, "capacity overflow"));
    CHECK(throws_internal([] { pretoken_cache_new(0, uint64_t{1} << 62); }, "capacity overflow"));
    CHECK(throws_internal([] { pretoken_cache_new(0, ~uint64_t{0}); }, "capacity overflow"));
    CHECK(throws_internal([] { pretoken_cache_new(~uint64_t{0}, 0); }, "capacity overflow"));
    CHECK(throws_internal([] { pretoken_cache_new(uint64_t{1} << 58, 0); }, "capacity overflow"));
}

TEST(cache_allocation_failure_is_bad_alloc) {
    // 2^52 slots (128 PiB) is a valid layout that no system can allocate.
    bool bad_alloc = false;
    try {
        pretoken_cache_new(0, uint64_t{1} << 52);
    } catch (const std::bad_alloc&) {
        bad_alloc = true;
    }
    CHECK(bad_alloc);
}

// ---------------------------------------------------------------------------
// Entries

TEST(cache_entry_packing_pinned_values) {
    std::vector<uint32_t> spill;
    auto pack = [&](Ids ids) { return *pack_cache_ids(ids.data(), ids.size(), spill); };

    CacheValue two = pack({100, 200});
    CHECK_EQ(two.value, uint64_t{0xC800006402});
    CHECK_EQ(two.extra, uint64_t{0});
    CacheValue four = pack({100, 200, 300, 400});
    CHECK_EQ(four.value, uint64_t{0xC800006404});
    CHECK_EQ(four.extra, uint64_t{0x1900000012C});
    CacheValue inline_max = pack({16777215});
    CHECK_EQ(inline_max.value, (uint64_t{16777215} << 8) | 1);
    CHECK(spill.empty());

    // Five ids at offset 7.
    spill.assign(7, 0);
    CacheValue five = pack({1, 2, 3, 4, 5});
    CHECK_EQ(five.value, uint64_t{0x700000085});
    CHECK_EQ(five.extra, uint64_t{0});
    CHECK(spill == (Ids{0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));

    // A first id of 16777216 spills even alone.
    CacheValue big = pack({16777216});
    CHECK_EQ(big.value, (uint64_t{12} << 32) | 0x80 | 1);
    CHECK_EQ(big.extra, uint64_t{0});
    CHECK_EQ(spill.back(), uint32_t{16777216});
    // Only the first id is limited to 24 bits.
    CacheValue wide_second = pack({5, 0xFFFFFFFE});
    CHECK_EQ(wide_second.value, (uint64_t{0xFFFFFFFE} << 32) | (5 << 8) | 2);

    // Reading back.
    Ids back;
    append_cache_ids(four.value, four.extra, spill, back);
    CHECK(back == (Ids{100, 200, 300, 400}));
    back.clear();
    append_cache_ids(five.value, five.extra, spill, back);
    CHECK(back == (Ids{1, 2, 3, 4, 5}));
    uint32_t raw[4];
    cache_inline_ids(two.value, two.extra, raw);
    CHECK(raw[0] == 100 && raw[1] == 200 && raw[2] == 0 && raw[3] == 0);
    CHECK_EQ(cache_value_count(five.value), size_t{5});
    CHECK(cache_value_spilled(five.value));
    CHECK_EQ(cache_value_offset(five.value), uint32_t{7});

    // A broken entry is a failed check, not a wild read.
    CHECK(throws_internal([&] {
        Ids out;
        append_cache_ids((uint64_t{1000} << 32) | 0x80 | 3, 0, spill, out);
    }));
    CHECK(throws_internal([&] {
        Ids out;
        append_cache_ids(5, 0, spill, out);
    }));
    CHECK(throws_internal([&] { pack_cache_ids(nullptr, 0, spill); }));
}

TEST(cache_keys_are_the_record_keys) {
    // The key words and hash of a piece are those of the record a chunk
    // driver writes for it.
    const std::string text = "Hello, world! 0123456789abcdefghij";
    for (size_t a = 0; a < text.size(); ++a) {
        for (size_t b = a + 1; b <= text.size() && b - a <= 15; ++b) {
            PretokenRecord rec =
                make_pretoken_record(reinterpret_cast<const uint8_t*>(text.data()), text.size(), a, b);
            Key k = key_of(text.substr(a, b - a), cpu_features());
            CHECK(rec.key_lo == k.lo && rec.key_hi == k.hi && rec.hash == k.hash);
        }
    }
    CHECK(throws_internal([] { cache_key_of(std::string(16, 'x')); }, "length checked <= 15"));
    CHECK(throws_internal([] { cache_key_of(""); }, "length checked <= 15"));
    PretokenKey k15 = cache_key_of(std::string(15, 'x'));
    CHECK_EQ(k15.hi >> 56, uint64_t{15});
}

// ---------------------------------------------------------------------------
// Probe, insert, growth

TEST(cache_insert_replaces_existing_key) {
    for (uint64_t f : hash_variants()) {
        PretokenCache c = pretoken_cache_new(0, 0);
        Key k = key_of("hello", f);
        pretoken_cache_insert(c, k.lo, k.hi, k.hash, 0x101, 0, f);
        CHECK_EQ(c.len, uint64_t{1});
        pretoken_cache_insert(c, k.lo, k.hi, k.hash, 0x201, 7, f);
        CHECK_EQ(c.len, uint64_t{1});
        CacheProbe p = pretoken_cache_probe(c, k.lo, k.hi, k.hash);
        CHECK(p.found);
        CHECK_EQ(p.slot->value, uint64_t{0x201});
        CHECK_EQ(p.slot->extra, uint64_t{7});
        // In its home pair.
        const uint64_t home = k.hash & c.mask & ~uint64_t{1};
        CHECK(p.slot == c.entries + home);
    }
}

TEST(cache_slot_pairs_and_the_next_pair) {
    for (uint64_t f : hash_variants()) {
        PretokenCache c = pretoken_cache_new(0, 0);
        std::vector<std::string> keys = colliding_keys(3, c.capacity, f);
        const uint64_t home = key_of(keys[0], f).hash & c.mask & ~uint64_t{1};
        for (size_t i = 0; i < 3; ++i) {
            Key k = key_of(keys[i], f);
            pretoken_cache_insert(c, k.lo, k.hi, k.hash, (uint64_t{i + 1} << 8) | 1, 0, f);
        }
        // Two fit the home pair, slot i before slot i + 1; the third goes to
        // the next pair.
        for (size_t i = 0; i < 3; ++i) {
            Key k = key_of(keys[i], f);
            CacheProbe p = pretoken_cache_probe(c, k.lo, k.hi, k.hash);
            CHECK(p.found);
            CHECK(p.slot == c.entries + ((home + i) & c.mask));
        }
        // An absent key of the same home pair ends at the next pair's free slot.
        std::vector<std::string> more = colliding_keys(4, c.capacity, f);
        Key absent = key_of(more[3], f);
        CacheProbe p = pretoken_cache_probe(c, absent.lo, absent.hi, absent.hash);
        CHECK(!p.found);
        CHECK(p.slot == c.entries + ((home + 3) & c.mask));
    }
}

TEST(cache_grows_at_three_quarters_keeping_every_key) {
    const std::vector<std::string> keys = many_keys(49300);
    for (uint64_t f : hash_variants()) {
        PretokenCache c = pretoken_cache_new(0, 0);
        std::vector<bool> stored(keys.size());
        auto insert = [&](size_t i) {
            Key k = key_of(keys[i], f);
            stored[i] = pretoken_cache_insert(c, k.lo, k.hi, k.hash, (uint64_t{i} << 8) | 1, 0, f);
        };
        // A few keys find no room in their probe this full; the table counts
        // only those it took.
        size_t next = 0;
        while (c.len < 49151) insert(next++);
        CHECK(next - 49151 < 40);
        CHECK_EQ(c.capacity, uint64_t{65536});
        while (c.len < 49152) insert(next++);  // one more, without growing
        CHECK_EQ(c.capacity, uint64_t{65536});
        // Storing an existing key again does not grow either.
        insert(7);
        CHECK_EQ(c.capacity, uint64_t{65536});
        CHECK_EQ(c.len, uint64_t{49152});
        insert(next++);  // the next new key doubles the table
        CHECK_EQ(c.capacity, uint64_t{131072});
        CHECK_EQ(c.mask, uint64_t{131071});
        CHECK_EQ(c.len, uint64_t{49153});
        CHECK_EQ(reinterpret_cast<uintptr_t>(c.entries) % CACHE_MAX_ALIGNMENT, uintptr_t{0});
        size_t missing = 0, found = 0;
        for (size_t i = 0; i < next; ++i) {
            Key k = key_of(keys[i], f);
            CacheProbe p = pretoken_cache_probe(c, k.lo, k.hi, k.hash);
            found += p.found;
            missing += stored[i] && (!p.found || p.slot->value != ((uint64_t{i} << 8) | 1));
        }
        CHECK_EQ(missing, size_t{0});
        CHECK_EQ(found, size_t{49153});
        size_t occupied = 0;
        for (uint64_t i = 0; i < c.capacity; ++i) occupied += !cache_slot_empty(c.entries[i]);
        CHECK_EQ(occupied, size_t{49153});
    }
}

// A new encoder state's table is a copy of the prewarmed one: the block as
// it is at the same capacity, rehashed into a larger one. Outside any call the
// copies run to their end; inside a call told to stop, a copy of several MiB
// leaves with Interrupted before its end (the sanitizers see that nothing
// leaks).
TEST(cache_copy_keeps_every_entry_and_stops_in_a_stopped_call) {
    const std::vector<std::string> keys = many_keys(40000);
    const uint64_t f = hash_variants().back();
    PretokenCache from = pretoken_cache_new(0, 262144);  // 8 MiB
    for (size_t i = 0; i < keys.size(); ++i) {
        Key k = key_of(keys[i], f);
        CHECK(pretoken_cache_insert(from, k.lo, k.hi, k.hash, (uint64_t{i} << 8) | 1, i, f));
    }
    auto holds_every_key = [&](const PretokenCache& c) {
        size_t wrong = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            Key k = key_of(keys[i], f);
            CacheProbe p = pretoken_cache_probe(c, k.lo, k.hi, k.hash);
            wrong += !p.found || p.slot->value != ((uint64_t{i} << 8) | 1) || p.slot->extra != i;
        }
        return wrong == 0 && c.len == keys.size();
    };
    for (uint64_t min_capacity : {uint64_t{0}, uint64_t{262144}, uint64_t{1} << 20}) {
        const PretokenCache copy = pretoken_cache_copy(from, min_capacity, f);
        CHECK_EQ(copy.capacity, std::max<uint64_t>(min_capacity, 262144));
        CHECK(holds_every_key(copy));
    }
    const PretokenCache empty = pretoken_cache_copy(PretokenCache{}, 1 << 20, f);
    CHECK_EQ(empty.capacity, uint64_t{1} << 20);
    CHECK_EQ(empty.len, uint64_t{0});

    CallStop stop([](void*) { return true; }, nullptr);
    CallScope scope(stop);
    CHECK(stop.poll_now());
    auto interrupted = [](auto&& copy) {
        try {
            (void)copy();
        } catch (const Interrupted&) {
            return true;
        }
        return false;
    };
    CHECK(interrupted([&] { return pretoken_cache_copy(from, 262144, f); }));
    CHECK(interrupted([&] { return pretoken_cache_copy(from, 1 << 20, f); }));
    CHECK(interrupted([&] { return pretoken_cache_copy(PretokenCache{}, 1 << 20, f); }));
}

TEST(cache_grows_repeatedly_from_nothing) {
    const std::vector<std::string> keys = many_keys(300000);
    PretokenCache c;  // no block yet
    const uint64_t f = cpu_features();
    size_t refused = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        Key k = key_of(keys[i], f);
        refused += !pretoken_cache_insert(c, k.lo, k.hi, k.hash, (uint64_t{i & 0xFFFFFF} << 8) | 1, i, f);
        CHECK(4 * c.len <= 3 * c.capacity);
    }
    CHECK(refused < 300);  // about 1 in 10,000 at three quarters, fewer below
    CHECK_EQ(c.capacity, uint64_t{524288});
    size_t wrong = 0, found = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        Key k = key_of(keys[i], f);
        CacheProbe p = pretoken_cache_probe(c, k.lo, k.hi, k.hash);
        found += p.found;
        wrong += p.found && p.slot->extra != i;
    }
    CHECK_EQ(wrong, size_t{0});
    CHECK_EQ(found, size_t{c.len});
    CHECK(c.len + refused <= 300000 && c.len + refused + 50 > 300000);  // growth drops almost nothing
    // Moving hands the block over.
    const uint64_t len = c.len;
    PretokenCache moved = std::move(c);
    CHECK(c.entries == nullptr);
    CHECK_EQ(moved.len, len);
}

TEST(cache_store_new_takes_the_probed_slot_or_grows) {
    const uint64_t f = cpu_features();
    const std::vector<std::string> keys = many_keys(49300);
    PretokenCache c = pretoken_cache_new(0, 0);
    for (size_t i = 0; c.len < 49153; ++i) {
        Key k = key_of(keys[i], f);
        CacheProbe p = pretoken_cache_probe(c, k.lo, k.hi, k.hash);
        CHECK(!p.found);
        const bool grows = pretoken_cache_needs_growth(c);
        PretokenCacheEntry* written = pretoken_cache_store_new(c, p.slot, k.lo, k.hi, k.hash, 0x301, 0, f);
        if (!grows) CHECK(written == p.slot);  // null, and nothing stored, when the probe had no room
    }
    CHECK_EQ(c.capacity, uint64_t{131072});
    CHECK(throws_internal([&] {
        Key k = key_of("zz", f);
        pretoken_cache_store_new(c, c.entries + 1000000, k.lo, k.hi, k.hash, 0x101, 0, f);
    }));
}

TEST(cache_probe_stops_after_its_bound) {
    // Keys that share one home pair: the first CACHE_PROBE_PAIRS pairs take
    // them, later ones are refused, and a lookup walks no further than that,
    // whatever lies beyond.
    for (uint64_t f : hash_variants()) {
        PretokenCache c = pretoken_cache_new(0, 0);
        const size_t room = 2 * CACHE_PROBE_PAIRS;
        const std::vector<std::string> keys = colliding_keys(room + 3, c.capacity, f);
        const uint64_t home = key_of(keys[0], f).hash & c.mask & ~uint64_t{1};
        std::vector<uint32_t> spill;
        for (size_t i = 0; i < keys.size(); ++i) {
            const uint32_t ids[5] = {1, 2, 3, 4, static_cast<uint32_t>(i)};  // spilled
            const bool stored = pretoken_cache_store_ids(c, keys[i], ids, 5, spill, f);
            CHECK_EQ(stored, i < room);
            CHECK_EQ(cached(c, spill, keys[i], f).has_value(), i < room);
        }
        CHECK_EQ(c.len, uint64_t{room});
        CHECK_EQ(spill.size(), size_t{5 * room});  // a refused key leaves no ids behind
        Key late = key_of(keys[room], f);
        CacheProbe p = pretoken_cache_probe(c, late.lo, late.hi, late.hash);
        CHECK(!p.found && p.slot == nullptr);
        CHECK(pretoken_cache_store_new(c, nullptr, late.lo, late.hi, late.hash, 0x101, 0, f) == nullptr);
        CHECK_EQ(c.len, uint64_t{room});
        // The pair just past the bound is free: a key stored there by hand is
        // not found from the shared home.
        PretokenCacheEntry* beyond = c.entries + ((home + 2 * CACHE_PROBE_PAIRS) & c.mask);
        CHECK(cache_slot_empty(*beyond));
        *beyond = PretokenCacheEntry{late.lo, late.hi, 0x101, 0};
        CHECK(!pretoken_cache_probe(c, late.lo, late.hi, late.hash).found);
    }
}

// ---------------------------------------------------------------------------
// Prewarming and added tokens

namespace {

// A small byte-level vocabulary: the 256 bytes as ids 0..255, then
// "ab" = 256, "abc" = 257, "xy" = 258, "xyz" = 259 and tokens that the merges
// split: "hello" (260) with no merges, a 15-byte and a 16-byte token, a
// duplicate of "abc" at 263, and a token at an id above 24 bits is not
// possible here, so spill is exercised by a long split instead.
struct SmallVocab {
    std::vector<std::string> tokens;
    std::unordered_map<std::string, uint32_t> encoder;  // later ids win, as the vocabulary map builds it
    MergeMap merges;
    std::shared_ptr<const PairRanks> pair_ranks;

    SmallVocab() {
        for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
        for (const char* t : {"ab", "abc", "xy", "xyz", "hello", "fifteen-bytes!!", "sixteen-bytes!!!", "abc", ""})
            tokens.emplace_back(t);
        for (size_t i = 0; i < tokens.size(); ++i) encoder[tokens[i]] = static_cast<uint32_t>(i);
        merges.insert_or_assign('a', 'b', 256);
        merges.insert_or_assign(256, 'c', 257);
        merges.insert_or_assign('x', 'y', 258);
        merges.insert_or_assign(258, 'z', 259);
        pair_ranks = build_pair_ranks(merges, tokens.size());
    }
    std::vector<std::string_view> views() const { return {tokens.begin(), tokens.end()}; }
};

}  // namespace

TEST(prewarm_caches_each_short_token_with_its_merge) {
    SmallVocab v;
    for (uint64_t f : hash_variants()) {
        for (bool with_ranks : {true, false}) {
            std::vector<uint32_t> spill;
            auto views = v.views();
            PretokenCache c = prewarm_piece_cache(views, nullptr, with_ranks ? v.pair_ranks.get() : nullptr,
                                                  v.merges, false, lookup_of(v.encoder), 0, spill, 0, f);
            CHECK_EQ(c.capacity, uint64_t{65536});
            // 256 bytes + ab abc xy xyz hello fifteen; the duplicate "abc"
            // keeps the first entry, the 16-byte and the empty token none.
            CHECK_EQ(c.len, uint64_t{262});
            CHECK(cached(c, spill, "ab", f) == (Ids{256}));
            CHECK(cached(c, spill, "xyz", f) == (Ids{259}));
            CHECK(cached(c, spill, "a", f) == (Ids{'a'}));
            CHECK(cached(c, spill, "hello", f) == (Ids{'h', 'e', 'l', 'l', 'o'}));  // five ids: spilled
            Ids fifteen(v.tokens[261].begin(), v.tokens[261].end());
            CHECK(cached(c, spill, "fifteen-bytes!!", f) == fifteen);
            CHECK(!cached(c, spill, "abcd", f).has_value());
            // Spilled: "hello" and the fifteen bytes.
            CHECK_EQ(spill.size(), size_t{5 + 15});
            // A 16-byte key cannot even be formed.
            CHECK(throws_internal([&] { cached(c, spill, "sixteen-bytes!!!", f); }));
        }
    }
}

TEST(prewarm_with_ignore_merges_caches_the_vocabulary_id) {
    SmallVocab v;
    const uint64_t f = cpu_features();
    std::vector<uint32_t> spill;
    auto views = v.views();
    PretokenCache c = prewarm_piece_cache(views, nullptr, v.pair_ranks.get(), v.merges, true, lookup_of(v.encoder),
                                          0, spill, 0, f);
    CHECK(cached(c, spill, "hello", f) == (Ids{260}));
    CHECK(cached(c, spill, "fifteen-bytes!!", f) == (Ids{261}));
    // "abc" is listed at 257 and 263; the encoder gives the later id, and the
    // first token with those bytes stores it.
    CHECK(cached(c, spill, "abc", f) == (Ids{263}));
    CHECK(spill.empty());
    // With the flag but an empty encoder: merges as usual.
    std::vector<uint32_t> spill2;
    PretokenCache c2 =
        prewarm_piece_cache(views, nullptr, v.pair_ranks.get(), v.merges, true, VocabLookup(), 0, spill2, 0, f);
    CHECK(cached(c2, spill2, "hello", f) == (Ids{'h', 'e', 'l', 'l', 'o'}));
}

TEST(prewarm_with_byte_remapping_and_minimum_capacity) {
    // Bytes mapped to 1000 + b; merges over those ids.
    ByteRemapping remap;
    for (size_t b = 0; b < 256; ++b) remap[b] = static_cast<uint32_t>(1000 + b);
    MergeMap m;
    m.insert_or_assign(1000 + 'a', 1000 + 'b', 2000);
    std::vector<std::string> tokens{"ab", "abab", "ba"};
    std::vector<std::string_view> views(tokens.begin(), tokens.end());
    std::vector<uint32_t> spill;
    const uint64_t f = cpu_features();
    PretokenCache c = prewarm_piece_cache(views, &remap, nullptr, m, false, VocabLookup(), 0, spill, 300000, f);
    CHECK_EQ(c.capacity, uint64_t{524288});
    CHECK(cached(c, spill, "abab", f) == (Ids{2000, 2000}));
    CHECK(cached(c, spill, "ba", f) == (Ids{1000 + 'b', 1000 + 'a'}));
    // An empty token list still gives a table.
    PretokenCache e = prewarm_piece_cache({}, nullptr, nullptr, m, false, VocabLookup(), 0, spill, 0, f);
    CHECK_EQ(e.capacity, uint64_t{65536});
    CHECK_EQ(e.len, uint64_t{0});
}

TEST(prewarm_sizes_the_table_for_the_vocabulary) {
    // 60000 short tokens, room for 90000: 4 x 90000 + 4 > 3 x 65536, so 131072
    // slots, and no growth while filling.
    std::vector<std::string> tokens = many_keys(60000);
    std::vector<std::string_view> views(tokens.begin(), tokens.end());
    std::vector<uint32_t> spill;
    MergeMap m;
    PretokenCache c = prewarm_piece_cache(views, nullptr, nullptr, m, false, VocabLookup(), 0, spill, 0);
    CHECK_EQ(c.capacity, uint64_t{131072});
    CHECK_EQ(c.len, uint64_t{60000});
}

TEST(cache_added_tokens_store_the_vocabulary_id) {
    SmallVocab v;
    const uint64_t f = cpu_features();
    std::vector<uint32_t> spill;
    auto views = v.views();
    PretokenCache c = prewarm_piece_cache(views, nullptr, v.pair_ranks.get(), v.merges, false, lookup_of(v.encoder),
                                          0, spill, 0, f);
    // A 13-byte added token the encoder knows (merges would split it).
    std::unordered_map<std::string, uint32_t> enc = v.encoder;
    enc["<|thirteen|>!"] = 300;
    enc["<|sixteen-byte|>"] = 301;
    enc["<|big|>"] = 0x1000000;  // above 24 bits: spills as one id
    const uint64_t len_before = c.len;
    std::vector<std::string_view> added{"<|thirteen|>!", "<|sixteen-byte|>", "hello", "<|unknown|>", "<|big|>", ""};
    cache_added_tokens(added, lookup_of(enc), c, spill, f);
    CHECK(cached(c, spill, "<|thirteen|>!", f) == (Ids{300}));
    CHECK(cached(c, spill, "hello", f) == (Ids{260}));  // overwritten with the vocabulary id
    CHECK(cached(c, spill, "<|big|>", f) == (Ids{0x1000000}));
    CHECK(!cached(c, spill, "<|unknown|>", f).has_value());
    CHECK_EQ(c.len, len_before + 2);  // "hello" was there already
    CHECK_EQ(spill.back(), uint32_t{0x1000000});

    // Nothing happens with an empty list or an empty encoder.
    const uint64_t len = c.len;
    cache_added_tokens({}, lookup_of(enc), c, spill, f);
    std::vector<std::string_view> one{"zzz"};
    cache_added_tokens(one, VocabLookup(), c, spill, f);
    CHECK_EQ(c.len, len);
}

TEST(store_ids_and_prewarm_entries_agree) {
    // Storing the ids of a piece explicitly gives the entry prewarming gives.
    SmallVocab v;
    const uint64_t f = cpu_features();
    std::vector<uint32_t> spill;
    PretokenCache c = pretoken_cache_new(0, 0);
    const uint32_t ids[2] = {256, 'c'};
    CHECK(pretoken_cache_store_ids(c, "abc", ids, 2, spill, f));
    CHECK(cached(c, spill, "abc", f) == (Ids{256, 'c'}));
    const uint32_t one[1] = {257};
    CHECK(pretoken_cache_store_ids(c, "abc", one, 1, spill, f));
    CHECK(cached(c, spill, "abc", f) == (Ids{257}));
    CHECK_EQ(c.len, uint64_t{1});
}

// ---------------------------------------------------------------------------
// A real vocabulary

TEST(prewarm_r50k_matches_merge_small_and_records) {
    auto path = qvtest::shared_data_file("tokenizers/r50k_base.tiktoken");
    if (!path) return;
    const std::vector<std::string> tokens = qvtest::read_rank_tokens(*path);
    std::unordered_map<std::string, uint32_t> encoder;
    for (size_t r = 0; r < tokens.size(); ++r) encoder[tokens[r]] = static_cast<uint32_t>(r);
    ByteRemapping remap;
    for (size_t b = 0; b < 256; ++b) remap[b] = encoder.at(std::string(1, static_cast<char>(b)));
    MergeMap merges;
    MergeScratch scratch;
    for (size_t r = 0; r < tokens.size(); ++r) {
        if (tokens[r].size() < 2) continue;
        std::vector<uint32_t> ids;
        for (unsigned char c : tokens[r]) ids.push_back(remap[c]);
        merge_map(merges, ids, scratch);
        CHECK_EQ(ids.size(), size_t{2});
        if (ids.size() == 2) merges.insert_or_assign(ids[0], ids[1], static_cast<uint32_t>(r));
    }
    auto pair_ranks = build_pair_ranks(merges, tokens.size());
    CHECK(pair_ranks != nullptr);

    std::vector<std::string_view> views(tokens.begin(), tokens.end());
    std::vector<uint32_t> spill;
    PretokenCache c = prewarm_piece_cache(views, &remap, pair_ranks.get(), merges, false, lookup_of(encoder), 0, spill, 0);
    size_t short_tokens = 0, single = 0, wrong = 0, off_home = 0;
    for (size_t id = 0; id < tokens.size(); ++id) {
        const std::string& t = tokens[id];
        if (t.empty() || t.size() > 15) continue;
        ++short_tokens;
        uint32_t want[16];
        const size_t n =
            merge_small(&remap, pair_ranks.get(), merges, reinterpret_cast<const uint8_t*>(t.data()), t.size(), want);
        // The record a driver writes for these bytes finds the entry.
        PretokenRecord rec = make_pretoken_record(reinterpret_cast<const uint8_t*>(t.data()), t.size(), 0, t.size());
        CacheProbe p = pretoken_cache_probe(c, rec.key_lo, rec.key_hi, rec.hash);
        Ids got;
        if (p.found) append_cache_ids(p.slot->value, p.slot->extra, spill, got);
        wrong += !p.found || got != Ids(want, want + n);
        single += n == 1 && want[0] == id;
        off_home += p.found && (p.slot - c.entries) / 2 != static_cast<long>((rec.hash & c.mask) / 2);
    }
    CHECK_EQ(wrong, size_t{0});
    CHECK_EQ(c.len, uint64_t{short_tokens});
    CHECK_EQ(c.capacity, uint64_t{131072});
    // Every r50k entry is reachable: its bytes merge to its own id.
    CHECK_EQ(single, short_tokens);
    std::printf("r50k prewarm: %zu entries, %zu merge to themselves, %zu outside their home pair, %zu spilled ids\n",
                short_tokens, single, off_home, spill.size());
}

QV_TEST_MAIN()
