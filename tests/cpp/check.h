// A minimal test harness for the C++ unit tests run by ctest: each test file
// defines TEST(name) blocks and ends with QV_TEST_MAIN(). Beside it, what
// several tests need: the shared data, scratch folders, rank files read
// without the library's reader, tiktoken's merge loop, a training step, and pretoken records
// built by the record rule byte by byte, as oracles for the code under test.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pretokenize/fast/fast.h"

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
// One readable page between two unreadable ones: a text placed flush against
// `low` or ending at `high` faults on any read past its ends.
class GuardPages {
public:
    GuardPages() : page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
        void* region = ::mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) return;
        region_ = static_cast<uint8_t*>(region);
        if (::mprotect(region_, page_, PROT_NONE) != 0 || ::mprotect(region_ + 2 * page_, page_, PROT_NONE) != 0) {
            ::munmap(region_, 3 * page_);
            region_ = nullptr;
        }
    }
    ~GuardPages() {
        if (region_ != nullptr) ::munmap(region_, 3 * page_);
    }
    GuardPages(const GuardPages&) = delete;
    GuardPages& operator=(const GuardPages&) = delete;

    bool ok() const { return region_ != nullptr; }
    uint8_t* low() const { return region_ + page_; }       // a text here starts at the low guard
    uint8_t* high() const { return region_ + 2 * page_; }  // a text ending here ends at the high guard

private:
    size_t page_;
    uint8_t* region_ = nullptr;
};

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

// ---------------------------------------------------------------------------
// Scratch files

// A fresh folder under the temporary directory, removed with its contents
// when the object goes; `path` is empty when it could not be made.
struct ScratchDir {
    std::filesystem::path path;
    explicit ScratchDir(const std::string& prefix = "qv_test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
        if (const char* made = ::mkdtemp(pattern.data())) path = made;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    // Writes `contents` to the file `name` in the folder; returns its path.
    std::string write(const std::string& name, const std::string& contents) const {
        std::filesystem::path p = path / name;
        std::ofstream(p, std::ios::binary) << contents;
        return p.string();
    }
};

// ---------------------------------------------------------------------------
// Base64 and rank files, without the library's decoder and reader

inline constexpr const char* BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The standard base64 encoder, padded: what every canonical text looks like.
inline std::string encode_base64(std::string_view bytes) {
    auto byte = [&](size_t i) { return uint32_t{static_cast<uint8_t>(bytes[i])}; };
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int k = 3; k >= 0; --k) out += BASE64_ALPHABET[(v >> (6 * k)) & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const uint32_t v = byte(i) << 16;
        out += BASE64_ALPHABET[(v >> 18) & 63];
        out += BASE64_ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
        out += BASE64_ALPHABET[(v >> 18) & 63];
        out += BASE64_ALPHABET[(v >> 12) & 63];
        out += BASE64_ALPHABET[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Standard base64 to bytes, up to the first character outside the alphabet
// (the padding included). Checks nothing; the strict decoder of the library
// is tested on its own.
inline std::string decode_base64(std::string_view in) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = (c >= 'A' && c <= 'Z')   ? c - 'A'
                : (c >= 'a' && c <= 'z') ? c - 'a' + 26
                : (c >= '0' && c <= '9') ? c - '0' + 52
                : c == '+'               ? 62
                : c == '/'               ? 63
                                         : -1;
        if (v < 0) break;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// The tokens of a rank file by rank: of each line, the base64 text before the
// first space, decoded. Empty when the file cannot be opened.
inline std::vector<std::string> read_rank_tokens(const std::filesystem::path& path) {
    std::vector<std::string> tokens;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) tokens.push_back(decode_base64(std::string_view(line).substr(0, line.find(' '))));
    return tokens;
}

// tiktoken's merge loop on one piece, over a map from token bytes to rank
// (std::map or std::unordered_map): join the two adjacent parts whose
// concatenation has the lowest rank, the leftmost on a tie, until no adjacent
// pair is a token; the ranks of the parts left.
template <class RankMap>
std::vector<uint32_t> tiktoken_merge(const std::string& piece, const RankMap& ranks) {
    std::vector<std::string> parts;
    for (char c : piece) parts.emplace_back(1, c);
    for (;;) {
        size_t at = SIZE_MAX;
        uint32_t best = UINT32_MAX;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            auto it = ranks.find(parts[i] + parts[i + 1]);
            if (it != ranks.end() && it->second < best) best = it->second, at = i;
        }
        if (at == SIZE_MAX) break;
        parts[at] += parts[at + 1];
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    std::vector<uint32_t> ids;
    for (const std::string& p : parts) ids.push_back(ranks.at(p));
    return ids;
}

// One training step on token sequences: every (left, right) side by side,
// scanned from the left, becomes `merged`.
inline void replace_pair(std::vector<std::vector<uint32_t>>& words, uint32_t left, uint32_t right, uint32_t merged) {
    for (std::vector<uint32_t>& w : words) {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < w.size(); ++i) {
            if (i + 1 < w.size() && w[i] == left && w[i + 1] == right) {
                out.push_back(merged);
                ++i;
            } else {
                out.push_back(w[i]);
            }
        }
        w = std::move(out);
    }
}

// ---------------------------------------------------------------------------
// Pretoken records by the record rule, computed independently of the drivers

// CRC-32C update by one 64-bit word, little-endian bytes, no inversion: what
// the SSE4.2 CRC32 instruction computes, done bit by bit.
inline uint32_t crc32c_reference(uint32_t crc, uint64_t word) {
    for (int i = 0; i < 8; ++i) {
        crc ^= static_cast<uint8_t>(word >> (8 * i));
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    return crc;
}

// The hash of a record's key words: the CRC-32C variant or the multiplicative one.
inline uint64_t reference_hash(uint64_t lo, uint64_t hi, bool crc32c) {
    if (crc32c) return crc32c_reference(crc32c_reference(0, lo), hi);
    const uint64_t h = (lo ^ ((hi << 39) | (hi >> 25))) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}

// The record of the pretoken text[a .. b), built byte by byte.
inline quorvex::PretokenRecord reference_record(const uint8_t* text, size_t a, size_t b, bool crc32c) {
    const size_t n = b - a;
    const uint64_t start = reinterpret_cast<uint64_t>(text + a);
    if (n >= 16) return {0, 0, start, n};
    uint64_t lo = 0, hi = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i < 8)
            lo |= uint64_t{text[a + i]} << (8 * i);
        else
            hi |= uint64_t{text[a + i]} << (8 * (i - 8));
    }
    hi |= uint64_t{n} << 56;
    return {lo, hi, start, reference_hash(lo, hi, crc32c)};
}

// The driver paths this processor runs, scalar first.
inline std::vector<quorvex::DriverPath> driver_paths() {
    std::vector<quorvex::DriverPath> out;
    for (quorvex::DriverPath p : {quorvex::DriverPath::Scalar, quorvex::DriverPath::Avx2, quorvex::DriverPath::Avx512})
        if (quorvex::driver_path_available(p)) out.push_back(p);
    return out;
}

// The hash variants this processor runs: CRC-32C (with SSE4.2) first, then the multiplicative one.
inline std::vector<quorvex::HashVariant> hash_variants() {
    if (quorvex::cpu_features() & quorvex::CPU_FEATURE_SSE42)
        return {quorvex::HashVariant::Crc32c, quorvex::HashVariant::Multiplicative};
    return {quorvex::HashVariant::Multiplicative};
}

// Records with equal words, the start address included.
inline bool same_record(const quorvex::PretokenRecord& x, const quorvex::PretokenRecord& y) {
    return x.key_lo == y.key_lo && x.key_hi == y.key_hi && x.start == y.start && x.hash == y.hash;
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
// One full expression, so that temporaries the operands refer to (the message
// of a temporary report, say) live until the comparison is done.
#define CHECK_EQ(a, b)                                                                 \
    do {                                                                               \
        if (!((a) == (b))) ::qvtest::fail(__FILE__, __LINE__, #a " == " #b);          \
    } while (0)

namespace qvtest {

// A driver's calls over one text: the records, each call's count and the state the last call left.
struct DriverRun {
    std::vector<quorvex::PretokenRecord> records;
    std::vector<size_t> counts;
    quorvex::FastState last_state;
};

// Repeated calls `fill(state, buffer)` from `state` until one returns fewer than a chunk. The buffer has one
// record past the room, which must stay untouched; a call that returns nothing leaves the position alone.
template <class Fill>
DriverRun run_calls(quorvex::FastState state, Fill&& fill) {
    using quorvex::PRETOKEN_CHUNK;
    using quorvex::PretokenRecord;
    DriverRun run;
    std::vector<PretokenRecord> buffer(PRETOKEN_CHUNK + 1);
    for (int calls = 0; calls < 1'000'000; ++calls) {
        buffer[PRETOKEN_CHUNK] = PretokenRecord{1, 2, 3, 4};
        const uint64_t before = state.pos;
        const size_t n = fill(state, buffer.data());
        CHECK(n <= PRETOKEN_CHUNK);
        CHECK(same_record(buffer[PRETOKEN_CHUNK], PretokenRecord{1, 2, 3, 4}));
        CHECK(n > 0 || state.pos == before);
        run.counts.push_back(n);
        run.records.insert(run.records.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
        if (n < PRETOKEN_CHUNK) break;
    }
    run.last_state = state;
    return run;
}

}  // namespace qvtest

#define QV_TEST_MAIN() \
    int main() { return ::qvtest::run_all(); }
