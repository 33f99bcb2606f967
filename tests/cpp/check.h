// A minimal test harness for the C++ unit tests run by ctest: each test file
// defines TEST(name) blocks and ends with QV_TEST_MAIN().
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <vector>

namespace qvtest {

struct Registry {
    std::vector<std::pair<const char*, std::function<void()>>> tests;
    int failures = 0;
    static Registry& get() {
        static Registry r;
        return r;
    }
};

struct Register {
    Register(const char* name, std::function<void()> fn) { Registry::get().tests.emplace_back(name, std::move(fn)); }
};

inline void fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
    ++Registry::get().failures;
}

inline int run_all() {
    int failed_tests = 0;
    for (auto& [name, fn] : Registry::get().tests) {
        int before = Registry::get().failures;
        try {
            fn();
        } catch (...) {
            std::fprintf(stderr, "%s: unexpected exception\n", name);
            ++Registry::get().failures;
        }
        if (Registry::get().failures != before) {
            ++failed_tests;
            std::fprintf(stderr, "FAILED %s\n", name);
        }
    }
    size_t total = Registry::get().tests.size();
    std::printf("%zu passed, %d failed\n", total - failed_tests, failed_tests);
    return failed_tests == 0 ? 0 : 1;
}

// The shared test data folder: $QUORVEX_DATA, else a "shared/data" beside one
// of the folders above the working directory or the test binary (the
// repository sits beside shared/, the build folder inside the repository).
inline std::optional<std::filesystem::path> shared_data_dir() {
    namespace fs = std::filesystem;
    if (const char* env = std::getenv("QUORVEX_DATA"); env && *env) return fs::path(env);
    std::error_code ec;
    std::vector<fs::path> starts = {fs::current_path(ec)};
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) starts.push_back(exe.parent_path());
    for (fs::path p : starts) {
        for (; !p.empty(); p = p.parent_path()) {
            fs::path candidate = p / "shared" / "data";
            if (fs::is_directory(candidate / "tokenizers", ec)) return candidate;
            if (p == p.parent_path()) break;
        }
    }
    return std::nullopt;
}

// Reports a missing data file: a skip with a message, a failure under CI.
inline void report_missing_data(const std::string& what) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") {
        fail(__FILE__, __LINE__, std::string("test data missing: ").append(what));
    } else {
        std::fprintf(stderr, "skipped: test data missing: %s (set QUORVEX_DATA)\n", what.c_str());
    }
}

// The path of a shared data file, or nothing after reporting it missing.
inline std::optional<std::filesystem::path> shared_data_file(const std::string& relative) {
    std::optional<std::filesystem::path> dir = shared_data_dir();
    std::filesystem::path path = dir ? *dir / relative : std::filesystem::path(relative);
    std::error_code ec;
    if (dir && std::filesystem::exists(path, ec)) return path;
    report_missing_data(path.string());
    return std::nullopt;
}

}  // namespace qvtest

#define QV_CAT2(a, b) a##b
#define QV_CAT(a, b) QV_CAT2(a, b)
#define TEST(name)                                                         \
    static void QV_CAT(test_, name)();                                     \
    static ::qvtest::Register QV_CAT(reg_, name)(#name, QV_CAT(test_, name)); \
    static void QV_CAT(test_, name)()
#define CHECK(cond) \
    do { if (!(cond)) ::qvtest::fail(__FILE__, __LINE__, #cond); } while (0)
#define CHECK_EQ(a, b)                                                                 \
    do {                                                                               \
        auto&& qv_a = (a);                                                             \
        auto&& qv_b = (b);                                                             \
        if (!(qv_a == qv_b)) ::qvtest::fail(__FILE__, __LINE__, #a " == " #b);        \
    } while (0)
#define QV_TEST_MAIN() \
    int main() { return ::qvtest::run_all(); }
