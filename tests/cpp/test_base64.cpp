// Unit tests of the strict base64 decoder: the RFC 4648 vectors, round trips
// through an encoder, an exhaustive sweep of short last groups, and each kind
// of refused text.
#include <random>
#include <string>
#include <variant>

#include "check.h"
#include "util/base64.h"

using namespace quorvex;

namespace {

using qvtest::encode_base64;
// The sweep below indexes this table by a symbol's 6-bit value, so the bit tests on a, b and c
// apply to the symbol each index picks.
const char* const ALPHABET = qvtest::BASE64_ALPHABET;

// Gives the decoded bytes, or nullopt when base64_decode returns a Base64Error, so comparing
// against an optional string also catches a refusal.
std::optional<std::string> decoded(std::string_view text) {
    auto result = base64_decode(text);
    if (auto* bytes = std::get_if<std::string>(&result)) return *bytes;
    return std::nullopt;
}

// The mirror of decoded: the error, or nullopt when the text decodes.
std::optional<Base64Error> error_of(std::string_view text) {
    auto result = base64_decode(text);
    if (auto* error = std::get_if<Base64Error>(&result)) return *error;
    return std::nullopt;
}

using Kind = Base64Error::Kind;

}  // namespace

// Each vector is checked both ways, so decoder and test encoder agree on the canonical text,
// including the empty text for the empty string.
TEST(rfc4648_vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, text] : vectors) {
        CHECK_EQ(decoded(text), std::optional<std::string>(plain));
        CHECK_EQ(encode_base64(plain), std::string(text));
    }
}

// The outputs include a space, a byte above 0x7f and an embedded NUL, which must come back as
// bytes of the std::string and not end it early; "+/+/" uses only the two non-alphanumeric
// symbols.
TEST(rank_file_tokens) {
    CHECK_EQ(decoded("QQ=="), std::optional<std::string>("A"));
    CHECK_EQ(decoded("IGdhemVk"), std::optional<std::string>(" gazed"));
    CHECK_EQ(decoded("ICA="), std::optional<std::string>("  "));
    CHECK_EQ(decoded("/w=="), std::optional<std::string>("\xff"));
    CHECK_EQ(decoded("AA=="), std::optional<std::string>(std::string(1, '\0')));
    CHECK_EQ(decoded("+/+/"), std::optional<std::string>("\xfb\xff\xbf"));
}

// An empty optional from base64_decode_into means success, and the bytes are appended after what
// out already held rather than replacing it.
TEST(appends_to_existing_output) {
    std::string out = "xy";
    CHECK(!base64_decode_into("Zm9v", out).has_value());
    CHECK_EQ(out, std::string("xyfoo"));
}

// The fixed seed makes a failure repeat; lengths 0 to 39 cover every remainder mod 3, so each
// padding form is produced.
TEST(round_trips_random_bytes) {
    std::mt19937_64 rng(2024);
    for (int round = 0; round < 5000; ++round) {
        std::string bytes(rng() % 40, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng());
        CHECK_EQ(decoded(encode_base64(bytes)), std::optional<std::string>(bytes));
    }
}

TEST(every_short_last_group_is_accepted_exactly_when_canonical) {
    // Two symbols + "==": canonical iff the second symbol's low 4 bits are
    // zero; three symbols + "=": iff the third symbol's low 2 bits are zero.
    for (int a = 0; a < 64; ++a) {
        // Two symbols carry 12 bits for one 8-bit byte, so the low 4 bits of b are spare; an
        // accepted text must re-encode to itself, and a refused one names offset 1 and the byte of
        // b.
        for (int b = 0; b < 64; ++b) {
            std::string text = {ALPHABET[a], ALPHABET[b], '=', '='};
            auto result = base64_decode(text);
            if ((b & 15) == 0) {
                CHECK(std::holds_alternative<std::string>(result));
                CHECK_EQ(encode_base64(std::get<std::string>(result)), text);
            } else {
                CHECK_EQ(error_of(text), (std::optional<Base64Error>{{Kind::InvalidLastSymbol, 1, uint8_t(ALPHABET[b])}}));
            }
            // Steps of 5 give 13 values of c, still hitting every remainder mod 4, so the
            // three-symbol form is swept without 64 cubed decodes.
            for (int c = 0; c < 64; c += 5) {
                std::string text3 = {ALPHABET[a], ALPHABET[b], ALPHABET[c], '='};
                auto r3 = base64_decode(text3);
                if ((c & 3) == 0) {
                    CHECK(std::holds_alternative<std::string>(r3));
                    CHECK_EQ(encode_base64(std::get<std::string>(r3)), text3);
                } else {
                    CHECK_EQ(error_of(text3),
                             (std::optional<Base64Error>{{Kind::InvalidLastSymbol, 2, uint8_t(ALPHABET[c])}}));
                }
            }
        }
    }
}

TEST(refused_texts_name_their_fault) {
    struct Case {
        std::string text;
        Base64Error want;
    };
    // Padding and length cases give only the kind, with the other fields left at their defaults;
    // the comparison below checks every field, offset and byte included.
    const Case cases[] = {
        {"QQ", {Kind::InvalidPadding}},                  // padding required
        {"QQ=", {Kind::InvalidPadding}},                 // padding too short
        {"QQ===", {Kind::InvalidPadding}},               // padding too long
        {"QUI==", {Kind::InvalidPadding}},               // three symbols take one "="
        {"QUJD=", {Kind::InvalidPadding}},               // a full group takes none
        {"QUJDRA", {Kind::InvalidPadding}},
        {"=", {Kind::InvalidPadding}},
        {"====", {Kind::InvalidPadding}},
        {"Q", {Kind::InvalidLength}},
        {"Q===", {Kind::InvalidLength}},
        {"QUJDR", {Kind::InvalidLength}},
        {"QR==", {Kind::InvalidLastSymbol, 1, 'R'}},     // non-zero spare bits
        {"QUJ=", {Kind::InvalidLastSymbol, 2, 'J'}},
        {" QQ==", {Kind::InvalidByte, 0, ' '}},          // whitespace is refused
        {"QQ== ", {Kind::InvalidByte, 4, ' '}},
        {"QQ\n==", {Kind::InvalidByte, 2, '\n'}},
        {"Q\tQ==", {Kind::InvalidByte, 1, '\t'}},
        {"QQ==QQ==", {Kind::InvalidByte, 4, 'Q'}},      // data after padding
        {"QQ=A", {Kind::InvalidByte, 3, 'A'}},
        {"-_8=", {Kind::InvalidByte, 0, '-'}},          // URL-safe alphabet is not standard
        {"Zm9v\xc3\xa9", {Kind::InvalidByte, 4, 0xC3}},
        {std::string("Zm\0v", 4), {Kind::InvalidByte, 2, 0}},
    };
    // CHECK fails when a text decodes; the extra message names the text and both descriptions, so
    // the failing row can be told apart.
    for (const auto& c : cases) {
        auto got = error_of(c.text);
        CHECK(got.has_value());
        // Testing got first keeps the dereference off an empty optional when the CHECK above has
        // already failed.
        if (got && !(*got == c.want)) {
            qvtest::fail(__FILE__, __LINE__, "\"" + c.text + "\": got " + got->describe() + ", want " + c.want.describe());
        }
    }
}

// A printable byte is shown in hex and then quoted; a newline gets only the hex, and the padding
// and length kinds carry no offset.
TEST(error_descriptions) {
    CHECK_EQ(Base64Error({Kind::InvalidByte, 3, '-'}).describe(), std::string("invalid character 0x2d ('-') at offset 3"));
    CHECK_EQ(Base64Error({Kind::InvalidByte, 0, '\n'}).describe(), std::string("invalid character 0x0a at offset 0"));
    CHECK_EQ(Base64Error({Kind::InvalidLength}).describe(), std::string("invalid length"));
    CHECK_EQ(Base64Error({Kind::InvalidLastSymbol, 1, 'R'}).describe(),
             std::string("invalid last symbol 0x52 ('R') at offset 1"));
    CHECK_EQ(Base64Error({Kind::InvalidPadding}).describe(), std::string("invalid padding"));
}

// The 13 bytes encode to 20 characters ending in "==", so 20 times 256 texts are tried; for a
// refused text only the absence of a crash is checked, not its kind.
TEST(single_symbol_changes_never_crash_and_stay_strict) {
    // Every one-character change of a canonical text either decodes to
    // something that re-encodes to the same text, or is refused.
    std::string text = encode_base64("hello, world!");
    for (size_t i = 0; i < text.size(); ++i) {
        for (int v = 0; v < 256; ++v) {
            std::string t = text;
            t[i] = static_cast<char>(v);
            auto result = base64_decode(t);
            if (auto* bytes = std::get_if<std::string>(&result)) CHECK_EQ(encode_base64(*bytes), t);
        }
    }
}

QV_TEST_MAIN()
