// The Python class `PadTruncate` and the result of `encode_batch_padded`.
#pragma once

#include "batch/padding.h"
#include "bindings/class_builder.h"

namespace quorvex {

extern ClassCell pad_truncate_cell;

// The fields of a PadTruncate (or a subtype), copied; otherwise TypeError
// "'{}' object is not an instance of 'PadTruncate'" noted with `options`.
// False with the exception set.
bool extract_pad_truncate(PyObject* options, PadTruncateOptions* out);

// encode_batch_padded's result from an encoded batch: the padded rows built
// with the interpreter lock released, then the (rows, width) uint32 matrix
// and the int64 row lengths, both over their own vectors without copying.
// ValueError for options the batch refuses.
PyObject* padded_result(BatchTokens&& batch, const PadTruncateOptions& options, bool parallel);

}  // namespace quorvex
