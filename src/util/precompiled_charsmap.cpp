// SentencePiece precompiled character maps: the darts-clone trie reader and
// the grapheme-cluster normalization.
#include "util/precompiled_charsmap.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstring>

#include "util/panic.h"
#include "util/utf8.h"

namespace quorvex {
namespace {

// Fields of one darts-clone unit (see darts.h of darts-clone):
//   bits 0-7    label (bit 31 is kept with it, so that a leaf unit never
//               equals a byte label)
//   bit 8       the node has a leaf child (its value sits at offset ^ 0)
//   bit 9       the offset is scaled by 2^8
//   bits 10-31  offset to the children
//   bits 0-30   the value, in a leaf unit
constexpr bool unit_has_leaf(uint32_t unit) { return ((unit >> 8) & 1) != 0; }
constexpr uint32_t unit_value(uint32_t unit) { return unit & ((1u << 31) - 1); }
constexpr uint32_t unit_label(uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
constexpr size_t unit_offset(uint32_t unit) { return size_t{unit >> 10} << ((unit & (1u << 9)) >> 6); }

uint32_t read_u32_le(const char* p) {
    uint8_t b[4];
    std::memcpy(b, p, 4);
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

// Byte length of the UTF-8 sequence that starts with `lead` (1 for a byte
// that cannot start one, so that every loop advances).
inline size_t utf8_sequence_length(uint8_t lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// One grapheme break iterator per thread: opening one loads ICU's rules, which
// is far too slow to do per text.
struct ThreadBreakIterator {
    UBreakIterator* iterator = nullptr;
    ~ThreadBreakIterator() {
        if (iterator != nullptr) ubrk_close(iterator);
    }
};

UBreakIterator* grapheme_iterator() {
    thread_local ThreadBreakIterator cell;
    if (cell.iterator == nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        cell.iterator = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status) || cell.iterator == nullptr) {
            cell.iterator = nullptr;
            internal_failure(std::string("cannot open the grapheme break iterator: ") + u_errorName(status));
        }
    }
    return cell.iterator;
}

// ICU's break iterators report 32-bit offsets; longer texts are cut into
// pieces of at most this many bytes, at places that are always cluster
// boundaries.
constexpr size_t MAX_BREAK_PIECE = size_t{1} << 30;

// A cut point at or before `limit` (0 < limit < text.size()) that is a
// grapheme boundary: between two ASCII bytes other than CR LF (no cluster rule
// joins two ASCII characters but CR LF). Failing that, in a text without
// such a pair in the last megabyte, the nearest character boundary.
size_t safe_cut(std::string_view text, size_t limit) {
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    const size_t floor = limit > (size_t{1} << 20) ? limit - (size_t{1} << 20) : 1;
    for (size_t i = limit; i >= floor && i > 0; --i) {
        if (t[i] < 0x80 && t[i - 1] < 0x80 && !(t[i - 1] == '\r' && t[i] == '\n')) return i;
    }
    size_t i = limit;
    while (i > 1 && (t[i] & 0xC0) == 0x80) --i;
    return i;
}

// Whether every leaf that a lookup can reach names a replacement that starts
// inside the replacement strings (or at their end: an empty replacement) and
// at a character boundary; the replacement then runs to the next NUL or the
// end, so it is UTF-8 too. Walks the trie from the root over every byte 1-255
// (a lookup stops at NUL), exactly as transform() moves: a position is only
// ever XORed with a byte and a unit's offset, so a position whose bits above
// the low 8 already lie past the array reaches no unit, and each reachable
// position is expanded once (a malformed trie may lead back to one). A lookup
// stops at the first leaf, so nothing behind a leaf is followed.
bool reachable_leaves_valid(const std::vector<uint32_t>& units, const std::string& replacements) {
    const size_t n = units.size();
    if (n == 0) return true;
    const size_t live = (n + 0xFF) & ~size_t{0xFF};  // positions from which some byte reaches a unit
    std::vector<bool> seen(live, false);
    std::vector<size_t> pending;
    auto visit = [&](size_t pos) {
        if (pos < live && !seen[pos]) {
            seen[pos] = true;
            pending.push_back(pos);
        }
    };
    visit(unit_offset(units[0]));
    while (!pending.empty()) {
        const size_t from = pending.back();
        pending.pop_back();
        for (uint32_t c = 1; c < 256; ++c) {
            const size_t pos = from ^ c;
            if (pos >= n || unit_label(units[pos]) != c) continue;
            const size_t next = pos ^ unit_offset(units[pos]);
            if (!unit_has_leaf(units[pos])) {
                visit(next);
                continue;
            }
            if (next >= n) continue;  // transform() finds no key there
            const size_t start = unit_value(units[next]);
            if (start > replacements.size()) return false;
            if (start < replacements.size() && (static_cast<uint8_t>(replacements[start]) & 0xC0) == 0x80) return false;
        }
    }
    return true;
}

}  // namespace

std::variant<PrecompiledCharsmap, std::string> PrecompiledCharsmap::parse(std::string_view blob) {
    if (blob.size() < 4) return std::string(CHARSMAP_PARSE_ERROR);
    const uint64_t trie_size = read_u32_le(blob.data());
    if (4 + trie_size > blob.size()) return std::string(CHARSMAP_PARSE_ERROR);
    PrecompiledCharsmap map;
    const size_t units = static_cast<size_t>(trie_size / 4);
    map.units_.resize(units);
    for (size_t i = 0; i < units; ++i) map.units_[i] = read_u32_le(blob.data() + 4 + 4 * i);
    std::string_view rest = blob.substr(static_cast<size_t>(4 + trie_size));
    if (!is_valid_utf8(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()))
        return std::string(CHARSMAP_PARSE_ERROR);
    map.replacements_.assign(rest);
    if (!reachable_leaves_valid(map.units_, map.replacements_)) return std::string(CHARSMAP_PARSE_ERROR);
    return map;
}

std::optional<std::string_view> PrecompiledCharsmap::transform(const uint8_t* text, size_t len) const {
    const size_t n = units_.size();
    if (n == 0) return std::nullopt;
    const uint32_t* units = units_.data();
    size_t pos = unit_offset(units[0]);
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = text[i];
        if (c == 0) break;
        pos ^= c;
        // Positions outside the array belong to no key.
        if (pos >= n) return std::nullopt;
        const uint32_t unit = units[pos];
        if (unit_label(unit) != c) return std::nullopt;
        pos ^= unit_offset(unit);
        if (unit_has_leaf(unit)) {
            if (pos >= n) return std::nullopt;
            const size_t start = unit_value(units[pos]);
            const size_t size = replacements_.size();
            // parse() has checked every leaf a lookup can reach.
            QV_CHECK(start <= size, "precompiled charsmap: replacement offset past the replacement strings");
            QV_CHECK(start == size || (static_cast<uint8_t>(replacements_[start]) & 0xC0) != 0x80,
                     "precompiled charsmap: replacement offset inside a UTF-8 sequence");
            const void* nul = std::memchr(replacements_.data() + start, 0, size - start);
            const size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - replacements_.data()) : size;
            return std::string_view(replacements_).substr(start, end - start);
        }
    }
    return std::nullopt;
}

void PrecompiledCharsmap::normalize(std::string_view text, std::string& out) const {
    while (text.size() > MAX_BREAK_PIECE) {
        const size_t cut = safe_cut(text, MAX_BREAK_PIECE);
        normalize(text.substr(0, cut), out);
        text.remove_prefix(cut);
    }
    if (text.empty()) return;

    UBreakIterator* iterator = grapheme_iterator();
    UErrorCode status = U_ZERO_ERROR;
    UText utext = UTEXT_INITIALIZER;
    // On every way out, a failed check in transform included: the iterator is
    // detached from the stack UText before it goes away, and the UText closed
    // (it owns heap storage).
    struct Attachment {
        UBreakIterator* iterator;
        UText* utext;
        ~Attachment() {
            static const UChar empty[1] = {0};
            UErrorCode detach = U_ZERO_ERROR;
            ubrk_setText(iterator, empty, 0, &detach);
            utext_close(utext);
        }
    } attachment{iterator, &utext};
    utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
    ubrk_setUText(iterator, &utext, &status);
    if (U_FAILURE(status)) internal_failure(std::string("grapheme segmentation failed: ") + u_errorName(status));
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    // The offsets of a UTF-8 UText are byte offsets.
    size_t start = static_cast<size_t>(ubrk_first(iterator));
    for (int32_t next = ubrk_next(iterator); next != UBRK_DONE; next = ubrk_next(iterator)) {
        const size_t end = static_cast<size_t>(next);
        if (end <= start || end > text.size()) break;  // never: the iterator moves forward within the text
        const uint8_t* cluster = t + start;
        const size_t cluster_len = end - start;
        start = end;
        if (cluster_len < 6) {
            if (std::optional<std::string_view> whole = transform(cluster, cluster_len)) {
                out.append(*whole);
                continue;
            }
        }
        for (size_t i = 0; i < cluster_len;) {
            size_t n = utf8_sequence_length(cluster[i]);
            if (n > cluster_len - i) n = cluster_len - i;
            if (std::optional<std::string_view> one = transform(cluster + i, n))
                out.append(*one);
            else
                out.append(reinterpret_cast<const char*>(cluster + i), n);
            i += n;
        }
    }
}

}  // namespace quorvex
