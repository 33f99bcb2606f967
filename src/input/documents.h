// The documents of a loaded file window, in order, and what stops them: a JSON
// Lines line that yields no string, or a plain-text document that is not
// UTF-8 where the reader asks for UTF-8, or that holds a byte the reader is
// told to refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "input/file_source.h"
#include "input/input.h"
#include "input/jsonl.h"
#include "util/byte_set.h"
#include "util/utf8.h"

namespace quorvex {

// Why the documents of a loaded file could not all be read. Offsets count
// from the start of the file's (decompressed) bytes.
struct DocumentFault {
    size_t file = 0;
    uint64_t offset = 0;                    // where the bad line or the document starts
    std::optional<JsonlFault> bad_line;     // the line's reason
    std::optional<Utf8Fault> invalid_utf8;  // its valid_up_to counted from the file's start
    std::optional<UnencodableByte> unencodable_byte;  // its offset counted from the file's start
};

// What each plain-text document is checked for before it is visited.
struct DocumentChecks {
    bool utf8 = false;                     // that it is valid UTF-8
    const ByteSet* unencodable = nullptr;  // that it holds none of these bytes (null: any byte)
};

// Calls `visit(bytes, len)` for each document of file[range] under `format`,
// in order; a JSON Lines line that yields no string ends the documents and is
// returned. Each plain-text document is checked first as `checks` asks, and
// the first that fails ends them (JSON Lines documents are UTF-8 by
// construction, and so hold none of the bytes a vocabulary may lack).
template <class Visit>
std::optional<DocumentFault> visit_documents(std::span<const uint8_t> file, size_t file_index, ByteRange range,
                                             const FileFormat& format, const DocumentChecks& checks, Visit&& visit);

// The text a fault is raised with: "{path}: line {n}: {reason}" for a bad
// line (n counted from 1 in the file's bytes), "{path}: invalid UTF-8 in
// document: {description}" (the index counted from the file's start) or
// "{path}: byte 0xc0 at offset {n} of the file has no token in the
// vocabulary". `file` is the loaded file the fault was found in, `path` its
// path.
std::string describe_document_fault(const DocumentFault& fault, const std::filesystem::path& path,
                                    std::span<const uint8_t> file, const FileFormat& format);

// ---------------------------------------------------------------------------

namespace detail {
// A window outside its file is a failed check.
void check_window(std::span<const uint8_t> file, ByteRange range);
// The separator that splits a text file into pieces: one of a byte or more;
// null when each file is one document.
const std::string* splitting_separator(const TextFormat& text);
// The fault of the plain-text document file[offset, offset + len) that
// `checks` finds: not UTF-8, else a byte to refuse.
std::optional<DocumentFault> check_plain_document(std::span<const uint8_t> file, size_t file_index, size_t offset,
                                                  size_t len, const DocumentChecks& checks);
}  // namespace detail

template <class Visit>
std::optional<DocumentFault> visit_documents(std::span<const uint8_t> file, size_t file_index, ByteRange range,
                                             const FileFormat& format, const DocumentChecks& checks, Visit&& visit) {
    detail::check_window(file, range);
    const uint8_t* const base = file.data();

    if (const auto* jsonl = std::get_if<JsonlFormat>(&format)) {
        JsonlDocuments documents(base + range.start, range.end - range.start, jsonl->field);
        std::string document;
        for (;;) {
            switch (next_jsonl_document(documents, document)) {
                case JsonlNext::Document:
                    visit(reinterpret_cast<const uint8_t*>(document.data()), document.size());
                    continue;
                case JsonlNext::End:
                    return std::nullopt;
                case JsonlNext::BadLine:
                    return DocumentFault{file_index, range.start + documents.bad_line_offset,
                                         documents.bad_line_fault, std::nullopt, std::nullopt};
            }
        }
    }

    // Plain text: a document is checked, when asked, just before it is visited.
    auto one = [&](const uint8_t* data, size_t len) -> std::optional<DocumentFault> {
        std::optional<DocumentFault> fault =
            detail::check_plain_document(file, file_index, static_cast<size_t>(data - base), len, checks);
        if (!fault) visit(data, len);
        return fault;
    };
    const std::string* separator = detail::splitting_separator(std::get<TextFormat>(format));
    if (separator == nullptr) return one(base + range.start, range.end - range.start);
    DocumentSplitter splitter(base, file.size(), range.start, range.end,
                              std::span(reinterpret_cast<const uint8_t*>(separator->data()), separator->size()));
    while (std::optional<std::span<const uint8_t>> piece = next_document(splitter))
        if (std::optional<DocumentFault> fault = one(piece->data(), piece->size())) return fault;
    return std::nullopt;
}

}  // namespace quorvex
