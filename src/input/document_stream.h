// The documents of a compressed file read as a stream: the reader decodes a
// block at a time into the stream's own buffer, and the documents are handed
// out one by one in file order, so that memory holds the document being
// assembled (or one JSON Lines line) and a block, never the whole content.
// Only a text file without a separator is held whole: it is one document.
//
// A stream yields exactly the documents that the file's decompressed bytes
// give when loaded whole: a text stream those of a DocumentSplitter over
// them, wherever the blocks end; a JSON Lines stream those of
// next_jsonl_document, under its line rules (blank lines skipped, a line
// without a string refused), with the same line numbers. A failure is never
// swallowed: a read or decoding failure and a bad line end the stream and are
// answered as such, so that the caller can refuse the file instead of
// counting part of it. Memory that runs out while a document is read (the
// buffer grown for it, the decoder, a JSON Lines line's string) is such a
// failure too, with ENOMEM (out_of_memory_error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "input/decompress.h"
#include "input/input.h"
#include "input/jsonl.h"

namespace quorvex {

// Bytes asked of the reader at a time.
inline constexpr size_t STREAM_BLOCK = 8192;

enum class StreamNext : uint8_t {
    Document,    // a document was handed out
    End,         // the content ended; so does every later call
    ReadFailed,  // the reader failed (the stream's error() says why); later calls answer End
    BadLine,     // a JSON Lines line that yields no string (bad_line() says which); later calls answer End
};

// The bytes read from the reader and not yet handed out, in one buffer that
// grows to the longest document (or line) plus a block.
class StreamBuffer {
public:
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return size_; }
    // Reads the next block from `reader` after the bytes held: the count read,
    // 0 at the end of the content, or the reader's error; ENOMEM
    // (out_of_memory_error) when the buffer's growth or the reader runs out
    // of memory.
    std::variant<size_t, std::error_code> fill(ByteReader& reader);
    // Drops the first `n` bytes held.
    void consume(size_t n);

private:
    std::vector<uint8_t> bytes_;  // [0, size_) held; the rest room for the next block
    size_t size_ = 0;
};

// Separated text: the non-empty pieces between separator occurrences, taken
// from left to right without overlap; an empty separator makes the whole
// content one document (none when it is empty).
class TextDocumentStream {
public:
    TextDocumentStream(std::unique_ptr<ByteReader> reader, std::span<const uint8_t> separator);
    // The reader's failure after ReadFailed.
    const std::error_code& error() const { return error_; }

private:
    friend StreamNext next_stream_text_document(TextDocumentStream& stream, std::span<const uint8_t>& document);

    std::unique_ptr<ByteReader> reader_;
    SubstringFinder finder_;
    StreamBuffer pending_;
    size_t start_ = 0;     // first byte of pending_ not handed out
    size_t searched_ = 0;  // where the next search begins: no occurrence starts in [start_, searched_)
    bool ended_ = false;
    std::error_code error_;
};

// The next document of a text stream: on Document, `document` views the
// stream's buffer until the next call.
StreamNext next_stream_text_document(TextDocumentStream& stream, std::span<const uint8_t>& document);

// The JSON Lines bad line of a stream: its number, counted from 1 in the
// decompressed content, and its reason.
struct StreamBadLine {
    uint64_t line_number = 0;
    JsonlFault fault = JsonlFault::InvalidJson;
};

// JSON Lines: the string of one top-level key per line.
class JsonlDocumentStream {
public:
    JsonlDocumentStream(std::unique_ptr<ByteReader> reader, std::string field);
    const std::error_code& error() const { return error_; }
    const StreamBadLine& bad_line() const { return bad_line_; }

private:
    friend StreamNext next_stream_jsonl_document(JsonlDocumentStream& stream, std::string& document);

    std::unique_ptr<ByteReader> reader_;
    std::string field_;
    StreamBuffer pending_;
    // The whole lines at the start of pending_, read by next_jsonl_document;
    // nothing is read into pending_ while they are.
    std::optional<JsonlDocuments> lines_;
    size_t lines_end_ = 0;      // the bytes of pending_ that lines_ covers
    uint64_t lines_before_ = 0;  // line feeds read before pending_'s first byte
    bool at_end_ = false;        // the reader has no more bytes
    bool ended_ = false;
    std::error_code error_;
    StreamBadLine bad_line_;
};

// The next document of a JSON Lines stream into `document` (its bytes
// replaced), as next_jsonl_document gives it.
StreamNext next_stream_jsonl_document(JsonlDocumentStream& stream, std::string& document);

}  // namespace quorvex
