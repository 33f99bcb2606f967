#include "bindings/batch.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string>

#include "util/pool.h"
#include "bindings/collector_pause.h"
#include "bindings/file_source.h"
#include "bindings/id_lists.h"
#include "bindings/matcher.h"
#include "bindings/numpy_bridge.h"

namespace quorvex {

namespace {

constexpr int NPY_UBYTE_NUM = 2;
constexpr int NPY_LONGLONG_NUM = 9;

const char* const NOT_A_BATCH = "expected a list of str, a list of bytes, or an awkward Array of strings";
const char* const NOT_STRINGS = "awkward input must be an array of strings or bytestrings";
const char* const MIXED_KINDS = "all documents in a batch must be of the same type (a list of str or a list of bytes)";
const char* const HOLDS_NONE = "awkward input holds None; only strings or bytestrings can be encoded";
const char* const COUNTS_PAST_BYTES =
    "awkward input is inconsistent: its string lengths are negative or run past its byte buffer";

// A module imported anew at every use, as the optional packages are. Nothing
// when it is not installed (the ImportError is discarded); any other failure
// of the import (KeyboardInterrupt, MemoryError, an error inside the package)
// stays set, and the caller raises it: throws PyErrAlreadySet.
PyRef try_import(const char* name) {
    PyRef module = PyRef::steal(PyImport_ImportModule(name));
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PyErrAlreadySet{};
        PyErr_Clear();
    }
    return module;
}

// `awkward.<function>(argument)`, a new reference or nullptr with the error set.
PyObject* call_function(PyObject* module, const char* function, PyObject* argument) {
    PyRef fn = PyRef::steal(PyObject_GetAttrString(module, function));
    if (!fn) return nullptr;
    return PyObject_CallFunctionObjArgs(fn.get(), argument, nullptr);
}

// Fills `parts` with ak.index.Index64, ak.contents.NumpyArray,
// ak.contents.ListOffsetArray and ak.Array; false without an error when this
// awkward lacks one of them (then ak.unflatten builds the result), false with
// the error set on another failure.
bool awkward_layout_parts(PyObject* ak, std::array<PyRef, 4>& parts) {
    const char* const paths[4][2] = {
        {"index", "Index64"}, {"contents", "NumpyArray"}, {"contents", "ListOffsetArray"}, {nullptr, "Array"}};
    for (size_t i = 0; i < 4; ++i) {
        PyRef owner = PyRef::borrow(ak);
        if (paths[i][0] != nullptr) owner = PyRef::steal(PyObject_GetAttrString(ak, paths[i][0]));
        if (owner) parts[i] = PyRef::steal(PyObject_GetAttrString(owner.get(), paths[i][1]));
        if (!owner || !parts[i]) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
            return false;
        }
    }
    return true;
}

// A document that extract_document refused: a str without a UTF-8 form is
// named by its place in the batch. Always false.
bool document_failed(size_t index) {
    note_document_failure("inputs[" + std::to_string(index) + "]");
    return false;
}

bool type_error(const char* text) {
    PyErr_SetString(PyExc_TypeError, text);
    return false;
}

// A one-dimensional NumPy array of the given dtype.
bool is_vector_of(PyObject* obj, int type_num) {
    const NumpyApi& np = numpy_api();
    if (!PyObject_TypeCheck(obj, np.array_type())) return false;
    const auto* a = reinterpret_cast<const NumpyArrayFields*>(obj);
    if (a->nd != 1) return false;
    PyObject* wanted = np.descr_from_type(type_num);
    if (wanted == nullptr) throw PyErrAlreadySet{};
    const bool same = np.equiv_types(a->descr, wanted);
    Py_DECREF(wanted);
    return same;
}

// A non-empty buffer must be read in place: aligned, contiguous, with data.
bool readable_in_place(PyObject* array) {
    const auto* a = reinterpret_cast<const NumpyArrayFields*>(array);
    if (a->dimensions[0] == 0) return true;
    const bool contiguous = (a->flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0;
    if ((a->flags & NPY_ARRAY_ALIGNED) && contiguous && a->data != nullptr) return true;
    return type_error("The given array is not contiguous or is misaligned.");
}

size_t element_count(PyObject* array) {
    return static_cast<size_t>(reinterpret_cast<const NumpyArrayFields*>(array)->dimensions[0]);
}

template <class T>
const T* element_data(PyObject* array) {
    return reinterpret_cast<const T*>(reinterpret_cast<const NumpyArrayFields*>(array)->data);
}

// Whether the counts, none negative, add up to at most `bytes`.
bool counts_fit(PyObject* counts, size_t bytes) {
    const size_t n = element_count(counts);
    const auto* c = element_data<int64_t>(counts);
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        if (c[i] < 0 || static_cast<uint64_t>(c[i]) > bytes - total) return false;
        total += static_cast<uint64_t>(c[i]);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Input

bool BatchInput::convert(PyObject* inputs) {
    bool is_awkward = false;
    if (!extract_awkward_input(inputs, &is_awkward)) return false;
    return is_awkward || convert_list(inputs);
}

bool BatchInput::extract_awkward_input(PyObject* inputs, bool* is_awkward) {
    // A plain list is never an awkward Array: it is read without importing
    // awkward, a costly import (bench/NOTES.md, section
    // src/bindings/batch.cpp), so that results built as lists never import
    // it and awkward ones import it once, when the first is built.
    if (PyList_CheckExact(inputs)) return true;
    PyRef ak = try_import("awkward");
    if (!ak) return true;
    PyRef array_class = PyRef::steal(PyObject_GetAttrString(ak.get(), "Array"));
    if (!array_class) return false;
    const int instance = PyObject_IsInstance(inputs, array_class.get());
    if (instance < 0) return false;
    if (instance == 0) return true;
    *is_awkward = true;
    if (read_awkward_layout(ak.get(), inputs)) return true;
    if (PyErr_Occurred()) return false;

    // Without their parameters, strings read as lists of bytes.
    PyRef plain = PyRef::steal(call_function(ak.get(), "without_parameters", inputs));
    if (!plain) {
        PyErr_Clear();
        return type_error(NOT_STRINGS);
    }
    PyRef flat = PyRef::steal(call_function(ak.get(), "flatten", plain.get()));
    if (!flat) {
        PyErr_Clear();
        return type_error(NOT_STRINGS);
    }
    PyRef contents = PyRef::steal(call_function(ak.get(), "to_numpy", flat.get()));
    if (!contents) return false;
    if (!is_vector_of(contents.get(), NPY_UBYTE_NUM)) return type_error(NOT_STRINGS);
    PyRef num = PyRef::steal(call_function(ak.get(), "num", plain.get()));
    if (!num) return false;
    PyRef counts = PyRef::steal(call_function(ak.get(), "to_numpy", num.get()));
    if (!counts) return false;
    // Missing strings come back masked: refused; an unmasked one is read
    // through its data.
    if (PyObject_HasAttrString(counts.get(), "mask")) {
        PyRef mask = PyRef::steal(PyObject_GetAttrString(counts.get(), "mask"));
        PyRef any = mask ? PyRef::steal(PyObject_CallMethod(mask.get(), "any", nullptr)) : PyRef{};
        const int missing = any ? PyObject_IsTrue(any.get()) : -1;
        if (missing < 0) return false;
        if (missing) return type_error(HOLDS_NONE);
        counts = PyRef::steal(PyObject_GetAttrString(counts.get(), "data"));
        if (!counts) return false;
    }
    if (!is_vector_of(counts.get(), NPY_LONGLONG_NUM)) return type_error(NOT_STRINGS);
    if (!readable_in_place(contents.get()) || !readable_in_place(counts.get())) return false;
    if (!counts_fit(counts.get(), element_count(contents.get()))) {
        PyErr_SetString(PyExc_ValueError, COUNTS_PAST_BYTES);
        return false;
    }
    awkward_ = true;
    contents_ = std::move(contents);
    counts_ = std::move(counts);
    return true;
}

// The layout that ak.Array gives a list of str or bytes, a ListOffsetArray
// with 64-bit offsets over a NumpyArray of uint8, read in place: awkward's own
// functions (without_parameters, flatten, num, to_numpy) cost a share of a
// batch of a few MiB (bench/NOTES.md, section src/bindings/batch.cpp). False
// without an error for any other layout (the functions then read it), false
// with the error set when an attribute cannot be read.
bool BatchInput::read_awkward_layout(PyObject* ak, PyObject* inputs) {
    PyRef contents_module = PyRef::steal(PyObject_GetAttrString(ak, "contents"));
    PyRef list_class = contents_module ? PyRef::steal(PyObject_GetAttrString(contents_module.get(), "ListOffsetArray"))
                                       : PyRef{};
    PyRef numpy_class =
        list_class ? PyRef::steal(PyObject_GetAttrString(contents_module.get(), "NumpyArray")) : PyRef{};
    PyRef layout = numpy_class ? PyRef::steal(PyObject_GetAttrString(inputs, "layout")) : PyRef{};
    if (!layout) {
        PyErr_Clear();
        return false;
    }
    if (PyObject_IsInstance(layout.get(), list_class.get()) != 1) {
        PyErr_Clear();
        return false;
    }
    PyRef content = PyRef::steal(PyObject_GetAttrString(layout.get(), "content"));
    if (!content || PyObject_IsInstance(content.get(), numpy_class.get()) != 1) {
        PyErr_Clear();
        return false;
    }
    PyRef index = PyRef::steal(PyObject_GetAttrString(layout.get(), "offsets"));
    PyRef offsets = index ? PyRef::steal(PyObject_GetAttrString(index.get(), "data")) : PyRef{};
    PyRef bytes = offsets ? PyRef::steal(PyObject_GetAttrString(content.get(), "data")) : PyRef{};
    if (!bytes) {
        PyErr_Clear();
        return false;
    }
    if (!is_vector_of(bytes.get(), NPY_UBYTE_NUM) || !is_vector_of(offsets.get(), NPY_LONGLONG_NUM)) return false;
    const size_t n = element_count(offsets.get());
    if (n == 0) return false;
    const auto aligned_contiguous = [](PyObject* array) {
        const auto* a = reinterpret_cast<const NumpyArrayFields*>(array);
        const bool contiguous = (a->flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0;
        return a->dimensions[0] == 0 || ((a->flags & NPY_ARRAY_ALIGNED) && contiguous && a->data != nullptr);
    };
    if (!aligned_contiguous(bytes.get()) || !aligned_contiguous(offsets.get())) return false;
    // Offsets that are negative, fall, or run past the bytes: left to the
    // functions, which refuse them as they do.
    const auto* o = element_data<int64_t>(offsets.get());
    const uint64_t size = element_count(bytes.get());
    if (o[0] < 0) return false;
    for (size_t i = 1; i < n; ++i)
        if (o[i] < o[i - 1]) return false;
    if (static_cast<uint64_t>(o[n - 1]) > size) return false;
    awkward_ = true;
    contents_ = std::move(bytes);
    offsets_ = std::move(offsets);
    return true;
}

bool BatchInput::convert_list(PyObject* inputs) {
    if (PyList_CheckExact(inputs)) {
        // Read by index: each document's record holds the reference that
        // keeps it, with no iterator and no second list of references.
        records_.resize(static_cast<size_t>(PyList_Size(inputs)));
        SignalCheck signals;
        for (size_t i = 0; i < records_.size(); ++i) {
            if (!signals.advance(1)) return false;
            // Held while it is read: a failed read may run Python code (the
            // path-like hint) that could change the list.
            const PyRef item = PyRef::borrow(PyList_GetItem(inputs, static_cast<Py_ssize_t>(i)));
            if (!item) infallible_call_failed("list item out of range");
            if (!extract_document(item.get(), records_[i])) return document_failed(i);
            if (i == 0) kind_ = records_[0].kind;
            else if (records_[i].kind != kind_) return type_error(MIXED_KINDS);
        }
        return true;
    }
    if (PyUnicode_Check(inputs) || !PySequence_Check(inputs)) return type_error(NOT_A_BATCH);
    // The length is only a hint (a sequence may report anything): bounded.
    const Py_ssize_t hint = PySequence_Size(inputs);
    if (hint < 0) PyErr_Clear();
    if (hint > 0) items_.reserve(std::min<size_t>(static_cast<size_t>(hint), size_t{1} << 20));
    PyRef iter = PyRef::steal(PyObject_GetIter(inputs));
    if (!iter) {
        PyErr_Clear();
        return type_error(NOT_A_BATCH);
    }
    SignalCheck signals;
    while (PyObject* item = PyIter_Next(iter.get())) {
        items_.push_back(PyRef::steal(item));
        if (!signals.advance(1)) return false;
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return type_error(NOT_A_BATCH);
    }
    records_.resize(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) {
        if (!signals.advance(1)) return false;
        if (!extract_document(items_[i].get(), records_[i])) return document_failed(i);
        if (i == 0) kind_ = records_[0].kind;
        else if (records_[i].kind != kind_) return type_error(MIXED_KINDS);
    }
    return true;
}

std::vector<DocumentRef> BatchInput::document_refs() const {
    std::vector<DocumentRef> refs;
    if (!awkward_) {
        refs.reserve(records_.size());
        for (const Document& d : records_) refs.push_back(DocumentRef{d.data, d.size});
        return refs;
    }
    const size_t bytes = element_count(contents_.get());
    if (offsets_) {
        const size_t n = element_count(offsets_.get()) - 1;
        const auto* offsets = element_data<int64_t>(offsets_.get());
        const auto* contents = element_data<uint8_t>(contents_.get());
        refs.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const uint64_t start = static_cast<uint64_t>(offsets[i]), end = static_cast<uint64_t>(offsets[i + 1]);
            QV_CHECK(start <= end && end <= bytes, "awkward offsets run past the byte buffer");
            refs.push_back(DocumentRef{contents + start, static_cast<size_t>(end - start)});
        }
        return refs;
    }
    const size_t n = element_count(counts_.get());
    const auto* counts = element_data<int64_t>(counts_.get());
    const auto* contents = element_data<uint8_t>(contents_.get());
    refs.reserve(n);
    uint64_t offset = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t count = static_cast<uint64_t>(counts[i]);
        const uint64_t end = offset + count;
        QV_CHECK(end >= offset && end <= bytes, "awkward counts run past the byte buffer");
        refs.push_back(DocumentRef{contents + offset, static_cast<size_t>(count)});
        offset = end;
    }
    return refs;
}

// ---------------------------------------------------------------------------
// Options

bool extract_parallel(PyObject* value, bool* out) {
    if (value == nullptr) {
        *out = true;
        return true;
    }
    return extract_bool(value, "parallel", out);
}

BatchEnv batch_env(bool parallel) {
    BatchEnv env;
    env.uniform_chunks = std::getenv("QUORVEX_NO_LPT") != nullptr;
    if (parallel) {
        try {
            (void)pool_thread_count();
        } catch (const RuntimeRefusal& refusal) {
            throw RuntimeRefusal{refusal.message + "; pass parallel=False"};
        }
    }
    return env;
}

// ---------------------------------------------------------------------------
// Scan and encode

void raise_invalid_document(const InvalidDocument& invalid) {
    if (const auto* fault = std::get_if<Utf8Fault>(&invalid.fault)) {
        raise_invalid_utf8(*fault);
        return;
    }
    const std::string text = describe_unencodable_byte(std::get<UnencodableByte>(invalid.fault),
                                                       "document " + std::to_string(invalid.index));
    PyErr_SetString(PyExc_ValueError, text.c_str());
}

std::optional<BatchTokens> encode_inputs(PyObject* inputs, bool parallel, const SubstringMatcher* forbid,
                                         const BatchCore& core) {
    const PyRef held = PyRef::borrow(inputs);
    BatchInput input;
    if (!input.convert(inputs)) return std::nullopt;
    if (input.empty_list()) return BatchTokens{};
    const BatchEnv env = batch_env(parallel);
    struct Outcome {
        std::optional<std::vector<uint32_t>> forbidden;
        std::variant<BatchTokens, InvalidDocument> encoded;
    };
    Outcome outcome = without_gil([&] {
        const std::vector<DocumentRef> documents = input.document_refs();
        Outcome out;
        if (forbid != nullptr)
            out.forbidden = scan_forbidden(forbid->automaton, forbid->pattern_count, documents, parallel);
        if (!out.forbidden) out.encoded = core(documents, input.all_text(), env);
        return out;
    });
    if (outcome.forbidden) {
        raise_special_token_found(*outcome.forbidden);
        return std::nullopt;
    }
    if (const auto* invalid = std::get_if<InvalidDocument>(&outcome.encoded)) {
        raise_invalid_document(*invalid);
        return std::nullopt;
    }
    return std::move(std::get<BatchTokens>(outcome.encoded));
}

std::optional<BatchTokens> encode_file_source(PyObject* source, bool parallel, const FileCore& core) {
    const std::optional<FileSourceState> files_of = extract_file_source(source);
    if (!files_of) return std::nullopt;
    const BatchEnv env = batch_env(parallel);
    std::variant<BatchTokens, LoadFailure, UnreadableDocument> outcome =
        without_gil([&] { return core(files_of->paths, files_of->format, env); });
    if (const auto* failure = std::get_if<LoadFailure>(&outcome)) {
        raise_load_failure(*failure);
        return std::nullopt;
    }
    if (const auto* unreadable = std::get_if<UnreadableDocument>(&outcome)) {
        raise_file_value_error(unreadable->message);
        return std::nullopt;
    }
    return std::move(std::get<BatchTokens>(outcome));
}

// ---------------------------------------------------------------------------
// Output

PyObject* tokens_to_awkward(BatchTokens&& batch) {
    const size_t documents = batch.lengths.size();
    PyRef tokens = PyRef::steal(ids_to_array(std::move(batch.tokens)));
    if (!tokens) return nullptr;
    PyRef ak = try_import("awkward");
    if (ak) {
        std::array<PyRef, 4> part;
        if (awkward_layout_parts(ak.get(), part)) {
            // ak.Array(ListOffsetArray(Index64(offsets), NumpyArray(tokens))):
            // the layout ak.unflatten(tokens, lengths) gives, built directly,
            // without unflatten's checks, costly on the first call in a
            // process and still on every later one (bench/NOTES.md, section
            // src/bindings/batch.cpp).
            std::vector<uint64_t> offsets = std::move(batch.lengths);
            offsets.push_back(0);
            uint64_t total = 0;
            for (uint64_t& entry : offsets) {
                const uint64_t count = entry;
                entry = total;
                total += count;
            }
            PyRef offsets_array = PyRef::steal(lengths_to_array(std::move(offsets)));
            if (!offsets_array) return nullptr;
            PyRef index = PyRef::steal(PyObject_CallFunctionObjArgs(part[0].get(), offsets_array.get(), nullptr));
            if (!index) return nullptr;
            PyRef content = PyRef::steal(PyObject_CallFunctionObjArgs(part[1].get(), tokens.get(), nullptr));
            if (!content) return nullptr;
            PyRef layout = PyRef::steal(PyObject_CallFunctionObjArgs(part[2].get(), index.get(), content.get(), nullptr));
            if (!layout) return nullptr;
            return PyObject_CallFunctionObjArgs(part[3].get(), layout.get(), nullptr);
        }
        if (PyErr_Occurred()) return nullptr;
    }
    PyRef lengths = PyRef::steal(lengths_to_array(std::move(batch.lengths)));
    if (!lengths) return nullptr;
    if (ak) {
        PyRef unflatten = PyRef::steal(PyObject_GetAttrString(ak.get(), "unflatten"));
        if (!unflatten) return nullptr;
        return PyObject_CallFunctionObjArgs(unflatten.get(), tokens.get(), lengths.get(), nullptr);
    }
    if (documents == 0) return PyList_New(0);
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    // numpy.split(tokens, numpy.cumsum(lengths)[0:-1:1]): one view per document.
    PyRef totals = PyRef::steal(call_function(numpy.get(), "cumsum", lengths.get()));
    if (!totals) return nullptr;
    PyRef start = PyRef::steal(PyLong_FromLong(0)), stop = PyRef::steal(PyLong_FromLong(-1)),
          step = PyRef::steal(PyLong_FromLong(1));
    if (!start || !stop || !step) return nullptr;
    PyRef slice = PyRef::steal(PySlice_New(start.get(), stop.get(), step.get()));
    if (!slice) return nullptr;
    PyRef offsets = PyRef::steal(PyObject_GetItem(totals.get(), slice.get()));
    if (!offsets) return nullptr;
    PyRef split = PyRef::steal(PyObject_GetAttrString(numpy.get(), "split"));
    if (!split) return nullptr;
    return PyObject_CallFunctionObjArgs(split.get(), tokens.get(), offsets.get(), nullptr);
}

PyObject* tokens_to_lists(BatchTokens&& batch) {
    const BatchTokens owned = std::move(batch);  // freed when the lists are made
    const CollectorPause pause;
    PyRef outer = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(owned.lengths.size())));
    if (!outer) return nullptr;
    uint64_t offset = 0;
    SignalCheck signals;
    for (size_t d = 0; d < owned.lengths.size(); ++d) {
        const uint64_t count = owned.lengths[d];
        if (!signals.advance(static_cast<size_t>(count) + 1)) return nullptr;
        const uint64_t end = offset + count;
        QV_CHECK(end >= offset && end <= owned.tokens.size(), "batch lengths past the ids");
        PyObject* inner = id_list(owned.tokens.data() + offset, static_cast<size_t>(count));
        if (inner == nullptr) return nullptr;
        PyList_SetItem(outer.get(), static_cast<Py_ssize_t>(d), inner);  // steals
        offset = end;
    }
    return outer.release();
}

}  // namespace quorvex
