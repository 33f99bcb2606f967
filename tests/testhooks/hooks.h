// Shared pieces of the test-only extension: every hooks_*.cpp file defines its
// entries with HOOK and registers its table with a HookRegistration.
#pragma once

#include <vector>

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

// All registered entries, terminated.
PyMethodDef* all_hooks();

struct HookRegistration {
    explicit HookRegistration(PyMethodDef* table);
};

}  // namespace quorvex
