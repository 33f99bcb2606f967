// Unit tests of the CjkSplit step and drivers and of the pretoken-safe
// splitter. Texts live in heap buffers of exactly their length, so that a
// build with AddressSanitizer catches any read past the end; a counting
// operator new shows that the drivers allocate nothing.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "pretokenize/cjk_split.h"
#include "pretokenize/pretokenize.h"
#include "pretokenize/unicode.h"

using namespace quorvex;

namespace {
// Incremented by the replaced operator new; the tests read it before and after one call on the
// same thread, so relaxed ordering is enough.
std::atomic<size_t> g_allocations{0};
}  // namespace

// GCC 12 takes the free() of a replaced operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc may return null for a zero size, so a request of zero asks for one byte, and a null
    // from a real request becomes std::bad_alloc as operator new requires.
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both forms free what the replaced new got from malloc; the sized form ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// A copy of `bytes` in a heap block of exactly its size.
struct ExactText {
    std::unique_ptr<uint8_t[]> data;
    size_t len;
    // An empty text still gets a one-byte block so data is a valid pointer, while len stays 0 so
    // no test reads it.
    explicit ExactText(std::string_view bytes) : data(new uint8_t[bytes.size() ? bytes.size() : 1]), len(bytes.size()) {
        std::memcpy(data.get(), bytes.data(), bytes.size());
    }
    const uint8_t* get() const { return data.get(); }
};

// Calls the step until it returns no span and copies each span's start to end range of the exact
// buffer into a string.
std::vector<std::string> pieces_of(std::string_view bytes) {
    ExactText text(bytes);
    uint64_t pos = 0;
    const uint64_t end = text.len;
    CjkSplitIter iter{pos, end, text.get(), text.len};
    std::vector<std::string> out;
    while (auto span = next_pretoken_cjk_split(iter))
        out.emplace_back(reinterpret_cast<const char*>(text.get()) + span->start, span->end - span->start);
    return out;
}

bool has_sse42() { return (cpu_features() & CPU_FEATURE_SSE42) != 0; }

// Records of repeated driver calls over `text` from `start`, and the counts.
std::vector<PretokenRecord> driver_records(const ExactText& text, std::optional<HashVariant> hash,
                                           std::vector<size_t>* counts, size_t start = 0) {
    // Buffer holds one chunk; state carries the position from one driver call to the next.
    std::vector<PretokenRecord> all;
    std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK);
    FastState state = FastState::at(start);
    for (;;) {
        // With a hash given, the scalar path is forced with that hash; without one, the plain
        // entry picks its own.
        const size_t n = hash ? fill_chunk_on_path(FastKind::CjkSplit, text.get(), text.len, state, buffer.data(),
                                                   {nullptr, 0}, DriverPath::Scalar, *hash)
                              : fill_chunk_cjk_split(text.get(), text.len, state, buffer.data(), {nullptr, 0});
        // The counts let callers check the chunk sizes, such as 256, 256, 88 for 600 pieces.
        if (counts) counts->push_back(n);
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
        // A call that fills fewer than PRETOKEN_CHUNK records, zero included, is the last one.
        if (n < PRETOKEN_CHUNK) break;
    }
    return all;
}

// The record rule, computed independently from the piece's bytes.
PretokenRecord expected_record(const uint8_t* text, size_t a, size_t b, HashVariant hash) {
    return qvtest::reference_record(text, a, b, hash == HashVariant::Crc32c);
}

// The CRC32C variant joins the list only when the CPU reports SSE4.2.
std::vector<HashVariant> hashes() {
    std::vector<HashVariant> out{HashVariant::Multiplicative};
    if (has_sse42()) out.push_back(HashVariant::Crc32c);
    return out;
}

const uint8_t INTERESTING[] = {0x80, 0x88, 0xA0, 0xBF, 0xC0, 0xC1, 0xC3, 0xE3, 0xE4, 0xEF, 0xF0, 0xF4, 0xF8, 0xFF,
                               0x20, 0x20, 0x0A, 0x0D, 0x09, 0x00, 0x27, 0x21, 0x61, 0x7A, 0x41, 0x31, 0x82, 0x81};

std::string random_bytes(std::mt19937_64& rng, size_t n) {
    std::string s(n, '\0');
    // One coin flip per string: either every byte comes from the INTERESTING table, giving dense
    // runs of those bytes, or every byte is uniform.
    const bool interesting = rng() & 1;
    for (char& c : s)
        c = static_cast<char>(interesting ? INTERESTING[rng() % sizeof INTERESTING] : static_cast<uint8_t>(rng()));
    return s;
}

// Every pretoken of a valid-UTF-8 stretch starts and ends on a character
// boundary; any bytes give non-empty pieces that tile the text.
void check_drivers_against_step(std::string_view bytes) {
    // The step's pieces are the reference: they must be non-empty and join back into the exact
    // input.
    const std::vector<std::string> pieces = pieces_of(bytes);
    std::string joined;
    for (const std::string& p : pieces) {
        CHECK(!p.empty());
        joined += p;
    }
    CHECK(joined == bytes);
    ExactText text(bytes);
    for (HashVariant hash : hashes()) {
        std::vector<size_t> counts;
        const std::vector<PretokenRecord> records = driver_records(text, hash, &counts);
        CHECK_EQ(records.size(), pieces.size());
        // A running offset turns piece lengths into the start and end each record is checked
        // against.
        size_t a = 0;
        for (size_t i = 0; i < records.size() && i < pieces.size(); ++i) {
            CHECK(qvtest::same_record(records[i], expected_record(text.get(), a, a + pieces[i].size(), hash)));
            a += pieces[i].size();
        }
        // The last call fills only the remainder: 600 pieces end with 600 % 256 = 88, and a
        // multiple of 256 ends with a call that fills nothing.
        CHECK_EQ(counts.back(), pieces.size() % PRETOKEN_CHUNK);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Step

TEST(cjk_examples) {
    using V = std::vector<std::string>;
    // Digits and the CJK run come out as pieces of their own, and a space stays in front of the
    // word after it.
    CHECK(pieces_of("Hello, world! 123 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82") ==
          (V{"Hello", ",", " world", "!", " ", "123", " ", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99",
             "\xE3\x80\x82"}));
    // Digits are grouped three at a time from the left, so seven digits give 3, 3 and 1.
    CHECK(pieces_of("1234567") == (V{"123", "456", "7"}));
    CHECK(pieces_of("abc  123") == (V{"abc", "  ", "123"}));
    // A white-space run gives up its last character to the word that follows, so the tab joins
    // "abc".
    CHECK(pieces_of("  \tabc") == (V{"  ", "\tabc"}));
    CHECK(pieces_of("x !!\r\ny") == (V{"x", " !!\r\n", "y"}));
    CHECK(pieces_of("a\n  1") == (V{"a", "\n", "  ", "1"}));
    CHECK(pieces_of("#include <x>") == (V{"#include", " <", "x", ">"}));
    // An empty text gives no pieces at all.
    CHECK(pieces_of("").empty());
}

TEST(cjk_stray_continuation_byte_in_white_space_run) {
    // The run is 20 and the one character 80 A0: its last character starts at
    // 1, where the forward walk put it.
    using V = std::vector<std::string>;
    CHECK(pieces_of(std::string_view("\x20\x80\xA0\x61", 4)) == (V{" ", "\x80\xA0" "a"}));
    CHECK(pieces_of(std::string_view("\x20\x80\xA0\x80\xA0\x61", 6)) == (V{" \x80\xA0", "\x80\xA0" "a"}));
    // A lead byte cut short at the end of the text still comes out as a piece of its own.
    CHECK(pieces_of(std::string_view("\x21\x21\xE4\xB8", 4)) == (V{"!!", "\xE4\xB8"}));
    CHECK(pieces_of(std::string_view("\x80\x80\x20\x78", 4)) == (V{"\x80\x80", " x"}));
}

// At the end the step returns nothing on every call and leaves pos where it was.
TEST(cjk_step_at_end_returns_nothing_again) {
    ExactText text("ab");
    uint64_t pos = 2;
    const uint64_t end = 2;
    CjkSplitIter iter{pos, end, text.get(), text.len};
    CHECK(!next_pretoken_cjk_split(iter));
    CHECK(!next_pretoken_cjk_split(iter));
    CHECK_EQ(pos, uint64_t{2});
}

TEST(cjk_random_bytes_tile_and_drivers_agree) {
    std::mt19937_64 rng(1108);
    // Lengths 0 to 299, with the empty text among them.
    for (int i = 0; i < 3000; ++i) check_drivers_against_step(random_bytes(rng, rng() % 300));
}

TEST(cjk_long_texts_and_chunking) {
    std::string digits;
    for (int i = 0; i < 600; ++i) digits += "123";
    ExactText text(digits);
    for (HashVariant hash : hashes()) {
        std::vector<size_t> counts;
        // 1800 digits make 600 three-digit pieces, filling two full chunks and 88 records of a
        // third.
        CHECK_EQ(driver_records(text, hash, &counts).size(), size_t{600});
        CHECK(counts == (std::vector<size_t>{256, 256, 88}));
    }
    // Mixed scripts, pretokens of every length around the 16-byte key limit,
    // ending anywhere.
    std::string mixed;
    std::mt19937_64 rng(7);
    const char* parts[] = {"\xE6\x97\xA5\xE6\x9C\xAC", " hello", "aaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaa", "\r\n",
                           "\xE3\x82\xAB\xE3\x83\x8A", "!!", "  ", "42", "\xC3\xA9t\xC3\xA9", "\xE2\x80\x8B"};
    for (int i = 0; i < 4000; ++i) {
        mixed += parts[rng() % std::size(parts)];
        // Checking every 97th prefix ends the text at many different part boundaries, not only
        // after the last part.
        if (i % 97 == 0) check_drivers_against_step(mixed);
    }
    check_drivers_against_step(mixed);
}

TEST(cjk_entry_uses_the_process_hash) {
    ExactText text("abc def \xE6\x97\xA5\xE6\x9C\xAC 123");
    const std::vector<PretokenRecord> records = driver_records(text, std::nullopt, nullptr);
    // The plain entry must match the forced scalar path with the hash this process would pick:
    // CRC32C where SSE4.2 is reported, multiplicative otherwise.
    const HashVariant hash = has_sse42() ? HashVariant::Crc32c : HashVariant::Multiplicative;
    const std::vector<PretokenRecord> forced = driver_records(text, hash, nullptr);
    CHECK_EQ(records.size(), forced.size());
    for (size_t i = 0; i < records.size() && i < forced.size(); ++i) {
        CHECK(qvtest::same_record(records[i], forced[i]));
        CHECK_EQ(records[i].hash, cache_key_hash(records[i].key_lo, records[i].key_hi));
    }
}

TEST(cjk_drivers_allocate_nothing) {
    ExactText text("Hello, world! 123 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE2\x80\x8B\xC2\xA0x\r\n");
    PretokenRecord buffer[PRETOKEN_CHUNK];
    (void)MARK_CLASSES.bytes();  // the table is built once per process, on first use
    (void)cpu_features();
    for (HashVariant hash : hashes()) {
        FastState state = FastState::at(0);
        const size_t before = g_allocations.load();
        const size_t n = fill_chunk_on_path(FastKind::CjkSplit, text.get(), text.len, state, buffer, {nullptr, 0},
                                            DriverPath::Scalar, hash);
        CHECK_EQ(g_allocations.load(), before);
        CHECK(n > 0);
        // The text has fewer pieces than a chunk, so a single call reaches its end.
        CHECK_EQ(state.pos, uint64_t{text.len});
    }
    FastState state = FastState::at(0);
    const size_t before = g_allocations.load();
    fill_chunk_cjk_split(text.get(), text.len, state, buffer, {nullptr, 0});
    CHECK_EQ(g_allocations.load(), before);
}

TEST(cjk_pattern_recognition) {
    using Texts = std::span<const std::string_view>;
    const std::string_view good[] = {CJK_SPLIT_DIGIT_PATTERN, CJK_SPLIT_CJK_PATTERN, CJK_SPLIT_PUNCT_PATTERN};
    // Only the three patterns, exactly as given and in this order, are recognised as CjkSplit.
    CHECK(kind_of_split_texts(Texts(good)) == FastKind::CjkSplit);
    const std::string_view reordered[] = {CJK_SPLIT_CJK_PATTERN, CJK_SPLIT_DIGIT_PATTERN, CJK_SPLIT_PUNCT_PATTERN};
    CHECK(!kind_of_split_texts(Texts(reordered)));
    const std::string_view possessive[] = {"\\p{N}{1,3}+", CJK_SPLIT_CJK_PATTERN, CJK_SPLIT_PUNCT_PATTERN};
    CHECK(!kind_of_split_texts(Texts(possessive)));
    CHECK(!kind_of_split_texts(Texts(good, 2)));
    std::string changed(CJK_SPLIT_PUNCT_PATTERN);
    // Changing a single byte of the punctuation pattern is enough for the list to be refused.
    changed[125] = '*';
    const std::string_view one_byte[] = {CJK_SPLIT_DIGIT_PATTERN, CJK_SPLIT_CJK_PATTERN, changed};
    CHECK(!kind_of_split_texts(Texts(one_byte)));
}

// ---------------------------------------------------------------------------
// Splitter

namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

// Copies the text into an exact-size buffer before splitting, so the splitter runs under the same
// end-of-buffer check as the drivers.
Ranges split(std::string_view text, size_t target, std::vector<std::string_view> added = {}) {
    ExactText exact(text);
    return split_at_pretoken_boundaries(exact.get(), exact.len, target, std::span<const std::string_view>(added));
}

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Whether m lies strictly inside some occurrence of a space-containing token.
bool inside_occurrence(std::string_view text, size_t m, const std::vector<std::string_view>& added) {
    // A cut always falls on a space, so a token without a space can never hold a cut strictly
    // inside it.
    for (std::string_view t : added) {
        if (t.find(' ') == std::string_view::npos) continue;
        for (size_t p = 0; p + t.size() <= text.size(); ++p)
            if (p < m && m < p + t.size() && text.substr(p, t.size()) == t) return true;
    }
    return false;
}

// A cut at m needs a space at m, an ASCII letter or digit before it and a letter after it, and it
// must not fall strictly inside a listed token; for "aa bb" and " bb" the occurrence starts at 2
// and m = 2 is not inside it, so the cut is allowed.
bool allowed(std::string_view text, size_t m, const std::vector<std::string_view>& added) {
    return m >= 1 && m + 1 < text.size() && text[m] == ' ' && (letter(text[m - 1]) || digit(text[m - 1])) &&
           letter(text[m + 1]) && !inside_occurrence(text, m, added);
}

// The ranges by the rule, one candidate at a time.
Ranges reference_split(std::string_view text, size_t target, const std::vector<std::string_view>& added) {
    // A target of 0 is taken as 1.
    const size_t size = target ? target : 1;
    Ranges out;
    // An empty text is still one range, {0, 0}.
    if (text.empty()) return {{0, 0}};
    size_t start = 0;
    for (;;) {
        size_t cut = text.size();
        // The search starts target bytes past the range start and takes the first allowed cut; the
        // bound leaves room for the letter after the space.
        for (size_t m = start + size; m + 1 < text.size(); ++m)
            if (allowed(text, m, added)) {
                cut = m;
                break;
            }
        // With no cut left, the rest of the text becomes the last range.
        if (cut == text.size()) break;
        out.emplace_back(start, cut);
        start = cut;
    }
    out.emplace_back(start, text.size());
    return out;
}

}  // namespace

TEST(splitter_examples) {
    CHECK(split("", 5) == (Ranges{{0, 0}}));
    // From 0 the search begins at 4, a space, so the cut is at 4; from 4 it begins at 8 and finds
    // the space at 9.
    CHECK(split("aaaa bbbb cccc", 4) == (Ranges{{0, 4}, {4, 9}, {9, 14}}));
    CHECK(split("aaaa bbbb cccc", 0) == split("aaaa bbbb cccc", 1));
    // The search starts at 4 and needs m + 1 < 5, so no cut is found and the only range is longer
    // than the target.
    CHECK(split("ab cd", 4) == (Ranges{{0, 5}}));  // no longer than target + 1
    CHECK(split("ab cd", 2) == (Ranges{{0, 2}, {2, 5}}));
    CHECK(split("a a a a", 5, {"a a", "x yz"}) == (Ranges{{0, 7}}));
    CHECK(split("a a a a", 5, {"x yz"}) == (Ranges{{0, 5}, {5, 7}}));
    // The listed token covers the spaces inside it, so the first cut is the one after it, at 21.
    CHECK(split("xx <|end of text|> yy zz", 3, {"<|end of text|>"}) == (Ranges{{0, 21}, {21, 24}}));
    CHECK(split("xx <|end of text|> yy zz", 3) == (Ranges{{0, 8}, {8, 11}, {11, 21}, {21, 24}}));
    CHECK(split("aa bb", 2, {" bb"}) == (Ranges{{0, 2}, {2, 5}}));
    // The occurrence of "a b" starts at 1 and holds the space at 2 strictly inside it, so no cut
    // is made.
    CHECK(split("aa bb", 2, {"a b"}) == (Ranges{{0, 5}}));
    CHECK(split("aa bb", 2, {"ab"}) == (Ranges{{0, 2}, {2, 5}}));
}

TEST(splitter_random_against_rule) {
    std::mt19937_64 rng(1109);
    const char alphabet[] = {'a', 'b', ' ', ' ', ' ', '1', '.', '\xC3', '\xA9', 'X'};
    const std::vector<std::string> token_pool = {"a a", "b a", " a", "a ", "a  b", "ab ba", "1 a", "a.b", "X b X",
                                                 "a a a", "\xC3\xA9 a"};
    for (int i = 0; i < 4000; ++i) {
        std::string text(rng() % 60, 'a');
        for (char& c : text) c = alphabet[rng() % sizeof alphabet];
        std::vector<std::string_view> added;
        for (size_t k = rng() % 4; k > 0; --k) added.push_back(token_pool[rng() % token_pool.size()]);
        const size_t target = rng() % 12;
        const Ranges got = split(text, target, added);
        CHECK(got == reference_split(text, target, added));
        // Tiling and the cut rule, checked directly as well.
        CHECK(!got.empty() && got.front().first == 0 && got.back().second == text.size());
        for (size_t j = 0; j + 1 < got.size(); ++j) {
            CHECK_EQ(got[j].second, got[j + 1].first);
            // Every range except the last is at least the target long, or 1 when the target is 0.
            CHECK(got[j].second - got[j].first >= (target ? target : 1));
            CHECK(allowed(text, got[j].second, added));
        }
    }
}

TEST(splitter_random_bytes_tile) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 2000; ++i) {
        const std::string text = random_bytes(rng, rng() % 200);
        // Random bytes are checked only for tiling: ranges follow on without gaps and cover the
        // whole text.
        const Ranges got = split(text, rng() % 20, {"a\x20", "\x20\x20\x20"});
        size_t at = 0;
        for (auto [a, b] : got) {
            CHECK_EQ(a, at);
            CHECK(b >= a);
            at = b;
        }
        CHECK_EQ(at, text.size());
    }
    // A target far beyond the text leaves it as one range.
    CHECK(split("xx yy", SIZE_MAX) == (Ranges{{0, 5}}));
}

QV_TEST_MAIN()
