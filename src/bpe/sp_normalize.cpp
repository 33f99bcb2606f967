// The SentencePiece normalizer steps and Metaspace.
//
// Every step first asks whether it would change anything (is the pattern
// there, are there two spaces in a row, is there white space to strip) and
// returns the text untouched when not, so the common case costs one scan and
// no allocation. SSE2 is part of baseline x86-64, so the byte scans below use
// it without a dispatch.
#include "bpe/sp_normalize.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "util/panic.h"
#include "util/utf8.h"

namespace quorvex {
namespace {

// Copies `text` into `out` with every byte `from` turned into `to`: 32 bytes
// at a time, then 8, then one.
void substitute_byte(std::string_view text, uint8_t from, uint8_t to, std::string& out) {
    out.resize(text.size());
    const auto* src = reinterpret_cast<const uint8_t*>(text.data());
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    const size_t n = text.size();
    size_t i = 0;
    const __m128i vfrom = _mm_set1_epi8(static_cast<char>(from));
    const __m128i vto = _mm_set1_epi8(static_cast<char>(to));
    for (; i + 32 <= n; i += 32) {
        for (size_t h = 0; h < 32; h += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + h));
            const __m128i m = _mm_cmpeq_epi8(v, vfrom);
            const __m128i r = _mm_or_si128(_mm_and_si128(m, vto), _mm_andnot_si128(m, v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + h), r);
        }
    }
    const uint64_t ones = 0x0101010101010101ull;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, src + i, 8);
        // High bit of each byte of `hit` marks a byte equal to `from` (exact:
        // the zero-byte test below has no false positives when used this way).
        const uint64_t x = w ^ (ones * from);
        const uint64_t hit = ~(((x & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | x | 0x7F7F7F7F7F7F7F7Full);
        const uint64_t mask = (hit >> 7) * 0xFF;
        const uint64_t r = (w & ~mask) | ((ones * to) & mask);
        std::memcpy(dst + i, &r, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] == from ? to : src[i];
}

// Offset of the first byte at or after `from` that is not printable ASCII
// (outside 0x20-0x7E), or `len`; 16 bytes at a time.
size_t find_not_printable(const uint8_t* t, size_t from, size_t len) {
    size_t i = from;
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    for (; i + 16 <= len; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
        // Signed compare: bytes of 0x80 and above are negative, so below 0x20 too.
        const __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
        if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    for (; i < len; ++i)
        if (t[i] < 0x20 || t[i] > 0x7E) return i;
    return len;
}

bool apply_prepend(const NormalizerStep::Prepend& s, std::string_view text, std::string& out) {
    if (text.empty()) return false;
    out.clear();
    out.reserve(s.prepend.size() + text.size());
    out.append(s.prepend);
    out.append(text);
    return true;
}

bool apply_replace(const NormalizerStep::Replace& s, std::string_view text, std::string& out) {
    const std::string& pattern = s.pattern;
    if (pattern.empty()) {
        // Matches before every character and at the end.
        out.clear();
        const auto* t = reinterpret_cast<const uint8_t*>(text.data());
        for (size_t i = 0; i < text.size();) {
            out.append(s.content);
            size_t n = utf8_length(t[i]);
            if (n > text.size() - i) n = text.size() - i;
            out.append(text.data() + i, n);
            i += n;
        }
        out.append(s.content);
        return true;
    }
    size_t at = text.find(pattern);
    if (at == std::string_view::npos) return false;
    if (pattern.size() == 1 && s.content.size() == 1) {
        substitute_byte(text, static_cast<uint8_t>(pattern[0]), static_cast<uint8_t>(s.content[0]), out);
        return true;
    }
    out.clear();
    out.reserve(text.size() + (s.content.size() > pattern.size() ? text.size() / 4 : 0));
    size_t pos = 0;
    while (at != std::string_view::npos) {
        out.append(text.data() + pos, at - pos);
        out.append(s.content);
        pos = at + pattern.size();
        at = text.find(pattern, pos);
    }
    out.append(text.data() + pos, text.size() - pos);
    return true;
}

bool apply_replace_space_runs(const NormalizerStep::ReplaceSpaceRuns& s, std::string_view text, std::string& out) {
    size_t at = text.find("  ");
    if (at == std::string_view::npos) return false;
    out.clear();
    out.reserve(text.size());
    size_t pos = 0;
    while (at != std::string_view::npos) {
        out.append(text.data() + pos, at - pos);
        size_t end = at + 2;
        while (end < text.size() && text[end] == ' ') ++end;
        out.append(s.content);
        pos = end;
        at = text.find("  ", pos);
    }
    out.append(text.data() + pos, text.size() - pos);
    return true;
}

bool apply_strip(const NormalizerStep::Strip& s, std::string_view text, std::string& out) {
    size_t begin = s.strip_left ? leading_white_space(text) : 0;
    size_t end = s.strip_right ? trailing_white_space_start(text) : text.size();
    if (end < begin) end = begin;  // all white space
    if (begin == 0 && end == text.size()) return false;
    out.assign(text.data() + begin, end - begin);
    return true;
}

bool apply_precompiled_step(const PrecompiledStep& s, std::string_view text, std::string& out) {
    // The charsmap may change any non-ASCII text; only pure printable ASCII
    // under the shortcut is known untouched without a look.
    if (s.printable_ascii_unchanged) {
        const auto* t = reinterpret_cast<const uint8_t*>(text.data());
        if (find_not_printable(t, 0, text.size()) == text.size()) return false;
    }
    out.clear();
    apply_precompiled(s, text, out);
    if (out == text) return false;
    return true;
}

// The start group of a text: its leading bytes whose characters stand, in the
// reference library's alignment of normalized text to the input, at the
// input's first character. It is a prefix of the text (alignments only grow)
// and starts as the first character. `before` is the text a step was given,
// `after` its result, `group` the byte length of the group in `before`; the
// result is its length in `after`:
// - Prepend: the new characters align with the first character.
// - Strip: the characters removed at the left leave the group.
// - Replace and ReplaceSpaceRuns: a match's content aligns with the last
//   character of the match, so a match inside the group keeps its content in
//   it, and one that reaches past the group ends the group where it starts.
//   An empty pattern's insertions before the group's characters join it.
// - Precompiled: a charsmap keeps the first character's alignment, even when it
//   deletes that character (the next one takes it); the group is taken as the
//   first character of the result (exact unless Prepend built a longer group
//   that the charsmap then rewrites).
size_t start_group_after(const NormalizerStep& step, std::string_view before, std::string_view after, size_t group) {
    if (group == 0 || after.empty()) return 0;
    // Grows or shrinks the group for matches [a, b) of `before` replaced by
    // `content_size` bytes, given left to right by next(from) (npos when none).
    auto replaced = [&](auto&& next_match, size_t content_size) {
        ptrdiff_t delta = 0;
        size_t from = 0;
        for (;;) {
            const auto [a, b] = next_match(from);
            if (a == std::string_view::npos || a >= group) break;
            if (b > group) return static_cast<size_t>(static_cast<ptrdiff_t>(a) + delta);
            delta += static_cast<ptrdiff_t>(content_size) - static_cast<ptrdiff_t>(b - a);
            from = b;
        }
        return static_cast<size_t>(static_cast<ptrdiff_t>(group) + delta);
    };
    return std::visit(
        [&](const auto& s) -> size_t {
            using S = std::decay_t<decltype(s)>;
            using Match = std::pair<size_t, size_t>;
            if constexpr (std::is_same_v<S, NormalizerStep::Prepend>) {
                return group + s.prepend.size();
            } else if constexpr (std::is_same_v<S, NormalizerStep::Strip>) {
                const size_t left = s.strip_left ? leading_white_space(before) : 0;
                return std::min(group > left ? group - left : 0, after.size());
            } else if constexpr (std::is_same_v<S, NormalizerStep::Replace>) {
                if (s.pattern.empty()) {
                    size_t characters = 0;
                    for (size_t i = 0; i < group; i += utf8_length(static_cast<uint8_t>(before[i]))) ++characters;
                    return group + characters * s.content.size();
                }
                // Only matches starting inside the group matter.
                const std::string_view head = before.substr(0, std::min(before.size(), group + s.pattern.size() - 1));
                return replaced(
                    [&](size_t from) -> Match {
                        const size_t a = head.find(s.pattern, from);
                        return {a, a == std::string_view::npos ? a : a + s.pattern.size()};
                    },
                    s.content.size());
            } else if constexpr (std::is_same_v<S, NormalizerStep::ReplaceSpaceRuns>) {
                return replaced(
                    [&](size_t from) -> Match {
                        for (size_t i = from; i < group && i + 1 < before.size(); ++i) {
                            if (before[i] != ' ' || before[i + 1] != ' ') continue;
                            size_t j = i + 2;
                            while (j < before.size() && before[j] == ' ') ++j;
                            return {i, j};
                        }
                        return {std::string_view::npos, std::string_view::npos};
                    },
                    s.content.size());
            } else {
                return utf8_length(static_cast<uint8_t>(after[0]));
            }
        },
        step.step);
}

}  // namespace

bool is_white_space(uint32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

size_t leading_white_space(std::string_view text) {
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        size_t n = 1;
        uint32_t c = decode_valid_utf8(t, text.size(), i, &n);
        if (!is_white_space(c)) break;
        i += n;
    }
    return i;
}

size_t trailing_white_space_start(std::string_view text) {
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    size_t end = text.size();
    while (end > 0) {
        size_t start = end - 1;
        while (start > 0 && end - start < 4 && (t[start] & 0xC0) == 0x80) --start;
        size_t n = 1;
        uint32_t c = decode_valid_utf8(t, text.size(), start, &n);
        if (start + n != end || !is_white_space(c)) break;
        end = start;
    }
    return end;
}

std::string_view apply_normalizers(const std::vector<NormalizerStep>& steps, std::string_view text,
                                   NormalizeBuffers& buffers, size_t* start_group) {
    std::string_view current = text;
    size_t group = text.empty() ? 0 : utf8_length(static_cast<uint8_t>(text[0]));
    for (const NormalizerStep& step : steps) {
        const std::string_view before = current;
        // Write into the buffer that does not hold `current`.
        std::string& out = (!current.empty() && current.data() == buffers.a.data()) ? buffers.b : buffers.a;
        const bool changed = std::visit(
            [&](const auto& s) -> bool {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, NormalizerStep::Prepend>) return apply_prepend(s, current, out);
                else if constexpr (std::is_same_v<S, NormalizerStep::Replace>) return apply_replace(s, current, out);
                else if constexpr (std::is_same_v<S, NormalizerStep::ReplaceSpaceRuns>)
                    return apply_replace_space_runs(s, current, out);
                else if constexpr (std::is_same_v<S, NormalizerStep::Strip>) return apply_strip(s, current, out);
                else return apply_precompiled_step(s, current, out);
            },
            step.step);
        if (changed) current = out;
        if (start_group != nullptr && changed) group = start_group_after(step, before, current, group);
    }
    if (start_group != nullptr) *start_group = group;
    return current;
}

std::string_view apply_metaspace(uint8_t metaspace_split, PrependScheme prepend_scheme, std::string_view text,
                                 bool first, std::string& storage) {
    if (metaspace_split == 2 || text.empty()) return text;
    const bool prefix = prepend_scheme == PrependScheme::Always || (prepend_scheme == PrependScheme::First && first);
    const bool has_space = text.find(' ') != std::string_view::npos;
    // After the spaces are replaced the text begins with U+2581 exactly when it
    // began with a space or with U+2581.
    const bool add_prefix = prefix && text[0] != ' ' && text.substr(0, 3) != METASPACE;
    if (!has_space && !add_prefix) return text;
    storage.clear();
    storage.reserve(text.size() + 3 + (has_space ? text.size() / 2 : 0));
    if (add_prefix) storage.append(METASPACE);
    size_t pos = 0;
    for (size_t at = text.find(' '); at != std::string_view::npos; at = text.find(' ', pos)) {
        storage.append(text.data() + pos, at - pos);
        storage.append(METASPACE);
        pos = at + 1;
    }
    storage.append(text.data() + pos, text.size() - pos);
    return storage;
}

void apply_precompiled(const PrecompiledStep& s, std::string_view text, std::string& out) {
    const PrecompiledCharsmap& charsmap = *s.charsmap;
    if (!s.printable_ascii_unchanged) {
        charsmap.normalize(text, out);
        return;
    }
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    const size_t len = text.size();
    size_t p = 0;
    while (p < len) {
        const size_t q = find_not_printable(t, p, len);
        if (q == len) {
            out.append(text.data() + p, len - p);
            break;
        }
        const uint8_t b = t[q];
        if (b < 0x80) {  // a control byte: 0x00-0x1F or 0x7F
            out.append(text.data() + p, q - p);
            if (b == '\r' && q + 1 < len && t[q + 1] == '\n') {
                if (s.crlf_replacement) out.append(*s.crlf_replacement);
                else out.append("\r\n");
                p = q + 2;
            } else {
                if (s.ascii_replacements[b]) out.append(*s.ascii_replacements[b]);
                else out.push_back(static_cast<char>(b));
                p = q + 1;
            }
            continue;
        }
        // Non-ASCII: hand a span to the charsmap that holds every cluster that
        // may join with it: the printable byte just before it (a base that a
        // combining mark extends), the run of non-ASCII bytes and printable
        // bytes between them, and one printable byte after (which a preceding
        // prepend character may take in).
        const size_t span_start = q > p ? q - 1 : q;
        out.append(text.data() + p, span_start - p);
        size_t i = q;
        while (i < len) {
            const uint8_t c = t[i];
            if (c >= 0x80) {
                ++i;
                continue;
            }
            if (c < 0x20 || c == 0x7F) break;
            if (i + 1 < len && t[i + 1] >= 0x80) {
                ++i;
                continue;
            }
            ++i;  // one printable byte followed by ASCII or the end, then stop
            break;
        }
        charsmap.normalize(text.substr(span_start, i - span_start), out);
        p = i;
    }
}

bool is_space_to_metaspace(const NormalizerStep& step) {
    const auto* r = std::get_if<NormalizerStep::Replace>(&step.step);
    return r != nullptr && r->pattern == " " && r->content == METASPACE;
}

PrecompiledStep precompiled_ascii_table(std::shared_ptr<const PrecompiledCharsmap> charsmap) {
    PrecompiledStep step;
    for (unsigned c = 0; c < 128; ++c) {
        const uint8_t byte = static_cast<uint8_t>(c);
        std::optional<std::string_view> r = charsmap->transform(&byte, 1);
        if (r && !(r->size() == 1 && static_cast<uint8_t>((*r)[0]) == byte)) {
            step.ascii_replacements[c] = std::string(*r);
            if (c >= 0x20 && c <= 0x7E) step.printable_ascii_unchanged = false;
        }
    }
    // CR LF is one grapheme cluster: the charsmap replaces it whole by its
    // shortest key's replacement, and without a key looks CR and LF up one at
    // a time (an LF key alone still changes the pair).
    const uint8_t crlf[2] = {'\r', '\n'};
    if (std::optional<std::string_view> r = charsmap->transform(crlf, 2)) {
        step.crlf_replacement = std::string(*r);
    } else if (step.ascii_replacements['\r'] || step.ascii_replacements['\n']) {
        step.crlf_replacement =
            step.ascii_replacements['\r'].value_or("\r") + step.ascii_replacements['\n'].value_or("\n");
    }
    step.charsmap = std::move(charsmap);
    return step;
}

}  // namespace quorvex
