// Strict base64 decoding: the standard alphabet (A-Z, a-z, 0-9, "+", "/") with
// canonical padding, i.e. exactly the texts a standard encoder produces:
//
// - the length is a multiple of four, the last group padded with "=" as an
//   encoder pads it (two "=" after two symbols, one after three, none after a
//   full group); the empty text decodes to nothing;
// - the bits of the last symbol that carry no byte are zero;
// - any other character, whitespace and line breaks included, is refused.
//
// Failures are values: the first fault in reading order, with its offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvex {

struct Base64Error {
    enum class Kind : uint8_t {
        InvalidByte,        // a character outside the alphabet, or one after the padding
        InvalidLength,      // a last group of a single symbol, which can hold no byte
        InvalidLastSymbol,  // the last symbol has bits set that carry no byte
        InvalidPadding,     // padding missing, too long, or where no padding belongs
    };
    Kind kind;
    size_t offset = 0;  // of the offending character (InvalidByte, InvalidLastSymbol)
    uint8_t byte = 0;   // the offending character (InvalidByte, InvalidLastSymbol)

    // e.g. "invalid character 0x2d ('-') at offset 3", "invalid length",
    // "invalid last symbol 0x52 ('R') at offset 1", "invalid padding".
    std::string describe() const;
    bool operator==(const Base64Error&) const = default;
};

// Decodes `text`, appending the bytes to `out`. On failure `out` may hold a
// partial result.
std::optional<Base64Error> base64_decode_into(std::string_view text, std::string& out);

// Decodes `text` into a new byte string.
std::variant<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace quorvex
