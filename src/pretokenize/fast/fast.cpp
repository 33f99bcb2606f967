// The baseline helpers of the framework: the scalar block classifier and the
// record of one pretoken.
#include "pretokenize/fast/fast.h"

namespace quorvex {

ClassMasks classify_block_scalar(const uint8_t* text, size_t n) noexcept {
    ClassMasks m{};
    for (unsigned i = 0; i < 64; ++i) {
        const uint8_t b = text[n + i];
        const uint64_t at = uint64_t{1} << i;
        if (static_cast<uint8_t>((b | 0x20) - 0x61) <= 25) m.letter |= at;
        if (static_cast<uint8_t>(b - 0x30) <= 9) m.digit |= at;
        if (b == 0x20) m.space |= at;
        if (b == 0x0A || b == 0x0D) m.crlf |= at;
        else if (static_cast<uint8_t>(b - 0x09) <= 4) m.other_ws |= at;
        if (b & 0x80) m.non_ascii |= at;
        if (b == 0x27) m.apostrophe |= at;
    }
    return m;
}

PretokenRecord make_pretoken_record(const uint8_t* text, size_t len, size_t a, size_t b) {
    QV_CHECK(a < b && b <= len, "pretoken range out of bounds");
    PretokenRecord rec;
    write_pretoken_record<MulHash>(rec, text, len, a, b, PrefetchTarget{nullptr, 0});
    // Re-hash with this process's variant (an ordinary call into the SSE4.2
    // hash when it is selected; this is not a hot path).
    if (rec.key_hi != 0) rec.hash = cache_key_hash(rec.key_lo, rec.key_hi);
    return rec;
}

}  // namespace quorvex
