// The step both `from_hf` constructors share: the `path` argument read and
// parsed into a tokenizer.json record.
#pragma once

#include "bindings/frame.h"
#include "load_tokenizer/hf_records.h"

namespace quorvex {

// Converts `path` (a str or path-like yielding a str) and reads the file.
// Returns nothing with the argument's TypeError set; a file that cannot be
// read or parsed throws its ErrorReport, which the entry point raises.
std::optional<TokenizerJson> read_tokenizer_json_argument(PyObject* path);

}  // namespace quorvex
