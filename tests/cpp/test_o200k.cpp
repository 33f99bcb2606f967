// o200k-family rules and chunk drivers on any bytes: the pieces tile the text,
// each is fixed by the bytes from its own start on (the rules over a copy that
// begins at the start give the same end), the step yields the rules' pieces,
// and every path and hash variant writes the records of those pieces, built
// here by the record rule, leaving the state as each frame ends a call (the
// scalar frame moves only `pos`; the block loop leaves `pos`, its grid block,
// `slow_until` = `pos` and nothing pending). Texts live in buffers of exactly
// their length, so that a sanitizer build catches any read outside.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "check.h"
#include "pretokenize/fast/o200k_family.h"
#include "pretokenize/pretokenize.h"

using namespace quorvex;

namespace {

struct Kind {
    const char* name;
    size_t (*cut)(const uint8_t*, size_t, size_t);
    PretokenStep step;
    FastKind kind;
};

const Kind KINDS[] = {
    {"o200k", pretoken_end_o200k, next_pretoken_o200k, FastKind::O200k},
    {"o200k_no_contractions", pretoken_end_o200k_no_contractions, next_pretoken_o200k_no_contractions,
     FastKind::O200kNoContractions},
};

// A heap copy of exactly the text's bytes.
struct Text {
    std::unique_ptr<uint8_t[]> bytes;
    size_t len;
    explicit Text(const std::string& s) : bytes(new uint8_t[s.size() == 0 ? 1 : s.size()]), len(s.size()) {
        std::memcpy(bytes.get(), s.data(), s.size());
    }
    const uint8_t* data() const { return bytes.get(); }
};

std::vector<size_t> rule_ends(const Kind& kind, const Text& text, size_t start = 0) {
    std::vector<size_t> ends;
    for (size_t p = start; p < text.len;) {
        const size_t e = kind.cut(text.data(), text.len, p);
        if (e <= p || e > text.len) {
            CHECK(false);
            break;
        }
        ends.push_back(e);
        p = e;
    }
    return ends;
}

// Everything this file checks about one text, from offset `start`.
bool check_text(const Kind& kind, const std::string& s, size_t start = 0) {
    const Text text(s);
    const std::vector<size_t> ends = rule_ends(kind, text, start);
    bool ok = true;

    // Each piece depends only on the bytes from its start.
    size_t a = start;
    for (size_t e : ends) {
        const Text rest(s.substr(a));
        ok = ok && kind.cut(rest.data(), rest.len, 0) == e - a;
        a = e;
    }

    // The step over one state yields the same pieces, then nothing, twice.
    FastState state = FastState::at(start, false);
    FastIter iter{state, text.data(), text.len};
    size_t prev = start;
    for (size_t e : ends) {
        const std::optional<PretokenSpan> span = kind.step(iter);
        ok = ok && span && span->start == prev && span->end == e && state.pos == e;
        prev = e;
    }
    ok = ok && !kind.step(iter) && !kind.step(iter) && state.pos == text.len;

    // Every path and hash: the records of those pieces and the state at the end of each call.
    for (DriverPath path : qvtest::driver_paths()) {
        for (HashVariant hash : qvtest::hash_variants()) {
            const FastState first = FastState::at(start, path != DriverPath::Scalar);
            FastState st = first;
            std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK + 1);
            size_t i = 0, from = start;
            for (;;) {
                buffer[PRETOKEN_CHUNK] = PretokenRecord{1, 2, 3, 4};
                const size_t n = fill_chunk_on_path(kind.kind, text.data(), text.len, st, buffer.data(),
                                                    PrefetchTarget{nullptr, 0}, path, hash);
                ok = ok && n <= PRETOKEN_CHUNK &&
                     qvtest::same_record(buffer[PRETOKEN_CHUNK], PretokenRecord{1, 2, 3, 4});
                for (size_t r = 0; r < n && ok; ++r, ++i) {
                    ok = i < ends.size() &&
                         qvtest::same_record(buffer[r], qvtest::reference_record(text.data(), from, ends[i],
                                                                                 hash == HashVariant::Crc32c));
                    from = ends[i];
                }
                FastState expected = first;
                expected.pos = from;
                if (path != DriverPath::Scalar) {
                    // The grid block that holds `pos`, on the grid through the start.
                    expected.next_block = expected.block_base = start + (from - start) / 64 * 64;
                    expected.slow_until = from;
                }
                ok = ok && std::memcmp(&st, &expected, sizeof st) == 0;
                if (!ok || n < PRETOKEN_CHUNK) break;
            }
            ok = ok && i == ends.size();
        }
    }
    if (!ok) std::fprintf(stderr, "%s, start %zu, %zu bytes\n", kind.name, start, s.size());
    return ok;
}

std::string random_bytes(std::mt19937& rng, size_t len) {
    static const uint8_t alphabet[] = {'a', 'B', ' ', ' ', '\'', 's', 'l', 'e', '1', '\n', '\r', '/', '\t', '!',
                                       0x80, 0xA0, 0xBF, 0xC0, 0xC1, 0xC5, 0xE3, 0xED, 0xF0, 0xFF, 0x85};
    std::string s(len, '\0');
    const bool uniform = rng() % 2 == 0;
    for (char& c : s) c = static_cast<char>(uniform ? rng() & 0xFF : alphabet[rng() % sizeof alphabet]);
    return s;
}

std::string random_text(std::mt19937& rng, size_t len) {
    static const char* const pieces[] = {"a", "Zq", "fooBar", "ABC", " ", "  ", "\n", "\r\n", "\t", "1", "2024", "'",
                                         "'s", "'LL", "'ve", ".", "!?", "/", "\xC3\xA9", "\xC3\x89", "\xE4\xB8\xAD",
                                         "\xC7\x85", "\xF0\x9F\x98\x80", "\xC2\xA0", "\xE3\x80\x80", "\xCC\x81",
                                         "\xD9\xA3", "\xC5\xBF", "\xC2\xB2"};
    std::string s;
    while (s.size() < len) s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    return s;
}

}  // namespace

TEST(random_bytes_and_text) {
    std::mt19937 rng(200);
    for (const Kind& kind : KINDS) {
        for (int trial = 0; trial < 300; ++trial) {
            const std::string s = trial % 2 ? random_bytes(rng, rng() % 300) : random_text(rng, rng() % 300);
            const size_t start = s.empty() ? 0 : rng() % (s.size() + 1);
            if (!check_text(kind, s) || !check_text(kind, s, start)) {
                CHECK(false);
                return;
            }
        }
    }
}

TEST(every_length_up_to_a_block_and_a_half) {
    std::mt19937 rng(7);
    for (const Kind& kind : KINDS)
        for (size_t len = 0; len < 100; ++len)
            for (int k = 0; k < 3; ++k) {
                CHECK(check_text(kind, random_bytes(rng, len)));
                CHECK(check_text(kind, random_text(rng, len).substr(0, len)));
            }
}

TEST(digit_runs_by_kind) {
    // 300 digits: 256 then 44 single digits, or 100 groups of three.
    const Text digits(std::string(300, '7'));
    CHECK_EQ(rule_ends(KINDS[1], digits).size(), size_t{300});
    CHECK_EQ(rule_ends(KINDS[0], digits).size(), size_t{100});
    for (const Kind& kind : KINDS) CHECK(check_text(kind, std::string(300, '7')));
}

TEST(long_pretokens) {
    for (const Kind& kind : KINDS) {
        CHECK(check_text(kind, std::string(15, 'x') + " " + std::string(16, 'y')));
        CHECK(check_text(kind, "ab " + std::string(70'000, 'c') + "!"));
        CHECK(check_text(kind, "ab" + std::string(70'000, ' ') + "cd"));
        CHECK(check_text(kind, std::string(70'000, '\x80')));
    }
}

TEST(sequences_cut_by_the_end_of_the_text) {
    // A lead byte whose sequence runs past the end takes the rest of the text.
    const char* const tails[] = {"\xE3", "\xF0", "\xF0\x9F", "\xF0\x9F\x98", "\xC5", "'\xC5", "x'\xC5"};
    for (const Kind& kind : KINDS) {
        for (const char* tail : tails) {
            const std::string s = std::string("word ") + tail;
            const Text text(s);
            const std::vector<size_t> ends = rule_ends(kind, text);
            CHECK(!ends.empty() && ends.back() == s.size());
            CHECK(check_text(kind, s));
        }
    }
}

TEST(guard_pages) {
    // The kernels at every block offset, the tail-run look-back after every
    // tail byte, and the block loop from every grid, on texts of 0 to 200
    // bytes placed flush against an unreadable page at either end.
    const qvtest::GuardPages guard;
    CHECK(guard.ok());
    if (!guard.ok()) return;
    uint8_t* const low = guard.low();
    uint8_t* const high = guard.high();
    std::mt19937 rng(8104);
    std::vector<std::string> sources = {random_bytes(rng, 200), random_bytes(rng, 200), random_text(rng, 200),
                                        std::string(200, '\n'), std::string(200, '/'), std::string(200, ' ')};
    // Characters of two to four bytes, marks, numbers and white space, so the non-ASCII block paths run, with
    // their look-back, at every offset (a text cut at its end may end in the middle of a character).
    const char* const pieces[] = {"a", "B", " ", "\n", "/", "'", "1", "\xc3\xa9", "\xc3\x89", "\xcc\x81", "\xd9\xa3",
                                  "\xc2\xa0", "\xe3\x80\x80", "\xe4\xb8\xad", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                  "\xc5\xbf", "\x80", "\xe4"};
    for (int t = 0; t < 3; ++t) {
        std::string s;
        while (s.size() < 200) s += pieces[rng() % (t == 2 ? 19 : 17)];
        sources.push_back(s);
    }
    for (std::string& s : sources) s.resize(200, 'x');
    using Kernel = O200kBlockMasks (*)(const uint8_t*, size_t, size_t) noexcept;
    std::vector<Kernel> kernels;
    if (driver_path_available(DriverPath::Avx2))
        kernels.insert(kernels.end(), {block_boundaries_o200k_avx2, block_boundaries_o200k_no_contractions_avx2});
    if (driver_path_available(DriverPath::Avx512))
        kernels.insert(kernels.end(), {block_boundaries_o200k_avx512, block_boundaries_o200k_no_contractions_avx512});
    for (const std::string& source : sources) {
        for (size_t len = 0; len <= 200; ++len) {
            for (uint8_t* text : {low, high - len}) {
                std::memcpy(text, source.data(), len);
                for (size_t n = 0; n <= len; ++n) {
                    for (Kernel k : kernels) {
                        const O200kBlockMasks m = k(text, len, n);
                        CHECK((m.boundaries & m.slow) == 0);
                    }
                    if (n > 0 && is_o200k_tail_byte(text[n - 1])) (void)punct_tail_run_o200k(text, len, n);
                }
                for (const Kind& kind : KINDS) {
                    std::vector<size_t> want;
                    for (size_t p = 0; p < len;) want.push_back(p = kind.cut(text, len, p));
                    for (DriverPath path : qvtest::driver_paths()) {
                        if (path == DriverPath::Scalar) continue;
                        for (size_t grid = 0; grid < 64 && grid <= len; grid += 9) {
                            FastState state = FastState::at(0, true);
                            state.next_block = state.block_base = grid;
                            std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK);
                            std::vector<size_t> got;
                            for (;;) {
                                const size_t count = fill_chunk_on_path(kind.kind, text, len, state, buffer.data(),
                                                                        PrefetchTarget{nullptr, 0}, path,
                                                                        HashVariant::Multiplicative);
                                for (size_t i = 0; i < count; ++i) {
                                    const PretokenRecord& r = buffer[i];
                                    const size_t start = static_cast<size_t>(r.start - reinterpret_cast<uint64_t>(text));
                                    const size_t n = r.key_hi != 0 ? static_cast<size_t>(r.key_hi >> 56)
                                                                   : static_cast<size_t>(r.hash);
                                    got.push_back(start + n);
                                }
                                if (count < PRETOKEN_CHUNK) break;
                            }
                            CHECK(got == want);
                        }
                    }
                }
            }
        }
    }
}

QV_TEST_MAIN()
