// Unit tests of the JSON reader and the tokenizer.json records: the 4-GB
// refusal over a sparse file (mapped, so that no 4-GB buffer is ever built),
// error positions and excerpts, and the reader's primitives on their own.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "check.h"
#include "load_tokenizer/hf_records.h"
#include "util/json_reader.h"
#include "util/quoted_text.h"

using namespace quorvex;

namespace {

// Passes the text's bytes to the tokenizer.json parser with an explicit size, so the text needs no
// terminating null.
JsonResult<TokenizerJson> parse(std::string_view text) {
    return parse_tokenizer_json(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Gives the rendered error, or "<no error>" when the text parses, so a parse that wrongly succeeds
// fails the equality check with a readable value instead of throwing from std::get.
std::string error_text(std::string_view text) {
    JsonResult<TokenizerJson> result = parse(text);
    const JsonError* error = std::get_if<JsonError>(&result);
    return error ? error->text() : std::string("<no error>");
}

// A sparse file of `size` bytes in the temporary directory, removed on scope exit.
struct SparseFile {
    std::filesystem::path path;
    // Stays -1 when the file could not be created or sized; every test checks it before using the
    // file.
    int fd = -1;
    // mkstemp fills the XXXXXX with a unique suffix and creates the file. ftruncate then extends
    // it without writing, so the bytes read as zeros and, where the filesystem supports holes,
    // take no disk blocks.
    explicit SparseFile(uint64_t size) {
        char name[] = "/tmp/qv_json_sparse_XXXXXX";
        fd = ::mkstemp(name);
        path = name;
        // On a failed resize the descriptor is closed and marked -1, but path still names the
        // file, so the destructor removes it.
        if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~SparseFile() {
        if (fd >= 0) ::close(fd);
        std::filesystem::remove(path);
    }
};

// The smallest document the tests treat as valid: minimal_document_reads shows the model type
// comes out as "BPE" and the pre-tokenizer and normalizer are absent.
constexpr std::string_view MINIMAL = R"({"model": {"vocab": {}, "merges": []}})";

}  // namespace

// The size equals JSON_INPUT_LIMIT, and the expected message reports len 4294967296 (2^32), so an
// input of exactly the limit is refused. MAP_PRIVATE | MAP_NORESERVE maps the whole sparse file
// without reading it or reserving memory for it.
TEST(input_of_4_gb_is_refused_before_reading) {
    const uint64_t size = JSON_INPUT_LIMIT;
    SparseFile file(size);
    CHECK(file.fd >= 0);
    if (file.fd < 0) return;
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, file.fd, 0);
    CHECK(map != MAP_FAILED);
    if (map == MAP_FAILED) return;
    JsonResult<TokenizerJson> result = parse_tokenizer_json(static_cast<const uint8_t*>(map), size);
    const JsonError* error = std::get_if<JsonError>(&result);
    CHECK(error != nullptr);
    if (error != nullptr) {
        // No position is expected, because the refusal comes from the length alone, before any
        // byte is parsed.
        CHECK(!error->has_position());
        CHECK_EQ(error->text(),
                 std::string("Only support JSON less than 4 GB, the input JSON is too large here, len is 4294967296"));
    }
    // Refused before reading: not one page of the mapping was touched.
    unsigned char resident = 1;
    // mincore sets the low bit of resident only if the first page is in memory. A zero shows the
    // parser never touched the mapping.
    CHECK_EQ(::mincore(map, 4096, &resident), 0);
    CHECK_EQ(resident & 1, 0);
    ::munmap(map, size);
}

// The file is 2^32 + 5 bytes (hence len 4294967301). The file reader wraps the parser's message as
// the single cause under "Failed to parse <path>", and records hf_records.cpp as the report's
// source.
TEST(file_of_4_gb_is_refused_with_the_reader_error) {
    SparseFile file(JSON_INPUT_LIMIT + 5);
    CHECK(file.fd >= 0);
    if (file.fd < 0) return;
    std::variant<TokenizerJson, ErrorReport> result = read_tokenizer_json(file.path);
    const ErrorReport* report = std::get_if<ErrorReport>(&result);
    CHECK(report != nullptr);
    if (report == nullptr) return;
    CHECK_EQ(report->message(), "Failed to parse " + file.path.string());
    CHECK_EQ(report->causes().size(), size_t{1});
    CHECK_EQ(report->causes()[0], std::string("Failed to parse tokenizer JSON: Only support JSON less than 4 GB, "
                                              "the input JSON is too large here, len is 4294967301"));
    CHECK(report->source().file.find("hf_records.cpp") != std::string::npos);
}

// A file that cannot be opened gives "Failed to read" rather than "Failed to parse", with the
// system error text as its only cause.
TEST(missing_file_gives_failed_to_read_with_the_system_error) {
    std::variant<TokenizerJson, ErrorReport> result = read_tokenizer_json("/nonexistent/qv/tokenizer.json");
    const ErrorReport* report = std::get_if<ErrorReport>(&result);
    CHECK(report != nullptr);
    if (report == nullptr) return;
    CHECK_EQ(report->message(), std::string("Failed to read /nonexistent/qv/tokenizer.json"));
    CHECK_EQ(report->causes().size(), size_t{1});
    CHECK_EQ(report->causes()[0], std::string("No such file or directory (os error 2)"));
}

// With no bytes, the excerpt line is just a tab, and the marker line holds only the caret.
TEST(empty_text_fails_at_line_1_column_1_with_a_bare_caret) {
    CHECK_EQ(error_text(""), std::string("EOF while parsing at line 1 column 1\n\n\t\n\t^\n"));
}

// The 'x' is at offset 20, reported as column 21. The expected excerpt starts at offset 12: eight
// bytes before the fault, the fault, then seven after. The marker line has one dot per byte before
// and after the caret.
TEST(excerpt_window_and_marker) {
    // The fault (the 'x' at offset 20) with 8 bytes on each side.
    const std::string text = R"({"model": {"vocab": x, "merges": []}})";
    CHECK_EQ(error_text(text),
             std::string("Invalid JSON value at line 1 column 21\n\n\tvocab\": x, \"merg\n\t........^.......\n"));
    // The window does not run past the end of the text.
    CHECK_EQ(error_text("{\"model\": 1"), std::string("invalid type: integer `1`, expected struct Model at line 1 "
                                                     "column 11\n\n\tmodel\": 1\n\t........^\n"));
}

// The fault 'x' is at offset 15 (column 16). Eight bytes back is offset 7, the A9 continuation
// byte, so the start moves to offset 6. The marker then has nine dots, one per byte from offset 6
// through 14, not one per character.
TEST(excerpt_is_widened_over_multibyte_characters) {
    // "é" is C3 A9; the window start falls on A9 and moves back to C3.
    const std::string text = "{\"abcd\xC3\xA9" "12345\" x";
    CHECK_EQ(error_text(text), std::string("Expected this character to be a ':' while parsing at line 1 column 16\n\n\t"
                                           "\xC3\xA9" "12345\" x\n\t.........^\n"));
}

// The 5 sits on the third line after two LFs, preceded by a tab and two spaces. Column 4 shows the
// tab counts as a single byte column.
TEST(line_and_column_count_lf_and_bytes) {
    JsonResult<TokenizerJson> result = parse("{\n  \"model\":\n\t  5}");
    const JsonError* error = std::get_if<JsonError>(&result);
    CHECK(error != nullptr);
    if (error == nullptr) return;
    CHECK_EQ(error->line(), size_t{3});
    CHECK_EQ(error->column(), size_t{4});
}

TEST(minimal_document_reads) {
    JsonResult<TokenizerJson> result = parse(MINIMAL);
    const TokenizerJson* document = std::get_if<TokenizerJson>(&result);
    CHECK(document != nullptr);
    if (document == nullptr) return;
    CHECK_EQ(document->model.type, std::string("BPE"));
    CHECK(document->model.vocab.empty());
    CHECK(!document->pre_tokenizer.has_value());
    CHECK(!document->normalizer.has_value());
}

// Duplicate keys keep the position of their first appearance and take the id of their last: b
// keeps slot 0 with id 7, and a keeps slot 1 with id 9.
TEST(vocabulary_keeps_file_order_and_the_later_id) {
    JsonResult<TokenizerJson> result =
        parse(R"({"model": {"vocab": {"b": 0, "a": 1, "b": 7, "c": 2, "a": 9}, "merges": []}})");
    const TokenizerJson* document = std::get_if<TokenizerJson>(&result);
    CHECK(document != nullptr);
    if (document == nullptr) return;
    const auto& vocab = document->model.vocab;
    CHECK_EQ(vocab.size(), size_t{3});
    if (vocab.size() != 3) return;
    CHECK_EQ(vocab[0].token, std::string("b"));
    CHECK_EQ(vocab[0].id, 7u);
    CHECK_EQ(vocab[1].token, std::string("a"));
    CHECK_EQ(vocab[1].id, 9u);
    CHECK_EQ(vocab[2].token, std::string("c"));
}

TEST(large_vocabulary_with_repeats_across_batches) {
    // Enough keys to regrow the index several times; every key is given again
    // 1000 entries later with a new id.
    std::string text = R"({"model": {"merges": [], "vocab": {)";
    const int n = 20000;
    for (int i = 0; i < n + 1000; ++i) {
        if (i > 0) text += ',';
        // The first 20000 entries give k0..k19999 the ids 0..19999. The last 1000 repeat k0, k7,
        // …, k6993, so entry 20002 redefines k14 with id 20002.
        const int key = i < n ? i : (i - n) * 7;
        text += "\"k" + std::to_string(key) + "\": " + std::to_string(i);
    }
    text += "}}}";
    JsonResult<TokenizerJson> result = parse(text);
    const TokenizerJson* document = std::get_if<TokenizerJson>(&result);
    CHECK(document != nullptr);
    if (document == nullptr) return;
    const auto& vocab = document->model.vocab;
    CHECK_EQ(vocab.size(), size_t{n});
    bool ordered = true;
    for (int i = 0; i < n && i < static_cast<int>(vocab.size()); ++i) {
        // append, not "k" + ...: GCC 12 sees an impossible memcpy size in
        // the inlined operator+ (-Wstringop-overflow).
        if (vocab[i].token != std::string("k").append(std::to_string(i))) ordered = false;
        // Keys that are a multiple of 7 below 7000 were repeated and carry n + i/7. For example,
        // k14 expects 20000 + 2.
        const bool repeated = i % 7 == 0 && i / 7 < 1000;
        const uint32_t expected = static_cast<uint32_t>(repeated ? n + i / 7 : i);
        if (vocab[i].id != expected) ordered = false;
    }
    CHECK(ordered);
}

// Text entries split at their first space only, and either side may be empty. Pair entries pass
// through unsplit even when they contain a space.
TEST(split_merge_strings_cuts_at_the_first_space_only) {
    std::vector<Merge> entries;
    entries.push_back(Merge{Merge::Form::Text, "a b c", ""});
    entries.push_back(Merge{Merge::Form::Text, " b", ""});
    entries.push_back(Merge{Merge::Form::Text, "a ", ""});
    entries.push_back(Merge{Merge::Form::Pair, "a b", "c"});
    JsonResult<std::vector<MergePair>> result = split_merge_strings(std::move(entries));
    const auto* pairs = std::get_if<std::vector<MergePair>>(&result);
    CHECK(pairs != nullptr);
    if (pairs == nullptr) return;
    CHECK(*pairs == (std::vector<MergePair>{{"a", "b c"}, {"", "b"}, {"a", ""}, {"a b", "c"}}));

    // A tab is not a split point, so "a\tb" has no space and is rejected. It is the first bad
    // entry, so it is the one reported, with its tab escaped and no position.
    std::vector<Merge> bad;
    bad.push_back(Merge{Merge::Form::Text, "a\tb", ""});
    bad.push_back(Merge{Merge::Form::Text, "cd", ""});
    JsonResult<std::vector<MergePair>> failed = split_merge_strings(std::move(bad));
    const JsonError* error = std::get_if<JsonError>(&failed);
    CHECK(error != nullptr);
    if (error != nullptr) {
        CHECK(!error->has_position());
        CHECK_EQ(error->text(), std::string("invalid merge entry: \"a\\tb\""));
    }
}

TEST(quoted_text_escapes) {
    CHECK_EQ(quoted_text("a\xCC\x81"), std::string("\"a\\u{301}\""));
    CHECK_EQ(quoted_text("\t\r\n\\\"'"), std::string("\"\\t\\r\\n\\\\\\\"'\""));
    CHECK_EQ(quoted_text(std::string_view("\0x", 2)), std::string("\"\\0x\""));
    CHECK_EQ(quoted_text("\xE2\x80\x8B"), std::string("\"\\u{200b}\""));
    CHECK_EQ(quoted_text("\x7F\x1B"), std::string("\"\\u{7f}\\u{1b}\""));
    // NBSP escaped, U+2581 not.
    CHECK_EQ(quoted_text("\xC2\xA0 \xE2\x96\x81"), std::string("\"\\u{a0} \xE2\x96\x81\""));
    CHECK_EQ(quoted_text("\xEE\x80\x80"), std::string("\"\\u{e000}\""));                      // private use
    CHECK_EQ(quoted_text("\xF0\x9F\x98\x80"), std::string("\"\xF0\x9F\x98\x80\""));            // emoji
    CHECK_EQ(quoted_text("a\xFF" "b"), std::string("\"a\xEF\xBF\xBD" "b\""));
}

// F0 9F 98 is a four-byte sequence missing its last byte and E2 96 a three-byte one missing its
// last. Each truncated prefix becomes one U+FFFD, and the lone FF another.
TEST(utf8_lossy_replaces_maximal_invalid_parts) {
    std::string out;
    const std::string bytes = "a\xF0\x9F\x98" "b\xFF\xE2\x96";
    append_utf8_lossy(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    CHECK_EQ(out, std::string("a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"));
}

// The million-deep array sits under the key "x", which the parser skips. The test expects the skip
// to pass it and the document to parse.
TEST(skipping_a_million_nested_arrays_does_not_recurse) {
    const size_t depth = 1000000;
    std::string text = "{\"x\": ";
    text.append(depth, '[');
    text.append(depth, ']');
    text += ", \"model\": {\"vocab\": {}, \"merges\": []}}";
    JsonResult<TokenizerJson> result = parse(text);
    CHECK(std::holds_alternative<TokenizerJson>(result));
    // Unbalanced: the skip still reports the end of the text.
    std::string open = "{\"x\": ";
    open.append(depth, '[');
    const std::string message = std::get<JsonError>(parse(open)).message();
    CHECK_EQ(message, std::string("EOF while parsing"));
}

TEST(float_rendering) {
    // Puts the number where a u32 id is expected, so the type error shows how the number was read
    // and rendered.
    auto wrong_id = [](std::string_view number) {
        std::string text = "{\"added_tokens\": [{\"id\": " + std::string(number) + "}]}";
        return std::get<JsonError>(parse(text)).message();
    };
    CHECK_EQ(wrong_id("1.0"), std::string("invalid type: floating point `1.0`, expected u32"));
    // Floats render in expanded decimal, with ".0" added when integral, so 1e3 shows as 1000.0.
    CHECK_EQ(wrong_id("1e3"), std::string("invalid type: floating point `1000.0`, expected u32"));
    CHECK_EQ(wrong_id("-2.5e-3"), std::string("invalid type: floating point `-0.0025`, expected u32"));
    CHECK_EQ(wrong_id("-0.0"), std::string("invalid type: floating point `-0.0`, expected u32"));
    CHECK_EQ(wrong_id("0.1"), std::string("invalid type: floating point `0.1`, expected u32"));
    // One past the u64 range is read as a float and shown rounded. 1e400 overflows to infinity and
    // is rejected as non-finite.
    CHECK_EQ(wrong_id("18446744073709551616"),
             std::string("invalid type: floating point `18446744073709552000.0`, expected u32"));
    CHECK_EQ(wrong_id("1e400"), std::string("Float number must be finite, not be Infinity or NaN"));
    // The u64 maximum and i64 minimum stay integers and fail as out-of-range values. One below the
    // i64 minimum becomes a float.
    CHECK_EQ(wrong_id("18446744073709551615"),
             std::string("invalid value: integer `18446744073709551615`, expected u32"));
    CHECK_EQ(wrong_id("-9223372036854775808"),
             std::string("invalid value: integer `-9223372036854775808`, expected u32"));
    CHECK_EQ(wrong_id("-9223372036854775809"),
             std::string("invalid type: floating point `-9223372036854776000.0`, expected u32"));
}

QV_TEST_MAIN()
