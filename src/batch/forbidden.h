// The forbidden-pattern scan: which of a set of patterns occur anywhere in
// the documents of a batch, by plain substring containment (every occurrence
// counts, overlapping and contained ones too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "batch/tokens.h"
#include "util/aho_corasick.h"

namespace quorvex {

// A compiled set of patterns (the native part of a _SubstringMatcher):
// immutable, searched by any number of threads at once.
struct SubstringMatcher {
    size_t pattern_count = 0;
    AhoCorasick automaton;  // over the patterns' bytes; pattern i has index i
};

// One flag per pattern: whether it occurs in the text. The search stops once
// every pattern has been seen.
std::vector<bool> match_patterns(const AhoCorasick& automaton, size_t pattern_count, const uint8_t* text,
                                 size_t len);

// The ascending indices of the patterns that occur in any document, or
// nothing when none does. With `parallel` the documents are scanned on the
// pool; the answer is the same.
std::optional<std::vector<uint32_t>> scan_forbidden(const AhoCorasick& automaton, size_t pattern_count,
                                                    std::span<const DocumentRef> documents, bool parallel);

}  // namespace quorvex
