/*
 * Helpers for loading documents from a file held in memory: checking that a window lies inside its
 * file, choosing whether text is split, checking one plain document for invalid UTF-8 and
 * unencodable bytes, and wording a document fault with the file's path. Fault offsets are made
 * relative to the whole file, so the message can point into it.
 */
#include "input/documents.h"

#include "util/file.h"
#include "util/panic.h"

namespace quorvex {

namespace detail {

void check_window(std::span<const uint8_t> file, ByteRange range) {
    QV_CHECK(range.start <= range.end && range.end <= file.size(), "a window outside its file");
}

const std::string* splitting_separator(const TextFormat& text) {
    // Null means no splitting: an absent or empty separator makes the content one document.
    if (!text.separator || text.separator->empty()) return nullptr;
    return &*text.separator;
}

std::optional<DocumentFault> check_plain_document(std::span<const uint8_t> file, size_t file_index, size_t offset,
                                                  size_t len, const DocumentChecks& checks) {
    // UTF-8 is checked first, so a document with both faults reports invalid UTF-8. Offsets are
    // shifted to the file: a fault 3 bytes into a document at offset 100 is reported at 103.
    if (checks.utf8) {
        if (std::optional<Utf8Fault> fault = check_utf8_document(file.data() + offset, len)) {
            fault->valid_up_to += offset;
            return DocumentFault{file_index, offset, std::nullopt, *fault, std::nullopt};
        }
    }
    if (checks.unencodable != nullptr) {
        std::optional<UnencodableByte> found = find_unencodable_byte(*checks.unencodable, file.data() + offset, len);
        if (found) {
            found->offset += offset;
            return DocumentFault{file_index, offset, std::nullopt, std::nullopt, *found};
        }
    }
    return std::nullopt;
}

}  // namespace detail

std::string describe_document_fault(const DocumentFault& fault, const std::filesystem::path& path,
                                    std::span<const uint8_t> file, const FileFormat& format) {
    if (fault.bad_line) {
        // A bad line only comes from JSON Lines, whose format gives the field; its line number is
        // counted up to the fault's offset.
        const std::string_view field = std::get<JsonlFormat>(format).field;
        return describe_bad_line(display_path(path), line_number_at(file.data(), fault.offset), *fault.bad_line,
                                 field);
    }
    if (fault.unencodable_byte)
        return display_path(path) + ": " + describe_unencodable_byte(*fault.unencodable_byte, "the file");
    QV_CHECK(fault.invalid_utf8.has_value(), "a document fault without its reason");
    return display_path(path) + ": invalid UTF-8 in document: " + describe_utf8_fault(*fault.invalid_utf8);
}

}  // namespace quorvex
