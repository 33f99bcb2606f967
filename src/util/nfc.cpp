#include "util/nfc.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uniset.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "util/panic.h"
#include "util/utf8.h"

namespace quorvex {

namespace {

// The number of equal bytes at the start of a and b (n bytes each).
size_t common_prefix(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
    size_t i = 0;
    // Whole blocks by the C library's vector compare, then the block that differs.
    while (i + 4096 <= n && std::memcmp(a + i, b + i, 4096) == 0) i += 4096;
    for (; i + 32 <= n; i += 32) {
        uint64_t differ = 0;
        for (size_t j = 0; j < 32; j += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + i + j, 8);
            std::memcpy(&y, b + i + j, 8);
            differ |= x ^ y;
        }
        if (differ) break;
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// A sink that only counts what it is given.
class LengthSink : public icu::ByteSink {
public:
    void Append(const char*, int32_t n) override { length += static_cast<size_t>(n); }
    size_t length = 0;
};

// HuggingFace tokenizers normalises with the tables of Unicode 9.0: to it a
// character assigned later is unassigned, a starter that combines with
// nothing. So a mark such as U+1ACD or U+16FF0 is not reordered against the
// marks beside it, a mark after it does not compose with the base before
// it, and U+11935 U+11930 stay apart. ICU knows these characters, so the
// NFC here is ICU's filtered to leave them in place, each a boundary: the
// "later" characters, assigned since Unicode 9.0 and not inert to ICU's NFC
// (about 110 with ICU 72; the others are inert to both).
//
// The two forms differ only in a stretch between two boundaries that holds
// a later character and that ICU changes: text in ICU's NFC is in the
// filtered one too (each stretch of it between later characters is in
// ICU's NFC on its own). So the quick check is ICU's own (the rare text it
// reports as needing NFC that the filtered one leaves as it is, a later
// mark out of ICU's order, comes out of nfc_append unchanged), and
// nfc_append normalises with ICU's own NFC, faster than the filtered one,
// and looks for later characters only in the stretches ICU changed.
struct Nfc {
    const icu::Normalizer2& full;
    icu::UnicodeSet earlier;  // every code point but the later ones
    icu::FilteredNormalizer2 filtered;
    // Per pair of bytes (the first | the second << 8), 1 when a later
    // character's UTF-8 form starts with them; and the smallest first byte
    // of one (0: there is none).
    std::array<uint8_t, 65536> later_starts{};
    uint8_t least_lead = 0;

    explicit Nfc(const icu::Normalizer2& n) : full(n), filtered(n, earlier) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeSet assigned_since(icu::UnicodeString(u"[[:^age=9.0:]-[:Cn:]]"), status);
        QV_CHECK(U_SUCCESS(status), std::string("the Unicode age set is not available: ") + u_errorName(status));
        earlier.add(0, 0x10FFFF);
        for (int32_t r = 0; r < assigned_since.getRangeCount(); ++r) {
            for (UChar32 c = assigned_since.getRangeStart(r); c <= assigned_since.getRangeEnd(r); ++c) {
                if (full.isInert(c)) continue;
                earlier.remove(c);
                // Never ASCII (that is all of Unicode 1.1), so two bytes or more.
                const auto lead = static_cast<uint8_t>(c < 0x800 ? 0xC0 | (c >> 6)
                                                       : c < 0x10000 ? 0xE0 | (c >> 12)
                                                                     : 0xF0 | (c >> 18));
                const auto next =
                    static_cast<uint8_t>(0x80 | ((c < 0x800 ? c : c < 0x10000 ? c >> 6 : c >> 12) & 0x3F));
                later_starts[lead | next << 8] = 1;
                if (least_lead == 0 || lead < least_lead) least_lead = lead;
            }
        }
        earlier.freeze();
    }

    uint8_t may_start_later(const uint8_t* at) const noexcept { return later_starts[at[0] | at[1] << 8]; }

    bool is_later_at(const uint8_t* text, size_t len, size_t i) const noexcept {
        size_t n;
        return !earlier.contains(static_cast<UChar32>(decode_valid_utf8(text, len, i, &n)));
    }

    // Whether ICU's NFC `normal` of valid UTF-8 `text` (made in one piece)
    // may differ from the filtered one: whether a stretch between two
    // boundaries that ICU changed holds a later character. Equal bytes are
    // passed over; the first byte that differs lies in the first stretch ICU
    // changed (neither form of a changed stretch can be a prefix of the
    // other: they are canonically equivalent), and that stretch's NFC alone
    // tells where the texts line up again. Past a budget of changed
    // stretches (text that ICU changes all over, such as decomposed Hangul)
    // the rest is searched whole. True is always safe: the filtered form is
    // the one wanted.
    bool changes_hold_later(const uint8_t* text, size_t len, const uint8_t* normal, size_t normal_len) const {
        if (least_lead == 0) return false;
        // A stretch costs an ICU call, less than searching 4 KiB for later characters.
        size_t budget = 64 + len / 4096;
        size_t i = 0;  // text[0, i) and normal[0, o) are each other's NFC
        size_t o = 0;
        while (true) {
            const size_t same = common_prefix(text + i, normal + o, std::min(len - i, normal_len - o));
            i += same;
            o += same;
            if (i == len) return o != normal_len;
            size_t start = i;  // never before the last stretch's end, itself a boundary
            while (start > 0 && !boundary_at(text, len, start)) --start;
            size_t end = i + 1;
            while (end < len && !boundary_at(text, len, end)) ++end;
            if (budget-- == 0) return holds_later(text + start, len - start);
            if (holds_later(text + start, end - start)) return true;
            LengthSink sink;
            UErrorCode status = U_ZERO_ERROR;
            full.normalizeUTF8(0, icu::StringPiece(reinterpret_cast<const char*>(text + start),
                                                   static_cast<int32_t>(end - start)),
                               sink, nullptr, status);
            QV_CHECK(U_SUCCESS(status), std::string("NFC normalisation failed: ") + u_errorName(status));
            o = o - (i - start) + sink.length;
            i = end;
            if (o > normal_len) return true;
        }
    }

    // Whether a character starts at text[i] with a boundary before it.
    bool boundary_at(const uint8_t* text, size_t len, size_t i) const {
        if ((text[i] & 0xC0) == 0x80) return false;
        size_t n;
        return full.hasBoundaryBefore(static_cast<UChar32>(decode_valid_utf8(text, len, i, &n)));
    }

    // Whether valid UTF-8 text holds a later character. Blocks of 64 bytes
    // with no byte from the least lead up (Latin, Cyrillic, Arabic, ...) are
    // passed over a word at a time; in the others every byte pair is looked
    // up without a branch, and only a block with a hit is decoded. Its speed:
    // bench/NOTES.md, section src/util/nfc.cpp.
    bool holds_later(const uint8_t* text, size_t len) const noexcept {
        if (least_lead == 0) return false;
        // Per byte b of a word w: bit 7 of ((b & 0x7F) + k) & b is set when b >= least_lead.
        const uint64_t k = 0x0101010101010101ull * (0x100u - least_lead);
        size_t i = 0;
        // The pairs of a block reach one byte past it.
        for (; i + 65 <= len; i += 64) {
            uint64_t high = 0;
            for (size_t j = 0; j < 64; j += 8) {
                uint64_t w;
                std::memcpy(&w, text + i + j, 8);
                high |= ((w & 0x7F7F7F7F7F7F7F7Full) + k) & w;
            }
            if (!(high & 0x8080808080808080ull)) continue;
            uint8_t hit = 0;
            for (size_t j = i; j < i + 64; ++j) hit |= may_start_later(text + j);
            if (!hit) continue;
            for (size_t j = i; j < i + 64; ++j)
                if (may_start_later(text + j) && is_later_at(text, len, j)) return true;
        }
        for (; i + 1 < len; ++i)
            if (may_start_later(text + i) && is_later_at(text, len, i)) return true;
        return false;
    }
};

const Nfc& nfc_tables() {
    static const Nfc* const nfc = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
        QV_CHECK(U_SUCCESS(status) && n != nullptr,
                 std::string("the NFC normalizer is not available: ") + u_errorName(status));
        return new Nfc(*n);  // never freed: ICU's own instance lives as long
    }();
    return *nfc;
}

bool has_non_ascii(const uint8_t* text, size_t len) noexcept {
    size_t i = 0;
    // 64 bytes per step; the compiler turns the OR of eight words into
    // vector code.
    for (; i + 64 <= len; i += 64) {
        uint64_t acc = 0;
        for (size_t j = 0; j < 64; j += 8) {
            uint64_t w;
            std::memcpy(&w, text + i + j, 8);
            acc |= w;
        }
        if (acc & 0x8080808080808080ull) return true;
    }
    for (; i < len; ++i)
        if (text[i] & 0x80) return true;
    return false;
}

// Whether valid UTF-8 text is already in NFC.
bool is_nfc(const uint8_t* text, size_t len) {
    if (len > static_cast<size_t>(INT32_MAX)) return false;  // normalised in pieces; unchanged text stays unchanged
    UErrorCode status = U_ZERO_ERROR;
    const bool normalized = nfc_tables().full.isNormalizedUTF8(
        icu::StringPiece(reinterpret_cast<const char*>(text), static_cast<int32_t>(len)), status);
    QV_CHECK(U_SUCCESS(status), std::string("NFC check failed: ") + u_errorName(status));
    return normalized;
}

// Appends `nfc`'s form of valid UTF-8 text in pieces (see nfc_append).
void normalize_in_pieces(const icu::Normalizer2& nfc, const uint8_t* text, size_t len, std::string& out,
                         size_t piece) {
    icu::StringByteSink<std::string> sink(&out);
    size_t pos = 0;
    while (pos < len) {
        size_t end = len;
        if (len - pos > piece) {
            // Cut before a character that has a normalisation boundary before
            // it, searching back at most half a piece; failing that (a run of
            // combining marks that long), before any character.
            const size_t lowest = pos + piece / 2;
            size_t cut = pos + piece;
            for (; cut > lowest; --cut) {
                if ((text[cut] & 0xC0) == 0x80) continue;  // inside a character
                size_t n;
                if (nfc.hasBoundaryBefore(static_cast<UChar32>(decode_valid_utf8(text, len, cut, &n)))) break;
            }
            if (cut == lowest) {
                cut = pos + piece;
                while ((text[cut] & 0xC0) == 0x80) --cut;
            }
            end = cut;
        }
        UErrorCode status = U_ZERO_ERROR;
        const icu::StringPiece piece_text(reinterpret_cast<const char*>(text + pos), static_cast<int32_t>(end - pos));
        nfc.normalizeUTF8(0, piece_text, sink, nullptr, status);
        QV_CHECK(U_SUCCESS(status), std::string("NFC normalisation failed: ") + u_errorName(status));
        pos = end;
    }
}

}  // namespace

bool needs_nfc(const uint8_t* text, size_t len) {
    return has_non_ascii(text, len) && is_valid_utf8(text, len) && !is_nfc(text, len);
}

bool is_valid_nfc(const uint8_t* text, size_t len) {
    return !has_non_ascii(text, len) || (is_valid_utf8(text, len) && is_nfc(text, len));
}

void nfc_append(const uint8_t* text, size_t len, std::string& out, size_t piece) {
    QV_CHECK(piece >= 8 && piece <= static_cast<size_t>(INT32_MAX), "NFC piece size out of range");
    const Nfc& tables = nfc_tables();
    // ICU's own NFC first; a later character in what it changed (next to
    // never) takes the filtered form instead.
    const size_t start = out.size();
    normalize_in_pieces(tables.full, text, len, out, piece);
    const auto* normal = reinterpret_cast<const uint8_t*>(out.data()) + start;
    // Cut into pieces, a text's NFC need not be that of its stretches.
    const bool later = len <= piece ? tables.changes_hold_later(text, len, normal, out.size() - start)
                                    : tables.holds_later(text, len);
    if (later) {
        out.resize(start);
        normalize_in_pieces(tables.filtered, text, len, out, piece);
    }
}

}  // namespace quorvex
