#include "bpe/added_tokens.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "bpe/sp_normalize.h"
#include "pretokenize/unicode_additions.h"
#include "util/panic.h"

namespace quorvex {

namespace {

// The code point of the valid UTF-8 sequence that begins at text[i], with its
// length in *n; nothing (and *n = 1) when no valid sequence begins there.
std::optional<uint32_t> decode_at(std::string_view text, size_t i, size_t* n) {
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    const size_t left = text.size() - i;
    const uint8_t b = t[i];
    *n = 1;
    if (b < 0x80) return b;
    auto continuation = [&](size_t k) { return k < left && (t[i + k] & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) {
        if (!continuation(1)) return std::nullopt;
        *n = 2;
        return (uint32_t{b & 0x1Fu} << 6) | (t[i + 1] & 0x3Fu);
    }
    if (b >= 0xE0 && b <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return std::nullopt;
        const uint32_t c = (uint32_t{b & 0x0Fu} << 12) | (uint32_t{t[i + 1] & 0x3Fu} << 6) | (t[i + 2] & 0x3Fu);
        if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        *n = 3;
        return c;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return std::nullopt;
        const uint32_t c = (uint32_t{b & 0x07u} << 18) | (uint32_t{t[i + 1] & 0x3Fu} << 12) |
                           (uint32_t{t[i + 2] & 0x3Fu} << 6) | (t[i + 3] & 0x3Fu);
        if (c < 0x10000 || c > 0x10FFFF) return std::nullopt;
        *n = 4;
        return c;
    }
    return std::nullopt;
}

// The code point of the valid sequence that ends just before text[end], or
// nothing.
std::optional<uint32_t> decode_before(std::string_view text, size_t end, size_t* start) {
    size_t s = end - 1;
    while (s > 0 && end - s < 4 && (static_cast<uint8_t>(text[s]) & 0xC0) == 0x80) --s;
    size_t n = 1;
    const std::optional<uint32_t> c = decode_at(text, s, &n);
    *start = s;
    if (!c || s + n != end) {
        *start = end - 1;
        return std::nullopt;
    }
    return c;
}

// The length of the White_Space run that begins text[from, ...).
size_t white_space_from(std::string_view text, size_t from) {
    size_t i = from;
    while (i < text.size()) {
        size_t n = 1;
        const std::optional<uint32_t> c = decode_at(text, i, &n);
        if (!c || !is_white_space(*c)) break;
        i += n;
    }
    return i - from;
}

// Where the White_Space run that ends text[from, to) begins.
size_t white_space_start(std::string_view text, size_t from, size_t to) {
    size_t end = to;
    while (end > from) {
        size_t start = 0;
        const std::optional<uint32_t> c = decode_before(text, end, &start);
        if (!c || start < from || !is_white_space(*c)) break;
        end = start;
    }
    return end;
}

// Whether a code point this ICU has unassigned is a word character in the
// Unicode the split patterns take (unicode_additions.h): a letter, a letter
// number or a mark (all Alphabetic or marks there), a decimal digit or a
// connector.
bool is_later_word_character(UChar32 c) {
    if (u_charType(c) != U_UNASSIGNED) return false;
    const auto* after = std::upper_bound(std::begin(UNICODE_ADDITIONS), std::end(UNICODE_ADDITIONS),
                                         static_cast<uint32_t>(c),
                                         [](uint32_t cp, const UnicodeAddition& a) { return cp < a.first; });
    if (after == std::begin(UNICODE_ADDITIONS)) return false;
    const UnicodeAddition& a = *std::prev(after);
    if (static_cast<uint32_t>(c) > a.last) return false;
    return (U_MASK(a.category) & (U_GC_L_MASK | U_GC_NL_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

}  // namespace

bool is_word_character(uint32_t code_point) {
    const UChar32 c = static_cast<UChar32>(code_point);
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
           u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL) || is_later_word_character(c);
}

AddedTokenCutter::Cut AddedTokenCutter::cut(const AddedTokenFlags& flags, size_t start, size_t end) {
    QV_CHECK(start <= end && end <= text_.size(), "added-token match out of range");
    if (flags.single_word) {
        size_t before = 0, n = 1;
        std::optional<uint32_t> c;
        if (start > 0 && (c = decode_before(text_, start, &before)) && is_word_character(*c)) return Cut{};
        if (end < text_.size() && (c = decode_at(text_, end, &n)) && is_word_character(*c)) return Cut{};
    }
    size_t token_start = start;
    if (flags.lstrip) token_start = start > pos_ ? white_space_start(text_, pos_, start) : pos_;
    size_t token_end = end;
    if (flags.rstrip) {
        if (end < run_from_ || end > run_to_) {
            run_from_ = end;
            run_to_ = end + white_space_from(text_, end);
        }
        token_end = run_to_;
    }
    if (token_start >= token_end) return Cut{};  // then token_start is pos_: no segment either
    Cut cut{pos_ < token_start ? text_.substr(pos_, token_start - pos_) : std::string_view(), true};
    pos_ = token_end;
    return cut;
}

}  // namespace quorvex
