// o200k-family block kernels, both kinds, on every instruction set this
// processor has, against the scalar step: on every grid (blocks starting at
// offsets 0 to 63 of the text), the promise the block loop reads a kernel's
// answers by; the AVX2 and AVX-512 kernels alike, block for block; and the
// answer for a block without six bytes after it. The texts: random pieces of
// every class the rules tell apart and runs of every script whose dense
// blocks have a block path of their own (two-byte scripts, Hangul, Chinese and
// Japanese, the Indic scripts and Thai); bytes that are not UTF-8; the texts
// where a mark, a line break or "/" before a block changes the cut; and every
// code point of the Basic Multilingual Plane among its neighbours.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "pretokenize/fast/o200k_family.h"
#include "pretokenize/pretokenize.h"

using namespace quorvex;

namespace {

using Bytes = std::string;
using Kernel = O200kBlockMasks (*)(const uint8_t*, size_t, size_t) noexcept;

struct Kind {
    const char* name;
    PretokenStep step;
    Kernel avx2;
    Kernel avx512;
};

const Kind KINDS[] = {
    {"O200k", next_pretoken_o200k, block_boundaries_o200k_avx2, block_boundaries_o200k_avx512},
    {"O200kNoContractions", next_pretoken_o200k_no_contractions, block_boundaries_o200k_no_contractions_avx2,
     block_boundaries_o200k_no_contractions_avx512},
};

struct PathKernel {
    const char* path;
    Kernel kernel;
};

// The kernels of a kind this processor runs, AVX2 first.
std::vector<PathKernel> kernels_of(const Kind& kind) {
    static const bool noted = [] {
        for (DriverPath p : {DriverPath::Avx2, DriverPath::Avx512})
            if (!driver_path_available(p))
                std::fprintf(stderr, "skipped: every %s case (this processor has no %s path)\n",
                             p == DriverPath::Avx2 ? "AVX2" : "AVX-512", p == DriverPath::Avx2 ? "AVX2" : "AVX-512");
        return true;
    }();
    (void)noted;
    std::vector<PathKernel> out;
    if (driver_path_available(DriverPath::Avx2)) out.push_back({"avx2", kind.avx2});
    if (driver_path_available(DriverPath::Avx512)) out.push_back({"avx512", kind.avx512});
    return out;
}

// A heap copy of exactly the text's bytes, so that a sanitizer build catches
// a read past either end.
struct Text {
    std::unique_ptr<uint8_t[]> bytes;
    size_t len;
    explicit Text(const Bytes& s) : bytes(new uint8_t[s.empty() ? 1 : s.size()]), len(s.size()) {
        std::memcpy(bytes.get(), s.data(), s.size());
    }
    const uint8_t* data() const { return bytes.get(); }
};

Bytes hex(const uint8_t* s, size_t len) {
    Bytes out;
    char buf[4];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", s[i]);
        out += buf;
    }
    return out;
}

// Whether a pretoken of the scalar step starts at each offset (and at the end).
std::vector<uint8_t> step_starts(const Kind& kind, const Text& text) {
    std::vector<uint8_t> starts(text.len + 1, 0);
    starts[0] = 1;
    FastState state = FastState::at(0, false);
    FastIter iter{state, text.data(), text.len};
    for (size_t guard = 0; guard <= text.len; ++guard) {
        const std::optional<PretokenSpan> span = kind.step(iter);
        if (!span) break;
        starts[span->end] = 1;
    }
    CHECK(state.pos == text.len);
    return starts;
}

// Checks every kernel of `kind` on every block of every grid of `text`
// against the scalar step's cut. The kernels' promise: when p and q are
// consecutive starts of the cut and no byte of p .. q is slow (in q's block,
// or in the earlier blocks of the same grid), no boundary lies strictly
// between them and q is a boundary (when a block holds it). Bytes outside
// every block of the grid go to the rules: nothing is promised there. On
// bytes that are not UTF-8 (`well_formed` false) a kernel may read other
// characters than the rules and follow another cut from a start it does not
// mark, which the block loop reads as a slow byte: there the promise is
// checked only from starts that are boundaries. Also no bit is in both masks,
// and the instruction sets agree bit for bit. Reports the first fault of each
// kernel.
bool kernels_keep_their_promise(const Kind& kind, const Text& text, bool well_formed) {
    const size_t len = text.len;
    if (len < 70) return true;
    const std::vector<uint8_t> starts = step_starts(kind, text);
    const std::vector<PathKernel> kernels = kernels_of(kind);
    std::vector<uint8_t> faulty(kernels.size(), 0);
    const auto report = [&](size_t ki, size_t grid, size_t at, const char* what) {
        const size_t from = at < 24 ? 0 : at - 24;
        std::fprintf(stderr, "%s %s, grid %zu, at %zu: %s; bytes from %zu: %s\n", kind.name, kernels[ki].path, grid,
                     at, what, from, hex(text.data() + from, std::min<size_t>(len - from, 72)).c_str());
        faulty[ki] = 1;
    };
    std::vector<uint8_t> boundary(len), slow(len);
    for (size_t grid = 0; grid < 64 && grid + 64 <= len; ++grid) {
        std::vector<std::vector<O200kBlockMasks>> masks(kernels.size());
        for (size_t n = grid; n + 64 <= len; n += 64)
            for (size_t ki = 0; ki < kernels.size(); ++ki) masks[ki].push_back(kernels[ki].kernel(text.data(), len, n));
        for (size_t ki = 0; ki < kernels.size(); ++ki) {
            if (faulty[ki]) continue;
            std::fill(boundary.begin(), boundary.end(), 0);
            std::fill(slow.begin(), slow.end(), 1);
            for (size_t b = 0; b < masks[ki].size() && !faulty[ki]; ++b) {
                const O200kBlockMasks m = masks[ki][b];
                const size_t n = grid + 64 * b;
                if ((m.boundaries & m.slow) != 0) report(ki, grid, n, "a bit in both masks");
                if (m.boundaries != masks[0][b].boundaries || m.slow != masks[0][b].slow)
                    report(ki, grid, n, "the block's masks differ from the AVX2 kernel's");
                for (unsigned i = 0; i < 64; ++i) {
                    boundary[n + i] = (m.boundaries >> i) & 1;
                    slow[n + i] = (m.slow >> i) & 1;
                }
            }
            // Each pretoken [p, q) of the cut from the grid's start on.
            size_t p = grid;
            while (p < len && !starts[p]) ++p;
            while (p < len && !faulty[ki]) {
                size_t q = p + 1;
                while (!starts[q]) ++q;
                bool decided = well_formed || boundary[p] != 0;
                for (size_t i = p; i <= q && i < len; ++i) decided = decided && !slow[i];
                if (decided) {
                    for (size_t i = p + 1; i < q && !faulty[ki]; ++i)
                        if (boundary[i]) report(ki, grid, i, "a boundary inside a pretoken of the step");
                    if (!faulty[ki] && q < len && !boundary[q]) report(ki, grid, q, "no boundary at a start of the step");
                }
                p = q;
            }
        }
    }
    for (uint8_t f : faulty)
        if (f) return false;
    return true;
}

// Whether `s` is UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing past U+10FFFF, no sequence cut short.
bool well_formed_utf8(const Bytes& s) {
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        const size_t w = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
        if (w == 0 || i + w > s.size()) return false;
        uint32_t cp = w == 1 ? b : b & (0x7F >> w);
        for (size_t k = 1; k < w; ++k) {
            const uint8_t c = static_cast<uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((w == 3 && cp < 0x800) || (w == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += w;
    }
    return true;
}

bool promise_kept(const Bytes& s) {
    const Text text(s);
    const bool well_formed = well_formed_utf8(s);
    bool ok = true;
    for (const Kind& kind : KINDS) ok = kernels_keep_their_promise(kind, text, well_formed) && ok;
    return ok;
}

Bytes utf8(uint32_t cp) {
    Bytes out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

template <size_t N>
const char* pick(std::mt19937& rng, const char* const (&from)[N]) {
    return from[rng() % N];
}

// ASCII pieces of every class the rules tell apart: letters of both cases and
// their splits, contractions (and near misses), digit runs of every length
// modulo three, white space with and without line breaks, punctuation with
// the CR, LF and "/" a run takes after it.
const char* const ASCII_PIECES[] = {
    "a", "word", "fooBar", "ABc", "ABCdef", "aBC", "I", " ", " ", "  ", "   ", "\t", "\x0b", "\x0c", "\n", "\r\n",
    "\n\n", " \n ", "\n\n\n\n", "1", "12", "123", "2024", "1234567", "'", "'s", "'T", "'ll", "'RE", "'ve", "'m",
    "'d", "'x", "'l", "'Ll", ".", ",", "!", "?!", "(", "\"", "/", "//", "\n/", "!\n/", "/\n", "a/\n/", "\x01",
    "\x7f", "'s'", "x's's"};

// Scripts whose dense blocks take each block path: (letters and marks, the
// rarer characters: numbers, marks after punctuation, white space, symbols).
struct Script {
    const char* const* common;
    size_t common_count;
    const char* const* rare;
    size_t rare_count;
};

template <size_t C, size_t R>
constexpr Script script(const char* const (&common)[C], const char* const (&rare)[R]) {
    return Script{common, C, rare, R};
}

// Latin with accents, Cyrillic, Greek, Arabic, Hebrew: two-byte letters of
// both cases and caseless ones.
const char* const LATIN[] = {"\xC3\xA9", "\xC3\x89", "\xC3\x9F", "\xC7\x85", "\xCA\xB0", "\xC5\xBF", "\xD0\xB6",
                             "\xD0\x96", "\xD1\x8F", "\xCE\xB1", "\xCE\xA9", "\xD8\xA8", "\xD7\xA9", "e", "E"};
const char* const LATIN_RARE[] = {"\xCC\x81", "\xCC\x81\xCC\x82", "\xD9\x8B", "\xD9\xA3", "\xC2\xB2", "\xC2\xA0",
                                  "\xC2\x85", "\xC2\xAB", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE1\xBB\x87",
                                  "\xE1\xBB\x86", "\xF0\x9D\x90\x80", "\xF0\x9D\x92\xB6", "\xE2\x80\xA8"};
// Hangul: three-byte caseless letters of 0xEA-0xED.
const char* const HANGUL[] = {"\xED\x95\x9C", "\xEA\xB8\x80", "\xEC\x9D\x84", "\xEB\x8A\x94", "\xEA\xB0\x80"};
const char* const HANGUL_RARE[] = {"\xE3\x80\x82", "\xE3\x80\x80", "\xC2\xB7", "\xCC\x81", "1", "\xEF\xBC\x81",
                                   "\xE1\x84\x80", "\xE3\x85\x8F", "\xEA\xB0\x80\xCC\x81"};
// Chinese and Japanese: ideographs, kana, the prolonged sound mark,
// iteration marks and CJK punctuation.
const char* const CJK[] = {"\xE4\xB8\xAD", "\xE6\x96\x87", "\xE5\xAD\x97", "\xE9\xBE\x8D", "\xE3\x81\x82",
                           "\xE3\x82\xAB", "\xE3\x83\xBC", "\xE3\x80\x85", "\xE3\x80\x82", "\xE3\x80\x81",
                           "\xE3\x80\x8C", "\xE3\x80\x8D", "\xE2\x80\x94", "\xE2\x80\x99"};
const char* const CJK_RARE[] = {"\xE3\x80\x87", "\xE3\x8A\x80", "\xE3\x80\x80", "\xEF\xBC\x81", "\xEF\xBC\xA1",
                                "\xEF\xBD\x81", "\xE3\x82\x99", "\xE2\x83\x9D", "\xEF\xB8\x8F", "\xE2\x80\x8D",
                                "\xE2\x85\xA0", "\xF0\xA0\x80\x80", "\xE4\xB7\x80", "\xE2\x80\x8B", "\xC2\xA0",
                                "\xE3\x80\x82\xCC\x81"};
// Devanagari, Bengali, Tamil and Thai: letters with up to three marks after
// them, dandas; digits of the scripts and marks after punctuation are rare.
const char* const INDIC[] = {"\xE0\xA4\x95", "\xE0\xA4\x95\xE0\xA4\xBF", "\xE0\xA4\xA8\xE0\xA5\x87\xE0\xA4\x82",
                             "\xE0\xA4\xAE\xE0\xA5\x81", "\xE0\xA4\x97\xE0\xA5\x8D\xE0\xA4\xB0",
                             "\xE0\xA6\x95\xE0\xA6\xBE", "\xE0\xAE\xA4\xE0\xAF\x8D",
                             "\xE0\xB8\x81\xE0\xB8\xB1", "\xE0\xB8\x81", "\xE0\xB8\xA3\xE0\xB9\x88\xE0\xB8\xB2",
                             "\xE0\xA5\xA4"};
const char* const INDIC_RARE[] = {"\xE0\xA5\xA6\xE0\xA5\xA7", "\xE0\xA5\xA4\xE0\xA4\xBF", ".\xE0\xA4\x82",
                                  " \xE0\xA4\x82", "\xE0\xA4\x83", "\xE0\xB9\x91", "\xE0\xB9\x86", "\xE0\xA5\xB0",
                                  "\xE0\xA4\x80", "\xE1\x83\x90", "\xE1\x82\xA0", "\xE1\xBB\x87", "\xE1\xBB\x86",
                                  "\xE2\x80\x8D", "\xC2\xA0", "\xF0\x9F\x98\x80", "/\xE0\xA4\x82", " /\xE0\xA4\xBF",
                                  "!\n/\xE0\xA4\x82"};
// Bytes that are not UTF-8: stray continuation bytes, overlong and
// surrogate forms, values past U+10FFFF, sequences cut short, bytes never in
// UTF-8.
const char* const BROKEN[] = {"\x80", "\xBF", "\xC0", "\xC1\xBF", "\xC3", "\xE4", "\xE4\xB8", "\xED\xA0\x80",
                              "\xF0", "\xF0\x9F\x98", "\xF0\x43\x40\x40", "\xF4\x90\x80\x80", "\xF8", "\xFF",
                              "\xE0\x80\x80", "\x83\x80\x82\xB2"};

const Script SCRIPTS[] = {script(LATIN, LATIN_RARE), script(HANGUL, HANGUL_RARE), script(CJK, CJK_RARE),
                          script(INDIC, INDIC_RARE)};

// ASCII between the words of a script run.
const char* const BETWEEN[] = {" ", " ", " ", "\n", ". ", ", ", "'s ", "!\n", "  ", "/", "\r\n", "1", " 23 ", "A"};

// A run of `len` bytes or more of one script: mostly its common characters in
// words, with ASCII between and its rare characters among them.
Bytes script_run(std::mt19937& rng, const Script& of, size_t len) {
    Bytes s;
    while (s.size() < len) {
        const unsigned r = rng() % 100;
        if (r < 8)
            s += of.rare[rng() % of.rare_count];
        else if (r < 22)
            s += pick(rng, BETWEEN);
        else
            s += of.common[rng() % of.common_count];
    }
    return s;
}

// Random text: ASCII pieces and script runs, with `broken` bytes that are not
// UTF-8 among them.
Bytes random_text(std::mt19937& rng, size_t len, bool broken) {
    Bytes s;
    while (s.size() < len) {
        const unsigned r = rng() % 100;
        if (broken && r < 4)
            s += pick(rng, BROKEN);
        else if (r < 12)
            s += script_run(rng, SCRIPTS[rng() % std::size(SCRIPTS)], 8 + rng() % 120);
        else
            s += pick(rng, ASCII_PIECES);
    }
    return s;
}

Bytes uniform_bytes(std::mt19937& rng, size_t len) {
    Bytes s(len, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

}  // namespace

TEST(random_text_on_every_grid) {
    std::mt19937 rng(8104);
    for (int round = 0; round < 400; ++round) {
        const unsigned mode = round % 4;
        const size_t len = 70 + rng() % 700;
        const Bytes s = mode == 3 ? uniform_bytes(rng, len) : random_text(rng, len, mode == 2);
        if (!promise_kept(s)) {
            CHECK(false);
            return;
        }
    }
}

TEST(script_runs_on_every_grid) {
    // Dense blocks of each script, so that every block path decides blocks
    // (and hands its neighbours' to the next), ending in ASCII words.
    std::mt19937 rng(8105);
    for (const Script& of : SCRIPTS) {
        for (int round = 0; round < 25; ++round) {
            const Bytes s = script_run(rng, of, 200 + rng() % 400) + Bytes(" words after it") + "'s 123";
            CHECK(promise_kept(s));
        }
    }
}

TEST(marks_and_tails_before_a_block) {
    // A mark, a line break or "/" decides how the bytes after it are cut:
    // a mark is a letter to the rules where a piece starts and punctuation to
    // the kernels, with the CR, LF and "/" after it as its tail; a "/" after
    // line breaks may be the prefix of the next letter run; runs of ten tail
    // bytes or more leave the kernels undetermined. Each arrangement lies in
    // ASCII and in dense blocks of each script, and every grid puts the block
    // edge at each of its bytes.
    const char* const before[] = {"", " ", ".", "x ", "\xE4\xB8\xAD", "\xC3\xA9", "\n", "!"};
    const char* const middle[] = {"\xCC\x81", "\xE0\xA4\x83", "\xF0\x9D\x85\xA7", "\xCC\x81\xCC\x82", "\xD9\xA3",
                                  "\xC2\xA0", "\xE3\x80\x80", "\xE2\x82\xAC", "'", "7", "\xC7\x85", "\xCA\xB0"};
    const char* const tail[] = {"", "\n\n\n\n/", "\r\n\r\n//", "\n/\n/\n/", "\n\n\n\n\n\n\n\n\n/",
                                "\n\n\n\n\n\n\n\n\n\n/", "////", "/\n"};
    const char* const after[] = {"\xC3\xA9", "\xD0\x96", "\xE4\xB8\xAD", "a", "B", " ", "1", "'s", "\xCC\x81", "\xE0\xA4\x82"};
    const Bytes fillers[] = {Bytes(40, 'q'), "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE3\x81\x82\xE3\x82\xAB"
                                             "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE3\x81\x82\xE3\x82\xAB",
                             "\xE0\xA4\x95\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x87\xE0\xA4\x82\xE0\xA4\xAE\xE0\xA5\x81"
                             "\xE0\xA4\x95\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x87\xE0\xA4\x82\xE0\xA4\xAE\xE0\xA5\x81",
                             "\xED\x95\x9C\xEA\xB8\x80\xED\x95\x9C\xEA\xB8\x80\xED\x95\x9C\xEA\xB8\x80\xED\x95\x9C"
                             "\xEA\xB8\x80\xED\x95\x9C\xEA\xB8\x80",
                             "\xD0\xB6\xD0\x96\xD1\x8F\xD0\xB6\xD0\x96\xD1\x8F\xD0\xB6\xD0\x96\xD1\x8F\xD0\xB6"
                             "\xD0\x96\xD1\x8F\xD0\xB6\xD0\x96\xD1\x8F"};
    std::mt19937 rng(8103);
    for (const char* m : middle) {
        for (const char* t : tail) {
            for (const char* a : after) {
                // Every context before, each in a filler of its own.
                for (const char* b : before) {
                    const Bytes& filler = fillers[rng() % std::size(fillers)];
                    const Bytes s = filler + b + m + t + a + filler + " xyz xyz xyz" + filler;
                    if (!promise_kept(s)) {
                        CHECK(false);
                        return;
                    }
                }
            }
        }
    }
}

TEST(every_code_point_among_neighbours) {
    // Every code point of U+0080-U+FFFF (surrogates left out) and a sample of
    // the planes above, in order, so that each stands among its own script's
    // characters, in turn alone, after punctuation, before a contraction, and
    // before a tail.
    // Texts of about 32 KB each, so that a fault names a place near its
    // code points.
    std::vector<Bytes> texts;
    Bytes s;
    unsigned turn = 0;
    const auto add = [&](uint32_t cp) {
        if (s.size() >= 32768) texts.push_back(std::exchange(s, Bytes()));
        const Bytes c = utf8(cp);
        switch (turn++ % 6) {
            case 0: s += c; break;
            case 1: s += c + c; break;
            case 2: s += c + " "; break;
            case 3: s += "." + c; break;
            case 4: s += c + "'s"; break;
            case 5: s += c + "\n/" + c; break;
        }
    };
    for (uint32_t cp = 0x80; cp < 0x10000; ++cp)
        if (cp < 0xD800 || cp > 0xDFFF) add(cp);
    for (uint32_t cp = 0x10000; cp <= 0x10FFFF; cp += cp < 0x20000 ? 7 : 4093) add(cp);
    texts.push_back(s);
    for (const Bytes& text : texts) CHECK(promise_kept(text));
}

TEST(blocks_without_six_bytes_after_them_decide_nothing) {
    std::mt19937 rng(8106);
    for (const Kind& kind : KINDS) {
        for (const PathKernel& k : kernels_of(kind)) {
            for (int round = 0; round < 200; ++round) {
                const size_t n = rng() % 100;
                const Bytes s = random_text(rng, n + 69, round % 2 == 0).substr(0, n + 64 + rng() % 6);
                const Text text(s);
                const O200kBlockMasks m = k.kernel(text.data(), text.len, n);
                CHECK(m.boundaries == 0 && m.slow == ~uint64_t{0});
            }
        }
    }
}

QV_TEST_MAIN()
