/*
 * Holds the helpers both tokenizer classes share: reading decode's token ids from a NumPy array or
 * a Python sequence, building the vocab dict and merges list, wrapping bytes and str results, and
 * reading the tokenizer.json path for from_hf. extract_token_ids reads a suitable 1-D uint32 array
 * in place and otherwise converts into an owned vector with range checks. Either way it ends with
 * one data pointer and size for decode. Failures in builders that are not expected to fail go
 * through expect_object and infallible_call_failed, while argument errors return false or nothing
 * with a Python exception set.
 */
#include "bindings/tokenizer_common.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "bindings/bridge.h"
#include "bindings/collector_pause.h"
#include "bindings/numpy_bridge.h"

namespace quorvex {

namespace {

// Compares dtypes by equivalence rather than identity; a failed descriptor lookup is thrown as
// PyErrAlreadySet.
bool dtype_is(const NumpyApi& np, PyObject* descr, int type_num) {
    PyObject* wanted = np.descr_from_type(type_num);
    if (wanted == nullptr) throw PyErrAlreadySet{};
    bool same = np.equiv_types(descr, wanted);
    Py_DECREF(wanted);
    return same;
}

// memcpy reads each element whatever its alignment, and the per-element stride handles views whose
// elements are not adjacent.
template <class T>
bool convert_array(const NumpyArrayFields* a, std::vector<uint32_t>& out) {
    const intptr_t n = a->dimensions[0];
    const intptr_t stride = a->strides[0];
    out.reserve(static_cast<size_t>(n));
    for (intptr_t i = 0; i < n; ++i) {
        T value;
        std::memcpy(&value, a->data + i * stride, sizeof(T));
        if constexpr (std::is_signed_v<T>) {
            // Signed values must lie in 0..4294967295; for example, -1 or 4294967296 raises
            // OverflowError and stops the conversion, leaving out partly filled.
            if (value < 0 || static_cast<int64_t>(value) > int64_t{0xFFFFFFFF}) {
                PyErr_Format(PyExc_OverflowError, "token id %lld does not fit in uint32", static_cast<long long>(value));
                return false;
            }
        } else if (static_cast<uint64_t>(value) > 0xFFFFFFFFull) {
            PyErr_Format(PyExc_OverflowError, "token id %llu does not fit in uint32",
                         static_cast<unsigned long long>(value));
            return false;
        }
        out.push_back(static_cast<uint32_t>(value));
    }
    return true;
}

}  // namespace

bool extract_token_ids(PyObject* obj, TokenIds& out) {
    const NumpyApi& np = numpy_api();
    if (PyObject_TypeCheck(obj, np.array_type())) {
        const auto* a = reinterpret_cast<const NumpyArrayFields*>(obj);
        if (a->nd == 1) {
            if (dtype_is(np, a->descr, NPY_UINT32_NUM)) {
                const intptr_t n = a->dimensions[0];
                // For a 1-D array either C or F contiguity means the elements are adjacent, so
                // either flag is enough.
                const bool contiguous = (a->flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0;
                // An empty array is taken in place whatever its flags, since nothing is read;
                // otherwise the data must be aligned and contiguous to be used as a uint32
                // pointer.
                if (n == 0 || ((a->flags & NPY_ARRAY_ALIGNED) && contiguous && a->data != nullptr)) {
                    // The array is kept referenced so that out.data stays valid while the ids are
                    // read.
                    out.array = PyRef::borrow(obj);
                    out.data = reinterpret_cast<const uint32_t*>(a->data);
                    out.size = static_cast<size_t>(n);
                    return true;
                }
                if (!convert_array<uint32_t>(a, out.owned)) return false;
            } else if (dtype_is(np, a->descr, NPY_INT64_NUM)) {
                if (!convert_array<int64_t>(a, out.owned)) return false;
            } else if (dtype_is(np, a->descr, NPY_INT32_NUM)) {
                if (!convert_array<int32_t>(a, out.owned)) return false;
            } else if (dtype_is(np, a->descr, NPY_UINT64_NUM)) {
                if (!convert_array<uint64_t>(a, out.owned)) return false;
            } else if (!extract_id_sequence(obj, out.owned)) {
                return false;
            }
            out.data = out.owned.data();
            out.size = out.owned.size();
            return true;
        }
    }
    // Arrays with other than one dimension, and objects that are not arrays, are read as sequences
    // of int.
    if (!extract_id_sequence(obj, out.owned)) return false;
    out.data = out.owned.data();
    out.size = out.owned.size();
    return true;
}

// Ids whose token bytes are empty are left out, so the dict can have gaps in its keys.
PyObject* vocab_dict(size_t count, const std::function<std::string_view(uint32_t)>& token_bytes) {
    PyRef dict = PyRef::steal(expect_object(PyDict_New(), "dict"));
    for (size_t id = 0; id < count; ++id) {
        std::string_view bytes = token_bytes(static_cast<uint32_t>(id));
        if (bytes.empty()) continue;
        PyRef key = PyRef::steal(expect_object(PyLong_FromSize_t(id), "int"));
        PyRef value = PyRef::steal(
            expect_object(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())), "bytes"));
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) infallible_call_failed("dict insert failed");
    }
    return dict.release();
}

PyObject* merges_list(const std::vector<std::pair<std::string_view, std::string_view>>& merges) {
    const CollectorPause pause;  // a tuple per merge
    PyRef list = PyRef::steal(expect_object(PyList_New(static_cast<Py_ssize_t>(merges.size())), "list"));
    for (size_t i = 0; i < merges.size(); ++i) {
        const auto& [left, right] = merges[i];
        PyObject* pair = expect_object(Py_BuildValue("(y#y#)", left.data(), static_cast<Py_ssize_t>(left.size()),
                                                     right.data(), static_cast<Py_ssize_t>(right.size())),
                                       "tuple");
        // PyList_SetItem steals pair into an empty slot of the new list, so no reference is leaked
        // here and none needs to be released.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
}

PyObject* bytes_object(std::string_view bytes) {
    return expect_object(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())),
                         "failed to create the decoded bytes");
}

PyObject* str_object(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

std::optional<TokenizerJson> read_tokenizer_json_argument(PyObject* path_arg) {
    std::string path;
    if (!extract_path(path_arg, "path", path)) return std::nullopt;
    // The file is read without the GIL, and a failed read's ErrorReport is thrown for the entry
    // point to raise.
    auto json = without_gil([&] { return read_tokenizer_json(std::filesystem::path(path)); });
    if (auto* report = std::get_if<ErrorReport>(&json)) throw std::move(*report);
    return std::move(std::get<TokenizerJson>(json));
}

}  // namespace quorvex
