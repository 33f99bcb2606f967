#include "util/quoted_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>

#include "util/utf8.h"

namespace quorvex {
namespace {

// U+FFFD as its UTF-8 bytes.
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Whether a code point is shown as \u{...}: it extends a grapheme, or it is not
// printable.
bool needs_code_point_escape(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        case U_SPACE_SEPARATOR:
            return c != 0x20;
        default:
            return false;
    }
}

void append_code_point_escape(std::string& out, uint32_t c) {
    static constexpr char HEX[] = "0123456789abcdef";
    char digits[8];
    int n = 0;
    // The do-while still writes one digit for code point 0; digits are collected lowest first and
    // then written in reverse.
    do {
        digits[n++] = HEX[c & 0xF];
        c >>= 4;
    } while (c != 0);
    out += "\\u{";
    while (n > 0) out += digits[--n];
    out += '}';
}

// The code point of the valid sequence of `len` bytes at `p` (2 to 4 bytes).
uint32_t decode_valid_sequence(const uint8_t* p, size_t len) {
    switch (len) {
        case 2:
            return (uint32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
        case 3:
            return (uint32_t{p[0]} & 0x0F) << 12 | (uint32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
        default:
            return (uint32_t{p[0]} & 0x07) << 18 | (uint32_t{p[1]} & 0x3F) << 12 | (uint32_t{p[2]} & 0x3F) << 6 |
                   (p[3] & 0x3F);
    }
}

size_t sequence_length(uint8_t lead) {
    // Only called with lead bytes of 0x80 and above. Leads 0x80 to 0xC1 get 2 here, but
    // find_utf8_fault rejects them at their first byte before any decoding.
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

void append_quoted_text(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t len = text.size();
    out += '"';
    size_t i = 0;
    while (i < len) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            switch (b) {
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                case '\0': out += "\\0"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                default:
                    if (b < 0x20 || b == 0x7F) {
                        append_code_point_escape(out, b);
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            ++i;
            continue;
        }
        // A non-ASCII character: validate the one sequence that starts here.
        std::optional<Utf8Fault> fault = find_utf8_fault(p + i, std::min(len - i, sequence_length(b)));
        if (fault && fault->valid_up_to == 0) {
            out += REPLACEMENT_CHARACTER;
            // An error_len of 0 means the text ended inside the sequence, so everything left is
            // one replacement.
            i += fault->error_len == 0 ? len - i : fault->error_len;
            continue;
        }
        const size_t n = sequence_length(b);
        const uint32_t c = decode_valid_sequence(p + i, n);
        if (needs_code_point_escape(static_cast<UChar32>(c))) {
            append_code_point_escape(out, c);
        } else {
            out.append(text.data() + i, n);
        }
        i += n;
    }
    out += '"';
}

std::string quoted_text(std::string_view text) {
    std::string out;
    // Two extra bytes for the quotes; escapes may still grow the string.
    out.reserve(text.size() + 2);
    append_quoted_text(out, text);
    return out;
}

void append_utf8_lossy(std::string& out, const uint8_t* bytes, size_t len) {
    size_t i = 0;
    while (i < len) {
        std::optional<Utf8Fault> fault = find_utf8_fault(bytes + i, len - i);
        if (!fault) {
            out.append(reinterpret_cast<const char*>(bytes + i), len - i);
            return;
        }
        out.append(reinterpret_cast<const char*>(bytes + i), fault->valid_up_to);
        out += REPLACEMENT_CHARACTER;
        // Example: "a\xC3(" gives fault {1, 1}, appending "a" and U+FFFD, then "(" is copied. A
        // truncated "\xE2\x82" at the end gives {0, 0}, which skips to the end.
        i += fault->valid_up_to + (fault->error_len == 0 ? len - i - fault->valid_up_to : fault->error_len);
    }
}

}  // namespace quorvex
