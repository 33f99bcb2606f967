// pretokenized_counts(text, separator=None): the r50k pretokens of the
// documents of a bytes object with their counts. The interpreter lock stays
// held while the pool counts; the pool threads only read the bytes.
#include "bindings/train.h"

#include <span>

#include "bindings/frame.h"
#include "bpe_train/counts.h"

namespace quorvex {

namespace {

const Signature PRETOKENIZED_COUNTS_SIG{"pretokenized_counts", nullptr, {"text", "separator"}, 1, {}};

std::span<const uint8_t> bytes_span(PyObject* bytes) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &len) < 0) infallible_call_failed("bytes object without contents");
    return {reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)};
}

std::span<const uint8_t> default_separator() {
    return {reinterpret_cast<const uint8_t*>(DEFAULT_SEPARATOR.data()), DEFAULT_SEPARATOR.size()};
}

// The `separator` argument: absent or None gives DEFAULT_SEPARATOR, bytes (or
// a subclass) its contents, even when empty. False with TypeError set.
bool extract_separator(PyObject* value, std::span<const uint8_t>& out) {
    if (value == nullptr || value == Py_None) {
        out = default_separator();
        return true;
    }
    if (!PyBytes_Check(value)) {
        argument_type_error(value, "bytes", "separator");
        return false;
    }
    out = bytes_span(value);
    return true;
}

PyObject* pretokenized_counts_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry<2>(PRETOKENIZED_COUNTS_SIG, args, nargs, kwnames, nullptr, BorrowKind::None,
                         [](PyObject** argv) -> PyObject* {
        if (!PyBytes_Check(argv[0])) {
            argument_type_error(argv[0], "bytes", "text");
            return nullptr;
        }
        std::span<const uint8_t> separator;
        if (!extract_separator(argv[1], separator)) return nullptr;
        // The call's own reference keeps the bytes alive while the map points
        // into them.
        const PretokenCounts counts = count_pretokens_parallel(bytes_span(argv[0]), separator);
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(counts.size())));
        if (!list) return nullptr;
        Py_ssize_t index = 0;
        bool failed = false;
        counts.for_each([&](std::span<const uint8_t> key, uint64_t count) {
            if (failed) return;
            PyObject* item = Py_BuildValue("(y#K)", reinterpret_cast<const char*>(key.data()),
                                           static_cast<Py_ssize_t>(key.size()), static_cast<unsigned long long>(count));
            if (item == nullptr) {
                failed = true;
                return;
            }
            PyList_SetItem(list.get(), index++, item);
        });
        if (failed) return nullptr;
        return list.release();
    });
}

}  // namespace

PyMethodDef pretokenized_counts_def = {
    "pretokenized_counts",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pretokenized_counts_entry)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "pretokenized_counts(text, separator=None)\n--\n\n",
};

}  // namespace quorvex
