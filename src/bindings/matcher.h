// The compat layer's classes: `_SubstringMatcher` (which patterns occur in a
// text), `_WrapTruncate` (the row options of `_encode_batch_list_compat`,
// with its forbidden-pattern matcher), and the exception `SpecialTokenFound`
// that the forbidden-pattern scan raises.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "batch/tokens.h"
#include "batch/forbidden.h"
#include "bindings/class_builder.h"

namespace quorvex {

// `SpecialTokenFound`: created once per process (with the interpreter lock let
// go around the one-time guard); later calls return the stored type (borrowed).
PyObject* init_special_token_found();

// Raises SpecialTokenFound with one argument: the list of pattern indices.
void raise_special_token_found(const std::vector<uint32_t>& indices);

extern ClassCell substring_matcher_cell;
extern ClassCell wrap_truncate_cell;

// The fields of a _WrapTruncate.
struct WrapTruncateOptions {
    std::vector<uint32_t> prefix;
    std::vector<uint32_t> suffix;
    std::optional<uint64_t> max_tokens;  // document ids a row keeps; absent: all
    bool truncate_left = false;
    const SubstringMatcher* forbid = nullptr;  // owned by the matcher object the options hold
};

// The fields of a _WrapTruncate (or a subtype), valid while `options` lives;
// otherwise TypeError "'{}' object is not an instance of '_WrapTruncate'"
// noted with `options`, and null.
const WrapTruncateOptions* extract_wrap_truncate(PyObject* options);

// _encode_batch_list_compat's rows: per document prefix, its ids (the first
// or, with truncate_left, the last max_tokens of them), suffix.
PyObject* build_compat_rows(BatchTokens&& batch, const WrapTruncateOptions& options);

}  // namespace quorvex
