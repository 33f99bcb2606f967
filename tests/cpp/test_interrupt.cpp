// Unit tests of calls told to stop while they count, train and encode: each
// call's poll says stop from its first poll on, POLL_INTERVAL after it
// starts, and the work, sized from its measured time to last many poll
// intervals, leaves with Interrupted at its next interruption point, on the
// calling thread and on the pool threads working for it, long before it
// could end. What it made is released (the sanitizers' leak check sees
// that), and the same work afterwards, outside any call, gives what it gives
// to a fresh start.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <source_location>
#include <string>
#include <vector>

#include "bpe/bpe.h"
#include "bpe/encode.h"
#include "bpe_train/bpe_train.h"
#include "bpe_train/counts.h"
#include "bpe_train/source_counts.h"
#include "check.h"
#include "util/interrupt.h"
#include "util/pool.h"

using namespace quorvex;

namespace {

using Clock = std::chrono::steady_clock;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// `words` words of random lowercase letters, `length` letters each, a space
// before every word but the first.
std::string random_words(size_t words, size_t length, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string text;
    text.reserve(words * (length + 1));
    for (size_t w = 0; w < words; ++w) {
        if (w != 0) text += ' ';
        for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + rng() % 26);
    }
    return text;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How long the work of a stopped call would last at the fastest rate
// measured: many poll intervals, so that it outlasts the first poll by far
// on an idle machine. Load only makes it longer.
constexpr double FULL_SECONDS = 30 * std::chrono::duration<double>(POLL_INTERVAL).count();

// The time of one round of work(0), outside any call, in seconds: the
// shorter of two rounds, the rate of the machine at its least loaded.
template <class F>
double fastest_round(F&& work) {
    double best = INFINITY;
    for (int i = 0; i < 2; ++i) {
        const Clock::time_point start = Clock::now();
        work(size_t{0});
        best = std::min(best, seconds_since(start));
    }
    return best;
}

// Runs rounds of work(round), enough to last FULL_SECONDS at the rate of
// fastest_round, as one call whose every poll says stop. Checks that the
// call left with Interrupted before half of that time; a miss is reported
// with the times measured. `what` names the work.
template <class F>
void check_stops(const std::string& what, F&& work, std::source_location where = std::source_location::current()) {
    const double one_round = fastest_round(work);
    const auto rounds = static_cast<size_t>(std::max(1.0, std::ceil(FULL_SECONDS / std::max(one_round, 1e-6))));
    const double full = static_cast<double>(rounds) * one_round;
    CallStop stop([](void*) { return true; }, nullptr);
    bool interrupted = false;
    const Clock::time_point start = Clock::now();
    {
        CallScope scope(stop);
        try {
            for (size_t round = 0; round < rounds; ++round) work(round);
        } catch (const Interrupted&) {
            interrupted = true;
        }
    }
    const double took = seconds_since(start);
    char report[400];
    std::snprintf(report, sizeof report,
                  "%s: %s after %.3f s, where the first poll comes after %.3f s and the work (%zu rounds of %.3f s) "
                  "would last %.3f s",
                  what.c_str(), interrupted ? "stopped" : "ended without a stop", took,
                  std::chrono::duration<double>(POLL_INTERVAL).count(), rounds, one_round, full);
    std::printf("%s\n", report);
    if (!interrupted || took > full / 2) qvtest::fail(where.file_name(), static_cast<int>(where.line()), report);
}

std::vector<std::string> merge_strings(const TrainingResult& result) {
    std::vector<std::string> out;
    for (const auto& [left, right] : result.merges) out.push_back(left + "|" + right);
    return out;
}

// The 256 bytes and a few merges of the letters random_words writes.
std::shared_ptr<const Vocabulary> small_vocabulary() {
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
    for (const char* t : {"ab", "cd", "abcd", " ab", "ef", " abcd", "gh", "efgh"}) tokens.emplace_back(t);
    auto built = from_ranks(tokens);
    CHECK(std::holds_alternative<Vocabulary>(built));
    return freeze(std::move(std::get<Vocabulary>(built)));
}

}  // namespace

TEST(counting_stops_on_the_calling_thread_and_on_the_pool) {
    // One document without a separator, and many documents.
    const std::string one = random_words(1'000'000, 7, 1);
    std::string many = one;
    for (size_t at = 0; at + 64 < many.size(); at += 4096) many.replace(at, 13, "<|endoftext|>");
    for (const std::string* text : std::vector<const std::string*>{&one, &many}) {
        auto count = [&](size_t) { (void)count_pretokens_parallel(bytes(*text), bytes("<|endoftext|>")); };
        const char* name = text == &one ? "one document" : "many documents";
        check_stops(std::string(name) + " counted on the calling thread",
                    [&](size_t round) { run_in_arena(1, [&] { count(round); }); });
        check_stops(std::string(name) + " counted on the pool", count);
    }
    // Afterwards, outside any call, the counts are whole.
    const std::string small = random_words(2000, 3, 2);
    PretokenCounts serial, pooled;
    run_in_arena(1, [&] { serial = count_pretokens_parallel(bytes(small), {}); });
    pooled = count_pretokens_parallel(bytes(small), {});
    uint64_t total = 0;
    pooled.for_each([&](std::span<const uint8_t> key, uint64_t count) {
        total += count;
        CHECK_EQ(serial.count_of(key), count);
    });
    CHECK_EQ(total, uint64_t{2000});
    CHECK_EQ(serial.size(), pooled.size());
}

TEST(counting_a_file_source_stops) {
    // One large file on the calling thread alone, and many files on the pool.
    qvtest::ScratchDir dir;
    const std::string text = random_words(1'000'000, 5, 3);
    const std::vector<std::filesystem::path> texts{dir.write("words.txt", text)};
    const std::vector<std::filesystem::path> jsonl{dir.write("words.jsonl", "{\"text\": \"" + text + "\"}\n")};
    for (const FileFormat& format : {FileFormat(TextFormat{}), FileFormat(JsonlFormat{"text"})}) {
        const bool is_text = std::holds_alternative<TextFormat>(format);
        const auto& paths = is_text ? texts : jsonl;
        const std::string kind = is_text ? "text" : "JSON Lines";
        check_stops("a " + kind + " file counted on the calling thread",
                    [&](size_t) { run_in_arena(1, [&] { (void)count_file_sources(format, paths); }); });
        const std::vector<std::filesystem::path> many(8, paths[0]);
        check_stops(kind + " files counted on the pool",
                    [&](size_t) { (void)count_file_sources(format, many); });
    }
    // Afterwards, outside any call, a source is counted whole.
    const std::vector<std::filesystem::path> small(3, dir.write("small.txt", "lower lowest"));
    const SourceCounts counted = count_file_sources(TextFormat{}, small);
    CHECK(std::holds_alternative<PretokenCounts>(counted));
    if (const auto* counts = std::get_if<PretokenCounts>(&counted))
        CHECK_EQ(counts->count_of(bytes(" lowest")), uint64_t{3});
}

TEST(training_stops_between_merges) {
    // Eight long words, counted once (the counts refer to the text): every
    // merge rewrites all of them, and there are thousands to make.
    const std::string words = random_words(8, 50'000, 5);
    const PretokenCounts counts = count_pretokens_parallel(bytes(words), {});
    const std::vector<std::string> specials{"<s>"};
    auto train = [&](size_t) { (void)train_from_counts(counts, specials, 5'000, TieBreaking::Huggingface); };
    check_stops("training on the calling thread", [&](size_t round) { run_in_arena(1, [&] { train(round); }); });
    check_stops("training on the pool", train);
    const std::string small = random_words(3000, 4, 6);
    const TrainingResult after = train_from_counts(count_pretokens_parallel(bytes(small), {}), specials, 600,
                                                   TieBreaking::Huggingface);
    TrainingResult serial;
    run_in_arena(1, [&] {
        serial = train_from_counts(count_pretokens_parallel(bytes(small), {}), specials, 600, TieBreaking::Huggingface);
    });
    CHECK(merge_strings(after) == merge_strings(serial));
    CHECK_EQ(after.vocabulary.size(), size_t{600});
}

TEST(encoding_stops_between_chunks_and_the_state_stays_whole) {
    const std::shared_ptr<const Vocabulary> vocab = small_vocabulary();
    // Every piece another, and a fresh state each round: nothing comes from
    // a cache.
    const std::string text = random_words(500'000, 9, 7);
    std::vector<Tokenizer> states;
    check_stops("encoding", [&](size_t) {
        states.push_back(make_tokenizer(vocab));
        IdBuffer ids;
        encode_into(states.back(), bytes(text).data(), text.size(), ids);
    });
    // The same text afterwards: the state that was stopped gives the ids of
    // a fresh one.
    const std::string later = text.substr(0, 300'000);
    IdBuffer again, fresh;
    encode_into(states.back(), bytes(later).data(), later.size(), again);
    Tokenizer f = make_tokenizer(vocab);
    encode_into(f, bytes(later).data(), later.size(), fresh);
    CHECK(std::vector<uint32_t>(again.data(), again.data() + again.size()) ==
          std::vector<uint32_t>(fresh.data(), fresh.data() + fresh.size()));
}

// Whether work() left with WorkLost.
template <class F>
bool lost(F&& work) {
    try {
        work();
    } catch (const WorkLost&) {
        return true;
    }
    return false;
}

TEST(a_lost_work_watch_ends_work_in_a_call_or_not) {
    const LostWorkWatch::Lost flag = [](const void* context) noexcept { return *static_cast<const bool*>(context); };
    bool outer_lost = false, inner_lost = false;
    CHECK(!lost([] { interruption_point(); }));
    {
        const LostWorkWatch outer(flag, &outer_lost);
        CHECK(!lost([] { interruption_point(); }));
        outer_lost = true;
        CHECK(lost([] { interruption_point(); }));
        {
            // The innermost watch is the one asked.
            const LostWorkWatch inner(flag, &inner_lost);
            CHECK(!lost([] { interruption_point(); }));
            inner_lost = true;
            CHECK(lost([] { interruption_point(); }));
        }
        outer_lost = false;
        CHECK(!lost([] { interruption_point(); }));
        // In a call that goes on, too.
        CallStop stop([](void*) { return false; }, nullptr);
        CallScope scope(stop);
        outer_lost = true;
        CHECK(lost([] { interruption_point(); }));
    }
    CHECK(!lost([] { interruption_point(); }));
}

TEST(a_lost_encode_leaves_its_state_whole) {
    const std::shared_ptr<const Vocabulary> vocab = small_vocabulary();
    const std::string text = random_words(2'000'000, 9, 11);
    Tokenizer t = make_tokenizer(vocab);
    IdBuffer ids;
    // Lost at the fourth interruption point, some hundred KiB into the text.
    struct Countdown {
        mutable int asked = 0;
    } countdown;
    {
        const LostWorkWatch watch(
            [](const void* context) noexcept { return ++static_cast<const Countdown*>(context)->asked > 3; },
            &countdown);
        CHECK(lost([&] { encode_into(t, bytes(text).data(), text.size(), ids); }));
    }
    CHECK_EQ(countdown.asked, 4);
    CHECK(ids.size() < text.size() / 4);
    const std::string later = text.substr(0, 300'000);
    IdBuffer again, fresh;
    encode_into(t, bytes(later).data(), later.size(), again);
    Tokenizer f = make_tokenizer(vocab);
    encode_into(f, bytes(later).data(), later.size(), fresh);
    CHECK(std::vector<uint32_t>(again.data(), again.data() + again.size()) ==
          std::vector<uint32_t>(fresh.data(), fresh.data() + fresh.size()));
}

QV_TEST_MAIN()
