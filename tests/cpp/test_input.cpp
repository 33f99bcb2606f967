// Unit tests of loading under an executor the test controls: whatever order
// and interleaving the files are loaded in, the failure reported is the first
// failing path in path order, every file before it was needed, and nothing is
// kept of a failed load.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "input/load.h"

using namespace quorvex;

namespace {

const qvtest::ScratchDir& scratch() {
    static qvtest::ScratchDir dir("qv_input");
    return dir;
}

// Indices in reverse: later files fail first in time.
void reverse_order(size_t n, const std::function<void(size_t)>& body) {
    for (size_t i = n; i-- > 0;) body(i);
}

// Indices in a shuffled order, spread over four threads.
void shuffled_threads(size_t n, const std::function<void(size_t)>& body) {
    static std::mt19937 rng(3);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (size_t k = t; k < n; k += 4) body(order[k]);
        });
    for (std::thread& thread : threads) thread.join();
}

// The index of the failure, or n when everything loaded.
size_t failing_index(const std::vector<std::filesystem::path>& paths, ParallelFor parallel_for, std::string* message) {
    std::variant<std::vector<FileData>, LoadFailure> result = load_files(paths, parallel_for);
    if (const LoadFailure* failure = std::get_if<LoadFailure>(&result)) {
        *message = failure->message;
        return failure->index;
    }
    const std::vector<FileData>& files = std::get<std::vector<FileData>>(result);
    CHECK_EQ(files.size(), paths.size());
    for (size_t i = 0; i < files.size(); ++i) CHECK_EQ(files[i].bytes().size(), size_t{i + 1});
    return paths.size();
}

}  // namespace

TEST(first_failure_in_path_order_under_any_schedule) {
    for (size_t round = 0; round < 10; ++round) {
        std::vector<std::filesystem::path> paths;
        for (size_t i = 0; i < 30; ++i) {
            std::string name = std::to_string(i);
            name += ".txt";
            paths.push_back(scratch().write(name, std::string(i + 1, 'x')));
        }
        std::string message;
        for (ParallelFor run : {ParallelFor{nullptr}, ParallelFor{reverse_order}, ParallelFor{shuffled_threads}})
            CHECK_EQ(failing_index(paths, run, &message), paths.size());

        std::mt19937 rng(static_cast<unsigned>(round));
        const size_t first = rng() % 30;
        paths[first] = scratch().path / "missing.txt";
        for (size_t k = 0; k < 3; ++k) {
            const size_t later = first + rng() % (30 - first);
            if (later != first) paths[later] = scratch().path / "missing_later.gz";
        }
        for (ParallelFor run : {ParallelFor{nullptr}, ParallelFor{reverse_order}, ParallelFor{shuffled_threads}}) {
            CHECK_EQ(failing_index(paths, run, &message), first);
            CHECK_EQ(message, paths[first].native() + ": No such file or directory (os error 2)");
        }
    }
}

TEST(a_mapped_file_that_shrinks_reads_as_zeros_and_says_so) {
    // A file truncated under its mapping: reading the lost pages faults, and
    // the guard gives zeros and marks the file, instead of ending the process.
    const std::string content(SMALL_FILE_BYTES + (1 << 20), 'q');
    const std::filesystem::path path = scratch().write("shrinking.txt", content);
    for (size_t kept : {size_t{0}, size_t{5000}, size_t{1 << 19}}) {
        std::filesystem::resize_file(path, content.size());
        {
            std::ofstream(path, std::ios::binary) << content;
        }
        std::variant<FileData, std::error_code> loaded = map_file(path);
        FileData& file = std::get<FileData>(loaded);
        CHECK(file.is_mapped());
        CHECK(!file.shrunk());
        CHECK(::truncate(path.c_str(), static_cast<off_t>(kept)) == 0);
        size_t qs = 0;
        for (uint8_t b : file.bytes()) qs += b == 'q';
        CHECK(file.shrunk());
        CHECK(qs >= kept && qs < content.size());
        CHECK_EQ(describe_shrunk_file(path), path.native() + ": the file shrank while it was read");
    }
    // Files that keep their size are never marked, small ones are read.
    const std::filesystem::path whole = scratch().write("whole.txt", content);
    std::variant<FileData, std::error_code> loaded = map_file(whole);
    size_t qs = 0;
    for (uint8_t b : std::get<FileData>(loaded).bytes()) qs += b == 'q';
    CHECK_EQ(qs, content.size());
    CHECK(!std::get<FileData>(loaded).shrunk());
    std::variant<FileData, std::error_code> small = map_file(scratch().write("small.txt", "abc"));
    CHECK(!std::get<FileData>(small).is_mapped());
}

QV_TEST_MAIN()
