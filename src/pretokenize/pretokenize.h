// Pretokenization services for callers outside the pretokenizers: the
// pretoken-safe document splitter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex {

// Cuts one document into consecutive pieces of at least `target` bytes (0 is
// taken as 1), each cut placed where encoding the pieces one after another
// gives the ids of encoding the whole document.
//
// A cut is made only immediately before an ASCII space that follows an ASCII
// letter or digit and precedes an ASCII letter (a place where the byte-level
// split patterns start a new pretoken, the space prefixing the letter run), at
// the first such space at or after the current piece's start + target, and
// never strictly inside any occurrence, overlapping ones included, of an added
// token that contains a space (the only added tokens a cut at a space can
// split). The space starts the next piece.
//
// Result: half-open (start, end) byte ranges in order; the first starts at 0,
// each next one where the previous ended, the last ends at `len`; an empty
// document gives the one range (0, 0). Every range but the last is at least
// the target long. Any bytes are accepted; nothing but the result and the
// per-call finders is allocated.
std::vector<std::pair<size_t, size_t>> split_at_pretoken_boundaries(const uint8_t* text, size_t len, size_t target,
                                                                    std::span<const std::string_view> added_tokens);

}  // namespace quorvex
