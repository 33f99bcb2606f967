// The documents of JSON Lines data: one a line, the string value of one
// top-level key (its last value when the line gives the key more than once,
// as json.loads reads it).
//
// A line of only spaces, tabs and carriage returns (an empty line, the blank
// line of a file with CRLF line ends) is skipped. Any other line must hold one
// JSON object and nothing but whitespace after it; a line that does not, or
// that does not yield a string, is a bad line: the step answers it with its
// offset and the reason, so that the caller can refuse the input instead of
// dropping part of it silently. Two objects on one line, or the records of a
// file whose lines end in a carriage return alone (one long line to this
// reader), are therefore refused at their first line. A bad line ends the
// stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex {

enum class JsonlFault : uint8_t {
    InvalidJson,   // "invalid JSON"
    NotObject,     // "not a JSON object"
    MissingField,  // "missing field {field}"
    NotString,     // "field {field} is not a string"
    InvalidUtf8,   // "invalid UTF-8": in the part of the line read, or a string that cannot be UTF-8
};

// The reason of a bad line, the field shown quoted and escaped.
std::string describe_jsonl_fault(JsonlFault fault, std::string_view field);

// The JSON Lines documents of one byte range, borrowed with the field name.
struct JsonlDocuments {
    const uint8_t* data = nullptr;
    size_t len = 0;
    std::string_view field;
    size_t position = 0;  // offset of the next unread byte
    // After a bad line: its offset in `data` (where the line starts) and why.
    size_t bad_line_offset = 0;
    JsonlFault bad_line_fault = JsonlFault::InvalidJson;
    bool ended = false;

    JsonlDocuments(const uint8_t* data, size_t len, std::string_view field) : data(data), len(len), field(field) {}
};

enum class JsonlNext : uint8_t { Document, End, BadLine };

// The next document into `document` (its bytes replaced: the field's string,
// escapes resolved, UTF-8; an empty string gives an empty document); End at
// the end of the range; BadLine at a line that yields no string, recorded in
// the iterator. After End or BadLine every call answers End. A line runs to
// the next line feed, or to the end of the range, without the line feed; it is
// read whole.
JsonlNext next_jsonl_document(JsonlDocuments& documents, std::string& document);

// The 1-based number of the line that starts at `offset` of `data`: one more
// than the line feeds before it.
uint64_t line_number_at(const uint8_t* data, size_t offset);

// The text of a bad line as its caller raises it: "{path}: line {n}: {reason}".
std::string describe_bad_line(std::string_view shown_path, uint64_t line_number, JsonlFault fault,
                              std::string_view field);

}  // namespace quorvex
