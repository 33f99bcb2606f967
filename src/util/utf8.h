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

// The first fault of `text` by the strict standard decoder (no surrogates, no
// overlong forms, nothing above U+10FFFF), or nothing when it is valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(const uint8_t* text, size_t len);

// The vectorised validity check.
bool is_valid_utf8(const uint8_t* text, size_t len);

// The simdjson implementation `is_valid_utf8` runs on, chosen on first use: the
// one SIMDJSON_FORCE_IMPLEMENTATION names when this processor supports it,
// else the best this processor supports.
std::string_view utf8_validator_name();

// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::string describe_utf8_fault(const Utf8Fault& fault);

// Validates `text` with the fast validator and, when it fails, asks the strict
// decoder where and why. Both must agree; a disagreement is a failed internal check.
std::optional<Utf8Fault> check_utf8_document(const uint8_t* text, size_t len);

}  // namespace quorvex
