// The Python class `SentencePieceTokenizer`: no constructor of its own; made by
// `from_hf` and `load_hf_json`.
#pragma once

#include <memory>

#include "batch/states.h"
#include "bindings/class_builder.h"
#include "bpe/sentencepiece.h"

namespace quorvex {

// The native part: the model, the workspace of the single-document encoders,
// and the workspaces of batch encoding (serial_state, worker_states); all
// keep their word caches across calls.
struct SentencePieceTokenizerState {
    SentencePieceBPE model;
    std::unique_ptr<SentencePieceWorkspace> workspace;
    BatchStates<SentencePieceWorkspace> batch;
};

extern ClassCell sentence_piece_tokenizer_cell;
PyTypeObject* sentence_piece_tokenizer_type();

// Wraps a model, with a workspace made for it, into a new
// SentencePieceTokenizer object; on failure both are released.
PyObject* new_sentencepiece_tokenizer(SentencePieceBPE&& model);

}  // namespace quorvex
