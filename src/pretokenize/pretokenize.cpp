// The pretoken-safe document splitter.
#include "pretokenize/pretokenize.h"

#include <algorithm>
#include <cstring>

namespace quorvex {

namespace {

constexpr bool is_ascii_letter(uint8_t b) noexcept { return static_cast<uint8_t>((b | 0x20) - 0x61) <= 25; }
constexpr bool is_ascii_digit(uint8_t b) noexcept { return static_cast<uint8_t>(b - 0x30) <= 9; }

// The added tokens a cut could split: those that contain a space.
struct SpaceTokens {
    std::vector<std::string_view> tokens;  // list order
    size_t max_len = 0;                    // longest of them; 0 when there is none

    explicit SpaceTokens(std::span<const std::string_view> added) {
        for (std::string_view token : added) {
            if (token.find(' ') == std::string_view::npos) continue;
            tokens.push_back(token);
            max_len = std::max(max_len, token.size());
        }
    }

    // Whether some occurrence [P, P + L) of a token has P < m < P + L. Such
    // an occurrence lies inside [m - (max_len - 1), m + max_len - 1), so only
    // that window is searched. Every occurrence counts, overlapping ones
    // included: each search resumes one byte after the last occurrence's
    // start. Resuming at its end instead would miss an occurrence that
    // overlaps one already found, and the encoder's leftmost-longest matching
    // may pick exactly that one ("a a a a" with the token "a a": the
    // occurrence at 4-7 covers the space at 5, the one at 2-5 does not).
    bool covers(const uint8_t* text, size_t len, size_t m) const {
        if (max_len == 0) return false;
        const size_t lo = m >= max_len - 1 ? m - (max_len - 1) : 0;
        const size_t hi = std::min(len, m + max_len - 1);
        const std::string_view window(reinterpret_cast<const char*>(text) + lo, hi - lo);
        for (std::string_view token : tokens) {
            for (size_t from = 0;;) {
                const size_t at = window.find(token, from);
                if (at == std::string_view::npos || lo + at >= m) break;
                if (lo + at + token.size() > m) return true;
                from = at + 1;
            }
        }
        return false;
    }
};

}  // namespace

std::vector<std::pair<size_t, size_t>> split_at_pretoken_boundaries(const uint8_t* text, size_t len, size_t target,
                                                                    std::span<const std::string_view> added_tokens) {
    const SpaceTokens space_tokens(added_tokens);
    const size_t size = std::max<size_t>(target, 1);
    std::vector<std::pair<size_t, size_t>> pieces;
    if (len == 0) {
        pieces.emplace_back(0, 0);
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        // start < len here. Too little is left for a cut with a letter after it.
        if (size >= len - start - 1) break;
        size_t cut = len;
        // Candidates m from start + size while m + 1 < len; only spaces can pass.
        for (size_t m = start + size; m + 1 < len; ++m) {
            const void* space = std::memchr(text + m, ' ', len - 1 - m);
            if (space == nullptr) break;
            m = static_cast<size_t>(static_cast<const uint8_t*>(space) - text);
            const uint8_t before = text[m - 1];  // m > start >= 0, so m >= 1
            if (!is_ascii_letter(before) && !is_ascii_digit(before)) continue;
            if (!is_ascii_letter(text[m + 1])) continue;
            if (space_tokens.covers(text, len, m)) continue;
            cut = m;
            break;
        }
        if (cut == len) break;
        pieces.emplace_back(start, cut);
        start = cut;
    }
    pieces.emplace_back(start, len);
    return pieces;
}

}  // namespace quorvex
