/*
 * Lays out a batch's ids as one row-major matrix with a row per document. Each row is cut to a
 * budget, framed with prefix and suffix ids, and padded with pad_id on the left or right.
 * build_padded_rows checks the options, records each document's offset and row length, and
 * allocates the matrix already filled with pad_id. write_padded_row then fills only each row's
 * non-padding cells, either serially or in blocks of rows on the pool.
 */
#include "batch/padding.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <limits>
#include <new>

#include "util/pool.h"
#include "util/panic.h"

namespace quorvex {

namespace {

// What every row of one batch shares.
struct RowPlan {
    const BatchTokens& batch;
    const PadTruncateOptions& options;
    std::vector<uint64_t> offsets;  // of each document's first id in batch.tokens
    // The maximum uint64 when not truncating, so min(budget, n) is just n.
    uint64_t budget;                // document ids a row may keep
    // Cells per row; at least the longest row length.
    uint64_t width;
};

// Writes the non-padding cells of row i; the other cells keep pad_id.
void write_padded_row(const RowPlan& plan, size_t i, uint32_t* row) {
    const PadTruncateOptions& o = plan.options;
    const uint64_t n = plan.batch.lengths[i];
    const uint64_t kept = std::min(plan.budget, n);
    // Left truncation keeps the tail: n=10 with budget 6 gives kept 6 and skip 4, so ids 4 to 9
    // are kept.
    const uint64_t skip = o.truncate_left ? n - kept : 0;
    const uint64_t length = o.prefix.size() + kept + o.suffix.size();
    // Left padding moves the content to the row's end: width 8 with length 5 starts it at cell 3.
    uint32_t* out = row + (o.pad_left ? plan.width - length : 0);
    std::copy(o.prefix.begin(), o.prefix.end(), out);
    out += o.prefix.size();
    if (kept != 0) std::memcpy(out, plan.batch.tokens.data() + plan.offsets[i] + skip, kept * sizeof(uint32_t));
    out += kept;
    std::copy(o.suffix.begin(), o.suffix.end(), out);
}

}  // namespace

std::variant<PaddedRows, std::string> build_padded_rows(const BatchTokens& batch, const PadTruncateOptions& options,
                                                        bool parallel) {
    const uint64_t specials = options.prefix.size() + options.suffix.size();
    uint64_t budget = std::numeric_limits<uint64_t>::max();
    if (options.truncate) {
        if (!options.max_length) return std::string("truncate requires max_length");
        // For example, prefix 1 and suffix 1 with max_length 3 leave a budget of 1; max_length 1
        // is refused.
        if (*options.max_length < specials)
            return "max_length=" + std::to_string(*options.max_length) + " leaves no room for the " +
                   std::to_string(specials) + " special tokens added per sequence";
        budget = *options.max_length - specials;
    }

    const size_t rows = batch.lengths.size();
    std::vector<uint64_t> offsets;
    offsets.reserve(rows);
    PaddedRows out;
    out.row_lengths.reserve(rows);
    uint64_t offset = 0, longest = 0;
    for (size_t i = 0; i < rows; ++i) {
        offsets.push_back(offset);
        offset += batch.lengths[i];
        // Specials 2 with budget 510 turn a 600-id document into a row of 512.
        const uint64_t length = specials + std::min(budget, batch.lengths[i]);
        out.row_lengths.push_back(length);
        longest = std::max(longest, length);
    }
    // Without this, a row's copy could read past batch.tokens.
    QV_CHECK(offset == batch.tokens.size(), "batch lengths do not add up to its ids");

    out.width = longest;
    if (options.pad_to_max_length) {
        if (!options.max_length) return std::string("pad_to_max_length requires max_length");
        // Only possible without truncation, since a truncated row is at most specials plus budget,
        // which equals max_length.
        if (longest > *options.max_length)
            return "a sequence is " + std::to_string(longest) + " ids long but padding to max_length=" +
                   std::to_string(*options.max_length) +
                   " was requested without truncation; enable truncation or raise max_length";
        out.width = *options.max_length;
    }

    // rows x width cells at 4 bytes each, computed without wrap-around: a
    // matrix larger than any allocation can be is memory that cannot be had.
    if (out.width != 0 && rows > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(uint32_t) / out.width)
        throw std::bad_alloc();
    const size_t cells = rows * static_cast<size_t>(out.width);
    out.matrix = IdBuffer::filled(cells, options.pad_id);
    // Width 0 means every row is empty, so there is nothing to write.
    if (out.width == 0) return out;

    const RowPlan plan{batch, options, std::move(offsets), budget, out.width};
    uint32_t* const matrix = out.matrix.data();
    const size_t width = static_cast<size_t>(out.width);
    if (!parallel) {
        for (size_t i = 0; i < rows; ++i) write_padded_row(plan, i, matrix + i * width);
        return out;
    }
    // Blocks of whole rows, a few per pool thread; each row is written once.
    const size_t blocks = std::min(rows, pool_thread_count() * 4);
    // An empty batch padded to a nonzero max_length reaches here with zero blocks; the max keeps
    // the division defined.
    const size_t per_block = (rows + blocks - 1) / std::max<size_t>(blocks, 1);
    pool_for_each_index(blocks, [&](size_t b) {
        // Blocks hold disjoint rows, so the writes need no synchronization.
        const size_t end = std::min(rows, (b + 1) * per_block);
        for (size_t i = b * per_block; i < end; ++i) write_padded_row(plan, i, matrix + i * width);
    });
    return out;
}

}  // namespace quorvex
