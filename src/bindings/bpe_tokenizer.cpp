// BPETokenizer: construction from rank files and tokenizer.json, the
// single-document methods, the properties and the repr.
#include "bindings/bpe_tokenizer.h"

#include "bindings/batch.h"
#include "bindings/bridge.h"
#include "bindings/matcher.h"
#include "bindings/numpy_bridge.h"
#include "bindings/padding.h"
#include "bindings/tokenizer_common.h"
#include "bpe/encode.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/tiktoken.h"

namespace quorvex {

namespace {

using BpeObject = NativeObject<BpeTokenizerState>;

BpeTokenizerState& state_of(PyObject* self) { return *as_native<BpeTokenizerState>(self)->native; }
Tokenizer& main_tokenizer(PyObject* self) { return state_of(self).main; }
const Vocabulary& vocabulary(PyObject* self) { return *main_tokenizer(self).vocab; }
BorrowFlag& borrow_flag_of(PyObject* self) { return as_native<BpeTokenizerState>(self)->borrow_flag; }

// A loader's result, or its report thrown for the entry point to raise.
Tokenizer loaded(std::variant<Tokenizer, ErrorReport>&& result) {
    if (auto* report = std::get_if<ErrorReport>(&result)) throw std::move(*report);
    return std::move(std::get<Tokenizer>(result));
}

// ---- construction ---------------------------------------------------------------

const Signature NEW_SIG{"__new__", "BPETokenizer", {}, 0, {}};
const Signature FROM_TIKTOKEN_SIG{"from_tiktoken", "BPETokenizer", {"path"}, 1, {}};
const Signature FROM_HF_SIG{"from_hf", "BPETokenizer", {"path"}, 1, {}};

PyObject* bpe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_trampoline([&]() -> PyObject* {
        if (!parse_tuple_dict(NEW_SIG, args, kwargs, nullptr)) return nullptr;
        return new_bpe_tokenizer_object(loaded(load_tiktoken(default_rank_file_path())), type);
    });
}

PyObject* bpe_from_tiktoken(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(FROM_TIKTOKEN_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [](PyObject** argv) -> PyObject* {
        std::string path;
        if (!extract_path(argv[0], "path", path)) return nullptr;
        return new_bpe_tokenizer_object(loaded(load_tiktoken(path)));
    });
}

PyObject* bpe_from_hf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(FROM_HF_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [](PyObject** argv) -> PyObject* {
        std::optional<TokenizerJson> json = read_tokenizer_json_argument(argv[0]);
        if (!json) return nullptr;
        return new_bpe_tokenizer_object(loaded(load_hf_bpe(*json)));
    });
}

// ---- single documents -------------------------------------------------------------

const Signature ENCODE_SIG{"encode", "BPETokenizer", {"input"}, 1, {}};
const Signature DECODE_SIG{"decode", "BPETokenizer", {"tokens"}, 1, {}};

PyObject* bpe_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(ENCODE_SIG, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Exclusive,
                         [&](PyObject** argv) -> PyObject* {
        Document doc;
        if (!extract_document(argv[0], doc)) return nullptr;
        IdBuffer ids;
        encode_into(main_tokenizer(self), doc.data, doc.size, ids);
        return ids_to_array(std::move(ids));
    });
}

// ---- batches ------------------------------------------------------------------------

const Signature ENCODE_BATCH_SIG{"encode_batch", "BPETokenizer", {"inputs"}, 1, {"parallel"}};
const Signature ENCODE_BATCH_LIST_SIG{"encode_batch_list", "BPETokenizer", {"inputs"}, 1, {"parallel"}};

// `inputs` converted, scanned for `forbid`'s patterns when given, and encoded
// with the object's batch states; nothing with the Python exception set.
std::optional<BatchTokens> encode_inputs(PyObject* self, PyObject* inputs, bool parallel,
                                         const SubstringMatcher* forbid = nullptr) {
    BpeTokenizerState& state = state_of(self);
    return quorvex::encode_inputs(inputs, parallel, forbid,
                                  [&](std::span<const DocumentRef> documents, bool, const BatchEnv& env) {
                                      return std::variant<BatchTokens, InvalidDocument>(
                                          encode_batch_flat(state.main, state.batch, documents, parallel, env));
                                  });
}

// The frame both batch methods share; `build` makes the result.
PyObject* bpe_batch(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject* (*build)(BatchTokens&&)) {
    return call_entry<2>(sig, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Shared,
                         [&](PyObject** argv) -> PyObject* {
        bool parallel = true;
        if (!extract_parallel(argv[1], &parallel)) return nullptr;
        std::optional<BatchTokens> tokens = encode_inputs(self, argv[0], parallel);
        if (!tokens) return nullptr;
        return build(std::move(*tokens));
    });
}

PyObject* bpe_encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bpe_batch(ENCODE_BATCH_SIG, self, args, nargs, kwnames, tokens_to_awkward);
}

PyObject* bpe_encode_batch_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bpe_batch(ENCODE_BATCH_LIST_SIG, self, args, nargs, kwnames, tokens_to_lists);
}

const Signature ENCODE_BATCH_LIST_COMPAT_SIG{"_encode_batch_list_compat", "BPETokenizer", {"inputs", "options"}, 2,
                                            {"parallel"}};

PyObject* bpe_encode_batch_list_compat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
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

const Signature ENCODE_BATCH_PADDED_SIG{"encode_batch_padded", "BPETokenizer", {"inputs", "options"}, 2, {"parallel"}};

PyObject* bpe_encode_batch_padded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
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

// ---- files ----------------------------------------------------------------------

const Signature ENCODE_FILES_SIG{"encode_files", "BPETokenizer", {"source"}, 1, {"parallel"}};

PyObject* bpe_encode_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<2>(ENCODE_FILES_SIG, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Shared,
                         [&](PyObject** argv) -> PyObject* {
        bool parallel = true;
        if (!extract_parallel(argv[1], &parallel)) return nullptr;
        BpeTokenizerState& state = state_of(self);
        std::optional<BatchTokens> tokens = encode_file_source(
            argv[0], parallel,
            [&](std::span<const std::span<const uint8_t>> files, const FileFormat& format, const BatchEnv& env) {
                return encode_files_flat(state.main, state.batch, files, format, parallel, env);
            });
        if (!tokens) return nullptr;
        return tokens_to_awkward(std::move(*tokens));
    });
}

PyObject* bpe_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(DECODE_SIG, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Shared,
                         [&](PyObject** argv) -> PyObject* {
        TokenIds tokens;
        if (!extract_token_ids(argv[0], tokens)) return nullptr;
        return bytes_object(decode_ids(vocabulary(self), tokens.data, tokens.size));
    });
}

// ---- properties and repr ----------------------------------------------------------

template <class F>
PyObject* shared_getter(PyObject* self, F&& body) {
    return call_shared(borrow_flag_of(self), [&] { return body(vocabulary(self)); });
}

PyObject* bpe_vocab_size(PyObject* self, void*) {
    return shared_getter(self, [](const Vocabulary& v) { return PyLong_FromSize_t(vocab_size(v)); });
}

PyObject* bpe_vocab(PyObject* self, void*) {
    return shared_getter(self, [](const Vocabulary& v) {
        return vocab_dict(vocab_size(v), [&](uint32_t id) { return token_bytes(v, id); });
    });
}

PyObject* bpe_merges(PyObject* self, void*) {
    return shared_getter(self, [](const Vocabulary& v) { return merges_list(merge_byte_pairs(v)); });
}

PyObject* bpe_repr(PyObject* self) {
    return shared_getter(self, [](const Vocabulary& v) { return str_object(display_form(v)); });
}

#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef bpe_methods[] = {
    {"from_tiktoken", FASTCALL(bpe_from_tiktoken), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_tiktoken(path)\n--\n\n"},
    {"from_hf", FASTCALL(bpe_from_hf), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_hf(path)\n--\n\n"},
    {"encode", FASTCALL(bpe_encode), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, input)\n--\n\nEncode a single document (str or bytes) with the main tokenizer,\n"
     "whose pretoken cache persists across calls."},
    {"encode_batch", FASTCALL(bpe_encode_batch), METH_FASTCALL | METH_KEYWORDS,
     "encode_batch($self, inputs, *, parallel=True)\n--\n\n"
     "Encode a batch of documents in parallel on the shared thread pool,\n"
     "releasing the GIL. Takes a list of str or a list of bytes (all elements of the same\n"
     "type), or an awkward Array of strings/bytestrings \u2014 whose flat\n"
     "buffers are used directly, with no per-document Python objects. For\n"
     "files, use encode_files. Returns an awkward.Array with one row of\n"
     "token ids per document (a single flat buffer plus offsets, not one\n"
     "numpy array per document).\n\n"
     "Documents are grouped into chunks of at least MIN_CHUNK_BYTES (small\n"
     "batches are encoded serially), and a document larger than a chunk is\n"
     "split at pretoken-safe boundaries and reassembled with identical\n"
     "tokens \u2014 a single huge document still uses all cores. Chunks are\n"
     "encoded by pooled workers whose pretoken caches persist across calls.\n\n"
     "`parallel=False` encodes everything on the calling thread instead,\n"
     "with identical output, never touching the process-global thread pool\n"
     "\u2014 for calls inside multiprocessing worker processes (the\n"
     "quorvex.Tokenizer wrapper detects those and passes it\n"
     "automatically)."},
    {"encode_batch_list", FASTCALL(bpe_encode_batch_list), METH_FASTCALL | METH_KEYWORDS,
     "encode_batch_list($self, inputs, *, parallel=True)\n--\n\n"
     "Like encode_batch, but returns plain Python lists (one list of ints\n"
     "per document), built natively for callers that need lists. Takes the\n"
     "same inputs and `parallel` keyword as encode_batch, whose awkward\n"
     "result would otherwise be converted one Python object at a time."},
    {"_encode_batch_list_compat", FASTCALL(bpe_encode_batch_list_compat), METH_FASTCALL | METH_KEYWORDS,
     "_encode_batch_list_compat($self, inputs, options, *, parallel=True)\n--\n\n"
     "Non-public entrypoint for the compat wrappers: encode_batch_list\n"
     "with row assembly options (`options` is a _WrapTruncate \u2014\n"
     "prefix/suffix wrapping, max_tokens truncation, and the fused\n"
     "forbidden-specials scan, which raises SpecialTokenFound on any hit)."},
    {"encode_batch_padded", FASTCALL(bpe_encode_batch_padded), METH_FASTCALL | METH_KEYWORDS,
     "encode_batch_padded($self, inputs, options, *, parallel=True)\n--\n\n"
     "encode_batch assembled into one padded/truncated (rows x width)\n"
     "uint32 matrix plus each row's real length, serving the compatibility\n"
     "APIs \u2014 see src/bindings/padding for the semantics (`options` is a\n"
     "PadTruncate) and quorvex.Tokenizer.encode_batch_padded for the\n"
     "friendly keyword signature."},
    {"encode_files", FASTCALL(bpe_encode_files), METH_FASTCALL | METH_KEYWORDS,
     "encode_files($self, source, *, parallel=True)\n--\n\n"
     "Encode all documents from files in parallel, releasing the GIL.\n"
     "Returns an awkward.Array with one row of token ids per document.\n\n"
     "`source` is a TextFileSource / JsonlFileSource, a single path, or a\n"
     "list of paths (defaults per extension: .jsonl \u2192 JSONL with field\n"
     "\"text\", anything else \u2192 plain text with each file as one document).\n"
     "Everything happens in native code: files are memory-mapped (or\n"
     "decompressed into memory for .gz/.zst) and cut into chunks at\n"
     "document boundaries; a file that is one huge document is split at\n"
     "pretoken-safe boundaries and reassembled with identical tokens, so it\n"
     "still uses all cores. Chunks are encoded by pooled workers whose\n"
     "pretoken caches persist across calls.\n\n"
     "`parallel=False` loads and encodes everything on the calling thread\n"
     "instead, with identical output, never touching the process-global\n"
     "thread pool \u2014 for calls inside multiprocessing worker processes (the\n"
     "quorvex.Tokenizer wrapper detects those and passes it\n"
     "automatically)."},
    {"decode", FASTCALL(bpe_decode), METH_FASTCALL | METH_KEYWORDS, "decode($self, tokens)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef bpe_getset[] = {
    {"vocab_size", bpe_vocab_size, nullptr, VOCAB_SIZE_DOC, nullptr},
    {"vocab", bpe_vocab, nullptr, VOCAB_DOC, nullptr},
    {"merges", bpe_merges, nullptr, MERGES_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassSpec describe_bpe_tokenizer() {
    ClassSpec spec;
    spec.name = "BPETokenizer";
    spec.doc = "BPETokenizer()\n--\n\n";
    spec.basicsize = sizeof(BpeObject);
    spec.dealloc = dealloc_native<BpeTokenizerState>;
    spec.slots = {
        {Py_tp_new, reinterpret_cast<void*>(bpe_new)},
        {Py_tp_repr, reinterpret_cast<void*>(bpe_repr)},
    };
    spec.methods = bpe_methods;
    spec.getset = bpe_getset;
    return spec;
}

}  // namespace

ClassCell bpe_tokenizer_cell(describe_bpe_tokenizer);

PyTypeObject* bpe_tokenizer_type() { return bpe_tokenizer_cell.require(); }

PyObject* new_bpe_tokenizer_object(Tokenizer&& tokenizer, PyTypeObject* type) {
    // NumPy's table is loaded here, before any borrow of the object can be
    // held: loading lets the interpreter lock go, and a borrow held across
    // that would refuse other threads' calls for no reason.
    numpy_api();
    auto state = std::make_unique<BpeTokenizerState>();
    state->main = std::move(tokenizer);
    PyObject* self = alloc_instance(type != nullptr ? type : bpe_tokenizer_type());
    if (self == nullptr) return nullptr;
    as_native<BpeTokenizerState>(self)->native = state.release();
    return self;
}

}  // namespace quorvex
