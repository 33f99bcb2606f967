// The o200k-family block steps shared by the kernels and non-ASCII block
// paths of both kinds; see o200k_family.h.
#include "pretokenize/fast/char_before_block.h"
#include "pretokenize/fast/o200k_family.h"
#include "pretokenize/unicode.h"
#include "util/panic.h"

namespace quorvex {

namespace {

// The longest run of tail bytes the look-back classifies.
constexpr size_t MAX_TAIL_RUN = 9;

inline bool is_line_break(uint8_t b) noexcept { return b == 0x0A || b == 0x0D; }

// Punctuation to the pretoken rules: an ASCII byte that is no letter, digit
// or white space (0x09-0x0D, 0x20).
inline bool ascii_punct(uint8_t b) noexcept {
    const bool letter = static_cast<uint8_t>((b | 0x20) - 'a') < 26;
    const bool digit = static_cast<uint8_t>(b - '0') < 10;
    const bool white = b == 0x20 || static_cast<uint8_t>(b - 0x09) < 5;
    return !letter && !digit && !white;
}

}  // namespace

TailRun punct_tail_run_o200k(const uint8_t* text, size_t len, size_t pos) {
    QV_CHECK(pos >= 1 && pos <= len, "index out of bounds: tail run position outside the text");
    // The run [r, pos): back from pos - 2 over at most nine bytes.
    size_t r = pos - 1;
    while (r > 0 && is_o200k_tail_byte(text[r - 1])) {
        --r;
        if (pos - r > MAX_TAIL_RUN) return TailRun::Undetermined;
    }
    if (r > 0) {
        // The character before the run, as the rules read it: it must be
        // well-formed, end right before the run and not be reached into by a
        // lead byte before it; otherwise the rules' characters there are not
        // a reader's.
        const CharsBeforeBlock near = chars_before_block(text, len, r);
        if (!near.well_formed || near.prior.start + near.prior.len != r) return TailRun::Undetermined;
        if (is_line_break(text[r])) {
            const uint32_t cp = near.prior.code_point;
            if (cp < 0x80) {
                if (ascii_punct(static_cast<uint8_t>(cp))) return TailRun::InTail;
            } else {
                const unsigned cls = case_class(cp);
                if (cls == CASE_OTHER) return TailRun::InTail;
                if (cls == CASE_MARK) return TailRun::Undetermined;
            }
        }
    }
    // A CR or LF after a "/" of the run is tail (from the start of the text,
    // or after anything but punctuation, the run's first "/" opens a
    // punctuation run).
    for (size_t j = r + 1; j < pos; ++j)
        if (is_line_break(text[j]) && text[j - 1] == '/') return TailRun::InTail;
    return TailRun::NotTail;
}

void block_context_o200k(BlockContext& out, const uint8_t* text, size_t len, size_t pos) {
    out = BlockContext{};
    switch (punct_tail_run_o200k(text, len, pos)) {
        case TailRun::Undetermined:
            out.undetermined = 1;
            return;
        case TailRun::InTail:
            out.punct_tail = 1;
            return;
        case TailRun::NotTail:
            break;
    }
    if (pos >= 2 && text[pos - 2] >= 0x80) {
        out.undetermined = 1;
        return;
    }
    const uint8_t c1 = text[pos - 1];
    if (c1 == '/')
        out.prev_punct = 1;
    else
        out.prev_ws = 1;
    if (pos >= 2) {
        const uint8_t c2 = text[pos - 2];
        out.prev_prefix_blocked = c2 == 0x20 || ascii_punct(c2);
    }
}

}  // namespace quorvex
