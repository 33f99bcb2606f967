#include "util/utf8.h"

#include <simdjson.h>

#include "util/panic.h"

namespace quorvex {

std::optional<Utf8Fault> find_utf8_fault(const uint8_t* text, size_t len) {
    size_t i = 0;
    while (i < len) {
        uint8_t b0 = text[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return Utf8Fault{i, 1};
        }
        // Count how many following bytes continue the sequence; the invalid
        // sequence's length is the lead plus the continuation bytes accepted.
        size_t k = 1;
        for (; k <= need; ++k) {
            if (i + k >= len) return Utf8Fault{i, 0};
            uint8_t b = text[i + k];
            uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) return Utf8Fault{i, k};
        }
        i += need + 1;
    }
    return std::nullopt;
}

bool is_valid_utf8(const uint8_t* text, size_t len) {
    return simdjson::validate_utf8(reinterpret_cast<const char*>(text), len);
}

std::string describe_utf8_fault(const Utf8Fault& fault) {
    if (fault.error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(fault.error_len) + " bytes from index " +
           std::to_string(fault.valid_up_to);
}

std::optional<Utf8Fault> check_utf8_document(const uint8_t* text, size_t len) {
    if (is_valid_utf8(text, len)) return std::nullopt;
    std::optional<Utf8Fault> fault = find_utf8_fault(text, len);
    QV_CHECK(fault.has_value(), "simdutf rejected UTF-8 that std accepts");
    return fault;
}

}  // namespace quorvex
