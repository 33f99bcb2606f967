// UTF-8 validation of documents, with the position and kind of the first fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex {

struct Utf8Fault {
    size_t valid_up_to;  // length of the valid prefix
    size_t error_len;    // length of the invalid sequence (1-3), or 0 when the text ends inside a sequence
};

// The length of the character that a lead byte of valid UTF-8 starts (1 to
// 4); a continuation byte counts as 1.
constexpr size_t utf8_length(uint8_t lead) noexcept {
    return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The code point of the character at text[i] of valid UTF-8 (i < len), and
// its length in *n. On other bytes the result is some code point and a
// length of 1 to 4 that stays inside the text.
inline uint32_t decode_valid_utf8(const uint8_t* text, size_t len, size_t i, size_t* n) noexcept {
    const uint8_t b = text[i];
    size_t k = utf8_length(b);
    if (k > len - i) k = len - i;
    *n = k;
    switch (k) {
        case 1: return b;
        case 2: return (uint32_t{b & 0x1Fu} << 6) | (text[i + 1] & 0x3Fu);
        case 3: return (uint32_t{b & 0x0Fu} << 12) | (uint32_t{text[i + 1] & 0x3Fu} << 6) | (text[i + 2] & 0x3Fu);
        default:
            return (uint32_t{b & 0x07u} << 18) | (uint32_t{text[i + 1] & 0x3Fu} << 12) |
                   (uint32_t{text[i + 2] & 0x3Fu} << 6) | (text[i + 3] & 0x3Fu);
    }
}

// The first fault of `text` by the strict standard decoder (no surrogates, no
// overlong forms, nothing above U+10FFFF), or nothing when it is valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(const uint8_t* text, size_t len);

// The vectorised validity check.
bool is_valid_utf8(const uint8_t* text, size_t len);

// The simdjson implementation `is_valid_utf8` runs on, chosen on first use: the
// one SIMDJSON_FORCE_IMPLEMENTATION names when this processor supports it,
// else the best this processor supports; "strict" when that is a kind this
// build does not know, which find_utf8_fault's decoder then stands in for.
std::string_view utf8_validator_name();

// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::string describe_utf8_fault(const Utf8Fault& fault);

// Validates `text` with the fast validator and, when it fails, asks the strict
// decoder where and why. Both must agree; a disagreement is a failed internal check.
std::optional<Utf8Fault> check_utf8_document(const uint8_t* text, size_t len);

}  // namespace quorvex
