// r50k pretokenizer: the pretoken rules on worked cases, and every block path
// this processor has (AVX2, AVX-512) against the rules on random text and
// random bytes, with the 64-byte grid at every offset, with one state carried
// over the text and with a fresh state per pretoken.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "pretokenize/fast/r50k.h"

using namespace quorvex;

namespace {

using Bytes = std::string;
using Pieces = std::vector<Bytes>;

const uint8_t* u8(const Bytes& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

Bytes hex(const Bytes& s) {
    Bytes out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

// The text in a buffer of exactly its size, so that a read past its end is
// a read past the allocation (which a sanitizer build reports).
std::vector<uint8_t> exact(const Bytes& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The rules alone, pretoken after pretoken from offset 0.
Pieces rule_pieces(const Bytes& s) {
    Pieces out;
    const std::vector<uint8_t> buf = exact(s);
    size_t p = 0;
    while (p < s.size()) {
        const size_t e = pretoken_end_r50k(buf.data(), buf.size(), p);
        out.push_back(s.substr(p, e - p));
        p = e;
    }
    return out;
}

// One state carried over the whole text.
Pieces carried_pieces(const Bytes& s, DriverPath path) {
    Pieces out;
    const std::vector<uint8_t> buf = exact(s);
    R50kPretokens it(buf.data(), buf.size(), 0, path);
    while (auto piece = next_pretoken_slice_r50k_path(it, path))
        out.emplace_back(reinterpret_cast<const char*>(piece->data()), piece->size());
    // At the end, the step keeps saying so.
    CHECK(!next_pretoken_slice_r50k_path(it, path));
    CHECK(!next_pretoken_slice_r50k_path(it, path));
    return out;
}

// A fresh state at every pretoken end, as PretokenizerIter does: every
// pretoken end becomes the origin of a block grid.
Pieces fresh_pieces(const Bytes& s, DriverPath path) {
    Pieces out;
    const std::vector<uint8_t> buf = exact(s);
    size_t pos = 0;
    for (;;) {
        FastState state = FastState::at(pos, path != DriverPath::Scalar);
        FastIter iter{state, buf.data(), buf.size()};
        auto span = next_pretoken_r50k_path(iter, path);
        if (!span) break;
        if (span->start != pos || span->end <= pos) {
            CHECK(false);
            break;
        }
        out.push_back(s.substr(span->start, span->end - span->start));
        pos = span->end;
    }
    return out;
}

std::vector<DriverPath> paths() {
    std::vector<DriverPath> out{DriverPath::Scalar};
    if (driver_path_available(DriverPath::Avx2)) out.push_back(DriverPath::Avx2);
    if (driver_path_available(DriverPath::Avx512)) out.push_back(DriverPath::Avx512);
    return out;
}

const char* path_name(DriverPath p) {
    return p == DriverPath::Scalar ? "scalar" : p == DriverPath::Avx2 ? "avx2" : "avx512";
}

int reported = 0;

// Every path, carried and fresh, gives the rules' pieces; the pieces are
// non-empty and rejoin to the input.
bool agree_everywhere(const Bytes& s) {
    const Pieces want = rule_pieces(s);
    Bytes joined;
    bool ok = true;
    for (const Bytes& p : want) {
        ok = ok && !p.empty();
        joined += p;
    }
    ok = ok && joined == s;
    for (DriverPath path : paths()) {
        const bool carried = carried_pieces(s, path) == want;
        const bool fresh = fresh_pieces(s, path) == want;
        if ((!carried || !fresh) && reported++ < 3)
            std::fprintf(stderr, "%s %s disagrees on %zu bytes: %s\n", path_name(path),
                         carried ? "fresh" : "carried", s.size(), hex(s).c_str());
        ok = ok && carried && fresh;
    }
    return ok;
}

struct Rng {
    uint64_t x;
    uint64_t next() {
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// Valid UTF-8 text from pieces that exercise every rule: words, digits, runs
// of spaces and line breaks, contractions, punctuation, and characters of
// two, three and four bytes among letters, numbers, marks, white space and
// symbols.
Bytes random_text(Rng& rng, size_t target) {
    static const char* const PARTS[] = {
        "the",    "Hello",  "x",       "a",      "IT",      "Zz",     "123",    "7",      "0",      " ",
        " ",      " ",      "  ",      "   ",    "\n",      "\n\n",   "\r\n",   "\t",     "\x0b",   "\x0c",
        "'s",     "'t",     "'re",     "'ve",    "'m",      "'ll",    "'d",     "'S",     "'LL",    "'x",
        "'",      "''",     "!",       "?!",     ",",       ".",      "-",      "@",      "#$%",    "\x01",
        "\x7f",   "\xc3\xa9",           "\xc3\x80",           "\xd0\xbf\xd1\x80",   "\xc2\xb2",
        "\xc2\xa0",           "\xc2\x85",           "\xcc\x81",           "\xe4\xb8\xad",
        "\xe6\x96\x87",       "\xe3\x80\x80",       "\xe3\x80\x82",       "\xe2\x80\x83",
        "\xe2\x80\x8b",       "\xe2\x85\xa4",       "\xef\xbc\x8c",       "\xf0\x9f\x98\x80",
        "\xf0\x9d\x90\x80",   "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",     "\xd9\xa3",
    };
    constexpr size_t N = sizeof(PARTS) / sizeof(PARTS[0]);
    Bytes s;
    while (s.size() < target) s += PARTS[rng.below(N)];
    return s;
}

// Random bytes, weighted towards the bytes the rules treat specially.
Bytes random_bytes(Rng& rng, size_t size) {
    static const uint8_t SPECIAL[] = {0x20, 0x20, 0x0A, 0x09, 0x27, 's',  'l',  'e',  'a',  'Z',  '1',  '!',
                                      0x80, 0xA0, 0x85, 0xBF, 0xC0, 0xC2, 0xC3, 0xD0, 0xE0, 0xE3, 0xE4, 0xED,
                                      0xEF, 0xF0, 0xF4, 0xF8, 0xFF, 0x00, 0x7F, 0x0D, 0x80, 0xB8, 0x81, 0x9F};
    Bytes s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(rng.below(3) == 0 ? rng.below(256) : SPECIAL[rng.below(sizeof SPECIAL)]);
    return s;
}

// Mostly valid text with a few damaged bytes: a stray lead before long runs of
// two- and four-byte characters puts the rules' walk out of step with what a
// reader sees, for as long as the run lasts.
Bytes damaged_text(Rng& rng, size_t target) {
    static const char* const PARTS[] = {"\xc3\xa9", "\xc3\x80", "\xc9\x90", "\xd0\xbf", "\xc2\xb2", "\xc2\xa0",
                                        "\xc2\x85", "\xcc\x81", "\xf0\x9f\x98\x80", "\xe4\xb8\xad", " ", "a",
                                        ",", "'s", "\n"};
    static const uint8_t DAMAGE[] = {0xF0, 0xE4, 0xC3, 0x80, 0xA9, 0xBF, 0xF8, 0xC0};
    constexpr size_t N = sizeof(PARTS) / sizeof(PARTS[0]);
    Bytes s;
    while (s.size() < target) {
        const size_t r = rng.below(100);
        if (r < 4)
            s += static_cast<char>(DAMAGE[rng.below(sizeof DAMAGE)]);
        else if (r < 70)
            s += PARTS[rng.below(4)];  // two-byte letters and symbols only
        else
            s += PARTS[rng.below(N)];
    }
    return s;
}

Pieces pieces_of(std::initializer_list<const char*> parts) {
    Pieces out;
    for (const char* p : parts) out.emplace_back(p);
    return out;
}

Bytes repeat(const Bytes& s, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(rules_worked_examples) {
    CHECK(rule_pieces("") == Pieces{});
    CHECK_EQ(rule_pieces("Hello world"), pieces_of({"Hello", " world"}));
    CHECK_EQ(rule_pieces("it's"), pieces_of({"it", "'s"}));
    CHECK_EQ(rule_pieces("IT'S"), pieces_of({"IT", "'", "S"}));
    CHECK_EQ(rule_pieces(" 's"), pieces_of({" '", "s"}));
    CHECK_EQ(rule_pieces("a 's"), pieces_of({"a", " '", "s"}));
    CHECK_EQ(rule_pieces("a   b"), pieces_of({"a", "  ", " b"}));
    CHECK_EQ(rule_pieces("a\n b"), pieces_of({"a", "\n", " b"}));
    CHECK_EQ(rule_pieces("a\r\n\r\nb"), pieces_of({"a", "\r\n\r", "\n", "b"}));
    CHECK_EQ(rule_pieces("x  "), pieces_of({"x", "  "}));
    CHECK_EQ(rule_pieces("3rd"), pieces_of({"3", "rd"}));
    CHECK_EQ(rule_pieces(" 123"), pieces_of({" 123"}));
    CHECK_EQ(rule_pieces("e\xcc\x81"), pieces_of({"e", "\xcc\x81"}));
    CHECK_EQ(rule_pieces("\xe3\x80\x80" "a"), pieces_of({"\xe3\x80\x80", "a"}));
    CHECK_EQ(rule_pieces("'s'd'm't'll're've"), pieces_of({"'s", "'d", "'m", "'t", "'ll", "'re", "'ve"}));
    CHECK_EQ(rule_pieces("'LL'x"), pieces_of({"'", "LL", "'", "x"}));
    CHECK_EQ(rule_pieces("a'l"), pieces_of({"a", "'", "l"}));
    CHECK_EQ(rule_pieces("a" + Bytes(70, ' ') + "b"), pieces_of({"a", Bytes(69, ' ').c_str(), " b"}));
    // Multi-byte white space counts as one character of its run.
    CHECK_EQ(rule_pieces("a \xc2\xa0 b"), pieces_of({"a", " \xc2\xa0", " b"}));
    CHECK_EQ(rule_pieces("a\xc2\xa0\xc2\xa0" "b"), pieces_of({"a", "\xc2\xa0", "\xc2\xa0", "b"}));
}

TEST(rules_on_invalid_utf8) {
    // A text ending inside a sequence: those bytes are one other character.
    CHECK_EQ(rule_pieces("abc\xe4\xb8"), pieces_of({"abc", "\xe4\xb8"}));
    CHECK_EQ(rule_pieces("!!\xe4\xb8"), pieces_of({"!!\xe4\xb8"}));
    // A stray continuation byte takes the byte after it.
    CHECK_EQ(rule_pieces("\x80" "A"), pieces_of({"\x80" "A"}));
    // An overlong form of the space is white space, but not the space.
    CHECK_EQ(rule_pieces("\xc0\xa0" "a"), pieces_of({"\xc0\xa0", "a"}));
    // The last character of a white-space run is where the walk last stepped.
    CHECK_EQ(rule_pieces("\x20\x80\xa0\x61"), pieces_of({" ", "\x80\xa0", "a"}));
    CHECK_EQ(rule_pieces("\x09\xc2\x85\x80\xa0\x61"), pieces_of({"\t\xc2\x85", "\x80\xa0", "a"}));
}

TEST(required_pieces_on_every_path) {
    struct Case {
        Bytes text;
        Pieces want;
    };
    const Case cases[] = {
        {"\x20\x80\xa0\x61", pieces_of({" ", "\x80\xa0", "a"})},
        {"\x09\xc2\x85\x80\xa0\x61", pieces_of({"\t\xc2\x85", "\x80\xa0", "a"})},
    };
    for (const Case& c : cases) {
        CHECK_EQ(rule_pieces(c.text), c.want);
        // Alone, and placed at every offset of a block with text around it.
        for (size_t pad = 0; pad < 64; ++pad) {
            const Bytes s = Bytes(pad, 'x') + " " + c.text + Bytes(80, 'y');
            CHECK(agree_everywhere(s));
        }
        for (DriverPath path : paths()) {
            CHECK_EQ(carried_pieces(c.text, path), c.want);
            CHECK_EQ(fresh_pieces(c.text, path), c.want);
        }
    }
}

TEST(lead_claiming_bytes_across_a_block_edge) {
    // A lead up to four bytes before the block takes bytes after the block
    // start (61 E4 B8 | 20 62; F0 43 40 40 = U+3000, white space).
    for (size_t letters : {58, 59, 60, 61, 62, 63, 64}) {
        for (const char* lead : {"\xf0\x43\x40\x40", "\xe4\xb8", "\xe4", "\xf0\x43", "\xc3", "\xe3\x80"}) {
            for (const char* after : {"!abc", " b", "\x20\x62", "abc", "''s", "\n\nq"}) {
                const Bytes s = Bytes(letters, 'a') + lead + after + Bytes(100, 'z') + " end";
                CHECK(agree_everywhere(s));
                for (size_t pad = 1; pad < 64; pad += 7) CHECK(agree_everywhere(Bytes(pad, '.') + s));
            }
        }
    }
}

TEST(edge_cases_near_block_ends) {
    // Apostrophes starting a pretoken in the last bytes of a block, white
    // space ending exactly at a block end, texts of 63 to 71 bytes.
    for (size_t pad = 0; pad < 70; ++pad) {
        for (const char* tail : {"'s x", "'ll x", "'re", "'l", "  \xc2\xa0 x", " \xe3\x80\x80y", "\r\n\r\nb",
                                 "1\xd9\xa3", "x\xcc\x81", "'ve'd"}) {
            CHECK(agree_everywhere(Bytes(pad, 'q') + tail + Bytes(70, ' ') + "b"));
            CHECK(agree_everywhere(Bytes(pad, '!') + tail));
        }
    }
    for (size_t size = 60; size < 140; ++size) CHECK(agree_everywhere(Bytes(size, 'a')));
}

TEST(random_text_at_every_grid_offset) {
    Rng rng{1};
    for (int round = 0; round < 300; ++round) {
        const Bytes body = random_text(rng, 64 + rng.below(400));
        const size_t pad = static_cast<size_t>(round) % 64;
        CHECK(agree_everywhere(Bytes(pad, 'p') + body));
        CHECK(agree_everywhere(random_text(rng, pad) + body));
    }
}

TEST(random_bytes_at_every_grid_offset) {
    Rng rng{2};
    for (int round = 0; round < 400; ++round) {
        const Bytes body = random_bytes(rng, 64 + rng.below(400));
        const size_t pad = static_cast<size_t>(round) % 64;
        CHECK(agree_everywhere(random_bytes(rng, pad) + body));
        CHECK(agree_everywhere(random_text(rng, pad) + body));
    }
}

TEST(damaged_text_at_every_grid_offset) {
    Rng rng{3};
    for (int round = 0; round < 300; ++round) {
        const Bytes body = damaged_text(rng, 64 + rng.below(600));
        CHECK(agree_everywhere(Bytes(static_cast<size_t>(round) % 64, 'a') + body));
    }
    // A stray lead before a long run of two-byte characters: the rules read
    // the run shifted by one byte (80 C9 as U+0009, 80 C2 as U+0002), so their
    // pieces differ from those of the run as a reader sees it (letters and
    // numbers taking turns) for the whole run, blocks after the lead included.
    const Bytes runs[] = {repeat("\xc3\x80\xc9\x90", 60) + ", a b" + repeat("\xc3\xa9", 50) + "!x",
                          repeat("\xc3\x80\xc2\xb2", 80) + " z", repeat("\xc3\x80\xc2\xb2\xc3\x97", 50) + "'s",
                          repeat("\xf0\x9f\x98\x80\xc2\xb2", 40) + "x"};
    for (size_t pad = 0; pad < 64; ++pad)
        for (const char* lead : {"\xf0", "\xe4", "\xc3", "\x80"})
            for (const Bytes& run : runs) CHECK(agree_everywhere(Bytes(pad, 'w') + lead + run));
}

TEST(kernels_return_the_same_masks) {
    // The baseline general path, fed the scalar classifier's masks, is the
    // reference for both kernels on every block, ASCII or not.
    Rng rng{4};
    for (int round = 0; round < 2000; ++round) {
        const Bytes s = round % 3 == 0 ? random_bytes(rng, 200)
                        : round % 3 == 1 ? random_text(rng, 200)
                                         : damaged_text(rng, 200);
        const std::vector<uint8_t> buf = exact(s);
        const uint8_t* t = buf.data();
        for (size_t n = 0; n + 70 <= s.size(); n += 1 + rng.below(20)) {
            const ClassMasks m = classify_block_scalar(t, n);
            const R50kBlockMasks want = block_boundaries_r50k_non_ascii(
                t, s.size(), n, m.letter, m.digit, m.space, m.space | m.other_ws | m.crlf, m.non_ascii,
                m.apostrophe);
            CHECK((want.boundaries & want.slow) == 0);
            if (driver_path_available(DriverPath::Avx2)) {
                const R50kBlockMasks a = block_boundaries_r50k_avx2(t, s.size(), n);
                CHECK(a.boundaries == want.boundaries && a.slow == want.slow);
            }
            if (driver_path_available(DriverPath::Avx512)) {
                const R50kBlockMasks b = block_boundaries_r50k_avx512(t, s.size(), n);
                CHECK(b.boundaries == want.boundaries && b.slow == want.slow);
            }
        }
        // Fewer than six bytes after the block: nothing decided.
        if (driver_path_available(DriverPath::Avx2)) {
            const R50kBlockMasks a = block_boundaries_r50k_avx2(t, s.size(), s.size() - 69);
            CHECK(a.boundaries == 0 && a.slow == ~uint64_t{0});
        }
        if (driver_path_available(DriverPath::Avx512)) {
            const R50kBlockMasks b = block_boundaries_r50k_avx512(t, s.size(), s.size() - 64);
            CHECK(b.boundaries == 0 && b.slow == ~uint64_t{0});
        }
    }
}

TEST(long_runs_of_continuation_bytes_finish_quickly) {
    Bytes lead_and_tail(4 << 20, '\xbf');  // built in place: GCC 12 warns falsely on "a" + Bytes(...)
    lead_and_tail.insert(lead_and_tail.begin(), 'a');
    lead_and_tail.append("a b");
    const Bytes runs[] = {Bytes(4 << 20, '\x80'), repeat("\x80\x20", 2 << 20), lead_and_tail,
                          repeat("\xc3\xa9", 2 << 20)};
    for (const Bytes& s : runs) {
        const Pieces want = rule_pieces(s);
        for (DriverPath path : paths()) {
            const auto t0 = std::chrono::steady_clock::now();
            CHECK(carried_pieces(s, path) == want);
            CHECK(fresh_pieces(s, path) == want);
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Quadratic work on 4 MiB would take hours: a loose bound is as
            // sharp, and holds on a loaded machine and under the sanitizers.
            CHECK(secs < 30.0);
        }
    }
}

TEST(step_at_the_end_and_on_short_texts) {
    for (DriverPath path : paths()) {
        FastState state = FastState::at(0, path != DriverPath::Scalar);
        FastIter iter{state, nullptr, 0};
        CHECK(!next_pretoken_r50k_path(iter, path));
        CHECK(!next_pretoken_r50k_path(iter, path));
        CHECK_EQ(state.pos, uint64_t{0});
    }
    // The process's own path gives the same pieces.
    Rng rng{5};
    for (int round = 0; round < 50; ++round) {
        const Bytes s = random_text(rng, rng.below(300));
        Pieces got;
        R50kPretokens it(u8(s), s.size());
        while (auto piece = next_pretoken_slice_r50k(it))
            got.emplace_back(reinterpret_cast<const char*>(piece->data()), piece->size());
        CHECK(got == rule_pieces(s));
    }
}

QV_TEST_MAIN()
