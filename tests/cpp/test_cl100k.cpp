// cl100k-family rules, steps and chunk drivers: the worked examples of the
// three kinds (invalid UTF-8 included); the rules on random bytes held in
// buffers of exactly their length (so that the sanitizer build catches a read
// past the end); what the step changes in the state, pending boundaries first
// and nothing after the end; and every driver path and hash variant against
// records built here from the rules' ends.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/pretokenize.h"

using namespace quorvex;

namespace {

using Bytes = std::string;
using Rules = size_t (*)(const uint8_t*, size_t, size_t);
using Step = std::optional<PretokenSpan> (*)(FastIter&);

// Ties a FastKind to its rules and step functions; the name only labels mismatch messages.
struct Kind {
    FastKind kind;
    const char* name;
    Rules rules;
    Step step;
};

// worked_examples indexes this table by position, so the order must stay Cl100k, SingleDigits,
// NewlineRuns.
const Kind KINDS[] = {
    {FastKind::Cl100k, "Cl100k", pretoken_end_cl100k, next_pretoken_cl100k},
    {FastKind::Cl100kSingleDigits, "Cl100kSingleDigits", pretoken_end_cl100k_single_digits,
     next_pretoken_cl100k_single_digits},
    {FastKind::Cl100kNewlineRuns, "Cl100kNewlineRuns", pretoken_end_cl100k_newline_runs,
     next_pretoken_cl100k_newline_runs},
};

// A heap copy of exactly the text's length.
struct Text {
    std::unique_ptr<uint8_t[]> data;
    size_t len;
    // Allocates exactly len bytes, so any read past the text leaves the allocation. An empty
    // string gets one byte while len stays 0, so no rule or step sees it.
    explicit Text(const Bytes& s) : data(new uint8_t[s.size() == 0 ? 1 : s.size()]), len(s.size()) {
        std::memcpy(data.get(), s.data(), s.size());
    }
};

// Cuts the text by calling the rules from p, each end becoming the next start. For example, Cl100k
// on "don't" gives ends 3 and 5, so the pieces are "don" and "'t".
std::vector<Bytes> rule_pieces(const Kind& k, const Bytes& s) {
    const Text t(s);
    std::vector<Bytes> out;
    for (size_t p = 0; p < t.len;) {
        const size_t e = k.rules(t.data.get(), t.len, p);
        // An end that does not advance, or that passes the text, is recorded as "<bad end>" and
        // ends the loop. This keeps a faulty rule from looping forever and makes it fail the
        // comparison.
        if (e <= p || e > t.len) {
            out.push_back("<bad end>");
            break;
        }
        out.push_back(s.substr(p, e - p));
        p = e;
    }
    return out;
}

using Run = qvtest::DriverRun;

Run run_driver(const Kind& k, const Text& t, DriverPath path, HashVariant hash) {
    // The second argument of FastState::at is true for every path but Scalar. Each call of the
    // lambda fills one chunk on the chosen path and hash, with an empty prefetch target.
    return qvtest::run_calls(FastState::at(0, path != DriverPath::Scalar), [&](FastState& st, PretokenRecord* out) {
        return fill_chunk_on_path(k.kind, t.data.get(), t.len, st, out, PrefetchTarget{nullptr, 0}, path, hash);
    });
}

// Every path and hash against records built here from the rules' ends.
bool drivers_agree(const Kind& k, const Bytes& s) {
    const Text t(s);
    std::vector<size_t> ends;
    // Collects the end of every pretoken from 0. It relies on the rules advancing, which
    // rule_pieces checks separately.
    for (size_t p = 0; p < t.len;) ends.push_back(p = k.rules(t.data.get(), t.len, p));
    bool ok = true;
    for (HashVariant hash : qvtest::hash_variants()) {
        std::vector<PretokenRecord> expected;
        // Each expected record spans from the previous end a to the next end e. The flag picks the
        // CRC32C form of the reference hash.
        size_t a = 0;
        for (size_t e : ends) {
            expected.push_back(qvtest::reference_record(t.data.get(), a, e, hash == HashVariant::Crc32c));
            a = e;
        }
        for (DriverPath path : qvtest::driver_paths()) {
            const Run run = run_driver(k, t, path, hash);
            // The driver must produce exactly as many records as the rules and leave its final
            // position at the text's end.
            bool match = run.records.size() == expected.size() && run.last_state.pos == t.len;
            for (size_t i = 0; match && i < expected.size(); ++i) match = qvtest::same_record(run.records[i], expected[i]);
            // The last entry of counts is skipped, so every call except the last must have filled
            // a whole PRETOKEN_CHUNK.
            for (size_t i = 0; i + 1 < run.counts.size(); ++i) match = match && run.counts[i] == PRETOKEN_CHUNK;
            if (!match) {
                std::fprintf(stderr, "%s: mismatch on path %d, hash %d, %zu bytes\n", k.name, static_cast<int>(path),
                             static_cast<int>(hash), t.len);
                ok = false;
            }
        }
    }
    return ok;
}

// Produces uniform random bytes one time in three. Otherwise it concatenates entries from the
// table until len is reached, then truncates, so the last entry may be cut partway.
Bytes random_bytes(std::mt19937& rng, size_t len) {
    static const char* const pieces[] = {"a", "Zq", " ", "  ", "\n", "\r\n", "\t", "\x0b", "1", "2024", "'", "'s",
                                         "'LL", "'rE", ".", "!?", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                                         "\xC2\xA0", "\xE3\x80\x80", "\xCC\x81", "\xD9\xA3", "\xC2\xB2", "\xC5\xBF",
                                         "\xC5", "\x80", "\xBF", "\xC0", "\xC0\x8A", "\xE4", "\xF0", "\xF8", "\xFF"};
    Bytes s;
    if (rng() % 3 == 0) {
        for (size_t i = 0; i < len; ++i) s += static_cast<char>(rng() & 0xFF);
        return s;
    }
    while (s.size() < len) s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    return s.substr(0, len);
}

}  // namespace

TEST(worked_examples) {
    struct Row {
        Bytes text;
        std::vector<Bytes> cl100k, single_digits, newline_runs;
    };
    // Each row gives a text, then the expected pieces for the three kinds in KINDS order. For
    // example, "1234567" splits into groups of at most three digits except under single digits,
    // which gives seven pieces.
    const Row rows[] = {
        {"don't", {"don", "'t"}, {"don", "'t"}, {"don", "'t"}},
        {"'\xC5\xBFx", {"'\xC5\xBF", "x"}, {"'\xC5\xBF", "x"}, {"'\xC5\xBF", "x"}},
        {"1234567", {"123", "456", "7"}, {"1", "2", "3", "4", "5", "6", "7"}, {"123", "456", "7"}},
        {"x\n ", {"x", "\n "}, {"x", "\n", " "}, {"x", "\n", " "}},
        {"\n \n ", {"\n \n "}, {"\n \n", " "}, {"\n \n", " "}},
        {"  \n\n  x", {"  \n\n", " ", " x"}, {"  \n\n", " ", " x"}, {"  \n\n", " ", " x"}},
        {"!\r\n ", {"!\r\n", " "}, {"!\r\n", " "}, {"!\r\n", " "}},
        {"\x80" "a b", {"\x80" "a", " b"}, {"\x80" "a", " b"}, {"\x80" "a", " b"}},
        {"a\xE4\xB8", {"a", "\xE4\xB8"}, {"a", "\xE4\xB8"}, {"a", "\xE4\xB8"}},
        {"\xC0\x8A\n", {"\xC0\x8A\n"}, {"\xC0\x8A\n"}, {"\xC0\x8A\n"}},
        {"\xC0\xB0\xC0\xB1\xC0\xB2\xC0\xB3",
         {"\xC0\xB0\xC0\xB1\xC0\xB2", "\xC0\xB3"},
         {"\xC0\xB0", "\xC0\xB1", "\xC0\xB2", "\xC0\xB3"},
         {"\xC0\xB0\xC0\xB1\xC0\xB2", "\xC0\xB3"}},
        {"a\xF4\x90\x80\x80" "b", {"a", "\xF4\x90\x80\x80" "b"}, {"a", "\xF4\x90\x80\x80" "b"},
         {"a", "\xF4\x90\x80\x80" "b"}},
    };
    for (const Row& row : rows) {
        CHECK(rule_pieces(KINDS[0], row.text) == row.cl100k);
        CHECK(rule_pieces(KINDS[1], row.text) == row.single_digits);
        CHECK(rule_pieces(KINDS[2], row.text) == row.newline_runs);
    }
}

TEST(rules_on_random_bytes_stay_inside_the_text) {
    std::mt19937 rng(6103);
    for (int trial = 0; trial < 3000; ++trial) {
        // Lengths run from 0 to 79, so the empty text is covered, giving no pieces.
        const Bytes s = random_bytes(rng, rng() % 80);
        for (const Kind& k : KINDS) {
            const std::vector<Bytes> pieces = rule_pieces(k, s);
            Bytes joined;
            for (const Bytes& p : pieces) {
                // A "<bad end>" piece would break the join, so this check also rejects stalled or
                // overrunning ends.
                CHECK(!p.empty());
                joined += p;
            }
            CHECK(joined == s);
        }
    }
}

TEST(step_changes_only_pos_and_stays_done) {
    const Text t(Bytes("ab 12 \n"));
    for (const Kind& k : KINDS) {
        // A scalar state at 0; expected below is built the same way, so only pos may differ.
        FastState state = FastState::at(0, false);
        FastIter iter{state, t.data.get(), t.len};
        size_t pos = 0;
        while (const std::optional<PretokenSpan> span = k.step(iter)) {
            CHECK_EQ(span->start, pos);
            CHECK(span->end > span->start && span->end <= t.len);
            FastState expected = FastState::at(0, false);
            expected.pos = span->end;
            // Compares the whole state against a fresh one moved to span->end, so a step that
            // touches any field besides pos fails.
            CHECK(std::memcmp(&state, &expected, sizeof state) == 0);
            pos = span->end;
        }
        CHECK_EQ(pos, t.len);
        const FastState done = state;
        // Once the text is used up, further steps return nothing and leave the state byte for byte
        // unchanged.
        for (int i = 0; i < 3; ++i) {
            CHECK(!k.step(iter));
            CHECK(std::memcmp(&state, &done, sizeof state) == 0);
        }
    }
}

TEST(step_hands_out_pending_boundaries_first) {
    // A state left by mask mode: boundaries at 2 and 5 of the block at 0 still
    // pending; the rules take over at the last of them.
    const Text t(Bytes("abcdefgh ij"));
    for (const Kind& k : KINDS) {
        FastState state = FastState::at(0, false);
        // Bits 2 and 5 give spans 0 to 2 and 2 to 5. From 5 the rules cut "fgh" (5 to 8) and then
        // " ij" (8 to 11).
        state.pending = (uint64_t{1} << 2) | (uint64_t{1} << 5);
        FastIter iter{state, t.data.get(), t.len};
        const std::optional<PretokenSpan> a = k.step(iter), b = k.step(iter), c = k.step(iter), d = k.step(iter);
        CHECK(a && a->start == 0 && a->end == 2);
        CHECK(b && b->start == 2 && b->end == 5);
        CHECK(c && c->start == 5 && c->end == 8);
        CHECK(d && d->start == 8 && d->end == 11);
        CHECK(!k.step(iter));
    }
}

TEST(drivers_on_random_bytes_and_text) {
    std::mt19937 rng(6101);
    for (int trial = 0; trial < 60; ++trial) {
        // Texts of 0 to 2999 bytes, usually several chunks' worth of records.
        const Bytes s = random_bytes(rng, rng() % 3000);
        for (const Kind& k : KINDS) CHECK(drivers_agree(k, s));
    }
}

TEST(long_runs_of_punctuation_spaces_and_stray_bytes) {
    for (const Kind& k : KINDS) {
        // One punctuation run of 70,000 bytes and one of 20,000 spaces. The other text is 90,000
        // continuation bytes, which are never valid UTF-8 on their own.
        CHECK(drivers_agree(k, Bytes(70'000, '!') + "\r\n\r\n" + Bytes(20'000, ' ') + "x"));
        CHECK(drivers_agree(k, Bytes(90'000, '\x80')));
    }
}

QV_TEST_MAIN()
