// Shared pieces of the test-only extension: every hooks_*.cpp file defines its
// entries with HOOK and registers its table with a HookRegistration.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pretokenize/fast/fast.h"

#include "bindings/frame.h"

namespace quorvex {

// Defines the entry `fn_name` with the given parameters (positional names,
// required count, keyword-only names); the body gets `argv`, one slot per
// parameter (nullptr when not given).
#define HOOK(fn_name, ...)                                                                              \
    const Signature fn_name##_sig{#fn_name, nullptr, __VA_ARGS__};                                        \
    PyObject* fn_name##_body(PyObject** argv);                                                          \
    PyObject* fn_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {          \
        return call_trampoline([&]() -> PyObject* {                                                     \
            PyObject* argv[8];                                                                          \
            if (!parse_fastcall(fn_name##_sig, args, nargs, kwnames, argv)) return nullptr;             \
            return fn_name##_body(argv);                                                                \
        });                                                                                             \
    }                                                                                                   \
    PyObject* fn_name##_body([[maybe_unused]] PyObject** argv)

// The method record of an entry, with its text signature.
#define HOOK_DEF(fn_name, signature)                                                                     \
    {#fn_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_name)),                     \
     METH_FASTCALL | METH_KEYWORDS, #fn_name signature "\n--\n\n"}

// A bytes argument read in place; false with the conversion error set.
inline bool extract_bytes(PyObject* value, const char* param, const char** data, size_t* len) {
    if (!PyBytes_Check(value)) {
        argument_type_error(value, "bytes", param);
        return false;
    }
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(value, &p, &n) < 0) return false;
    *data = p;
    *len = static_cast<size_t>(n);
    return true;
}

inline bool extract_size(PyObject* value, const char* param, size_t* out) {
    size_t v = PyLong_AsSize_t(value);
    if (v == static_cast<size_t>(-1) && PyErr_Occurred()) {
        note_while_processing(param);
        return false;
    }
    *out = v;
    return true;
}

// Appends `item` (a new reference) to `list`.
inline void append_new(PyObject* list, PyObject* item) {
    const int rc = PyList_Append(list, item);
    Py_DECREF(item);
    if (rc < 0) throw PyErrAlreadySet{};
}

// The records of repeated chunk-driver calls as Python values: a list of
// (key_lo, key_hi, start offset from `base`, hash) tuples and the list of
// record counts per call.
inline PyObject* records_to_python(const std::vector<PretokenRecord>& records, const std::vector<size_t>& counts,
                                   uint64_t base) {
    PyObject* list = expect_object(PyList_New(0), "list");
    PyRef list_guard = PyRef::steal(list);
    for (const PretokenRecord& r : records)
        append_new(list, expect_object(Py_BuildValue("(KKKK)", static_cast<unsigned long long>(r.key_lo),
                                                     static_cast<unsigned long long>(r.key_hi),
                                                     static_cast<unsigned long long>(r.start - base),
                                                     static_cast<unsigned long long>(r.hash)),
                                       "tuple"));
    PyObject* count_list = expect_object(PyList_New(0), "list");
    PyRef count_guard = PyRef::steal(count_list);
    for (size_t n : counts) append_new(count_list, expect_object(PyLong_FromSize_t(n), "int"));
    return expect_object(Py_BuildValue("(OO)", list, count_list), "tuple");
}

// ---- the kinds, paths and hash variants by name (hooks_kinds.cpp) ----------------

// A str argument read in place; false with the conversion error set.
bool str_argument(PyObject* value, const char* param, std::string_view* out);

// A bytes or str (UTF-8) argument read in place, or a list of them (views
// into the objects, which the caller keeps).
bool bytes_or_str_argument(PyObject* value, const char* param, std::string_view* out);
bool bytes_or_str_list(PyObject* value, const char* param, std::vector<std::string_view>* out);

// "scalar", "avx2", "avx512"; "crc", "mul".
const char* path_name(DriverPath path);
const char* hash_name(HashVariant hash);
// Whether this processor runs a hash variant (CRC-32C needs SSE4.2).
bool hash_available(HashVariant hash);

// A path or hash variant by its name, whether or not this processor has it;
// false with ValueError ("unknown path ...", "unknown hash ...") otherwise.
bool parse_path_name(std::string_view name, DriverPath* out);
bool parse_hash_name(std::string_view name, HashVariant* out);

// A built kind by its name in the table of kinds; false with ValueError
// ("unknown kind ...", "kind ... is not built") otherwise.
bool parse_kind(PyObject* value, FastKind* out);

// All registered entries, terminated.
PyMethodDef* all_hooks();

struct HookRegistration {
    explicit HookRegistration(PyMethodDef* table);
};

}  // namespace quorvex
