// The module functions of training: `train_bpe(in_data, vocab_size,
// special_tokens, tie_breaking="huggingface", separator=None)`, a byte-level
// BPE vocabulary and merge list learnt from bytes or a file, and
// `pretokenized_counts(text, separator=None)`, the pretoken counts of a bytes
// object.
#pragma once

#include "bindings/python.h"

namespace quorvex {

// The method records of the module functions `train_bpe` and
// `pretokenized_counts`.
extern PyMethodDef train_bpe_def;
extern PyMethodDef pretokenized_counts_def;

}  // namespace quorvex
