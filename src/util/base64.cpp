/*
 * Decodes strict base64 in two passes over the input. The first pass finds where the alphabet
 * symbols end and checks that only the exact padding follows. It also rejects a one-symbol last
 * group and stray bits in the last symbol. The second pass sizes the output once, then converts
 * the full groups and the tail. Every check returns before `out` is resized, so a failed decode
 * leaves `out` as it was.
 */
#include "util/base64.h"

#include <array>
#include <cstdio>

namespace quorvex {

namespace {

// Marks bytes outside the alphabet; 0xFF can never be a six-bit symbol value.
constexpr uint8_t INVALID = 0xFF;

constexpr std::array<uint8_t, 256> make_decode_table() {
    std::array<uint8_t, 256> table{};
    for (auto& v : table) v = INVALID;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each alphabet character maps to its position, 0 to 63. '=' stays INVALID, so the symbol scan
    // stops at the padding.
    for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = i;
    return table;
}

constexpr std::array<uint8_t, 256> DECODE = make_decode_table();

std::string describe_byte(uint8_t byte) {
    char buf[32];
    // Printable ASCII also shows the character itself, e.g. "0x41 ('A')".
    if (byte >= 0x20 && byte < 0x7F) {
        std::snprintf(buf, sizeof buf, "0x%02x ('%c')", byte, byte);
    } else {
        std::snprintf(buf, sizeof buf, "0x%02x", byte);
    }
    return buf;
}

}  // namespace

std::string Base64Error::describe() const {
    switch (kind) {
        case Kind::InvalidByte: return "invalid character " + describe_byte(byte) + " at offset " + std::to_string(offset);
        case Kind::InvalidLength: return "invalid length";
        case Kind::InvalidLastSymbol:
            return "invalid last symbol " + describe_byte(byte) + " at offset " + std::to_string(offset);
        case Kind::InvalidPadding: return "invalid padding";
    }
    // Reached only for a kind value outside the enumerators.
    return "invalid base64";
}

std::optional<Base64Error> base64_decode_into(std::string_view text, std::string& out) {
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();

    // The symbols run up to the first character outside the alphabet; from
    // there on only padding may follow, up to the end.
    size_t symbols = 0;
    while (symbols < n && DECODE[in[symbols]] != INVALID) ++symbols;
    if (symbols < n) {
        // The first non-symbol must begin the padding; after it, any byte other than '=' is
        // reported at its own offset.
        if (in[symbols] != '=') return Base64Error{Base64Error::Kind::InvalidByte, symbols, in[symbols]};
        for (size_t i = symbols + 1; i < n; ++i) {
            if (in[i] != '=') return Base64Error{Base64Error::Kind::InvalidByte, i, in[i]};
        }
    }
    const size_t padding = n - symbols;
    const size_t tail = symbols % 4;
    // A single leftover symbol carries only six bits, less than one byte.
    if (tail == 1) return Base64Error{Base64Error::Kind::InvalidLength};
    // An encoder pads a tail of two symbols with two "=", of three with one,
    // and a full group with none.
    const size_t expected_padding = tail == 0 ? 0 : 4 - tail;
    // e.g. "QQ=" has tail 2 and wants 2 "=", but finds 1; "QUJD=" has tail 0 but padding 1.
    if (padding != expected_padding) return Base64Error{Base64Error::Kind::InvalidPadding};
    if (tail != 0) {
        // Two symbols carry 12 bits for one byte, three carry 18 for two: the
        // low 4 or 2 bits of the last symbol must be zero.
        uint8_t last = DECODE[in[symbols - 1]];
        uint8_t spare_mask = tail == 2 ? 0x0F : 0x03;
        if ((last & spare_mask) != 0) {
            return Base64Error{Base64Error::Kind::InvalidLastSymbol, symbols - 1, in[symbols - 1]};
        }
    }

    const size_t full = symbols - tail;
    const size_t base = out.size();
    // The output gets three bytes per full group plus tail - 1 bytes. E.g. "QUJDQQ==" has 6
    // symbols, full 4 and tail 2, giving 3 + 1 = 4 bytes.
    out.resize(base + full / 4 * 3 + (tail == 0 ? 0 : tail - 1));
    auto* dst = reinterpret_cast<uint8_t*>(out.data()) + base;
    for (size_t i = 0; i < full; i += 4) {
        // Four six-bit values pack into 24 bits, which are written high byte first.
        uint32_t v = (uint32_t{DECODE[in[i]]} << 18) | (uint32_t{DECODE[in[i + 1]]} << 12) |
                     (uint32_t{DECODE[in[i + 2]]} << 6) | uint32_t{DECODE[in[i + 3]]};
        dst[0] = static_cast<uint8_t>(v >> 16);
        dst[1] = static_cast<uint8_t>(v >> 8);
        dst[2] = static_cast<uint8_t>(v);
        dst += 3;
    }
    if (tail >= 2) {
        // The tail is packed into the same bit positions as a full group, so the same shifts
        // extract its one or two bytes. Its spare low bits were already checked to be zero.
        uint32_t v = (uint32_t{DECODE[in[full]]} << 18) | (uint32_t{DECODE[in[full + 1]]} << 12);
        if (tail == 3) v |= uint32_t{DECODE[in[full + 2]]} << 6;
        dst[0] = static_cast<uint8_t>(v >> 16);
        if (tail == 3) dst[1] = static_cast<uint8_t>(v >> 8);
    }
    return std::nullopt;
}

std::variant<std::string, Base64Error> base64_decode(std::string_view text) {
    std::string out;
    if (std::optional<Base64Error> error = base64_decode_into(text, out)) return *error;
    return out;
}

}  // namespace quorvex
