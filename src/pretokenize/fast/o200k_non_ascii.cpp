// The non-ASCII block paths of the o200k family, which both kernels of a kind
// call out of line for a block that holds, or follows, bytes of 0x80 and
// above. They decide the ASCII bytes of a block before its first byte of 0x80
// or above and leave the rest to the pretoken rules.
//
// Why the bytes before the first non-ASCII byte k are decided by the ASCII
// rules: whether a byte starts a pretoken depends on the bytes before it
// (classes, prefixes, tails, digit groups, contraction suffixes), except for a
// white-space run, whose last character stands alone or not by what follows
// the run, and a contraction, which reads the two bytes after its apostrophe
// (a byte of 0x80 or above there leaves it slow). So everything from the white-
// space run that holds byte k - 1, or from k, is left slow. A block after a
// non-ASCII byte within four bytes is left to the rules whole: its context
// would be a non-ASCII character, read by the rules in their own way where it
// is not UTF-8.
#include "pretokenize/fast/o200k_kernel.h"

namespace quorvex {

namespace {

template <bool kContractions>
[[gnu::always_inline]] inline O200kBlockMasks ascii_prefix(const uint8_t* text, size_t len, size_t n,
                                                           const ClassMasks& m, UpperSlash us) {
    using namespace o200k_detail;
    if (m.non_ascii == 0 || !cl100k_detail::ascii_before(text, n)) return ALL_SLOW;
    const unsigned k = lowest(m.non_ascii);
    if (k == 0) return ALL_SLOW;
    const uint64_t white = m.space | m.other_ws | m.crlf;
    unsigned from = k;
    if ((white >> (k - 1)) & 1) {
        const uint64_t gaps = ~white & cl100k_detail::bits_below(k - 1);
        from = gaps == 0 ? 0 : cl100k_detail::highest(gaps) + 1;
    }
    if (from == 0) return ALL_SLOW;
    const O200kBlockMasks r = ascii_block<kContractions>(text, len, n, m, us);
    const uint64_t slow = r.slow | (ALL_BITS << from);
    return {r.boundaries & ~slow, slow};
}

}  // namespace

QV_TARGET_VECTOR_LOOP O200kBlockMasks block_boundaries_o200k_non_ascii(const uint8_t* text, size_t len, size_t n,
                                                                       const ClassMasks& masks,
                                                                       UpperSlash upper_slash) {
    return ascii_prefix<true>(text, len, n, masks, upper_slash);
}

QV_TARGET_VECTOR_LOOP O200kBlockMasks block_boundaries_o200k_no_contractions_non_ascii(const uint8_t* text,
                                                                                       size_t len, size_t n,
                                                                                       const ClassMasks& masks,
                                                                                       UpperSlash upper_slash) {
    return ascii_prefix<false>(text, len, n, masks, upper_slash);
}

}  // namespace quorvex
