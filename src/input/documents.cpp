#include "input/documents.h"

#include "util/file.h"
#include "util/panic.h"

namespace quorvex {

namespace detail {

void check_window(std::span<const uint8_t> file, ByteRange range) {
    QV_CHECK(range.start <= range.end && range.end <= file.size(), "a window outside its file");
}

const std::string* splitting_separator(const TextFormat& text) {
    if (!text.separator || text.separator->empty()) return nullptr;
    return &*text.separator;
}

std::optional<DocumentFault> check_plain_document(std::span<const uint8_t> file, size_t file_index, size_t offset,
                                                  size_t len, bool check_utf8) {
    if (!check_utf8) return std::nullopt;
    std::optional<Utf8Fault> fault = check_utf8_document(file.data() + offset, len);
    if (!fault) return std::nullopt;
    fault->valid_up_to += offset;
    return DocumentFault{file_index, offset, std::nullopt, *fault};
}

}  // namespace detail

std::string describe_document_fault(const DocumentFault& fault, const std::filesystem::path& path,
                                    std::span<const uint8_t> file, const FileFormat& format) {
    if (fault.bad_line) {
        const std::string_view field = std::get<JsonlFormat>(format).field;
        return describe_bad_line(display_path(path), line_number_at(file.data(), fault.offset), *fault.bad_line,
                                 field);
    }
    QV_CHECK(fault.invalid_utf8.has_value(), "a document fault without its reason");
    return display_path(path) + ": invalid UTF-8 in document: " + describe_utf8_fault(*fault.invalid_utf8);
}

}  // namespace quorvex
