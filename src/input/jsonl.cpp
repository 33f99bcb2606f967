/*
 * Reads JSON Lines documents one line at a time. next_jsonl_document moves a cursor kept in
 * JsonlDocuments, skips blank lines and takes the named top-level string field of each other line
 * into `document`. The first line that fails ends the sequence and leaves its offset and fault in
 * JsonlDocuments, which line_number_at and describe_bad_line turn into a message.
 */
#include "input/jsonl.h"

#include <cstring>

#include "util/json_reader.h"
#include "util/quoted_text.h"

namespace quorvex {

namespace {

// Only spaces, tabs and carriage returns make a line blank, so an empty line and a lone "\r" from
// CRLF text are both skipped.
bool is_blank(const uint8_t* line, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = line[i];
        if (b != ' ' && b != '\t' && b != '\r') return false;
    }
    return true;
}

JsonlFault fault_of(JsonLookup lookup) {
    switch (lookup) {
        case JsonLookup::NotObject: return JsonlFault::NotObject;
        case JsonLookup::Missing: return JsonlFault::MissingField;
        case JsonLookup::NotString: return JsonlFault::NotString;
        case JsonLookup::InvalidUtf8: return JsonlFault::InvalidUtf8;
        // Found is never passed here, because the caller returns before mapping it.
        case JsonLookup::InvalidJson:
        case JsonLookup::Found: break;
    }
    return JsonlFault::InvalidJson;
}

}  // namespace

std::string describe_jsonl_fault(JsonlFault fault, std::string_view field) {
    switch (fault) {
        case JsonlFault::InvalidJson: return "invalid JSON";
        case JsonlFault::NotObject: return "not a JSON object";
        case JsonlFault::MissingField: return "missing field " + quoted_text(field);
        case JsonlFault::NotString: return "field " + quoted_text(field) + " is not a string";
        case JsonlFault::InvalidUtf8: return "invalid UTF-8";
    }
    // Reached only for a value outside the listed faults.
    return "invalid JSON";
}

JsonlNext next_jsonl_document(JsonlDocuments& documents, std::string& document) {
    if (documents.ended) return JsonlNext::End;
    const uint8_t* const data = documents.data;
    const size_t len = documents.len;
    while (documents.position < len) {
        const size_t start = documents.position;
        const void* lf = std::memchr(data + start, '\n', len - start);
        const size_t stop = lf != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) : len;
        // The line excludes its line feed, and the cursor steps past it, or to `len` when the last
        // line has none.
        documents.position = lf != nullptr ? stop + 1 : len;
        if (is_blank(data + start, stop - start)) continue;
        const JsonLookup lookup = lookup_top_level_string(data + start, stop - start, documents.field, document);
        if (lookup == JsonLookup::Found) return JsonlNext::Document;
        // A bad line ends the sequence, so later calls return End and the recorded offset stays
        // put.
        documents.ended = true;
        documents.bad_line_offset = start;
        documents.bad_line_fault = fault_of(lookup);
        return JsonlNext::BadLine;
    }
    documents.ended = true;
    return JsonlNext::End;
}

uint64_t line_number_at(const uint8_t* data, size_t offset) {
    uint64_t lines = 1;
    for (const uint8_t* p = data; p < data + offset;) {
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(data + offset - p));
        if (lf == nullptr) break;
        ++lines;
        p = static_cast<const uint8_t*>(lf) + 1;
    }
    return lines;
}

std::string describe_bad_line(std::string_view shown_path, uint64_t line_number, JsonlFault fault,
                              std::string_view field) {
    std::string out(shown_path);
    out += ": line ";
    out += std::to_string(line_number);
    out += ": ";
    out += describe_jsonl_fault(fault, field);
    return out;
}

}  // namespace quorvex
