// The Python class `BPETokenizer`.
#pragma once

#include "batch/states.h"
#include "bindings/class_builder.h"
#include "bpe/bpe.h"
#include "util/id_buffer.h"

namespace quorvex {

// The native part of a BPETokenizer object: the main encoder state, used by
// `encode` and the properties and the template of every other state, the
// buffer `encode` writes its ids into (kept across calls, see
// ids_to_array_from_output), and the states of batch encoding (serial_state,
// worker_states), all over the tokenizer's one frozen vocabulary.
struct BpeTokenizerState {
    Tokenizer main;
    IdBuffer output;
    BatchStates<Tokenizer> batch;
};

extern ClassCell bpe_tokenizer_cell;
PyTypeObject* bpe_tokenizer_type();

// Wraps a loaded tokenizer into a new BPETokenizer object (of `type`, or of
// the class itself when null). On failure the tokenizer is released.
PyObject* new_bpe_tokenizer_object(Tokenizer&& tokenizer, PyTypeObject* type = nullptr);

}  // namespace quorvex
