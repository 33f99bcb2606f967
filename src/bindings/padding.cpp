/*
 * Defines the frozen Python class PadTruncate and builds the result of encode_batch_padded. Each
 * instance owns one heap PadTruncateOptions, made once in __new__ and deleted in dealloc. The
 * getters and repr all read it through getter(), which runs a body on the options inside
 * call_trampoline. extract_pad_truncate type-checks an object and copies its options out.
 * padded_result builds the padded rows without the GIL, then wraps the flat id matrix and the row
 * lengths as NumPy arrays and returns them as a pair.
 */
#include "bindings/padding.h"

#include <memory>
#include <string>

#include "bindings/bridge.h"
#include "bindings/id_lists.h"
#include "bindings/numpy_bridge.h"

namespace quorvex {

namespace {

// Frozen: no borrow flag; nothing changes the options once made.
struct PadTruncateObject {
    PyObject_HEAD
    PadTruncateOptions* options;
};

// There is no type check here: extract_pad_truncate checks the type before calling this, and the
// getters and repr are reached through this class's own slots.
const PadTruncateOptions& options_of(PyObject* self) { return *reinterpret_cast<PadTruncateObject*>(self)->options; }

// The parameter order fixes the argv slots that pad_truncate_new reads: argv[0] is pad_id and
// argv[7] is suffix.
const Signature NEW_SIG{"__new__",
                        "PadTruncate",
                        {"pad_id", "max_length", "pad_to_max_length", "truncate", "pad_left", "truncate_left",
                         "prefix", "suffix"},
                        1,
                        {}};

// On failure this adds a note naming the parameter to the pending exception, so the error says
// whether prefix or suffix was bad.
bool extract_ids(PyObject* value, const char* param, std::vector<uint32_t>* out) {
    if (extract_id_sequence(value, *out)) return true;
    note_while_processing(param);
    return false;
}

PyObject* pad_truncate_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_trampoline([&]() -> PyObject* {
        // Slots for parameters that were not passed stay nullptr, which the checks below treat as
        // keeping the default.
        PyObject* argv[8] = {};
        if (!parse_tuple_dict(NEW_SIG, args, kwargs, argv)) return nullptr;
        // The options stay in a unique_ptr until the object exists, so every early return below
        // frees them.
        auto options = std::make_unique<PadTruncateOptions>();
        // In parameter order; the first failure is raised.
        if (!extract_u32(argv[0], "pad_id", &options->pad_id)) return nullptr;
        // Passing None and leaving the argument out both leave max_length as an empty optional,
        // which the getter and repr show as None.
        if (argv[1] != nullptr && argv[1] != Py_None) {
            uint64_t max_length = 0;
            // The field is an optional, so the value goes through a plain u64 first; for example,
            // 512 is stored as an engaged 512.
            if (!extract_u64(argv[1], "max_length", &max_length)) return nullptr;
            options->max_length = max_length;
        }
        if (argv[2] != nullptr && !extract_bool(argv[2], "pad_to_max_length", &options->pad_to_max_length))
            return nullptr;
        if (argv[3] != nullptr && !extract_bool(argv[3], "truncate", &options->truncate)) return nullptr;
        if (argv[4] != nullptr && !extract_bool(argv[4], "pad_left", &options->pad_left)) return nullptr;
        if (argv[5] != nullptr && !extract_bool(argv[5], "truncate_left", &options->truncate_left)) return nullptr;
        if (argv[6] != nullptr && !extract_ids(argv[6], "prefix", &options->prefix)) return nullptr;
        if (argv[7] != nullptr && !extract_ids(argv[7], "suffix", &options->suffix)) return nullptr;
        // The instance is allocated only after every parameter has been checked, so a bad argument
        // never creates a half-built object.
        PyObject* self = alloc_instance(type);
        if (self == nullptr) return nullptr;
        // Ownership passes to the object here, and pad_truncate_dealloc deletes it.
        reinterpret_cast<PadTruncateObject*>(self)->options = options.release();
        return self;
    });
}

// The options pointer is read from the object, so it must be deleted before free_instance releases
// the object's memory.
void pad_truncate_dealloc(PyObject* self) {
    detail::EntryCount count;
    delete reinterpret_cast<PadTruncateObject*>(self)->options;
    free_instance(self);
}

// Formats ids like a Python list for repr: ids {5, 7} give "[5, 7]", and an empty vector gives
// "[]".
std::string ids_text(const std::vector<uint32_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

// Every getter and repr go through this wrapper, so each one reads the options the same way inside
// call_trampoline.
template <class F>
PyObject* getter(PyObject* self, F&& body) {
    return call_trampoline([&]() -> PyObject* { return body(options_of(self)); });
}

PyObject* get_pad_id(PyObject* self, void*) {
    return getter(self, [](const PadTruncateOptions& o) { return PyLong_FromUnsignedLong(o.pad_id); });
}
PyObject* get_max_length(PyObject* self, void*) {
    return getter(self, [](const PadTruncateOptions& o) -> PyObject* {
        // An unset max_length reads back as None, the same value __new__ accepts for it.
        if (!o.max_length) Py_RETURN_NONE;
        return PyLong_FromUnsignedLongLong(*o.max_length);
    });
}
PyObject* get_pad_to_max_length(PyObject* self, void*) {
    return getter(self, [](const PadTruncateOptions& o) { return PyBool_FromLong(o.pad_to_max_length); });
}
PyObject* get_truncate(PyObject* self, void*) {
    return getter(self, [](const PadTruncateOptions& o) { return PyBool_FromLong(o.truncate); });
}
PyObject* get_pad_left(PyObject* self, void*) {
    return getter(self, [](const PadTruncateOptions& o) { return PyBool_FromLong(o.pad_left); });
}
PyObject* get_truncate_left(PyObject* self, void*) {
    return getter(self, [](const PadTruncateOptions& o) { return PyBool_FromLong(o.truncate_left); });
}
PyObject* get_prefix(PyObject* self, void*) {
    return getter(self, [](const PadTruncateOptions& o) { return id_list(o.prefix.data(), o.prefix.size()); });
}
PyObject* get_suffix(PyObject* self, void*) {
    return getter(self, [](const PadTruncateOptions& o) { return id_list(o.suffix.data(), o.suffix.size()); });
}

// Rebuilds the constructor call as text. For example, pad_id=0 with everything else at its
// defaults and empty prefix and suffix gives PadTruncate(pad_id=0, max_length=None,
// pad_to_max_length=False, truncate=False, pad_left=False, truncate_left=False, prefix=[],
// suffix=[]).
PyObject* pad_truncate_repr(PyObject* self) {
    return getter(self, [](const PadTruncateOptions& o) {
        auto flag = [](bool b) { return b ? "True" : "False"; };
        const std::string text = "PadTruncate(pad_id=" + std::to_string(o.pad_id) + ", max_length=" +
                                 (o.max_length ? std::to_string(*o.max_length) : std::string("None")) +
                                 ", pad_to_max_length=" + flag(o.pad_to_max_length) + ", truncate=" +
                                 flag(o.truncate) + ", pad_left=" + flag(o.pad_left) + ", truncate_left=" +
                                 flag(o.truncate_left) + ", prefix=" + ids_text(o.prefix) +
                                 ", suffix=" + ids_text(o.suffix) + ")";
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// Every entry has a null setter, which makes each attribute read-only and keeps the class frozen;
// the all-null entry at the end closes the table.
PyGetSetDef pad_truncate_getset[] = {
    {"pad_id", get_pad_id, nullptr, nullptr, nullptr},
    {"max_length", get_max_length, nullptr, "Truncation limit and/or fixed pad width, depending on the two flags.",
     nullptr},
    {"pad_to_max_length", get_pad_to_max_length, nullptr,
     "Pad every row to exactly `max_length` instead of the longest row.", nullptr},
    {"truncate", get_truncate, nullptr, "Keep at most `max_length` ids per row, counting prefix and suffix.",
     nullptr},
    {"pad_left", get_pad_left, nullptr, "Put the padding before the tokens instead of after them.", nullptr},
    {"truncate_left", get_truncate_left, nullptr, "Drop tokens from the start of a row instead of the end.", nullptr},
    {"prefix", get_prefix, nullptr,
     "Special-token ids written before / after every row's tokens; they\n"
     "count toward the truncation budget, like HF post-processors.",
     nullptr},
    {"suffix", get_suffix, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassSpec describe_pad_truncate() {
    ClassSpec spec;
    spec.name = "PadTruncate";
    spec.doc =
        "PadTruncate(pad_id, max_length=None, pad_to_max_length=False, truncate=False, pad_left=False, "
        "truncate_left=False, prefix=..., suffix=...)\n--\n\n"
        "How encode_batch_padded assembles the encoded documents of a batch\n"
        "into one rectangular (rows x width) matrix: the padding id, the\n"
        "special ids around every row, and whether and from which side rows\n"
        "are cut and padded. A frozen class: its fields are validated once,\n"
        "at construction, so a bad name or type fails here with a TypeError\n"
        "instead of at encode time.";
    spec.basicsize = sizeof(PadTruncateObject);
    spec.dealloc = pad_truncate_dealloc;
    spec.slots = {
        {Py_tp_new, reinterpret_cast<void*>(pad_truncate_new)},
        {Py_tp_repr, reinterpret_cast<void*>(pad_truncate_repr)},
    };
    spec.getset = pad_truncate_getset;
    return spec;
}

}  // namespace

// The cell makes the type from describe_pad_truncate, and extract_pad_truncate obtains it through
// require().
ClassCell pad_truncate_cell(describe_pad_truncate);

bool extract_pad_truncate(PyObject* options, PadTruncateOptions* out) {
    PyTypeObject* type = pad_truncate_cell.require();
    // PyObject_TypeCheck also accepts instances of subclasses.
    if (!PyObject_TypeCheck(options, type)) {
        argument_type_error(options, "PadTruncate", "options");
        return false;
    }
    *out = options_of(options);
    return true;
}

PyObject* padded_result(BatchTokens&& batch, const PadTruncateOptions& options, bool parallel) {
    // The batch is moved into a const local, which the GIL-free lambda below reads by reference
    // for the whole build.
    const BatchTokens owned = std::move(batch);
    auto built = without_gil([&] { return build_padded_rows(owned, options, parallel); });
    // build_padded_rows returns either the rows or a refusal message, and the message becomes a
    // ValueError.
    if (const std::string* refusal = std::get_if<std::string>(&built)) {
        PyErr_SetString(PyExc_ValueError, refusal->c_str());
        return nullptr;
    }
    PaddedRows& rows = std::get<PaddedRows>(built);
    // The shape is taken before the vectors are moved into arrays below. For example, 3 rows of
    // width 8 give a flat matrix of 24 ids that is reshaped to (3, 8).
    const intptr_t shape[2] = {static_cast<intptr_t>(rows.row_lengths.size()), static_cast<intptr_t>(rows.width)};
    // Each new array is owned by a PyRef, so an early return below releases whatever was already
    // built.
    PyRef flat = PyRef::steal(ids_to_array(std::move(rows.matrix)));
    if (!flat) return nullptr;
    PyRef lengths = PyRef::steal(lengths_to_array(std::move(rows.row_lengths)));
    if (!lengths) return nullptr;
    // This is a non-const copy of the shape for newshape's pointer parameter.
    intptr_t dims[2] = {shape[0], shape[1]};
    PyRef matrix = PyRef::steal(numpy_api().newshape(flat.get(), dims, 2));
    if (!matrix) return nullptr;
    // PyTuple_Pack takes its own references; the PyRefs drop theirs on return, which leaves the
    // tuple as the only owner.
    return PyTuple_Pack(2, matrix.get(), lengths.get());
}

}  // namespace quorvex
