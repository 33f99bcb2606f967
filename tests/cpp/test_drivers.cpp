// What every chunk driver promises, whatever its kind: calls of 256 records
// that resume exactly where the last one stopped, a pretoken longer than any
// batch's reach as one record, and an entry that runs this processor's path
// and hash. Every built kind of the table of kinds, on every path and hash
// variant this processor has; texts live in buffers of exactly their length,
// so that a sanitizer build catches any read outside.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "pretokenize/pretokenize.h"

using namespace quorvex;

namespace {

using Bytes = std::string;

// A heap copy of exactly the text's bytes.
struct Text {
    std::unique_ptr<uint8_t[]> bytes;
    size_t len;
    explicit Text(const Bytes& s) : bytes(new uint8_t[s.size() == 0 ? 1 : s.size()]), len(s.size()) {
        std::memcpy(bytes.get(), s.data(), s.size());
    }
    const uint8_t* data() const { return bytes.get(); }
};

// The built kinds of the table, each with every function a built kind has.
std::vector<const PretokenizerKind*> built_kinds() {
    std::vector<const PretokenizerKind*> out;
    for (const PretokenizerKind& entry : PRETOKENIZER_KINDS) {
        if (!entry.built) continue;
        CHECK(entry.step != nullptr && entry.chunk_driver != nullptr && entry.path_drivers != nullptr);
        out.push_back(&entry);
    }
    return out;
}

// The pretokens of the kind's scalar step, as texts.
std::vector<Bytes> step_pieces(const PretokenizerKind& kind, const Text& text) {
    FastState state = FastState::at(0, false);
    FastIter iter{state, text.data(), text.len};
    std::vector<Bytes> out;
    while (const std::optional<PretokenSpan> span = kind.step(iter))
        out.emplace_back(reinterpret_cast<const char*>(text.data()) + span->start, span->end - span->start);
    return out;
}

// The records of consecutive pieces of `text`, by the record rule.
std::vector<PretokenRecord> reference_records(const Text& text, const std::vector<Bytes>& pieces, HashVariant hash) {
    std::vector<PretokenRecord> out;
    size_t a = 0;
    for (const Bytes& piece : pieces) {
        out.push_back(qvtest::reference_record(text.data(), a, a + piece.size(), hash == HashVariant::Crc32c));
        a += piece.size();
    }
    return out;
}

bool same_records(const std::vector<PretokenRecord>& x, const std::vector<PretokenRecord>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (!qvtest::same_record(x[i], y[i])) return false;
    return true;
}

// Calls of the kind's driver forced onto a path and hash variant, from offset 0.
qvtest::DriverRun run_forced(const PretokenizerKind& kind, const Text& text, DriverPath path, HashVariant hash) {
    return qvtest::run_calls(FastState::at(0, path != DriverPath::Scalar), [&](FastState& st, PretokenRecord* out) {
        return fill_chunk_on_path(kind.kind, text.data(), text.len, st, out, PrefetchTarget{nullptr, 0}, path, hash);
    });
}

// Reports which kind, path and hash a failed check was about.
void report(const PretokenizerKind& kind, DriverPath path, HashVariant hash, const char* what) {
    std::fprintf(stderr, "%.*s, path %d, hash %d: %s\n", static_cast<int>(kind.name.size()), kind.name.data(),
                 static_cast<int>(path), static_cast<int>(hash), what);
}

// Pretokens every kind cuts alike: each word is one pretoken wherever it
// stands among the others. No digits, which the kinds group differently.
Bytes words_text(size_t count) {
    static const char* const words[] = {" w", " xy", "!", " z", "\n", " ab", "?", " \xC3\xA9t\xC3\xA9"};
    Bytes s = "ab";
    for (size_t i = 1; i < count; ++i) s += words[i % (sizeof words / sizeof *words)];
    return s;
}

Bytes random_bytes(std::mt19937& rng, size_t len) {
    Bytes s(len, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

}  // namespace

TEST(calls_of_256_resume_exactly) {
    struct Case {
        size_t pretokens;
        std::vector<size_t> counts;
    };
    // 600 pretokens: two full calls, then the rest. Exactly 256: the first call
    // reaches the end of the text, the second gives 0.
    const Case cases[] = {{600, {256, 256, 88}}, {256, {256, 0}}};
    for (const Case& c : cases) {
        const Text text(words_text(c.pretokens));
        for (const PretokenizerKind* kind : built_kinds()) {
            const std::vector<Bytes> pieces = step_pieces(*kind, text);
            CHECK_EQ(pieces.size(), c.pretokens);
            for (HashVariant hash : qvtest::hash_variants()) {
                const std::vector<PretokenRecord> expected = reference_records(text, pieces, hash);
                for (DriverPath path : qvtest::driver_paths()) {
                    const qvtest::DriverRun run = run_forced(*kind, text, path, hash);
                    const bool ok = run.counts == c.counts && same_records(run.records, expected) &&
                                    run.last_state.pos == text.len;
                    if (!ok) report(*kind, path, hash, "calls of 256");
                    CHECK(ok);
                }
            }
        }
    }
}

TEST(one_long_record) {
    // 70,000 letters, a pretoken longer than a batch of blocks reaches: one
    // record in one call, its length in place of the hash.
    const Text letters(Bytes(70'000, 'a'));
    const PretokenRecord whole{0, 0, reinterpret_cast<uint64_t>(letters.data()), 70'000};
    for (const PretokenizerKind* kind : built_kinds()) {
        CHECK_EQ(step_pieces(*kind, letters).size(), size_t{1});
        for (DriverPath path : qvtest::driver_paths()) {
            for (HashVariant hash : qvtest::hash_variants()) {
                const qvtest::DriverRun run = run_forced(*kind, letters, path, hash);
                const bool ok = run.counts == std::vector<size_t>{1} && run.records.size() == 1 &&
                                qvtest::same_record(run.records[0], whole) && run.last_state.pos == letters.len;
                if (!ok) report(*kind, path, hash, "one long record");
                CHECK(ok);
            }
        }
    }
}

TEST(entry_takes_the_process_path_and_hash) {
    // The entry the encoder calls runs the best path with CRC-32C exactly when
    // the processor has SSE4.2; prefetching into a slot array changes nothing.
    const DriverPath path = driver_path();
    const HashVariant hash =
        (cpu_features() & CPU_FEATURE_SSE42) ? HashVariant::Crc32c : HashVariant::Multiplicative;
    std::mt19937 rng(12);
    const Bytes texts[] = {words_text(5000), random_bytes(rng, 5000)};
    std::vector<PretokenRecord> slots(1024);
    const PrefetchTarget cache{slots.data(), 1023};
    for (const PretokenizerKind* kind : built_kinds()) {
        for (const Bytes& s : texts) {
            const Text text(s);
            const qvtest::DriverRun entry = qvtest::run_calls(FastState::at(0), [&](FastState& st, PretokenRecord* out) {
                return kind->chunk_driver(text.data(), text.len, st, out, cache);
            });
            const qvtest::DriverRun forced = run_forced(*kind, text, path, hash);
            const bool ok = entry.counts == forced.counts && same_records(entry.records, forced.records) &&
                            entry.last_state.pos == text.len;
            if (!ok) report(*kind, path, hash, "entry");
            CHECK(ok);
        }
        // An empty text: no records, however often it is called.
        const Text empty{Bytes()};
        FastState state = FastState::at(0);
        std::vector<PretokenRecord> out(PRETOKEN_CHUNK);
        for (int i = 0; i < 2; ++i) {
            CHECK_EQ(kind->chunk_driver(empty.data(), 0, state, out.data(), cache), size_t{0});
            CHECK_EQ(state.pos, uint64_t{0});
        }
    }
}

QV_TEST_MAIN()
