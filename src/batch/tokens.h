// What goes into a batch and what comes out: document references read in
// place, and the ids of all documents back to back with one count each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/id_buffer.h"

namespace quorvex {

// One document: its bytes, read in place and never owned.
struct DocumentRef {
    const uint8_t* data;
    size_t len;
};

// The ids of all documents back to back, and one count per document, in input
// order; the counts add up to the number of ids.
struct BatchTokens {
    IdBuffer tokens;
    std::vector<uint64_t> lengths;
};

}  // namespace quorvex
