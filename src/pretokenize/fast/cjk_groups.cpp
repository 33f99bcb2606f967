// The CJK groups of the o200k long-word block path, built from CASE_CLASSES.
#include "pretokenize/fast/cjk_groups.h"

#include "pretokenize/unicode.h"

namespace quorvex {

// Fills six 32-byte tables, each bit set only when its test holds; the two loops visit every (i,
// bit) pair once, 256 pairs per table.
CjkGroups build_cjk_groups() {
    const uint8_t* classes = CASE_CLASSES.bytes();
    CjkGroups g{};
    // ORs the bit in; g{} starts every byte at zero, so a false test leaves the bit clear.
    const auto set = [](uint8_t(&table)[32], unsigned i, unsigned bit, bool on) {
        table[i] |= static_cast<uint8_t>(on ? 1u << bit : 0);
    };
    for (unsigned i = 0; i < 32; ++i) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            // Lead 0xE0 | (i >> 1), second byte's six bits ((i & 1) << 5) | (bit << 2) | 0..3.
            const uint32_t first = ((i >> 1) << 12) | ((((i & 1) << 5) | (bit << 2)) << 6);
            bool caseless = true, other = true;
            for (uint32_t cp = first; cp < first + 256; ++cp) {
                // Below 0x800 the three-byte form is overlong, and U+D800..U+DFFF are surrogates,
                // so one such code point clears the group's bit.
                const bool well_formed = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
                const unsigned c = nibble_class_in(classes, cp);
                caseless = caseless && well_formed && c == CASE_OTHER_LETTER;
                other = other && well_formed && c == CASE_OTHER;
            }
            set(g.three_caseless, i, bit, caseless);
            set(g.three_other, i, bit, other);
            // One bit per code point: i = 2, bit = 1 reads U+3011; i over 0..31 spans
            // U+3000..U+30FF.
            const unsigned kana = nibble_class_in(classes, 0x3000 | (i << 3) | bit);
            set(g.kana_caseless, i, bit, kana == CASE_OTHER_LETTER);
            set(g.kana_other, i, bit, kana == CASE_OTHER);
            // As for kana, spanning U+FF00..U+FFFF.
            const unsigned fullwidth = nibble_class_in(classes, 0xFF00 | (i << 3) | bit);
            set(g.fullwidth_caseless, i, bit, fullwidth == CASE_OTHER_LETTER);
            set(g.fullwidth_other, i, bit, fullwidth == CASE_OTHER);
        }
    }
    return g;
}

}  // namespace quorvex
