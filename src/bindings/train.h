// The module functions of training: `train_bpe(in_data, vocab_size,
// special_tokens, tie_breaking="huggingface", separator=None)`, a byte-level
// BPE vocabulary and merge list learnt from bytes, a file or a file source, and
// `pretokenized_counts(text, separator=None)`, the pretoken counts of a bytes
// object.
#pragma once

#include "bindings/python.h"
#include "bpe_train/source_counts.h"

namespace quorvex {

// Raises what a failed count of a file source raises: for a file that could
// not be read, "FileSource processing failed: {path}: {reason}" as the
// exception raise_file_error chooses for its error (an OSError, or
// MemoryError); as encode_files raises them, the ValueError "{path}: line
// {n}: {reason}" for a JSON Lines line without its string and the OSError
// "{path}: the file shrank while it was read" for a mapped file that shrank.
void raise_source_count_failure(const SourceCountFailure& failure);

// The method records of the module functions `train_bpe` and
// `pretokenized_counts`.
extern PyMethodDef train_bpe_def;
extern PyMethodDef pretokenized_counts_def;

}  // namespace quorvex
