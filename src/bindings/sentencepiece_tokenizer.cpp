// SentencePieceTokenizer: construction from tokenizer.json, `encode` and
// `encode_no_normalize`, and the class with its method table; the methods it
// shares with BPETokenizer come from bindings/tokenizer_methods.
#include "bindings/sentencepiece_tokenizer.h"

#include "bindings/bridge.h"
#include "bindings/numpy_bridge.h"
#include "bindings/tokenizer_common.h"
#include "bindings/tokenizer_methods.h"
#include "load_tokenizer/hf_sentencepiece.h"

namespace quorvex {

namespace {

// Both helpers assume self is a SentencePieceTokenizer; they are reached only through this class's
// method table.
SentencePieceTokenizerState& state_of(PyObject* self) { return *as_native<SentencePieceTokenizerState>(self)->native; }
BorrowFlag& borrow_flag_of(PyObject* self) { return as_native<SentencePieceTokenizerState>(self)->borrow_flag; }

const Signature FROM_HF_SIG{"from_hf", "SentencePieceTokenizer", {"path"}, 1, {}};
const Signature ENCODE_SIG{"encode", "SentencePieceTokenizer", {"input"}, 1, {}};
const Signature ENCODE_NO_NORMALIZE_SIG{"encode_no_normalize", "SentencePieceTokenizer", {"input"}, 1, {}};

// This is a static method, so the first parameter is unused. A load failure is thrown as an
// ErrorReport, which call_entry turns into the Python error.
PyObject* sp_from_hf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(FROM_HF_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [](PyObject** argv) -> PyObject* {
        // An empty result means the path's TypeError is already set; read and parse failures throw
        // instead.
        std::optional<TokenizerJson> json = read_tokenizer_json_argument(argv[0]);
        if (!json) return nullptr;
        auto built = load_hf_sentencepiece(*json);
        if (auto* report = std::get_if<ErrorReport>(&built)) throw std::move(*report);
        return new_sentencepiece_tokenizer(std::move(std::get<SentencePieceBPE>(built)));
    });
}

// The object's own workspace, made anew when a fork came while another thread
// encoded with it (the child's copy may be half updated; it is left as it is,
// never released).
SentencePieceWorkspace& own_workspace(PyObject* self) {
    SentencePieceTokenizerState& state = state_of(self);
    // When this reports a dropped exclusive borrow, the old workspace is detached and a new one is
    // built from the model.
    if (take_dropped_exclusive(borrow_flag_of(self))) {
        (void)state.workspace.release();
        state.workspace = new_sentencepiece_workspace(state.model);
    }
    return *state.workspace;
}

// The borrow is exclusive because encoding changes the workspace and its word cache, which two
// concurrent calls on one object must not share.
PyObject* sp_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(ENCODE_SIG, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Exclusive,
                         [&](PyObject** argv) -> PyObject* {
        Document doc;
        if (!extract_document(argv[0], doc, /*hold_source=*/false)) {
            note_document_failure("input");
            return nullptr;
        }
        // Bytes input is checked for UTF-8 here; str input gets no second check.
        if (doc.kind == DocumentKind::Bytes && !validate_utf8_document(doc.data, doc.size)) return nullptr;
        // The workspace is fetched only after the argument checks, so a rejected argument never
        // causes it to be rebuilt.
        SentencePieceWorkspace& workspace = own_workspace(self);
        // A buffer of its own per call: one kept across calls, as
        // BPETokenizer.encode keeps, made no difference. Its first room
        // (about what the models give per byte) spares the doublings of
        // growing from nothing (bench/NOTES.md, section
        // src/bindings/sentencepiece_tokenizer.cpp). The result gives unused
        // room back as every result does. A large document's ids go into the
        // block of the last large result dropped, when it fits.
        const size_t room = first_ids_room(doc.size);
        IdBuffer ids;
        // This may adopt the block of an earlier large result; the reserve that follows grows it
        // only if that block holds fewer than room ids.
        take_recycled_ids_for(ids, room);
        ids.reserve(room);
        // Documents of 65536 bytes (64 KiB) or more run under signal checks, so Ctrl-C can stop a
        // long encode.
        encode_checking_signals(doc.size,
                                [&] { encode_document(state_of(self).model, workspace, doc.data, doc.size, ids); });
        return ids_to_array(std::move(ids));
    });
}

PyObject* sp_encode_no_normalize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(ENCODE_NO_NORMALIZE_SIG, args, nargs, kwnames, &borrow_flag_of(self),
                         BorrowKind::Exclusive,
                         [&](PyObject** argv) -> PyObject* {
        // Only str is accepted here, unlike encode, which also takes bytes.
        if (!PyUnicode_Check(argv[0])) {
            argument_type_error(argv[0], "str", "input");
            return nullptr;
        }
        Py_ssize_t len = 0;
        // The UTF-8 view belongs to the str object and stays valid while argv[0] is alive, which
        // covers the whole call.
        const char* text = PyUnicode_AsUTF8AndSize(argv[0], &len);
        if (text == nullptr) {
            note_while_processing("input");
            return nullptr;
        }
        SentencePieceWorkspace& workspace = own_workspace(self);
        IdBuffer ids;
        // Unlike encode, no first room is reserved, so the buffer grows from empty.
        encode_checking_signals(static_cast<size_t>(len), [&] {
            encode_no_normalize(state_of(self).model, workspace, reinterpret_cast<const uint8_t*>(text),
                                static_cast<size_t>(len), ids);
        });
        return ids_to_array(std::move(ids));
    });
}

// ---- batches, files, decode, properties and repr --------------------------------

struct SentencePieceClass {
    // These are the traits TokenizerMethods reads to build the batch, file, decode and property
    // methods this class shares with BPETokenizer.
    static constexpr const char* NAME = "SentencePieceTokenizer";
    using Native = SentencePieceTokenizerState;
    static SentencePieceModel model(Native& state) { return SentencePieceModel{state.model}; }
    static const SentencePieceBPE& tables(const Native& state) { return state.model; }
    static size_t size(const SentencePieceBPE& m) { return m.decoder.size(); }
    // There is no bounds check: callers must pass an id below size(m).
    static std::string_view token(const SentencePieceBPE& m, uint32_t id) { return m.decoder[id]; }
    static std::string decode(const SentencePieceBPE& m, const uint32_t* ids, size_t count) {
        return sentencepiece_decode(m, ids, count);
    }
};
using Methods = TokenizerMethods<SentencePieceClass>;

// Casts a fastcall entry to PyCFunction through a plain function pointer, the form that
// METH_FASTCALL | METH_KEYWORDS entries are stored in.
#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// The Methods::*_def entries come from TokenizerMethods<SentencePieceClass>, and the all-null
// entry at the end closes the table.
PyMethodDef sp_methods[] = {
    {"from_hf", FASTCALL(sp_from_hf), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_hf(path)\n--\n\n"
     "Load a SentencePiece-style tokenizer from a HuggingFace tokenizer.json\n"
     "file whose model sets byte_fallback (a str or os.PathLike path).\n"
     "Raises RuntimeError when the file cannot be read or parsed, or asks\n"
     "for what this module cannot reproduce exactly."},
    Methods::encode_batch_def(
        "Encode a batch of documents in parallel, releasing the GIL. Accepts\n"
        "the same inputs, returns the same awkward.Array shape, and honors the\n"
        "same `parallel` keyword as BPETokenizer.encode_batch. Documents must\n"
        "be valid UTF-8."),
    Methods::encode_batch_list_def(
        "Like BPETokenizer.encode_batch_list: the same natively built list\n"
        "encode, for the SentencePiece backend."),
    Methods::encode_batch_list_compat_def(
        "See BPETokenizer._encode_batch_list_compat: the same non-public\n"
        "compat entrypoint (row assembly options via _WrapTruncate), for the\n"
        "SentencePiece backend."),
    Methods::encode_batch_padded_def(
        "See BPETokenizer.encode_batch_padded: the same padded-matrix batch\n"
        "encode, for the SentencePiece backend."),
    {"encode", FASTCALL(sp_encode), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, input)\n--\n\nEncode a single document (str or UTF-8 bytes), with a pretoken cache\n"
     "that persists across calls."},
    Methods::encode_files_def(
        "Encode all documents from files in parallel. Accepts the same\n"
        "sources, applies the same chunking policy, and honors the same\n"
        "`parallel` keyword as BPETokenizer.encode_files, and likewise\n"
        "returns an awkward.Array with one row of token ids per document."),
    {"encode_no_normalize", FASTCALL(sp_encode_no_normalize), METH_FASTCALL | METH_KEYWORDS,
     "encode_no_normalize($self, input)\n--\n\n"
     "Encode a text as it is (a str): no normalizer, no Metaspace prefix,\n"
     "no added tokens; a space is an ordinary character. Raises TypeError\n"
     "for anything but a str."},
    Methods::decode_def(
        "The text of token ids, as UTF-8 bytes. `tokens` is a 1-D uint32,\n"
        "int32, int64 or uint64 array or any sequence of int; ids not below\n"
        "vocab_size are skipped. Byte pieces that are not UTF-8 become\n"
        "U+FFFD, U+2581 becomes a space, and the one leading space the\n"
        "Metaspace settings add is dropped. Raises OverflowError for an id\n"
        "outside uint32."),
    {nullptr, nullptr, 0, nullptr},
};

// Starts from the spec that TokenizerMethods builds, then sets this class's docstring and method
// table on it.
ClassSpec describe_sentence_piece_tokenizer() {
    ClassSpec spec = Methods::class_spec();
    spec.doc =
        "A SentencePiece-style BPE tokenizer with byte fallback, which\n"
        "normalizes, adds the Metaspace prefix and matches added tokens as its\n"
        "tokenizer.json says. It has no constructor: make one with\n"
        "SentencePieceTokenizer.from_hf(path) or load_hf_json(contents).";
    spec.methods = sp_methods;
    return spec;
}

}  // namespace

ClassCell sentence_piece_tokenizer_cell(describe_sentence_piece_tokenizer);

// Gives the type object from the cell that describe_sentence_piece_tokenizer fills.
PyTypeObject* sentence_piece_tokenizer_type() { return sentence_piece_tokenizer_cell.require(); }

PyObject* new_sentencepiece_tokenizer(SentencePieceBPE&& model) {
    numpy_api();  // before any borrow of the object exists (see new_bpe_tokenizer_object)
    auto state = std::make_unique<SentencePieceTokenizerState>();
    state->model = std::move(model);
    // The workspace is made after the model has moved into the state, so it is built against the
    // model the object keeps.
    state->workspace = new_sentencepiece_workspace(state->model);
    PyObject* self = alloc_instance(sentence_piece_tokenizer_type());
    // If allocation fails, the state's unique_ptr frees both the model and the workspace.
    if (self == nullptr) return nullptr;
    as_native<SentencePieceTokenizerState>(self)->native = state.release();
    return self;
}

}  // namespace quorvex
