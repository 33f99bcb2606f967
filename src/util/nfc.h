// Unicode NFC normalisation through ICU, for tokenizers loaded with an NFC
// normalizer: NFC as HuggingFace tokenizers applies it, with the tables of
// Unicode 9.0, so that a character assigned later stays where it is and
// combines with nothing (nfc.cpp says how).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvex {

// ICU addresses strings with 32-bit lengths; longer texts are normalised in
// pieces of this many bytes at most (see nfc_append).
inline constexpr size_t NFC_PIECE = size_t{1} << 30;

// Whether `text` must be rewritten to be in NFC: it holds a byte of 0x80 or
// more (tested 64 bytes at a time), is valid UTF-8, and ICU's check finds it
// not normalised. Pure ASCII and invalid UTF-8 never are. Text that
// nfc_append leaves as it is may still be reported (a mark assigned after
// Unicode 9.0 out of ICU's order); text it changes always is.
bool needs_nfc(const uint8_t* text, size_t len);

// Whether `text` is valid UTF-8 that NFC leaves as it is (pure ASCII is), by
// the check of needs_nfc: one pass of each check at most, where
// is_valid_utf8 and then !needs_nfc would read the text for validity twice.
bool is_valid_nfc(const uint8_t* text, size_t len);

// Appends the NFC form of valid UTF-8 text to `out`, in pieces of at most
// `piece` bytes (8 to INT32_MAX), each cut before a character that starts a
// normalisation boundary; the result equals that of normalising the whole
// text unless half a piece holds no such character.
void nfc_append(const uint8_t* text, size_t len, std::string& out, size_t piece = NFC_PIECE);

}  // namespace quorvex
