// Padded rows: the ids of a batch assembled into one rectangular matrix, one
// row per document, cut to a length limit and framed with special ids as a
// PadTruncate says, and each row's real length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "batch/tokens.h"
#include "util/id_buffer.h"

namespace quorvex {

// The fields of a PadTruncate, copied for the lock-free phase.
struct PadTruncateOptions {
    uint32_t pad_id = 0;
    std::optional<uint64_t> max_length;
    bool pad_to_max_length = false;
    bool truncate = false;
    bool pad_left = false;
    bool truncate_left = false;
    std::vector<uint32_t> prefix;
    std::vector<uint32_t> suffix;
};

struct PaddedRows {
    IdBuffer matrix;                   // rows x width cells, row-major
    std::vector<uint64_t> row_lengths;  // the cells of each row that are not padding
    uint64_t width = 0;
};

// The padded rows of a batch, or the message of the ValueError that refuses
// the options: "truncate requires max_length", "max_length={} leaves no room
// for the {} special tokens added per sequence", "pad_to_max_length requires
// max_length", "a sequence is {} ids long but padding to max_length={} was
// requested without truncation; enable truncation or raise max_length", in
// that order of checking. With `parallel` the rows are written on the pool.
// A matrix beyond any possible allocation, like one the heap refuses, is
// std::bad_alloc (MemoryError).
std::variant<PaddedRows, std::string> build_padded_rows(const BatchTokens& batch, const PadTruncateOptions& options,
                                                        bool parallel);

}  // namespace quorvex
