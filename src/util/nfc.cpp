#include "util/nfc.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <cstring>

#include "util/panic.h"
#include "util/utf8.h"

namespace quorvex {

namespace {

const icu::Normalizer2& nfc_normalizer() {
    static const icu::Normalizer2* const nfc = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
        QV_CHECK(U_SUCCESS(status) && n != nullptr,
                 std::string("the NFC normalizer is not available: ") + u_errorName(status));
        return n;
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
    const bool normalized = nfc_normalizer().isNormalizedUTF8(
        icu::StringPiece(reinterpret_cast<const char*>(text), static_cast<int32_t>(len)), status);
    QV_CHECK(U_SUCCESS(status), std::string("NFC check failed: ") + u_errorName(status));
    return normalized;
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
    const icu::Normalizer2& nfc = nfc_normalizer();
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

}  // namespace quorvex
