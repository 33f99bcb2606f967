// The Python class `BPETokenizer` and the routines that SentencePieceTokenizer
// shares with it: the conversion of token ids for `decode`, and the `vocab`
// and `merges` builders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/class_builder.h"
#include "bpe/bpe.h"

namespace quorvex {

// The native part of a BPETokenizer object: the main tokenizer used by
// `encode` and the properties, and the encoder states of batch encoding.
struct BpeTokenizerState {
    Tokenizer main;
};

extern ClassCell bpe_tokenizer_cell;
PyTypeObject* bpe_tokenizer_type();

// Wraps a built tokenizer into a new BPETokenizer object (of `type`, or of the
// class itself when null). On failure the value is released.
PyObject* new_bpe_tokenizer_object(Tokenizer&& tokenizer, PyTypeObject* type = nullptr);

// Token ids for decode: read in place from a uint32 NumPy array, or converted
// into a vector of our own.
struct TokenIds {
    const uint32_t* data = nullptr;
    size_t size = 0;
    PyRef array;                 // the array read in place
    std::vector<uint32_t> owned;  // converted ids
};

// The `tokens` argument of both decode methods. Returns false with TypeError
// or OverflowError set.
bool extract_token_ids(PyObject* obj, TokenIds& out);

// {id: token bytes} in id order, empty entries skipped.
PyObject* vocab_dict(size_t count, const std::function<std::string_view(uint32_t)>& token_bytes);

// A list of (left, right) byte tuples in the given order.
PyObject* merges_list(const std::vector<std::pair<std::string_view, std::string_view>>& merges);

}  // namespace quorvex
