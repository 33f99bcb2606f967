#include "bpe_train/words.h"

#include <algorithm>
#include <cstddef>

#include "util/bytes_map.h"
#include "util/hash.h"
#include "util/interrupt.h"
#include "util/panic.h"
#include "util/pool.h"

namespace quorvex {

namespace {

// How often the passes over the words pass an interruption point: well under
// a millisecond of work.
constexpr size_t WORDS_PER_INTERRUPTION_POINT = 4096;

}  // namespace

// ---- PairWords ------------------------------------------------------------------------

size_t PairWords::home(PairKey key) const noexcept {
    static const uint64_t seed = process_seed();
    return static_cast<size_t>(mix64(key ^ seed)) & (slots_.size() - 1);
}

uint32_t PairWords::find(PairKey key) const noexcept {
    if (slots_.empty()) return NO_PAIR;
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(key);; i = (i + 1) & mask) {  // ends: at most half are used
        const Slot& s = slots_[i];
        if (s.handle == NO_PAIR) return NO_PAIR;
        if (s.key == key) return s.handle;
    }
}

void PairWords::grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2, Slot{0, NO_PAIR});
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.handle == NO_PAIR) continue;
        size_t i = home(s.key);
        while (slots_[i].handle != NO_PAIR) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

uint32_t PairWords::find_or_insert(PairKey key) {
    if (2 * (keys_.size() + 1) > slots_.size()) {
        QV_CHECK(keys_.size() < NO_PAIR - 1, "more pairs than 32-bit handles can number");
        grow();
    }
    const size_t mask = slots_.size() - 1;
    size_t i = home(key);
    for (; slots_[i].handle != NO_PAIR; i = (i + 1) & mask)
        if (slots_[i].key == key) return slots_[i].handle;
    const uint32_t handle = static_cast<uint32_t>(keys_.size());
    slots_[i] = Slot{key, handle};
    keys_.push_back(key);
    sets_.emplace_back();
    return handle;
}

// ---- words ----------------------------------------------------------------------------

TrainingWords make_training_words(const PretokenCounts& counts, PairWords& pair_words) {
    QV_CHECK(pair_words.size() == 0, "pair words filled before the words were made");
    struct Source {
        const uint8_t* key;
        uint32_t len;
        uint64_t count;
    };
    std::vector<Source> sources;
    sources.reserve(counts.size());
    size_t total = 0;
    counts.for_each([&](std::span<const uint8_t> key, uint64_t count) {
        QV_CHECK(key.size() <= UINT32_MAX, "a pretoken of 4 GiB or more");
        sources.push_back(Source{key.data(), static_cast<uint32_t>(key.size()), count});
        total += TrainingWords::WORD_HEADER + key.size();
    });
    QV_CHECK(total <= UINT32_MAX, "the distinct pretokens take 16 GiB or more");
    TrainingWords out;
    out.cells.resize(total);
    out.starts.resize(sources.size());
    for (size_t k = 0, at = 0; k < sources.size(); ++k) {
        out.starts[k] = static_cast<uint32_t>(at);
        at += TrainingWords::WORD_HEADER + sources[k].len;
    }

    // The byte-pair table, built in parallel over consecutive slices of the
    // words: each slice writes its words' cells and lists, per byte pair,
    // the words holding it (each once); the lists then land in one array,
    // each pair's words together, slice after slice, so in rising order.
    constexpr size_t PAIRS = 256 * 256;
    // With one thread (a forked child among them), one slice on the calling
    // thread: the table comes out the same.
    const size_t threads = usable_thread_count();
    const size_t slices = threads > 1 ? std::max<size_t>(1, std::min(threads * 4, sources.size() / 4096)) : 1;
    struct Slice {
        std::vector<uint32_t> pair_of;   // byte pair of each listing
        std::vector<uint32_t> word_of;   // word of each listing
        std::vector<uint32_t> per_pair;  // listings per byte pair
        std::vector<uint32_t> touched;   // the pairs listed at all, in the order first met
    };
    std::vector<Slice> parts(slices);
    auto slice_range = [&](size_t p) {
        return std::pair<size_t, size_t>{sources.size() * p / slices, sources.size() * (p + 1) / slices};
    };
    auto build = [&](size_t p) {
        Slice& part = parts[p];
        part.per_pair.assign(PAIRS, 0);
        std::vector<uint32_t> last(PAIRS, UINT32_MAX);  // the word last listed, per pair
        const auto [begin, end] = slice_range(p);
        for (size_t k = begin; k < end; ++k) {
            if ((k - begin) % WORDS_PER_INTERRUPTION_POINT == 0) interruption_point();
            if (k + 8 < end) __builtin_prefetch(sources[k + 8].key);
            const Source& source = sources[k];
            const uint32_t word = out.starts[k];
            uint32_t* cell = out.cells.data() + word;
            cell[0] = source.len;
            cell[1] = static_cast<uint32_t>(source.count);
            cell[2] = static_cast<uint32_t>(source.count >> 32);
            QV_CHECK(source.len > 0, "an empty pretoken");
            for (uint32_t i = 0; i < source.len; ++i) cell[TrainingWords::WORD_HEADER + i] = source.key[i];
            for (uint32_t i = 0; i + 1 < source.len; ++i) {
                const uint32_t pair = uint32_t{source.key[i]} << 8 | source.key[i + 1];
                if (last[pair] == word) continue;
                last[pair] = word;
                part.pair_of.push_back(pair);
                part.word_of.push_back(word);
                if (part.per_pair[pair]++ == 0) part.touched.push_back(pair);
            }
        }
    };
    if (slices == 1)
        build(0);
    else
        pool_for_each_index(slices, build);

    // The pairs met, in pair order, and where each slice's listings of each
    // go in the one array (only the pairs met are visited, not all 65536).
    std::vector<uint32_t> met;
    for (const Slice& part : parts) met.insert(met.end(), part.touched.begin(), part.touched.end());
    std::sort(met.begin(), met.end());
    met.erase(std::unique(met.begin(), met.end()), met.end());
    std::vector<size_t> pair_start(met.size() + 1, 0);
    for (size_t m = 0; m < met.size(); ++m) {
        size_t next = pair_start[m];
        for (Slice& part : parts) {
            const uint32_t n = part.per_pair[met[m]];
            part.per_pair[met[m]] = static_cast<uint32_t>(next);  // now: where this slice's listings start
            next += n;
        }
        pair_start[m + 1] = next;
    }
    std::vector<uint32_t> listed(pair_start.back());
    auto scatter = [&](size_t p) {
        Slice& part = parts[p];
        for (size_t j = 0; j < part.pair_of.size(); ++j) listed[part.per_pair[part.pair_of[j]]++] = part.word_of[j];
        part = Slice{};
    };
    if (slices == 1)
        scatter(0);
    else
        pool_for_each_index(slices, scatter);

    for (size_t m = 0; m < met.size(); ++m) {
        const uint32_t handle = pair_words.find_or_insert(pair_key(met[m] >> 8, met[m] & 0xFF));
        pair_words.words_of(handle).assign(listed.begin() + static_cast<ptrdiff_t>(pair_start[m]),
                                           listed.begin() + static_cast<ptrdiff_t>(pair_start[m + 1]));
    }
    return out;
}

std::vector<std::pair<PairKey, int64_t>> count_pairs(const TrainingWords& words) {
    std::vector<int64_t> dense(256 * 256, 0);
    std::vector<uint32_t> met;
    for (size_t k = 0; k < words.starts.size(); ++k) {
        if (k % WORDS_PER_INTERRUPTION_POINT == WORDS_PER_INTERRUPTION_POINT - 1) interruption_point();
        const uint32_t word = words.starts[k];
        const std::span<const uint32_t> ids = words.ids_of(word);
        const auto count = static_cast<int64_t>(words.count_of(word));
        for (size_t i = 0; i + 1 < ids.size(); ++i) {
            QV_CHECK((ids[i] | ids[i + 1]) < 256, "pairs counted after a merge");
            int64_t& cell = dense[size_t{ids[i]} << 8 | ids[i + 1]];
            if (cell == 0) met.push_back(ids[i] << 8 | ids[i + 1]);
            cell += count;
        }
    }
    std::sort(met.begin(), met.end());
    std::vector<std::pair<PairKey, int64_t>> out;
    out.reserve(met.size());
    for (const uint32_t pair : met) out.emplace_back(pair_key(pair >> 8, pair & 0xFF), dense[pair]);
    return out;
}

namespace {

// The initial vocabulary; with `ids`, the id of every special token in it, in
// the order given.
std::vector<std::string> initial_tokens(std::span<const std::string> special_tokens, std::vector<uint32_t>* ids) {
    std::vector<std::string> vocab;
    vocab.reserve(256 + special_tokens.size());
    for (int b = 0; b < 256; ++b) vocab.emplace_back(1, static_cast<char>(b));
    BytesMap<uint32_t> longer;
    for (const std::string& token : special_tokens) {
        uint32_t id;
        if (token.size() == 1) {
            id = static_cast<uint8_t>(token[0]);
        } else if (const uint32_t* known = longer.find(token)) {
            id = *known;
        } else {
            id = static_cast<uint32_t>(vocab.size());
            longer.insert_or_assign(token, id);
            vocab.push_back(token);
        }
        if (ids != nullptr) ids->push_back(id);
    }
    return vocab;
}

}  // namespace

std::vector<std::string> initial_vocabulary(std::span<const std::string> special_tokens) {
    return initial_tokens(special_tokens, nullptr);
}

std::vector<uint32_t> hf_initial_keys(std::span<const std::string> special_tokens) {
    std::vector<uint32_t> special_ids;
    const size_t size = initial_tokens(special_tokens, &special_ids).size();
    constexpr uint32_t UNSET = UINT32_MAX;
    std::vector<uint32_t> keys(size, UNSET);
    uint32_t next = 0;
    for (const uint32_t id : special_ids)
        if (keys[id] == UNSET) keys[id] = next++;
    // The other bytes follow in their rank order, without gaps.
    const auto& order = hf_byte_order();
    std::array<int, 256> by_rank{};
    for (int b = 0; b < 256; ++b) by_rank[order[b]] = b;
    for (const int b : by_rank)
        if (keys[b] == UNSET) keys[b] = next++;
    QV_CHECK(next == size, "an initial token without its key");
    return keys;
}

const std::array<uint32_t, 256>& hf_byte_order() noexcept {
    static const std::array<uint32_t, 256> order = [] {
        // Each byte's character code: itself when printable, else 256 + the
        // number of non-printable bytes below it; the rank is the place of
        // the code in rising order.
        auto printable = [](int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174); };
        std::array<uint32_t, 256> code{};
        uint32_t n = 0;
        for (int b = 0; b < 256; ++b) code[b] = printable(b) ? static_cast<uint32_t>(b) : 256 + n++;
        std::array<int, 256> bytes{};
        for (int b = 0; b < 256; ++b) bytes[b] = b;
        std::sort(bytes.begin(), bytes.end(), [&](int x, int y) { return code[x] < code[y]; });
        std::array<uint32_t, 256> rank{};
        for (uint32_t i = 0; i < 256; ++i) rank[bytes[i]] = i;
        return rank;
    }();
    return order;
}

}  // namespace quorvex
