/*
 * Marks which patterns occur in texts using the overlapping matches of an Aho-Corasick automaton.
 * A flag vector and a count of set flags are shared across calls, so the search can stop once
 * every pattern has been seen. match_patterns runs this on one text. scan_forbidden runs it over a
 * batch, either serially with one flag vector carried from document to document, or in parallel
 * pieces that each keep their own flags and are ORed together at the end, and then turns the flags
 * into indices.
 */
#include "batch/forbidden.h"

#include <algorithm>

#include "util/pool.h"

namespace quorvex {

namespace {

// ORs the flags of one text into `flags`; `seen` counts the set ones.
void mark_patterns(const AhoCorasick& automaton, size_t pattern_count, const uint8_t* text, size_t len,
                   std::vector<bool>& flags, size_t& seen) {
    // `seen` can already be full from earlier documents, so a later text is not searched at all;
    // with pattern_count 0 this returns at once.
    if (seen == pattern_count) return;
    // The search of one text stops once every pattern has been seen.
    automaton.for_each_overlapping(text, len, [&](const AhoCorasickMatch& m) {
        // A repeated match of a flagged pattern leaves `seen` unchanged, so `seen` counts distinct
        // patterns and never passes pattern_count.
        if (!flags[m.pattern]) {
            flags[m.pattern] = true;
            ++seen;
        }
        return seen < pattern_count;
    });
}

}  // namespace

std::vector<bool> match_patterns(const AhoCorasick& automaton, size_t pattern_count, const uint8_t* text,
                                 size_t len) {
    std::vector<bool> flags(pattern_count, false);
    size_t seen = 0;
    mark_patterns(automaton, pattern_count, text, len, flags, seen);
    return flags;
}

std::optional<std::vector<uint32_t>> scan_forbidden(const AhoCorasick& automaton, size_t pattern_count,
                                                    std::span<const DocumentRef> documents, bool parallel) {
    std::vector<bool> flags(pattern_count, false);
    // With fewer than two documents there is nothing to split; the one `seen` lets every later
    // document be skipped once all patterns are found.
    if (!parallel || documents.size() < 2) {
        size_t seen = 0;
        for (const DocumentRef& d : documents) mark_patterns(automaton, pattern_count, d.data, d.len, flags, seen);
    } else {
        // Pieces of consecutive documents, each with flags of its own, ORed at the end.
        const size_t pieces = std::min(documents.size(), pool_thread_count() * 8);
        // Ceiling division: 100 documents with 8 threads give 64 pieces of 2, so pieces 50 to 63
        // start at 100 and stay all false.
        const size_t per_piece = (documents.size() + pieces - 1) / pieces;
        std::vector<std::vector<bool>> piece_flags(pieces);
        pool_for_each_index(pieces, [&](size_t p) {
            std::vector<bool> own(pattern_count, false);
            size_t seen = 0;
            const size_t end = std::min(documents.size(), (p + 1) * per_piece);
            for (size_t i = p * per_piece; i < end; ++i)
                mark_patterns(automaton, pattern_count, documents[i].data, documents[i].len, own, seen);
            // Each piece writes only its own slot, so the pool needs no lock.
            piece_flags[p] = std::move(own);
        });
        // OR does not depend on order, so the flags equal the serial ones.
        for (const std::vector<bool>& own : piece_flags)
            for (size_t k = 0; k < own.size(); ++k)
                if (own[k]) flags[k] = true;
    }
    std::vector<uint32_t> found;
    // Scanning k upward makes the indices ascending.
    for (size_t k = 0; k < pattern_count; ++k)
        if (flags[k]) found.push_back(static_cast<uint32_t>(k));
    if (found.empty()) return std::nullopt;
    return found;
}

}  // namespace quorvex
