// Fuzz target: byte-level encoding and decoding of random bytes.
//
// The vocabulary: the r50k ranks of the shared data
// ($QUORVEX_DATA/tokenizers/r50k_base.tiktoken, with <|endoftext|>) when
// present, else a small one built here from ranks (every byte, then merges of
// common English pieces). Every byte has a one-byte token, so any bytes must
// decode back to themselves.
//
// For each pretokenizer kind of the table that this build has, over the same
// vocabulary, encoder states that live for the whole run (so that their caches carry what earlier
// inputs left, and the small-budget one empties them again and again) encode
// the input:
//   - the state the module would make (the process's driver and hash);
//   - one on each driver path this processor has, with each hash variant;
//   - one whose cache budget is small (its caches reset often);
//   - one whose spill limit is small (it stops caching long id lists);
// and a fresh state forked from the first for the input's size. All must give
// the same ids, and those ids must decode to the input.
//
// A new pretokenizer kind is fuzzed here as soon as the table has it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bpe/driver_choice.h"
#include "bpe/encode.h"
#include "fuzz_common.h"
#include "load_tokenizer/tiktoken.h"
#include "pretokenize/pretokenize.h"

using namespace quorvex;

namespace {

constexpr size_t INPUT_LIMIT = size_t{1} << 16;
constexpr uint32_t FORK_EVERY = 32;

// Common English pieces; each is added after its prefixes, and kept only
// when from_ranks takes it (it must be the merge of two earlier tokens).
constexpr const char* PIECES[] = {" the", " and", "ing", " of", " to", "tion", " in", "er", " a", "ed", " is",
                                  " that", "\n\n", "  ", "    ", " for", " it", "es", "'s", " be", "re",
                                  " \xE4\xB8\xAD", "\xC3\xA9", " on", "ly", " with", "!!", "123", " was"};

Vocabulary fallback_vocabulary() {
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
    for (const char* piece : PIECES) {
        const std::string whole(piece);
        for (size_t n = 2; n <= whole.size(); ++n) {
            const std::string prefix = whole.substr(0, n);
            bool known = false;
            for (const std::string& t : tokens) known |= t == prefix;
            if (known) continue;
            tokens.push_back(prefix);
            try {
                (void)from_ranks(tokens);
            } catch (const InternalFailure&) {
                tokens.pop_back();
            }
        }
    }
    auto built = from_ranks(tokens);
    if (std::get_if<ErrorReport>(&built)) fuzz::finding("the fallback vocabulary does not build");
    Vocabulary vocab = std::move(std::get<Vocabulary>(built));
    add_special_token(vocab, std::string(END_OF_TEXT), static_cast<uint32_t>(tokens.size()));
    return vocab;
}

Vocabulary base_vocabulary() {
    const std::string data = fuzz::data_dir();
    const std::string path = data + "/tokenizers/r50k_base.tiktoken";
    if (!data.empty() && std::ifstream(path).good()) {
        auto read = read_rank_file(path);
        if (auto* report = std::get_if<ErrorReport>(&read)) fuzz::finding("cannot read " + path + ": " + report->render());
        std::vector<std::string> tokens;
        for (auto& entry : std::get<std::vector<RankedToken>>(read)) tokens.push_back(std::move(entry.first));
        const auto count = static_cast<uint32_t>(tokens.size());
        auto built = from_ranks(std::move(tokens));
        if (auto* report = std::get_if<ErrorReport>(&built)) fuzz::finding("cannot build r50k: " + report->render());
        Vocabulary vocab = std::move(std::get<Vocabulary>(built));
        add_special_token(vocab, std::string(END_OF_TEXT), count);
        std::fprintf(stderr, "fuzz_byte_level_round_trip: the r50k ranks of %s\n", path.c_str());
        return vocab;
    }
    std::fprintf(stderr, "fuzz_byte_level_round_trip: no QUORVEX_DATA rank file, a small vocabulary built here\n");
    return fallback_vocabulary();
}

struct NamedState {
    std::string name;
    Tokenizer state;
};

struct KindStates {
    std::vector<NamedState> states;  // states[0] is the module's own
};

// Every path and hash variant, as states point to them (static storage).
constexpr DriverChoice CHOICES[] = {
    {DriverPath::Scalar, HashVariant::Crc32c}, {DriverPath::Scalar, HashVariant::Multiplicative},
    {DriverPath::Avx2, HashVariant::Crc32c},   {DriverPath::Avx2, HashVariant::Multiplicative},
    {DriverPath::Avx512, HashVariant::Crc32c}, {DriverPath::Avx512, HashVariant::Multiplicative},
};

std::vector<KindStates> build_states() {
    const Vocabulary base = base_vocabulary();
    const bool crc = (cpu_features() & CPU_FEATURE_SSE42) != 0;
    std::vector<KindStates> out;
    for (const PretokenizerKind& kind : PRETOKENIZER_KINDS) {
        if (!kind.built) continue;
        Vocabulary vocab = base;
        vocab.fast_kind = kind.kind;
        std::shared_ptr<const Vocabulary> frozen = freeze(std::move(vocab));
        KindStates ks;
        ks.states.push_back({std::string(kind.name) + " own", make_tokenizer(frozen)});
        for (const DriverChoice& choice : CHOICES) {
            if (!driver_path_available(choice.path) || (choice.hash == HashVariant::Crc32c && !crc)) continue;
            StateConfig config;
            config.driver_choice = &choice;
            const char* path_name = choice.path == DriverPath::Scalar ? "scalar"
                                    : choice.path == DriverPath::Avx2 ? "avx2"
                                                                      : "avx512";
            ks.states.push_back({std::string(kind.name) + " " + path_name +
                                     (choice.hash == HashVariant::Crc32c ? "/crc32c" : "/mul"),
                                 make_tokenizer(frozen, 0, config)});
        }
        StateConfig small_budget;
        small_budget.cache_budget = uint64_t{1} << 20;
        ks.states.push_back({std::string(kind.name) + " small cache budget", make_tokenizer(frozen, 0, small_budget)});
        StateConfig small_spill;
        small_spill.spill_limit = 64;
        ks.states.push_back({std::string(kind.name) + " small spill limit", make_tokenizer(frozen, 0, small_spill)});
        out.push_back(std::move(ks));
    }
    return out;
}

std::vector<KindStates>& states() {
    static std::vector<KindStates> all = build_states();
    return all;
}

std::vector<uint32_t> encode(Tokenizer& t, const uint8_t* data, size_t size) {
    IdBuffer ids;
    encode_into(t, data, size, ids);
    return std::vector<uint32_t>(ids.data(), ids.data() + ids.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::no_failed_check("building the encoder states", [] { (void)states(); });
    // How often the small-budget states started again, for the run's log.
    std::atexit([] {
        for (size_t k = 0; k < states().size(); ++k)
            for (const NamedState& s : states()[k].states)
                if (s.state.cache_resets != 0)
                    std::fprintf(stderr, "fuzz_byte_level_round_trip: state '%s': %llu cache resets\n",
                                 s.name.c_str(), static_cast<unsigned long long>(s.state.cache_resets));
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INPUT_LIMIT) return 0;
    // A fork prewarms a new cache with the whole vocabulary, which costs as
    // much as a hundred inputs: one input in FORK_EVERY, chosen by its bytes.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    const bool fork_this = h % FORK_EVERY == 0;
    fuzz::no_failed_check("encoding random bytes", [&] {
        for (size_t k = 0; k < states().size(); ++k) {
            std::vector<NamedState>& list = states()[k].states;
            const std::string kind(pretokenizer_kind(list[0].state.vocab->fast_kind).name);
            Tokenizer& own = list[0].state;
            const std::vector<uint32_t> ids = encode(own, data, size);
            const std::string decoded = decode_ids(*own.vocab, ids.data(), ids.size());
            if (decoded != std::string_view(reinterpret_cast<const char*>(data), size))
                fuzz::finding(kind + ": decode(encode(x)) differs from x");
            for (size_t s = 1; s < list.size(); ++s)
                if (encode(list[s].state, data, size) != ids)
                    fuzz::finding(kind + ": the state '" + list[s].name + "' gives other ids than the module's own");
            if (fork_this) {
                Tokenizer forked = fork_for_bytes(own, size);
                if (encode(forked, data, size) != ids) fuzz::finding(kind + ": a forked state gives other ids");
            }
        }
    });
    return 0;
}
