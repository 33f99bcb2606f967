// Test hooks of the SentencePiece backend: load a model from tokenizer.json
// text into an opaque handle (the model with its own workspace), read its
// load-time choices, encode, cut words, normalize and decode through it, and
// reach the precompiled-charsmap reader directly. Timing entries keep Python
// objects out of throughput measurements.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "bindings/bridge.h"
#include "bpe/sentencepiece.h"
#include "load_tokenizer/hf_sentencepiece.h"
#include "hooks.h"
#include "load_tokenizer/hf_records.h"
#include "util/precompiled_charsmap.h"
#include "util/utf8.h"

namespace quorvex {
namespace {

// Capsule name checked by PyCapsule_GetPointer in handle_of and destroy_handle, so a capsule made
// under any other name is rejected with a Python error instead of being cast to SpHandle.
constexpr const char* HANDLE_NAME = "quorvex.sentencepiece_handle";

// What one capsule owns: the loaded model plus the workspace whose caches persist across sp_encode
// calls on this handle; sp_set_cache_limit swaps the workspace, and destroy_handle frees both
// together.
struct SpHandle {
    SentencePieceBPE model;
    std::unique_ptr<SentencePieceWorkspace> workspace;
};

// Turns the null result of a CPython constructor, which has already set the Python error, into a
// PyErrAlreadySet throw, so the entries can nest constructors without testing each one.
PyObject* checked(PyObject* o) {
    if (o == nullptr) throw PyErrAlreadySet{};
    return o;
}

// Copies the view's bytes into a new bytes object; the view may die as soon as this returns.
PyObject* new_bytes(std::string_view s) {
    return checked(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// PyUnicode_FromStringAndSize decodes strictly as UTF-8, so invalid bytes here raise instead of
// producing a str.
PyObject* new_str(std::string_view s) {
    return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Consumes `value`: PyDict_SetItemString adds its own reference, and the PyRef drops the caller's
// one, on failure as well, so callers pass a fresh reference and never release it themselves.
void set_item(PyObject* dict, const char* key, PyObject* value) {
    PyRef owned = PyRef::steal(value);
    if (PyDict_SetItemString(dict, key, owned.get()) < 0) throw PyErrAlreadySet{};
}

// The list is created at full length and PyList_SetItem steals each int; if an int cannot be made,
// the PyRef frees the partly filled list before the throw escapes.
PyObject* id_list(const uint32_t* ids, size_t n) {
    PyRef list = PyRef::steal(checked(PyList_New(static_cast<Py_ssize_t>(n))));
    for (size_t i = 0; i < n; ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLong(ids[i])));
    return list.release();
}

// Capsule destructor installed by sp_load; deleting the SpHandle frees the model and its workspace
// together.
void destroy_handle(PyObject* capsule) {
    delete static_cast<SpHandle*>(PyCapsule_GetPointer(capsule, HANDLE_NAME));
}

// A non-capsule or a capsule of another name makes PyCapsule_GetPointer return null with an error
// set, which becomes the throw; the reference is valid only while the capsule lives.
SpHandle& handle_of(PyObject* capsule) {
    void* p = PyCapsule_GetPointer(capsule, HANDLE_NAME);
    if (p == nullptr) throw PyErrAlreadySet{};
    return *static_cast<SpHandle*>(p);
}

// A str (its UTF-8 form) or bytes (which must be valid UTF-8) read in place.
std::string_view text_arg(PyObject* value, const char* param) {
    // A str is taken through its cached UTF-8 form, which lives as long as the str object;
    // PyUnicode_AsUTF8AndSize fails for strings holding lone surrogates.
    if (PyUnicode_Check(value)) {
        Py_ssize_t len = 0;
        const char* p = PyUnicode_AsUTF8AndSize(value, &len);
        if (p == nullptr) throw PyErrAlreadySet{};
        return std::string_view(p, static_cast<size_t>(len));
    }
    const char* data;
    size_t len;
    // For bytes the view points into the object's own buffer, so the caller must keep the argument
    // alive for as long as it uses the view.
    if (!extract_bytes(value, param, &data, &len)) throw PyErrAlreadySet{};
    if (!validate_utf8_document(reinterpret_cast<const uint8_t*>(data), len)) throw PyErrAlreadySet{};
    return std::string_view(data, len);
}

// Raw bytes, not checked.
std::string_view bytes_arg(PyObject* value, const char* param) {
    const char* data;
    size_t len;
    // Used where arbitrary bytes are meaningful: tokenizer.json text, a charsmap blob and a
    // charsmap key.
    if (!extract_bytes(value, param, &data, &len)) throw PyErrAlreadySet{};
    return std::string_view(data, len);
}

// A null argument means the optional parameter was omitted, giving `fallback`; otherwise Python
// truthiness decides, so 0, "" and None all read as false.
bool flag_arg(PyObject* value, bool fallback) {
    if (value == nullptr) return fallback;
    int truth = PyObject_IsTrue(value);
    if (truth < 0) throw PyErrAlreadySet{};
    return truth != 0;
}

// "?" is returned only for a value outside the listed enumerators.
const char* word_split_name(WordSplit w) {
    switch (w) {
        case WordSplit::SplitAtRuns: return "SplitAtRuns";
        case WordSplit::Split: return "Split";
        case WordSplit::Whole: return "Whole";
    }
    return "?";
}

const char* fast_path_name(MetaspaceFastPath p) {
    switch (p) {
        case MetaspaceFastPath::NoPrefix: return "NoPrefix";
        case MetaspaceFastPath::AlwaysPrefix: return "AlwaysPrefix";
        case MetaspaceFastPath::PrefixUnlessSpace: return "PrefixUnlessSpace";
        case MetaspaceFastPath::PrefixFirstUnlessSpace: return "PrefixFirstUnlessSpace";
        case MetaspaceFastPath::General: return "General";
    }
    return "?";
}

const char* scheme_name(PrependScheme s) {
    switch (s) {
        case PrependScheme::Never: return "Never";
        case PrependScheme::Always: return "Always";
        case PrependScheme::First: return "First";
    }
    return "?";
}

// Keeps positions aligned with the table: entry i becomes element i, an int when present and None
// when absent, so a Python test can index the list like the model's array.
PyObject* optional_ids(const OptionalId* entries, size_t n) {
    PyRef list = PyRef::steal(checked(PyList_New(static_cast<Py_ssize_t>(n))));
    for (size_t i = 0; i < n; ++i) {
        PyObject* item = entries[i].present ? checked(PyLong_FromUnsignedLong(entries[i].id)) : Py_NewRef(Py_None);
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Each rule becomes (content bytes, id, lstrip, rstrip); "O" borrows Py_True/Py_False, so no
// reference is leaked for the flags.
PyObject* rules_list(const std::vector<AddedTokenRule>& rules) {
    PyRef list = PyRef::steal(checked(PyList_New(0)));
    for (const AddedTokenRule& r : rules) {
        PyRef item = PyRef::steal(checked(Py_BuildValue("(y#kOO)", r.content.data(), static_cast<Py_ssize_t>(r.content.size()),
                                                        static_cast<unsigned long>(r.id), r.flags.lstrip ? Py_True : Py_False,
                                                        r.flags.rstrip ? Py_True : Py_False)));
        if (PyList_Append(list.get(), item.get()) < 0) throw PyErrAlreadySet{};
    }
    return list.release();
}

// Renders a normalizer step as a tuple tagged with its kind; any alternative not matched by the
// first four branches is read as the precompiled step and rendered as ("Precompiled", {ascii code:
// bytes}, crlf bytes or None, printable flag).
PyObject* step_to_py(const NormalizerStep& step) {
    return std::visit(
        [](const auto& s) -> PyObject* {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, NormalizerStep::Prepend>) {
                return checked(Py_BuildValue("(sy#)", "Prepend", s.prepend.data(), static_cast<Py_ssize_t>(s.prepend.size())));
            } else if constexpr (std::is_same_v<S, NormalizerStep::Replace>) {
                return checked(Py_BuildValue("(sy#y#)", "Replace", s.pattern.data(), static_cast<Py_ssize_t>(s.pattern.size()),
                                             s.content.data(), static_cast<Py_ssize_t>(s.content.size())));
            } else if constexpr (std::is_same_v<S, NormalizerStep::ReplaceSpaceRuns>) {
                return checked(Py_BuildValue("(sy#)", "ReplaceSpaceRuns", s.content.data(),
                                             static_cast<Py_ssize_t>(s.content.size())));
            } else if constexpr (std::is_same_v<S, NormalizerStep::Strip>) {
                return checked(Py_BuildValue("(sOO)", "Strip", s.strip_left ? Py_True : Py_False,
                                             s.strip_right ? Py_True : Py_False));
            } else {
                PyRef table = PyRef::steal(checked(PyDict_New()));
                // Only ASCII codes 0 to 127 that have a replacement become keys, so an absent key
                // means that character is left unchanged.
                for (unsigned c = 0; c < 128; ++c) {
                    if (!s.ascii_replacements[c]) continue;
                    PyRef key = PyRef::steal(checked(PyLong_FromUnsignedLong(c)));
                    PyRef value = PyRef::steal(new_bytes(*s.ascii_replacements[c]));
                    if (PyDict_SetItem(table.get(), key.get(), value.get()) < 0) throw PyErrAlreadySet{};
                }
                PyObject* crlf = s.crlf_replacement ? new_bytes(*s.crlf_replacement) : Py_NewRef(Py_None);
                // "N" hands the table and crlf references to the tuple without adding new ones,
                // which is why the table is released from its PyRef first.
                return checked(Py_BuildValue("(sNNO)", "Precompiled", table.release(), crlf,
                                             s.printable_ascii_unchanged ? Py_True : Py_False));
            }
        },
        step.step);
}

// ---- entries ----------------------------------------------------------------------

// A handle for the tokenizer.json text; a failed load raises like the loaders.
HOOK(sp_load, {"data"}, 1, {}) {
    // Two stages can fail: JSON parsing and the SentencePiece load; both are reported through
    // report_to_py_err, and nullptr signals the raised error.
    std::string_view data = bytes_arg(argv[0], "data");
    JsonResult<TokenizerJson> parsed = parse_tokenizer_json(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (const JsonError* error = std::get_if<JsonError>(&parsed)) {
        report_to_py_err(tokenizer_json_error(*error));
        return nullptr;
    }
    auto loaded = load_hf_sentencepiece(std::get<TokenizerJson>(parsed));
    if (const ErrorReport* report = std::get_if<ErrorReport>(&loaded)) {
        report_to_py_err(*report);
        return nullptr;
    }
    // The handle stays in a unique_ptr until the capsule exists, so a failing capsule creation or
    // workspace build frees it; release happens only after the capsule owns the pointer, avoiding
    // both a leak and a double delete.
    auto handle = std::make_unique<SpHandle>();
    handle->model = std::move(std::get<SentencePieceBPE>(loaded));
    // The workspace is built from this model, unlike the model-less workspaces made by the fresh
    // and timing entries.
    handle->workspace = new_sentencepiece_workspace(handle->model);
    PyObject* capsule = checked(PyCapsule_New(handle.get(), HANDLE_NAME, destroy_handle));
    handle.release();
    return capsule;
}

// The load-time choices and tables of a model.
HOOK(sp_info, {"handle"}, 1, {}) {
    const SentencePieceBPE& m = handle_of(argv[0]).model;
    PyRef d = PyRef::steal(checked(PyDict_New()));
    // Counts every decoder slot, including the empty ones that sp_vocab skips, so vocab_size can
    // exceed len(sp_vocab(handle)).
    set_item(d.get(), "vocab_size", checked(PyLong_FromSize_t(m.decoder.size())));
    set_item(d.get(), "merges_count", checked(PyLong_FromSize_t(m.merges.size())));
    set_item(d.get(), "repr", new_str(display_form(m)));
    set_item(d.get(), "word_split", new_str(word_split_name(m.word_split)));
    set_item(d.get(), "fast_path", new_str(fast_path_name(m.fast_path)));
    set_item(d.get(), "metaspace_split", checked(PyLong_FromLong(m.metaspace_split)));
    // When metaspace_split is 2 the scheme is reported as None rather than by name.
    set_item(d.get(), "prepend_scheme",
             m.metaspace_split == 2 ? Py_NewRef(Py_None) : new_str(scheme_name(m.prepend_scheme)));
    set_item(d.get(), "space_ids", id_list(m.space_ids.data(), m.space_ids.size()));
    set_item(d.get(), "break_bytes",
             new_bytes(std::string_view(reinterpret_cast<const char*>(m.break_bytes.data()), m.break_bytes.size())));
    // break_rows maps each non-zero byte b of break_bytes to a bytes object listing, in ascending
    // order, every byte p whose bit is set in b's row; for example bits 0x20 and 0x41 give b" A".
    // A repeated b overwrites the same key.
    PyRef rows = PyRef::steal(checked(PyDict_New()));
    for (uint8_t b : m.break_bytes) {
        if (b == 0) continue;
        const PairRow& row = m.break_bitmap[b];
        std::string bits;
        for (unsigned p = 0; p < 256; ++p)
            if (row_bit(row, static_cast<uint8_t>(p))) bits.push_back(static_cast<char>(p));
        PyRef key = PyRef::steal(checked(PyLong_FromUnsignedLong(b)));
        PyRef value = PyRef::steal(new_bytes(bits));
        if (PyDict_SetItem(rows.get(), key.get(), value.get()) < 0) throw PyErrAlreadySet{};
    }
    set_item(d.get(), "break_rows", rows.release());
    set_item(d.get(), "ascii_ids", optional_ids(m.ascii_ids.data(), m.ascii_ids.size()));
    set_item(d.get(), "byte_fallback_ids", optional_ids(m.byte_fallback_ids.data(), m.byte_fallback_ids.size()));
    set_item(d.get(), "raw_added_tokens", rules_list(m.raw_added_tokens));
    set_item(d.get(), "normalized_added_tokens", rules_list(m.normalized_added_tokens));
    PyRef steps = PyRef::steal(checked(PyList_New(0)));
    for (const NormalizerStep& step : m.normalizer_steps) {
        PyRef item = PyRef::steal(step_to_py(step));
        if (PyList_Append(steps.get(), item.get()) < 0) throw PyErrAlreadySet{};
    }
    set_item(d.get(), "normalizer_steps", steps.release());
    return d.release();
}

// id -> token bytes for every id with a non-empty entry, in id order.
HOOK(sp_vocab, {"handle"}, 1, {}) {
    // Dict insertion follows id order, and ids whose decoder entry is empty are left out.
    const SentencePieceBPE& m = handle_of(argv[0]).model;
    PyRef d = PyRef::steal(checked(PyDict_New()));
    for (size_t id = 0; id < m.decoder.size(); ++id) {
        if (m.decoder[id].empty()) continue;
        PyRef key = PyRef::steal(checked(PyLong_FromSize_t(id)));
        PyRef value = PyRef::steal(new_bytes(m.decoder[id]));
        if (PyDict_SetItem(d.get(), key.get(), value.get()) < 0) throw PyErrAlreadySet{};
    }
    return d.release();
}

// The merges as (left bytes, right bytes), lowest rank first.
HOOK(sp_merges, {"handle"}, 1, {}) {
    const SentencePieceBPE& m = handle_of(argv[0]).model;
    // merges_by_rank yields id pairs, lowest rank first; each id is turned back into its token
    // bytes through the decoder.
    std::vector<std::pair<uint32_t, uint32_t>> pairs = merges_by_rank(m);
    PyRef list = PyRef::steal(checked(PyList_New(static_cast<Py_ssize_t>(pairs.size()))));
    for (size_t i = 0; i < pairs.size(); ++i) {
        PyObject* l = new_bytes(m.decoder[pairs[i].first]);
        PyObject* r = new_bytes(m.decoder[pairs[i].second]);
        // "N" steals l and r into the tuple, and PyList_SetItem then steals the tuple.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), checked(Py_BuildValue("(NN)", l, r)));
    }
    return list.release();
}

// Encodes with the handle's own workspace (its caches persist), or with a
// fresh one when `fresh` is set. `normalize=False` is encode_no_normalize.
HOOK(sp_encode, {"handle", "text", "normalize", "fresh"}, 2, {}) {
    // Without `fresh` the handle's workspace is used, so its caches grow across calls and
    // sp_cache_stats reflects them.
    SpHandle& h = handle_of(argv[0]);
    std::string_view text = text_arg(argv[1], "text");
    const bool normalize = flag_arg(argv[2], true);
    const bool fresh = flag_arg(argv[3], false);
    std::unique_ptr<SentencePieceWorkspace> own;
    SentencePieceWorkspace* ws = h.workspace.get();
    // A fresh workspace comes from the model-less overload and is destroyed at return, leaving the
    // handle's caches untouched.
    if (fresh) {
        own = new_sentencepiece_workspace();
        ws = own.get();
    }
    IdBuffer out;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    if (normalize) encode_document(h.model, *ws, p, text.size(), out);
    else encode_no_normalize(h.model, *ws, p, text.size(), out);
    return id_list(out.data(), out.size());
}

// Encodes a list of documents with one fresh workspace; a list of id lists.
HOOK(sp_encode_many, {"handle", "texts"}, 2, {}) {
    // One workspace built for the model serves the whole list, so words cached while encoding
    // earlier documents are reused by later ones; the handle's own workspace is not touched.
    SpHandle& h = handle_of(argv[0]);
    PyRef seq = PyRef::steal(checked(PySequence_Fast(argv[1], "texts must be a sequence")));
    const Py_ssize_t n = PySequence_Size(seq.get());
    if (n < 0) throw PyErrAlreadySet{};
    std::unique_ptr<SentencePieceWorkspace> ws = new_sentencepiece_workspace(h.model);
    PyRef result = PyRef::steal(checked(PyList_New(n)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The item's reference is held until the end of the iteration, keeping the text view valid
        // while it is encoded.
        PyRef item = PyRef::steal(checked(PySequence_GetItem(seq.get(), i)));
        std::string_view text = text_arg(item.get(), "texts");
        IdBuffer out;
        encode_document(h.model, *ws, reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
        PyList_SetItem(result.get(), i, id_list(out.data(), out.size()));
    }
    return result.release();
}

// The words of a text as bytes objects.
HOOK(sp_words, {"handle", "text", "space_to_metaspace"}, 2, {}) {
    // sentencepiece_words returns (start, end) offsets into `text`; each word is copied out as its
    // own bytes object.
    SpHandle& h = handle_of(argv[0]);
    std::string_view text = text_arg(argv[1], "text");
    const bool stm = flag_arg(argv[2], true);
    auto words = sentencepiece_words(h.model, reinterpret_cast<const uint8_t*>(text.data()), text.size(), stm);
    PyRef list = PyRef::steal(checked(PyList_New(static_cast<Py_ssize_t>(words.size()))));
    for (size_t i = 0; i < words.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                       new_bytes(text.substr(words[i].first, words[i].second - words[i].first)));
    return list.release();
}

// The initial symbols of a text.
HOOK(sp_chars, {"handle", "text", "space_to_metaspace"}, 2, {}) {
    SpHandle& h = handle_of(argv[0]);
    std::string_view text = text_arg(argv[1], "text");
    std::vector<uint32_t> ids;
    // space_to_metaspace defaults to false here, unlike sp_words, matching the signature strings
    // in the table below.
    chars_to_ids(h.model, reinterpret_cast<const uint8_t*>(text.data()), text.size(), flag_arg(argv[2], false), ids);
    return id_list(ids.data(), ids.size());
}

HOOK(sp_normalize, {"handle", "text"}, 2, {}) {
    SpHandle& h = handle_of(argv[0]);
    std::string_view text = text_arg(argv[1], "text");
    // Scratch for apply_normalizers; it lives until the normalized result has been copied into
    // bytes.
    NormalizeBuffers buffers;
    return new_bytes(apply_normalizers(h.model.normalizer_steps, text, buffers));
}

HOOK(sp_metaspace, {"handle", "text", "first"}, 3, {}) {
    SpHandle& h = handle_of(argv[0]);
    std::string_view text = text_arg(argv[1], "text");
    // Scratch for apply_metaspace, kept alive until new_bytes has copied the result.
    std::string storage;
    return new_bytes(apply_metaspace(h.model.metaspace_split, h.model.prepend_scheme, text, flag_arg(argv[2], true),
                                     storage));
}

HOOK(sp_decode, {"handle", "ids"}, 2, {}) {
    SpHandle& h = handle_of(argv[0]);
    PyRef seq = PyRef::steal(checked(PySequence_Fast(argv[1], "ids must be a sequence")));
    const Py_ssize_t n = PySequence_Size(seq.get());
    if (n < 0) throw PyErrAlreadySet{};
    std::vector<uint32_t> ids(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(checked(PySequence_GetItem(seq.get(), i)));
        // PyLong_AsUnsignedLong raises for negative or non-integer items, but its error return is
        // also a valid value, so only PyErr_Occurred tells them apart.
        unsigned long v = PyLong_AsUnsignedLong(item.get());
        if (PyErr_Occurred()) throw PyErrAlreadySet{};
        ids[static_cast<size_t>(i)] = static_cast<uint32_t>(v);
    }
    return new_bytes(sentencepiece_decode(h.model, ids.data(), ids.size()));
}

// Gives the handle a fresh workspace with a lower limit of cached ids and a
// lower memory budget (0: the defaults).
HOOK(sp_set_cache_limit, {"handle", "limit", "budget"}, 2, {}) {
    size_t limit, budget = 0;
    if (!extract_size(argv[1], "limit", &limit)) return nullptr;
    if (argv[2] != nullptr && !extract_size(argv[2], "budget", &budget)) return nullptr;
    // Assigning replaces the old workspace and frees all its caches, so statistics start from
    // zero; an omitted or 0 budget and a 0 limit fall back to CACHE_BUDGET_BYTES and
    // CACHED_IDS_LIMIT.
    handle_of(argv[0]).workspace = new_sentencepiece_workspace(limit == 0 ? CACHED_IDS_LIMIT : limit,
                                                               budget == 0 ? CACHE_BUDGET_BYTES : budget);
    Py_RETURN_NONE;
}

HOOK(sp_cache_stats, {"handle"}, 1, {}) {
    // Reads only the handle's workspace; encodes that use a fresh or separate workspace leave
    // these numbers unchanged.
    const SentencePieceWorkspace& ws = *handle_of(argv[0]).workspace;
    PyRef d = PyRef::steal(checked(PyDict_New()));
    set_item(d.get(), "cached_ids", checked(PyLong_FromSize_t(ws.cached_ids.size())));
    set_item(d.get(), "short_words", checked(PyLong_FromSize_t(ws.short_word_cache.size())));
    set_item(d.get(), "long_words", checked(PyLong_FromSize_t(ws.long_word_cache.size())));
    set_item(d.get(), "resets", checked(PyLong_FromUnsignedLongLong(ws.cache_resets)));
    set_item(d.get(), "bytes", checked(PyLong_FromUnsignedLongLong(word_cache_bytes(ws))));
    return d.release();
}

// The capacity of the workspace's scratch, kept between documents.
HOOK(sp_scratch_bytes, {"handle"}, 1, {}) {
    const SentencePieceWorkspace& ws = *handle_of(argv[0]).workspace;
    // word_ids is counted in bytes through sizeof(uint32_t), while the other five buffers add
    // their capacity in elements as it stands.
    return checked(PyLong_FromSize_t(ws.word_ids.capacity() * sizeof(uint32_t) + ws.prefixed_word.capacity() +
                                     ws.normalize_buffers.a.capacity() + ws.normalize_buffers.b.capacity() +
                                     ws.metaspace_buffer.capacity() + ws.long_key.capacity()));
}

// (token count, seconds) of encoding `text` `repeats` times, each with a fresh
// workspace when `fresh` is set, else with one workspace kept across repeats.
HOOK(sp_encode_seconds, {"handle", "text", "repeats", "fresh"}, 3, {}) {
    SpHandle& h = handle_of(argv[0]);
    std::string_view text = text_arg(argv[1], "text");
    size_t repeats;
    if (!extract_size(argv[2], "repeats", &repeats)) return nullptr;
    const bool fresh = flag_arg(argv[3], true);
    size_t tokens = 0;
    double seconds = 0;
    // The loop runs with the GIL released, so only C++ is touched inside; `text` stays valid
    // because the caller holds argv[1] for the whole call.
    without_gil([&] {
        // The first workspace is made before t0, so only the re-creations for repeats after the
        // first are timed; `tokens` keeps the count of the last repeat, e.g. three repeats of a
        // 10-token text give 10, and zero repeats give 0.
        std::unique_ptr<SentencePieceWorkspace> ws = new_sentencepiece_workspace();
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t r = 0; r < repeats; ++r) {
            if (fresh && r > 0) ws = new_sentencepiece_workspace();
            IdBuffer out;
            encode_document(h.model, *ws, reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
            tokens = out.size();
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    return Py_BuildValue("(nd)", static_cast<Py_ssize_t>(tokens), seconds);
}

// (token count, seconds) of encoding every document of `texts` in turn with
// one fresh workspace; the documents are read before the clock starts.
HOOK(sp_encode_many_seconds, {"handle", "texts"}, 2, {}) {
    SpHandle& h = handle_of(argv[0]);
    PyRef seq = PyRef::steal(checked(PySequence_Fast(argv[1], "texts must be a sequence")));
    const Py_ssize_t n = PySequence_Size(seq.get());
    if (n < 0) throw PyErrAlreadySet{};
    // `items` holds each element so the views in `texts` stay valid after the GIL is released.
    std::vector<PyRef> items;
    std::vector<std::string_view> texts;
    for (Py_ssize_t i = 0; i < n; ++i) {
        items.push_back(PyRef::steal(checked(PySequence_GetItem(seq.get(), i))));
        texts.push_back(text_arg(items.back().get(), "texts"));
    }
    size_t tokens = 0;
    double seconds = 0;
    without_gil([&] {
        const auto t0 = std::chrono::steady_clock::now();
        // Here the workspace is built after t0, so its construction is part of the measured time;
        // token counts add up across documents and `out` is cleared and reused.
        std::unique_ptr<SentencePieceWorkspace> ws = new_sentencepiece_workspace();
        IdBuffer out;
        for (std::string_view text : texts) {
            out.clear();
            encode_document(h.model, *ws, reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
            tokens += out.size();
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    return Py_BuildValue("(nd)", static_cast<Py_ssize_t>(tokens), seconds);
}

// ---- the precompiled charsmap -----------------------------------------------------------

PrecompiledCharsmap charsmap_arg(PyObject* value) {
    // parse yields either an error string or the map; the error becomes a ValueError carrying that
    // text.
    auto parsed = PrecompiledCharsmap::parse(bytes_arg(value, "charsmap"));
    if (const std::string* error = std::get_if<std::string>(&parsed)) {
        PyErr_SetString(PyExc_ValueError, error->c_str());
        throw PyErrAlreadySet{};
    }
    return std::move(std::get<PrecompiledCharsmap>(parsed));
}

// None, or the parse error's text.
HOOK(charsmap_parse_error, {"charsmap"}, 1, {}) {
    // Unlike charsmap_arg, a malformed charsmap is not raised but returned as text, letting tests
    // compare error messages.
    auto parsed = PrecompiledCharsmap::parse(bytes_arg(argv[0], "charsmap"));
    if (const std::string* error = std::get_if<std::string>(&parsed)) return new_str(*error);
    Py_RETURN_NONE;
}

HOOK(charsmap_transform, {"charsmap", "key"}, 2, {}) {
    PrecompiledCharsmap map = charsmap_arg(argv[0]);
    std::string_view key = bytes_arg(argv[1], "key");
    auto r = map.transform(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    // None when transform yields nothing for the key.
    if (!r) Py_RETURN_NONE;
    return new_bytes(*r);
}

// The grapheme-cluster normalization of the whole text (no ASCII shortcut).
HOOK(charsmap_normalize, {"charsmap", "text"}, 2, {}) {
    PrecompiledCharsmap map = charsmap_arg(argv[0]);
    std::string_view text = text_arg(argv[1], "text");
    std::string out;
    map.normalize(text, out);
    return new_bytes(out);
}

// The Precompiled step (ASCII shortcut when it applies); with `full` set the
// charsmap runs on the whole text whatever the step's tables say.
HOOK(charsmap_step, {"charsmap", "text", "full"}, 2, {}) {
    // The map is wrapped in a shared_ptr because precompiled_ascii_table takes one.
    auto map = std::make_shared<const PrecompiledCharsmap>(charsmap_arg(argv[0]));
    std::string_view text = text_arg(argv[1], "text");
    PrecompiledStep step = precompiled_ascii_table(map);
    // Clearing printable_ascii_unchanged disables the ASCII shortcut, so apply_precompiled sends
    // the whole text through the charsmap.
    if (flag_arg(argv[2], false)) step.printable_ascii_unchanged = false;
    std::string out;
    apply_precompiled(step, text, out);
    return new_bytes(out);
}

// The method table ends with an all-null entry; the signature strings record defaults that
// flag_arg and extract_size fall back to when an argument is omitted.
PyMethodDef sentencepiece_hooks[] = {
    HOOK_DEF(sp_load, "(data)"),
    HOOK_DEF(sp_info, "(handle)"),
    HOOK_DEF(sp_vocab, "(handle)"),
    HOOK_DEF(sp_merges, "(handle)"),
    HOOK_DEF(sp_encode, "(handle, text, normalize=True, fresh=False)"),
    HOOK_DEF(sp_encode_many, "(handle, texts)"),
    HOOK_DEF(sp_words, "(handle, text, space_to_metaspace=True)"),
    HOOK_DEF(sp_chars, "(handle, text, space_to_metaspace=False)"),
    HOOK_DEF(sp_normalize, "(handle, text)"),
    HOOK_DEF(sp_metaspace, "(handle, text, first)"),
    HOOK_DEF(sp_decode, "(handle, ids)"),
    HOOK_DEF(sp_set_cache_limit, "(handle, limit, budget=0)"),
    HOOK_DEF(sp_cache_stats, "(handle)"),
    HOOK_DEF(sp_scratch_bytes, "(handle)"),
    HOOK_DEF(sp_encode_seconds, "(handle, text, repeats, fresh=True)"),
    HOOK_DEF(sp_encode_many_seconds, "(handle, texts)"),
    HOOK_DEF(charsmap_parse_error, "(charsmap)"),
    HOOK_DEF(charsmap_transform, "(charsmap, key)"),
    HOOK_DEF(charsmap_normalize, "(charsmap, text)"),
    HOOK_DEF(charsmap_step, "(charsmap, text, full=False)"),
    {nullptr, nullptr, 0, nullptr},
};

// A namespace-scope object, constructed during static initialization with this table.
const HookRegistration sentencepiece_registration(sentencepiece_hooks);

}  // namespace
}  // namespace quorvex
