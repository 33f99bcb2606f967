// Fuzz target: BPE training on small random byte strings.
//
// The input's first bytes choose the tie-break rule, the vocabulary size
// (256 + specials + 0 to 95 merges) and up to three special tokens (cut from
// the input itself); the rest is the text, split at "<|endoftext|>" or at a
// one-byte separator. Training must never fail, and:
//   - its result equals a trainer written here that recounts every pair each
//     round (highest count above 0, ties by the rule's key then by the pair)
//     and merges into the id of the merged bytes, a new one when they are new;
//   - the vocabulary holds each byte string once: 256 bytes, the specials
//     that are not one byte, each once, then the bytes of every merge that
//     spells new ones, each merge the concatenation of two earlier tokens;
//   - arenas of 1 and 4 threads give the same result, the latter with every
//     merge cut into runs on the team.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bpe_train/bpe_train.h"
#include "bpe_train/counts.h"
#include "fuzz_common.h"
#include "util/pool.h"

using namespace quorvex;

namespace {

constexpr size_t INPUT_LIMIT = 1024;

struct Trained {
    std::vector<std::pair<std::string, std::string>> merges;
    std::vector<std::string> vocabulary;
    bool operator==(const Trained&) const = default;
};

PretokenCounts count(std::span<const uint8_t> text, std::span<const uint8_t> separator) {
    const std::vector<size_t> cuts = pretoken_count_cuts(text, separator, 3);
    std::vector<DocumentSplitter> parts;
    for (size_t i = 0; i + 1 < cuts.size(); ++i)
        parts.emplace_back(text.data(), text.size(), cuts[i], cuts[i + 1], separator);
    return count_parts(parts);
}

// The rule's key of a pair, comparable as a tuple; `hf_keys` maps the ids of
// the initial tokens to their Huggingface keys.
std::tuple<uint64_t, uint64_t, std::string, std::string> key_of(TieBreaking rule, const std::vector<std::string>& vocab,
                                                                const std::map<uint32_t, uint32_t>& hf_keys,
                                                                uint32_t a, uint32_t b) {
    auto hf = [&](uint32_t id) -> uint64_t { return hf_keys.count(id) ? hf_keys.at(id) : id; };
    switch (rule) {
        case TieBreaking::Huggingface:
            return {hf(a), hf(b), {}, {}};
        case TieBreaking::RawTokenIds:
            return {a, b, {}, {}};
        case TieBreaking::AssembledBytes:
            return {0, 0, vocab[a], vocab[b]};
    }
    return {};
}

Trained naive(const PretokenCounts& counts, const std::vector<std::string>& specials, uint64_t vocab_size,
              TieBreaking rule) {
    std::vector<std::pair<std::vector<uint32_t>, uint64_t>> words;
    counts.for_each([&](std::span<const uint8_t> key, uint64_t c) {
        words.emplace_back(std::vector<uint32_t>(key.begin(), key.end()), c);
    });
    Trained out;
    std::map<std::string, uint32_t> ids;
    auto id_of = [&](const std::string& token) {
        const auto [it, fresh] = ids.emplace(token, static_cast<uint32_t>(out.vocabulary.size()));
        if (fresh) out.vocabulary.push_back(token);
        return it->second;
    };
    for (int b = 0; b < 256; ++b) id_of(std::string(1, static_cast<char>(b)));
    // Huggingface keys: the specials' ids first, in order, each once; then
    // the other bytes by rank.
    std::map<uint32_t, uint32_t> hf_keys;
    for (const std::string& s : specials) hf_keys.emplace(id_of(s), static_cast<uint32_t>(hf_keys.size()));
    std::vector<std::pair<uint32_t, uint32_t>> ranked;
    for (uint32_t b = 0; b < 256; ++b) ranked.emplace_back(hf_byte_order()[b], b);
    std::sort(ranked.begin(), ranked.end());
    for (const auto& [rank, b] : ranked) hf_keys.emplace(b, static_cast<uint32_t>(hf_keys.size()));
    while (out.vocabulary.size() < vocab_size) {
        std::map<std::pair<uint32_t, uint32_t>, uint64_t> pairs;
        for (const auto& [ids, c] : words)
            for (size_t i = 0; i + 1 < ids.size(); ++i) pairs[{ids[i], ids[i + 1]}] += c;
        if (pairs.empty()) break;
        uint64_t best = 0;
        for (const auto& [p, c] : pairs) best = std::max(best, c);
        std::pair<uint32_t, uint32_t> winner{};
        bool found = false;
        for (const auto& [p, c] : pairs) {
            if (c != best) continue;
            if (!found || std::tuple(key_of(rule, out.vocabulary, hf_keys, p.first, p.second), p) <
                              std::tuple(key_of(rule, out.vocabulary, hf_keys, winner.first, winner.second), winner)) {
                winner = p;
                found = true;
            }
        }
        const auto [a, b] = winner;
        out.merges.emplace_back(out.vocabulary[a], out.vocabulary[b]);
        const uint32_t id = id_of(out.vocabulary[a] + out.vocabulary[b]);
        for (auto& [ids, c] : words) {
            std::vector<uint32_t> next;
            for (size_t i = 0; i < ids.size(); ++i) {
                if (i + 1 < ids.size() && ids[i] == a && ids[i + 1] == b) {
                    next.push_back(id);
                    ++i;
                } else {
                    next.push_back(ids[i]);
                }
            }
            ids.swap(next);
        }
    }
    return out;
}

Trained trained(const PretokenCounts& counts, const std::vector<std::string>& specials, uint64_t vocab_size,
                TieBreaking rule, size_t threads) {
    Trained out;
    fuzz::no_failed_check("training", [&] {
        run_in_arena(threads, [&] {
            TrainingResult r = train_from_counts(counts, specials, vocab_size, rule, threads == 1 ? 64 : 0);
            out.merges = std::move(r.merges);
            out.vocabulary = std::move(r.vocabulary);
        });
    });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Training's console lines go to standard output, which the fuzzer does
    // not use: dropped, so that they do not flood the run.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > INPUT_LIMIT) return 0;
    const auto rule = static_cast<TieBreaking>(data[0] % 3);
    const size_t merges = data[1] % 96;
    const size_t special_count = data[2] % 4;
    const bool one_byte_separator = data[3] & 0x80;
    const uint8_t separator_byte = data[3] & 0x7F;
    std::span<const uint8_t> rest(data + 4, size - 4);
    std::vector<std::string> specials;
    for (size_t s = 0; s < special_count && !rest.empty(); ++s) {
        const size_t n = std::min<size_t>(rest[0] % 4, rest.size() - 1);
        specials.emplace_back(reinterpret_cast<const char*>(rest.data() + 1), n);
        rest = rest.subspan(1 + n);
    }
    const auto* default_separator = reinterpret_cast<const uint8_t*>(DEFAULT_SEPARATOR.data());
    const std::span<const uint8_t> separator = one_byte_separator
                                                   ? std::span<const uint8_t>(&separator_byte, 1)
                                                   : std::span(default_separator, DEFAULT_SEPARATOR.size());
    PretokenCounts counts;
    fuzz::no_failed_check("counting", [&] { run_in_arena(3, [&] { counts = count(rest, separator); }); });
    const uint64_t vocab_size = 256 + specials.size() + merges;

    const Trained one = trained(counts, specials, vocab_size, rule, 1);
    const Trained four = trained(counts, specials, vocab_size, rule, 4);
    fuzz::check(one == four, "arenas of 1 and 4 threads disagree");
    fuzz::check(one == naive(counts, specials, vocab_size, rule), "training differs from the naive trainer");

    const std::set<std::string> distinct(one.vocabulary.begin(), one.vocabulary.end());
    fuzz::check(distinct.size() == one.vocabulary.size(), "a byte string at two ids");
    std::vector<std::string> expected;
    for (int b = 0; b < 256; ++b) expected.emplace_back(1, static_cast<char>(b));
    std::set<std::string> earlier(expected.begin(), expected.end());
    for (const std::string& s : specials)
        if (earlier.insert(s).second) expected.push_back(s);
    const size_t initial = expected.size();
    fuzz::check(one.vocabulary.size() <= std::max<uint64_t>(vocab_size, initial), "too many tokens");
    for (const auto& [a, b] : one.merges) {
        fuzz::check(earlier.count(a) == 1 && earlier.count(b) == 1, "a merge's part is no earlier token");
        if (earlier.insert(a + b).second) expected.push_back(a + b);
    }
    fuzz::check(one.vocabulary == expected, "the vocabulary is not the bytes, the specials and the merged tokens");
    return 0;
}
