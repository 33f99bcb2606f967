// Unit tests of the Aho–Corasick matcher: both search kinds against a naive
// reference on random small alphabets, in both automaton forms and with the
// prefilter on and off, plus the cases the added-token split and the substring
// matcher rely on.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "check.h"
#include "util/aho_corasick.h"

using namespace quorvex;

namespace {

// Views the string's characters as bytes without copying, so the string must outlive every search
// that is given the pointer.
const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Builds the automaton or records a failure; on failure it returns an automaton built from no
// patterns so the test can go on, and if even that build failed, std::get would throw and run_all
// would count an unexpected exception.
AhoCorasick build_or_fail(const std::vector<std::string>& patterns, const AhoCorasickOptions& options = {}) {
    auto built = AhoCorasick::build(patterns, options);
    if (auto* error = std::get_if<AhoCorasickBuildError>(&built)) {
        qvtest::fail(__FILE__, __LINE__, "build failed: " + error->description);
        return std::get<AhoCorasick>(AhoCorasick::build(std::vector<std::string>{}));
    }
    // The automaton is moved out of the variant returned by build.
    return std::move(std::get<AhoCorasick>(built));
}

// The four configurations every randomized check runs through.
std::vector<AhoCorasickOptions> all_configurations() {
    // Dense limits 1 << 22 and 0 crossed with the prefilter on and off, dense first; a limit of 0
    // gives the sparse form, as the many-patterns test checks with is_dense.
    std::vector<AhoCorasickOptions> out;
    for (size_t dense : {size_t{1} << 22, size_t{0}}) {
        for (bool prefilter : {true, false}) {
            AhoCorasickOptions o;
            o.max_dense_entries = dense;
            o.prefilter = prefilter;
            out.push_back(o);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Naive reference

bool matches_at(std::string_view text, size_t at, std::string_view pattern) {
    // The length check comes first so compare never runs past the text; an empty pattern matches
    // at every offset up to and including text.size().
    return at + pattern.size() <= text.size() && text.compare(at, pattern.size(), pattern) == 0;
}

// Earliest start at or after `from`; the longest there; the lowest index among equals.
std::optional<AhoCorasickMatch> naive_leftmost_longest(const std::vector<std::string>& patterns, std::string_view text,
                                                       size_t from) {
    // s runs up to text.size() inclusive so an empty pattern can match at the very end; the strict
    // > keeps the lowest index among patterns of equal length. Example: {"ab", "abc"} on "xabcd"
    // finds nothing at 0, then "ab" ending at 3 and "abc" ending at 4 at start 1, giving {1, 1,
    // 4}.
    for (size_t s = from; s <= text.size(); ++s) {
        std::optional<AhoCorasickMatch> best;
        for (size_t i = 0; i < patterns.size(); ++i) {
            if (!matches_at(text, s, patterns[i])) continue;
            size_t end = s + patterns[i].size();
            if (!best || end > best->end) best = AhoCorasickMatch{static_cast<uint32_t>(i), s, end};
        }
        if (best) return best;
    }
    return std::nullopt;
}

// Successive matches; an empty match ending where the previous match ended is
// skipped by searching again one byte on.
std::vector<AhoCorasickMatch> naive_leftmost_longest_all(const std::vector<std::string>& patterns,
                                                         std::string_view text) {
    std::vector<AhoCorasickMatch> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        auto m = naive_leftmost_longest(patterns, text, pos);
        if (!m) break;
        // Without this retry an empty match would repeat at the same offset forever. Example: {"",
        // "a"} on "ab" gives {1,0,1}; from 1 the empty match ends where "a" ended, so the search
        // restarts at 2 and gives {0,2,2}.
        if (m->start == m->end && !out.empty() && out.back().end == m->end) {
            m = naive_leftmost_longest(patterns, text, m->end + 1);
            if (!m) break;
        }
        out.push_back(*m);
        // A non-empty match moves pos forward; an empty one leaves it in place, and the next pass
        // then takes the retry above, so the loop always ends.
        pos = m->end;
    }
    return out;
}

// Every occurrence, in the order the automaton promises: by end, then longest
// first, then by pattern index.
std::vector<AhoCorasickMatch> naive_overlapping(const std::vector<std::string>& patterns, std::string_view text) {
    std::vector<AhoCorasickMatch> out;
    for (size_t s = 0; s <= text.size(); ++s) {
        for (size_t i = 0; i < patterns.size(); ++i) {
            if (matches_at(text, s, patterns[i])) {
                out.push_back({static_cast<uint32_t>(i), s, s + patterns[i].size()});
            }
        }
    }
    // The key is end ascending, then length descending (the lengths are swapped between the
    // tuples), then pattern index; end and length fix the start, so no two matches tie and the
    // unstable sort gives one order.
    std::sort(out.begin(), out.end(), [](const AhoCorasickMatch& a, const AhoCorasickMatch& b) {
        return std::make_tuple(a.end, b.end - b.start, a.pattern) < std::make_tuple(b.end, a.end - a.start, b.pattern);
    });
    return out;
}

// Collects every leftmost-longest match; returning true tells the search to continue.
std::vector<AhoCorasickMatch> all_leftmost_longest(const AhoCorasick& ac, std::string_view text) {
    std::vector<AhoCorasickMatch> out;
    ac.for_each_leftmost_longest(bytes_of(text), text.size(), [&](const AhoCorasickMatch& m) {
        out.push_back(m);
        return true;
    });
    return out;
}

// Collects every overlapping match in the order the search reports them.
std::vector<AhoCorasickMatch> all_overlapping(const AhoCorasick& ac, std::string_view text) {
    std::vector<AhoCorasickMatch> out;
    ac.for_each_overlapping(bytes_of(text), text.size(), [&](const AhoCorasickMatch& m) {
        out.push_back(m);
        return true;
    });
    return out;
}

// Renders matches as (pattern,start,end) for failure messages.
std::string describe(const std::vector<AhoCorasickMatch>& ms) {
    std::string s;
    for (auto& m : ms) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "(%u,%zu,%zu)", m.pattern, m.start, m.end);
        s += buf;
    }
    return s;
}

// Printable ASCII stays as it is and any other byte becomes \xNN, so NULs and high bytes show in
// messages.
std::string escape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Compares both search kinds with the reference; reports the first difference.
bool agrees_with_reference(const std::vector<std::string>& patterns, std::string_view text,
                           const AhoCorasickOptions& options) {
    // One build per configuration; the full match lists of both kinds and single searches are all
    // compared before anything is reported.
    AhoCorasick ac = build_or_fail(patterns, options);
    auto want_ll = naive_leftmost_longest_all(patterns, text);
    auto got_ll = all_leftmost_longest(ac, text);
    auto want_ov = naive_overlapping(patterns, text);
    auto got_ov = all_overlapping(ac, text);
    // Single searches from every offset, not only from match ends.
    bool single_ok = true;
    // from also takes text.size() + 1, where the reference answer is no match; the loop stops at
    // the first offset that disagrees.
    for (size_t from = 0; from <= text.size() + 1 && single_ok; ++from) {
        single_ok = ac.find_leftmost_longest(bytes_of(text), text.size(), from) ==
                    (from <= text.size() ? naive_leftmost_longest(patterns, text, from) : std::nullopt);
    }
    if (got_ll == want_ll && got_ov == want_ov && single_ok) return true;
    // Appended piece by piece (GCC 12 warns falsely on chains of operator+).
    std::string what = "patterns [";
    for (auto& p : patterns) what.append("\"").append(escape(p)).append("\" ");
    what.append("] text \"").append(escape(text)).append("\" dense=").append(std::to_string(ac.is_dense()));
    what.append(" prefilter=").append(std::to_string(options.prefilter));
    if (got_ll != want_ll) {
        what.append("\n  leftmost-longest got ").append(describe(got_ll)).append(" want ").append(describe(want_ll));
    }
    if (got_ov != want_ov) {
        what.append("\n  overlapping got ").append(describe(got_ov)).append(" want ").append(describe(want_ov));
    }
    if (!single_ok) what += "\n  a single leftmost-longest search from some offset differs";
    qvtest::fail(__FILE__, __LINE__, what);
    return false;
}

// The alphabet must not be empty, since it is used as a modulus.
std::string random_string(std::mt19937_64& rng, const std::string& alphabet, size_t len) {
    std::string s(len, '\0');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Cases the callers rely on

TEST(leftmost_longest_prefers_longest_at_earliest_start) {
    // At start 1 both patterns match, and "abc" is longer.
    AhoCorasick ac = build_or_fail({"ab", "abc"});
    auto m = ac.find_leftmost_longest(bytes_of("xabcd"), 5);
    CHECK(m.has_value());
    CHECK_EQ(*m, (AhoCorasickMatch{1, 1, 4}));
}

TEST(leftmost_longest_earliest_start_beats_length) {
    // "ab" at 0 wins; the search then goes on from 2, where no pattern starts.
    AhoCorasick ac = build_or_fail({"ab", "bc"});
    auto got = all_leftmost_longest(ac, "abc");
    CHECK_EQ(got, (std::vector<AhoCorasickMatch>{{0, 0, 2}}));
    // A pattern that completes first does not win over an earlier start that
    // completes later.
    AhoCorasick ac2 = build_or_fail({"bc", "abcd"});
    // "abcd" starts earlier, so it wins even though "bc" completes first, at 3.
    CHECK_EQ(all_leftmost_longest(ac2, "abcd"), (std::vector<AhoCorasickMatch>{{1, 0, 4}}));
    // "abcd" fails at 'e', so the "bc" at 1 is the answer.
    CHECK_EQ(all_leftmost_longest(ac2, "abce"), (std::vector<AhoCorasickMatch>{{0, 1, 3}}));
    // ... and a longer match at the same later start is still found.
    AhoCorasick ac3 = build_or_fail({"abcd", "bc", "bcxy"});
    // "abcd" fails at 'x'; at start 1 "bc" ends at 3 and "bcxy" ends at 5, so the longer one,
    // index 2, wins.
    CHECK_EQ(all_leftmost_longest(ac3, "abcxy"), (std::vector<AhoCorasickMatch>{{2, 1, 5}}));
}

TEST(identical_patterns_first_index_wins) {
    // Indexes 0 and 2 are equal and equally long, so leftmost-longest gives the lower index.
    AhoCorasick ac = build_or_fail({"<|x|>", "<|endoftext|>", "<|x|>"});
    CHECK_EQ(all_leftmost_longest(ac, "a<|x|>b"), (std::vector<AhoCorasickMatch>{{0, 1, 6}}));
    // The overlapping search reports each duplicate under its own index.
    CHECK_EQ(all_overlapping(ac, "a<|x|>b"), (std::vector<AhoCorasickMatch>{{0, 1, 6}, {2, 1, 6}}));
}

TEST(added_token_split_of_a_document) {
    std::vector<std::string> tokens = {"<|endoftext|>", "<|fim_prefix|>", "<|end|>"};
    AhoCorasick ac = build_or_fail(tokens);
    // Offsets: "hello" is 0..5, "<|endoftext|>" 5..18, "world" 18..23, "<|end|>" 23..30; "<|end|x"
    // at 30..37 lacks the '>' and does not match; "<|fim_prefix|>" is 37..51.
    std::string doc = "hello<|endoftext|>world<|end|><|end|x<|fim_prefix|>";
    auto got = all_leftmost_longest(ac, doc);
    CHECK_EQ(got, (std::vector<AhoCorasickMatch>{{0, 5, 18}, {2, 23, 30}, {1, 37, 51}}));
}

TEST(overlapping_reports_contained_and_duplicate_patterns) {
    // In "xabcx", "ab" and both "b"s end at 3 and "abc" ends at 4.
    AhoCorasick ac = build_or_fail({"ab", "b", "abc", "b"});
    auto got = all_overlapping(ac, "xabcx");
    // By end offset; at one end the longest first; duplicates in index order.
    CHECK_EQ(got, (std::vector<AhoCorasickMatch>{{0, 1, 3}, {1, 2, 3}, {3, 2, 3}, {2, 1, 4}}));
}

TEST(overlapping_search_stops_when_asked) {
    AhoCorasick ac = build_or_fail({"a"});
    size_t seen = 0;
    // The callback returns false on its third call, so exactly three matches are seen; the
    // leftmost-longest search below stops after two.
    ac.for_each_overlapping(bytes_of("aaaaaaaa"), 8, [&](const AhoCorasickMatch&) { return ++seen < 3; });
    CHECK_EQ(seen, size_t{3});
    seen = 0;
    ac.for_each_leftmost_longest(bytes_of("aaaaaaaa"), 8, [&](const AhoCorasickMatch&) { return ++seen < 2; });
    CHECK_EQ(seen, size_t{2});
}

TEST(empty_pattern_occurs_everywhere) {
    // The empty pattern matches once in an empty text and at each of the 0..size offsets
    // otherwise.
    AhoCorasick ac = build_or_fail({""});
    CHECK_EQ(all_overlapping(ac, ""), (std::vector<AhoCorasickMatch>{{0, 0, 0}}));
    CHECK_EQ(all_overlapping(ac, "ab"), (std::vector<AhoCorasickMatch>{{0, 0, 0}, {0, 1, 1}, {0, 2, 2}}));
    CHECK_EQ(all_leftmost_longest(ac, "ab"), (std::vector<AhoCorasickMatch>{{0, 0, 0}, {0, 1, 1}, {0, 2, 2}}));
    // With a non-empty pattern: the empty match right after a match is skipped.
    AhoCorasick ac2 = build_or_fail({"", "a"});
    CHECK_EQ(all_leftmost_longest(ac2, "ab"), (std::vector<AhoCorasickMatch>{{1, 0, 1}, {0, 2, 2}}));
    // In "ba" the empty match at 0 comes first; the empty match found again at 0 is skipped, and
    // from 1 "a" is longer than the empty match.
    CHECK_EQ(all_leftmost_longest(ac2, "ba"), (std::vector<AhoCorasickMatch>{{0, 0, 0}, {1, 1, 2}}));
}

TEST(no_patterns_and_empty_text) {
    // An automaton with no patterns must build and report nothing.
    AhoCorasick none = build_or_fail({});
    CHECK_EQ(none.pattern_count(), size_t{0});
    CHECK(!none.find_leftmost_longest(bytes_of("abc"), 3).has_value());
    CHECK(all_overlapping(none, "abc").empty());
    CHECK(all_overlapping(none, "").empty());
    AhoCorasick ac = build_or_fail({"a", "bc"});
    CHECK(!ac.find_leftmost_longest(bytes_of(""), 0).has_value());
    CHECK(all_overlapping(ac, "").empty());
    CHECK(!ac.find_leftmost_longest(bytes_of("abc"), 3, 4).has_value());  // from past the end
}

TEST(search_from_an_offset_starts_afresh) {
    // The search from 1 must not carry any state from byte 0.
    AhoCorasick ac = build_or_fail({"abc", "c"});
    // From offset 1 the "abc" that starts at 0 is out of reach.
    CHECK_EQ(ac.find_leftmost_longest(bytes_of("abc"), 3, 1), (std::optional<AhoCorasickMatch>{{1, 2, 3}}));
}

TEST(all_byte_values_and_nul_bytes) {
    // Every byte value followed by 0xff, plus two NULs, so 0xff itself starts a pattern, matches
    // overlap, and NUL is treated as an ordinary byte.
    std::vector<std::string> patterns;
    for (int b = 0; b < 256; ++b) patterns.push_back(std::string(1, static_cast<char>(b)) + "\xff");
    patterns.push_back(std::string("\0\0", 2));
    std::string text;
    for (int b = 255; b >= 0; --b) {
        text += static_cast<char>(b);
        text += '\xff';
    }
    // Three NULs give two overlapping "\0\0" matches for the overlapping search.
    text += std::string("\0\0\0", 3);
    for (const auto& options : all_configurations()) agrees_with_reference(patterns, text, options);
}

TEST(the_bytes_of_a_pattern_past_the_end_of_the_text) {
    // A partial pattern at the end of the text is no match, in both forms.
    for (const auto& options : all_configurations()) {
        // The text ends one byte short of the pattern.
        agrees_with_reference({"<|endoftext|>"}, "abc <|endoftex", options);
        // The text ends inside all three patterns.
        agrees_with_reference({"abcd", "bcd", "cd"}, "xxabc", options);
    }
}

// ---------------------------------------------------------------------------
// Randomized agreement with the reference

TEST(random_small_alphabets_agree_with_reference) {
    // A fixed seed makes every run draw the same cases; the loop stops after five failing
    // comparisons to keep the output short.
    std::mt19937_64 rng(12345);
    const std::vector<std::string> alphabets = {"a", "ab", "abc", "abcd", std::string("\x00\xff\x80", 3), "<|>e"};
    auto configs = all_configurations();
    int failures = 0;
    for (int round = 0; round < 3000 && failures < 5; ++round) {
        const std::string& alphabet = alphabets[rng() % alphabets.size()];
        size_t pattern_count = 1 + rng() % 10;
        std::vector<std::string> patterns;
        for (size_t i = 0; i < pattern_count; ++i) {
            // Occasionally an empty pattern, a duplicate, or a prefix/suffix of an earlier one.
            unsigned kind = rng() % 20;
            if (kind == 0) {
                patterns.push_back("");
            } else if (kind <= 2 && !patterns.empty()) {
                patterns.push_back(patterns[rng() % patterns.size()]);
            } else if (kind <= 5 && !patterns.empty()) {
                const std::string& p = patterns[rng() % patterns.size()];
                // cut is below the length, so a prefix may be empty and a suffix is never empty;
                // an empty source gives empty pieces.
                size_t cut = p.empty() ? 0 : rng() % p.size();
                patterns.push_back(rng() % 2 ? p.substr(0, cut) : p.substr(cut));
            } else {
                patterns.push_back(random_string(rng, alphabet, 1 + rng() % 6));
            }
        }
        std::string text = random_string(rng, alphabet, rng() % 80);
        for (const auto& options : configs) {
            // Each failing configuration counts separately toward the limit of five.
            if (!agrees_with_reference(patterns, text, options)) ++failures;
        }
    }
}

TEST(random_without_empty_patterns_many_start_bytes) {
    // More than eight start bytes (no prefilter) and exactly two to eight (the
    // vector prefilter), with texts long enough to cross its 32-byte steps.
    std::mt19937_64 rng(777);
    // Sixteen letters, so up to sixteen patterns can have more than eight distinct first bytes.
    const std::string alphabet = "abcdefghijklmnop";
    int failures = 0;
    for (int round = 0; round < 600 && failures < 5; ++round) {
        size_t pattern_count = 1 + rng() % 16;
        std::vector<std::string> patterns;
        for (size_t i = 0; i < pattern_count; ++i) patterns.push_back(random_string(rng, alphabet, 1 + rng() % 5));
        std::string text = random_string(rng, alphabet, rng() % 300);
        for (const auto& options : all_configurations()) {
            if (!agrees_with_reference(patterns, text, options)) ++failures;
        }
    }
}

TEST(long_texts_agree_with_reference) {
    std::mt19937_64 rng(99);
    // Pattern bytes come from this alphabet, while the filler below uses 'q' to 'x', outside it.
    const std::string alphabet = "ab <|";
    for (int round = 0; round < 6; ++round) {
        std::vector<std::string> patterns;
        for (int i = 0; i < 6; ++i) patterns.push_back(random_string(rng, alphabet, 2 + rng() % 4));
        // Mostly filler the prefilter skips, with the pattern bytes sprinkled in.
        std::string text;
        // The loop stops once the text reaches at least 200000 bytes.
        while (text.size() < 200000) {
            if (rng() % 50 == 0) {
                text += patterns[rng() % patterns.size()];
            } else {
                text += static_cast<char>('q' + rng() % 8);
            }
            if (rng() % 500 == 0) text += random_string(rng, alphabet, 20);
        }
        for (const auto& options : all_configurations()) {
            AhoCorasick ac = build_or_fail(patterns, options);
            CHECK(all_leftmost_longest(ac, text) == naive_leftmost_longest_all(patterns, text));
            CHECK(all_overlapping(ac, text) == naive_overlapping(patterns, text));
        }
    }
}

TEST(prefilter_that_stops_paying_still_finds_everything) {
    // The start byte is nearly every byte of the text, so the prefilter turns
    // itself off partway; the answers must not change.
    std::string text(100000, 'a');
    // A 'b' every 1009 bytes from offset 997, so nearly every byte is 'a', the first byte of "ab"
    // and "aab".
    for (size_t i = 997; i < text.size(); i += 1009) text[i] = 'b';
    for (const auto& options : all_configurations()) {
        // The single-search check from every offset costs time for each offset, so it runs only on
        // the first 3000 bytes; the whole text is compared through the full match lists.
        agrees_with_reference({"ab", "aab", "ba"}, text.substr(0, 3000), options);
        AhoCorasick ac = build_or_fail({"ab", "aab", "ba"}, options);
        CHECK(all_leftmost_longest(ac, text) == naive_leftmost_longest_all({"ab", "aab", "ba"}, text));
    }
}

TEST(many_patterns_dense_and_sparse_agree) {
    // Added tokens of a large vocabulary: shared prefixes, numbered suffixes.
    std::vector<std::string> patterns = {"<|begin_of_text|>", "<|end_of_text|>", "<|eot_id|>", "<|start_header_id|>",
                                         "<|end_header_id|>"};
    // 251 numbered tokens share the long prefix "<|reserved_special_token_".
    for (int i = 0; i < 251; ++i) patterns.push_back("<|reserved_special_token_" + std::to_string(i) + "|>");
    AhoCorasickOptions sparse;
    sparse.max_dense_entries = 0;
    AhoCorasick dense_ac = build_or_fail(patterns);
    AhoCorasick sparse_ac = build_or_fail(patterns, sparse);
    CHECK(dense_ac.is_dense());
    CHECK(!sparse_ac.is_dense());
    // Both forms must hold the same states; only their layout differs.
    CHECK_EQ(dense_ac.state_count(), sparse_ac.state_count());
    std::mt19937_64 rng(5);
    std::string text;
    while (text.size() < 100000) {
        unsigned r = rng() % 10;
        if (r == 0) {
            text += patterns[rng() % patterns.size()];
        } else if (r == 1) {
            std::string p = patterns[rng() % patterns.size()];
            // The length taken is below the full size, so the cut-off token never matches as a
            // whole.
            text += p.substr(0, rng() % p.size());  // a cut-off token
        } else {
            text += "some text <| with brackets |> ";
        }
    }
    auto want_ll = naive_leftmost_longest_all(patterns, text);
    // Guards against a text with no matches, in which agreement would prove little.
    CHECK(!want_ll.empty());
    CHECK(all_leftmost_longest(dense_ac, text) == want_ll);
    CHECK(all_leftmost_longest(sparse_ac, text) == want_ll);
    auto want_ov = naive_overlapping(patterns, text);
    CHECK(all_overlapping(dense_ac, text) == want_ov);
    CHECK(all_overlapping(sparse_ac, text) == want_ov);
}

TEST(large_pattern_set_falls_back_to_sparse_form) {
    // Enough states that the dense table would pass its limit.
    std::mt19937_64 rng(31);
    std::vector<std::string> patterns;
    // 20000 random 8-byte patterns built with the default options, which must produce the sparse
    // form.
    for (int i = 0; i < 20000; ++i) {
        std::string p(8, '\0');
        for (auto& c : p) c = static_cast<char>(rng());
        patterns.push_back(p);
    }
    AhoCorasick ac = build_or_fail(patterns);
    CHECK(!ac.is_dense());
    CHECK_EQ(ac.pattern_count(), patterns.size());
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += static_cast<char>(rng());
        // A pattern is inserted after every seventh random byte, so matches are sure to occur.
        if (i % 7 == 0) text += patterns[rng() % patterns.size()];
    }
    std::vector<AhoCorasickMatch> got = all_overlapping(ac, text);
    CHECK(got == naive_overlapping(patterns, text));
    CHECK(all_leftmost_longest(ac, text) == naive_leftmost_longest_all(patterns, text));
}

TEST(pattern_lengths_and_counts) {
    AhoCorasick ac = build_or_fail({"abc", "", "abcd"});
    CHECK_EQ(ac.pattern_count(), size_t{3});
    CHECK_EQ(ac.pattern_length(0), size_t{3});
    CHECK_EQ(ac.pattern_length(1), size_t{0});
    CHECK_EQ(ac.pattern_length(2), size_t{4});
    // The empty pattern adds no state.
    CHECK_EQ(ac.state_count(), size_t{5});  // start state plus a, ab, abc, abcd
    CHECK(ac.memory_usage() > 0);
}

TEST(concurrent_searches_share_one_automaton) {
    std::vector<std::string> patterns = {"he", "she", "his", "hers"};
    AhoCorasick ac = build_or_fail(patterns);
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "ushers his hershe ";
    auto want = naive_overlapping(patterns, text);
    std::vector<std::thread> threads;
    // One int per thread rather than std::vector<bool>, whose packed bits would make writes to
    // distinct elements race.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        // All four threads only read the shared automaton and text; each writes its own slot.
        threads.emplace_back([&, t] { ok[t] = all_overlapping(ac, text) == want; });
    }
    for (auto& th : threads) th.join();
    CHECK_EQ(ok, (std::vector<int>{1, 1, 1, 1}));
}

// Runs every registered test; the exit status is 1 if any test failed.
QV_TEST_MAIN()
