// BPETokenizer: construction from rank files and tokenizer.json, `encode`, and
// the class with its method table; the methods it shares with
// SentencePieceTokenizer come from bindings/tokenizer_methods.
#include "bindings/bpe_tokenizer.h"

#include "bindings/bridge.h"
#include "bindings/numpy_bridge.h"
#include "bindings/tokenizer_common.h"
#include "bindings/tokenizer_methods.h"
#include "bpe/encode.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/tiktoken.h"

#include <filesystem>

namespace quorvex {

namespace {

// Each accessor reaches the native state through the `native` pointer that
// new_bpe_tokenizer_object stores, so it assumes an object made there.
BpeTokenizerState& state_of(PyObject* self) { return *as_native<BpeTokenizerState>(self)->native; }
// The main tokenizer is the state `encode` works on and renew_main_state replaces; BpeClass::model
// hands the same state to the shared methods.
Tokenizer& main_tokenizer(PyObject* self) { return state_of(self).main; }
// The borrow flag sits beside the native pointer rather than inside the state, so renew_main_state
// can replace the state without touching it.
BorrowFlag& borrow_flag_of(PyObject* self) { return as_native<BpeTokenizerState>(self)->borrow_flag; }

// A loader's result, or its report thrown for the entry point to raise.
Tokenizer loaded(std::variant<Tokenizer, ErrorReport>&& result) {
    // get_if rather than a type test lets the report be moved straight into the throw.
    if (auto* report = std::get_if<ErrorReport>(&result)) throw std::move(*report);
    // Reached only when the variant holds a Tokenizer, so std::get cannot throw here.
    return std::move(std::get<Tokenizer>(result));
}

// ---- construction ---------------------------------------------------------------

// A rank file is read and parsed without the interpreter lock (without_gil),
// as a tokenizer.json is read (read_tokenizer_json_argument): the read of a
// FIFO or a device stops on Ctrl-C, and other threads run meanwhile.

const Signature NEW_SIG{"__new__", "BPETokenizer", {}, 0, {}};
// Both loaders are static methods that take the one parameter `path`.
const Signature FROM_TIKTOKEN_SIG{"from_tiktoken", "BPETokenizer", {"path"}, 1, {}};
const Signature FROM_HF_SIG{"from_hf", "BPETokenizer", {"path"}, 1, {}};

// `__new__` accepts no arguments; parse_tuple_dict refuses any that are given, with the exception
// set.
PyObject* bpe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_trampoline([&]() -> PyObject* {
        if (!parse_tuple_dict(NEW_SIG, args, kwargs, nullptr)) return nullptr;
        const std::string path = default_rank_file_path();
        // The result stays a variant instead of going through `loaded`, so a failure can be raised
        // here and then given the missing-file note.
        auto result = without_gil([&] { return load_tiktoken(path); });
        if (auto* report = std::get_if<ErrorReport>(&result)) {
            std::error_code ignored;
            // exists with an error_code returns false when the check itself fails, so such a path
            // is treated as missing and gets the note too.
            const bool missing = !std::filesystem::exists(path, ignored);
            // The exception is set first, because the note is added to the exception that is
            // currently set.
            report_to_py_err(*report);
            // A missing default file is a set-up step left out, not a broken file:
            // say what the file is and the two ways out.
            if (missing)
                add_exception_note("BPETokenizer() loads the standard r50k rank file r50k_base.tiktoken from " + path +
                                   "; copy it there (the quorvex checkout carries one in data/tokenizers, which "
                                   "scripts/setup.sh installs there) or load a rank file with "
                                   "BPETokenizer.from_tiktoken(path)");
            return nullptr;
        }
        // `type` is passed on, so calling a subclass yields an instance of that subclass.
        return new_bpe_tokenizer_object(std::move(std::get<Tokenizer>(result)), type);
    });
}

// The first parameter (the class) is unused; no object exists yet, so no borrow flag is given and
// BorrowKind::None is used.
PyObject* bpe_from_tiktoken(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(FROM_TIKTOKEN_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [](PyObject** argv) -> PyObject* {
        std::string path;
        // On failure extract_path leaves its exception set, and the call returns nullptr.
        if (!extract_path(argv[0], "path", path)) return nullptr;
        // No type is given, so the result is a plain BPETokenizer even when the call is made
        // through a subclass.
        return new_bpe_tokenizer_object(loaded(without_gil([&] { return load_tiktoken(path); })));
    });
}

PyObject* bpe_from_hf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<1>(FROM_HF_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [](PyObject** argv) -> PyObject* {
        // An empty optional means the read failed with the exception already set.
        std::optional<TokenizerJson> json = read_tokenizer_json_argument(argv[0]);
        if (!json) return nullptr;
        // Unlike the read before it, load_hf_bpe runs with the interpreter lock held.
        return new_bpe_tokenizer_object(loaded(load_hf_bpe(*json)));
    });
}

// ---- single documents -------------------------------------------------------------

// After a fork that came while another thread encoded with the main state, the
// child's copy of it and of the output buffer may be half updated: the state
// is replaced by a fresh one over the same (immutable) vocabulary, the buffer
// by an empty one, and both are left as they are, never released.
void renew_main_state(PyObject* self) {
    Tokenizer& main = main_tokenizer(self);
    // The fresh state comes from fork_for_bytes on the old one and keeps its vocabulary; only the
    // state built around that vocabulary is new.
    Tokenizer fresh = fork_for_bytes(main, 0);
    // Placement new instead of assignment, so nothing of the possibly half-updated old object is
    // read or destroyed.
    new (&main) Tokenizer(std::move(fresh));  // the old state's storage is reused without its destructor
    (void)state_of(self).output.release();
}

const Signature ENCODE_SIG{"encode", "BPETokenizer", {"input"}, 1, {}};

PyObject* bpe_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The borrow is exclusive because the call changes the main state and the shared output
    // buffer, so a concurrent call on the same object is refused instead of interleaved.
    return call_entry<1>(ENCODE_SIG, args, nargs, kwnames, &borrow_flag_of(self), BorrowKind::Exclusive,
                         [&](PyObject** argv) -> PyObject* {
        // When the flag reports an exclusive hold that was dropped (the fork case described
        // above), the state and buffer are renewed before this call uses them.
        if (take_dropped_exclusive(borrow_flag_of(self))) renew_main_state(self);
        Document doc;
        // hold_source=false: the document is used only during this call, while the caller still
        // holds argv[0].
        if (!extract_document(argv[0], doc, /*hold_source=*/false)) {
            // Adds a note naming the `input` parameter to the exception extract_document set.
            note_document_failure("input");
            return nullptr;
        }
        // The document is checked against the vocabulary's unencodable bytes before any encoding,
        // so a refused document leaves the buffer untouched and returns with the exception set.
        if (!validate_encodable_document(main_tokenizer(self).vocab->unencodable_bytes, doc.data, doc.size))
            return nullptr;
        // The buffer belongs to the object and is reused across calls; clear empties it before the
        // room for this document is taken.
        IdBuffer& ids = state_of(self).output;
        ids.clear();
        // The room is estimated from the document's size; take_recycled_ids_for may supply storage
        // kept from earlier calls.
        take_recycled_ids_for(ids, document_output_room(main_tokenizer(self), doc.size));
        try {
            // encode_checking_signals is given the document size so that a long encode can be
            // stopped by Ctrl-C.
            encode_checking_signals(doc.size, [&] { encode_into(main_tokenizer(self), doc.data, doc.size, ids); });
        } catch (...) {
            // Stopped by Ctrl-C, or failed: the room of a large document
            // does not stay with the object.
            release_idle_output(ids);
            // Rethrown after the release, so call_entry still turns the interruption or failure
            // into the Python exception.
            throw;
        }
        return ids_to_array_from_output(ids);
    });
}

// ---- batches, files, decode, properties and repr --------------------------------

struct BpeClass {
    // BpeClass is the set of hooks TokenizerMethods is built on: each static function maps the BPE
    // state to what the shared methods ask for (model, tables, size, token bytes, decoding).
    static constexpr const char* NAME = "BPETokenizer";
    using Native = BpeTokenizerState;
    // Wraps the main tokenizer, the same state `encode` uses.
    static ByteLevelModel model(Native& state) { return ByteLevelModel{state.main}; }
    static const Vocabulary& tables(const Native& state) { return *state.main.vocab; }
    static size_t size(const Vocabulary& v) { return vocab_size(v); }
    static std::string_view token(const Vocabulary& v, uint32_t id) { return token_bytes(v, id); }
    // Forwards to decode_ids, the function that raises for an id not below vocab_size as decode's
    // docstring describes.
    static std::string decode(const Vocabulary& v, const uint32_t* ids, size_t count) {
        return decode_ids(v, ids, count);
    }
};
using Methods = TokenizerMethods<BpeClass>;

// Casting through void(*)() lets a fastcall function fill the PyCFunction field; the METH_FASTCALL
// | METH_KEYWORDS flags tell Python the real signature.
#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// Python reads this table up to the null sentinel; the entries from Methods::*_def add the shared
// batch, file and decode methods with BPE-specific docstrings.
PyMethodDef bpe_methods[] = {
    {"from_tiktoken", FASTCALL(bpe_from_tiktoken), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_tiktoken(path)\n--\n\n"
     "Load a tiktoken rank file (a str or os.PathLike path; one base64 token\n"
     "and its rank per line, each rank its line number) and add\n"
     "<|endoftext|> after the last rank. Text is pretokenized with the r50k\n"
     "split pattern, whatever the file. Raises RuntimeError when the file\n"
     "cannot be read, InternalPanic (a BaseException) when a line is\n"
     "malformed."},
    {"from_hf", FASTCALL(bpe_from_hf), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_hf(path)\n--\n\n"
     "Load a byte-level BPE tokenizer from a HuggingFace tokenizer.json file\n"
     "(a str or os.PathLike path). Raises RuntimeError when the file cannot\n"
     "be read or parsed, or asks for what this module cannot reproduce\n"
     "exactly (a normalizer, pre-tokenizer or split pattern it lacks)."},
    {"encode", FASTCALL(bpe_encode), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, input)\n--\n\nEncode a single document (str or bytes) with the main tokenizer,\n"
     "whose pretoken cache persists across calls."},
    Methods::encode_batch_def(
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
        "\u2014 for calls inside multiprocessing worker processes."),
    Methods::encode_batch_list_def(
        "Like encode_batch, but returns plain Python lists (one list of ints\n"
        "per document), built natively for callers that need lists. Takes the\n"
        "same inputs and `parallel` keyword as encode_batch, whose awkward\n"
        "result would otherwise be converted one Python object at a time."),
    Methods::encode_batch_list_compat_def(
        "Non-public entrypoint for the compat wrappers: encode_batch_list\n"
        "with row assembly options (`options` is a _WrapTruncate \u2014\n"
        "prefix/suffix wrapping, max_tokens truncation, and the fused\n"
        "forbidden-specials scan, which raises SpecialTokenFound on any hit)."),
    Methods::encode_batch_padded_def(
        "encode_batch assembled into one padded/truncated (rows x width)\n"
        "uint32 matrix plus each row's real length (an int64 array).\n"
        "`options` is a PadTruncate: the pad id, the maximum length, whether\n"
        "to pad to it and to truncate, on which side, and the ids added before\n"
        "and after every row. Raises ValueError when the rows cannot meet\n"
        "the options."),
    Methods::encode_files_def(
        "Encode all documents from files in parallel, releasing the GIL.\n"
        "Returns an awkward.Array with one row of token ids per document.\n\n"
        "`source` is a TextFileSource / JsonlFileSource, a single path, or a\n"
        "list of paths, read by their names: .jsonl \u2192 JSONL with field\n"
        "\"text\", anything else \u2192 plain text with each file as one document\n"
        "(a list whose names disagree raises ValueError; a file source reads\n"
        "every path in its own format). Raises OSError for a file that cannot\n"
        "be read and ValueError for a JSON Lines line without its field.\n"
        "Everything happens in native code: files are memory-mapped (or\n"
        "decompressed into memory for .gz/.zst) and cut into chunks at\n"
        "document boundaries; a file that is one huge document is split at\n"
        "pretoken-safe boundaries and reassembled with identical tokens, so it\n"
        "still uses all cores. Chunks are encoded by pooled workers whose\n"
        "pretoken caches persist across calls.\n\n"
        "`parallel=False` loads and encodes everything on the calling thread\n"
        "instead, with identical output, never touching the process-global\n"
        "thread pool \u2014 for calls inside multiprocessing worker processes."),
    Methods::decode_def(
        "The bytes of token ids, concatenated. `tokens` is a 1-D uint32,\n"
        "int32, int64 or uint64 array or any sequence of int. Raises\n"
        "OverflowError for an id outside uint32 and InternalPanic (a\n"
        "BaseException) for an id not below vocab_size."),
    {nullptr, nullptr, 0, nullptr},
};

ClassSpec describe_bpe_tokenizer() {
    // The shared spec from TokenizerMethods is taken first and then adjusted: its doc, a tp_new
    // slot and its method table.
    ClassSpec spec = Methods::class_spec();
    spec.doc =
        "BPETokenizer()\n--\n\n"
        "A byte-level BPE tokenizer. BPETokenizer() loads the r50k rank file\n"
        "data/tokenizers/r50k_base.tiktoken under the home directory;\n"
        "from_tiktoken and from_hf load others. Raises RuntimeError when the\n"
        "file cannot be read, InternalPanic (a BaseException) when it is\n"
        "malformed.";
    // tp_new is bpe_new, so BPETokenizer() loads the default rank file.
    spec.slots.insert(spec.slots.begin(), {Py_tp_new, reinterpret_cast<void*>(bpe_new)});
    // Replaces the spec's method table with this one, which already holds the shared entries.
    spec.methods = bpe_methods;
    return spec;
}

}  // namespace

// The cell is built from describe_bpe_tokenizer; bpe_tokenizer_type gets the type through the
// cell's require.
ClassCell bpe_tokenizer_cell(describe_bpe_tokenizer);

PyTypeObject* bpe_tokenizer_type() { return bpe_tokenizer_cell.require(); }

PyObject* new_bpe_tokenizer_object(Tokenizer&& tokenizer, PyTypeObject* type) {
    // NumPy's table is loaded here, before any borrow of the object can be
    // held: loading lets the interpreter lock go, and a borrow held across
    // that would refuse other threads' calls for no reason.
    numpy_api();
    // The state is filled before the instance is allocated; if allocation fails, the unique_ptr
    // frees it and the tokenizer with it.
    auto state = std::make_unique<BpeTokenizerState>();
    state->main = std::move(tokenizer);
    // A null type (every caller except bpe_new) means the BPETokenizer type itself.
    PyObject* self = alloc_instance(type != nullptr ? type : bpe_tokenizer_type());
    if (self == nullptr) return nullptr;
    // Ownership passes to the object only after allocation succeeded, so the state has exactly one
    // owner at every step.
    as_native<BpeTokenizerState>(self)->native = state.release();
    return self;
}

}  // namespace quorvex
