// Unit tests of the rank-file reader: the real rank files of the shared data,
// crafted files in a temporary folder for every accepted variant and every
// malformed case, the I/O error reports, and the default file's location.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "check.h"
#include "load_tokenizer/tiktoken.h"
#include "util/panic.h"

using namespace quorvex;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Test data and scratch files

// The path of a shared data file, or nothing (skip; a failure under CI).
std::optional<std::string> data_file(const std::string& relative) {
    std::optional<fs::path> path = qvtest::shared_data_file(relative);
    if (!path) return std::nullopt;
    return path->string();
}

const qvtest::ScratchDir& scratch() {
    static qvtest::ScratchDir dir("qv_rankfile");
    return dir;
}

using Tokens = std::vector<RankedToken>;

// Reads a crafted file; fails the test on a report or an internal failure.
Tokens read_ok(const std::string& contents, int line) {
    std::string path = scratch().write("ok.tiktoken", contents);
    try {
        auto result = read_rank_file(path);
        if (auto* tokens = std::get_if<Tokens>(&result)) return *tokens;
        qvtest::fail(__FILE__, line, "unexpected report: " + std::get<ErrorReport>(result).render());
    } catch (const InternalFailure& failure) {
        qvtest::fail(__FILE__, line, "unexpected internal failure: " + failure.message);
    }
    return {};
}

// Reads a crafted file that must be a failed internal check; its message.
std::string read_fails(const std::string& contents, int line) {
    std::string path = scratch().write("bad.tiktoken", contents);
    try {
        auto result = read_rank_file(path);
        if (std::holds_alternative<ErrorReport>(result)) {
            qvtest::fail(__FILE__, line, "report instead of internal failure: " + std::get<ErrorReport>(result).render());
        } else {
            qvtest::fail(__FILE__, line, "malformed file was accepted");
        }
    } catch (const InternalFailure& failure) {
        return failure.message;
    }
    return {};
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

#define CHECK_CONTAINS(s, part)                                                                    \
    do {                                                                                           \
        std::string qv_s = (s);                                                                    \
        if (!contains(qv_s, part)) ::qvtest::fail(__FILE__, __LINE__, "\"" + qv_s + "\" lacks \"" + (part) + "\""); \
    } while (0)

const Tokens A_B = {{"A", 0}, {"B", 1}};

}  // namespace

// ---------------------------------------------------------------------------
// The real rank files

TEST(real_rank_files_load) {
    struct Expect {
        const char* name;
        size_t count;
        uint32_t probe_rank;
        const char* probe_bytes;
    };
    const Expect files[] = {
        {"tokenizers/r50k_base.tiktoken", 50256, 50255, " gazed"},
        {"tokenizers/cl100k_base.tiktoken", 100256, 0, "!"},
        {"tokenizers/o200k_base.tiktoken", 199998, 0, "!"},
    };
    for (const auto& f : files) {
        std::optional<std::string> path = data_file(f.name);
        if (!path) continue;
        auto result = read_rank_file(*path);
        CHECK(std::holds_alternative<Tokens>(result));
        if (!std::holds_alternative<Tokens>(result)) continue;
        const Tokens& tokens = std::get<Tokens>(result);
        CHECK_EQ(tokens.size(), f.count);
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (tokens[i].second != i) {
                CHECK_EQ(tokens[i].second, static_cast<uint32_t>(i));
                break;
            }
        }
        CHECK_EQ(tokens[f.probe_rank].first, std::string(f.probe_bytes));
        // The first 256 ranks cover every byte value once in all of them.
        std::vector<int> seen(256, 0);
        for (size_t i = 0; i < 256; ++i) {
            CHECK_EQ(tokens[i].first.size(), size_t{1});
            ++seen[static_cast<uint8_t>(tokens[i].first[0])];
        }
        CHECK_EQ(seen, std::vector<int>(256, 1));
    }
}

TEST(p50k_fails_at_the_missing_rank) {
    // p50k_base skips rank 50256: line 50256 (0-based) carries rank 50257.
    std::optional<std::string> path = data_file("tokenizers/p50k_base.tiktoken");
    if (!path) return;
    try {
        (void)read_rank_file(*path);
        qvtest::fail(__FILE__, __LINE__, "p50k_base was accepted");
    } catch (const InternalFailure& failure) {
        CHECK_EQ(failure.message,
                 std::string("malformed rank file line 50256 (0-based): rank 50257 does not equal the line index 50256"));
    }
}

// ---------------------------------------------------------------------------
// Accepted variants

TEST(line_endings) {
    CHECK_EQ(read_ok("QQ== 0\nQg== 1\n", __LINE__), A_B);
    CHECK_EQ(read_ok("QQ== 0\r\nQg== 1\r\n", __LINE__), A_B);  // CR LF like LF
    CHECK_EQ(read_ok("QQ== 0\nQg== 1", __LINE__), A_B);        // no final LF
    CHECK_EQ(read_ok("QQ== 0\r\nQg== 1\r", __LINE__), A_B);    // final CR trimmed with the rank
    CHECK_EQ(read_ok("QQ== 0\r\nQg== 1", __LINE__), A_B);
}

TEST(rank_text_forms) {
    CHECK_EQ(read_ok("QQ==   0\n", __LINE__), (Tokens{{"A", 0}}));     // spaces around the rank
    CHECK_EQ(read_ok("QQ==  0 \t\n", __LINE__), (Tokens{{"A", 0}}));
    CHECK_EQ(read_ok("QQ== \t0\n", __LINE__), (Tokens{{"A", 0}}));
    CHECK_EQ(read_ok("QQ== +0\n", __LINE__), (Tokens{{"A", 0}}));      // leading plus
    CHECK_EQ(read_ok("QQ== 0\nQg== +001\n", __LINE__), A_B);           // leading zeros
    // Unicode white space: NBSP, ideographic space, NEL, line separator, U+1680, U+205F.
    CHECK_EQ(read_ok("QQ== \xc2\xa0" "0\xe3\x80\x80\n", __LINE__), (Tokens{{"A", 0}}));
    CHECK_EQ(read_ok("QQ== \xc2\x85\xe2\x80\xa8" "0\xe1\x9a\x80\xe2\x81\x9f\xe2\x80\x8a\n", __LINE__), (Tokens{{"A", 0}}));
    CHECK_EQ(read_ok("QQ== 0\x0b\x0c\n", __LINE__), (Tokens{{"A", 0}}));
}

TEST(token_text_forms) {
    CHECK_EQ(read_ok("AA== 0\n/w== 1\nICAg 2\n", __LINE__), (Tokens{{std::string(1, '\0'), 0}, {"\xff", 1}, {"   ", 2}}));
}

TEST(empty_file_has_no_tokens) { CHECK(read_ok("", __LINE__).empty()); }

TEST(blank_lines_are_skipped) {
    // Blank lines (empty, or a lone CR) are not counted: the ranks number the others.
    CHECK_EQ(read_ok("QQ== 0\n\nQg== 1\n", __LINE__), A_B);
    CHECK_EQ(read_ok("QQ== 0\nQg== 1\n\n", __LINE__), A_B);  // a trailing extra newline
    CHECK_EQ(read_ok("\n\nQQ== 0\n\n\nQg== 1\n\n\n", __LINE__), A_B);
    CHECK_EQ(read_ok("QQ== 0\r\n\r\nQg== 1\r\n\r\n", __LINE__), A_B);
    CHECK_EQ(read_ok("QQ== 0\nQg== 1\n\r", __LINE__), A_B);  // a lone CR after the last LF
    CHECK_EQ(read_ok("QQ== 0\n\r\r\nQg== 1", __LINE__), A_B);
    CHECK(read_ok("\n", __LINE__).empty());
    CHECK(read_ok("\r\n\n", __LINE__).empty());
}

TEST(utf8_bom_is_not_white_space) {
    // A byte-order mark is not stripped: it is part of the first token text.
    std::string message = read_fails("\xef\xbb\xbfQQ== 0\n", __LINE__);
    CHECK_CONTAINS(message, "line 0 (0-based): token \"\\xef\\xbb\\xbfQQ==\" is not canonical base64");
}

// ---------------------------------------------------------------------------
// Malformed lines: failed internal checks naming the line and the values

TEST(lines_without_a_space) {
    CHECK_CONTAINS(read_fails("QQ== 0\nQg==\n", __LINE__),
                   "malformed rank file line 1 (0-based): no space between token and rank");
    CHECK_CONTAINS(read_fails("QQ==\t0\n", __LINE__), "line 0 (0-based): no space between token and rank in \"QQ==\\x090\"");
    CHECK_CONTAINS(read_fails("QQ== 0\n\t\n", __LINE__), "line 1 (0-based): no space");  // white space is not blank
}

TEST(lines_after_blank_lines_say_so) {
    // The index does not count the blank lines; the message tells how many came before.
    CHECK_EQ(read_fails("QQ== 0\n\nQg== 2\n", __LINE__),
             std::string("malformed rank file line 1 (0-based, not counting 1 blank line): rank 2 does not equal "
                         "the line index 1"));
    CHECK_CONTAINS(read_fails("\r\n\nQQ==\n", __LINE__),
                   "malformed rank file line 0 (0-based, not counting 2 blank lines): no space");
    CHECK_CONTAINS(read_fails("QQ== 0\n\n \n", __LINE__),
                   "line 1 (0-based, not counting 1 blank line): bad rank \"\": cannot parse integer");
}

TEST(empty_token_texts) {
    // A line that starts with its space has no token, whose base64 would be the empty text.
    CHECK_EQ(read_fails(" 0\n", __LINE__),
             std::string("malformed rank file line 0 (0-based): empty token before the rank in \" 0\""));
    CHECK_CONTAINS(read_fails("QQ== 0\n 1\n", __LINE__), "line 1 (0-based): empty token before the rank in \" 1\"");
    CHECK_CONTAINS(read_fails("QQ== 0\n  1\r\n", __LINE__), "line 1 (0-based): empty token before the rank in \"  1\"");
    // The rank check comes first.
    CHECK_CONTAINS(read_fails(" 1\n", __LINE__), "rank 1 does not equal the line index 0");
}

TEST(bad_rank_texts) {
    CHECK_CONTAINS(read_fails("QQ== -0\n", __LINE__), "line 0 (0-based): bad rank \"-0\": invalid digit found in string");
    CHECK_CONTAINS(read_fails("QQ== 0x0\n", __LINE__), "bad rank \"0x0\": invalid digit found in string");
    CHECK_CONTAINS(read_fails("QQ== +\n", __LINE__), "bad rank \"+\": invalid digit found in string");
    CHECK_CONTAINS(read_fails("QQ== ++0\n", __LINE__), "bad rank \"++0\": invalid digit found in string");
    CHECK_CONTAINS(read_fails("QQ== 0 0\n", __LINE__), "bad rank \"0 0\": invalid digit found in string");
    CHECK_CONTAINS(read_fails("QQ== \n", __LINE__), "bad rank \"\": cannot parse integer from empty string");
    CHECK_CONTAINS(read_fails("QQ==  \t \n", __LINE__), "bad rank \"\": cannot parse integer from empty string");
    CHECK_CONTAINS(read_fails("QQ== 4294967296\n", __LINE__),
                   "bad rank \"4294967296\": number too large to fit in target type");
    CHECK_CONTAINS(read_fails("QQ== 99999999999x\n", __LINE__), "number too large to fit in target type");
    CHECK_CONTAINS(read_fails("QQ== \xef\xbc\x90\n", __LINE__), "invalid digit found in string");  // fullwidth digit
}

TEST(ranks_that_are_not_the_line_index) {
    CHECK_EQ(read_fails("QQ== 1\n", __LINE__),
             std::string("malformed rank file line 0 (0-based): rank 1 does not equal the line index 0"));
    CHECK_CONTAINS(read_fails("QQ== 0\nQg== 0\n", __LINE__), "line 1 (0-based): rank 0 does not equal the line index 1");
    CHECK_CONTAINS(read_fails("QQ== 0\nQg== 2\n", __LINE__), "rank 2 does not equal the line index 1");
    CHECK_CONTAINS(read_fails("QQ== 4294967295\n", __LINE__), "rank 4294967295 does not equal the line index 0");
}

TEST(bad_token_texts) {
    CHECK_CONTAINS(read_fails("QQ 0\n", __LINE__),
                   "malformed rank file line 0 (0-based): token \"QQ\" is not canonical base64: invalid padding");
    CHECK_CONTAINS(read_fails("QQ= 0\n", __LINE__), "token \"QQ=\" is not canonical base64: invalid padding");
    CHECK_CONTAINS(read_fails("QR== 0\n", __LINE__),
                   "token \"QR==\" is not canonical base64: invalid last symbol 0x52 ('R') at offset 1");
    CHECK_CONTAINS(read_fails("Q=== 0\n", __LINE__), "invalid length");
    CHECK_CONTAINS(read_fails("Q-== 0\n", __LINE__), "invalid character 0x2d ('-') at offset 1");
    // The rank check comes before the token check.
    CHECK_CONTAINS(read_fails("QR== 1\n", __LINE__), "rank 1 does not equal the line index 0");
    // The token text is not trimmed: a CR before the space stays in it.
    CHECK_CONTAINS(read_fails("QQ==\r 0\n", __LINE__), "invalid character 0x0d at offset 4");
}

// ---------------------------------------------------------------------------
// Reports for files that cannot be read

TEST(missing_file_report) {
    std::string path = (scratch().path / "no_such_file.tiktoken").string();
    auto result = read_rank_file(path);
    CHECK(std::holds_alternative<ErrorReport>(result));
    if (!std::holds_alternative<ErrorReport>(result)) return;
    const ErrorReport& report = std::get<ErrorReport>(result);
    CHECK_EQ(report.message(), "Failed to read " + path);
    CHECK_EQ(report.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
    CHECK(report.render().starts_with("Failed to read " + path +
                                      "\n\nCaused by:\n    No such file or directory (os error 2)\n\nLocation:\n    "));
    CHECK_CONTAINS(report.render(), "tiktoken.cpp:");
}

TEST(directory_report) {
    std::string path = scratch().path.string();
    auto result = read_rank_file(path);
    CHECK(std::holds_alternative<ErrorReport>(result));
    if (!std::holds_alternative<ErrorReport>(result)) return;
    const ErrorReport& report = std::get<ErrorReport>(result);
    CHECK_EQ(report.message(), "Failed to read " + path);
    CHECK_EQ(report.causes(), std::vector<std::string>{"Is a directory (os error 21)"});
}

TEST(path_with_nul_byte_report) {
    std::string path = std::string("abc\0def", 7);
    auto result = read_rank_file(path);
    CHECK(std::holds_alternative<ErrorReport>(result));
    if (!std::holds_alternative<ErrorReport>(result)) return;
    CHECK_EQ(std::get<ErrorReport>(result).causes(), std::vector<std::string>{"file name contained an unexpected NUL byte"});
}

TEST(invalid_utf8_report) {
    for (std::string contents : {std::string("QQ== 0\n\xff\n"), std::string("QQ== 0\n\xc3"), std::string("\xed\xa0\x80 0\n")}) {
        std::string path = scratch().write("latin1.tiktoken", contents);
        auto result = read_rank_file(path);
        CHECK(std::holds_alternative<ErrorReport>(result));
        if (!std::holds_alternative<ErrorReport>(result)) continue;
        const ErrorReport& report = std::get<ErrorReport>(result);
        CHECK_EQ(report.message(), std::string("stream did not contain valid UTF-8"));
        CHECK(report.causes().empty());
        CHECK(report.render().starts_with("stream did not contain valid UTF-8\n\nLocation:\n    "));
    }
}

TEST(large_crafted_file_round_trip) {
    // Every byte value, then multi-byte tokens, ending without LF; read back exactly.
    std::string contents;
    Tokens want;
    for (uint32_t i = 0; i < 70000; ++i) {
        std::string bytes = i < 256 ? std::string(1, static_cast<char>(i)) : "tok" + std::to_string(i);
        want.emplace_back(bytes, i);
        contents += qvtest::encode_base64(bytes) + " " + std::to_string(i) + (i + 1 < 70000 ? "\n" : "");
    }
    CHECK(read_ok(contents, __LINE__) == want);
}

// ---------------------------------------------------------------------------
// Default rank file location

TEST(home_directory_rule) {
    int asked = 0;
    auto account = [&]() -> std::optional<std::string> {
        ++asked;
        return std::string("/home/from-passwd");
    };
    CHECK_EQ(choose_home_directory("C:\\Users\\x", "/home/h", account), std::optional<std::string>("C:\\Users\\x"));
    CHECK_EQ(choose_home_directory("", "/home/h", account), std::optional<std::string>("/home/h"));
    CHECK_EQ(choose_home_directory(nullptr, "/home/h", account), std::optional<std::string>("/home/h"));
    CHECK_EQ(asked, 0);
    CHECK_EQ(choose_home_directory(nullptr, nullptr, account), std::optional<std::string>("/home/from-passwd"));
    CHECK_EQ(choose_home_directory("", "", account), std::optional<std::string>("/home/from-passwd"));
    CHECK_EQ(asked, 2);
    auto nobody = []() -> std::optional<std::string> { return std::nullopt; };
    CHECK(!choose_home_directory("", nullptr, nobody).has_value());
}

TEST(default_path_joining) {
    CHECK_EQ(default_rank_file_path("/home/u"), std::string("/home/u/data/tokenizers/r50k_base.tiktoken"));
    CHECK_EQ(default_rank_file_path("/home/u/"), std::string("/home/u/data/tokenizers/r50k_base.tiktoken"));
    CHECK_EQ(default_rank_file_path("/"), std::string("/data/tokenizers/r50k_base.tiktoken"));
    CHECK_EQ(join_path("", "data"), std::string("data"));
    CHECK_EQ(join_path("a", "b/c"), std::string("a/b/c"));
}

TEST(account_home_of_this_process) {
    // The user running the tests has a password entry with a home directory
    // in any ordinary environment; when it has one, it is not empty.
    std::optional<std::string> home = account_home_directory();
    if (home) CHECK(!home->empty());
    std::string path = default_rank_file_path();
    CHECK(path.ends_with("/data/tokenizers/r50k_base.tiktoken"));
    std::optional<std::string> env_home = home_directory();
    CHECK(env_home.has_value());
    if (env_home) CHECK_EQ(path, default_rank_file_path(*env_home));
}

QV_TEST_MAIN()
