// SentencePieceTokenizer: construction from tokenizer.json, the single-document
// methods, the properties and the repr.
#include "bindings/sentencepiece_tokenizer.h"

#include "batch/sentencepiece_batch.h"
#include "bindings/batch.h"
#include "bindings/bridge.h"
#include "bindings/matcher.h"
#include "bindings/numpy_bridge.h"
#include "bindings/padding.h"
#include "bindings/tokenizer_common.h"
#include "load_tokenizer/hf_sentencepiece.h"

namespace quorvex {

namespace {

using SpObject = NativeObject<SentencePieceTokenizerState>;

SentencePieceTokenizerState& state_of(PyObject* self) { return *as_native<SentencePieceTokenizerState>(self)->native; }
BorrowFlag& borrow_flag_of(PyObject* self) { return as_native<SentencePieceTokenizerState>(self)->borrow_flag; }

const Signature FROM_HF_SIG{"from_hf", "SentencePieceTokenizer", {"path"}, 1, {}};
const Signature ENCODE_SIG{"encode", "SentencePieceTokenizer", {"input"}, 1, {}};
const Signature ENCODE_NO_NORMALIZE_SIG{"encode_no_normalize", "SentencePieceTokenizer", {"input"}, 1, {}};
const Signature DECODE_SIG{"decode", "SentencePieceTokenizer", {"tokens"}, 1, {}};

PyObject* sp_from_hf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(FROM_HF_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [](PyObject** argv) -> PyObject* {
        std::optional<TokenizerJson> json = read_tokenizer_json_argument(argv[0]);
        if (!json) return nullptr;
        auto built = load_hf_sentencepiece(*json);
        if (auto* report = std::get_if<ErrorReport>(&built)) throw std::move(*report);
        return new_sentencepiece_tokenizer(std::move(std::get<SentencePieceBPE>(built)), new_sentencepiece_workspace());
    });
}

PyObject* sp_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(ENCODE_SIG, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Exclusive,
                         [&](PyObject** argv) -> PyObject* {
        Document doc;
        if (!extract_document(argv[0], doc)) return nullptr;
        if (doc.kind == DocumentKind::Bytes && !validate_utf8_document(doc.data, doc.size)) return nullptr;
        SentencePieceTokenizerState& state = state_of(self);
        IdBuffer ids;
        encode_document(state.model, *state.workspace, doc.data, doc.size, ids);
        return ids_to_array(std::move(ids));
    });
}

PyObject* sp_encode_no_normalize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(ENCODE_NO_NORMALIZE_SIG, args, nargs, kwnames, &borrow_flag_of(self),
                         BorrowKind::Exclusive,
                         [&](PyObject** argv) -> PyObject* {
        if (!PyUnicode_Check(argv[0])) {
            argument_type_error(argv[0], "str", "input");
            return nullptr;
        }
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(argv[0], &len);
        if (text == nullptr) {
            note_while_processing("input");
            return nullptr;
        }
        SentencePieceTokenizerState& state = state_of(self);
        IdBuffer ids;
        encode_no_normalize(state.model, *state.workspace, reinterpret_cast<const uint8_t*>(text),
                            static_cast<size_t>(len), ids);
        return ids_to_array(std::move(ids));
    });
}

// ---- batches ------------------------------------------------------------------------

const Signature ENCODE_BATCH_SIG{"encode_batch", "SentencePieceTokenizer", {"inputs"}, 1, {"parallel"}};
const Signature ENCODE_BATCH_LIST_SIG{"encode_batch_list", "SentencePieceTokenizer", {"inputs"}, 1, {"parallel"}};

// `inputs` converted, scanned for `forbid`'s patterns when given, checked for
// UTF-8 (unless all str) and encoded; nothing with the Python exception set.
// Only the model is read: the object's own workspace belongs to `encode`.
std::optional<BatchTokens> encode_inputs(PyObject* self, PyObject* inputs, bool parallel,
                                         const SubstringMatcher* forbid = nullptr) {
    const SentencePieceBPE& model = state_of(self).model;
    return quorvex::encode_inputs(inputs, parallel, forbid,
                                  [&](std::span<const DocumentRef> documents, bool all_text, const BatchEnv&) {
                                      return encode_batch_flat_sp(model, documents, all_text, parallel);
                                  });
}

// The frame both batch methods share; `build` makes the result.
PyObject* sp_batch(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject* (*build)(BatchTokens&&)) {
    return call_entry<2>(sig, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Shared,
                         [&](PyObject** argv) -> PyObject* {
        bool parallel = true;
        if (!extract_parallel(argv[1], &parallel)) return nullptr;
        std::optional<BatchTokens> tokens = encode_inputs(self, argv[0], parallel);
        if (!tokens) return nullptr;
        return build(std::move(*tokens));
    });
}

PyObject* sp_encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return sp_batch(ENCODE_BATCH_SIG, self, args, nargs, kwnames, tokens_to_awkward);
}

PyObject* sp_encode_batch_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return sp_batch(ENCODE_BATCH_LIST_SIG, self, args, nargs, kwnames, tokens_to_lists);
}

const Signature ENCODE_BATCH_LIST_COMPAT_SIG{"_encode_batch_list_compat", "SentencePieceTokenizer", {"inputs", "options"}, 2,
                                            {"parallel"}};

PyObject* sp_encode_batch_list_compat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<3>(ENCODE_BATCH_LIST_COMPAT_SIG, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Shared,
                         [&](PyObject** argv) -> PyObject* {
        const PyRef held_options = PyRef::borrow(argv[1]);
        const WrapTruncateOptions* options = extract_wrap_truncate(argv[1]);
        if (options == nullptr) return nullptr;
        bool parallel = true;
        if (!extract_parallel(argv[2], &parallel)) return nullptr;
        std::optional<BatchTokens> tokens = encode_inputs(self, argv[0], parallel, options->forbid);
        if (!tokens) return nullptr;
        return build_compat_rows(std::move(*tokens), *options);
    });
}

const Signature ENCODE_BATCH_PADDED_SIG{"encode_batch_padded", "SentencePieceTokenizer", {"inputs", "options"}, 2,
                                        {"parallel"}};

PyObject* sp_encode_batch_padded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<3>(ENCODE_BATCH_PADDED_SIG, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Shared,
                         [&](PyObject** argv) -> PyObject* {
        PadTruncateOptions options;
        if (!extract_pad_truncate(argv[1], &options)) return nullptr;
        bool parallel = true;
        if (!extract_parallel(argv[2], &parallel)) return nullptr;
        std::optional<BatchTokens> tokens = encode_inputs(self, argv[0], parallel);
        if (!tokens) return nullptr;
        return padded_result(std::move(*tokens), options, parallel);
    });
}

const Signature ENCODE_FILES_SIG{"encode_files", "SentencePieceTokenizer", {"source"}, 1, {"parallel"}};

PyObject* sp_encode_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<2>(ENCODE_FILES_SIG, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Shared,
                         [&](PyObject** argv) -> PyObject* {
        bool parallel = true;
        if (!extract_parallel(argv[1], &parallel)) return nullptr;
        const SentencePieceBPE& model = state_of(self).model;
        std::optional<BatchTokens> tokens = encode_file_source(
            argv[0], parallel,
            [&](std::span<const std::span<const uint8_t>> files, const FileFormat& format, const BatchEnv&) {
                return encode_files_flat_sp(model, files, format, parallel);
            });
        if (!tokens) return nullptr;
        return tokens_to_awkward(std::move(*tokens));
    });
}

PyObject* sp_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(DECODE_SIG, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Shared,
                         [&](PyObject** argv) -> PyObject* {
        TokenIds tokens;
        if (!extract_token_ids(argv[0], tokens)) return nullptr;
        return bytes_object(sentencepiece_decode(state_of(self).model, tokens.data, tokens.size));
    });
}

template <class F>
PyObject* shared_getter(PyObject* self, F&& body) {
    return call_shared(borrow_flag_of(self), [&] { return body(state_of(self).model); });
}

PyObject* sp_vocab_size(PyObject* self, void*) {
    return shared_getter(self, [](const SentencePieceBPE& m) { return PyLong_FromSize_t(m.decoder.size()); });
}

PyObject* sp_vocab(PyObject* self, void*) {
    return shared_getter(self, [](const SentencePieceBPE& m) {
        return vocab_dict(m.decoder.size(), [&](uint32_t id) { return std::string_view(m.decoder[id]); });
    });
}

PyObject* sp_merges(PyObject* self, void*) {
    return shared_getter(self, [](const SentencePieceBPE& m) { return merges_list(merge_byte_pairs(m)); });
}

PyObject* sp_repr(PyObject* self) {
    return shared_getter(self, [](const SentencePieceBPE& m) { return str_object(display_form(m)); });
}

#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef sp_methods[] = {
    {"from_hf", FASTCALL(sp_from_hf), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_hf(path)\n--\n\n"},
    {"encode_batch", FASTCALL(sp_encode_batch), METH_FASTCALL | METH_KEYWORDS,
     "encode_batch($self, inputs, *, parallel=True)\n--\n\n"
     "Encode a batch of documents in parallel, releasing the GIL. Accepts\n"
     "the same inputs, returns the same awkward.Array shape, and honors the\n"
     "same `parallel` keyword as BPETokenizer.encode_batch. Documents must\n"
     "be valid UTF-8."},
    {"encode_batch_list", FASTCALL(sp_encode_batch_list), METH_FASTCALL | METH_KEYWORDS,
     "encode_batch_list($self, inputs, *, parallel=True)\n--\n\n"
     "Like BPETokenizer.encode_batch_list: the same natively built list\n"
     "encode, for the SentencePiece backend."},
    {"_encode_batch_list_compat", FASTCALL(sp_encode_batch_list_compat), METH_FASTCALL | METH_KEYWORDS,
     "_encode_batch_list_compat($self, inputs, options, *, parallel=True)\n--\n\n"
     "See BPETokenizer._encode_batch_list_compat: the same non-public\n"
     "compat entrypoint (row assembly options via _WrapTruncate), for the\n"
     "SentencePiece backend."},
    {"encode_batch_padded", FASTCALL(sp_encode_batch_padded), METH_FASTCALL | METH_KEYWORDS,
     "encode_batch_padded($self, inputs, options, *, parallel=True)\n--\n\n"
     "See BPETokenizer.encode_batch_padded: the same padded-matrix batch\n"
     "encode, for the SentencePiece backend."},
    {"encode", FASTCALL(sp_encode), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, input)\n--\n\nEncode a single document (str or UTF-8 bytes), with a pretoken cache\n"
     "that persists across calls."},
    {"encode_files", FASTCALL(sp_encode_files), METH_FASTCALL | METH_KEYWORDS,
     "encode_files($self, source, *, parallel=True)\n--\n\n"
     "Encode all documents from files in parallel. Accepts the same\n"
     "sources, applies the same chunking policy, and honors the same\n"
     "`parallel` keyword as BPETokenizer.encode_files, and likewise\n"
     "returns an awkward.Array with one row of token ids per document."},
    {"encode_no_normalize", FASTCALL(sp_encode_no_normalize), METH_FASTCALL | METH_KEYWORDS,
     "encode_no_normalize($self, input)\n--\n\n"},
    {"decode", FASTCALL(sp_decode), METH_FASTCALL | METH_KEYWORDS, "decode($self, tokens)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef sp_getset[] = {
    {"vocab_size", sp_vocab_size, nullptr, VOCAB_SIZE_DOC, nullptr},
    {"vocab", sp_vocab, nullptr, VOCAB_DOC, nullptr},
    {"merges", sp_merges, nullptr, MERGES_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassSpec describe_sentence_piece_tokenizer() {
    ClassSpec spec;
    spec.name = "SentencePieceTokenizer";
    spec.basicsize = sizeof(SpObject);
    spec.dealloc = dealloc_native<SentencePieceTokenizerState>;
    spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(sp_repr)}};
    spec.methods = sp_methods;
    spec.getset = sp_getset;
    return spec;
}

}  // namespace

ClassCell sentence_piece_tokenizer_cell(describe_sentence_piece_tokenizer);

PyTypeObject* sentence_piece_tokenizer_type() { return sentence_piece_tokenizer_cell.require(); }

PyObject* new_sentencepiece_tokenizer(SentencePieceBPE&& model, std::unique_ptr<SentencePieceWorkspace> workspace) {
    numpy_api();  // before any borrow of the object exists (see new_bpe_tokenizer_object)
    auto state = std::make_unique<SentencePieceTokenizerState>(
        SentencePieceTokenizerState{std::move(model), std::move(workspace)});
    PyObject* self = alloc_instance(sentence_piece_tokenizer_type());
    if (self == nullptr) return nullptr;
    as_native<SentencePieceTokenizerState>(self)->native = state.release();
    return self;
}

}  // namespace quorvex
