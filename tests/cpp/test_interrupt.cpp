// Unit tests of calls told to stop while they count, train and encode: each
// call's poll says stop from its first poll on, POLL_INTERVAL after it
// starts, and the work (several times longer) leaves with Interrupted at its
// next interruption point, on the calling thread and on the pool threads
// working for it. What it made is released (the sanitizers' leak check sees
// that), and the same work afterwards, outside any call, gives what it gives
// to a fresh start.
#include <chrono>
#include <random>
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

// Runs work() as a call whose every poll says stop: whether it left with
// Interrupted.
template <class F>
bool stopped(F&& work) {
    CallStop stop([](void*) { return true; }, nullptr);
    CallScope scope(stop);
    try {
        work();
    } catch (const Interrupted&) {
        return true;
    }
    return false;
}

std::vector<std::string> merge_strings(const TrainingResult& result) {
    std::vector<std::string> out;
    for (const auto& [left, right] : result.merges) out.push_back(left + "|" + right);
    return out;
}

}  // namespace

TEST(counting_stops_on_the_calling_thread_and_on_the_pool) {
    // One document without a separator, and many documents.
    const std::string one = random_words(3'000'000, 7, 1);
    std::string many = one;
    for (size_t at = 0; at + 64 < many.size(); at += 4096) many.replace(at, 13, "<|endoftext|>");
    for (const std::string* text : std::vector<const std::string*>{&one, &many}) {
        auto count = [&] { (void)count_pretokens_parallel(bytes(*text), bytes("<|endoftext|>")); };
        CHECK(stopped([&] { run_in_arena(1, count); }));
        CHECK(stopped(count));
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
    const std::string text = random_words(3'000'000, 5, 3);
    const std::vector<std::filesystem::path> texts{dir.write("words.txt", text)};
    const std::vector<std::filesystem::path> jsonl{dir.write("words.jsonl", "{\"text\": \"" + text + "\"}\n")};
    for (const FileFormat& format : {FileFormat(TextFormat{}), FileFormat(JsonlFormat{"text"})}) {
        const auto& paths = std::holds_alternative<TextFormat>(format) ? texts : jsonl;
        CHECK(stopped([&] { run_in_arena(1, [&] { (void)count_file_sources(format, paths); }); }));
        const std::vector<std::filesystem::path> many(40, paths[0]);
        CHECK(stopped([&] { (void)count_file_sources(format, many); }));
    }
    // Afterwards, outside any call, a source is counted whole.
    const std::vector<std::filesystem::path> small(3, dir.write("small.txt", "lower lowest"));
    const SourceCounts counted = count_file_sources(TextFormat{}, small);
    CHECK(std::holds_alternative<PretokenCounts>(counted));
    if (const auto* counts = std::get_if<PretokenCounts>(&counted))
        CHECK_EQ(counts->count_of(bytes(" lowest")), uint64_t{3});
}

TEST(training_stops_between_merges) {
    // Eight long words: every merge rewrites all of them, and there are
    // thousands to make.
    const std::string words = random_words(8, 200'000, 5);
    const std::vector<std::string> specials{"<s>"};
    auto train = [&] {
        (void)train_from_counts(count_pretokens_parallel(bytes(words), {}), specials, 20'000,
                                TieBreaking::Huggingface);
    };
    CHECK(stopped([&] { run_in_arena(1, train); }));
    CHECK(stopped(train));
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
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
    for (const char* t : {"ab", "cd", "abcd", " ab", "ef", " abcd", "gh", "efgh"}) tokens.emplace_back(t);
    auto built = from_ranks(tokens);
    CHECK(std::holds_alternative<Vocabulary>(built));
    const std::shared_ptr<const Vocabulary> vocab = freeze(std::move(std::get<Vocabulary>(built)));
    // Every piece another: nothing comes from a cache.
    const std::string text = random_words(2'000'000, 9, 7);
    Tokenizer t = make_tokenizer(vocab);
    IdBuffer ids;
    CHECK(stopped([&] { encode_into(t, bytes(text).data(), text.size(), ids); }));
    // The same text afterwards: the state that was stopped gives the ids of
    // a fresh one.
    const std::string later = text.substr(0, 300'000);
    IdBuffer again, fresh;
    encode_into(t, bytes(later).data(), later.size(), again);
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
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
    for (const char* t : {"ab", "cd", "abcd", " ab", "ef", " abcd", "gh", "efgh"}) tokens.emplace_back(t);
    auto built = from_ranks(tokens);
    CHECK(std::holds_alternative<Vocabulary>(built));
    const std::shared_ptr<const Vocabulary> vocab = freeze(std::move(std::get<Vocabulary>(built)));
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
