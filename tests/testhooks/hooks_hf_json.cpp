// Test hooks of the tokenizer.json reader: the records of a text as Python
// dicts and lists (to compare with what Python's json module reads), the reader
// error's text, the loaders' report, the quoted-text escaping, and a timing
// entry for the benchmark that keeps Python objects out of the measurement.
#include <chrono>
#include <string>
#include <string_view>

#include "hooks.h"
#include "load_tokenizer/hf_records.h"
#include "util/quoted_text.h"

namespace quorvex {
namespace {

// Turns what the tokenizer.json reader produces into plain Python objects, so the tests can set
// them beside what Python's json module reads from the same text, and exposes the reader's errors,
// the loader's report, the quoted-text escaping and a timing loop. Small helpers build each value
// and take over references, and a failed C API call becomes a thrown PyErrAlreadySet while its
// Python error stays set. The *_to_py converters nest the same way the records do: the top-level
// dict holds the model, the added tokens and the optional pre-tokenizer and normalizer. Each hook
// first reads its bytes argument through parse_bytes. It then returns the records, the error in
// one of several shapes, or None.
PyObject* checked(PyObject* o) {
    if (o == nullptr) throw PyErrAlreadySet{};
    return o;
}

PyObject* new_str(std::string_view s) {
    return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

PyObject* new_bool(bool b) { return PyBool_FromLong(b ? 1 : 0); }

// An absent value becomes None rather than a missing key, so every dict built below always has the
// same keys whether or not the field was set.
PyObject* new_optional_str(const std::optional<std::string>& s) {
    if (!s) Py_RETURN_NONE;
    return new_str(*s);
}

PyObject* new_optional_bool(const std::optional<bool>& b) {
    if (!b) Py_RETURN_NONE;
    return new_bool(*b);
}

// Sets dict[key] = value, taking the reference to `value`.
void set_item(PyObject* dict, const char* key, PyObject* value) {
    // The reference is stolen before the insert because PyDict_SetItemString takes its own
    // reference. When the PyRef goes out of scope it drops the caller's reference, whether the
    // insert worked or threw.
    PyRef owned = PyRef::steal(value);
    if (PyDict_SetItemString(dict, key, owned.get()) < 0) throw PyErrAlreadySet{};
}

// Appends to a list, taking the reference to `value`.
void append(PyObject* list, PyObject* value) {
    // Follows the same ownership rule as set_item. PyList_Append adds its own reference, and the
    // stolen one is released on return or on throw.
    PyRef owned = PyRef::steal(value);
    if (PyList_Append(list, owned.get()) < 0) throw PyErrAlreadySet{};
}

// Both items are stolen before PyTuple_New, so neither leaks if the tuple cannot be made.
// PyTuple_SetItem steals the released references, so the merge ("a", "b") becomes the tuple ("a",
// "b") with no extra references left behind.
PyObject* pair_of(PyObject* a, PyObject* b) {
    PyRef first = PyRef::steal(a);
    PyRef second = PyRef::steal(b);
    PyObject* tuple = checked(PyTuple_New(2));
    PyTuple_SetItem(tuple, 0, first.release());
    PyTuple_SetItem(tuple, 1, second.release());
    return tuple;
}

// A missing pattern gives None. A present one always gives both the Regex and String keys, and the
// one that is not set holds None.
PyObject* pattern_to_py(const std::optional<PatternJson>& pattern) {
    if (!pattern) Py_RETURN_NONE;
    PyRef dict = PyRef::steal(checked(PyDict_New()));
    set_item(dict.get(), "Regex", new_optional_str(pattern->Regex));
    set_item(dict.get(), "String", new_optional_str(pattern->String));
    return dict.release();
}

// Nested members are converted by recursion into dicts of this same shape. A record with no
// members still gets an empty "pretokenizers" list.
PyObject* pre_tokenizer_to_py(const PreTokenizerJson& record) {
    PyRef dict = PyRef::steal(checked(PyDict_New()));
    set_item(dict.get(), "type", new_str(record.type));
    PyRef members = PyRef::steal(checked(PyList_New(0)));
    for (const PreTokenizerJson& member : record.pretokenizers) append(members.get(), pre_tokenizer_to_py(member));
    set_item(dict.get(), "pretokenizers", members.release());
    set_item(dict.get(), "pattern", pattern_to_py(record.pattern));
    set_item(dict.get(), "replacement", new_optional_str(record.replacement));
    set_item(dict.get(), "prepend_scheme", new_optional_str(record.prepend_scheme));
    set_item(dict.get(), "add_prefix_space", new_optional_bool(record.add_prefix_space));
    set_item(dict.get(), "split", new_optional_bool(record.split));
    set_item(dict.get(), "behavior", new_optional_str(record.behavior));
    set_item(dict.get(), "invert", new_optional_bool(record.invert));
    set_item(dict.get(), "use_regex", new_optional_bool(record.use_regex));
    return dict.release();
}

// Mirrors pre_tokenizer_to_py: the nested steps recurse into the "normalizers" list, and unset
// optionals become None.
PyObject* normalizer_to_py(const NormalizerJson& record) {
    PyRef dict = PyRef::steal(checked(PyDict_New()));
    set_item(dict.get(), "type", new_str(record.type));
    PyRef steps = PyRef::steal(checked(PyList_New(0)));
    for (const NormalizerJson& step : record.normalizers) append(steps.get(), normalizer_to_py(step));
    set_item(dict.get(), "normalizers", steps.release());
    set_item(dict.get(), "prepend", new_optional_str(record.prepend));
    set_item(dict.get(), "pattern", pattern_to_py(record.pattern));
    set_item(dict.get(), "content", new_optional_str(record.content));
    set_item(dict.get(), "strip_left", new_optional_bool(record.strip_left));
    set_item(dict.get(), "strip_right", new_optional_bool(record.strip_right));
    set_item(dict.get(), "precompiled_charsmap", new_optional_str(record.precompiled_charsmap));
    return dict.release();
}

// Keeps the merges in record order as a list of 2-tuples of str.
PyObject* merges_to_py(const std::vector<MergePair>& merges) {
    PyRef list = PyRef::steal(checked(PyList_New(0)));
    for (const MergePair& merge : merges) append(list.get(), pair_of(new_str(merge.first), new_str(merge.second)));
    return list.release();
}

// The vocab is built as a list of (token, id) pairs rather than a dict. A list keeps the records'
// order and any repeated token, which a dict would fold away.
PyObject* model_to_py(const Model& model) {
    PyRef dict = PyRef::steal(checked(PyDict_New()));
    set_item(dict.get(), "type", new_str(model.type));
    PyRef vocab = PyRef::steal(checked(PyList_New(0)));
    for (const VocabEntry& entry : model.vocab) {
        append(vocab.get(), pair_of(new_str(entry.token), checked(PyLong_FromUnsignedLong(entry.id))));
    }
    set_item(dict.get(), "vocab", vocab.release());
    set_item(dict.get(), "merges", merges_to_py(model.merges));
    set_item(dict.get(), "byte_fallback", new_bool(model.byte_fallback));
    set_item(dict.get(), "ignore_merges", new_bool(model.ignore_merges));
    return dict.release();
}

PyObject* added_token_to_py(const AddedToken& token) {
    PyRef dict = PyRef::steal(checked(PyDict_New()));
    set_item(dict.get(), "id", checked(PyLong_FromUnsignedLong(token.id)));
    set_item(dict.get(), "content", new_str(token.content));
    set_item(dict.get(), "special", new_bool(token.special));
    set_item(dict.get(), "lstrip", new_bool(token.lstrip));
    set_item(dict.get(), "rstrip", new_bool(token.rstrip));
    set_item(dict.get(), "normalized", new_bool(token.normalized));
    return dict.release();
}

// The top level always carries all four keys. A missing pre-tokenizer or normalizer is stored as a
// new reference to None, because set_item steals what it is given.
PyObject* tokenizer_json_to_py(const TokenizerJson& document) {
    PyRef dict = PyRef::steal(checked(PyDict_New()));
    set_item(dict.get(), "model", model_to_py(document.model));
    PyRef added = PyRef::steal(checked(PyList_New(0)));
    for (const AddedToken& token : document.added_tokens) append(added.get(), added_token_to_py(token));
    set_item(dict.get(), "added_tokens", added.release());
    if (document.pre_tokenizer) {
        set_item(dict.get(), "pre_tokenizer", pre_tokenizer_to_py(*document.pre_tokenizer));
    } else {
        set_item(dict.get(), "pre_tokenizer", Py_NewRef(Py_None));
    }
    if (document.normalizer) {
        set_item(dict.get(), "normalizer", normalizer_to_py(*document.normalizer));
    } else {
        set_item(dict.get(), "normalizer", Py_NewRef(Py_None));
    }
    return dict.release();
}

// When extract_bytes fails it leaves its Python error set, and the throw carries that out of the
// hook. The bytes are handed to the reader as unsigned octets with their exact length, so embedded
// NULs are kept.
JsonResult<TokenizerJson> parse_bytes(PyObject* value) {
    const char* data;
    size_t len;
    if (!extract_bytes(value, "data", &data, &len)) throw PyErrAlreadySet{};
    return parse_tokenizer_json(reinterpret_cast<const uint8_t*>(data), len);
}

// The records of a tokenizer.json text; a reader error raises ValueError with
// its text.
HOOK(hf_json_records, {"data"}, 1, {}) {
    JsonResult<TokenizerJson> parsed = parse_bytes(argv[0]);
    // Only a failed read takes this branch, and the error's full text becomes the ValueError
    // message.
    if (const JsonError* error = std::get_if<JsonError>(&parsed)) {
        PyErr_SetString(PyExc_ValueError, error->text().c_str());
        return nullptr;
    }
    return tokenizer_json_to_py(std::get<TokenizerJson>(parsed));
}

// The reader error's text, or None when the text reads.
HOOK(hf_json_error, {"data"}, 1, {}) {
    JsonResult<TokenizerJson> parsed = parse_bytes(argv[0]);
    if (const JsonError* error = std::get_if<JsonError>(&parsed)) return new_str(error->text());
    Py_RETURN_NONE;
}

// (message, line, column, offset) of the reader error (None for the last
// three when it has no position), or None when the text reads.
HOOK(hf_json_error_position, {"data"}, 1, {}) {
    JsonResult<TokenizerJson> parsed = parse_bytes(argv[0]);
    const JsonError* error = std::get_if<JsonError>(&parsed);
    if (error == nullptr) Py_RETURN_NONE;
    // In the format string, "N" hands over the new message str without adding a reference, while
    // "O" adds one to each Py_None. No position gives (message, None, None, None).
    if (!error->has_position()) return Py_BuildValue("(NOOO)", new_str(error->message()), Py_None, Py_None, Py_None);
    return Py_BuildValue("(Nnnn)", new_str(error->message()), static_cast<Py_ssize_t>(error->line()),
                         static_cast<Py_ssize_t>(error->column()), static_cast<Py_ssize_t>(error->offset()));
}

// The rendered report of a failed read (as load_hf_json shows it), or None.
HOOK(hf_json_report, {"data"}, 1, {}) {
    JsonResult<TokenizerJson> parsed = parse_bytes(argv[0]);
    // The report is rendered from the same JsonError that hf_json_error gives as raw text.
    if (const JsonError* error = std::get_if<JsonError>(&parsed)) return new_str(tokenizer_json_error(*error).render());
    Py_RETURN_NONE;
}

// The records of a file; a report raises RuntimeError with its rendered text.
HOOK(hf_read_tokenizer_json, {"path"}, 1, {}) {
    Py_ssize_t len = 0;
    // Only a str is accepted. If the UTF-8 conversion itself fails, its error is already set and
    // kept. The type error is raised only when nothing is pending.
    const char* path = PyUnicode_Check(argv[0]) ? PyUnicode_AsUTF8AndSize(argv[0], &len) : nullptr;
    if (path == nullptr) {
        if (!PyErr_Occurred()) argument_type_error(argv[0], "str", "path");
        return nullptr;
    }
    std::variant<TokenizerJson, ErrorReport> read =
        read_tokenizer_json(std::filesystem::path(std::string(path, static_cast<size_t>(len))));
    // A read of the file can fail either on I/O or on the JSON, and either way it arrives as an
    // ErrorReport that report_to_py_err raises.
    if (const ErrorReport* report = std::get_if<ErrorReport>(&read)) {
        report_to_py_err(*report);
        return nullptr;
    }
    return tokenizer_json_to_py(std::get<TokenizerJson>(read));
}

// split_merge_strings over a list whose items are a str (string form) or a
// 2-tuple of str (pair form); its error raises ValueError with the error text.
HOOK(hf_split_merge_strings, {"entries"}, 1, {}) {
    // PySequence_List copies any iterable into a list that this function owns. The items taken
    // from it with PyList_GetItem are borrowed and stay valid while `items` lives.
    PyRef items = PyRef::steal(checked(PySequence_List(argv[0])));
    const Py_ssize_t n = PyList_Size(items.get());
    std::vector<Merge> entries;
    auto utf8 = [](PyObject* s) {
        Py_ssize_t size = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &size);
        if (p == nullptr) throw PyErrAlreadySet{};
        return std::string(p, static_cast<size_t>(size));
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);
        Merge merge;
        // A str is the string form and keeps its whole text in `left` for split_merge_strings to
        // divide. Any other item is read as a pair. Only its items 0 and 1 are taken, and a
        // non-sequence fails in PySequence_GetItem. For example, ["a b", ("c", "d")] gives a Text
        // entry "a b" and a Pair entry c, d.
        if (PyUnicode_Check(item)) {
            merge.form = Merge::Form::Text;
            merge.left = utf8(item);
        } else {
            merge.form = Merge::Form::Pair;
            PyRef left = PyRef::steal(checked(PySequence_GetItem(item, 0)));
            PyRef right = PyRef::steal(checked(PySequence_GetItem(item, 1)));
            merge.left = utf8(left.get());
            merge.right = utf8(right.get());
        }
        entries.push_back(std::move(merge));
    }
    // The entries are moved in, so `entries` is not used again after this call.
    JsonResult<std::vector<MergePair>> pairs = split_merge_strings(std::move(entries));
    if (const JsonError* error = std::get_if<JsonError>(&pairs)) {
        PyErr_SetString(PyExc_ValueError, error->text().c_str());
        return nullptr;
    }
    return merges_to_py(std::get<std::vector<MergePair>>(pairs));
}

// The quoted and escaped form of a text given as bytes.
HOOK(hf_quoted_text, {"data"}, 1, {}) {
    const char* data;
    size_t len;
    if (!extract_bytes(argv[0], "data", &data, &len)) return nullptr;
    return new_str(quorvex::quoted_text(std::string_view(data, len)));
}

// Seconds taken by each of `repeats` reads of a text into records (records
// built and freed, no Python objects made); a reader error raises ValueError.
HOOK(hf_json_parse_seconds, {"data", "repeats"}, 2, {}) {
    const char* data;
    size_t len;
    size_t repeats;
    if (!extract_bytes(argv[0], "data", &data, &len) || !extract_size(argv[1], "repeats", &repeats)) return nullptr;
    // Each repeat adds one float. When repeats is 0 the result is an empty list.
    PyRef times = PyRef::steal(checked(PyList_New(0)));
    for (size_t i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        bool failed = false;
        std::string message;
        {
            JsonResult<TokenizerJson> parsed = parse_tokenizer_json(reinterpret_cast<const uint8_t*>(data), len);
            if (const JsonError* error = std::get_if<JsonError>(&parsed)) {
                failed = true;
                message = error->text();
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The first failing repeat raises the error, and the times gathered before it are dropped
        // with `times`.
        if (failed) {
            PyErr_SetString(PyExc_ValueError, message.c_str());
            return nullptr;
        }
        append(times.get(), checked(PyFloat_FromDouble(seconds)));
    }
    return times.release();
}

// The null entry at the end is the sentinel that closes a PyMethodDef array.
PyMethodDef hf_json_hooks[] = {
    HOOK_DEF(hf_json_records, "(data)"),
    HOOK_DEF(hf_json_error, "(data)"),
    HOOK_DEF(hf_json_error_position, "(data)"),
    HOOK_DEF(hf_json_report, "(data)"),
    HOOK_DEF(hf_read_tokenizer_json, "(path)"),
    HOOK_DEF(hf_split_merge_strings, "(entries)"),
    HOOK_DEF(hf_quoted_text, "(data)"),
    HOOK_DEF(hf_json_parse_seconds, "(data, repeats)"),
    {nullptr, nullptr, 0, nullptr},
};

// The registration is a namespace-scope object, so it is built from the table during static
// initialization, before any hook can be called.
const HookRegistration hf_json_registration(hf_json_hooks);

}  // namespace
}  // namespace quorvex
