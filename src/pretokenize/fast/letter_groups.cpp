// The letter groups of the vector kernels, built from BASIC_CLASSES.
#include "pretokenize/fast/letter_groups.h"

#include "pretokenize/unicode.h"

namespace quorvex {

namespace {

// The code points of U+0800-U+0FFF (`three`) and U+0080-U+07FF (`two`) that
// pass `wanted`, one bit each; below U+0080 a two-byte form is overlong.
template <class Wanted>
void code_point_tables(Wanted wanted, uint8_t (&three)[8][32], uint8_t (&two)[8][32]) {
    for (unsigned c = 0; c < 0x800; ++c) {
        if (wanted(0x0800 + c)) set_code_point_bit(three, c);
        if (c >= 0x80 && wanted(c)) set_code_point_bit(two, c);
    }
}

// The groups whose characters are all well-formed and all pass `wanted`.
template <class Wanted>
LetterGroups groups_where(Wanted wanted) {
    LetterGroups g{};
    for (unsigned i = 0; i < 32; ++i) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            // Two bytes: lead 0xC0 | i, code points (i << 6) | (bit << 3) | low.
            bool two = true;
            for (unsigned low = 0; low < 8 && two; ++low) {
                const uint32_t cp = (i << 6) | (bit << 3) | low;
                two = cp >= 0x80 && wanted(cp);
            }
            // Three bytes: lead 0xE0 | (i >> 1), second byte's six bits
            // ((i & 1) << 5) | (bit << 2) | low, third byte's six bits any.
            bool three = true;
            for (unsigned low = 0; low < 4 && three; ++low) {
                for (unsigned last = 0; last < 64 && three; ++last) {
                    const uint32_t cp = ((i >> 1) << 12) | ((((i & 1) << 5) | (bit << 2) | low) << 6) | last;
                    three = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) && wanted(cp);
                }
            }
            g.two[i] |= static_cast<uint8_t>(two ? 1u << bit : 0);
            g.three[i] |= static_cast<uint8_t>(three ? 1u << bit : 0);
        }
    }
    // U+3000-U+30FF and U+0800-U+0FFF, one bit per code point.
    for (unsigned c = 0; c < 256; ++c)
        g.kana[c >> 3] |= static_cast<uint8_t>(wanted(0x3000 + c) ? 1u << (c & 7) : 0);
    code_point_tables(wanted, g.indic, g.two_cp);
    return g;
}

}  // namespace

LetterGroups build_letter_groups() {
    const uint8_t* table = BASIC_CLASSES.bytes();
    LetterGroups g = groups_where([table](uint32_t cp) { return basic_class_in(table, cp) == BASIC_LETTER; });
    code_point_tables([table](uint32_t cp) { return basic_class_in(table, cp) == BASIC_OTHER; }, g.indic_other,
                      g.two_other);
    return g;
}

}  // namespace quorvex
