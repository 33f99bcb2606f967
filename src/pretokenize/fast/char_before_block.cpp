// The characters before a block; see char_before_block.h.
#include "pretokenize/fast/char_before_block.h"

namespace quorvex {

namespace {

// The character that holds byte `last`: it starts at the nearest byte at or
// below `last` that is not a continuation byte, found by stepping back over at
// most three. Length 0 when there is none within reach, or the bytes there
// are not a well-formed character that reaches `last`.
[[gnu::always_inline]] inline NearChar char_holding(const uint8_t* text, size_t len, size_t last) noexcept {
    size_t q = last;
    for (unsigned steps = 0; is_continuation(text[q]); ++steps) {
        if (steps == 3 || q == 0) return {q, 0, 0};
        --q;
    }
    const NearChar c = well_formed_char_at(text, len, q);
    if (c.len == 0 || q + c.len <= last) return {q, 0, 0};
    return c;
}

}  // namespace

Utf8BlockMasks utf8_block_masks_scalar(const uint8_t* text, size_t n) noexcept {
    Utf8BlockMasks m{0, 0, 0};
    for (unsigned i = 0; i < 64; ++i) {
        const uint8_t b = text[n + i];
        const uint64_t at = uint64_t{1} << i;
        if (is_continuation(b)) m.cont |= at;
        if (b >= 0xE0 && b < 0xF0) m.lead3 |= at;
        if (b >= 0xF0) m.lead4 |= at;
    }
    return m;
}

CharsBeforeBlock chars_before_block_general(const uint8_t* text, size_t len, size_t n) noexcept {
    CharsBeforeBlock out{};
    out.well_formed = true;
    if (n == 0) return out;
    out.has_prior = true;
    const size_t lo = n >= 4 ? n - 4 : 0;
    size_t r = lo;
    while (r < n && text[r] < 0x80) ++r;
    if (r == n) {
        // ASCII bytes before the block: no multi-byte character reaches byte
        // n - 1 or n - 2 (its lead would be one of these bytes).
        out.prior = {n - 1, 1, text[n - 1]};
        if (n >= 2) {
            out.has_before = true;
            out.before = {n - 2, 1, text[n - 2]};
        }
        return out;
    }
    // The characters from the sequence that holds byte r up to the block.
    NearChar c = char_holding(text, len, r);
    if (c.len == 0) return {};
    const size_t first = c.start;
    bool have_before = false;
    NearChar before{};
    while (c.start + c.len < n) {
        before = c;
        have_before = true;
        c = well_formed_char_at(text, len, c.start + c.len);
        if (c.len == 0) return {};
    }
    out.prior = c;
    if (have_before) {
        out.has_before = true;
        out.before = before;
    } else if (first > 0) {
        const NearChar b = char_holding(text, len, first - 1);
        if (b.len == 0 || b.start + b.len != first) return {};
        out.has_before = true;
        out.before = b;
    }
    return out;
}

}  // namespace quorvex
