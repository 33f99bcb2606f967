// r50k chunk drivers: every path this processor has (scalar, AVX2, AVX-512)
// with both hash variants against records built here from the pretoken rules
// (keys by the record rule, CRC-32C computed bit by bit, the multiplicative
// hash), on random text and random bytes with the 64-byte grid at every phase;
// pretokens at the edge of a batch's reach; the state a call leaves; and
// starting at a pretoken end.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "pretokenize/fast/r50k.h"
#include "pretokenize/pretokenize.h"

using namespace quorvex;

namespace {

using Bytes = std::string;

bool is_crc(HashVariant hash) { return hash == HashVariant::Crc32c; }

// The pretoken ends of the rules from offset `start`.
std::vector<size_t> rule_ends(const std::vector<uint8_t>& text, size_t start = 0) {
    std::vector<size_t> ends;
    for (size_t p = start; p < text.size();) {
        p = pretoken_end_r50k(text.data(), text.size(), p);
        ends.push_back(p);
    }
    return ends;
}

std::vector<PretokenRecord> reference_records(const std::vector<uint8_t>& text, size_t start, HashVariant hash) {
    std::vector<PretokenRecord> out;
    size_t a = start;
    for (size_t e : rule_ends(text, start)) {
        out.push_back(qvtest::reference_record(text.data(), a, e, is_crc(hash)));
        a = e;
    }
    return out;
}

using Run = qvtest::DriverRun;

// Repeated calls from a state at `start` until one returns fewer than 256.
Run run_driver(const std::vector<uint8_t>& text, DriverPath path, HashVariant hash, size_t start = 0) {
    return qvtest::run_calls(FastState::at(start, path != DriverPath::Scalar), [&](FastState& st, PretokenRecord* out) {
        return fill_chunk_on_path(FastKind::R50k, text.data(), text.size(), st, out, PrefetchTarget{nullptr, 0}, path,
                                  hash);
    });
}

const char* path_name(DriverPath p) { return p == DriverPath::Scalar ? "scalar" : p == DriverPath::Avx2 ? "avx2" : "avx512"; }

Bytes hex(const std::vector<uint8_t>& s, size_t limit = 200) {
    Bytes out;
    char buf[4];
    for (size_t i = 0; i < s.size() && i < limit; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", s[i]);
        out += buf;
    }
    return out;
}

// Every path and hash against the reference, with the calls' counts.
bool agrees_everywhere(const std::vector<uint8_t>& text, size_t start = 0) {
    bool ok = true;
    for (HashVariant hash : qvtest::hash_variants()) {
        const std::vector<PretokenRecord> expected = reference_records(text, start, hash);
        for (DriverPath path : qvtest::driver_paths()) {
            const Run run = run_driver(text, path, hash, start);
            bool match = run.records.size() == expected.size();
            for (size_t i = 0; match && i < expected.size(); ++i)
                match = qvtest::same_record(run.records[i], expected[i]);
            for (size_t i = 0; i + 1 < run.counts.size(); ++i) match = match && run.counts[i] == PRETOKEN_CHUNK;
            match = match && run.last_state.pos == text.size();
            if (!match) {
                std::fprintf(stderr, "mismatch on %s/%s, start %zu, %zu bytes: %s\n", path_name(path),
                             hash == HashVariant::Crc32c ? "crc" : "mul", start, text.size(), hex(text).c_str());
                ok = false;
            }
        }
    }
    return ok;
}

std::vector<uint8_t> bytes_of(const Bytes& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

Bytes random_text(std::mt19937& rng, size_t len) {
    static const char* const pieces[] = {"a", "Zq", "hello", " ", "  ", "\n", "\r\n", "\t", "1", "2024", "'", "'s",
                                         "'ll", "'re", ".", "!?", "\"", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                                         "\xC2\xA0", "\xE3\x80\x80", "\xCC\x81", "\xD9\xA3", "\xE2\x80\x8B"};
    Bytes s;
    while (s.size() < len) s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    return s;
}

Bytes random_bytes(std::mt19937& rng, size_t len) {
    static const uint8_t alphabet[] = {'a', 'b', ' ', ' ', '\'', 's', 'l', '1', '\n', '\t', 0x80, 0xA0, 0xBF, 0xC0,
                                       0xC2, 0xE4, 0xED, 0xF0, 0xF8, 0xFF, '!', 0x85};
    Bytes s(len, '\0');
    const bool uniform = rng() % 2 == 0;
    for (char& c : s)
        c = static_cast<char>(uniform ? rng() & 0xFF : alphabet[rng() % sizeof alphabet]);
    return s;
}

}  // namespace

TEST(worked_records) {
    for (HashVariant hash : qvtest::hash_variants()) {
        for (DriverPath path : qvtest::driver_paths()) {
            const std::vector<uint8_t> abc = bytes_of("abc");
            const Run run = run_driver(abc, path, hash);
            CHECK_EQ(run.records.size(), size_t{1});
            CHECK_EQ(run.records[0].key_lo, uint64_t{0x636261});
            CHECK_EQ(run.records[0].key_hi, uint64_t{3} << 56);
            CHECK_EQ(run.records[0].hash,
                     hash == HashVariant::Crc32c ? uint64_t{0x11784B0A} : uint64_t{0x814A15F1BB921804});
        }
    }
    CHECK_EQ(qvtest::reference_hash(0x61, uint64_t{1} << 56, true), uint64_t{0x74B37D7F});
    CHECK_EQ(qvtest::reference_hash(0x61, uint64_t{1} << 56, false), uint64_t{0xB2AA5D5309935EA6});
}

TEST(random_text_every_grid_phase) {
    std::mt19937 rng(1104);
    for (int trial = 0; trial < 12; ++trial) {
        const Bytes body = random_text(rng, 200 + rng() % 1200);
        for (size_t prefix = 0; prefix < 64; ++prefix) {
            const Bytes head = random_text(rng, prefix).substr(0, prefix);
            if (!agrees_everywhere(bytes_of(head + body))) {
                CHECK(false);
                return;
            }
        }
    }
}

TEST(random_bytes_every_grid_phase) {
    std::mt19937 rng(77);
    for (int trial = 0; trial < 16; ++trial) {
        const Bytes body = random_bytes(rng, 200 + rng() % 1000);
        for (size_t prefix = 0; prefix < 64; ++prefix)
            if (!agrees_everywhere(bytes_of(random_bytes(rng, prefix) + body))) {
                CHECK(false);
                return;
            }
    }
}

TEST(short_and_edge_lengths) {
    std::mt19937 rng(5);
    for (size_t len = 0; len < 200; ++len) {
        for (int k = 0; k < 4; ++k) {
            CHECK(agrees_everywhere(bytes_of(random_text(rng, len).substr(0, len))));
            CHECK(agrees_everywhere(bytes_of(random_bytes(rng, len))));
        }
    }
}

TEST(long_pretokens) {
    const Bytes cases[] = {
        "ab cd" + Bytes(70'000, 'e') + " fg",
        "ab" + Bytes(70'000, ' ') + "cd",
        Bytes(65'409, 'x') + " y",
        Bytes(65'535, 'x') + " y",
        Bytes(65'536, 'x') + " y",
        "1 " + Bytes(65'470, 'x') + " y" + Bytes(100, '!'),
        Bytes(140'000, '\x80'),
    };
    for (const Bytes& c : cases) CHECK(agrees_everywhere(bytes_of(c)));
}

TEST(pretokens_at_the_edge_of_a_batch_reach) {
    // The second call starts at the end of the 256th pretoken, at every phase
    // of the grid; a pretoken of about 65536 bytes follows, whose end lies in
    // the last blocks a batch may take, or just past them.
    for (size_t phase = 0; phase < 64; phase += 3) {
        for (size_t run : {65'400, 65'407, 65'470, 65'500, 65'533, 65'534, 65'535, 65'540, 65'560, 65'600}) {
            Bytes s = "ab";
            for (int i = 1; i < 256; ++i) s += " c";
            s += Bytes(phase, 'd') + " " + Bytes(run, 'x') + " y" + (phase % 2 ? " z!" : "\n\n 'll");
            if (!agrees_everywhere(bytes_of(s))) {
                CHECK(false);
                return;
            }
        }
    }
    // An apostrophe in the last three bytes of a block leaves the rest of the
    // block undecided; the rules' end of the other-run it starts lies just
    // inside or just past 16-bit reach of the batch's base.
    for (size_t at : {61, 62, 63}) {
        for (size_t run : {65'400, 65'472, 65'473, 65'500, 65'533, 65'540, 65'600, 65'700}) {
            const Bytes s = "ab " + Bytes(at - 3, 'c') + "'" + Bytes(run, '!') + " x";
            CHECK(agrees_everywhere(bytes_of(s)));
        }
    }
}

TEST(state_after_a_call) {
    // A state built at 5: blocks at 5, 69, ... The state a vector call leaves
    // sits on that grid at the block that holds pos.
    std::mt19937 rng(9);
    const std::vector<uint8_t> text = bytes_of(random_text(rng, 5000));
    const std::vector<size_t> ends = rule_ends(text);
    const size_t s = ends[0];
    for (DriverPath path : qvtest::driver_paths()) {
        if (path == DriverPath::Scalar) continue;
        FastState state = FastState::at(s, true);
        std::vector<PretokenRecord> out(PRETOKEN_CHUNK);
        const size_t n = fill_chunk_on_path(FastKind::R50k, text.data(), text.size(), state, out.data(), PrefetchTarget{nullptr, 0},
                                              path, HashVariant::Multiplicative);
        CHECK_EQ(n, PRETOKEN_CHUNK);
        CHECK_EQ(state.pos, uint64_t{ends[PRETOKEN_CHUNK]});
        CHECK(state.next_block <= state.pos && state.pos < state.next_block + 64);
        CHECK_EQ((state.next_block - s) % 64, uint64_t{0});
        CHECK_EQ(state.block_base, state.next_block);
        CHECK_EQ(state.pending | state.boundaries | state.slow, uint64_t{0});
        CHECK_EQ(state.slow_until, state.pos);
        CHECK_EQ(state.lookahead_base, FAST_NONE);

        // At the end of the text: 0 records, pos unchanged, again and again.
        FastState done = FastState::at(text.size(), true);
        for (int i = 0; i < 3; ++i) {
            CHECK_EQ(fill_chunk_on_path(FastKind::R50k, text.data(), text.size(), done, out.data(), PrefetchTarget{nullptr, 0}, path,
                                          HashVariant::Multiplicative),
                     size_t{0});
            CHECK_EQ(done.pos, uint64_t{text.size()});
        }
    }
}

TEST(started_at_a_pretoken_end) {
    std::mt19937 rng(31);
    for (int trial = 0; trial < 6; ++trial) {
        const std::vector<uint8_t> text = bytes_of(trial % 2 ? random_bytes(rng, 3000) : random_text(rng, 3000));
        const std::vector<size_t> ends = rule_ends(text);
        for (int k = 0; k < 12; ++k) CHECK(agrees_everywhere(text, ends[rng() % ends.size()]));
    }
}

TEST(continues_from_the_step_shaped_state) {
    // The vector loop takes over a state the step has been advancing (masks,
    // pending bits and look-ahead in use), and the step takes over from the
    // vector loop's shape.
    std::mt19937 rng(12);
    const std::vector<uint8_t> text = bytes_of(random_text(rng, 6000));
    const std::vector<size_t> ends = rule_ends(text);
    for (DriverPath path : qvtest::driver_paths()) {
        if (path == DriverPath::Scalar) continue;
        FastState state = FastState::at(0, true);
        FastIter iter{state, text.data(), text.size()};
        std::vector<size_t> got;
        for (int i = 0; i < 37; ++i) got.push_back(next_pretoken_r50k_path(iter, path)->end);
        std::vector<PretokenRecord> out(PRETOKEN_CHUNK);
        const size_t n = fill_chunk_on_path(FastKind::R50k, text.data(), text.size(), state, out.data(), PrefetchTarget{nullptr, 0},
                                              path, HashVariant::Multiplicative);
        CHECK_EQ(n, PRETOKEN_CHUNK);
        for (size_t i = 0; i < n; ++i) got.push_back(out[i].start - reinterpret_cast<uint64_t>(text.data()) + record_len(out[i]));
        while (auto span = next_pretoken_r50k_path(iter, path)) got.push_back(span->end);
        CHECK(got == ends);
    }
}

QV_TEST_MAIN()
