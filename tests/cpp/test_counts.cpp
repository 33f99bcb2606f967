// Unit tests of pretoken counting and its small facilities: the duration
// format, the console writer, the counts map (with its way out of a fixed
// seed, and its owned keys), the cut list, whose parts must hold exactly the
// documents of one splitter over the whole text, for every thread count and
// separator, and the windows of a mapped JSON Lines file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bpe_train/counts.h"
#include "bpe_train/source_counts.h"
#include "check.h"
#include "util/console.h"
#include "util/duration.h"
#include "util/pool.h"

using namespace quorvex;
using namespace std::chrono_literals;

namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::vector<std::string> documents(std::string_view text, std::string_view sep, size_t start, size_t end) {
    DocumentSplitter splitter(bytes(text).data(), text.size(), start, end, bytes(sep));
    std::vector<std::string> out;
    while (auto d = next_document(splitter)) out.emplace_back(reinterpret_cast<const char*>(d->data()), d->size());
    return out;
}

std::map<std::string, uint64_t> as_map(const PretokenCounts& counts) {
    std::map<std::string, uint64_t> out;
    counts.for_each([&](std::span<const uint8_t> key, uint64_t count) {
        CHECK(out.emplace(std::string(reinterpret_cast<const char*>(key.data()), key.size()), count).second);
    });
    return out;
}

}  // namespace

TEST(duration_format) {
    CHECK_EQ(format_duration(1500ms), "1.5s");
    CHECK_EQ(format_duration(2s), "2s");
    CHECK_EQ(format_duration(2000001ns), "2.000001ms");
    CHECK_EQ(format_duration(1500ns), "1.5\u00b5s");
    CHECK_EQ(format_duration(999ns), "999ns");
    CHECK_EQ(format_duration(0ns), "0ns");
    CHECK_EQ(format_duration(-5ns), "0ns");
    CHECK_EQ(format_duration(1000000000ns), "1s");
    CHECK_EQ(format_duration(1000000001ns), "1.000000001s");
    CHECK_EQ(format_duration(1000ns), "1\u00b5s");
    CHECK_EQ(format_duration(3723s + 40ms), "3723.04s");
    CHECK_EQ(format_duration(1010us), "1.01ms");
}

TEST(console_line_arrives_whole_through_a_pipe) {
    // A line far beyond the pipe's buffer: the writer continues short writes.
    int fds[2];
    CHECK(::pipe(fds) == 0);
    const int saved = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    std::string received;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    });
    std::string line(1 << 20, 'x');
    for (size_t i = 0; i < line.size(); i += 997) line[i] = static_cast<char>('a' + i % 26);
    line += '\n';
    write_console(ConsoleStream::Err, line);
    ::dup2(saved, 2);
    ::close(saved);
    reader.join();
    ::close(fds[0]);
    CHECK(received == line);
}

TEST(counts_map_counts_and_merges) {
    const std::string text = "abcabcab";
    PretokenCounts a, b;
    a.add(bytes(text).data(), 3);      // abc
    a.add(bytes(text).data() + 3, 3);  // abc, elsewhere in the text
    a.add(bytes(text).data() + 6, 2);  // ab
    b.add(bytes(text).data(), 2, 5);   // ab x5
    b.add(bytes(text).data() + 2, 1);  // c
    CHECK_EQ(a.size(), 2u);
    CHECK_EQ(a.count_of(bytes("abc")), 2u);
    const PretokenCounts merged = merge_pretoken_counts(std::move(a), std::move(b));
    CHECK((as_map(merged) == std::map<std::string, uint64_t>{{"abc", 2}, {"ab", 6}, {"c", 1}}));
    CHECK(merge_pretoken_counts(PretokenCounts(), PretokenCounts()).empty());
}

TEST(counts_map_leaves_its_fixed_seed_when_probes_run_long) {
    // With a probe limit of 0 the first collision moves the map to the
    // process's seed; the counts stay exact, and merging maps of either kind
    // still sums them. Keys of every form: held whole in one word or in two
    // (up to 15 bytes), and held by their hash, which depends on the seed.
    std::mt19937 rng(5);
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) {
        const uint32_t k = rng() % 1000;
        static constexpr size_t PAD[] = {0, 5, 11, 12, 13, 14, 30, 400};
        keys.push_back(std::to_string(k) + "k" + std::string(PAD[k % 8], static_cast<char>('a' + k % 26)));
    }
    std::map<std::string, uint64_t> expected;
    PretokenCounts fixed, moved(0);
    for (size_t i = 0; i < keys.size(); ++i) {
        expected[keys[i]] += 1 + i % 3;
        (i % 2 ? fixed : moved).add(bytes(keys[i]).data(), keys[i].size(), 1 + i % 3);
    }
    CHECK(moved.keyed());
    CHECK(!fixed.keyed());
    const PretokenCounts left = merge_pretoken_counts(std::move(fixed), std::move(moved));
    CHECK(as_map(left) == expected);
    PretokenCounts again(0), plain;
    for (size_t i = 0; i < keys.size(); ++i)
        (i % 2 ? again : plain).add(bytes(keys[i]).data(), keys[i].size(), 1 + i % 3);
    CHECK(as_map(merge_pretoken_counts(std::move(again), std::move(plain))) == expected);
}

TEST(counts_map_order_is_fixed_by_its_contents_and_history) {
    // The same additions in the same order give the same slot order in any
    // map: nothing depends on the process.
    const std::string text = "the cat sat on the mat with the hat and the bat";
    auto fill = [&] {
        PretokenCounts c;
        for (size_t i = 0; i + 3 <= text.size(); ++i) c.add(bytes(text).data() + i, 3);
        std::vector<std::string> order;
        c.for_each([&](std::span<const uint8_t> k, uint64_t) { order.emplace_back(k.begin(), k.end()); });
        return order;
    };
    CHECK(fill() == fill());
}

TEST(owned_counts_outlive_their_documents) {
    // Keys of every size, a long one in a block of its own among them; the
    // documents are overwritten once counted. (append, not +: GCC 12 warns of
    // an out-of-bounds copy in the move of the sum, -Warray-bounds.)
    std::vector<std::string> documents = {"the cat, the hat", std::string(300000, 'x').append(" the"),
                                          "kitten" + std::string(40, 'y') + " cat"};
    std::map<std::string, uint64_t> expected;
    PretokenCounts left = PretokenCounts::owning(), right = PretokenCounts::owning();
    CHECK(left.owns_keys());
    for (size_t i = 0; i < documents.size(); ++i) {
        PretokenCounts borrowed;
        count_document_pretokens(borrowed, bytes(documents[i]));
        borrowed.for_each([&](std::span<const uint8_t> key, uint64_t count) {
            expected[std::string(key.begin(), key.end())] += count;
        });
        count_document_pretokens(i % 2 ? right : left, bytes(documents[i]));
        std::fill(documents[i].begin(), documents[i].end(), '#');
    }
    CHECK_EQ(expected[std::string(300000, 'x')], uint64_t{1});
    CHECK_EQ(expected[" the"], uint64_t{2});
    PretokenCounts merged = merge_pretoken_counts(std::move(left), std::move(right));
    CHECK(merged.owns_keys());
    CHECK(as_map(merged) == expected);
    // An empty map of either form takes the other's place.
    CHECK(as_map(merge_pretoken_counts(PretokenCounts(), std::move(merged))) == expected);
}

TEST(borrowed_keys_merged_into_an_owned_map_are_copied) {
    // An owned map, empty or not, takes copies of a borrowed map's keys, so
    // that the documents the borrowed keys point into may go.
    for (const bool start_empty : {true, false}) {
        std::vector<std::string> documents = {"alpha beta " + std::string(50, 'l') + " beta",
                                              "gamma alpha " + std::string(50, 'l')};
        std::map<std::string, uint64_t> expected;
        PretokenCounts owned = PretokenCounts::owning();
        if (!start_empty) {
            count_document_pretokens(owned, bytes(std::string("delta alpha")));
            expected = as_map(owned);
        }
        for (std::string& document : documents) {
            PretokenCounts borrowed;
            count_document_pretokens(borrowed, bytes(document));
            for (const auto& [key, count] : as_map(borrowed)) expected[key] += count;
            owned = merge_pretoken_counts(std::move(owned), std::move(borrowed));
            CHECK(owned.owns_keys());
            std::fill(document.begin(), document.end(), '#');
        }
        CHECK(as_map(owned) == expected);
    }
}

TEST(own_keys_in_place_keeps_counts_and_order) {
    std::string text = "one two three two one<|endoftext|>" + std::string(70000, 'z') + " four";
    PretokenCounts counts;
    run_in_arena(3, [&] { counts = count_pretokens_parallel(bytes(text), bytes("<|endoftext|>")); });
    CHECK(!counts.owns_keys());
    const std::map<std::string, uint64_t> before = as_map(counts);
    std::vector<std::string> order;
    counts.for_each([&](std::span<const uint8_t> k, uint64_t) { order.emplace_back(k.begin(), k.end()); });
    counts.own_keys();
    std::fill(text.begin(), text.end(), '#');
    CHECK(counts.owns_keys());
    CHECK(as_map(counts) == before);
    std::vector<std::string> after;
    counts.for_each([&](std::span<const uint8_t> k, uint64_t) { after.emplace_back(k.begin(), k.end()); });
    CHECK(after == order);
    // New keys of an owned map are copies too.
    std::string more = "five";
    counts.add(bytes(more).data(), more.size());
    more = "####";
    CHECK_EQ(counts.count_of(bytes("five")), uint64_t{1});
}

TEST(jsonl_window_bounds_cases) {
    const std::string lines = "a\nb\nc\n";
    CHECK((jsonl_window_bounds(bytes(lines), 1) == std::vector<size_t>{0, 6}));
    CHECK((jsonl_window_bounds(bytes(lines), 3) == std::vector<size_t>{0, 4, 6}));
    // More threads than bytes: every search starts at 0 and finds the first
    // line feed.
    CHECK((jsonl_window_bounds(bytes(lines), 40) == std::vector<size_t>{0, 2, 6}));
    // One line without a line feed, and a line longer than a window.
    CHECK((jsonl_window_bounds(bytes("abcdef"), 4) == std::vector<size_t>{0, 6}));
    CHECK((jsonl_window_bounds(bytes("abcdefgh\nx\n"), 4) == std::vector<size_t>{0, 9, 11}));
    CHECK((jsonl_window_bounds(bytes("\n"), 4) == std::vector<size_t>{0, 1}));
}

TEST(cuts_of_the_self_overlapping_example) {
    // Separator "\n\n", text a \n \n \n \n b, three threads: the cut follows
    // the occurrence the scan takes at 1, never one at 2.
    const std::string text = "a\n\n\n\nb";
    CHECK((pretoken_count_cuts(bytes(text), bytes("\n\n"), 3) == std::vector<size_t>{0, 5, 6}));
    CHECK((pretoken_count_cuts(bytes(text), bytes("\n\n"), 1) == std::vector<size_t>{0, 6}));
    CHECK((pretoken_count_cuts(bytes(""), bytes("\n\n"), 4) == std::vector<size_t>{0, 0}));
    CHECK((pretoken_count_cuts(bytes("abc"), bytes(""), 4) == std::vector<size_t>{0, 3}));
    // More threads than bytes: every search starts at 0.
    CHECK((pretoken_count_cuts(bytes("x<s>y<s>z"), bytes("<s>"), 50) == std::vector<size_t>{0, 4, 9}));
    // Shorter than the separator; ending with it.
    CHECK((pretoken_count_cuts(bytes("ab"), bytes("<s>"), 4) == std::vector<size_t>{0, 2}));
    CHECK((pretoken_count_cuts(bytes("ab<s>"), bytes("<s>"), 2) == std::vector<size_t>{0, 5}));
}

TEST(parts_hold_the_documents_of_the_whole_text) {
    std::mt19937 rng(11);
    const std::vector<std::string> separators = {"\n\n", "aa", "abab", "aba", "<|endoftext|>", "a", "xyx"};
    const std::string alphabet[] = {"a", "b", "\n", "x", "y", "<|endoftext|>", " "};
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const size_t n = rng() % 80;
        for (size_t i = 0; i < n; ++i) text += alphabet[rng() % 7];
        for (const std::string& sep : separators) {
            const std::vector<std::string> whole = documents(text, sep, 0, text.size());
            for (size_t threads = 1; threads <= 9; ++threads) {
                const std::vector<size_t> cuts = pretoken_count_cuts(bytes(text), bytes(sep), threads);
                CHECK(cuts.front() == 0 && cuts.back() == text.size() && cuts.size() - 1 <= threads);
                std::vector<std::string> joined;
                for (size_t i = 0; i + 1 < cuts.size(); ++i) {
                    CHECK(cuts[i] < cuts[i + 1] || text.empty());
                    for (std::string& d : documents(text, sep, cuts[i], cuts[i + 1])) joined.push_back(std::move(d));
                }
                if (joined != whole) {
                    std::fprintf(stderr, "separator %s, %zu threads, text %s\n", sep.c_str(), threads, text.c_str());
                    CHECK(joined == whole);
                }
            }
        }
    }
}

TEST(counting_agrees_in_every_arena) {
    std::mt19937 rng(3);
    std::string text;
    const char* pieces[] = {"hello", " world", "\n\n", "\n", "aa", "abab", "<|endoftext|>", "  ", "x1", "'s"};
    for (int i = 0; i < 3000; ++i) text += pieces[rng() % 10];
    for (const char* sep : {"\n\n", "aa", "abab", "<|endoftext|>", ""}) {
        std::map<std::string, uint64_t> first;
        for (size_t threads = 1; threads <= 8; ++threads) {
            std::map<std::string, uint64_t> got;
            run_in_arena(threads, [&] {
                CHECK_EQ(pool_thread_count(), threads);
                got = as_map(count_pretokens_parallel(bytes(text), bytes(sep)));
            });
            if (threads == 1) first = got;
            CHECK(got == first);
        }
    }
}

QV_TEST_MAIN()
