// Building a vocabulary (from a rank list, or from tables a loader read),
// its added tokens, read access, and the encoder states made over it.
#include "bpe/bpe.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "bpe/driver_choice.h"
#include "util/interrupt.h"
#include "util/panic.h"

namespace quorvex {

// ---------------------------------------------------------------------------
// Byte strings

SharedBytes make_shared_bytes(std::string_view bytes) { return std::make_shared<const std::string>(bytes); }

const SharedBytes& empty_shared_bytes() {
    static const SharedBytes empty = std::make_shared<const std::string>();
    return empty;
}

// ---------------------------------------------------------------------------
// The vocabulary

TokenIndex index_tokens(const TokenList& tokens, uint32_t first_id) {
    // Room for the distinct keys: the empty entries all share one, so a list
    // with a few tokens at very large ids (mostly gaps) keeps a small map.
    size_t key_bytes = 0, keys_with_bytes = 0;
    for (const SharedBytes& t : tokens) {
        const size_t size = t ? t->size() : 0;
        key_bytes += size;
        keys_with_bytes += size != 0;
    }
    TokenIndex map;
    map.reserve(keys_with_bytes + (keys_with_bytes < tokens.size() ? 1 : 0), key_bytes);
    // In list order, so that a repeated key takes the later id.
    constexpr size_t BATCH = 32;
    std::array<std::string_view, BATCH> keys;
    std::array<uint32_t, BATCH> ids;
    const size_t total = tokens.size();
    for (size_t first = 0; first < total; first += BATCH) {
        const size_t n = std::min(BATCH, total - first);
        for (size_t k = 0; k < n; ++k) {
            keys[k] = tokens[first + k] ? std::string_view(*tokens[first + k]) : std::string_view();
            ids[k] = first_id + static_cast<uint32_t>(first + k);
        }
        map.insert_or_assign_batch({keys.data(), n}, {ids.data(), n});
    }
    return map;
}

std::variant<std::optional<ByteRemapping>, ErrorReport> build_byte_remapping(const TokenList& tokens) {
    ByteRemapping table;
    table.fill(NO_MERGE);
    for (size_t id = 0; id < tokens.size(); ++id) {
        const SharedBytes& t = tokens[id];
        if (!t || t->size() != 1) continue;
        uint32_t& slot = table[static_cast<uint8_t>((*t)[0])];
        if (slot == NO_MERGE) slot = static_cast<uint32_t>(id);  // the lowest id wins
    }
    for (unsigned b = 0; b < 256; ++b) {
        if (table[b] != NO_MERGE) continue;
        // Bytes that never occur in UTF-8 may lack a token.
        if (b == 0xC0 || b == 0xC1 || b >= 0xF5) continue;
        char message[80];
        std::snprintf(message, sizeof message, "Byte remapping failed: no single-byte vocab entry for byte 0x%02x", b);
        return ErrorReport::msg(message);
    }
    bool identity = true;
    for (unsigned b = 0; b < 256; ++b) {
        if (table[b] == NO_MERGE) table[b] = 0;
        if (table[b] != b) identity = false;
    }
    if (identity) return std::optional<ByteRemapping>{};
    return std::optional<ByteRemapping>{table};
}

namespace {

// build_vocabulary, given the merges' PairRanks when the caller has built
// them (null: built here).
Vocabulary assemble_vocabulary(MergeMap merges, TokenList tokens, std::optional<ByteRemapping> byte_remapping,
                               std::shared_ptr<const PairRanks> pair_ranks) {
    for (SharedBytes& t : tokens)
        if (!t) t = empty_shared_bytes();
    Vocabulary v;
    v.encoder = index_tokens(tokens, 0);
    // build_pair_ranks refuses the table as a whole at any of its limits
    // (token count, 21-bit ids, 65-slot probe run).
    v.pair_ranks = pair_ranks ? std::move(pair_ranks) : build_pair_ranks(merges, tokens.size());
    v.merges = std::move(merges);
    v.decoder = std::move(tokens);
    v.byte_remapping = byte_remapping;
    for (unsigned b = 0; b < 256; ++b) {
        const uint32_t id = byte_start_id(v.byte_remapping ? &*v.byte_remapping : nullptr, static_cast<uint8_t>(b));
        const bool own = id < v.decoder.size() && v.decoder[id]->size() == 1 &&
                         static_cast<uint8_t>((*v.decoder[id])[0]) == b;
        if (!own) v.unencodable_bytes.insert(static_cast<uint8_t>(b));
    }
    return v;
}

}  // namespace

Vocabulary build_vocabulary(MergeMap merges, TokenList tokens, std::optional<ByteRemapping> byte_remapping) {
    return assemble_vocabulary(std::move(merges), std::move(tokens), byte_remapping, nullptr);
}

std::variant<Vocabulary, ErrorReport> from_ranks(std::vector<std::string> tokens,
                                                 const RepeatedTokenMessage& repeated) {
    QV_CHECK(tokens.size() <= size_t{0xFFFFFFFF}, "rank list longer than 2^32 - 1 tokens");
    TokenList list;
    list.reserve(tokens.size());
    size_t multi_byte = 0;
    for (std::string& s : tokens) {
        if (s.size() >= 2) ++multi_byte;
        list.push_back(s.empty() ? empty_shared_bytes() : std::make_shared<const std::string>(std::move(s)));
    }
    tokens.clear();
    tokens.shrink_to_fit();

    // A token listed again is refused at the first rank that repeats one: a
    // one-byte token is found here, and refused once the derivation reaches
    // its rank (a token before it may be refused first); a longer one where
    // its bytes merge to the earlier token alone.
    auto refuse_repeat = [&](size_t first, size_t again) {
        internal_failure(repeated ? repeated(first, again)
                                  : "rank " + std::to_string(again) + " repeats the token of rank " +
                                        std::to_string(first));
    };
    // The id of each byte's one-byte token, and the first rank that lists
    // one of them again.
    std::array<uint32_t, 256> byte_id{};
    std::array<bool, 256> has_byte{};
    size_t repeated_byte_rank = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i]->size() != 1) continue;
        const uint8_t b = static_cast<uint8_t>((*list[i])[0]);
        if (has_byte[b]) [[unlikely]] {
            repeated_byte_rank = std::min(repeated_byte_rank, i);
            continue;
        }
        byte_id[b] = static_cast<uint32_t>(i);
        has_byte[b] = true;
    }

    // The merges so far, in PairRanks (which the derivation reads, and which
    // becomes the vocabulary's) until it refuses one, and in the order
    // derived. Not through the merge map, which made the derivation a large
    // share of loading o200k (bench/NOTES.md, section src/bpe/bpe.cpp): most
    // of its pairs are of ids below 2048 (one read of `dense`), and most of
    // the others do not merge (the filter). The merge map is filled at the
    // end, in batches with each slot fetched ahead; filled while deriving,
    // nearly every insert missed the cache.
    std::unique_ptr<PairRanks> derived;
    if (list.size() <= PAIR_RANKS_MAX_TOKENS) derived = empty_pair_ranks(multi_byte);
    MergeMap merges;
    merges.reserve(multi_byte);
    std::vector<std::array<uint32_t, 3>> derived_merges;
    if (derived) derived_merges.reserve(multi_byte);
    auto fill_merges = [&] {
        constexpr size_t AHEAD = 16;
        for (size_t i = 0; i < derived_merges.size(); ++i) {
            if (i + AHEAD < derived_merges.size()) merges.prefetch(derived_merges[i + AHEAD][0], derived_merges[i + AHEAD][1]);
            merges.insert_or_assign(derived_merges[i][0], derived_merges[i][1], derived_merges[i][2]);
        }
        derived_merges = {};
    };
    MergeScratch scratch;
    std::vector<uint32_t> ids;
    for (size_t r = 0; r < repeated_byte_rank; ++r) {
        const std::string& token = *list[r];
        if (token.size() < 2) continue;
        ids.clear();
        for (char c : token) {
            const uint8_t b = static_cast<uint8_t>(c);
            if (!has_byte[b]) [[unlikely]] {
                char message[120];
                std::snprintf(message, sizeof message, "token %zu: byte 0x%02x has no single-byte token", r, b);
                internal_failure(message);
            }
            ids.push_back(byte_id[b]);
        }
        if (derived)
            merge_fast(*derived, ids, scratch);
        else
            merge_map(merges, ids, scratch);
        // Its bytes merged to one token: an earlier one with the same bytes.
        if (ids.size() == 1) [[unlikely]]
            refuse_repeat(ids[0], r);
        if (ids.size() != 2) [[unlikely]]
            internal_failure("assertion `left == right` failed: token " + std::to_string(r) +
                             " is not the merge of two earlier tokens\n  left: " + std::to_string(ids.size()) +
                             "\n right: 2");
        if (derived) {
            derived_merges.push_back({ids[0], ids[1], static_cast<uint32_t>(r)});
            if (!add_pair_rank(*derived, ids[0], ids[1], static_cast<uint32_t>(r))) {
                derived.reset();
                fill_merges();
            }
        } else {
            merges.insert_or_assign(ids[0], ids[1], static_cast<uint32_t>(r));
        }
    }
    if (repeated_byte_rank < list.size()) [[unlikely]]
        refuse_repeat(byte_id[static_cast<uint8_t>((*list[repeated_byte_rank])[0])], repeated_byte_rank);

    if (derived) fill_merges();

    auto remapping = build_byte_remapping(list);
    if (auto* report = std::get_if<ErrorReport>(&remapping)) return std::move(*report);
    // Merging token r's bytes with the merges of lower ranks gave exactly two
    // tokens, whose pair is r's merge, and every later merge ranks above r:
    // with all the merges, its bytes give r alone. Encoding starts each byte
    // where the derivation did, at its one token (the remapping's).
    const auto ranked = static_cast<uint32_t>(list.size());
    // A PairRanks that took every merge in rank order is the vocabulary's;
    // one refused there is built again from the merge map, whose slot order
    // (seeded per process) build_pair_ranks takes.
    Vocabulary v = assemble_vocabulary(std::move(merges), std::move(list), std::get<0>(remapping),
                                       std::shared_ptr<const PairRanks>(std::move(derived)));
    v.self_merging_below = ranked;
    v.merges_join_bytes = true;
    return v;
}

// ---------------------------------------------------------------------------
// Added tokens

void add_special_token(Vocabulary& v, std::string bytes, uint32_t id) {
    if (id >= v.decoder.size()) v.decoder.resize(size_t{id} + 1, empty_shared_bytes());
    if (v.decoder[id]->empty()) {
        // A gap among the ranks now holds bytes no merge was derived from.
        v.self_merging_below = std::min(v.self_merging_below, id);
        v.decoder[id] = make_shared_bytes(bytes);
        v.encoder.insert_or_assign(bytes, id);
    }
    std::vector<std::pair<std::string, uint32_t>> list;
    std::vector<AddedTokenFlags> flags;
    list.reserve(v.added_tokens.size() + 1);
    for (const AddedTokenEntry& a : v.added_tokens) {
        list.emplace_back(*a.bytes, a.id);
        flags.push_back(a.flags);
    }
    list.emplace_back(std::move(bytes), id);
    build_added_matcher(v, std::move(list), flags);
}

void build_added_matcher(Vocabulary& v, std::vector<std::pair<std::string, uint32_t>> tokens,
                         const std::vector<AddedTokenFlags>& flags, bool normalized) {
    std::vector<AddedTokenEntry> list;
    list.reserve(tokens.size());
    bool& any_flags = normalized ? v.normalized_added_token_flags : v.added_token_flags;
    std::optional<AhoCorasick>& matcher = normalized ? v.normalized_added_matcher : v.added_matcher;
    any_flags = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        auto& [bytes, id] = tokens[i];
        if (bytes.empty()) continue;
        const AddedTokenFlags f = i < flags.size() ? flags[i] : AddedTokenFlags{};
        list.push_back(AddedTokenEntry{make_shared_bytes(bytes), id, f});
        any_flags |= f.any();
    }
    tokens.clear();
    std::stable_sort(list.begin(), list.end(), [](const AddedTokenEntry& a, const AddedTokenEntry& b) {
        return a.bytes->size() > b.bytes->size();
    });

    matcher.reset();
    if (!list.empty()) {
        std::vector<std::string_view> patterns;
        patterns.reserve(list.size());
        for (const AddedTokenEntry& a : list) patterns.emplace_back(*a.bytes);
        auto built = AhoCorasick::build(std::span<const std::string_view>(patterns));
        if (auto* error = std::get_if<AhoCorasickBuildError>(&built))
            internal_failure("added-token automaton construction cannot fail: " + error->description);
        matcher.emplace(std::move(std::get<AhoCorasick>(built)));
    }
    (normalized ? v.normalized_added_tokens : v.added_tokens) = std::move(list);
}

// ---------------------------------------------------------------------------
// Read access

std::string_view token_bytes(const Vocabulary& v, uint32_t id) {
    QV_CHECK(id < v.decoder.size(), "token id outside the vocabulary");
    return *v.decoder[id];
}

std::vector<std::array<uint32_t, 3>> merges_by_priority(const Vocabulary& v) {
    std::vector<std::array<uint32_t, 3>> out;
    out.reserve(v.merges.size());
    v.merges.for_each([&](uint32_t l, uint32_t r, uint32_t m) { out.push_back({l, r, m}); });
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a[2] != b[2]) return a[2] < b[2];
        if (a[0] != b[0]) return a[0] < b[0];
        return a[1] < b[1];
    });
    return out;
}

std::vector<std::pair<std::string_view, std::string_view>> merge_byte_pairs(const Vocabulary& v) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    const auto merges = merges_by_priority(v);
    pairs.reserve(merges.size());
    for (const auto& [left, right, merged] : merges) {
        QV_CHECK(left < v.decoder.size() && right < v.decoder.size(), "merge names an id past the vocabulary");
        pairs.emplace_back(*v.decoder[left], *v.decoder[right]);
    }
    return pairs;
}

std::string display_form(const Vocabulary& v) {
    return "Tokenizer { vocab_size: " + std::to_string(vocab_size(v)) +
           ", merges_count: " + std::to_string(v.merges.size()) +
           ", pair_ranks: " + (v.pair_ranks ? "true" : "false") +
           ", byte_remapping: " + (v.byte_remapping ? "true" : "false") + " }";
}

std::string decode_ids(const Vocabulary& v, const uint32_t* ids, size_t count) {
    const size_t vocab = vocab_size(v);
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t id = ids[i];
        if (id >= vocab)
            internal_failure("token id out of range: the vocabulary size is " + std::to_string(vocab) +
                             " but the id is " + std::to_string(id));
        out += *v.decoder[id];
    }
    return out;
}

VocabLookup vocab_lookup(const TokenIndex& encoder) {
    return VocabLookup(encoder.size(), [&encoder](std::string_view bytes) -> std::optional<uint32_t> {
        if (const uint32_t* id = encoder.find(bytes)) return *id;
        return std::nullopt;
    });
}

// ---------------------------------------------------------------------------
// Encoder states

uint64_t fork_spill_capacity(uint64_t b) { return std::min<uint64_t>(b >> 8, 16777216); }

uint64_t fork_long_piece_capacity(uint64_t b) { return std::min<uint64_t>(b >> 13, 1048576); }

uint64_t fork_cache_min_capacity(uint64_t b) {
    // Three separate multiplications, in this order (not their product).
    double v = std::pow(static_cast<double>(b), 0.62);
    v = v * 3.45;
    v = v * 1.3333333333333333;
    v = v * 1.4;
    uint64_t t;
    if (!(v > 0.0))
        t = 0;  // negative or NaN
    else if (v >= 18446744073709551616.0)
        t = ~uint64_t{0};
    else
        t = static_cast<uint64_t>(v);
    t = std::max<uint64_t>(t, MIN_CACHE_CAPACITY);
    t = std::min<uint64_t>(t, MAX_CACHE_HINT);
    return std::bit_ceil(t);
}

std::shared_ptr<const SpanFilter> build_span_filter(const MergeMap& merges, const TokenList& decoder,
                                                    const ByteRemapping* byte_remapping, bool merges_join_bytes) {
    auto filter = std::make_shared<SpanFilter>();
    for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t id = byte_start_id(byte_remapping, static_cast<uint8_t>(b));
        const bool own =
            id < decoder.size() && decoder[id]->size() == 1 && static_cast<uint8_t>((*decoder[id])[0]) == b;
        filter->foreign[b] = !own;
        filter->any_foreign |= !own;
    }
    filter->clear_bits();
    if (merges_join_bytes) {
        // Each merge's window from its token's bytes and its left part's
        // length, the tokens taken in id order: the strings are then read
        // front to back, where the merges' slot order reached three of them
        // at random for each (its share of loading: bench/NOTES.md, section
        // src/bpe/bpe.cpp).
        const size_t n = decoder.size();
        std::vector<uint32_t> length(n);
        for (size_t id = 0; id < n; ++id) length[id] = static_cast<uint32_t>(decoder[id]->size());
        constexpr uint32_t NONE = 0xFFFFFFFF;
        std::vector<uint32_t> left_of(n, NONE);
        // The second and later merges of a token (a tokenizer.json may list
        // two splits of one token), taken apart.
        std::vector<std::pair<uint32_t, uint32_t>> more;
        merges.for_each([&](uint32_t left, uint32_t right, uint32_t merged) {
            QV_CHECK(left < n && right < n && merged < n, "a merge names an id past the vocabulary");
            if (left_of[merged] == NONE)
                left_of[merged] = left;
            else
                more.emplace_back(merged, left);
        });
        // False for a part without bytes: as in the checked form below.
        auto add = [&](uint32_t merged, uint32_t left) {
            const std::string& m = *decoder[merged];
            const size_t split = length[left];
            if (split == 0 || split >= m.size()) return false;
            filter->set_join(m, split);
            return true;
        };
        for (size_t merged = 0; merged < n; ++merged)
            if (left_of[merged] != NONE && !add(static_cast<uint32_t>(merged), left_of[merged])) return nullptr;
        for (const auto& [merged, left] : more)
            if (!add(merged, left)) return nullptr;
        return filter;
    }
    bool known = true;
    // Every merge must make the token whose bytes are its parts' bytes, so
    // that the bytes of any id a merge sees are those of the piece it covers.
    merges.for_each([&](uint32_t left, uint32_t right, uint32_t merged) {
        if (!known) return;
        if (left >= decoder.size() || right >= decoder.size() || merged >= decoder.size() ||
            decoder[left]->empty() || decoder[right]->empty()) {
            known = false;
            return;
        }
        const std::string& l = *decoder[left];
        const std::string& r = *decoder[right];
        const std::string& m = *decoder[merged];
        if (m.size() != l.size() + r.size() || m.compare(0, l.size(), l) != 0 ||
            m.compare(l.size(), r.size(), r) != 0) {
            known = false;
            return;
        }
        filter->set_join(m, l.size());
    });
    if (!known) return nullptr;
    return filter;
}

std::shared_ptr<const CharStarts> build_char_starts(const MergeMap& merges, const PairRanks* pair_ranks,
                                                    const TokenList& decoder, const ByteRemapping* byte_remapping,
                                                    const SpanFilter& span_filter) {
    if (decoder.size() > size_t{CharStarts::MAX_ID} + 1) return nullptr;
    // Bytes whose starting id is not their own token: no character holding
    // one is taken, and no neighbour of the HIGH class (where they all lie)
    // is trusted, since merges see another token's bytes there.
    const std::array<uint8_t, 256>& foreign = span_filter.foreign;
    const bool any_foreign = span_filter.any_foreign;
    auto priority = [&](uint32_t l, uint32_t r) {
        if (pair_ranks != nullptr) return pair_ranks->lookup(l, r);
        const uint32_t* p = merges.find(l, r);
        return p != nullptr ? *p : NO_MERGE;
    };

    // Each character merged alone, noting every token that stands at its left
    // or right edge on the way and the highest priority taken.
    struct Alone {
        uint32_t index;
        uint32_t highest;
        uint32_t ids[2];
        uint32_t n;
        uint32_t edges;
        uint32_t lefts[3];
        uint32_t rights[3];
    };
    auto table = std::make_shared<CharStarts>();
    table->entries.assign(CharStarts::ENTRIES, 0);
    std::vector<Alone> merged;
    // Per token: 1 at a left edge, 2 at a right edge; then its compact index + 4.
    std::vector<uint32_t> mark(decoder.size(), 0);
    auto consider = [&](const uint8_t* bytes, size_t k, uint32_t index) {
        uint32_t ids[3];
        for (size_t i = 0; i < k; ++i) {
            if (foreign[bytes[i]]) return;
            ids[i] = byte_start_id(byte_remapping, bytes[i]);
        }
        Alone a{index, 0, {}, 0, 1, {ids[0]}, {ids[k - 1]}};
        size_t n = k;
        while (n > 1) {
            uint32_t best = NO_MERGE;
            size_t at = 0;
            for (size_t i = 0; i + 1 < n; ++i) {
                const uint32_t p = priority(ids[i], ids[i + 1]);
                if (p < best) {
                    best = p;
                    at = i;
                }
            }
            if (best == NO_MERGE) break;
            ids[at] = best;
            for (size_t i = at + 1; i + 1 < n; ++i) ids[i] = ids[i + 1];
            --n;
            a.highest = std::max(a.highest, best);
            a.lefts[a.edges] = ids[0];
            a.rights[a.edges] = ids[n - 1];
            ++a.edges;
        }
        if (n == k) {
            // Alone it merges nothing: it stays its bytes, and never starts
            // as anything else.
            table->entries[index] = CharStarts::PRESENT | CharStarts::STAYS_BYTES;
            return;
        }
        if (n > 2) return;
        a.n = static_cast<uint32_t>(n);
        a.ids[0] = ids[0];
        a.ids[1] = n == 2 ? ids[1] : 0;
        for (uint32_t e = 0; e < a.edges; ++e) {
            if (a.lefts[e] >= decoder.size() || a.rights[e] >= decoder.size()) return;
        }
        for (uint32_t e = 0; e < a.edges; ++e) {
            mark[a.lefts[e]] |= 1;
            mark[a.rights[e]] |= 2;
        }
        merged.push_back(a);
    };
    uint8_t bytes[3];
    for (uint32_t b0 = 0xC0; b0 < 0xE0; ++b0) {
        for (uint32_t b1 = 0x80; b1 < 0xC0; ++b1) {
            bytes[0] = static_cast<uint8_t>(b0);
            bytes[1] = static_cast<uint8_t>(b1);
            consider(bytes, 2, static_cast<uint32_t>(CharStarts::two_byte_index(bytes[0], bytes[1])));
        }
    }
    for (uint32_t b0 = 0xE0; b0 < 0xF0; ++b0) {
        for (uint32_t b1 = 0x80; b1 < 0xC0; ++b1) {
            for (uint32_t b2 = 0x80; b2 < 0xC0; ++b2) {
                bytes[0] = static_cast<uint8_t>(b0);
                bytes[1] = static_cast<uint8_t>(b1);
                bytes[2] = static_cast<uint8_t>(b2);
                consider(bytes, 3, static_cast<uint32_t>(CharStarts::three_byte_index(bytes[0], bytes[1], bytes[2])));
            }
        }
    }

    // For each edge token, the lowest priority of a merge with it on the
    // right, by the class of the left part's last byte (into), and of a
    // merge with it on the left, by the class of the right part's first byte
    // (from). Only edge tokens are looked at; the bytes of every merge are
    // its parts' bytes (the caller has checked).
    constexpr uint32_t C = CharStarts::CLASSES;
    uint32_t marked = 0;
    for (uint32_t& m : mark)
        if (m != 0) m |= (marked++ + 1) << 2;
    std::vector<uint32_t> into(size_t{marked} * C, NO_MERGE);
    std::vector<uint32_t> from(size_t{marked} * C, NO_MERGE);
    merges.for_each([&](uint32_t left, uint32_t right, uint32_t merged_id) {
        if (right < mark.size() && (mark[right] & 1) && left < decoder.size() && !decoder[left]->empty()) {
            uint32_t& a = into[size_t{(mark[right] >> 2) - 1} * C +
                               CharStarts::byte_class(static_cast<uint8_t>(decoder[left]->back()))];
            a = std::min(a, merged_id);
        }
        if (left < mark.size() && (mark[left] & 2) && right < decoder.size() && !decoder[right]->empty()) {
            uint32_t& b = from[size_t{(mark[left] >> 2) - 1} * C +
                               CharStarts::byte_class(static_cast<uint8_t>((*decoder[right])[0]))];
            b = std::min(b, merged_id);
        }
    });
    for (const Alone& a : merged) {
        uint64_t allowed = 0;
        for (uint32_t c = 0; c < C; ++c) {
            bool before = true, after = true;
            if (c != CharStarts::NONE) {
                for (uint32_t e = 0; e < a.edges; ++e) {
                    before &= into[size_t{(mark[a.lefts[e]] >> 2) - 1} * C + c] > a.highest;
                    after &= from[size_t{(mark[a.rights[e]] >> 2) - 1} * C + c] > a.highest;
                }
                if (c == CharStarts::HIGH && any_foreign) before = after = false;
            }
            allowed |= (uint64_t{before} << (CharStarts::BEFORE_SHIFT + c)) |
                       (uint64_t{after} << (CharStarts::AFTER_SHIFT + c));
        }
        uint64_t entry = CharStarts::PRESENT | allowed | a.ids[0];
        if (a.n == 2) entry |= CharStarts::TWO_IDS | (uint64_t{a.ids[1]} << 24);
        table->entries[a.index] = entry;
    }
    return table;
}

namespace {

// The prewarmed caches of a vocabulary for states with `config`: its entries
// (with ignore_merges, its own ids), then the single vocabulary ids of the
// added tokens it knows.
std::shared_ptr<const PrewarmedCaches> prewarm(const Vocabulary& v, const StateConfig& config) {
    auto pre = std::make_shared<PrewarmedCaches>();
    const VocabLookup lookup = vocab_lookup(v.encoder);
    std::vector<std::string_view> views;
    views.reserve(v.decoder.size());
    for (const SharedBytes& token : v.decoder) views.emplace_back(*token);
    pre->piece_cache = prewarm_piece_cache(views, v.byte_remapping ? &*v.byte_remapping : nullptr,
                                           v.pair_ranks.get(), v.merges, v.ignore_merges, lookup,
                                           v.self_merging_below, pre->spill_ids, fork_cache_min_capacity(0),
                                           hash_features(config));
    views.clear();
    for_each_added_token(v, [&](const AddedTokenEntry& a) {
        views.emplace_back(*a.bytes);
        if (a.bytes->empty() || a.bytes->size() > MAX_KEYED_PRETOKEN) return;
        if (const std::optional<uint32_t> id = lookup.find(*a.bytes))
            pre->added_piece_ids.insert_or_assign(*a.bytes, *id);
    });
    cache_added_tokens(views, lookup, pre->piece_cache, pre->spill_ids, hash_features(config));
    return pre;
}

// A new state whose caches start as copies of `pre`, sized for about
// `expected_bytes` input bytes.
Tokenizer state_from(std::shared_ptr<const Vocabulary> vocab, std::shared_ptr<const PrewarmedCaches> pre,
                     uint64_t expected_bytes, const StateConfig& config) {
    Tokenizer t;
    t.config = config;
    t.spill_ids.reserve(std::max<uint64_t>(fork_spill_capacity(expected_bytes), pre->spill_ids.size()));
    t.spill_ids.assign(pre->spill_ids.begin(), pre->spill_ids.end());
    // The prewarmed entries stay, so the pieces about `expected_bytes` adds
    // (fork_cache_min_capacity holds them at three quarters, with 40% to
    // spare) need room beside them; otherwise the table of a large
    // vocabulary, three quarters full from the start, grows and rehashes
    // soon after its first pieces.
    uint64_t min_capacity = fork_cache_min_capacity(expected_bytes);
    if (expected_bytes != 0)
        min_capacity = std::max(min_capacity,
                                pre->piece_cache.len / 3 * 4 + static_cast<uint64_t>(min_capacity / 1.4));
    t.piece_cache = pretoken_cache_copy(pre->piece_cache, min_capacity, hash_features(config));
    t.added_piece_ids = pre->added_piece_ids;
    // Both tables are written in steps that a stopped call leaves between
    // (pretoken_cache_copy as well).
    const uint64_t long_capacity = fork_long_piece_capacity(expected_bytes);
    if (long_capacity != 0) t.long_piece_cache.reserve_empty_in_steps(long_capacity, [] { interruption_point(); });
    t.vocab = std::move(vocab);
    t.prewarmed = std::move(pre);
    t.fresh_bytes = cache_bytes(t);
    return t;
}

}  // namespace

Tokenizer make_tokenizer(std::shared_ptr<const Vocabulary> vocab, uint64_t expected_bytes, StateConfig config) {
    QV_CHECK(vocab != nullptr, "encoder state without a vocabulary");
    std::shared_ptr<const PrewarmedCaches> pre = prewarm(*vocab, config);
    return state_from(std::move(vocab), std::move(pre), expected_bytes, config);
}

Tokenizer fork_for_bytes(const Tokenizer& tmpl, uint64_t bytes) {
    if (!tmpl.prewarmed) return make_tokenizer(tmpl.vocab, bytes, tmpl.config);
    return state_from(tmpl.vocab, tmpl.prewarmed, bytes, tmpl.config);
}

uint64_t cache_bytes(const Tokenizer& t) noexcept {
    return t.piece_cache.capacity * sizeof(PretokenCacheEntry) + t.spill_ids.capacity() * sizeof(uint32_t) +
           t.long_piece_cache.memory_bytes();
}

void reset_caches(Tokenizer& t) {
    Tokenizer fresh = fork_for_bytes(t, 0);
    t.piece_cache = std::move(fresh.piece_cache);
    t.spill_ids = std::move(fresh.spill_ids);
    t.long_piece_cache = std::move(fresh.long_piece_cache);
    t.fresh_bytes = fresh.fresh_bytes;
    ++t.cache_resets;
}

}  // namespace quorvex
