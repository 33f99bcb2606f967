// cl100k-family block kernels (LettersMarks's among them), the step's mask
// mode and the block loop: the worked blocks of the ASCII and the non-ASCII
// path on both kernels and digit flags, and on the LettersMarks kernels; the
// AVX-512 kernel against the AVX2 one on random blocks; the
// characters before a block; the step and the block loop against the pretoken
// rules on bytes that are not UTF-8 (the fixtures where a kernel reading fewer
// bytes before its block, or trusting its bits after a start the rules reached
// on their own, would cut differently), from any start and grid; and every
// kernel, walk, step and driver on short texts against guard pages.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "pretokenize/fast/char_before_block.h"
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/cl100k_kernel.h"
#include "pretokenize/pretokenize.h"

using namespace quorvex;

namespace {

using Bytes = std::string;
using Rules = size_t (*)(const uint8_t*, size_t, size_t);
using Bits = std::vector<unsigned>;

struct Kind {
    FastKind kind;
    const char* name;
    Rules rules;
    bool digit_groups;
};

const Kind KINDS[] = {
    {FastKind::Cl100k, "Cl100k", pretoken_end_cl100k, true},
    {FastKind::Cl100kSingleDigits, "Cl100kSingleDigits", pretoken_end_cl100k_single_digits, false},
    {FastKind::Cl100kNewlineRuns, "Cl100kNewlineRuns", pretoken_end_cl100k_newline_runs, true},
    {FastKind::LettersMarks, "LettersMarks", pretoken_end_letters_marks, false},
};

const uint8_t* u8(const Bytes& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

Bytes repeat(const Bytes& s, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

uint64_t mask_of(const Bits& bits) {
    uint64_t m = 0;
    for (unsigned b : bits) m |= uint64_t{1} << b;
    return m;
}

Bytes hex(const Bytes& s, size_t limit = 160) {
    Bytes out;
    char buf[4];
    for (size_t i = 0; i < s.size() && i < limit; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", static_cast<uint8_t>(s[i]));
        out += buf;
    }
    return out;
}

std::vector<DriverPath> vector_paths() {
    static const std::vector<DriverPath> paths = [] {
        std::vector<DriverPath> out;
        for (DriverPath p : {DriverPath::Avx2, DriverPath::Avx512})
            if (driver_path_available(p)) out.push_back(p);
        if (!driver_path_available(DriverPath::Avx512))
            std::fprintf(stderr, "skipped: every AVX-512 case (this processor has no AVX-512 path)\n");
        return out;
    }();
    return paths;
}

Cl100kBlockMasks kernel(DriverPath path, const uint8_t* text, size_t len, size_t n, bool groups) {
    return path == DriverPath::Avx512 ? block_boundaries_cl100k_avx512(text, len, n, groups)
                                    : block_boundaries_cl100k_avx2(text, len, n, groups);
}

Cl100kBlockMasks letters_marks_kernel(DriverPath path, const uint8_t* text, size_t len, size_t n) {
    return cl100k_family_kernel(FastKind::LettersMarks, path)(text, len, n);
}

// The rules' ends from `start` to the end of the text.
std::vector<size_t> rule_ends(const Kind& k, const uint8_t* text, size_t len, size_t start) {
    std::vector<size_t> ends;
    for (size_t p = start; p < len;) ends.push_back(p = k.rules(text, len, p));
    return ends;
}

// The ends of repeated calls of the block loop from a state at `start` whose
// grid runs through `grid` (<= start or not), until a call returns fewer than
// 256; nothing when a call breaks the frame's promises.
std::optional<std::vector<size_t>> loop_ends(const Kind& k, const uint8_t* text, size_t len, size_t start,
                                             size_t grid, DriverPath path, HashVariant hash) {
    FastState state = FastState::at(start, true);
    state.next_block = state.block_base = grid;
    std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK + 1);
    std::vector<size_t> ends;
    for (;;) {
        buffer[PRETOKEN_CHUNK] = PretokenRecord{1, 2, 3, 4};
        const size_t n = fill_chunk_on_path(k.kind, text, len, state, buffer.data(),
                                                       PrefetchTarget{nullptr, 0}, path, hash);
        if (n > PRETOKEN_CHUNK || !qvtest::same_record(buffer[PRETOKEN_CHUNK], PretokenRecord{1, 2, 3, 4}))
            return std::nullopt;
        for (size_t i = 0; i < n; ++i) {
            const PretokenRecord& r = buffer[i];
            const size_t s = static_cast<size_t>(r.start - reinterpret_cast<uint64_t>(text));
            const size_t e = s + record_len(r);
            if (s != (ends.empty() ? start : ends.back()) || e > len) return std::nullopt;
            if (!qvtest::same_record(r, qvtest::reference_record(text, s, e, hash == HashVariant::Crc32c)))
                return std::nullopt;
            ends.push_back(e);
        }
        if (state.pos != (ends.empty() ? start : ends.back())) return std::nullopt;
        if (n < PRETOKEN_CHUNK) return ends;
    }
}

// The ends of the step from a state at `start` on `path`; with `fresh` a new
// state at every pretoken start (its grid through that start).
std::vector<size_t> step_ends(const Kind& k, const uint8_t* text, size_t len, size_t start, DriverPath path,
                              bool fresh) {
    FastState state = FastState::at(start, path != DriverPath::Scalar);
    FastIter iter{state, text, len};
    std::vector<size_t> ends;
    for (size_t guard = 0; guard <= len + 1; ++guard) {
        if (fresh) state = FastState::at(state.pos, path != DriverPath::Scalar);
        const std::optional<PretokenSpan> span = next_pretoken_cl100k_family_path(k.kind, iter, path);
        if (!span) break;
        ends.push_back(span->end);
    }
    return ends;
}

// Every vector path, hash and form of the step against the rules from
// `start`, with the loop's grid at `grid`.
bool agrees_from(const Kind& k, const uint8_t* text, size_t len, size_t start, size_t grid) {
    const std::vector<size_t> want = rule_ends(k, text, len, start);
    bool ok = true;
    for (DriverPath path : vector_paths()) {
        for (HashVariant hash : qvtest::hash_variants()) {
            if (loop_ends(k, text, len, start, grid, path, hash) != want) {
                std::fprintf(stderr, "%s: block loop %d/%d from %zu, grid %zu differs\n", k.name,
                             static_cast<int>(path), static_cast<int>(hash), start, grid);
                ok = false;
            }
        }
        for (bool fresh : {false, true}) {
            if (step_ends(k, text, len, start, path, fresh) != want) {
                std::fprintf(stderr, "%s: step %d (fresh %d) from %zu differs\n", k.name, static_cast<int>(path),
                             fresh, start);
                ok = false;
            }
        }
    }
    return ok;
}

bool agrees(const Bytes& s, size_t start = 0, size_t grid = 0) {
    bool ok = true;
    for (const Kind& k : KINDS) ok = agrees_from(k, u8(s), s.size(), start, grid) && ok;
    if (!ok) std::fprintf(stderr, "  text (%zu bytes): %s\n", s.size(), hex(s).c_str());
    return ok;
}

// Random text: valid pieces of every class the rules know, and with `damaged`
// bytes that are not UTF-8 among them.
Bytes random_text(std::mt19937& rng, size_t len, bool damaged) {
    static const char* const valid[] = {
        "a", "Zq", "hello", "don", " ", "  ", "\n", "\r\n", "\r", "\t", "\x0b", "\x0c", "1", "2024", "7", "'", "'s",
        "'S", "'ll", "'LL", "'re", "'vE", "'d", "'m", "'t", "'x", ".", "!?", "(", "\x01", "\x7f", "\"",
        "\xC3\xA9", "\xD0\x96", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8",
        "\xC2\x85", "\xCC\x81", "\xD9\xA3", "\xC2\xB2", "\xC2\xBD", "\xE2\x82\xAC", "\xC2\xAB", "\xC5\xBF",
        "\xE2\x84\xAA", "\xF0\x9D\x9F\x99", "\xC2\xBF", "\xE1\x9A\x80"};
    static const char* const bad[] = {"\x80", "\xBF", "\xC0", "\xC1", "\xC3", "\xC5", "\xE4", "\xE4\xB8",
                                      "\xED\xA0\x80",
                                      "\xF0", "\xF0\x43\x40\x40", "\xF4\x90\x80\x80", "\xF8", "\xFF", "\xC0\x8A",
                                      "\xE0\x80\x80", "\x83\x80\x82\xB2"};
    Bytes s;
    while (s.size() < len) {
        if (damaged && rng() % 12 == 0)
            s += bad[rng() % std::size(bad)];
        else
            s += valid[rng() % std::size(valid)];
    }
    s.resize(len);
    return s;
}

Bytes uniform_bytes(std::mt19937& rng, size_t len) {
    Bytes s(len, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// ---------------------------------------------------------------------------
// Worked blocks

struct Row {
    Bytes before;   // the text before the block
    Bytes block;    // the block's first bytes; letters fill the rest and follow
    Bits groups;    // boundaries with digit groups
    Bits groups_slow;
    Bits singles;   // boundaries with single digits
    Bits singles_slow;
    bool same = true;  // the two flags answer alike (singles unused)
    // The LettersMarks kernels give the single-digit answer, or are checked
    // apart (rows with combining marks).
    bool marks_apart = false;
};

Row row(Bytes before, Bytes block, Bits b, Bits s = {}) {
    return Row{std::move(before), std::move(block), b, s, {}, {}};
}
Row row2(Bytes before, Bytes block, Bits b1, Bits s1, Bits b0, Bits s0) {
    return Row{std::move(before), std::move(block), b1, s1, b0, s0, false};
}

// A row whose LettersMarks answer differs from the single-digit one.
Row marks_apart(Row r) {
    r.marks_apart = true;
    return r;
}

// Checks one row on every kernel; `all_slow` rows expect (0, all ones). The
// LettersMarks kernels give the single-digit answer unless the row says not.
bool check_row(const Row& r, bool all_slow = false, size_t tail = 70) {
    Bytes text = r.before + r.block;
    const size_t n = r.before.size();
    while (text.size() < n + tail) text += 'q';
    bool ok = true;
    for (DriverPath path : vector_paths()) {
        // -1: the LettersMarks kernel.
        for (int groups : {1, 0, -1}) {
            if (groups < 0 && r.marks_apart) continue;
            const Cl100kBlockMasks got = groups < 0 ? letters_marks_kernel(path, u8(text), text.size(), n)
                                                    : kernel(path, u8(text), text.size(), n, groups != 0);
            uint64_t want_b, want_s;
            if (all_slow) {
                want_b = 0, want_s = ~uint64_t{0};
            } else if (r.same || groups > 0) {
                want_b = mask_of(r.groups), want_s = mask_of(r.groups_slow);
            } else {
                want_b = mask_of(r.singles), want_s = mask_of(r.singles_slow);
            }
            if (got.boundaries != want_b || got.slow != want_s) {
                std::fprintf(stderr,
                             "block %s after %s (%s, digit groups %d (-1: LettersMarks)): got %016llx/%016llx, want %016llx/%016llx\n",
                             hex(r.block, 24).c_str(), hex(r.before, 24).c_str(),
                             path == DriverPath::Avx2 ? "avx2" : "avx512", groups,
                             static_cast<unsigned long long>(got.boundaries), static_cast<unsigned long long>(got.slow),
                             static_cast<unsigned long long>(want_b), static_cast<unsigned long long>(want_s));
                ok = false;
            }
        }
    }
    return ok;
}

Bytes letters(size_t n) { return Bytes(n, 'q'); }

}  // namespace

TEST(ascii_blocks) {
    const Bytes x64(64, ' ');
    const Row rows[] = {
        row("", letters(70), {0}),
        row("", x64 + "a", {0, 63}),
        row("", x64 + "\xC3\xA9", {0, 63}),
        row("", letters(61) + "   x", {0, 61, 63}),
        row("", letters(61) + "    ", {0}, {61, 62, 63}),
        row("", letters(60) + " \n  x", {0, 60, 62, 63}),
        row("", letters(60) + " \n   ", {0}, {60, 61, 62, 63}),
        row2("", "1234567 ", {0, 3, 6, 7}, {}, {0, 1, 2, 3, 4, 5, 6, 7}, {}),
        row2("", "1234567890 ", {0, 3, 6, 9, 10}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}),
        row2(Bytes(64, '9'), "4567 x", {4}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {}),
        row("", "it's ", {0, 2, 4}),
        row("", "I'LL ", {0, 1, 4}),
        row("", "we've x", {0, 2, 5}),
        row("", "x'yz ", {0, 1, 4}),
        row("", "a 's ", {0, 1, 3, 4}),
        row("", "a!'s ", {0, 1, 3, 4}),
        row("", letters(60) + "'ll ", {0, 60, 63}),
        row("", letters(61) + "'ll", {0}, {61, 62, 63}),
        row("", letters(61) + "'xy", {0}, {61, 62, 63}),
        row("", letters(61) + " 'x", {0, 61, 63}),
        row("", "x!\r\n y", {0, 1, 4}),
        row("", "a \n\n  b", {0, 1, 4, 5}),
        row("", letters(62) + "!\n ", {0, 62}, {63}),
        row("", letters(62) + "!\nx", {0, 62}),
        row("", "ab(cd (ef ((gh", {0, 2, 5, 7, 9, 12}),
        row("", "ab cd\tef  gh", {0, 2, 5, 8, 9}),
        row2("", "ab 12 !x", {0, 2, 3, 5, 7}, {}, {0, 2, 3, 4, 5, 7}, {}),
        row("", Bytes("a\x01\x02" "b\x7f" "c"), {0, 1, 3, 4}),
        // The characters before the block.
        row("x!", "abc ", {3}),
        row(" !", "abc ", {0, 3}),
        row("!", "abc ", {3}),
        row(" ", "\n\n x", {0, 2}),
        row("!", "\n\n x", {2}),
    };
    for (const Row& r : rows) CHECK(check_row(r));
    // Fewer than six bytes after the block: nothing decided.
    CHECK(check_row(row("", letters(64), {}), true, 69));
}

TEST(non_ascii_blocks) {
    const Bytes nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80";
    const Row rows[] = {
        row("", "na\xC3\xAFve caf\xC3\xA9 x", {0, 6, 12}),
        row("", "\xD0\x96\xD1\x83\xD0\xBA \xD0\xB5\xD1\x81\xD1\x82", {0, 6}),
        row("", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97 x", {0, 9}),
        row("", repeat("\xE4\xB8\xAD", 21) + "a", {0}),
        row("", "x\xC2\xB2y", {}, {0, 1, 2, 3}),
        row2("", "12\xC2\xB3" "45 ", {0, 6}, {1, 2, 3, 4, 5}, {0, 5, 6}, {1, 2, 3, 4}),
        row2("", "\xC2\xBD" "12 ", {4}, {0, 1, 2, 3}, {3, 4}, {0, 1, 2}),
        row2("", "\xC3\xA9" "12345 x", {0, 2, 5, 7}, {}, {0, 2, 3, 4, 5, 6, 7}, {}),
        row("", "a" + nbsp + "b", {0, 1}),
        row("", "a" + ideo + ideo + "b", {0, 1, 4}),
        row("", "a" + ideo + ideo + "!", {0, 1, 4, 7}),
        row2("", "a" + nbsp + nbsp + "1", {0, 1, 3, 5, 6}, {}, {0, 1, 3, 5, 6}, {}),
        row("", "a" + nbsp + "\n" + nbsp + nbsp + "b", {0, 1, 4, 6}),
        row("", "a" + ideo + "\n" + ideo + " b", {0, 1, 5, 8}),
        row("", "a\xE2\x80\xA8" "b", {0, 1}),
        row("", "a\xC2\x85" "b", {0, 1}),
        marks_apart(row("", "e\xCC\x81x y", {0, 1, 4})),
        row("", "\xE2\x82\xAC\xE2\x82\xAC x", {0, 6}),
        row("", "a \xC2\xAB" "bc", {0, 1, 4}),
        row("", "x\xC2\xAB" "bc", {0, 1}),
        row("", "\xF0\x9F\x98\x80" "abc", {0}),
        row("", " \xF0\x9F\x98\x80" "abc", {0, 5}),
        row("", "it'\xC5\xBF x", {0, 5}, {2, 3, 4}),
        row("", "\xF0\x9D\x9F\x99'll\xD1\x8F x", {9}, {0, 1, 2, 3, 4}),
        row("", repeat(nbsp, 32) + "x", {0, 62}),
        row("", letters(63) + "\xC2\xA0", {0}, {62, 63}),
        row("", letters(62) + "\xE4\xB8\xAD", {0}),
        // The characters before the block.
        row("\xC3\xA9", "abc de", {3}),
        row(" \xC2\xAB", "abc de", {0, 3}),
        row("x\xC2\xAB", "abc de", {3}),
        row("x\xC2\xA0", "abc de", {3}),
        row("\xC3\xA9!", "abc de", {3}),
        row(" !", "abc d\xC3\xA9", {0, 3}),
        row("ab!", nbsp + "cd x", {0, 4}),
        row("\xE4", "\xB8\xAD" "abc de", {5}),
        row("\xC2", "\xB2" "abc de", {4}, {0, 1}),
        row("\xE3\x80", "\x80" "abc de", {4}, {0, 1}),
        row2("x\xC2\xB2", "123456 de", {6}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6}, {}),
        row("ab!\r", "\nabc d\xC3\xA9", {0, 1, 4}),
        row("ab!\r", "  x \xC3\xA9", {1, 3}),
        // A lead three or four bytes before the block that reaches it.
        row("ab\xF0\x9F\x98\x80", "abc de", {3}),
        row("a\xF0\x9F\x98\x80!", "abc de", {0, 3}),
    };
    for (const Row& r : rows) CHECK(check_row(r));
    // 32 no-break spaces and a space after the block: nothing decided.
    CHECK(check_row(row("", repeat(nbsp, 32) + " ", {}), true));
    // Not UTF-8, in the block, before it (up to four bytes back) or in the
    // character after it: the block is left to the rules.
    const Row invalid[] = {
        row("", "ab\x80" "cd", {}), row("", "ab\xC0" "cd", {}), row("", "ab\xC3 cd", {}),
        row("", "ab \xF5 12 x", {}), row("", "ab\xF0\x80\x82\xA0" "cd", {}), row("", "ab\xED\xA0\x80" "cd", {}),
        row(letters(61) + "\xF0\x43\x40", "\x40!abc", {}), row(letters(60) + "\xF0\x43\x40\x40", "!abc", {}),
        row("\x80", "\xC2\xA0" "1\nab", {}), row("ab\xE4\xB8", "abc", {}), row(repeat("\x80", 8), "abc", {}),
        row("", letters(63) + "\xE4\xB8" "a", {}),
    };
    for (const Row& r : invalid) CHECK(check_row(r, true));
}

TEST(letters_marks_non_ascii_blocks) {
    // Combining marks count as letters; everything else is the single-digit
    // answer (the rows above). Only the LettersMarks kernels here.
    const Bytes mark = "\xCC\x81", dash = "\xE2\x80\x94", em = "\xE2\x80\x83", nbsp = "\xC2\xA0";
    const Row rows[] = {
        // A mark at bit 0: it continues a letter run or takes the prefix
        // before it; after a digit, LF or a punctuation run it starts anew.
        row("a", mark + "bc de", {4}), row("\xC3\xA9", mark + "bc de", {4}), row("a" + mark, mark + "bc de", {4}),
        row("1", mark + "bc de", {0, 4}), row("\n", mark + "bc de", {0, 4}), row("!!", mark + "bc de", {0, 4}),
        row(" ", mark + "bc de", {4}), row("\t", mark + "bc de", {4}), row(nbsp, mark + "bc de", {4}),
        row("a!", mark + "bc de", {4}), row("a" + dash, mark + "bc de", {4}), row(" " + dash, mark + "bc de", {0, 4}),
        // Inside the block, and across bits 63 and 64.
        row("", "e" + mark + "x y", {0, 4}),
        row("", "1" + mark + "2" + mark + mark + "3 x", {0, 1, 3, 4, 8, 9}),
        row("", mark + "abc " + mark + "!" + mark + "\n" + mark + "x", {0, 5, 8, 11, 12}),
        row("", letters(62) + "e" + mark, {0}),
        row("", letters(62) + "1" + mark, {0, 62, 63}),
        // Numbers and whitespace of the other rules.
        row("", letters(10) + "\xD9\xA1" "bc de", {0, 14}, {9, 10, 11, 12}),
        row("", letters(10) + nbsp + "bc", {0, 10}),
        row("", letters(10) + nbsp + nbsp + "bc", {0, 10, 12}),
        row("", letters(10) + "\n" + nbsp + nbsp + "b", {0, 10, 11, 13}),
        row("", letters(10) + "\xC2\x85\nb", {0, 10, 13}),
        row("\xE4", "\xB8\xAD" "abc de", {5}),
        row("\xE0", "\xA5\xA7" "abc de", {5}, {0, 1, 2}),
        row("\xE2", "\x80\x83" "abc de", {5}, {0, 1, 2}),
        row("a\xE2", "\x80\x94" "bc de", {4}),
        row("a \xE2", "\x80\x94" "bc de", {2, 4}),
        row("a!\xE2", "\x80\x94" "bc de", {2, 4}),
        row("", letters(62) + em, {0}, {61, 62, 63}),
        row("", letters(61) + em + "b", {0, 61}),
        row("", letters(61) + em + " ", {0}, {61, 62, 63}),
        // An apostrophe before a non-ASCII byte is left to the rules.
        row("", "x'\xC3\xA9 de", {0, 4}, {1, 2, 3}),
        row("", "x'\xC5\xBF de", {0, 4}, {1, 2, 3}),
        // A symbol is punctuation: the prefix of the letters after it.
        row("", "ab\xF0\x9F\x98\x80" "cd ef", {0, 2, 8}),
        row("", "ab \xF0\x9F\x98\x80" "cd", {0, 2, 7}),
        // The two characters before the block.
        row("\xC3\xA9!", "abc de", {3}), row(dash + "!", "abc de", {0, 3}), row(nbsp + "!", "abc de", {3}),
        row("\xC3\xA9\n", " abc de", {0, 4}),
    };
    for (const Row& r : rows) {
        Bytes text = r.before + r.block;
        const size_t n = r.before.size();
        while (text.size() < n + 70) text += 'q';
        for (DriverPath path : vector_paths()) {
            const Cl100kBlockMasks got = letters_marks_kernel(path, u8(text), text.size(), n);
            const bool ok = got.boundaries == mask_of(r.groups) && got.slow == mask_of(r.groups_slow);
            if (!ok)
                std::fprintf(stderr, "LettersMarks block %s after %s: got %016llx/%016llx\n", hex(r.block, 24).c_str(),
                             hex(r.before, 24).c_str(), static_cast<unsigned long long>(got.boundaries),
                             static_cast<unsigned long long>(got.slow));
            CHECK(ok);
        }
        // The rows are the rules' own cut where the kernel decides.
        CHECK(agrees(text));
    }
}

TEST(characters_before_a_block) {
    struct Case {
        Bytes text;
        size_t n;
        bool well_formed;
        size_t prior_start, prior_len;
        bool has_before;
        size_t before_start;
    };
    const Case cases[] = {
        {"abcdef", 3, true, 2, 1, true, 1},
        {"\xC3\xA9" "abcd", 2, true, 0, 2, false, 0},
        {"x\xE4\xB8\xAD" "abcd", 3, true, 1, 3, true, 0},          // spills one byte into the block
        {"xy\xF0\x9F\x98\x80" "ab", 6, true, 2, 4, true, 1},       // a lead four bytes back
        {"\xC3\xA9\xC3\xA9\xC3\xA9" "abc", 6, true, 4, 2, true, 2},
        {"\xC3\xA9\xC3\xA9" "ab" "cd", 5, true, 4, 1, true, 2},    // a continuation byte four bytes back
        {"a\xF0\x43\x40\x40" "bcd", 5, false, 0, 0, false, 0},     // a 4-byte lead whose bytes are ASCII
        {"\x80\x80\x80\x80" "abc", 4, false, 0, 0, false, 0},      // four continuation bytes
        {"\xC3\xA9\xA9" "abc", 3, false, 0, 0, false, 0},          // a stray continuation byte
        {"a\xED\xA0\x80" "b", 4, false, 0, 0, false, 0},          // a surrogate
        {"\xF0\x9F\x98" "abc", 3, false, 0, 0, false, 0},          // cut short
        {"\x80" "ab\xC3\xA9", 4, false, 0, 0, false, 0},           // a stray byte four bytes back
        {"\x80" "abc\xC3\xA9", 6, true, 4, 2, true, 3},           // ... and five bytes back: outside the look-back
    };
    for (const Case& c : cases) {
        const CharsBeforeBlock got = chars_before_block(u8(c.text), c.text.size(), c.n);
        CHECK(got.well_formed == c.well_formed);
        if (!got.well_formed || !c.well_formed) continue;
        CHECK(got.has_prior);
        CHECK_EQ(got.prior.start, c.prior_start);
        CHECK_EQ(size_t{got.prior.len}, c.prior_len);
        CHECK(got.has_before == c.has_before);
        if (c.has_before) CHECK_EQ(got.before.start, c.before_start);
    }
    // A long run of continuation bytes costs a bounded look-back at every block.
    const Bytes run(1 << 20, '\x80');
    for (size_t n = 64; n < run.size(); n += 4099) CHECK(!chars_before_block(u8(run), run.size(), n).well_formed);
}

// The inline reading of ASCII and two-byte characters gives the general
// look-back's answer, field by field: every string of six bytes from an
// alphabet of ASCII, two-, three- and four-byte leads, continuation bytes and
// bytes never in UTF-8, before the block at 5 and 6, with the block's first
// byte a continuation or not, and the text ending at the block or not.
TEST(characters_before_a_block_inline_and_general_agree) {
    const uint8_t alphabet[] = {'a', ' ', 0xC3, 0xD0, 0xDF, 0xC1, 0x80, 0xA9, 0xBF, 0xE4, 0xF0, 0xFF};
    const auto same_char = [](const NearChar& a, const NearChar& b) {
        return a.start == b.start && a.len == b.len && a.code_point == b.code_point;
    };
    uint8_t text[8];
    size_t mismatches = 0;
    for (size_t code = 0; code < 12 * 12 * 12 * 12 * 12 * 12; ++code) {
        size_t c = code;
        for (int i = 0; i < 6; ++i, c /= 12) text[i] = alphabet[c % 12];
        for (const uint8_t next : {uint8_t{'b'}, uint8_t{0xA9}}) {
            text[6] = next;
            text[7] = 'c';
            for (const size_t n : {size_t{5}, size_t{6}}) {
                for (const size_t len : {n, size_t{8}}) {
                    const CharsBeforeBlock a = chars_before_block(text, len, n);
                    const CharsBeforeBlock b = chars_before_block_general(text, len, n);
                    const bool same = a.well_formed == b.well_formed &&
                                      (!a.well_formed ||
                                       (a.has_prior == b.has_prior && same_char(a.prior, b.prior) &&
                                        a.has_before == b.has_before && (!a.has_before || same_char(a.before, b.before))));
                    if (!same && mismatches++ < 5)
                        std::fprintf(stderr, "chars before %zu of %zu bytes: %s\n", n, len, hex(Bytes(text, text + len), 8).c_str());
                }
            }
        }
    }
    CHECK_EQ(mismatches, size_t{0});
}

// fill_forward, which both families' kernels build their runs with (tails,
// letter runs, digit runs), against a walk up each stretch of the run: every
// pair of masks of up to 10 bits, then random masks of runs of every length
// with seeds anywhere (none, several in one stretch, in the top bit, outside
// the run).
TEST(fill_forward_against_a_walk) {
    const auto walk = [](uint64_t seeds, uint64_t run) {
        uint64_t out = 0;
        bool on = false;
        for (unsigned i = 0; i < 64; ++i) {
            const bool in = ((run >> i) & 1) != 0;
            on = in && (on || ((seeds >> i) & 1) != 0);
            if (on) out |= uint64_t{1} << i;
        }
        return out;
    };
    // At the bottom and at the top of the word (where a carry leaves it).
    for (uint64_t run = 0; run < (1u << 10); ++run) {
        for (uint64_t seeds = 0; seeds < (1u << 10); ++seeds) {
            CHECK_EQ(cl100k_detail::fill_forward(seeds, run), walk(seeds, run));
            CHECK_EQ(cl100k_detail::fill_forward(seeds << 54, run << 54), walk(seeds << 54, run << 54));
        }
    }
    std::mt19937_64 rng(4021);
    for (int i = 0; i < 200'000; ++i) {
        // Runs of lengths from 1 to 64 bits: a few random gaps in all ones.
        uint64_t run = ~uint64_t{0};
        for (unsigned g = rng() % 8; g > 0; --g) run &= ~(uint64_t{1} << (rng() % 64));
        if (i % 3 == 0) run &= rng();
        uint64_t seeds = 0;
        for (unsigned k = rng() % 6; k > 0; --k) seeds |= uint64_t{1} << (rng() % 64);
        if (i % 5 == 0) seeds |= uint64_t{1} << 63;
        CHECK_EQ(cl100k_detail::fill_forward(seeds, run), walk(seeds, run));
    }
}

TEST(avx512_kernel_equals_avx2) {
    if (!driver_path_available(DriverPath::Avx512)) {
        std::fprintf(stderr, "skipped: avx512_kernel_equals_avx2 (this processor has no AVX-512 path)\n");
        return;
    }
    std::mt19937 rng(6104);
    size_t blocks = 0, non_ascii_path = 0;
    while (blocks < 100'000) {
        const unsigned mode = rng() % 4;
        const Bytes s = mode == 0   ? random_text(rng, 400, false)
                        : mode == 1 ? random_text(rng, 400, true)
                        : mode == 2 ? uniform_bytes(rng, 400)
                                    : Bytes(rng() % 300, 'a') + random_text(rng, 100, rng() % 2 == 0);
        for (int j = 0; j < 50; ++j, ++blocks) {
            const size_t n = rng() % (s.size() - 69);
            const bool groups = rng() % 2 == 0;
            const Cl100kBlockMasks a = block_boundaries_cl100k_avx2(u8(s), s.size(), n, groups);
            const Cl100kBlockMasks b = block_boundaries_cl100k_avx512(u8(s), s.size(), n, groups);
            CHECK(a.boundaries == b.boundaries && a.slow == b.slow);
            CHECK((a.boundaries & a.slow) == 0);
            const Cl100kBlockMasks la = block_boundaries_letters_marks_avx2(u8(s), s.size(), n);
            const Cl100kBlockMasks lb = block_boundaries_letters_marks_avx512(u8(s), s.size(), n);
            CHECK(la.boundaries == lb.boundaries && la.slow == lb.slow);
            CHECK((la.boundaries & la.slow) == 0);
            // The non-ASCII path fed the byte-at-a-time masks gives the same answer.
            const ClassMasks m = classify_block_scalar(u8(s), n);
            if (m.non_ascii != 0) {
                ++non_ascii_path;
                const Utf8BlockMasks u = utf8_block_masks_scalar(u8(s), n);
                const Cl100kBlockMasks c = block_boundaries_cl100k_non_ascii(u8(s), s.size(), n, groups, m, u);
                CHECK(c.boundaries == a.boundaries && c.slow == a.slow);
                const Cl100kBlockMasks lc = block_boundaries_letters_marks_non_ascii(u8(s), s.size(), n, m, u);
                CHECK(lc.boundaries == la.boundaries && lc.slow == la.slow);
            }
        }
    }
    CHECK(non_ascii_path > 30'000);
}

TEST(rules_on_invalid_utf8_at_block_edges) {
    // A four-byte lead three bytes before the block takes the byte before it
    // and the block's first byte into one character (U+3000); the rules then
    // cut "!abc" whole.
    for (size_t lead : {60, 61}) {
        const Bytes s = letters(lead) + "\xF0\x43\x40\x40!abc" + repeat(" word", 30);
        CHECK(agrees(s));
        for (size_t start : {size_t{0}, lead, lead + 4}) CHECK(agrees(s, start, 0));
    }
    // A stray continuation byte at the start: from offset 2 with the grid
    // through 0 the rules read C2 A0 as one character.
    const Bytes t = Bytes("\x80\xC2\xA0" "1\n") + repeat("ab cd ", 20);
    CHECK(agrees(t));
    CHECK(agrees(t, 2, 0));
}

TEST(rules_read_shifted_runs_after_a_stray_byte) {
    // After a stray lead the rules read a long run of two- or four-byte
    // characters shifted by a byte, for as long as it lasts, and may cut
    // inside what a reader sees as one character: C2 BF read from BF on gives
    // U+07C2 (a number) again and again, cut three at a time.
    const Bytes runs[] = {repeat("\xC2\xBF", 150) + " x", repeat("\xC3\xA9\xC2\xB2", 60) + "!z",
                          repeat("\xF0\x9F\x98\x80", 50) + "'s", repeat("\xC3\x80\xC9\x90", 60) + ", a b",
                          repeat("\xC2\xBF", 40) + "\xC2\xA0\n" + repeat("\xD0\x96", 60) + " 12"};
    for (const Bytes& run : runs)
        for (const char* lead : {"\x80", "\xC3", "\xE4", "\xF0", "\xBF"})
            for (size_t pad : {0, 1, 2, 3, 30, 61, 62, 63}) CHECK(agrees(Bytes(pad, 'w') + lead + run));
}

TEST(random_bytes_from_any_start_and_grid) {
    std::mt19937 rng(6102);
    for (int round = 0; round < 300; ++round) {
        const unsigned mode = rng() % 3;
        const Bytes s = mode == 0 ? random_text(rng, 64 + rng() % 500, false)
                        : mode == 1 ? random_text(rng, 64 + rng() % 500, true)
                                    : uniform_bytes(rng, 64 + rng() % 500);
        const size_t start = rng() % s.size();
        const size_t grid = rng() % 2 == 0 ? start : start - std::min<size_t>(start, rng() % 64);
        CHECK(agrees(s, start, grid));
        CHECK(agrees(s, 0, rng() % 64));
    }
}

TEST(long_runs_of_continuation_bytes) {
    // The look-back before every block is bounded: these finish in linear
    // time on every path (a walk to the start of the text would be quadratic).
    const Bytes runs[] = {repeat("\x83\x80\x82\xB2", 1 << 18), Bytes(1 << 20, '\x80'), repeat("\xBF", 1 << 20) + "a b"};
    for (const Bytes& s : runs) CHECK(agrees(s));
}

TEST(guard_pages) {
    // Every kernel at every block offset, the look-back at every offset, and
    // the step and block loop from every start with every grid, on texts of
    // 0 to 200 bytes placed flush against an unreadable page at either end.
    const qvtest::GuardPages guard;
    CHECK(guard.ok());
    if (!guard.ok()) return;
    uint8_t* const low = guard.low();
    uint8_t* const high = guard.high();

    std::vector<Bytes> sources;
    std::mt19937 rng(200);
    sources.push_back(uniform_bytes(rng, 200));
    sources.push_back(random_text(rng, 200, true));
    sources.push_back(random_text(rng, 200, false));
    sources.push_back(Bytes(200, '\x80'));
    sources.push_back(repeat("\xF0\x9F\x98\x80", 50));
    for (const char* name : {"corpus/zh.txt", "corpus/en.txt", "corpus/emoji.txt"}) {
        if (const auto path = qvtest::shared_data_file(name)) {
            std::ifstream in(*path, std::ios::binary);
            Bytes s(4096, '\0');
            in.read(s.data(), static_cast<std::streamsize>(s.size()));
            sources.push_back(s.substr(1000, 200));
            sources.push_back(s.substr(1001, 200));
        }
    }
    for (const Bytes& source : sources) {
        for (size_t len = 0; len <= 200; ++len) {
            for (uint8_t* text : {low, high - len}) {
                std::memcpy(text, source.data(), len);
                for (size_t n = 0; n <= len; ++n) {
                    for (DriverPath path : vector_paths()) {
                        const Cl100kBlockMasks a = kernel(path, text, len, n, true);
                        CHECK((a.boundaries & a.slow) == 0);
                        const Cl100kBlockMasks b = letters_marks_kernel(path, text, len, n);
                        CHECK((b.boundaries & b.slow) == 0);
                    }
                    if (n > 0) (void)chars_before_block(text, len, n);
                }
                for (const Kind& k : KINDS) {
                    const std::vector<size_t> want = rule_ends(k, text, len, 0);
                    for (DriverPath path : vector_paths()) {
                        for (size_t grid = 0; grid < 64 && grid <= len; ++grid) {
                            CHECK(loop_ends(k, text, len, 0, grid, path, HashVariant::Multiplicative) == want);
                            if (grid < len)
                                CHECK(loop_ends(k, text, len, grid, grid, path, HashVariant::Multiplicative) ==
                                      rule_ends(k, text, len, grid));
                        }
                        CHECK(step_ends(k, text, len, 0, path, false) == want);
                    }
                }
            }
        }
    }
}

QV_TEST_MAIN()
