/*
 * Checks a batch of document references before encoding: sums their lengths and finds the first
 * document, in input order, that fails the UTF-8 check or holds a byte from a given set.
 */
#include "batch/batch.h"

namespace quorvex {

uint64_t total_bytes(std::span<const DocumentRef> documents) {
    uint64_t total = 0;
    // Adds len over every document, so an empty span gives 0.
    for (const DocumentRef& d : documents) total += d.len;
    return total;
}

std::optional<InvalidDocument> first_invalid_document(std::span<const DocumentRef> documents) {
    // Stops at the first failing document, so later ones are never checked; i is its position in
    // the span.
    for (size_t i = 0; i < documents.size(); ++i)
        if (std::optional<Utf8Fault> fault = check_utf8_document(documents[i].data, documents[i].len))
            return InvalidDocument{i, *fault};
    return std::nullopt;
}

std::optional<InvalidDocument> first_unencodable_document(std::span<const DocumentRef> documents,
                                                          const ByteSet& unencodable) {
    if (unencodable.empty()) return std::nullopt;
    for (size_t i = 0; i < documents.size(); ++i) {
        const DocumentRef& d = documents[i];
        if (std::optional<UnencodableByte> found = find_unencodable_byte(unencodable, d.data, d.len))
            return InvalidDocument{i, *found};
    }
    return std::nullopt;
}

}  // namespace quorvex
