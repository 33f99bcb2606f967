// Unit tests of the document streams of compressed files, over readers that
// hand out their bytes in blocks the test chooses: every stream yields the
// documents of the same bytes loaded whole (a DocumentSplitter, or
// next_jsonl_document with its bad line and line number), wherever the blocks
// end, and a failing reader ends the stream as a failure, never as its end.
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "input/document_stream.h"

using namespace quorvex;

namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Hands out `content` in reads of at most `block` bytes (the stream's own
// request when 0); with `fail_at`, a read that would pass that offset fails
// instead, and so does every later one.
class MemoryReader final : public ByteReader {
public:
    MemoryReader(std::string content, size_t block, size_t fail_at = SIZE_MAX)
        : content_(std::move(content)), block_(block), fail_at_(fail_at) {}
    std::variant<size_t, std::error_code> read(uint8_t* out, size_t cap) override {
        CHECK(cap >= 1);
        size_t n = std::min(cap, content_.size() - at_);
        if (block_ != 0) n = std::min(n, block_);
        if (at_ + n > fail_at_ || failed_) {
            failed_ = true;
            return make_error_code(DecodeError::CorruptDeflate);
        }
        std::memcpy(out, content_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::string content_;
    size_t block_;
    size_t fail_at_;
    size_t at_ = 0;
    bool failed_ = false;
};

struct Outcome {
    std::vector<std::string> documents;
    StreamNext last = StreamNext::End;
    uint64_t bad_line = 0;
    JsonlFault fault = JsonlFault::InvalidJson;
    bool operator==(const Outcome&) const = default;
};

Outcome text_stream(const std::string& content, std::string_view separator, size_t block,
                    size_t fail_at = SIZE_MAX) {
    TextDocumentStream stream(std::make_unique<MemoryReader>(content, block, fail_at), bytes(separator));
    Outcome out;
    std::span<const uint8_t> document;
    for (;;) {
        out.last = next_stream_text_document(stream, document);
        if (out.last != StreamNext::Document) break;
        CHECK(!document.empty());
        out.documents.emplace_back(document.begin(), document.end());
    }
    // The end is final.
    CHECK(next_stream_text_document(stream, document) == StreamNext::End);
    if (out.last == StreamNext::ReadFailed) CHECK(stream.error() == make_error_code(DecodeError::CorruptDeflate));
    return out;
}

Outcome text_whole(const std::string& content, std::string_view separator) {
    DocumentSplitter splitter(bytes(content).data(), content.size(), 0, content.size(), bytes(separator));
    Outcome out;
    while (auto d = next_document(splitter)) out.documents.emplace_back(d->begin(), d->end());
    return out;
}

Outcome jsonl_stream(const std::string& content, size_t block, size_t fail_at = SIZE_MAX) {
    JsonlDocumentStream stream(std::make_unique<MemoryReader>(content, block, fail_at), "text");
    Outcome out;
    std::string document;
    for (;;) {
        out.last = next_stream_jsonl_document(stream, document);
        if (out.last != StreamNext::Document) break;
        out.documents.push_back(document);
    }
    CHECK(next_stream_jsonl_document(stream, document) == StreamNext::End);
    if (out.last == StreamNext::BadLine) {
        out.bad_line = stream.bad_line().line_number;
        out.fault = stream.bad_line().fault;
    }
    return out;
}

Outcome jsonl_whole(const std::string& content) {
    JsonlDocuments documents(bytes(content).data(), content.size(), "text");
    Outcome out;
    std::string document;
    for (;;) {
        const JsonlNext next = next_jsonl_document(documents, document);
        if (next == JsonlNext::Document) {
            out.documents.push_back(document);
            continue;
        }
        if (next == JsonlNext::BadLine) {
            out.last = StreamNext::BadLine;
            out.bad_line = line_number_at(bytes(content).data(), documents.bad_line_offset);
            out.fault = documents.bad_line_fault;
        }
        return out;
    }
}

const size_t BLOCKS[] = {0, 1, 2, 3, 7, 64, 8191};

}  // namespace

TEST(text_stream_cases) {
    const std::string sep = "<|endoftext|>";
    // The separator across the refill of the stream's first block: its first
    // byte at 8186, its last at 8198.
    const std::string straddling = std::string(8186, 'a') + sep + std::string(100, 'b');
    CHECK((text_stream(straddling, sep, 0).documents ==
           std::vector<std::string>{std::string(8186, 'a'), std::string(100, 'b')}));
    // Every place around the block edge.
    for (size_t at = 8176; at <= 8200; ++at) {
        const std::string content = std::string(at, 'a') + sep + "tail";
        CHECK((text_stream(content, sep, 0).documents == std::vector<std::string>{std::string(at, 'a'), "tail"}));
    }
    struct Case {
        std::string content, separator;
        std::vector<std::string> documents;
    };
    const Case cases[] = {
        {"aSEPbSEPSEPc", "SEP", {"a", "b", "c"}},
        {"SEPaSEP", "SEP", {"a"}},
        {"SEPSEP", "SEP", {}},
        {"aab", "ab", {"a"}},
        {"aaa", "aa", {"a"}},
        {"no occurrence here", "SEP", {"no occurrence here"}},
        {"SE", "SEP", {"SE"}},
        {"", "SEP", {}},
        {"", "", {}},
        {"whole\nfile SEP kept", "", {"whole\nfile SEP kept"}},
        {"a\n\n\n\nb\n\n", "\n\n", {"a", "b"}},
        {"a\n\n\nb", "\n\n", {"a", "\nb"}},
    };
    for (const Case& c : cases)
        for (size_t block : BLOCKS) {
            const Outcome got = text_stream(c.content, c.separator, block);
            CHECK(got.last == StreamNext::End);
            if (got.documents != c.documents) {
                std::fprintf(stderr, "content %s, separator %s, block %zu\n", c.content.c_str(), c.separator.c_str(),
                             block);
                CHECK(got.documents == c.documents);
            }
        }
}

TEST(text_stream_yields_the_documents_of_the_whole_text) {
    // Many short documents per block, and documents spanning several blocks,
    // under separators that can overlap themselves and ones that cannot.
    std::mt19937 rng(7);
    const std::vector<std::string> separators = {"<|endoftext|>", "\n\n", "aa", "aba", "x", ""};
    const std::string alphabet[] = {"a", "b", "\n", "x", " ", "<|endoftext|>", "<|endo", "ftext|>", "\n\n"};
    for (int round = 0; round < 60; ++round) {
        std::string content;
        const size_t pieces = round % 6 == 0 ? 6000 : rng() % 300;
        for (size_t i = 0; i < pieces; ++i) {
            content += alphabet[rng() % 9];
            if (rng() % 1000 == 0) content += std::string(rng() % 30000, 'q');  // a document over several blocks
        }
        for (const std::string& sep : separators) {
            const Outcome whole = text_whole(content, sep);
            for (size_t block : BLOCKS) {
                if (block == 1 && content.size() > 20000) continue;
                const Outcome got = text_stream(content, sep, block);
                if (!(got == whole)) {
                    std::fprintf(stderr, "round %d, separator %s, block %zu\n", round, sep.c_str(), block);
                    CHECK(got == whole);
                }
            }
        }
    }
}

TEST(text_stream_failure_is_not_an_end) {
    // The documents completed before the failure come out; the one being
    // assembled does not, and the stream answers the failure.
    const std::string content = "one<s>two<s>three<s>four";
    for (size_t block : {size_t{0}, size_t{1}, size_t{4}}) {
        Outcome got = text_stream(content, "<s>", block, 14);
        CHECK(got.last == StreamNext::ReadFailed);
        const std::vector<std::string> whole = text_whole(content, "<s>").documents;
        for (size_t i = 0; i < got.documents.size(); ++i) CHECK_EQ(got.documents[i], whole[i]);
        got = text_stream(content, "", block, 14);
        CHECK(got.last == StreamNext::ReadFailed);
        CHECK(got.documents.empty());
    }
    // A reader that fails at once.
    CHECK(text_stream("abc", "<s>", 0, 0).last == StreamNext::ReadFailed);
}

TEST(jsonl_stream_cases) {
    struct Case {
        std::string content;
        std::vector<std::string> documents;
    };
    const Case cases[] = {
        // CRLF line ends, with blank lines of CR LF, of LF alone, of blanks and tabs.
        {"{\"text\": \"a\"}\r\n\r\n\n \t \r\n{\"text\": \"b\"}\r\n", {"a", "b"}},
        // An escaped line feed is a real one in the document.
        {"{\"text\": \"a\\nb\"}\n", {"a\nb"}},
        // The last line without a line feed.
        {"{\"text\": \"x\"}\n{\"text\": \"last\"}", {"x", "last"}},
        // An empty string is an empty document, and the lines after it count.
        {"{\"text\": \"\"}\n{\"other\": 1, \"text\": \"y\"}\n", {"", "y"}},
        // A key given again: its last value, as json.loads takes it.
        {"{\"text\": \"first\", \"text\": \"second\"}\n{\"text\": 1, \"te\\u0078t\": \"z\"}\n", {"second", "z"}},
        {"", {}},
        {"\n\n\r\n", {}},
    };
    for (const Case& c : cases)
        for (size_t block : BLOCKS) {
            const Outcome got = jsonl_stream(c.content, block);
            CHECK(got.last == StreamNext::End);
            CHECK(got.documents == c.documents);
            CHECK(got == jsonl_whole(c.content));
        }
    // A bad line: the documents before it, then the line's number and reason.
    const std::string bad = "{\"text\": \"a\"}\n\n{\"text\": 5}\n{\"text\": \"after\"}\n";
    for (size_t block : BLOCKS) {
        const Outcome got = jsonl_stream(bad, block);
        CHECK(got.last == StreamNext::BadLine);
        CHECK(got.documents == std::vector<std::string>{"a"});
        CHECK_EQ(got.bad_line, uint64_t{3});
        CHECK(got.fault == JsonlFault::NotString);
    }
    // A leading byte-order mark is read as the whole-file reader reads it.
    const std::string bom = "\xEF\xBB\xBF{\"text\": \"a\"}\n";
    CHECK(jsonl_stream(bom, 0) == jsonl_whole(bom));
}

TEST(jsonl_stream_agrees_with_the_whole_file_reader) {
    std::mt19937 rng(13);
    const std::string lines[] = {
        "{\"text\": \"plain\"}\n", "{\"text\": \"crlf\"}\r\n", "\n", "\r\n", " \t\r\n", "{\"text\": \"\"}\n",
        "{\"id\": 3, \"text\": \"with \\\"quotes\\\" and \\u00e9\"}\n", "{\"text\": \"no end\"}",
        "{\"text\": \"" + std::string(20000, 'l') + "\"}\n",  // a line over several blocks
    };
    const std::string bad_lines[] = {"{\"text\": 1}\n", "[1, 2]\n", "{\"other\": \"x\"}\n", "{\"text\": \"open\n",
                                     "not json\n"};
    for (int round = 0; round < 80; ++round) {
        std::string content;
        const size_t n = rng() % 400;
        for (size_t i = 0; i < n; ++i) {
            const std::string& line = lines[rng() % 9];
            // A line without its line feed only ends the content.
            if (line.back() != '\n' && i + 1 != n) continue;
            content += line;
        }
        if (round % 2 == 1) {
            // A bad line somewhere.
            const size_t at = content.empty() ? 0 : rng() % content.size();
            const size_t line_start = content.rfind('\n', at) == std::string::npos ? 0 : content.rfind('\n', at) + 1;
            content.insert(line_start, bad_lines[rng() % 5]);
        }
        const Outcome whole = jsonl_whole(content);
        for (size_t block : BLOCKS) {
            const Outcome got = jsonl_stream(content, block);
            if (!(got == whole)) {
                std::fprintf(stderr, "round %d, block %zu\n", round, block);
                CHECK(got == whole);
            }
        }
    }
}

TEST(jsonl_stream_failure_is_not_an_end) {
    const std::string content = "{\"text\": \"a\"}\n{\"text\": \"b\"}\n{\"text\": \"c\"}\n";
    for (size_t block : {size_t{0}, size_t{1}, size_t{5}}) {
        const Outcome got = jsonl_stream(content, block, 20);
        CHECK(got.last == StreamNext::ReadFailed);
        CHECK(got.documents.size() <= 1);
    }
}

QV_TEST_MAIN()
